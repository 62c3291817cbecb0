/*
 * hostSettings.cpp --
 *
 *    Host-wide settings: the default folder, autostart and the snapshot
 *    options.
 */

#include "cui/hostSettings.h"

#include <sigc++/adaptors/bind.h>

#include "cui/host.h"
#include "cui/prefs.h"
#include "log.h"
#include "vmdbLayout/rpcMgr.h"

namespace cui {

namespace {

const char kSettingsState[] = "settingsState/";
const char kDefaultVMPath[] = "val/defaultVMPath/";
const char kAutoStart[] = "val/autoStartEnabled/";
const char kLazySave[] = "val/ruk/snapshot/lazySave/";
const char kLazyRestore[] = "val/ruk/snapshot/lazyRestore/";
const char kDesktopChoice[] = "/user/prefState/val/vaze/defaultVMPath/";
const char kDesktopDefault[] = "/user/prefState/val/vaze/defaultVMPath/default/";
const char kDesktopPath[] = "/user/prefState/val/vaze/defaultVMPath/path/";
const char kChoiceDefault[] = "default";
const char kChoicePath[] = "path";

} // namespace

HostSettings::HostSettings(Host *hostIn)
   : context(NewVmdbCtx()),
     host(hostIn)
{
   context->SetCurrentPath(host->GetVmdbPath() + kSettingsState);
   for (const char *node : {kLazySave, kLazyRestore}) {
      try {
         context->RegisterCallback(node, [this] { changed.emit(); }, false);
      } catch (const vmdb::Error &e) {
         /* An older host publishes no snapshot options: nothing to follow. */
         Log("HostSettings: cannot follow %s%s%s: %s\n", host->GetVmdbPath().c_str(),
             kSettingsState, node, e.what());
      }
   }
}

HostSettings::~HostSettings() = default;

bool
HostSettings::ReadFlag(const char *node)
{
   try {
      return bool(context[node]);
   } catch (const vmdb::Error &e) {
      Log("HostSettings: %s%s%s unreadable (%s); using false\n", host->GetVmdbPath().c_str(),
          kSettingsState, node, e.what());
      return false;
   }
}

std::string
HostSettings::GetDefaultVMPath()
{
   try {
      if (!GetPrefs()->GetProductMode()) {
         return std::string(context[kDesktopChoice]) == kChoiceDefault
                   ? std::string(context[kDesktopDefault])
                   : std::string(context[kDesktopPath]);
      }
      std::string folder = context[kDefaultVMPath];
      if (!folder.empty()) {
         return folder;
      }
   } catch (const vmdb::Error &e) {
      Log("HostSettings: no default folder on %s (%s); using the root\n",
          host->GetVmdbPath().c_str(), e.what());
   }
   return host->GetRootPath();
}

void
HostSettings::SetDefaultVMPath(const std::string &folder)
{
   if (GetPrefs()->GetProductMode()) {
      context[kDefaultVMPath] = folder;
   } else if (folder == kChoiceDefault) {
      context[kDesktopChoice] = kChoiceDefault;
   } else {
      context[kDesktopChoice] = kChoicePath;
      context[kDesktopPath] = folder;
   }
}

bool
HostSettings::GetAutoStartEnabled()
{
   return ReadFlag(kAutoStart);
}

bool
HostSettings::GetSnapshotLazySave()
{
   return ReadFlag(kLazySave);
}

bool
HostSettings::GetSnapshotLazyRestore()
{
   return ReadFlag(kLazyRestore);
}

void
HostSettings::SetSnapshotLazySaveRestore(bool lazySave, bool lazyRestore,
                                         const CompletionSlot &onError,
                                         const sigc::slot<void> &onDone)
{
   vmdbLayout::rpc::Req req =
      GetRpcMgr()->NewReq(context->GetCurrentPath() + "req/#/");
   req[kLazySave] = lazySave;
   req[kLazyRestore] = lazyRestore;
   req->errorSignal.connect(MakeErrorSlot(onError));
   req->doneSignal.connect(onDone);
   req->retrySignal.connect(sigc::bind(sigc::mem_fun(*this,
                                                     &HostSettings::SetSnapshotLazySaveRestore),
                                       lazySave, lazyRestore, onError, onDone));
   req->Submit();
}

} // namespace cui
