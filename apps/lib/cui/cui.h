/*
 * cui.h --
 *
 *    What every part of the model needs and nobody owns:
 *      - the registry of process-wide services, filled by the application
 *        at start-up (database context, request manager, preferences, VM
 *        manager, team manager, local host, host manager, open-URL slot).
 *        The registry never owns what it holds.  Getting an entry before it
 *        is set, or setting one twice, stops the program; the local host
 *        alone may be read early (null) and replaced;
 *      - NewVmdbCtx, a context of the application's database that refuses
 *        blocking waits instead of running the loop under its caller;
 *      - path, format and localized-text helpers;
 *      - the completion-slot adapters: an asynchronous operation reports
 *        its failure to a slot (bool cancelled, const cui::Error &).
 */
#pragma once

#include <string>

#include <sigc++/functors/slot.h>

#include "cui/error.h"
#include "vmdbxx/context.h"

namespace vmdbLayout {
namespace rpc {
class Mgr;
}
}

namespace cui {

class VMMgr;
class TeamMgr;
class HostMgr;
class Prefs;
class LocalHost;

typedef sigc::slot<void, bool, const Error &> CompletionSlot;
typedef sigc::slot<void, const std::string &> OpenUrlSlot;

/* Registry. */
void SetRpcMgr(vmdbLayout::rpc::Mgr *mgr);
vmdbLayout::rpc::Mgr *GetRpcMgr();
void SetVMMgr(VMMgr *mgr);
VMMgr *GetVMMgr();
void SetTeamMgr(TeamMgr *mgr);
TeamMgr *GetTeamMgr();
void SetHostMgr(HostMgr *mgr);
HostMgr *GetHostMgr();
void SetPrefs(Prefs *prefs);
Prefs *GetPrefs();
void SetLocalHost(LocalHost *host);
LocalHost *GetLocalHost();
void SetVmdbConnection(vmdb::Ref<vmdb::Context> *ctx);
/* The installed slot; until the application installs one, calling it stops
 * the program. */
void SetOpenUrlSlot(const OpenUrlSlot &slot);
const OpenUrlSlot &GetOpenUrlSlot();

/* A child of the application's context (clone flags 9) without a wait
 * function: a blocking wait through it fails at once. */
vmdb::Ref<vmdb::Context> NewVmdbCtx();

/* Paths with "/": the directory is the text before the last "/", the base
 * the text after it.  Either output may be null. */
void SplitPath(const std::string &path, std::string *dir, std::string *base);
std::string GetDirName(const std::string &path);
std::string GetBaseName(const std::string &path, bool stripExtension);

/* printf-style formatting into a string; running out of memory stops the
 * program, as everywhere else. */
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The localized text of a message-identifier text (never null). */
std::string GetLocalizedMsg(const char *msgId);

/* Adapters for database failures: -48 (cancelled) and -57 (already shown)
 * report cancelled.  Empty or blocked completion slots are not called. */
sigc::slot<void, const vmdb::Error &> MakeErrorSlot(const CompletionSlot &onError);
void ReportCancelled(const CompletionSlot &onError);
sigc::slot<void> MakeCancelSlot(const CompletionSlot &onError);

} // namespace cui
