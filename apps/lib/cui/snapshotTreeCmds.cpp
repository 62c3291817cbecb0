/*
 * snapshotTreeCmds.cpp --
 *
 *    cui::SnapshotTree's three snapshot commands on the machine's
 *    "cmd/##/": take ("createSnapshot" with the name and description),
 *    revert ("revertToSnapshot" with the UID) and delete
 *    ("removeSnapshot" with the list of UIDs and the children flag), with
 *    their confirmations and log lines.  The tree itself is read again
 *    when the host services publish it after the command.
 */

#include "cui/snapshotTree.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>
#include <sigc++/functors/ptr_fun.h>

#include "cui/confirm.h"
#include "cui/slotCall.h"
#include "cui/vm.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/error.h"

#include <vmdb.h>
#include <vmdbCnx.h>

namespace cui {

namespace {

/* Logs a failure that was not a cancellation, then tells the caller. */
void
ReportOpFailure(bool cancelled, const Error &error, const char *label,
                const CompletionSlot &onError)
{
   if (!cancelled) {
      Log("SnapshotTree: %s failed: %s\n", label, error.what());
   }
   CallSlot(onError, cancelled, error);
}

CompletionSlot
MakeOpSlot(const char *label, const CompletionSlot &onError)
{
   return sigc::bind(sigc::ptr_fun(&ReportOpFailure), label, onError);
}

/*
 * Whether the peer that serves the commands of `machine` speaks a protocol
 * older than the input `name` of its command `op` (a peer older than the
 * snapshot tree, which it does not publish either).  The input would be written here all
 * the same, but a change sent to that peer leaves it out without a word,
 * and the command would run as if it had not been given.  A machine the
 * local database serves has no peer.
 */
bool
IsOlderPeer(VmdbDb *db, const std::string &machine, const char *op, const char *name)
{
   const std::string input = machine + "cmd/##/op/" + op + "/in/" + name;
   uint32_t major, minor;
   if (Vmdb_GetPeerVersion(db, input.c_str(), &major, &minor) != VMDB_S_OK) {
      return false;
   }
   VmdbSchemaInfo info;
   if (Vmdb_GetSchema(db, input.c_str(), &info) != VMDB_S_OK) {
      return true;   // not even declared: the peer cannot know it
   }
   const bool newer = info.versionMajor > major ||
                      (info.versionMajor == major && info.versionMinor > minor);
   VmdbDb_FreeSchemaInfo(db, &info);
   return newer;
}

const char kRestore[] = "Restore";
const char kDelete[] = "Delete";
const char kTake[] = "Take";

} // namespace

vmdbLayout::rpc::Cmd
SnapshotTree::NewCmd(const char *op, const char *label, const CompletionSlot &onError,
                     const ProgressSlot &onProgress)
{
   vmdbLayout::rpc::Cmd cmd = vm->NewCmd(op);
   cmd->errorSignal.connect(MakeErrorSlot(MakeOpSlot(label, onError)));
   cmd->progressSignal.connect(sigc::hide<0>(onProgress));
   return cmd;
}

void
SnapshotTree::BeginTake(const CompletionSlot &, const sigc::slot<void> &onContinue)
{
   CallSlot(onContinue);
}

void
SnapshotTree::TakeSnapshot(const std::string &name, const std::string &description,
                           const CompletionSlot &onError, const TakeDoneSlot &onDone,
                           const ProgressSlot &onProgress)
{
   try {
      const int state = vm->GetExecState();
      Log("SnapshotTree: Taking %s snapshot\n",
          state == VM::PoweredOn    ? "powered-on"
          : state == VM::PoweredOff ? "powered-off"
          : state == VM::Suspended  ? "suspended"
                                    : "power-state-unknown");
      vmdbLayout::rpc::Cmd cmd = NewCmd("createSnapshot", kTake, onError, onProgress);
      /* An older peer names the snapshot itself. */
      if (!IsOlderPeer(Vmdb_GetDb(ctx->GetVmdbCtx()), vm->GetVmdbPath(), "createSnapshot",
                       "displayName/")) {
         cmd.In("displayName/") = name;
         cmd.In("description/") = description;
      }
      /* The new snapshot's UID reaches the caller through the tree. */
      cmd->doneSignal.connect([onDone](vmdbLayout::rpc::Cmd) { CallSlot(onDone, 0); });
      cmd->Invoke();
   } catch (const Error &e) {
      ReportOpFailure(false, e, kTake, onError);
   }
}

void
SnapshotTree::RevertToSnapshot(int uid, bool, bool confirm, const CompletionSlot &onError,
                               const sigc::slot<void> &onDone, const ProgressSlot &onProgress)
{
   sigc::slot<void> step = sigc::bind(sigc::mem_fun(*this, &SnapshotTree::RevertStep), uid,
                                      onError, onDone, onProgress);
   if (!confirm) {
      step();
      return;
   }
   Confirm *c = new Confirm("vaze.restoreSnapshot", vm->GetDlgMgr(),
                            GetLocalizedMsg("@&!*@*@(msg.snapshotRevertOld)By reverting to this "
                                            "snapshot, the current state will be lost.\nDo you "
                                            "want to continue?"),
                            YesNoChoices, 0);
   c->secondChoiceSignal.connect(MakeCancelSlot(onError));
   c->firstChoiceSignal.connect(step);
   try {
      c->Run();
   } catch (const vmdb::Error &e) {
      c->DecRef();
      ReportOpFailure(false, e, kRestore, onError);
   }
}

void
SnapshotTree::RevertStep(int uid, const CompletionSlot &onError, const sigc::slot<void> &onDone,
                         const ProgressSlot &onProgress)
{
   const int target = uid != 0 ? uid : CurrentUID();
   Log("SnapshotTree: Restoring snapshot %d\n", target);
   Warning("Reverting to snapshot...\n");
   try {
      const bool older = IsOlderPeer(Vmdb_GetDb(ctx->GetVmdbCtx()), vm->GetVmdbPath(),
                                     "revertToSnapshot", "snapshotUID/");
      if (older) {
         /* An older peer reverts to its current snapshot only, the one
          * the bare command names: anything else would lose the machine's
          * state to the wrong snapshot. */
         if (uid != 0 && uid != CurrentUID()) {
            throw Error("This host can revert only to the current snapshot.");
         }
      } else if (target == 0) {
         throw Error("There is no snapshot to revert to.");
      }
      vmdbLayout::rpc::Cmd cmd = NewCmd("revertToSnapshot", kRestore, onError, onProgress);
      if (!older) {
         cmd.In("snapshotUID/") = target;
      }
      cmd->doneSignal.connect([onDone](vmdbLayout::rpc::Cmd) {
         Warning("Done restoring!\n");
         CallSlot(onDone);
      });
      cmd->Invoke();
   } catch (const Error &e) {
      ReportOpFailure(false, e, kRestore, onError);
   }
}

void
SnapshotTree::DeleteSnapshots(const std::vector<Snapshot *> &records, bool withChildren, bool,
                              const CompletionSlot &onError, const sigc::slot<void> &onDone,
                              const ProgressSlot &onProgress)
{
   std::vector<int> uids;
   for (Snapshot *r : records) {
      if (r != nullptr && r->IsValid()) {
         uids.push_back(r->GetUID());
      }
   }
   if (uids.empty() && CurrentUID() != 0) {
      uids.push_back(CurrentUID());
   }
   /* An older peer publishes no tree: the bare command deletes its
    * current snapshot. */
   if (uids.empty() && !IsOlderPeer(Vmdb_GetDb(ctx->GetVmdbCtx()), vm->GetVmdbPath(),
                                    "removeSnapshot", "list/")) {
      ReportOpFailure(false, Error("There is no snapshot to delete."), kDelete, onError);
      return;
   }
   Confirm *c = new Confirm("vaze.deleteSnapshot", vm->GetDlgMgr(),
                            "Are you sure you want to delete your snapshot?",
                            MakeChoiceList("Delete", "Cancel"), 0);
   c->secondChoiceSignal.connect(MakeCancelSlot(onError));
   c->firstChoiceSignal.connect(sigc::bind(sigc::mem_fun(*this, &SnapshotTree::DeleteStep), uids,
                                           withChildren, onError, onDone, onProgress));
   try {
      c->Run();
   } catch (const vmdb::Error &e) {
      c->DecRef();
      ReportOpFailure(false, e, kDelete, onError);
   }
}

void
SnapshotTree::DeleteSnapshot(Snapshot *record, bool withChildren, bool second,
                             const CompletionSlot &onError, const sigc::slot<void> &onDone,
                             const ProgressSlot &onProgress)
{
   DeleteSnapshots({record}, withChildren, second, onError, onDone, onProgress);
}

void
SnapshotTree::DeleteSnapshotByUID(int uid, bool withChildren, bool second,
                                  const CompletionSlot &onError, const sigc::slot<void> &onDone,
                                  const ProgressSlot &onProgress)
{
   Snapshot *record = FindSnapshot(uid);
   if (record == nullptr) {
      ReportOpFailure(false, Error(GetLocalizedMsg(
                                "@&!*@*@(msg.cui.VM.error.snapshotNotFound)Snapshot not found. "
                                "The selected snapshot may have been deleted by another user.")),
                      kDelete, onError);
      return;
   }
   DeleteSnapshot(record, withChildren, second, onError, onDone, onProgress);
}

void
SnapshotTree::DeleteStep(const std::vector<int> &uids, bool withChildren,
                         const CompletionSlot &onError, const sigc::slot<void> &onDone,
                         const ProgressSlot &onProgress)
{
   try {
      const bool older = IsOlderPeer(Vmdb_GetDb(ctx->GetVmdbCtx()), vm->GetVmdbPath(),
                                     "removeSnapshot", "list/");
      if (older && (withChildren || uids.size() > 1 ||
                    (uids.size() == 1 && uids[0] != CurrentUID()))) {
         /* An older peer deletes its current snapshot alone. */
         throw Error("This host can delete only the current snapshot.");
      }
      vmdbLayout::rpc::Cmd cmd = NewCmd("removeSnapshot", kDelete, onError, onProgress);
      Log("SnapshotTree: Deleting snapshots");
      if (!older) {
         for (int uid : uids) {
            std::string elem = cmd.In("list/#/").NewArrayIndex();
            cmd.In(elem + "snapshotUID/") = uid;
         }
         cmd.In("removeChildren/") = withChildren;
      }
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->Invoke();
   } catch (const Error &e) {
      ReportOpFailure(false, e, kDelete, onError);
   }
}

void
SnapshotTree::ReplaceSnapshot(const CompletionSlot &, const sigc::slot<void> &)
{
}

void
SnapshotTree::Fork(int, const CompletionSlot &, const sigc::slot<void> &,
                   const sigc::slot<void> &)
{
}

void
SnapshotTree::GoToSnapshot(int, const CompletionSlot &, const sigc::slot<void> &)
{
}

void
SnapshotTree::GetScreenshot(int, const sigc::slot<void, const std::string &> &,
                            const CompletionSlot &)
{
}

} // namespace cui
