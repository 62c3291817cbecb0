/*
 * vmStatus.cpp --
 *
 *    A machine's status line, kept current by database callbacks.
 */
#include "vmStatus.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "str.h"
#include "vazeVmdb.h"
#include "vmElBox.h"

static GtkHBoxClass *vmStatusParent;

static const char VMSTATUS_TOOLS_NAME[] = "Tamric Tools";
/* An unknown tools status goes to the log; the log needs only its start. */
static const int VMSTATUS_LOGGED_VALUE_MAX = 64;

/* Below the machine path, in the order they are registered. */
static const char *const kWatched[] = {
   "duz/msg/status/#/text/",
   "msg/status/#/text/",
   "ruk/cfgState/val/opt/disableAcceleration/",
   "ruk/execState/val/",
   "ruk/guestTools/versionStatus/",
};

static void
VmStatusClear(VmStatus *self)
{
   gtk_widget_hide(self->icon);
   gtk_label_set_text(GTK_LABEL(self->label), "");
}

static void
VmStatusShow(VmStatus *self, const char *text, bool icon)
{
   gtk_label_set_text(GTK_LABEL(self->label), text);
   if (icon) {
      gtk_widget_show(self->icon);
   } else {
      gtk_widget_hide(self->icon);
   }
}

/*
 * A status message as the machine's process wrote it: one line of at most
 * VMSTATUS_TEXT_MAX characters is shown (a label would grow without end),
 * and bytes that are no UTF-8 end it too (a label refuses them).
 */
static void
VmStatusShowMessage(VmStatus *self, const char *text)
{
   const char *end = NULL;
   g_utf8_validate(text, -1, &end);
   size_t length = (size_t)(end - text);
   length = strcspn(text, "\r\n") < length ? strcspn(text, "\r\n") : length;
   const glong chars = g_utf8_strlen(text, (gssize)length);
   if (chars > VMSTATUS_TEXT_MAX) {
      length = (size_t)(g_utf8_offset_to_pointer(text, VMSTATUS_TEXT_MAX) - text);
   }
   if (text[length] != '\0') {
      Log("VmStatus: status text of %zu bytes cut to %zu\n", strlen(text), length);
   }
   char *line = g_strndup(text, length);
   VmStatusShow(self, line, false);
   g_free(line);
}

/* 0 when the node below the watched machine equals `value`. */
static VmdbResult
VmStatusTestEqual(VmStatus *self, const char *node, const char *value)
{
   char path[VMDB_PATH_SIZE];
   if ((size_t)snprintf(path, sizeof path, "%s%s", self->watchedPath, node) >= sizeof path) {
      return VMDB_E_INVALID_PATH;
   }
   return Vmdb_TestEqual(self->ctx, path, value);
}

/* True when the callbacks are in place for the machine path. */
static bool
VmStatusWatch(VmStatus *self)
{
   if (strcmp(self->watchedPath, self->machinePath) == 0) {
      return true;
   }
   if (self->watchedPath[0] != '\0') {
      for (const char *path : kWatched) {
         if (Vmdb_UnregisterCallback(self->ctx, path, 0) < 0) {
            return false;
         }
      }
   }
   memcpy(self->watchedPath, self->machinePath, sizeof self->watchedPath);
   if (self->watchedPath[0] == '\0') {
      return true;
   }
   if (Vmdb_SetCurrentPath(self->ctx, self->watchedPath) < 0) {
      return false;
   }
   for (const char *path : kWatched) {
      if (Vmdb_RegisterCallback(self->ctx, path, 0, 0) < 0) {
         return false;
      }
   }
   return true;
}

/* The first status message under `list` ("<machine>...msg/status/"):
 * 1 when there is none, negative when it cannot be looked for, 0 when
 * shown (or cleared, when its text cannot be read). */
static int
VmStatusFirstMessage(VmStatus *self, const char *list)
{
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_GetNextSiblingF(self->ctx, elem, "%s%s#", self->watchedPath, list);
   if (res != VMDB_S_OK) {
      return res < 0 ? res : 1;
   }
   const size_t length = strlen(elem);
   char *text = NULL;
   if (VAZEVmdb_AllocGetF(self->ctx, NULL, &text, "%s%stext/", elem,
                          length > 0 && elem[length - 1] == '/' ? "" : "/") < 0 ||
       text == NULL) {
      Log("VmStatus: cannot read the status text at %s\n", elem);
      VmStatusClear(self);
   } else {
      VmStatusShowMessage(self, text);
   }
   free(text);
   return 0;
}

static void
VmStatusToolsStatus(VmStatus *self)
{
   static const struct {
      const char *word;
      const char *format;   // NULL: nothing to say
   } kStates[] = {
      {"ok", NULL},
      {"notAvailable", NULL},
      {"noTools", "You do not have %s installed."},
      {"oldTools", "Your version of %s is out of date."},
      {"unknown", "Status of %s is unknown."},
   };
   char *word = NULL;
   if (VAZEVmdb_AllocGetF(self->ctx, NULL, &word, "%sruk/guestTools/versionStatus/",
                          self->watchedPath) < 0 ||
       word == NULL) {
      VmStatusClear(self);
      free(word);
      return;
   }
   for (const auto &state : kStates) {
      if (strcmp(word, state.word) != 0) {
         continue;
      }
      free(word);
      if (state.format == NULL) {
         VmStatusClear(self);
         return;
      }
      char *text = Str_Asprintf(NULL, state.format, VMSTATUS_TOOLS_NAME);
      if (text == NULL) {
         VmStatusClear(self);
         return;
      }
      VmStatusShow(self, text, true);
      free(text);
      return;
   }
   char *logged = g_utf8_make_valid(word, MIN((gssize)strlen(word), VMSTATUS_LOGGED_VALUE_MAX));
   Log("VmStatus: Unknown versionStatus \"%s\".\n", logged);
   g_free(logged);
   free(word);
   VmStatusClear(self);
}

/* The context's change callback: the whole status again, from the
 * current values. */
static void
VmStatusUpdate(uintptr_t data, uintptr_t registration, VmdbTuple *changes)
{
   ASSERT(registration == 0 && changes == NULL);
   VmStatus *self = VM_STATUS((gpointer)data);
   if (self->ctx == NULL) {
      return;   // destroyed
   }
   if (!VmStatusWatch(self) || self->watchedPath[0] == '\0') {
      VmStatusClear(self);
      return;
   }
   const char *machine = self->watchedPath;

   int found = VmStatusFirstMessage(self, "duz/msg/status/");
   if (found == 1) {
      found = VmStatusFirstMessage(self, "msg/status/");
   }
   if (found <= 0) {
      return;   // shown, or left as it was when the list cannot be read
   }

   if (VmStatusTestEqual(self, "ruk/cfgState/val/opt/disableAcceleration/", "1") == 0) {
      VmStatusShow(self, "Acceleration has been disabled in this virtual machine.", true);
      return;
   }

   const int cfgVersion = VAZEVmdb_VMGetCfgVersion(self->ctx, machine);
   const int hwVersion = VAZEVmdb_VMGetHwVersion(self->ctx, machine);
   int hostVersion = 0;
   if (VAZEVmdb_AppGetHostVersion(self->ctx, &hostVersion) < 0) {
      VmStatusClear(self);
      return;
   }
   if (hostVersion > 5 && (cfgVersion < 8 || hwVersion < 4)) {
      VmStatusShow(self, "You should upgrade your virtual machine.", true);
      return;
   }

   if (VmStatusTestEqual(self, "ruk/execState/val/", "poweredOn") != 0) {
      VmStatusClear(self);
      return;
   }
   VmStatusToolsStatus(self);
}

/* The context goes with the widget: a change after this calls nothing. */
static void
VmStatusDestroy(GtkObject *object)
{
   VmStatus *self = VM_STATUS(object);
   if (self->ctx != NULL) {
      Vmdb_FreeCtx(self->ctx);
      self->ctx = NULL;
   }
   GTK_OBJECT_CLASS(vmStatusParent)->destroy(object);
}

static void
VmStatusClassInit(gpointer klass, gpointer)
{
   vmStatusParent = GTK_HBOX_CLASS(g_type_class_peek_parent(klass));
   GTK_OBJECT_CLASS(klass)->destroy = VmStatusDestroy;
}

GType
VmStatus_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_HBOX, "VmStatus", sizeof(VmStatusClass),
                                              VmStatusClassInit, sizeof(VmStatus), NULL,
                                              (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmStatus_New(VmdbCtx *ctx, const char *machinePath)
{
   ASSERT(ctx != NULL && machinePath != NULL);
   VmStatus *self = VM_STATUS(g_object_new(VmStatus_GetType(), "spacing", 2, "border-width", 2,
                                           NULL));
   self->icon = gtk_image_new_from_stock(GTK_STOCK_DIALOG_WARNING, GTK_ICON_SIZE_MENU);
   gtk_box_pack_start(GTK_BOX(self), self->icon, FALSE, TRUE, 0);
   GtkWidget *el = VmElBox_New();
   gtk_widget_show(el);
   gtk_box_pack_start(GTK_BOX(self), el, TRUE, TRUE, 0);
   self->label = gtk_label_new("XXX");
   gtk_misc_set_alignment(GTK_MISC(self->label), 0, 0.5);
   gtk_widget_show(self->label);
   VmElBox_SetFirst(VM_EL_BOX(el), self->label);
   GtkWidget *more = gtk_label_new("...");
   gtk_misc_set_alignment(GTK_MISC(more), 0.5, 0.5);
   VmElBox_SetSecond(VM_EL_BOX(el), more);

   self->ctx = ctx;
   if (strlen(machinePath) >= sizeof self->machinePath) {
      VmStatusClear(self);
      return GTK_WIDGET(self);
   }
   memcpy(self->machinePath, machinePath, strlen(machinePath) + 1);
   if (Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (uintptr_t)VmStatusUpdate) < 0 ||
       Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)self) < 0) {
      VmStatusClear(self);
      return GTK_WIDGET(self);
   }
   VmStatusUpdate((uintptr_t)self, 0, NULL);
   return GTK_WIDGET(self);
}
