/*
 * vmhsTestEnv.h --
 *
 *    What the host services' tests share: a scratch directory that is also
 *    $HOME, a database on a plain poll loop with one instance of the host
 *    services, and issuing a command element the way a requester does
 *    (one commit choosing the operation and writing its arguments).
 */
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file.h"
#include "longPath.h"
#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbPoll.h"
#include "vmdbPubProcess.h"
#include "vmhs.h"

namespace vmhstest {

const int kWaitMs = pubproc::kWaitMs;   // bound of every wait

typedef std::vector<std::pair<std::string, std::string>> Args;

/* A small machine file of version 8. */
const char kMachineCfg[] = "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                           "displayName = \"alice's machine\"\nmemsize = \"256\"\n";

/* A scratch directory, removed with everything in it. */
class TempDir {
public:
   std::string path;
   TempDir()
   {
      char tmpl[] = "/tmp/vmhsTestXXXXXX";
      path = mkdtemp(tmpl);
      mTop = path;
      chmod(path.c_str(), 0777);   // a test may act as another user in it
   }
   /* One whose path is `length` characters long, as a deep checkout gives it. */
   explicit TempDir(size_t length) : TempDir() { path = MakeLongDir(path, length, 0755); }
   ~TempDir() { File_DeleteDirectoryTree(mTop.c_str()); }
   std::string operator/(const std::string &name) const { return path + "/" + name; }

private:
   std::string mTop;
};

using pubproc::RunUntil;

/* The value at `path` through `ctx`, or "<code>" when the read fails. */
inline std::string
Get(VmdbCtx *ctx, const std::string &path)
{
   char *value = nullptr;
   VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &value);
   std::string s = r < 0 ? "<" + std::to_string(r) + ">" : value != nullptr ? value : "";
   free(value);
   return s;
}

/* The elements of the list at `list`: "#1", "#2", ... of a list, "##1",
 * "##2", ... of a command array (the templates "#" and "##" left out). */
inline std::vector<std::string>
Elements(VmdbCtx *ctx, const std::string &list)
{
   std::vector<std::string> found;
   char elem[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, list.c_str(), elem); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, elem, elem)) {
      std::string name = elem;
      if (name.back() == '/') {
         name.pop_back();
      }
      name = name.substr(name.rfind('/') + 1);
      if (name[0] == '#' && name != "#" && name != "##") {
         found.push_back(elem);
      }
   }
   return found;
}

/*
 * Creates an element of `area`'s command array, selects `op` and writes
 * `in` (relative to the operation) and `element` (relative to the element,
 * such as its "cancel") in one commit.  Returns the element's
 * path ("" on failure).
 */
inline std::string
IssueCmd(VmdbCtx *ctx, const std::string &area, const std::string &op, const Args &in,
         const Args &element = {})
{
   char rel[VMDB_PATH_SIZE];
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   Vmdb_SetCurrentPath(ctx, "/");
   VmdbResult r = Vmdb_NewArrayIndex(ctx, (area.substr(1) + "cmd/##").c_str(), rel);
   Vmdb_SetCurrentPath(ctx, saved);
   if (r < 0) {
      return "";
   }
   std::string inst = "/" + std::string(rel);
   if (Vmdb_BeginTransaction(ctx) < 0) {
      return "";
   }
   r = Vmdb_Set(ctx, (inst + "op").c_str(), op.c_str());
   for (const auto &a : element) {
      if (r >= 0) {
         r = Vmdb_Set(ctx, (inst + a.first).c_str(), a.second.c_str());
      }
   }
   for (const auto &a : in) {
      if (r >= 0) {
         r = Vmdb_Set(ctx, (inst + "op/" + op + "/" + a.first).c_str(), a.second.c_str());
      }
   }
   VmdbResult end = Vmdb_EndTransaction(ctx, r >= 0);
   return r >= 0 && end >= 0 ? inst : "";
}

/* "done", or "error <code> <text>", or "<status>" for anything else. */
inline std::string
Outcome(VmdbCtx *ctx, const std::string &inst)
{
   std::string s = Get(ctx, inst + "status");
   if (s == "error") {
      s += " " + Get(ctx, inst + "status/error/errCode") + " " +
           Get(ctx, inst + "status/error/errMsg");
   }
   return s;
}

/* Issues a command through `ctx` and runs `poll` until it has a final
 * status: its outcome, "<not issued>" when it could not be written. */
inline std::string
RunCmd(VmdbCtx *ctx, VmdbPoll *poll, const std::string &area, const std::string &op,
       const Args &in, std::string *inst = nullptr)
{
   std::string path = IssueCmd(ctx, area, op, in);
   if (inst != nullptr) {
      *inst = path;
   }
   if (path.empty()) {
      return "<not issued>";
   }
   RunUntil(poll, [&] {
      std::string s = Get(ctx, path + "status");
      return s == "done" || s == "error";
   });
   return Outcome(ctx, path);
}

/* A new element of the list `array` (absolute, ending in "#"), created
 * through `ctx`: its path ending in "/", "" on failure. */
inline std::string
NewElement(VmdbCtx *ctx, const std::string &array)
{
   char rel[VMDB_PATH_SIZE];
   Vmdb_SetCurrentPath(ctx, "/");
   if (Vmdb_NewArrayIndex(ctx, array.substr(1).c_str(), rel) < 0) {
      return "";
   }
   std::string p = "/" + std::string(rel);
   return p.back() == '/' ? p : p + "/";
}

/* A request's status as it changed: the host drops a request once it has
 * ended, so it is watched rather than read afterwards. */
struct RequestSeen {
   std::string status;
   std::string id;
   bool progress = false;
};

inline void
RecordRequestStatus(uintptr_t data, uintptr_t, VmdbTuple *changes)
{
   RequestSeen *seen = (RequestSeen *)data;
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      std::string path = t->path;
      std::string value = t->value != nullptr ? t->value : "";
      /* A removal that comes with the status it removed is the last word. */
      if (t->action != VMDB_ACTION_SET && (t->action != VMDB_ACTION_UNSET || value.empty())) {
         continue;
      }
      if (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      auto endsWith = [&](const std::string &tail) {
         return path.size() >= tail.size() &&
                path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
      };
      if (endsWith("/status")) {
         seen->status = value;
         seen->progress = seen->progress || value == "progress";
      } else if (endsWith("/status/error/id")) {
         seen->id = value;
      }
   }
}

/*
 * Submits a request to the state node `node` (such as "<vm>ruk/execState/")
 * the way a requester does: a new element of its "req" list, `prepare` (if
 * any) run on the element first, then `values` (relative to the element)
 * and "new" naming it in one commit; runs `poll` until it ends.  Returns
 * "<status>" or "error <id>", with " (new still set)" when the request was
 * left in "new"; `sawProgress` tells whether it passed through "progress".
 */
inline std::string
SubmitRequest(VmdbCtx *ctx, VmdbDb *db, VmdbPoll *poll, const std::string &node,
              const Args &values,
              const std::function<VmdbResult(const std::string &req)> &prepare = nullptr,
              bool *sawProgress = nullptr)
{
   const std::string req = NewElement(ctx, node + "req/#");
   if (req.empty()) {
      return "<no element>";
   }
   RequestSeen seen;
   VmdbCtx *watch = nullptr;
   if (Vmdb_AllocCtx(db, &watch) < 0) {
      return "<no watch>";
   }
   Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)RecordRequestStatus);
   Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_CTX, (uintptr_t)&seen);
   Vmdb_PollRegister(watch, poll);
   Vmdb_RegisterCallback(watch, (req + "status/").c_str(), VMDB_CB_CHANGES | VMDB_CB_RECURSIVE,
                         0);
   VmdbResult r = prepare ? prepare(req) : VMDB_S_OK;
   if (r >= 0) {
      r = Vmdb_BeginTransaction(ctx);
   }
   for (const auto &v : values) {
      if (r >= 0) {
         r = Vmdb_Set(ctx, (req + v.first).c_str(), v.second.c_str());
      }
   }
   if (r >= 0) {
      r = Vmdb_Set(ctx, (node + "new").c_str(), req.c_str());
   }
   if (Vmdb_EndTransaction(ctx, r >= 0) < 0 || r < 0) {
      Vmdb_FreeCtx(watch);
      return "<not submitted>";
   }
   RunUntil(poll, [&] {
      return seen.status == "done" || seen.status == "error" || seen.status == "canceled";
   });
   Vmdb_PollUnregister(watch);
   Vmdb_FreeCtx(watch);
   if (sawProgress != nullptr) {
      *sawProgress = seen.progress;
   }
   std::string s = seen.status;
   if (s == "error") {
      s += " " + seen.id;
   }
   if (Vmdb_IsSet(ctx, (node + "new").c_str()) == VMDB_S_OK) {
      s += " (new still set)";
   }
   return s;
}

/* A database on a plain loop, and the host services started on it. */
class Host {
public:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
   VMHSState *hs = nullptr;
   int baseWatches = 0;

   Host()
   {
      /* As the host program runs: a write to a machine process that has
       * just gone is an error of its connection, not the end of us. */
      signal(SIGPIPE, SIG_IGN);
      poll = VmdbPollPlain_Alloc();
      Vmdb_AllocDb(&db);
      Vmdb_AllocCtx(db, &ctx);
      baseWatches = VmdbPollPlain_WatchCount(poll);
   }

   ~Host()
   {
      Stop();
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      VmdbPoll_Release(poll);
   }

   VmdbResult Start(uint32_t flags)
   {
      return VMHS_Init(db, poll, nullptr, flags, &hs);
   }

   /* Stops the instance and runs the loop until it has let go of it. */
   bool Stop()
   {
      if (hs == nullptr) {
         return true;
      }
      VMHS_Exit(hs);
      hs = nullptr;
      return RunUntil(poll, [&] { return VmdbPollPlain_WatchCount(poll) <= baseWatches; });
   }

   std::string Root()
   {
      char root[VMDB_PATH_SIZE];
      return VMHS_GetRootPath(hs, root) == VMDB_S_OK ? root : "";
   }

   /* Issues a command and runs the loop until it has a final status. */
   std::string Run(const std::string &area, const std::string &op, const Args &in,
                   std::string *inst = nullptr)
   {
      return RunCmd(ctx, poll, area, op, in, inst);
   }
};

/* Every test runs with $HOME in a scratch directory of its own. */
class HomeTest : public ::testing::Test {
protected:
   TempDir home;
   std::string savedHome;

   void SetUp() override
   {
      const char *h = getenv("HOME");
      savedHome = h != nullptr ? h : "";
      setenv("HOME", home.path.c_str(), 1);
   }

   void TearDown() override { setenv("HOME", savedHome.c_str(), 1); }
};

}  // namespace vmhstest
