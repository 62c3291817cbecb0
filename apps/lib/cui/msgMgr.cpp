/*
 * msgMgr.cpp --
 *
 *    The message events of a machine turned into dialogs.
 */
#include "cui/msgMgr.h"

#include <memory>

#include <sigc++/functors/mem_fun.h>

#include "cui/error.h"
#include "cui/msg.h"
#include "cui/nullPointerError.h"
#include "runtimeHooks.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kVmPrefix[] = "/vm/";
const char kTypeSuffix[] = "type/";

// The caller owns the returned object. A type that matches none of the six words gives null rather
// than an exception, so AddMsg can log and skip it.
Msg *
NewMsg(const std::string &type, const vmdb::Ref<vmdb::Context> &ctx, const std::string &path,
       DlgMgr *dlgMgr)
{
   if (type == "info") {
      return new MsgInfo(ctx, path, dlgMgr);
   } else if (type == "warning") {
      return new MsgWarning(ctx, path, dlgMgr);
   } else if (type == "error") {
      return new MsgError(ctx, path, dlgMgr);
   } else if (type == "hint") {
      return new MsgHint(ctx, path, dlgMgr);
   } else if (type == "hintQuestion") {
      return new MsgSQuestion(ctx, path, dlgMgr);
   } else if (type == "question") {
      return new MsgQuestion(ctx, path, dlgMgr);
   }
   return nullptr;
}

} // namespace

// The path is set on a child context made here, so the caller's own context keeps its current
// path. A path that does not begin with "/" throws before it is set.
MsgMgr::MsgMgr(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path, DlgMgr *dlgMgr)
   : mCtx(ctx->NewChild(9)), mDlgMgr(dlgMgr)
{
   if (path.empty() || path[0] != '/') {
      throw Error("A message subtree must be absolute: " + path);
   }
   mCtx->SetCurrentPath(path);
}

void
MsgMgr::SetDlgMgr(DlgMgr *dlgMgr)
{
   if (!dlgMgr) {
      throw NullPointerError();
   }
   mDlgMgr = dlgMgr;
}

void
MsgMgr::Start()
{
   // The relative path resolves against the subtree set in the constructor, and "#" stands for
   // each event.
   mCtx->RegisterCallback("event/#/type/", sigc::mem_fun(*this, &MsgMgr::OnEvent), false);
   for (vmdb::ChildIter it(mCtx, "event/#/"); it; ++it) {
      AddMsg(mCtx->GetAbsPath(*it));
   }
}

void
MsgMgr::OnEvent(const VmdbTuple &changes)
{
   // sizeof counts the terminating null, so one is taken off: "type/" gives 5.
   const size_t suffix = sizeof kTypeSuffix - 1;
   for (const VmdbTuple *t = &changes; t; t = t->next) {
      if (t->action != VMDB_ACTION_SET || !t->path) {
         continue;
      }
      std::string path = t->path;
      // Cutting the suffix turns "/vm/#3/msg/event/#1/type/" into the event path
      // "/vm/#3/msg/event/#1/". The size test demands at least one character before the suffix, so
      // a bare "type/" is skipped.
      if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kTypeSuffix) == 0) {
         AddMsg(path.substr(0, path.size() - suffix));
      }
   }
}

void
MsgMgr::AddMsg(const std::string &eventPath)
{
   try {
      std::string type = mCtx->Get(eventPath + kTypeSuffix);
      // The unique_ptr frees the message if reading the title below throws; ownership is given up
      // only at the release before Post.
      std::unique_ptr<Msg> msg(NewMsg(type, mCtx, eventPath, mDlgMgr));
      if (!msg) {
         Log("cui::MsgMgr: %s: unknown message type \"%s\" ignored\n", eventPath.c_str(),
             type.c_str());
         return;
      }
      std::string root = GetVMRoot(eventPath);
      if (!root.empty()) {
         msg->SetTitle(mCtx->Get(root + "ruk/cfgState/val/name/"));
      }
      msg.release()->Post();   // owns itself from here, also when it fails
   } catch (const Error &e) {
      Log("cui::MsgMgr: %s: the message cannot be shown: %s\n", eventPath.c_str(), e.what());
   }
}

std::string
MsgMgr::GetVMRoot(const std::string &path)
{
   // For "/vm/#3/msg/" the search starts at position 4, finds the slash at 6 and returns
   // "/vm/#3/". A path without a slash after the machine element gives an empty string, which
   // AddMsg takes as having no title to set.
   const size_t prefix = sizeof kVmPrefix - 1;
   if (path.compare(0, prefix, kVmPrefix) != 0) {
      return "";
   }
   size_t slash = path.find('/', prefix);
   return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

} // namespace cui
