/*
 * vmBox.h --
 *
 *    VMBox: a column of rows with a margin of `border` pixels on every side
 *    and `space` pixels between rows.  The margin is applied once, when the
 *    box is made; both values are construction arguments ("VMBox::border",
 *    "VMBox::space").
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VMBox {
   GtkHBox box;
   GtkWidget *outer;   // GtkVBox
   GtkWidget *inner;   // GtkVBox holding the rows
   int border;
   int space;
} VMBox;

typedef struct VMBoxClass {
   GtkHBoxClass parentClass;
} VMBoxClass;

GType VMBox_GetType(void);
GtkWidget *VMBox_New(int border, int space);
/* Appends `widget` as a new row below the others. */
void VMBox_AddRow(VMBox *box, GtkWidget *widget);

#define VM_BOX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VMBox_GetType(), VMBox))
