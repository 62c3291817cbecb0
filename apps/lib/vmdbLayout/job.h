/*
 * job.h --
 *
 *    vmdbLayout::rpc::JobImpl carries one job of a machine's process: a new
 *    element <job> of a job array ("ruk/upgradeJob/#/"), inputs written at
 *    once under <job>"in/", started by committing <job>"run/" = true, then
 *    followed through <job>"status/" ("progress", "done", "canceled", or
 *    "error" with "text"); outputs under <job>"out/".
 *
 *    A started job emits done or error, then completedSignal once, and its
 *    element is unset.  The request manager holds it from Run to
 *    completion.  vmdbLayout::rpc::Job is the caller's handle.
 */
#pragma once

#include <string>

#include <sigc++/signal.h>

#include "vmdbLayout/ioHandle.h"
#include "vmdbxx/context.h"
#include "vmdbxx/error.h"
#include "vmdbxx/object.h"
#include "vmdbxx/ref.h"

namespace vmdbLayout {
namespace rpc {

class Job;

class JobImpl : public vmdb::Object, public IoSides
{
public:
   JobImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath);
   ~JobImpl() override;

   void Run();
   bool CanCancel();
   void Cancel();

   const std::string &GetPath() const { return path; }

   sigc::signal<void, Job, int> progressSignal;
   sigc::signal<void, Job> doneSignal;
   sigc::signal<void, const vmdb::Error &> errorSignal;

private:
   void Completed();
   void OnVmdbStatus();
   void Fail(const vmdb::Error &error);

   std::string path;

public:
   /* For the request manager. */
   sigc::signal<void, Job> startedSignal;
   sigc::signal<void, Job> completedSignal;
};

class Job : public IoHandle<JobImpl>
{
public:
   using IoHandle<JobImpl>::IoHandle;
};

} // namespace rpc
} // namespace vmdbLayout
