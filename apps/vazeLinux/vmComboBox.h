/*
 * vmComboBox.h --
 *
 *    VmComboBox: a caption with one widget beside it (10 pixels apart) or
 *    below it.  The widget takes the spare width; the caption keeps its own.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmComboBox {
   GtkTable table;
   gboolean vertical;
} VmComboBox;

typedef struct VmComboBoxClass {
   GtkTableClass parentClass;
} VmComboBoxClass;

GType VmComboBox_GetType(void);
GtkWidget *VmComboBox_New(const char *caption, gboolean vertical);
void VmComboBox_SetWidget(VmComboBox *box, GtkWidget *widget);

#define VM_COMBO_BOX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmComboBox_GetType(), VmComboBox))
