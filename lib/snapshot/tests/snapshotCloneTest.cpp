/*
 * snapshotCloneTest.cpp --
 *
 *    Cloning machines: data read back through full and linked clones, the
 *    settings a clone gets, refusals that write nothing, the space check,
 *    and clones that fail or die midway.
 */
#include <errno.h>
#include <map>
#include <sys/stat.h>

#include "aiomgrFault.h"
#include "dictionary.h"
#include "diskLibMaintain.h"
#include "fileBytes.h"
#include "logCapture.h"
#include "snapshotMachine.h"

namespace {

// Clones, deletes, repairs and defragments machines made of real files, then judges the result by
// the bytes on the disks, the names in the folders and the text of the configurations. A disk's
// contents are given as one hex byte, so a string such as "12 22" tells which state a machine sees
// on its disks. The fixture's helpers read the machine named by cfg, which is swapped for a while
// to look at a clone and must be put back. Clones go to the separate folder target, and the
// free-space function and gFree are replaced by one test and reset in TearDown.
bool
AlwaysGo(void *, int)
{
   return true;
}

// The number of bytes FixedFreeSpace reports; -1 stands for a free space that cannot be learnt.
int64_t gFree = -1;
int64_t
FixedFreeSpace(const char *)
{
   return gFree;
}

/* The machine without its independent disk, so that it can be linked-cloned. */
const std::string kNoIndependent =
   std::string(kMachineCfg).substr(0, std::string(kMachineCfg).find("scsi0:2.present")) +
   "uuid.bios = \"56 4d 01 02\"\n";

// Gives the clones an empty folder of their own, so that listing it shows exactly what a clone
// call wrote and what a refused one left behind.
class Clone : public Machine {
protected:
   void SetUp() override
   {
      // The base set-up comes first, since target is a folder made inside dir.
      Machine::SetUp();
      target = dir + "/copies";
      ASSERT_EQ(0, mkdir(target.c_str(), 0755));
   }
   void TearDown() override
   {
      // gFree is a global and the hook is set through a plain function, so neither goes away with
      // the fixture; left in place, they would decide the space check of later tests.
      SnapshotSetFreeSpaceForTest(NULL);
      gFree = -1;
      Machine::TearDown();
   }

   /* Reads through another machine's configuration for a while. */
   std::string StagesOf(const std::string &other, const char *nodes = "ab")
   {
      // ReadPattern takes its machine from cfg, so cfg points at the other one until the loop is
      // done.
      std::string saved = cfg;
      cfg = other;
      std::string text;
      // One letter stands for one disk: 'a' is scsi0:0 and any other letter is scsi0:1. With the
      // default "ab" and disks holding 0x12 and 0x22 the text becomes "12 22".
      for (const char *n = nodes; *n != '\0'; n++) {
         char one[4];
         snprintf(one, sizeof one, "%02x", ReadPattern(*n == 'a' ? "scsi0:0" : "scsi0:1"));
         text += text.empty() ? "" : " ";
         text += one;
      }
      cfg = saved;
      return text;
   }
   std::set<std::string> TargetFiles() const { return Files(target); }
   // Returns one configuration value. A file that does not load gives "<unreadable>" and a key
   // without an entry "<unset>", so a failed comparison tells the two apart.
   std::string Key(const std::string &file, const char *key)
   {
      Dictionary *d = Dictionary_Create();
      std::string value = "<unreadable>";
      if (Dictionary_Load(d, file.c_str(), 0)) {
         // Dict_GetString hands over a string that the caller frees, so it is copied into value
         // first.
         char *v = Dict_GetString(d, "<unset>", "%s", key);
         value = v;
         free(v);
      }
      Dictionary_Free(d);
      return value;
   }

   std::string target;
};

TEST_F(Clone, FullAndLinkedClonesReadTheSourcesData)
{
   WriteText(cfg, kNoIndependent);
   // The high digit of the byte names the disk and the low digit the stage: stage(2) writes 0x12
   // to scsi0:0 and 0x22 to scsi0:1.
   auto stage = [&](uint8_t n) {
      WritePattern("scsi0:0", 0x10 | n);
      WritePattern("scsi0:1", 0x20 | n);
   };
   // Stage 1 is written before the snapshot and stage 2 after it, so the snapshot and the current
   // state hold different data and a clone of the wrong one would be noticed.
   stage(1);
   uint32_t s1 = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &s1).type);
   stage(2);

   const std::string full = target + "/full.ruk", linked = target + "/linked.ruk";
   // Snapshot id 0 asks for the current state, which is why the full clone reads stage 2, while
   // the linked clone made from s1 reads stage 1.
   SnapshotError err = Snapshot_Clone(cfg.c_str(), 0, false, full.c_str(), "full copy",
                                      AlwaysGo, NULL);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   err = Snapshot_Clone(cfg.c_str(), s1, true, linked.c_str(), "linked copy", AlwaysGo, NULL);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);

   EXPECT_EQ("12 22", StagesOf(full));
   EXPECT_EQ("11 21", StagesOf(linked));
   // Neither clone may have changed what the source itself reads.
   EXPECT_EQ("12 22", StagesOf(cfg));
   // The source's uuid.bios must not be carried over into the clone's configuration.
   EXPECT_EQ(std::string::npos, TextOf(linked).find("56 4d"));

   // The full copy stands alone in its folder; the linked one has children there.
   std::string saved = cfg;
   cfg = full;
   // rfind with position 0 matches at the start alone, so a result of 0 means that the path begins
   // with the target folder.
   EXPECT_EQ(0u, CurrentDisk("scsi0:0").rfind(target + "/a-", 0)) << CurrentDisk("scsi0:0");
   cfg = saved;
   EXPECT_EQ("<unset>", Key(full, "fileSearchPath"));   // the default, "."
   EXPECT_NE(std::string::npos, TextOf(full).find("uuid.bios = \"\"")) << TextOf(full);
   EXPECT_EQ("full copy", Key(full, "displayName"));
   EXPECT_EQ("full.nvram", Key(full, "nvram"));
   EXPECT_EQ("nvram of host1vm", TextOf(target + "/full.nvram"));
   // The two literals are joined by the compiler before dir is added. The linked clone looks in
   // its own folder first and then in the source's, where the disks it builds on lie.
   EXPECT_EQ("." ";" + dir, Key(linked, "fileSearchPath"));

   SnapshotTree *tree = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   ASSERT_GT(tree->count, 0);
   // The link is recorded on both sides: the source's snapshot lists the clone, and the clone's
   // tree names the source in cloneOf while having no snapshots of its own.
   EXPECT_TRUE(SnapshotStringList_Contains(tree->entries[0].clones, linked.c_str()));
   Snapshot_FreeTree(tree);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(linked.c_str(), &tree).type);
   EXPECT_TRUE(SnapshotStringList_Contains(tree->cloneOf, cfg.c_str()));
   EXPECT_EQ(0, tree->count);
   Snapshot_FreeTree(tree);
}

TEST_F(Clone, RefusalsWriteNothing)
{
   // The configuration is left with its independent disk here, because the third row depends on
   // it.
   uint32_t s1 = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &s1).type);
   const std::string to = target + "/new.ruk";
   // A row's name does more than label it: "in the way" makes the loop plant a file, and
   // "template" makes it mark the source as a template.
   struct Case {
      const char *name;
      uint32_t id;
      bool linked;
      SnapshotProgressFn fn;
      uint32_t error;
   } cases[] = {
      {"linked from the current state", 0, true, AlwaysGo, SNAPSHOT_ERR_INVAL},
      {"no progress function", 0, false, NULL, SNAPSHOT_ERR_INVAL},
      {"linked over an independent disk", s1, true, AlwaysGo, SNAPSHOT_ERR_INVAL},
      {"unknown snapshot", 99, false, AlwaysGo, SNAPSHOT_ERR_NOTFOUND},
      {"snapshot dictionary in the way", 0, false, AlwaysGo, SNAPSHOT_ERR_NOPERM},
      {"template from its current state", 0, false, AlwaysGo, SNAPSHOT_ERR_TEMPLATE},
   };
   // Kept so that the template line added for one row does not reach the next.
   const std::string cfgBefore = TextOf(cfg);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The target folder must stay empty, except in the row that plants a snapshot dictionary;
      // there that one file must still be present, and nothing beside it.
      std::set<std::string> expected;
      if (strstr(c.name, "in the way") != NULL) {
         WriteText(target + "/new.rksd", "someone else's\n");
         expected = {"new.rksd"};
      }
      if (strstr(c.name, "template") != NULL) {
         WriteText(cfg, cfgBefore + "templateVM = \"TRUE\"\n");
      }
      SnapshotError err = Snapshot_Clone(cfg.c_str(), c.id, c.linked, to.c_str(), "x", c.fn, NULL);
      EXPECT_EQ(c.error, err.type) << ErrText(err);
      EXPECT_EQ(expected, TargetFiles());
      // Removed after the check, so that the next row starts from an empty folder again.
      File_UnlinkIfExists((target + "/new.rksd").c_str());
      WriteText(cfg, cfgBefore);
   }
   EXPECT_EQ(SNAPSHOT_ERR_INVAL,
             Snapshot_Clone(NULL, 0, false, to.c_str(), "x", AlwaysGo, NULL).type);
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_Clone(cfg.c_str(), 0, false, NULL, "x", AlwaysGo, NULL).type);
}

TEST_F(Clone, FullCloneBeyondTheFreeSpaceWritesNothing)
{
   // The code carries the whole need in 64 KiB units: 100,000 bytes are 2.
   EXPECT_EQ(0x20Du, DiskLib_MakeError(DISKLIBERR_NOSPACE, (100000 + 65535) / 65536));

   // The space a full clone needs is the sum over the machine's three disks, the independent one
   // included.
   uint64_t need = 0;
   for (const char *disk : {"a.rkdk", "b.rkdk", "ind.rkdk"}) {
      // d.fileName points into this string, so file has to live until the call below has returned.
      std::string file = Path(disk);
      SnapshotConfigDisk d = {};
      d.fileName = const_cast<char *>(file.c_str());
      uint64_t bytes = 0;
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotGetSpaceNeededForDisk(&d, &bytes).type);
      need += bytes;
   }
   ASSERT_GT(need, 0u);
   SnapshotSetFreeSpaceForTest(FixedFreeSpace);
   // One byte too few is the smallest shortfall there is. Further down the same clone succeeds
   // with exactly need bytes, so the two runs fix the limit from both sides.
   gFree = (int64_t)need - 1;
   const std::string to = target + "/new.ruk";
   SnapshotError err = Snapshot_Clone(cfg.c_str(), 0, false, to.c_str(), "x", AlwaysGo, NULL);
   EXPECT_EQ(SNAPSHOT_ERR_DISKLIB, err.type);
   // The need is rounded up to whole 64 KiB units before it goes into the code: 65,537 bytes would
   // be reported as 2 units, not 1.
   EXPECT_EQ(DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32_t)((need + 65535) / 65536)), err.code);
   EXPECT_TRUE(TargetFiles().empty());

   gFree = -1;   // the free space cannot be learnt
   // A free space that cannot be learnt refuses the clone instead of letting it start.
   EXPECT_EQ(SNAPSHOT_ERR_NOTPATH,
             Snapshot_Clone(cfg.c_str(), 0, false, to.c_str(), "x", AlwaysGo, NULL).type);
   gFree = (int64_t)need;
   err = Snapshot_Clone(cfg.c_str(), 0, false, to.c_str(), "x", AlwaysGo, NULL);
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
}

TEST_F(Clone, CopyFailingMidwayLeavesTheSourceAndNoClone)
{
   WriteStage(1);
   ASSERT_TRUE(AIOFault_Register());
   // Both managers are replaced, so the faults are met whether a disk is opened for buffered or
   // for unbuffered access.
   DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
   DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   // The bytes of the source's files by name, for comparison after a failed clone.
   std::map<std::string, std::vector<uint8_t>> before;
   for (const std::string &name : Files()) {
      before[name] = ReadFileBytes(Path(name));
   }
   const std::string to = target + "/new.ruk";
   // The first disk's copy is made; the second one's writes fail partway.
   bool failed = false;
   // The start of the failures moves on with n, to 1 and then 8. A failure from the very first
   // write does not end the loop, because the test wants one that strikes after some writes have
   // gone through.
   for (uint64_t n = 1; n < 400 && !failed; n += 7) {
      AIOFault_Reset();
      AIOFault_FailFrom(AIOFAULT_WRITE, n, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
      SnapshotError err = Snapshot_Clone(cfg.c_str(), 0, false, to.c_str(), "x", AlwaysGo, NULL);
      // The faults are switched off before the checks, which read the same files.
      AIOFault_Reset();
      // Success means the clone was done before write n came, so a larger n could not make it fail
      // either.
      if (err.type == SNAPSHOT_ERR_SUCCESS) {
         break;
      }
      EXPECT_EQ(SNAPSHOT_ERR_DISKLIB, err.type) << ErrText(err);
      // A failed clone has to take back what it had already written, the finished copies of
      // earlier disks included.
      EXPECT_TRUE(TargetFiles().empty()) << "fail from write " << n;
      for (const auto &[name, bytes] : before) {
         EXPECT_TRUE(bytes == ReadFileBytes(Path(name))) << name << " after write " << n;
      }
      // For n = 1 this stays false and the loop goes on; for n = 8 it becomes true and the loop
      // ends.
      failed = n > 1;
   }
   EXPECT_TRUE(failed);
   EXPECT_EQ("11 21 31", Stages());
}

TEST_F(Clone, CloneKilledMidwayLeavesTheSourceReadable)
{
   WriteStage(1);
   const std::string to = target + "/new.ruk";
   // The kill has to happen in a child process, so that this one survives to look at the files.
   // The step name and the hook set inside stay with the child.
   ChildResult r = RunInChild([&] {
      gKillAt = "clone-disks-made";
      SnapshotSetStepHook(KillAtStep);
      Snapshot_Clone(cfg.c_str(), 0, false, to.c_str(), "x", AlwaysGo, NULL);
      // Reached when the kill did not happen; the child then ends normally and the check for
      // SIGKILL fails.
      return 0;
   });
   EXPECT_EQ(SIGKILL, r.signal);
   EXPECT_EQ("11 21 31", Stages());

   // The half-made clone is in the way, and the refusal names it.
   LogCapture log;
   SnapshotError err = Snapshot_Clone(cfg.c_str(), 0, false, to.c_str(), "x", AlwaysGo, NULL);
   // A second clone may also go through; a refusal is held to its error type and to naming the
   // file.
   if (err.type != SNAPSHOT_ERR_SUCCESS) {
      EXPECT_EQ(SNAPSHOT_ERR_NOPERM, err.type);
      EXPECT_NE(std::string::npos, LogCapture::Log().find("won't overwrite existing file `" + to));
   }
   EXPECT_EQ("11 21 31", Stages());
}

TEST_F(Clone, DeletingAMachineSparesWhatLiesOutsideItsFolder)
{
   // The independent disk is left out because a linked clone of this machine is made at the end.
   WriteText(cfg, kNoIndependent);
   uint32_t s1 = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &s1).type);
   const std::string outside = dir + "/outside";
   ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
   // These files stand for other machines' property. The rows below point at them by a disk name,
   // a log name, a relative path and a symbolic link, and they must outlive each deletion.
   MakeBase("outside/far.rkdk");
   WriteText(outside + "/log.txt", "another's log");
   WriteText(outside + "/morwick", "another's file");

   struct Case {
      const char *name;
      std::string extraCfg;           // appended to a one-disk machine
      const char *link;               // a symbolic link in the folder to outside/log.txt
      uint32_t error;
      std::set<std::string> left;     // names left in the machine's folder
   } cases[] = {
      {"everything of its own goes", "scsi0:1.fileName = \"own.rkdk\"\n", NULL,
       SNAPSHOT_ERR_SUCCESS, {"scripts", "scripts/keep.txt"}},
      {"disk outside the folder", "scsi0:1.fileName = \"" + outside + "/far.rkdk\"\n", NULL,
       SNAPSHOT_ERR_SUCCESS, {"own.rkdk", "scripts", "scripts/keep.txt"}},
      {"absolute log and reaching morwick file",
       "log.filename = \"" + outside + "/log.txt\"\nmorwickFile = \"../outside/morwick\"\n",
       NULL, SNAPSHOT_ERR_SUCCESS, {"own.rkdk", "scripts", "scripts/keep.txt", "tamric.log"}},
      {"log is a link pointing outside", "", "tamric.log", SNAPSHOT_ERR_SUCCESS,
       {"own.rkdk", "scripts", "scripts/keep.txt"}},
      {"a missing disk before its own", "scsi0:1.fileName = \"gone.rkdk\"\n"
       "scsi0:2.present = \"TRUE\"\nscsi0:2.fileName = \"own.rkdk\"\n", NULL,
       SNAPSHOT_ERR_SUCCESS, {"scripts", "scripts/keep.txt"}},
      {"configuration that cannot be read: a key set twice", "scsi0:0.fileName = \"own.rkdk\"\n", NULL,
       SNAPSHOT_ERR_DICTIONARY, {}},
      {"template", "templateVM = \"TRUE\"\n", NULL, SNAPSHOT_ERR_TEMPLATE, {}},
   };
   int n = 0;
   for (Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A new folder for each row, vm1, vm2 and so on, so that no row sees what an earlier one
      // left.
      const std::string vmDir = dir + "/vm" + std::to_string(++n), vm = vmDir + "/vm.ruk";
      ASSERT_EQ(0, mkdir(vmDir.c_str(), 0755));
      ASSERT_EQ(0, mkdir((vmDir + "/scripts").c_str(), 0755));
      MakeBase(vmDir + "/own0.rkdk");
      MakeBase(vmDir + "/own.rkdk");
      // scsi0:1 is present but gets its file name from the row. In a row that never names own.rkdk
      // the file is no disk of the machine, and it is then listed in left.
      WriteText(vm, std::string("config.version = \"8\"\nnvram = \"vm.nvram\"\n"
                                "scsi0.present = \"TRUE\"\n"
                                "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"own0.rkdk\"\n"
                                "scsi0:1.present = \"TRUE\"\n") + c.extraCfg);
      for (const char *f : {"vm.nvram", "gmon.perf", "tamric-0.log", "scripts/a.xml",
                            "scripts/B.RKAC", "scripts/keep.txt"}) {
         WriteText(vmDir + "/" + f, f);
      }
      // In the link row tamric.log is a symbolic link to the outside log. Deleting the machine
      // takes away the link, and the file it points to stays.
      if (c.link != NULL) {
         ASSERT_EQ(0, symlink((outside + "/log.txt").c_str(), (vmDir + "/" + c.link).c_str()));
      } else {
         WriteText(vmDir + "/tamric.log", "its log");
      }
      std::set<std::string> before = Files(vmDir);
      LogCapture log;
      char *parent = NULL;
      SnapshotError err = Snapshot_DeleteVM(vm.c_str(), &parent);
      EXPECT_EQ(c.error, err.type) << ErrText(err);
      // A machine that is not a linked clone has no parent to report, so the pointer stays NULL.
      EXPECT_EQ(NULL, parent);
      free(parent);
      std::set<std::string> left = Files(vmDir);
      // A refused deletion must not have removed anything, so the folder is compared with its
      // earlier listing and the row's left set is not used.
      if (c.error != SNAPSHOT_ERR_SUCCESS) {
         left.erase("vm.rksd");   // reading the machine makes its empty snapshot dictionary
         EXPECT_EQ(before, left);
         continue;
      }
      std::set<std::string> expected;
      for (const std::string &f : c.left) {
         // The comparison covers names directly in the machine's folder, so entries below scripts
         // are left out.
         if (f.find('/') == std::string::npos) {
            expected.insert(f);
         }
      }
      EXPECT_EQ(expected, left);
      EXPECT_EQ("another's log", TextOf(outside + "/log.txt"));
      EXPECT_EQ("another's file", TextOf(outside + "/morwick"));
      EXPECT_TRUE(File_Exists((outside + "/far.rkdk").c_str()));
      if (strstr(c.name, "disk outside") != NULL) {
         EXPECT_NE(std::string::npos, LogCapture::Warnings().find("Not deleting disk " + outside));
      }
   }

   // A linked clone: the parent's snapshot forgets it and its path comes back.
   const std::string clone = dir + "/vm9/clone.ruk";
   ASSERT_EQ(0, mkdir((dir + "/vm9").c_str(), 0755));
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS,
             Snapshot_Clone(cfg.c_str(), s1, true, clone.c_str(), "c", AlwaysGo, NULL).type);
   char *parent = NULL;
   SnapshotError err = Snapshot_DeleteVM(clone.c_str(), &parent);
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   // The parent's path is handed to the caller, who frees it.
   EXPECT_STREQ(cfg.c_str(), parent);
   free(parent);
   // With nothing foreign in it, the clone's folder goes as well.
   EXPECT_FALSE(File_Exists((dir + "/vm9").c_str()));
   SnapshotTree *tree = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   // Once its last clone is forgotten, the snapshot has no list at all, not an empty one.
   EXPECT_EQ(NULL, tree->entries[0].clones);
   Snapshot_FreeTree(tree);
   // No pattern was written in this test, so the disks read as zeros.
   EXPECT_EQ("00 00", StagesOf(cfg));   // the parent's disks still read
   char *notNull = strdup("x");
   // The pointer for the parent's path must be NULL on entry. The call is refused, so the source
   // machine is not deleted and the string still belongs to the test.
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_DeleteVM(cfg.c_str(), &notNull).type);
   free(notNull);
}

TEST_F(Clone, MissingFilesAreReportedThenSupplied)
{
   WriteText(cfg, kNoIndependent);
   uint32_t s1 = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &s1).type);
   const std::string clone = target + "/clone.ruk";
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS,
             Snapshot_Clone(cfg.c_str(), s1, true, clone.c_str(), "c", AlwaysGo, NULL).type);
   const std::string moved = dir + "/moved";
   const std::string disks = dir + "/disks";
   ASSERT_EQ(0, mkdir(moved.c_str(), 0755));
   ASSERT_EQ(0, mkdir(disks.c_str(), 0755));

   // The parent machine's configuration moved, then one of the clone's disks.
   ASSERT_EQ(0, rename(cfg.c_str(), (moved + "/host1vm.ruk").c_str()));
   ASSERT_EQ(0, rename((target + "/b-cl1.rkdk").c_str(), (disks + "/b-cl1.rkdk").c_str()));
   struct Step {
      uint32_t kind;
      std::string missing, supplied;
   } steps[] = {
      {SNAPSHOT_MISSING_PARENT_CONFIG, cfg, moved + "/host1vm.ruk"},
      {SNAPSHOT_MISSING_DISK, "b-cl1.rkdk", disks + "/b-cl1.rkdk"},
   };
   for (const Step &s : steps) {
      SnapshotMissingFile *missing = NULL;
      SnapshotError err = Snapshot_CheckMissingFiles(clone.c_str(), true, &missing);
      EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, err.type) << ErrText(err);
      ASSERT_NE(nullptr, missing);
      EXPECT_EQ(s.kind, missing->kind);
      // A substring is enough, since the reported name may carry a folder in front.
      EXPECT_NE(std::string::npos, std::string(missing->fileName).find(s.missing))
         << missing->fileName;
      // A relative path is refused, and missing stays usable for the proper call that follows.
      EXPECT_EQ(SNAPSHOT_ERR_NOTPATH,
                Snapshot_SupplyMissingFile(clone.c_str(), missing, "relative/b.rkdk").type);
      err = Snapshot_SupplyMissingFile(clone.c_str(), missing, s.supplied.c_str());
      EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      Snapshot_FreeMissingFile(missing);
      // The folder of the supplied file goes to the front of the clone's search path: for a file
      // in disks the path must begin with that folder and a semicolon.
      std::string first = s.supplied.substr(0, s.supplied.rfind('/')) + ";";
      EXPECT_EQ(0u, Key(clone, "fileSearchPath").rfind(first, 0)) << Key(clone, "fileSearchPath");
   }
   SnapshotMissingFile *missing = NULL;
   SnapshotError err = Snapshot_CheckMissingFiles(clone.c_str(), true, &missing);
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(nullptr, missing);
   SnapshotTree *tree = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(clone.c_str(), &tree).type);
   // Supplying the configuration also changed the recorded parent to its new place.
   EXPECT_TRUE(SnapshotStringList_Contains(tree->cloneOf, (moved + "/host1vm.ruk").c_str()));
   Snapshot_FreeTree(tree);
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_CheckMissingFiles(clone.c_str(), true, NULL).type);
}

TEST_F(Clone, DefragmentingKeepsTheData)
{
   WriteStage(1);
   uint32_t s1 = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &s1).type);
   // Written after the snapshot, so the current disks hold stage 2 and the data must still read so
   // after each pass.
   WriteStage(2);
   for (uint32_t threshold : {100u, 0u}) {
      // The node is given in capitals although the configuration uses small letters, and there is
      // no progress function, which Snapshot_Clone would refuse.
      SnapshotError err = Snapshot_Defragment(cfg.c_str(), "SCSI0:0", threshold, NULL, NULL);
      EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      EXPECT_EQ("12 22 32", Stages());
   }
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS,
             Snapshot_Defragment(cfg.c_str(), "scsi0:1", 0, AlwaysGo, NULL).type);
   EXPECT_EQ("12 22 32", Stages());
   // A node without a disk is not found, while a missing node name is an invalid argument.
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND,
             Snapshot_Defragment(cfg.c_str(), "ide1:1", 0, NULL, NULL).type);
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_Defragment(cfg.c_str(), NULL, 0, NULL, NULL).type);
}

TEST(SnapshotSearchPath, EntriesBecomeAbsolute)
{
   char *p = SnapshotMakeSearchPathAbsolute(".;/abs/dir;rel", "/m/host1");
   // "." turns into the base folder itself, an absolute entry is kept, and "rel" is joined to the
   // base; the order of the entries stays.
   EXPECT_STREQ("/m/host1;/abs/dir;/m/host1/rel", p);
   free(p);
}

}  // namespace
