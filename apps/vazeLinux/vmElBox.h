/*
 * vmElBox.h --
 *
 *    VmElBox: shows its first child when the box is wide enough for it,
 *    else the first child cut at the right by the second (a substitute such
 *    as "..."), which then sits at the box's right end.  The box asks only
 *    for the second child's size, so it may shrink to it.  Set both
 *    children before the box is shown.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmElBox {
   GtkBox box;
   GtkWidget *first;
   GtkWidget *second;
} VmElBox;

typedef struct VmElBoxClass {
   GtkBoxClass parentClass;
} VmElBoxClass;

GType VmElBox_GetType(void);
GtkWidget *VmElBox_New(void);
/* Replace the slot's child (the old one leaves the box); NULL empties it. */
void VmElBox_SetFirst(VmElBox *box, GtkWidget *widget);
void VmElBox_SetSecond(VmElBox *box, GtkWidget *widget);

#define VM_EL_BOX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmElBox_GetType(), VmElBox))
