/*
 * vm.cpp --
 *
 *    cui::VM: construction with its database watches, the callbacks that
 *    keep the object alive or delete it, the plain accessors, destruction.
 */

#include "cui/vm.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/confirm.h"
#include "cui/cuiAssert.h"
#include "cui/nullPointerError.h"
#include "cui/snapshotTree.h"
#include "cui/vmMovie.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("vm");
/* The database layer's clone flags for a model's own contexts. */
const int kCloneFlags = 9;

const char kNotRegistered[] =
   "@&!*@*@(msg.cui.VMMgr.error.notRegistered)The virtual machine is not in the inventory";

} // namespace

VM::VM(const vmdb::Ref<vmdb::Context> &parent, const std::string &path, DlgMgr *mgr, Host *h)
   : vmdbPath(path),
     dlgMgr(mgr),
     host(h),
     ctx(parent->NewChild(kCloneFlags)),
     vmMsgMgr(parent, path + "msg/", mgr),
     duzMsgMgr(parent, path + "duz/msg/", mgr),
     statusCtx(parent->NewChild(kCloneFlags))
{
   CUI_ASSERT(kUnit, ctx && host != nullptr);
   CUI_ASSERT(kUnit, !vmdbPath.empty() && vmdbPath[0] == '/' && vmdbPath.back() == '/');
   ctx->SetCurrentPath(vmdbPath);
   statusCtx->SetCurrentPath(vmdbPath);
   host->destroyed.connect(sigc::mem_fun(*this, &VM::Destroy));
   cfgPath = static_cast<std::string>(ctx["cfgPath/"]);
   RegisterWatches();
   snapshotTree = new SnapshotTree(this);
   moviePath = "~";
   constructing = false;
}

/*
 * Each watch's slot runs once right after it is registered, so every value
 * the object keeps is computed from the tree at once.  A watch that cannot
 * be registered (a node the peer's tree lacks) fails construction.
 */
void
VM::RegisterWatches()
{
   typedef void (VM::*Member)();
   struct Watch {
      const char *path;   // relative to the root; null: the host's root
      bool subtree;
      Member member;              // or
      sigc::signal<void> VM::*signal;
   };
   const Watch watches[] = {
      {"ruk/cfgVersion/", false, &VM::OnPresenceChanged, nullptr},
      {nullptr, false, &VM::OnPresenceChanged, nullptr},
      {"ruk/cfgState/val/name/", false, nullptr, &VM::nameChanged},
      {"ruk/cfgState/val/annotation/", false, nullptr, &VM::annotationChanged},
      {"ruk/cfgState/val/powerType/", true, nullptr, &VM::powerTypeChanged},
      {"ruk/execState/val/", false, &VM::OnExecStateChanged, nullptr},
      {"ruk/cfgState/val/guestOS/", false, nullptr, &VM::guestOSChanged},
      {"guest/caps/openUrl/", false, &VM::UpdateOpenUrlCap, nullptr},
      {"guest/caps/resolutionSet/", false, &VM::UpdateResolutionCap, nullptr},
      {"ruk/guestTools/installState/val/", false, nullptr, &VM::toolsInstallStateChanged},
      {"ruk/cfgState/val/inVMTeam/", false, nullptr, &VM::inTeamChanged},
      {"ruk/remDev/", true, nullptr, &VM::removableDevicesChanged},
      {"ruk/cfgState/val/dev/", true, &VM::UpdateDiskFlags, nullptr},
      {"ruk/connections/", true, nullptr, &VM::connectionsChanged},
      {"ruk/localDuzOwner/", false, nullptr, &VM::connectionsChanged},
      {"ruk/usbDev/", true, nullptr, &VM::usbDevicesChanged},
      {"duz/present/", false, &VM::UpdateDuzPresence, nullptr},
      {"ruk/execState/new/", false, &VM::UpdateOpStates, nullptr},
      {"ruk/chkptState/new/", false, nullptr, &VM::stateChanged},
      {"ruk/cfgState/new/", false, nullptr, &VM::stateChanged},
      {"ruk/cfgState/val/", true, nullptr, &VM::stateChanged},
      {"ruk/upgradeJob/", false, nullptr, &VM::stateChanged},
      {"status/", false, nullptr, &VM::stateChanged},
      {"ruk/cfgVersion/", false, &VM::OnCfgVersionChanged, nullptr},
   };
   for (const Watch &w : watches) {
      sigc::slot<void> slot = w.member != nullptr
                                 ? sigc::slot<void>(sigc::mem_fun(*this, w.member))
                                 : sigc::slot<void>(sigc::mem_fun(this->*(w.signal),
                                                                  &sigc::signal<void>::emit));
      const std::string path = w.path != nullptr ? w.path : host->GetVmdbPath();
      try {
         ctx->RegisterCallback(path, slot, w.subtree);
      } catch (const vmdb::Error &e) {
         Log("VM: cannot watch %s of %s: %s\n", path.c_str(), vmdbPath.c_str(), e.what());
         throw;
      }
      slot();
      /* Connections the views' own slots must come after. */
      if (w.member == &VM::UpdateDiskFlags) {
         removableDevicesChanged.connect(sigc::mem_fun(*this, &VM::UpdateDiskFlags));
      } else if (w.member == &VM::UpdateOpStates) {
         execStateChanged.connect(sigc::mem_fun(*this, &VM::UpdateOpStates));
      } else if (w.path != nullptr && std::string(w.path) == "status/") {
         inTeamChanged.connect(sigc::mem_fun(stateChanged, &sigc::signal<void>::emit));
      }
   }
}

VM::~VM()
{
   destroyed.emit();
   destroyed.clear();
   delete movie;   // a capture still held ends with its machine object
   movie = nullptr;
   delete snapshotTree;
   snapshotTree = nullptr;
}

bool
VM::IsValid()
{
   return ctx && !cfgPath.empty();
}

int
VM::EndEdit()
{
   CUI_ASSERT(kUnit, editCount > 0);
   return --editCount;
}

std::string
VM::GetVmdbPath()
{
   CUI_ASSERT(kUnit, IsValid());
   return vmdbPath;
}

std::string
VM::GetCfgPath()
{
   CUI_ASSERT(kUnit, IsValid());
   return cfgPath;
}

std::string
VM::GetCfgBaseName()
{
   CUI_ASSERT(kUnit, IsValid());
   return GetBaseName(cfgPath, true);
}

vmdbLayout::rpc::Cmd
VM::NewCmd(const std::string &op)
{
   return host->NewCmdAt(vmdbPath + "cmd/##/", op);
}

Host *
VM::GetHost()
{
   CUI_ASSERT(kUnit, IsValid());
   return host;
}

SnapshotTree *
VM::GetSnapshotTree()
{
   CUI_ASSERT(kUnit, IsValid());
   return snapshotTree;
}

void
VM::SetDlgMgr(DlgMgr *mgr)
{
   CUI_ASSERT(kUnit, mgr != nullptr);
   dlgMgr = mgr;
   vmMsgMgr.SetDlgMgr(mgr);
   duzMsgMgr.SetDlgMgr(mgr);
}

bool
VM::IsTemplate()
{
   return ctx["ruk/cfgState/val/opt/templateVM/"];
}

bool
VM::IsReadOnly()
{
   return ctx["ruk/readOnlyCfg/"];
}

bool
VM::IsClone()
{
   try {
      return static_cast<bool>(ctx["snapshot/cloneOf/#"].Children());
   } catch (const vmdb::Error &) {
      return false;
   }
}

std::string
VM::GetLogFileName()
{
   return ctx["ruk/logFilename/"];
}

void
VM::Destroy()
{
   delete this;
}

/*
 * Whether the machine and its host are still there.  A check that fails
 * counts as gone: the model must not go on serving a tree that may have
 * been withdrawn under it.
 */
bool
VM::IsPresent()
{
   try {
      return ctx->IsSet("ruk/cfgVersion/") && ctx->IsSet(host->GetVmdbPath());
   } catch (const vmdb::Error &e) {
      Log("VM: presence of %s unknown, taken as gone: %s\n", vmdbPath.c_str(), e.what());
      return false;
   }
}

void
VM::OnPresenceChanged()
{
   if (IsPresent()) {
      return;
   }
   if (constructing) {
      throw vmdb::Error(VMDB_E_FAIL, GetLocalizedMsg(kNotRegistered));
   }
   delete this;   // nothing of the object may be touched after this
}

void
VM::OnCfgVersionChanged()
{
   if (!ctx->IsSet("ruk/cfgVersion/")) {
      return;
   }
   int version = ctx["ruk/cfgVersion/"];
   if (hwVersion == -1 || version != hwVersion) {
      hwVersion = version;
      hwVersionChanged.emit();
      cfgVersionChanged.emit();
   }
}

/* -------------------------------------------------------------------------
 * The tracked confirmation.
 */

void
VM::TrackedConfirm::Hold(Confirm *c)
{
   Reset();
   confirm = c;
   if (c != nullptr) {
      connection = c->destroyedSignal.connect(sigc::mem_fun(*this, &TrackedConfirm::Reset));
   }
}

void
VM::TrackedConfirm::Reset()
{
   confirm = nullptr;
   if (connection.connected()) {
      connection.disconnect();
   }
}

void
VM::TrackedConfirm::DeleteDialog()
{
   if (confirm != nullptr) {
      confirm->DeleteDialog();
   }
}

} // namespace cui
