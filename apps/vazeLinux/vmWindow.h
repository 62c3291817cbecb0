/*
 * vmWindow.h --
 *
 *    VmWindow: the console's main window.  It applies a geometry asked for
 *    in the X11 form (size and position, each optional, the position
 *    measured from the right or bottom edge of the screen when flagged)
 *    exactly once: the size when it is first shown (never below what its
 *    contents need), the position and the matching window-manager hints
 *    when it is first mapped.  As soon as the window manager has mapped it
 *    the position hints are removed again, so later moves by the user are
 *    not fought.  Hidden and shown again, it keeps its place and size.
 */
#pragma once

#include <gtk/gtk.h>

/* The bits of VmWindowGeometry.flags, as the X11 geometry parser sets them. */
enum {
   VMWINDOW_X = 0x1,
   VMWINDOW_Y = 0x2,
   VMWINDOW_WIDTH = 0x4,
   VMWINDOW_HEIGHT = 0x8,
   VMWINDOW_X_NEGATIVE = 0x10,   // x measured from the right edge
   VMWINDOW_Y_NEGATIVE = 0x20,   // y measured from the bottom edge
};

typedef struct VmWindowGeometry {
   int x;
   int y;
   int width;
   int height;
   int flags;
} VmWindowGeometry;

typedef struct VmWindow {
   GtkWindow window;
   VmWindowGeometry geometry;
   /* Where the window was when it was last unmapped: shown again, it goes
    * back there (the toolkit would leave its place to the window manager). */
   gboolean placed;
   int placedX;
   int placedY;
} VmWindow;

typedef struct VmWindowClass {
   GtkWindowClass parentClass;
} VmWindowClass;

GType VmWindow_GetType(void);
/* The console passes GTK_WINDOW_TOPLEVEL. */
GtkWidget *VmWindow_New(GtkWindowType type);
/* Before the window is first shown. */
void VmWindow_SetGeometry(VmWindow *window, const VmWindowGeometry *geometry);

/* The window manager's normal hints of a mapped window: add the user
 * position (x, y) and the gravity, or remove the flags `flags`.  Without a
 * GDK window: a critical warning and nothing else. */
void VmWindowSetHints(GdkWindow *window, int x, int y, int gravity);
void VmWindowClearHints(GdkWindow *window, long flags);

#define VM_WINDOW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VmWindow_GetType(), VmWindow))
