/*
 * vmButtonBox.h --
 *
 *    VmButtonBox: the right-aligned row of buttons of the C pages, an
 *    alignment that keeps its row at its natural width against the right
 *    edge.  Buttons stand left to right in the order they are added.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmButtonBox {
   GtkAlignment alignment;
   GtkWidget *hbox;
} VmButtonBox;

typedef struct VmButtonBoxClass {
   GtkAlignmentClass parentClass;
} VmButtonBoxClass;

/* The row's gap between buttons, shared with lui::ButtonBox. */
enum { VMBUTTONBOX_SPACING = 10 };

GType VmButtonBox_GetType(void);
GtkWidget *VmButtonBox_New(void);
void VmButtonBox_Add(VmButtonBox *box, GtkWidget *button);

#define VM_BUTTON_BOX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmButtonBox_GetType(), VmButtonBox))
