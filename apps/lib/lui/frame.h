/*
 * frame.h --
 *
 *    The console's titled section: a bold title line and, below it, one
 *    content widget indented by 20 pixels.
 */
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace lui {

class Frame : public Gtk::VBox
{
public:
   explicit Frame(const Glib::ustring &title);
   ~Frame() override;

   void SetTitle(const Glib::ustring &title);
   /* The frame must have no content yet. */
   void SetChild(Gtk::Widget &child);
   /* Takes the content out, so SetChild may be called again. */
   void RemoveChild();

   Gtk::Label &GetTitleLabel() { return mTitle; }

private:
   Gtk::HBox mContentRow;
   Gtk::Widget *mChild;
   Gtk::Label mTitle;
};

} // namespace lui
