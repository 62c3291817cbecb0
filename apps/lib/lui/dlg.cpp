/*
 * dlg.cpp --
 *
 *    The dialog window and its button row.
 */
#include "lui/dlg.h"

#include <sigc++/adaptors/bind.h>

#include "lui/button.h"
#include "lui/dlgButtonTable.h"
#include "lui/vmDlg.h"
#include "panic.h"

namespace lui {

// Puts a button row into the VmDlg window and turns clicks into answers. SetButtons makes widgets
// from names and passes them to SetButtonWidgets, which packs them through AddButton and settles
// the cancel button, the default and the first focus. An index is the position in the caller's
// list, whatever the order on screen, and it is the value Answer receives.
static const int BUTTON_ROW_SPACING = 10;
static const char HELP_KEY[] = "help";

Dlg::Dlg()
   : Gtk::Window(GTK_WINDOW(VmDlg_New())),
     mButtonRow(false, BUTTON_ROW_SPACING),
     mHasDefault(false),
     mFirstRight(nullptr),
     mFirstLeft(nullptr)
{
   mButtonRow.show();
   VmDlg_SetButtonBox(VM_DLG(Gtk::Window::gobj()), GTK_WIDGET(mButtonRow.gobj()));
   mLeftBox.show();
   mButtonRow.pack_start(mLeftBox, false, true, 0);
   mRightBox.show();
   mButtonRow.pack_start(mRightBox, true, true, 0);
   Attach();
}

Dlg::~Dlg() = default;

Gtk::Window *
Dlg::GetWindow()
{
   return this;
}

bool
Dlg::GetButtonInfo(const Glib::ustring &name, Gtk::StockID &stockId, Glib::ustring &label)
{
   return LookupButton(name, stockId, label);
}

void
Dlg::SetButtons(const std::vector<Glib::ustring> &names, int cancelIndex, int defaultIndex)
{
   int helpIndex = -1;
   std::vector<Gtk::Button *> buttons;
   for (size_t i = 0; i < names.size(); i++) {
      Gtk::StockID stock;
      Glib::ustring label;
      Button *button = GetButtonInfo(names[i], stock, label) ? new Button(stock, label, true)
                                                             : new Button(names[i]);
      // Compared by key, so "_Help" and "HELP" match too; if several names match, the last one
      // becomes the help button.
      if (ButtonKey(names[i]) == HELP_KEY) {
         helpIndex = (int)i;
      }
      buttons.push_back(Gtk::manage(button));
   }
   SetButtonWidgets(buttons, cancelIndex, defaultIndex, helpIndex);
}

void
Dlg::SetButtonWidgets(const std::vector<Gtk::Button *> &buttons, int cancelIndex,
                      int defaultIndex, int helpIndex)
{
   // Set before any button is added, because AddButton reads it to decide whether a button may
   // become the default.
   mHasDefault = defaultIndex >= 0;
   ASSERT(!buttons.empty());
   const int count = (int)buttons.size();
   // Packing order is screen order: for {Yes, Cancel, No} with cancel 1 and default 0, No goes in
   // first, then Cancel, then Yes, which still answers 0.
   for (int i = 0; i < count; i++) {
      if (i != cancelIndex && i != defaultIndex) {
         AddButton(*buttons[i], i, i == helpIndex);
      }
   }
   if (cancelIndex >= 0) {
      ASSERT(cancelIndex < count);
      AddButton(*buttons[cancelIndex], cancelIndex, false);
      VmDlg_SetCancelButton(VM_DLG(Gtk::Window::gobj()), GTK_WIDGET(buttons[cancelIndex]->gobj()));
   }
   if (mHasDefault) {
      ASSERT(defaultIndex < count);
      Gtk::Button *button = buttons[defaultIndex];
      // A button that is both cancel and default was packed above; adding it again would pack and
      // connect it twice.
      if (defaultIndex != cancelIndex) {
         AddButton(*button, defaultIndex, false);
      }
      button->set_can_default(true);
      button->grab_default();
      button->grab_focus();
   } else {
      Gtk::Button *first = mFirstRight != nullptr ? mFirstRight : mFirstLeft;
      ASSERT(first != nullptr);
      first->grab_focus();
   }
   const bool bothSides = mFirstRight != nullptr && mFirstLeft != nullptr;
   mButtonRow.set_spacing(bothSides ? BUTTON_ROW_SPACING : 0);
}

void
Dlg::AddButton(Gtk::Button &button, int index, bool left)
{
   button.show();
   ButtonBox &box = left ? mLeftBox : mRightBox;
   // A reference to the member pointer, so that the assignment below records this side's first
   // button for the focus and spacing choices in SetButtonWidgets.
   Gtk::Button *&first = left ? mFirstLeft : mFirstRight;
   box.PackStart(button);
   if (first == nullptr) {
      first = &button;
   }
   if (mHasDefault) {
      button.set_can_default(true);
   }
   // Answer is virtual, so an override such as DlgChoice's receives the index first.
   button.signal_clicked().connect(sigc::bind(sigc::mem_fun(*this, &ManageableDlg::Answer), index),
                                   true);
}

} // namespace lui
