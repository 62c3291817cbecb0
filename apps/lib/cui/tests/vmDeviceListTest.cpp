/*
 * Device lists over a machine that the console's own host services
 * publish from the "every device" sample file: capacity and indices, the
 * nodes of removed devices taken over by additions, searches through
 * controllers, and writes of only what changed into a local subtree.
 */

#include "editableFixture.h"

#include "cui/error.h"
#include "cui/vmDeviceCPU.h"
#include "cui/vmDeviceHardDisk.h"
#include "cui/vmDeviceIDECtlr.h"
#include "cui/vmDeviceList.h"
#include "cui/vmDeviceSCSICtlr.h"

namespace {

using namespace cui::vmdevice;
using edtest::Values;

class DeviceListTest : public edtest::EditableTest
{
protected:
   /* The three network adapters of the sample, indices 0 to 2, in a list
    * of four. */
   std::unique_ptr<DeviceList<edtest::PlainDevice>> Adapters()
   {
      auto list = std::make_unique<DeviceList<edtest::PlainDevice>>(edit.get(), DEVICE_NIC, 4);
      list->Load(cfgCtx, vm.get());
      return list;
   }
   static std::string ErrorOf(const std::function<void()> &f)
   {
      try {
         f();
      } catch (const cui::Error &e) {
         return e.what();
      }
      return "";
   }
   /* The IDE controllers as the configuration's loader makes them. */
   std::unique_ptr<DeviceList<IDECtlr>> IdeControllers(vmdb::Ref<vmdb::Context> from)
   {
      auto list = std::make_unique<DeviceList<IDECtlr>>(
         edit.get(), DEVICE_IDE_CTLR, host->GetDeviceLimits(DEVICE_IDE_DEV));
      while (list->CanAdd()) {
         list->AddNew()->Read(from, "");
      }
      return list;
   }
};

const char kFull[] = "The maximum number of devices of this type has been reached";
const char kRunning[] = "The virtual machine must be powered off to remove a device from it";

TEST_F(DeviceListTest, ARemovedNodeIsTakenOverByTheNextAddition)
{
   auto list = Adapters();
   ASSERT_EQ(3u, list->GetDevices().size());
   Device *second = list->GetDevices()[1];
   ASSERT_EQ(1, second->GetIndex());
   const std::string node = second->GetNodePath();
   EXPECT_EQ("dev/#_nic1/", node);
   EXPECT_FALSE(second->IsNew());
   EXPECT_FALSE(second->IsModified());

   int changes = 0;
   list->changed.connect([&] { changes++; });
   list->Remove(second);
   EXPECT_EQ(1, changes);
   Device *added = list->AddNew();
   EXPECT_EQ(1, added->GetIndex());
   EXPECT_FALSE(added->IsNew());
   EXPECT_EQ(node, added->GetNodePath());
   EXPECT_EQ("Plain 1", added->GetDisplayName());

   list->Write(local);
   const Values expected = {{node + "present/", "1"},
                            {node + "class/", "nic"},
                            {node + "media/", "fixed"},
                            {node + "class/nic/ix/", "1"}};
   EXPECT_EQ(expected, Written());

   /* The fourth index is free, and then none. */
   Device *fresh = list->AddNew();
   EXPECT_EQ(3, fresh->GetIndex());
   EXPECT_TRUE(fresh->IsNew());
   EXPECT_FALSE(list->CanAdd());
   EXPECT_EQ(kFull, ErrorOf([&] { list->AddNew(); }));
   EXPECT_EQ(4u, list->GetDevices().size());
}

TEST_F(DeviceListTest, RemovedEntriesAreTakenInOrderAndOnlyWhilePoweredOff)
{
   auto list = Adapters();
   Device *third = list->GetDevices()[2];
   Device *first = list->GetDevices()[0];
   for (int state : {0, 2}) {
      edit->SetExecState(state);
      EXPECT_EQ(kRunning, ErrorOf([&] { list->Remove(third); })) << state;
      EXPECT_EQ(3u, list->GetDevices().size());
   }
   edit->SetExecState(1);
   list->Remove(third);
   list->Remove(first);

   /* A device added and removed again leaves no entry behind. */
   Device *a = list->AddNew();
   EXPECT_EQ("dev/#_nic2/", a->GetNodePath());
   EXPECT_EQ(2, a->GetIndex());
   Device *b = list->AddNew();
   EXPECT_EQ("dev/#_nic0/", b->GetNodePath());
   EXPECT_EQ(0, b->GetIndex());
   Device *c = list->AddNew();
   EXPECT_TRUE(c->IsNew());
   EXPECT_EQ(3, c->GetIndex());
   list->Remove(c);
   Device *d = list->AddNew();
   EXPECT_TRUE(d->IsNew());
   EXPECT_EQ(3, d->GetIndex());

   /* Removals write "present/" false, again on every write; nothing else
    * of the removed node. */
   edit->SetExecState(1);
   list->Remove(a);
   list->Remove(b);
   list->Remove(d);
   list->Write(local);
   EXPECT_EQ((Values{{"dev/#_nic2/present/", "0"}, {"dev/#_nic0/present/", "0"}}), Written());
}

TEST_F(DeviceListTest, ALimitOfZeroOrBelowHoldsNothing)
{
   for (int limit : {-3, 0}) {
      ASSERT_GE(Vmdb_Set(ctx, (kHostPath + "cfgLimits/dev/audio/max").c_str(),
                         std::to_string(limit).c_str()),
                0);
      DeviceList<edtest::PlainDevice> list(edit.get(), DEVICE_AUDIO, 0);
      EXPECT_EQ(0, list.GetMaxDevices()) << limit;
      EXPECT_FALSE(list.CanAdd());
      EXPECT_EQ(kFull, ErrorOf([&] { list.AddNew(); })) << limit;
      edtest::PlainDevice *mine = new edtest::PlainDevice(edit.get());
      EXPECT_EQ(kFull, ErrorOf([&] { list.Add(mine); }));
      delete mine;   // the caller keeps a device the list refused
      /* The sample's sound adapter is not taken in. */
      list.Load(cfgCtx, vm.get());
      EXPECT_TRUE(list.GetDevices().empty());
   }
}

/* A stored index outside the list or held twice leaves that node as it is
 * stored; the others are read. */
TEST_F(DeviceListTest, IndicesTheListCannotHoldLeaveTheirNodesAlone)
{
   SetLocal({{"dev/#_nic2/class/nic/ix", "1"}, {"dev/#_nic0/class/nic/ix", "9"}});
   auto list = std::make_unique<DeviceList<edtest::PlainDevice>>(edit.get(), DEVICE_NIC, 4);
   list->Load(local, vm.get());
   ASSERT_EQ(1u, list->GetDevices().size());
   EXPECT_EQ("dev/#_nic1/", list->GetDevices()[0]->GetNodePath());
   EXPECT_EQ(0, list->AddNew()->GetIndex());
   EXPECT_EQ(2, list->AddNew()->GetIndex());

   /* A list of one holds the first node of its class. */
   DeviceList<CPU> cpus(edit.get(), DEVICE_VCPU, 1);
   cpus.Load(cfgCtx, vm.get());
   ASSERT_EQ(1u, cpus.GetDevices().size());
   EXPECT_EQ(0, cpus.GetDevices()[0]->GetIndex());
}

TEST_F(DeviceListTest, SearchesByKeyReachTheDevicesOfControllers)
{
   DeviceList<SCSICtlr> scsi(edit.get(), DEVICE_SCSI_CTLR,
                             host->GetDeviceLimits(DEVICE_SCSI_DEV));
   scsi.Load(cfgCtx, vm.get());
   ASSERT_EQ(1u, scsi.GetDevices().size());
   auto *ctlr = dynamic_cast<SCSICtlr *>(scsi.GetDevices()[0]);
   ASSERT_NE(nullptr, ctlr);
   ASSERT_EQ(4u, ctlr->GetDevices().size());
   Device *disk = ctlr->GetDevices()[0];
   Device *cdrom = ctlr->GetDevices()[3];
   disk->SetKey("k1");
   cdrom->SetKey("k1");
   EXPECT_EQ(disk, scsi.FindByKey("k1"));   // first in list order
   ctlr->Device::SetKey("k1");
   EXPECT_EQ(ctlr, scsi.FindByKey("k1"));
   EXPECT_EQ(nullptr, scsi.FindByKey("K1"));
   EXPECT_EQ(nullptr, scsi.FindByKey("k2"));
}

TEST_F(DeviceListTest, OnlyNewOrChangedDevicesAreWritten)
{
   auto ide = IdeControllers(cfgCtx);
   DeviceList<SCSICtlr> scsi(edit.get(), DEVICE_SCSI_CTLR,
                             host->GetDeviceLimits(DEVICE_SCSI_DEV));
   scsi.Load(cfgCtx, vm.get());
   auto adapters = Adapters();
   DeviceList<CPU> cpus(edit.get(), DEVICE_VCPU, 1);
   cpus.Load(cfgCtx, vm.get());

   ide->Write(local);
   scsi.Write(local);
   adapters->Write(local);
   cpus.Write(local);
   EXPECT_EQ(Values(), Written());

   /* The IDE controller has no node: its disk's node alone is written. */
   ASSERT_EQ(2u, ide->GetDevices().size());
   auto *first = dynamic_cast<IDECtlr *>(ide->GetDevices()[0]);
   ASSERT_EQ(1u, first->GetDevices().size());
   auto *disk = dynamic_cast<HardDisk *>(first->GetDevices()[0]);
   ASSERT_NE(nullptr, disk);
   disk->SetFileName("other.rkdk");
   ide->Write(local);
   Values written = Written();
   for (const auto &w : written) {
      EXPECT_EQ(0u, w.first.find("dev/#_ideDev0:0/")) << w.first;
   }
   EXPECT_EQ("other.rkdk", written["dev/#_ideDev0:0/class/ideDev/subclass/disk/file/"]);
}

} // namespace
