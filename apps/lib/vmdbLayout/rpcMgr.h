/*
 * rpcMgr.h --
 *
 *    vmdbLayout::rpc::Mgr: the factory and keeper of every command, request
 *    and job that the console has in flight; one per process.  It makes
 *    them on a child of the context it is given, and from the moment one is
 *    started (Invoke, Submit, Run) until it completes it holds a reference,
 *    so callers may drop their handles at once and learn the outcome only
 *    through the signals they connected.  An operation that is created but
 *    never started is never listed.  At destruction the operations still in
 *    flight are counted in the log and released without completing.
 */
#pragma once

#include <list>
#include <string>

#include <sigc++/trackable.h>

#include "vmdbLayout/cmd.h"
#include "vmdbLayout/job.h"
#include "vmdbLayout/req.h"
#include "vmdbxx/context.h"

namespace vmdbLayout {
namespace rpc {

class Mgr : public sigc::trackable
{
public:
   explicit Mgr(const vmdb::Ref<vmdb::Context> &ctx);
   virtual ~Mgr();

   Mgr(const Mgr &) = delete;
   Mgr &operator=(const Mgr &) = delete;

   /* A command on the array "…/cmd/##/" running `op`. */
   Cmd NewCmd(const std::string &path, const std::string &op);
   /* A request on the array "…/req/#/". */
   Req NewReq(const std::string &path);
   /* A mount request on a connection's "…/mountState/req/#/". */
   Req NewDbReq(const std::string &path);
   /* A job on the array "…Job/#/". */
   Job NewJob(const std::string &path);

   /* The commands started and not yet completed. */
   size_t GetPendingCmdCount() const { return cmds.size(); }

private:
   typedef std::list<Cmd> CmdList;
   typedef std::list<Req> ReqList;
   typedef std::list<Job> JobList;

   void OnCmdInvoked(Cmd cmd);
   void OnCmdCompleted(Cmd cmd, CmdList::iterator pos);
   void OnReqSubmitted(Req req);
   void OnReqCompleted(Req req, ReqList::iterator pos);
   void OnJobStarted(Job job);
   void OnJobCompleted(Job job, JobList::iterator pos);
   Req Track(ReqImpl *impl);

   vmdb::Ref<vmdb::Context> ctx;
   CmdList cmds;
   ReqList reqs;
   JobList jobs;
};

} // namespace rpc
} // namespace vmdbLayout
