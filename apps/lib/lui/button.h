/*
 * button.h --
 *
 *    lui::Button: a dialog button with an optional stock icon and a
 *    mnemonic label, padded by fixed gaps.  A button that turns sensitive
 *    while the pointer rests on it is drawn highlighted at once (the
 *    toolkit would wait for the pointer to move).
 */
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/stockid.h>

namespace lui {

class Button : public Gtk::Button
{
public:
   /* The predefined kinds; a kind outside them gives an empty button. */
   enum Kind {
      KIND_OK = 0,
      KIND_CANCEL = 1,
      KIND_BACK = 2,
      KIND_NEXT = 3,
      KIND_HELP = 4,
      KIND_ADD = 5,
      KIND_REMOVE = 6,
      KIND_SAVE = 7,
      KIND_DISCARD = 8,
      KIND_BROWSE = 9,
      KIND_FINISH = 10,
      KIND_PROPERTIES = 11,
      KIND_ADVANCED_DIALOG = 12,
      KIND_ADVANCED = 13,
      KIND_DONE = 14,
   };

   explicit Button(int kind);
   /* An empty label takes the stock item's own (translated) label. */
   Button(const Gtk::StockID &stockId, const Glib::ustring &label, bool showLabel);
   /* A plain button with a mnemonic label and no icon. */
   explicit Button(const Glib::ustring &label);
   ~Button() override;

private:
   void Build(const Gtk::StockID *stockId, const Glib::ustring &label, bool showLabel);
   void AddGap();
   void OnStateChanged(Gtk::StateType previous);

   Gtk::HBox mRow;
};

} // namespace lui
