/*
 * Powering VM handles on the local host: the host services in the test's
 * process launch tamric-ruk-standin, the library attaches the channel to
 * its test-automation endpoint and sends the power requests on it.
 */

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickWorkingCopy.h"
#include "morwickMsg.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickUIHelper.h"
#include "morwick/morwickVM.h"
#include "morwick/morwickVMConnection.h"
#include "cnx.h"
#include "preference.h"
#include "unixSocket.h"
#include "vmhs.h"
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
      /* No log file: nothing here reads one. */
      MorwickHandle job = Morwick_HostConnect(1, MORWICK_HOST_LOCAL, nullptr, 0, nullptr,
                                              nullptr, MORWICK_OPTION_NO_LOG, 0, nullptr,
                                              nullptr);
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
         if (MorwickJob_GetResultStringAt(job, MORWICK_JOB_ERROR_TEXT, 0, &t) == OMNEL_OK &&
             t != nullptr) {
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
   /* Static: deliveries queued late may outlive the test body. */
   static int powerEvents;
   __atomic_store_n(&powerEvents, 0, __ATOMIC_SEQ_CST);
   ASSERT_EQ(Morwick_AddEventCallback(
                vm, OMNEL_EVENT_POWER_STATE_CHANGED,
                [](MorwickHandle, uint32_t, MorwickHandle, void *data) {
                   __atomic_add_fetch(static_cast<int *>(data), 1, __ATOMIC_SEQ_CST);
                },
                &powerEvents),
             OMNEL_OK);
   EXPECT_EQ(Wait(Morwick_ResetVM(vm, 0, nullptr, nullptr)), OMNEL_E_VM_NOT_RUNNING);
   MorwickHandles_WaitIdle();
   EXPECT_EQ(__atomic_load_n(&powerEvents, __ATOMIC_SEQ_CST), 1);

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
   /* Its reply ended the reset. */
   EXPECT_EQ(Power(vm) & 0x80, 0u) << Power(vm);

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

std::string
EntryOf(MorwickHandle vm)
{
   MorwickHandleState *h = Morwick_GetHandleState(vm, MORWICK_HANDLE_VM, nullptr);
   return h != nullptr && h->valuePath != nullptr ? h->valuePath : "";
}

/* Whether the VM's channel to its process is up, read under its lock. */
bool
ChannelOpen(MorwickHandle vm)
{
   MorwickHandleState *h = Morwick_GetHandleState(vm, MORWICK_HANDLE_VM, nullptr);
   if (h == nullptr) {
      return false;
   }
   MORWICK_LOCK(h);
   auto *rec = (MorwickVMRecord *)h->typeData;
   bool open = rec != nullptr && rec->channel != nullptr &&
               MorwickVMConnection_IsOpen(rec->channel);
   MORWICK_UNLOCK(h);
   return open;
}

TEST_F(VMPower, SuspendOverTheChannel)
{
   /* A question that waits for its answer sets 0x100, which the suspend
    * clears with the running bits. */
   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "questions", 1);
   struct {
      uint32_t options;
      const char *sentOptions;
      bool channelStays;
   } cases[] = {
      {0x2, "02000000", false}, /* hard: the channel goes with the reply */
      {0x1, "01000000", true},  /* soft */
   };
   size_t sent = 0;
   for (const auto &c : cases) {
      /* A machine of its own for each. */
      config = home / ("suspend" + std::to_string(c.options) + ".ruk");
      std::ofstream(config) << vmhstest::kMachineCfg;
      MorwickHandle vm = Open(0x200);
      ASSERT_NE(vm, 0);
      EXPECT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK) << c.options;
      EXPECT_TRUE(Eventually([&] { return (Power(vm) & 0x140) == 0x140; }))
         << c.options << " " << Power(vm);
      MorwickHandle concerned = 0;
      EXPECT_EQ(Wait(Morwick_SuspendVM(vm, c.options, nullptr, nullptr), &concerned), OMNEL_OK)
         << c.options;
      EXPECT_EQ(concerned, vm);
      std::vector<std::string> suspends = Requests(3);
      EXPECT_EQ(suspends.size(), ++sent) << c.options;
      if (!suspends.empty()) {
         EXPECT_EQ(WithoutCookie(suspends.back()),
                   std::string("01000dd0" "0400" "37000000" "33000000" "04000000" "00000000"
                               "01" "03000000" "00000000" "ffffffff" /* cookie */ "00000000"
                               "00000000") + c.sentOptions)
            << c.options;
      }
      uint32_t power = Power(vm);
      EXPECT_EQ(power & 0x1ff, 0x20u) << c.options << " " << power;
      EXPECT_EQ(ChannelOpen(vm), c.channelStays) << c.options;
      Omnel_ReleaseHandle(vm);
   }
}

struct Question {
   std::string id, messageId, choices;
   int32_t defaultChoice = -1;
};

std::vector<Question>
Questions(MorwickHandle vm)
{
   MorwickHandle *lists = nullptr;
   int32_t count = 0;
   std::vector<Question> out;
   if (Morwick_VMGetQuestions(vm, &lists, &count) != OMNEL_OK) {
      return out;
   }
   for (int32_t i = 0; i < count; i++) {
      Question q;
      char *id = nullptr, *messageId = nullptr, *choices = nullptr;
      EXPECT_EQ(Morwick_GetProperties(lists[i], 4009, &id, 4007, &messageId, 4008, &choices,
                                      4003, &q.defaultChoice, 0),
                OMNEL_OK);
      q.id = id != nullptr ? id : "";
      q.messageId = messageId != nullptr ? messageId : "";
      q.choices = choices != nullptr ? choices : "";
      free(id);
      free(messageId);
      free(choices);
      Omnel_ReleaseHandle(lists[i]);
      out.push_back(q);
   }
   free(lists);
   return out;
}

TEST_F(VMPower, QuestionsAreAnsweredWithTheirDefaultUnlessTheVMKeepsThem)
{
   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "questions", 1);
   MorwickHandle vm = Open();
   ASSERT_NE(vm, 0);
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);
   /* The notice and the question get their defaults at once; the one
    * answered elsewhere stays, and answering it here is refused. */
   ASSERT_TRUE(Eventually([&] {
      std::string r = Recorded();
      return r.find("input/choice/:0\n") != std::string::npos &&
             r.find("input/choice/:1\n") != std::string::npos && Questions(vm).size() == 1;
   })) << Recorded();
   std::string r = Recorded();
   EXPECT_NE(r.find("input/choice/:0\n"), std::string::npos) << r;
   EXPECT_NE(r.find("input/choice/:1\n"), std::string::npos) << r;
   std::vector<Question> left = Questions(vm);
   ASSERT_EQ(left.size(), 1u);
   EXPECT_EQ(left[0].messageId, "msg.custom");
   /* Its cancel choice is none of the listed ones: Cancel is added. */
   EXPECT_EQ(left[0].choices, "7\nSkip\n9\nStop\n5\nCancel\n");
   EXPECT_EQ(Morwick_VMAnswerQuestion(vm, left[0].id.c_str(), 7), (OmnelError)4005);
   EXPECT_EQ(Morwick_VMAnswerQuestion(vm, "no such question", 7), OMNEL_E_INVALID_ARG);

   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, WithFlag0x200EveryQuestionWaitsForItsAnswer)
{
   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "questions", 1);
   MorwickHandle vm = Open(0x200);
   ASSERT_NE(vm, 0);
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);
   ASSERT_TRUE(Eventually([&] { return Questions(vm).size() == 3; }));
   EXPECT_TRUE(Eventually([&] { return (Power(vm) & 0x100) != 0; })) << Power(vm);
   EXPECT_EQ(Recorded().find("answer="), std::string::npos);

   /* A second handle on the same entry (through another name of the file)
    * posts all three on open and answers none of them (the database was
    * handed to it). */
   std::string other = home / "m1-also.ruk";
   ASSERT_EQ(symlink(config.c_str(), other.c_str()), 0);
   MorwickHandle job = MorwickVM_Open(host, other.c_str(), 0x1 | 0x100, EntryOf(vm).c_str(),
                                      nullptr, nullptr);
   MorwickHandle second = 0;
   ASSERT_EQ(Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &second, 0), OMNEL_OK);
   Omnel_ReleaseHandle(job);
   ASSERT_NE(second, vm);
   std::vector<Question> seen = Questions(second);
   ASSERT_EQ(seen.size(), 3u);
   /* Newest first. */
   EXPECT_EQ(seen[2].messageId, "msg.notice");
   EXPECT_EQ(seen[2].choices, "0\nOk\n");
   EXPECT_EQ(seen[1].messageId, "msg.question");
   EXPECT_EQ(seen[1].choices, "0\nYes\n1\nNo\n");
   EXPECT_EQ(seen[1].defaultChoice, 1);
   EXPECT_TRUE(Power(second) & 0x100) << Power(second);
   Omnel_ReleaseHandle(second);

   std::vector<Question> all = Questions(vm);
   const Question &question = all[1];
   ASSERT_EQ(question.messageId, "msg.question");
   EXPECT_EQ(Morwick_VMAnswerQuestion(vm, question.id.c_str(), 0), OMNEL_OK);
   /* Answered here, it left the list. */
   EXPECT_EQ(Morwick_VMAnswerQuestion(vm, question.id.c_str(), 0), OMNEL_E_INVALID_ARG);
   EXPECT_TRUE(Eventually([&] {
      return Recorded().find("input/choice/:0\n") != std::string::npos;
   })) << Recorded();
   EXPECT_EQ(Questions(vm).size(), 2u);
   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, AMachineThatGoesEndsWhatWasAskedOfIt)
{
   /* Refused by the machine: the error as translated, with its text. */
   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "fail-power-on", 1);
   MorwickHandle vm = Open();
   std::string text;
   EXPECT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr), nullptr, &text), OMNEL_E_FAIL);
   EXPECT_NE(text.find("refused to power on"), std::string::npos) << text;
   EXPECT_EQ(Power(vm) & 0xf, 0x2u);
   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, APowerStateTheMachineCouldNotReachIsAFailureWithItsText)
{
   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "fail-power-state", 1);
   MorwickHandle vm = Open();
   std::string text;
   EXPECT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr), nullptr, &text), OMNEL_E_FAIL);
   EXPECT_NE(text.find("Operation failed to change the VM to the expected power state"),
             std::string::npos)
      << text;
   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, APeerClosingDuringAPowerOffGivesSuccess)
{
   setenv("TAMRIC_RUK_STANDIN_SCRIPT", "1=close", 1);
   MorwickHandle vm = Open();
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);
   ASSERT_TRUE(Eventually([&] { return Requests(62).size() == 1; }));
   EXPECT_EQ(Wait(Morwick_PowerOffVM(vm, 0x1, nullptr, nullptr)), OMNEL_OK);
   EXPECT_EQ(Power(vm) & 0xf, 0x2u);
   /* Nothing to talk to any more. */
   EXPECT_EQ(Wait(Morwick_ResetVM(vm, 0, nullptr, nullptr)), OMNEL_E_VM_NOT_RUNNING);
   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, ACrashEndsPendingOperationsAndTurnsTheMachineOff)
{
   setenv("TAMRIC_RUK_STANDIN_SWITCHES", "crash-attached", 1);
   setenv("TAMRIC_RUK_STANDIN_SCRIPT", "2=delay:60000", 1);
   MorwickHandle vm = Open();
   OmnelError on = Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr));
   /* The process goes right after its "done": before the host services
    * passed the power-on to it (their failure, 1), before the channel is
    * reached (3008), while the state request is pending on it (3006), or
    * after (0).  Which one is the process's timing; what follows is not. */
   EXPECT_TRUE(on == OMNEL_OK || on == OMNEL_E_FAIL || on == OMNEL_E_VM_NOT_RUNNING ||
               on == OMNEL_E_CANNOT_CONNECT_TO_VM)
      << on;
   EXPECT_TRUE(Eventually([&] { return (Power(vm) & 0x8) == 0; })) << Power(vm);
   EXPECT_EQ(Power(vm) & 0xf, 0x2u);
   EXPECT_EQ(Wait(Morwick_ResetVM(vm, 0, nullptr, nullptr)), OMNEL_E_VM_NOT_RUNNING);
   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, AProcessThatDiesUnderAPendingResetEndsItWith3006)
{
   /* The process records the reset and dies without answering it. */
   setenv("TAMRIC_RUK_STANDIN_SCRIPT", "2=crash", 1);
   MorwickHandle vm = Open();
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);
   ASSERT_TRUE(Eventually([&] { return Requests(62).size() == 1; }));
   EXPECT_EQ(Wait(Morwick_ResetVM(vm, 0x1, nullptr, nullptr)), OMNEL_E_VM_NOT_RUNNING);
   EXPECT_EQ(Requests(2).size(), 1u);
   EXPECT_TRUE(Eventually([&] { return (Power(vm) & 0xff) == 0x2; })) << Power(vm);
   EXPECT_FALSE(ChannelOpen(vm));
   Omnel_ReleaseHandle(vm);
}

void
StayActive(MorwickAsyncOp *)
{
}

TEST_F(VMPower, TheBusyProgressAdvancesTheActiveOperationsJob)
{
   /* Each reset is answered by the next value of a long operation's
    * progress, and stays active until the next reset ends it. */
   setenv("TAMRIC_RUK_STANDIN_SCRIPT", "2=busy:60,90,10,50,14,95,5", 1);
   MorwickHandle vm = Open();
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);
   ASSERT_TRUE(Eventually([&] { return Requests(62).size() == 1; }));
   /* A three-phase operation (39, as a snapshot's) comes before a reset
    * in the search. */
   MorwickAsyncOpQueue *queue = Morwick_GetGlobalState()->queue;
   MorwickHandle job = Morwick_CreateJobWithCallback(nullptr, nullptr);
   MorwickAsyncOp *op = Morwick_AllocAsyncOp(39, StayActive, MorwickAsyncOp_DefaultDone, queue,
                                             vm, job);
   /* Not the channel's: starting a reset leaves it. */
   op->flags |= MORWICK_OPF_NOT_CONNECTION_BOUND;
   Morwick_StartAsyncOp(op);
   ASSERT_TRUE(Eventually([&] {
      int32_t code = 39;
      return MorwickAsyncOps_FindActive(queue, vm, &code, 1) != nullptr;
   }));
   auto percent = [](MorwickHandle j) {
      int32_t p = -1;
      EXPECT_EQ(Morwick_JobGetProgress(j, &p), OMNEL_OK);
      return p;
   };
   /* Of 300: a fall from above 85 to 14 or less starts the next phase. */
   const int32_t shown[] = {
      20, /* 60 */
      30, /* 90 */
      36, /* 10: phase 1, 110 */
      50, /* 50: 150 */
      50, /* 14, with no fall from above 85: 114, below the highest shown */
      65, /* 95: 195 */
      68, /* 5: phase 2, 205 */
   };
   MorwickHandle reset = MORWICK_INVALID_HANDLE;
   for (size_t i = 0; i < sizeof shown / sizeof shown[0]; i++) {
      MorwickHandle next = Morwick_ResetVM(vm, 0x1, nullptr, nullptr);
      ASSERT_TRUE(Eventually([&] { return Requests(2).size() == i + 1; })) << i;
      if (reset != MORWICK_INVALID_HANDLE) {
         EXPECT_EQ(Wait(reset), OMNEL_E_VM_NOT_RUNNING) << i;
      }
      reset = next;
      EXPECT_TRUE(Eventually([&] { return percent(job) == shown[i]; }))
         << i << ": " << percent(job);
   }
   /* The reset's own job was left alone. */
   EXPECT_EQ(percent(reset), 0);
   Morwick_AsyncOpFinish(OMNEL_OK, op);
   EXPECT_EQ(Wait(job), OMNEL_OK);
   /* A power-off ends the last reset (which holds the VM until then). */
   EXPECT_EQ(Wait(Morwick_PowerOffVM(vm, 0x2, nullptr, nullptr)), OMNEL_OK);
   EXPECT_EQ(Wait(reset), OMNEL_E_VM_NOT_RUNNING);
   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, OptionsChosenFromTheMachinesSettings)
{
   /* A file without the entry reads its reset type as "soft"; "default"
    * leaves the choice to the tool scripts. */
   std::ofstream(config) << vmhstest::kMachineCfg << "powerType.reset = \"default\"\n";
   MorwickHandle vm = Open();
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);
   ASSERT_TRUE(Eventually([&] { return Requests(62).size() == 1; }));
   struct {
      uint32_t given;
      uint32_t sent;
   } cases[] = {
      {0x4, 0x1},         /* try soft: soft */
      {0x3, 0x3},         /* both stay; no setting is read */
      {0x13, 0x3},        /* soft or hard given: the settings are not asked */
      {0x10, 0x12},       /* tool scripts off: hard */
      {0x20, 0x32},       /* no power type set: the tool scripts decide */
      {0x8, 0x8},
   };
   size_t sent = 0;
   for (const auto &c : cases) {
      ASSERT_EQ(Wait(Morwick_ResetVM(vm, c.given, nullptr, nullptr)), OMNEL_OK) << c.given;
      std::vector<std::string> resets = Requests(2);
      ASSERT_EQ(resets.size(), ++sent);
      const std::string &hex = resets.back();
      char want[9];
      snprintf(want, sizeof want, "%02x%02x%02x%02x", c.sent & 0xff, (c.sent >> 8) & 0xff,
               (c.sent >> 16) & 0xff, c.sent >> 24);
      EXPECT_EQ(hex.substr(hex.size() - 8), want) << c.given;
   }
   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, WithTheGuiTheChannelIsTriedUntilTheMachineIsUp)
{
   setenv("TAMRIC_BINDIR", MORWICK_GUI_BINDIR, 1);
   MorwickHandle vm = Open();
   ASSERT_NE(vm, 0);
   struct sigaction before = {};
   sigaction(SIGCHLD, nullptr, &before);
   MorwickHandle job = Morwick_PowerOnVM(vm, 0x200, 0, nullptr, nullptr);
   /* The program starts and records what it was given. */
   ASSERT_TRUE(Eventually([&] { return Recorded().find("gui=1") != std::string::npos; }));
   std::string r = Recorded();
   EXPECT_NE(r.find("argv[0]=" MORWICK_GUI_BINDIR "/tamric\nargv[1]=-q\nargv[2]=-x\nargv[3]=" +
                    config + "\n"),
             std::string::npos)
      << r;
   bool done = true;
   ASSERT_EQ(Morwick_JobIsDone(job, &done), OMNEL_OK);
   EXPECT_FALSE(done);
   /* The machine comes up some other way; the channel reaches it then. */
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(Morwick_GetGlobalState()->db, &ctx), VMDB_S_OK);
   EXPECT_NE(vmhstest::IssueCmd(ctx, EntryOf(vm), "powerOn", {}), "");
   Vmdb_FreeCtx(ctx);
   MorwickHandle concerned = 0;
   EXPECT_EQ(Wait(job, &concerned), OMNEL_OK);
   EXPECT_EQ(concerned, vm);
   /* The state follows what the machine publishes, which may still be
    * its first "poweredOff" when the channel is already up. */
   EXPECT_TRUE(Eventually([&] { return (Power(vm) & 0x8) != 0; })) << Power(vm);
   EXPECT_EQ(Requests(50).size(), 1u);
   struct sigaction after = {};
   sigaction(SIGCHLD, nullptr, &after);
   EXPECT_EQ(before.sa_handler, after.sa_handler);
   unsetenv("TAMRIC_BINDIR");
   Omnel_ReleaseHandle(vm);
}

std::string
FileText(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

TEST_F(VMPower, ARunningMachineIsEditedThroughItsProcess)
{
   MorwickHandle vm = Open();
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);
   MorwickHandle copy = 0;
   ASSERT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &copy), OMNEL_OK);
   ASSERT_EQ(Morwick_SetProperties(copy, 108, "running", 101, 2, 0), OMNEL_OK);
   MorwickHandle job = Morwick_CommitWorkingCopy(copy, nullptr, nullptr);
   EXPECT_EQ(Morwick_JobWait(job, 0), OMNEL_OK);
   Omnel_ReleaseHandle(job);
   std::string text = FileText(config);
   EXPECT_NE(text.find("displayName = \"running\""), std::string::npos) << text;
   EXPECT_NE(text.find("numvcpus = \"2\""), std::string::npos) << text;
   EXPECT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);
   EXPECT_EQ(Morwick_SaveHandle(vm), OMNEL_OK);
   /* A copy made after that commit is current. */
   ASSERT_EQ(Morwick_CreateWorkingCopy(vm, 0, 0, &copy), OMNEL_OK);
   ASSERT_EQ(Morwick_SetProperties(copy, 108, "again", 0), OMNEL_OK);
   job = Morwick_CommitWorkingCopy(copy, nullptr, nullptr);
   EXPECT_EQ(Morwick_JobWait(job, 0), OMNEL_OK);
   Omnel_ReleaseHandle(job);
   EXPECT_EQ(Morwick_CloseWorkingCopy(copy), OMNEL_OK);
   Omnel_ReleaseHandle(copy);

   /* Another handle on the running machine's entry reaches it too (its
    * extended file already there). */
   std::string other = home / "m1-also.ruk";
   ASSERT_EQ(symlink(config.c_str(), other.c_str()), 0);
   std::ofstream(home / "m1-also.rukf") << FileText(home / "m1.rukf");
   job = MorwickVM_Open(host, other.c_str(), 0x1, EntryOf(vm).c_str(), nullptr, nullptr);
   MorwickHandle second = 0;
   ASSERT_EQ(Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &second, 0), OMNEL_OK);
   Omnel_ReleaseHandle(job);
   EXPECT_TRUE(Power(second) & 0x8) << Power(second);
   EXPECT_EQ(Requests(50).size(), 2u);
   EXPECT_TRUE(Eventually([&] { return (Power(second) & 0x40) != 0; })) << Power(second);
   Omnel_ReleaseHandle(second);
   Omnel_ReleaseHandle(vm);
}

void
SentAndForgotten(MorwickAsyncOp *op)
{
   MorwickGuest_SendRequest(op);
}

TEST_F(VMPower, RequestsOnTheChannelEndAsTheProcessAnswers)
{
   setenv("TAMRIC_RUK_STANDIN_SCRIPT",
          "70=error:3000;71=progress;72=badheader;73=delay:100;74=body:abc;75=oversize", 1);
   MorwickHandle vm = Open();
   ASSERT_EQ(Wait(Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr)), OMNEL_OK);
   ASSERT_TRUE(Eventually([&] { return Requests(62).size() == 1; }));
   auto send = [&](uint32_t opcode) {
      MorwickHandle job = 0;
      EXPECT_EQ(Morwick_CreateJob(&job), OMNEL_OK);
      MorwickAsyncOp *op =
         Morwick_AllocAsyncOp((int32_t)opcode, SentAndForgotten, MorwickAsyncOp_DefaultDone,
                              Morwick_GetGlobalState()->queue, vm, job);
      op->request = MorwickMsg_AllocRequest(MORWICK_MSG_HEADER_SIZE, opcode, 0, 0);
      Morwick_StartAsyncOp(op);
      OmnelError err = Morwick_JobWait(job, 0);
      Omnel_ReleaseHandle(job);
      return err;
   };
   const struct {
      uint32_t opcode;
      OmnelError result;
   } cases[] = {
      {70, 3000},                     /* the process's error */
      {71, OMNEL_E_NOT_SUPPORTED},    /* progress first, then the answer */
      {72, OMNEL_E_NOT_SUPPORTED},    /* a corrupt header skipped; the next read */
      {73, OMNEL_E_NOT_SUPPORTED},    /* late */
      {74, OMNEL_OK},                 /* with a body */
      {76, OMNEL_E_NOT_SUPPORTED},    /* unknown to the process */
      {75, OMNEL_E_VM_NOT_RUNNING},   /* an oversized header: the channel goes */
      {76, OMNEL_E_CANNOT_CONNECT_TO_VM}, /* and nothing is sent any more */
   };
   for (const auto &c : cases) {
      EXPECT_EQ(send(c.opcode), c.result) << c.opcode;
   }
   EXPECT_EQ(Requests(76).size(), 1u);
   EXPECT_EQ(Power(vm) & 0xf, 0x2u);
   Omnel_ReleaseHandle(vm);
}

TEST_F(VMPower, CreatingAMachineWaitsForTheHostAgent)
{
   MorwickHandle job = Morwick_CreateVM(host, config.c_str(), 0, 0, nullptr, nullptr);
   EXPECT_EQ(Morwick_JobWait(job, 0), OMNEL_E_NOT_SUPPORTED);
   Omnel_ReleaseHandle(job);
}

/* A machine process that runs here, started by someone other than this
 * library's host services: open flag 0x10 reaches its own database through
 * the local authentication service and mounts it under the VM's entry. */
TEST_F(VMPower, DirectMountReadsTheRunningProcesssOwnTree)
{
   const std::string authdRecord = home / "authd-record";
   setenv("AUTHD_STANDIN_RUN_DIR", runDir.c_str(), 1);
   setenv("AUTHD_STANDIN_RECORD", authdRecord.c_str(), 1);
   Cnx_SetAuthdPath(MORWICK_AUTHD_STANDIN);
   char vmRoot[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_GetVMKey(Morwick_GetGlobalState()->hostServices, config.c_str(), vmRoot),
             VMDB_S_OK);
   std::string root = vmRoot;
   std::string key = root.substr(strlen("/vm/#"), root.size() - strlen("/vm/#") - 1);
   /* The process with a display ("-G"): its tree says so, the file's does not. */
   const std::string sock = home / "host-pipe";
   std::string pipeArg = "pipe=" + sock + ";vm=" + key;
   const char *argv[] = {MORWICK_RUK_STANDIN, "-G", "-@", pipeArg.c_str(), config.c_str(),
                         nullptr};
   pid_t pid = -1;
   ASSERT_EQ(posix_spawn(&pid, MORWICK_RUK_STANDIN, nullptr, nullptr,
                         const_cast<char *const *>(argv), environ),
             0);
   /* Its host is a connection kept open: the process lives as long. */
   int host = -1;
   ASSERT_TRUE(Eventually([&] {
      if (host < 0) {
         host = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      }
      if (UnixSocket_Connect(host, sock.c_str()) == 0) {
         return true;
      }
      close(host);
      host = -1;
      return false;
   }));
   ASSERT_TRUE(Eventually([&] {
      return MorwickTestAutomation_IsListening(0, config.c_str());
   }));

   MorwickHandle vm = Open(MORWICK_VM_OPEN_DIRECT_MOUNT);
   ASSERT_NE(vm, 0);
   VmdbCtx *ctx = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(Morwick_GetGlobalState()->db, &ctx), VMDB_S_OK);
   EXPECT_EQ(vmhstest::Get(ctx, root + "rukMounted"), "1");
   EXPECT_EQ(vmhstest::Get(ctx, root + "duz/present"), "1");
   EXPECT_EQ(vmhstest::Get(ctx, root + "ruk/execState/val"), "poweredOff");
   Vmdb_FreeCtx(ctx);
   EXPECT_NE(Recorded().find("ruk-vmdb=published"), std::string::npos) << Recorded();
   std::ifstream in(authdRecord);
   std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_NE(seen.find("CONNECT " + config + " ruk-vmdb"), std::string::npos) << seen;
   Omnel_ReleaseHandle(vm);

   /* Without a service to reach, the open goes on over the host services'
    * tree: only the direct mount fails. */
   Cnx_SetAuthdPath((home / "no-authd").c_str());
   vm = Open(MORWICK_VM_OPEN_DIRECT_MOUNT);
   ASSERT_NE(vm, 0);
   ASSERT_EQ(Vmdb_AllocCtx(Morwick_GetGlobalState()->db, &ctx), VMDB_S_OK);
   EXPECT_NE(vmhstest::Get(ctx, root + "duz/present"), "1");
   EXPECT_EQ(vmhstest::Get(ctx, root + "ruk/execState/val"), "poweredOff");
   Vmdb_FreeCtx(ctx);
   Omnel_ReleaseHandle(vm);

   Cnx_SetAuthdPath(nullptr);
   unsetenv("AUTHD_STANDIN_RUN_DIR");
   unsetenv("AUTHD_STANDIN_RECORD");
   close(host);
   int status = 0;
   EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

} // namespace
