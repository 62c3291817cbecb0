/*
 * ovBox.h --
 *
 *    panekit::OvBox: a box of two parts, an "over" part that lies on top of
 *    an "under" part at the box's top edge.  The over part is shown by a
 *    fraction: 1 puts it wholly inside the box from the top edge down, 0
 *    slides it up and out of the box except for the strip that SetMin keeps
 *    (at least one pixel, so that the pointer can still reach it).  The
 *    under part starts SetUnderOffset pixels below the top edge (or, given
 *    a negative offset, right below the over part) and fills the rest.  The box has its own window, which clips the over part.
 *
 *    C callers reach it through PanekitOvBox_SetOver and
 *    PanekitOvBox_SetUnder on the GtkWidget of any OvBox (the auto-drawer
 *    is one).
 */
#pragma once

#include <gtk/gtk.h>

#ifdef __cplusplus

#include <gtkmm/eventbox.h>
#include <gtkmm/fixed.h>

namespace panekit {

class OvBox : public Gtk::Fixed
{
public:
   OvBox();
   ~OvBox() override;

   void SetOver(Gtk::Widget *over);
   void SetUnder(Gtk::Widget *under);
   Gtk::Widget *GetOver() { return mOverFrame.get_child(); }
   Gtk::Widget *GetUnder() { return mUnder; }

   /* The window-owning frame around the over part (its events, its place). */
   Gtk::EventBox &GetOverFrame() { return mOverFrame; }

   void SetFraction(double fraction);
   double GetFraction() const { return mFraction; }
   void SetMin(int pixels);
   void SetUnderOffset(int pixels);

   /* The over part's requested height. */
   int GetOverHeight();

protected:
   void on_size_request(Gtk::Requisition *requisition) override;
   void on_size_allocate(Gtk::Allocation &allocation) override;
   void on_map() override;
   void on_remove(Gtk::Widget *child) override;

private:
   void RaiseOver();

   static const int UNDER_BELOW_OVER = -1;

   Gtk::EventBox mOverFrame;
   Gtk::Widget *mUnder = nullptr;
   double mFraction = 1.0;
   int mMin = 1;
   int mUnderOffset = 0;
};

} // namespace panekit

extern "C" {
#endif

void PanekitOvBox_SetOver(GtkWidget *box, GtkWidget *over);
void PanekitOvBox_SetUnder(GtkWidget *box, GtkWidget *under);

#ifdef __cplusplus
}
#endif
