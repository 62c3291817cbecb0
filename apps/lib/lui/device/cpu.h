/*
 * cpu.h --
 *
 *    The "Processor" section of the processor pages: one, two or the
 *    machine's other count of virtual processors as radio buttons.  It
 *    writes the choice into the edited configuration's processor device,
 *    follows that device's changes, and warns when the host cannot run
 *    the chosen count.  The buttons it activates itself for the device's
 *    count are not the user's choices: they neither write the count back
 *    nor stop the other choice's relabelling.
 */
#pragma once

#include <vector>

#include <gtkmm/radiobutton.h>
#include <gtkmm/table.h>

#include "cui/vmDeviceCPU.h"
#include "cui/vmEditable.h"
#include "lui/frame.h"
#include "lui/iconLabelBox.h"

namespace lui {
namespace device {

class CPU : public Frame
{
public:
   /* `device` must be given. */
   CPU(cui::VMEditable *editable, cui::vmdevice::CPU *device);
   ~CPU() override;

   Gtk::RadioButton &GetChoice(int i) { return *mChoices[(size_t)i]; }
   Gtk::RadioButton &GetOther() { return *mOther; }
   IconLabelBox &GetWarning() { return mWarning; }

private:
   void OnToggled();
   void OnDeviceChanged();
   void UpdateWarning();
   void LabelOther();

   cui::VMEditable *mEditable;
   cui::vmdevice::CPU *mDevice;
   std::vector<Gtk::RadioButton *> mChoices;
   Gtk::RadioButton *mOther;
   IconLabelBox mWarning;
   int mOtherCount;
   bool mUserChanged;
   bool mFollowing;   // the frame activates a button for the device's count
   Gtk::Table mTable;
   sigc::connection mDeviceConnection;
};

} // namespace device
} // namespace lui
