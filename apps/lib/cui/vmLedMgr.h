/*
 * vmLedMgr.h --
 *
 *    cui::VMLedMgr: the activity lights of a running machine, one per
 *    entry its process publishes under "led/dev/#/" (devices, by
 *    configuration key; "type/" "usb" for the USB controller) and
 *    "led/cpu/#/" (processors, all shown as the "vcpu" device).  Any
 *    change of a device key or processor id, or an entry coming or going,
 *    rebuilds the whole set from the published entries and a freshly
 *    loaded configuration; each light then follows its entry's "state/"
 *    or "mhz/".
 *
 *    The entries come from the machine's process: one whose key matches
 *    no configured device, or whose state is none of "on", "off",
 *    "disconnected", is skipped with a log line.  A rebuild ends every
 *    handler of the lights it deletes, so none reaches a deleted light.
 *    Main thread only.
 */
#pragma once

#include <string>
#include <vector>

#include <sigc++/trackable.h>

#include "vmdbxx/context.h"

namespace cui {

class VM;
class VMLed;

namespace vmdevice {
class Device;
}

class VMLedMgr : public virtual sigc::trackable
{
public:
   /* `vm` is not owned; nothing is watched before Watch. */
   VMLedMgr(VM *vm, bool devicesOnly);
   virtual ~VMLedMgr();

   VMLedMgr(const VMLedMgr &) = delete;
   VMLedMgr &operator=(const VMLedMgr &) = delete;

   /* Follows the published entries and builds the set once; database
    * errors of that first build leave. */
   void Watch();
   std::vector<VMLed *> GetLeds() const { return leds; }

   /* A new light for `device`, or null for none. */
   virtual VMLed *CreateLed(vmdevice::Device *device);
   /* Deletes every light. */
   virtual void Clear();

private:
   /* One handler of one light: ended with the light. */
   struct Watched {
      std::string path;
      vmdb::Context::CallData *data;
   };

   void OnLedChanges(const VmdbTuple &changes);
   void Rebuild();
   void Follow(VMLed *led, const std::string &path, void (VMLedMgr::*handler)(VMLed *,
                                                                              std::string));
   void OnStateChanged(VMLed *led, std::string element);
   void OnMhzChanged(VMLed *led, std::string element);

   VM *vm;
   bool devicesOnly;
   vmdb::Ref<vmdb::Context> ctx;
   std::vector<VMLed *> leds;
   std::vector<Watched> handlers;
};

} // namespace cui
