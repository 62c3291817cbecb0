/*
 * Movie capture through the machine object on a running machine
 * stand-in: the "beginRecording" inputs, the recording's status followed
 * to its end, and a power operation that stops a running capture first.
 * The display's side (the command's answer, the recording's status) is
 * written by the test through the process's control channel.
 */

#include <algorithm>

#include "cui/vmMovie.h"
#include "vmRunningFixture.h"

namespace {

using vmtest::Heard;
using vmtest::SignalLog;

const char kIndex[] = "#r1";

class VMMovieTest : public vmtest::RunningVMTest {
protected:
   /* The one display command of `op` the console wrote and has not seen
    * answered, as its element below "duz/cmd/". */
   std::string PendingCmd(const std::string &op)
   {
      std::string found;
      RunUntil([&] {
         for (auto &e : vmtest::DumpArray(control, root + "duz/cmd/")) {
            if (e.second["op"] == op && e.second["status"].empty()) {
               found = e.first;
            }
         }
         return !found.empty();
      });
      return found;
   }
   /* A movie recording on the display, as the console's views start it.
    * The command's element is the console's own ("##"): its answer is
    * written blind, the status last, as the display writes it. */
   cui::Movie *StartRecording(Heard &begun)
   {
      vm->CreateMovie(home / "alpha Movie.avi", cui::Movie::Medium, true);
      cui::Movie *movie = vm->GetMovie();
      movie->BeginRecording(begun.Error());
      std::string cmd = PendingCmd("beginRecording");
      EXPECT_FALSE(cmd.empty());
      EXPECT_TRUE(Write(std::string("duz/recordings/") + kIndex + "/status", "recording"));
      EXPECT_TRUE(WriteUnheard("duz/cmd/" + cmd + "op/beginRecording/out/index", kIndex));
      EXPECT_TRUE(WriteUnheard("duz/cmd/" + cmd + "status", "done"));
      EXPECT_TRUE(RunUntil([&] { return movie->GetState() == cui::Movie::Recording; }));
      return movie;
   }
   /* The power commands the console sent, in order. */
   static std::vector<std::string> Ops(const cuitest::CmdRecorder &rec)
   {
      std::vector<std::string> ops;
      for (const cuitest::Recorded &r : rec.recorded) {
         if (r.kind == "cmd") {
            ops.push_back(r.op);
         }
      }
      return ops;
   }
};

TEST_F(VMMovieTest, ARecordingIsFollowedFromItsIndexToItsEnd)
{
   ASSERT_TRUE(PowerOn());
   cuitest::CmdRecorder rec(appCtx());
   SignalLog log;
   log.Watch(vm.get());
   ASSERT_TRUE(RunUntil([&] { return vm->CanStartMovie(); }));
   const int before = log.Count("stateChanged");
   vm->CreateMovie(home / "alpha Movie.avi", cui::Movie::Medium, false);
   cui::Movie *movie = vm->GetMovie();
   ASSERT_NE(nullptr, movie);
   EXPECT_EQ(before + 1, log.Count("stateChanged"));
   EXPECT_FALSE(vm->CanStartMovie());
   EXPECT_FALSE(vm->CanStopMovie());
   EXPECT_EQ(cui::Movie::Unknown, movie->GetState());

   /* Nothing to end before the display named the recording. */
   Heard early;
   movie->EndRecording(early.Error());
   EXPECT_EQ(1, early.errors);
   EXPECT_FALSE(early.cancelled);

   std::vector<std::string> heard;
   movie->stateChanged.connect([&] { heard.push_back("stateChanged"); });
   movie->stopped.connect([&] { heard.push_back("stopped"); });
   Heard begun;
   movie->BeginRecording(begun.Error());
   const std::string cmd = PendingCmd("beginRecording");
   ASSERT_FALSE(cmd.empty());
   ASSERT_TRUE(RunUntil([&] { return !rec.recorded.empty(); }));
   std::vector<std::pair<std::string, std::string>> inputs = rec.recorded[0].inputs;
   std::sort(inputs.begin(), inputs.end());
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"encodeEmptyFrames", "0"},
                {"filename", home / "alpha Movie.avi"},
                {"quality", "medium"}}),
             inputs);
   EXPECT_EQ(root + "duz/", rec.recorded[0].area);
   EXPECT_EQ(cui::Movie::Unknown, movie->GetState());

   ASSERT_TRUE(Write(std::string("duz/recordings/") + kIndex + "/status", "recording"));
   ASSERT_TRUE(WriteUnheard("duz/cmd/" + cmd + "op/beginRecording/out/index", kIndex));
   ASSERT_TRUE(WriteUnheard("duz/cmd/" + cmd + "status", "done"));
   ASSERT_TRUE(RunUntil([&] { return !heard.empty(); }));
   EXPECT_EQ(cui::Movie::Recording, movie->GetState());
   EXPECT_TRUE(vm->CanStopMovie());
   EXPECT_FALSE(begun.Any());

   ASSERT_TRUE(Write(std::string("duz/recordings/") + kIndex + "/status", "stopped"));
   ASSERT_TRUE(RunUntil([&] { return vm->GetMovie() == nullptr; }));
   EXPECT_EQ((std::vector<std::string>{"stateChanged", "stateChanged", "stopped"}), heard);
   EXPECT_TRUE(vm->CanStartMovie());
   EXPECT_FALSE(vm->CanStopMovie());
}

TEST_F(VMMovieTest, OnlyAPoweredOnMachineRecords)
{
   cuitest::CmdRecorder rec(appCtx());
   vm->CreateMovie(home / "alpha Movie.avi", cui::Movie::Low, true);
   Heard h;
   vm->GetMovie()->BeginRecording(h.Error());
   EXPECT_EQ(1, h.errors);
   EXPECT_FALSE(h.cancelled);
   EXPECT_EQ("The virtual machine must be powered on to capture a movie", h.text);
   ASSERT_TRUE(Settle());
   EXPECT_TRUE(rec.recorded.empty());

   /* Dropping the movie destroys it and tells the views once. */
   SignalLog log;
   log.Watch(vm.get());
   vm->SetMovie(nullptr);
   EXPECT_EQ(nullptr, vm->GetMovie());
   EXPECT_EQ(1, log.Count("stateChanged"));
}

/* The question names the capture; the capture ends before the power
 * command goes out. */
TEST_F(VMMovieTest, APowerOperationStopsTheRunningCaptureFirst)
{
   ASSERT_TRUE(PowerOn());
   const struct {
      cui::VM::PowerOp op;
      const char *question;
      const char *command;
   } cases[] = {
      {cui::VM::Reset,
       "Are you sure that you want to restart the guest operating system and stop the current "
       "movie capture?",
       "reset"},
      {cui::VM::PowerOff,
       "Stop the movie capture and power off the virtual machine \"alice's machine\"?",
       "powerOff"},
   };
   for (const auto &c : cases) {
      Heard begun;
      StartRecording(begun);
      cuitest::CmdRecorder rec(appCtx());
      Heard power;
      vm->SetPowerState(c.op, cui::VM::Hard, power.Error(), power.Done());
      ASSERT_NE(nullptr, dlgs.Last()) << c.command;
      EXPECT_EQ(c.question, dlgs.created.back().text);
      dlgs.Press(dlgs.Last(), 0);
      ASSERT_FALSE(PendingCmd("endRecording").empty()) << c.command;
      ASSERT_TRUE(Settle());
      EXPECT_EQ((std::vector<std::string>{"endRecording"}), Ops(rec)) << c.command;
      EXPECT_EQ((decltype(rec.recorded[0].inputs){{"index", kIndex}}), rec.recorded[0].inputs);
      EXPECT_FALSE(power.Any());

      ASSERT_TRUE(Write(std::string("duz/recordings/") + kIndex + "/status", "stopped"));
      ASSERT_TRUE(Wait(power)) << c.command;
      EXPECT_EQ(1, power.done) << power.text;
      EXPECT_EQ((std::vector<std::string>{"endRecording", c.command}), Ops(rec));
      EXPECT_EQ(nullptr, vm->GetMovie());
      ASSERT_TRUE(RunUntil([&] {
         return vm->GetExecState() == (c.op == cui::VM::Reset ? cui::VM::PoweredOn
                                                                : cui::VM::PoweredOff);
      }));
      if (c.op == cui::VM::PowerOff) {
         break;
      }
   }
}

TEST_F(VMMovieTest, AHiddenPowerOffQuestionIsStillAskedWhileACaptureRuns)
{
   /* The user hid the power-off question. */
   Heard on;
   vm->RunPowerCommand(cui::VM::PowerOn, cui::VM::Hard, on.Error(), on.Done());
   ASSERT_TRUE(Wait(on));
   ASSERT_TRUE(RunUntil([&] { return vm->GetExecState() == cui::VM::PoweredOn; }));
   Heard off;
   vm->SetPowerState(cui::VM::PowerOff, cui::VM::Hard, off.Error(), off.Done());
   ASSERT_NE(nullptr, dlgs.Last());
   dlgs.Press(dlgs.Last(), 0, true);
   ASSERT_TRUE(Wait(off));
   ASSERT_TRUE(RunUntil([&] { return vm->GetExecState() == cui::VM::PoweredOff; }));
   Heard again;
   vm->RunPowerCommand(cui::VM::PowerOn, cui::VM::Hard, again.Error(), again.Done());
   ASSERT_TRUE(Wait(again));
   ASSERT_TRUE(RunUntil([&] { return vm->GetExecState() == cui::VM::PoweredOn; }));

   Heard begun;
   StartRecording(begun);
   const size_t asked = dlgs.created.size();
   Heard power;
   vm->SetPowerState(cui::VM::PowerOff, cui::VM::Hard, power.Error(), power.Done());
   ASSERT_EQ(asked + 1, dlgs.created.size());
   EXPECT_EQ("Stop the movie capture and power off the virtual machine \"alice's machine\"?",
             dlgs.created.back().text);
   /* Declined: the capture goes on. */
   dlgs.Press(dlgs.Last(), 1);
   ASSERT_TRUE(Wait(power));
   EXPECT_TRUE(power.cancelled);
   EXPECT_NE(nullptr, vm->GetMovie());
}

} // namespace
