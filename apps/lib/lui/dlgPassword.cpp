/*
 * dlgPassword.cpp --
 *
 *    The password prompt.
 */
#include "lui/dlgPassword.h"

#include <gtkmm/stock.h>

#include "panic.h"

namespace lui {

// Extends the message dialog with a table of two rows, caption in column 0 and entry in column 1,
// packed into the message box below the text. The getters hand out the entries' texts and assert
// that the dialog is active, so a caller has to read both before the answer is over.
static const guint TABLE_SPACING = 10;

DlgPassword::DlgPassword(const Glib::ustring &text)
   : DlgText(text),
     mTable(2, 2, false),
     mPasswordCaption("Password:", false),
     mConfirmationCaption("Confirm:", false)
{
   set_title("Password");
   SetIcon(Gtk::Stock::DIALOG_AUTHENTICATION);
   SetButton("OK");

   mTable.show();
   GetMessageBox().pack_start(mTable, false, false, 0);
   mTable.set_row_spacings(TABLE_SPACING);
   mTable.set_col_spacings(TABLE_SPACING);
   AttachRow(mPasswordCaption, mPassword, 0);
   AttachRow(mConfirmationCaption, mConfirmation, 1);
   mPassword.grab_focus();
}

DlgPassword::~DlgPassword() = default;

void
DlgPassword::AttachRow(Gtk::Label &caption, Gtk::Entry &entry, guint row)
{
   caption.show();
   caption.set_alignment(1.0, 0.5);
   mTable.attach(caption, 0, 1, row, row + 1, Gtk::FILL, Gtk::FILL);
   entry.show();
   // Hides the typed characters on screen only; get_text still returns the real text.
   entry.set_visibility(false);
   // Only the entry column expands, so extra width goes to the entries and not to the captions.
   mTable.attach(entry, 1, 2, row, row + 1, Gtk::EXPAND | Gtk::FILL, Gtk::EXPAND | Gtk::FILL);
}

std::string
DlgPassword::GetPassword() const
{
   ASSERT(IsActive());
   return mPassword.get_text();
}

std::string
DlgPassword::GetConfirmation() const
{
   ASSERT(IsActive());
   return mConfirmation.get_text();
}

} // namespace lui
