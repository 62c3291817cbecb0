/*
 * vazeMsgLegacy.cpp --
 *
 *    The status watch of the page commands and the message boxes.
 */

#include "vazeMsgLegacy.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "panic.h"
#include "vazeMsg.h"
#include "vazeVmdb.h"
#include "vmdbPath.h"

namespace {

/* Values of a status node are read into this many bytes. */
const size_t STATUS_VALUE_SIZE = 255;

/* One watched element. */
struct WatchEntry {
   // Both the owned text and the key of the watches table, so it must stay allocated while the
   // entry is in that table.
   char *key;             // absolute element path
   VSignal *signal;
   guint serial;          // registration data of its callback
   // Can exceed 1 when a receiver runs a nested main loop and another status change arrives during
   // it.
   int depth;             // emissions running for it
   bool finished;         // final status seen: drop once the emissions end
};

VAZEMsg *
VAZEMsgCast(gpointer p)
{
   return reinterpret_cast<VAZEMsg *>(p);
}

VAZEMsgSignal *
VAZEMsgSignalCast(gpointer p)
{
   return reinterpret_cast<VAZEMsgSignal *>(p);
}

// The parent classes, kept so that each finalize can chain up to its own.
GObjectClass *sMsgParent;
GObjectClass *sSignalParent;

// Frees the strings and the slot, which the message owns. The context is borrowed and left alone.
void
VAZEMsgFinalize(GObject *object)
{
   VAZEMsg *msg = VAZEMsgCast(object);
   free(msg->path);
   free(msg->text);
   if (msg->slot != nullptr) {
      VSlotFree(msg->slot);
   }
   sMsgParent->finalize(object);
}

void
VAZEMsgClassInit(gpointer klass, gpointer)
{
   sMsgParent = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
   G_OBJECT_CLASS(klass)->finalize = VAZEMsgFinalize;
}

// The entry must be out of both tables by now, or already be doomed with them, since the watches
// table points at its key.
void
WatchEntryFree(WatchEntry *entry)
{
   VSignal_Free(entry->signal);
   free(entry->key);
   delete entry;
}

/* Removes the entry from both tables, its callback registration from the
 * context, and frees it. */
void
WatchEntryDrop(VAZEMsgSignal *watch, WatchEntry *entry)
{
   if (watch->context != nullptr) {
      char status[VMDB_PATH_SIZE];
      // Must build the same path as the registration in VAZEMsgSignal_WatchCmd, or the callback
      // would not be found.
      if (snprintf(status, sizeof status, "%sstatus/", entry->key) < (int)sizeof status) {
         Vmdb_UnregisterCallback(watch->context, status, entry->serial);
      }
   }
   g_hash_table_remove(watch->serials, GUINT_TO_POINTER(entry->serial));
   // The same path may meanwhile belong to a newer entry that replaced this one during its
   // emission. Comparing the pointers keeps that newer entry in the table.
   if (g_hash_table_lookup(watch->watches, entry->key) == entry) {
      g_hash_table_remove(watch->watches, entry->key);
   }
   WatchEntryFree(entry);
}

void
VAZEMsgSignalFinalize(GObject *object)
{
   VAZEMsgSignal *watch = VAZEMsgSignalCast(object);
   // The clone goes before the entries because its callbacks carry a pointer to this object and
   // look entries up in its tables.
   if (watch->context != nullptr) {
      Vmdb_FreeCtx(watch->context);
      watch->context = nullptr;
   }
   GHashTableIter it;
   gpointer key, value;
   // Walks serials and not watches, since an entry replaced during its own emission is found only
   // in serials. The tables have no destroy functions, so the entries have to be freed by hand.
   g_hash_table_iter_init(&it, watch->serials);
   while (g_hash_table_iter_next(&it, &key, &value)) {
      WatchEntryFree(static_cast<WatchEntry *>(value));
   }
   g_hash_table_destroy(watch->serials);
   g_hash_table_destroy(watch->watches);
   sSignalParent->finalize(object);
}

void
VAZEMsgSignalClassInit(gpointer klass, gpointer)
{
   sSignalParent = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
   G_OBJECT_CLASS(klass)->finalize = VAZEMsgSignalFinalize;
}

void
VAZEMsgSignalInit(GTypeInstance *instance, gpointer)
{
   VAZEMsgSignal *watch = VAZEMsgSignalCast(instance);
   watch->context = nullptr;
   /* Keys are owned by the entries. */
   watch->watches = g_hash_table_new(g_str_hash, g_str_equal);
   watch->serials = g_hash_table_new(g_direct_hash, g_direct_equal);
   watch->nextSerial = 1;
}

// Looks for "cmd/##" anywhere in the path, so "/util/file/cmd/##5/" is a command; other paths are
// handled as requests.
bool
IsCommandElement(const char *key)
{
   return strstr(key, "cmd/##") != nullptr;
}

/* The last component of an absolute element path ending in "/". */
const char *
LastComponent(const char *key)
{
   // Trailing slashes are skipped first but stay in the result: "/util/file/cmd/##5/" gives
   // "##5/".
   size_t len = strlen(key);
   while (len > 0 && key[len - 1] == '/') {
      len--;
   }
   while (len > 0 && key[len - 1] != '/') {
      len--;
   }
   return key + len;
}

/* The first readable, non-empty text among the request's error nodes;
 * NULL for none. */
char *
ReadRequestError(VmdbCtx *ctx, const char *key)
{
   // Tried in this order, so a readable text wins over the event and the event over the id. Empty
   // values are passed over like missing ones.
   static const char *const nodes[] = {"text", "event", "id"};
   for (const char *node : nodes) {
      char buf[STATUS_VALUE_SIZE];
      if (VAZEVmdb_GetF(ctx, buf, sizeof buf, "%sstatus/error/%s/", key, node) >= 0 &&
          buf[0] != '\0') {
         Log("VAZEMsgSignalOnVmdb: read %sstatus/error/%s/ = %s\n", key, node, buf);
         return strdup(buf);
      }
   }
   Log("VAZEMsgSignalOnVmdb: unable to read info from path %s\n", key);
   return nullptr;
}

/* Fills the message from the element's status nodes; a database error. */
VmdbResult
ReadStatus(VmdbCtx *ctx, const char *key, VAZEMsg *msg)
{
   char word[STATUS_VALUE_SIZE];
   VmdbResult res = VAZEVmdb_GetF(ctx, word, sizeof word, "%sstatus/", key);
   if (res < 0) {
      return res;
   }
   msg->status = VAZEMsgSignalParseStatus(word);
   msg->path = strdup(key);
   const bool command = IsCommandElement(key);
   if (msg->status == VAZEVMDB_STATUS_PROGRESS) {
      int32_t percent = 0;
      // Commands and requests keep their percentage under different nodes. If it cannot be read
      // the whole call fails, and the receivers do not hear of this change.
      res = command ? VAZEVmdb_GetIntF(ctx, &percent, "%sstatus/inProgress/percentDone/", key)
                    : VAZEVmdb_GetIntF(ctx, &percent, "%sstatus/progress/", key);
      if (res < 0) {
         return res;
      }
      msg->percent = percent;
   } else if (msg->status == VAZEVMDB_STATUS_ERROR) {
      Log("VAZEMsgSignalOnVmdb: error status message, reading info from path %s\n", key);
      if (command) {
         char buf[STATUS_VALUE_SIZE];
         /* An empty text (the schema's default) tells the user nothing. */
         if (VAZEVmdb_GetF(ctx, buf, sizeof buf, "%sstatus/error/errMsg/", key) >= 0 &&
             buf[0] != '\0') {
            Log("VAZEMsgSignalOnVmdb: read %sstatus/error/errMsg/ = %s\n", key, buf);
            msg->text = strdup(buf);
         } else {
            msg->text = strdup("unknown error");
         }
      } else {
         // May leave the text NULL, unlike the command branch, which falls back to "unknown
         // error". Receivers have to allow for that.
         msg->text = ReadRequestError(ctx, key);
      }
   }
   return VMDB_S_OK;
}

/* Removes a finished element from the tree. */
VmdbResult
RemoveElement(VmdbCtx *ctx, const char *key)
{
   // Commands live in "##" arrays and are removed with Vmdb_LocalArrayUnset, while requests take a
   // plain unset. The assertions stop the program when the two signs of a command disagree.
   const bool hashes = strncmp(LastComponent(key), "##", 2) == 0;
   if (IsCommandElement(key)) {
      ASSERT(hashes);
      return Vmdb_LocalArrayUnset(ctx, key, true);
   }
   ASSERT(!hashes);
   return Vmdb_Unset(ctx, key);
}

// Called by the database for a change below a watched status node. It finds the entry by serial,
// reads the status into a message, emits that to the receivers and, after a final status, removes
// the element and drops the entry.
void
VAZEMsgSignalOnVmdb(uintptr_t data, uintptr_t serial, VmdbTuple *)
{
   VAZEMsgSignal *watch = VAZEMsgSignalCast(reinterpret_cast<gpointer>(data));
   ASSERT(watch != nullptr);
   auto *entry = static_cast<WatchEntry *>(
      g_hash_table_lookup(watch->serials, GUINT_TO_POINTER((guint)serial)));
   if (entry == nullptr || entry->finished) {
      /* A change that was on its way when the entry went (the removal of
       * the element itself, typically). */
      return;
   }
   // A receiver may release the last outside reference to the watch. This one keeps the object and
   // its tables alive until the end of the function.
   g_object_ref(watch);
   VAZEMsg *msg = VAZEMsg_New(watch->context, 0);
   VmdbResult res = ReadStatus(watch->context, entry->key, msg);
   if (res >= 0) {
      // While depth is above 0 the entry may not be freed, so a receiver can watch the same
      // element again, or run a main loop, without pulling the entry away from this emission.
      entry->depth++;
      VSignal_Emit1(entry->signal, reinterpret_cast<VSlotWord>(msg));
      entry->depth--;
      const VAZEVmdbStatus status = msg->status;
      if (status == VAZEVMDB_STATUS_DONE || status == VAZEVMDB_STATUS_STALE ||
          status == VAZEVMDB_STATUS_ERROR) {
         // Set before the removal, because removing the element can itself bring a change for this
         // entry, which the test at the top then ignores.
         entry->finished = true;
         res = RemoveElement(watch->context, entry->key);
         /* A receiver that removed the element itself leaves nothing. */
         if (res == VMDB_E_NOT_FOUND) {
            res = VMDB_S_OK;
         }
      }
   }
   if (res < 0) {
      Warning("VAZEMsgSignalOnVmdb: %s\n", Vmdb_GetErrorText(res));
   }
   // finished is set either by a final status or by a replacement during the emission. With nested
   // emissions the inner call leaves the entry alone and the outermost one drops it.
   if (entry->finished && entry->depth == 0) {
      WatchEntryDrop(watch, entry);
   }
   // Frees the message unless a receiver took its own reference, so its path and text must not be
   // kept beyond the emission without one.
   g_object_unref(msg);
   g_object_unref(watch);
}

} // namespace

GType
VAZEMsg_GetType(void)
{
   static GType type = 0;
   if (type == 0) {
      static const GTypeInfo info = {
         sizeof(VAZEMsgClass), nullptr, nullptr, VAZEMsgClassInit, nullptr, nullptr,
         sizeof(VAZEMsg), 0, nullptr, nullptr,
      };
      type = g_type_register_static(GTK_TYPE_OBJECT, "VAZEMsg", &info, (GTypeFlags)0);
   }
   return type;
}

// The caller owns one reference and releases it with g_object_unref.
VAZEMsg *
VAZEMsg_New(VmdbCtx *context, int kind)
{
   VAZEMsg *msg = VAZEMsgCast(g_object_new(VAZEMsg_GetType(), nullptr));
   // A GtkObject starts with a floating reference; sinking it turns it into an ordinary one held
   // by the caller.
   g_object_ref_sink(msg);
   msg->context = context;
   msg->kind = kind;
   msg->status = VAZEVMDB_STATUS_NONE;
   msg->path = nullptr;
   msg->text = nullptr;
   msg->percent = 0;
   msg->slot = nullptr;
   return msg;
}

GType
VAZEMsgSignal_GetType(void)
{
   static GType type = 0;
   if (type == 0) {
      static const GTypeInfo info = {
         sizeof(VAZEMsgSignalClass), nullptr, nullptr, VAZEMsgSignalClassInit, nullptr, nullptr,
         sizeof(VAZEMsgSignal), 0, VAZEMsgSignalInit, nullptr,
      };
      type = g_type_register_static(GTK_TYPE_OBJECT, "VAZEMsgSignal", &info, (GTypeFlags)0);
   }
   return type;
}

// The object is returned even when setting up the database failed. Without a clone,
// VAZEMsgSignal_WatchCmd later returns NULL.
VAZEMsgSignal *
VAZEMsgSignal_New(VmdbCtx *context)
{
   VAZEMsgSignal *watch = VAZEMsgSignalCast(g_object_new(VAZEMsgSignal_GetType(), nullptr));
   g_object_ref_sink(watch);
   VmdbCtx *clone = nullptr;
   VmdbResult res = Vmdb_CloneCtx(context, 15, &clone);
   if (res >= 0) {
      // Stored at once, so finalize frees the clone even if a later step fails.
      watch->context = clone;
      res = Vmdb_SetCurrentPath(clone, "/");
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(clone, VMDB_P_CALLBACK_FN, (uintptr_t)&VAZEMsgSignalOnVmdb);
   }
   if (res >= 0) {
      // A plain pointer that takes no reference; the registrations end with the clone, which
      // finalize frees.
      res = Vmdb_SetCtxParam(clone, VMDB_P_CALLBACK_CTX, (uintptr_t)watch);
   }
   if (res < 0) {
      Warning("VAZEMsgSignal_New: error initializing VMDB: %s\n", Vmdb_GetErrorText(res));
   }
   return watch;
}

// Starts to watch an element and returns the signal its messages are emitted on, or NULL on
// failure. The signal belongs to the entry, so it goes when the element finishes or is watched
// again, and the caller must not free it.
VSignal *
VAZEMsgSignal_WatchCmd(VAZEMsgSignal *watch, const char *element)
{
   ASSERT(watch != nullptr && element != nullptr);
   VmdbResult res = watch->context != nullptr ? VMDB_S_OK : VMDB_E_FAIL;
   char abs[VMDB_PATH_SIZE];
   if (res >= 0) {
      res = Vmdb_GetAbsPath(watch->context, element, abs);
   }
   char key[VMDB_PATH_SIZE];
   if (res >= 0) {
      const size_t len = strlen(abs);
      // Brings the path into one form with a slash at each end, so "vm/cmd/##3" and "/vm/cmd/##3/"
      // share a key. A result that does not fit is refused rather than cut.
      if (snprintf(key, sizeof key, "%s%s%s", abs[0] == '/' ? "" : "/", abs,
                   len > 0 && abs[len - 1] == '/' ? "" : "/") >= (int)sizeof key) {
         res = VMDB_E_INVALID_PATH;
      }
   }
   const guint serial = watch->nextSerial;
   if (res >= 0) {
      // Recursive, so changes below the status node, such as the percentage, are reported too. The
      // new callback is registered before the old entry is touched, so a failure leaves an
      // existing watch working.
      res = VAZEVmdb_RegisterCallbackF(watch->context, VMDB_CB_RECURSIVE, serial, "%sstatus/",
                                       key);
   }
   if (res < 0) {
      Warning("VAZEMsgSignal_WatchCmd: %s\n", Vmdb_GetErrorText(res));
      return nullptr;
   }
   watch->nextSerial++;
   auto *old = static_cast<WatchEntry *>(g_hash_table_lookup(watch->watches, key));
   if (old != nullptr) {
      if (old->depth > 0) {
         /* Replaced from inside its own emission: it goes when that ends. */
         g_hash_table_remove(watch->watches, old->key);
         // Keeps the old entry from reacting to further changes and marks it to be dropped by the
         // running callback, which still finds it in serials.
         old->finished = true;
      } else {
         WatchEntryDrop(watch, old);
      }
   }
   auto *entry = new WatchEntry{strdup(key), VSignal_New(), serial, 0, false};
   // g_hash_table_insert keeps the stored key pointer when an equal key is present. The old entry
   // must therefore be out of the table by now, or the table would later point at its freed key.
   g_hash_table_insert(watch->watches, entry->key, entry);
   g_hash_table_insert(watch->serials, GUINT_TO_POINTER(serial), entry);
   return entry->signal;
}

// An entry replaced during its own emission is not counted while it waits to be dropped.
guint
VAZEMsgSignal_GetWatchCount(VAZEMsgSignal *watch)
{
   return g_hash_table_size(watch->watches);
}

// Ignores case, and maps both "progress" and "inProgress" to the same status. NULL, an empty
// string and unknown words give VAZEVMDB_STATUS_NONE.
VAZEVmdbStatus
VAZEMsgSignalParseStatus(const char *word)
{
   static const struct {
      const char *word;
      VAZEVmdbStatus status;
   } words[] = {
      {"progress", VAZEVMDB_STATUS_PROGRESS}, {"inProgress", VAZEVMDB_STATUS_PROGRESS},
      {"done", VAZEVMDB_STATUS_DONE},         {"canceled", VAZEVMDB_STATUS_CANCELED},
      {"stale", VAZEVMDB_STATUS_STALE},       {"error", VAZEVMDB_STATUS_ERROR},
   };
   if (word == nullptr) {
      return VAZEVMDB_STATUS_NONE;
   }
   for (const auto &w : words) {
      if (g_ascii_strcasecmp(word, w.word) == 0) {
         return w.status;
      }
   }
   return VAZEVMDB_STATUS_NONE;
}

/* ---------------------------------------------------------------------
 * Message boxes.
 */

namespace {

/* Over the parent's toplevel, centred, modal, and on the screen. */
void
PlaceAndShow(GtkWidget *window, GtkWidget *parent)
{
   VAZEMsgDlg_SetTransientFor(window, parent);
   gtk_window_set_modal(GTK_WINDOW(window), TRUE);
   gtk_window_present(GTK_WINDOW(window));
}

void
QuitOnDestroy(GtkWidget *, gpointer)
{
   gtk_main_quit();
}

VSlotWord
CloseBox(VSlotWord dialog)
{
   // Runs inside the answer's emission, so VAZEMsgDlg_Close only notes the request and the dialog
   // goes after the signal has been delivered.
   VAZEMsgDlg_Close(reinterpret_cast<GtkWidget *>(dialog));
   return 0;
}

void
ShowText(GtkWidget *parent, int kind, const char *text)
{
   GtkWidget *dialog = VAZEMsgDlg_Create(text, VAZEMSG_SET_OK, kind);
   VSignal_Connect(VAZEMsgDlg_GetResponseSignal(dialog), VSlot_New(dialog, VSLOT_FUNC(CloseBox)));
   VAZEMsg_RunModal(dialog, parent, 1);
}

void
ShowV(GtkWidget *parent, int kind, const char *format, va_list args)
{
   char *text = g_strdup_vprintf(format, args);
   ShowText(parent, kind, text);
   // The box may still be on screen here, but VAZEMsgDlg_Create copied the text into a
   // Glib::ustring, so it can be freed.
   g_free(text);
}

} // namespace

// The window must come from VAZEMsgDlg_Create, because placing it looks up the dialog's record.
void
VAZEMsg_RunModal(GtkWidget *window, GtkWidget *parent, int)
{
   PlaceAndShow(window, parent);
   // With a main loop already running, the box is left to that loop and the call returns before
   // the user answers. Otherwise it blocks in a loop of its own until the window is destroyed.
   if (gtk_main_level() > 0) {
      return;
   }
   // Connected only on this branch; on the other one, closing the box would end the program's
   // running loop.
   g_signal_connect(window, "destroy", G_CALLBACK(QuitOnDestroy), nullptr);
   gtk_main();
}

void
VAZEMsg_Show(GtkWidget *parent, int kind, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ShowV(parent, kind, format, args);
   va_end(args);
}

void
VAZEMsg_Info(GtkWidget *parent, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ShowV(parent, VAZEMSG_KIND_INFO, format, args);
   va_end(args);
}

void
VAZEMsg_Warning(GtkWidget *parent, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ShowV(parent, VAZEMSG_KIND_WARNING, format, args);
   va_end(args);
}

void
VAZEMsg_Error(GtkWidget *parent, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ShowV(parent, VAZEMSG_KIND_ERROR, format, args);
   va_end(args);
}

void
VAZEMsg_NoPermission(GtkWidget *parent)
{
   ShowText(parent, VAZEMSG_KIND_ERROR, VAZEMSG_NO_PERMISSION_TEXT);
}

void
VAZEMsg_DbError(GtkWidget *parent, VmdbResult code, const char *format, ...)
{
   // A refused access shows the fixed permission text, and the caller's format and arguments are
   // not used.
   if (code == VMDB_E_ACCESS) {
      VAZEMsg_NoPermission(parent);
      return;
   }
   va_list args;
   va_start(args, format);
   ShowV(parent, VAZEMSG_KIND_ERROR, format, args);
   va_end(args);
}

// Unlike the message boxes this blocks until there is an answer, even when a main loop is already
// running.
bool
VAZEMsg_Question(GtkWidget *parent, int buttonSet, const char *format, ...)
{
   int yes = VAZEMSG_BUTTON_NONE;
   // Picks the identifier that counts as agreement. For Retry/Cancel that is Retry (5), so Cancel
   // (2) returns false. The sets with a single button have no such choice and stop the program.
   switch (buttonSet) {
   case VAZEMSG_SET_OK_CANCEL:
      yes = VAZEMSG_BUTTON_OK;
      break;
   case VAZEMSG_SET_YES_NO:
      yes = VAZEMSG_BUTTON_YES;
      break;
   case VAZEMSG_SET_RETRY_CANCEL:
   case VAZEMSG_SET_RETRY_ABORT:
      yes = VAZEMSG_BUTTON_RETRY;
      break;
   default:
      NOT_REACHED();
   }
   va_list args;
   va_start(args, format);
   char *text = g_strdup_vprintf(format, args);
   va_end(args);
   GtkWidget *dialog = VAZEMsgDlg_Create(text, buttonSet, VAZEMSG_KIND_QUESTION);
   g_free(text);
   /* The answer does not close a question, so no loop waits for its
    * destruction: the dialog's own wait ends at the answer. */
   PlaceAndShow(dialog, parent);
   const int answer = VAZEMsgDlg_Run(dialog);
   VAZEMsgDlg_Close(dialog);
   return answer == yes;
}
