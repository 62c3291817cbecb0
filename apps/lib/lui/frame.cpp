/*
 * frame.cpp --
 *
 *    Titled sections.
 */
#include "lui/frame.h"

#include "lui/vmSpacer.h"
#include "panic.h"

namespace lui {

namespace {
// Stacks a bold title over a row that starts with a fixed spacer; the content packed after the
// spacer is thereby indented. mChild tracks the single content widget between SetChild and
// RemoveChild.
const int FRAME_SPACING = 10;
const int FRAME_INDENT = 20;
}

Frame::Frame(const Glib::ustring &title)
   : Gtk::VBox(false, FRAME_SPACING),
     mContentRow(false, 0),
     mChild(nullptr)
{
   mTitle.show();
   pack_start(mTitle, false, true, 0);
   mTitle.set_alignment(0.0, 0.5);
   mTitle.set_use_markup(true);
   mTitle.set_justify(Gtk::JUSTIFY_LEFT);
   SetTitle(title);

   mContentRow.show();
   pack_start(mContentRow, true, true, 0);
   GtkWidget *indent = VmSpacer_New(FRAME_INDENT, 0);
   gtk_widget_show(indent);
   gtk_box_pack_start(GTK_BOX(mContentRow.gobj()), indent, FALSE, TRUE, 0);
}

Frame::~Frame()
{
}

void
Frame::SetTitle(const Glib::ustring &title)
{
   // Escaped because the label reads markup: a plain "&" in a title would otherwise make it
   // invalid.
   mTitle.set_label("<b>" + Glib::Markup::escape_text(title) + "</b>");
}

void
Frame::SetChild(Gtk::Widget &child)
{
   ASSERT(mChild == nullptr);
   mContentRow.pack_start(child, true, true, 0);
   mChild = &child;
}

void
Frame::RemoveChild()
{
   ASSERT(mChild != nullptr);
   // Only the content leaves; the spacer stays for the next child.
   mContentRow.remove(*mChild);
   mChild = nullptr;
}

} // namespace lui
