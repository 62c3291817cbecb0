/*
 * slotCall.h --
 *
 *    Calls a caller's slot unless it is empty or blocked: the model's
 *    asynchronous operations skip such slots rather than fail.
 */
#pragma once

namespace cui {

template <class Slot, class... Args>
void
CallSlot(const Slot &slot, const Args &...args)
{
   if (!slot.empty() && !slot.blocked()) {
      slot(args...);
   }
}

} // namespace cui
