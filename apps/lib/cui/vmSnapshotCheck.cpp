/*
 * vmSnapshotCheck.cpp --
 *
 *    cui::VM's answers before a snapshot is taken or a clone made: yes or
 *    no with a refusal code, and the code's text; and the machine's
 *    reaction to a change of its execution state (pending questions
 *    withdrawn, the views told, the snapshot action at power off
 *    announced).
 */

#include "cui/vm.h"

#include "cui/snapshotTree.h"

namespace cui {

namespace {

/* Texts by VM::SnapshotError, 1 to 15; 0 has none. */
const char *const kSnapshotErrorTexts[] = {
   "",
   "@&!*@*@(msg.cui.VM.error.snapshotsDisabled)Snapshots are disabled.",
   "@&!*@*@(msg.cui.VM.error.snapshotNotFound)Snapshot not found. The selected snapshot may "
   "have been deleted by another user.",
   "@&!*@*@(msg.cui.VM.error.snapshotRawDisk)Snapshots cannot be used with virtual machines "
   "that have raw disks.",
   "@&!*@*@(msg.cui.VM.error.snapshotIndepPower)Snapshots cannot be taken of virtual machines "
   "with independent disks while they are running or suspended.",
   "@&!*@*@(msg.cui.VM.error.snapshotReadOnly)Snapshots cannot be taken of virtual machines "
   "that are read-only.",
   "@&!*@*@(msg.cui.VM.error.snapshotProtected)The snapshot is locked.",
   "@&!*@*@(msg.cui.VM.error.snapshotClustered)Snapshots cannot be taken of virtual machines "
   "with disks shared for clustering.",
   "@&!*@*@(msg.cui.VM.error.cloneSnapshotsDisabled)Snapshots must be enabled to create a "
   "linked clone.",
   "@&!*@*@(msg.cui.VM.error.cloneRawDisk)You cannot make a clone of a virtual machine with a "
   "physical disk.",
   "@&!*@*@(msg.cui.VM.error.cloneLegacy)You cannot make a clone of a legacy virtual machine.",
   "@&!*@*@(msg.cui.VM.error.cloneIndepDisk)You cannot make a linked clone of a virtual "
   "machine or snapshot with an independent disk.",
   "@&!*@*@(msg.cui.VM.error.clonePower)You cannot make a clone of a virtual machine or "
   "snapshot that is powered-on or suspended.",
   "@&!*@*@(msg.cui.VM.error.cloneTemplateYAH)This virtual machine is a template. It can be "
   "cloned only from an existing snapshot.",
   "@&!*@*@(msg.cui.VM.error.cloneTemplateReadOnly)This virtual machine is read-only. You must "
   "set it as a template to create clones from it.",
   "@&!*@*@(msg.cui.VM.error.unknown)Unknown error.",
};

// The checks below end here. A null out is allowed, and a yes stores None, which overwrites any
// older code the caller still holds.
bool
Answer(int code, int *out)
{
   if (out != nullptr) {
      *out = code;
   }
   return code == VM::None;
}

} // namespace

std::string
VM::GetSnapshotErrorText(unsigned int code)
{
   if (code == None) {
      return std::string();
   }
   // Codes at or above Unknown share its text, which keeps the index inside the table. A negative
   // code arrives as a huge unsigned value and is caught by the same test.
   return GetLocalizedMsg(kSnapshotErrorTexts[code < Unknown ? code : Unknown]);
}

// The node needs its trailing slash, as in "hasSuspendedDisk/". An error from the read is not
// caught here, so it passes through CanTakeSnapshot and CanClone to their callers.
bool
VM::ReadCapFlag(const char *node)
{
   return ctx[std::string("ruk/caps/") + node];
}

bool
VM::HasIndependentDisks()
{
   return ReadCapFlag("hasIndependentDisks/");
}

bool
VM::HasSuspendedDisk()
{
   return ReadCapFlag("hasSuspendedDisk/");
}

// The first test that matches sets the code, so the order ranks the reasons: a read-only machine
// with a raw disk reports SnapshotReadOnly, not SnapshotRawDisk.
bool
VM::CanTakeSnapshot(int *reason)
{
   int code = None;
   if (IsReadOnly()) {
      code = SnapshotReadOnly;
   } else if (!snapshotTree->IsEnabled()) {
      code = SnapshotsDisabled;
   } else if (hasRawDisk) {
      code = SnapshotRawDisk;
   } else if (GetExecState() != PoweredOff && HasIndependentDisks()) {
      // Independent disks refuse the snapshot unless the machine is powered off. In that state the
      // && skips reading the capability.
      code = SnapshotIndepPower;
   } else if (snapshotTree->IsLocked()) {
      code = SnapshotProtected;
   } else if (hasSharedDisk) {
      code = SnapshotClustered;
   }
   return Answer(code, reason);
}

bool
VM::CanClone(unsigned int snapshotUid, int cloneType, int *error)
{
   const bool linked = cloneType == Linked;
   // The null test has to come first, because the steps below, CanTakeSnapshot among them, use
   // snapshotTree without testing it.
   if (snapshotTree == nullptr || !snapshotTree->SupportsTree()) {
      return Answer(CloneLegacy, error);
   }
   if (IsReadOnly() && !IsTemplate()) {
      return Answer(CloneTemplateReadOnly, error);
   }
   if (GetExecState() != PoweredOff || IsOpPending(OpBusy)) {
      return Answer(ClonePower, error);
   }
   // A uid of 0 asks for a clone of the machine as it stands. Any other value names a snapshot,
   // and this branch judges it by its own type and disks.
   if (snapshotUid != 0) {
      Snapshot *snapshot = snapshotTree->FindSnapshot((int)snapshotUid);
      if (snapshot == nullptr) {
         return Answer(SnapshotNotFound, error);
      }
      if (snapshot->GetType() != 1) {
         return Answer(ClonePower, error);
      }
      return Answer(linked && snapshot->HasIndependentDisks() ? CloneIndepDisk : None, error);
   }
   int reason = None;
   // A linked clone of the current state must also pass the snapshot test. Its refusal is
   // translated into clone codes, and a reason without a counterpart, such as SnapshotClustered,
   // becomes Unknown.
   if (linked && !CanTakeSnapshot(&reason)) {
      return Answer(reason == SnapshotsDisabled ? CloneSnapshotsDisabled
                    : reason == SnapshotRawDisk ? CloneRawDisk
                                                : Unknown,
                    error);
   }
   // This catches full clones: a linked one with a raw disk was already refused by
   // CanTakeSnapshot.
   if (hasRawDisk) {
      return Answer(CloneRawDisk, error);
   }
   // The machine is powered off by now, so CanTakeSnapshot did not look at independent disks. A
   // linked clone still needs that test.
   return Answer(linked && HasIndependentDisks() ? CloneIndepDisk : None, error);
}

bool
VM::CanTakeSnapshotPoweredOn()
{
   if (IsOpPending(3) || !snapshotTree->SupportsTree() || GetExecState() != PoweredOn) {
      return false;
   }
   return CanTakeSnapshot(nullptr);
}

void
VM::OnExecStateChanged()
{
   // Both questions were asked about the former state, so they go before anyone hears of the new
   // one. The resolution capability is updated ahead of the signal too, so listeners that query it
   // get the current answer.
   powerConfirm.DeleteDialog();
   fullScreenConfirm.DeleteDialog();
   UpdateResolutionCap();
   execStateChanged.emit();
   ExecState state = GetExecState();
   if (state == PoweredOff || state == Suspended) {
      bool enabled = ctx["ruk/snapshot/powerOffActionEnabled/"];
      // With a UI version of 5 or lower the action is announced whatever the flag says.
      if (enabled || host->GetUIVersion() <= 5) {
         snapshotPowerOffAction.emit();
      }
   }
}

} // namespace cui
