/*
 * vmDeviceAudio.cpp --
 *
 *    The sound adapter's emulation and host device.
 */

#include "cui/vmDeviceAudio.h"

#include "cui/cfgValue.h"
#include "cui/cuiAssert.h"
#include "cui/vmDeviceClass.h"
#include "log.h"

namespace cui {
namespace vmdevice {

namespace {

// Moves the sound adapter's settings between the object and its configuration node. Read turns the
// stored word into an index, Write turns the index back into the word, and both then work below
// the sub-key named by that word. A word that is not in the table bypasses this and is carried in
// storedEmulation.
const char kUnit[] = CUI_UNIT("vmDeviceAudio");
// Indexed by the Emulation values, so the order must follow the enum: "sb16" at 0, "es1371" at 1.
const char *const kEmulations[] = {"sb16", "es1371"};

} // namespace

Audio::Audio(VMEditable *owner)
   : Device(owner),
     RemovableDevice(owner),
     PhysicalBackend(owner)
{
}

Audio::~Audio() = default;

void
Audio::UpdateDisplayName()
{
   SetDisplayName("Sound Adapter");
}

void
Audio::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   const std::string word = ctx[classPath + "emulation/"];
   int value = EMULATION_UNKNOWN;
   for (int i = EMULATION_SB16; i <= EMULATION_ES1371; i++) {
      if (word == kEmulations[i]) {
         value = i;
      }
   }
   if (value == EMULATION_UNKNOWN) {
      Log("Audio: emulation \"%s\" of %s is kept as stored\n", word.c_str(), classPath.c_str());
      storedEmulation = word;
      SetEmulation(value);
      return;
   }
   SetEmulation(value);
   const std::string at = classPath + "emulation/" + word + "/";
   SetAutoDetect(ReadCfgValue(ctx[at + "autodetect/"], false));
   SetHostDevice(ctx[at + "hostdev/"]);
}

void
Audio::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   // SetEmulation takes any int, so the range is checked here, before the value indexes
   // kEmulations.
   CUI_ASSERT(kUnit, emulation >= EMULATION_UNKNOWN && emulation <= EMULATION_ES1371);
   if (emulation == EMULATION_UNKNOWN) {
      ctx[classPath + "emulation/"] = vmdb::Value(storedEmulation);
      return;
   }
   const std::string word = kEmulations[emulation];
   ctx[classPath + "emulation/"] = vmdb::Value(word);
   const std::string at = classPath + "emulation/" + word + "/";
   ctx[at + "autodetect/"] = vmdb::Value(GetAutoDetect());
   // With auto-detect on, "hostdev/" is not written, so a device name stored earlier stays in the
   // configuration.
   if (!GetAutoDetect()) {
      ctx[at + "hostdev/"] = vmdb::Value(GetHostDevice());
   }
}

int
Audio::GetDeviceClass()
{
   return DEVICE_AUDIO;
}

void
Audio::SetEmulation(int value)
{
   if (value != emulation) {
      emulation = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
