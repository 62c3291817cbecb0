/*
 * clone.h --
 *
 *    cui::wizard::Clone: the model of the wizard that clones a machine into
 *    a new one on the same host, linked (sharing the source's disks through
 *    a snapshot) or full, from the machine's current state or from one of
 *    its snapshots.  Name and location are the new-object wizard's; the
 *    finish is the machine object's clone, whose progress the final page
 *    shows stage by stage: Preparing, Snapshotting (a linked clone of the
 *    current state only), Cloning, Done.
 *
 *    Pages, by index: 0 welcome, 1 source, 2 type, 3 name, 4 summary, then
 *    the progress page.  The wizard never leaves the progress page for the
 *    input pages: a clone that failed ends there, with its stage marked.
 */
#pragma once

#include <cstdint>
#include <string>

#include "cui/wizard/new.h"
#include "cui/wizard/progressPage.h"

namespace cui {

class VM;

namespace wizard {

class Clone : public New
{
public:
   enum PageIndex { PageWelcome = 0, PageSource, PageType, PageName, PageSummary, PageCount };

   /* `vm` and `host` are not owned; `source` 0 is the current state, any
    * other value a snapshot's identifier. */
   Clone(VM *vm, Host *host, int32_t source);
   ~Clone() override;

   /* The view makes the input page `index` with its two texts. */
   virtual Page *CreatePage(int index, const std::string &title, const std::string &subtitle) = 0;
   virtual ProgressPage *CreateProgressPage(const std::string &title,
                                            const std::string &subtitle) = 0;
   Page *GetFinalPage() override;
   /* The wizard passes an empty slot: the progress page reports. */
   void Finish(const DoneSlot &done) override;
   void CreatePages() override;

   int32_t GetSource() const { return source; }
   /* Not negative. */
   void SetSource(int32_t value);
   uint32_t GetType() const { return type; }
   /* 0 linked, 1 full. */
   void SetType(uint32_t value);
   VM *GetVM() const { return vm; }
   ProgressPage *GetProgressPage() const { return progressPage; }

private:
   void OnProgressStarted();
   void OnCloneError(bool cancelled, const Error &error);
   void OnCloneDone();
   void OnSnapshotTaken();

   ProgressPage *progressPage = nullptr;
   VM *vm;
   int32_t source;
   uint32_t type = 0;
};

} // namespace wizard
} // namespace cui
