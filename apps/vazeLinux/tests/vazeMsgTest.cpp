/*
 * The message dialogs of the plain C callers, on the harness's Xvfb: what
 * each button set and kind shows and answers, waiting for an answer (also
 * nested, also on a dialog closed under the wait), closing inside and
 * outside an answer, the progress bar's clamping, a Cancel made unusable,
 * and the message layer's progress reports through the application's
 * callback.
 */

#include <X11/keysym.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtkmm/checkbutton.h>

#include "app.h"
#include "dlgFixture.h"
#include "lui/dlgProgress.h"
#include "msg.h"
#include "vazeMsg.h"
#include "vslot.h"

namespace {

class VazeMsgTest : public dlgtest::DlgTest {
protected:
   static lui::Dlg *DlgOf(GtkWidget *handle)
   {
      return dynamic_cast<lui::Dlg *>(Glib::wrap(GTK_WINDOW(handle)));
   }

   /* The push buttons of a dialog (a hint's check box is none). */
   static std::vector<Gtk::Button *> PushButtons(Gtk::Widget *dlg)
   {
      std::vector<Gtk::Button *> buttons;
      Forall(dlg, [&buttons](Gtk::Widget *w) {
         auto *b = dynamic_cast<Gtk::Button *>(w);
         if (b != nullptr && dynamic_cast<Gtk::ToggleButton *>(w) == nullptr) {
            buttons.push_back(b);
         }
      });
      return buttons;
   }

   static std::string Plain(const Glib::ustring &label)
   {
      std::string s = label;
      s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
      return s;
   }

   static Gtk::Button *ButtonNamed(Gtk::Widget *dlg, const std::string &name)
   {
      for (Gtk::Button *b : PushButtons(dlg)) {
         if (Plain(ButtonLabel(b)) == name) {
            return b;
         }
      }
      return nullptr;
   }

   /*
    * VAZEMsgDlg_Run, with a guard: a dialog nobody answered within the wait
    * bound is closed under the wait (Run then returns 0) and `expired` set,
    * so that a fault fails the test instead of hanging it.
    */
   static int RunBounded(GtkWidget *handle, bool *expired)
   {
      *expired = false;
      struct Guard {
         GtkWidget *handle;
         bool *expired;
      } guard = {handle, expired};
      guint id = g_timeout_add(
         guitest::WAIT_BOUND_MS,
         [](gpointer p) -> gboolean {
            auto *g = static_cast<Guard *>(p);
            *g->expired = true;
            VAZEMsgDlg_Close(g->handle);
            return FALSE;
         },
         &guard);
      int answer = VAZEMsgDlg_Run(handle);
      if (!*expired) {
         g_source_remove(id);
      }
      return answer;
   }

   static bool ShowAndWait(GtkWidget *handle)
   {
      VAZEMsgDlg_Show(handle);
      gtk_widget_show_all(handle);
      return WaitShown(*DlgOf(handle));
   }
};

enum Action { CLICK, ESCAPE, RETURN };

TEST_F(VazeMsgTest, EachSetAndKindShowsItsButtonsAndAnswersItsIdentifier)
{
   const struct Case {
      const char *name;
      int set;
      int kind;
      std::vector<std::string> buttons;   // as shown, in any order
      Action action;
      const char *click;                  // the button CLICK presses
      int expected;
   } cases[] = {
      {"Yes/No question, No", 3, VAZEMSG_KIND_QUESTION, {"Yes", "No"}, CLICK, "No", 4},
      {"Yes/No question, Escape", 3, VAZEMSG_KIND_QUESTION, {"Yes", "No"}, ESCAPE, "", 4},
      {"Yes/No question, Return on the default", 3, VAZEMSG_KIND_QUESTION, {"Yes", "No"},
       RETURN, "", 3},
      {"OK/Cancel question, Escape", 4, VAZEMSG_KIND_QUESTION, {"OK", "Cancel"}, ESCAPE, "", 2},
      {"Retry/Cancel question, Retry", 5, VAZEMSG_KIND_QUESTION, {"Retry", "Cancel"}, CLICK,
       "Retry", 5},
      {"Retry/Abort question, Escape", 6, VAZEMSG_KIND_QUESTION, {"Retry", "Abort"}, ESCAPE, "",
       6},
      {"OK question alone", 1, VAZEMSG_KIND_QUESTION, {"OK"}, CLICK, "OK", 1},
      {"Cancel question alone, Escape", 2, VAZEMSG_KIND_QUESTION, {"Cancel"}, ESCAPE, "", 2},
      {"suppressible Yes/No, No", 3, VAZEMSG_KIND_SQUESTION, {"Yes", "No"}, CLICK, "No", 4},
      {"information with set 1", 1, VAZEMSG_KIND_INFO, {"OK"}, CLICK, "OK", 1},
      {"warning with set 4 answers its first", 4, VAZEMSG_KIND_WARNING, {"OK"}, CLICK, "OK", 1},
      {"error with set 3 answers Yes", 3, VAZEMSG_KIND_ERROR, {"OK"}, ESCAPE, "", 3},
      {"hint with set 1", 1, VAZEMSG_KIND_HINT, {"OK"}, CLICK, "OK", 1},
      {"progress with set 2", 2, VAZEMSG_KIND_PROGRESS, {"Cancel"}, CLICK, "Cancel", 2},
      {"progress with set 2, Escape", 2, VAZEMSG_KIND_PROGRESS, {"Cancel"}, ESCAPE, "", 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      GtkWidget *handle = VAZEMsgDlg_Create("Go on?", c.set, c.kind);
      ASSERT_NE(nullptr, handle);
      ASSERT_TRUE(ShowAndWait(handle));
      lui::Dlg *dlg = DlgOf(handle);
      std::vector<std::string> shown;
      for (Gtk::Button *b : PushButtons(dlg)) {
         shown.push_back(Plain(ButtonLabel(b)));
      }
      std::vector<std::string> expected = c.buttons;
      std::sort(shown.begin(), shown.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected, shown);
      EXPECT_EQ(0, VAZEMsgDlg_GetAnswer(handle));
      // The answer comes while VAZEMsgDlg_Run waits in its own loop.
      Glib::signal_idle().connect_once([&c, dlg]() {
         if (c.action == CLICK) {
            Gtk::Button *b = ButtonNamed(dlg, c.click);
            ASSERT_NE(nullptr, b);
            b->clicked();
         } else {
            EXPECT_TRUE(PressKeyIn(*dlg, c.action == ESCAPE ? XK_Escape : XK_Return));
         }
      });
      bool expired = false;
      EXPECT_EQ(c.expected, RunBounded(handle, &expired));
      ASSERT_FALSE(expired) << "no answer reached the dialog";
      // Answered: the dialog stays open and a second Run returns at once.
      EXPECT_TRUE(dlg->get_visible());
      EXPECT_EQ(c.expected, RunBounded(handle, &expired));
      EXPECT_EQ(c.expected, VAZEMsgDlg_GetAnswer(handle));
      EXPECT_EQ(0, VAZEMsgDlg_Close(handle));
      guitest::Settle();
   }
}

/* Response-signal slots of the tests. */
struct Seen {
   GtkWidget *handle = nullptr;
   int calls = 0;
   int answerRead = -1;
   int runRead = -1;
};

VSlotWord
ReadInsideTheAnswer(VSlotWord word)
{
   auto *seen = reinterpret_cast<Seen *>(word);
   seen->calls++;
   // The record is still there (a close asked just before waits), and a
   // Run inside the answer returns it without a loop of its own.
   seen->answerRead = VAZEMsgDlg_GetAnswer(seen->handle);
   seen->runRead = VAZEMsgDlg_Run(seen->handle);
   return 0;
}

/* VAZEMsgDlg_Close as a slot, as the pages connect it. */
VSlotWord
CloseSlot(VSlotWord handle)
{
   return (VSlotWord)VAZEMsgDlg_Close(reinterpret_cast<GtkWidget *>(handle));
}

VSlot *
Slot(VSlotFunc f, VSlotWord word)
{
   VSlot *slot = VSlot_NewFunc(f);
   VSlot_Bind(slot, 1, word);
   return slot;
}

TEST_F(VazeMsgTest, CloseInsideAnAnswerWaitsForItsEndAndOutsideClosesAtOnce)
{
   // Inside: Close connected before a slot that still reads the dialog.
   GtkWidget *handle = VAZEMsgDlg_Create("Copied.", VAZEMSG_SET_OK, VAZEMSG_KIND_INFO);
   ASSERT_TRUE(ShowAndWait(handle));
   lui::Dlg *dlg = DlgOf(handle);
   dlgtest::Alive alive(dlg);
   Seen seen;
   seen.handle = handle;
   VSignal *response = VAZEMsgDlg_GetResponseSignal(handle);
   VSignal_Connect(response, Slot(VSLOT_FUNC(&CloseSlot), (VSlotWord)handle));
   VSignal_Connect(response, Slot(VSLOT_FUNC(&ReadInsideTheAnswer), (VSlotWord)&seen));
   ButtonNamed(dlg, "OK")->clicked();
   EXPECT_EQ(1, seen.calls);
   EXPECT_EQ(VAZEMSG_BUTTON_OK, seen.answerRead);
   EXPECT_EQ(VAZEMSG_BUTTON_OK, seen.runRead);
   EXPECT_TRUE(guitest::RunUntil([&alive]() { return !alive(); }));

   // Without a close, every answer is delivered and the dialog stays.
   handle = VAZEMsgDlg_Create("Again?", VAZEMSG_SET_YES_NO, VAZEMSG_KIND_QUESTION);
   ASSERT_TRUE(ShowAndWait(handle));
   dlg = DlgOf(handle);
   dlgtest::Alive alive2(dlg);
   Seen seen2;
   seen2.handle = handle;
   VSignal_Connect(VAZEMsgDlg_GetResponseSignal(handle),
                   Slot(VSLOT_FUNC(&ReadInsideTheAnswer), (VSlotWord)&seen2));
   ButtonNamed(dlg, "No")->clicked();
   guitest::Settle();
   ButtonNamed(dlg, "Yes")->clicked();
   EXPECT_EQ(2, seen2.calls);
   EXPECT_EQ(VAZEMSG_BUTTON_YES, VAZEMsgDlg_GetAnswer(handle));
   EXPECT_TRUE(alive2());
   // Outside an answer: gone at once.
   EXPECT_EQ(0, VAZEMsgDlg_Close(handle));
   EXPECT_FALSE(alive2());
}

TEST_F(VazeMsgTest, AnAnswerEndsOnlyTheInnermostWaitAndEachRunGetsItsOwn)
{
   GtkWidget *outer = VAZEMsgDlg_Create("Outer?", VAZEMSG_SET_YES_NO, VAZEMSG_KIND_QUESTION);
   GtkWidget *inner = VAZEMsgDlg_Create("Inner?", VAZEMSG_SET_OK_CANCEL, VAZEMSG_KIND_QUESTION);
   ASSERT_TRUE(ShowAndWait(outer));
   ASSERT_TRUE(ShowAndWait(inner));
   int innerAnswer = -1;
   bool innerExpired = false;
   // Outer waits; inside its loop the inner Run waits; the outer is
   // answered first (its quit ends the inner's loop level, which must go
   // on waiting), then the inner.
   Glib::signal_idle().connect_once([&]() {
      Glib::signal_idle().connect_once([&]() {
         ButtonNamed(DlgOf(outer), "No")->clicked();
         Glib::signal_idle().connect_once([&]() {
            EXPECT_EQ(-1, innerAnswer) << "the outer answer ended the inner wait";
            ButtonNamed(DlgOf(inner), "Cancel")->clicked();
         });
      });
      innerAnswer = RunBounded(inner, &innerExpired);
   });
   bool outerExpired = false;
   EXPECT_EQ(VAZEMSG_BUTTON_NO, RunBounded(outer, &outerExpired));
   EXPECT_FALSE(outerExpired);
   EXPECT_FALSE(innerExpired);
   EXPECT_EQ(VAZEMSG_BUTTON_CANCEL, innerAnswer);
   VAZEMsgDlg_Close(inner);
   VAZEMsgDlg_Close(outer);
}

TEST_F(VazeMsgTest, ClosedUnderAWaitingRunReturnsNone)
{
   GtkWidget *handle = VAZEMsgDlg_Create("Wait?", VAZEMSG_SET_YES_NO, VAZEMSG_KIND_QUESTION);
   ASSERT_TRUE(ShowAndWait(handle));
   dlgtest::Alive alive(DlgOf(handle));
   Glib::signal_idle().connect_once([handle]() { VAZEMsgDlg_Close(handle); });
   bool expired = false;
   EXPECT_EQ(0, RunBounded(handle, &expired));
   EXPECT_FALSE(expired);
   EXPECT_FALSE(alive());
}

TEST_F(VazeMsgTest, SetProgressClampsToTheBar)
{
   GtkWidget *handle = VAZEMsgDlg_Create("Copying", VAZEMSG_SET_CANCEL, VAZEMSG_KIND_PROGRESS);
   ASSERT_TRUE(ShowAndWait(handle));
   auto *progress = dynamic_cast<lui::DlgProgress *>(DlgOf(handle));
   ASSERT_NE(nullptr, progress);
   const struct {
      int percent;
      double fraction;
      const char *text;
   } cases[] = {
      {40, 0.4, "40%"}, {150, 1.0, "100%"}, {-5, 0.0, "0%"}, {100, 1.0, "100%"}, {0, 0.0, "0%"},
   };
   for (const auto &c : cases) {
      VAZEMsgDlg_SetProgress(handle, c.percent);
      EXPECT_DOUBLE_EQ(c.fraction, progress->GetBar().get_fraction()) << c.percent;
      EXPECT_EQ(c.text, progress->GetBar().get_text()) << c.percent;
   }
   VAZEMsgDlg_Close(handle);
}

TEST_F(VazeMsgTest, DisableCancelGreysCancelOfAProgressAndAQuestionAsAWhole)
{
   GtkWidget *handle = VAZEMsgDlg_Create("Copying", VAZEMSG_SET_CANCEL, VAZEMSG_KIND_PROGRESS);
   ASSERT_TRUE(ShowAndWait(handle));
   auto *progress = dynamic_cast<lui::DlgProgress *>(DlgOf(handle));
   int answers = 0;
   VSignal_Connect(VAZEMsgDlg_GetResponseSignal(handle),
                   Slot(VSLOT_FUNC(+[](VSlotWord w) -> VSlotWord {
                           ++*reinterpret_cast<int *>(w);
                           return 0;
                        }),
                        (VSlotWord)&answers));
   VAZEMsgDlg_DisableCancel(handle);
   EXPECT_FALSE(progress->GetCancelButton()->is_sensitive());
   EXPECT_TRUE(progress->is_sensitive());
   // Escape answers nothing now; the bar still moves.
   ASSERT_TRUE(PressKeyIn(*progress, XK_Escape));
   EXPECT_EQ(0, answers);
   VAZEMsgDlg_SetProgress(handle, 70);
   EXPECT_EQ("70%", progress->GetBar().get_text());
   VAZEMsgDlg_Close(handle);

   handle = VAZEMsgDlg_Create("Go on?", VAZEMSG_SET_YES_NO, VAZEMSG_KIND_QUESTION);
   ASSERT_TRUE(ShowAndWait(handle));
   VAZEMsgDlg_DisableCancel(handle);
   EXPECT_FALSE(DlgOf(handle)->is_sensitive());
   VAZEMsgDlg_Close(handle);
}

/* The message layer's progress dialog on screen, or null. */
lui::DlgProgress *
ShownProgress()
{
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      if (auto *p = dynamic_cast<lui::DlgProgress *>(w); p != nullptr && w->get_mapped()) {
         return p;
      }
   }
   return nullptr;
}

TEST_F(VazeMsgTest, ProgressReportsDriveOneDialogAndCancelIsReported)
{
   ui::VAZEApp_InstallMsgCallbacks();
   // Start, 40, 101: one dialog, moved, closed.
   EXPECT_FALSE(Msg_Progress(-1, true, "@&!*@*@(msg.test.copy)Copying\n"));
   ASSERT_TRUE(guitest::RunUntil([]() { return ShownProgress() != nullptr; }));
   lui::DlgProgress *dlg = ShownProgress();
   dlgtest::Alive alive(dlg);
   EXPECT_TRUE(dlg->GetCancelButton()->is_sensitive());
   EXPECT_FALSE(Msg_Progress(40, true, nullptr));
   EXPECT_EQ("40%", dlg->GetBar().get_text());
   int shown = 0;
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      shown += dynamic_cast<lui::DlgProgress *>(w) != nullptr;
   }
   EXPECT_EQ(1, shown);
   EXPECT_FALSE(Msg_Progress(101, true, nullptr));
   EXPECT_FALSE(alive());

   // Cancel pressed in between: the next report says so, up to the end.
   EXPECT_FALSE(Msg_Progress(-1, true, "@&!*@*@(msg.test.copy)Copying\n"));
   ASSERT_TRUE(guitest::RunUntil([]() { return ShownProgress() != nullptr; }));
   dlg = ShownProgress();
   EXPECT_FALSE(Msg_Progress(10, true, nullptr));
   dlg->GetCancelButton()->clicked();
   EXPECT_TRUE(Msg_Progress(20, true, nullptr));
   EXPECT_TRUE(Msg_Progress(101, true, nullptr));
   // A new progress starts uncancelled.
   EXPECT_FALSE(Msg_Progress(-1, true, "@&!*@*@(msg.test.copy)Copying\n"));
   EXPECT_FALSE(Msg_Progress(101, true, nullptr));

   // Not cancellable: Cancel greyed from the start, the bar moving.
   EXPECT_FALSE(Msg_Progress(-1, false, "@&!*@*@(msg.test.copy)Copying\n"));
   ASSERT_TRUE(guitest::RunUntil([]() { return ShownProgress() != nullptr; }));
   dlg = ShownProgress();
   EXPECT_FALSE(dlg->GetCancelButton()->is_sensitive());
   EXPECT_FALSE(Msg_Progress(55, false, nullptr));
   EXPECT_EQ("55%", dlg->GetBar().get_text());
   EXPECT_FALSE(Msg_Progress(101, false, nullptr));
   guitest::Settle();
}

} // namespace
