/*
 * widthHeight.cpp --
 *
 *    A bin sized from one dimension.
 */
#include "panekit/widthHeight.h"

#include <algorithm>

namespace panekit {

// Requests a fixed size in one dimension and an owner-set size in the other. An allocation that
// changes the driving size emits mChanged; the owner answers with SetDrivenSize, which queues a
// new request. The exchange settles because both sides ignore an unchanged value.
WidthHeight::WidthHeight(int dimension, unsigned size)
   : mDimension(dimension == DIMENSION_WIDTH ? DIMENSION_WIDTH : DIMENSION_HEIGHT),
     mRequestedSize(size),
     mDrivingSize(size)
{
   set_flags(Gtk::NO_WINDOW);
}

WidthHeight::~WidthHeight() = default;

void
WidthHeight::SetDrivenSize(unsigned size)
{
   if (size != mDrivenSize) {
      mDrivenSize = size;
      queue_resize();
   }
}

void
WidthHeight::on_size_request(Gtk::Requisition *requisition)
{
   Gtk::Widget *child = get_child();
   if (child != nullptr && child->get_visible()) {
      child->size_request();   // children expect a request before allocation
   }
   const int border = 2 * get_border_width();
   // Uses the built size, not the allocated one: built with 200 and given 300, it still asks for
   // 200 plus border.
   const int driving = int(mRequestedSize) + border;
   const int driven = int(mDrivenSize) + border;
   requisition->width = mDimension == DIMENSION_WIDTH ? driving : driven;
   requisition->height = mDimension == DIMENSION_HEIGHT ? driving : driven;
}

void
WidthHeight::on_size_allocate(Gtk::Allocation &allocation)
{
   set_allocation(allocation);
   const int border = get_border_width();
   Gtk::Widget *child = get_child();
   if (child != nullptr && child->get_visible()) {
      // Without a window of its own, the child's position includes the allocation's x and y.
      Gtk::Allocation inner(allocation.get_x() + border, allocation.get_y() + border,
                            std::max(1, allocation.get_width() - 2 * border),
                            std::max(1, allocation.get_height() - 2 * border));
      child->size_allocate(inner);
   }
   const int got = (mDimension == DIMENSION_WIDTH ? allocation.get_width()
                                                  : allocation.get_height()) -
                   2 * border;
   // Clamped before the cast, as a border wider than the allocation would turn a negative size
   // into a huge unsigned one.
   const unsigned driving = unsigned(std::max(1, got));
   if (driving != mDrivingSize) {
      mDrivingSize = driving;
      mChanged.emit();
   }
}

} // namespace panekit
