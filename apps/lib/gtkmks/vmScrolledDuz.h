/*
 * vmScrolledDuz.h --
 *
 *    VmScrolledDuz: a table around one VmDuz: the display inside a
 *    VmFocusFrame, with a horizontal and a vertical scrollbar that appear
 *    only when the guest does not fit.  With fit window on it asks for the
 *    guest's size plus the frame ("vm_fit_window_changed" tells when that
 *    changed); "vm_fit_guest_changed" tells when the room the guest would
 *    get changed.
 */
#pragma once

#include <gtk/gtk.h>

typedef struct VmScrolledDuz {
   GtkTable table;
   GtkWidget *frame;
   GtkAdjustment *hAdj;
   gulong hChangedId;
   GtkWidget *hBox;
   GtkWidget *hBar;
   GtkAdjustment *vAdj;
   gulong vChangedId;
   GtkWidget *vBox;
   GtkWidget *vBar;
   int availableWidth, availableHeight;
   int neededWidth, neededHeight;
   gboolean fitWindow;
   int chromeWidth, chromeHeight;
   gboolean showFocus;
   gboolean vBarShown;
   gboolean hBarShown;
   gboolean fitWindowPending;
   gboolean updatePending;
   guint updateTimeout;
} VmScrolledDuz;

typedef struct VmScrolledDuzClass {
   GtkTableClass parentClass;
   void (*fitWindowChanged)(VmScrolledDuz *scrolled);
   void (*fitGuestChanged)(VmScrolledDuz *scrolled);
} VmScrolledDuzClass;

GType VmScrolledDuz_GetType(void);
GtkWidget *VmScrolledDuz_New(void);
void VmScrolledDuz_GetGuestSize(VmScrolledDuz *scrolled, int *width, int *height);
void VmScrolledDuz_GetAvailableSize(VmScrolledDuz *scrolled, int *width, int *height);
void VmScrolledDuz_SetFitWindow(VmScrolledDuz *scrolled, gboolean on);
void VmScrolledDuz_SetShowFocus(VmScrolledDuz *scrolled, gboolean on);

#define VM_SCROLLED_DUZ(obj) \
   (G_TYPE_CHECK_INSTANCE_CAST((obj), VmScrolledDuz_GetType(), VmScrolledDuz))
#define VM_IS_SCROLLED_DUZ(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), VmScrolledDuz_GetType()))
