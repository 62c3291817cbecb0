/*
 * appWindow.cpp --
 *
 *    The main window's layout, its placement at start-up and after the
 *    loop, Quick Switch mode and the pane's stored width.
 */

#include <string.h>
#include <time.h>

#include <gdk/gdkx.h>
#include <glibmm/main.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "app.h"
#include "cui/cui.h"
#include "cui/prefs.h"
#include "log.h"
#include "lui/browser.h"
#include "lui/stockIcons.h"
#include "panekit/autoDrawer.h"
#include "panekit/contentBox.h"
#include "panekit/ovBox.h"
#include "panic.h"
#include "vazeGtkVmdb.h"
#include "vazeVmdb.h"
#include "vmWindow.h"
#include "window.h"

namespace ui {

// Builds the main window's widget tree, sizes and shows the window, switches it in and out of
// Quick Switch, and stores its rectangle and pane width at the end. LayoutWindow nests the parts
// in the drawer, toolbar over and content under, and finishes with RestoreGeometry, which maps the
// window. GetWindowRect is the common measure: start-up, SetFullScreen and AfterLoop all take the
// outer corner and inner size from it. mMode and mSavedRect carry the state between mode switches,
// while mPaneSave holds a pane width save that is still due.
static const unsigned PANE_SAVE_DELAY_MS = 100;
/* Leaving Quick Switch waits this long for the configure event, which
 * does not come when nothing changed. */
static const unsigned CONFIGURE_WAIT_MS = 2000;
/* After the loop, the preference requests get this long to be applied. */
static const int64_t PREFS_DRAIN_MS = 10000;

// The monotonic clock keeps deadlines right when the wall clock is changed. 5 s and 250000000 ns
// give 5250; the cast comes before the multiplication so that a 32-bit time_t cannot overflow.
static int64_t
MonotonicMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Needs mWindow, mPrefs, mUIManager, mStatusArea and mCtx to exist. The window is realized first,
// which gives it the X window that RestoreGeometry uses before anything is mapped.
void
App::LayoutWindow()
{
   Gtk::Window &window = *mWindow;
   // 1: the icon comes with the console's pixmaps.  2, 3.
   gtk_widget_realize(GTK_WIDGET(window.gobj()));
   window.signal_delete_event().connect(sigc::mem_fun(*this, &App::OnDeleteEvent), true);
   // 4, 5: with the fit action and the drop handler.  6.
   lui::DlgMgr *dlgMgr = mWindow;
   // The slot keeps a plain pointer to the window, so it must not be called once the window is
   // gone.
   cui::SetOpenUrlSlot([dlgMgr](const std::string &url) { lui::OpenUrl(dlgMgr, url, false); });
   // 7.
   std::vector<Gtk::TargetEntry> targets;
   targets.push_back(Gtk::TargetEntry("text/uri-list", Gtk::TargetFlags(0), 0));
   window.drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL,
                        Gdk::ACTION_DEFAULT | Gdk::ACTION_COPY | Gdk::ACTION_LINK);
   // 8.
   mDrawer = Gtk::manage(new panekit::AutoDrawer());
   mDrawer->show();
   window.add(*mDrawer);
   // The drawer is inactive in normal mode; SetFullScreen turns it on for Quick Switch and off
   // again afterwards.
   mDrawer->SetActive(false);
   mDrawer->SetSlideDelay(300);
   mDrawer->SetOverlapPixels(0);
   mDrawer->SetNoOverlapPixels(1);
   // 9.
   InitGtkmm();
   // 10.
   mContentBox = Gtk::manage(new Gtk::VBox(false, 0));
   mContentBox->show();
   mDrawer->SetUnder(mContentBox);
   // 11, 12.
   mPane = Gtk::manage(new Gtk::HPaned());
   mPane->show();
   mContentBox->pack_start(*mPane, true, true, 0);
   // The stored width is set before the change handler is connected, so restoring it does not
   // itself schedule a save.
   mPane->set_position((int)mPrefs->GetNavBarWidth());
   mPane->property_position().signal_changed().connect(
      sigc::mem_fun(*this, &App::OnPanePositionChanged));
   // 13, 14: the side panel and the notebook come with their issues.  15.
   mContentBox->pack_start(*mStatusArea, false, false, 0);
   mStatusArea->SetMode(panekit::ContentBox::MODE_HIDDEN);
   mStatusArea->show();
   mStatusRow.show();
   mStatusArea->add(mStatusRow);
   // 16, 17: with the actions.  18.
   VAZEApp_InstallMsgCallbacks();
   // 19.
   RestoreGeometry();
}

// Runs after the drawer exists, because the toolbar box is placed in it.
void
App::InitGtkmm()
{
   // 1.
   lui::RegisterStockIcons();
   // 2.
   mToolbarBox = Gtk::manage(new Gtk::VBox(false, 0));
   mToolbarBox->show();
   mDrawer->SetOver(mToolbarBox);
   // 3 to 5: the actions and their widgets.  6.
   mWindow->add_accel_group(mUIManager->get_accel_group());
   // 7 to 9: the favourites list, the definitions, the tab manager.  10.
   mUIManager->ensure_update();
}

bool
App::OnDeleteEvent(GdkEventAny *)
{
   // Closing the window only asks to quit. Returning true keeps the toolkit from destroying the
   // window, which AfterLoop still has to measure.
   Quit();
   return true;
}

void
App::RestoreGeometry()
{
   // 1.
   Display *dpy = GDK_WINDOW_XDISPLAY(mWindow->get_window()->gobj());
   int rx = 0, ry = 0;
   unsigned rw = 0, rh = 0;
   int resMask = 0;
   // The string belongs to Xlib and must not be freed. With no resource resMask stays 0, and the
   // choices below pass over it.
   const char *resource = XGetDefault(dpy, "tamric", "Geometry");
   if (resource != nullptr) {
      resMask = XParseGeometry(resource, &rx, &ry, &rw, &rh);
   }
   // 2.
   int px = 0, py = 0, pw = 0, ph = 0;
   const bool placed = VAZEVmdb_GetWindowPlacement(mCtx, &px, &py, &pw, &ph);
   // 3.
   const CmdLine &c = mCmdLine;
   VmWindowGeometry g = {0, 0, 0, 0, 0};
   // Width and height are chosen separately, from the command line, then the resource, then the
   // stored placement, then 800 by 600. A command line giving just a width of 1024 and a resource
   // giving 900x700 make 1024 by 700.
   g.width = (c.geometryMask & WidthValue) ? (int)c.width
             : (resMask & WidthValue)      ? (int)rw
             : placed                      ? pw
                                           : 800;
   g.height = (c.geometryMask & HeightValue) ? (int)c.height
              : (resMask & HeightValue)      ? (int)rh
              : placed                       ? ph
                                             : 600;
   g.flags = VMWINDOW_WIDTH | VMWINDOW_HEIGHT;
   if (c.geometryMask & XValue) {
      g.x = c.x;
      // The sign travels as a flag because the number can lose it: "-0" parses to x = 0 with
      // XNegative set, which means the right edge, not the left.
      g.flags |= VMWINDOW_X | ((c.geometryMask & XNegative) ? VMWINDOW_X_NEGATIVE : 0);
   } else if (resMask & XValue) {
      g.x = rx;
      g.flags |= VMWINDOW_X | ((resMask & XNegative) ? VMWINDOW_X_NEGATIVE : 0);
   }
   if (c.geometryMask & YValue) {
      g.y = c.y;
      g.flags |= VMWINDOW_Y | ((c.geometryMask & YNegative) ? VMWINDOW_Y_NEGATIVE : 0);
   } else if (resMask & YValue) {
      g.y = ry;
      g.flags |= VMWINDOW_Y | ((resMask & YNegative) ? VMWINDOW_Y_NEGATIVE : 0);
   }
   // 4.
   VmWindow_SetGeometry(reinterpret_cast<VmWindow *>(mWindow->gobj()), &g);
   // show_now returns after the window is mapped, so the measurement below can take a window
   // manager's frame into account.
   mWindow->show_now();
   // 5.
   GdkRectangle rect;
   int ox, oy;
   GetWindowRect(*mWindow, rect, ox, oy);
   mWindow->get_window()->move(rect.x, rect.y);
}

static bool
IsKWin(Gtk::Widget &widget)
{
   // The name can be null, which counts as not KWin.
   const char *name = gdk_x11_screen_get_window_manager_name(widget.get_screen()->gobj());
   return name != nullptr && strcmp(name, "KWin") == 0;
}

/* Whether the toolkit window is a child of the root window itself. */
static bool
IsUnframed(const Glib::RefPtr<Gdk::Window> &win)
{
   Display *dpy = GDK_WINDOW_XDISPLAY(win->gobj());
   ::Window root = 0, parent = 0, *children = nullptr;
   unsigned n = 0;
   // A failed query answers false, so GetWindowRect goes on as if the window were framed. The
   // child list is not wanted, but Xlib allocates it and it has to be freed.
   if (XQueryTree(dpy, GDK_WINDOW_XID(win->gobj()), &root, &parent, &children, &n) == 0) {
      return false;
   }
   if (children != nullptr) {
      XFree(children);
   }
   return parent == root;
}

// The widget must be realized. Width and height are those of the inner area in all three cases;
// what differs is how the outer corner is found.
void
App::GetWindowRect(Gtk::Widget &widget, GdkRectangle &rect, int &originX, int &originY)
{
   Glib::RefPtr<Gdk::Window> win = widget.get_window();
   if (!win) {
      NOT_REACHED();
   }
   win->get_origin(originX, originY);
   int gx, gy, gw, gh, depth;
   win->get_geometry(gx, gy, gw, gh, depth);
   rect.width = gw;
   rect.height = gh;
   if (IsKWin(widget)) {
      win->get_root_origin(rect.x, rect.y);
   } else if (IsUnframed(win)) {
      // No window manager framed it: the position inside the parent is
      // the position on the root window, and the outer corner the origin.
      rect.x = originX;
      // Subtracting here would be wrong: with the origin at (100, 80) the position in the parent
      // is also (100, 80), and the result would be (0, 0).
      rect.y = originY;
   } else {
      // The position in the parent is taken as the frame's thickness: an origin of (105, 130) with
      // gx = 5 and gy = 30 puts the outer corner at (100, 100).
      rect.x = originX - gx;
      rect.y = originY - gy;
   }
}

GdkRectangle
App::ChooseMonitor(const GdkRectangle &rect)
{
   GdkScreen *screen = gdk_screen_get_default();
   const int n = gdk_screen_get_n_monitors(screen);
   long best = 0;
   GdkRectangle chosen = {0, 0, gdk_screen_get_width(screen), gdk_screen_get_height(screen)};
   // With one monitor the loop is skipped and the whole screen stands, as it does when no monitor
   // overlaps the rectangle.
   for (int i = 0; n > 1 && i < n; i++) {
      GdkRectangle m;
      gdk_screen_get_monitor_geometry(screen, i, &m);
      // Clamping at 0 keeps two negative extents from multiplying into a positive area. A
      // rectangle at x = 1800, 400 wide and 300 high, over monitors spanning 0 to 1920 and 1920 to
      // 3840, overlaps them by 120 and 280 columns; 84000 beats 36000 and the second is chosen.
      long w = std::max(0, std::min(rect.x + rect.width, m.x + m.width) - std::max(rect.x, m.x));
      long h =
         std::max(0, std::min(rect.y + rect.height, m.y + m.height) - std::max(rect.y, m.y));
      if (w * h > best) {
         best = w * h;
         chosen = m;
      }
   }
   return chosen;
}

bool
App::OnConfigure(GdkEventConfigure *)
{
   mConfigured = true;
   // Connected ahead of the toolkit's own handler, so it returns false to let that handler see the
   // event too.
   return false;
}

static gboolean
WakeFlag(gpointer data)
{
   *static_cast<bool *>(data) = true;
   // The source removes itself after firing, which is why SetFullScreen removes it only when it
   // has not timed out.
   return G_SOURCE_REMOVE;
}

void
App::SetFullScreen(WindowMode mode)
{
   // Asking for the current mode does nothing, so AfterLoop can request normal mode without
   // checking first.
   if (mode == mMode) {
      return;
   }
   Gtk::Window &window = *mWindow;
   const bool wmFull =
      gdk_net_wm_supports(gdk_atom_intern("_NET_WM_STATE_FULLSCREEN", FALSE)) != FALSE;
   if (mMode == MODE_NORMAL && mode == MODE_QUICK_SWITCH) {
      int ox, oy;
      // Measured before anything changes, since the way back without window manager support moves
      // the window to this rectangle.
      GetWindowRect(window, mSavedRect, ox, oy);
      if (wmFull) {
         window.set_resizable(true);
         window.check_resize();
         window.fullscreen();
      } else {
         GdkRectangle inner = {ox, oy, mSavedRect.width, mSavedRect.height};
         GdkRectangle mon = ChooseMonitor(inner);
         int rootX, rootY;
         window.get_window()->get_root_origin(rootX, rootY);
         int left = mon.x, top = mon.y;
         // Differing root and inner origins mean that there is a frame to push out of view.
         if (rootX != ox || rootY != oy) {
            // The frame goes off the monitor; the inner area starts at its corner.
            int offX, offY;
            if (IsKWin(window)) {
               offX = ox - rootX;
               offY = oy - rootY;
            } else {
               int gx, gy, gw, gh, depth;
               window.get_window()->get_geometry(gx, gy, gw, gh, depth);
               offX = gx;
               offY = gy;
            }
            // For a monitor at (1920, 0) and a frame 5 wide and 30 high at the top left, the
            // window moves to (1915, -30), which puts the inner area at (1920, 0).
            left -= offX;
            top -= offY;
         }
         window.get_window()->move(left, top);
         // The size request comes before set_resizable(false), because a window that cannot be
         // resized takes its size from the request.
         gtk_widget_set_usize(GTK_WIDGET(window.gobj()), mon.width, mon.height);
         window.set_resizable(false);
      }
      mDrawer->SetActive(true);
   } else if (mMode == MODE_QUICK_SWITCH && mode == MODE_NORMAL) {
      // Cleared, with the handler connected, before the change is asked for, so that its configure
      // event is not missed.
      mConfigured = false;
      sigc::connection c =
         window.signal_configure_event().connect(sigc::mem_fun(*this, &App::OnConfigure), false);
      if (wmFull) {
         window.unfullscreen();
         window.set_resizable(true);
      } else {
         gtk_widget_set_usize(GTK_WIDGET(window.gobj()), -1, -1);
         window.set_resizable(true);
         XSizeHints hints;
         memset(&hints, 0, sizeof hints);
         // Hints with no flags set drop the fixed minimum and maximum size, which could otherwise
         // hold the window at the monitor's size.
         XSetWMNormalHints(GDK_WINDOW_XDISPLAY(window.get_window()->gobj()),
                           GDK_WINDOW_XID(window.get_window()->gobj()), &hints);
         window.get_window()->move_resize(mSavedRect.x, mSavedRect.y, mSavedRect.width,
                                          mSavedRect.height);
      }
      bool timedOut = false;
      guint bound = g_timeout_add(CONFIGURE_WAIT_MS, WakeFlag, &timedOut);
      while (!mConfigured && !timedOut) {
         // The iteration blocks, and the timeout guarantees a wake-up. Other handlers run during
         // this wait while mMode still has the old value.
         g_main_context_iteration(nullptr, TRUE);
      }
      if (!timedOut) {
         g_source_remove(bound);
      }
      c.disconnect();
      mDrawer->SetActive(false);
   } else {
      NOT_IMPLEMENTED();
   }
   mMode = mode;
}

void
App::UpdatePaneBorder()
{
}

void
App::OnPanePositionChanged()
{
   // Each change restarts the delay, so a drag is saved once: changes at 0, 40 and 90 ms lead to
   // one save at about 190 ms.
   mPaneSave.disconnect();
   mPaneSave = Glib::signal_timeout().connect(sigc::mem_fun(*this, &App::SavePanePosition),
                                              PANE_SAVE_DELAY_MS);
}

bool
App::SavePanePosition()
{
   mPrefs->SetNavBarWidth(mPane->get_position());
   // Returning false ends the timer, which also leaves mPaneSave unconnected and tells AfterLoop
   // that nothing is due.
   return false;
}

/* Runs the loop until the user's preference state has no request left. */
static void
DrainPrefRequests(VmdbCtx *ctx)
{
   const int64_t deadline = MonotonicMs() + PREFS_DRAIN_MS;
   // Requests the model posted on this turn reach the database first.
   for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   for (;;) {
      char pending[VMDB_PATH_SIZE] = "";
      // A failed read counts as nothing pending, so the wait ends instead of running to the
      // deadline.
      bool busy = Vmdb_Get(ctx, "/user/prefState/new", pending, sizeof pending) >= 0 &&
                  pending[0] != '\0';
      if (!busy || MonotonicMs() >= deadline) {
         if (busy) {
            Log("App: a preference request is still pending at exit\n");
         }
         return;
      }
      // The deadline is tested between pumps, so the wait can exceed it by the length of one pump.
      VAZEGtkVmdb_PumpEvents(ctx);
   }
}

void
App::AfterLoop()
{
   // Normal mode has to come back first, or the rectangle saved below would be the one Quick
   // Switch uses.
   SetFullScreen(MODE_NORMAL);
   ASSERT(mMode == MODE_NORMAL);
   // A width change still inside its delay is written now rather than left to the timer.
   if (mPaneSave.connected()) {
      mPaneSave.disconnect();
      mPrefs->SetNavBarWidth(mPane->get_position());
   }
   DrainPrefRequests(mCtx);
   GdkRectangle rect;
   int ox, oy;
   GetWindowRect(*mWindow, rect, ox, oy);
   VmdbCtx *ctx = VAZEAppAllocCtx(this);
   if (ctx != nullptr) {
      VAZEGtkVmdb_SaveWindowPlacement(ctx, rect.x, rect.y, rect.width, rect.height, nullptr);
      // Drained again, with a deadline of its own, for requests made by saving the placement, and
      // before the context is freed. If no context could be had, the placement is not saved.
      DrainPrefRequests(ctx);
      VAZEAppFreeCtx(this, ctx);
   }
}

} // namespace ui
