/*
 * vmDeviceHardDisk.cpp --
 *
 *    Hard disks: disk files and host disks.
 */

#include "cui/vmDeviceHardDisk.h"

#include "cui/cfgValue.h"
#include "cui/cui.h"
#include "cui/cuiAssert.h"
#include "cui/vmDeviceClass.h"
#include "cui/vmDeviceController.h"
#include "log.h"

namespace cui {
namespace vmdevice {

namespace {

// Translates a disk's settings between members and configuration keys, with two of the stored
// flags inverted on the way. Read sends known values through the setters, which emit changed only
// on a real difference, and sets unknown backing or mode words aside. Write then prefers those
// kept words over the members, so a load followed by a write preserves them.
const char kUnit[] = CUI_UNIT("vmDeviceHardDisk");
// The position of a word is its DiskMode value, "append" being 3, so table and enum must keep the
// same order.
const char *const kModes[] = {"persistent",    "undoable", "nonpersistent", "append",
                              "independent-persistent", "independent-nonpersistent"};
const int kModeCount = sizeof kModes / sizeof kModes[0];

} // namespace

HardDisk::HardDisk(Controller *controller)
   : Device(controller->GetOwner()),
     ControlledDevice(controller)
{
}

HardDisk::~HardDisk() = default;

void
HardDisk::UpdateDisplayName()
{
   SetDisplayName(Format("Hard Disk %d", GetIndex() + 1));
}

void
HardDisk::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   const std::string disk = classPath + "subclass/" + GetTypeKey() + "/";
   const std::string hostif = ctx[disk + "hostif/"];
   SetFileName(ctx[disk + "file/"]);
   if (hostif == "device") {
      // SetRaw also drops a backing word kept by an earlier Read.
      SetRaw(true);
   } else if (hostif == "file") {
      SetRaw(false);
      SetFlat(ReadCfgValue(ctx[disk + "hostif/file/flat/"], false));
      // The key says "one file" and the member "several": a stored true gives split false, and
      // Write negates it back to true.
      SetSplit(!ReadCfgValue(ctx[disk + "hostif/file/mono/"], false));
      SetSize(ReadCfgValue(ctx[disk + "hostif/file/size/"], size));
   } else {
      Log("HardDisk: backing \"%s\" of %s is kept as stored\n", hostif.c_str(), disk.c_str());
      // Raw, flat, split and size keep their earlier values in this case.
      storedHostif = hostif;
   }
   const std::string word = ctx[disk + "mode/"];
   int value = DISK_MODE_UNKNOWN;
   for (int i = 0; i < kModeCount; i++) {
      if (word == kModes[i]) {
         value = i;
      }
   }
   if (value == DISK_MODE_UNKNOWN) {
      Log("HardDisk: mode \"%s\" of %s is kept as stored\n", word.c_str(), disk.c_str());
      storedMode = word;
      // The new word alone does not emit changed; only the move from a known mode to unknown does.
      if (mode != DISK_MODE_UNKNOWN) {
         mode = DISK_MODE_UNKNOWN;
         changed.emit();
      }
   } else {
      SetMode(value);
   }
   // Inverted like "mono/": with the default false, the write cache is on.
   SetWriteCache(!ReadCfgValue(ctx[disk + "writethru/"], false));
}

void
HardDisk::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   // The mode indexes kModes below, so it must lie between -1 and 5; -1 selects storedMode
   // instead.
   CUI_ASSERT(kUnit, mode >= DISK_MODE_UNKNOWN && mode < kModeCount);
   WriteAttachment(ctx, classPath);
   const std::string disk = classPath + "subclass/disk/";
   ctx[disk + "file/"] = vmdb::Value(fileName);
   // A kept word is written alone, without touching the keys below "hostif/file/".
   if (!storedHostif.empty()) {
      ctx[disk + "hostif/"] = vmdb::Value(storedHostif);
   } else if (raw) {
      ctx[disk + "hostif/"] = vmdb::Value("device");
   } else {
      ctx[disk + "hostif/"] = vmdb::Value("file");
      ctx[disk + "hostif/file/flat/"] = vmdb::Value(flat);
      ctx[disk + "hostif/file/mono/"] = vmdb::Value(!split);
      ctx[disk + "hostif/file/size/"] = vmdb::Value(size);
   }
   ctx[disk + "mode/"] = vmdb::Value(mode == DISK_MODE_UNKNOWN ? storedMode : kModes[mode]);
   ctx[disk + "writethru/"] = vmdb::Value(!writeCache);
}

int
HardDisk::GetDeviceClass()
{
   return DEVICE_DISK;
}

// With raw already false and a kept backing word, SetRaw(false) still counts as a change: the word
// is cleared and Write stores "file" again.
void
HardDisk::SetRaw(bool value)
{
   /* Choosing the backing replaces a stored word the model did not know. */
   if (value != raw || !storedHostif.empty()) {
      raw = value;
      storedHostif.clear();
      changed.emit();
   }
}

void
HardDisk::SetFileName(const std::string &name)
{
   if (name != fileName) {
      fileName = name;
      changed.emit();
   }
}

void
HardDisk::SetFlat(bool value)
{
   if (value != flat) {
      flat = value;
      changed.emit();
   }
}

void
HardDisk::SetSplit(bool value)
{
   if (value != split) {
      split = value;
      changed.emit();
   }
}

void
HardDisk::SetSize(vmdb::int64 bytes)
{
   if (bytes != size) {
      size = bytes;
      changed.emit();
   }
}

// Accepts the DiskMode values; the range is asserted in Write, not here. A known mode makes Write
// ignore storedMode.
void
HardDisk::SetMode(int value)
{
   if (value != mode) {
      mode = value;
      changed.emit();
   }
}

void
HardDisk::SetWriteCache(bool value)
{
   if (value != writeCache) {
      writeCache = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
