/*
 * vazeMsg.h --
 *
 *    Message dialogs for plain C callers (the GTK pages, settings dialogs
 *    and wizards): one of the toolkit's dialogs made from a text, a button
 *    set and a kind, handed out as its GTK window.  Everything else goes
 *    through that handle: waiting for the answer in a nested main loop,
 *    learning of each answer through the dialog's response signal, making
 *    Cancel unusable, moving a progress bar, closing.
 *
 *    Button identifiers: 1 "OK", 2 "Cancel", 3 "Yes", 4 "No", 5 "Retry",
 *    6 "Abort".  Button sets (the first button is the default, the cancel
 *    button answers Escape and the window's close):
 *       1 OK                 cancel OK
 *       2 Cancel             cancel Cancel
 *       3 Yes, No            cancel No
 *       4 OK, Cancel         cancel Cancel
 *       5 Retry, Cancel      cancel Cancel
 *       6 Retry, Abort       cancel Abort
 *    Kinds: 1 information, 2 warning, 3 error, 4 question, 5 hint,
 *    6 suppressible question, 7 progress.  Only the question kinds show
 *    the set's buttons; for the others the set decides which identifier
 *    their single button answers (the set's first).
 *
 *    A dialog is made hidden and lives until VAZEMsgDlg_Close (deferred to
 *    the end of a running answer when called from one).  An answer leaves
 *    the dialog open.  A set outside 1..6 or a kind outside 1..7 is a
 *    programming error that stops the program.  Main thread only.
 */
#pragma once

#include <gtk/gtk.h>

#include "vslot.h"

enum {
   VAZEMSG_BUTTON_NONE = 0,
   VAZEMSG_BUTTON_OK = 1,
   VAZEMSG_BUTTON_CANCEL = 2,
   VAZEMSG_BUTTON_YES = 3,
   VAZEMSG_BUTTON_NO = 4,
   VAZEMSG_BUTTON_RETRY = 5,
   VAZEMSG_BUTTON_ABORT = 6,
};

enum {
   VAZEMSG_SET_OK = 1,
   VAZEMSG_SET_CANCEL = 2,
   VAZEMSG_SET_YES_NO = 3,
   VAZEMSG_SET_OK_CANCEL = 4,
   VAZEMSG_SET_RETRY_CANCEL = 5,
   VAZEMSG_SET_RETRY_ABORT = 6,
};

enum {
   VAZEMSG_KIND_INFO = 1,
   VAZEMSG_KIND_WARNING = 2,
   VAZEMSG_KIND_ERROR = 3,
   VAZEMSG_KIND_QUESTION = 4,
   VAZEMSG_KIND_HINT = 5,
   VAZEMSG_KIND_SQUESTION = 6,
   VAZEMSG_KIND_PROGRESS = 7,
};

GtkWidget *VAZEMsgDlg_Create(const char *text, int buttonSet, int kind);
/* Does nothing; callers call it right after VAZEMsgDlg_Create. */
void VAZEMsgDlg_Show(GtkWidget *handle);
/* The identifier of the answer, waiting in nested main loops for one;
 * Runs of several dialogs may nest, each returns its own dialog's answer
 * once that and every Run inside it are done; 0 when the dialog is
 * closed under the wait. */
int VAZEMsgDlg_Run(GtkWidget *handle);
/* 0; closes now, or right after the answer being delivered. */
int VAZEMsgDlg_Close(GtkWidget *handle);
/* A progress dialog's Cancel greys out; any other dialog as a whole. */
void VAZEMsgDlg_DisableCancel(GtkWidget *handle);
/* Clamped to 0..100; only on a progress dialog. */
void VAZEMsgDlg_SetProgress(GtkWidget *handle, int percent);
/* Emitted with no arguments after every answer; owned by the dialog. */
VSignal *VAZEMsgDlg_GetResponseSignal(GtkWidget *handle);
/* Places the dialog over `parent`'s toplevel (transient, centred) while
 * that is a shown window; a hidden or null parent leaves it on its own. */
void VAZEMsgDlg_SetTransientFor(GtkWidget *handle, GtkWidget *parent);
/* The last answer's identifier, 0 before the first (for the pages' own
 * checks and the tests). */
int VAZEMsgDlg_GetAnswer(GtkWidget *handle);
