/*
 * appMsg.cpp --
 *
 *    The application's message callbacks: how the runtime's message layer
 *    reaches the user.  Posted messages become dialogs of the main window;
 *    questions are real modal dialogs, answered before the caller goes on;
 *    progress drives one progress dialog; hints are logged and reported as
 *    not shown.
 *
 *    A question is its own top-level window, transient for the main window
 *    while that is shown, so it appears before the main window is mapped
 *    and while it is hidden too.  Its default index (the message layer's
 *    refusing answer) is also its cancel index: Return on the focused
 *    default, Escape and the window's close all answer it.  A quit while a
 *    question is open ends it with that index.  Asked from any thread but
 *    the main one, a question answers its default at once.
 */

#include <pthread.h>

#include <vector>

#include "app.h"
#include "log.h"
#include "lui/dlgQuestion.h"
#include "msg.h"
#include "panic.h"
#include "vazeMsg.h"
#include "window.h"

namespace ui {

namespace {

pthread_t gMainThread;
bool gInstalled = false;

struct OpenQuestion {
   lui::DlgQuestion *dlg;
   int answer;
   bool answered;
};

std::vector<OpenQuestion *> gQuestions;

/* The one progress dialog of the message layer, and its Cancel. */
GtkWidget *gProgress = nullptr;
bool gProgressCancelled = false;

bool
OnMainThread()
{
   return gInstalled && pthread_equal(pthread_self(), gMainThread);
}

GtkWidget *
MainWindowWidget()
{
   App *app = App::Instance();
   return app != nullptr && app->GetWindow() != nullptr ? GTK_WIDGET(app->GetWindow()->gobj())
                                                        : nullptr;
}

void
VAZEAppMsgPost(int severity, const char *text, const char *)
{
   Window *window = App::Instance()->GetWindow();
   const std::string msg = text != nullptr ? text : "";
   switch (severity) {
   case MSG_INFO:
   case MSG_INFO_TIMEOUT:
   case MSG_CONFIG_EDITOR:
      window->CreateInfo(msg, "");
      break;
   case MSG_WARNING:
      window->CreateWarning(msg, "");
      break;
   case MSG_ERROR:
      window->CreateError(msg, "");
      break;
   default:
      // Shown all the same: the text is what matters to the user.
      Log("VAZEAppMsgPost: severity %d shown as information\n", severity);
      window->CreateInfo(msg, "");
      break;
   }
}

char *
VAZEAppGetFileName(const char *, const char *)
{
   NOT_IMPLEMENTED();
}

int
OnQuestionAnswer(OpenQuestion *q)
{
   q->answer = q->dlg->GetChoice();
   q->answered = true;
   gtk_main_quit();
   return cui::Dlg::KEEP_DISABLED;
}

int
VAZEAppQuestion(int defaultIndex, const char *const *labels, const char *text, const char *)
{
   Log("VAZEAppQuestion: %s\n", text != nullptr ? text : "");
   if (!OnMainThread()) {
      Log("VAZEAppQuestion: asked off the main thread; answering %d\n", defaultIndex);
      return defaultIndex;
   }
   std::vector<Glib::ustring> choices;
   for (int i = 0; labels[i] != nullptr; i++) {
      choices.push_back(labels[i]);
   }
   OpenQuestion q = {nullptr, defaultIndex, false};
   q.dlg = new lui::DlgQuestion(text != nullptr ? text : "", choices, defaultIndex, defaultIndex);
   q.dlg->Resize();
   q.dlg->answerSignal.connect(sigc::bind(sigc::ptr_fun(&OnQuestionAnswer), &q));
   Gtk::Window *window = q.dlg->GetWindow();
   GtkWidget *main = MainWindowWidget();
   if (main != nullptr && GTK_WIDGET_VISIBLE(main)) {
      gtk_window_set_transient_for(window->gobj(), GTK_WINDOW(main));
      window->set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
   } else {
      window->set_position(Gtk::WIN_POS_CENTER);
   }
   window->set_modal(true);
   q.dlg->OnFirstShow();
   window->show();
   window->present();
   gQuestions.push_back(&q);
   while (!q.answered) {
      gtk_main();
   }
   gQuestions.erase(std::find(gQuestions.begin(), gQuestions.end(), &q));
   delete q.dlg;
   Log("VAZEAppQuestion: answered %d\n", q.answer);
   return q.answer;
}

VSlotWord
VAZEAppOnProgressCancel(VSlotWord flag)
{
   *reinterpret_cast<bool *>(flag) = true;
   return 0;
}

int
VAZEAppProgress(const char *text, int percent, bool cancellable)
{
   if (percent == -1) {
      ASSERT(gProgress == nullptr);
      gProgressCancelled = false;
      gProgress = VAZEMsgDlg_Create(text, VAZEMSG_SET_CANCEL, VAZEMSG_KIND_PROGRESS);
      if (!cancellable) {
         VAZEMsgDlg_DisableCancel(gProgress);
      }
      VAZEMsgDlg_Show(gProgress);
      VAZEMsgDlg_SetTransientFor(gProgress, MainWindowWidget());
      gtk_widget_show_all(gProgress);
      VSlot *slot = VSlot_NewFunc(VSLOT_FUNC(&VAZEAppOnProgressCancel));
      VSlot_Bind(slot, 1, (VSlotWord)&gProgressCancelled);
      VSignal_Connect(VAZEMsgDlg_GetResponseSignal(gProgress), slot);
   } else if (percent >= 0 && percent <= 100) {
      ASSERT(gProgress != nullptr);
      VAZEMsgDlg_SetProgress(gProgress, percent);
   } else if (percent == 101) {
      ASSERT(gProgress != nullptr);
      VAZEMsgDlg_Close(gProgress);
      gProgress = nullptr;
   } else {
      ASSERT(false);
   }
   while (!gProgressCancelled && gtk_events_pending()) {
      gtk_main_iteration();
   }
   return gProgressCancelled;
}

int
VAZEAppHint(const char *, const char *text, int, bool *)
{
   Log("VAZEAppHint: %s\n", text != nullptr ? text : "");
   return 2;
}

} // namespace

void
VAZEApp_InstallMsgCallbacks()
{
   gMainThread = pthread_self();
   gInstalled = true;
   MsgCallbackTable table = {};
   table.post = &VAZEAppMsgPost;
   table.getFileName = &VAZEAppGetFileName;
   table.question = &VAZEAppQuestion;
   table.progress = &VAZEAppProgress;
   table.hint = &VAZEAppHint;
   Msg_SetCallback(&table);
}

bool
VAZEApp_QuestionOpen()
{
   return !gQuestions.empty();
}

void
VAZEApp_EndQuestion()
{
   for (OpenQuestion *q : gQuestions) {
      if (!q->answered) {
         q->answered = true;   // q->answer still holds the default
         gtk_main_quit();
      }
   }
}

} // namespace ui
