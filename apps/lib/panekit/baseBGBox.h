/*
 * baseBGBox.h --
 *
 *    panekit::BaseBGBox: an event box that paints one palette of the theme
 *    as its background, in the colour of its current widget state, so that
 *    SELECTED shows the theme's selection colour (rows of a list made of
 *    widgets).  Its child draws over it as usual.
 */
#pragma once

#include <gtkmm/eventbox.h>

namespace panekit {

class BaseBGBox : public Gtk::EventBox
{
public:
   enum Palette {
      PALETTE_BASE,   // the colours of text entries and lists
      PALETTE_BG,     // the colours of windows and buttons
   };

   explicit BaseBGBox(Palette palette);
   ~BaseBGBox() override;

   Palette GetPalette() const { return mPalette; }

   /* The colour painted in `state` under the current style. */
   Gdk::Color GetColor(Gtk::StateType state);

protected:
   bool on_expose_event(GdkEventExpose *event) override;

private:
   Palette mPalette;
};

} // namespace panekit
