/*
 * vmSpacer.h --
 *
 *    VmSpacer: an empty 2 x 2 table used as fixed padding.  With no
 *    children its size is its spacings: the column spacing wide and the
 *    row spacing high.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmSpacer {
   GtkTable table;
} VmSpacer;

typedef struct VmSpacerClass {
   GtkTableClass parentClass;
} VmSpacerClass;

GType VmSpacer_GetType(void);
GtkWidget *VmSpacer_New(guint colSpacing, guint rowSpacing);
void VmSpacer_SetColSpacing(VmSpacer *spacer, guint spacing);
void VmSpacer_SetRowSpacing(VmSpacer *spacer, guint spacing);

#define VM_SPACER(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmSpacer_GetType(), VmSpacer))
