/*
 * powerTooltips.h --
 *
 *    The tooltips of a machine's four power actions: localized texts that
 *    say "guest operating system" where the machine is set to run the
 *    operation softly (through the guest), and "resume" for the power-on
 *    of a suspended machine.  The machine may be null.
 */
#pragma once

#include <string>

namespace cui {

class VM;

std::string GetPowerOnTooltip(VM *vm);
std::string GetPowerOffTooltip(VM *vm);
std::string GetSuspendTooltip(VM *vm);
std::string GetResetTooltip(VM *vm);

} // namespace cui
