/*
 * progressPage.cpp --
 *
 *    Stages of a long operation on a wizard page.
 */

#include "cui/wizard/progressPage.h"

#include "cui/cuiAssert.h"
#include "cui/error.h"

namespace cui {
namespace wizard {

namespace {

// Moves a running mark along a list of stages and switches the page's three flags with it. Start
// resets the stages, while Advance and Fail act on the current one, so Start has to run first.
const char kUnit[] = CUI_UNIT("wizard/progressPage");

} // namespace

ProgressPage::ProgressPage() = default;

ProgressPage::~ProgressPage() = default;

void
ProgressPage::SetStages(const std::vector<std::string> &list)
{
   CUI_ASSERT(kUnit, !list.empty());
   stages = list;
   stageCount = (uint32_t)list.size();
}

void
ProgressPage::Start()
{
   started.emit();
   CUI_ASSERT(kUnit, stageCount != 0);
   Page::OnEnter();
   for (uint32_t i = 0; i < stageCount; i++) {
      SetStageState(i, StagePending, "");
   }
   SetStageState(0, StageRunning, "");
   currentStage = 0;
   SetCanGoBack(false);
   SetComplete(false);
   SetCanCancel(false);
}

void
ProgressPage::Advance()
{
   CUI_ASSERT(kUnit, currentStage < stageCount);
   SetStageState(currentStage, StageDone, "");
   currentStage++;
   // With three stages, the third Advance makes currentStage 3 and ends the run; a fourth would
   // stop at the assertion above.
   if (currentStage == stageCount) {
      SetCanGoBack(true);
      SetComplete(true);
      SetCanCancel(true);
      finished.emit();
   } else {
      SetStageState(currentStage, StageRunning, "");
   }
}

void
ProgressPage::Fail(bool, const Error &error)
{
   // currentStage stays on the failed stage, and the page stays incomplete until Start begins the
   // list again.
   SetStageState(currentStage, StageFailed, error.what());
   SetCanGoBack(true);
   SetCanCancel(true);
}

const std::string &
ProgressPage::GetStage(uint32_t index) const
{
   CUI_ASSERT(kUnit, index < stageCount);
   return stages[index];
}

} // namespace wizard
} // namespace cui
