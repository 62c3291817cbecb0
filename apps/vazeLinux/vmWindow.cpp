/*
 * vmWindow.cpp --
 *
 *    The main window's requested geometry.
 */
#include "vmWindow.h"

#include <gdk/gdkx.h>

#include <X11/Xutil.h>

#include "panic.h"

// Applies a requested size, position and gravity through overrides of the show, map and unmap
// handlers that each end in the parent class's own. The request travels in the window's geometry
// record: VmWindow_SetGeometry stores it, VmWindowShow consumes the size bits, VmWindowMap turns
// the position into screen coordinates, and the "map_event" handler consumes the position bits.
// The flags thus double as the record of what is still to be done. A separate remembered position,
// saved at each unmap, takes over for later shows.
static GtkWindowClass *vmWindowParent;

// Both bits of a pair must be set for it to count: a geometry with only a width (0x4 of 0xC)
// leaves the size alone.
static const int VMWINDOW_POSITION = VMWINDOW_X | VMWINDOW_Y;
static const int VMWINDOW_SIZE = VMWINDOW_WIDTH | VMWINDOW_HEIGHT;

// XSetWMNormalHints replaces the whole property, so the current hints are read first and only the
// position and gravity changed; size limits already set there survive. If there are none to read,
// the zeroed struct serves as the start.
void
VmWindowSetHints(GdkWindow *window, int x, int y, int gravity)
{
   g_return_if_fail(window != NULL);
   Display *dpy = GDK_WINDOW_XDISPLAY(window);
   XSizeHints hints = {};
   long supplied = 0;
   XGetWMNormalHints(dpy, GDK_WINDOW_XID(window), &hints, &supplied);
   hints.flags |= USPosition | PWinGravity;
   hints.x = x;
   hints.y = y;
   hints.win_gravity = gravity;
   XSetWMNormalHints(dpy, GDK_WINDOW_XID(window), &hints);
}

// Clearing a flag is enough: the window manager ignores a field whose flag is unset, so the old
// values may stay.
void
VmWindowClearHints(GdkWindow *window, long flags)
{
   g_return_if_fail(window != NULL);
   Display *dpy = GDK_WINDOW_XDISPLAY(window);
   XSizeHints hints = {};
   long supplied = 0;
   XGetWMNormalHints(dpy, GDK_WINDOW_XID(window), &hints, &supplied);
   hints.flags &= ~flags;
   XSetWMNormalHints(dpy, GDK_WINDOW_XID(window), &hints);
}

static void
VmWindowShow(GtkWidget *widget)
{
   VmWindowGeometry *g = &VM_WINDOW(widget)->geometry;
   if ((g->flags & VMWINDOW_SIZE) == VMWINDOW_SIZE) {
      g->flags &= ~VMWINDOW_SIZE;
      GtkRequisition req;
      gtk_widget_size_request(widget, &req);
      // With 300x200 requested and 400x150 needed, the window gets 400x200. The result is stored
      // back because VmWindowMap subtracts it for right and bottom offsets.
      g->width = MAX(g->width, req.width);
      g->height = MAX(g->height, req.height);
      gtk_window_set_default_size(GTK_WINDOW(widget), g->width, g->height);
   }
   VmWindow *self = VM_WINDOW(widget);
   if (self->placed) {
      gtk_window_move(GTK_WINDOW(widget), self->placedX, self->placedY);
   }
   GTK_WIDGET_CLASS(vmWindowParent)->show(widget);
}

static void
VmWindowUnmap(GtkWidget *widget)
{
   VmWindow *self = VM_WINDOW(widget);
   // Read while the window is still mapped, before the parent's handler takes it off the screen.
   gtk_window_get_position(GTK_WINDOW(widget), &self->placedX, &self->placedY);
   self->placed = TRUE;
   GTK_WIDGET_CLASS(vmWindowParent)->unmap(widget);
}

static void
VmWindowMap(GtkWidget *widget)
{
   VmWindowGeometry *g = &VM_WINDOW(widget)->geometry;
   if ((g->flags & VMWINDOW_POSITION) == VMWINDOW_POSITION) {
      /*
       * A position from the right or bottom edge needs the window's size;
       * a geometry without one ("-0-0") means the size the window is
       * mapped with, not none (which would put the window off the screen).
       */
      const int width = g->width > 0 ? g->width : widget->allocation.width;
      const int height = g->height > 0 ? g->height : widget->allocation.height;
      GdkScreen *screen = gtk_widget_get_screen(widget);
      if (g->flags & VMWINDOW_X_NEGATIVE) {
         // On a screen 1920 wide, x = -10 with a width of 800 gives 1920 - 10 - 800 = 1110.
         g->x = g->x + gdk_screen_get_width(screen) - width;
      }
      if (g->flags & VMWINDOW_Y_NEGATIVE) {
         g->y = g->y + gdk_screen_get_height(screen) - height;
      }
      gdk_window_move(widget->window, g->x, g->y);

      const bool right = (g->flags & VMWINDOW_X_NEGATIVE) != 0;
      const bool bottom = (g->flags & VMWINDOW_Y_NEGATIVE) != 0;
      // The gravity names the corner the offsets were measured from, so that corner is the one
      // held in place.
      const int gravity = bottom ? (right ? SouthEastGravity : SouthWestGravity)
                                 : (right ? NorthEastGravity : NorthWestGravity);
      VmWindowSetHints(widget->window, g->x, g->y, gravity);
   }
   GTK_WIDGET_CLASS(vmWindowParent)->map(widget);
}

static gboolean
VmWindowOnMapEvent(GtkWidget *widget, GdkEvent *, gpointer)
{
   VmWindowGeometry *g = &VM_WINDOW(widget)->geometry;
   if ((g->flags & VMWINDOW_POSITION) == VMWINDOW_POSITION) {
      // With the bits gone, a later map neither converts x and y again nor restores the hints.
      g->flags &= ~VMWINDOW_POSITION;
      VmWindowClearHints(widget->window, USPosition | PWinGravity);
   }
   return FALSE;
}

static void
VmWindowClassInit(gpointer klass, gpointer)
{
   vmWindowParent = GTK_WINDOW_CLASS(g_type_class_peek_parent(klass));
   GTK_WIDGET_CLASS(klass)->show = VmWindowShow;
   GTK_WIDGET_CLASS(klass)->map = VmWindowMap;
   GTK_WIDGET_CLASS(klass)->unmap = VmWindowUnmap;
}

GType
VmWindow_GetType(void)
{
   static gsize type = 0;
   if (g_once_init_enter(&type)) {
      GType t = g_type_register_static_simple(GTK_TYPE_WINDOW, "VmWindow",
                                              sizeof(VmWindowClass), VmWindowClassInit,
                                              sizeof(VmWindow), NULL, (GTypeFlags)0);
      g_once_init_leave(&type, t);
   }
   return (GType)type;
}

GtkWidget *
VmWindow_New(GtkWindowType type)
{
   // GObject zeroes the instance, so without VmWindow_SetGeometry no flag is set and nothing is
   // applied.
   GtkWidget *window = GTK_WIDGET(g_object_new(VmWindow_GetType(), "type", type, NULL));
   g_signal_connect(window, "map_event", G_CALLBACK(VmWindowOnMapEvent), NULL);
   return window;
}

void
VmWindow_SetGeometry(VmWindow *window, const VmWindowGeometry *geometry)
{
   ASSERT(window != NULL && geometry != NULL);
   window->geometry = *geometry;
}
