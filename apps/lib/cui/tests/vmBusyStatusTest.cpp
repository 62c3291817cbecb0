/*
 * A machine's busy status as the machine object shows it: one progress
 * dialog with the status's text, percentage and Cancel state, refreshed in
 * place and deleted when the machine is no longer busy; Cancel written
 * through the transaction that read "status/", and refused with a warning
 * when the status changed in between.
 *
 * The host services write "status/" themselves but never the Cancel
 * permission nor read "cancel", so most tests write the status into the
 * host services' tree as they would, in the same database the console's
 * side reads.  One real busy status comes from the host services
 * themselves: deleting a legacy machine's undo point merges the redo log
 * into its disk and reports the merge's progress.
 */

#include <filesystem>
#include <functional>

#include "vmFixture.h"
#include "vmPeerDump.h"
#include "vmclientInt.h"
#include "vmdbPoll.h"
#include "vmhsInt.h"
#include "vmhsSnapshotDisks.h"

namespace {

class VMBusyStatusTest : public vmtest::VMTest {
protected:
   std::unique_ptr<cui::VM> vm;
   int busyChanged = 0;

   bool Started() override { return false; }

   void SetUp() override
   {
      VMTest::SetUp();
      vm = NewVM();
      vm->SetDlgMgr(&dlgs);
      vm->busyStatusChanged.connect([this] { busyChanged++; });
   }
   void TearDown() override
   {
      vm.reset();
      VMTest::TearDown();
   }

   /* Writes status values (relative to the machine's root) in one
    * transaction, without letting the console hear of them yet. */
   bool SetStatus(const vmhstest::Args &values)
   {
      VmdbResult r = Vmdb_BeginTransaction(ctx);
      for (const auto &v : values) {
         if (r >= 0) {
            r = Vmdb_Set(ctx, (root + v.first).c_str(), v.second.c_str());
         }
      }
      r = Vmdb_EndTransaction(ctx, r >= 0) < 0 ? VMDB_E_FAIL : r;
      EXPECT_GE(r, 0);
      return r >= 0;
   }
   bool Busy(const std::string &text, const std::string &percent, bool cancel)
   {
      return SetStatus({{"status", "busy"},
                        {"status/busy/text", text},
                        {"status/busy/progress", percent},
                        {"status/busy/allowCancel", cancel ? "1" : "0"}});
   }
   cuitest::FakeDlg *Dialog() { return dlgs.created.empty() ? nullptr : dlgs.created.back().dlg; }
};

TEST_F(VMBusyStatusTest, OneDialogFollowsTheStatusUntilTheMachineIsNoLongerBusy)
{
   vm->StartWatching();
   EXPECT_TRUE(dlgs.created.empty());
   ASSERT_TRUE(Busy("Deleting snapshot.", "10", true));
   ASSERT_TRUE(RunUntil([&] { return !dlgs.created.empty(); }));
   cuitest::FakeDlg *d = Dialog();
   ASSERT_NE(nullptr, d);
   EXPECT_EQ("progress", dlgs.created[0].kind);
   EXPECT_EQ("Deleting snapshot.", dlgs.created[0].text);
   EXPECT_TRUE(d->cancellable);
   ASSERT_FALSE(d->progress.empty());
   EXPECT_EQ(10, d->progress.back());
   EXPECT_EQ(1, busyChanged);

   /* Updates refresh the same dialog. */
   ASSERT_TRUE(SetStatus({{"status/busy/progress", "50"},
                          {"status/busy/text", "Merging."},
                          {"status/busy/allowCancel", "0"}}));
   ASSERT_TRUE(RunUntil([&] { return d->progress.back() == 50; }));
   EXPECT_EQ(1u, dlgs.created.size());
   EXPECT_EQ(1, busyChanged);
   ASSERT_FALSE(d->texts.empty());
   EXPECT_EQ("Merging.", d->texts.back());
   EXPECT_FALSE(d->cancellable);

   /* A percentage that is no unsigned number is logged; the dialog keeps
    * the last one. */
   const size_t set = d->progress.size();
   ASSERT_TRUE(SetStatus({{"status/busy/progress", "-3"}, {"status/busy/text", "Still."}}));
   ASSERT_TRUE(RunUntil([&] { return !d->texts.empty() && d->texts.back() == "Still."; }));
   EXPECT_EQ(set, d->progress.size());

   ASSERT_TRUE(SetStatus({{"status", "stopped"}}));
   ASSERT_TRUE(RunUntil([&] { return dlgs.created[0].dlg == nullptr; }));
   EXPECT_EQ(1, busyChanged);
}

TEST_F(VMBusyStatusTest, CancelWritesTheRequestAndALateCancelIsRefused)
{
   vm->StartWatching();
   ASSERT_TRUE(Busy("Copying.", "5", true));
   ASSERT_TRUE(RunUntil([&] { return Dialog() != nullptr; }));
   EXPECT_EQ(cui::Dlg::KEEP_DISABLED, dlgs.Press(Dialog(), 0));
   EXPECT_EQ("1", Get(root + "status/busy/cancel"));
   EXPECT_NE(nullptr, dlgs.created[0].dlg) << "the dialog stays until the status changes";
   EXPECT_EQ(1u, dlgs.created.size());

   /* The next operation: the status changes before the console hears of
    * it, so a Cancel now would reach an operation the user never saw. */
   ASSERT_TRUE(SetStatus({{"status", "stopped"}}));
   ASSERT_TRUE(RunUntil([&] { return dlgs.created[0].dlg == nullptr; }));
   ASSERT_TRUE(Busy("Second.", "5", true));
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == 2; }));
   cuitest::FakeDlg *second = Dialog();
   ASSERT_TRUE(Busy("Third.", "0", true));   // not heard yet
   EXPECT_EQ(cui::Dlg::KEEP_DISABLED, dlgs.Press(second, 0));
   ASSERT_EQ(3u, dlgs.created.size());
   EXPECT_EQ("warning", dlgs.created[2].kind);
   EXPECT_EQ("The operation completed before you cancelled it.", dlgs.created[2].text);
   EXPECT_EQ("0", Get(root + "status/busy/cancel"));
}

TEST_F(VMBusyStatusTest, ADialogClosedByTheToolkitIsForgottenAndShownAgain)
{
   vm->StartWatching();
   ASSERT_TRUE(Busy("Copying.", "5", false));
   ASSERT_TRUE(RunUntil([&] { return Dialog() != nullptr; }));
   dlgs.Close(Dialog());
   ASSERT_TRUE(SetStatus({{"status/busy/progress", "6"}}));
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == 2; }));
   ASSERT_NE(nullptr, Dialog());
   EXPECT_EQ(6, Dialog()->progress.back());
   EXPECT_EQ(2, busyChanged);
}

TEST_F(VMBusyStatusTest, WatchingABusyMachineShowsItsDialogAtOnce)
{
   ASSERT_TRUE(Busy("", "70", false));
   Drain();
   EXPECT_TRUE(dlgs.created.empty());
   vm->StartWatching();
   ASSERT_EQ(1u, dlgs.created.size()) << "shown by StartWatching itself";
   EXPECT_EQ("", dlgs.created[0].text) << "a status without its text shows none";
   EXPECT_EQ(70, Dialog()->progress.back());
   EXPECT_EQ(1, busyChanged);
}

/* A legacy machine (an undo point, no snapshots) on one disk. */
const char kLegacyMachine[] = "config.version = \"6\"\nvirtualHW.version = \"3\"\n"
                              "displayName = \"alice's old machine\"\nmemsize = \"128\"\n"
                              "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n";

/* The host services run an undo-point operation inside the console's
 * loop, so the machine object would hear of its busy status only once it
 * has ended; their pump delivers to this test's object meanwhile. */
class VMUndoPointBusyTest;
VMUndoPointBusyTest *gPumped;
void DeliverToModel();

class VMUndoPointBusyTest : public vmtest::VMTest {
protected:
   vmhstest::DiskLibScope disklib;
   std::string disk;
   /*
    * The loop of the machine object's own contexts, apart from the
    * console's.  The host services run the operation from a delivery of
    * the console's loop, whose wake-up source GLib never dispatches again
    * while it is in dispatch: turning that loop in the pump would deliver
    * nothing, and could serve the host services' own requests halfway.
    */
   VmdbPoll *modelPoll = nullptr;
   VmdbCtx *modelSource = nullptr;
   std::unique_ptr<cui::VM> vm;
   int busyChanged = 0;
   std::vector<int> shown;   // the percentages of the last live dialog

   bool Started() override { return false; }
   /* Called once the host services have read their options. */
   std::string MachineEntries() override
   {
      disklib.PlainFiles();
      disk = home / "a.rkdk";
      EXPECT_TRUE(vmhstest::MakeSparseDisk(disk, 0x11));
      return kLegacyMachine;
   }

   void SetUp() override
   {
      ASSERT_TRUE(disklib.ok);
      VMTest::SetUp();
      modelPoll = VmdbPollPlain_Alloc();
      ASSERT_NE(nullptr, modelPoll);
      ASSERT_GE(Vmdb_AllocCtx(db, &modelSource), 0);
      ASSERT_GE(Vmdb_PollRegister(modelSource, modelPoll), 0);
      vm = std::make_unique<cui::VM>(vmdb::Ref<vmdb::Context>(modelSource, VMDB_CLONE_POLL),
                                     root, &dlgs, host.get());
      vm->busyStatusChanged.connect([this] { busyChanged++; });
   }
   void TearDown() override
   {
      if (client != nullptr) {
         VMHS_SetPumpFn(client->hs, nullptr);
      }
      gPumped = nullptr;
      vm.reset();
      if (modelSource != nullptr) {
         Vmdb_PollUnregister(modelSource);
         Vmdb_FreeCtx(modelSource);
      }
      if (modelPoll != nullptr) {
         VmdbPoll_Release(modelPoll);
      }
      VMTest::TearDown();
   }

public:
   /* Delivers what the object's contexts have pending, nothing else, and
    * notes what its dialog shows. */
   void Deliver()
   {
      VmdbPollPlain_RunOnce(modelPoll, 0);
      if (cuitest::FakeDlg *d = dlgs.Last()) {
         shown = d->progress;
      }
   }

protected:
   /* Runs both loops until `done` holds (bounded). */
   bool Until(const std::function<bool()> &done)
   {
      return RunUntil([&] {
         Deliver();
         return done();
      });
   }
   /* A request on the machine's undo point, as another client makes it,
    * run to its end: its final status. */
   std::string Request(const vmhstest::Args &changes)
   {
      const std::string state = root + "ruk/chkptState/";
      vmtest::ArrayWatch watch(appCtx(), state + "req/");
      if (PostStateRequest(state, changes).empty()) {
         return "<not posted>";
      }
      std::string status;
      Until([&] {
         for (const auto &e : watch.seen) {
            auto s = e.second.find("status");
            if (s != e.second.end() && (s->second == "done" || s->second == "error")) {
               status = s->second;
            }
         }
         return !status.empty();
      });
      return status;
   }
};

/* Deleting the undo point merges what the machine wrote since into its
 * disk: the object shows the host services' own busy status as one
 * progress dialog, which goes when they are done. */
TEST_F(VMUndoPointBusyTest, TheRealUndoPointMergeShowsOneDialogAndClosesIt)
{
   vm->StartWatching();
   ASSERT_EQ("done", Request({{"val/item/#t1/present", "1"}}));
   ASSERT_TRUE(Until([&] { return Get(root + "ruk/chkptState/val/item/#00000001/ix") == "1"; }));
   EXPECT_TRUE(dlgs.created.empty()) << "taking the first undo point merges nothing";
   ASSERT_TRUE(vmhstest::MakeRedoLog(disk, 0x22));

   gPumped = this;
   VMHS_SetPumpFn(client->hs, DeliverToModel);
   ASSERT_EQ("done", Request({{"val/item/#00000001/present", "0"}}));
   ASSERT_TRUE(Until([&] { return !dlgs.created.empty() && dlgs.created[0].dlg == nullptr; }))
      << "the dialog goes once the machine is no longer busy";
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("progress", dlgs.created[0].kind);
   EXPECT_EQ("Deleting snapshot.", dlgs.created[0].text);
   EXPECT_EQ(1, busyChanged);
   ASSERT_FALSE(shown.empty());
   EXPECT_EQ(100, shown.back()) << "refreshed as the merge went on";
   EXPECT_NE("busy", Get(root + "status"));
   EXPECT_FALSE(std::filesystem::exists(disk + ".REDO")) << "merged into the disk";
}

void
DeliverToModel()
{
   gPumped->Deliver();
}

} // namespace
