/*
 * vmLed.h --
 *
 *    cui::VMLed: one activity light of a running machine, for a device
 *    (state 0 on, 1 off, 2 disconnected) or a virtual processor (its speed
 *    as text).  The toolkit's light derives from it and shows what it is
 *    told; this class only remembers whose light it is.
 */
#pragma once

#include <string>

#include <sigc++/trackable.h>

namespace cui {

namespace vmdevice {
class Device;
}

class VMLed : public virtual sigc::trackable
{
public:
   enum State { StateOn = 0, StateOff = 1, StateDisconnected = 2 };

   /* Copies the device's display name and key. */
   explicit VMLed(vmdevice::Device *device);
   virtual ~VMLed();

   VMLed(const VMLed &) = delete;
   VMLed &operator=(const VMLed &) = delete;

   virtual void SetState(int state);
   virtual void SetText(const std::string &text);

   const std::string &GetName() const { return name; }
   const std::string &GetKey() const { return key; }

private:
   std::string name;
   std::string key;
};

} // namespace cui
