/*
 * dlgText.cpp --
 *
 *    The message dialog body and its size.
 */
#include "lui/dlgText.h"

#include "lui/vmDlg.h"
#include "panic.h"

namespace lui {

// Builds the icon and the scrolled label, then sizes the window to the text. At first show Resize
// asks ComputeSize for a size, and ComputeSize measures the room around the text and tries widths
// with TextFits. The measured extras have to be set before TextFits is called, since it subtracts
// them from each window size it tests.
static const int TEXT_SPACING = 10;
static const guint CONTENT_PADDING = 10;
static const double GOLDEN_RATIO = 1.618033989;

/* The text without its trailing blanks and line ends. */
static Glib::ustring
StripTrailingBlanks(const Glib::ustring &text)
{
   // The characters searched for are ASCII, so working on UTF-8 bytes cannot cut a character in
   // half.
   std::string bytes = text;
   size_t end = bytes.find_last_not_of(" \t\r\n");
   // For "ab \n" end is 1 and erasing starts at 2; a text of blanks only gives npos and is erased
   // whole.
   bytes.erase(end == std::string::npos ? 0 : end + 1);
   return bytes;
}

/* The window height that goes with a width. */
static int
GoldenHeight(int width)
{
   // A width of 1000 gives 618, the fraction being cut off.
   return (int)(width / GOLDEN_RATIO);
}

DlgText::DlgText(const Glib::ustring &text)
   : mMessageBox(false, TEXT_SPACING),
     mTopRow(false, TEXT_SPACING),
     mViewport(nullptr),
     mExtraWidth(0),
     mExtraHeight(0)
{
   if (!text.empty()) {
      SetText(text);
   }
   mTopRow.show();
   VmDlg_SetContent(VM_DLG(Gtk::Window::gobj()), GTK_WIDGET(mTopRow.gobj()), CONTENT_PADDING);

   mIcon.show();
   mIcon.set_alignment(0.5, 0.0);
   mTopRow.pack_start(mIcon, false, false, 0);
   mMessageBox.show();
   mTopRow.pack_start(mMessageBox, true, true, 0);

   mScroller.show();
   mMessageBox.pack_start(mScroller, true, true, 0);
   mScroller.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
   mScroller.set_shadow_type(Gtk::SHADOW_NONE);

   mText.show();
   mText.set_selectable(true);
   mText.set_alignment(0.0, 0.0);
   mScroller.add(mText);
   // The label cannot scroll by itself, so add() wraps it in a viewport, whose own frame is
   // removed here too.
   mViewport = dynamic_cast<Gtk::Viewport *>(mScroller.get_child());
   if (mViewport != nullptr) {
      mViewport->set_shadow_type(Gtk::SHADOW_NONE);
   }
}

DlgText::~DlgText() = default;

void
DlgText::SetText(const Glib::ustring &text)
{
   mText.set_text(StripTrailingBlanks(text));
}

void
DlgText::SetIcon(const Gtk::StockID &stockId)
{
   mIcon.set(stockId, Gtk::ICON_SIZE_DIALOG);
}

void
DlgText::OnFirstShow()
{
   Resize();
}

void
DlgText::Resize()
{
   int width, height;
   ComputeSize(width, height);
   resize(width, height);
}

void
DlgText::ComputeSize(int &width, int &height)
{
   // Gives the window and viewport allocations to measure before the window is first shown.
   realize();
   ASSERT(mViewport != nullptr);
   GtkScrolledWindowClass *klass = GTK_SCROLLED_WINDOW_GET_CLASS(mScroller.gobj());
   int spacing = klass->scrollbar_spacing;
   // A negative class value means that the spacing comes from the style property instead.
   if (spacing < 0) {
      mScroller.get_style_property("scrollbar_spacing", spacing);
   }
   const Gtk::Allocation window = get_allocation();
   const Gtk::Allocation viewport = mViewport->get_allocation();
   mExtraHeight = spacing + window.get_height() - viewport.get_height();
   mExtraWidth = spacing + window.get_width() - viewport.get_width() +
                 mScroller.get_vscrollbar()->size_request().width;

   int w = 2 * get_screen()->get_width() / 3;
   // If even two thirds of the screen is too narrow, w keeps that limit and the text scrolls.
   if (TextFits(w) && w > 1) {
      // Throughout the search w fits and lo does not. From 0 and 1280 the middle is 640, which
      // becomes w if it fits and lo if not; the loop ends when they are one pixel apart.
      int lo = 0;
      do {
         const int mid = (lo + w) / 2;
         if (TextFits(mid)) {
            w = mid;
         } else {
            lo = mid;
         }
      } while (w - lo > 1);
   }
   width = w;
   height = GoldenHeight(w);
}

/* Leaves the label's layout wrapped to the width tested. */
bool
DlgText::TextFits(int windowWidth)
{
   const int textWidth = windowWidth - mExtraWidth;
   const int textHeight = GoldenHeight(windowWidth) - mExtraHeight;
   if (textWidth <= 0 || textHeight <= 0) {
      return false;
   }
   Glib::RefPtr<Pango::Layout> layout = mText.get_layout();
   layout->set_width(textWidth * Pango::SCALE);
   int layoutWidth, layoutHeight;
   layout->get_size(layoutWidth, layoutHeight);
   // Both sides are in Pango units. The width test catches a word too long to be wrapped into
   // textWidth.
   return layoutWidth <= textWidth * Pango::SCALE && layoutHeight <= textHeight * Pango::SCALE;
}

} // namespace lui
