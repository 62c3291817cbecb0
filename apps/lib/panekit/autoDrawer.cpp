/*
 * autoDrawer.cpp --
 *
 *    The drawer that slides in from the top edge.
 */
#include "panekit/autoDrawer.h"

#include <glibmm/main.h>

namespace panekit {

/* The slide runs in this many steps, one per tick. */
static const int SLIDE_STEPS = 8;
// Eight steps of 15 ms make a full slide last at least 120 ms.
static const unsigned SLIDE_TICK_MS = 15;

// The handlers go on the frame, not the box, so the under part's crossings don't count. They run
// before the frame's default handlers and return false, which lets the event carry on.
AutoDrawer::AutoDrawer()
{
   Gtk::EventBox &frame = GetOverFrame();
   frame.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
   frame.signal_enter_notify_event().connect(
      sigc::mem_fun(*this, &AutoDrawer::OnEnter), false);
   frame.signal_leave_notify_event().connect(
      sigc::mem_fun(*this, &AutoDrawer::OnLeave), false);
   Update();
}

AutoDrawer::~AutoDrawer()
{
   mDelay.disconnect();
   mSlide.disconnect();
}

// Switching jumps straight to the end position. Both timers are dropped first, or a slide begun in
// the old mode would go on moving the fraction.
void
AutoDrawer::SetActive(bool active)
{
   mActive = active;
   mOpen = !active;
   mDelay.disconnect();
   mSlide.disconnect();
   SetFraction(mOpen ? 1.0 : 0.0);
   Update();
}

void
AutoDrawer::SetOverlapPixels(unsigned pixels)
{
   mOverlapPixels = int(pixels);
   Update();
}

void
AutoDrawer::SetNoOverlapPixels(unsigned pixels)
{
   mNoOverlapPixels = int(pixels);
   Update();
}

/* Places the parts for the current state (not the slide). */
void
AutoDrawer::Update()
{
   SetMin(mOverlapPixels);
   SetUnderOffset(mActive ? mNoOverlapPixels : -1);
}

/*
 * Crossings into and out of the over part's own children (its buttons)
 * arrive as inferior crossings; the pointer is still on the drawer then.
 */
bool
AutoDrawer::OnEnter(GdkEventCrossing *event)
{
   if (event->detail != GDK_NOTIFY_INFERIOR) {
      mPointerIn = true;
      if (mActive && !mOpen) {
         mDelay.disconnect();
         mDelay = Glib::signal_timeout().connect(
            sigc::mem_fun(*this, &AutoDrawer::OnDelayOver), mSlideDelayMs);
      }
   }
   return false;
}

// The delay starts afresh even if the drawer hasn't opened yet. This cancels the pending open, and
// the new timer then finds nothing to change.
bool
AutoDrawer::OnLeave(GdkEventCrossing *event)
{
   if (event->detail != GDK_NOTIFY_INFERIOR) {
      mPointerIn = false;
      if (mActive) {
         mDelay.disconnect();
         mDelay = Glib::signal_timeout().connect(
            sigc::mem_fun(*this, &AutoDrawer::OnDelayOver), mSlideDelayMs);
      }
   }
   return false;
}

// Compares the pointer with the direction at expiry, not at the crossing. A slide already running
// is not doubled: it reads mOpen at each tick and so turns round by itself. Returning false ends
// this one-shot timer.
bool
AutoDrawer::OnDelayOver()
{
   if (mActive && mPointerIn != mOpen) {
      mOpen = mPointerIn;
      if (!mSlide.connected()) {
         mSlide = Glib::signal_timeout().connect(
            sigc::mem_fun(*this, &AutoDrawer::OnSlideStep), SLIDE_TICK_MS);
      }
   }
   return false;
}

// Steps from the present fraction, so a reversal at 0.5 goes on to 0.375 without a jump. The min
// and max land exactly on the target, which the closing comparison relies on to stop the timer.
bool
AutoDrawer::OnSlideStep()
{
   const double step = 1.0 / SLIDE_STEPS;
   const double target = mOpen ? 1.0 : 0.0;
   double f = GetFraction();
   f = mOpen ? std::min(target, f + step) : std::max(target, f - step);
   SetFraction(f);
   return f != target;
}

} // namespace panekit

using panekit::AutoDrawer;

static AutoDrawer *
DrawerOf(GtkWidget *drawer)
{
   return dynamic_cast<AutoDrawer *>(Glib::wrap(drawer));
}

GtkWidget *
PanekitAutoDrawer_New(void)
{
   AutoDrawer *drawer = Gtk::manage(new AutoDrawer());
   return GTK_WIDGET(drawer->gobj());
}

void
PanekitAutoDrawer_SetActive(GtkWidget *drawer, gboolean active)
{
   AutoDrawer *d = DrawerOf(drawer);
   g_return_if_fail(d != nullptr);
   d->SetActive(active != FALSE);
}

// A delay already running keeps its old length; the new one applies from the next crossing.
void
PanekitAutoDrawer_SetSlideDelay(GtkWidget *drawer, guint delayMs)
{
   AutoDrawer *d = DrawerOf(drawer);
   g_return_if_fail(d != nullptr);
   d->SetSlideDelay(delayMs);
}

void
PanekitAutoDrawer_SetOverlapPixels(GtkWidget *drawer, guint pixels)
{
   AutoDrawer *d = DrawerOf(drawer);
   g_return_if_fail(d != nullptr);
   d->SetOverlapPixels(pixels);
}

void
PanekitAutoDrawer_SetNoOverlapPixels(GtkWidget *drawer, guint pixels)
{
   AutoDrawer *d = DrawerOf(drawer);
   g_return_if_fail(d != nullptr);
   d->SetNoOverlapPixels(pixels);
}
