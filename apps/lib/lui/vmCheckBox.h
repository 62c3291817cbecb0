/*
 * vmCheckBox.h --
 *
 *    VmCheckBox: a check or radio button heading up to three rows that
 *    are indented under the button's label and sensitive only while the
 *    button is on.  A hidden button takes the indent away with it.
 */
#pragma once

#include <gtk/gtk.h>

#define VM_CHECK_BOX_MAX_ROWS 3

typedef struct VmCheckBox {
   GtkTable table;
   GtkWidget *button;
   int rowCount;
   GtkWidget *spacers[VM_CHECK_BOX_MAX_ROWS];   // one reference each
} VmCheckBox;

typedef struct VmCheckBoxClass {
   GtkTableClass parentClass;
} VmCheckBoxClass;

GType VmCheckBox_GetType(void);
GtkWidget *VmCheckBox_New(void);
/* `extra` (may be null) goes beside the button. */
void VmCheckBox_SetButton(VmCheckBox *box, GtkWidget *button, GtkWidget *extra);
/* A fourth row is dropped; `extra` (may be null) goes beside the row. */
void VmCheckBox_AddRow(VmCheckBox *box, GtkWidget *widget, GtkWidget *extra);

#define VM_CHECK_BOX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmCheckBox_GetType(), VmCheckBox))
