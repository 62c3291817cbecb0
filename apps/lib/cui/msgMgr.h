/*
 * msgMgr.h --
 *
 *    cui::MsgMgr watches one message subtree of a machine ("msg/" or
 *    "duz/msg/" under its root) and shows every event as a dialog of its
 *    dialog manager (cui::Msg).  Events present at Start are shown in
 *    order, later ones as their "type/" is set.  A message that cannot be
 *    set up (a peer's event the model does not know, a database failure)
 *    is logged and freed; the console goes on.
 */
#pragma once

#include <string>

#include <sigc++/trackable.h>

#include "vmdbxx/context.h"

namespace cui {

class DlgMgr;

class MsgMgr : public sigc::trackable
{
public:
   /* `path`, the message subtree, is absolute and ends with "/". */
   MsgMgr(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path, DlgMgr *dlgMgr);
   MsgMgr(const MsgMgr &) = delete;
   MsgMgr &operator=(const MsgMgr &) = delete;

   /* For messages created afterwards; null throws cui::NullPointerError. */
   void SetDlgMgr(DlgMgr *dlgMgr);
   void Start();
   /* Creates, titles and posts the message of one event. */
   void AddMsg(const std::string &eventPath);

   /* "/vm/#k/" of a path under a machine, else "". */
   static std::string GetVMRoot(const std::string &path);

private:
   void OnEvent(const VmdbTuple &changes);

   vmdb::Ref<vmdb::Context> mCtx;
   DlgMgr *mDlgMgr;
};

} // namespace cui
