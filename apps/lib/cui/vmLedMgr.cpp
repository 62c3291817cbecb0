/*
 * vmLedMgr.cpp --
 *
 *    Activity lights built from what a running machine publishes.
 */

#include "cui/vmLedMgr.h"

#include <string.h>

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/vm.h"
#include "cui/vmEditableVM.h"
#include "cui/vmLed.h"
#include "log.h"
#include "vmdbxx/childIter.h"

namespace cui {

namespace {

// Watch hooks the "led/" subtree and builds the first set; after that OnLedChanges decides whether
// a batch of changes alters which lights exist, and only then runs Rebuild again. Rebuild clears
// the old set, asks CreateLed for a light per entry and hands each to Follow, which ties it to one
// value of its entry. The handlers turn that value into SetState or SetText. The manager owns the
// lights in `leds`, and `handlers` holds the registrations that point at them, so Clear ends both
// together.
const char kUnit[] = CUI_UNIT("vmLedMgr");
const char *const kStates[] = {"on", "off", "disconnected"};   // by VMLed::State

/* Whether a changed path (absolute, with or without the last "/") is the
 * "key" of a device entry, the "id" of a processor entry, or an entry
 * itself (made or removed). */
bool
ChangesTheSet(const std::string &root, const VmdbTuple &t, bool devicesOnly)
{
   std::string path = t.path != nullptr ? t.path : "";
   if (!path.empty() && path.back() == '/') {
      path.pop_back();
   }
   const char *const arrays[] = {"led/dev/", "led/cpu/"};
   // With devicesOnly the loop stops after "led/dev/", so a processor coming or going causes no
   // rebuild.
   for (int i = 0; i < (devicesOnly ? 1 : 2); i++) {
      const std::string array = root + arrays[i];
      if (path.compare(0, array.size(), array) != 0) {
         continue;
      }
      const std::string rest = path.substr(array.size());   // "#3", "#3/key", ...
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) {
         return true;
      }
      // "#3/key" leaves "key" and asks for a rebuild; "#3/state" leaves "state", which is the
      // business of the light's own handler.
      return rest.substr(slash + 1) == (i == 0 ? "key" : "id");
   }
   return false;
}

} // namespace

VMLedMgr::VMLedMgr(VM *vm, bool devicesOnly)
   : vm(vm),
     devicesOnly(devicesOnly),
     ctx(NewVmdbCtx())
{
   if (vm != nullptr) {
      ctx->SetCurrentPath(vm->GetVmdbPath());
   }
}

VMLedMgr::~VMLedMgr()
{
   /* Not the derived Clear: the derived part is gone already. */
   VMLedMgr::Clear();
}

VMLed *
VMLedMgr::CreateLed(vmdevice::Device *)
{
   return nullptr;
}

void
VMLedMgr::Clear()
{
   // Handlers go first: each has a raw light pointer bound into its slot and must not run once
   // that light is deleted.
   for (const Watched &w : handlers) {
      ctx->UnregisterCallback(w.path, w.data);
   }
   handlers.clear();
   std::vector<VMLed *> gone;
   // `leds` is already empty while the destructors run, so GetLeds cannot hand out a light that is
   // being deleted.
   gone.swap(leds);
   for (VMLed *led : gone) {
      delete led;
   }
}

void
VMLedMgr::Watch()
{
   ctx->RegisterCallback("led/", vmdb::Context::ChangesSlot(
                                    sigc::mem_fun(*this, &VMLedMgr::OnLedChanges)),
                         true);
   Rebuild();
}

void
VMLedMgr::OnLedChanges(const VmdbTuple &changes)
{
   const std::string root = vm->GetVmdbPath();
   for (const VmdbTuple *t = &changes; t != nullptr; t = t->next) {
      if (ChangesTheSet(root, *t, devicesOnly)) {
         Rebuild();
         return;
      }
   }
}

// Registers `handler` for `path`, then runs it once itself, so that a new light shows the current
// value without waiting for a change.
void
VMLedMgr::Follow(VMLed *led, const std::string &path,
                 void (VMLedMgr::*handler)(VMLed *, std::string))
{
   // Cuts the last component but keeps the slash before it: "led/dev/#3/state/" gives
   // "led/dev/#3/". Starting at size - 2 steps over the closing slash.
   const std::string element = path.substr(0, path.rfind('/', path.size() - 2) + 1);
   vmdb::Context::Slot slot = sigc::bind(sigc::mem_fun(*this, handler), led, element);
   handlers.push_back({path, ctx->RegisterCallback(path, slot, false)});
   (this->*handler)(led, element);
}

void
VMLedMgr::Rebuild()
{
   CUI_ASSERT(kUnit, vm != nullptr);
   Clear();
   VMEditableVM cfg(vm);
   cfg.Load();

   if (!devicesOnly) {
      if (vmdevice::Device *vcpu = cfg.FindDevice("vcpu")) {
         for (vmdb::ChildIter it = ctx["led/cpu/#"].Children(); it; ++it) {
            VMLed *led = CreateLed(vcpu);
            if (led != nullptr) {
               leds.push_back(led);
               Follow(led, *it + "mhz/", &VMLedMgr::OnMhzChanged);
            }
         }
      }
   }
   for (vmdb::ChildIter it = ctx["led/dev/#"].Children(); it; ++it) {
      const std::string el = *it;
      // A USB entry is looked up under the fixed key "usb", whatever key it publishes.
      const std::string key = ctx[el + "type/"] == "usb" ? std::string("usb")
                                                         : std::string(ctx[el + "key/"]);
      vmdevice::Device *device = cfg.FindDevice(key);
      if (device == nullptr) {
         Log("VMLedMgr: %s names no configured device \"%s\"; no light for it\n", el.c_str(),
             key.c_str());
         continue;
      }
      VMLed *led = CreateLed(device);
      if (led != nullptr) {
         leds.push_back(led);
         Follow(led, el + "state/", &VMLedMgr::OnStateChanged);
      }
   }
}

void
VMLedMgr::OnStateChanged(VMLed *led, std::string element)
{
   const std::string word = ctx[element + "state/"];
   // The index of the matching word is the VMLed::State value, so "disconnected" gives 2. An
   // unknown word leaves the light as it was.
   for (int state = 0; state < (int)(sizeof kStates / sizeof kStates[0]); state++) {
      if (word == kStates[state]) {
         led->SetState(state);
         return;
      }
   }
   Log("VMLedMgr: %s is in state \"%s\"; not shown\n", element.c_str(), word.c_str());
}

void
VMLedMgr::OnMhzChanged(VMLed *led, std::string element)
{
   int mhz = 0;
   try {
      mhz = ctx[element + "mhz/"];
   } catch (const vmdb::Error &e) {
      Log("VMLedMgr: speed of %s unreadable (%s); not shown\n", element.c_str(), e.what());
      return;
   }
   // Padded to four digits: 800 shows as "0800", 2400 as "2400".
   led->SetText(Format("%04d", mhz));
}

} // namespace cui
