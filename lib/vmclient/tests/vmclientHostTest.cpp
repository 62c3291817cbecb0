/*
 * Hosts over loopback against the stand-in host publisher: connecting,
 * reusing and dropping hosts, the host and machine lists, refusals, the
 * compatibility path, remote machines and their displays.
 */

#include <sys/stat.h>

#include "vmclientTestEnv.h"
#include "vmdbCnx.h"

namespace {

using vmctest::ClientEnv;
using vmctest::HostArgs;
using vmctest::HostPublisher;

// Runs the client against a publisher process on loopback and checks both the results and what is
// left in the database. A typical test starts a publisher, connects, mounts a host, opens a
// machine and perhaps attaches a display, in that order, since each step relies on the one before.
// Results of 0 mean done, 1 means there was nothing to do or find, and negative values are errors.
// Tests of failure and teardown finish by checking that no connection entries remain.
class HostTest : public ClientEnv {
protected:
   // Walks the children of both parents and stops at the first real entry, whose path it keeps in
   // mLeft. Since it returns at once and changes nothing in the database, it can be polled from
   // RunUntil.
   bool NoConnections() {
      for (const char *parent : {"/db/connection/", "/rmtDb/"}) {
         char child[VMDB_PATH_SIZE];
         // The same buffer is the current child and the place for the next one, so the loop body
         // must not change it.
         for (VmdbResult r = Vmdb_GetFirstChild(mCtx, parent, child); r == VMDB_S_OK;
              r = Vmdb_GetNextSibling(mCtx, child, child)) {
            char name[VMDB_PATH_SIZE];
            VmdbPath_GetName(child, name);
            if (strcmp(name, "#") != 0) {   // the pattern itself is no element
               mLeft = child;
               return false;
            }
         }
      }
      return true;
   }
   // Path of the entry that made NoConnections return false, for use in failure messages. It is
   // not cleared on success, so it means something only after a failure.
   std::string mLeft;
   // The fatal assertion needs a void function, so the connection path comes back through cnx,
   // which must hold VMDB_PATH_SIZE characters.
   void Connect(HostPublisher &pub, char *cnx) {
      MakeClient();
      ASSERT_EQ(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", cnx), 0)
         << (VMClient_GetLastError(mClient) ? VMClient_GetLastError(mClient) : "");
   }
};

TEST_F(HostTest, ConnectGivesPathHostsAndMachinesAndIsReused)
{
   HostPublisher pub(HostArgs());
   char cnx[VMDB_PATH_SIZE];
   Connect(pub, cnx);
   EXPECT_EQ(std::string(cnx).rfind("/db/connection/#", 0), 0u) << cnx;
   EXPECT_EQ(VMClient_IsHostUnencrypted(mClient, cnx), 1);
   char name[VMDB_PATH_SIZE];
   // With true the name is the normalized URL with its closing slash; with false it is the address
   // without scheme or slash, as the publisher gives it.
   ASSERT_EQ(VMClient_GetHostName(mClient, cnx, true, name, sizeof name), 0);
   EXPECT_EQ(std::string(name), "vmcnx://127.0.0.1:" + std::to_string(pub.Port()) + "/");
   ASSERT_EQ(VMClient_GetHostName(mClient, cnx, false, name, sizeof name), 0);
   EXPECT_EQ(std::string(name), pub.Address());

   VMClientHost *hosts;
   size_t nHosts;
   ASSERT_EQ(VMClient_GetHostList(mClient, cnx, &hosts, &nHosts), 0);
   ASSERT_EQ(nHosts, 1u);
   EXPECT_STREQ(hosts[0].hostPath, "/host2/#1/");
   EXPECT_STREQ(hosts[0].hostName, "host1-standin");
   VMClient_FreeHostList(hosts, nHosts);

   ASSERT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   // Mounting a host that is already mounted succeeds, so callers need not keep track.
   EXPECT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   char via[VMDB_PATH_SIZE];
   ASSERT_EQ(VMClient_GetHostConnection(mClient, "/host2/#1/", via), 0);
   EXPECT_STREQ(via, cnx);
   VMClientVM *vms;
   size_t nVms;
   ASSERT_EQ(VMClient_GetVMList(mClient, cnx, &vms, &nVms), 0);
   ASSERT_EQ(nVms, 2u);
   struct {
      const char *vm, *name, *cfg, *state;
   } want[] = {{"/vm/#a1/", "Alpha", "/vms/alpha/alpha.cfg", "poweredOn"},
               {"/vm/#b2/", "Beta", "/vms/beta/beta.cfg", "poweredOff"}};
   // The comparison is by index, so it also pins the order of the list, a1 before b2.
   for (size_t i = 0; i < nVms; i++) {
      EXPECT_STREQ(vms[i].hostPath, "/host2/#1/");
      EXPECT_STREQ(vms[i].hostName, "host1-standin");
      EXPECT_STREQ(vms[i].vmPath, want[i].vm);
      EXPECT_STREQ(vms[i].displayName, want[i].name);
      EXPECT_STREQ(vms[i].cfgPath, want[i].cfg);
      EXPECT_STREQ(vms[i].execState, want[i].state);
   }
   VMClient_FreeVMList(vms, nVms);
   char vmPath[VMDB_PATH_SIZE];
   EXPECT_EQ(VMClient_FindVMPath(mClient, cnx, "host1-standin", "/vms/beta/beta.cfg", vmPath), 0);
   EXPECT_STREQ(vmPath, "/vm/#b2/");
   char *text = nullptr;
   EXPECT_EQ(VMClient_GetVMName(mClient, cnx, nullptr, "/vm/#a1/", &text), 0);
   EXPECT_STREQ(text, "Alpha");
   free(text);
   // Here 0 is the answer for a machine the host has and 1 for an unknown one, so the result must
   // not be read as a boolean.
   EXPECT_EQ(VMCCbIsVMCOnnected(mClient, cnx, "/vm/#a1/"), 0);
   EXPECT_EQ(VMCCbIsVMCOnnected(mClient, cnx, "/vm/#zz/"), 1);

   // The same host and user, in any case and spelling, gives the same path.
   char again[VMDB_PATH_SIZE];
   ASSERT_EQ(VMClient_ConnectHost(mClient, (pub.Address() + "/").c_str(), "ROOT", "secret", again), 0);
   EXPECT_STREQ(again, cnx);
   // Another user is not served by that connection: it logs in on its own
   // (and this host knows no such user).
   EXPECT_EQ(VMClient_ConnectHost(mClient, pub.Address().c_str(), "guest", "x", again),
             VMDB_E_MESSAGE);
   // The refused login must not have disturbed the first connection. A failed connect blanks the
   // output path, so a match on the next line has to come from this call.
   EXPECT_EQ(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", again), 0);
   EXPECT_STREQ(again, cnx);
}

TEST_F(HostTest, DisconnectLeavesNoRecordMountOrConnection)
{
   HostPublisher pub(HostArgs());
   char cnx[VMDB_PATH_SIZE];
   Connect(pub, cnx);
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), VMDB_E_INVALID_ARG);   // not listed yet
   ASSERT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0);
   // Proves the subtree is mounted now; without this, the empty value checked after the disconnect
   // would show nothing.
   EXPECT_EQ(Get("/vm/#a1/msg/text"), "m");

   ASSERT_EQ(VMClient_DisconnectHost(mClient, cnx), 0);
   // Checked directly rather than through RunUntil, so the entries have to be gone by the time the
   // disconnect returns.
   EXPECT_TRUE(NoConnections());
   VMClientHost *hosts;
   size_t n;
   // From here on the dropped connection, its host and its machine are simply not found, which
   // gives 1 and not an error.
   EXPECT_EQ(VMClient_GetHostList(mClient, cnx, &hosts, &n), 1);
   char via[VMDB_PATH_SIZE];
   EXPECT_EQ(VMClient_GetHostConnection(mClient, "/host2/#1/", via), 1);
   // The disconnect has already closed the machine, so nothing is left for this call to close.
   EXPECT_EQ(VMClient_CloseVM(mClient, "/vm/#a1/", true), 1);
   EXPECT_EQ(Get("/host2/#1/info/hostname"), "");
   EXPECT_EQ(Get("/vm/#a1/msg/text"), "");
}

TEST_F(HostTest, RemoteMachinesOpenWithTheirNineSubtrees)
{
   HostPublisher pub(HostArgs());
   char cnx[VMDB_PATH_SIZE];
   Connect(pub, cnx);
   ASSERT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   // A machine the mounted host doesn't list is refused as a bad argument, before the valid one is
   // tried.
   EXPECT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#zz/"), VMDB_E_INVALID_ARG);
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0)
      << (VMClient_GetLastError(mClient) ? VMClient_GetLastError(mClient) : "");
   struct {
      const char *path, *value;
   } mounted[] = {
      {"cfgPath", "/vms/alpha/alpha.cfg"}, {"ruk/execState/val", "poweredOn"},
      {"msg/text", "m"}, {"led/text", "l"}, {"guest/text", "g"}, {"status/text", "s"},
      {"user/text", "u"}, {"cmd/text", "c"}, {"snapshot/text", "n"},
   };
   // Each entry reads one value from a different mounted part, so a single missing mount fails
   // with its own path in the message.
   for (auto &m : mounted) {
      EXPECT_EQ(Get(std::string("/vm/#a1/") + m.path), m.value) << m.path;
   }
   EXPECT_EQ(Get("/vm/#a1/host"), "/host2/#1/");
   bool present = false;
   // Vmdb calls report success with any value from 0 up, hence the test for not negative instead
   // of equality.
   EXPECT_GE(Vmdb_GetBool(mCtx, "/vm/#a1/present", &present), 0);
   EXPECT_TRUE(present);
   char via[VMDB_PATH_SIZE];
   ASSERT_EQ(VMClient_GetVMConnection(mClient, "/vm/#a1/", via), 0);
   EXPECT_STREQ(via, cnx);
   EXPECT_EQ(VMClient_IsRemoteHost(mClient, cnx), 1);
   EXPECT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0);   // already open

   EXPECT_EQ(VMClient_CloseVM(mClient, "/vm/#a1/", true), 0);
   EXPECT_EQ(Get("/vm/#a1/msg/text"), "");
   // The second close finds the machine no longer open and returns 1.
   EXPECT_EQ(VMClient_CloseVM(mClient, "/vm/#a1/", true), 1);
   // It can be opened again.
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0);
   // Reading a mounted value shows that reopening mounts the parts afresh and doesn't just report
   // success.
   EXPECT_EQ(Get("/vm/#a1/led/text"), "l");
}

TEST_F(HostTest, RefusalsLeaveNothingBehind)
{
   // A null text means that some error message must be set, but its wording is left open.
   struct {
      const char *what;
      std::vector<std::string> args;
      VmdbResult res;
      const char *text;
   } cases[] = {
      {"cmdEnabled false", HostArgs({"--no-cmd"}), VMDB_E_MESSAGE,
       "The remote server is not properly configured or is in a bad state"},
      {"wrong password", {"--user", "root", "--password", "other"}, VMDB_E_MESSAGE, nullptr},
   };
   for (auto &c : cases) {
      HostPublisher pub(c.args);
      MakeClient();
      char cnx[VMDB_PATH_SIZE];
      EXPECT_EQ(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", cnx), c.res)
         << c.what;
      // The path is blanked on failure, so a caller can't go on with whatever was in its buffer.
      EXPECT_STREQ(cnx, "") << c.what;
      ASSERT_NE(VMClient_GetLastError(mClient), nullptr) << c.what;
      if (c.text != nullptr) {
         EXPECT_STREQ(VMClient_GetLastError(mClient), c.text) << c.what;
      }
      // Removal may still need the event loop after the connect has returned, so the check is
      // repeated while events run.
      EXPECT_TRUE(RunUntil([&] { return NoConnections(); })) << c.what << " " << mLeft;
      VMClient_FreeVMClient(mClient);
      // Cleared after the free so that the pointer is not left dangling before the next case makes
      // its own client.
      mClient = nullptr;
   }
}

TEST_F(HostTest, OlderHostWithoutMachinesIsRefused)
{
   // Set before the publisher is created, so that the variable is already in the environment when
   // the host starts.
   setenv("TAMRIC_STANDIN_FIXTURE", vmctest::Fixture("machine.fixture").c_str(), 1);
   HostPublisher pub(HostArgs({"--legacy"}));
   MakeClient();
   char cnx[VMDB_PATH_SIZE];
   EXPECT_EQ(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", cnx),
             VMDB_E_MESSAGE);
   EXPECT_STREQ(VMClient_GetLastError(mClient),
                "The remote host does not have any suitable registered VMs");
   // Looks inside the client: the refused host must have no record there, besides leaving no
   // database entries.
   EXPECT_TRUE(mClient->hosts.empty());
   EXPECT_TRUE(RunUntil([&] { return NoConnections(); })) << mLeft;
}

TEST_F(HostTest, SilentHostTimesOut)
{
   // Shortened before the connect so that the wait for a host that never answers ends soon.
   vmctest::gTimeoutMs = 1500;
   HostPublisher pub(HostArgs({"--silent"}));
   MakeClient();
   char cnx[VMDB_PATH_SIZE];
   // Only the sign is checked, so the exact error for a timeout is not fixed by this test.
   EXPECT_LT(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", cnx), 0);
   EXPECT_TRUE(RunUntil([&] { return NoConnections(); }));
}

TEST_F(HostTest, OlderHostsGoThroughTheCompatibilityProgram)
{
   struct {
      const char *what;
      std::vector<std::string> args;
   } cases[] = {
      {"legacy schema (query error -2)", HostArgs({}, false)},
      {"legacy service (-51)", HostArgs({"--legacy"})},
   };
   for (auto &c : cases) {
      // Starts each case with no record file, since the count of program starts below would
      // otherwise include those of the case before.
      unlink(mRecord.c_str());
      HostPublisher pub(c.args);
      MakeClient(VMCLIENT_FLAG_COMPAT_U);
      char cnx[VMDB_PATH_SIZE];
      ASSERT_EQ(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", cnx), 0)
         << c.what << ": "
         << (VMClient_GetLastError(mClient) ? VMClient_GetLastError(mClient) : "");
      VMClientHostRec *rec = VMClientFindHost(mClient, cnx);
      ASSERT_NE(rec, nullptr) << c.what;
      EXPECT_TRUE(rec->legacy) << c.what;
      // Of the two machines listed, a1 is the one the connection is expected to settle on.
      EXPECT_EQ(rec->legacyCnxPath, "/vm/#a1/") << c.what;
      VMClientVM *vms;
      size_t n;
      ASSERT_EQ(VMClient_GetVMList(mClient, cnx, &vms, &n), 0);
      EXPECT_EQ(n, 2u) << c.what;
      VMClient_FreeVMList(vms, n);
      // The host's program ran first, then the one for the chosen machine.
      std::vector<std::string> rec2 = Records();
      char id[17];
      // The identifier is made from the full URL with port and slash, while hostName in the option
      // string has neither.
      VMClientHostId(("vmcnx://127.0.0.1:" + std::to_string(pub.Port()) + "/").c_str(), id);
      std::string hostOpts = std::string("; hostUUID=") + id + "; hostName=127.0.0.1";
      int programs = 0;
      bool sawHost = false, sawVM = false;
      for (size_t i = 0; i < rec2.size(); i++) {
         // Each started program writes one "argc" line, so counting these lines counts the starts.
         if (rec2[i].rfind("argc ", 0) == 0) {
            programs++;
         }
         if (rec2[i].find("argv[2]=vmdbPipeHandle=") == 0) {
            // The pipe's descriptor number differs from run to run, so the comparison begins at
            // the first semicolon after it.
            std::string opts = rec2[i].substr(rec2[i].find(';'));
            // Whole strings are compared, so the machine's options, which only add "; vm=a1",
            // can't be taken for the host's.
            sawHost |= opts == hostOpts;
            sawVM |= opts == hostOpts + "; vm=a1";
         }
      }
      EXPECT_EQ(programs, 2) << c.what;
      EXPECT_TRUE(sawHost) << c.what;
      EXPECT_TRUE(sawVM) << c.what;
      EXPECT_EQ(VMClient_DisconnectHost(mClient, cnx), 0);
      EXPECT_TRUE(RunUntil([&] { return NoConnections(); })) << c.what;
      VMClient_FreeVMClient(mClient);
      mClient = nullptr;
   }
}

/*
 * An older host while the compatibility program is missing, or ends before
 * it answers: the client reports it, and the writes to the pipe the program
 * closed fail instead of ending this process.
 */
TEST_F(HostTest, OlderHostWithoutAWorkingCompatibilityProgramFailsWithAnError)
{
   const std::string program = mRecordDir + "/tamric-compat";
   const struct {
      const char *what;
      const char *script;   // the program's text, or none at all
      std::string error;
   } cases[] = {
      {"missing", nullptr, "Cannot run " + program + ": No such file or directory"},
      {"ends at once", "#!/bin/sh\nexit 0\n", program + " ended the connection: "},
   };
   gVmhs.rukPath = mRecordDir + "/ruk";   // the program is looked for beside it
   for (const auto &c : cases) {
      // Takes away any script from the case before; the "missing" case depends on there being no
      // file.
      unlink(program.c_str());
      if (c.script != nullptr) {
         // The temporary stream closes at the end of this statement. The script must be complete
         // and closed by then, because a file still open for writing can't be executed.
         std::ofstream(program) << c.script;
         ASSERT_EQ(chmod(program.c_str(), 0755), 0);
      }
      HostPublisher pub(HostArgs({"--legacy"}));
      MakeClient();
      char cnx[VMDB_PATH_SIZE];
      EXPECT_LT(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", cnx), 0)
         << c.what;
      ASSERT_NE(VMClient_GetLastError(mClient), nullptr) << c.what;
      // Only the start of the message is compared, as the reason after "ended the connection: "
      // can vary.
      EXPECT_EQ(std::string(VMClient_GetLastError(mClient)).rfind(c.error, 0), 0u)
         << c.what << ": " << VMClient_GetLastError(mClient);
      EXPECT_TRUE(mClient->hosts.empty()) << c.what;
      EXPECT_TRUE(RunUntil([&] { return NoConnections(); })) << c.what << " " << mLeft;
      VMClient_FreeVMClient(mClient);
      mClient = nullptr;
   }
   unlink(program.c_str());
}

// Callback for a display that is lost; data points to the test's counter, which must outlive the
// attachment.
static void
Count(void *data)
{
   ++*static_cast<int *>(data);
}

TEST_F(HostTest, DisplayProcessAttachAndDetach)
{
   HostPublisher pub(HostArgs());
   char cnx[VMDB_PATH_SIZE];
   Connect(pub, cnx);
   ASSERT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0);
   // Drops what was recorded so far, so the lines read below come from the display program alone.
   unlink(mRecord.c_str());
   int calls = 0;
   ASSERT_EQ(VMClient_ConnectDUZ(mClient, "/vm/#a1/", Count, &calls), 0)
      << (VMClient_GetLastError(mClient) ? VMClient_GetLastError(mClient) : "");
   EXPECT_EQ(Get("/vm/#a1/duz/process"), "standin");
   std::vector<std::string> rec = Records();
   ASSERT_FALSE(rec.empty());
   EXPECT_EQ(rec.back(), "greeting=duz /vms/alpha/alpha.cfg");
   // Still attached: a second attach does nothing.
   EXPECT_EQ(VMClient_ConnectDUZ(mClient, "/vm/#a1/", Count, &calls), 0);
   // An unchanged record shows that the second attach started no further program.
   EXPECT_EQ(Records().size(), rec.size());
   // A fresh display socket can be handed to the running process.
   EXPECT_EQ(VMClient_ReconnectDUZ(mClient, "127.0.0.1", pub.Port(), "/vms/alpha/alpha.cfg",
                                   "root", "secret", "/vm/#a1/"),
             0);
   // The other machine has no display process to hand a socket to, so this fails with -1.
   EXPECT_EQ(VMClient_ReconnectDUZ(mClient, "127.0.0.1", pub.Port(), "/vms/beta/beta.cfg",
                                   "root", "secret", "/vm/#b2/"),
             -1);
   EXPECT_EQ(VMClient_DisconnectDUZ(mClient, "/vm/#a1/"), 0);
   EXPECT_EQ(Get("/vm/#a1/duz/process"), "");
   EXPECT_EQ(VMClient_DisconnectDUZ(mClient, "/vm/#a1/"), 1);
   // A detach that the caller asks for must not be reported as a lost display.
   EXPECT_EQ(calls, 0);
}

TEST_F(HostTest, DisplayProcessThatDiesIsDetachedAndReported)
{
   HostPublisher pub(HostArgs());
   char cnx[VMDB_PATH_SIZE];
   Connect(pub, cnx);
   ASSERT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0);
   int calls = 0;
   ASSERT_EQ(VMClient_ConnectDUZ(mClient, "/vm/#a1/", Count, &calls), 0);
   // Must come before the lookup below, because indexing the map with a missing key would insert
   // an empty entry.
   ASSERT_EQ(mClient->displays.count("/vm/#a1/"), 1u);
   pid_t pid = mClient->displays["/vm/#a1/"].pid;
   // Has to hold before the kill: a pid of 0 would signal this process's whole group.
   ASSERT_GT(pid, 0);
   kill(pid, SIGKILL);
   // The death is noticed in the event loop, so the callback runs only while events are handled.
   // The entry in displays must be gone by then as well.
   EXPECT_TRUE(RunUntil([&] { return calls == 1; }));
   EXPECT_EQ(mClient->displays.count("/vm/#a1/"), 0u);
   EXPECT_EQ(Get("/vm/#a1/duz/process"), "");
   // The machine can be attached again.
   ASSERT_EQ(VMClient_ConnectDUZ(mClient, "/vm/#a1/", Count, &calls), 0);
   EXPECT_EQ(Get("/vm/#a1/duz/process"), "standin");
}

TEST_F(HostTest, WindowStateRequestsOnAMountedMachineFailAtOnce)
{
   HostPublisher pub(HostArgs());
   char cnx[VMDB_PATH_SIZE];
   Connect(pub, cnx);
   // Mounts the host's own display subtree, so the value "host" below comes from the other side
   // and not from a display process started here.
   ASSERT_EQ(VmdbMnt_Mount(mCtx, cnx, "/vm/#a1/duz/", "/vm/#a1/duz/", 10000), 0);
   EXPECT_EQ(Get("/vm/#a1/duz/process"), "host");

   char rel[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
   // The request and the "new" entry that points to it are set in one transaction, so a watcher
   // never sees the pointer without its request.
   ASSERT_GE(Vmdb_BeginTransaction(mCtx), 0);
   ASSERT_GE(Vmdb_NewArrayIndex(mCtx, "/vm/#a1/duz/windowState/req/#", rel), 0);
   // The new index comes back as a relative path, but "new" has to hold the absolute one.
   ASSERT_GE(Vmdb_GetAbsPath(mCtx, rel, req), 0);
   ASSERT_GE(Vmdb_Set(mCtx, (std::string(req) + "val").c_str(), "fullScreen"), 0);
   ASSERT_GE(Vmdb_Set(mCtx, "/vm/#a1/duz/windowState/new", req), 0);
   ASSERT_GE(Vmdb_EndTransaction(mCtx, true), 0);

   std::string r = req;
   // The answer comes through the event loop as a status on the request itself, and the error's id
   // and text lie below that status.
   EXPECT_TRUE(RunUntil([&] { return Get(r + "status") == "error"; }));
   EXPECT_EQ(Get(r + "status/error/id"), "-43");
   EXPECT_EQ(Get(r + "status/error/text"),
             "Unable to access the mouse, keyboard and screen of the virtual machine");
   // The pointer is cleared once the request has been answered, even though the answer is an
   // error.
   EXPECT_EQ(Get("/vm/#a1/duz/windowState/new"), "");
}

TEST_F(HostTest, LocalDisplayOwnership)
{
   HostPublisher pub(HostArgs());
   char cnx[VMDB_PATH_SIZE];
   Connect(pub, cnx);
   ASSERT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0);
   // A connection to this computer's own host has no URL.
   VMClientFindHost(mClient, cnx)->url.clear();

   ASSERT_EQ(VMClient_ConnectDUZ(mClient, "/vm/#a1/", nullptr, nullptr), 0)
      << (VMClient_GetLastError(mClient) ? VMClient_GetLastError(mClient) : "");
   // A local attach puts an owner token in the database. It starts with this process's id in hex,
   // so process 4660 would write "1234." and more.
   std::string owner = Get("/vm/#a1/ruk/localDuzOwner");
   char pid[16];
   snprintf(pid, sizeof pid, "%x.", (unsigned)getpid());
   EXPECT_EQ(owner.rfind(pid, 0), 0u) << owner;
   EXPECT_EQ(VMClient_ConnectDUZ(mClient, "/vm/#a1/", nullptr, nullptr), 0);   // still ours
   // The same token must still be there: attaching again keeps the ownership and doesn't claim it
   // anew.
   EXPECT_EQ(Get("/vm/#a1/ruk/localDuzOwner"), owner);
   EXPECT_EQ(VMClient_DisconnectDUZ(mClient, "/vm/#a1/"), 0);
   EXPECT_EQ(Get("/vm/#a1/ruk/localDuzOwner"), "");

   // Someone else owns it: the client falls back to a display process
   // (which needs this computer's authentication service) and leaves the
   // owner alone.
   ASSERT_GE(Vmdb_Set(mCtx, "/vm/#a1/ruk/localDuzOwner", "1.other"), 0);
   EXPECT_LT(VMClient_ConnectDUZ(mClient, "/vm/#a1/", nullptr, nullptr), 0);
   EXPECT_EQ(Get("/vm/#a1/ruk/localDuzOwner"), "1.other");
   // The failed attach left nothing behind to detach, and the other owner's token is not counted
   // as ours.
   EXPECT_EQ(VMClient_DisconnectDUZ(mClient, "/vm/#a1/"), 1);

   // With "forceRemoteDuz" the local ownership is not even tried.
   ASSERT_GE(Vmdb_Unset(mCtx, "/vm/#a1/ruk/localDuzOwner"), 0);
   ASSERT_GE(Vmdb_SetBool(mCtx, "/user/prefState/val/duz/forceRemoteDuz", true), 0);
   EXPECT_LT(VMClient_ConnectDUZ(mClient, "/vm/#a1/", nullptr, nullptr), 0);
   EXPECT_EQ(Get("/vm/#a1/ruk/localDuzOwner"), "");
}

} // namespace
