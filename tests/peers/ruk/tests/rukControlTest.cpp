/*
 * rukControlTest.cpp --
 *
 *    "control" and "servercontrol" through the authentication stand-in
 *    (plain TCP, a run directory of the test's) to the stand-in VM process
 *    of the path: not there before a CONNECT starts it, one process per
 *    path serving each connection in a process of its own, and gone with
 *    the service.  The connections are spoken to with raw IPC frames.
 */

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipcTestSupport.h"

namespace {

const int kWaitMs = 60000;   // never reached while the peers work

int64_t
Now()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* One line (CR LF removed), read a byte at a time within the bound. */
bool
ReadLine(int fd, std::string *line)
{
   line->clear();
   int64_t deadline = Now() + kWaitMs;
   while (Now() < deadline && line->size() < 4096) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) {
         continue;
      }
      char c;
      if (read(fd, &c, 1) != 1) {
         return false;
      }
      if (c == '\n') {
         if (!line->empty() && line->back() == '\r') {
            line->pop_back();
         }
         return true;
      }
      line->push_back(c);
   }
   return false;
}

std::vector<std::string>
Entries(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (e->d_name[0] != '.') {
         names.push_back(e->d_name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return names;
}

class RukControlTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char dir[] = "/tmp/tamric-rukctl-XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(dir));
      runDir_ = dir;
      int out[2];
      ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
      std::vector<std::string> args = {AUTHD_STANDIN, "--listen", "0", "--user", "alice:pw",
                                       "--ipc-server", "11.4", "--run-dir", runDir_};
      std::vector<char *> argv;
      for (std::string &a : args) {
         argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      authd_ = fork();
      if (authd_ == 0) {
         prctl(PR_SET_PDEATHSIG, SIGKILL);
         dup2(out[1], STDOUT_FILENO);
         execv(argv[0], argv.data());
         _exit(127);
      }
      close(out[1]);
      std::string line;
      ASSERT_TRUE(ReadLine(out[0], &line));
      close(out[0]);
      ASSERT_EQ(0, line.compare(0, 10, "listening ")) << line;
      port_ = atoi(line.c_str() + 10);
   }

   void TearDown() override
   {
      for (int fd : fds_) {
         close(fd);
      }
      StopService();
      rmdir(runDir_.c_str());
   }

   void StopService()
   {
      if (authd_ > 0) {
         kill(authd_, SIGTERM);
         waitpid(authd_, nullptr, 0);
         authd_ = -1;
      }
   }

   /* Logs in and sends `command`: the reply, and the connection in *fd. */
   std::string Converse(const std::string &command, int *fd)
   {
      *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      fds_.push_back(*fd);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons((uint16_t)port_);
      if (connect(*fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
         return "(no connection)";
      }
      std::string line;
      for (const std::string &l : {std::string("USER alice"), std::string("PASS pw"), command}) {
         if (!ReadLine(*fd, &line) || !WriteAll(*fd, l + "\r\n")) {
            return "(conversation broken)";
         }
      }
      return ReadLine(*fd, &line) ? line : "(no reply)";
   }

   /* The VM process answers the initial message with its protocol version. */
   static bool Answers(int fd, uint32_t seq)
   {
      RawFrame f;
      if (!WriteAll(fd, Frame(seq, 1, 0, "")) || !ReadFrame(fd, &f, kWaitMs) ||
          f.hdr.type != (1 | IPC_REPLY_BIT) || f.payload.size() != 8) {
         return false;
      }
      int32_t major;
      memcpy(&major, f.payload.data() + 4, 4);
      return major == IPC_PROTOCOL_MAJOR;
   }

   std::string runDir_;
   pid_t authd_ = -1;
   int port_ = 0;
   std::vector<int> fds_;
};

TEST_F(RukControlTest, OneProcessPerPathEachConnectionApartEndingWithTheService)
{
   int none, first, second, other;
   // Nothing runs for the path yet, and CONNECT_NOSTART starts nothing.
   EXPECT_EQ(0, Converse("CONNECT_NOSTART /vms/on.ruk control", &none).compare(0, 4, "551 "));
   EXPECT_TRUE(Entries(runDir_).empty());

   ASSERT_EQ("200 Connect /vms/on.ruk control", Converse("CONNECT /vms/on.ruk control", &first));
   ASSERT_TRUE(Answers(first, 1));
   // The running process takes the server's side of the service too.
   ASSERT_EQ("200 Connect /vms/on.ruk servercontrol",
             Converse("CONNECT_NOSTART /vms/on.ruk servercontrol", &second));
   ASSERT_TRUE(Answers(second, 1));
   ASSERT_EQ("200 Connect /vms/other.ruk control", Converse("CONNECT /vms/other.ruk control", &other));
   ASSERT_TRUE(Answers(other, 1));
   EXPECT_EQ(2u, Entries(runDir_).size());   // one socket folder link per path

   // A connection's process that dies takes no other connection with it.
   ASSERT_TRUE(WriteAll(first, Frame(2, 445, 0, Text("die"))));
   RawFrame f;
   EXPECT_FALSE(ReadFrame(first, &f, kWaitMs));
   EXPECT_TRUE(Answers(second, 2));
   int again;
   ASSERT_EQ("200 Connect /vms/on.ruk control",
             Converse("CONNECT_NOSTART /vms/on.ruk control", &again));
   EXPECT_TRUE(Answers(again, 1));

   // The service gone, its VM processes go and take their links along.
   StopService();
   int64_t deadline = Now() + kWaitMs;
   while (!Entries(runDir_).empty() && Now() < deadline) {
      poll(nullptr, 0, 20);
   }
   EXPECT_TRUE(Entries(runDir_).empty());
}

} // namespace
