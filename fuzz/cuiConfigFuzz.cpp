/*
 * cuiConfigFuzz.cpp --
 *
 *    The editable configuration loaded from an arbitrary configuration
 *    subtree and written back.  A machine's values are what its host
 *    publishes, so anything may stand there: unknown words, numbers out of
 *    range, element names the mapping never makes, indexes that collide.
 *    Loading must neither crash, assert nor refuse (a value it cannot read
 *    gets its default); writing must neither crash nor assert, and may
 *    refuse with a cui::Error.
 *
 *    Input: one value a line, "PATH VALUE", PATH relative to the machine's
 *    "ruk/cfgState/val/".  A line the database refuses (a path outside the
 *    schema, a value of the wrong type) is skipped, as a peer's would be.
 *    The writes go into a request element that is never submitted.
 */

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <sanitizer/lsan_interface.h>

#include "cui/cui.h"
#include "cui/error.h"
#include "cui/host.h"
#include "cui/prefs.h"
#include "cui/vm.h"
#include "cui/vmEditableVMDB.h"
#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbSchemaInstall.h"
#include "vmdbxx/context.h"

namespace {

const char kHost[] = "/host2/#1/";
const char kVM[] = "/vm/#f/";
/* More values than any machine has; each is one database write. */
const size_t kMaxLines = 2000;

class Copy : public cui::VMEditableVMDB
{
public:
   Copy(cui::Host *host, cui::VM *vm)
      : VMEditableVMDB(host, vm, std::string(kVM) + "ruk/cfgState/", "val/")
   {
   }
   void Commit(const cui::CompletionSlot &, const sigc::slot<void> &onDone) override { onDone(); }
   bool IsStale() override { return false; }
};

void
Quiet(const char *, va_list)
{
}

struct World {
   VmdbDb *db = nullptr;
   VmdbCtx *raw = nullptr;
   vmdb::Ref<vmdb::Context> app;
   cui::Prefs *prefs = nullptr;
   cui::Host *host = nullptr;

   World()
   {
      RuntimeHooks hooks = *RuntimeHooks_Get();
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      RuntimeHooks_Install(&hooks);
      if (Vmdb_AllocDb(&db) < 0 || VmdbSchemaDecl_InstallAll(db, nullptr) < 0 ||
          Vmdb_AllocCtx(db, &raw) < 0) {
         abort();
      }
      app = vmdb::Ref<vmdb::Context>(raw, 15);
      cui::SetVmdbConnection(&app);
      cui::SetRpcMgr(new vmdbLayout::rpc::Mgr(app));
      prefs = new cui::Prefs();
      cui::SetPrefs(prefs);
      const char *const hostValues[][2] = {
         {"info/hostname", "host1"},
         {"info/os/type", "linux"},
         {"setup/product/type", "tamric-server"},
         {"setup/product/uiVersion", "6"},
         {"remoteCaps/editVMStartupShutdown", "1"},
      };
      for (const auto &v : hostValues) {
         Vmdb_Set(raw, (std::string(kHost) + v[0]).c_str(), v[1]);
      }
      /* The guest tables a current host publishes, one guest each. */
      for (const char *table : {"#7/", "#8/"}) {
         const std::string root = std::string(kHost) + "cfgLimits/gosinfos/" + table;
         Vmdb_Set(raw, (root + "defaultFamily").c_str(), "other");
         const std::string family = root + "families/#f1/";
         const char *const guest[][2] = {
            {"key", "other"},         {"name", "Other"},
            {"defaultGuest", "other"}, {"guests/#g1/key", "other"},
            {"guests/#g1/name", "Other"}, {"guests/#g1/supported", "1"},
         };
         for (const auto &g : guest) {
            Vmdb_Set(raw, (family + g[0]).c_str(), g[1]);
         }
      }
      host = new cui::Host(nullptr, app, kHost);
   }
};

/* The machine's fixed nodes, then the input's values. */
void
Fill(VmdbCtx *raw, const std::string &text)
{
   Vmdb_Unset(raw, kVM);
   const std::string vm = kVM;
   Vmdb_Set(raw, (vm + "cfgPath").c_str(), "/vms/fuzz.ruk");
   Vmdb_Set(raw, (vm + "ruk/cfgVersion").c_str(), "8");
   Vmdb_Set(raw, (vm + "ruk/hwVersion").c_str(), "4");
   Vmdb_Set(raw, (vm + "ruk/execState/val").c_str(), "poweredOff");
   const std::string val = vm + "ruk/cfgState/val/";
   size_t pos = 0;
   for (size_t lines = 0; pos < text.size() && lines < kMaxLines; lines++) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      size_t space = line.find(' ');
      if (space == std::string::npos || space == 0 || line[0] == '/' ||
          val.size() + space >= VMDB_PATH_SIZE) {
         continue;
      }
      Vmdb_Set(raw, (val + line.substr(0, space)).c_str(), line.substr(space + 1).c_str());
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   /* The database keeps its own records where the leak checker cannot
    * follow them; the world lives as long as the process. */
   static World *world = [] {
      __lsan_disable();
      World *w = new World();
      __lsan_enable();
      return w;
   }();
   Fill(world->raw, std::string(reinterpret_cast<const char *>(data), size));
   try {
      cui::VM vm(world->app, kVM, nullptr, world->host);
      Copy copy(world->host, &vm);
      try {
         copy.Load();
      } catch (const cui::Error &) {
         /* Whatever the values, the copy loads: a refusal here would keep
          * the user from editing the machine at all. */
         abort();
      }
      /* Written back, then written again after an edit of every list. */
      vmdb::Ref<vmdb::Context> out = cui::NewVmdbCtx();
      out->SetCurrentPath(std::string(kVM) + "ruk/cfgState/");
      std::string req = out->GetAbsPath(out->NewArrayIndex("req/#"));
      if (req.back() != '/') {
         req += '/';
      }
      copy.WriteConfig(out, req);
      for (cui::vmdevice::DeviceListBase *list : copy.AllLists()) {
         for (cui::vmdevice::Device *device : list->GetDevices()) {
            device->SetModified(true);
         }
      }
      copy.SetName(copy.GetName() + "'");
      copy.WriteConfig(out, req);
   } catch (const cui::Error &) {
   }
   /* The memory limits a copy asks the host for are never answered here. */
   Vmdb_Unset(world->raw, (std::string(kHost) + "util/memory/cmd/").c_str());
   return 0;
}
