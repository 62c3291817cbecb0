/*
 * dlgPassword.h --
 *
 *    lui::DlgPassword: a message with two hidden-text entries, "Password:"
 *    and "Confirm:", and one OK button.  It only collects the two texts
 *    (read while the answer is delivered, unchanged); comparing them is
 *    the caller's business.  The first entry has the focus.
 */
#pragma once

#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/table.h>

#include "cui/dlgKinds.h"
#include "lui/dlgNoChoice.h"
#include "lui/dlgText.h"

namespace lui {

class DlgPassword : public virtual cui::DlgPassword,
                    public virtual DlgNoChoice,
                    public virtual DlgText
{
public:
   explicit DlgPassword(const Glib::ustring &text);
   ~DlgPassword() override;

   std::string GetPassword() const override;
   std::string GetConfirmation() const override;

   Gtk::Entry &GetPasswordEntry() { return mPassword; }
   Gtk::Entry &GetConfirmationEntry() { return mConfirmation; }

private:
   void AttachRow(Gtk::Label &caption, Gtk::Entry &entry, guint row);

   Gtk::Table mTable;
   Gtk::Label mPasswordCaption;
   Gtk::Entry mPassword;
   Gtk::Label mConfirmationCaption;
   Gtk::Entry mConfirmation;
};

} // namespace lui
