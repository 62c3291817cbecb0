/*
 * req.h --
 *
 *    vmdbLayout::rpc::ReqImpl carries one request to change a state node:
 *    a new element <req> of the node's "req/#/" array becomes the current
 *    path of the request's context, the caller's wanted values go under it
 *    in one transaction, and Submit posts it by writing <req>'s absolute
 *    path into the node's "new" (relative to <req>: "../../new/") in the
 *    same commit.  The serving side reports in "status/" ("progress",
 *    "done", "canceled", or "error" with "text") and unsets "new".
 *
 *    A node has one "new".  A request that finds it taken (or whose commit
 *    meets stale data) drops its contents and, when a slot is connected to
 *    retrySignal, waits for "new" to be free, emits retrySignal and ends
 *    without done or error: the caller builds the request again.  Without a
 *    retry slot a busy "new" makes Submit throw vmdb::Error -20.
 *
 *    Every submitted request emits completedSignal once, last; its element
 *    is then unset.  vmdbLayout::rpc::Req is the caller's handle.
 */
#pragma once

#include <string>

#include <sigc++/signal.h>

#include "vmdbxx/context.h"
#include "vmdbxx/error.h"
#include "vmdbxx/object.h"
#include "vmdbxx/ref.h"

namespace vmdbLayout {
namespace rpc {

class Req;

class ReqImpl : public vmdb::Object
{
public:
   /* Throws vmdb::Error when a database call fails; a relative array
    * path stops the program. */
   ReqImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath);
   ~ReqImpl() override;

   /* A node relative to the request element. */
   vmdb::ProxyContext operator[](const std::string &name);

   /* Starts the element's "val/" as a copy of the state's committed
    * `valPath` (absolute), so that a change edits the current values. */
   void CopyValues(const std::string &valPath);

   void Submit();
   virtual bool CanCancel();
   virtual void Cancel();

   /* The absolute path of the request element. */
   std::string GetPath();

   sigc::signal<void, Req, int> progressSignal;
   sigc::signal<void> doneSignal;
   sigc::signal<void, const vmdb::Error &> errorSignal;
   sigc::signal<void> retrySignal;

protected:
   virtual void OnVmdbStatus();
   void Completed();
   void Fail(const vmdb::Error &error);

   vmdb::Ref<vmdb::Context> ctx;

private:
   bool CheckNewBusy();
   void ScheduleRetry();
   void OnNewChanged();

public:
   /* For the request manager. */
   sigc::signal<void, Req> submittedSignal;
   sigc::signal<void, Req> completedSignal;
};

class Req : public vmdb::Ref<ReqImpl>
{
public:
   Req() = default;
   /* A new handle to an existing request: adds a reference. */
   explicit Req(ReqImpl *impl);

   vmdb::ProxyContext operator[](const std::string &name) const;
   vmdb::ProxyContext operator[](const char *name) const;
};

} // namespace rpc
} // namespace vmdbLayout
