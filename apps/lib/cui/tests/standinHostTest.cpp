/*
 * The harness end to end: the stand-in host with the demo host's data and
 * the console's model side, connected over the authentication service with
 * the host's certificate trusted, the host mounted and its machines listed.
 */

#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <string>

#include "cuiHarness.h"
#include "prefSettings.h"
#include "ssl.h"
#include "authdStandin.h"
#include "standinControl.h"
#include "standinHost.h"

namespace {

class StandinHostTest : public cuitest::ConsoleTest {};

bool
AllowClearTextLogin(bool defaultValue, const char *name)
{
   return strcmp(name, "authd.allowClearTextLogin") == 0 ? true : defaultValue;
}

TEST_F(StandinHostTest, TheConsolesOwnHostNamesTheDisplayStandIn)
{
   EXPECT_EQ(CUI_DUZ_STANDIN, Get("/host2/#_client/setup/remoteDuzFilePath"));
}

TEST_F(StandinHostTest, AConsoleConnectsToTheDemoHostAndListsItsMachines)
{
   standintest::StandinHost host;
   std::string password, error;
   ASSERT_TRUE(host.PrepareDemo(&password, &error)) << error;
   ASSERT_TRUE(host.Start());
   const RuntimeHooks saved = *RuntimeHooks_Get();
   PrefSettings::Install();
   PrefSettings::Values()["authd.runDirectory"] = host.Path("run");
   PrefSettings::Values()["authd.socketOwnerUid"] = std::to_string(getuid());
   ASSERT_TRUE(SSL_AddTrustedCAFile(host.CaFile().c_str()));

   char cnx[VMDB_PATH_SIZE] = "";
   ASSERT_EQ(VMDB_S_OK, VMClient_ConnectHost(client, host.Address().c_str(), "alice",
                                             password.c_str(), cnx))
      << VMClient_GetLastError(client);
   VMClientHost *hosts = nullptr;
   size_t count = 0;
   ASSERT_EQ(VMDB_S_OK, VMClient_GetHostList(client, cnx, &hosts, &count));
   ASSERT_EQ(1u, count);
   std::string hostPath = hosts[0].hostPath;
   VMClient_FreeHostList(hosts, count);
   ASSERT_EQ(VMDB_S_OK, VMClient_MountHost(client, cnx, hostPath.c_str()));

   VMClientVM *vms = nullptr;
   ASSERT_EQ(VMDB_S_OK, VMClient_GetVMList(client, cnx, &vms, &count));
   std::map<std::string, std::string> names;
   for (size_t i = 0; i < count; i++) {
      names[vms[i].displayName != nullptr ? vms[i].displayName : ""] =
         vms[i].execState != nullptr ? vms[i].execState : "";
   }
   VMClient_FreeVMList(vms, count);
   EXPECT_EQ(3u, names.size());
   for (const char *name : {"Alpha", "Beta", "Gamma"}) {
      EXPECT_EQ(1u, names.count(name)) << name;
   }

   EXPECT_EQ(VMDB_S_OK, VMClient_DisconnectHost(client, cnx));
   RuntimeHooks_Install(&saved);
}

/* The fixture publisher on a loopback port, with a control socket. */
class PublisherTest : public StandinHostTest {
protected:
   standintest::Program publisher;
   int control = -1;
   char cnx[VMDB_PATH_SIZE] = "";
   std::string hostPath;
   RuntimeHooks saved = {};

   void TearDown() override
   {
      if (cnx[0] != '\0') {
         VMClient_DisconnectHost(client, cnx);
      }
      if (control >= 0) {
         close(control);
      }
      RuntimeHooks_Install(&saved);
      StandinHostTest::TearDown();
   }

   /* Starts the publisher with `args` and mounts its one host. */
   void StartAndMount(std::vector<std::string> args)
   {
      int port = 0;
      int listenFd = authdstandin::ListenLoopback(0, &port);
      ASSERT_GE(listenFd, 0);
      int pair[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
      fcntl(listenFd, F_SETFD, 0);   // both handed to the publisher
      fcntl(pair[1], F_SETFD, 0);
      args.insert(args.begin(), {CUI_HOST_STANDIN, "--listen-fd", std::to_string(listenFd),
                                 "--control-fd", std::to_string(pair[1])});
      ASSERT_TRUE(publisher.Start(args));
      close(listenFd);
      close(pair[1]);
      control = pair[0];

      /* The publisher speaks no SSL: the console must be told to log in anyway. */
      saved = *RuntimeHooks_Get();
      RuntimeHooks hooks = {};
      hooks.prefGetBool = AllowClearTextLogin;
      RuntimeHooks_Install(&hooks);
      ASSERT_EQ(VMDB_S_OK, VMClient_ConnectHost(client, ("127.0.0.1:" + std::to_string(port)).c_str(),
                                                "alice", "any", cnx))
         << VMClient_GetLastError(client);
      VMClientHost *hosts = nullptr;
      size_t count = 0;
      ASSERT_EQ(VMDB_S_OK, VMClient_GetHostList(client, cnx, &hosts, &count));
      ASSERT_EQ(1u, count);
      hostPath = hosts[0].hostPath;
      VMClient_FreeHostList(hosts, count);
      ASSERT_EQ(VMDB_S_OK, VMClient_MountHost(client, cnx, hostPath.c_str()));
   }

   std::string Control(const std::string &statement)
   {
      return standintest::ControlStatement(control, statement);
   }
};

/* The fixture publisher with the landed schema: a fixture of values alone
 * gives a host whose other nodes read their defaults, and the fixture's
 * reactions run. */
TEST_F(PublisherTest, ThePublisherDeclaresTheLandedSchema)
{
   StartAndMount({"--schema", "--fixture", CUI_FIXTURE_DIR "/win32Host.fixture"});
   EXPECT_EQ("win32", Get(hostPath + "info/os/type"));
   EXPECT_EQ("5", Get(hostPath + "setup/product/uiVersion"));
   EXPECT_EQ("0", Get(hostPath + "setup/product/buildNum"));   // declared, not in the fixture
   EXPECT_EQ("host2.example", Get(hostPath + "info/domainname"));   // by the fixture's echo
}

/* What a real host writes later reaches the console through its mount. */
TEST_F(PublisherTest, ControlStatementsChangeThePublishedTree)
{
   StartAndMount({"--schema", "--fixture", CUI_FIXTURE_DIR "/win32Host.fixture"});
   EXPECT_EQ("ok\n", Control("value " + hostPath + "info/hostname host1"));
   EXPECT_TRUE(RunUntil([&] { return Get(hostPath + "info/hostname") == "host1"; }));
   EXPECT_TRUE(RunUntil([&] { return Get(hostPath + "info/domainname") == "host1"; }))
      << "the echo follows";
   EXPECT_EQ("ok\n", Control("unset " + hostPath + "setup/product/uiVersion"));
   EXPECT_TRUE(RunUntil([&] { return Get(hostPath + "setup/product/uiVersion") == "0"; }));
   EXPECT_EQ(hostPath + "info/os/type/ win32\nok\n", Control("dump " + hostPath + "info/os/"));
   EXPECT_EQ(0u, Control("value /no/such/node x").find("error "));
   EXPECT_EQ(0u, Control("frobnicate " + hostPath).find("error "));
}

} // namespace
