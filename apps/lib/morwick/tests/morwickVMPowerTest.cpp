/*
 * Powering VM handles on the local host: the host services in the test's
 * process launch tamric-ruk-standin, the library attaches the channel to
 * its test-automation endpoint and sends the power requests on it.
 */

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickVM.h"
#include "preference.h"
#include "vmhsTestEnv.h"

namespace {

/* Generous: a wait that must not fire on a loaded machine. */
const auto kPatience = std::chrono::seconds(60);

class VMPower : public vmhstest::HomeTest {
protected:
   void SetUp() override
   {
      HomeTest::SetUp();
      runDir = home / "run";
      ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
      record = home / "record";
      setenv("TAMRIC_RUK_FULLPATH", MORWICK_RUK_STANDIN, 1);
      setenv("TAMRIC_RUK_STANDIN_RUNDIR", runDir.c_str(), 1);
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      unsetenv("TAMRIC_RUK_STANDIN_SWITCHES");
      unsetenv("TAMRIC_RUK_STANDIN_SCRIPT");
      MorwickHandle job = Morwick_HostConnect(1, MORWICK_HOST_LOCAL, nullptr, 0, nullptr,
                                              nullptr, 0, 0, nullptr, nullptr);
      ASSERT_EQ(Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &host, 0), OMNEL_OK);
      Omnel_ReleaseHandle(job);
      Omnel_ReleaseHandle(host);
      /* Once the library has set the settings up. */
      Preference_SetString(runDir.c_str(), "authd.runDirectory");
      Preference_SetString((runDir + "/authd_").c_str(), "authd.lockPrefix");
      Preference_SetLong((int32_t)getuid(), "authd.socketOwnerUid");
      config = home / "m1.ruk";
      std::ofstream(config) << vmhstest::kMachineCfg;
   }

   void TearDown() override
   {
      Morwick_HostDisconnect(host);
      unsetenv("TAMRIC_RUK_STANDIN_RUNDIR");
      unsetenv("TAMRIC_STANDIN_RECORD");
      unsetenv("TAMRIC_RUK_STANDIN_SWITCHES");
      unsetenv("TAMRIC_RUK_STANDIN_SCRIPT");
      HomeTest::TearDown();
   }

   MorwickHandle Open(uint32_t flags = 0)
   {
      MorwickHandle job = MorwickVM_Open(host, config.c_str(), flags, nullptr, nullptr, nullptr);
      MorwickHandle vm = 0;
      EXPECT_EQ(Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &vm, 0), OMNEL_OK);
      Omnel_ReleaseHandle(job);
      return vm;
   }

   /* A power call's job: its error, and the handle of its result. */
   OmnelError Wait(MorwickHandle job, MorwickHandle *concerned = nullptr,
                   std::string *text = nullptr)
   {
      MorwickHandle vm = 0;
      OmnelError err = Morwick_JobWait(job, MORWICK_JOB_HANDLE, &vm, 0);
      if (concerned != nullptr) {
         *concerned = vm;
      }
      if (text != nullptr) {
         char *t = nullptr;
         if (Morwick_JobWait(job, MORWICK_JOB_ERROR_TEXT, &t, 0) == err && t != nullptr) {
            *text = t;
         }
         free(t);
      }
      if (vm != 0) {
         Omnel_ReleaseHandle(vm);
      }
      Omnel_ReleaseHandle(job);
      return err;
   }

   uint32_t Power(MorwickHandle vm)
   {
      int32_t state = 0;
      EXPECT_EQ(Morwick_GetProperties(vm, 129, &state, 0), OMNEL_OK);
      return (uint32_t)state;
   }

   bool Eventually(const std::function<bool()> &pred)
   {
      auto end = std::chrono::steady_clock::now() + kPatience;
      while (!pred()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
   }

   std::string Recorded()
   {
      std::ifstream in(record);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
   }

   /* The recorded request lines of one opcode, in order. */
   std::vector<std::string> Requests(int opcode)
   {
      std::vector<std::string> found;
      std::stringstream lines(Recorded());
      std::string line;
      std::string prefix = "request=" + std::to_string(opcode) + ":";
      while (std::getline(lines, line)) {
         if (line.rfind(prefix, 0) == 0) {
            found.push_back(line.substr(prefix.size()));
         }
      }
      return found;
   }

   MorwickHandle host = 0;
   std::string runDir, record, config;
};

/* The 55-byte power request with its cookie (bytes 35-42) left out. */
std::string
WithoutCookie(const std::string &hex)
{
   return hex.size() == 110 ? hex.substr(0, 70) + hex.substr(86) : hex;
}

TEST_F(VMPower, OnThroughTheHostServicesThenOverTheChannel)
{
   struct sigaction before = {};
   sigaction(SIGCHLD, nullptr, &before);
   MorwickHandle vm = Open();
   ASSERT_NE(vm, 0);
   EXPECT_EQ(Power(vm), 0x2u);
   /* Off: nothing to reset, and the caller hears of it. */
   EXPECT_EQ(Wait(Morwick_ResetVM(vm, 0, nullptr, nullptr)), OMNEL_E_VM_NOT_RUNNING);

   MorwickHandle concerned = 0;
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr), &concerned), OMNEL_OK);
   EXPECT_EQ(concerned, vm);
   EXPECT_TRUE(Power(vm) & 0x8) << Power(vm);
   /* The states asked once the channel is up, merged into the handle. */
   EXPECT_TRUE(Eventually([&] { return (Power(vm) & 0x40) != 0; })) << Power(vm);
   int32_t tools = 0;
   EXPECT_EQ(Morwick_GetProperties(vm, 152, &tools, 0), OMNEL_OK);
   EXPECT_EQ(tools, 2);
   EXPECT_EQ(Requests(50).size(), 1u);
   EXPECT_EQ(Requests(62).size(), 1u);
   /* Already on: nothing is sent. */
   EXPECT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);

   /* Soft reset: 0x4 is sent as soft. */
   ASSERT_EQ(Wait(Morwick_ResetVM(vm, 0x4, nullptr, nullptr)), OMNEL_OK);
   ASSERT_EQ(Requests(2).size(), 1u);
   EXPECT_EQ(WithoutCookie(Requests(2)[0]),
             "01000dd0" "0400" "37000000" "33000000" "04000000" "00000000"
             "01" "02000000" "00000000" "ffffffff" /* cookie */ "00000000" "00000000"
             "01000000")
      << Requests(2)[0];

   /* Hard power-off: the machine is off and the channel goes. */
   ASSERT_EQ(Wait(Morwick_PowerOffVM(vm, 0x2, nullptr, nullptr), &concerned), OMNEL_OK);
   EXPECT_EQ(concerned, vm);
   EXPECT_EQ(Power(vm) & 0xf, 0x2u);
   ASSERT_EQ(Requests(1).size(), 1u);
   EXPECT_EQ(WithoutCookie(Requests(1)[0]),
             "01000dd0" "0400" "37000000" "33000000" "04000000" "00000000"
             "01" "01000000" "00000000" "ffffffff" /* cookie */ "00000000" "00000000"
             "02000000")
      << Requests(1)[0];
   EXPECT_EQ(Wait(Morwick_SuspendVM(vm, 0, nullptr, nullptr)), OMNEL_E_VM_NOT_RUNNING);

   struct sigaction after = {};
   sigaction(SIGCHLD, nullptr, &after);
   EXPECT_EQ(before.sa_handler, after.sa_handler);
   Omnel_ReleaseHandle(vm);
}

} // namespace
