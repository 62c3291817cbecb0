/*
 * summary.h --
 *
 *    ui::Summary: the common base of the host, machine and team summary
 *    pages.  It lays out a large bold title, a table of facts (a caption
 *    and a value per row) and two columns of titled sections inside a
 *    scrolled, theme-painted page; the first section of the left column is
 *    "Commands", which holds one button per command action.  The
 *    subclasses decide which facts, commands and sections a page has.
 *
 *    Titles and captions are always escaped, so a machine or guest name
 *    cannot break the markup; values are set by the caller, as text or as
 *    markup, on the label AddInfoRow returns.
 *
 *    Sections: AddSection packs a header and the caller's widget into a
 *    column and returns the record RemoveWidget takes back.  RemoveWidget
 *    gives up the reference with which the caller handed the widget over:
 *    a caller that wants to add the widget again takes a reference of its
 *    own before the removal and releases it after the new AddSection.
 *
 *    Packing options are Gtk::AttachOptions of which two bits count:
 *    Gtk::EXPAND (expand) and Gtk::FILL (fill).  Columns are 0 (left) and
 *    1 (right); any other column stops the program.
 */
#pragma once

#include <gtkmm/action.h>
#include <gtkmm/box.h>
#include <gtkmm/separator.h>
#include <gtkmm/table.h>

#include "panekit/header.h"
#include "panekit/wrapLabel.h"

namespace ui {

class Summary : public Gtk::VBox
{
public:
   struct Section {
      panekit::Header *header;   // owned by the page while the section exists
      Gtk::Widget *widget;       // the caller's
      Gtk::VBox *box;            // the column holding both
   };

   Summary();
   ~Summary() override;

   void SetTitle(const Glib::ustring &text);
   /* The value label stays the table's; callers keep it to change the value. */
   panekit::WrapLabel *AddInfoRow(const Glib::ustring &caption, const Glib::ustring &value);
   void AddCommand(const Glib::RefPtr<Gtk::Action> &action);
   Section AddSection(const Glib::ustring &title, Gtk::Widget &widget, int column,
                      Gtk::AttachOptions options);
   void RemoveWidget(Section section);
   void SetColumnExpand(int column, Gtk::AttachOptions options);

private:
   Gtk::VBox *ColumnBox(int column);

   panekit::Header mTitle;
   Gtk::Table mInfo;
   Gtk::VBox mCommands;
   Gtk::HBox mBody;
   Gtk::VBox mLeft;
   Gtk::VBox mRight;
   Gtk::VSeparator mSeparator;
   int mInfoRows = 0;
};

} // namespace ui
