/*
 * ovBox.cpp --
 *
 *    Two parts, one sliding over the other from the top edge.
 */
#include "panekit/ovBox.h"

#include <algorithm>
#include <cmath>

namespace panekit {

// A Gtk::Fixed has no window by default. With one, child positions count from the box's corner,
// and a frame placed at a negative y is cut off at the top edge.
OvBox::OvBox()
{
   set_has_window(true);
   put(mOverFrame, 0, 0);
   mOverFrame.show();
}

// The frame is a member, destroyed before the Gtk::Fixed base, so it is taken out while both are
// whole. The parent check covers a container that has already let it go.
OvBox::~OvBox()
{
   if (mOverFrame.get_parent() == this) {
      remove(mOverFrame);
   }
}

// Swaps the frame's child and leaves the frame in place, so handlers connected to the frame
// outlive the change. Null leaves it empty.
void
OvBox::SetOver(Gtk::Widget *over)
{
   if (mOverFrame.get_child() != nullptr) {
      mOverFrame.remove();
   }
   if (over != nullptr) {
      mOverFrame.add(*over);
   }
   queue_resize();
}

// Removing the old part runs on_remove, which clears mUnder; with null it therefore stays cleared.
void
OvBox::SetUnder(Gtk::Widget *under)
{
   if (mUnder != nullptr) {
      remove(*mUnder);
   }
   if (under != nullptr) {
      put(*under, 0, 0);
      mUnder = under;
      RaiseOver();
   }
   queue_resize();
}

// Covers removal by other routes than SetUnder too, so that mUnder doesn't outlast the child's
// place in the box.
void
OvBox::on_remove(Gtk::Widget *child)
{
   if (child == mUnder) {
      mUnder = nullptr;
   }
   Gtk::Fixed::on_remove(child);
}

void
OvBox::SetFraction(double fraction)
{
   fraction = std::clamp(fraction, 0.0, 1.0);
   if (fraction != mFraction) {
      mFraction = fraction;
      queue_resize();
   }
}

void
OvBox::SetMin(int pixels)
{
   mMin = std::max(1, pixels);
   queue_resize();
}

void
OvBox::SetUnderOffset(int pixels)
{
   mUnderOffset = pixels < 0 ? UNDER_BELOW_OVER : pixels;
   queue_resize();
}

int
OvBox::GetOverHeight()
{
   Gtk::Requisition r = mOverFrame.size_request();
   return r.height;
}

// The fraction plays no part, so a slide doesn't change the size asked for. With an over part of
// 40 and an under part of 160, the height is 200 below the over part and 162 at offset 2.
void
OvBox::on_size_request(Gtk::Requisition *requisition)
{
   Gtk::Requisition over = mOverFrame.size_request();
   Gtk::Requisition under = {0, 0};
   if (mUnder != nullptr && mUnder->get_visible()) {
      under = mUnder->size_request();
   }
   requisition->width = std::max(over.width, under.width);
   const int offset = mUnderOffset == UNDER_BELOW_OVER ? over.height : mUnderOffset;
   requisition->height = std::max(over.height, under.height + offset);
}

void
OvBox::on_size_allocate(Gtk::Allocation &allocation)
{
   set_allocation(allocation);
   if (get_realized()) {
      get_window()->move_resize(allocation.get_x(), allocation.get_y(),
                                allocation.get_width(), allocation.get_height());
   }
   const int width = allocation.get_width();
   const int height = allocation.get_height();
   GtkRequisition overReq;
   gtk_widget_get_child_requisition(GTK_WIDGET(mOverFrame.gobj()), &overReq);
   const int overHeight = overReq.height;
   if (mUnder != nullptr && mUnder->get_visible()) {
      const int wanted = mUnderOffset == UNDER_BELOW_OVER ? overHeight : mUnderOffset;
      // Leaves the under part at least one pixel: in a box 30 high, a wanted offset of 40 becomes
      // 29.
      const int offset = std::min(wanted, std::max(0, height - 1));
      mUnder->size_allocate(Gtk::Allocation(0, offset, width, height - offset));
   }
   // The frame keeps its full height and is moved, not shrunk. For a height of 40 and a strip of
   // 2, fraction 0 shows 2 pixels (y = -38) and 0.5 shows 20 (y = -20). Capping the strip at the
   // over height keeps a short part from dropping below the top edge.
   const int shown = std::max(std::min(mMin, overHeight),
                              int(std::lround(mFraction * overHeight)));
   mOverFrame.size_allocate(Gtk::Allocation(0, shown - overHeight, width,
                                            std::max(1, overHeight)));
}

void
OvBox::on_map()
{
   Gtk::Fixed::on_map();
   RaiseOver();
}

/*
 * Child windows stack in the order they were made; the under part may be
 * made after the over part's frame, so the frame is raised each time.
 */
void
OvBox::RaiseOver()
{
   if (mOverFrame.get_realized()) {
      mOverFrame.get_window()->raise();
   }
}

} // namespace panekit

using panekit::OvBox;

static OvBox *
OvBoxOf(GtkWidget *box)
{
   return dynamic_cast<OvBox *>(Glib::wrap(box));
}

void
PanekitOvBox_SetOver(GtkWidget *box, GtkWidget *over)
{
   OvBox *ov = OvBoxOf(box);
   g_return_if_fail(ov != nullptr);
   ov->SetOver(over != NULL ? Glib::wrap(over) : nullptr);
}

void
PanekitOvBox_SetUnder(GtkWidget *box, GtkWidget *under)
{
   OvBox *ov = OvBoxOf(box);
   g_return_if_fail(ov != nullptr);
   ov->SetUnder(under != NULL ? Glib::wrap(under) : nullptr);
}
