/*
 * vmRemovable.cpp --
 *
 *    cui::VM over the devices its running process publishes: USB devices
 *    ("ruk/usbDev/#/") and removable devices ("ruk/remDev/#/"), listed and
 *    toggled by requests on their "connectState/", a client CD-ROM drive
 *    lent to the machine through the host's remote-device service, and
 *    LAN-segment adapters put back on bridged networking.
 *
 *    The console never writes a device's state: it asks with a request and
 *    the process publishes the outcome.  Words the process publishes that
 *    the model does not know are logged and skipped.
 */

#include "cui/vm.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/dlgMgr.h"
#include "cui/slotCall.h"
#include "cui/vmDeviceRemovable.h"
#include "cui/vmEditableVM.h"
#include "runtimeHooks.h"
#include "vmclient.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/cnx.h"
#include "vmdbLayout/req.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kConnected[] = "connected";
const char kDisconnected[] = "disconnected";
const char kCfg[] = "ruk/cfgState/val/";
/* The first virtual USB port, asked for when connecting. */
const unsigned int kFirstUsbPort = 1;
/* Client drive access types of the remote-device service. */
enum ClientDriveType { DriveCooked = 0, DriveRaw = 2, DriveRawExclusive = 3 };
const char kDeviceDir[] = "/dev/";

/*
 * A drive name comes from the machine's configuration, which the host
 * serves: only a block device below "/dev" of this machine is opened,
 * whatever links lead there, never a file the name happens to reach.
 */
bool
IsLocalBlockDevice(const std::string &name, std::string *why)
{
   if (name.compare(0, sizeof kDeviceDir - 1, kDeviceDir) != 0) {
      *why = "\"" + name + "\" is not a device of this machine";
      return false;
   }
   char *real = realpath(name.c_str(), nullptr);
   std::string resolved = real != nullptr ? real : "";
   free(real);
   struct stat st;
   if (resolved.compare(0, sizeof kDeviceDir - 1, kDeviceDir) != 0 ||
       stat(resolved.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      *why = "\"" + name + "\" is not a CD-ROM drive of this machine";
      return false;
   }
   return true;
}

} // namespace

std::vector<VM::USBDeviceInfo>
VM::GetUSBDevices(unsigned int *connected)
{
   *connected = 0;
   std::vector<USBDeviceInfo> list;
   for (vmdb::ChildIter it = ctx["ruk/usbDev/#"].Children(); it; ++it) {
      const std::string el = *it;
      if (!(bool)ctx[el + "present/"]) {
         continue;
      }
      USBDeviceInfo info;
      info.path = ctx->GetAbsPath(el);
      info.name = static_cast<std::string>(ctx[el + "name/"]);
      info.port = 0;
      std::string state = ctx[el + "connectState/val/"];
      if (state == kConnected) {
         int port = ctx[el + "connectState/val/connected/port/"];
         if (port <= 0) {
            Log("VM: USB device %s connected at port %d; left out\n", info.path.c_str(), port);
            continue;
         }
         info.port = (unsigned int)port;
         (*connected)++;
      } else if (state != kDisconnected) {
         Log("VM: USB device %s in state \"%s\"; left out\n", info.path.c_str(), state.c_str());
         continue;
      }
      list.push_back(info);
   }
   return list;
}

void
VM::ToggleUSBDevice(const std::string &path)
{
   CUI_ASSERT(CUI_UNIT("vmRemovable"), !path.empty() && path[0] == '/');
   bool connecting = true;
   try {
      vmdbLayout::rpc::Req req = GetRpcMgr()->NewReq(path + "connectState/req/#/");
      connecting = ctx[path + "connectState/val/"] == kDisconnected;
      req["val/"] = connecting ? kConnected : kDisconnected;
      if (connecting) {
         req["val/connected/port/"] = (int)kFirstUsbPort;
      }
      req->errorSignal.connect(
         MakeErrorSlot(sigc::mem_fun(*this, &VM::OnToggleUSBDeviceDone)));
      req->Submit();
   } catch (const vmdb::Error &e) {
      ShowError(Format(connecting ? "Error connecting USB device: %s."
                                  : "Error disconnecting USB device: %s.",
                       e.what()));
   }
}

void
VM::OnToggleUSBDeviceDone(bool cancelled, const Error &error)
{
   if (!cancelled) {
      ShowError(Format(GetLocalizedMsg("@&!*@*@(msg.cui.VM.toggleUSBDevError)Error toggling USB "
                                       "device: %s.")
                          .c_str(),
                       error.what()));
   }
}

void
VM::GetRemovableDevices(
   const sigc::slot<void, const std::vector<vmdevice::RemovableDevice *> &> &onList)
{
   /* The device objects belong to a configuration loaded for this one
    * call: the pointers live only while the slot runs. */
   VMEditableVM cfg(this);
   cfg.Load();
   std::vector<vmdevice::RemovableDevice *> list;
   for (vmdb::ChildIter it = ctx["ruk/remDev/#"].Children(); it; ++it) {
      const std::string key = ctx[*it + "key/"];
      auto *device = dynamic_cast<vmdevice::RemovableDevice *>(cfg.FindDevice(key));
      if (device == nullptr) {
         /* The process lists what it runs; the configuration may since
          * have lost the device, or never have made it removable. */
         continue;
      }
      device->SetConnected(ctx[*it + "connectState/val/"] == kConnected);
      list.push_back(device);
   }
   CallSlot(onList, list);
}

std::string
VM::FindDevice(const char *array, const std::string &key)
{
   for (vmdb::ChildIter it = ctx[std::string(array) + "#"].Children(); it; ++it) {
      if (ctx[*it + "key/"] == key) {
         return ctx->GetAbsPath(*it);
      }
   }
   return std::string();
}

std::string
VM::FindRemovableDevice(const std::string &key)
{
   return FindDevice("ruk/remDev/", key);
}

std::string
VM::FindConfiguredDevice(const std::string &key)
{
   return FindDevice("ruk/cfgState/val/dev/", key);
}

void
VM::ToggleRemovableDevice(const std::string &key)
{
   bool connecting = true;
   try {
      std::string el = FindRemovableDevice(key);
      if (el.empty()) {
         /* The list the view showed is older than the process's. */
         Log("VM: no run-time device \"%s\" to toggle\n", key.c_str());
         throw vmdb::Error(VMDB_E_NOT_FOUND, "The machine lists no such device");
      }
      vmdbLayout::rpc::Req req = GetRpcMgr()->NewReq(el + "connectState/req/#/");
      connecting = ctx[el + "connectState/val/"] == kDisconnected;
      req["val/"] = connecting ? kConnected : kDisconnected;
      if (connecting) {
         req->doneSignal.connect(
            sigc::bind(sigc::mem_fun(*this, &VM::ConnectClientDevice), key));
      }
      req->errorSignal.connect(
         MakeErrorSlot(sigc::mem_fun(*this, &VM::OnToggleRemovableDeviceDone)));
      req->Submit();
   } catch (const vmdb::Error &e) {
      const char *fmt =
         connecting ? "@&!*@*@(msg.cui.VM.connectRemDevError)Failure connecting removable "
                      "device %s: %s."
                    : "@&!*@*@(msg.cui.VM.disconnectRemDevError)Failure disconnecting "
                      "removable device %s: %s.";
      ShowError(Format(GetLocalizedMsg(fmt).c_str(), key.c_str(), e.what()));
   }
}

void
VM::OnToggleRemovableDeviceDone(bool cancelled, const Error &error)
{
   if (!cancelled) {
      ShowError(Format(GetLocalizedMsg("@&!*@*@(msg.cui.VM.toggleRemDevError)Error toggling "
                                       "removable device: %s.")
                          .c_str(),
                       error.what()));
   }
}

void
VM::ConnectClientDevice(const std::string &key)
{
   try {
      std::string el = FindConfiguredDevice(key);
      if (el.empty()) {
         throw vmdb::Error(VMDB_E_NOT_FOUND, "The machine has no such device configured");
      }
      std::string cls = ctx[el + "class/"];
      if (cls == "nic") {
         /* A team member's adapter is joined to its team's segments by the
          * team; no team of this console holds members. */
         return;
      }
      if (cls != "ideDev" && cls != "scsiDev") {
         return;
      }
      const std::string k = el + "class/" + cls + "/";
      if (ctx[k + "subclass/"] != "cdrom" || ctx[k + "subclass/cdrom/hostif/"] != "device") {
         return;
      }
      const std::string drive = k + "subclass/cdrom/hostif/device/";
      if (!(bool)ctx[drive + "clientDevice/"]) {
         return;   // a host drive needs nothing from the console
      }
      std::string name = ctx[drive + "hostdev/"];
      std::string why;
      if (!IsLocalBlockDevice(name, &why)) {
         throw vmdb::Error(VMDB_E_INVALID_ARG, why);
      }
      int type = DriveCooked;
      if ((bool)ctx[drive + "raw/"]) {
         type = (bool)ctx[drive + "exclusive/"] ? DriveRawExclusive : DriveRaw;
      }
      const std::string desc = Format("type=%d; path=%s", type, name.c_str());
      /* The only trace of which drive of this machine a host was given. */
      Log("VM: lending %s as \"%s\"\n", key.c_str(), desc.c_str());
      const vmdbLayout::Cnx *cnx = host->GetConnection();
      const bool remote = cnx != nullptr && cnx->IsRemote();
      char *errorText = nullptr;
      VmdbResult res = VMClient_ConnectRemoteDevice(
         remote ? cnx->GetHost().c_str() : nullptr, remote ? (int)cnx->GetPort() : 0,
         cfgPath.c_str(), remote ? cnx->GetUser().c_str() : nullptr,
         remote ? cnx->GetPassword().c_str() : nullptr, vmdbPath.c_str(), key.c_str(),
         desc.c_str(), &errorText);
      std::string text = errorText != nullptr ? errorText : "";
      free(errorText);
      /* The client's texts are sentences; the message adds its own stop. */
      if (!text.empty() && text.back() == '.') {
         text.pop_back();
      }
      if (res < 0) {
         throw vmdb::Error(res, text);
      }
   } catch (const vmdb::Error &e) {
      OnToggleRemovableDeviceDone(false, e);
   }
}

void
VM::ResetLanSegmentAdapters(std::vector<std::string> &keep, const CompletionSlot &onError,
                            const sigc::slot<void> &onDone)
{
   /* A team's segments would be added to an empty list here; no team of
    * this console holds members. */
   try {
      vmdbLayout::rpc::Cmd cmd = GetRpcMgr()->NewCmd(vmdbPath + "cmd/##/", "setCfgState");
      cmd.In("val/generationNo/") = ctx[std::string(kCfg) + "generationNo/"];
      for (const std::string &k : GetDevicesOfKind(DevNic)) {
         if (ctx[kCfg + k + "hostif/"] != "pvn") {
            continue;
         }
         std::string id = ctx[kCfg + k + "hostif/pvn/pvnID/"];
         bool kept = false;
         for (const std::string &s : keep) {
            kept = kept || s == id;
         }
         if (kept) {
            continue;
         }
         /* The device element: the kind path without "class/<kind>/". */
         std::string d = k.substr(0, k.rfind("class/"));
         cmd.In("val/" + d + "class/") = "nic";
         cmd.In("val/" + k + "hostif/") = "bridged";
         cmd.In("val/" + d + "media/") = "removable";
         cmd.In("val/" + d + "media/removable/startConnected/") = false;
      }
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

} // namespace cui
