/*
 * vmGuestCaps.cpp --
 *
 *    cui::VM's two guest capabilities: whether the running guest can open a
 *    URL and whether it can change its screen resolution on request.  Both
 *    are false whenever the machine is not powered on, whatever the guest
 *    last published.
 */

#include "cui/vm.h"

namespace cui {

namespace {

bool
Follow(bool now, bool *field, sigc::signal<void> &changed)
{
   if (now == *field) {
      return false;
   }
   *field = now;
   changed.emit();
   return true;
}

} // namespace

void
VM::UpdateOpenUrlCap()
{
   bool now = GetExecState() == PoweredOn && (bool)ctx["guest/caps/openUrl/"];
   Follow(now, &canOpenUrl, openUrlCapChanged);
}

void
VM::UpdateResolutionCap()
{
   bool now = GetExecState() == PoweredOn && (bool)ctx["guest/caps/resolutionSet/"];
   Follow(now, &canSetGuestResolution, resolutionSetCapChanged);
}

} // namespace cui
