/*
 * vazeMsg.cpp --
 *
 *    Message dialogs for plain C callers.  The per-dialog record hangs on
 *    the dialog's window under "dlg-data" and goes with the dialog.
 */

#include "vazeMsg.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lui/dlgError.h"
#include "lui/dlgHint.h"
#include "lui/dlgInfo.h"
#include "lui/dlgMgr.h"
#include "lui/dlgProgress.h"
#include "lui/dlgQuestion.h"
#include "lui/dlgSQuestion.h"
#include "lui/dlgWarning.h"
#include "panic.h"

namespace {

const char DLG_DATA_KEY[] = "dlg-data";

// first and second are button identifiers, while cancelIndex is a position in the button list: in
// the Yes/No row it is 1, the place of No, whose identifier is 4. -1 means no cancel button.
struct ButtonSet {
   int first;
   int second;
   int cancelIndex;
};

/* Rows 0 and 7 exist and are never used by VAZEMsgDlg_Create. */
const ButtonSet BUTTON_SETS[8] = {
   {VAZEMSG_BUTTON_NONE, VAZEMSG_BUTTON_NONE, -1},
   {VAZEMSG_BUTTON_OK, VAZEMSG_BUTTON_NONE, 0},
   {VAZEMSG_BUTTON_CANCEL, VAZEMSG_BUTTON_NONE, 0},
   {VAZEMSG_BUTTON_YES, VAZEMSG_BUTTON_NO, 1},
   {VAZEMSG_BUTTON_OK, VAZEMSG_BUTTON_CANCEL, 1},
   {VAZEMSG_BUTTON_RETRY, VAZEMSG_BUTTON_CANCEL, 1},
   {VAZEMSG_BUTTON_RETRY, VAZEMSG_BUTTON_ABORT, 1},
   {VAZEMSG_BUTTON_NONE, VAZEMSG_BUTTON_NONE, -1},
};

// Indexed by button identifier, so the order has to follow the VAZEMSG_BUTTON_ values.
const char *const BUTTON_NAMES[] = {"", "OK", "Cancel", "Yes", "No", "Retry", "Abort"};

/* What VAZEMsgDlg_Run needs to learn when the dialog goes while it waits. */
struct RunState {
   // Kept in VAZEMsgDlg_Run's own frame, because the dialog's record is already deleted when the
   // flag is read.
   bool gone = false;
};

// Made by VAZEMsgDlg_Create and deleted by VAZEMsgDlgOnDestroy. run is set only while a Run waits,
// and inResponse tells VAZEMsgDlg_Close to put the closing off.
struct VAZEMsgDlgData {
   lui::Dlg *dlg;
   int buttonSet;
   int answer;
   bool answered;
   bool closeRequested;
   bool running;
   bool inResponse;
   VSignal *responseSignal;
   RunState *run;
   GtkWidget *handle;   // weak: the window may be gone before the dialog
};

// The record is taken off the window when the dialog goes, so a handle used after that stops at
// the second assertion even if the widget itself still exists.
VAZEMsgDlgData *
GetData(GtkWidget *handle)
{
   ASSERT(handle != nullptr);
   auto *data = static_cast<VAZEMsgDlgData *>(g_object_get_data(G_OBJECT(handle), DLG_DATA_KEY));
   ASSERT(data != nullptr);
   return data;
}

std::vector<Glib::ustring>
VAZEMsgDlgButtonNames(int buttonSet)
{
   std::vector<Glib::ustring> names;
   names.push_back(BUTTON_NAMES[BUTTON_SETS[buttonSet].first]);
   if (BUTTON_SETS[buttonSet].second != VAZEMSG_BUTTON_NONE) {
      names.push_back(BUTTON_NAMES[BUTTON_SETS[buttonSet].second]);
   }
   return names;
}

// Stores the answer before it emits the signal, so receivers can already read it with
// VAZEMsgDlg_GetAnswer.
int
VAZEMsgDlgOnResponse(VAZEMsgDlgData *data)
{
   data->closeRequested = false;
   data->inResponse = true;
   data->answered = true;
   int position = 0;
   if (auto *choice = dynamic_cast<cui::DlgChoice *>(data->dlg)) {
      position = choice->GetChoice();
   }
   const ButtonSet &row = BUTTON_SETS[data->buttonSet];
   // Turns a button position into an identifier. In the Yes/No set position 1 gives No (4) and
   // position 0 gives Yes (3). A dialog without choices keeps position 0 and so answers the set's
   // first button.
   data->answer = position == 1 && row.second != VAZEMSG_BUTTON_NONE ? row.second : row.first;
   VSignal_Emit0(data->responseSignal);
   if (data->running) {
      gtk_main_quit();
   }
   data->inResponse = false;
   // A receiver that called VAZEMsgDlg_Close only set closeRequested. The dialog goes through this
   // return value, once the emission no longer uses the record.
   return data->closeRequested ? cui::Dlg::DESTROY : cui::Dlg::KEEP;
}

void
VAZEMsgDlgOnDestroy(VAZEMsgDlgData *data)
{
   // A handle that is not NULL means the window still exists. Its weak pointer refers to a field
   // of this record and must be removed before the delete, or GObject would later write into freed
   // memory.
   if (data->handle != nullptr) {
      g_object_set_data(G_OBJECT(data->handle), DLG_DATA_KEY, nullptr);
      g_object_remove_weak_pointer(G_OBJECT(data->handle),
                                   reinterpret_cast<gpointer *>(&data->handle));
   }
   if (data->run != nullptr) {
      // Closed under a waiting VAZEMsgDlg_Run: it returns what it has.
      data->run->gone = true;
      gtk_main_quit();
   }
   VSignal_Free(data->responseSignal);
   delete data;
}

} // namespace

GtkWidget *
VAZEMsgDlg_Create(const char *text, int buttonSet, int kind)
{
   // The set is checked for every kind, since even a dialog with a single button takes its answer
   // from the set's row.
   ASSERT(buttonSet >= VAZEMSG_SET_OK && buttonSet <= VAZEMSG_SET_RETRY_ABORT);
   const Glib::ustring msg = text != nullptr ? text : "";
   lui::Dlg *dlg = nullptr;
   switch (kind) {
   case VAZEMSG_KIND_INFO:
      dlg = new lui::DlgInfo(msg);
      break;
   case VAZEMSG_KIND_WARNING:
      dlg = new lui::DlgWarning(msg);
      break;
   case VAZEMSG_KIND_ERROR:
      dlg = new lui::DlgError(msg);
      break;
   case VAZEMSG_KIND_QUESTION:
      dlg = new lui::DlgQuestion(msg, VAZEMsgDlgButtonNames(buttonSet),
                                 BUTTON_SETS[buttonSet].cancelIndex, 0);
      break;
   case VAZEMSG_KIND_HINT:
      dlg = new lui::DlgHint(msg);
      break;
   case VAZEMSG_KIND_SQUESTION:
      dlg = new lui::DlgSQuestion(msg, VAZEMsgDlgButtonNames(buttonSet),
                                  BUTTON_SETS[buttonSet].cancelIndex, 0);
      break;
   case VAZEMSG_KIND_PROGRESS:
      dlg = new lui::DlgProgress(msg);
      break;
   default:
      NOT_IMPLEMENTED();
   }
   if (auto *textDlg = dynamic_cast<lui::DlgText *>(dlg)) {
      textDlg->Resize();
   }
   // Filled by position, so the values must follow the order of the fields in VAZEMsgDlgData.
   auto *data = new VAZEMsgDlgData{dlg,   buttonSet, 0,       false, false,
                                   false, false,     VSignal_New(), nullptr,
                                   nullptr};
   dlg->answerSignal.connect(sigc::bind(sigc::ptr_fun(&VAZEMsgDlgOnResponse), data));
   dlg->destroyedSignal.connect(sigc::bind(sigc::ptr_fun(&VAZEMsgDlgOnDestroy), data));
   GtkWidget *handle = GTK_WIDGET(dlg->GetWindow()->gobj());
   data->handle = handle;
   // Should the window be finalized before the dialog, GObject sets data->handle to NULL and
   // VAZEMsgDlgOnDestroy leaves the widget alone.
   g_object_add_weak_pointer(G_OBJECT(handle), reinterpret_cast<gpointer *>(&data->handle));
   g_object_set_data(G_OBJECT(handle), DLG_DATA_KEY, data);
   return handle;
}

void
VAZEMsgDlg_Show(GtkWidget *)
{
}

int
VAZEMsgDlg_Run(GtkWidget *handle)
{
   VAZEMsgDlgData *data = GetData(handle);
   // An earlier answer is returned at once, without waiting for a new one.
   if (data->answered) {
      return data->answer;
   }
   RunState run;
   data->run = &run;
   data->running = true;
   int answer = 0;
   // gtk_main_quit stops the innermost loop whoever calls it, so a return from gtk_main proves
   // nothing about this dialog. gone is tested first because data is no longer valid once it is
   // set.
   while (!run.gone && !data->answered) {
      gtk_main();
   }
   if (!run.gone) {
      data->running = false;
      data->run = nullptr;
      answer = data->answer;
   } else {
      Log("VAZEMsgDlg_Run: the dialog was closed before it was answered\n");
   }
   return answer;
}

int
VAZEMsgDlg_Close(GtkWidget *handle)
{
   VAZEMsgDlgData *data = GetData(handle);
   if (data->inResponse) {
      data->closeRequested = true;
   } else {
      delete data->dlg;
   }
   return 0;
}

void
VAZEMsgDlg_DisableCancel(GtkWidget *handle)
{
   VAZEMsgDlgData *data = GetData(handle);
   if (auto *progress = dynamic_cast<lui::DlgProgress *>(data->dlg)) {
      progress->SetCancellable(false);
   } else {
      data->dlg->GetWindow()->set_sensitive(false);
   }
}

void
VAZEMsgDlg_SetProgress(GtkWidget *handle, int percent)
{
   VAZEMsgDlgData *data = GetData(handle);
   auto *progress = dynamic_cast<lui::DlgProgress *>(data->dlg);
   if (progress == nullptr) {
      NOT_REACHED();
   }
   // Clamping comes before the cast, so -5 becomes 0 and not a huge unsigned number.
   progress->SetPercent((unsigned)std::clamp(percent, 0, 100));
}

VSignal *
VAZEMsgDlg_GetResponseSignal(GtkWidget *handle)
{
   return GetData(handle)->responseSignal;
}

int
VAZEMsgDlg_GetAnswer(GtkWidget *handle)
{
   return GetData(handle)->answer;
}

void
VAZEMsgDlg_SetTransientFor(GtkWidget *handle, GtkWidget *parent)
{
   VAZEMsgDlgData *data = GetData(handle);
   Gtk::Window *window = data->dlg->GetWindow();
   GtkWidget *top = parent != nullptr ? gtk_widget_get_toplevel(parent) : nullptr;
   // gtk_widget_get_toplevel returns the topmost ancestor even when that is no window, for
   // instance for a widget not yet packed into one, hence the extra checks.
   if (top != nullptr && GTK_WIDGET_TOPLEVEL(top) && GTK_IS_WINDOW(top) &&
       GTK_WIDGET_VISIBLE(top)) {
      gtk_window_set_transient_for(window->gobj(), GTK_WINDOW(top));
      window->set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
   } else {
      window->unset_transient_for();
   }
}
