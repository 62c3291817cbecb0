/*
 * vazeMsgLegacy.h --
 *
 *    The message layer of the plain GTK pages.
 *
 *    VAZEMsgSignal watches command and request elements of the tree
 *    database.  Each change below a watched element's "status/" is decoded
 *    into a VAZEMsg and emitted on the VSignal that belongs to the element;
 *    once the element has finished (done, stale or error) the watch removes
 *    it from the tree and drops its own entry for it: the registration, the
 *    signal (and with it the references its slots hold) and the key.  So a
 *    watch that lives as long as the program holds only what is still
 *    running.  A canceled element is reported and left to its owner; its
 *    entry stays until the element is watched again, finishes, or the
 *    watch goes.  Watching a path again replaces (and frees) the entry of
 *    the earlier watch.
 *
 *    A message lives for one emission: the receiver reads it during the
 *    call, or takes a GTK reference of its own.
 *
 *    The message boxes are the console's message dialogs (vazeMsg.h)
 *    shown as modal top-level windows over the parent's toplevel.  Shown
 *    before any main loop runs, a box blocks until it is closed; shown from
 *    a running loop it returns at once and closes itself when answered.  A
 *    question always waits for its answer.
 *
 *    GTK main thread only.
 */
#pragma once

#include <stdbool.h>

#include <gtk/gtk.h>

#include "vmdb.h"
#include "vslot.h"

typedef enum VAZEVmdbStatus {
   VAZEVMDB_STATUS_NONE = 0,       // anything else, also the empty word
   VAZEVMDB_STATUS_PROGRESS = 1,   // "progress", "inProgress"
   VAZEVMDB_STATUS_DONE = 2,
   VAZEVMDB_STATUS_CANCELED = 3,
   VAZEVMDB_STATUS_STALE = 4,
   VAZEVMDB_STATUS_ERROR = 5,
} VAZEVmdbStatus;

typedef struct VAZEMsg {
   GtkObject object;
   VmdbCtx *context;        // the watch's; receivers may read results with it
   int kind;                // 0
   VAZEVmdbStatus status;
   char *path;              // absolute, ends in "/"
   char *text;              // error text (error status only), else NULL
   int percent;             // in-progress status only
   VSlot *slot;             // freed with the message (VSlotFree)
} VAZEMsg;

typedef struct VAZEMsgClass {
   GtkObjectClass parent;
} VAZEMsgClass;

typedef struct VAZEMsgSignal {
   GtkObject object;
   VmdbCtx *context;        // owned clone of the creator's
   GHashTable *watches;     // absolute element path -> entry
   GHashTable *serials;     // registration serial -> entry
   guint nextSerial;
} VAZEMsgSignal;

typedef struct VAZEMsgSignalClass {
   GtkObjectClass parent;
} VAZEMsgSignalClass;

GType VAZEMsg_GetType(void);
/* Referenced and sunk: one owned reference (g_object_unref). */
VAZEMsg *VAZEMsg_New(VmdbCtx *context, int kind);

GType VAZEMsgSignal_GetType(void);
/* Referenced and sunk.  A database error is logged; the object is still
 * returned (its watches then fail). */
VAZEMsgSignal *VAZEMsgSignal_New(VmdbCtx *context);
/* The signal on which the element's status messages are emitted, owned by
 * the watch; NULL on a database error.  `element` is absolute or relative
 * to the watch context ("/").  Connect to it before committing the
 * element. */
VSignal *VAZEMsgSignal_WatchCmd(VAZEMsgSignal *watch, const char *element);
/* The number of elements the watch holds an entry for. */
guint VAZEMsgSignal_GetWatchCount(VAZEMsgSignal *watch);
/* Case-insensitive decoding of a status word (NULL decodes to 0). */
VAZEVmdbStatus VAZEMsgSignalParseStatus(const char *word);

/* Makes `window` transient for the parent's toplevel and shows it; when
 * no main loop runs yet, runs one until the window is destroyed. */
void VAZEMsg_RunModal(GtkWidget *window, GtkWidget *parent, int flag);
/* A box with one OK button of `kind` (VAZEMSG_KIND_INFO .. _ERROR). */
void VAZEMsg_Show(GtkWidget *parent, int kind, const char *format, ...)
   G_GNUC_PRINTF(3, 4);
void VAZEMsg_Info(GtkWidget *parent, const char *format, ...) G_GNUC_PRINTF(2, 3);
void VAZEMsg_Warning(GtkWidget *parent, const char *format, ...) G_GNUC_PRINTF(2, 3);
void VAZEMsg_Error(GtkWidget *parent, const char *format, ...) G_GNUC_PRINTF(2, 3);
void VAZEMsg_NoPermission(GtkWidget *parent);
/* The no-permission box for VMDB_E_ACCESS (the format is not used), else
 * an error box with the formatted text. */
void VAZEMsg_DbError(GtkWidget *parent, VmdbResult code, const char *format, ...)
   G_GNUC_PRINTF(3, 4);
/* A modal question with the button set (VAZEMSG_SET_YES_NO,
 * _OK_CANCEL, _RETRY_CANCEL, _RETRY_ABORT); true for Yes, OK or Retry.
 * Another set is a programming error. */
bool VAZEMsg_Question(GtkWidget *parent, int buttonSet, const char *format, ...)
   G_GNUC_PRINTF(3, 4);

/* The text of the no-permission box. */
#define VAZEMSG_NO_PERMISSION_TEXT "You don't have the permission to execute this operation."
