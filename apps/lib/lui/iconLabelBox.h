/*
 * iconLabelBox.h --
 *
 *    A stock icon beside a wrapping, selectable text: the explanations and
 *    warnings inside pages.
 */
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/stockid.h>

#include "panekit/wrapLabel.h"

namespace lui {

class IconLabelBox : public Gtk::HBox
{
public:
   IconLabelBox();
   IconLabelBox(const Gtk::StockID &stockId, const Glib::ustring &markup);
   ~IconLabelBox() override;

   void SetIcon(const Gtk::StockID &stockId);
   void SetMarkup(const Glib::ustring &markup);

   Gtk::Image &GetImage() { return mImage; }
   panekit::WrapLabel &GetText() { return mText; }

private:
   void Build();

   Gtk::Image mImage;
   panekit::WrapLabel mText;
};

} // namespace lui
