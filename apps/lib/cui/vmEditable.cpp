/*
 * vmEditable.cpp --
 *
 *    The editable configuration's options, its guest OS across
 *    configuration versions, and the memory limits it asks the host for.
 */

#include "cui/vmEditable.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/error.h"
#include "cui/hostSettings.h"
#include "log.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("vmEditable");

template <class T, class S>
void
Store(T &field, const T &value, S &signal)
{
   if (field != value) {
      field = value;
      signal.emit();
   }
}

} // namespace

VMEditable::VMEditable(Host *host)
   : host(host),
     guestOS()
{
   CUI_ASSERT(kUnit, host != nullptr);
   for (int op : {0, 1, 2, 4, 3}) {
      softPowerOps[op] = 0;
   }
   autoStartStop[0] = 0;
   autoStartStop[1] = 0;
}

VMEditable::~VMEditable() = default;

void
VMEditable::SetName(const std::string &value)
{
   Store(name, value, nameChanged);
}

void
VMEditable::SetCfgPath(const std::string &path)
{
   Store(cfgPath, path, cfgPathChanged);
}

void
VMEditable::SetCfgVersion(int version)
{
   const int old = cfgVersion;
   cfgVersion = version;
   Host::GuestOSInfo candidate;
   std::string family;
   if (version == old) {
      candidate = guestOS;
   } else {
      candidate = Host::GuestOSInfo();
      if (!guestOS.key.empty()) {
         try {
            candidate = host->GetGuestOSInfo(guestOS.key, version);
         } catch (const Error &) {
            try {
               host->GetDefaultGuestOS(guestOS.family, version);
               family = guestOS.family;
            } catch (const Error &) {
               family.clear();
            }
         }
      }
      cfgVersionChanged.emit();
   }
   if (candidate.key.empty()) {
      if (family.empty()) {
         family = host->GetDefaultFamily(version);
      }
      const std::string guest = host->GetDefaultGuestOS(family, version).defaultGuest;
      candidate = host->GetGuestOSInfo(guest, version);
   }
   SetGuestOSInfo(candidate);
}

void
VMEditable::SetGuestOSInfo(const Host::GuestOSInfo &info)
{
   guestOS = info;
   guestOSChanged.emit();
   host->GetVmMaxMb(sigc::mem_fun(*this, &VMEditable::OnVmMaxMb),
                    [](bool cancelled, const Error &e) {
                       Log("VMEditable: no memory limits from the host%s: %s\n",
                           cancelled ? " (cancelled)" : "", e.what());
                    });
}

void
VMEditable::OnVmMaxMb(int maxMb)
{
   int allVMMb = 0, minPct = 0, vmLimitMb = 0;
   int guestMin = 0, guestMax = 0, guestDefault = 0;
   try {
      host->GetSettings()->GetMemoryLimits(nullptr, &allVMMb, &minPct, nullptr, &vmLimitMb);
      host->GetGuestMemoryLimits(guestOS.key, &guestMin, &guestMax, &guestDefault);
   } catch (const Error &e) {
      Log("VMEditable: no memory limits for guest \"%s\": %s\n", guestOS.key.c_str(), e.what());
      return;
   }
   memoryLimitsChanged.emit(allVMMb, minPct, vmLimitMb, maxMb, guestMin, guestMax,
                            guestDefault);
}

void
VMEditable::SetRedoLogDir(const std::string &dir)
{
   Store(redoLogDir, dir, redoLogDirChanged);
}

int
VMEditable::IsSoftPowerOp(int op) const
{
   auto it = softPowerOps.find(op);
   CUI_ASSERT(kUnit, it != softPowerOps.end());
   return it->second;
}

void
VMEditable::SetSoftPowerOp(int op, int soft)
{
   int &stored = softPowerOps[op];
   if (stored != soft) {
      stored = soft;
      softPowerOpChanged.emit(op);
   }
}

void
VMEditable::SetPowerOnAtStartup(bool value)
{
   Store(powerOnAtStartup, value, powerOnAtStartupChanged);
}

void
VMEditable::SetFullScreenAtPowerOn(bool value)
{
   Store(fullScreenAtPowerOn, value, fullScreenAtPowerOnChanged);
}

void
VMEditable::SetExitAtPowerOff(bool value)
{
   Store(exitAtPowerOff, value, exitAtPowerOffChanged);
}

void
VMEditable::SetUndopointDisabled(bool value)
{
   Store(undopointDisabled, value, undopointDisabledChanged);
}

void
VMEditable::SetUndopointAction(int action)
{
   Store(undopointAction, action, undopointActionChanged);
}

int
VMEditable::GetAutoStartStop(int key) const
{
   auto it = autoStartStop.find(key);
   CUI_ASSERT(kUnit, it != autoStartStop.end());
   return it->second;
}

void
VMEditable::SetAutoStartStop(int key, int action)
{
   int &stored = autoStartStop[key];
   if (stored != action) {
      stored = action;
      autoStartStopChanged.emit(key);
   }
}

void
VMEditable::SetRunWithDebugInfo(bool value)
{
   Store(runWithDebugInfo, value, runWithDebugInfoChanged);
}

void
VMEditable::SetDisableAcceleration(bool value)
{
   Store(disableAcceleration, value, disableAccelerationChanged);
}

void
VMEditable::SetLogVmSample(bool value)
{
   Store(logVmSample, value, logVmSampleChanged);
}

void
VMEditable::SetTemplate(bool value)
{
   Store(isTemplate, value, templateChanged);
}

void
VMEditable::SetMemTrimRate(int rate)
{
   Store(memTrimRate, rate, memTrimRateChanged);
}

} // namespace cui
