/*
 * quillanServerWin32Test.cpp --
 *
 *    The server object's connection against the Linux stand-in host that
 *    the launcher starts: the authentication service over TLS (its
 *    authority trusted, checking never turned off) handing "GLOBAL server"
 *    to the server daemon's IPC side, which speaks the interface version
 *    it was started with (TAMRIC_TEST_AUTHD_V11 speaks 11.4, _V9 9.0 and
 *    _V12 12.1).
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "quillanInt.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

struct Target {
   std::string host;
   int port = 0;
};

bool
ReadTarget(const char *variable, Target *out)
{
   const char *address = getenv(variable);
   if (address == NULL) {
      return false;
   }
   std::string text = address;
   size_t colon = text.rfind(':');
   out->host = text.substr(0, colon);
   out->port = atoi(text.c_str() + colon + 1);
   return true;
}

int
NeverAccept(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   return 1;
}

void
Quiet(const char *fmt, va_list args)
{
}

class QuillanServerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = NeverAccept;
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      hooks.msgAppendV = Quiet;
      RuntimeHooks_Install(&hooks);
      ASSERT_TRUE(Quillan_Init());
      const char *ca = getenv("TAMRIC_TEST_AUTHD_CA");
      ASSERT_NE(nullptr, ca) << "run under tests/support/winTestLauncher --authd-ipc";
      ASSERT_TRUE(SSL_AddTrustedCAFile(ca));
   }

   void SetUp() override
   {
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V11", &v11));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V9", &v9));
      ASSERT_TRUE(ReadTarget("TAMRIC_TEST_AUTHD_V12", &v12));
      user = getenv("TAMRIC_TEST_AUTHD_USER");
      password = getenv("TAMRIC_TEST_AUTHD_PASSWORD");
   }

   QuillanServer *NewServer(const Target &t, const std::string &pass)
   {
      return Quillan_ServerNew(t.host.c_str(), t.port, user.c_str(), pass.c_str());
   }

   std::string LastText(QuillanServer *server)
   {
      char *text = NULL;
      Quillan_ServerGetLastError(server, &text);
      std::string copy = text != NULL ? text : "";
      Quillan_Free(text);
      return copy;
   }

   Target v11, v9, v12;
   std::string user, password;
};

TEST_F(QuillanServerTest, ConnectDisconnectAndConnectAgain)
{
   QuillanServer *server = NewServer(v11, password);
   ASSERT_NE(nullptr, server);
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   EXPECT_NE(nullptr, server->ipcThread);
   EXPECT_FALSE(Quillan_ServerConnect(server));
   EXPECT_EQ(vmErr_ALREADYCONNECTED, Quillan_ServerGetLastError(server, NULL));
   EXPECT_FALSE(Quillan_ServerDisconnect(server));
   EXPECT_EQ(nullptr, server->ipcThread);
   ASSERT_TRUE(Quillan_ServerConnect(server)) << LastText(server);
   Quillan_ServerDestroy(server);
}

// Parameters handed to ConnectEx replace the object's only when the
// connect succeeds.
TEST_F(QuillanServerTest, ConnectExKeepsOrReplacesTheParameters)
{
   QuillanServer *server = NewServer(v11, password);
   ASSERT_NE(nullptr, server);
   QuillanConnectParams *wrong =
      Quillan_ConnectParamsNew(v11.host.c_str(), v11.port, user.c_str(), "wrong");
   EXPECT_FALSE(Quillan_ServerConnectEx(server, wrong));
   EXPECT_EQ(vmErr_NOACCESS, Quillan_ServerGetLastError(server, NULL));
   EXPECT_STREQ(password.c_str(), server->params->password);

   QuillanConnectParams *other =
      Quillan_ConnectParamsNew(v11.host.c_str(), v11.port, user.c_str(), password.c_str());
   ASSERT_TRUE(Quillan_ServerConnectEx(server, other)) << LastText(server);
   EXPECT_NE(other, server->params);
   EXPECT_EQ(v11.port, server->params->port);
   Quillan_ConnectParamsDestroy(wrong);
   Quillan_ConnectParamsDestroy(other);
   Quillan_ServerDestroy(server);
}

TEST_F(QuillanServerTest, InterfaceMismatchGivesTheTwoTexts)
{
   struct Case {
      const Target *target;
      const char *text;
   } cases[] = {
      {&v9, "Version mismatch: This Tamric Quillan API is newer than the server with which "
            "you are trying to connect (interface mismatch).  You may want to update the "
            "Tamric server.\n"},
      {&v12, "Version mismatch: This Tamric Quillan API is older than the server with which "
             "you are trying to connect (interface mismatch).  You may want to update the "
             "Tamric Quillan API.\n"},
   };
   for (const Case &c : cases) {
      QuillanServer *server = NewServer(*c.target, password);
      ASSERT_NE(nullptr, server);
      EXPECT_FALSE(Quillan_ServerConnect(server));
      EXPECT_EQ(vmErr_BADVERSION, Quillan_ServerGetLastError(server, NULL));
      EXPECT_EQ(c.text, LastText(server));
      EXPECT_EQ(nullptr, server->ipcThread);
      Quillan_ServerDestroy(server);
   }
}

TEST_F(QuillanServerTest, RefusedBeforeAnyConnection)
{
   QuillanServer *server = Quillan_ServerNew(v11.host.c_str(), v11.port, NULL, NULL);
   ASSERT_NE(nullptr, server);
   EXPECT_FALSE(Quillan_ServerConnect(server));
   EXPECT_EQ("Invalid arguments: Must specify a username and password", LastText(server));
   Quillan_ServerDestroy(server);

   // No host: the local way, which this build refuses with the library's error.
   server = Quillan_ServerNew(NULL, 0, NULL, NULL);
   EXPECT_FALSE(Quillan_ServerConnect(server));
   EXPECT_EQ(vmErr_NOEXECVMAUTHD, Quillan_ServerGetLastError(server, NULL));
   Quillan_ServerDestroy(server);
}

TEST_F(QuillanServerTest, TimeOutSetters)
{
   QuillanServer *server = Quillan_ServerNewEx();
   EXPECT_EQ(120000, Quillan_ServerSetTimeout(server, 5));
   EXPECT_EQ(5000u, server->timeoutUs);
   EXPECT_EQ(5, Quillan_ServerSetTimeout(server, -5));
   EXPECT_EQ(2147483647000ull, server->timeoutUs);
   Quillan_ServerDestroy(server);
}

} // namespace
