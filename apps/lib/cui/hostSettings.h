/*
 * hostSettings.h --
 *
 *    The settings that apply to a whole host, published under the host's
 *    "settingsState/": committed values under "val/", changes asked for
 *    through request elements under "req/#/".  A request that meets stale
 *    data is built again from the caller's values.
 *
 *    A host without the settings nodes (an older host) answers defaults
 *    with a log line: views never see an exception from a getter.
 */
#pragma once

#include <string>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "vmdbLayout/req.h"
#include "vmdbxx/context.h"

namespace cui {

class Host;

class HostSettings : public sigc::trackable
{
public:
   explicit HostSettings(Host *host);
   ~HostSettings();

   HostSettings(const HostSettings &) = delete;
   HostSettings &operator=(const HostSettings &) = delete;

   /* Console mode: the host's folder ("" means the host's root); desktop
    * mode: the user's choice in the preferences. */
   std::string GetDefaultVMPath();
   /* Written at once, without a request. */
   void SetDefaultVMPath(const std::string &folder);
   bool GetAutoStartEnabled();
   /* Each output may be null: host memory, memory reserved for all
    * running machines, minimum share in per cent, the host's limit, the
    * per-machine limit (MB unless said otherwise). */
   void GetMemoryLimits(int *hostMemMb, int *allVMMb, int *minPct, int *hostLimitMb,
                        int *vmLimitMb);
   /* The host's default size is asked for as "useDefault". */
   void SetMemoryLimits(int allVMMb, int minPct, const CompletionSlot &onError,
                        const sigc::slot<void> &onDone);
   bool GetSnapshotLazySave();
   bool GetSnapshotLazyRestore();
   void SetSnapshotLazySaveRestore(bool lazySave, bool lazyRestore,
                                   const CompletionSlot &onError, const sigc::slot<void> &onDone);

   /* Either snapshot option changed in the database. */
   sigc::signal<void> changed;

private:
   bool ReadFlag(const char *node);
   void Submit(vmdbLayout::rpc::Req req, const CompletionSlot &onError,
               const sigc::slot<void> &onDone, const sigc::slot<void> &reissue);

   vmdb::Ref<vmdb::Context> context;
   Host *host;
};

} // namespace cui
