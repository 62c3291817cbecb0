/*
 * vmDuz.cpp --
 *
 *    The guest display widget.  Two GdkWindows: the outer one is the
 *    widget's own (allocation size); the drawing window inside it has the
 *    guest's size and is what the peer draws into.  A guest smaller than
 *    the view is centred; a larger one scrolls, the drawing window moving
 *    to minus the adjustment's value.
 */
#include "gtkmks/vmDuz.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gdk/gdkkeysyms.h>
#include <string.h>

#include "gtkmks/xauthVmdb.h"
#include "log.h"
#include "panic.h"
#include "vmdbCb.h"
#include "vmdbPath.h"

namespace {

// Shows a guest by handing the X window id of an inner window to a peer through the database.
// Changes there arrive in Dispatch, which runs the handler registered for the path: "present/"
// attaches or detaches the peer, "windowSize/" resizes the guest. The guest's size is kept as the
// upper bound of two adjustments; ScrollSync turns it and the view size into a position, and
// PlaceDrawing moves the inner window there. Both windows are made at the first realize and live
// until Finalize, so the id given to the peer survives unrealize and reparenting.
enum { PROP_0, PROP_CTX };
enum { COOPERATING_CHANGED, ACTIVATED, LAST_SIGNAL };

const int HAND_CURSOR = 60;
// The largest signed 16-bit number, the limit of X window coordinates; OnWindowSizeChanged refuses
// anything above it.
const unsigned int MAX_X_SIZE = 32767;
const char GRAB_ON_KEY_PRESS[] = "/user/prefState/val/duz/grabOnKeyPress/";

guint signals[LAST_SIGNAL];
// Set in ClassInit; the event handlers below chain up through it.
GtkWidgetClass *parentClass = NULL;

void UpdateCooperating(VmDuz *duz);
void OnWindowSizeChanged(VmDuz *duz);
void OnGrabStateChanged(VmDuz *duz);
void OnColormapChanged(VmDuz *duz);

// Handlers get only the widget, not the changed value, so each one reads its nodes again and acts
// on what they hold now.
typedef void (*Handler)(VmDuz *duz);

/* The database calls this with the widget and the handler registered for
 * the path that changed. */
void
Dispatch(uintptr_t data, uintptr_t registration, VmdbTuple *changes)
{
   // The registration number is the handler's own address. A new handler must be added to the
   // assertion as well as registered, or its first change fails here.
   Handler handler = (Handler)registration;
   ASSERT(handler == UpdateCooperating || handler == OnWindowSizeChanged ||
          handler == OnGrabStateChanged || handler == OnColormapChanged);
   (void)changes;
   handler(VM_DUZ((gpointer)data));
}

/* --- scroll records --- */

int
Center(int difference, int position)
{
   // The difference is view size minus guest size. View 800 and guest 640 give 160, so the drawing
   // window sits at 80. View 600 and guest 1000 give -400: position -500 is pulled back to -400 so
   // no gap opens at the far edge, -100 stays, and a leftover centring offset of 80 becomes 0.
   if (difference >= 0) {
      return difference / 2;
   }
   if (difference > position) {
      return difference;
   }
   return position <= 0 ? position : 0;
}

// Recomputes the position and mirrors it in the adjustment: position -100 is value 100, and a
// centred axis is value 0. Our own handler is blocked meanwhile, so OnValueChanged does not write
// the value back into the position; other listeners, such as a scrollbar, still hear of it.
void
ScrollSync(VmDuzScroll *s)
{
   s->position = Center(s->viewSize - (int)s->adj->upper, s->position);
   g_signal_handler_block(s->adj, s->handler);
   gtk_adjustment_set_value(s->adj, s->position <= 0 ? -s->position : 0);
   g_signal_handler_unblock(s->adj, s->handler);
}

// The page is the visible part of the guest, at most the whole of it. View 400 on guest 640 gives
// page 400, step 40 and page step 200; view 800 gives page 640, which leaves nothing to scroll.
void
ScrollSetViewSize(VmDuzScroll *s, int size)
{
   s->viewSize = size;
   double page = size;
   if (page > (int)s->adj->upper) {
      page = (int)s->adj->upper;
   }
   double half = (double)((int)page / 2);
   // Returning here spares the listeners a "changed" signal when an allocation alters nothing.
   if (s->adj->page_size == page && s->adj->page_increment == half) {
      return;
   }
   s->adj->page_size = page;
   s->adj->step_increment = page * 0.1;
   s->adj->page_increment = half;
   gtk_adjustment_changed(s->adj);
}

void PlaceDrawing(VmDuz *duz, bool resize);

void
OnValueChanged(GtkAdjustment *, gpointer data)
{
   VmDuz *duz = VM_DUZ(data);
   VmDuzScroll *axes[] = {&duz->h, &duz->v};
   for (VmDuzScroll *s : axes) {
      // Both axes are read whichever adjustment moved. A centred axis has a positive position and
      // value 0, so copying its value would push the guest into the corner.
      if (s->position <= 0) {
         s->position = -(int)s->adj->value;
      }
   }
   if (duz->outer != NULL) {
      PlaceDrawing(duz, false);
   }
}

void
ScrollInit(VmDuz *duz, VmDuzScroll *s, double upper)
{
   s->adj = GTK_ADJUSTMENT(gtk_adjustment_new(0, 0, upper, 0, 0, 0));
   // Takes over the floating reference; Finalize drops it.
   g_object_ref_sink(s->adj);
   s->handler = g_signal_connect(s->adj, "value_changed", G_CALLBACK(OnValueChanged), duz);
   s->viewSize = 0;
   s->position = 0;
   // Has to follow the connect, as it blocks s->handler.
   ScrollSync(s);
}

void
PlaceDrawing(VmDuz *duz, bool resize)
{
   // Callers check duz->outer first, since there is no drawing window before the first realize.
   // The size is sent only when the guest's size was set; scrolling just moves the window.
   if (resize) {
      gdk_window_move_resize(duz->drawing, duz->h.position, duz->v.position,
                             (int)duz->h.adj->upper, (int)duz->v.adj->upper);
   } else {
      gdk_window_move(duz->drawing, duz->h.position, duz->v.position);
   }
}

/* --- reading what the peer writes --- */

/* False, logged, when the node cannot be read. */
bool
ReadBool(VmDuz *duz, const char *path, bool *value)
{
   VmdbResult ret = Vmdb_GetBool(duz->ctx, path, value);
   if (ret < 0) {
      Log("VmDuz: cannot read %s: %s\n", path, Vmdb_GetErrorText(ret));
      return false;
   }
   return true;
}

bool
ReadInt(VmDuz *duz, const char *path, int32_t *value)
{
   VmdbResult ret = Vmdb_GetInt(duz->ctx, path, value);
   if (ret < 0) {
      Log("VmDuz: cannot read %s: %s\n", path, Vmdb_GetErrorText(ret));
      return false;
   }
   return true;
}

/* --- hand-over --- */

int
Attach(VmDuz *duz)
{
   // The steps go in order of need: the X authorization, the display name, then the window id.
   // Each failure returns before the colormap callback is registered, so a failed hand-over leaves
   // none behind and can be tried again.
   ASSERT(duz != NULL && !duz->cooperating && duz->outer != NULL);
   if (!XAuthVmdb_Store(duz->ctx)) {
      Log("Failed to store X auth information.\n");
      return VMDB_E_PIPE;   // -EFAULT
   }
   VmdbResult ret = Vmdb_Set(duz->ctx, "view/display/", XDisplayName(NULL));
   if (ret < 0) {
      Log("Failed to set view/display/: %s\n", Vmdb_GetErrorText(ret));
      return ret;
   }
   GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(duz));
   // The server must have handled our window's creation before another client learns its id, or
   // that client could use a window that does not exist yet.
   XSync(GDK_DISPLAY_XDISPLAY(display), False);
   ret = Vmdb_SetInt(duz->ctx, "view/val/", (int32_t)GDK_WINDOW_XID(duz->drawing));
   if (ret < 0) {
      Log("Failed to set view/val/: %s\n", Vmdb_GetErrorText(ret));
      return ret;
   }
   VERIFY(Vmdb_RegisterCallback(duz->ctx, "colormap/", 0, (uintptr_t)OnColormapChanged) >= 0);
   gdk_window_set_cursor(duz->outer, duz->cursor);
   gdk_window_set_cursor(duz->drawing, duz->cursor);
   /* The peer handles that window's events now. */
   gdk_window_set_user_data(duz->drawing, NULL);
   return 0;
}

void
Detach(VmDuz *duz)
{
   ASSERT(duz != NULL && duz->cooperating);
   // Undoes the end of Attach: the colormap is no longer followed, the cursors go back to the
   // parent's, and the drawing window's events come to this widget again.
   VERIFY(Vmdb_UnregisterCallback(duz->ctx, "colormap/", (uintptr_t)OnColormapChanged) >= 0);
   if (duz->outer != NULL) {
      gdk_window_set_cursor(duz->outer, NULL);
      gdk_window_set_cursor(duz->drawing, NULL);
      gdk_window_set_user_data(duz->drawing, duz);
   }
}

void
UpdateCooperating(VmDuz *duz)
{
   ASSERT(duz != NULL);
   bool present = false;
   // Without windows the database is not even read. A node that cannot be read counts as not
   // present, so a peer already attached is let go.
   bool want = duz->outer != NULL && ReadBool(duz, "present/", &present) && present;
   // Repeated changes to the same state stop here, which keeps the assertions in Attach and Detach
   // true and the signal to real changes.
   if (want == (bool)duz->cooperating) {
      return;
   }
   if (want) {
      int ret = Attach(duz);
      if (ret < 0) {
         /* Not cooperating until the next "present/" change. */
         if (ret != VMDB_E_PIPE && ret != VMDB_E_STALE) {
            Log("VmDuz: hand-over failed: %d\n", ret);
         }
         return;
      }
      // The flag changes only after Attach or Detach, as both assert the old state, and before the
      // signal, so listeners see the new one.
      duz->cooperating = TRUE;
   } else {
      Detach(duz);
      duz->cooperating = FALSE;
   }
   g_signal_emit(duz, signals[COOPERATING_CHANGED], 0);
}

void
OnColormapChanged(VmDuz *duz)
{
   int32_t colormap = 0;
   if (!ReadInt(duz, "colormap/", &colormap)) {
      return;
   }
   // Window managers install the colormap of the toplevel window, so it is set there and not on
   // the drawing window. A widget outside any window is its own toplevel and may have no window
   // yet.
   GtkWidget *top = gtk_widget_get_toplevel(GTK_WIDGET(duz));
   if (top == NULL || top->window == NULL) {
      Log("VmDuz: no toplevel window for colormap 0x%x\n", (unsigned)colormap);
      return;
   }
   /* The id comes from the peer: a bad one must not reach the toolkit's
    * X error handler. */
   Display *dpy = GDK_WINDOW_XDISPLAY(top->window);
   gdk_error_trap_push();
   XSetWindowColormap(dpy, GDK_WINDOW_XID(top->window), (Colormap)(uint32_t)colormap);
   // X errors come back later; this wait makes a refusal arrive while the trap is still in place.
   XSync(dpy, False);
   if (gdk_error_trap_pop() != 0) {
      Log("VmDuz: colormap 0x%x refused by the X server\n", (unsigned)colormap);
   }
}

void
OnGrabStateChanged(VmDuz *duz)
{
   char state[64];
   VmdbResult ret = Vmdb_Get(duz->ctx, "grabState/val/", state, sizeof state);
   if (ret < 0) {
      Log("VmDuz: cannot read grabState/val/: %s\n", Vmdb_GetErrorText(ret));
      return;
   }
   // Keyboard focus follows the peer's grab; any other state leaves the focus where it is.
   if (strcmp(state, "grabbed") == 0 && !gtk_widget_has_focus(GTK_WIDGET(duz))) {
      gtk_widget_grab_focus(GTK_WIDGET(duz));
   }
}

void
OnWindowSizeChanged(VmDuz *duz)
{
   // While the size is locked, changes are dropped here; VmDuz_SetSizeLocked reads the nodes again
   // on unlocking. Both nodes must answer 0 before either is read.
   if (duz->sizeLocked || Vmdb_IsSet(duz->ctx, "windowSize/width/") != 0 ||
       Vmdb_IsSet(duz->ctx, "windowSize/height/") != 0) {
      return;
   }
   int32_t width = 0, height = 0;
   if (!ReadInt(duz, "windowSize/width/", &width) ||
       !ReadInt(duz, "windowSize/height/", &height)) {
      return;
   }
   // The test for values below 1 comes first, so the casts to unsigned never see a negative
   // number. 640x0 and 32768x480 are both ignored and the old size stays.
   if (width < 1 || height < 1 || (unsigned)width > MAX_X_SIZE ||
       (unsigned)height > MAX_X_SIZE) {
      Log("VmDuz: ignoring window size %dx%d\n", width, height);
      return;
   }
   VmDuz_SetGuestSize(duz, (unsigned)width, (unsigned)height);
}

/* --- keys --- */

void
SendKeyPress(VmDuz *duz, GdkEventKey *event)
{
   // Builds an X key event by hand for the drawing window, with the pointer position relative to
   // the outer window. Fields not set here stay zero.
   ASSERT(event->type == GDK_KEY_PRESS);
   GtkWidget *widget = GTK_WIDGET(duz);
   Display *dpy = GDK_WINDOW_XDISPLAY(widget->window);
   int x = 0, y = 0;
   gdk_window_get_pointer(widget->window, &x, &y, NULL);
   XEvent xev;
   memset(&xev, 0, sizeof xev);
   XKeyEvent *key = &xev.xkey;
   key->type = KeyPress;
   /* The window the peer listens on: the one handed over. */
   key->window = GDK_WINDOW_XID(duz->drawing);
   key->root = GDK_WINDOW_XID(gdk_screen_get_root_window(gtk_widget_get_screen(widget)));
   key->subwindow = None;
   key->time = event->time;
   key->state = event->state;
   key->x = x;
   key->y = y;
   key->keycode = event->hardware_keycode;
   key->same_screen = True;
   gdk_error_trap_push();
   // Sent without propagation, so it reaches only clients that selected key presses on that very
   // window. The trap and the sync around it absorb an error if the send fails.
   XSendEvent(dpy, key->window, False, KeyPressMask, &xev);
   XSync(dpy, False);
   gdk_error_trap_pop();
}

gboolean
OnKeyPress(GtkWidget *widget, GdkEventKey *event)
{
   VmDuz *duz = VM_DUZ(widget);
   // Events made with XSendEvent, as SendKeyPress does, are swallowed, and so are keys that arrive
   // during a grab.
   if (event->send_event || duz->grabActive) {
      return TRUE;
   }
   // Read at each key press, so a changed preference holds from the next key; a failed read counts
   // as off.
   bool grabOnKeyPress = false;
   VmdbResult ret = Vmdb_GetBool(duz->ctx, GRAB_ON_KEY_PRESS, &grabOnKeyPress);
   if (ret < 0) {
      Log("VmDuz: cannot read %s: %s\n", GRAB_ON_KEY_PRESS, Vmdb_GetErrorText(ret));
      grabOnKeyPress = false;
   }
   if (grabOnKeyPress) {
      if (VmDuz_IsGrabTrigger(event->keyval, event->state)) {
         // Keys held so far were kept from the peer, so they are sent before the trigger. With
         // keycodes 37 and 64 held, the peer gets 37, 64 and then this event: in keycode order,
         // not in the order pressed. Each is cleared once sent, so it is not replayed twice.
         for (int code = 0; code < VM_DUZ_KEYCODES; code++) {
            if (duz->pressed[code]) {
               GdkEventKey held;
               memset(&held, 0, sizeof held);
               held.type = GDK_KEY_PRESS;
               held.hardware_keycode = (guint16)code;
               SendKeyPress(duz, &held);
               duz->pressed[code] = FALSE;
            }
         }
         SendKeyPress(duz, event);
         return TRUE;
      }
      // A key that does not trigger is remembered for a later replay. The bound protects the
      // array, as the keycode is a 16-bit number.
      if (event->hardware_keycode < VM_DUZ_KEYCODES) {
         duz->pressed[event->hardware_keycode] = TRUE;
      }
   }
   return parentClass->key_press_event(widget, event);
}

gboolean
OnKeyRelease(GtkWidget *widget, GdkEventKey *event)
{
   VmDuz *duz = VM_DUZ(widget);
   // Cleared whatever the preference says, so a key already let go is never replayed.
   if (event->hardware_keycode < VM_DUZ_KEYCODES) {
      duz->pressed[event->hardware_keycode] = FALSE;
   }
   return parentClass->key_release_event(widget, event);
}

gboolean
OnFocusOut(GtkWidget *widget, GdkEventFocus *event)
{
   // Releases go to another window once focus is lost, so keys held now would otherwise stay
   // marked as pressed.
   memset(VM_DUZ(widget)->pressed, 0, sizeof VM_DUZ(widget)->pressed);
   return parentClass->focus_out_event(widget, event);
}

gboolean
UnmapEvent(GtkWidget *widget, GdkEventAny *event)
{
   memset(VM_DUZ(widget)->pressed, 0, sizeof VM_DUZ(widget)->pressed);
   return parentClass->unmap_event != NULL ? parentClass->unmap_event(widget, event) : FALSE;
}

gboolean
Crossing(GtkWidget *widget, GdkEventCrossing *event)
{
   // Serves enter and leave alike: a grab starting or ending shows up as the crossing mode.
   // Ordinary crossings leave the flag alone.
   if (event->mode == GDK_CROSSING_GRAB) {
      VM_DUZ(widget)->grabActive = TRUE;
   } else if (event->mode == GDK_CROSSING_UNGRAB) {
      VM_DUZ(widget)->grabActive = FALSE;
   }
   return FALSE;
}

/* --- GtkWidget --- */

void
Realize(GtkWidget *widget)
{
   VmDuz *duz = VM_DUZ(widget);
   // The outer window outlives unrealize, so its presence tells a first realize from a later one.
   const bool first = duz->outer == NULL;
   gtk_widget_set_realized(widget, TRUE);

   GdkWindowAttr attrs;
   memset(&attrs, 0, sizeof attrs);
   attrs.window_type = GDK_WINDOW_CHILD;
   attrs.wclass = GDK_INPUT_OUTPUT;
   attrs.visual = gtk_widget_get_visual(widget);
   attrs.colormap = gtk_widget_get_colormap(widget);
   attrs.event_mask = gtk_widget_get_events(widget) | GDK_EXPOSURE_MASK |
                      GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK;
   const int mask = GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL | GDK_WA_COLORMAP;
   GdkWindow *parent = gtk_widget_get_parent_window(widget);
   if (first) {
      attrs.x = widget->allocation.x;
      attrs.y = widget->allocation.y;
      attrs.width = widget->allocation.width;
      attrs.height = widget->allocation.height;
      duz->outer = gdk_window_new(parent, &attrs, mask);
   } else {
      /* The same X windows in the new place: the peer keeps drawing. */
      gdk_window_reparent(duz->outer, parent, widget->allocation.x, widget->allocation.y);
      gdk_window_resize(duz->outer, widget->allocation.width, widget->allocation.height);
   }
   widget->window = duz->outer;
   gdk_window_set_user_data(duz->outer, widget);
   widget->style = gtk_style_attach(widget->style, widget->window);
   if (first) {
      attrs.x = duz->h.position;
      attrs.y = duz->v.position;
      attrs.width = (int)duz->h.adj->upper;
      attrs.height = (int)duz->v.adj->upper;
      duz->drawing = gdk_window_new(duz->outer, &attrs, mask);
      // Shown at once, but it stays invisible until Map shows the outer window around it.
      gdk_window_show(duz->drawing);
   }
   // With a peer attached, the drawing window's events are its business, even after a move to a
   // new parent.
   if (!duz->cooperating) {
      gdk_window_set_user_data(duz->drawing, widget);
   }
   // SetProperty asked too early, before there were windows to hand over, so "present/" is looked
   // at again. Later realizes keep the state they had.
   if (first) {
      UpdateCooperating(duz);
   }
}

void
Unrealize(GtkWidget *widget)
{
   // Does not chain to the parent's unrealize, which would destroy the window. The parent's unmap
   // is called while widget->window is still set, because it hides that window.
   VmDuz *duz = VM_DUZ(widget);
   gdk_window_set_user_data(duz->drawing, NULL);
   ASSERT(duz->outer == widget->window);
   parentClass->unmap(widget);
   gtk_widget_set_mapped(widget, FALSE);
   gtk_style_detach(widget->style);
   gdk_window_set_user_data(duz->outer, NULL);
   /* Both windows live on, out of sight, until the next realize. */
   gdk_window_reparent(duz->outer, gdk_screen_get_root_window(gtk_widget_get_screen(widget)),
                       0, 0);
   widget->window = NULL;
   gtk_selection_remove_all(widget);
   gtk_widget_set_realized(widget, FALSE);
}

void
Map(GtkWidget *widget)
{
   ASSERT(gtk_widget_get_realized(widget));
   if (!gtk_widget_get_mapped(widget)) {
      gtk_widget_set_mapped(widget, TRUE);
      // With showing suppressed the widget counts as mapped while its window stays hidden.
      if (!VM_DUZ(widget)->suppressShow) {
         gdk_window_show(widget->window);
      }
   }
}

// Asks for nothing whatever the guest's size, so a large guest cannot force its container to grow.
void
SizeRequest(GtkWidget *, GtkRequisition *requisition)
{
   requisition->width = 0;
   requisition->height = 0;
}

void
SizeAllocate(GtkWidget *widget, GtkAllocation *allocation)
{
   VmDuz *duz = VM_DUZ(widget);
   widget->allocation = *allocation;
   // View sizes go first, since ScrollSync centres with them. An 800x600 allocation puts a 640x480
   // guest at 80,60.
   ScrollSetViewSize(&duz->h, allocation->width);
   ScrollSetViewSize(&duz->v, allocation->height);
   ScrollSync(&duz->h);
   ScrollSync(&duz->v);
   if (duz->outer != NULL) {
      gdk_window_move_resize(duz->outer, allocation->x, allocation->y, allocation->width,
                             allocation->height);
      PlaceDrawing(duz, false);
   }
}

void
SetProperty(GObject *object, guint id, const GValue *value, GParamSpec *spec)
{
   if (id != PROP_CTX) {
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
      NOT_IMPLEMENTED();
   }
   VmDuz *duz = VM_DUZ(object);
   duz->ctx = (VmdbCtx *)g_value_get_pointer(value);
   ASSERT(duz->ctx != NULL);
   // The dispatcher and its widget are set before any callback is registered, since Dispatch needs
   // both.
   VERIFY(Vmdb_SetCtxParam(duz->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)Dispatch) >= 0);
   VERIFY(Vmdb_SetCtxParam(duz->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)duz) >= 0);
   VERIFY(Vmdb_SetCtxParam(duz->ctx, VMDB_P_IGNORE_OWN, 1) >= 0);
   VERIFY(Vmdb_RegisterCallback(duz->ctx, "present/", 0, (uintptr_t)UpdateCooperating) >= 0);
   VERIFY(Vmdb_RegisterCallback(duz->ctx, "windowSize/", VMDB_CB_RECURSIVE,
                                (uintptr_t)OnWindowSizeChanged) >= 0);
   VERIFY(Vmdb_RegisterCallback(duz->ctx, "grabState/val/", 0,
                                (uintptr_t)OnGrabStateChanged) >= 0);
   // Callbacks report only changes, so the values already there are applied by hand.
   UpdateCooperating(duz);
   OnWindowSizeChanged(duz);
   OnGrabStateChanged(duz);
}

void
Finalize(GObject *object)
{
   VmDuz *duz = VM_DUZ(object);
   g_object_unref(duz->h.adj);
   g_object_unref(duz->v.adj);
   gdk_cursor_unref(duz->cursor);
   // The one place where the windows are destroyed, the inner before the outer that holds it.
   if (duz->outer != NULL) {
      gdk_window_destroy(duz->drawing);
      gdk_window_destroy(duz->outer);
   }
   if (duz->ctx != NULL) {
      Vmdb_FreeCtx(duz->ctx);
   }
   G_OBJECT_CLASS(parentClass)->finalize(object);
}

void
ClassInit(gpointer klass, gpointer)
{
   GObjectClass *objectClass = G_OBJECT_CLASS(klass);
   GtkWidgetClass *widgetClass = GTK_WIDGET_CLASS(klass);
   parentClass = GTK_WIDGET_CLASS(g_type_class_peek_parent(klass));

   objectClass->set_property = SetProperty;
   objectClass->finalize = Finalize;
   // Construct-only: the context is set once, during g_object_new, after InstanceInit has run, and
   // cannot be swapped later.
   g_object_class_install_property(
      objectClass, PROP_CTX,
      g_param_spec_pointer("ctx", "ctx", "database context on the machine's duz/",
                           (GParamFlags)(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY)));

   widgetClass->realize = Realize;
   widgetClass->unrealize = Unrealize;
   widgetClass->map = Map;
   widgetClass->size_request = SizeRequest;
   widgetClass->size_allocate = SizeAllocate;
   widgetClass->key_press_event = OnKeyPress;
   widgetClass->key_release_event = OnKeyRelease;
   widgetClass->enter_notify_event = Crossing;
   widgetClass->leave_notify_event = Crossing;
   widgetClass->focus_out_event = OnFocusOut;
   widgetClass->unmap_event = UnmapEvent;
   widgetClass->style_set = NULL;

   signals[COOPERATING_CHANGED] =
      g_signal_new("vm_cooperating_changed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST,
                   G_STRUCT_OFFSET(VmDuzClass, cooperatingChanged), NULL, NULL,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
   signals[ACTIVATED] =
      g_signal_new("vm_activated", G_TYPE_FROM_CLASS(klass),
                   (GSignalFlags)(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                   G_STRUCT_OFFSET(VmDuzClass, activated), NULL, NULL,
                   g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
   // Makes gtk_widget_activate emit "vm_activated"; the signal has to exist first.
   widgetClass->activate_signal = signals[ACTIVATED];
}

void
InstanceInit(GTypeInstance *instance, gpointer)
{
   VmDuz *duz = VM_DUZ(instance);
   GtkWidget *widget = GTK_WIDGET(instance);
   gtk_widget_set_has_window(widget, TRUE);
   // Without this the focus grab in OnGrabStateChanged would have no effect.
   gtk_widget_set_can_focus(widget, TRUE);
   duz->cooperating = FALSE;
   duz->sizeLocked = FALSE;
   duz->suppressShow = FALSE;
   duz->grabActive = FALSE;
   duz->cursor = gdk_cursor_new((GdkCursorType)HAND_CURSOR);
   duz->outer = NULL;
   duz->drawing = NULL;
   memset(duz->pressed, 0, sizeof duz->pressed);
   // 640x480 stands as the guest's size until the database or a caller gives another.
   ScrollInit(duz, &duz->h, 640);
   ScrollInit(duz, &duz->v, 480);
}

} // namespace

GType
VmDuz_GetType(void)
{
   static GType type = 0;
   if (type == 0) {
      static const GTypeInfo info = {
         sizeof(VmDuzClass), NULL, NULL, ClassInit, NULL, NULL,
         sizeof(VmDuz), 0, InstanceInit, NULL,
      };
      type = g_type_register_static(GTK_TYPE_WIDGET, "VmDuz", &info, (GTypeFlags)0);
   }
   return type;
}

// The context must not be NULL and passes to the widget, which frees it in Finalize.
GtkWidget *
VmDuz_New(VmdbCtx *ctx)
{
   return GTK_WIDGET(g_object_new(VmDuz_GetType(), "ctx", ctx, NULL));
}

// The widget keeps its own reference; a caller that stores the adjustment needs another.
GtkAdjustment *
VmDuz_GetHAdjustment(VmDuz *duz)
{
   ASSERT(duz != NULL);
   return duz->h.adj;
}

GtkAdjustment *
VmDuz_GetVAdjustment(VmDuz *duz)
{
   ASSERT(duz != NULL);
   return duz->v.adj;
}

// Works even while the size is locked and does not check the range; that is left to
// OnWindowSizeChanged. In an 800-wide view, going from 640 to 1024 moves the guest from 80 to 0.
void
VmDuz_SetGuestSize(VmDuz *duz, unsigned int width, unsigned int height)
{
   ASSERT(duz != NULL);
   if (duz->h.adj->upper != width) {
      duz->h.adj->upper = width;
      gtk_adjustment_changed(duz->h.adj);
   }
   if (duz->v.adj->upper != height) {
      duz->v.adj->upper = height;
      gtk_adjustment_changed(duz->v.adj);
   }
   ScrollSync(&duz->h);
   ScrollSync(&duz->v);
   if (duz->outer != NULL) {
      PlaceDrawing(duz, true);
   }
}

gboolean
VmDuz_IsSizeLocked(VmDuz *duz)
{
   ASSERT(duz != NULL);
   return duz->sizeLocked;
}

void
VmDuz_SetSizeLocked(VmDuz *duz, gboolean locked)
{
   ASSERT(duz != NULL);
   duz->sizeLocked = locked;
   // Catches up with a size the peer wrote during the lock.
   if (!locked) {
      OnWindowSizeChanged(duz);
   }
}

void
VmDuz_SetSuppressShow(VmDuz *duz, gboolean suppress)
{
   ASSERT(duz != NULL);
   // Takes effect at the next Map; a window already shown stays as it is.
   duz->suppressShow = suppress;
}

// A positive coordinate is the margin of a centred guest; zero or less is how far it is scrolled.
void
VmDuz_GetPosition(VmDuz *duz, int *x, int *y)
{
   ASSERT(duz != NULL && x != NULL && y != NULL);
   *x = duz->h.position;
   *y = duz->v.position;
}

gboolean
VmDuz_IsGrabTrigger(guint keyval, guint state)
{
   // Keyvals in these ranges never trigger a grab: 0xFFE3 is only held and replayed later, while
   // 0x61 falls through to TRUE.
   if ((keyval >= 0xFFE1 && keyval <= 0xFFEE) || (keyval >= 0xFE01 && keyval <= 0xFE0F) ||
       keyval == 0xFF7E || keyval == 0xFF7F) {
      return FALSE;
   }
   // These three trigger a grab only with neither Shift nor Control down; otherwise the key goes
   // on to the toolkit.
   if (keyval == 0xFF09 || keyval == 0xFF89 || keyval == 0xFE20) {
      return (state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK)) == 0;
   }
   return TRUE;
}
