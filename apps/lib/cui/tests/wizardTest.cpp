/*
 * The wizard, its pages and its progress page, driven through a test
 * view: button states for every kind of page, validation, history and
 * finish.
 */

#include "wizardView.h"

#include <gtest/gtest.h>

#include "cui/error.h"

namespace {

using wiztest::NamedPage;
using wiztest::StagesPage;

/* A wizard whose pages, final page and finish the test gives. */
class TestWizard : public wiztest::View
{
public:
   // To be filled before Init(), as Setup() hands this list to the wizard.
   std::vector<cui::wizard::Page *> list;
   cui::wizard::Page *final = nullptr;
   /* What the finish answers; null: it never answers. */
   std::function<void(const cui::wizard::DoneSlot &)> finish = [](const cui::wizard::DoneSlot &d) {
      d(true, "");
   };
   // Holds the finish when the test has set no function, so the test can look at the wizard in
   // between and then answer by hand.
   cui::wizard::DoneSlot pendingFinish;
   std::vector<std::string> events;

   TestWizard()
   {
      // Signals and Close() go into one list, so a test can check their order as well as their
      // presence.
      finished.connect([this] { events.push_back("finished"); });
      cancelled.connect([this] { events.push_back("cancelled"); });
   }
   void Setup() override { SetPages(list, 0); }
   cui::wizard::Page *GetFinalPage() override { return final; }
   void Finish(const cui::wizard::DoneSlot &done) override
   {
      if (finish) {
         finish(done);
      } else {
         pendingFinish = done;
      }
   }
   void Close() override
   {
      events.push_back("close");
      // The view's own Close() still runs, as the tests also read its closed count.
      View::Close();
   }
};

TEST(WizardTest, TheButtonsOfEachKindOfPage)
{
   TestWizard w;
   NamedPage *only = w.NewPage("only");
   w.list = {only};
   w.Init();
   EXPECT_EQ((std::vector<std::string>{"@&!*@*@(button.cui.wizard.cancel)_Cancel",
                                       "@&!*@*@(button.cui.wizard.back)_Back",
                                       "@&!*@*@(button.cui.wizard.next)_Next",
                                       "@&!*@*@(button.cui.wizard.finish)_Finish",
                                       "@&!*@*@(button.cui.wizard.close)_Close"}),
             w.labels);
   EXPECT_EQ("Cancel+ Back- Next=hidden Finish+ Close=hidden", w.Buttons());
   // No call on the wizard follows: the page's signal alone has to update the buttons.
   only->SetComplete(false);   // reaches the buttons by itself
   EXPECT_EQ("Cancel+ Back- Next=hidden Finish- Close=hidden", w.Buttons());

   TestWizard m;
   NamedPage *a = m.NewPage("a"), *b = m.NewPage("b");
   StagesPage progress("progress");
   a->SetNext(b);
   progress.SetStages({"A"});
   m.list = {a, b};
   m.final = &progress;
   // The finish gets no answer in this part, so what happens to the buttons comes from the
   // progress page.
   m.finish = nullptr;
   m.Init();
   EXPECT_EQ("Cancel+ Back- Next+ Finish=hidden Close=hidden", m.Buttons());   // first
   m.Press(cui::wizard::Wizard::ButtonNext);
   EXPECT_EQ("b", m.Current());
   EXPECT_EQ("Cancel+ Back+ Next=hidden Finish+ Close=hidden", m.Buttons());   // last input
   // The page's two flags switch off Cancel and Back only; Finish depends on completeness and
   // stays usable.
   b->SetCanCancel(false);
   b->SetCanGoBack(false);
   EXPECT_EQ("Cancel- Back- Next=hidden Finish+ Close=hidden", m.Buttons());
   b->SetCanCancel(true);
   b->SetCanGoBack(true);

   /* The final page while its operation runs, then done. */
   m.Press(cui::wizard::Wizard::ButtonFinish);
   // The final page is shown as soon as the finish starts, not when it answers.
   EXPECT_EQ("progress", m.Current());
   EXPECT_EQ("Cancel- Back- Next=hidden Finish=hidden Close-", m.Buttons());
   // The page has the single stage "A", so one step completes it, and that enables Close.
   progress.Advance();
   EXPECT_EQ("Cancel- Back- Next=hidden Finish=hidden Close+", m.Buttons());
   EXPECT_EQ(cui::Dlg::DESTROY, m.Press(cui::wizard::Wizard::ButtonClose));
   // There is no "close" entry: the button's own result, DESTROY, ends the dialog and Close() is
   // not called.
   EXPECT_EQ((std::vector<std::string>{"finished"}), m.events);
}

TEST(WizardTest, EveryButtonIsHeldWhileAValidationRuns)
{
   TestWizard w;
   NamedPage *a = w.NewPage("a"), *b = w.NewPage("b");
   a->SetNext(b);
   cui::wizard::DoneSlot pending;
   // The answer is kept back, which holds the wizard between the button press and the move to the
   // next page.
   a->SetValidator([&](const cui::wizard::DoneSlot &done) { pending = done; });
   w.list = {a, b};
   w.Init();
   w.Press(cui::wizard::Wizard::ButtonNext);
   EXPECT_TRUE(w.IsBusy());
   // The buttons in view stay in view and are only disabled; the hidden ones remain hidden.
   EXPECT_EQ("Cancel- Back- Next- Finish=hidden Close=hidden", w.Buttons());
   pending(true, "");
   EXPECT_EQ("b", w.Current());
   EXPECT_EQ("Cancel+ Back+ Next=hidden Finish+ Close=hidden", w.Buttons());
}

TEST(WizardTest, AFailedValidationStaysWithOrWithoutAMessage)
{
   TestWizard w;
   NamedPage *a = w.NewPage("a"), *b = w.NewPage("b");
   a->SetNext(b);
   std::string answer = "the name is taken";
   // Captures answer by reference, so changing the string below changes what the next validation
   // says.
   a->SetValidator([&](const cui::wizard::DoneSlot &done) { done(false, answer); });
   w.list = {a, b};
   w.Init();
   EXPECT_EQ(cui::Dlg::KEEP, w.Press(cui::wizard::Wizard::ButtonNext));
   EXPECT_EQ("a", w.Current());
   // The wizard wraps the page's message: words in front and a full stop behind, so validators
   // give bare text.
   EXPECT_EQ((std::vector<std::string>{"Unable to move to next page: the name is taken."}),
             w.Errors());
   EXPECT_EQ("Cancel+ Back- Next+ Finish=hidden Close=hidden", w.Buttons());

   answer = "";
   w.Press(cui::wizard::Wizard::ButtonNext);
   EXPECT_EQ("a", w.Current());
   // Still the one error from before: an empty message refuses the move without a report.
   EXPECT_EQ(1u, w.Errors().size());   // silent
   EXPECT_FALSE(w.IsBusy());
}

TEST(WizardTest, BackReturnsThroughThePagesInVisitingOrder)
{
   TestWizard w;
   NamedPage *a = w.NewPage("a"), *b = w.NewPage("b"), *c = w.NewPage("c");
   // The links run a, c, b while the list runs a, b, c, so going back by list position would give
   // a different page.
   a->SetNext(c);   // not the list's order
   c->SetNext(b);
   w.list = {a, b, c};
   w.Init();
   w.Press(cui::wizard::Wizard::ButtonNext);
   w.Press(cui::wizard::Wizard::ButtonNext);
   EXPECT_EQ("b", w.Current());
   w.Press(cui::wizard::Wizard::ButtonBack);
   EXPECT_EQ("c", w.Current());
   w.Press(cui::wizard::Wizard::ButtonBack);
   EXPECT_EQ("a", w.Current());
   EXPECT_EQ("Cancel+ Back- Next+ Finish=hidden Close=hidden", w.Buttons());
   // Back takes the pages from the history: c after b, then a. With the history empty, Back is
   // disabled again.
   EXPECT_EQ((std::vector<std::string>{"a", "c", "b", "c", "a"}), w.shownPages);
}

TEST(WizardTest, AFailedFinishKeepsTheWizardOpenAndASuccessfulOneClosesIt)
{
   TestWizard w;
   w.list = {w.NewPage("only")};
   w.finish = nullptr;
   w.Init();
   w.Press(cui::wizard::Wizard::ButtonFinish);
   EXPECT_TRUE(w.IsBusy());
   // Finish is disabled while the answer is awaited, so it cannot be started twice.
   EXPECT_EQ("Cancel- Back- Next=hidden Finish- Close=hidden", w.Buttons());
   w.pendingFinish(false, "the disk is full");
   EXPECT_EQ((std::vector<std::string>{"Unable to complete wizard: the disk is full."}),
             w.Errors());
   EXPECT_EQ(0, w.closed);
   // The same state as before the attempt, so the user can try again, which the next lines do.
   EXPECT_EQ("Cancel+ Back- Next=hidden Finish+ Close=hidden", w.Buttons());

   w.Press(cui::wizard::Wizard::ButtonFinish);
   w.pendingFinish(true, "");
   // "finished" comes before "close", so listeners hear of the success while the wizard is still
   // open. The failed attempt added neither.
   EXPECT_EQ((std::vector<std::string>{"finished", "close"}), w.events);

   TestWizard c;
   c.list = {c.NewPage("only")};
   c.Init();
   EXPECT_EQ(cui::Dlg::DESTROY, c.Press(cui::wizard::Wizard::ButtonCancel));
   // Cancelling gives neither "finished" nor a call of Close(); the result DESTROY ends the
   // dialog.
   EXPECT_EQ((std::vector<std::string>{"cancelled"}), c.events);
}

TEST(WizardTest, PageFlagsAndLinksEmitOnlyOnAChange)
{
   NamedPage a("a"), b("b");
   int next = 0, state = 0;
   a.nextChanged.connect([&] { next++; });
   a.stateChanged.connect([&] { state++; });
   // These four calls repeat a new page's own values: no next page, complete, and both Back and
   // Cancel allowed. None of them may emit.
   a.SetNext(nullptr);
   a.SetComplete(true);
   a.SetCanGoBack(true);
   a.SetCanCancel(true);
   EXPECT_EQ(0, next + state);
   a.SetNext(&b);
   // The second call with the same page must not count, which is why next is 1 below.
   a.SetNext(&b);
   a.SetComplete(false);
   EXPECT_EQ(1, next);
   EXPECT_EQ(1, state);
   /* The default validator succeeds at once with no message. */
   bool ok = false;
   // Starts as "x" so that the empty message has to come from the validator.
   std::string message = "x";
   a.RunValidator([&](bool o, const std::string &m) {
      ok = o;
      message = m;
   });
   EXPECT_TRUE(ok);
   EXPECT_EQ("", message);
}

TEST(WizardTest, AProgressPageWalksItsStages)
{
   StagesPage p("progress");
   int finished = 0;
   p.finished.connect([&] { finished++; });
   // The stages are set from the signal that OnEnter() gives, so each entry starts with a fresh
   // list.
   p.started.connect([&] { p.SetStages({"A", "B", "C"}); });
   p.OnEnter();
   EXPECT_EQ("A:running B:pending C:pending", p.Shown());
   // The three flags are false together while stages are still to run.
   EXPECT_FALSE(p.IsComplete() || p.CanGoBack() || p.CanCancel());
   p.Advance();
   p.Advance();
   EXPECT_EQ("A:done B:done C:running", p.Shown());
   EXPECT_FALSE(p.IsComplete());
   // Stepping past the last stage ends the run: it frees the flags and emits finished once.
   p.Advance();
   EXPECT_EQ("A:done B:done C:done", p.Shown());
   EXPECT_TRUE(p.IsComplete() && p.CanGoBack() && p.CanCancel());
   EXPECT_EQ(1, finished);

   p.OnEnter();   // again from the start
   p.Advance();
   p.Fail(false, cui::Error("the copy failed"));
   // The failure marks the stage that was running and adds the error's text; the stage before it
   // stays done and the one after it stays pending.
   EXPECT_EQ("A:done B:failed the copy failed C:pending", p.Shown());
   EXPECT_FALSE(p.IsComplete());
   // After a failure the page is not complete, but Back and Cancel are allowed again, so the user
   // is not stuck on it.
   EXPECT_TRUE(p.CanGoBack() && p.CanCancel());
}

} // namespace
