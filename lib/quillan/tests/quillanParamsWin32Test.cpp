/*
 * quillanParamsWin32Test.cpp --
 *
 *    Connect parameters with their defaults, what the connection library
 *    makes of them (with the proxy preferences), and the server object's
 *    life without a connection.
 */

#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "quillanInt.h"
#include "runtimeHooks.h"

namespace {

/* Preferences as a test sets them; anything else gives its default. */
std::map<std::string, std::string> gPrefs;

// A preference that is set goes through atoi, so text that is no number reads as 0 and not as def.
int32_t
PrefLong(int32_t def, const char *name)
{
   auto it = gPrefs.find(name);
   return it == gPrefs.end() ? def : atoi(it->second.c_str());
}

bool
PrefBool(bool def, const char *name)
{
   auto it = gPrefs.find(name);
   // Only the exact text TRUE is true: "1" or "true" reads as false, even where def is true.
   return it == gPrefs.end() ? def : it->second == "TRUE";
}

// Hands out a strdup copy, so clearing gPrefs later does not touch what the library holds; an
// unset name with a NULL default gives NULL.
char *
PrefString(const char *def, const char *name)
{
   auto it = gPrefs.find(name);
   const char *value = it == gPrefs.end() ? def : it->second.c_str();
   return value != NULL ? strdup(value) : NULL;
}

void
Quiet(const char *fmt, va_list args)
{
}

class QuillanParamsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gPrefs.clear();
      RuntimeHooks hooks = {};
      hooks.prefGetLong = PrefLong;
      hooks.prefGetBool = PrefBool;
      hooks.prefGetString = PrefString;
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      RuntimeHooks_Install(&hooks);
   }
   void TearDown() override { RuntimeHooks_Reset(); }
};

TEST_F(QuillanParamsTest, EmptyTextsAreNoneAndThePortHasADefault)
{
   struct Case {
      const char *name;
      const char *preference;   // "authd.client.port", or NULL for none
      // Zero or less asks for the default: the preference if it is set and not 0, else 902. A
      // positive port is taken as it is, so 9443 stays although the preference says 904.
      int port;
      int expected;
   } cases[] = {
      {"port 0, no preference", NULL, 0, 902},
      {"negative port", NULL, -5, 902},
      {"port 1 stays", NULL, 1, 1},
      {"preference 904", "904", 0, 904},
      {"preference 0 means 902", "0", 0, 902},
      {"a given port wins", "904", 9443, 9443},
   };
   for (const Case &c : cases) {
      // Lets the rows stand in any order: a NULL row placed after one with 904 would otherwise get
      // 904 instead of 902.
      gPrefs.clear();
      if (c.preference != NULL) {
         gPrefs["authd.client.port"] = c.preference;
      }
      QuillanConnectParams *p = Quillan_ConnectParamsNew("", c.port, "", "");
      ASSERT_NE(nullptr, p) << c.name;
      EXPECT_EQ(nullptr, p->host) << c.name;
      EXPECT_EQ(nullptr, p->user) << c.name;
      EXPECT_EQ(nullptr, p->password) << c.name;
      EXPECT_EQ(c.expected, p->port) << c.name;
      Quillan_ConnectParamsDestroy(p);
   }
   Quillan_ConnectParamsDestroy(NULL);

   QuillanConnectParams *p = Quillan_ConnectParamsNew("host1", 902, "alice", "secret");
   QuillanConnectParams *copy = QuillanConnectParamsCopy(p);
   ASSERT_NE(nullptr, copy);
   // The texts are equal but the pointers differ, so the copy is deep and p and copy can each be
   // destroyed below.
   EXPECT_NE(p->password, copy->password);
   EXPECT_STREQ("host1", copy->host);
   EXPECT_STREQ("alice", copy->user);
   EXPECT_STREQ("secret", copy->password);
   Quillan_ConnectParamsDestroy(p);
   Quillan_ConnectParamsDestroy(copy);
}

TEST_F(QuillanParamsTest, ConnectionParametersRemoteLocalAndProxy)
{
   // QuillanCnxParamsFromConnectParams takes the proxy from these, so they must be set before it
   // is called.
   gPrefs["proxy.use"] = "TRUE";
   gPrefs["proxy.host"] = "proxy.host2.example";
   gPrefs["proxy.port"] = "3128";
   gPrefs["proxy.exclude"] = ".example";

   QuillanConnectParams *remote = Quillan_ConnectParamsNew("host1", 902, "alice", NULL);
   CnxParams *cnx = QuillanCnxParamsFromConnectParams(remote, NULL, "server", false);
   ASSERT_NE(nullptr, cnx);
   EXPECT_EQ(CNX_METHOD_REMOTE, cnx->method);
   EXPECT_STREQ("host1", cnx->host);
   EXPECT_EQ(902, cnx->port);
   EXPECT_EQ(CNX_CRED_USER, cnx->credKind);
   EXPECT_STREQ("", cnx->password) << "a missing password counts as empty";
   EXPECT_TRUE(cnx->useProxy);
   EXPECT_STREQ("proxy.host2.example", cnx->proxyHost);
   EXPECT_EQ(3128, cnx->proxyPort);
   EXPECT_STREQ(".example", cnx->bypassList);
   EXPECT_EQ(CNX_CMD_GLOBAL, cnx->command);
   EXPECT_STREQ("server", cnx->service);
   // cnx is used again for the local case, so this result is freed first; remote is separate and
   // lives to the end.
   Cnx_FreeParams(cnx);

   // No host: the local way, even with a port, and no proxy for it.
   QuillanConnectParams *local = Quillan_ConnectParamsNew(NULL, 9443, NULL, NULL);
   // A config path here asks for one machine (CNX_CMD_VM), where NULL above asked for the server
   // (CNX_CMD_GLOBAL).
   cnx = QuillanCnxParamsFromConnectParams(local, "C:\\vms\\Alpha\\Alpha.ruk", "control", true);
   ASSERT_NE(nullptr, cnx);
   EXPECT_EQ(CNX_METHOD_LOCAL, cnx->method);
   EXPECT_EQ(CNX_CRED_NONE, cnx->credKind) << "the calling process's own identity";
   // The proxy preferences are still set, so the null host comes from the local way and not from
   // missing settings.
   EXPECT_EQ(nullptr, cnx->proxyHost);
   EXPECT_EQ(CNX_CMD_VM, cnx->command);
   EXPECT_STREQ("C:\\vms\\Alpha\\Alpha.ruk", cnx->cfgPath);
   EXPECT_STREQ("control", cnx->service);
   EXPECT_TRUE(cnx->start);
   Cnx_FreeParams(cnx);
   Quillan_ConnectParamsDestroy(remote);
   Quillan_ConnectParamsDestroy(local);
}

TEST_F(QuillanParamsTest, ServerObjectWithoutAConnection)
{
   QuillanServer *bare = Quillan_ServerNewEx();
   ASSERT_NE(nullptr, bare);
   EXPECT_EQ(nullptr, bare->params);
   EXPECT_EQ(nullptr, bare->ipcThread);
   // In microseconds: 120 seconds, which Quillan_ServerGetTimeout gives as 120000 milliseconds.
   EXPECT_EQ(120000000u, bare->timeoutUs);
   EXPECT_EQ(0, Quillan_ServerGetLastError(bare, NULL));
   EXPECT_FALSE(Quillan_ServerDisconnect(bare));
   Quillan_ServerDestroy(bare);

   QuillanServer *server = Quillan_ServerNew("host1", 0, "alice", "secret");
   ASSERT_NE(nullptr, server);
   ASSERT_NE(nullptr, server->params);
   // Port 0 gets the default here as in Quillan_ConnectParamsNew; no preference is set, so it is
   // 902.
   EXPECT_EQ(902, server->params->port);
   EXPECT_FALSE(Quillan_ServerDisconnect(server));
   Quillan_ServerDestroy(server);
}

} // namespace
