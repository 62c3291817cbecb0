/*
 * vmFrame.h --
 *
 *    VmFrame: a bold title over one content row indented by 20 pixels.  A
 *    frame holds exactly one row; its title reads "XXX" until one is set.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmFrame {
   GtkVBox box;
   GtkWidget *title;   // GtkLabel
   GtkWidget *row;     // GtkHBox, or NULL before VmFrame_AddRow
} VmFrame;

typedef struct VmFrameClass {
   GtkVBoxClass parentClass;
} VmFrameClass;

GType VmFrame_GetType(void);
/* A null title gives an empty one. */
GtkWidget *VmFrame_New(const char *title);
void VmFrame_SetTitle(VmFrame *frame, const char *text);
/* Makes `widget` the frame's content; a second call stops the program. */
void VmFrame_AddRow(VmFrame *frame, GtkWidget *widget);

#define VM_FRAME(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmFrame_GetType(), VmFrame))
