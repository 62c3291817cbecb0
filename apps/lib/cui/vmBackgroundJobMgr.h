/*
 * vmBackgroundJobMgr.h --
 *
 *    cui::VMBackgroundJobMgr: the background jobs that a machine's process
 *    publishes under "ruk/backgroundJob/#/" (each a "progress" percentage,
 *    negative while the job reports none, and a "text"), condensed into one
 *    progress value and one text for a small progress bar:
 *      - progress: the integer mean of the reporting jobs' progress, -1
 *        when no job reports;
 *      - text: the reporting jobs' texts, one a line, in the database's
 *        order of the elements.
 *    `changed` is emitted on the main loop whenever either value changes,
 *    never when a change under the jobs alters neither.
 *
 *    It needs only the machine's root path in the database ("/vm/#<key>/")
 *    and a context of its own; the values are current when the constructor
 *    returns.
 */
#pragma once

#include <string>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "vmdbxx/context.h"

namespace cui {

class VMBackgroundJobMgr : public sigc::trackable
{
public:
   /* `ctx`: the object's own context (its current path is set to the
    * machine's root). */
   explicit VMBackgroundJobMgr(const std::string &vmdbPath,
                               vmdb::Ref<vmdb::Context> ctx = NewVmdbCtx());
   virtual ~VMBackgroundJobMgr();

   VMBackgroundJobMgr(const VMBackgroundJobMgr &) = delete;
   VMBackgroundJobMgr &operator=(const VMBackgroundJobMgr &) = delete;

   sigc::signal<void> changed;

   int GetProgress() const { return mProgress; }
   const std::string &GetText() const { return mText; }

private:
   void OnJobsChanged();

   vmdb::Ref<vmdb::Context> mCtx;
   int mProgress;
   std::string mText;
};

} // namespace cui
