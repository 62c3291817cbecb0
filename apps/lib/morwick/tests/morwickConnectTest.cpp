#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "morwick/morwickJob.h"
#include "morwick/morwickPropertyList.h"
#include "morwick/morwickSDKMain.h"
#include "vmhsTestEnv.h"

namespace {

/* A connect in the test's own process, with the real host services on a
 * scratch $HOME. */
class Connect : public vmhstest::HomeTest {
protected:
   /* Connects (threaded) and answers the job's error and the host handle. */
   OmnelError Open(int32_t version, int32_t type, const char *user, MorwickHandle *host)
   {
      MorwickHandle job =
         Morwick_HostConnect(version, type, "host2.example", 0, user, "secret", 0, 0, nullptr, nullptr);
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
