/*
 * vmCfg.cpp --
 *
 *    cui::VM over the machine's configuration: readers of single values
 *    under "ruk/cfgState/val/", and the one way the model changes them, the
 *    "setCfgState" command.  The command carries the generation the model
 *    read when it built it, so a change made on a configuration that
 *    someone else changed meanwhile is refused by the machine (stale data)
 *    and the file stays as it was.
 */

#include "cui/vm.h"

#include <sigc++/adaptors/hide.h>

#include "cui/slotCall.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

// Reads and changes a machine's configuration through the database. The getters fetch a value on
// each call and convert it to the type they return; name and guest OS also keep the last value
// read, for when the node is not set. The setters all end in SendCfgState, which returns without a
// result: success arrives at onDone and failure at onError. The guest OS and hardware checks at
// the end combine these values with what the host knows.
const char kCfg[] = "ruk/cfgState/val/";

std::string
CfgNode(const char *key)
{
   return std::string(kCfg) + key;
}

} // namespace

// Sends all the given pairs in one command, each key being relative to the configuration root. An
// error thrown while the command is built or invoked is handed to onError, as one reported later
// through errorSignal is, so callers need only one failure path.
void
VM::SendCfgState(const std::vector<std::pair<std::string, vmdb::Value>> &values,
                 const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   try {
      vmdbLayout::rpc::Cmd cmd = NewCmd("setCfgState");
      for (const auto &v : values) {
         cmd.In("val/" + v.first) = v.second;
      }
      // Set after the caller's values, so a pair with this same key could not replace the
      // generation that was read here.
      cmd.In("val/generationNo/") = ctx[CfgNode("generationNo/")];
      // The signal passes the finished command to its slots; hide drops that argument because
      // onDone takes none.
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

void
VM::SetName(const std::string &name, const CompletionSlot &onError,
            const sigc::slot<void> &onDone)
{
   SendCfgState({{"name/", name}}, onError, onDone);
}

void
VM::SetAnnotation(const std::string &text, const CompletionSlot &onError,
                  const sigc::slot<void> &onDone)
{
   SendCfgState({{"annotation/", text}}, onError, onDone);
}

void
VM::SetGuestOS(const std::string &key, const CompletionSlot &onError,
               const sigc::slot<void> &onDone)
{
   SendCfgState({{"guestOS/", key}}, onError, onDone);
}

void
VM::SetGuestOS(const Host::GuestOSInfo &info, const CompletionSlot &onError,
               const sigc::slot<void> &onDone)
{
   SetGuestOS(info.key, onError, onDone);
}

void
VM::ClearInVMTeam(const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   SendCfgState({{"inVMTeam/", false}}, onError, onDone);
}

void
VM::ClearTeamStartupOptions(const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   // One command carries the three flags, so they share a single generation check and onDone runs
   // once for all of them.
   SendCfgState({{"opt/powerOnAtStartup/", false},
                 {"opt/fullScreenAtPowerOn/", false},
                 {"opt/exitAtPowerOff/", false}},
                onError, onDone);
}

std::string
VM::GetName()
{
   // While the node is not set, the last name read is returned instead, so a caller still has
   // something to show. Before the first successful read that is whatever nameCache started with.
   if (ctx->IsSet(CfgNode("name/"))) {
      nameCache = static_cast<std::string>(ctx[CfgNode("name/")]);
   }
   return nameCache;
}

std::string
VM::GetGuestOS()
{
   // Falls back to the last key read, as GetName does; GetGuestOSInfo and GetGuestOSName both rely
   // on this key.
   if (ctx->IsSet(CfgNode("guestOS/"))) {
      guestOSCache = static_cast<std::string>(ctx[CfgNode("guestOS/")]);
   }
   return guestOSCache;
}

std::string
VM::GetAnnotation()
{
   return ctx[CfgNode("annotation/")];
}

std::string
VM::GetRedoLogDir()
{
   return ctx[CfgNode("opt/redoLogDir/")];
}

bool
VM::IsUndopointDisabled()
{
   return ctx[CfgNode("undopoint/disabled/")];
}

bool
VM::GetRunWithDebugInfo()
{
   return ctx[CfgNode("opt/runWithDebugInfo/")];
}

bool
VM::GetDisableAcceleration()
{
   return ctx[CfgNode("opt/disableAcceleration/")];
}

bool
VM::GetLogVmSample()
{
   return ctx[CfgNode("opt/logVmSample/")];
}

int
VM::GetMemTrimRate()
{
   return ctx[CfgNode("opt/memTrimRate/")];
}

bool
VM::IsGuiRestricted()
{
   return ctx[CfgNode("opt/guiRestricted/")];
}

bool
VM::GetPowerOnAtStartup()
{
   return ctx[CfgNode("opt/powerOnAtStartup/")];
}

bool
VM::GetFullScreenAtPowerOn()
{
   return ctx[CfgNode("opt/fullScreenAtPowerOn/")];
}

bool
VM::GetExitAtPowerOff()
{
   return ctx[CfgNode("opt/exitAtPowerOff/")];
}

bool
VM::GetLegacyRepeatableResume()
{
   return ctx[CfgNode("opt/legacyRepeatableResume/")];
}

bool
VM::IsInTeam()
{
   return ctx[CfgNode("inVMTeam/")];
}

VM::UndopointAction
VM::GetUndopointAction()
{
   std::string action = ctx[CfgNode("undopoint/action/")];
   if (action == "default") {
      return UndopointDefault;
   } else if (action == "prompt") {
      return UndopointPrompt;
   } else if (action == "autoRevert") {
      return UndopointAutoRevert;
   } else if (action == "autoCommit") {
      // The same word maps to two actions by hardware version: at hwVersion 6 "autoCommit" gives
      // UndopointAutoCommitV6, at 7 it gives UndopointAutoCommit.
      return hwVersion > 6 ? UndopointAutoCommit : UndopointAutoCommitV6;
   } else if (action == "keep") {
      return UndopointKeep;
   }
   // A word outside the list, the empty one included, throws rather than passing for the default,
   // so callers must be ready for Error.
   throw Error(Format("Unknown snapshot action \"%s\"", action.c_str()));
}

int
VM::GetAutoStartStop(int kind)
{
   if (kind != 0 && kind != 1) {
      throw Error(Format("Unknown start-up or shut-down kind %d", kind));
   }
   std::string value = ctx[CfgNode(kind == 0 ? "autostart/" : "autostop/")];
   const char *first = kind == 0 ? "poweron" : "poweroff";
   const char *second = kind == 0 ? "none" : "softpoweroff";
   // The result is a position, not a flag. For kind 0, "poweron" gives 0 and "none" gives 1; for
   // kind 1, "poweroff" gives 0 and "softpoweroff" gives 1. Every other word gives 2 without an
   // error.
   return value == first ? 0 : value == second ? 1 : 2;
}

int
VM::ReadHWVersion()
{
   return ctx["ruk/hwVersion/"];
}

bool
VM::CanUpgradeHardware()
{
   /* The host itself, not GetHost: the snapshot checks ask this of a
    * machine whose peer may not have named its file. */
   int newest = 0;
   host->GetMaxHWVersion(&newest, nullptr, false);
   // Strictly less: a machine at version 6 can be upgraded when the host reports 7, but not when
   // it reports 6.
   return hwVersion < newest;
}

Host::GuestOSInfo
VM::GetGuestOSInfo()
{
   try {
      return host->GetGuestOSInfo(GetGuestOS(), hwVersion);
   } catch (const Error &) {
      // An Error from the first lookup leads to the generic "other" entry. This second lookup is
      // outside the try block, so its own failure reaches the caller.
      return host->GetGuestOSInfo("other", hwVersion);
   }
}

std::string
VM::GetGuestOSName()
{
   try {
      return GetGuestOSInfo().name;
   } catch (const Error &e) {
      // Reached when even the "other" lookup failed; the raw key then stands in for the readable
      // name.
      Warning("Failed to retrieve guest OS name: %s\n", e.what());
      return GetGuestOS();
   }
}

} // namespace cui
