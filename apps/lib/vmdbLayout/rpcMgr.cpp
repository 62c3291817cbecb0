/*
 * rpcMgr.cpp --
 *
 *    The request manager.  Each list entry is a handle; its position is
 *    bound into the slot on the operation's completedSignal, so removal
 *    never searches.  Operations emit completedSignal exactly once, while
 *    holding a reference of their own, so an entry is erased once and the
 *    operation outlives the erasure until its own call returns.
 */

#include "vmdbLayout/rpcMgr.h"

#include <sigc++/adaptors/bind.h>

#include "runtimeHooks.h"
#include "vmdbLayout/dbReq.h"

namespace vmdbLayout {
namespace rpc {

Mgr::Mgr(const vmdb::Ref<vmdb::Context> &parent)
   : ctx(parent->NewChild(9))
{
}

Mgr::~Mgr()
{
   if (!cmds.empty()) {
      Log("vmdbLayout::rpc::Mgr::~Mgr: %u cmds pending.\n", (unsigned)cmds.size());
   }
   if (!reqs.empty()) {
      Log("vmdbLayout::rpc::Mgr::~Mgr: %u reqs pending.\n", (unsigned)reqs.size());
   }
   if (!jobs.empty()) {
      Log("vmdbLayout::rpc::Mgr::~Mgr: %u jobs pending.\n", (unsigned)jobs.size());
   }
   jobs.clear();
   reqs.clear();
   cmds.clear();
   ctx = nullptr;
}

Cmd
Mgr::NewCmd(const std::string &path, const std::string &op)
{
   CmdImpl *impl = new CmdImpl(ctx, path, op);
   Cmd cmd(impl);
   impl->DecRef();   // the handle holds the only reference now
   impl->invokedSignal.connect(sigc::mem_fun(*this, &Mgr::OnCmdInvoked));
   return cmd;
}

Req
Mgr::Track(ReqImpl *impl)
{
   Req req(impl);
   impl->DecRef();
   impl->submittedSignal.connect(sigc::mem_fun(*this, &Mgr::OnReqSubmitted));
   return req;
}

Req
Mgr::NewReq(const std::string &path)
{
   return Track(new ReqImpl(ctx, path));
}

Req
Mgr::NewDbReq(const std::string &path)
{
   return Track(new DbReqImpl(ctx, path));
}

Job
Mgr::NewJob(const std::string &path)
{
   JobImpl *impl = new JobImpl(ctx, path);
   Job job(impl);
   impl->DecRef();
   impl->startedSignal.connect(sigc::mem_fun(*this, &Mgr::OnJobStarted));
   return job;
}

void
Mgr::OnCmdInvoked(Cmd cmd)
{
   CmdList::iterator pos = cmds.insert(cmds.end(), cmd);
   cmd->completedSignal.connect(sigc::bind(sigc::mem_fun(*this, &Mgr::OnCmdCompleted), pos));
}

void
Mgr::OnCmdCompleted(Cmd, CmdList::iterator pos)
{
   cmds.erase(pos);
}

void
Mgr::OnReqSubmitted(Req req)
{
   ReqList::iterator pos = reqs.insert(reqs.end(), req);
   req->completedSignal.connect(sigc::bind(sigc::mem_fun(*this, &Mgr::OnReqCompleted), pos));
}

void
Mgr::OnReqCompleted(Req, ReqList::iterator pos)
{
   reqs.erase(pos);
}

void
Mgr::OnJobStarted(Job job)
{
   JobList::iterator pos = jobs.insert(jobs.end(), job);
   job->completedSignal.connect(sigc::bind(sigc::mem_fun(*this, &Mgr::OnJobCompleted), pos));
}

void
Mgr::OnJobCompleted(Job, JobList::iterator pos)
{
   jobs.erase(pos);
}

} // namespace rpc
} // namespace vmdbLayout
