/*
 * host.cpp --
 *
 *    The host object: construction, destruction and the guest record.
 */

#include "cui/host.h"

#include "cui/cui.h"
#include "cui/error.h"
#include "cui/filePathPosix.h"
#include "cui/filePathWin32.h"
#include "cui/hostSettings.h"
#include "log.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/cnx.h"
#include "vmdbLayout/rpcMgr.h"

namespace cui {

namespace {

/* The child context shares the parent's database, poll and wait function. */
const int kHostCtxCloneFlags = 15;

const char kConnectionClosed[] = "The connection to the host ended before the command did";

/* The families of hosts whose product line publishes no family tables. */
const Host::FamilyInfo kBuiltinFamilies[] = {
   {"windows", "Microsoft Windows", "win2000Pro"},
   {"linux", "Linux", "redhat"},
   {"netware", "Novell NetWare", "netware5"},
   {"solaris", "Sun Solaris", "solaris9"},
   {"other", "Other", "dos"},
};

} // namespace

Host::Host(vmdbLayout::Cnx *cnxIn, const vmdb::Ref<vmdb::Context> &parent,
           const std::string &pathIn)
   : ctx(parent->NewChild(kHostCtxCloneFlags)),
     path(pathIn),
     cnx(cnxIn)
{
   ctx->SetCurrentPath(path);
   try {
      settings = new HostSettings(this);
      switch (GetOSType()) {
      case OSTYPE_LINUX:
         filePath = new FilePathPosix();
         break;
      case OSTYPE_WIN32:
         filePath = new FilePathWin32();
         break;
      default:
         /* Only these two systems have a path syntax here; a half-built
          * host would answer every path question wrongly. */
         throw Error(Format("The host's operating system \"%s\" is not supported",
                            ReadText("info/os/type/").c_str()));
      }
      if (IsLegacyHost()) {
         for (const FamilyInfo &f : kBuiltinFamilies) {
            families[f.key] = f;
         }
      }
      /* A peer's tree may lack a watched node: that fails the connect,
       * it does not stop the console. */
      ctx["vms/registeredvms/"].RegisterCallback(
         [this] { registeredVMsChanged.emit(); }, true);
      ctx["dev/"].RegisterCallback([this] { devicesChanged.emit(); }, true);
   } catch (...) {
      delete settings;
      delete filePath;
      throw;
   }
   if (cnx != nullptr) {
      cnx->destroyedSignal.connect(sigc::mem_fun(*this, &Host::OnCnxDone));
   }
}

Host::~Host()
{
   destroyed.emit();
   destroyed.clear();
   delete settings;
   delete filePath;
   families.clear();
   /* Releasing the context ends the two change callbacks. */
   ctx = nullptr;
}

/*
 * The layout is going, and with it the mount of the host's tree: a command
 * still under way there is never answered.  Each one's caller hears the
 * end of the connection through the command's own error signal (progress
 * trackers included), once: as an error when the connection failed, as
 * cancelled when its last holder let the host go.
 */
void
Host::OnCnxDone()
{
   std::list<vmdbLayout::rpc::Cmd> left;
   left.swap(pendingCmds);
   if (left.empty()) {
      delete this;
      return;
   }
   bool failed = true;
   try {
      /* The connection's node stays until the layout's destructor ends. */
      failed = int(ctx[cnx->GetCnxPath() + "lastError/"]) != 0;
   } catch (const vmdb::Error &e) {
      Log("Host: the state of the connection of %s is unknown: %s\n", path.c_str(), e.what());
   }
   Log("Host: %u commands on %s end with the connection\n", (unsigned)left.size(),
       path.c_str());
   const vmdb::Error closed = failed ? vmdb::Error(VMDB_E_PIPE, kConnectionClosed)
                                     : vmdb::Error(VMDB_E_CANCELLED);
   for (vmdbLayout::rpc::Cmd &cmd : left) {
      /* Completed as well, so that the request manager no longer lists a
       * command that nobody will answer. */
      cmd->Abandon(closed);
   }
   delete this;
}

vmdbLayout::rpc::Cmd
Host::NewCmd(const std::string &area, const std::string &op)
{
   return NewCmdAt(path + area, op);
}

vmdbLayout::rpc::Cmd
Host::NewCmdAt(const std::string &array, const std::string &op)
{
   vmdbLayout::rpc::Cmd cmd = GetRpcMgr()->NewCmd(array, op);
   if (cnx != nullptr) {
      cmd->invokedSignal.connect(sigc::mem_fun(*this, &Host::OnCmdInvoked));
      cmd->completedSignal.connect(sigc::mem_fun(*this, &Host::OnCmdCompleted));
   }
   return cmd;
}

void
Host::OnCmdInvoked(vmdbLayout::rpc::Cmd cmd)
{
   pendingCmds.push_back(cmd);
}

void
Host::OnCmdCompleted(vmdbLayout::rpc::Cmd cmd)
{
   pendingCmds.remove(cmd);
}

Host::GuestOSInfo::GuestOSInfo(Host *host, const std::string &familyPath,
                               const std::string &guestPath)
{
   vmdb::Ref<vmdb::Context> rd = NewVmdbCtx();
   path = host->GetVmdbPath() + guestPath;
   auto at = [&](const char *node) { return rd[path + node]; };
   key = std::string(at("key/"));
   name = std::string(at("name/"));
   supported = at("supported/");
   defaultScsiDisk = at("defaultScsiDisk/");
   defaultLsiAdapter = at("defaultLsiAdapter/");
   defaultUsb = at("defaultUsb/");
   defaultDiskSize = vmdb::int64(at("defaultDiskSize/"));
   defaultColorDepth = int(at("defaultColorDepth/"));
   memMinMb = int(at("memory/minMb/"));
   memMaxMb = int(at("memory/maxMb/"));
   memDefaultMb = int(at("memory/defaultMb/"));
   memMinHostMb = int(at("memory/minHostMb/"));
   memWarning = at("memory/warning/");
   if (host->IsLegacyHost()) {
      family = std::string(at("family/"));
      defaultAudio = false;
      is64Bit = false;
   } else {
      family = std::string(rd[host->GetVmdbPath() + familyPath + "key/"]);
      defaultAudio = at("defaultAudio/");
      is64Bit = at("is64Bit/");
   }
}

} // namespace cui
