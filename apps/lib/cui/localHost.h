/*
 * localHost.h --
 *
 *    cui::LocalHost: the host object of the machine the console runs on.
 *    Beside what every host offers it names the console's mode, keeps the
 *    user's records of the machines and teams open in the console (so
 *    that the next start reopens them), and looks up the help addresses
 *    the host publishes.
 *
 *    The records live in the user's preferences, one list per mode:
 *    "/user/prefState/val/vaze/<mode>/openedObj/#/" with "present/",
 *    "type/" ("vm" or "team"), "dest/" (the object's host), "file/" (its
 *    configuration file) and "path/" (a machine's database path, which
 *    identifies it; a team has none and is known by its file).  Records
 *    are never removed: closing an object clears "present/",
 *    opening it again sets it.  Every change is a request on the user's
 *    preference state that carries the whole state, so nothing else in it
 *    is lost; the bookkeeping runs on without anyone waiting for it, and a
 *    failure is logged and leaves the list as it was.
 */
#pragma once

#include <string>

#include "cui/cui.h"
#include "cui/host.h"

namespace cui {

class DlgMgr;
class VM;

class LocalHost : public virtual Host
{
public:
   LocalHost(vmdbLayout::Cnx *cnx, const vmdb::Ref<vmdb::Context> &ctx, const std::string &path);
   ~LocalHost() override;

   /* "atelier", "client" or "console", by the host's product. */
   std::string GetModeName();

   void OpenVM(VM *vm, DlgMgr *dlgMgr);
   void CloseVM(VM *vm, DlgMgr *dlgMgr);
   /* A team by its configuration file and the host it belongs to, which
    * is all its record holds. */
   void OpenTeam(const std::string &cfgPath, Host *teamHost, DlgMgr *dlgMgr);
   void CloseTeam(const std::string &cfgPath, DlgMgr *dlgMgr);

   /* The address published for `key`; "" (and a log line) when none is. */
   std::string GetHelpUrl(const std::string &key);

   /* The absolute path of the machine's record in the current mode's
    * list, or "". */
   std::string FindOpenedVM(const std::string &vmdbPath);
   /* The same for a team, by its configuration file. */
   std::string FindOpenedTeam(const std::string &cfgPath);

private:
   std::string OpenedObjList();
   std::string FindRecord(const std::string &type, const std::string &keyNode,
                          const std::string &key);
   std::string FindObject(const std::string &type, const std::string &key);
   void OpenRecord(const std::string &type, const std::string &path, const std::string &file,
                   const std::string &dest, DlgMgr *dlgMgr);
   void CloseRecord(const std::string &type, const std::string &key, DlgMgr *dlgMgr);
   /* `retry` runs the whole step again when another request was posted
    * first. */
   void AddOpenedObj(const std::string &type, const std::string &path, const std::string &file,
                     const std::string &dest, DlgMgr *dlgMgr, const sigc::slot<void> &retry);
   void SetPresent(const std::string &record, bool present, DlgMgr *dlgMgr,
                   const sigc::slot<void> &retry);
   void OnOpenDone(bool cancelled, const Error &error, DlgMgr *dlgMgr);
   void OnCloseDone(bool cancelled, const Error &error, DlgMgr *dlgMgr);
};

} // namespace cui
