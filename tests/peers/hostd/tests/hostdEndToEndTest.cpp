/*
 * hostdEndToEndTest.cpp --
 *
 *    The stand-in host end to end: consoles connect through the
 *    authentication stand-in with a password over TLS (the host's
 *    certificate trusted through its CA file), the daemon serves the tree,
 *    and what one console does, the host and the other console see.  The
 *    faults are one table, each row followed by the same check that the
 *    host still serves and that no file of it was damaged.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>

#include "authdStandin.h"
#include "cnx.h"
#include "hostdStandin.h"
#include "hostdTestEnv.h"
#include "unixSocket.h"
#include "vmlist.h"

namespace {

using namespace hostdtest;

class HostdEndToEnd : public HostTest {};

TEST_F(HostdEndToEnd, ListsRemoteOpenPowerAndSnapshotsOverTls)
{
   auto c = Connected();
   EXPECT_EQ(0, VMClient_IsHostUnencrypted(c->client, c->cnx));
   std::string hostPath = c->HostPath();
   EXPECT_EQ("1", c->Get(hostPath + "remoteCaps/registerVM"));
   EXPECT_EQ("1", c->Get(hostPath + "remoteCaps/unregisterVM"));
   EXPECT_EQ((std::map<std::string, std::string>{{first, "first poweredOff"}}), c->Machines());

   /* The daemon holds the machine file's lock: this console's own host
    * services may not manage the same file. */
   char local[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_E_MESSAGE, VMClient_OpenVM(c->client, first.c_str(), 0, 0, local));
   EXPECT_NE(std::string::npos, c->Error().find("may already be in use")) << c->Error();

   std::string vm = c->VmPath(first);
   ASSERT_NE("", vm);
   ASSERT_EQ(VMDB_S_OK, VMClient_OpenRemoteVM(c->client, c->cnx, vm.c_str())) << c->Error();
   EXPECT_EQ(first, c->Get(vm + "cfgPath"));
   EXPECT_EQ("first", c->Get(vm + "ruk/cfgState/val/name"));
   EXPECT_EQ("1", c->Get(vm + "present"));
   for (const char *sub : {"cfgPath", "ruk", "msg", "led", "guest", "status", "user", "cmd",
                           "snapshot"}) {
      char mnt[VMDB_PATH_SIZE];
      EXPECT_EQ(VMDB_S_OK, Vmdb_FindMountForPath(c->db, (vm + sub + "/").c_str(), mnt)) << sub;
   }

   EXPECT_EQ("done", c->Run(vm, "powerOn", {}));
   EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] {
      return c->Machines()[first] == "first poweredOn";
   }, kWaitMs));
   EXPECT_EQ("done", c->Run(vm, "powerOff", {}));
   EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] {
      return c->Machines()[first] == "first poweredOff";
   }, kWaitMs));

   std::string inst;
   ASSERT_EQ("done", c->Run(vm, "createSnapshot", {{"in/displayName", "before"}}, &inst));
   std::string uid = c->Get(inst + "op/createSnapshot/out/snapshotUID");
   EXPECT_NE("", uid);
   EXPECT_EQ("done", c->Run(vm, "revertToSnapshot", {{"in/snapshotUID", uid}}));
   /* Consolidating a machine that is off chains steps through the
    * daemon's own commands, each run for this console's user. */
   EXPECT_EQ("done", c->Run(vm, "snapshotConsolidate", {}));
   EXPECT_EQ(VMDB_S_OK, VMClient_CloseVM(c->client, vm.c_str(), false));
}

TEST_F(HostdEndToEnd, RegistrationsReachTheOtherConsoleAndOutliveARestart)
{
   std::string second = host.AddMachine("second");
   auto a = Connected();
   auto b = Connected();
   std::string hostPath = a->HostPath();

   std::string inst;
   ASSERT_EQ("done", a->Run(hostPath + "vms/", "register", {{"in/cfgPath", second}}, &inst));
   std::string vm = a->VmPath(second);
   EXPECT_EQ(vm, "/vm/#" + a->Get(inst + "op/register/out/cfgHash") + "/");
   EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] { return b->Machines().count(second) == 1; },
                                  kWaitMs));
   /* Registering again is refused with the code clients take as done, and
    * changes nothing; so is unregistering a machine the host does not
    * know. */
   EXPECT_EQ("error -20 The machine \"" + second + "\" is already registered",
             b->Run(hostPath + "vms/", "register", {{"in/cfgPath", second}}));
   EXPECT_EQ(2u, b->Machines().size());
   const std::string stranger = host.AddMachine("stranger");
   EXPECT_EQ("error -11 The machine \"" + stranger + "\" is not registered",
             b->Run(hostPath + "vms/", "unregister", {{"in/cfgPath", stranger}}));
   EXPECT_EQ(2u, b->Machines().size());

   /* A batch answers per machine: the good one registered, the others not. */
   std::string third = host.AddMachine("third");
   std::string garbled = host.data / "garbled.ruk";
   std::ofstream(garbled) << "config.version = \"8\"\nthis assigns nothing\n";
   ASSERT_EQ("done", b->Run(hostPath + "vms/", "registerBatch",
                            {{"in/#1/cfgPath", third}, {"in/#2/cfgPath", garbled},
                             {"in/#3/cfgPath", host.Path("nothing.ruk")}}, &inst));
   std::vector<std::string> out = vmhstest::Elements(b->ctx, inst + "op/registerBatch/out/");
   ASSERT_EQ(3u, out.size());
   std::vector<std::string> registered, failed;
   for (const std::string &o : out) {
      if (b->Get(o + "vmerr") == "0") {
         registered.push_back("/vm/#" + b->Get(o + "cfgHash") + "/");
      } else {
         failed.push_back(b->Get(o + "err"));
      }
   }
   EXPECT_EQ(std::vector<std::string>{b->VmPath(third)}, registered);
   ASSERT_EQ(2u, failed.size());
   EXPECT_NE("", failed[0]);
   EXPECT_NE("", failed[1]);
   EXPECT_EQ(3u, b->Machines().size());
   ASSERT_EQ("done", a->Run(hostPath + "vms/", "unregister", {{"in/cfgPath", third}}));

   ASSERT_EQ("done", b->Run(hostPath + "vms/", "unregister", {{"in/cfgPath", first}}));
   EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] { return a->Machines().count(first) == 0; },
                                  kWaitMs));
   EXPECT_EQ((std::map<std::string, std::string>{{second, "second poweredOff"}}),
             a->Machines());

   /* A machine left running ends with the daemon. */
   ASSERT_EQ(VMDB_S_OK, VMClient_OpenRemoteVM(a->client, a->cnx, vm.c_str())) << a->Error();
   ASSERT_EQ("done", a->Run(vm, "powerOn", {}));
   pid_t pid = RukPid();
   ASSERT_GT(pid, 0);
   a.reset();
   b.reset();
   ASSERT_EQ(0, host.daemon.Kill(SIGTERM));
   EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] { return Gone(pid); }, kWaitMs));
   ASSERT_TRUE(host.StartDaemon());
   auto c = Connected();
   EXPECT_EQ((std::map<std::string, std::string>{{second, "second poweredOff"}}),
             c->Machines());
}

/*
 * Faults.  Each row does its damage (with a console of its own, when it
 * needs one); the table's end checks that a fresh console still logs in and
 * sees the registered machine, and that the host's files are whole.
 */
TEST_F(HostdEndToEnd, FaultsLeaveTheHostServingAndItsFilesWhole)
{
   const std::string registrations = host.Path("registered.vmls");
   const std::string users = host.Path("users");
   const std::string machineBytes = ReadFileText(first);
   int stalled = -1;
   struct Row {
      const char *name;
      std::function<void()> fault;
   };
   const Row rows[] = {
      {"daemon killed",
       [&] {
          auto c = Connected();
          host.daemon.Kill(SIGKILL);
          /* The connection fails once, cleanly: the next look-up finds it gone. */
          EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] {
             char err[32] = "";
             Vmdb_Get(c->ctx, (std::string(c->cnx) + "lastError").c_str(), err, sizeof err);
             return err[0] != '\0' && strcmp(err, "0") != 0;
          }, kWaitMs));
          ASSERT_TRUE(host.StartDaemon());
          auto again = Connected();
          EXPECT_NE("", again->VmPath(first));
       }},
      {"machine process killed under a remote console",
       [&] {
          auto c = Connected();
          std::string vm = c->VmPath(first);
          ASSERT_EQ(VMDB_S_OK, VMClient_OpenRemoteVM(c->client, c->cnx, vm.c_str()));
          ASSERT_EQ("done", c->Run(vm, "powerOn", {}));
          pid_t pid = RukPid();
          ASSERT_GT(pid, 0);
          kill(pid, SIGKILL);
          EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] {
             return c->Machines()[first] == "first poweredOff";
          }, kWaitMs));
          /* The flag lives beside the mounted subtrees: the host's query says it. */
          std::string info = c->Get(std::string(c->cnx) + "rmtDb");
          std::string cmd = vmhstest::IssueCmd(c->ctx, info + "info/", "query",
                                               {{"in/searchPath", "/vm/#"},
                                                {"in/tuplePath/#1", "rukDisconnectError"}});
          ASSERT_NE("", cmd);
          EXPECT_TRUE(vmhstest::RunUntil(gLoop, [&] {
             return c->Get(cmd + "status") == "done";
          }, kWaitMs));
          EXPECT_EQ(vm, c->Get(cmd + "op/query/out/match/#1/path"));
          EXPECT_EQ("1", c->Get(cmd + "op/query/out/match/#1/tupleValue/#1"));
          VMClient_CloseVM(c->client, vm.c_str(), false);
       }},
      {"authentication service killed mid-login",
       [&] {
          int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          struct sockaddr_in addr = {};
          addr.sin_family = AF_INET;
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          addr.sin_port = htons((uint16_t)host.port);
          ASSERT_EQ(0, connect(fd, (struct sockaddr *)&addr, sizeof addr));
          char reply[256];
          EXPECT_GT(read(fd, reply, sizeof reply), 0);   // the banner: it serves this one
          SSL_Init(nullptr, nullptr, nullptr);
          SSL_AddTrustedCAFile(host.CaFile().c_str());
          SSLSock tls = SSL_New(fd, true);
          SSL_SetPeerName(tls, "127.0.0.1");
          ASSERT_TRUE(SSL_Connect(tls));
          const char user[] = "USER alice\r\n";
          EXPECT_EQ((ssize_t)strlen(user), SSL_Write(tls, user, strlen(user)));
          EXPECT_GT(SSL_Read(tls, reply, sizeof reply), 0);   // asked for the password
          host.authd.Kill(SIGKILL);
          SSL_Shutdown(tls);
          ASSERT_TRUE(host.StartAuthd());
       }},
      {"bad hand-overs on the daemon's socket",
       [&] {
          const std::string s0("\0", 1);
          const struct {
             const char *name;
             bool withDescriptor;
             std::string bytes;
          } offers[] = {
             {"garbage", false, "GET / HTTP/1.0\r\n\r\n"},
             {"long garbage", false, std::string(5000, 'x')},
             {"short record", true, "root" + s0 + "local" + s0},
             {"oversize record", true, std::string(2000, 'x')},
             {"trailing bytes", true, "a" + s0 + "local" + s0 + s0 + s0 + s0 + "more"},
          };
          std::string path = host.Path("run/sockets-tamric%2Dserverd/server-vmdb-fd");
          AsHost asHost;   // the daemon hears out only its own uid
          for (const auto &offer : offers) {
             SCOPED_TRACE(offer.name);
             int fd = ConnectDaemonSocket(path);
             ASSERT_LE(0, fd);
             int pair[2] = {-1, -1};
             if (offer.withDescriptor) {
                ASSERT_TRUE(CnxUnix_SocketPairCloexec(&pair[0], &pair[1]));
                ASSERT_TRUE(SendDescriptor(fd, pair[1]));
                close(pair[1]);
             }
             (void)!send(fd, offer.bytes.data(), offer.bytes.size(), MSG_NOSIGNAL);
             shutdown(fd, SHUT_WR);
             /* Refused: the daemon closes the socket and the passed descriptor. */
             for (int end : {fd, pair[0]}) {
                if (end < 0) {
                   continue;
                }
                struct pollfd pfd = {end, POLLIN, 0};
                char buf[16];
                EXPECT_EQ(1, poll(&pfd, 1, kWaitMs));
                EXPECT_GE(0, read(end, buf, sizeof buf));
                close(end);
             }
          }
          /* And one that says nothing stays open through the check below. */
          stalled = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          EXPECT_EQ(0, UnixSocket_Connect(stalled, path.c_str()));
       }},
      {"a peer of another uid on the daemon's socket",
       [&] {
          if (geteuid() != 0) {
             return;   // needs a second uid to act as
          }
          /* The run directory keeps other users out; opened up here, the
           * daemon must still refuse them by the peer's credentials. */
          std::string run = host.Path("run");
          std::string dir = run + "/sockets-tamric%2Dserverd";
          std::string path = dir + "/server-vmdb-fd";
          ASSERT_EQ(0, chmod(run.c_str(), 0755));
          ASSERT_EQ(0, chmod(dir.c_str(), 0755));
          ASSERT_EQ(0, chmod(path.c_str(), 0777));
          pid_t pid = StartChild([&] {
             if (setgid(65533) != 0 || setuid(65533) != 0) {
                return 2;
             }
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             if (UnixSocket_Connect(fd, path.c_str()) != 0) {
                return 3;
             }
             struct pollfd pfd = {fd, POLLIN, 0};
             int32_t pid = 0;
             bool greeted = poll(&pfd, 1, kWaitMs) == 1 && read(fd, &pid, sizeof pid) == 4;
             return greeted ? 1 : 0;
          });
          EXPECT_EQ(0, WaitChild(pid, kWaitMs + 5000));
          chmod(path.c_str(), 0755);
          chmod(dir.c_str(), 0700);
          chmod(run.c_str(), 0700);
       }},
      {"register without cfgPath, and of a file that is no machine",
       [&] {
          auto c = Connected();
          std::string hostPath = c->HostPath();
          std::string notMachine = host.Path("users");
          std::string garbled = host.data / "garbled.ruk";
          std::ofstream(garbled) << "config.version = \"8\"\nthis assigns nothing\n";
          GiveToHost(garbled);
          /* A path to no file at all is refused by the policy before the
           * command exists: nobody may write a file that is not there. */
          const std::pair<vmhstest::Args, std::string> cases[] = {
             {{}, "error"},
             {{{"in/cfgPath", host.Path("nothing.ruk")}}, "<not issued>"},
             {{{"in/cfgPath", garbled}}, "error"},
             {{{"in/cfgPath", notMachine}}, "error"},
          };
          for (const auto &[in, outcome] : cases) {
             std::string got = c->Run(hostPath + "vms/", "register", in);
             EXPECT_EQ(outcome, got.substr(0, outcome.size())) << got;
          }
          EXPECT_EQ(1u, c->Machines().size());
          EXPECT_EQ(1u, vmhstest::Elements(c->ctx, hostPath + "vms/registeredvms/").size());
       }},
      {"wrong password",
       [&] {
          Console c;
          ASSERT_TRUE(c.Create());
          EXPECT_NE(VMDB_S_OK, c.Connect(host, "not-the-password"));
          EXPECT_NE("", c.Error());
       }},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      row.fault();
      auto check = Connected();
      EXPECT_EQ((std::map<std::string, std::string>{{first, "first poweredOff"}}),
                check->Machines());
      EXPECT_TRUE(standinusers::CheckPassword(users, kUser, kPassword));
      EXPECT_EQ(machineBytes, ReadFileText(first));
      VMList_Init();
      int slot = VMList_Register(registrations.c_str(), false);
      EXPECT_TRUE(VMList_Contains(slot, first.c_str()));
      VMList_Unregister(slot);
   }
   close(stalled);
}

/* A host keeps its certificate across starts while it is good. */
TEST(HostdCertificate, AValidOneIsKeptAndAnUnusableOneReplaced)
{
   vmhstest::TempDir dir;
   authdstandin::TestCertificate cert;
   ASSERT_TRUE(authdstandin::ReuseOrMakeTestCertificate(dir.path, &cert));
   const std::string made = ReadFileText(cert.certFile);
   ASSERT_TRUE(authdstandin::ReuseOrMakeTestCertificate(dir.path, &cert));
   EXPECT_EQ(made, ReadFileText(cert.certFile));

   std::ofstream(cert.certFile) << "not a certificate\n";
   ASSERT_TRUE(authdstandin::ReuseOrMakeTestCertificate(dir.path, &cert));
   EXPECT_EQ(0u, ReadFileText(cert.certFile).find("-----BEGIN CERTIFICATE-----"));
   EXPECT_NE(made, ReadFileText(cert.certFile));
}

/* The record of a passed connection, as it arrives in pieces. */
TEST(HostdRecord, ParsesWholeRecordsAndRefusesTheRest)
{
   using hostdstandin::RecordState;
   const std::string s0("\0", 1);
   const struct {
      std::string bytes;
      RecordState state;
      std::string user, ssl, extra;
   } cases[] = {
      {"root" + s0 + "local" + s0 + s0 + s0 + s0, RecordState::COMPLETE, "root", "", ""},
      {"svc" + s0 + "local" + s0 + "SSL" + s0 + s0 + "alice" + s0, RecordState::COMPLETE,
       "svc", "SSL", "alice"},
      {"svc" + s0 + "local" + s0 + "SSL", RecordState::INCOMPLETE, "", "", ""},
      {"", RecordState::INCOMPLETE, "", "", ""},
      {"a" + s0 + "b" + s0 + s0 + s0 + s0 + "more", RecordState::BAD, "", "", ""},
      {std::string(2000, 'x'), RecordState::BAD, "", "", ""},
      {std::string(1020, 'x') + s0 + s0 + s0 + s0 + s0, RecordState::BAD, "", "", ""},
   };
   for (const auto &c : cases) {
      hostdstandin::PassedRecord r;
      EXPECT_EQ(c.state, hostdstandin::ParseRecord(c.bytes, &r)) << c.bytes.size();
      if (c.state == RecordState::COMPLETE) {
         EXPECT_EQ(c.user, r.user);
         EXPECT_EQ(c.ssl, r.ssl);
         EXPECT_EQ(c.extra, r.extra);
      }
   }
}

} // namespace
