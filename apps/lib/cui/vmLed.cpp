/*
 * vmLed.cpp --
 *
 *    An activity light's identity; showing it is the toolkit's.
 */

#include "cui/vmLed.h"

#include "cui/vmDevice.h"

namespace cui {

VMLed::VMLed(vmdevice::Device *device)
   : name(device->GetDisplayName()),
     key(device->GetKey())
{
}

VMLed::~VMLed() = default;

void
VMLed::SetState(int)
{
}

void
VMLed::SetText(const std::string &)
{
}

} // namespace cui
