/*
 * Progress dialogs that follow commands: the bar and the Cancel button
 * follow the serving side's reports, Cancel becomes a cancel request, and
 * the dialog goes on done and on error alike; two commands, a dialog the
 * user closed early, a tracker that goes first, and no dialog manager.
 */

#include <memory>
#include <string>

#include <sigc++/sigc++.h>

#include "cui/cmdProgress.h"
#include "cui/nullPointerError.h"
#include "recordingDlgMgr.h"
#include "rpcTestDb.h"

using namespace rpcTest;
using vmdbLayout::rpc::Cmd;

namespace {

// Each test plays both sides: it tracks and invokes a command, then writes the serving side's
// answers into the database itself. The recording manager is a fixture member, so it outlives the
// trackers that the test bodies create and that hold its address.
class CmdProgressTest : public RpcDb {
protected:
   cuitest::RecordingDlgMgr dlgs;

   /* A command whose outcome, seen by the caller's own handlers, records
    * whether its dialog was still up. */
   Cmd NewCmd(Outcome &o, bool &dlgUpAtEnd, const cuitest::FakeDlg *const &dlg)
   {
      // Tests call this before Track, so these handlers are connected first. Slots run in
      // connection order, which lets them look at the dialog before anything Track connects to the
      // same signals can close it.
      Cmd cmd = mgr->NewCmd("/host/cmd/##/", "echo");
      cmd.In("a/") = vmdb::Value("x");
      // The captures are references because the dialog does not exist yet: a test fills in its
      // pointer after Track, and the handler reads the value current at completion. The caller's
      // variables must therefore outlive the command.
      cmd->doneSignal.connect([&o, &dlgUpAtEnd, &dlg, this](Cmd) {
         o.done++;
         dlgUpAtEnd = StillUp(dlg);
      });
      cmd->errorSignal.connect([&o, &dlgUpAtEnd, &dlg, this](const vmdb::Error &e) {
         o.OnError(e);
         dlgUpAtEnd = StillUp(dlg);
      });
      return cmd;
   }

   bool StillUp(const cuitest::FakeDlg *dlg)
   {
      for (const auto &c : dlgs.created) {
         // A closed dialog keeps its entry in the list with a null pointer, so without the second
         // test a null argument would match a closed entry and count as up.
         if (c.dlg == dlg && dlg) {
            return true;
         }
      }
      return false;
   }

   void Report(const std::string &path, const char *percent, const char *allowCancel)
   {
      // The cancel permission goes out in the same batch as the percentage, so a test that has
      // waited for the new bar value can check the button at once.
      Serve({{path + "allowCancel", allowCancel},
             {path + "status", "inProgress"},
             {path + "status/inProgress/percentDone", percent}});
   }
};

TEST_F(CmdProgressTest, BarAndCancelFollowTheCommandUntilDone)
{
   cui::CmdProgress tracker(&dlgs);
   Outcome o;
   bool upAtEnd = false;
   const cuitest::FakeDlg *dlg = nullptr;
   Cmd cmd = NewCmd(o, upAtEnd, dlg);
   const std::string path = cmd->GetPath();
   tracker.Track(cmd, "Creating Disk...");
   cmd->Invoke();

   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("progress", dlgs.created[0].kind);
   EXPECT_EQ("Creating Disk...", dlgs.created[0].text);
   // From here on the completion handlers see the real dialog through their reference to this
   // variable.
   dlg = dlgs.Last();
   // Until the first report arrives the dialog must offer no Cancel and show no bar value.
   EXPECT_FALSE(dlg->cancellable);
   EXPECT_TRUE(dlg->progress.empty());

   // The permission goes on, off and on again to show that the button follows each report, and 120
   // goes past the end of the range to show that values are passed through.
   const struct {
      const char *percent;
      const char *allowCancel;
      bool cancellable;
   } reports[] = {{"10", "1", true}, {"60", "0", false}, {"100", "1", true}, {"120", "1", true}};
   for (const auto &r : reports) {
      // The target is taken before the report is served, so the wait ends on this very report:
      // with one value already recorded, the second report is awaited as size 2.
      size_t want = dlg->progress.size() + 1;
      Report(path, r.percent, r.allowCancel);
      ASSERT_TRUE(RunUntil([&] { return dlg->progress.size() == want; })) << r.percent;
      EXPECT_EQ(r.cancellable, dlg->cancellable) << r.percent;
   }
   // Reported as they came, unclamped; 100 percent does not close it.
   EXPECT_EQ((std::vector<int>{10, 60, 100, 120}), dlg->progress);
   ASSERT_TRUE(StillUp(dlg));

   Serve({{path + "status", "done"}});
   ASSERT_TRUE(RunUntil([&] { return o.done > 0; }));
   EXPECT_TRUE(upAtEnd);   // the caller saw its result with the dialog still up
   EXPECT_EQ(nullptr, dlgs.created[0].dlg);
   EXPECT_EQ(0u, tracker.GetTrackedCount());
}

TEST_F(CmdProgressTest, CancelRequestsAndTheErrorClosesTheDialog)
{
   cui::CmdProgress tracker(&dlgs);
   Outcome o;
   bool upAtEnd = false;
   const cuitest::FakeDlg *dlg = nullptr;
   Cmd cmd = NewCmd(o, upAtEnd, dlg);
   const std::string path = cmd->GetPath();
   tracker.Track(cmd, "Creating Disk...");
   cmd->Invoke();
   // Pressing a button needs a non-const pointer, while the handlers watch the const one, so both
   // name the same dialog.
   cuitest::FakeDlg *shown = dlgs.Last();
   dlg = shown;
   Report(path, "5", "1");
   ASSERT_TRUE(RunUntil([&] { return shown->cancellable; }));

   // The press leaves the button disabled, and the request shows up as "1" in the command's own
   // "cancel" value.
   EXPECT_EQ(cui::Dlg::KEEP_DISABLED, dlgs.Press(shown, 0));
   ASSERT_TRUE(RunUntil([&] { return Committed(path + "cancel") == "1"; }));
   EXPECT_TRUE(StillUp(dlg));   // only a request: the dialog waits for the end

   // The serving side ends a cancelled command as an error, so the caller gets code -48 through
   // its error handler, and the dialog must close on that path too.
   Serve({{path + "status", "error"},
          {path + "status/error/errCode", "-48"},
          {path + "status/error/errMsg", "Operation cancelled"}});
   ASSERT_TRUE(RunUntil([&] { return o.errors > 0; }));
   EXPECT_EQ(-48, o.errCode);
   EXPECT_TRUE(upAtEnd);
   EXPECT_EQ(nullptr, dlgs.created[0].dlg);
   EXPECT_EQ(0u, tracker.GetTrackedCount());
}

TEST_F(CmdProgressTest, TwoCommandsTwoDialogsAndANewManagerForTheSecond)
{
   cuitest::RecordingDlgMgr other;
   cui::CmdProgress tracker(&dlgs);
   Outcome o1, o2;
   bool up1 = false, up2 = false;
   const cuitest::FakeDlg *d1 = nullptr, *d2 = nullptr;
   Cmd c1 = NewCmd(o1, up1, d1);
   Cmd c2 = NewCmd(o2, up2, d2);
   tracker.Track(c1, "first");
   // The new manager applies to later Track calls only: the first command keeps its dialog in the
   // old manager, hence one dialog in each.
   tracker.SetDlgMgr(&other);
   tracker.Track(c2, "second");
   c1->Invoke();
   c2->Invoke();
   ASSERT_EQ(1u, dlgs.created.size());
   ASSERT_EQ(1u, other.created.size());
   cuitest::FakeDlg *first = dlgs.Last();
   cuitest::FakeDlg *second = other.Last();
   EXPECT_EQ(2u, tracker.GetTrackedCount());

   // The two reports differ in value, so a mix-up between the commands would show as 70 on the
   // first bar or 30 on the second.
   Report(c1->GetPath(), "30", "0");
   Report(c2->GetPath(), "70", "1");
   ASSERT_TRUE(RunUntil([&] { return !first->progress.empty() && !second->progress.empty(); }));
   EXPECT_EQ(std::vector<int>{30}, first->progress);   // each bar its own command's
   EXPECT_EQ(std::vector<int>{70}, second->progress);

   Serve({{c1->GetPath() + "status", "done"}});
   ASSERT_TRUE(RunUntil([&] { return o1.done > 0; }));
   EXPECT_EQ(nullptr, dlgs.created[0].dlg);
   EXPECT_EQ(second, other.created[0].dlg);   // the other command's dialog stays
   EXPECT_EQ(1u, tracker.GetTrackedCount());
   Serve({{c2->GetPath() + "status", "done"}});
   ASSERT_TRUE(RunUntil([&] { return o2.done > 0; }));
   EXPECT_EQ(nullptr, other.created[0].dlg);
   EXPECT_EQ(0u, tracker.GetTrackedCount());
}

TEST_F(CmdProgressTest, ADialogClosedEarlyIsLeftAlone)
{
   cui::CmdProgress tracker(&dlgs);
   Outcome o;
   bool upAtEnd = false;
   const cuitest::FakeDlg *dlg = nullptr;
   Cmd cmd = NewCmd(o, upAtEnd, dlg);
   tracker.Track(cmd, "t");
   cmd->Invoke();
   // The local dialog pointer stays null in this test, since only the tracker's bookkeeping
   // matters: a report and the end of the command must not touch the closed dialog, and the count
   // must still fall to 0.
   dlgs.Close(dlgs.Last());   // the dialog manager's owner went away

   Report(cmd->GetPath(), "50", "1");
   Serve({{cmd->GetPath() + "status", "done"}});
   ASSERT_TRUE(RunUntil([&] { return o.done > 0; }));
   EXPECT_EQ(0u, tracker.GetTrackedCount());
}

TEST_F(CmdProgressTest, ATrackerThatGoesFirstLeavesItsDialog)
{
   // Held by pointer so that it can be destroyed while the command is still running.
   auto tracker = std::make_unique<cui::CmdProgress>(&dlgs);
   Outcome o;
   bool upAtEnd = false;
   const cuitest::FakeDlg *dlg = nullptr;
   Cmd cmd = NewCmd(o, upAtEnd, dlg);
   tracker->Track(cmd, "t");
   cmd->Invoke();
   cuitest::FakeDlg *shown = dlgs.Last();
   dlg = shown;
   tracker.reset();

   Report(cmd->GetPath(), "50", "1");
   Serve({{cmd->GetPath() + "status", "done"}});
   ASSERT_TRUE(RunUntil([&] { return o.done > 0; }));
   // With the tracker gone nobody closes the dialog, and the served 50 percent with Cancel allowed
   // leaves no trace on it.
   EXPECT_TRUE(upAtEnd);
   EXPECT_TRUE(StillUp(dlg));   // with its manager, no longer updated
   EXPECT_TRUE(shown->progress.empty());
   EXPECT_FALSE(shown->cancellable);
}

/* A manager that has no dialog to give. */
class NoProgressDlgMgr : public cuitest::RecordingDlgMgr {
public:
   cui::DlgProgress *CreateProgress(const std::string &) override { return nullptr; }
};

TEST_F(CmdProgressTest, NoDialogManagerThrowsBeforeAnythingIsConnected)
{
   // Declared before the tracker that holds its address, so it is destroyed after it.
   NoProgressDlgMgr empty;
   cui::CmdProgress withoutMgr;
   cui::CmdProgress withEmptyMgr(&empty);
   // Both ways of having no dialog are covered: a tracker never given a manager, and one whose
   // manager returns null.
   for (cui::CmdProgress *tracker : {&withoutMgr, &withEmptyMgr}) {
      Outcome o;
      bool upAtEnd = false;
      const cuitest::FakeDlg *dlg = nullptr;
      Cmd cmd = NewCmd(o, upAtEnd, dlg);
      EXPECT_THROW(tracker->Track(cmd, "t"), cui::NullPointerError);
      EXPECT_EQ(0u, tracker->GetTrackedCount());
      // The command still runs normally without the tracker.
      cmd->Invoke();
      Report(cmd->GetPath(), "50", "1");
      Serve({{cmd->GetPath() + "status", "done"}});
      ASSERT_TRUE(RunUntil([&] { return o.done > 0; }));
   }
}

} // namespace
