/*
 * hostMgr.h --
 *
 *    The road from a request to connect to a host to a usable cui::Host:
 *    for every request a connection layout of its own is connected, asked
 *    for its host and made to mount the host's subtree; then the virtual
 *    factory NewHost makes the host object.  One entry per host database
 *    path, with an open count, lets every part of the console that connects
 *    to the same host share one host object; a duplicate connection is
 *    closed as soon as its path turns out to be open or being opened.
 *
 *    Every request hears back exactly once: (host, made-by-this-request)
 *    at its done slot, or an error at its error slot, also when the
 *    connection is lost while the request is under way, when the host
 *    does not take commands, and when the host stops answering: from its
 *    login to its mounted host a request waits at most "vmdb.cnx.timeout"
 *    milliseconds (180000 unless set).
 */
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sigc++/functors/slot.h>
#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "vmdbxx/error.h"

namespace vmdbLayout {
class Cnx;
}

namespace cui {

class Host;

class HostMgr : public sigc::trackable
{
public:
   typedef sigc::slot<void, Host *, bool> DoneSlot;

   HostMgr();
   /* Closes the connections of the entries still held (their hosts end
    * with them) and of the requests under way, which are not answered. */
   virtual ~HostMgr();

   HostMgr(const HostMgr &) = delete;
   HostMgr &operator=(const HostMgr &) = delete;

   void ConnectLocal(const DoneSlot &done, const CompletionSlot &error);
   /* `host` may carry ":port". */
   void ConnectRemote(const std::string &host, const std::string &user,
                      const std::string &password, const DoneSlot &done,
                      const CompletionSlot &error);
   /* Drops one holder; the last one closes the host's connection. */
   void ReleaseHost(Host *host);

   /* Holders of the host at `path`; 0 when none is open there. */
   unsigned int GetOpenCount(const std::string &path) const;

protected:
   virtual Host *NewHost(vmdbLayout::Cnx *cnx, const std::string &path);

private:
   struct Item;

   void Connect(Item *item);
   void OnCnxConnected(Item *item);
   void OnHostsFound(const std::list<std::string> &paths, Item *item);
   void OpenHost(Item *item);
   void OnHostMounted(Item *item);
   void OnConnectError(const vmdb::Error &error, Item *item);
   void OnCnxDestroyed(Item *item);
   Item *FindItem(Host *host);
   /* A GLib source function (int and void * are gboolean and gpointer). */
   static int OnOpenDeadline(void *data);
   /* A slot to one of the steps above for `item`, dropped with it. */
   template <class Method>
   auto Bound(Method method, Item *item);

   std::map<std::string, Item *> items;
   std::set<Item *> live;   // every entry, whatever its state
};

} // namespace cui
