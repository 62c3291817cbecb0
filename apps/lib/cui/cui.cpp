/*
 * cui.cpp --
 *
 *    The model's registry and small shared helpers.
 */

#include "cui/cui.h"

#include <stdarg.h>
#include <stdlib.h>

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/ptr_fun.h>

#include "cui/cuiAssert.h"
#include <msg.h>  // the core's message catalogue, not cui/msg.h beside this file
#include "str.h"
#include "vmdb.h"
#include "vmdbPath.h"

namespace cui {

static const char kUnit[] = CUI_UNIT("cui");

namespace {

vmdbLayout::rpc::Mgr *gRpcMgr = nullptr;
VMMgr *gVMMgr = nullptr;
TeamMgr *gTeamMgr = nullptr;
HostMgr *gHostMgr = nullptr;
Prefs *gPrefs = nullptr;
LocalHost *gLocalHost = nullptr;
// Points at the application's own handle rather than holding a reference, so that handle has to
// outlive every NewVmdbCtx call.
vmdb::Ref<vmdb::Context> *gVmdbCtx = nullptr;

void
NoOpenUrl(const std::string &)
{
   CUI_NOT_IMPLEMENTED(kUnit);
}

/* Built on first use, so that static initialisation order cannot matter. */
OpenUrlSlot &
OpenUrl()
{
   static OpenUrlSlot slot = sigc::ptr_fun(&NoOpenUrl);
   return slot;
}

/* Stores `value` in an entry that must still be empty. */
template <class T>
void
SetOnce(T *&entry, T *value)
{
   // The check looks at the entry, not at the value: storing null passes, leaves the entry unset,
   // and GetSet still stops the program.
   CUI_ASSERT(kUnit, entry == nullptr);
   entry = value;
}

template <class T>
T *
GetSet(T *entry)
{
   CUI_ASSERT(kUnit, entry != nullptr);
   return entry;
}

} // namespace

void SetRpcMgr(vmdbLayout::rpc::Mgr *mgr) { SetOnce(gRpcMgr, mgr); }
vmdbLayout::rpc::Mgr *GetRpcMgr() { return GetSet(gRpcMgr); }
void SetVMMgr(VMMgr *mgr) { SetOnce(gVMMgr, mgr); }
VMMgr *GetVMMgr() { return GetSet(gVMMgr); }
void SetTeamMgr(TeamMgr *mgr) { SetOnce(gTeamMgr, mgr); }
TeamMgr *GetTeamMgr() { return GetSet(gTeamMgr); }
void SetHostMgr(HostMgr *mgr) { SetOnce(gHostMgr, mgr); }
HostMgr *GetHostMgr() { return GetSet(gHostMgr); }
void SetPrefs(Prefs *prefs) { SetOnce(gPrefs, prefs); }
Prefs *GetPrefs() { return GetSet(gPrefs); }
void SetLocalHost(LocalHost *host) { gLocalHost = host; }
LocalHost *GetLocalHost() { return gLocalHost; }
void SetVmdbConnection(vmdb::Ref<vmdb::Context> *ctx) { SetOnce(gVmdbCtx, ctx); }

void
SetOpenUrlSlot(const OpenUrlSlot &slot)
{
   // Assigns into the one static slot, so references handed out earlier by GetOpenUrlSlot see the
   // new slot too.
   OpenUrl() = slot;
}

const OpenUrlSlot &
GetOpenUrlSlot()
{
   return OpenUrl();
}

vmdb::Ref<vmdb::Context>
NewVmdbCtx()
{
   // Both the registered pointer and the handle behind it must be set; an empty handle would have
   // no context to make a child from.
   CUI_ASSERT(kUnit, gVmdbCtx != nullptr && *gVmdbCtx);
   vmdb::Ref<vmdb::Context> ctx = (*gVmdbCtx)->NewChild(9);
   /* Model code runs on the main loop: a wait must fail, not nest it. */
   if (Vmdb_SetCtxParam(ctx->GetVmdbCtx(), VMDB_P_WAIT_FN, 0) < 0) {
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   return ctx;
}

void
SplitPath(const std::string &path, std::string *dir, std::string *base)
{
   // "/a/b.txt" gives "/a" and "b.txt"; "b.txt" gives "" and "b.txt"; "a/" gives "a" and "". A
   // file directly under the root, "/b", also gets an empty directory. When both outputs are
   // wanted, dir must not be the path string itself, since it is written before the base is cut
   // out.
   size_t slash = path.rfind('/');
   if (dir != nullptr) {
      *dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
   }
   if (base != nullptr) {
      *base = slash == std::string::npos ? path : path.substr(slash + 1);
   }
}

std::string
GetDirName(const std::string &path)
{
   std::string dir;
   SplitPath(path, &dir, nullptr);
   return dir;
}

std::string
GetBaseName(const std::string &path, bool stripExtension)
{
   std::string base;
   SplitPath(path, nullptr, &base);
   // Only the last dot of the base name counts: "x.tar.gz" becomes "x.tar", ".profile" becomes
   // empty, and a dot in a directory name is ignored.
   size_t dot = base.rfind('.');
   if (stripExtension && dot != std::string::npos) {
      base.erase(dot);
   }
   return base;
}

std::string
Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   size_t length = 0;
   char *text = Str_Vasprintf(&length, fmt, args);
   va_end(args);
   if (text == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", kUnit, __LINE__);
   }
   // Copies by the reported length; the C buffer belongs to this function and is freed right
   // after.
   std::string result(text, length);
   free(text);
   return result;
}

std::string
GetLocalizedMsg(const char *msgId)
{
   CUI_ASSERT(kUnit, msgId != nullptr);
   char *text = Msg_GetString(msgId);
   CUI_ASSERT(kUnit, text != nullptr);
   std::string result(text);
   // The looked-up text is owned by the caller, so it is released once copied.
   free(text);
   return result;
}

namespace {

void
Report(const CompletionSlot &onError, bool cancelled, const Error &error)
{
   if (!onError.empty() && !onError.blocked()) {
      onError(cancelled, error);
   }
}

void
OnVmdbError(const vmdb::Error &error, CompletionSlot onError)
{
   int code = error.GetCode();
   // The error is passed on even when it counts as cancelled, so the slot can still read its text.
   Report(onError, code == VMDB_E_CANCELLED || code == VMDB_E_MSG_DISPLAYED, error);
}

} // namespace

sigc::slot<void, const vmdb::Error &>
MakeErrorSlot(const CompletionSlot &onError)
{
   // bind supplies onError as the last argument of OnVmdbError, leaving a slot that takes just the
   // error. It stores a copy, so the caller's slot object need not outlive the connection.
   return sigc::bind(sigc::ptr_fun(&OnVmdbError), onError);
}

void
ReportCancelled(const CompletionSlot &onError)
{
   // The text is looked up when the cancellation happens, not when MakeCancelSlot builds the slot.
   Report(onError, true, Error(GetLocalizedMsg("@&!*@*@(msg.cui.cancelled)Operation cancelled.")));
}

sigc::slot<void>
MakeCancelSlot(const CompletionSlot &onError)
{
   return sigc::bind(sigc::ptr_fun(&ReportCancelled), onError);
}

} // namespace cui
