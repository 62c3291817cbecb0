/*
 * The disk wizard's model on the console's own host services, over a new
 * machine's configuration: capacity limits and file descriptions, page
 * links, the default file name from a real listing, the file page's
 * validation against real disk files, the disk added to the
 * configuration (a controller too when the others are full) and created,
 * also on a host disk of a device tree.
 */

#include "consoleHostFixture.h"
#include "wizardView.h"

#include <fstream>
#include <sstream>

#include "cui/vmDeviceController.h"
#include "cui/vmDeviceHardDisk.h"
#include "cui/vmEditableCreate.h"
#include "cui/wizard/disk.h"
#include "diskLib.h"
#include "diskLibDevice.h"
#include "hostDeviceFixture.h"
#include "sfdiskImage.h"

namespace {

using wiztest::DiskWizard;
using wiztest::Answer;

// The configuration is ready after SetUp(), but the wizard stays null until a test calls Open() or
// makes it itself, so that the folders and files it is to find can be put in place first. Run()
// and MakeDisk() turn answers that may arrive later into plain results by waiting in RunUntil().
class WizardDiskTest : public hostfixture::ConsoleHostFixture
{
protected:
   // The wizard is built on a raw pointer to this object, so the configuration has to outlive it;
   // the member order and TearDown() both keep to that.
   std::unique_ptr<cui::VMEditableCreate> cfg;
   std::unique_ptr<DiskWizard> wizard;

   void SetUp() override
   {
      // The disk library is up before the base fixture's SetUp() and goes down after the base
      // TearDown().
      ASSERT_TRUE(DiskLib_Init());
      ConsoleHostFixture::SetUp();
      cfg = std::make_unique<cui::VMEditableCreate>(host.get());
      cfg->Load();
   }
   void TearDown() override
   {
      // Taken down in the reverse order of making: the wizard was given the configuration, and the
      // configuration was given the host.
      wizard.reset();
      cfg.reset();
      ConsoleHostFixture::TearDown();
      DiskLib_Exit();
   }
   /* The wizard over the configuration at `cfgPath`, its pages made. */
   void Open(const std::string &cfgPath = "")
   {
      // The path goes in before Init(), so the pages start from the right folder and the default
      // name is looked for there.
      cfg->SetCfgPath(cfgPath);
      wizard = std::make_unique<DiskWizard>(cfg.get());
      wizard->Init();
   }
   // Takes any step of the model that reports through a DoneSlot, such as ValidateFile() or
   // Finish().
   Answer Run(void (cui::wizard::Disk::*step)(const cui::wizard::DoneSlot &))
   {
      Answer a;
      (wizard.get()->*step)(a.Slot());
      // The step may answer before it returns or later; the wait covers both. A step that does not
      // answer is a non-fatal failure, so the caller still gets an Answer and goes on with it.
      EXPECT_TRUE(RunUntil([&] { return a.calls > 0; }));
      return a;
   }
   /* A real disk at `path`: virtual of disk version `version`. */
   bool MakeDisk(const std::string &path, int version)
   {
      hostfixture::Failure fail;
      int done = 0;
      // The IDE bus matters to the file page test, which expects the wizard to read it back from
      // the disk.
      host->CreateVirtualDisk(path, cui::Host::DISK_BUS_IDE, 0, 1 << 20, false, true, version,
                              [&] { done++; }, fail.Slot(), nullptr);
      // A failure ends the wait too but leaves done at 0, so the result is true only when the
      // success slot ran exactly once.
      return RunUntil([&] { return done + fail.calls > 0; }) && done == 1;
   }
};

TEST_F(WizardDiskTest, TheCapacityIsClampedToTheBusAndVersionLimits)
{
   wizard = std::make_unique<DiskWizard>(cfg.get());
   // The capacity already has its lowest value without Init().
   EXPECT_EQ(0.1, wizard->GetCapacity());   // before the pages exist
   wizard->Init();
   // Capacities are in GB. 0.05 is raised to 0.1; 300 under version 7 comes down to 256 on SCSI
   // and 128 on IDE; under version 8 IDE keeps 300 and stops 2000 at 950.
   const struct Case {
      int cfgVersion;
      int bus;
      double value;
      double stored;
   } cases[] = {
      {8, cui::Host::DISK_BUS_SCSI, 0.05, 0.1},
      {7, cui::Host::DISK_BUS_SCSI, 300, 256},
      {7, cui::Host::DISK_BUS_IDE, 300, 128},
      {8, cui::Host::DISK_BUS_IDE, 300, 300},
      {8, cui::Host::DISK_BUS_IDE, 2000, 950},
   };
   for (const Case &c : cases) {
      try {
         cfg->SetCfgVersion(c.cfgVersion);
      } catch (const cui::Error &) {
         /* No default guest for it here; the version is stored. */
      }
      // Version and bus are set before the value because the upper limit depends on both.
      wizard->SetBusType(c.bus);
      // 1 lies inside the limits of every row, so a SetCapacity() that did nothing next would show
      // as 1 and not as the previous row's result.
      wizard->SetCapacity(1);
      wizard->SetCapacity(c.value);
      EXPECT_EQ(c.stored, wizard->GetCapacity()) << c.cfgVersion << " " << c.bus << " " << c.value;
   }
   int heard = 0;
   wizard->capacityChanged.connect([&] { heard++; });
   // Storing the present value must not emit, so a view that writes the value back from this
   // signal does not set off another round.
   wizard->SetCapacity(wizard->GetCapacity());
   EXPECT_EQ(0, heard);
}

TEST_F(WizardDiskTest, TheFileDescriptionSplitsAbove2GB)
{
   Open();
   wizard->SetSplit(true);
   // Exactly 2 is still one file even with splitting on; the limit is passed only above it, as 2.1
   // shows next.
   wizard->SetCapacity(2.0);
   EXPECT_EQ("One 2GB disk file will be created using the file name provided here.",
             wizard->GetFileDescription());
   wizard->SetCapacity(2.1);
   // find() returning 0 means the text begins with these words; the rest of the sentence is not
   // compared.
   EXPECT_EQ(0u, wizard->GetFileDescription().find("One disk file will be created for each 2GB"))
      << wizard->GetFileDescription();
   wizard->SetSplit(false);
   EXPECT_EQ("One 2.1GB disk file will be created using the file name provided here.",
             wizard->GetFileDescription());
}

TEST_F(WizardDiskTest, PageLinksForBothModesAndTheThreeSources)
{
   Open();
   EXPECT_EQ("Select a Disk", cui::GetLocalizedMsg(wizard->titles[0].c_str()));
   // Before any SetMode() the wizard has the capacity page alone, which is first and last at once,
   // hence no Next and a usable Finish.
   EXPECT_EQ("capacity", wizard->Current());
   EXPECT_EQ("capacity", wizard->Path(cui::wizard::Disk::PageCapacity));   // the last page
   EXPECT_EQ("Cancel+ Back- Next=hidden Finish+ Close=hidden", wizard->Buttons());

   int firstChanged = 0;
   // Connected after Open(), so signals from Init() are not counted.
   wizard->firstPageChanged.connect([&] { firstChanged++; });
   wizard->SetMode(1);
   EXPECT_EQ(1, firstChanged);
   EXPECT_EQ(wizard->GetPage(0), wizard->GetFirstPage());
   // The route of a new virtual disk, the source in force when none has been set.
   EXPECT_EQ("source bus capacity file", wizard->Path(0));
   wizard->SetSource(cui::wizard::Disk::SourceExisting);
   // The bus and capacity pages drop out for an existing disk; ValidateFile() takes the bus from
   // the file.
   EXPECT_EQ("source file", wizard->Path(0));
   EXPECT_FALSE(wizard->GetPage(cui::wizard::Disk::PageFile)->IsComplete());   // no name yet
   wizard->SetSource(cui::wizard::Disk::SourcePhysical);
   EXPECT_EQ("source device file", wizard->Path(0));
   wizard->SetUsePartitions(1);
   // The partitions page is linked in between the device and the file only when partitions are
   // asked for.
   EXPECT_EQ("source device partitions file", wizard->Path(0));
}

TEST_F(WizardDiskTest, TheDefaultFileNameIsFreeInTheConfigurationsFolder)
{
   MakeDir("a");
   // Takes the first candidate: "a.ruk" would give "a.rkdk", so the search has to go on to
   // "a-0.rkdk".
   Touch("a/a.rkdk");
   Open(dir + "/a/a.ruk");
   ASSERT_TRUE(RunUntil([&] { return !wizard->GetFileName().empty(); }));
   EXPECT_EQ("a-0.rkdk", wizard->GetFileName());
   EXPECT_TRUE(wizard->GetPage(cui::wizard::Disk::PageFile)->IsComplete());

   /* A folder the host cannot list: the plain name. */
   cfg->SetCfgPath(dir + "/missing/b.ruk");
   // The wait is for a name that is not empty, so it depends on the path change having dropped
   // "a-0.rkdk"; otherwise the old name would satisfy it.
   ASSERT_TRUE(RunUntil([&] { return !wizard->GetFileName().empty(); }));
   EXPECT_EQ("b.rkdk", wizard->GetFileName());
}

TEST_F(WizardDiskTest, TheFilePageAgainstRealDiskFiles)
{
   MakeDir("a");
   Open(dir + "/a/a.ruk");
   wizard->SetFileName("disk#1.rkdk");
   Answer bad = Run(&cui::wizard::Disk::ValidateFile);
   EXPECT_FALSE(bad.ok);
   EXPECT_EQ("Invalid character '#' found in the disk file name", bad.message);
   // A full path is accepted because "/" is not among the characters forbidden in disk names.
   wizard->SetFileName(dir + "/a/x.rkdk");
   EXPECT_TRUE(Run(&cui::wizard::Disk::ValidateFile).ok);   // a new disk: names only

   /* An existing disk of disk version 7 for a machine of configuration
    * version 7; the relative name is the configuration folder's. */
   ASSERT_TRUE(MakeDisk(dir + "/a/new.rkdk", 7));
   wizard->SetSource(cui::wizard::Disk::SourceExisting);
   // Only the bare name is given; MakeDisk() wrote the file under the folder of "a.ruk", and the
   // check has to find it there.
   wizard->SetFileName("new.rkdk");
   EXPECT_TRUE(Run(&cui::wizard::Disk::ValidateFile).ok);
   EXPECT_EQ(cui::Host::DISK_BUS_IDE, wizard->GetBusType());
   // The same file has just passed under the configuration's starting version, so the refusal
   // below comes from the machine's version alone. An exception is ignored because the version is
   // stored even when the call throws.
   try {
      cfg->SetCfgVersion(7);
   } catch (const cui::Error &) {
   }
   Answer legacy = Run(&cui::wizard::Disk::ValidateFile);
   EXPECT_FALSE(legacy.ok);
   EXPECT_EQ(0u, legacy.message.find("The selected virtual disk is incompatible with a legacy "
                                     "virtual machine"))
      << legacy.message;

   /* A physical disk's descriptor. */
   const std::string image = dir + "/device.img";
   // 1 MiB of zeros, large enough to hold the first sector, whose last two bytes are set below.
   std::string bytes(1 << 20, '\0');
   bytes[510] = '\x55';   // a partition table's signature, with no partition
   bytes[511] = '\xaa';
   // The temporary stream is destroyed at the end of the statement, which flushes and closes the
   // image before the host opens it.
   std::ofstream(image).write(bytes.data(), bytes.size());
   // File operations let an ordinary file be opened as a host device; the call returns the
   // previous set, which is put back afterwards.
   const DeviceOps *saved = Device_SetOps(&Device_FileOps);
   hostfixture::Failure fail;
   int done = 0;
   host->CreatePhysicalDisk(dir + "/a/raw.rkdk", cui::Host::DISK_BUS_SCSI, 0, image,
                            cui::Host::ACCESS_WHOLE_DISK, 7, {}, [&] { done++; }, fail.Slot(),
                            nullptr);
   ASSERT_TRUE(RunUntil([&] { return done + fail.calls > 0; }));
   Device_SetOps(saved);
   ASSERT_EQ(1, done) << fail.text;
   wizard->SetFileName("raw.rkdk");
   // The name is valid and the file exists; it is refused for its contents, which describe a
   // physical disk while the source is still an existing virtual one.
   Answer raw = Run(&cui::wizard::Disk::ValidateFile);
   EXPECT_FALSE(raw.ok);
   EXPECT_EQ("The existing disk file is for a physical disk. Please select \"Use a Physical "
             "Disk\" to reuse an existing physical disk",
             raw.message);
}

TEST_F(WizardDiskTest, FinishCreatesTheDiskOfTheCapacityAndAddsItsDevice)
{
   MakeDir("a");
   Open(dir + "/a/a.ruk");
   // The default name comes from a listing and may arrive later; Finish() needs it, and the test
   // gives no name of its own.
   ASSERT_TRUE(RunUntil([&] { return !wizard->GetFileName().empty(); }));
   wizard->SetBusType(cui::Host::DISK_BUS_SCSI);
   wizard->SetAllocateAll(false);
   wizard->SetCapacity(1.5);
   Answer a = Run(&cui::wizard::Disk::Finish);
   ASSERT_TRUE(a.ok) << a.message;
   cui::vmdevice::HardDisk *disk = wizard->GetNewDisk();
   ASSERT_NE(nullptr, disk);
   // 1.5 GB in bytes: 1.5 times 1073741824 is 1610612736.
   EXPECT_EQ(1610612736, disk->GetSize());
   // A disk in the configuration's own folder is recorded by its bare name, not by its full path.
   EXPECT_EQ("a.rkdk", disk->GetFileName());
   // The configuration starts without a SCSI controller, so one had to be added along with the
   // disk.
   ASSERT_EQ(1u, cfg->scsiCtlrList.GetDevices().size());
   hostfixture::Failure fail;
   // Zero means no answer yet, which works because the disk made here is not empty.
   vmdb::int64 capacity = 0;
   host->GetDiskInfo(dir + "/a/a.rkdk", fail.Slot(),
                     [&](const cui::Host::DiskInfo &info) { capacity = info.capacity; });
   ASSERT_TRUE(RunUntil([&] { return capacity != 0 || fail.calls > 0; })) << fail.text;
   // The size now comes from the file on disk, and has to agree with the size the device gave
   // above.
   EXPECT_EQ(1610612736, capacity);
   /* Not preallocated: no progress dialog. */
   for (const auto &c : wizard->dlgs.created) {
      EXPECT_NE("progress", c.kind);
   }
}

TEST_F(WizardDiskTest, ADiskFileInTheWayFailsTheFinishAndTakesTheDiskBackOut)
{
   MakeDir("a");
   // Touch() leaves "x" in the file, which is how the test later sees that it was not overwritten.
   Touch("a/taken.rkdk");
   Open(dir + "/a/a.ruk");
   wizard->SetBusType(cui::Host::DISK_BUS_IDE);
   wizard->SetFileName("taken.rkdk");
   wizard->SetCapacity(0.5);
   // These are the controllers in the IDE list, not the disks on them, so a controller left behind
   // by the failed finish would show.
   const size_t ideDisks = cfg->ideCtlrList.GetDevices().size();
   Answer a = Run(&cui::wizard::Disk::Finish);
   EXPECT_FALSE(a.ok);
   EXPECT_FALSE(a.message.empty());
   // A failed creation has to undo the change to the configuration, or the machine would refer to
   // a disk the wizard never made.
   EXPECT_EQ(nullptr, wizard->GetNewDisk());
   EXPECT_EQ(ideDisks, cfg->ideCtlrList.GetDevices().size());
   EXPECT_EQ("x", ReadFile(dir + "/a/taken.rkdk"));
   /* The user may try again with another name. */
   wizard->SetFileName("free.rkdk");
   // Runs on the same wizard and configuration, so it also shows that the failure left nothing
   // that blocks a second attempt.
   Answer again = Run(&cui::wizard::Disk::Finish);
   EXPECT_TRUE(again.ok) << again.message;
   EXPECT_NE(nullptr, wizard->GetNewDisk());
}

TEST_F(WizardDiskTest, APreallocatedDiskShowsItsProgressAndAnExistingOneIsNotCreated)
{
   MakeDir("a");
   Open(dir + "/a/a.ruk");
   wizard->SetFileName("pre.rkdk");
   wizard->SetAllocateAll(true);
   // The smallest capacity the wizard accepts, since a preallocated disk is written in full.
   wizard->SetCapacity(0.1);
   Answer a;
   wizard->CreateDisk(a.Slot());
   ASSERT_TRUE(RunUntil([&] { return a.calls > 0; }));
   EXPECT_TRUE(a.ok) << a.message;
   ASSERT_FALSE(wizard->dlgs.created.empty());
   EXPECT_EQ("progress", wizard->dlgs.created[0].kind);

   wizard->SetSource(cui::wizard::Disk::SourceExisting);
   wizard->SetFileName("never.rkdk");
   Answer existing;
   wizard->CreateDisk(existing.Slot());
   // Checked without RunUntil(): with an existing disk there is nothing to create, and the answer
   // comes before CreateDisk() returns.
   EXPECT_EQ(1, existing.calls);   // at once
   EXPECT_TRUE(existing.ok);
   struct stat st;
   // A non-zero result means that no such file came into being.
   EXPECT_NE(0, stat((dir + "/a/never.rkdk").c_str(), &st));
}

TEST_F(WizardDiskTest, AControllerIsAddedWhenTheOthersAreFullAndRemovedWithTheDisk)
{
   Open();
   wizard->SetBusType(cui::Host::DISK_BUS_SCSI);
   wizard->SetFileName("d.rkdk");
   auto *first = dynamic_cast<cui::vmdevice::Controller *>(cfg->scsiCtlrList.AddNew());
   ASSERT_NE(nullptr, first);
   // Filled by asking CanAdd() rather than by a fixed number, so the test does not depend on how
   // many disks a controller holds.
   while (first->CanAdd()) {
      first->AddDevice(new cui::vmdevice::HardDisk(first));
   }
   // The only SCSI controller is full, so this has to add a second one and put the disk on that.
   wizard->AddDiskToVM();
   ASSERT_EQ(2u, cfg->scsiCtlrList.GetDevices().size());
   auto *second = dynamic_cast<cui::vmdevice::Controller *>(cfg->scsiCtlrList.GetDevices()[1]);
   ASSERT_EQ(1u, second->GetDevices().size());
   EXPECT_EQ(wizard->GetNewDisk(), second->GetDevices()[0]);
   // The controller that came with the disk goes with it; the full one made by the test stays.
   wizard->RemoveDiskFromVM();
   EXPECT_EQ(1u, cfg->scsiCtlrList.GetDevices().size());
   EXPECT_EQ(nullptr, wizard->GetNewDisk());

   /* Every controller the host allows, full: the finish says so. */
   while (cfg->scsiCtlrList.CanAdd()) {
      auto *c = dynamic_cast<cui::vmdevice::Controller *>(cfg->scsiCtlrList.AddNew());
      // Each new controller is filled before the next is added, so when the outer loop ends there
      // is neither a free slot nor room for a controller.
      while (c->CanAdd()) {
         c->AddDevice(new cui::vmdevice::HardDisk(c));
      }
   }
   const size_t controllers = cfg->scsiCtlrList.GetDevices().size();
   Answer full = Run(&cui::wizard::Disk::Finish);
   EXPECT_FALSE(full.ok);
   EXPECT_EQ("The maximum number of devices of this type has been reached", full.message);
   // The refused finish must leave the list as it was, with no half-added controller.
   EXPECT_EQ(controllers, cfg->scsiCtlrList.GetDevices().size());
   EXPECT_EQ(nullptr, wizard->GetNewDisk());
}

TEST_F(WizardDiskTest, AHostDiskWhoseBusCannotBeToldFailsItsPage)
{
   Open();
   // The page's check is called directly, so it does not matter which page the wizard is on.
   Answer none = Run(&cui::wizard::Disk::ValidateHostDevice);
   EXPECT_EQ("You must specify a disk device to continue", none.message);
   wizard->SetHostDevice(dir + "/not-a-disk");
   Answer unknown = Run(&cui::wizard::Disk::ValidateHostDevice);
   EXPECT_FALSE(unknown.ok);
   EXPECT_FALSE(unknown.message.empty());
   // No partition has been loaded, and an empty list counts as nothing selected.
   Answer noPartition = Run(&cui::wizard::Disk::ValidatePartitions);
   EXPECT_EQ("You must select at least one partition", noPartition.message);
}

TEST_F(WizardDiskTest, TheHostDisksPartitionsArriveWithTheirPage)
{
   if (!sfdisk::Available()) {
      GTEST_SKIP() << "sfdisk is not installed";
   }
   Open();
   // Mode, source and use of partitions are set before the device, so that naming the device is
   // what starts the loading.
   wizard->SetMode(1);
   wizard->SetSource(cui::wizard::Disk::SourcePhysical);
   wizard->SetUsePartitions(1);
   // One entry for each signal: "ok " or "failed " followed by the signal's text, so result and
   // message can be checked together.
   std::vector<std::string> heard;
   wizard->partitionsLoaded.connect(
      [&](bool ok, const std::string &text) { heard.push_back((ok ? "ok " : "failed ") + text); });
   const std::string image = dir + "/device.img";
   // An 8 MiB image with one partition; with 512-byte sectors it starts at 1 MiB and is 2 MiB
   // long.
   ASSERT_TRUE(sfdisk::Make(image, 8 << 20, "start=2048, size=4096, type=83\n"));
   const DeviceOps *saved = Device_SetOps(&Device_FileOps);
   wizard->SetHostDevice(image);
   bool ended = RunUntil([&] { return !heard.empty(); });
   // Put back before the assertion on the wait, because a fatal failure returns from the test and
   // would leave the file operations in force for later ones.
   Device_SetOps(saved);
   ASSERT_TRUE(ended);
   EXPECT_EQ("ok ", heard[0]);
   ASSERT_EQ(1u, wizard->GetPartitions().size());
   auto *page = wizard->GetPage(cui::wizard::Disk::PagePartitions);
   EXPECT_TRUE(page->IsComplete());
   // The loop goes by reference, so it changes the wizard's own list, which ValidatePartitions()
   // reads.
   for (auto &p : wizard->GetPartitions()) {
      p.accessible = false;   // the user's choice
   }
   EXPECT_EQ("You must select at least one partition",
             Run(&cui::wizard::Disk::ValidatePartitions).message);
   wizard->GetPartitions().front().accessible = true;
   EXPECT_TRUE(Run(&cui::wizard::Disk::ValidatePartitions).ok);

   wizard->SetHostDevice(dir + "/none.img");
   ASSERT_TRUE(RunUntil([&] { return heard.size() > 1; }));
   EXPECT_EQ(0u, heard[1].find("failed ")) << heard[1];
   // "failed " is 7 characters long, so anything longer carries a reason as well.
   EXPECT_GT(heard[1].size(), 7u);
   // The page was complete for the first device; a failed load has to take that back.
   EXPECT_FALSE(page->IsComplete());
}

/*
 * A physical disk made on a host disk of a device tree: "/dev/sda" is the
 * tree's SCSI disk, 8 MB, and the disk library reads that file for it.
 */
class WizardPhysicalDiskTest : public WizardDiskTest
{
protected:
   static constexpr off_t kDeviceBytes = 8 << 20;
   hostdevfixture::Root root;   // in place before the host services start

   void BeforeStart() override
   {
      WizardDiskTest::BeforeStart();
      // Done in this hook so the tree is filled before the services look at it. 16384 times 512 is
      // 8388608, the value of kDeviceBytes, so the two have to change together.
      root.PutDisk("/dev/sda", "b 8 0 16384", kDeviceBytes);
   }
   void SetUp() override
   {
      WizardDiskTest::SetUp();
      // The list of host devices can still be empty after the base SetUp(), and the test needs the
      // disk to be known.
      ASSERT_TRUE(RunUntil([&] { return !host->ListHostDevices(15).empty(); }));
   }
};

TEST_F(WizardPhysicalDiskTest, TheDiskIsAttachedOnTheDevicesBusWhicheverBusWasChosen)
{
   MakeDir("a");
   Open(dir + "/a/a.ruk");
   wizard->SetMode(1);
   wizard->SetSource(cui::wizard::Disk::SourcePhysical);   // looks for a free name anew
   ASSERT_TRUE(RunUntil([&] { return !wizard->GetFileName().empty(); }));
   // Deliberately the wrong bus for this device: the finish has to follow the device and not this
   // setting.
   wizard->SetBusType(cui::Host::DISK_BUS_IDE);   // left from the bus page
   wizard->SetHostDevice("/dev/sda");
   Answer page = Run(&cui::wizard::Disk::ValidateHostDevice);
   ASSERT_TRUE(page.ok) << page.message;
   // Counts the disks on the first IDE controller, or 0 without one, to show afterwards that the
   // new disk did not land there.
   const size_t ideDisks = cfg->ideCtlrList.GetDevices().empty()
                              ? 0
                              : dynamic_cast<cui::vmdevice::Controller *>(
                                   cfg->ideCtlrList.GetDevices().front())->GetDevices().size();
   Answer a = Run(&cui::wizard::Disk::Finish);
   ASSERT_TRUE(a.ok) << a.message;

   cui::vmdevice::HardDisk *disk = wizard->GetNewDisk();
   ASSERT_NE(nullptr, disk);
   EXPECT_TRUE(disk->IsRaw());
   ASSERT_EQ(1u, cfg->scsiCtlrList.GetDevices().size());
   auto *scsi = dynamic_cast<cui::vmdevice::Controller *>(cfg->scsiCtlrList.GetDevices().front());
   ASSERT_EQ(1u, scsi->GetDevices().size());
   EXPECT_EQ(disk, scsi->GetDevices().front());
   // front() may not be called on an empty list, and the configuration need not have an IDE
   // controller.
   if (!cfg->ideCtlrList.GetDevices().empty()) {
      EXPECT_EQ(ideDisks, dynamic_cast<cui::vmdevice::Controller *>(
                             cfg->ideCtlrList.GetDevices().front())->GetDevices().size());
   }

   /* The description names the host's device; its size is the tree's file. */
   std::ifstream in(dir + "/a/" + wizard->GetFileName());
   std::stringstream text;
   text << in.rdbuf();
   // The quotes are part of the search, so the path has to stand in the description as a complete
   // quoted value.
   EXPECT_NE(std::string::npos, text.str().find("\"/dev/sda\"")) << text.str();
   hostfixture::Failure fail;
   // A separate flag marks the answer, so no value inside info has to double as "not yet".
   bool heard = false;
   cui::Host::DiskInfo info = {};
   host->GetDiskInfo(dir + "/a/" + wizard->GetFileName(), fail.Slot(),
                     [&](const cui::Host::DiskInfo &i) { info = i; heard = true; });
   ASSERT_TRUE(RunUntil([&] { return heard || fail.calls > 0; }));
   ASSERT_TRUE(heard) << fail.text;
   EXPECT_EQ(cui::Host::DISK_ON_DEVICE, info.kind);
   EXPECT_EQ(cui::Host::DISK_BUS_SCSI, info.bus);
   EXPECT_EQ(kDeviceBytes, info.capacity);
}

} // namespace
