/*
 * vmDeviceIDECtlr.cpp --
 *
 *    IDE controllers.
 */

#include "cui/vmDeviceIDECtlr.h"

#include "cui/cui.h"
#include "cui/vmDeviceClass.h"

namespace cui {
namespace vmdevice {

// Fixes the bus type at 2 and the attached class at DEVICE_IDE_DEV, while its own class is
// DEVICE_IDE_CTLR; loading and writing are left to Controller.
IDECtlr::IDECtlr(VMEditable *owner)
   : Controller(owner, 2, DEVICE_IDE_DEV)
{
}

IDECtlr::~IDECtlr() = default;

void
IDECtlr::UpdateDisplayName()
{
   // Index 0 is shown as "IDE Controller 1".
   SetDisplayName(Format("IDE Controller %d", GetIndex() + 1));
}

int
IDECtlr::GetDeviceClass()
{
   return DEVICE_IDE_CTLR;
}

} // namespace vmdevice
} // namespace cui
