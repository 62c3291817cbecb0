#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "file.h"
#include "log.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickPropertyList.h"
#include "morwick/morwickSDKMain.h"
#include "ssl.h"
#include "vmhsTestEnv.h"

namespace {

/* A connect in the test's own process, with the real host services on a
 * scratch $HOME. */
class Connect : public vmhstest::HomeTest {
protected:
   /* Connects (threaded) and answers the job's error and the host handle.
    * No log file unless a test asks for one: it would outlive the test. */
   OmnelError Open(int32_t version, int32_t type, const char *user, MorwickHandle *host,
                   uint32_t options = MORWICK_OPTION_NO_LOG)
   {
      MorwickHandle job = Morwick_HostConnect(version, type, "host2.example", 0, user, "secret",
                                              options, 0, nullptr, nullptr);
      EXPECT_NE(job, 0);
      *host = 0;
      OmnelError err = Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, host, 0);
      Omnel_ReleaseHandle(job);
      /* The result handed us a reference of our own; the connection's own
       * reference is what Morwick_HostDisconnect gives up. */
      Omnel_ReleaseHandle(*host);
      return err;
   }

   int HostHandles()
   {
      int count = 0;
      MorwickHandleTable_ForEach(
         [](MorwickHandleState *h, void *data) {
            *static_cast<int *>(data) += h->type == MORWICK_HANDLE_HOST;
         },
         &count);
      return count;
   }
};

TEST_F(Connect, ArgumentChecksCompleteTheJob)
{
   MorwickHandle keep, host;
   ASSERT_EQ(Open(1, MORWICK_HOST_LOCAL, nullptr, &keep), OMNEL_OK);
   ASSERT_NE(keep, 0);
   EXPECT_EQ(HostHandles(), 1);

   EXPECT_EQ(Open(1, MORWICK_HOST_SERVER, "", &host), OMNEL_E_HOST_USER_PERMISSIONS);
   EXPECT_EQ(host, 0);
   EXPECT_EQ(Open(1, MORWICK_HOST_SERVER, nullptr, &host), OMNEL_E_HOST_USER_PERMISSIONS);
   EXPECT_EQ(Open(2, MORWICK_HOST_LOCAL, nullptr, &host), OMNEL_E_INVALID_ARG);
   EXPECT_EQ(Open(1, 4, nullptr, &host), OMNEL_E_INVALID_ARG);
   /* Until the server host proxy exists. */
   EXPECT_EQ(Open(1, MORWICK_HOST_SERVER, "alice", &host), OMNEL_E_NOT_SUPPORTED);
   EXPECT_EQ(Open(1, MORWICK_HOST_GUEST_PROXY, "alice", &host), OMNEL_E_NOT_SUPPORTED);
   EXPECT_EQ(HostHandles(), 1); /* failed connects leave no Host handle */

   MorwickHandle job = Morwick_RegisterVM(keep, "/vms/a.ruk", nullptr, nullptr);
   EXPECT_EQ(Morwick_JobWait(job, 0), OMNEL_E_NOT_SUPPORTED);
   Omnel_ReleaseHandle(job);
   job = Morwick_UnregisterVM(keep, nullptr, nullptr, nullptr);
   EXPECT_EQ(Morwick_JobWait(job, 0), OMNEL_E_INVALID_ARG);
   Omnel_ReleaseHandle(job);
   Morwick_HostDisconnect(keep);
   EXPECT_EQ(Morwick_GetGlobalState(), nullptr);
}

TEST_F(Connect, TwoConnectsShareOneStateAndTheLastWritesTheLeakReport)
{
   std::string report = home / "leaks.txt";
   ASSERT_EQ(mkdir((home / ".tamric").c_str(), 0700), 0);
   std::ofstream(home / ".tamric/preferences")
      << "OmnelHandleLeakReportFile = \"" << report << "\"\n";

   MorwickHandle first, second;
   ASSERT_EQ(Open(1, MORWICK_HOST_LOCAL, nullptr, &first), OMNEL_OK);
   MorwickGlobalState *state = Morwick_GetGlobalState();
   ASSERT_NE(state, nullptr);
   ASSERT_EQ(Open(1, MORWICK_HOST_LOCAL, nullptr, &second), OMNEL_OK);
   EXPECT_EQ(Morwick_GetGlobalState(), state);
   EXPECT_EQ(state->refCount, 2);
   ASSERT_NE(state->leakReportFile, nullptr);
   EXPECT_EQ(std::string(state->leakReportFile), report);
   EXPECT_NE(state->hostServices, nullptr);

   MorwickHandle leaked = 0;
   ASSERT_EQ(Morwick_CreatePropertyList(&leaked), OMNEL_OK);

   Morwick_HostDisconnect(first);
   EXPECT_EQ(Morwick_GetGlobalState(), state);
   EXPECT_FALSE(std::ifstream(report).good());
   Morwick_HostDisconnect(second);
   EXPECT_EQ(Morwick_GetGlobalState(), nullptr);

   std::stringstream text;
   text << std::ifstream(report).rdbuf();
   EXPECT_NE(text.str().find("Num Active Handles: 0\n"), std::string::npos) << text.str();
   EXPECT_NE(text.str().find("PropertyList, handleId = " + std::to_string(leaked)),
             std::string::npos)
      << text.str();
   EXPECT_EQ(text.str().find("Host,"), std::string::npos);
}

/*
 * The log is set up once per process, so each case runs in a process of
 * its own: with "Omnel.log.filename" set, the first set-up opens that file
 * and writes its lines there, and a second set-up after a teardown goes on
 * in the same file; option 0x40 opens none.
 */
TEST_F(Connect, SetUpOpensTheNamedLogUnlessOption40)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   const struct {
      const char *name;
      uint32_t options;
      bool logs;
   } cases[] = {
      {"default", 0, true},
      {"option 0x40", MORWICK_OPTION_NO_LOG, false},
   };
   for (const auto &c : cases) {
      auto run = [&]() -> std::string {
         std::string log = home / "omnel.log";
         if (mkdir((home / ".tamric").c_str(), 0700) != 0) {
            return "no preferences folder";
         }
         std::ofstream(home / ".tamric/preferences") << "Omnel.log.filename = \"" << log << "\"\n";
         for (int round = 1; round <= 2; round++) {
            MorwickHandle host;
            if (Open(1, MORWICK_HOST_LOCAL, nullptr, &host, c.options) != OMNEL_OK) {
               return "connect " + std::to_string(round) + " failed";
            }
            Morwick_HostDisconnect(host);
            if (Morwick_GetGlobalState() != nullptr) {
               return "no teardown";
            }
         }
         const char *name = Log_GetFileName();
         if (!c.logs) {
            return Log_IsInitialized() || access(log.c_str(), F_OK) == 0 ? "a log was set up" : "";
         }
         if (name == nullptr || log != name) {
            return std::string("log file ") + (name != nullptr ? name : "(none)");
         }
         std::stringstream text;
         text << std::ifstream(log).rdbuf();
         std::string lines = text.str();
         size_t first = lines.find("Morwick Init: setting up global state");
         if (first == std::string::npos ||
             lines.find("Morwick Init: setting up global state", first + 1) == std::string::npos) {
            return "both set-ups not in the log:\n" + lines;
         }
         return "";
      };
      EXPECT_EXIT(
         {
            std::string fault = run();
            fprintf(stderr, "%s", fault.c_str());
            File_DeleteDirectoryTree(home.path.c_str());
            _exit(fault.empty() ? 0 : 1);
         },
         ::testing::ExitedWithCode(0), "")
         << c.name;
   }
}

/* For the server host proxy's connections the set-up readies SSL (a
 * handshake with a peer that went only fails), and the last teardown
 * takes it down again; the Host's own context is on the library's poll. */
TEST_F(Connect, SetUpReadiesSslAndPutsTheHostContextOnThePoll)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   MorwickHandle host;
   ASSERT_EQ(Open(1, MORWICK_HOST_LOCAL, nullptr, &host, MORWICK_OPTION_NO_LOG), OMNEL_OK);
   void *data = nullptr;
   ASSERT_NE(Morwick_GetHandleState(host, MORWICK_HANDLE_HOST, &data), nullptr);
   auto *record = static_cast<MorwickHostRecord *>(data);
   VmdbPoll *poll = Vmdb_GetCtxPoll(record->ctx);
   EXPECT_EQ(poll, Morwick_GetGlobalState()->poll);
   if (poll != nullptr) {
      VmdbPoll_Release(poll);
   }

   auto handshake = [] {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
         return true;
      }
      close(fds[1]);
      SSLSock sock = SSL_New(fds[0], true);
      bool ok = SSL_Connect(sock);
      SSL_Shutdown(sock);
      return ok;
   };
   EXPECT_FALSE(handshake());
   Morwick_HostDisconnect(host);
   ASSERT_EQ(Morwick_GetGlobalState(), nullptr);
   EXPECT_DEATH(handshake(), "");
}

TEST(MorwickNormalizePath, Table)
{
   const struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"/vms//a.ruk", "/vms/a.ruk"}, {"/vms/", "/vms"},   {"/vms///a", "/vms//a"},
      {"/", "/"},                    {"//", "/"},         {"a", "a"},
      {"", ""},                      {"/a//b//", "/a/b"}, {"////", "/"},
   };
   for (const auto &c : cases) {
      std::string path = c.in;
      Morwick_NormalizePath(path.data());
      EXPECT_STREQ(path.c_str(), c.out) << c.in;
   }
}

} // namespace
