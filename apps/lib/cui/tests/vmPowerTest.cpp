/*
 * Power through the machine object on a running machine stand-in: the
 * command and option sent for each operation and mode, the states that
 * follow the machine through on, off, suspend, resume and reset, the
 * confirmations (reset, power off, other users, one question at a time),
 * a team member's cleared start-up options, the operation states while a
 * change is pending, the display's release while dialogs are open, and
 * the power tooltips.
 */

#include <stdlib.h>

#include "cui/powerTooltips.h"
#include "vmFixture.h"

namespace {

using vmtest::Heard;
using vmtest::VMTest;

/* Only the power commands of the recorder, as (operation, option). */
std::vector<std::pair<std::string, std::string>>
PowerCmds(const cuitest::CmdRecorder &rec)
{
   std::vector<std::pair<std::string, std::string>> out;
   for (const cuitest::Recorded &r : rec.recorded) {
      // Clearing a team member's start-up options is recorded as a "cmd" too, so it is dropped
      // here. The first input is taken as the option whatever its name, and a command without
      // inputs gives an empty option.
      if (r.kind == "cmd" && r.op != "setCfgState") {
         out.emplace_back(r.op, r.inputs.empty() ? "" : r.inputs[0].second);
      }
   }
   return out;
}

// Each test gets a new machine object whose questions go to the fixture's fake dialogs. The tests
// read dlgs.created to see what was asked and use Press() to answer.
class VMPowerTest : public VMTest {
protected:
   std::unique_ptr<cui::VM> vm;

   void SetUp() override
   {
      VMTest::SetUp();
      vm = NewVM();
      vm->SetDlgMgr(&dlgs);
   }
   void TearDown() override
   {
      // The object must go while the base fixture is still up. Left to the member's destructor, it
      // would outlive VMTest::TearDown().
      vm.reset();
      VMTest::TearDown();
   }

   /* One operation through SetPowerState, answering a question with `press`
    * when one comes; what its slots heard. */
   Heard Power(cui::VM::PowerOp op, cui::VM::PowerMode mode = cui::VM::Hard, int press = 0)
   {
      Heard h;
      // The count taken before the call tells a new question from those of earlier operations,
      // whose entries stay in dlgs.created.
      size_t asked = dlgs.created.size();
      vm->SetPowerState(op, mode, h.Error(), h.Done());
      // The wait ends on a result or on a new question, whichever comes first. `press` is an index
      // into the question's choices, so for {"OK", "Cancel"} 0 accepts and 1 declines. Only one
      // question is answered: an operation that asks a second one has to be driven by hand, as the
      // test with two users does.
      RunUntil([&] { return h.Any() || dlgs.created.size() > asked; });
      if (!h.Any() && dlgs.Last() != nullptr) {
         dlgs.Press(dlgs.Last(), press);
      }
      EXPECT_TRUE(Wait(h)) << "operation " << op;
      return h;
   }
   bool ReachState(cui::VM::ExecState state)
   {
      // The state alone is not enough: it may already be right, as after a reset, while the
      // operation is still pending. Both conditions must hold in the same pass, so that the checks
      // that follow see settled operation states.
      return RunUntil([&] { return vm->GetExecState() == state && !vm->IsOpPending(4); });
   }
};

// Uses RunPowerCommand(), which sends without asking, so neither the reset nor the power off opens
// a dialog. Wait() also returns for an error, so the loop tests what is sent and not whether the
// machine accepts it.
TEST_F(VMPowerTest, EachOperationAndModeSendsItsCommandAndOption)
{
   /* A change keeps the settings it does not carry: each is named. */
   ASSERT_TRUE(ChangeCfg({{"powerType/powerOff", "soft"},
                          {"powerType/suspend", "default"},
                          {"powerType/reset", "default"}}));
   cuitest::CmdRecorder rec(appCtx());
   // Hard and Soft are sent as they are. Default takes the configured type, where "default" counts
   // as hard, and Other takes the opposite of that. With powerOff configured "soft", Default sends
   // "soft" and Other "hard"; with suspend configured "default", the two send "hard" and "soft".
   const struct {
      cui::VM::PowerOp op;
      cui::VM::PowerMode mode;
      const char *command;
      const char *option;
   } cases[] = {
      {cui::VM::Suspend, cui::VM::Hard, "suspend", "hard"},
      {cui::VM::Suspend, cui::VM::Soft, "suspend", "soft"},
      {cui::VM::Suspend, cui::VM::Default, "suspend", "hard"},   // configured "default"
      {cui::VM::Suspend, cui::VM::Other, "suspend", "soft"},
      {cui::VM::PowerOff, cui::VM::Default, "powerOff", "soft"},   // configured "soft"
      {cui::VM::PowerOff, cui::VM::Other, "powerOff", "hard"},
      {cui::VM::Reset, cui::VM::Default, "reset", "hard"},
      {cui::VM::Resume, cui::VM::Hard, "resume", "hard"},
   };
   std::vector<std::pair<std::string, std::string>> expected;
   for (const auto &c : cases) {
      Heard h;
      vm->RunPowerCommand(c.op, c.mode, h.Error(), h.Done());
      ASSERT_TRUE(Wait(h)) << c.command;
      expected.emplace_back(c.command, c.option);
   }
   // Comparing the whole lists also catches a command that is extra, missing or out of order.
   EXPECT_EQ(expected, PowerCmds(rec));

   /* Mode 4 is refused before anything is asked or sent. */
   Heard bad;
   vm->SetPowerState(cui::VM::PowerOff, cui::VM::InvalidMode, bad.Error(),
                     bad.Done());
   // The refusal is checked without running the main loop, so the error slot has to be called
   // inside SetPowerState() itself.
   EXPECT_EQ(1, bad.errors);
   EXPECT_FALSE(bad.cancelled);
   EXPECT_EQ(expected.size(), PowerCmds(rec).size());
   // Covers the loop above as well: no command sent through RunPowerCommand() opened a question.
   EXPECT_TRUE(dlgs.created.empty());
}

// Walks one machine through a full cycle, each step starting from the state the last one left.
// Done marks the operation whose result the machine is already in, Available one that can be
// started now, and Unavailable one that makes no sense in this state.
TEST_F(VMPowerTest, TheStatesFollowTheMachineThroughEachOperation)
{
   cuitest::CmdRecorder rec(appCtx());
   int activeChanges = 0;
   vm->activeChanged.connect([&] { activeChanges++; });

   EXPECT_EQ(1, Power(cui::VM::PowerOn).done);
   ASSERT_TRUE(ReachState(cui::VM::PoweredOn));
   EXPECT_EQ(cui::VM::Done, vm->GetPowerOnState());
   EXPECT_EQ(cui::VM::Available, vm->GetPowerOffState());
   EXPECT_EQ(cui::VM::Available, vm->GetSuspendState());
   EXPECT_TRUE(vm->IsActive());
   EXPECT_TRUE(vm->CanReset());
   EXPECT_TRUE(vm->CanShowConnectedUsers());

   EXPECT_EQ(1, Power(cui::VM::Suspend).done);
   ASSERT_TRUE(ReachState(cui::VM::Suspended));
   EXPECT_EQ(cui::VM::Available, vm->GetPowerOnState());
   EXPECT_EQ(cui::VM::Unavailable, vm->GetPowerOffState());
   EXPECT_EQ(cui::VM::Done, vm->GetSuspendState());
   EXPECT_FALSE(vm->IsActive());
   EXPECT_FALSE(vm->CanReset());

   /* Powering on a suspended machine resumes it. */
   EXPECT_EQ(1, Power(cui::VM::PowerOn).done);
   ASSERT_TRUE(ReachState(cui::VM::PoweredOn));

   const size_t asked = dlgs.created.size();
   EXPECT_EQ(1, Power(cui::VM::Reset).done);
   // Power() has already answered the question with "OK". The entry in dlgs.created outlives the
   // dialog, so its text and choices can still be read.
   ASSERT_EQ(asked + 1, dlgs.created.size());
   EXPECT_EQ("squestion", dlgs.created.back().kind);
   EXPECT_EQ("Are you sure that you want to restart the guest operating system?",
             dlgs.created.back().text);
   EXPECT_EQ((std::vector<std::string>{"OK", "Cancel"}), dlgs.created.back().choices);
   ASSERT_TRUE(ReachState(cui::VM::PoweredOn));

   EXPECT_EQ(1, Power(cui::VM::PowerOff).done);
   EXPECT_NE(std::string::npos, dlgs.created.back().text.find(
                                   "power off the virtual machine \"alice's machine\"?"));
   ASSERT_TRUE(ReachState(cui::VM::PoweredOff));
   EXPECT_EQ(cui::VM::Done, vm->GetPowerOffState());
   EXPECT_FALSE(vm->IsActive());

   // The second PowerOn appears as "resume" because the machine was suspended. The options are all
   // "hard" because Power() uses that mode unless told otherwise.
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"powerOn", "hard"},
                                                               {"suspend", "hard"},
                                                               {"resume", "hard"},
                                                               {"reset", "hard"},
                                                               {"powerOff", "hard"}}),
             PowerCmds(rec));
   // On, suspend, resume and off each flip IsActive() once, which makes four; the reset leaves the
   // machine active and adds none.
   EXPECT_EQ(4, activeChanges);
}

// The question opened for `second` stays open through several steps and leads on to the one about
// users, so the order of the blocks matters. The recorder runs from before the first question to
// the end, which lets the last check prove that none of the earlier attempts sent a command.
TEST_F(VMPowerTest, QuestionsAskedDeclinedSkippedAndReplaced)
{
   ASSERT_EQ(1, Power(cui::VM::PowerOn).done);
   ASSERT_TRUE(ReachState(cui::VM::PoweredOn));
   cuitest::CmdRecorder rec(appCtx());

   /* Cancel sends nothing and reports a cancellation. */
   Heard declined = Power(cui::VM::Reset, cui::VM::Hard, 1);
   // A declined question comes back through the error slot; only the cancelled flag tells it from
   // a real failure.
   EXPECT_EQ(1, declined.errors);
   EXPECT_TRUE(declined.cancelled);
   EXPECT_EQ("Operation cancelled.", declined.text);

   /* A second question withdraws the first; only the second can send. */
   Heard first, second;
   vm->SetPowerState(cui::VM::Reset, cui::VM::Hard, first.Error(), first.Done());
   cuitest::FakeDlg *firstDlg = dlgs.Last();
   vm->SetPowerState(cui::VM::PowerOff, cui::VM::Hard, second.Error(), second.Done());
   // The entry before the last belongs to the first question, and its dlg is null once the dialog
   // is gone. Nothing runs the main loop in between, so the second SetPowerState() must withdraw
   // it before returning.
   EXPECT_EQ(nullptr, dlgs.created[dlgs.created.size() - 2].dlg);
   EXPECT_EQ(1, first.errors);
   EXPECT_TRUE(first.cancelled);
   EXPECT_NE(firstDlg, dlgs.Last());

   /* Two users are asked about; the list names each. */
   ASSERT_TRUE(Write("ruk/connections/#1/username", "alice"));
   ASSERT_TRUE(Write("ruk/connections/#1/ipAddress", "10.0.0.1"));
   // The local display's owner counts as a user next to the remote connection: one connection plus
   // the local user gives the 2 in the question.
   ASSERT_TRUE(Write("ruk/localDuzOwner", "1"));
   dlgs.Press(dlgs.Last(), 0, true);   // and never ask the power-off question again
   // Accepting the power-off question does not send the command yet; the question about users
   // comes next and is recognised by its kind.
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.back().kind == "question"; }));
   const std::string users = dlgs.created.back().text;
   EXPECT_NE(std::string::npos, users.find("There are currently 2 users using the virtual "
                                           "machine \"alice's machine\""))
      << users;
   EXPECT_NE(std::string::npos,
             users.find("Connected users:\n    alice (10.0.0.1)\n    Local user (Localhost)\n"))
      << users;
   dlgs.Press(dlgs.Last(), 1);
   ASSERT_TRUE(Wait(second));
   EXPECT_TRUE(second.cancelled);
   // By now one reset was declined, one was withdrawn, and a power off was accepted at its first
   // question but declined at the second. None of them may have sent anything.
   EXPECT_TRUE(PowerCmds(rec).empty());
   ASSERT_TRUE(WaitStatesIdle());

   /* One user: no question about users; the hidden power-off hint asks
    * nothing either. */
   ASSERT_TRUE(Unset("ruk/localDuzOwner"));
   // Only alice is left. The choice never to ask again holds although that power off was cancelled
   // afterwards, so the count must not grow.
   const size_t asked = dlgs.created.size();
   Heard off;
   vm->SetPowerState(cui::VM::PowerOff, cui::VM::Hard, off.Error(), off.Done());
   ASSERT_TRUE(Wait(off));
   EXPECT_EQ(1, off.done) << off.text;
   EXPECT_EQ(asked, dlgs.created.size());
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"powerOff", "hard"}}),
             PowerCmds(rec));
}

// The reset question is still open when a suspend goes out through RunPowerCommand(), which asks
// nothing itself. Once the machine has left the state the question was asked in, the dialog must
// close and the reset must end as cancelled.
TEST_F(VMPowerTest, AChangedStateWithdrawsThePendingQuestion)
{
   ASSERT_EQ(1, Power(cui::VM::PowerOn).done);
   ASSERT_TRUE(ReachState(cui::VM::PoweredOn));
   Heard reset;
   vm->SetPowerState(cui::VM::Reset, cui::VM::Hard, reset.Error(), reset.Done());
   ASSERT_NE(nullptr, dlgs.Last());
   Heard suspend;
   vm->RunPowerCommand(cui::VM::Suspend, cui::VM::Hard, suspend.Error(), suspend.Done());
   ASSERT_TRUE(ReachState(cui::VM::Suspended));
   EXPECT_TRUE(RunUntil([&] { return dlgs.created.back().dlg == nullptr; }));
   EXPECT_EQ(1, reset.errors);
   EXPECT_TRUE(reset.cancelled);
   EXPECT_TRUE(Wait(suspend));
}

/* The display is told to let go of the input while dialogs are open. */
TEST_F(VMPowerTest, OpenDialogsReleaseTheDisplaysGrab)
{
   /* The process started with a display; without one nothing may be
    * captured. */
   ASSERT_TRUE(Write("duz/present", "0"));
   ASSERT_TRUE(HeardUpToNow(vm.get()));
   EXPECT_FALSE(vm->CanCaptureScreen());
   EXPECT_FALSE(vm->CanGrabInput());
   ASSERT_TRUE(Write("duz/present", "1"));
   ASSERT_TRUE(RunUntil([&] { return vm->CanCaptureScreen(); }));
   EXPECT_TRUE(vm->CanGrabInput());
   EXPECT_EQ("0", Get(root + "duz/releaseEvent"));
   // The use count goes 1, 2, 1, 0. The release is set by the first user and lifted only by the
   // last, so at 1 on the way down input still cannot be grabbed.
   vm->AdjustUseCount(1);
   EXPECT_EQ("1", Get(root + "duz/releaseEvent"));
   EXPECT_FALSE(vm->CanGrabInput());
   vm->AdjustUseCount(1);
   vm->AdjustUseCount(-1);
   EXPECT_FALSE(vm->CanGrabInput());
   vm->AdjustUseCount(-1);
   EXPECT_EQ("0", Get(root + "duz/releaseEvent"));
   EXPECT_TRUE(vm->CanGrabInput());
}

TEST_F(VMPowerTest, TooltipsBySoftnessAndSuspendState)
{
   // Without a machine the texts fall back to the "virtual machine" wording.
   EXPECT_EQ("Power on this virtual machine", cui::GetPowerOnTooltip(nullptr));
   EXPECT_EQ("Reset this virtual machine", cui::GetResetTooltip(nullptr));
   const struct {
      const char *powerType;
      const char *on, *off, *suspend, *reset;
   } powered[] = {
      {"default", "Power on this virtual machine", "Power off this virtual machine",
       "Suspend this virtual machine", "Reset this virtual machine"},
      {"soft", "Start up this guest operating system", "Shut down this guest operating system",
       "Suspend this guest operating system", "Restart this guest operating system"},
   };
   for (const auto &p : powered) {
      // All four types are set in one change, so each tooltip is checked against the same setting.
      ASSERT_TRUE(ChangeCfg({{"powerType/powerOn", p.powerType},
                             {"powerType/powerOff", p.powerType},
                             {"powerType/suspend", p.powerType},
                             {"powerType/reset", p.powerType}}));
      EXPECT_EQ(p.on, cui::GetPowerOnTooltip(vm.get())) << p.powerType;
      EXPECT_EQ(p.off, cui::GetPowerOffTooltip(vm.get())) << p.powerType;
      EXPECT_EQ(p.suspend, cui::GetSuspendTooltip(vm.get())) << p.powerType;
      EXPECT_EQ(p.reset, cui::GetResetTooltip(vm.get())) << p.powerType;
   }
   ASSERT_EQ(1, Power(cui::VM::PowerOn).done);
   ASSERT_TRUE(ReachState(cui::VM::PoweredOn));
   ASSERT_EQ(1, Power(cui::VM::Suspend).done);
   ASSERT_TRUE(ReachState(cui::VM::Suspended));
   // The loop's last pass left powerOn at "soft", hence the guest wording; the suspended state
   // only turns the verb into "Resume". Setting "hard" below changes the wording but keeps the
   // verb.
   EXPECT_EQ("Resume this guest operating system", cui::GetPowerOnTooltip(vm.get()));
   ASSERT_TRUE(ChangeCfg({{"powerType/powerOn", "hard"}}));
   EXPECT_EQ("Resume this virtual machine", cui::GetPowerOnTooltip(vm.get()));
}

/* A machine started with the stand-in's switches. */
class VMSwitchedTest : public VMPowerTest {
protected:
   virtual const char *Switches() = 0;
   void BeforeStart() override
   {
      VMPowerTest::BeforeStart();
      setenv("TAMRIC_RUK_STANDIN_SWITCHES", Switches(), 1);
   }
   void TearDown() override
   {
      VMPowerTest::TearDown();
      unsetenv("TAMRIC_RUK_STANDIN_SWITCHES");
   }
};

class VMRefusedPowerOnTest : public VMSwitchedTest {
protected:
   const char *Switches() override { return "fail-power-on"; }
};

TEST_F(VMRefusedPowerOnTest, ARefusedPowerOnReachesTheErrorSlot)
{
   Heard h = Power(cui::VM::PowerOn);
   EXPECT_EQ(0, h.done);
   EXPECT_EQ(1, h.errors);
   // Not cancelled: the machine refused, the user did not decline. The state then settles at off
   // and power on is offered again.
   EXPECT_FALSE(h.cancelled);
   EXPECT_FALSE(h.text.empty());
   ASSERT_TRUE(ReachState(cui::VM::PoweredOff));
   EXPECT_EQ(cui::VM::Available, vm->GetPowerOnState());
}

/* Power changes in steps, so that the pending request can be seen. */
class VMSlowPowerTest : public VMSwitchedTest {
protected:
   const char *Switches() override { return "slow"; }
};

// The slow switch leaves time to look at the states between the command and its result. The
// machine counts as active from the start of powering on until powering off has finished, while a
// reset is possible only when it is on and nothing is pending.
TEST_F(VMSlowPowerTest, OperationStatesWhileAChangeIsPending)
{
   struct Expect {
      cui::VM::OpState on, off, suspend;
      bool active, canReset;
   };
   auto check = [&](const char *when, const Expect &e) {
      EXPECT_EQ(e.on, vm->GetPowerOnState()) << when;
      EXPECT_EQ(e.off, vm->GetPowerOffState()) << when;
      EXPECT_EQ(e.suspend, vm->GetSuspendState()) << when;
      EXPECT_EQ(e.active, vm->IsActive()) << when;
      EXPECT_EQ(e.canReset, vm->CanReset()) << when;
   };
   using S = cui::VM;
   Heard on;
   vm->SetPowerState(S::PowerOn, S::Hard, on.Error(), on.Done());
   ASSERT_TRUE(RunUntil([&] { return vm->GetPowerOnState() == S::InProgress; }));
   check("powering on", {S::InProgress, S::Unavailable, S::Unavailable, true, false});
   EXPECT_TRUE(vm->IsOpPending(S::OpPower));
   // The argument is a set of bits. With 2 not pending, 3 (1 and 2 together) must give the same
   // answer as 1 alone.
   EXPECT_FALSE(vm->IsOpPending(2));
   EXPECT_EQ(vm->IsOpPending(1), vm->IsOpPending(3));
   EXPECT_FALSE(vm->IsIdle());
   EXPECT_FALSE(vm->CanChangeConfig());
   ASSERT_TRUE(Wait(on));
   ASSERT_TRUE(ReachState(S::PoweredOn));
   check("on", {S::Done, S::Available, S::Available, true, true});
   EXPECT_TRUE(vm->IsIdle());

   vm->BeginBusy();
   EXPECT_TRUE(vm->IsOpPending(S::OpUi));
   // Being busy in the console is kept apart from the bits in 7 (1, 2 and 4), so a caller asking
   // only about those is not held up by it.
   EXPECT_FALSE(vm->IsOpPending(7));
   vm->EndBusy();
   EXPECT_FALSE(vm->IsOpPending(31));

   Heard off;
   // Sent without a question, so no dialog has to be answered before the pending state can be
   // seen.
   vm->RunPowerCommand(S::PowerOff, S::Hard, off.Error(), off.Done());
   ASSERT_TRUE(RunUntil([&] { return vm->GetPowerOffState() == S::InProgress; }));
   check("powering off", {S::Unavailable, S::InProgress, S::Unavailable, true, false});
   ASSERT_TRUE(Wait(off));
   ASSERT_TRUE(ReachState(S::PoweredOff));
   check("off", {S::Available, S::Done, S::Unavailable, false, false});
}

/* A team member: its start-up options are cleared before it powers on. */
class VMTeamMemberTest : public VMPowerTest {
protected:
   std::string MachineEntries() override
   {
      // The first entry makes IsInTeam() true; the second gives the test an option that is really
      // set, so that its clearing can be seen.
      return std::string(vmhstest::kMachineCfg) + "inVMTeam = \"TRUE\"\n"
                                                  "gui.powerOnAtStartup = \"TRUE\"\n";
   }
};

TEST_F(VMTeamMemberTest, StartUpOptionsAreClearedFirstAndAFailureSendsNothing)
{
   ASSERT_TRUE(vm->IsInTeam());
   ASSERT_TRUE(vm->GetPowerOnAtStartup());
   cuitest::CmdRecorder rec(appCtx());

   /* The options' change is refused (stale): no power command follows. */
   ASSERT_TRUE(WriteUnheard("ruk/cfgState/val/generationNo", "77"));
   // The generation was changed behind the machine object's back, so its change to the options
   // still carries the old number and is refused. That error has to reach the caller of the power
   // on.
   Heard refused = Power(cui::VM::PowerOn);
   EXPECT_EQ(1, refused.errors);
   EXPECT_EQ(-20, refused.code) << refused.text;
   // A command sent late would otherwise be missed by the check that none was sent.
   Drain();
   EXPECT_TRUE(PowerCmds(rec).empty());

   // Once the console's own database shows 77, the next change carries the current generation and
   // can succeed.
   ASSERT_TRUE(RunUntil([&] { return Get(root + "ruk/cfgState/val/generationNo") == "77"; }));
   // Drops what the refused attempt left behind, so that exactly two commands are expected below.
   rec.recorded.clear();
   Heard on = Power(cui::VM::PowerOn);
   EXPECT_EQ(1, on.done) << on.text;
   // PowerCmds() would hide the "setCfgState" whose place before "powerOn" is tested here, so the
   // commands are collected by hand.
   std::vector<cuitest::Recorded> cmds;
   for (const auto &r : rec.recorded) {
      if (r.kind == "cmd") {
         cmds.push_back(r);
      }
   }
   ASSERT_EQ(2u, cmds.size());
   // All three options go out as "0" in one command, although the machine file's added entries set
   // only powerOnAtStartup.
   EXPECT_EQ((cuitest::Recorded{"cmd", root, "setCfgState",
                                {{"val/generationNo", "77"},
                                 {"val/opt/exitAtPowerOff", "0"},
                                 {"val/opt/fullScreenAtPowerOn", "0"},
                                 {"val/opt/powerOnAtStartup", "0"}}}),
             cmds[0]);
   EXPECT_EQ("powerOn", cmds[1].op);
   EXPECT_FALSE(vm->GetPowerOnAtStartup());
}

} // namespace
