/*
 * localHost.cpp --
 *
 *    cui::LocalHost: the mode name, the opened-machine records in the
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

const std::string kPrefState = "/user/prefState/";

} // namespace

LocalHost::LocalHost(vmdbLayout::Cnx *cnx, const vmdb::Ref<vmdb::Context> &ctx,
                     const std::string &path)
   : Host(cnx, ctx, path)
{
}

LocalHost::~LocalHost() = default;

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
   return kPrefState + "val/vaze/" + GetModeName() + "/openedObj/";
}

std::string
LocalHost::FindOpenedVM(const std::string &vmdbPath)
{
   for (vmdb::ChildIter it = ctx[OpenedObjList() + "#"].Children(); it; ++it) {
      std::string record = ctx->GetAbsPath(*it);
      if (record.back() != '/') {
         record += '/';
      }
      if (ctx[record + "type/"] == "vm" && ctx[record + "path/"] == vmdbPath) {
         return record;
      }
   }
   return std::string();
}

void
LocalHost::OpenVM(VM *vm, DlgMgr *dlgMgr)
{
   OpenRecord("vm", vm->GetVmdbPath(), vm->GetCfgPath(), vm->GetHost()->GetVmdbPath(), dlgMgr);
}

void
LocalHost::CloseVM(VM *vm, DlgMgr *dlgMgr)
{
   CloseRecord(vm->GetVmdbPath(), dlgMgr);
}

/*
 * A record that says closed is set present again: otherwise a machine
 * closed once would never be reopened at a later start, however often it
 * was opened since.
 */
void
LocalHost::OpenRecord(const std::string &type, const std::string &path, const std::string &file,
                      const std::string &dest, DlgMgr *dlgMgr)
{
   sigc::slot<void> retry = sigc::bind(sigc::mem_fun(*this, &LocalHost::OpenRecord), type, path,
                                       file, dest, dlgMgr);
   try {
      std::string record = FindOpenedVM(path);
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
LocalHost::CloseRecord(const std::string &path, DlgMgr *dlgMgr)
{
   try {
      std::string record = FindOpenedVM(path);
      if (!record.empty()) {
         SetPresent(record, false, dlgMgr,
                    sigc::bind(sigc::mem_fun(*this, &LocalHost::CloseRecord), path, dlgMgr));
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
   Log("LocalHost: opened-machine record not written%s: %s\n", cancelled ? " (cancelled)" : "",
       error.what());
}

void
LocalHost::OnCloseDone(bool cancelled, const Error &error, DlgMgr *)
{
   Log("LocalHost: closed-machine record not written%s: %s\n", cancelled ? " (cancelled)" : "",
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
   Log("LocalHost: no help address for \"%s\"\n", key.c_str());
   return std::string();
}

} // namespace cui
