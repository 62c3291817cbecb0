/*
 * vmDevice.cpp --
 *
 *    The state common to every device of an editable configuration.
 */

#include "cui/vmDevice.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"

namespace cui {
namespace vmdevice {

namespace {

// Implements the setters for the state that devices share. Each one assigns before it emits, so a
// handler already sees the new value, and setting an equal value neither signals nor marks the
// device modified.
const char kUnit[] = CUI_UNIT("vmDevice");

} // namespace

Device::Device(VMEditable *owner)
   : owner(owner)
{
   // Connected during construction, ahead of outside listeners. Slots run in connection order, so
   // IsModified() is already true when those listeners are called.
   changed.connect(sigc::mem_fun(*this, &Device::MarkModified));
}

Device::~Device() = default;

void
Device::SetNodePath(const std::string &path)
{
   if (path != nodePath) {
      nodePath = path;
      changed.emit();
   }
}

void
Device::SetIndex(int value)
{
   if (value != index) {
      index = value;
      changed.emit();
   }
}

void
Device::SetNew(bool value)
{
   if (value != isNew) {
      isNew = value;
      changed.emit();
   }
}

void
Device::SetAutoDetect(bool value)
{
   // Clearing the flag is allowed on every device; only setting it requires CanAutoDetect().
   CUI_ASSERT(kUnit, !value || CanAutoDetect());
   if (value != autoDetect) {
      autoDetect = value;
      changed.emit();
   }
}

void
Device::SetDisplayName(const std::string &name)
{
   if (name != displayName) {
      displayName = name;
      changed.emit();
   }
}

void
Device::SetKey(const std::string &value)
{
   if (value != key) {
      key = value;
      changed.emit();
   }
}

void
Device::SetBackend(const std::string &name)
{
   if (name != backend) {
      backend = name;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
