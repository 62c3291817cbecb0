/*
 * dlg.h --
 *
 *    lui::Dlg: a toolkit dialog with its window (a VmDlg: content, a
 *    separator, a button row) and its buttons.  Buttons are made from
 *    names through a table that maps a name, in any letter case and with
 *    or without mnemonic underscores, to a stock icon and label; a name the
 *    table does not know gives a plain label button.  From left to right
 *    the row holds the help button, then the other buttons in index order,
 *    then the cancel button, then the default button at the right edge.
 *    Escape and the window manager's close press the cancel button.
 *
 *    A dialog is created hidden; its manager shows it.  The concrete
 *    dialog puts its content into the window and creates its buttons.
 */
#pragma once

#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/stockid.h>
#include <gtkmm/window.h>

#include "lui/buttonBox.h"
#include "lui/manageableDlg.h"

namespace lui {

class Dlg : public ManageableDlg, public Gtk::Window
{
public:
   Dlg();
   ~Dlg() override;

   Gtk::Window *GetWindow() override;

   /* The stock id and label the button table holds for `name`. */
   static bool GetButtonInfo(const Glib::ustring &name, Gtk::StockID &stockId,
                             Glib::ustring &label);

   /* An index of -1 means none. */
   void SetButtons(const std::vector<Glib::ustring> &names, int cancelIndex, int defaultIndex);
   virtual void SetButtonWidgets(const std::vector<Gtk::Button *> &buttons, int cancelIndex,
                                 int defaultIndex, int helpIndex);
   void AddButton(Gtk::Button &button, int index, bool left);

   /* The button row's gap between its help and its right-hand side. */
   int GetButtonRowSpacing() { return mButtonRow.get_spacing(); }
   ButtonBox &GetRightBox() { return mRightBox; }
   ButtonBox &GetLeftBox() { return mLeftBox; }

private:
   Gtk::HBox mButtonRow;
   ButtonBox mRightBox;
   ButtonBox mLeftBox;
   bool mHasDefault;
   Gtk::Button *mFirstRight;
   Gtk::Button *mFirstLeft;
};

} // namespace lui
