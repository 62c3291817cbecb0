/*
 * The host's disk commands on the console's own host services: the inputs
 * each creation writes, a real sparse disk created and described, and the
 * free-space check of a preallocated disk.
 */

#include "cmdRecorder.h"
#include "consoleHostFixture.h"
#include "cui/cmdProgress.h"
#include "recordingDlgMgr.h"
#include "diskLib.h"
#include "diskLibDevice.h"
#include "diskLibMaintain.h"
#include "sfdiskImage.h"

namespace {

using hostfixture::Failure;
// Issues disk commands through the host object and checks both ends: a CmdRecorder shows which
// commands and inputs were sent, while slots, files and progress dialogs show the outcome.
// Commands finish asynchronously, so a test starts one, runs the loop until a slot has been
// called, and often drains it before asserting that nothing more happened. The slots write to
// locals of the test, which therefore has to wait for the command before it returns.
typedef std::vector<std::pair<std::string, std::string>> Inputs;

/* The console's own host services create disks through the disk library
 * of the console's process. */
class HostDiskCmdsTest : public hostfixture::ConsoleHostFixture {
protected:
   // The library is initialised before the base fixture starts and released after it has stopped,
   // so the services never run without it. If the initialisation fails, the assertion returns
   // before the base is set up.
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      ConsoleHostFixture::SetUp();
   }
   void TearDown() override
   {
      ConsoleHostFixture::TearDown();
      DiskLib_Exit();
   }

   /* Until either slot of a command was called. */
   bool Await(int *done, Failure *fail)
   {
      return RunUntil([&] { return *done > 0 || fail->calls > 0; });
   }
};

TEST_F(HostDiskCmdsTest, CreationInputsAtTheRecorder)
{
   // The hardware version input is expected only when the UI version is above 5; the creations
   // below pass 7 for it in either case.
   const bool hwVersion = host->GetUIVersion() > 5;
   const std::string area = kPath + "util/disk/";
   Inputs hw = hwVersion ? Inputs{{"hwVersion", "7"}} : Inputs{};
   /* The recorder lists the inputs by name. */
   auto With = [&](Inputs head, const Inputs &tail) {
      head.insert(head.end(), hw.begin(), hw.end());
      head.insert(head.end(), tail.begin(), tail.end());
      std::sort(head.begin(), head.end());
      return head;
   };
   const std::string ide = dir + "/ide.rkdk", scsi = dir + "/scsi.rkdk";
   const std::string whole = dir + "/whole.rkdk", parts = dir + "/parts.rkdk";
   // The names given here appear in none of the expected inputs; only start, size, type and the
   // accessible flag are sent for a partition.
   const cui::Host::PartitionList partitions = {{"ignored", true, 63, 2048, "131"},
                                                {"", false, 4096, 1024, "7"}};
   const struct {
      const char *what;
      std::function<void(const sigc::slot<void> &, const cui::CompletionSlot &)> run;
      Inputs inputs;
   } cases[] = {
      {"IDE virtual disk",
       [&](const sigc::slot<void> &d, const cui::CompletionSlot &e) {
          // The size goes out as decimal text, 1 << 20 becoming 1048576, and the two flags as 0
          // and 1. An adapter is passed here as well, but on the IDE bus the virtual disk's
          // request carries no scsiAdapterType.
          host->CreateVirtualDisk(ide, cui::Host::DISK_BUS_IDE, cui::Host::SCSI_LSILOGIC, 1 << 20,
                                  false, true, 7, d, e, nullptr);
       },
       With({{"file", ide}},
            {{"hostif", "file"}, {"hostif/file/size", "1048576"}, {"hostif/file/flat", "0"},
             {"hostif/file/mono", "1"}, {"progress", "1"}, {"ctlrType", "ide"}})},
      {"SCSI virtual disk",
       [&](const sigc::slot<void> &d, const cui::CompletionSlot &e) {
          host->CreateVirtualDisk(scsi, cui::Host::DISK_BUS_SCSI, cui::Host::SCSI_LSILOGIC,
                                  1 << 20, false, false, 7, d, e, nullptr);
       },
       With({{"file", scsi}},
            {{"hostif", "file"}, {"hostif/file/size", "1048576"}, {"hostif/file/flat", "0"},
             {"hostif/file/mono", "0"}, {"progress", "1"}, {"scsiAdapterType", "lsilogic"},
             {"ctlrType", "scsi"}})},
      {"whole host disk: no partitions sent",
       [&](const sigc::slot<void> &d, const cui::CompletionSlot &e) {
          // Partitions are passed on purpose, to show that whole-disk access leaves them out. The
          // request names buslogic although LSILOGIC is passed with the IDE bus, and it has no
          // progress input.
          host->CreatePhysicalDisk(whole, cui::Host::DISK_BUS_IDE, cui::Host::SCSI_LSILOGIC,
                                   "/dev/nosuchdisk", cui::Host::ACCESS_WHOLE_DISK, 7, partitions,
                                   d, e, nullptr);
       },
       With({{"file", whole}},
            {{"hostif", "device"}, {"hostif/device/hostdev", "/dev/nosuchdisk"},
             {"hostif/device/accessType", "wholeDisk"}, {"scsiAdapterType", "buslogic"},
             {"ctlrType", "ide"}})},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // A new recorder for each case keeps the previous case's command out of the count below.
      cuitest::CmdRecorder rec(appCtx());
      Failure fail;
      int done = 0;
      c.run([&] { done++; }, fail.Slot());
      // Either outcome will do, since these cases check only the request that was sent.
      ASSERT_TRUE(Await(&done, &fail));
      ASSERT_EQ(1u, rec.recorded.size());
      EXPECT_EQ((cuitest::Recorded{"cmd", area, "createDisk", c.inputs}), rec.recorded[0]);
   }

   /* Selected partitions: one element each, in list order. */
   cuitest::CmdRecorder rec(appCtx());
   Failure fail;
   int done = 0;
   host->CreatePhysicalDisk(parts, cui::Host::DISK_BUS_SCSI, cui::Host::SCSI_BUSLOGIC,
                            "/dev/nosuchdisk", cui::Host::ACCESS_PARTITIONS, 7, partitions,
                            [&] { done++; }, fail.Slot(), nullptr);
   ASSERT_TRUE(Await(&done, &fail));
   ASSERT_EQ(1u, rec.recorded.size());
   std::vector<std::string> partitionInputs;
   // Only the last part of each input name is kept, so an element's size input becomes size=2048.
   // Within an element the inputs come in name order, and the first partition's element comes
   // before the second's.
   for (const auto &in : rec.recorded[0].inputs) {
      if (in.first.find("accessType/partition/") != std::string::npos) {
         partitionInputs.push_back(in.first.substr(in.first.rfind('/') + 1) + "=" + in.second);
      }
   }
   EXPECT_EQ((std::vector<std::string>{"accessible=1", "size=2048", "start=63", "type=131",
                                       "accessible=0", "size=1024", "start=4096", "type=7"}),
             partitionInputs);

   /* Bus and adapter outside their kinds are refused before anything is sent. */
   rec.recorded.clear();
   // The first call has an unknown bus and the second an unknown adapter. The slots are empty
   // because the refusal must come as an exception.
   EXPECT_THROW(host->CreateVirtualDisk(ide, 7, 0, 1, false, false, 7, {}, {}, nullptr),
                cui::Error);
   EXPECT_THROW(host->CreateVirtualDisk(scsi, cui::Host::DISK_BUS_SCSI, 9, 1, false, false, 7, {},
                                        {}, nullptr),
                cui::Error);
   // Running the loop gives a command that was sent by mistake the chance to be recorded before
   // the check.
   Drain();
   EXPECT_TRUE(rec.recorded.empty());
}

TEST_F(HostDiskCmdsTest, ASparseDiskCreatedThenDescribed)
{
   const std::string disk = dir + "/new.rkdk";
   Failure fail;
   int done = 0;
   // The disk is sparse in a single file: flat is false and mono is true. The same two flags and
   // the capacity of 64 MB are read back below.
   host->CreateVirtualDisk(disk, cui::Host::DISK_BUS_SCSI, cui::Host::SCSI_LSILOGIC,
                           64ll << 20, false, true, 7, [&] { done++; }, fail.Slot(), nullptr);
   ASSERT_TRUE(Await(&done, &fail));
   ASSERT_EQ(1, done) << fail.text;
   struct stat st;
   ASSERT_EQ(0, stat(disk.c_str(), &st));

   // Created only after the disk exists, so that the query is the one command recorded.
   cuitest::CmdRecorder rec(appCtx());
   bool described = false;
   host->GetDiskInfo(disk, fail.Slot(), [&](const cui::Host::DiskInfo &info) {
      // Set before the assertion, which on failure leaves only this callback; the wait outside
      // still ends. The cast below relies on the kind having been checked first.
      described = true;
      ASSERT_EQ(cui::Host::DISK_IN_FILES, info.kind);
      auto &file = static_cast<const cui::Host::FileDiskInfo &>(info);
      EXPECT_EQ(cui::Host::DISK_BUS_SCSI, info.bus);
      EXPECT_EQ(64ll << 20, info.capacity);
      EXPECT_FALSE(file.flat);
      EXPECT_TRUE(file.mono);
      // Less space used than capacity shows that the disk was not preallocated.
      EXPECT_LT(file.spaceUsed, 64ll << 20);
   });
   ASSERT_TRUE(RunUntil([&] { return described || fail.calls > 0; })) << fail.text;
   EXPECT_EQ(0, fail.calls) << fail.text;
   EXPECT_EQ((std::vector<cuitest::Recorded>{
                {"cmd", kPath + "util/disk/", "getDiskInfo", {{"file", disk}}}}),
             rec.recorded);

   /* A disk that is not there, and a child of the disk (whose own facts
    * say nothing of the disk a machine sees), end at the completion slot. */
   const std::string child = dir + "/child.rkdk";
   // The child is made with the disk library directly, and the parent handle is closed again
   // before the host is asked about the child.
   DiskLibHandle parent = nullptr;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(disk.c_str(), DISKLIB_OPEN_READ_ONLY, nullptr,
                                              &parent));
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.fileName = child.c_str();
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_CreateChild(parent, &params));
   DiskLib_Close(parent);
   for (const std::string &file : {dir + "/none.rkdk", child}) {
      SCOPED_TRACE(file);
      Failure failed;
      int results = 0;
      host->GetDiskInfo(file, failed.Slot(), [&](const cui::Host::DiskInfo &) { results++; });
      ASSERT_TRUE(RunUntil([&] { return failed.calls > 0 || results > 0; }));
      // The wait stops at the first call of either slot; draining afterwards would reveal a second
      // failure report or a late result.
      Drain();
      EXPECT_EQ(0, results);
      EXPECT_EQ(1, failed.calls);
      EXPECT_LT(failed.code, 0);
   }
}

/* A preallocated disk larger than the free space: the message, and no
 * disk command reaches the host. */
TEST_F(HostDiskCmdsTest, APreallocatedDiskThatDoesNotFitIsRefused)
{
   cuitest::CmdRecorder rec(appCtx());
   cui::CmdProgress progress;
   Failure fail;
   int done = 0;
   // 1 << 60 bytes divided by 1 << 30 bytes per GB is 1073741824, the figure expected at the start
   // of the message.
   const vmdb::int64 huge = 1ll << 60;
   host->CreateVirtualDisk(dir + "/huge.rkdk", cui::Host::DISK_BUS_IDE, 0, huge, true, true, 7,
                           [&] { done++; }, fail.Slot(), &progress);
   ASSERT_TRUE(Await(&done, &fail));
   Drain();
   EXPECT_EQ(0, done);
   EXPECT_EQ(1, fail.calls);
   EXPECT_FALSE(fail.cancelled);
   EXPECT_EQ(0u, fail.text.find("Not enough free disk space. 1073741824.0 GB are needed, but only "))
      << fail.text;
   EXPECT_NE(std::string::npos, fail.text.find(" GB are available")) << fail.text;
   // The one command sent is the listing of the target directory, which supplies the free space;
   // createDisk must not follow it.
   ASSERT_EQ(1u, rec.recorded.size());
   EXPECT_EQ("ls", rec.recorded[0].op);
   EXPECT_EQ((Inputs{{"dir", dir}}), rec.recorded[0].inputs);
   // The tracker was passed in, so this shows that a refused creation leaves nothing tracked in
   // it.
   EXPECT_EQ(0u, progress.GetTrackedCount());
   struct stat st;
   EXPECT_NE(0, stat((dir + "/huge.rkdk").c_str(), &st));

   /* The free-space query failing ends the same way. */
   Failure noDir;
   // At 1024 bytes the size is no obstacle, so the failure comes from querying a directory that
   // does not exist. The done count is still 0 from the first part, which Await depends on.
   host->CreateVirtualDisk(dir + "/missing/d.rkdk", cui::Host::DISK_BUS_IDE, 0, 1024, true, true,
                           7, [&] { done++; }, noDir.Slot(), nullptr);
   ASSERT_TRUE(Await(&done, &noDir));
   EXPECT_EQ(0, done);
   EXPECT_LT(noDir.code, 0);
}

/* A partitioned image stands for a host disk through the device seam of
 * the console's process, which serves these commands. */
TEST_F(HostDiskCmdsTest, PartitionsOfAHostDiskAndRawSupport)
{
   if (!sfdisk::Available()) {
      GTEST_SKIP() << "sfdisk is not installed";
   }
   const std::string image = dir + "/device.img";
   // sfdisk counts start and size in sectors of 512 bytes. The list keeps the start in sectors but
   // gives the size in bytes, so the first partition is expected as 2048+2097152. The image has
   // 16384 sectors, and the second partition ends at sector 8192.
   ASSERT_TRUE(sfdisk::Make(image, 8 << 20,
                            "start=2048, size=4096, type=83\nstart=6144, size=2048, type=7\n"));
   // The device operations are shared by the whole process, so the saved ones have to be put back
   // before the test can return. That is why the results of the waits are collected in a variable
   // and asserted only after the restore.
   const DeviceOps *saved = Device_SetOps(&Device_FileOps);
   cuitest::CmdRecorder rec(appCtx());
   Failure fail;
   std::vector<std::string> seen;
   bool listed = false;
   host->GetDiskPartitions(image, [&](const cui::Host::PartitionList &partitions) {
      listed = true;
      for (const auto &p : partitions) {
         seen.push_back(p.name + " " + std::to_string(p.start) + "+" + std::to_string(p.size));
      }
   }, fail.Slot());
   bool ended = RunUntil([&] { return listed || fail.calls > 0; });
   // Starting from true means that only a real answer of false can satisfy the check below.
   bool answered = false, raw = true;
   host->GetRawSupport(image, [&](bool r) {
      answered = true;
      raw = r;
   }, fail.Slot());
   // A first wait that timed out skips this one. Both commands share the failure slot, so an
   // earlier failure also ends this wait at once.
   ended = ended && RunUntil([&] { return answered || fail.calls > 0; });
   Device_SetOps(saved);
   ASSERT_TRUE(ended);
   EXPECT_EQ(0, fail.calls) << fail.text;
   EXPECT_EQ((std::vector<std::string>{"Partition 1 2048+" + std::to_string(4096 * 512),
                                       "Partition 2 6144+" + std::to_string(2048 * 512)}),
             seen);
   EXPECT_FALSE(raw);   // an image file is no CD-ROM drive
   EXPECT_EQ((std::vector<cuitest::Recorded>{
                {"cmd", kPath + "util/disk/", "getDiskPartitions", {{"hostdev", image}}},
                {"cmd", kPath + "util/cdrom/", "getRawSupport", {{"device", image}}}}),
             rec.recorded);

   /* A disk that is not there fails at the completion slot. */
   Failure missing;
   int results = 0;
   host->GetDiskPartitions(dir + "/none.img", [&](const cui::Host::PartitionList &) { results++; },
                           missing.Slot());
   ASSERT_TRUE(RunUntil([&] { return missing.calls > 0 || results > 0; }));
   EXPECT_EQ(0, results);
   EXPECT_LT(missing.code, 0);
}

/*
 * The progress tracker on real preallocated creations: each command its
 * own dialog, gone on done and on error; Cancel enabled once the host
 * allows it, and pressed it ends the creation as cancelled (-48).  The
 * cancelled disk is large (1 GB) so that the host is still writing it when
 * the press, made as soon as Cancel is enabled, arrives.
 */
TEST_F(HostDiskCmdsTest, TheTrackerOnRealPreallocatedCreations)
{
   // Declared before the tracker that keeps using it, so it is destroyed after the tracker.
   cuitest::RecordingDlgMgr dlgs;
   cui::CmdProgress progress(&dlgs);
   MakeDir("taken.rkdk");   // a directory where the disk should go: the creation fails
   Failure small, failing;
   int done = 0;
   host->CreateVirtualDisk(dir + "/small.rkdk", cui::Host::DISK_BUS_IDE, 0, 8 << 20, true, true,
                           7, [&] { done++; }, small.Slot(), &progress);
   host->CreateVirtualDisk(dir + "/taken.rkdk", cui::Host::DISK_BUS_IDE, 0, 8 << 20, true, true,
                           7, [&] { done++; }, failing.Slot(), &progress);
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == 2; }));
   for (const cuitest::Created &c : dlgs.created) {
      EXPECT_EQ("progress", c.kind);
      EXPECT_EQ("Creating Disk...", c.text);
   }
   // Both creations share the done counter, while each has its own failure slot. The wait ends
   // when the small disk has ended either way and the other has failed; the checks after the drain
   // then require that the one success was the small disk's.
   ASSERT_TRUE(RunUntil([&] { return done + small.calls == 1 && failing.calls == 1; }));
   Drain();
   EXPECT_EQ(1, done) << small.text;
   EXPECT_LT(failing.code, 0);
   EXPECT_FALSE(failing.cancelled);
   EXPECT_EQ(nullptr, dlgs.created[0].dlg) << "closed on done";
   EXPECT_EQ(nullptr, dlgs.created[1].dlg) << "closed on error";
   EXPECT_EQ(0u, progress.GetTrackedCount());

   Failure cancelled;
   host->CreateVirtualDisk(dir + "/big.rkdk", cui::Host::DISK_BUS_IDE, 0, 1ll << 30, true, true,
                           7, [&] { done++; }, cancelled.Slot(), &progress);
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == 3; }));
   // The pointer is copied for the press, but whether the dialog still exists is read from the dlg
   // entry in created, which becomes null when the dialog closes. The wait below tests that entry
   // first, so a closed dialog is not touched through the copy.
   cuitest::FakeDlg *dlg = dlgs.created[2].dlg;
   ASSERT_NE(nullptr, dlg);
   EXPECT_FALSE(dlg->cancellable) << "disabled until the host allows it";
   ASSERT_TRUE(RunUntil([&] { return dlgs.created[2].dlg == nullptr || dlg->cancellable; }));
   ASSERT_NE(nullptr, dlgs.created[2].dlg) << "the creation ended before Cancel was enabled";
   // The press only asks for the cancellation: the button stays disabled, and the dialog goes away
   // when the command itself ends.
   EXPECT_EQ(cui::Dlg::KEEP_DISABLED, dlgs.Press(dlg, 0));
   // The counter already stands at 1 from the small disk, so a creation that completed in spite of
   // the press would show as 2.
   ASSERT_TRUE(RunUntil([&] { return cancelled.calls > 0 || done > 1; }));
   Drain();
   EXPECT_EQ(1, done);
   EXPECT_EQ(1, cancelled.calls);
   EXPECT_TRUE(cancelled.cancelled);
   EXPECT_EQ(-48, cancelled.code);
   EXPECT_EQ(nullptr, dlgs.created[2].dlg);
   EXPECT_EQ(3u, dlgs.created.size());
}

} // namespace
