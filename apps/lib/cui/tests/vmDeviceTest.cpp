/*
 * The devices on controllers, the processors and the backends, read from
 * the "every device" sample machine as the console's own host services
 * publish it (its copy adds an IDE disk on the second controller) and
 * written into a local subtree: one edit per device writes exactly that
 * device's keys, and words this model does not know survive as stored.
 */

#include "editableFixture.h"

#include <functional>
#include <set>

#include "cui/vmDeviceCDROM.h"
#include "cui/vmDeviceCPU.h"
#include "cui/vmDeviceGenericSCSI.h"
#include "cui/vmDeviceHardDisk.h"
#include "cui/vmDeviceIDECtlr.h"
#include "cui/vmDeviceList.h"
#include "cui/vmDeviceSCSICtlr.h"
#include "wordsDb.h"

namespace {

using namespace cui::vmdevice;
using edtest::Values;
using edtest::WordsDb;

// Tests reach devices in two steps: LoadFrom fills the fixture's own lists, or a whole copy is
// loaded, and then Ide, Scsi and On look a device up at the moment of use. A lookup made before
// either step dereferences a null list.
class DeviceTest : public edtest::EditableTest
{
public:
   // Puts a disk in slot 1 of the second IDE controller, which fills it. The slot lookups, the
   // refusal of a third device and the size round trip below all depend on this disk.
   std::string Extra() override
   {
      return "ide1:1.present = \"TRUE\"\nide1:1.fileName = \"data.rkdk\"\n";
   }

   std::unique_ptr<DeviceList<IDECtlr>> ide;
   std::unique_ptr<DeviceList<SCSICtlr>> scsi;

   // The new lists replace those of an earlier call, so device pointers taken before a second call
   // are no longer usable.
   void LoadFrom(vmdb::Ref<vmdb::Context> from)
   {
      ide = std::make_unique<DeviceList<IDECtlr>>(edit.get(), DEVICE_IDE_CTLR,
                                                  host->GetDeviceLimits(DEVICE_IDE_DEV));
      // IDE controllers are added until the list is full, whatever the machine stores, while the
      // SCSI list is loaded from what is there. That gives two IDE controllers here, and the first
      // one is present even for a test that needs just the second.
      while (ide->CanAdd()) {
         ide->AddNew()->Read(from, "");
      }
      scsi = std::make_unique<DeviceList<SCSICtlr>>(edit.get(), DEVICE_SCSI_CTLR,
                                                    host->GetDeviceLimits(DEVICE_SCSI_DEV));
      scsi->Load(from, vm.get());
   }
   void TearDown() override
   {
      // The lists were built on the raw pointer from edit.get(), so they go first, before the base
      // teardown can release what it points to.
      ide.reset();
      scsi.reset();
      EditableTest::TearDown();
   }
   /* The controllers of the whole copy once one is loaded, else the test's. */
   DeviceListBase &IdeList() { return copy ? copy->ideCtlrList : *ide; }
   DeviceListBase &ScsiList() { return copy ? copy->scsiCtlrList : *scsi; }
   // An index past the end throws from at(), while a device that is not a Controller comes back as
   // null.
   Controller *Ide(size_t i) { return dynamic_cast<Controller *>(IdeList().GetDevices().at(i)); }
   Controller *Scsi() { return dynamic_cast<Controller *>(ScsiList().GetDevices().at(0)); }
   // The slot is a position in the controller's device list. A device of another kind gives null,
   // which is how the tests check the kind: they assert the pointer before using it.
   template <class T>
   T *On(Controller *c, size_t slot)
   {
      return dynamic_cast<T *>(c->GetDevices().at(slot));
   }
   // Writes the fixture's own lists and not those of a loaded copy, so LoadFrom must have run.
   void WriteAll()
   {
      ide->Write(local);
      scsi->Write(local);
   }
};

// The names checked here carry the slot plus one, counted within the controller: the disk in IDE
// slot 1 is "Hard Disk 2", and the one in SCSI slot 0 is "Hard Disk 1". The generic SCSI device
// has no number.
TEST_F(DeviceTest, DevicesOfEveryKindAreReadFromTheirControllers)
{
   LoadFrom(cfgCtx);
   ASSERT_EQ(2u, ide->GetDevices().size());
   EXPECT_EQ("IDE Controller 2", Ide(1)->GetDisplayName());
   ASSERT_EQ(2u, Ide(1)->GetDevices().size());

   auto *drive = On<CDROM>(Ide(1), 0);
   ASSERT_NE(nullptr, drive);
   EXPECT_EQ("CD-ROM 1", drive->GetDisplayName());
   EXPECT_TRUE(drive->IsPhysical());
   EXPECT_FALSE(drive->IsFile());
   EXPECT_EQ("/dev/hdc", drive->GetHostDevice());
   EXPECT_EQ(CDROM_MODE_RAW, drive->GetDeviceMode());   // raw wins over exclusive
   auto *data = On<HardDisk>(Ide(1), 1);
   ASSERT_NE(nullptr, data);
   EXPECT_EQ(1, data->GetIndex());
   EXPECT_EQ("Hard Disk 2", data->GetDisplayName());
   EXPECT_EQ("data.rkdk", data->GetFileName());

   Controller *ctlr = Scsi();
   ASSERT_NE(nullptr, ctlr);
   EXPECT_EQ("SCSI Controller 1", ctlr->GetDisplayName());
   EXPECT_EQ(SCSICtlr::VIRTUAL_DEV_LSILOGIC, dynamic_cast<SCSICtlr *>(ctlr)->GetVirtualDev());
   ASSERT_EQ(4u, ctlr->GetDevices().size());
   auto *disk = On<HardDisk>(ctlr, 0);
   ASSERT_NE(nullptr, disk);
   EXPECT_EQ("disk0.rkdk", disk->GetFileName());
   EXPECT_FALSE(disk->IsRaw());
   EXPECT_EQ(DISK_MODE_INDEPENDENT_PERSISTENT, disk->GetMode());
   EXPECT_EQ("Hard Disk 1", disk->GetDisplayName());
   EXPECT_TRUE(On<HardDisk>(ctlr, 1)->IsRaw());
   auto *generic = On<GenericSCSI>(ctlr, 2);
   ASSERT_NE(nullptr, generic);
   EXPECT_EQ("/dev/sg1", generic->GetHostDevice());
   EXPECT_FALSE(generic->GetStartConnected());
   EXPECT_EQ("Generic SCSI", generic->GetDisplayName());
   auto *image = On<CDROM>(ctlr, 3);
   ASSERT_NE(nullptr, image);
   EXPECT_TRUE(image->IsFile());
   EXPECT_FALSE(image->IsPhysical());
   EXPECT_EQ("tools.iso", image->GetFilePath());
   // A load must leave the modified flags clear. A device marked by its own load would be written
   // along with the one the user edited, and the exact key sets of the next test would not hold.
   for (Device *d : ctlr->GetDevices()) {
      EXPECT_FALSE(d->IsModified()) << d->GetDisplayName();
   }
   EXPECT_FALSE(ctlr->IsModified());

   /* The processors: "num/" 2 read and written back. */
   DeviceList<CPU> cpus(edit.get(), DEVICE_VCPU, 1);
   cpus.Load(cfgCtx, vm.get());
   auto *cpu = dynamic_cast<CPU *>(cpus.GetDevices().at(0));
   EXPECT_EQ(2, cpu->GetCount());
   EXPECT_EQ("CPUs", cpu->GetDisplayName());
   // Writing the device directly, with its class path, puts out the count even though nothing has
   // changed it. The node's own keys, such as "present/" and "class/", are not part of this call,
   // so a single key results.
   cpu->Write(local, "dev/#_vcpu/class/vcpu/");
   EXPECT_EQ((Values{{"dev/#_vcpu/class/vcpu/num/", "2"}}), Written());
}

/* Each edit writes its device's node (and the controller's, for a device
 * on a SCSI controller, which a change of its devices marks modified). */
TEST_F(DeviceTest, OneEditWritesExactlyTheKeysOfItsDevice)
{
   const std::string ctlr = "dev/#_scsiCtlr0/";
   // What a SCSI controller writes for itself. The IDE cases below leave it out, since a changed
   // IDE disk or drive adds no controller keys.
   const std::set<std::string> ctlrKeys = {ctlr + "present/", ctlr + "class/", ctlr + "media/",
                                           ctlr + "class/scsiCtlr/ix/",
                                           ctlr + "class/scsiCtlr/virtualDev/"};
   // Builds the full key set of one device node. With n "dev/#_ideDev1:1/", cls "ideDev" and
   // "disk/file/" in below, the last loop adds "dev/#_ideDev1:1/class/ideDev/subclass/disk/file/".
   // Paths need their trailing slash, as the parts are simply joined.
   auto node = [](const std::string &n, const std::string &cls, bool removable,
                  const std::vector<std::string> &below) {
      std::set<std::string> keys = {n + "present/", n + "class/", n + "media/",
                                    n + "class/" + cls + "/ix/", n + "class/" + cls + "/ctlrIx/",
                                    n + "class/" + cls + "/subclass/"};
      // CD-ROM and passthrough devices pass true here. Disks are fixed media and write no
      // start-connected key.
      if (removable) {
         keys.insert(n + "media/removable/startConnected/");
      }
      for (const std::string &b : below) {
         keys.insert(n + "class/" + cls + "/subclass/" + b);
      }
      return keys;
   };
   // A changed disk writes this whole group, not just the field that was edited, so a new field in
   // the disk's written form has to be added here too.
   const std::vector<std::string> fileDisk = {"disk/file/", "disk/hostif/", "disk/hostif/file/flat/",
                                              "disk/hostif/file/mono/", "disk/hostif/file/size/",
                                              "disk/mode/", "disk/writethru/"};
   // The image path is absent because just the backing in use is written. The raw and exclusive
   // keys together hold one mode: choosing CDROM_MODE_EXCLUSIVE on a raw drive writes raw as 0 and
   // exclusive as 1.
   const std::vector<std::string> hostDrive = {
      "cdrom/hostif/", "cdrom/hostif/device/hostdev/", "cdrom/hostif/device/autodetect/",
      "cdrom/hostif/device/raw/", "cdrom/hostif/device/exclusive/",
      "cdrom/hostif/device/clientDevice/"};
   // The table is built before any device is looked up, so an edit takes the fixture and finds its
   // device when it runs. The size in the first case is 3 * 536870912 = 1610612736.
   struct Case {
      const char *what;
      std::function<void(DeviceTest *)> edit;
      std::set<std::string> keys;
      Values values;   // some of the written values
   } cases[] = {
      {"IDE disk on the second controller",
       [](DeviceTest *t) { t->On<HardDisk>(t->Ide(1), 1)->SetSize(3 * (1LL << 29)); },
       node("dev/#_ideDev1:1/", "ideDev", false, fileDisk),
       {{"dev/#_ideDev1:1/class/ideDev/subclass/disk/hostif/file/size/", "1610612736"},
        {"dev/#_ideDev1:1/class/ideDev/ctlrIx/", "1"},
        {"dev/#_ideDev1:1/class/ideDev/ix/", "1"}}},
      {"SCSI disk",
       [](DeviceTest *t) { t->On<HardDisk>(t->Scsi(), 0)->SetWriteCache(false); },
       [&] {
          // The stored key is the inverse of the setter: SetWriteCache(false) goes out as
          // "writethru/" 1.
          auto k = node("dev/#_scsiDev0:0/", "scsiDev", false, fileDisk);
          k.insert(ctlrKeys.begin(), ctlrKeys.end());
          return k;
       }(),
       {{"dev/#_scsiDev0:0/class/scsiDev/subclass/disk/writethru/", "1"},
        {"dev/#_scsiDev0:0/class/scsiDev/subclass/disk/mode/", "independent-persistent"},
        {ctlr + "class/scsiCtlr/virtualDev/", "lsilogic"}}},
      {"generic SCSI device",
       [](DeviceTest *t) { t->On<GenericSCSI>(t->Scsi(), 2)->SetStartConnected(true); },
       [&] {
          // The host device path is expected although the edit touches just the start-connected
          // flag, because the node is written as a whole.
          auto k = node("dev/#_scsiDev0:2/", "scsiDev", true, {"passthru/hostdev/"});
          k.insert(ctlrKeys.begin(), ctlrKeys.end());
          return k;
       }(),
       {{"dev/#_scsiDev0:2/media/removable/startConnected/", "1"},
        {"dev/#_scsiDev0:2/class/scsiDev/subclass/", "passthru"},
        {"dev/#_scsiDev0:2/class/scsiDev/subclass/passthru/hostdev/", "/dev/sg1"}}},
      {"CD-ROM image switched to the host drive",
       [](DeviceTest *t) {
          // SetPhysical makes the host drive the active backing and SetHostDevice gives it a path.
          // The old image path stays out of the expected keys.
          CDROM *c = t->On<CDROM>(t->Scsi(), 3);
          c->SetPhysical();
          c->SetHostDevice("/dev/sr0");
       },
       [&] {
          auto k = node("dev/#_scsiDev0:3/", "scsiDev", true, hostDrive);
          k.insert(ctlrKeys.begin(), ctlrKeys.end());
          return k;
       }(),
       {{"dev/#_scsiDev0:3/class/scsiDev/subclass/cdrom/hostif/", "device"},
        {"dev/#_scsiDev0:3/class/scsiDev/subclass/cdrom/hostif/device/hostdev/", "/dev/sr0"}}},
      {"raw host drive switched to an image",
       [](DeviceTest *t) {
          // The reverse switch: with the image active, the host drive's path and mode flags are
          // not written, which leaves two keys below the subclass.
          CDROM *c = t->On<CDROM>(t->Ide(1), 0);
          c->SetFile();
          c->SetFilePath("boot.iso");
       },
       node("dev/#_ideDev1:0/", "ideDev", true,
            {"cdrom/hostif/", "cdrom/hostif/image/filePath/"}),
       {{"dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/", "image"},
        {"dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/image/filePath/", "boot.iso"}}},
      {"raw host drive in exclusive mode",
       [](DeviceTest *t) { t->On<CDROM>(t->Ide(1), 0)->SetDeviceMode(CDROM_MODE_EXCLUSIVE); },
       node("dev/#_ideDev1:0/", "ideDev", true, hostDrive),
       {{"dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/raw/", "0"},
        {"dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/exclusive/", "1"},
        {"dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/hostdev/", "/dev/hdc"}}},
      {"SCSI controller's adapter type",
       [](DeviceTest *t) {
          // Marking goes from device to controller and not back, so a change of the controller
          // itself writes no device node.
          dynamic_cast<SCSICtlr *>(t->Scsi())->SetVirtualDev(SCSICtlr::VIRTUAL_DEV_BUSLOGIC);
       },
       ctlrKeys,
       {{ctlr + "class/scsiCtlr/virtualDev/", "buslogic"}, {ctlr + "class/", "scsiCtlr"}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // The sets are compared whole, so a key too many fails the case just as a missing one does.
      EXPECT_EQ(c.keys, KeysOfOneEdit([&] { c.edit(this); }));
      Values written = Written();
      for (const auto &v : c.values) {
         // A key that was not written reads as an empty string here and shows up as a mismatch
         // under its name.
         EXPECT_EQ(v.second, written[v.first]) << v.first;
      }
      // Starts the next case on an empty subtree; otherwise keys left by this one would count as
      // its output.
      NewLocal();
   }
}

/* A device attached to a controller gets the first free slot and, when
 * written, an element of its own; a full controller refuses one more. */
TEST_F(DeviceTest, AnAttachedDeviceIsWrittenIntoAnElementOfItsOwn)
{
   LoadFrom(cfgCtx);
   ASSERT_FALSE(Ide(1)->CanAdd());
   CDROM *extra = new CDROM(Ide(1));
   // The refusal comes as an exception and leaves the device list as it was. The controller has
   // not taken the device over, so the test still has to delete it.
   EXPECT_THROW(Ide(1)->AddDevice(extra), cui::Error);
   EXPECT_EQ(2u, Ide(1)->GetDevices().size());
   delete extra;

   HardDisk *disk = new HardDisk(Ide(0));
   disk->SetFileName("new.rkdk");
   disk->SetSize(1LL << 30);
   Ide(0)->AddDevice(disk);
   // Slot 0 of the first controller is taken, so the disk lands in slot 1. That index is written
   // as "ix/" 1, next to "ctlrIx/" 0 for the controller.
   EXPECT_EQ(1, disk->GetIndex());
   EXPECT_TRUE(disk->IsNew());
   EXPECT_EQ("Hard Disk 2", disk->GetDisplayName());
   ide->Write(local);
   EXPECT_FALSE(disk->IsNew());
   // The element is chosen during the write, so the path is read after it. The same write ends the
   // disk's new state.
   const std::string n = disk->GetNodePath();
   ASSERT_EQ(0u, n.find("dev/#")) << n;
   const std::string cls = n + "class/ideDev/";
   const std::string at = cls + "subclass/disk/";
   // The name and the size (1 << 30 = 1073741824) were set above. The flat, mono, mode and
   // writethru values are what a new disk starts with. The loaded devices are unchanged and add
   // nothing.
   EXPECT_EQ((Values{{n + "present/", "1"},
                     {n + "class/", "ideDev"},
                     {n + "media/", "fixed"},
                     {cls + "ix/", "1"},
                     {cls + "ctlrIx/", "0"},
                     {cls + "subclass/", "disk"},
                     {at + "file/", "new.rkdk"},
                     {at + "hostif/", "file"},
                     {at + "hostif/file/flat/", "0"},
                     {at + "hostif/file/mono/", "1"},
                     {at + "hostif/file/size/", "1073741824"},
                     {at + "mode/", "persistent"},
                     {at + "writethru/", "1"}}),
             Written());

   /* A second write takes no further element. */
   ide->Write(local);
   EXPECT_EQ(n, disk->GetNodePath());
   EXPECT_EQ(13u, Written().size());
}

/* Sizes pass through all 64 bits, and the backings a device is not using
 * keep their stored keys. */
TEST_F(DeviceTest, DiskSizesAndInactiveBackingsSurviveARoundTrip)
{
   LoadFrom(cfgCtx);
   HardDisk *disk = On<HardDisk>(Ide(1), 1);
   // The last two sizes catch a cut to 32 bits: 4294967301 would come back as 5, and 1099511627777
   // as 1. The first one fits in 32 bits.
   for (vmdb::int64 size : {3 * (1LL << 29), (1LL << 32) + 5, (1LL << 40) + 1}) {
      disk->SetSize(size);
      ide->Write(local);
      const std::string key = "dev/#_ideDev1:1/class/ideDev/subclass/disk/hostif/file/size/";
      EXPECT_EQ(std::to_string(size), Written()[key]);
      // This disk names the controller as its parent but is never attached, since both slots are
      // taken. It therefore gets its node path by hand before it reads.
      HardDisk back(Ide(1));
      back.SetNodePath("dev/#_ideDev1:1/");
      back.Read(local, "dev/#_ideDev1:1/class/ideDev/");
      EXPECT_EQ(size, back.GetSize());
   }
   /* Setting the same size again is no change. */
   disk->SetModified(false);
   // The loop ended on this same size and the flag was cleared just before, so a set flag could
   // come from this call alone.
   disk->SetSize((1LL << 40) + 1);
   EXPECT_FALSE(disk->IsModified());
}

// Port comes from the test fixture and stands on the shared backend code: the first stored port is
// a pipe, the second a file.
TEST_F(DeviceTest, APipeEndAndTheActiveBackingRoundTrip)
{
   DeviceList<edtest::Port> ports(edit.get(), DEVICE_SERIAL, 0);
   ports.Load(cfgCtx, vm.get());
   ASSERT_EQ(2u, ports.GetDevices().size());
   auto *pipe = dynamic_cast<edtest::Port *>(ports.GetDevices()[0]);
   auto *file = dynamic_cast<edtest::Port *>(ports.GetDevices()[1]);
   EXPECT_TRUE(pipe->IsPipe());
   EXPECT_FALSE(pipe->IsFile() || pipe->IsPhysical());
   EXPECT_TRUE(pipe->IsClientEnd());
   EXPECT_TRUE(pipe->GetTryNoRxLoss());
   EXPECT_TRUE(file->IsFile());
   EXPECT_EQ("serial.log", file->GetFilePath());

   /* The server end goes out as "server" and comes back as it. */
   pipe->SetClientEnd(false);
   int changes = 0;
   // Connected after SetClientEnd, so that change is not counted. Of the two equal SetHostDevice
   // calls, just the first changes something and emits.
   pipe->changed.connect([&] { changes++; });
   pipe->SetHostDevice("/dev/ttyS1");   // an inactive backing's field
   pipe->SetHostDevice("/dev/ttyS1");
   EXPECT_EQ(1, changes);
   ports.Write(local);
   const std::string at = "dev/#_serial0/class/serial/";
   Values written = Written();
   EXPECT_EQ("server", written[at + "hostif/pipe/endPoint/"]);
   EXPECT_EQ("pipe", written[at + "hostif/"]);
   // The host device was set in memory, but the pipe is the active backing, so no key of another
   // backing goes out.
   EXPECT_EQ(0u, written.count(at + "hostif/device/hostdev/"));
   EXPECT_EQ(0u, written.count(at + "hostif/file/filePath/"));
   edtest::Port back(edit.get());
   back.SetNodePath("dev/#_serial0/");
   back.Read(local, at);
   EXPECT_TRUE(back.IsPipe());
   EXPECT_FALSE(back.IsClientEnd());
   EXPECT_TRUE(back.GetTryNoRxLoss());
   EXPECT_EQ("/tmp/com1", back.GetPipePath());

   /* A fresh port: connected, connecting at power-on, no backing, and a
    * change of the connection marks it. */
   edtest::Port fresh(edit.get());
   EXPECT_TRUE(fresh.IsConnected());
   EXPECT_TRUE(fresh.GetStartConnected());
   EXPECT_EQ("", fresh.GetBackend());
   fresh.SetConnected(false);
   EXPECT_TRUE(fresh.IsModified());
}

/* Words the model does not know survive the load, an edit of something
 * else and a write, until the user chooses that setting: the adapter type
 * through the machine, and the disk mode, a disk's backing and a device
 * subclass, which the configuration's schema refuses, from a database of
 * the test's own. */
TEST_F(DeviceTest, UnknownWordsAreWrittenBackAsStored)
{
   const std::string ctlr = "dev/#_scsiCtlr0/class/scsiCtlr/";
   // Just the adapter word lies in the local subtree. The disk used below still comes from the
   // machine's own configuration.
   SetLocal({{ctlr + "virtualDev", "fancylogic"}});
   LoadFrom(local);
   auto *adapter = dynamic_cast<SCSICtlr *>(Scsi());
   EXPECT_EQ(SCSICtlr::VIRTUAL_DEV_UNKNOWN, adapter->GetVirtualDev());
   // This edit is what gets the controller written, because a changed device marks it. Without it
   // the adapter word would not be put out at all.
   On<HardDisk>(adapter, 0)->SetFileName("moved.rkdk");
   // A fresh subtree proves that the word found after the write came from the model and not from
   // SetLocal.
   NewLocal();
   WriteAll();
   EXPECT_EQ("fancylogic", Written()[ctlr + "virtualDev/"]);
   EXPECT_EQ("moved.rkdk", Written()["dev/#_scsiDev0:0/class/scsiDev/subclass/disk/file/"]);
   adapter->SetVirtualDev(SCSICtlr::VIRTUAL_DEV_LSILOGIC);
   WriteAll();
   EXPECT_EQ("lsilogic", Written()[ctlr + "virtualDev/"]);

   const std::string d = "d/class/scsiDev/";
   const std::string disk = d + "subclass/disk/";
   // The paths are declared without a leading slash and used with one. Size is declared but never
   // set, which lets the check further down show that a write leaves it unset.
   WordsDb words({"d/present", "d/class", "d/media", d + "ix", d + "ctlrIx", d + "subclass",
                  disk + "file", disk + "mode", disk + "writethru", disk + "hostif",
                  disk + "hostif/file/flat", disk + "hostif/file/mono", disk + "hostif/file/size"});
   for (const auto &v : Values{{"/d/class", "scsiDev"}, {"/" + d + "ctlrIx", "0"},
                               {"/" + d + "subclass", "tape"}}) {
      words.ctx->Set(v.first, vmdb::Value(v.second));
   }
   EXPECT_FALSE(adapter->Accepts(words.ctx, "/d/"));   // a load leaves it as stored
   for (const auto &v : Values{{"/" + d + "subclass", "disk"},
                               {"/" + disk + "file", "a.rkdk"},
                               {"/" + disk + "mode", "sometimes"},
                               {"/" + disk + "hostif", "network"},
                               {"/" + disk + "writethru", "0"}}) {
      words.ctx->Set(v.first, vmdb::Value(v.second));
   }
   // An unknown mode or backing does not keep a disk out; an unknown subclass, as tried just
   // above, does.
   EXPECT_TRUE(adapter->Accepts(words.ctx, "/d/"));
   HardDisk stored(adapter);
   stored.Read(words.ctx, "/" + d);
   EXPECT_EQ(DISK_MODE_UNKNOWN, stored.GetMode());
   stored.SetFileName("b.rkdk");
   stored.Write(words.ctx, "/" + d);
   EXPECT_EQ("sometimes", std::string(words.ctx->Get("/" + disk + "mode")));
   EXPECT_EQ("network", std::string(words.ctx->Get("/" + disk + "hostif")));
   EXPECT_EQ("b.rkdk", std::string(words.ctx->Get("/" + disk + "file")));
   // The stored backing is not a file, so the write adds no file fields below it.
   EXPECT_FALSE(words.ctx->IsSet("/" + disk + "hostif/file/size"));

   // SetMode and SetRaw count as the user's choice, so the next write replaces the stored mode and
   // backing. SetRaw(false) selects the file backing.
   stored.SetMode(DISK_MODE_UNDOABLE);
   stored.SetRaw(false);
   stored.Write(words.ctx, "/" + d);
   EXPECT_EQ("undoable", std::string(words.ctx->Get("/" + disk + "mode")));
   EXPECT_EQ("file", std::string(words.ctx->Get("/" + disk + "hostif")));
}

} // namespace
