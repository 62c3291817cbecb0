/*
 * vmDeviceSCSICtlr.cpp --
 *
 *    SCSI controllers and their adapter type.
 */

#include "cui/vmDeviceSCSICtlr.h"

#include "cui/cui.h"
#include "cui/cuiAssert.h"
#include "cui/vmDeviceClass.h"
#include "log.h"

namespace cui {
namespace vmdevice {

namespace {

// Adds the adapter type to what Controller reads and writes. Read turns the stored word into its
// table position, and Write turns the position back into the word; an unlisted word is saved and
// returned unchanged.
const char kUnit[] = CUI_UNIT("vmDeviceSCSICtlr");
// The order must match VirtualDev: "lsilogic" at position 1 is VIRTUAL_DEV_LSILOGIC.
const char *const kVirtualDevs[] = {"buslogic", "lsilogic", "rukbuslogic", "ruklsilogic"};
const int kVirtualDevCount = sizeof kVirtualDevs / sizeof kVirtualDevs[0];

} // namespace

SCSICtlr::SCSICtlr(VMEditable *owner)
   : Controller(owner, 1, DEVICE_SCSI_DEV)
{
}

SCSICtlr::~SCSICtlr() = default;

void
SCSICtlr::UpdateDisplayName()
{
   SetDisplayName(Format("SCSI Controller %d", GetIndex() + 1));
}

void
SCSICtlr::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path)
{
   const std::string word = ctx[path + "virtualDev/"];
   int value = VIRTUAL_DEV_UNKNOWN;
   for (int i = 0; i < kVirtualDevCount; i++) {
      if (word == kVirtualDevs[i]) {
         value = i;
      }
   }
   if (value == VIRTUAL_DEV_UNKNOWN) {
      Log("SCSICtlr: adapter type \"%s\" of %s is kept as stored\n", word.c_str(),
          path.c_str());
      // Without this copy Write would have no word for -1, which is no table position.
      storedVirtualDev = word;
   }
   SetVirtualDev(value);
   Controller::Read(ctx, path);
}

void
SCSICtlr::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path)
{
   Controller::Write(ctx, path);
   // Guards the table access below: -1 takes the saved word, and 0 to 3 pick an entry.
   CUI_ASSERT(kUnit, virtualDev >= VIRTUAL_DEV_UNKNOWN && virtualDev < kVirtualDevCount);
   ctx[path + "virtualDev/"] =
      vmdb::Value(virtualDev == VIRTUAL_DEV_UNKNOWN ? storedVirtualDev : kVirtualDevs[virtualDev]);
}

int
SCSICtlr::GetDeviceClass()
{
   return DEVICE_SCSI_CTLR;
}

void
SCSICtlr::SetVirtualDev(int value)
{
   // Setting the same type again is silent, so rereading an unchanged configuration emits nothing
   // from here.
   if (value != virtualDev) {
      virtualDev = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
