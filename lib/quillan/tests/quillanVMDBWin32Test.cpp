/*
 * quillanVMDBWin32Test.cpp --
 *
 *    The calls served by the server daemon's tree database, against the
 *    whole stand-in host the launcher starts (--hostd-vmdb): the daemon on
 *    a data directory with a machine of configuration version 6 and its
 *    sparse disk, reached over "server-vmdb" with TLS through the
 *    authentication service, which hands "control" to the stand-in VM
 *    process.  What a call did is read back through the daemon (its tree,
 *    its log) and from the machine's file.
 */

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "poll.h"
#include "quillanInt.h"
#include "quillanStandinTarget.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

using quillantest::Target;

std::vector<std::string> gLog;

void
Keep(const char *fmt, va_list args)
{
   char line[2048];
   vsnprintf(line, sizeof line, fmt, args);
   gLog.push_back(line);
}

void
Quiet(const char *fmt, va_list args)
{
}

void
KeepPost(int severity, const char *fmt, va_list args)
{
   Keep(fmt, args);
}

int
NeverAccept(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   Keep(fmt, args);
   return 1;
}

/* A Linux path as the Windows program reaches it. */
std::string
WinePath(const std::string &path)
{
   std::string out = "Z:" + path;
   for (char &c : out) {
      c = c == '/' ? '\\' : c;
   }
   return out;
}

std::string
FileText(const std::string &linuxPath)
{
   std::ifstream in(WinePath(linuxPath), std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

bool
LogHas(const std::string &text)
{
   for (const std::string &line : gLog) {
      if (line.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

class QuillanVMDBTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      RuntimeHooks hooks = {};
      hooks.logV = Keep;
      hooks.warningV = Keep;
      hooks.msgAppendV = Quiet;
      hooks.msgPostV = KeepPost;
      hooks.msgQuestionV = NeverAccept;
      RuntimeHooks_Install(&hooks);
      ASSERT_TRUE(Quillan_Init());
      ASSERT_TRUE(Quillan_VMInit());
      const char *ca = getenv("TAMRIC_TEST_HOSTD_CA");
      ASSERT_NE(nullptr, ca) << "run under tests/support/winTestLauncher --hostd-vmdb";
      ASSERT_TRUE(SSL_AddTrustedCAFile(ca));
   }

   void SetUp() override
   {
      ASSERT_TRUE(quillantest::ReadTarget("TAMRIC_TEST_HOSTD", &host));
      user = getenv("TAMRIC_TEST_HOSTD_USER");
      password = getenv("TAMRIC_TEST_HOSTD_PASSWORD");
      data = getenv("TAMRIC_TEST_HOSTD_DATA");
      gLog.clear();
   }

   void TearDown() override
   {
      for (QuillanVM *vm : made) {
         Quillan_VMDestroy(vm);
      }
      for (QuillanServer *server : servers) {
         Quillan_ServerDestroy(server);
      }
   }

   std::string Machine(const std::string &name) const
   {
      return data + "/vms/" + name + "/" + name + ".ruk";
   }

   QuillanVM *NewVM(const std::string &path)
   {
      QuillanServer *server =
         Quillan_ServerNew(host.host.c_str(), host.port, user.c_str(), password.c_str());
      servers.push_back(server);
      QuillanVM *vm = Quillan_VMNew(server, path.c_str());
      made.push_back(vm);
      return vm;
   }

   QuillanVM *Connected(const std::string &path)
   {
      QuillanVM *vm = NewVM(path);
      EXPECT_TRUE(Quillan_VMConnect(vm, false)) << Text(vm);
      return vm;
   }

   static std::string Text(QuillanVM *vm)
   {
      char *text = NULL;
      Quillan_VMGetLastError(vm, &text);
      std::string copy = text != NULL ? text : "";
      Quillan_Free(text);
      return copy;
   }

   static int Has(QuillanVM *vm)
   {
      uint8_t flag = 7;
      if (!Quillan_VMHasSnapshot(vm, &flag)) {
         ADD_FAILURE() << "has-snapshot: " << Text(vm);
         return -1;
      }
      return flag;
   }

   Target host;
   std::string user, password, data;
   std::vector<QuillanVM *> made;
   std::vector<QuillanServer *> servers;
};

/*
 * This library's own texts of the database's results (the list the API
 * documents, which differs from the database module's own log texts) and
 * the 52-entry map to API codes, where -25 fails as -999 rather than
 * reporting success.
 */
TEST_F(QuillanVMDBTest, ErrorTextsAndApiCodes)
{
   struct Case {
      int code;
      const char *text;
      int api;
   } cases[] = {
      {0, "OK", vmErr_UNSPECIFIED},          {1, "False", vmErr_UNSPECIFIED},
      {3, "Master changed", vmErr_UNSPECIFIED},
      {4, "Unrecognized VMDB error code", vmErr_UNSPECIFIED},
      {-1, "Fail", vmErr_UNSPECIFIED},       {-3, "Not implemented", vmErr_NOTSUPPORTED},
      {-6, "Invalid argument", vmErr_INVALIDARGS}, {-7, "Memory", vmErr_NOMEM},
      {-14, "Pipe", vmErr_DISCONNECT},
      {-25, "Unrecognized VMDB error code", vmErr_UNSPECIFIED},
      {-26, "Pipe: Would block", vmErr_UNSPECIFIED},
      {-31, "Pipe: Write failed", vmErr_DISCONNECT},
      {-32, "Pipe: Read failed", vmErr_DISCONNECT},
      {-33, "Pipe: Read error", vmErr_DISCONNECT},
      {-37, "Permission denied", vmErr_NOACCESS},
      {-41, "Operation timed out", vmErr_TIMEOUT},
      {-52, "VMDB_E_SUB", vmErr_UNSPECIFIED},
      {-53, "Unrecognized VMDB error code", vmErr_UNSPECIFIED},
      {-58, "Unrecognized VMDB error code", vmErr_UNSPECIFIED},
      {-59, "Incompatible config/hw version", vmErr_UNSPECIFIED},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.text, QuillanVmdbErrorText(c.code)) << c.code;
      EXPECT_EQ(c.api, QuillanVmdbErrorToQuillan(c.code)) << c.code;
   }
}

/*
 * Take, has-snapshot, revert and remove on the host's version-6 machine:
 * the daemon's tree lists the checkpoint while it exists, and the machine's
 * disk is undoable exactly as long.  Each call closes its connection.  The
 * daemon changes a machine's files as the user it runs as: without one it
 * refuses.
 */
TEST_F(QuillanVMDBTest, SnapshotTakeRevertRemove)
{
   QuillanVM *vm = Connected(Machine("legacy"));
   const std::string cfg = Machine("legacy");
   EXPECT_EQ(0, Has(vm));
   EXPECT_FALSE(Quillan_VMCreateSnapshot(vm));
   EXPECT_EQ(vmErr_UNSPECIFIED, Quillan_VMGetLastError(vm, NULL));
   EXPECT_NE(std::string::npos, Text(vm).find("No permission")) << Text(vm);
   ASSERT_TRUE(Quillan_VMSetRunAsUser(vm, user.c_str(), password.c_str(), true)) << Text(vm);
   gLog.clear();
   EXPECT_EQ(0, Has(vm));
   EXPECT_TRUE(LogHas("Has snapshot succeeded"));

   ASSERT_TRUE(Quillan_VMCreateSnapshot(vm)) << Text(vm);
   EXPECT_EQ(nullptr, vm->vmdb);
   EXPECT_TRUE(LogHas("Create snapshot succeeded"));
   EXPECT_EQ(1, Has(vm));
   EXPECT_NE(std::string::npos, FileText(cfg).find("ide0:0.mode = \"undoable\"")) << FileText(cfg);

   ASSERT_TRUE(Quillan_VMRevertSnapshot(vm)) << Text(vm);
   EXPECT_TRUE(LogHas("Revert to snapshot succeeded"));
   EXPECT_EQ(1, Has(vm));

   ASSERT_TRUE(Quillan_VMDeleteSnapshot(vm)) << Text(vm);
   EXPECT_TRUE(LogHas("Delete snapshot succeeded"));
   EXPECT_EQ(0, Has(vm));
   EXPECT_EQ(std::string::npos, FileText(cfg).find("undoable")) << FileText(cfg);

   /* Nothing to revert to now: the daemon's error comes back as -999. */
   EXPECT_FALSE(Quillan_VMRevertSnapshot(vm));
   EXPECT_EQ(vmErr_UNSPECIFIED, Quillan_VMGetLastError(vm, NULL));
   EXPECT_TRUE(LogHas("Command completion failed: command error"));
   EXPECT_EQ(nullptr, vm->vmdb);
}

/*
 * The run-as user: set (the daemon checks the password), read back, a
 * wrong password refused, unset.  The password appears in neither log.
 */
TEST_F(QuillanVMDBTest, RunAsUser)
{
   QuillanVM *vm = Connected(Machine("legacy"));
   char *name = NULL;
   ASSERT_TRUE(Quillan_VMGetRunAsUser(vm, &name)) << Text(vm);
   EXPECT_STREQ("", name);
   Quillan_Free(name);

   ASSERT_TRUE(Quillan_VMSetRunAsUser(vm, user.c_str(), password.c_str(), true)) << Text(vm);
   EXPECT_TRUE(LogHas("Set runas user succeeded"));
   name = NULL;
   ASSERT_TRUE(Quillan_VMGetRunAsUser(vm, &name)) << Text(vm);
   EXPECT_EQ(user, name);
   Quillan_Free(name);
   EXPECT_TRUE(LogHas("Run as user obtained: " + user));

   EXPECT_FALSE(Quillan_VMSetRunAsUser(vm, "bob", "not-bobs-password", false));
   EXPECT_EQ(vmErr_UNSPECIFIED, Quillan_VMGetLastError(vm, NULL));
   name = NULL;
   ASSERT_TRUE(Quillan_VMGetRunAsUser(vm, &name));
   EXPECT_EQ(user, name) << "a refused set leaves the user as it was";
   Quillan_Free(name);

   ASSERT_TRUE(Quillan_VMSetRunAsUser(vm, NULL, NULL, false)) << Text(vm);
   name = NULL;
   ASSERT_TRUE(Quillan_VMGetRunAsUser(vm, &name));
   EXPECT_STREQ("", name);
   Quillan_Free(name);

   EXPECT_FALSE(LogHas(password));
   EXPECT_FALSE(LogHas("not-bobs-password"));
   const std::string daemonLog = FileText(data + "/hostd.log");
   EXPECT_NE(std::string::npos, daemonLog.find("run-as user \"bob\" refused"));
   EXPECT_EQ(std::string::npos, daemonLog.find(password));
   EXPECT_EQ(std::string::npos, daemonLog.find("not-bobs-password"));
}

/*
 * Calls that cannot reach the machine's entry fail with their code and
 * detail, record no success, and leave no connection behind.
 */
TEST_F(QuillanVMDBTest, RefusedBeforeTheCommand)
{
   QuillanVM *unconnected = NewVM(Machine("legacy"));
   EXPECT_FALSE(Quillan_VMCreateSnapshot(unconnected));
   EXPECT_EQ(vmErr_NOTCONNECTED, Quillan_VMGetLastError(unconnected, NULL));

   /* The product is read from the VM process: not "Tamric Server" here. */
   QuillanVM *other = Connected("/srv/atelier/m/m.ruk");
   uint8_t flag = 7;
   EXPECT_FALSE(Quillan_VMHasSnapshot(other, &flag));
   EXPECT_EQ(vmErr_BADVERSION, Quillan_VMGetLastError(other, NULL));
   EXPECT_NE(std::string::npos, Text(other).find("not supported for Tamric Atelier")) << Text(other);
   EXPECT_EQ(7, flag);

   QuillanVM *unknown = Connected(Machine("nothere"));
   EXPECT_FALSE(Quillan_VMCreateSnapshot(unknown));
   EXPECT_EQ(vmErr_NOSUCHVM, Quillan_VMGetLastError(unknown, NULL));
   EXPECT_NE(std::string::npos, Text(unknown).find("VM is not registered")) << Text(unknown);
   EXPECT_TRUE(LogHas("ConnectVMDBToVM: VM is not registered"));
   EXPECT_EQ(nullptr, unknown->vmdb);

   /* A time-out of 0 ms fails the first wait at once; nothing was taken. */
   QuillanVM *hurried = Connected(Machine("legacy"));
   Quillan_VMSetTimeout(hurried, 0);
   EXPECT_FALSE(Quillan_VMCreateSnapshot(hurried));
   EXPECT_EQ(vmErr_TIMEOUT, Quillan_VMGetLastError(hurried, NULL));
   EXPECT_EQ(nullptr, hurried->vmdb);
   Quillan_VMSetTimeout(hurried, 120000);
   EXPECT_EQ(0, Has(hurried));

   EXPECT_FALSE(Quillan_VMHasSnapshot(hurried, NULL));
   EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(hurried, NULL));
   EXPECT_FALSE(Quillan_VMGetRunAsUser(hurried, NULL));
   EXPECT_EQ(vmErr_INVALIDARGS, Quillan_VMGetLastError(hurried, NULL));
}

/* The launcher's kill listener: ends the daemon, returns once it has gone. */
struct DaemonKiller {
   QuillanVM *vm = nullptr;
   bool done = false;
   bool killed = false;
   static void Check(void *data)
   {
      DaemonKiller *k = (DaemonKiller *)data;
      if (k->done || k->vm->vmdb == nullptr || k->vm->vmdb->cnxPath[0] == '\0') {
         return;
      }
      k->done = true;
      Target t;
      if (!quillantest::ReadTarget("TAMRIC_TEST_HOSTD_KILL", &t)) {
         return;
      }
      sockaddr_in peer = {};
      peer.sin_family = AF_INET;
      peer.sin_port = htons((u_short)t.port);
      inet_pton(AF_INET, t.host.c_str(), &peer.sin_addr);
      SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      char answer = 0;
      k->killed = connect(s, (sockaddr *)&peer, sizeof peer) == 0 &&
                  recv(s, &answer, 1, 0) == 1 && answer == 'k';
      closesocket(s);
   }
};

/*
 * The daemon is killed while the call waits on its first answer (from the
 * main-loop pass that follows the connection): the call fails as a lost
 * connection, closes everything, and the object still serves its VM
 * process.
 */
TEST_F(QuillanVMDBTest, DaemonKilledDuringTheCall)
{
   QuillanVM *vm = Connected(Machine("legacy"));
   DaemonKiller killer;
   killer.vm = vm;
   Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, DaemonKiller::Check, &killer,
                 POLL_MAIN_LOOP, 0, NULL);
   EXPECT_FALSE(Quillan_VMCreateSnapshot(vm));
   Poll_CallbackRemove(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, DaemonKiller::Check, &killer,
                       POLL_MAIN_LOOP);
   ASSERT_TRUE(killer.killed);
   EXPECT_EQ(vmErr_DISCONNECT, Quillan_VMGetLastError(vm, NULL)) << Text(vm);
   EXPECT_EQ(nullptr, vm->vmdb);
   EXPECT_TRUE(Quillan_VMIsConnected(vm));
   char *memsize = Quillan_VMGetConfig(vm, "memsize");
   EXPECT_NE(nullptr, memsize) << Text(vm);
   Quillan_Free(memsize);
}

} // namespace
