/*
 * editableFixture.h --
 *
 *    An editable configuration over a machine that the console's own host
 *    services publish from one of the configuration mapping's sample
 *    machine files (a copy in HOME, powered off), with a test subclass of
 *    the configuration, device classes of the test's own for the device
 *    kinds this model does not build yet, and a local subtree (the values
 *    of a configuration request that is never submitted) into which the
 *    lists write and from which the test reads back exactly what was
 *    written.
 */
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "cui/vmDeviceClass.h"
#include "cui/vmDeviceFileBackend.h"
#include "cui/vmDevicePhysicalBackend.h"
#include "cui/vmDevicePipeBackend.h"
#include "cui/vmDeviceRemovable.h"
#include "cui/vmEditable.h"
#include "cui/vmEditableVMDB.h"
#include "vmFixture.h"

namespace edtest {

typedef std::map<std::string, std::string> Values;

/* A configuration copy whose source is the test. */
class Editable : public cui::VMEditable
{
public:
   Editable(cui::Host *host, cui::VM *vm)
      : VMEditable(host),
        vm(vm)
   {
   }
   void Load() override {}
   void Commit(const cui::CompletionSlot &, const sigc::slot<void> &onDone) override { onDone(); }
   bool IsStale() override { return false; }
   cui::VM *GetVM() override { return vm; }
   using VMEditable::SetExecState;

private:
   cui::VM *vm;
};

/* A copy of the machine's whole configuration, loaded through the machine
 * and written through `WriteConfig`; committing is not the copy's. */
class CfgCopy : public cui::VMEditableVMDB
{
public:
   /* `context`: where the values stand, the machine's own by default. */
   CfgCopy(cui::Host *host, cui::VM *vm, const std::string &context = "")
      : VMEditableVMDB(host, vm, context.empty() ? vm->GetVmdbPath() + "ruk/cfgState/" : context,
                       "val/")
   {
   }
   void Commit(const cui::CompletionSlot &, const sigc::slot<void> &onDone) override { onDone(); }
   bool IsStale() override { return false; }
};

/* A device that reads and writes nothing of its own: the lists' behaviour
 * alone (its type key names the nodes it stands for). */
class PlainDevice : public cui::vmdevice::Device
{
public:
   explicit PlainDevice(cui::VMEditable *owner)
      : Device(owner)
   {
   }
   void UpdateDisplayName() override { SetDisplayName("Plain " + std::to_string(GetIndex())); }
   void Read(vmdb::Ref<vmdb::Context>, const std::string &) override {}
   void Write(vmdb::Ref<vmdb::Context>, const std::string &) override {}
   int GetDeviceClass() override { return cui::vmdevice::DEVICE_NIC; }
   std::string GetTypeKey() override { return "nic"; }
};

/* A port with all three backings, as a serial port has them. */
class Port : public virtual cui::vmdevice::RemovableDevice,
             public virtual cui::vmdevice::PhysicalBackend,
             public virtual cui::vmdevice::FileBackend,
             public virtual cui::vmdevice::PipeBackend
{
public:
   explicit Port(cui::VMEditable *owner)
      : Device(owner),
        RemovableDevice(owner),
        PhysicalBackend(owner),
        FileBackend(owner, false),
        PipeBackend(owner)
   {
   }
   void UpdateDisplayName() override { SetDisplayName("Port"); }
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override
   {
      RemovableDevice::Read(ctx, path);
      PhysicalBackend::Read(ctx, path);
      FileBackend::Read(ctx, path);
      PipeBackend::Read(ctx, path);
   }
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override
   {
      RemovableDevice::Write(ctx, path);
      PhysicalBackend::Write(ctx, path);
      FileBackend::Write(ctx, path);
      PipeBackend::Write(ctx, path);
   }
   int GetDeviceClass() override { return cui::vmdevice::DEVICE_SERIAL; }
   bool CanAutoDetect() override { return true; }
   std::string GetTypeKey() override { return "serial"; }
};

inline std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

class EditableTest : public vmtest::VMTest
{
protected:
   std::unique_ptr<cui::VM> vm;
   std::unique_ptr<Editable> edit;
   vmdb::Ref<vmdb::Context> cfgCtx;   // at the machine's configuration values
   vmdb::Ref<vmdb::Context> local;    // at an empty local subtree
   std::string localRoot;

   /* The sample machine file and what the test adds to its copy. */
   virtual std::string Sample() { return "v8-every-device.ruk"; }
   virtual std::string Extra() { return ""; }

   std::string MachineEntries() override
   {
      return ReadFile(std::string(CUI_CFG_CORPUS) + "/" + Sample()) + Extra();
   }
   bool Started() override { return false; }

   void SetUp() override
   {
      VMTest::SetUp();
      if (HasFatalFailure()) {
         return;
      }
      ASSERT_TRUE(RunUntil([&] { return !Get(root + "ruk/cfgState/val/name").empty(); }));
      vm = NewVM();
      edit = std::make_unique<Editable>(host.get(), vm.get());
      cfgCtx = cui::NewVmdbCtx();
      cfgCtx->SetCurrentPath(root + "ruk/cfgState/val/");
      /* A request's values that is never submitted: the configuration's
       * own layout, which nobody else reads.  What is not set there reads
       * through to the machine's values. */
      NewLocal();
   }
   /* A fresh local subtree. */
   void NewLocal()
   {
      local = cui::NewVmdbCtx();
      local->SetCurrentPath(root + "ruk/cfgState/");
      localRoot = local->GetAbsPath(local->NewArrayIndex("req/#")) + "val/";
      local->SetCurrentPath(localRoot);
   }
   void TearDown() override
   {
      copy.reset();
      edit.reset();
      vm.reset();
      cfgCtx = nullptr;
      local = nullptr;
      VMTest::TearDown();
   }

   /* Every value set below `path` (absolute), by path relative to it;
    * with `setOnly`, not those read through from defaults or from the
    * values a request copies. */
   Values Dump(const std::string &path, bool setOnly = false)
   {
      Values out;
      DumpInto(path, path, setOnly, out);
      return out;
   }
   /* What the lists wrote into the local subtree. */
   Values Written() { return Dump(localRoot, true); }
   std::set<std::string> WrittenKeys()
   {
      std::set<std::string> keys;
      for (const auto &w : Written()) {
         keys.insert(w.first);
      }
      return keys;
   }

   /* A fresh whole copy, loaded from the machine. */
   void LoadCopy()
   {
      copy = std::make_unique<CfgCopy>(host.get(), vm.get());
      copy->Load();
   }
   /* The copy written as a request's values: they stand below "val/". */
   void WriteCopy() { copy->WriteConfig(local, localRoot.substr(0, localRoot.size() - 4)); }
   /*
    * The keys the copy writes after one edit, less the options it writes
    * every time (those of an unedited copy); each of those must be there.
    */
   std::set<std::string> KeysOfOneEdit(const std::function<void()> &edit)
   {
      LoadCopy();
      WriteCopy();
      const std::set<std::string> options = WrittenKeys();
      NewLocal();
      LoadCopy();
      edit();
      WriteCopy();
      std::set<std::string> keys = WrittenKeys();
      for (const std::string &o : options) {
         EXPECT_EQ(1u, keys.erase(o)) << o;
      }
      return keys;
   }

   std::unique_ptr<CfgCopy> copy;

   /* Stored words of the test's own, where the machine's values show
    * through otherwise (relative to the values node). */
   void SetLocal(const Values &changes)
   {
      for (const auto &c : changes) {
         local->Set(c.first, vmdb::Value(c.second));
      }
   }

private:
   void DumpInto(const std::string &base, const std::string &path, bool setOnly, Values &out)
   {
      char value[4096];
      VmdbResult got = Vmdb_Get(ctx, path.c_str(), value, sizeof value);
      if (got >= 0 && (!setOnly || got == 0) && value[0] != '\0') {
         out[path.substr(base.size())] = value;
      }
      char child[VMDB_PATH_SIZE];
      for (VmdbResult r = Vmdb_GetFirstChild(ctx, path.c_str(), child); r == VMDB_S_OK;
           r = Vmdb_GetNextSibling(ctx, child, child)) {
         char abs[VMDB_PATH_SIZE];
         ASSERT_GE(Vmdb_GetAbsPath(ctx, child, abs), 0);
         std::string next = abs;
         if (next.back() != '/') {
            next += "/";
         }
         DumpInto(base, next, setOnly, out);
      }
   }
};

} // namespace edtest
