/*
 * localHost.cpp --
 *
 *    cui::LocalHost: the mode name, the opened-object records in the
 *    user's preferences and the help addresses.
 */

#include "cui/localHost.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/stateReq.h"
#include "cui/vm.h"
#include "runtimeHooks.h"
#include "vmdbLayout/req.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

// Turns the opening and closing of machines and teams into edits of records in the user's
// preference state. The public open and close calls funnel into OpenRecord and CloseRecord, which
// look the record up through the context and then post a request by way of AddOpenedObj or
// SetPresent. Each request carries a retry slot that re-enters OpenRecord or CloseRecord, so a
// retry repeats the lookup and decides anew. Errors from the lookup and from the request end in
// the same two Done handlers. The help lookup shares nothing with this but the context.
const std::string kPrefState = "/user/prefState/";
const char kTypeVM[] = "vm";
const char kTypeTeam[] = "team";

} // namespace

LocalHost::LocalHost(vmdbLayout::Cnx *cnx, const vmdb::Ref<vmdb::Context> &ctx,
                     const std::string &path)
   : Host(cnx, ctx, path)
{
}

LocalHost::~LocalHost() = default;

// The name is also a segment of the record list's path, so changing one of these strings makes the
// records already kept under it unreachable.
std::string
LocalHost::GetModeName()
{
   switch (GetProductType()) {
   case PRODUCT_ATELIER:
      return "atelier";
   case PRODUCT_MARLO:
      return "client";
   default:
      return "console";
   }
}

std::string
LocalHost::OpenedObjList()
{
   // In client mode this gives "/user/prefState/val/vaze/client/openedObj/". The callers append
   // "#" or cut the prefix, so the closing slash must stay.
   return kPrefState + "val/vaze/" + GetModeName() + "/openedObj/";
}

std::string
LocalHost::FindRecord(const std::string &type, const std::string &keyNode,
                      const std::string &key)
{
   // Returns the first match, whether or not it is present, so that OpenRecord can revive a closed
   // record instead of adding a second one.
   for (vmdb::ChildIter it = ctx[OpenedObjList() + "#"].Children(); it; ++it) {
      std::string record = ctx->GetAbsPath(*it);
      // Node names are appended directly to the record's path, here and in SetPresent, so it has
      // to end with a slash.
      if (record.back() != '/') {
         record += '/';
      }
      if (ctx[record + "type/"] == type && ctx[record + keyNode] == key) {
         return record;
      }
   }
   return std::string();
}

std::string
LocalHost::FindOpenedVM(const std::string &vmdbPath)
{
   return FindRecord(kTypeVM, "path/", vmdbPath);
}

/* A team is known by its file alone: it has no database path. */
std::string
LocalHost::FindOpenedTeam(const std::string &cfgPath)
{
   return FindRecord(kTypeTeam, "file/", cfgPath);
}

void
LocalHost::OpenVM(VM *vm, DlgMgr *dlgMgr)
{
   OpenRecord(kTypeVM, vm->GetVmdbPath(), vm->GetCfgPath(), vm->GetHost()->GetVmdbPath(),
              dlgMgr);
}

void
LocalHost::CloseVM(VM *vm, DlgMgr *dlgMgr)
{
   CloseRecord(kTypeVM, vm->GetVmdbPath(), dlgMgr);
}

void
LocalHost::OpenTeam(const std::string &cfgPath, Host *teamHost, DlgMgr *dlgMgr)
{
   OpenRecord(kTypeTeam, "", cfgPath, teamHost->GetVmdbPath(), dlgMgr);
}

void
LocalHost::CloseTeam(const std::string &cfgPath, DlgMgr *dlgMgr)
{
   CloseRecord(kTypeTeam, cfgPath, dlgMgr);
}

/* The record of an object: a machine by its database path, a team by its
 * file. */
std::string
LocalHost::FindObject(const std::string &type, const std::string &key)
{
   return type == kTypeTeam ? FindOpenedTeam(key) : FindOpenedVM(key);
}

/*
 * A record that says closed is set present again: otherwise an object
 * closed once would never be reopened at a later start, however often it
 * was opened since.
 */
void
LocalHost::OpenRecord(const std::string &type, const std::string &path, const std::string &file,
                      const std::string &dest, DlgMgr *dlgMgr)
{
   // The slot keeps its own copies of the strings, so it can run after this call has returned.
   sigc::slot<void> retry = sigc::bind(sigc::mem_fun(*this, &LocalHost::OpenRecord), type, path,
                                       file, dest, dlgMgr);
   try {
      std::string record = FindObject(type, type == kTypeTeam ? file : path);
      // Three cases: no record adds one, a closed record is set present, and one already present
      // posts nothing, so opening an object twice leaves a single record.
      if (record.empty()) {
         AddOpenedObj(type, path, file, dest, dlgMgr, retry);
      } else if (!(bool)ctx[record + "present/"]) {
         SetPresent(record, true, dlgMgr, retry);
      }
   } catch (const Error &e) {
      OnOpenDone(false, e, dlgMgr);
   }
}

void
LocalHost::CloseRecord(const std::string &type, const std::string &key, DlgMgr *dlgMgr)
{
   try {
      std::string record = FindObject(type, key);
      // An object without a record has nothing to clear, so closing it posts no request.
      if (!record.empty()) {
         SetPresent(record, false, dlgMgr,
                    sigc::bind(sigc::mem_fun(*this, &LocalHost::CloseRecord), type, key,
                               dlgMgr));
      }
   } catch (const Error &e) {
      OnCloseDone(false, e, dlgMgr);
   }
}

void
LocalHost::AddOpenedObj(const std::string &type, const std::string &path,
                        const std::string &file, const std::string &dest, DlgMgr *dlgMgr,
                        const sigc::slot<void> &retry)
{
   vmdbLayout::rpc::Req req = NewStateReq(kPrefState);
   // The request is rooted at kPrefState and takes paths relative to it:
   // "/user/prefState/val/vaze/console/openedObj/" becomes "val/vaze/console/openedObj/".
   const std::string list = OpenedObjList().substr(kPrefState.size());
   std::string element = req[list + "#"].NewArrayIndex();
   if (element.back() != '/') {
      element += '/';
   }
   req[element + "present/"] = true;
   req[element + "type/"] = type;
   req[element + "dest/"] = dest;
   req[element + "file/"] = file;
   req[element + "path/"] = path;
   // The handlers are connected before Submit so that no outcome can arrive ahead of them.
   req->errorSignal.connect(MakeErrorSlot(
      sigc::bind(sigc::mem_fun(*this, &LocalHost::OnOpenDone), dlgMgr)));
   req->retrySignal.connect(retry);
   req->Submit();
}

void
LocalHost::SetPresent(const std::string &record, bool present, DlgMgr *dlgMgr,
                      const sigc::slot<void> &retry)
{
   vmdbLayout::rpc::Req req = NewStateReq(kPrefState);
   // The cut relies on the record being an absolute path below kPrefState, as FindRecord returns
   // it.
   req[record.substr(kPrefState.size()) + "present/"] = present;
   req->errorSignal.connect(MakeErrorSlot(sigc::bind(
      sigc::mem_fun(*this, present ? &LocalHost::OnOpenDone : &LocalHost::OnCloseDone), dlgMgr)));
   req->retrySignal.connect(retry);
   req->Submit();
}

/* No message exists for the bookkeeping's failures: they are logged. */
void
LocalHost::OnOpenDone(bool cancelled, const Error &error, DlgMgr *)
{
   Log("LocalHost: opened-object record not written%s: %s\n", cancelled ? " (cancelled)" : "",
       error.what());
}

void
LocalHost::OnCloseDone(bool cancelled, const Error &error, DlgMgr *)
{
   Log("LocalHost: closed-object record not written%s: %s\n", cancelled ? " (cancelled)" : "",
       error.what());
}

std::string
LocalHost::GetHelpUrl(const std::string &key)
{
   if (!key.empty()) {
      for (vmdb::ChildIter it = ctx["setup/help/url/#"].Children(); it; ++it) {
         if (ctx[*it + "name/"] == key) {
            return ctx[*it + "address/"];
         }
      }
   }
   // An empty key skips the search and ends here too.
   Log("LocalHost: no help address for \"%s\"\n", key.c_str());
   return std::string();
}

} // namespace cui
