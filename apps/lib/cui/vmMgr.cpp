/*
 * vmMgr.cpp --
 *
 *    The VM manager: opening, sharing and releasing machine objects.
 */

#include "cui/vmMgr.h"

#include <cstring>
#include <utility>

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/host.h"
#include "cui/localHost.h"
#include "cui/nullPointerError.h"
#include "cui/slotCall.h"
#include "cui/vm.h"
#include "log.h"
#include "vmdbLayout/cnx.h"

namespace cui {

namespace {

// Keeps an Item per machine in `items`, keyed by database path, and lists the open ones again in
// `itemsByCfgPath`. GetVM opens a local machine synchronously; LookupVM starts a mount that ends
// in OnVMMounted or OnItemError. Both ways meet in MakeVM, which creates the object with its first
// hold. ReleaseVM drops holds and at the last one unmounts or closes, ending in OnVMReleased or
// OnItemError, which delete the Item. While an Item's `vm` is null, requests for it queue on its
// signals.
const char kUnit[] = CUI_UNIT("vmMgr");

const char kHostGone[] =
   "@&!*@*@(msg.cui.VMMgr.error.hostGone)The host of the virtual machine is gone";
const char kNotRegistered[] =
   "@&!*@*@(msg.cui.VMMgr.error.notRegistered)The virtual machine is not in the inventory";

/* What VMClient_OpenVM writes the machine's database path into. */
const size_t kVmPathSize = 254;

} // namespace

/*
 * A host pointer that turns null when the host object is deleted: entries
 * and waiting requests outlive hosts that the user lets go.
 */
struct VMMgr::HostWatch {
   Host *host;

   explicit HostWatch(Host *h) : host(h)
   {
      if (host != nullptr) {
         // The registration is keyed by `this`, so a copy could not share it; LookupVM passes a
         // HostWatch around in a shared_ptr instead.
         host->add_destroy_notify_callback(this, &HostWatch::OnHostGone);
      }
   }
   ~HostWatch()
   {
      // After OnHostGone the pointer is null, so the destructor does not touch a host that is
      // already deleted.
      if (host != nullptr) {
         host->remove_destroy_notify_callback(this);
      }
   }
   HostWatch(const HostWatch &) = delete;
   HostWatch &operator=(const HostWatch &) = delete;

   static void *OnHostGone(void *data)
   {
      static_cast<HostWatch *>(data)->host = nullptr;
      return nullptr;
   }
};

/* One machine, whether opening, open or releasing. */
struct VMMgr::Item {
   Item(Host *h, const std::string &p) : watch(h), path(p) {}
   Item(const Item &) = delete;
   Item &operator=(const Item &) = delete;

   Host *host() const { return watch.host; }

   HostWatch watch;
   // Both signals hold the requests waiting for a mount or unmount. OnVMMounted empties them
   // before it answers; ReleaseVM and OnVMDestroyed require them to be empty.
   sigc::signal<void, VM *, bool> doneSignal;
   sigc::signal<void, const vmdb::Error &> errorSignal;
   std::string path;
   VM *vm = nullptr;
   // Holds on `vm`: MakeVM sets 1, GetVM, LookupVM and AddRef add one, ReleaseVM takes one away.
   unsigned int openCount = 0;
   // Link to the object's `destroyed` signal. ReleaseVM cuts it, so that an object going after its
   // last release does not run OnVMDestroyed.
   sigc::connection vmConnection;
};

VMMgr::VMMgr(VMClient *clientIn, DlgMgr *dlgMgrIn)
   : ctx(NewVmdbCtx()),
     client(clientIn),
     dlgMgr(dlgMgrIn)
{
}

VMMgr::~VMMgr()
{
   bool held = false;
   // All held entries are logged before the assertion, so that the log names each of them.
   for (const auto &it : items) {
      if (it.second->openCount > 0) {
         Warning("VMMgr: Item %s has a positive open count (%u)\n", it.second->path.c_str(),
                 it.second->openCount);
         held = true;
      }
   }
   CUI_ASSERT(kUnit, !held);
   /* Entries still opening or releasing end with the manager: their
    * pending mount or unmount answers a slot bound to this tracked object,
    * which is then no longer called. */
   for (const auto &it : items) {
      delete it.second;
   }
   itemsByCfgPath.clear();
   items.clear();
   ctx = nullptr;
}

void
VMMgr::PrepareVM(const std::string &)
{
}

VM *
VMMgr::NewVM(const std::string &path, Host *host)
{
   return new VM(ctx, path, dlgMgr, host);
}

VM *
VMMgr::GetVM(const std::string &cfgPath, bool *opened)
{
   // Entries are listed by configuration path only while open, so a hit has an object and at least
   // one hold.
   Item *item = FindItemByCfgPath(cfgPath);
   if (item != nullptr) {
      CUI_ASSERT(kUnit, item->openCount != 0);
      item->openCount++;
      if (opened != nullptr) {
         *opened = false;
      }
      CUI_ASSERT(kUnit, item->vm != nullptr);
      return item->vm;
   }

   char buf[kVmPathSize];
   memset(buf, 0, sizeof buf);
   VmdbResult res = VMClient_OpenVM(client, cfgPath.c_str(), 0, 0, buf);
   if (res < 0) {
      // The client's own message is preferred; the bare result code serves when there is none.
      const char *text = VMClient_GetLastError(client);
      if (text != nullptr && *text != '\0') {
         throw vmdb::Error(std::string(text));
      }
      throw vmdb::Error(res);
   }
   buf[sizeof buf - 1] = '\0';
   const std::string path = buf;
   try {
      PrepareVM(path);
   } catch (const vmdb::Error &e) {
      // The client has already opened the machine, so a refused one must be closed again. If
      // closing fails too, that error replaces the refusal.
      VmdbResult closed = VMClient_CloseVM(client, path.c_str(), true);
      if (closed < 0) {
         throw vmdb::Error(closed);
      }
      throw vmdb::Error(e.GetCode(), e.what());
   }

   LocalHost *localHost = GetLocalHost();
   Host *local = localHost;
   item = new Item(local, path);
   auto old = items.find(path);
   if (old != items.end() && old->second != item) {
      Log("VMMgr: %s opened again while its entry was still in use\n", path.c_str());
   }
   items[path] = item;
   try {
      MakeVM(item);
   } catch (const vmdb::Error &) {
      /* The machine object could not be made (its tree went meanwhile): the
       * entry must not stay behind as if opening, nor the machine open. */
      items.erase(path);
      delete item;
      VMClient_CloseVM(client, path.c_str(), true);
      throw;
   }
   if (opened != nullptr) {
      *opened = true;
   }
   return item->vm;
}

void
VMMgr::MakeVM(Item *item)
{
   item->vm = NewVM(item->path, item->host());
   CUI_ASSERT(kUnit, item->openCount == 0);
   item->openCount = 1;
   item->vmConnection = item->vm->destroyed.connect(
      sigc::bind(sigc::mem_fun(*this, &VMMgr::OnVMDestroyed), item));
   itemsByCfgPath[item->vm->GetCfgPath()] = item;
   // Emitted last, when both maps hold the entry, so that a listener can already find the machine
   // or add a hold.
   vmAddedSignal.emit(item->vm);
}

void
VMMgr::LookupVM(Host *host, const std::string &path, const LookupSlot &done,
                const CompletionSlot &error)
{
   Item *item = FindItem(path);
   if (item != nullptr && item->vm != nullptr) {
      CUI_ASSERT(kUnit, item->openCount != 0);
      item->openCount++;
      CallSlot(done, item->vm, false);
      return;
   }
   if (item != nullptr) {
      // The retry ignores how the wait ended and looks up again: after a mount it finds the open
      // machine and adds a hold, after a release it finds no entry and mounts anew. The host is
      // watched because it may be deleted in between.
      sigc::slot<void> retry =
         sigc::bind(sigc::mem_fun(*this, &VMMgr::RetryLookup), std::make_shared<HostWatch>(host),
                    path, done, error);
      item->doneSignal.connect(sigc::hide(sigc::hide(retry)));
      item->errorSignal.connect(sigc::hide(retry));
      return;
   }
   if (host == nullptr) {
      throw NullPointerError();
   }
   vmdbLayout::Cnx *cnx = host->GetConnection();
   /* The local host has no layout: its machines are opened by GetVM. */
   CUI_ASSERT(kUnit, cnx != nullptr);
   item = new Item(host, path);
   item->doneSignal.connect(done);
   item->errorSignal.connect(MakeErrorSlot(error));
   // Entered before the mount starts, so that requests arriving meanwhile find this entry instead
   // of mounting a second time.
   items[path] = item;
   cnx->MountVMPaths(path, sigc::bind(sigc::mem_fun(*this, &VMMgr::OnVMMounted), item),
                     sigc::bind(sigc::mem_fun(*this, &VMMgr::OnItemError), item));
}

void
VMMgr::RetryLookup(const std::shared_ptr<HostWatch> &host, const std::string &path,
                   const LookupSlot &done, const CompletionSlot &error)
{
   // A host that went during the wait is reported as a failure, with cancelled false.
   if (host->host != nullptr) {
      LookupVM(host->host, path, done, error);
      return;
   }
   CallSlot(error, false, Error(GetLocalizedMsg(kHostGone)));
}

void
VMMgr::OnVMMounted(Item *item)
{
   if (item->host() == nullptr) {
      OnItemError(vmdb::Error(GetLocalizedMsg(kHostGone)), item);
      return;
   }
   try {
      PrepareVM(item->path);
      // The mount alone does not prove that the machine is registered; an unset version is taken
      // to mean it is not.
      if (!ctx[item->path + "ruk/cfgVersion/"].IsSet()) {
         throw vmdb::Error(GetLocalizedMsg(kNotRegistered));
      }
      ctx[item->path + "host/"] = vmdb::Value(item->host()->GetVmdbPath());
      MakeVM(item);
   } catch (const vmdb::Error &e) {
      Host *host = item->host();
      if (host == nullptr || host->GetConnection() == nullptr) {
         throw NullPointerError();
      }
      // Bound to a copy of the error, since `e` ends with this block and the unmount may answer
      // later. Either outcome of the unmount reports this first error; one from the unmount itself
      // is dropped.
      sigc::slot<void> report = sigc::bind(sigc::mem_fun(*this, &VMMgr::OnItemError),
                                           vmdb::Error(e.GetCode(), e.what()), item);
      host->GetConnection()->UnmountVM(item->path, report, sigc::hide(report));
      return;
   }

   auto slots = item->doneSignal.slots();
   CUI_ASSERT(kUnit, slots.begin() != slots.end());
   // The first slot belongs to the request that created the entry, the rest are retries queued by
   // LookupVM. With requests A, B and C during one mount, A gets (vm, true) on the hold MakeVM
   // set; B and C then look up again and raise the count to 2 and 3.
   VMMgr::LookupSlot first = *slots.begin();
   slots.erase(slots.begin());
   sigc::signal<void, VM *, bool> waiting;
   for (auto it = slots.begin(); it != slots.end(); ++it) {
      waiting.connect(*it);
   }
   // Emptied before any slot is called, and `vm` is kept in a local: a callback may release the
   // machine at once, which requires empty signals and can delete the item.
   item->doneSignal.clear();
   item->errorSignal.clear();
   VM *vm = item->vm;
   CallSlot(first, vm, true);
   waiting.emit(vm, false);
}

void
VMMgr::OnItemError(const vmdb::Error &error, Item *item)
{
   if (!item->path.empty()) {
      // Erased before the signal is emitted, or a queued retry would find this entry again and
      // wait on an item about to be deleted.
      items.erase(item->path);
   }
   CUI_ASSERT(kUnit, item->vm == nullptr);
   item->errorSignal.emit(error);
   item->doneSignal.clear();
   item->errorSignal.clear();
   delete item;
}

void
VMMgr::AddRef(VM *vm)
{
   Item *item = FindItemByVM(vm);
   CUI_ASSERT(kUnit, item->openCount != 0);
   item->openCount++;
}

void
VMMgr::ReleaseVM(VM *vm, const sigc::slot<void> &done, const CompletionSlot &error)
{
   Item *item = FindItemByVM(vm);
   CUI_ASSERT(kUnit, item->openCount != 0);
   item->openCount--;
   if (item->openCount > 0) {
      // Other holders remain, so the machine stays mounted and the caller is answered at once.
      CallSlot(done);
      return;
   }
   // The configuration path is read from the object, so this comes before `vm` is cleared. The
   // entry stays in `items` until the release ends, and lookups of the same path wait on it.
   itemsByCfgPath.erase(item->vm->GetCfgPath());
   item->vm = nullptr;
   item->vmConnection.disconnect();

   CUI_ASSERT(kUnit, item->doneSignal.empty());
   item->doneSignal.connect(sigc::hide(sigc::hide(done)));
   CUI_ASSERT(kUnit, item->errorSignal.empty());
   item->errorSignal.connect(MakeErrorSlot(error));

   Host *host = item->host();
   if (host == nullptr) {
      throw NullPointerError();
   }
   vmdbLayout::Cnx *cnx = host->GetConnection();
   // A host with a layout unmounts and is answered through the slots; the local host has none, and
   // its machine is closed through the client within this call.
   if (cnx != nullptr) {
      try {
         ctx[item->path + "host/"].Unset();
      } catch (const vmdb::Error &e) {
         OnItemError(e, item);
         return;
      }
      cnx->UnmountVM(item->path, sigc::bind(sigc::mem_fun(*this, &VMMgr::OnVMReleased), item),
                     sigc::bind(sigc::mem_fun(*this, &VMMgr::OnItemError), item));
      return;
   }
   VmdbResult res = VMClient_CloseVM(client, item->path.c_str(), true);
   if (res >= 0) {
      OnVMReleased(item);
   } else {
      OnItemError(vmdb::Error(res), item);
   }
}

void
VMMgr::OnVMReleased(Item *item)
{
   CUI_ASSERT(kUnit, !item->path.empty());
   items.erase(item->path);
   // The slots here are a releaser's `done` or queued retries. Both hide the two arguments, so the
   // null object reaches no caller. The entry has left the map by now, which lets a retry enter a
   // new one under the same path.
   item->doneSignal.emit(nullptr, false);
   item->doneSignal.clear();
   item->errorSignal.clear();
   delete item;
}

/*
 * The object is going while held (its machine or host went): the entry is
 * forgotten and its subtrees let go.  The holders are not told here; they
 * watch the object's own destruction.
 */
void
VMMgr::OnVMDestroyed(Item *item)
{
   CUI_ASSERT(kUnit, item->vm != nullptr);
   itemsByCfgPath.erase(item->vm->GetCfgPath());
   item->vm = nullptr;
   CUI_ASSERT(kUnit, item->doneSignal.empty());
   CUI_ASSERT(kUnit, item->errorSignal.empty());

   // Serves success and failure of the unmount alike, since no holder waits for the result. It
   // deletes the item, which must not be used after the call.
   sigc::slot<void> released = sigc::bind(sigc::mem_fun(*this, &VMMgr::OnVMReleased), item);
   Host *host = item->host();
   CUI_ASSERT(kUnit, host != nullptr);
   vmdbLayout::Cnx *cnx = host->GetConnection();
   if (cnx == nullptr) {
      released();
      return;
   }
   try {
      ctx[item->path + "host/"].Unset();
   } catch (const vmdb::Error &) {
      /* The tree may already be gone with the machine. */
   }
   // A closing connection is not asked to unmount; the entry simply ends.
   if (cnx->IsClosing()) {
      released();
      return;
   }
   cnx->UnmountVM(item->path, released, sigc::hide(released));
}

VMMgr::Item *
VMMgr::FindItem(const std::string &path)
{
   // The entry found may be opening or releasing, with a null `vm`, which callers have to allow
   // for.
   auto it = items.find(path);
   if (it == items.end()) {
      return nullptr;
   }
   CUI_ASSERT(kUnit, it->second->path == path);
   return it->second;
}

VMMgr::Item *
VMMgr::FindItemByVM(VM *vm)
{
   CUI_ASSERT(kUnit, vm != nullptr);
   Item *item = FindItem(vm->GetVmdbPath());
   // An object whose last hold was released no longer matches its entry, so one release too many
   // stops the program here.
   CUI_ASSERT(kUnit, item != nullptr && item->vm == vm);
   return item;
}

VMMgr::Item *
VMMgr::FindItemByCfgPath(const std::string &cfgPath)
{
   auto it = itemsByCfgPath.find(cfgPath);
   if (it == itemsByCfgPath.end()) {
      return nullptr;
   }
   CUI_ASSERT(kUnit, it->second->vm != nullptr && it->second->vm->GetCfgPath() == cfgPath);
   return it->second;
}

VM *
VMMgr::FindVM(const std::string &path)
{
   Item *item = FindItem(path);
   // Null also for a machine that is still opening or already releasing.
   return item != nullptr ? item->vm : nullptr;
}

VM *
VMMgr::FindByCanonicalPath(const std::string &cfgPath)
{
   Item *item = FindItemByCfgPath(cfgPath);
   if (item == nullptr) {
      return nullptr;
   }
   Host *host = item->host();
   if (host == nullptr) {
      throw NullPointerError();
   }
   // Such a lookup is only logged; the machine is returned all the same.
   if (host->GetConnection() != nullptr) {
      Warning("VMMgr: Server VM %s looked up by canonical configuration file path!",
              item->path.c_str());
   }
   return item->vm;
}

std::list<VM *>
VMMgr::GetOpenVMs()
{
   // A fresh list in order of database path, without entries that are opening or releasing.
   std::list<VM *> open;
   for (const auto &it : items) {
      if (it.second->vm != nullptr) {
         open.push_back(it.second->vm);
      }
   }
   return open;
}

} // namespace cui
