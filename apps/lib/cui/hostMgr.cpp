/*
 * hostMgr.cpp --
 *
 *    Connect, query, mount and share hosts.
 */

#include "cui/hostMgr.h"

#include <algorithm>
#include <list>

#include <glib.h>
#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/track_obj.h>
#include <sigc++/connection.h>

#include "cui/cuiAssert.h"
#include "cui/host.h"
#include "log.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cnx.h"
#include "vmdbLayout/rpcMgr.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("hostMgr");
const char kHostCountFmt[] =
   "The number of hosts available through this connection is %u instead of 1";
const char kConnectionLost[] = "The connection to the host was lost";
const char kNoCommands[] = "The remote server is not properly configured or is in a bad state";
const char kNoAnswer[] = "The host did not answer in time";

/* How long a request may wait for the host between its login and its
 * mounted host: the same setting that bounds the connection's own waits. */
const char kTimeoutPref[] = "vmdb.cnx.timeout";
const int32_t kDefaultTimeoutMs = 180000;

guint
OpenTimeoutMs()
{
   int32_t ms = Preference_GetLong(kDefaultTimeoutMs, kTimeoutPref);
   return ms > 0 ? (guint)ms : (guint)kDefaultTimeoutMs;
}

} // namespace

/*
 * One connect request; in `items` from the mount of its host on, in `live`
 * from its start to its end.  The slots it hands to its layout are tracked
 * by the entry as well as by the manager: a layout's request that ends
 * after the entry has gone (its layout lost under it) calls nothing.
 */
struct HostMgr::Item : public sigc::trackable {
   HostMgr *mgr;
   vmdbLayout::Cnx *cnx = nullptr;   // owned unless cleared
   DoneSlot done;
   sigc::slot<void, const vmdb::Error &> error;
   std::string path;
   Host *host = nullptr;   // not owned
   unsigned int openCount = 0;
   sigc::connection cnxConnection;
   /* Requests for the same path waiting while this one mounts. */
   std::vector<Item *> waiters;
   Item *waitingOn = nullptr;
   /* The bound on the wait for the host, until the host is open. */
   guint deadline = 0;

   explicit Item(HostMgr *owner) : mgr(owner) { mgr->live.insert(this); }

   ~Item()
   {
      mgr->live.erase(this);
      StopDeadline();
      if (cnx != nullptr) {
         CUI_ASSERT(kUnit, cnxConnection.connected());
         cnxConnection.disconnect();
         delete cnx;
      }
   }

   void StopDeadline()
   {
      if (deadline != 0) {
         g_source_remove(deadline);
         deadline = 0;
      }
   }
};

int
HostMgr::OnOpenDeadline(void *data)
{
   Item *item = static_cast<Item *>(data);
   item->deadline = 0;   // the source ends with this call
   Log("HostMgr: no answer from the host in time; the request is given up\n");
   item->mgr->OnConnectError(vmdb::Error(VMDB_E_TIMEOUT, kNoAnswer), item);
   return G_SOURCE_REMOVE;
}

template <class Method>
auto
HostMgr::Bound(Method method, Item *item)
{
   return sigc::track_obj(sigc::bind(sigc::mem_fun(*this, method), item), *item);
}

HostMgr::HostMgr() = default;

HostMgr::~HostMgr()
{
   /* The layouts go with their entries, requests under way included; each
    * host ends with its layout. */
   items.clear();
   while (!live.empty()) {
      delete *live.begin();
   }
}

void
HostMgr::ConnectLocal(const DoneSlot &done, const CompletionSlot &error)
{
   ConnectRemote("", "", "", done, error);
}

void
HostMgr::ConnectRemote(const std::string &hostText, const std::string &user,
                       const std::string &password, const DoneSlot &done,
                       const CompletionSlot &error)
{
   Item *item = new Item(this);
   item->done = done;
   item->error = MakeErrorSlot(error);
   item->cnx = new vmdbLayout::Cnx(GetRpcMgr(), NewVmdbCtx());
   item->cnxConnection =
      item->cnx->destroyedSignal.connect(Bound(&HostMgr::OnCnxDestroyed, item));
   if (!hostText.empty()) {
      item->cnx->SetRemote(hostText, user, password);
   }
   Connect(item);
}

void
HostMgr::Connect(Item *item)
{
   /*
    * The login and the handshake are bounded by the connection layer; what
    * follows waits on the host's answers, which a host that stops
    * answering never gives: the request gets a deadline of its own.
    */
   item->deadline = g_timeout_add(OpenTimeoutMs(), OnOpenDeadline, item);
   /* The error slot may run before Connect returns; the entry is then gone. */
   item->cnx->Connect(Bound(&HostMgr::OnCnxConnected, item),
                      Bound(&HostMgr::OnConnectError, item));
}

void
HostMgr::OnCnxConnected(Item *item)
{
   /* A host whose command service is off would leave the query below
    * unanswered for ever. */
   bool commands = false;
   try {
      commands = NewVmdbCtx()[item->cnx->GetRmtDbPath() + "info/cmdEnabled/"];
   } catch (const vmdb::Error &e) {
      Log("HostMgr: reading whether the host takes commands failed: %d %s\n", e.GetCode(),
          e.what());
   }
   if (!commands) {
      OnConnectError(vmdb::Error(VMDB_E_MESSAGE, kNoCommands), item);
      return;
   }
   item->cnx->Query(Bound(&HostMgr::OnHostsFound, item), Bound(&HostMgr::OnConnectError, item));
}

void
HostMgr::OnHostsFound(const std::list<std::string> &paths, Item *item)
{
   if (paths.size() != 1) {
      OnConnectError(vmdb::Error(Format(kHostCountFmt, (unsigned)paths.size())), item);
      return;
   }
   item->path = paths.front();
   OpenHost(item);
}

void
HostMgr::OpenHost(Item *item)
{
   item->waitingOn = nullptr;
   auto found = items.find(item->path);
   if (found == items.end()) {
      items[item->path] = item;
      item->cnx->MountHost(item->path, Bound(&HostMgr::OnHostMounted, item),
                           Bound(&HostMgr::OnConnectError, item));
      return;
   }
   Item *open = found->second;
   if (open->host == nullptr) {
      /* Mounting: take its outcome when it has one. */
      open->waiters.push_back(item);
      item->waitingOn = open;
      return;
   }
   CUI_ASSERT(kUnit, item->openCount == 0);
   open->openCount++;
   DoneSlot done = item->done;
   delete item;   // the duplicate connection is closed again
   done(open->host, false);
}

void
HostMgr::OnHostMounted(Item *item)
{
   Host *host;
   try {
      host = NewHost(item->cnx, item->path);
   } catch (const vmdb::Error &e) {
      OnConnectError(e, item);
      return;
   } catch (const Error &e) {
      /* A host the model cannot serve (an unknown operating system). */
      OnConnectError(vmdb::Error(e.what()), item);
      return;
   }
   CUI_ASSERT(kUnit, item->openCount == 0);
   item->StopDeadline();
   item->host = host;
   item->openCount = 1;
   std::vector<Item *> waiters;
   waiters.swap(item->waiters);
   DoneSlot done = item->done;
   item->done = DoneSlot();
   item->error = sigc::slot<void, const vmdb::Error &>();
   done(host, true);
   for (Item *w : waiters) {
      OpenHost(w);
   }
}

void
HostMgr::OnConnectError(const vmdb::Error &error, Item *item)
{
   CUI_ASSERT(kUnit, item->host == nullptr);
   if (!item->path.empty()) {
      auto found = items.find(item->path);
      if (found != items.end() && found->second == item) {
         items.erase(found);
      }
   }
   if (item->waitingOn != nullptr) {
      auto &list = item->waitingOn->waiters;
      list.erase(std::remove(list.begin(), list.end(), item), list.end());
   }
   std::vector<Item *> waiters;
   waiters.swap(item->waiters);
   auto report = item->error;
   delete item;
   report(error);
   /* Those waiting try on their own connections. */
   for (Item *w : waiters) {
      OpenHost(w);
   }
}

void
HostMgr::OnCnxDestroyed(Item *item)
{
   /* The layout is already going; its host ends with it. */
   item->cnx = nullptr;
   if (item->host != nullptr) {
      items.erase(item->path);
      item->host = nullptr;
      delete item;
      return;
   }
   vmdb::Error lost{std::string(kConnectionLost)};
   std::vector<Item *> waiters;
   waiters.swap(item->waiters);
   OnConnectError(lost, item);
   for (Item *w : waiters) {
      w->waitingOn = nullptr;
      OnConnectError(lost, w);
   }
}

void
HostMgr::ReleaseHost(Host *host)
{
   Item *item = FindItem(host);
   if (item == nullptr) {
      Log("HostMgr: release of a host that is no longer open (%p); ignored\n", (void *)host);
      return;
   }
   CUI_ASSERT(kUnit, item->openCount != 0);
   if (--item->openCount > 0) {
      return;
   }
   CUI_ASSERT(kUnit, !item->path.empty());
   items.erase(item->path);
   CUI_ASSERT(kUnit, item->cnx != nullptr);
   item->host = nullptr;
   delete item;   // closes the connection; the host ends with its layout
}

unsigned int
HostMgr::GetOpenCount(const std::string &path) const
{
   auto found = items.find(path);
   return found == items.end() ? 0 : found->second->openCount;
}

HostMgr::Item *
HostMgr::FindItem(Host *host)
{
   CUI_ASSERT(kUnit, host != nullptr);
   /* By pointer alone: a host whose connection was lost has already
    * deleted itself, and its holders may still release it. */
   for (const auto &entry : items) {
      if (entry.second->host == host) {
         return entry.second;
      }
   }
   return nullptr;
}

Host *
HostMgr::NewHost(vmdbLayout::Cnx *cnx, const std::string &path)
{
   return new Host(cnx, NewVmdbCtx(), path);
}

} // namespace cui
