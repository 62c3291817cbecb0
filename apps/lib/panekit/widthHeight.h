/*
 * widthHeight.h --
 *
 *    panekit::WidthHeight: a bin sized from one driving dimension.  It asks
 *    its parent for the driving size it was built with in that dimension
 *    and for the driven size its owner sets in the other.  Whenever the
 *    parent allocates it a different driving size, it emits its change
 *    signal; the owner then works out the other dimension (from an aspect
 *    it keeps) and sets it with SetDrivenSize.  The child gets the whole
 *    allocation.
 */
#pragma once

#include <gtkmm/bin.h>
#include <sigc++/signal.h>

namespace panekit {

class WidthHeight : public Gtk::Bin
{
public:
   enum Dimension {
      DIMENSION_WIDTH = 0,
      DIMENSION_HEIGHT = 1,
   };

   WidthHeight(int dimension, unsigned size);
   ~WidthHeight() override;

   /* The allocated size in the driving dimension (the built size before). */
   unsigned GetDrivingSize() const { return mDrivingSize; }
   unsigned GetDrivenSize() const { return mDrivenSize; }
   void SetDrivenSize(unsigned size);

   sigc::signal<void> &signal_changed() { return mChanged; }

protected:
   void on_size_request(Gtk::Requisition *requisition) override;
   void on_size_allocate(Gtk::Allocation &allocation) override;

private:
   Dimension mDimension;
   unsigned mRequestedSize;   // the driving size asked for
   unsigned mDrivingSize;
   unsigned mDrivenSize = 0;
   sigc::signal<void> mChanged;
};

} // namespace panekit
