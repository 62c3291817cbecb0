/*
 * vmBackgroundJobMgr.cpp --
 *
 *    Following a machine's background jobs.
 */

#include "cui/vmBackgroundJobMgr.h"

#include <sigc++/functors/mem_fun.h>

#include "runtimeHooks.h"
#include "vmdbxx/childIter.h"

namespace cui {

// Condenses a machine's background jobs into one mean progress and one joined text. The
// constructor sets the context's path, subscribes, then runs the handler once itself. Each run of
// the handler rescans the jobs from scratch, so no per-job state is kept, and it stores both
// results before emitting, so a listener that calls the getters reads the new values.
static const char kJobs[] = "ruk/backgroundJob/";

VMBackgroundJobMgr::VMBackgroundJobMgr(const std::string &vmdbPath,
                                       vmdb::Ref<vmdb::Context> ctx)
   : mCtx(ctx),
     mProgress(-1)
{
   mCtx->SetCurrentPath(vmdbPath);
   mCtx[kJobs].RegisterCallback(sigc::mem_fun(*this, &VMBackgroundJobMgr::OnJobsChanged), true);
   OnJobsChanged();
}

VMBackgroundJobMgr::~VMBackgroundJobMgr() = default;

void
VMBackgroundJobMgr::OnJobsChanged()
{
   int64_t sum = 0;
   int count = 0;
   std::string text;
   try {
      for (vmdb::ChildIter it = mCtx[std::string(kJobs) + "#/"].Children(); it; ++it) {
         int progress = mCtx[*it + "progress/"];
         if (progress < 0) {
            continue;   // not reporting
         }
         sum += progress;
         count++;
         if (!text.empty()) {
            text += "\n";
         }
         text += (std::string)mCtx[*it + "text/"];
      }
   } catch (const Error &e) {
      /* A machine going away takes its jobs along: keep what was shown
       * until the next change says more. */
      Log("VMBackgroundJobMgr: the jobs could not be read: %s\n", e.what());
      return;
   }
   // Jobs at 10, 25 and -1 give a sum of 35 over a count of 2, hence 17. Testing count avoids
   // dividing by zero when no job reports.
   const int progress = count > 0 ? (int)(sum / count) : -1;
   if (progress == mProgress && text == mText) {
      return;
   }
   mProgress = progress;
   mText = text;
   changed.emit();
}

} // namespace cui
