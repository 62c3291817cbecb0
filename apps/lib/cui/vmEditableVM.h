/*
 * vmEditableVM.h --
 *
 *    cui::VMEditableVM: the editable configuration of a machine open in
 *    the console.  It loads the machine's configuration state with its
 *    generation number, tells whether that state has moved on since, and
 *    commits the copy with the machine command "setCfgState", which
 *    carries the generation it was loaded at: the host refuses a change
 *    made against an older state (-20), so another client's change is
 *    never overwritten.
 *
 *    A copy that was never loaded has no generation to send (the host
 *    reads a missing check as "change whatever stands"): its commit is
 *    refused with -20 before anything is built.  A generation that cannot
 *    be read makes the copy stale.
 */
#pragma once

#include "cui/vmEditableVMDB.h"

namespace cui {

class VM;

class VMEditableVM : public VMEditableVMDB
{
public:
   /* `vm` must outlive the copy; nothing is loaded yet. */
   explicit VMEditableVM(VM *vm);
   ~VMEditableVM() override;

   /* The base's loader, then the generation number; failures leave. */
   void Load() override;
   /* One "setCfgState" command with the copy as it stands now. */
   void Commit(const CompletionSlot &onAbort, const sigc::slot<void> &onDone) override;
   bool IsStale() override;

   /* -1 until the first load. */
   vmdb::int64 GetGenerationNo() const { return generationNo; }

private:
   vmdb::int64 generationNo = -1;
};

} // namespace cui
