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
   bool GetSnapshotLazySave();
   bool GetSnapshotLazyRestore();
   void SetSnapshotLazySaveRestore(bool lazySave, bool lazyRestore,
                                   const CompletionSlot &onError, const sigc::slot<void> &onDone);

   /* Either snapshot option changed in the database. */
   sigc::signal<void> changed;

private:
   bool ReadFlag(const char *node);

   vmdb::Ref<vmdb::Context> context;
   Host *host;
};

} // namespace cui
