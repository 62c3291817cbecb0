/*
 * vmDuz.h --
 *
 *    VmDuz: the widget whose drawing window the remote-display peer draws a
 *    guest screen into.  It owns a database context on the machine's
 *    "duz/" subtree and, while the outer window exists and "present/" is
 *    true, hands the drawing window over (display name, window id and the
 *    X authority entry under "view/"); it takes it back when "present/"
 *    goes false.  It follows the window size the peer asks for
 *    ("windowSize/"), installs the peer's colormap on the toplevel window,
 *    keeps two scroll adjustments for a guest larger than the view (a
 *    smaller one is centred), and with the "grabOnKeyPress" preference lets
 *    the first real key press go to the guest together with the modifiers
 *    held before it.
 *
 *    Unrealizing and realizing again (a move to another container) keeps
 *    both X windows, so the peer keeps drawing.
 *
 *    What the peer writes is read defensively: an unreadable or missing
 *    node counts as not present or as no change (logged), a guest size
 *    outside 1 to 32767 is ignored (logged), and a bad colormap id is
 *    trapped.  Main loop only.
 */
#pragma once

#include <gtk/gtk.h>

#include "vmdb.h"

#define VM_DUZ_KEYCODES 256

typedef struct VmDuzScroll {
   GtkAdjustment *adj;   // upper: the guest size on this axis
   int position;         // the drawing window's offset in the outer window
   int viewSize;         // the allocation on this axis
   gulong handler;       // "value_changed"
} VmDuzScroll;

typedef struct VmDuz {
   GtkWidget widget;
   VmdbCtx *ctx;
   gboolean cooperating;   // the drawing window is handed over
   GdkCursor *cursor;
   GdkWindow *outer;       // the widget's window, kept until finalize
   GdkWindow *drawing;     // what the peer draws into
   VmDuzScroll h, v;
   gboolean sizeLocked;
   gboolean suppressShow;
   gboolean pressed[VM_DUZ_KEYCODES];
   gboolean grabActive;
} VmDuz;

typedef struct VmDuzClass {
   GtkWidgetClass parentClass;
   void (*cooperatingChanged)(VmDuz *duz);
   void (*activated)(VmDuz *duz);
} VmDuzClass;

GType VmDuz_GetType(void);
/* `ctx` has the machine's "duz/" path as its current path; the widget
 * takes it over. */
GtkWidget *VmDuz_New(VmdbCtx *ctx);
GtkAdjustment *VmDuz_GetHAdjustment(VmDuz *duz);
GtkAdjustment *VmDuz_GetVAdjustment(VmDuz *duz);
void VmDuz_SetGuestSize(VmDuz *duz, unsigned int width, unsigned int height);
gboolean VmDuz_IsSizeLocked(VmDuz *duz);
/* Unlocking follows "windowSize/" again at once. */
void VmDuz_SetSizeLocked(VmDuz *duz, gboolean locked);
void VmDuz_SetSuppressShow(VmDuz *duz, gboolean suppress);
/* The drawing window's offsets inside the widget's window. */
void VmDuz_GetPosition(VmDuz *duz, int *x, int *y);
/* Whether `keyval` with modifier `state` lets the held keys go to the
 * guest. */
gboolean VmDuz_IsGrabTrigger(guint keyval, guint state);

#define VM_DUZ(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmDuz_GetType(), VmDuz))
#define VM_IS_DUZ(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), VmDuz_GetType()))
