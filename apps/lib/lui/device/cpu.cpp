/*
 * cpu.cpp --
 *
 *    The processor-count section.
 */
#include "lui/device/cpu.h"

#include <gtkmm/label.h>
#include <gtkmm/stock.h>

#include "cui/cui.h"
#include "cui/host.h"
#include "panic.h"

namespace lui {
namespace device {

namespace {

// Keeps a group of radio buttons and a processor device in step in both directions. A click
// reaches OnToggled, which writes the chosen count to the device; a change signalled by the device
// reaches OnDeviceChanged, which activates the matching button. mFollowing keeps the second path
// from triggering the first, and mUserChanged freezes the count behind the third button once the
// user has chosen. The constructor ends by running the device path once to set the initial state.
const char *const kChoiceLabels[] = {"On_e", "_Two"};
const int CHOICES = 2;
const char kOtherLabel[] = "Ot_her (%d)";

} // namespace

CPU::CPU(cui::VMEditable *editable, cui::vmdevice::CPU *device)
   : Frame("Processor"),
     mEditable(editable),
     mDevice(device),
     mOther(nullptr),
     mOtherCount(0),
     mUserChanged(false),
     mFollowing(false),
     mTable(1, 1, false)
{
   ASSERT(device != nullptr);
   mOtherCount = device->GetCount();
   mTable.set_row_spacings(10);
   mTable.set_col_spacings(10);
   Gtk::Label *caption = Gtk::manage(new Gtk::Label("Number of processors:"));
   caption->set_alignment(0.0, 0.5);
   caption->show();
   mTable.attach(*caption, 0, 1, 0, 1, Gtk::FILL, Gtk::FILL);

   Gtk::RadioButton::Group group;
   for (int i = 0; i < CHOICES; i++) {
      ASSERT(kChoiceLabels[i] != nullptr);
      Gtk::RadioButton *choice = Gtk::manage(new Gtk::RadioButton(group, kChoiceLabels[i], true));
      choice->show();
      mChoices.push_back(choice);
      mTable.attach(*choice, 1, 2, i, i + 1);
      choice->signal_toggled().connect(sigc::mem_fun(*this, &CPU::OnToggled), true);
   }
   mOther = Gtk::manage(new Gtk::RadioButton(group, cui::Format(kOtherLabel, mOtherCount), true));
   if (mOtherCount < 0 || mOtherCount > CHOICES) {
      mOther->show();
   }
   mTable.attach(*mOther, 1, 2, 2, 3);
   mOther->signal_toggled().connect(sigc::mem_fun(*this, &CPU::OnToggled));

   mTable.attach(mWarning, 0, 2, 3, 4);
   mWarning.SetIcon(Gtk::Stock::DIALOG_WARNING);
   mWarning.SetMarkup("Your host does not have the specified number of processors. You may "
                      "not be able to power on this virtual machine.");
   mTable.show();
   SetChild(mTable);

   mDeviceConnection = device->changed.connect(sigc::mem_fun(*this, &CPU::OnDeviceChanged));
   OnDeviceChanged();
}

CPU::~CPU()
{
   // The frame does not own the device, whose signal must not call into a frame that is being
   // destroyed.
   mDeviceConnection.disconnect();
}

void
CPU::LabelOther()
{
   mOther->set_label(cui::Format(kOtherLabel, mOtherCount));
}

void
CPU::OnToggled()
{
   if (mFollowing) {
      // The device already holds the count this button stands for; taken
      // as a choice, it would write a stale other count over a new one.
      return;
   }
   // Set before SetCount, so that a change signalled from within that call already finds the other
   // count frozen.
   mUserChanged = true;
   // The other count stands unless a fixed choice is active: with "_Two" active the loop stops at
   // i = 1 and 2 is written.
   int count = mOtherCount;
   for (int i = 0; i < CHOICES; i++) {
      if (mChoices[(size_t)i]->get_active()) {
         count = i + 1;
         break;
      }
   }
   mDevice->SetCount(count);
   UpdateWarning();
}

void
CPU::OnDeviceChanged()
{
   const int c = mDevice->GetCount();
   // Until the user chooses, the third button's count follows the device; afterwards it stays, so
   // that the user can still go back to it.
   if (!mUserChanged) {
      mOtherCount = c;
      LabelOther();
   }
   mFollowing = true;
   // A count of 2 activates mChoices[1]; zero, negative and larger counts go to the third button,
   // which may still be hidden.
   if (c >= 1 && c <= CHOICES) {
      mChoices[(size_t)(c - 1)]->set_active(true);
   } else {
      mOther->show();
      mOther->set_active(true);
   }
   mFollowing = false;
   UpdateWarning();
}

void
CPU::UpdateWarning()
{
   const int c = mDevice->GetCount();
   bool show;
   // Counts other than one and two show the warning without asking the host.
   if (c <= 0 || c > CHOICES) {
      show = true;
   } else if (c == 1) {
      show = false;
   } else {
      show = !mEditable->GetHost()->GetLogicalCpuCount();
   }
   if (show) {
      mWarning.show();
   } else {
      mWarning.hide();
   }
}

} // namespace device
} // namespace lui
