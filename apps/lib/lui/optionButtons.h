/*
 * optionButtons.h --
 *
 *    Packing a check or radio button with its detail as a VmCheckBox
 *    block: the detail is indented under the label and follows the
 *    button's state.
 */
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/radiobutton.h>

namespace lui {

/* `detail` may be null. */
void PackOptionButton(Gtk::CheckButton &button, Gtk::Box &box, const Glib::ustring &label,
                      Gtk::Widget *detail);
/* An empty `text` gives the button alone. */
void PackOptionButtonWithText(Gtk::CheckButton &button, Gtk::Box &box, const Glib::ustring &label,
                              const Glib::ustring &text);
void PackRadioButton(Gtk::RadioButton &button, Gtk::RadioButton::Group &group, Gtk::Box &box,
                     const Glib::ustring &label, Gtk::Widget *detail);
void PackRadioButtonWithText(Gtk::RadioButton &button, Gtk::RadioButton::Group &group,
                             Gtk::Box &box, const Glib::ustring &label, const Glib::ustring &text);

} // namespace lui
