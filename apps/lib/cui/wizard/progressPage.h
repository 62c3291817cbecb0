/*
 * progressPage.h --
 *
 *    cui::wizard::ProgressPage: a page that walks through a fixed list of
 *    stages while a long operation runs.  Entering it starts at the first
 *    stage with Back, Next/Finish and Cancel held; the last Advance frees
 *    them; a failure marks the running stage and frees Back and Cancel but
 *    never completes the page.  The view shows each stage's state.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cui/wizard/page.h"

namespace cui {

class Error;

namespace wizard {

class ProgressPage : public virtual Page
{
public:
   enum StageState { StagePending = 0, StageRunning = 1, StageDone = 2, StageFailed = 3 };

   ProgressPage();
   ~ProgressPage() override;

   /* Not empty. */
   virtual void SetStages(const std::vector<std::string> &list);
   /* The page's entry: `started` first (listeners set the stages there). */
   virtual void Start();
   void OnEnter() override { Start(); }
   virtual void SetStageState(uint32_t index, StageState state, const std::string &text) = 0;

   void Advance();
   /* `cancelled` is not consulted: a cancelled operation failed too. */
   void Fail(bool cancelled, const Error &error);
   const std::string &GetStage(uint32_t index) const;
   uint32_t GetCurrentStage() const { return currentStage; }
   uint32_t GetStageCount() const { return stageCount; }

   sigc::signal<void> finished;
   sigc::signal<void> started;

private:
   std::vector<std::string> stages;
   uint32_t currentStage = 0;
   uint32_t stageCount = 0;
};

} // namespace wizard
} // namespace cui
