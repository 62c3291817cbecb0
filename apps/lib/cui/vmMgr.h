/*
 * vmMgr.h --
 *
 *    cui::VMMgr: the console's machine objects, at most one per machine
 *    database path, shared by every view that holds it and counted.
 *
 *    A machine of the local host is opened at once through the VM client
 *    (GetVM); one of a host reached over a connection layout is opened by
 *    mounting its subtrees (LookupVM), and every request that arrives while
 *    that mount runs shares the one object it makes.  Releasing the last
 *    holder unmounts (or closes) the machine; the object then goes by
 *    itself when its tree does.  An object that goes while it is open (its
 *    machine unregistered, its host gone) is forgotten and its subtrees let
 *    go.
 *
 *    Entries pass through opening (no object, count 0), open (object,
 *    count >= 1, also listed by configuration path) and releasing (no
 *    object, waiting for the unmount).  Requests that meet an entry
 *    opening or releasing wait on it and start over when it ends.
 *
 *    Failures of the asynchronous ways reach error slots (bool cancelled,
 *    const cui::Error &); unbalanced holds are programming errors that stop
 *    the program.  Everything runs on the main loop.
 */
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include <sigc++/connection.h>
#include <sigc++/functors/slot.h>
#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "vmclient.h"
#include "vmdbxx/context.h"
#include "vmdbxx/error.h"

namespace cui {

class DlgMgr;
class Host;
class VM;

class VMMgr : public sigc::trackable
{
public:
   typedef sigc::slot<void, VM *, bool> LookupSlot;

   /* Neither pointer is owned; `client` serves the local host. */
   VMMgr(VMClient *client, DlgMgr *dlgMgr);
   virtual ~VMMgr();

   VMMgr(const VMMgr &) = delete;
   VMMgr &operator=(const VMMgr &) = delete;

   /* A local machine by configuration path, opened (or shared) at once;
    * `opened` tells whether this call made the object.  Throws
    * vmdb::Error. */
   VM *GetVM(const std::string &cfgPath, bool *opened = nullptr);
   /* A machine of `host` (which must have a layout) by database path.
    * `done` gets (object, true) for the request that made the object and
    * (object, false) for every other. */
   void LookupVM(Host *host, const std::string &path, const LookupSlot &done,
                 const CompletionSlot &error);
   void AddRef(VM *vm);
   void ReleaseVM(VM *vm, const sigc::slot<void> &done, const CompletionSlot &error);

   /* No hold is added by the finders. */
   VM *FindVM(const std::string &path);
   VM *FindByCanonicalPath(const std::string &cfgPath);
   std::list<VM *> GetOpenVMs();

   sigc::signal<void, VM *> vmAddedSignal;

protected:
   /* May refuse a machine by throwing vmdb::Error. */
   virtual void PrepareVM(const std::string &path);
   virtual VM *NewVM(const std::string &path, Host *host);

private:
   struct Item;
   struct HostWatch;

   void MakeVM(Item *item);
   void RetryLookup(const std::shared_ptr<HostWatch> &host, const std::string &path,
                    const LookupSlot &done, const CompletionSlot &error);
   void OnItemError(const vmdb::Error &error, Item *item);
   void OnVMMounted(Item *item);
   void OnVMReleased(Item *item);
   void OnVMDestroyed(Item *item);
   Item *FindItem(const std::string &path);
   Item *FindItemByVM(VM *vm);
   Item *FindItemByCfgPath(const std::string &cfgPath);

   vmdb::Ref<vmdb::Context> ctx;
   VMClient *client;
   DlgMgr *dlgMgr;
   std::map<std::string, Item *> items;
   std::map<std::string, Item *> itemsByCfgPath;
};

} // namespace cui
