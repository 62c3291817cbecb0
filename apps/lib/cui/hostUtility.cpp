/*
 * hostUtility.cpp --
 *
 *    Small questions a host answers for the rest of the console: where its
 *    remote-display program lies, whether it runs 64-bit guests and several
 *    processors, and a machine's private-access flag.
 */

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/host.h"
#include "cui/hostCmdOutput.h"
#include "cui/slotCall.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kAccessArea[] = "util/access/cmd/##/";
/* No extension on any host. */
const char kRemoteDuzProgram[] = "tamric-remotemks";

} // namespace

// Builds the path from the directory of the host's machine program. The separator is the host's,
// since the console may run on another system.
std::string
Host::GetRemoteDuzPath()
{
   const std::string executable = ctx["setup/rukFilePath/release/"];
   const std::string separator = GetPathSeparator();
   size_t at = executable.rfind(separator);
   if (at == std::string::npos) {
      throw Error(Format("The host's machine program \"%s\" has no directory",
                         executable.c_str()));
   }
   // With "/" as separator, "/opt/x/prog" gives at = 6, so the first 7 characters, "/opt/x/", are
   // kept with their separator and the program name follows.
   return executable.substr(0, at + separator.size()) + kRemoteDuzProgram;
}

bool
Host::Supports64Bit()
{
   try {
      return ctx["info/supports64Bit/"];
   } catch (const vmdb::Error &) {
      // A host that does not publish the node counts as one without 64-bit guests.
      return false;
   }
}

bool
Host::IsMultiprocessor()
{
   return GetLogicalCpuCount();
}

// The result is a yes or no, not a number: 1 processor gives false, 2 or 8 give true. A failed
// read is not caught here and also passes through IsMultiprocessor.
bool
Host::GetLogicalCpuCount()
{
   int cpus = ctx["info/logCpuNum/"];
   return cpus >= 2;
}

void
Host::GetVmAccess(const std::string &cfgPath, const CompletionSlot &onError,
                  const sigc::slot<void, bool> &onResult)
{
   vmdbLayout::rpc::Cmd cmd = NewCmd(kAccessArea, "getVmAccess");
   cmd.In("cfgPath/") = vmdb::Value(cfgPath);
   // The bound onResult arrives after the command that the signal passes, matching
   // OnGetVmAccessDone's parameters.
   cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &Host::OnGetVmAccessDone), onResult));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

void
Host::OnGetVmAccessDone(vmdbLayout::rpc::Cmd cmd, const sigc::slot<void, bool> &onResult)
{
   // The output is required before it is read, so the flag is not taken from an incomplete answer.
   RequireCmdOutput(cmd, "access/private/");
   bool isPrivate = cmd.Out("access/private/");
   CallSlot(onResult, isPrivate);
}

void
Host::SetVmAccess(const std::string &cfgPath, bool isPrivate, const CompletionSlot &onError,
                  const sigc::slot<void> &onDone)
{
   vmdbLayout::rpc::Cmd cmd = NewCmd(kAccessArea, "setVmAccess");
   cmd.In("cfgPath/") = vmdb::Value(cfgPath);
   cmd.In("access/private/") = vmdb::Value(isPrivate);
   // The signal passes the command, which onDone does not accept, so hide drops it.
   cmd->doneSignal.connect(sigc::hide(onDone));
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

} // namespace cui
