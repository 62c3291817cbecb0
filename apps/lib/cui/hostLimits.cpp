/*
 * hostLimits.cpp --
 *
 *    How much memory and how many devices a machine on this host may have:
 *    the host's fixed limits, its per-guest memory table, and the host
 *    command that works out the largest memory of one machine.
 */

#include <algorithm>

#include <sigc++/adaptors/bind.h>

#include "cui/cuiAssert.h"
#include "cui/host.h"
#include "cui/hostCmdOutput.h"
#include "cui/hostSettings.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/rpcMgr.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("host");
/* What a guest may use at most: the reserved memory less this margin. */
const int kGuestMemoryMarginMb = 100;

// Indexed by kind minus 5, so the order of rows is part of the meaning: kind 8 reads row 3, the
// nic limit. A new row must keep the kinds consecutive, and the bounds below must move with it.
const char *const kDeviceLimitNodes[] = {
   "cfgLimits/dev/ideDev/maxCtlr/",   // 5
   "cfgLimits/dev/scsiDev/maxCtlr/",  // 6
   "cfgLimits/dev/floppy/max/",       // 7
   "cfgLimits/dev/nic/max/",          // 8
   "cfgLimits/dev/serial/max/",       // 9
   "cfgLimits/dev/parallel/max/",     // 10
   "cfgLimits/dev/usbCtlr/max/",      // 11
   "cfgLimits/dev/audio/max/",        // 12
};
const int kFirstLimitKind = 5;
const int kLastLimitKind = 12;

std::string
Lower(std::string text)
{
   // The lambda takes an unsigned char so that bytes above 127 do not turn negative; they are
   // returned unchanged, as only A to Z is mapped.
   std::transform(text.begin(), text.end(), text.begin(),
                  [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
   return text;
}

// Completes GetVmMaxMb: the output is required to be there before it is read, so keep that order.
// An empty or blocked slot is skipped and the result dropped.
void
OnVmMaxMbDone(vmdbLayout::rpc::Cmd cmd, const sigc::slot<void, int> &onResult)
{
   RequireCmdOutput(cmd, "vmMaxMb/");
   int maxMb = cmd.Out("vmMaxMb/");
   if (!onResult.empty() && !onResult.blocked()) {
      onResult(maxMb);
   }
}

} // namespace

// All five pointers are written without a test, so none may be null, even if the caller needs only
// one value.
void
Host::GetMemoryLimits(int *minMb, int *maxMb, int *defaultMb, int *hostLimitMb,
                      int *vmLimitMb)
{
   *minMb = ctx["cfgLimits/allVMMemoryLimit/minMb/"];
   *maxMb = ctx["cfgLimits/allVMMemoryLimit/maxMb/"];
   *defaultMb = ctx["cfgLimits/allVMMemoryLimit/defaultMb/"];
   *hostLimitMb = ctx["cfgLimits/allVMMemoryLimit/hostLimitMb/"];
   *vmLimitMb = ctx["cfgLimits/perVMMemoryLimit/vmLimitMb/"];
}

int
Host::GetMemorySizeMb()
{
   return ctx["info/memory/sizeMb/"];
}

void
Host::GetGuestMemoryLimits(const std::string &guestKey, int *minMb, int *maxMb,
                           int *defaultMb)
{
   const std::string wanted = Lower(guestKey);
   for (vmdb::ChildIter it = ctx["cfgLimits/guest/#/"].Children(); it; ++it) {
      // Both sides are lowered, so the case of the key does not matter. If no entry matches, the
      // throw after the loop leaves the outputs unwritten.
      if (Lower(ctx[*it + "key/"]) != wanted) {
         continue;
      }
      // The values are read into locals first, so an error thrown by a read leaves the caller's
      // outputs unchanged. The maximum is the reserved memory less 100, but not below the guest's
      // minimum: with a minimum of 256, 4096 reserved gives 3996, and 300 reserved gives 256
      // instead of 200.
      int min = ctx[*it + "memory/minMb/"];
      int def = ctx[*it + "memory/defaultMb/"];
      int reserved = 0;
      settings->GetMemoryLimits(nullptr, &reserved, nullptr, nullptr, nullptr);
      *minMb = min;
      *defaultMb = def;
      *maxMb = std::max(min, reserved - kGuestMemoryMarginMb);
      return;
   }
   throw Error(Format(GetLocalizedMsg("@&!*@*@(msg.cui.Host.unknownGOSKey)No info found for "
                                      "guest Operating System key: '%s'").c_str(),
                      guestKey.c_str()));
}

// Returns before the answer is known; the host computes it from the reserved memory and the
// minimum percentage in the settings, and onResult gets it later. Errors thrown while reading
// those or building the command go to the caller, not to onError.
void
Host::GetVmMaxMb(const sigc::slot<void, int> &onResult, const CompletionSlot &onError)
{
   int reserved = 0, minPct = 0;
   settings->GetMemoryLimits(nullptr, &reserved, &minPct, nullptr, nullptr);
   vmdbLayout::rpc::Cmd cmd = NewCmd("util/memory/cmd/##/", "getVmMaxMb");
   cmd.In("hostMemForVms/") = vmdb::Value(reserved);
   cmd.In("minVmMemPct/") = vmdb::Value(minPct);
   // The bound slot follows the signal's own argument, which gives OnVmMaxMbDone the command first
   // and onResult second.
   cmd->doneSignal.connect(sigc::bind(sigc::ptr_fun(&OnVmMaxMbDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

int
Host::GetDeviceLimits(int kind)
{
   // Keeps the index below within the table: kinds 5 to 12 map to rows 0 to 7.
   if (kind < kFirstLimitKind || kind > kLastLimitKind) {
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   return ctx[kDeviceLimitNodes[kind - kFirstLimitKind]];
}

// Only kinds 5 and 6, the IDE and SCSI controllers, have a limit per controller; the other kinds
// that GetDeviceLimits accepts are not valid here.
int
Host::GetMaxDevicesPerController(int kind)
{
   switch (kind) {
   case 5:
      return ctx["cfgLimits/dev/ideDev/maxPerCtlr/"];
   case 6:
      return ctx["cfgLimits/dev/scsiDev/maxPerCtlr/"];
   default:
      CUI_NOT_IMPLEMENTED(kUnit);
   }
}

} // namespace cui
