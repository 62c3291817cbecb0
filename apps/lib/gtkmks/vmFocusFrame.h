/*
 * vmFocusFrame.h --
 *
 *    VmFocusFrame: a frame that leaves room for the theme's focus indicator
 *    around its child and draws it while the child has the keyboard focus.
 *    With the indicator off it also drops its own border.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmFocusFrame {
   GtkFrame frame;
   gulong focusInId;
   gulong focusOutId;
   int showFocus;
} VmFocusFrame;

typedef struct VmFocusFrameClass {
   GtkFrameClass parentClass;
} VmFocusFrameClass;

GType VmFocusFrame_GetType(void);
GtkWidget *VmFocusFrame_New(void);
void VmFocusFrame_SetShowFocus(VmFocusFrame *frame, gboolean on);
/* The room kept on each side for the indicator (0 when it is off). */
void VmFocusFrame_GetFocusBorder(VmFocusFrame *frame, int *x, int *y);

#define VM_FOCUS_FRAME(obj) \
   (G_TYPE_CHECK_INSTANCE_CAST((obj), VmFocusFrame_GetType(), VmFocusFrame))
#define VM_IS_FOCUS_FRAME(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), VmFocusFrame_GetType()))
