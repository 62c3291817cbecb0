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
#include "cui/stateReq.h"
#include "log.h"
#include "vmdbLayout/rpcMgr.h"

namespace cui {

namespace {

// The "val/" paths below are relative to this node. Context reads and writes add it through
// State(), while the requests are opened on it and take the "val/" paths bare. The
// "/user/prefState/" paths are absolute and go to the context unprefixed.
const char kSettingsState[] = "settingsState/";
const char kDefaultVMPath[] = "val/defaultVMPath/";
const char kAutoStart[] = "val/autoStartEnabled/";
const char kLazySave[] = "val/ruk/snapshot/lazySave/";
const char kLazyRestore[] = "val/ruk/snapshot/lazyRestore/";
const char kAllVMLimit[] = "val/allVMMemoryLimit/";
const char kAllVMLimitSize[] = "val/allVMMemoryLimit/sizeMb/";
const char kMinVmMemPct[] = "val/minVmMemPct/";
const char kUseDefault[] = "useDefault";
const char kSizeMb[] = "sizeMb";
const char kDesktopChoice[] = "/user/prefState/val/vaze/defaultVMPath/";
const char kDesktopDefault[] = "/user/prefState/val/vaze/defaultVMPath/default/";
const char kDesktopPath[] = "/user/prefState/val/vaze/defaultVMPath/path/";
const char kChoiceDefault[] = "default";
const char kChoicePath[] = "path";

/* A settings node relative to the host, whose path always exists: an older
 * host has no "settingsState/" to stand in. */
std::string
State(const char *node)
{
   return std::string(kSettingsState) + node;
}

} // namespace

// Moves the context to the host's own path first, because every State() path is relative and
// resolves against it.
HostSettings::HostSettings(Host *hostIn)
   : context(NewVmdbCtx()),
     host(hostIn)
{
   context->SetCurrentPath(host->GetVmdbPath());
   for (const char *node : {kLazySave, kLazyRestore}) {
      // The try sits inside the loop so that a failure on one snapshot node still lets the other
      // be followed.
      try {
         context->RegisterCallback(State(node), [this] { changed.emit(); }, false);
      } catch (const vmdb::Error &e) {
         /* An older host publishes no snapshot options: nothing to follow. */
         Log("HostSettings: cannot follow %s%s%s: %s\n", host->GetVmdbPath().c_str(),
             kSettingsState, node, e.what());
      }
   }
}

HostSettings::~HostSettings() = default;

// An unreadable node and a stored false give the same answer; only the log tells them apart.
bool
HostSettings::ReadFlag(const char *node)
{
   try {
      // The conversion to bool stays inside the try, so a value that fails while being read also
      // ends as false.
      return bool(context[State(node)]);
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
      // Outside product mode the choice node decides: "default" picks the default path and any
      // other value the user's path. That string is returned even when empty; only a failed read
      // falls through to the root.
      if (!GetPrefs()->GetProductMode()) {
         return std::string(context[kDesktopChoice]) == kChoiceDefault
                   ? std::string(context[kDesktopDefault])
                   : std::string(context[kDesktopPath]);
      }
      std::string folder = context[State(kDefaultVMPath)];
      if (!folder.empty()) {
         return folder;
      }
   } catch (const vmdb::Error &e) {
      Log("HostSettings: no default folder on %s (%s); using the root\n",
          host->GetVmdbPath().c_str(), e.what());
   }
   // Reached in two cases: an empty folder in product mode, or a database error in either mode.
   return host->GetRootPath();
}

void
HostSettings::SetDefaultVMPath(const std::string &folder)
{
   if (GetPrefs()->GetProductMode()) {
      // Unlike the getters, these writes catch nothing, so a database error reaches the caller.
      context[State(kDefaultVMPath)] = folder;
   } else if (folder == kChoiceDefault) {
      // In desktop mode the word "default" is a choice and not a folder. The user's earlier path
      // stays stored, merely unselected.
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

void
HostSettings::GetMemoryLimits(int *hostMemMb, int *allVMMb, int *minPct, int *hostLimitMb,
                              int *vmLimitMb)
{
   int minMb, maxMb, defaultMb, hostLimit, vmLimit;
   // One call fetches all five values; defaultMb is kept as the fallback for the reserved memory,
   // and the last two are copied out below.
   host->GetMemoryLimits(&minMb, &maxMb, &defaultMb, &hostLimit, &vmLimit);
   if (hostMemMb != nullptr) {
      *hostMemMb = host->GetMemorySizeMb();
   }
   if (allVMMb != nullptr) {
      *allVMMb = defaultMb;
      // The default is already in place, so a choice other than "sizeMb" and a failed read both
      // leave it standing.
      try {
         if (std::string(context[State(kAllVMLimit)]) == kSizeMb) {
            *allVMMb = context[State(kAllVMLimitSize)];
         }
      } catch (const vmdb::Error &e) {
         Log("HostSettings: no reserved memory on %s (%s); using the host's default %d MB\n",
             host->GetVmdbPath().c_str(), e.what(), defaultMb);
      }
   }
   if (minPct != nullptr) {
      try {
         *minPct = context[State(kMinVmMemPct)];
      } catch (const vmdb::Error &e) {
         Log("HostSettings: no minimum memory share on %s (%s); using 0\n",
             host->GetVmdbPath().c_str(), e.what());
         *minPct = 0;
      }
   }
   if (hostLimitMb != nullptr) {
      *hostLimitMb = hostLimit;
   }
   if (vmLimitMb != nullptr) {
      *vmLimitMb = vmLimit;
   }
}

void
HostSettings::SetMemoryLimits(int allVMMb, int minPct, const CompletionSlot &onError,
                              const sigc::slot<void> &onDone)
{
   int minMb, maxMb, defaultMb, hostLimit, vmLimit;
   host->GetMemoryLimits(&minMb, &maxMb, &defaultMb, &hostLimit, &vmLimit);
   vmdbLayout::rpc::Req req = NewStateReq(host->GetVmdbPath() + kSettingsState);
   // With a host default of 4096, asking for 4096 sends only "useDefault", while 2048 sends
   // "sizeMb" and the size 2048. A size sent as the default reads back later as whatever the
   // host's default is by then.
   if (allVMMb == defaultMb) {
      req[kAllVMLimit] = kUseDefault;
   } else {
      req[kAllVMLimit] = kSizeMb;
      req[kAllVMLimitSize] = allVMMb;
   }
   req[kMinVmMemPct] = minPct;
   // The bound slot keeps copies of the arguments. A retry runs the whole method again, so the
   // host's default is fetched anew and the choice between "useDefault" and "sizeMb" is made
   // afresh.
   Submit(req, onError, onDone,
          sigc::bind(sigc::mem_fun(*this, &HostSettings::SetMemoryLimits), allVMMb, minPct,
                     onError, onDone));
}

void
HostSettings::Submit(vmdbLayout::rpc::Req req, const CompletionSlot &onError,
                     const sigc::slot<void> &onDone, const sigc::slot<void> &reissue)
{
   // All three signals are connected before Submit, so an outcome reported during that call still
   // finds its listener.
   req->errorSignal.connect(MakeErrorSlot(onError));
   req->doneSignal.connect(onDone);
   /* Stale data: build the request again from the caller's values. */
   req->retrySignal.connect(reissue);
   req->Submit();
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
   // Both options travel in one request, so a single done or error answers for the pair.
   vmdbLayout::rpc::Req req = NewStateReq(host->GetVmdbPath() + kSettingsState);
   req[kLazySave] = lazySave;
   req[kLazyRestore] = lazyRestore;
   Submit(req, onError, onDone,
          sigc::bind(sigc::mem_fun(*this, &HostSettings::SetSnapshotLazySaveRestore), lazySave,
                     lazyRestore, onError, onDone));
}

} // namespace cui
