/*
 * vmclientVmhsTest.cpp --
 *
 *    The client's local machines on the real host services: opening a
 *    machine file loads it under its VM root, closing and waiting ends with
 *    the machine unmanaged, and a file the host services refuse gives their
 *    text.  Asked for its process, a machine starts the simulated one, which
 *    ends with the close.
 */

#include <errno.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "../../vmhostsvcs/tests/vmhsTestEnv.h"
#include "vmclient.h"

namespace {

VmdbPoll *gLoop = nullptr;

void
WaitStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gLoop, 20);
}

class VMClientOnHostServices : public vmhstest::HomeTest {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VMClient *client = nullptr;

   void SetUp() override
   {
      vmhstest::HomeTest::SetUp();
      setenv("TAMRIC_RUK_FULLPATH", VMC_RUK_STANDIN, 1);
      gLoop = VmdbPollPlain_Alloc();
      ASSERT_GE(Vmdb_AllocDb(&db), 0);
      ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)WaitStep);
      char *err = nullptr;
      ASSERT_EQ(VMDB_S_OK, VMClient_AllocVMClient(ctx, gLoop, 0, &err, &client))
         << (err != nullptr ? err : "");
   }
   void TearDown() override
   {
      if (client != nullptr) {
         VMClient_FreeVMClient(client);
      }
      for (int i = 0; i < 10; i++) {
         VmdbPollPlain_RunOnce(gLoop, 0);   // lets the stopped instance go
      }
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      VmdbPoll_Release(gLoop);
      gLoop = nullptr;
      unsetenv("TAMRIC_STANDIN_RECORD");
      vmhstest::HomeTest::TearDown();
   }
   std::string Get(const std::string &path) { return vmhstest::Get(ctx, path); }
};

TEST_F(VMClientOnHostServices, OpenLoadsTheMachineAndCloseAndWaitUnmanagesIt)
{
   const std::string cfg = home / "local.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                         "displayName = \"alice's machine\"\nnumvcpus = \"2\"\n";
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMClient_OpenVM(client, cfg.c_str(), 0, 0, vmPath));
   const std::string root = vmPath;
   EXPECT_EQ("ok", Get(root + "cfgStatus"));
   EXPECT_EQ("alice's machine", Get(root + "ruk/cfgState/val/name"));
   EXPECT_EQ("2", Get(root + "ruk/cfgState/val/dev/#_vcpu/class/vcpu/num"));
   bool locked = true;
   EXPECT_EQ(VMDB_S_OK, VMClient_IsVMCfgLocked(client, vmPath, &locked));
   EXPECT_FALSE(locked);

   /* Opening again keeps the one entry. */
   char again[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_S_FALSE, VMClient_OpenVM(client, cfg.c_str(), 0, 0, again));
   EXPECT_STREQ(vmPath, again);
   char cnx[VMDB_PATH_SIZE] = "x";
   EXPECT_EQ(VMDB_S_OK, VMClient_GetVMConnection(client, vmPath, cnx));
   EXPECT_STREQ("", cnx);

   EXPECT_EQ(VMDB_S_OK, VMClient_CloseVMAndWait(client, vmPath));
   EXPECT_EQ("unmanaged", Get(root + "cfgStatus"));
   EXPECT_EQ(1, VMClient_CloseVM(client, vmPath, true));
}

TEST_F(VMClientOnHostServices, StartRunsTheProcessUntilTheClose)
{
   const std::string cfg = home / "started.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n";
   const std::string record = home / "record";
   setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMClient_OpenVM(client, cfg.c_str(), VMHS_VM_START, 0, vmPath));
   std::stringstream text;
   text << std::ifstream(record).rdbuf();
   const std::string seen = text.str();
   EXPECT_NE(std::string::npos, seen.find("argv[0]=" VMC_RUK_STANDIN "\n")) << seen;
   EXPECT_NE(std::string::npos, seen.find("=" + cfg + "\n")) << seen;
   size_t at = seen.find("pid=");
   ASSERT_NE(std::string::npos, at) << seen;
   pid_t pid = (pid_t)atoi(seen.c_str() + at + 4);
   ASSERT_GT(pid, 0);
   EXPECT_EQ(0, kill(pid, 0));   // connected, so still running

   EXPECT_EQ(VMDB_S_OK, VMClient_CloseVMAndWait(client, vmPath));
   /* Gone and reaped, not left behind. */
   EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(VMClientOnHostServices, RefusedFileCarriesTheHostServicesText)
{
   const std::string cfg = home / "broken.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\nthis line assigns nothing\n";
   char vmPath[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_E_FILE_CORRUPT, VMClient_OpenVM(client, cfg.c_str(), 0, 0, vmPath));
   ASSERT_NE(nullptr, VMClient_GetLastError(client));
   EXPECT_NE(nullptr, strstr(VMClient_GetLastError(client),
                             ("File \"" + cfg + "\" line 2: Syntax error.").c_str()))
      << VMClient_GetLastError(client);
   /* The next operation starts with a clean slate. */
   EXPECT_EQ(1, VMClient_CloseVM(client, "/vm/#0000000000000000/", false));
   EXPECT_EQ(nullptr, VMClient_GetLastError(client));
}

/* A project opens under its "/proj/#" root with its file loaded, closes
 * once, and a missing project file gives the host services' text. */
TEST_F(VMClientOnHostServices, ProjectsOpenUnderTheirRootAndCloseOnce)
{
   const std::string file = home / "office.rkpj";
   std::ofstream(file) << "displayName = \"Office\"\n";
   char proj[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMClient_OpenProject(client, file.c_str(), 0, proj));
   EXPECT_EQ(0, strncmp(proj, "/proj/#", 7)) << proj;
   EXPECT_EQ("1", Get(std::string(proj) + "present"));
   EXPECT_EQ("Office", Get(std::string(proj) + "projState/val/displayName"));
   EXPECT_EQ(VMDB_S_OK, VMClient_CloseProject(client, proj));
   EXPECT_EQ(VMDB_S_FALSE, VMClient_CloseProject(client, proj));

   EXPECT_EQ(VMDB_E_MESSAGE,
             VMClient_OpenProject(client, (home / "none.rkpj").c_str(), 0, proj));
   EXPECT_STREQ("The project file could not be found.\n", VMClient_GetLastError(client));
}

}  // namespace
