/*
 * cuiHarness.h --
 *
 *    The console's side for tests of the UI model:
 *      - HOME in a scratch directory (with ".tamric/"), so the user's
 *        preference and hint files are the test's own;
 *      - the database on the GLib loop, waited on through glibtest::RunUntil
 *        (bounded);
 *      - the console's own single-user host services, started by the VM
 *        client as the console starts them: they serve "/user/prefState/"
 *        and "/user/hintsState/" from HOME's files;
 *      - the model's registry, filled once per test process in start-up
 *        order (database context, request manager, preferences).  The
 *        objects behind it are rebuilt for every test at the same
 *        addresses, so each test starts from a fresh database.
 *
 *    A test that wants files in HOME before the host services read them
 *    overrides BeforeStart().  CUI_RUK_STANDIN names the machine process
 *    the host services start, CUI_DUZ_STANDIN the display program that
 *    HOME's ".tamric/config" names for the local host.
 */
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "../../lib/vmhostsvcs/tests/vmhsTestEnv.h"
#include "cui/cui.h"
#include "cui/prefs.h"
#include "file.h"
#include "glibLoop.h"
#include "vmclient.h"
#include "vmdb.h"
#include "vmdbSchemaDecl.h"
#include "vmdbWalk.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbPoll.h"
#include "vmdbxx/context.h"

namespace cuitest {

const guint kWaitMs = 60000;   // bound of every wait; generous for loaded machines

inline gboolean
WakeUp(gpointer data)
{
   *static_cast<bool *>(data) = true;
   return G_SOURCE_REMOVE;
}

/* The wait function of the console's context: one turn of the GLib loop,
 * never longer than a short tick. */
inline void
WaitOneTurn(VmdbCtx *)
{
   bool fired = false;
   guint tick = g_timeout_add(20, WakeUp, &fired);
   g_main_context_iteration(nullptr, TRUE);
   if (!fired) {
      g_source_remove(tick);
   }
}

inline const VmdbSchemaDeclStep kConsoleNodes[] = {
   SD_NODE("appdata"), SD_ENTER,
      SD_NODE("Tamric"), SD_ENTER,
         SD_NODE("vaze"), SD_ENTER,
            SD_STR("mode"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

/* The objects the registry points at: one place per process. */
struct Registry {
   vmdb::Ref<vmdb::Context> appCtx;
   std::optional<vmdbLayout::rpc::Mgr> rpcMgr;
   std::optional<cui::Prefs> prefs;
   bool registered = false;

   static Registry &Get()
   {
      static Registry registry;
      return registry;
   }
};

class ConsoleTest : public vmhstest::HomeTest {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
   VMClient *client = nullptr;

   std::string PrefsFile() const { return home / ".tamric/preferences"; }

   virtual void BeforeStart() {}

   void SetUp() override
   {
      vmhstest::HomeTest::SetUp();
      mkdir((home / ".tamric").c_str(), 0755);
      setenv("TAMRIC_RUK_FULLPATH", CUI_RUK_STANDIN, 1);
      std::ofstream(home / ".tamric/config") << "remotemks.fullpath = \"" CUI_DUZ_STANDIN "\"\n";
      BeforeStart();

      poll = VmdbPoll_AllocOnGtk();
      ASSERT_GE(Vmdb_AllocDb(&db), 0);
      ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
      ASSERT_GE(Vmdb_PollRegister(ctx, poll), 0);
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)WaitOneTurn);
      char *err = nullptr;
      ASSERT_EQ(VMDB_S_OK, VMClient_AllocVMClient(ctx, poll, 0, &err, &client))
         << (err != nullptr ? err : "");

      /* The console's own node, which its application schema declares. */
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VMDB_SCHEMA_DECL_RUN(&decl, "cuiHarness", kConsoleNodes);
      ASSERT_GE(decl.status, 0);

      /* Start-up order: each entry is set before its first user. */
      Registry &r = Registry::Get();
      const bool first = !r.registered;
      r.registered = true;
      r.appCtx = vmdb::Ref<vmdb::Context>(ctx, 15);
      if (first) {
         cui::SetVmdbConnection(&r.appCtx);
      }
      r.rpcMgr.emplace(r.appCtx);
      if (first) {
         cui::SetRpcMgr(&*r.rpcMgr);
      }
      r.prefs.emplace();
      if (first) {
         cui::SetPrefs(&*r.prefs);
      }
   }

   void TearDown() override
   {
      Registry &r = Registry::Get();
      r.prefs.reset();
      /* Let requests in flight end before their manager goes. */
      Drain();
      r.rpcMgr.reset();
      if (client != nullptr) {
         VMClient_FreeVMClient(client);
      }
      Drain();
      r.appCtx = nullptr;
      if (ctx != nullptr) {
         Vmdb_PollUnregister(ctx);
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
      if (poll != nullptr) {
         VmdbPoll_Release(poll);
      }
      vmhstest::HomeTest::TearDown();
   }

   cui::Prefs &prefs() { return *Registry::Get().prefs; }
   vmdb::Ref<vmdb::Context> &appCtx() { return Registry::Get().appCtx; }

   /* Runs the loop until `done` holds (bounded). */
   static bool RunUntil(const std::function<bool()> &done)
   {
      return glibtest::RunUntil(done, kWaitMs);
   }

   /* Runs what is ready on the loop without waiting for more. */
   static void Drain()
   {
      for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); i++) {
      }
   }

   std::string Get(const std::string &path) { return vmhstest::Get(ctx, path); }

   /*
    * A request of the test's own on a user state (absolute, ending in "/"),
    * as another client makes it: a copy of the committed values with
    * `changes` (relative to the element) applied, posted through "new" in
    * the same commit.  Returns the element's path ("" when refused).
    */
   std::string PostStateRequest(const std::string &state, const vmhstest::Args &changes)
   {
      char rel[VMDB_PATH_SIZE];
      char saved[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(ctx, saved);
      Vmdb_SetCurrentPath(ctx, "/");
      VmdbResult r = Vmdb_NewArrayIndex(ctx, (state.substr(1) + "req/#").c_str(), rel);
      Vmdb_SetCurrentPath(ctx, saved);
      if (r < 0) {
         return "";
      }
      std::string req = "/" + std::string(rel);
      r = Vmdb_BeginTransaction(ctx);
      if (r >= 0) {
         r = Vmdb_CopyValuesIntoTransaction(ctx, ctx, (state + "val/").c_str(),
                                            (req + "val/").c_str());
      }
      for (const auto &c : changes) {
         if (r >= 0) {
            r = Vmdb_Set(ctx, (req + c.first).c_str(), c.second.c_str());
            if (r < 0) {
               ADD_FAILURE() << "cannot set " << req << c.first << ": " << r;
            }
         }
      }
      if (r >= 0) {
         r = Vmdb_Set(ctx, (state + "new").c_str(), req.c_str());
      }
      return Vmdb_EndTransaction(ctx, r >= 0) >= 0 && r >= 0 ? req : "";
   }

   /* Runs the loop until neither user state has a request posted. */
   bool WaitStatesIdle()
   {
      return RunUntil([&] {
         return Get("/user/prefState/new").empty() && Get("/user/hintsState/new").empty();
      });
   }

   std::string ReadFile(const std::string &path)
   {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }
};

/* A console whose machine and display stand-ins listen for control
 * statements in a private folder of their own (TAMRIC_RUK_STANDIN_CONTROL),
 * removed with the test. */
class ControlledConsoleTest : public ConsoleTest {
protected:
   std::string controlDir;

   void BeforeStart() override
   {
      char tmpl[] = "/tmp/cuiCtlXXXXXX";
      controlDir = mkdtemp(tmpl);
      setenv("TAMRIC_RUK_STANDIN_CONTROL", controlDir.c_str(), 1);
   }
   void TearDown() override
   {
      ConsoleTest::TearDown();
      unsetenv("TAMRIC_RUK_STANDIN_CONTROL");
      File_DeleteDirectoryTree(controlDir.c_str());
   }
};

} // namespace cuitest
