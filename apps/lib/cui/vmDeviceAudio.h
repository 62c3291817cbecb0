/*
 * vmDeviceAudio.h --
 *
 *    cui::vmdevice::Audio: the sound adapter, one removable node of class
 *    "audio".  Its emulation ("sb16" or "es1371") is stored in
 *    "emulation/", and the host device and auto-detect flag below that
 *    emulation's own sub-key, so switching the emulation leaves the other
 *    sub-key as stored.  Only the host device name of PhysicalBackend is
 *    used; no backend is ever active.
 *
 *    A stored emulation the model does not know reads as
 *    EMULATION_UNKNOWN: the word, and whatever stands below it, is written
 *    back as stored until the user chooses an emulation.
 */
#pragma once

#include "cui/vmDevicePhysicalBackend.h"
#include "cui/vmDeviceRemovable.h"

namespace cui {
namespace vmdevice {

class Audio : public virtual RemovableDevice,
              public virtual PhysicalBackend
{
public:
   enum Emulation {
      EMULATION_UNKNOWN = -1,
      EMULATION_SB16 = 0,
      EMULATION_ES1371 = 1,
   };

   explicit Audio(VMEditable *owner);
   ~Audio() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   bool CanAutoDetect() override { return true; }
   std::string GetTypeKey() override { return "audio"; }

   int GetEmulation() const { return emulation; }
   void SetEmulation(int value);

private:
   int emulation = EMULATION_ES1371;
   /* The stored word while emulation is EMULATION_UNKNOWN. */
   std::string storedEmulation;
};

} // namespace vmdevice
} // namespace cui
