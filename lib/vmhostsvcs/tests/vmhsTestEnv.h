/*
 * vmhsTestEnv.h --
 *
 *    What the host services' tests share: a scratch directory that is also
 *    $HOME, a database on a plain poll loop with one instance of the host
 *    services, and issuing a command element the way a requester does
 *    (one commit choosing the operation and writing its arguments).
 */
#pragma once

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
#include "vmdb.h"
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
      chmod(path.c_str(), 0777);   // a test may act as another user in it
   }
   ~TempDir() { File_DeleteDirectoryTree(path.c_str()); }
   std::string operator/(const std::string &name) const { return path + "/" + name; }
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

/* The elements of the list at `list` (its template "#" left out). */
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
      if (name.size() > 1 && name[0] == '#') {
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
