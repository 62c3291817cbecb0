/*
 * contentBox.cpp --
 *
 *    One child, shown or hidden by mode.
 */
#include "panekit/contentBox.h"

namespace panekit {

ContentBox::ContentBox()
   : Gtk::Alignment(0.0, 0.0, 1.0, 1.0)
{
}

ContentBox::~ContentBox() = default;

void
ContentBox::SetMode(int mode)
{
   if (mode != MODE_SHOWN && mode != MODE_HIDDEN) {
      return;
   }
   mMode = mode;
   Apply();
}

void
ContentBox::on_add(Gtk::Widget *child)
{
   Gtk::Alignment::on_add(child);
   Apply();
}

void
ContentBox::Apply()
{
   Gtk::Widget *child = get_child();
   if (child == nullptr) {
      return;
   }
   /*
    * The child's own visibility carries the mode; no-show-all keeps a
    * window's show_all from undoing a hidden mode.
    */
   child->set_no_show_all(mMode == MODE_HIDDEN);
   if (mMode == MODE_SHOWN) {
      child->show();
   } else {
      child->hide();
   }
}

} // namespace panekit
