/*
 * vmEditableCreate.h --
 *
 *    cui::VMEditableCreate: the configuration of a machine that does not
 *    exist yet.  Nothing is read: it starts from the editable
 *    configuration's defaults, counts as powered off once loaded (so its
 *    devices may be removed), is never stale, and is committed by asking
 *    the host to write the machine's file with "createVMCfg", the guest OS
 *    always included.
 */
#pragma once

#include "cui/vmEditableVMDB.h"

namespace cui {

class VMEditableCreate : public VMEditableVMDB
{
public:
   /* `host` is not owned. */
   explicit VMEditableCreate(Host *host);
   ~VMEditableCreate() override;

   /* Powered off; reads nothing and emits nothing. */
   void Load() override;
   /* One "createVMCfg" command: "file/" is the configuration path exactly
    * as it stands, the values below "cfgVal/". */
   void Commit(const CompletionSlot &onAbort, const sigc::slot<void> &onDone) override;
   bool IsStale() override { return false; }
   /* Always with "guestOS/". */
   void WriteConfig(vmdb::Ref<vmdb::Context> ctx, const std::string &prefix) override;
};

} // namespace cui
