/*
 * cnxWin32Test.cpp --
 *
 *    The connection library on Winsock, against the authentication
 *    service's stand-in on Linux that the test launcher starts
 *    (TAMRIC_TEST_AUTHD and friends): a remote login inside TLS with the
 *    stand-in's authority trusted and checking never turned off, the data
 *    stream after it, the refusals, and the local way, which this build
 *    refuses with the library's own error.
 */

#include <winsock2.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "cnx.h"
#include "netSocket.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

struct Authd {
   std::string host;
   int port = 0;
   std::string ca, user, password;
};

bool
ReadAuthd(Authd *out)
{
   const char *address = getenv("TAMRIC_TEST_AUTHD");
   const char *ca = getenv("TAMRIC_TEST_AUTHD_CA");
   const char *user = getenv("TAMRIC_TEST_AUTHD_USER");
   const char *password = getenv("TAMRIC_TEST_AUTHD_PASSWORD");
   if (address == NULL || ca == NULL || user == NULL || password == NULL) {
      return false;
   }
   std::string text = address;
   size_t colon = text.rfind(':');
   out->host = text.substr(0, colon);
   out->port = atoi(text.c_str() + colon + 1);
   out->ca = ca;
   out->user = user;
   out->password = password;
   return true;
}

int
NeverAccept(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   return 1;   // "Cancel": an unknown certificate is never taken on trust here
}

void
Quiet(const char *fmt, va_list args)
{
}

class CnxWin32Test : public ::testing::Test {
protected:
   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = NeverAccept;
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      hooks.msgAppendV = Quiet;
      RuntimeHooks_Install(&hooks);
      ASSERT_TRUE(ReadAuthd(&authd)) << "run under tests/support/winTestLauncher --authd";
      SSL_Init(NULL, NULL, NULL);
      ASSERT_TRUE(SSL_AddTrustedCAFile(authd.ca.c_str()));
   }
   void TearDown() override
   {
      SSL_Exit();
      RuntimeHooks_Reset();
   }

   Authd authd;
};

TEST_F(CnxWin32Test, RemoteLoginInsideTlsThenTheDataStream)
{
   SSLSock sock = NULL;
   ASSERT_EQ(0, Cnx_OpenConnection(authd.host.c_str(), authd.port, authd.user.c_str(),
                                   authd.password.c_str(), NULL, "server", &sock));
   ASSERT_NE(nullptr, sock);
   EXPECT_EQ(SSLVERIFY_CA_TRUSTED, SSL_GetVerifyResult(sock));
   // The stand-in echoes the data stream, inside its own TLS session.
   ASSERT_EQ(5, SSL_Write(sock, "hello", 5));
   char buf[16] = {};
   size_t got = 0;
   while (got < 5) {
      ASSERT_EQ(1, NetSocket_Wait(SSL_GetFd(sock), false, 60000));
      ssize_t n = SSL_Read(sock, buf + got, sizeof buf - 1 - got);
      if (n < 0 && errno == EAGAIN) {
         continue;
      }
      ASSERT_GT(n, 0);
      got += (size_t)n;
   }
   EXPECT_STREQ("hello", buf);
   EXPECT_EQ(0, SSL_Shutdown(sock));
}

TEST_F(CnxWin32Test, RefusalsCarryTheLibrarysErrorAndText)
{
   struct Case {
      const char *name;
      std::string host;
      int port;
      std::string password;
      int code;
   } cases[] = {
      {"wrong password", authd.host, authd.port, authd.password + "x", CNXERR_ACCESS},
      {"port out of range", authd.host, 70000, authd.password, CNXERR_CONNECT},
   };
   for (const Case &c : cases) {
      CnxParams *params = Cnx_CreateParams(c.host.c_str(), c.port, authd.user.c_str(),
                                           c.password.c_str(), NULL, "server");
      CnxConnection *cnx = Cnx_NewConnection();
      EXPECT_FALSE(Cnx_Connect(params, cnx)) << c.name;
      EXPECT_EQ(c.code, Cnx_GetErrorCode(cnx)) << c.name;
      EXPECT_NE(nullptr, Cnx_GetLastError(cnx)) << c.name;
      EXPECT_EQ(-1, cnx->fd) << c.name;
      Cnx_FreeConnection(cnx);
      Cnx_FreeParams(params);
   }
}

// A port nothing listens on: the connect fails at once with the library's
// error, the way a host that is down does.
TEST_F(CnxWin32Test, NothingListeningIsAConnectError)
{
   ASSERT_TRUE(NetSocket_Init());
   SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(0, bind(s, (sockaddr *)&addr, sizeof addr));
   int len = sizeof addr;
   getsockname(s, (sockaddr *)&addr, &len);
   int port = ntohs(addr.sin_port);
   closesocket(s);   // bound, never listening, now free again

   SSLSock sock = NULL;
   EXPECT_EQ(CNXERR_CONNECT, Cnx_OpenConnection("127.0.0.1", port, authd.user.c_str(),
                                                authd.password.c_str(), NULL, "server", &sock));
   EXPECT_EQ(nullptr, sock);
}

TEST_F(CnxWin32Test, TheLocalWayIsRefusedCleanly)
{
   EXPECT_FALSE(Cnx_ConnectLocal());
   CnxParams *params = Cnx_CreateParams(NULL, 0, "alice", "secret", NULL, "server");
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   EXPECT_EQ(CNXERR_AUTHD_START, Cnx_GetErrorCode(cnx));
   ASSERT_NE(nullptr, Cnx_GetLastError(cnx));
   EXPECT_NE(nullptr, strstr(Cnx_GetLastError(cnx), "not available on this system"));
   Cnx_FreeConnection(cnx);
   Cnx_FreeParams(params);
}

} // namespace
