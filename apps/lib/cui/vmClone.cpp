/*
 * vmClone.cpp --
 *
 *    cui::VM's clone: the machine's files are checked first (a missing one
 *    is located by the user), then the host clones through "snapshotClone"
 *    from a snapshot or from the current state.  The host refuses a linked
 *    clone of the current state, since a linked clone must stand on
 *    something that no longer changes: such a clone first takes a snapshot
 *    ("createSnapshot") and is made from it.  A failure at any step ends the
 *    clone at the completion slot and leaves the source machine as it was
 *    (a snapshot already taken stays, as any other).
 */

#include "cui/vm.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/slotCall.h"
#include "cui/snapshotTree.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("vmClone");
const char kClonePrompt[] =
   "@&!*@*@(msg.cui.VM.missingFile.clonePrompt)This file is required to clone this virtual "
   "machine.  If this file was moved, please provide its new location.";
const char kNoSnapshotUid[] =
   "@&!*@*@(msg.cui.VM.clone.noSnapshotUid)The snapshot to clone from was not reported by "
   "the host.";

} // namespace

void
VM::Clone(unsigned int uid, int type, const std::string &name, const std::string &cfgPath,
          const CompletionSlot &onCompletion, const sigc::slot<void> &onDone,
          const sigc::slot<void> &onSnapshotTaken)
{
   sigc::slot<void> next = sigc::bind(sigc::mem_fun(*this, &VM::DoClone), uid, type, name,
                                      cfgPath, onCompletion, onDone, onSnapshotTaken);
   CheckMissingFiles(GetLocalizedMsg(kClonePrompt), false, onCompletion, next);
}

void
VM::DoClone(unsigned int uid, int type, const std::string &name, const std::string &cfgPath,
            const CompletionSlot &onCompletion, const sigc::slot<void> &onDone,
            const sigc::slot<void> &onSnapshotTaken)
{
   if (uid != 0 || type != Linked) {
      SendSnapshotClone(uid, type, name, cfgPath, onCompletion, onDone);
      return;
   }
   try {
      const std::string snapshotName = snapshotTree->NewSnapshotName();
      Log("VM: taking snapshot \"%s\" of %s for a linked clone of its current state\n",
          snapshotName.c_str(), vmdbPath.c_str());
      vmdbLayout::rpc::Cmd cmd = NewCmd("createSnapshot");
      cmd.In("displayName/") = snapshotName;
      cmd->doneSignal.connect(sigc::bind(sigc::mem_fun(*this, &VM::OnCloneSnapshotTaken), type,
                                         name, cfgPath, onCompletion, onDone,
                                         onSnapshotTaken));
      cmd->errorSignal.connect(MakeErrorSlot(onCompletion));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onCompletion, false, static_cast<const Error &>(e));
   }
}

void
VM::OnCloneSnapshotTaken(vmdbLayout::rpc::Cmd cmd, int type, const std::string &name,
                         const std::string &cfgPath, const CompletionSlot &onCompletion,
                         const sigc::slot<void> &onDone,
                         const sigc::slot<void> &onSnapshotTaken)
{
   unsigned int uid = 0;
   try {
      uid = cmd.Out("snapshotUID/");
   } catch (const vmdb::Error &e) {
      Log("VM: snapshot for the clone of %s without a UID: %s\n", vmdbPath.c_str(), e.what());
   }
   if (uid == 0) {
      /* Cloning "0" now would clone the current state, which was refused. */
      CallSlot(onCompletion, false, Error(GetLocalizedMsg(kNoSnapshotUid)));
      return;
   }
   CallSlot(onSnapshotTaken);
   SendSnapshotClone(uid, type, name, cfgPath, onCompletion, onDone);
}

void
VM::SendSnapshotClone(unsigned int uid, int type, const std::string &name,
                      const std::string &cfgPath, const CompletionSlot &onCompletion,
                      const sigc::slot<void> &onDone)
{
   try {
      vmdbLayout::rpc::Cmd cmd = NewCmd("snapshotClone");
      cmd.In("snapshotUID/") = (int)uid;
      cmd.In("newCfgFilename/") = cfgPath;
      cmd.In("newDisplayname/") = name;
      cmd.In("linked/") = type == Linked;
      cmd.In("createDir/") = true;
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->errorSignal.connect(MakeErrorSlot(onCompletion));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onCompletion, false, static_cast<const Error &>(e));
   }
}

void
VM::CloneAndDeleteSnapshot(unsigned int uid, int type, const std::string &name,
                           const std::string &cfgPath, const CompletionSlot &onCompletion,
                           const sigc::slot<void> &onDone,
                           const sigc::slot<void> &onSnapshotTaken)
{
   CUI_ASSERT(kUnit, uid != 0);
   CallSlot(onSnapshotTaken);
   Clone(uid, type, name, cfgPath,
         sigc::bind(sigc::mem_fun(*this, &VM::OnCloneAndDeleteSnapshotDone), onCompletion, uid),
         sigc::bind(sigc::mem_fun(*this, &VM::OnCloneAndDeleteSnapshotCloned), onDone, uid),
         sigc::slot<void>());
}

/* The snapshot goes whatever the clone's outcome; the caller hears the
 * clone's. */
void
VM::OnCloneAndDeleteSnapshotDone(bool cancelled, const Error &error,
                                 const CompletionSlot &onCompletion, unsigned int uid)
{
   CUI_ASSERT(kUnit, uid != 0);
   snapshotTree->DeleteSnapshotByUID((int)uid, false, false, CompletionSlot(), sigc::slot<void>(),
                                     SnapshotTree::ProgressSlot());
   CallSlot(onCompletion, cancelled, error);
}

void
VM::OnCloneAndDeleteSnapshotCloned(const sigc::slot<void> &onDone, unsigned int uid)
{
   CUI_ASSERT(kUnit, uid != 0);
   snapshotTree->DeleteSnapshotByUID((int)uid, false, false, CompletionSlot(), sigc::slot<void>(),
                                     SnapshotTree::ProgressSlot());
   CallSlot(onDone);
}

} // namespace cui
