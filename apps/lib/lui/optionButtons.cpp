/*
 * optionButtons.cpp --
 *
 *    Option blocks.
 */
#include "lui/optionButtons.h"

#include "lui/vmCheckBox.h"
#include "panekit/wrapLabel.h"

namespace lui {

// Packs a button and its optional detail into a new block inside the caller's box. The other three
// functions end up here: the text variants first wrap a non-empty text in a label, and the radio
// variants first join the button to a group.
void
PackOptionButton(Gtk::CheckButton &button, Gtk::Box &box, const Glib::ustring &label,
                 Gtk::Widget *detail)
{
   GtkWidget *block = VmCheckBox_New();
   gtk_widget_show(block);
   gtk_box_pack_start(box.gobj(), block, FALSE, FALSE, 0);
   button.show();
   VmCheckBox_SetButton(VM_CHECK_BOX(block), GTK_WIDGET(button.gobj()), NULL);
   button.set_label(label);
   button.set_use_underline(true);
   if (detail != nullptr) {
      VmCheckBox_AddRow(VM_CHECK_BOX(block), GTK_WIDGET(detail->gobj()), NULL);
   }
}

void
PackOptionButtonWithText(Gtk::CheckButton &button, Gtk::Box &box, const Glib::ustring &label,
                         const Glib::ustring &text)
{
   panekit::WrapLabel *detail = nullptr;
   if (!text.empty()) {
      // Managed, so the container that takes the label also deletes it.
      detail = Gtk::manage(new panekit::WrapLabel(text));
      detail->set_alignment(0.0, 0.0);
      detail->show();
   }
   PackOptionButton(button, box, label, detail);
}

void
PackRadioButton(Gtk::RadioButton &button, Gtk::RadioButton::Group &group, Gtk::Box &box,
                const Glib::ustring &label, Gtk::Widget *detail)
{
   // set_group also updates the caller's group object, so passing the same one for each button
   // makes them exclusive.
   button.set_group(group);
   PackOptionButton(button, box, label, detail);
}

void
PackRadioButtonWithText(Gtk::RadioButton &button, Gtk::RadioButton::Group &group, Gtk::Box &box,
                        const Glib::ustring &label, const Glib::ustring &text)
{
   button.set_group(group);
   PackOptionButtonWithText(button, box, label, text);
}

} // namespace lui
