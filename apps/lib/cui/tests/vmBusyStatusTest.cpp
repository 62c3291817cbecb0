/*
 * A machine's busy status as the machine object shows it: one progress
 * dialog with the status's text, percentage and Cancel state, refreshed in
 * place and deleted when the machine is no longer busy; Cancel written
 * through the transaction that read "status/", and refused with a warning
 * when the status changed in between.
 *
 * The host services write "status/" themselves but never the Cancel
 * permission nor read "cancel", so the test writes the status into the
 * host services' tree as they would, in the same database the console's
 * side reads.
 */

#include "vmFixture.h"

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

} // namespace
