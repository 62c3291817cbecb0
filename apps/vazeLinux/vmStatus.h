/*
 * vmStatus.h --
 *
 *    VmStatus: the one-line status beside a machine's console: its latest
 *    status message, else a warning (with an icon) about disabled
 *    acceleration, an outdated machine or the guest tools.  It follows the
 *    machine through database callbacks on its own context, which it owns
 *    from creation and frees, with the callbacks, when it is destroyed.
 *
 *    The status texts come from the machine's process: only their first
 *    line is shown, cut to VMSTATUS_TEXT_MAX characters (with a log line).
 */
#pragma once

#include <gtk/gtk.h>

#include "vmdb.h"

#define VMSTATUS_TEXT_MAX 1024

typedef struct VmStatus {
   GtkHBox box;
   GtkWidget *icon;    // GtkImage, shown only with a warning
   GtkWidget *label;   // GtkLabel
   VmdbCtx *ctx;       // owned
   char machinePath[VMDB_PATH_SIZE];
   char watchedPath[VMDB_PATH_SIZE];   // empty until the first update
} VmStatus;

typedef struct VmStatusClass {
   GtkHBoxClass parentClass;
} VmStatusClass;

GType VmStatus_GetType(void);
/* Takes over `ctx`; `machinePath` is "/vm/#<key>/".  Both must be given. */
GtkWidget *VmStatus_New(VmdbCtx *ctx, const char *machinePath);

#define VM_STATUS(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmStatus_GetType(), VmStatus))
