/*
 * contentBox.h --
 *
 *    panekit::ContentBox: a container of one child that shows or hides it by
 *    mode.  Hidden, the child takes no room, so the box asks for nothing but
 *    its border.
 */
#pragma once

#include <gtkmm/alignment.h>

namespace panekit {

class ContentBox : public Gtk::Alignment
{
public:
   enum Mode {
      MODE_SHOWN = 0,
      MODE_HIDDEN = 2,
   };

   ContentBox();
   ~ContentBox() override;

   /* 0 shows the child, 2 hides it; other values leave the mode as it is. */
   void SetMode(int mode);
   int GetMode() const { return mMode; }

protected:
   void on_add(Gtk::Widget *child) override;

private:
   void Apply();

   int mMode = MODE_SHOWN;
};

} // namespace panekit
