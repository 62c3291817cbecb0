/*
 * The client on the local host: creation and its failures, the
 * pass-throughs.  Local machines and projects are opened on the real host
 * services (vmclientVmhsTest.cpp).
 */

#include "vmclientTestEnv.h"

namespace {

using vmctest::ClientEnv;

// Drives the client against the test double of the host services, with no host publisher running.
// The creation tests call VMClient_AllocVMClient themselves, set the double's results beforehand
// and read back what it was given. The later tests take a ready client from MakeClient and check
// return codes, output arguments and the last error text. ClientEnv builds a fresh database,
// context and double for each test, so a test may change them freely.
TEST_F(ClientEnv, CreationNeedsContextPollAndWaitFunction)
{
   VMClient *client = nullptr;
   char *err = nullptr;
   EXPECT_EQ(VMClient_AllocVMClient(nullptr, vmctest::gPoll, 0, &err, &client), VMDB_E_POINTER);
   EXPECT_EQ(VMClient_AllocVMClient(mCtx, nullptr, 0, &err, &client), VMDB_E_POINTER);
   // Context and poll are both valid from here on, so the missing wait function alone makes the
   // creation fail.
   Vmdb_SetCtxParam(mCtx, VMDB_P_WAIT_FN, 0);
   EXPECT_EQ(VMClient_AllocVMClient(mCtx, vmctest::gPoll, 0, &err, &client), VMDB_E_CALLBACK);
   EXPECT_EQ(client, nullptr);
   EXPECT_EQ(err, nullptr);
}

TEST_F(ClientEnv, CreationPassesHostServiceOptions)
{
   struct {
      // The expected options start from 1; flag 4 adds 2 and flag 64 adds 16. Flags 16 and 32 add
      // nothing, so the last case gives 1 + 2 + 16 = 19.
      uint32_t flags, options;
   } cases[] = {
      {0, 1}, {4, 3}, {64, 17}, {4 | 64 | 16 | 32, 19},
   };
   for (auto &c : cases) {
      VMClient *client = nullptr;
      char *err = nullptr;
      ASSERT_EQ(VMClient_AllocVMClient(mCtx, vmctest::gPoll, c.flags, &err, &client), 0);
      EXPECT_EQ(gVmhs.options, c.options) << c.flags;
      VMClient_FreeVMClient(client);
   }
   // One exit for each of the four clients freed above.
   EXPECT_EQ(gVmhs.exits, 4);
}

TEST_F(ClientEnv, CreationFailureTexts)
{
   // The host services' own text with -44, else the generic message.
   struct {
      VmdbResult res;
      const char *hsText;
      bool noRoot;
      const char *expect;
   } cases[] = {
      {VMDB_E_MESSAGE, "No licence for the host services", false,
       "No licence for the host services"},
      {VMDB_E_MEMORY, "ignored", false, "Failed to initialize virtual machine."},
      {0, "", true, "Failed to initialize virtual machine."},
   };
   for (auto &c : cases) {
      gVmhs.initResult = c.res;
      gVmhs.initText = c.hsText;
      // With noRoot the initialization itself succeeds (result 0) and creation must still fail for
      // want of a root.
      gVmhs.noRoot = c.noRoot;
      VMClient *client = nullptr;
      char *err = nullptr;
      EXPECT_LT(VMClient_AllocVMClient(mCtx, vmctest::gPoll, 0, &err, &client), 0);
      EXPECT_EQ(client, nullptr);
      ASSERT_NE(err, nullptr);
      EXPECT_STREQ(err, c.expect);
      free(err);
   }
}

TEST_F(ClientEnv, PassThroughs)
{
   MakeClient();
   char root[VMDB_PATH_SIZE];
   EXPECT_EQ(VMClient_GetRootPath(mClient, root), 0);
   EXPECT_STREQ(root, VMHS_DOUBLE_ROOT);
   char *key = nullptr;
   EXPECT_EQ(VMClient_GetVMKey(mClient, "/vms/a.cfg", &key), 0);
   EXPECT_EQ(strlen(key), 16u);
   free(key);
   EXPECT_EQ(VMClient_GetVMKey(mClient, nullptr, &key), VMDB_E_INVALID_ARG);
   // The list ends at the null pointer, which is not passed on: the double records two strings.
   const char *args[] = {"-s", "x=1", nullptr};
   EXPECT_EQ(VMClient_SetRukArgs(mClient, args), 0);
   EXPECT_EQ(gVmhs.rukArgs, (std::vector<std::string>{"-s", "x=1"}));
   EXPECT_EQ(VMClient_SetLocale(mClient, "de"), 0);
   EXPECT_EQ(gVmhs.locale, "de");
}

TEST_F(ClientEnv, UnknownHostsAndMachines)
{
   MakeClient();
   char buf[VMDB_PATH_SIZE];
   EXPECT_EQ(VMClient_IsHostUnencrypted(mClient, "/db/connection/#9/"), VMDB_E_INVALID_ARG);
   EXPECT_EQ(VMClient_DisconnectHost(mClient, "/db/connection/#9/"), VMDB_E_INVALID_ARG);
   EXPECT_EQ(VMClient_GetHostName(mClient, "/db/connection/#9/", true, buf, sizeof buf),
             VMDB_E_INVALID_ARG);
   VMClientHost *hosts;
   size_t n;
   // Asking for the list of an unknown host gives 1, not a negative error, and the outputs are
   // left unread here.
   EXPECT_EQ(VMClient_GetHostList(mClient, "/db/connection/#9/", &hosts, &n), 1);
   EXPECT_EQ(VMClient_OpenRemoteVM(mClient, "/db/connection/#9/", "/vm/#a1/"),
             VMDB_E_INVALID_ARG);
   EXPECT_EQ(VMClient_MountHost(mClient, "/db/connection/#9/", "/host2/#1/"),
             VMDB_E_INVALID_ARG);
   EXPECT_EQ(VMClient_UnmountHost(mClient, "/host2/#1/"), 1);
   EXPECT_EQ(VMCCbIsVMCOnnected(mClient, "/db/connection/#9/", "/vm/#a1/"), 1);
}

TEST_F(ClientEnv, ConnectHostRefusesOtherSchemesAndMissingHosts)
{
   MakeClient();
   // Filled beforehand so that the check below proves a refused connection empties the path.
   char cnx[VMDB_PATH_SIZE] = "stale";
   EXPECT_EQ(VMClient_ConnectHost(mClient, "https://host1:443", "root", "pw", cnx),
             VMDB_E_MESSAGE);
   EXPECT_STREQ(cnx, "");
   EXPECT_STREQ(VMClient_GetLastError(mClient), "Invalid protocol 'https'\n");
   // The scheme is accepted here, but nothing stands before the port.
   EXPECT_EQ(VMClient_ConnectHost(mClient, "vmcnx://:902", "root", "pw", cnx),
             VMDB_E_INVALID_ARG);
}

TEST_F(ClientEnv, RemoteDevicesNeedARunningMachineAndItsService)
{
   MakeClient();
   // The client reads the power state from the database, so setting this value is enough to play a
   // stopped machine.
   Vmdb_Set(mCtx, "/vm/#c3/ruk/execState/val", "poweredOff");
   char *err = nullptr;
   EXPECT_EQ(VMClient_OpenRemoteDevice(mClient, "/vm/#c3/", "cd0", "type=cdrom", &err),
             VMDB_E_BAD_STATE);
   EXPECT_EQ(err, nullptr);
   Vmdb_Set(mCtx, "/vm/#c3/ruk/execState/val", "poweredOn");
   // No host services answer for this machine: the connection's reason comes back.
   EXPECT_EQ(VMClient_OpenRemoteDevice(mClient, "/vm/#c3/", "cd0", "type=cdrom", &err),
             VMDB_E_MESSAGE);
   ASSERT_NE(err, nullptr);
   // The text handed to the caller and the one kept by the client must agree; the caller frees its
   // own.
   EXPECT_STREQ(VMClient_GetLastError(mClient), err);
   free(err);
}

} // namespace
