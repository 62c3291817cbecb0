/*
 * The stand-in host publisher itself, spoken to as raw bytes over
 * loopback: a client that stalls holds up no other, and a socket is closed
 * as soon as the client on it has gone.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "vmclientTestEnv.h"

namespace {

using vmctest::HostArgs;
using vmctest::HostPublisher;

const int kBoundMs = 10000;

int
ConnectTo(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   addr.sin_port = htons((uint16_t)port);
   if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
      close(fd);
      fd = -1;
   }
   return fd;
}

/* One line with its line end, or what came before the bound. */
std::string
ReadLine(int fd)
{
   std::string line;
   char c = 0;
   while (c != '\n') {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, kBoundMs) != 1 || read(fd, &c, 1) != 1) {
         break;
      }
      line.push_back(c);
   }
   return line;
}

/* Whether the peer ends the stream within the bound (what comes first is skipped). */
bool
EndsWithinBound(int fd)
{
   char buf[4096];
   for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, kBoundMs) != 1) {
         return false;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         return true;
      }
   }
}

bool
Send(int fd, const std::string &text)
{
   return write(fd, text.data(), text.size()) == (ssize_t)text.size();
}

TEST(HostStandinTest, AStalledClientHoldsUpNoOther)
{
   HostPublisher pub(HostArgs());
   int stalled = ConnectTo(pub.Port());
   ASSERT_GE(stalled, 0);
   EXPECT_EQ("220 Tamric Authentication Daemon Version 1.10\r\n", ReadLine(stalled));
   ASSERT_TRUE(Send(stalled, "USER ro"));   // and nothing more

   int fd = ConnectTo(pub.Port());
   ASSERT_GE(fd, 0);
   EXPECT_EQ("220 Tamric Authentication Daemon Version 1.10\r\n", ReadLine(fd));
   ASSERT_TRUE(Send(fd, "USER root\r\n"));
   EXPECT_EQ("331 Password required for root.\r\n", ReadLine(fd));
   ASSERT_TRUE(Send(fd, "PASS secret\r\n"));
   EXPECT_EQ("230 User root logged in.\r\n", ReadLine(fd));
   close(fd);
   close(stalled);
}

TEST(HostStandinTest, ASocketIsClosedOnceItsClientHasGone)
{
   struct Case {
      const char *name;
      std::vector<std::string> extra;
      std::string command;
      std::vector<std::string> replies;
   } cases[] = {
      {"database service", {}, "GLOBAL server-vmdb", {"200 Connect server-vmdb\r\n"}},
      {"display service", {}, "CONNECT /vm/a.ruk duz",
       {"200 Connect /vm/a.ruk duz\r\n", "duz /vm/a.ruk\n"}},
      {"silent host", {"--silent"}, "GLOBAL server-vmdb", {"200 Connect server-vmdb\r\n"}},
      {"conversation cut short", {}, "USER root", {"331 Password required for root.\r\n"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      HostPublisher pub(HostArgs(c.extra));
      int fd = ConnectTo(pub.Port());
      ASSERT_GE(fd, 0);
      ReadLine(fd);
      ASSERT_TRUE(Send(fd, "USER root\r\nPASS secret\r\n"));
      ReadLine(fd);
      EXPECT_EQ("230 User root logged in.\r\n", ReadLine(fd));
      ASSERT_TRUE(Send(fd, c.command + "\r\n"));
      for (const std::string &reply : c.replies) {
         EXPECT_EQ(reply, ReadLine(fd));
      }
      shutdown(fd, SHUT_WR);
      EXPECT_TRUE(EndsWithinBound(fd)) << "the host keeps a socket whose client has gone";
      close(fd);
   }
}

} // namespace
