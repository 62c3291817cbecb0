/*
 * A real database with a command area, a state node with its request
 * block and two job arrays, driven by the plain poll loop, and a "server"
 * context that answers on the same loop:
 *
 *    /host/cmd/##/op: echo (in/a, out/r), report (out/r only),
 *                     notify (in/a only), and the command status block
 *    /state/val/x, /state/val/n with state/req/#/ and state/new
 *    /vm/captureScreenJob/#/ in/fileName, in/imageType, run, request status
 *    /vm/upgradeJob/#/ out/version, run, request status
 *
 * The log and warning texts are captured in `logText`.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <time.h>

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbPoll.h"
#include "vmdbSchemaDecl.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/context.h"

namespace rpcTest {

inline std::string logText;

inline void
CaptureLog(const char *fmt, va_list args)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, args);
   logText += buf;
}

inline const VmdbSchemaDeclStep kTree[] = {
   SD_PROTECTION(7),
   SD_NODE("host"), SD_ENTER,
      SD_NODE("cmd"), SD_ENTER,
         SD_NODE("##"), SD_ENTER,
            SD_ONEOF("op"), SD_ENTER,
               SD_NODE("echo"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER, SD_STR("a"), SD_LEAVE,
                  SD_NODE("out"), SD_ENTER, SD_STR("r"), SD_LEAVE,
               SD_LEAVE,
               SD_NODE("report"), SD_ENTER,
                  SD_NODE("out"), SD_ENTER, SD_STR("r"), SD_LEAVE,
               SD_LEAVE,
               SD_NODE("notify"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER, SD_STR("a"), SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_BLOCK(VmdbSchemaDeclCmdStatus),
            SD_PROTECTION(7),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("state"), SD_ENTER,
      SD_NODE("val"), SD_ENTER, SD_STR("x"), SD_INT("n", "0"), SD_LEAVE,
      SD_BLOCK(VmdbSchemaDeclReq),
   SD_LEAVE,
   SD_NODE("vm"), SD_ENTER,
      SD_NODE("captureScreenJob"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_NODE("in"), SD_ENTER, SD_STR("fileName"), SD_STR("imageType"), SD_LEAVE,
            SD_BOOL("run", "0"),
            SD_BLOCK(VmdbSchemaDeclReqStatus),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("upgradeJob"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_NODE("out"), SD_ENTER, SD_INT("version", "0"), SD_LEAVE,
            SD_BOOL("run", "0"),
            SD_BLOCK(VmdbSchemaDeclReqStatus),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

inline void
DeclareTree(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, "rpcTestDb", kTree);
}

class RpcDb : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *base = nullptr;     // the client's application context
   VmdbCtx *srv = nullptr;      // the serving side
   VmdbPoll *poll = nullptr;
   vmdb::Ref<vmdb::Context> root;
   vmdbLayout::rpc::Mgr *mgr = nullptr;

   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.logV = CaptureLog;
      hooks.warningV = CaptureLog;
      RuntimeHooks_Install(&hooks);
      logText.clear();

      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      DeclareTree(&decl);
      ASSERT_GE(decl.status, 0);
      poll = VmdbPollPlain_Alloc();
      ASSERT_NE(nullptr, poll);
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &base));
      ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(base, poll));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &srv));
      root = vmdb::Ref<vmdb::Context>(base, 9);
      mgr = new vmdbLayout::rpc::Mgr(root);
   }

   void TearDown() override
   {
      delete mgr;
      root = nullptr;
      Vmdb_FreeCtx(srv);
      Vmdb_PollUnregister(base);
      Vmdb_FreeCtx(base);
      VmdbPoll_Release(poll);
      VmdbDb_Release(db);
      RuntimeHooks_Reset();
   }

   /* Runs the loop until `done` holds; false after two seconds. */
   bool RunUntil(const std::function<bool()> &done)
   {
      struct timespec start, now;
      clock_gettime(CLOCK_MONOTONIC, &start);
      while (!done()) {
         clock_gettime(CLOCK_MONOTONIC, &now);
         if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > 2000) {
            return false;
         }
         VmdbPollPlain_RunOnce(poll, 20);
      }
      return true;
   }

   /* Lets every pending delivery run (the loop goes idle). */
   void Drain()
   {
      while (VmdbPollPlain_RunOnce(poll, 0) > 0) {
      }
   }

   /* One commit of the serving side: pairs of path and value (nullptr
    * unsets). */
   void Serve(std::initializer_list<std::pair<std::string, const char *>> writes)
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(srv));
      for (const auto &w : writes) {
         VmdbResult res = w.second != nullptr ? Vmdb_Set(srv, w.first.c_str(), w.second)
                                              : Vmdb_Unset(srv, w.first.c_str());
         ASSERT_GE(res, 0) << w.first;
      }
      ASSERT_GE(Vmdb_EndTransaction(srv, true), 0);
   }

   std::string Committed(const std::string &path)
   {
      char buf[VMDB_PATH_SIZE] = "<error>";
      Vmdb_Get(srv, path.c_str(), buf, sizeof buf);
      return buf;
   }

   bool IsSet(const std::string &path) { return Vmdb_IsSet(srv, path.c_str()) == 0; }
};

/* Records the signals of one operation. */
struct Outcome : sigc::trackable {
   std::vector<int> progress;
   int done = 0;
   int errors = 0;
   int retries = 0;
   int errCode = 0;
   std::string errText;
   std::string out;

   void OnError(const vmdb::Error &e)
   {
      errors++;
      errCode = e.GetCode();
      errText = e.what();
   }
};

/* Set when the object it watches is destroyed. */
inline void *
MarkDead(void *flag)
{
   *static_cast<bool *>(flag) = true;
   return nullptr;
}

} // namespace rpcTest
