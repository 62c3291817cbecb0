/*
 * dlgText.h --
 *
 *    lui::DlgText: the body of the console's message dialogs, an icon at
 *    the left and a selectable wrapping text beside it.  At its first show
 *    the window takes the narrowest width (found by bisection, to within
 *    one pixel) at which the wrapped text fits a window whose height is the
 *    width divided by the golden ratio; never more than two thirds of the
 *    screen's width, where a longer text scrolls.  Later texts do not
 *    resize the window.  Trailing blanks of a text are not shown.
 */
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include "lui/dlg.h"
#include "panekit/wrapLabel.h"

namespace lui {

class DlgText : public virtual Dlg
{
public:
   explicit DlgText(const Glib::ustring &text);
   ~DlgText() override;

   virtual void SetText(const Glib::ustring &text);
   void SetIcon(const Gtk::StockID &stockId);
   virtual void Resize();
   /* The window size the current text asks for. */
   virtual void ComputeSize(int &width, int &height);

   void OnFirstShow() override;

   /* The room the window needs around the text, as ComputeSize measured it. */
   int GetExtraWidth() const { return mExtraWidth; }
   int GetExtraHeight() const { return mExtraHeight; }
   Gtk::ScrolledWindow &GetScroller() { return mScroller; }
   panekit::WrapLabel &GetLabel() { return mText; }

protected:
   /* The column of the text: derived dialogs add their widgets below it. */
   Gtk::VBox &GetMessageBox() { return mMessageBox; }

private:
   bool TextFits(int windowWidth);

   Gtk::VBox mMessageBox;
   Gtk::HBox mTopRow;
   Gtk::Image mIcon;
   Gtk::ScrolledWindow mScroller;
   Gtk::Viewport *mViewport;
   panekit::WrapLabel mText;
   int mExtraWidth;
   int mExtraHeight;
};

} // namespace lui
