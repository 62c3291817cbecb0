/*
 * A machine that claims a team the console cannot find, on the console's
 * own host services: the question's Reset makes the machine forget its
 * team, Browse says that teams cannot be located from here, Cancel or a
 * closed question cancels; and the texts of a failed repair.
 */

#include "morwickxx/morwick.h"
#include "vmFixture.h"

namespace {

using vmtest::Heard;

class VMRepairTest : public vmtest::VMTest {
protected:
   std::unique_ptr<cui::VM> vm;

   bool Started() override { return false; }
   // Adds the team flag to the base configuration, so that IsInTeam() holds from the start and
   // Reset has something to clear.
   std::string MachineEntries() override
   {
      return std::string(vmhstest::kMachineCfg) + "inVMTeam = \"TRUE\"\n";
   }
   void SetUp() override
   {
      VMTest::SetUp();
      vm = NewVM();
      // The machine's dialogs land in dlgs, where the tests count them and press their buttons.
      vm->SetDlgMgr(&dlgs);
   }
   void TearDown() override
   {
      // The machine goes first, while the fixture it was created from still stands.
      vm.reset();
      VMTest::TearDown();
   }

   /* Asks, answers `choice` (-1: closes the question) and waits. */
   void AskAndAnswer(int choice, Heard &h)
   {
      // The count taken before asking keeps a stale dialog from being answered: if no new question
      // appears, the expectation fails and the press is skipped, since Last() could then be a
      // dialog of an earlier call.
      size_t before = dlgs.created.size();
      vm->AskMissingTeam("/vms/lab.rktm", h.Error(), h.Done());
      EXPECT_EQ(before + 1, dlgs.created.size());
      if (dlgs.created.size() == before + 1 && dlgs.Last() != nullptr) {
         if (choice < 0) {
            dlgs.Close(dlgs.Last());
         } else {
            EXPECT_EQ(cui::Dlg::DESTROY, dlgs.Press(dlgs.Last(), choice));
         }
      }
      EXPECT_TRUE(Wait(h));
   }
};

TEST_F(VMRepairTest, TheMissingTeamQuestionAndItsAnswers)
{
   ASSERT_TRUE(vm->IsInTeam());
   Heard cancel;
   // Answers are indexes into the choices checked below: 0 is Browse..., 1 is Reset, 2 is Cancel.
   AskAndAnswer(2, cancel);
   const cuitest::Created &q = dlgs.created[0];
   EXPECT_EQ("question", q.kind);
   EXPECT_EQ("The virtual machine \"alice's machine\" claims to be a member of the team "
             "\"/vms/lab.rktm\", but the team cannot be found or opened. To open this virtual "
             "machine you must either locate the team or reset the virtual machine to no longer "
             "consider itself a member of the team.",
             q.text);
   EXPECT_EQ((std::vector<std::string>{"Browse...", "Reset", "Cancel"}), q.choices);
   EXPECT_EQ(2, q.defaultIndex);
   EXPECT_TRUE(cancel.cancelled);
   EXPECT_EQ("Operation cancelled.", cancel.text);

   Heard closed;
   AskAndAnswer(-1, closed);
   EXPECT_EQ(1, closed.errors);
   EXPECT_TRUE(closed.cancelled);

   Heard browse;
   AskAndAnswer(0, browse);
   EXPECT_EQ(1, browse.errors);
   // Browse ends in the error slot too, but uncancelled, which sets this refusal apart from Cancel
   // and from a closed question.
   EXPECT_FALSE(browse.cancelled);
   EXPECT_EQ("Teams cannot be located from this console.", browse.text);

   // The recorder starts only now, so recorded[0] is the first command after the Reset question is
   // asked, not something from the earlier answers.
   cuitest::CmdRecorder rec(appCtx());
   Heard reset;
   AskAndAnswer(1, reset);
   EXPECT_EQ(1, reset.done) << reset.text;
   ASSERT_TRUE(RunUntil([&] { return !vm->IsInTeam(); }));
   ASSERT_FALSE(rec.recorded.empty());
   EXPECT_EQ("setCfgState", rec.recorded[0].op);
   // Runs what is still pending, so that a slot called a second time would show in the sums below.
   Drain();
   for (const Heard *h : {&cancel, &closed, &browse, &reset}) {
      EXPECT_EQ(1, h->errors + h->done) << "one slot, once";
   }
}

TEST_F(VMRepairTest, AFailedRepairAsksAgainAndShowsWhatFailed)
{
   Heard h;
   vm->OnRepairFailed(true, cui::Error("cancelled by the user"), "/vms/lab.rktm", h.Error(),
                      h.Done());
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("question", dlgs.created[0].kind) << "asked again, nothing else shown";

   vm->OnRepairFailed(false, cui::Error("the disk is locked"), "/vms/lab.rktm", h.Error(),
                      h.Done());
   // A cancelled repair adds one dialog and a failed one adds two, the question before the error:
   // 1 + 2 = 3 here, and two more for each automation code make the 7 checked below.
   ASSERT_EQ(3u, dlgs.created.size());
   EXPECT_EQ("question", dlgs.created[1].kind);
   EXPECT_EQ("error", dlgs.created[2].kind);
   EXPECT_EQ("Error while attempting to repair virtual machine: the disk is locked.",
             dlgs.created[2].text);
   /* The automation library's need-different-repair code is told in the
    * machine's words; its other codes keep the library's text. */
   const struct {
      OmnelError code;
      const char *shown;
   } automation[] = {
      {RUKI_NEED_DIFFERENT_REPAIR, "The virtual machine cannot be repaired this way"},
      {RUKI_NOTHING_TO_REPAIR, "There is nothing to repair on this handle"},
   };
   for (const auto &a : automation) {
      vm->OnRepairFailed(false, morwick::Error(a.code), "/vms/lab.rktm", h.Error(), h.Done());
      EXPECT_EQ("question", dlgs.created[dlgs.created.size() - 2].kind);
      EXPECT_EQ(std::string("Error while attempting to repair virtual machine: ") + a.shown + ".",
                dlgs.created.back().text);
   }
   ASSERT_EQ(7u, dlgs.created.size());
   /* The questions, closed, cancel. */
   std::vector<cuitest::FakeDlg *> questions;
   // Positions of the questions: 0 from the cancelled repair, then 1, 3 and 5, each followed by
   // its error dialog.
   for (size_t i : {0, 1, 3, 5}) {
      questions.push_back(dlgs.created[i].dlg);
   }
   for (cuitest::FakeDlg *q : questions) {
      dlgs.Close(q);
   }
   // All the repair calls share h and no question was answered before the loop above, so 4 means
   // one error per closed question and none from the failures themselves.
   EXPECT_EQ(4, h.errors);
   EXPECT_TRUE(h.cancelled);

   Heard fix;
   // This call takes only an error slot and reports through it before returning, so no wait is
   // needed.
   vm->OnRukfFixFailed(false, cui::Error("no such file"), fix.Error());
   EXPECT_EQ(1, fix.errors);
   EXPECT_FALSE(fix.cancelled);
   EXPECT_EQ("Error while attempting to repair \"\": no such file", fix.text);
}

} // namespace
