/*
 * snapshotConsolidateTest.cpp --
 *
 *    A machine's life through snapshots on real sparse disks: take, write,
 *    take, revert, delete, consolidate, with the data of every stage read
 *    back through the configuration and the folder's names checked after
 *    each step; consolidation killed between its steps, through work
 *    items, with a busy disk and with a disk of another directory.
 */

#include "diskLibMaintain.h"
#include "snapshotMachine.h"

namespace {

TEST_F(Machine, TakeRevertDeleteConsolidate)
{
   WriteStage(1);
   uint32_t s1 = 0;
   SnapshotError err = Snapshot_Take(cfg.c_str(), "first", "before the update", &s1);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(1u, s1);
   EXPECT_EQ(Expect({"a-000001.rkdk", "b-000001.rkdk", "host1vm-Snapshot1.rksn"}), Files());
   // Written by hand from the dictionary's format: new keys follow the
   // file's own lines in the order they were first read or set; the disks
   // are stored as base names, the independent one with its mode.
   EXPECT_EQ("# snapshots of host1vm\n"
             "\n"
             "snapshot.lastUID = \"1\"\n"
             "snapshot.numSnapshots = \"1\"\n"
             "snapshot.current = \"1\"\n"
             "snapshot0.uid = \"1\"\n"
             "snapshot0.filename = \"host1vm-Snapshot1.rksn\"\n"
             "snapshot0.displayName = \"first\"\n"
             "snapshot0.description = \"before the update\"\n"
             "snapshot0.createTimeHigh = \"4660\"\n"
             "snapshot0.createTimeLow = \"1450744508\"\n"
             "snapshot0.numDisks = \"3\"\n"
             "snapshot0.disk0.fileName = \"a.rkdk\"\n"
             "snapshot0.disk0.node = \"scsi0:0\"\n"
             "snapshot0.disk1.fileName = \"b.rkdk\"\n"
             "snapshot0.disk1.node = \"scsi0:1\"\n"
             "snapshot0.disk2.fileName = \"ind.rkdk\"\n"
             "snapshot0.disk2.node = \"scsi0:2\"\n"
             "snapshot0.disk2.mode = \"1\"\n",
             TextOf(rksd));
   EXPECT_EQ(Path("a-000001.rkdk"), CurrentDisk("scsi0:0"));
   EXPECT_EQ(Path("ind.rkdk"), CurrentDisk("scsi0:2"));
   EXPECT_NE(std::string::npos, TextOf(cfg).find("scsi0:0.fileName = \"a-000001.rkdk\"\n"));
   EXPECT_EQ("11 21 31", Stages());

   WriteStage(2);
   uint32_t s2 = 0;
   err = Snapshot_Take(cfg.c_str(), "second", NULL, &s2);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(2u, s2);
   // The children's number suffix does not grow: a-000001's child is a-000002.
   EXPECT_EQ(Expect({"a-000001.rkdk", "b-000001.rkdk", "a-000002.rkdk", "b-000002.rkdk",
                     "host1vm-Snapshot1.rksn", "host1vm-Snapshot2.rksn"}),
             Files());
   WriteStage(3);
   EXPECT_EQ("13 23 33", Stages());

   uint32_t type = 99;
   const std::string cfgStage3 = TextOf(cfg);
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, Snapshot_RevertToSnapshot(cfg.c_str(), 7, &type).type);
   EXPECT_EQ(cfgStage3, TextOf(cfg));
   EXPECT_EQ(Expect({"a-000001.rkdk", "b-000001.rkdk", "a-000002.rkdk", "b-000002.rkdk",
                     "host1vm-Snapshot1.rksn", "host1vm-Snapshot2.rksn"}),
             Files());
   err = Snapshot_RevertToSnapshot(cfg.c_str(), s1, &type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ((uint32_t)SNAPSHOT_TYPE_POWERED_OFF, type);
   // The independent disk is not part of snapshots: it keeps stage 3.
   EXPECT_EQ("11 21 33", Stages());
   EXPECT_EQ(Expect({"a-000001.rkdk", "b-000001.rkdk", "a-000003.rkdk", "b-000003.rkdk",
                     "host1vm-Snapshot1.rksn", "host1vm-Snapshot2.rksn"}),
             Files());
   EXPECT_EQ("nvram of host1vm", TextOf(Path("host1vm.nvram")));
   EXPECT_NE(std::string::npos, TextOf(cfg).find("displayName = \"host1 machine\"\n"));
   SnapshotTree *tree = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   ASSERT_EQ(2, tree->count);
   EXPECT_EQ(0, tree->current);
   Snapshot_FreeTree(tree);
   WriteStage(4);

   // S1 and with it S2: S2's leaf disks go at once, S1's wait for consolidation.
   uint32_t ids[] = {s1};
   err = Snapshot_Delete(cfg.c_str(), ids, 1, true, false);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(Expect({"a-000003.rkdk", "b-000003.rkdk"}), Files());
   EXPECT_EQ("14 24 34", Stages());

   err = Snapshot_Consolidate(cfg.c_str(), NULL, NULL);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(Expect({}), Files());
   EXPECT_EQ(Path("a.rkdk"), CurrentDisk("scsi0:0"));
   EXPECT_EQ("14 24 34", Stages());
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   EXPECT_EQ(0, tree->count);
   Snapshot_FreeTree(tree);

}

/*
 * A machine with S1 deleted under S2: per persistent disk the chain
 * base -> -000001 (S2's) -> -000002 (current), base used by nobody.
 */
class Consolidation : public Machine {
protected:
   void SetUp() override
   {
      Machine::SetUp();
      WriteStage(1);
      uint32_t uid = 0;
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &uid).type);
      WriteStage(2);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s2", NULL, &uid).type);
      WriteStage(3);
      uint32_t ids[] = {1};
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Delete(cfg.c_str(), ids, 1, false, false).type);
      ASSERT_EQ(Expect({"a-000001.rkdk", "b-000001.rkdk", "a-000002.rkdk", "b-000002.rkdk",
                        "host1vm-Snapshot2.rksn"}),
                Files());
   }

   /* What S2 reads: its disks opened through the stored record. */
   std::string SnapshotDisks()
   {
      SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_NONE, true);
      std::string names;
      SnapshotConfigNode *s2 = info != NULL ? SnapshotConfigFindNode(info->root, 2) : NULL;
      for (int32_t i = 0; s2 != NULL && i < s2->numDisks; i++) {
         names += (names.empty() ? "" : " ") + Base(s2->disks[i].fileName);
      }
      SnapshotConfigInfoFree(info);
      return names;
   }
};

bool
KillAtHalf(void *, int percent)
{
   if (percent >= 25) {
      kill(getpid(), SIGKILL);
   }
   return true;
}

TEST_F(Consolidation, KilledMidwayTheCurrentDataStillReads)
{
   struct Case {
      const char *step;
      bool reads;   // right after the kill, before another consolidation
   } cases[] = {
      {"progress", true},
      // Between the combine's end and the join the disks below the run
      // do not open; the next consolidation finishes the run.
      {"consolidate.combined", false},
      {"consolidate.joined", true},
      {"consolidate.written", true},
      {"consolidate.reparented", true},
   };
   for (const Case &c : cases) {
      if (&c != &cases[0]) {
         TearDown();
         SetUp();
      }
      ChildResult r = RunInChild([&] {
         gKillAt = c.step;
         SnapshotSetStepHook(KillAtStep);
         Snapshot_Consolidate(cfg.c_str(), strcmp(c.step, "progress") == 0 ? KillAtHalf : NULL,
                              NULL);
      });
      EXPECT_EQ(SIGKILL, r.signal) << c.step << "\n" << r.err;
      if (c.reads) {
         EXPECT_EQ("13 23 33", Stages()) << c.step;
      }
      SnapshotError err = Snapshot_Consolidate(cfg.c_str(), NULL, NULL);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << c.step << " " << ErrText(err);
      EXPECT_EQ("13 23 33", Stages()) << c.step;
      uint32_t type = 0;
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_RevertToSnapshot(cfg.c_str(), 2, &type).type)
         << c.step;
      EXPECT_EQ("12 22 33", Stages()) << c.step;
   }
}

TEST_F(Consolidation, RunsMergeIntoTheirTopDisk)
{
   int calls = 0;
   SnapshotError err = Snapshot_Consolidate(
      cfg.c_str(),
      [](void *data, int percent) {
         EXPECT_LE(percent, 100);
         ++*static_cast<int *>(data);
         return true;
      },
      &calls);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_GT(calls, 0);
   EXPECT_EQ(Expect({"a-000002.rkdk", "b-000002.rkdk", "host1vm-Snapshot2.rksn"}), Files());
   EXPECT_EQ("a.rkdk b.rkdk ind.rkdk", SnapshotDisks());
   EXPECT_EQ("13 23 33", Stages());
   uint32_t type = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_RevertToSnapshot(cfg.c_str(), 2, &type).type);
   EXPECT_EQ("12 22 33", Stages());
}

TEST_F(Consolidation, WorkItemsOfAProcessThatCombinesItself)
{
   for (const char *disk : {"a", "b"}) {
      SnapshotConsolidateItem *item = NULL;
      SnapshotError err = Snapshot_GetConsolidateList(cfg.c_str(), &item);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      ASSERT_TRUE(item->valid) << disk;
      ASSERT_EQ(3, item->numFiles) << disk;
      std::string d = disk;
      EXPECT_EQ(Path(d + "-000002.rkdk"), item->files[0]);
      EXPECT_EQ(Path(d + "-000001.rkdk"), item->files[1]);
      EXPECT_EQ(Path(d + ".rkdk"), item->files[2]);
      EXPECT_TRUE(item->underCurrent);
      EXPECT_EQ(1, item->currentDistance);
      EXPECT_EQ(2, item->runLength);
      EXPECT_STREQ(d == "a" ? "scsi0:0" : "scsi0:1", item->diskNode);

      DiskLibHandle h = NULL;
      EXPECT_EQ((uint32_t)DISKLIBERR_INVAL,
                DISKLIB_ERROR_KIND(SnapshotConsolidateOpenDisks(item, DISKLIB_OPEN_CHAIN, &h)));
      ASSERT_EQ((uint32_t)DISKLIBERR_SUCCESS, SnapshotConsolidateOpenDisks(item, 0, &h));
      // What the machine's process does: the run merges into its top.
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Combine(h, 1, 2, NULL, NULL, NULL, NULL));
      DiskLib_Close(h);
      err = Snapshot_ConsolidateWorkItemDone(item);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      Snapshot_FreeConsolidateList(item);
      EXPECT_FALSE(File_Exists(Path(d + "-000001.rkdk").c_str()));
   }
   SnapshotConsolidateItem *item = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetConsolidateList(cfg.c_str(), &item).type);
   EXPECT_FALSE(item->valid);
   EXPECT_EQ(nullptr, item->cfgPath);
   Snapshot_FreeConsolidateList(item);
   EXPECT_EQ("13 23 33", Stages());
   EXPECT_EQ("a.rkdk b.rkdk ind.rkdk", SnapshotDisks());
}

TEST_F(Consolidation, BusyDiskChangesNothing)
{
   // Another process has a run's disk open: nothing changes.
   const std::string cfgBefore = TextOf(cfg), rksdBefore = TextOf(rksd);
   int ready[2], done[2];
   ASSERT_EQ(0, pipe(ready));
   ASSERT_EQ(0, pipe(done));
   std::string disk = Path("a-000001.rkdk");
   pid_t holder = StartChild([&] {
      DiskLibHandle h = NULL;
      if (DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK, NULL, &h) != DISKLIBERR_SUCCESS ||
          write(ready[1], "L", 1) != 1) {
         return 1;
      }
      AwaitByte(done[0]);
      DiskLib_Close(h);
      return 0;
   });
   ASSERT_TRUE(AwaitByte(ready[0]));
   EXPECT_EQ(SNAPSHOT_ERR_DISKLOCKED, Snapshot_Consolidate(cfg.c_str(), NULL, NULL).type);
   EXPECT_EQ(1, write(done[1], "x", 1));
   EXPECT_EQ(0, WaitChild(holder, 10000));
   for (int fd : {ready[0], ready[1], done[0], done[1]}) {
      close(fd);
   }
   EXPECT_EQ(cfgBefore, TextOf(cfg));
   EXPECT_EQ(rksdBefore, TextOf(rksd));
   EXPECT_EQ("13 23 33", Stages());
}

TEST_F(Machine, AnotherDirectorysDiskIsNeverMergedInto)
{
   // The machine's first disk lies in a directory of the search path only.
   ASSERT_EQ(0, mkdir(Path("store").c_str(), 0755));
   ASSERT_EQ(0, rename(Path("a.rkdk").c_str(), Path("store/a.rkdk").c_str()));
   WriteText(cfg, std::string(kMachineCfg) + "fileSearchPath = \".;store\"\n");
   WriteStage(1);
   uint32_t uid = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &uid).type);
   WriteStage(2);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s2", NULL, &uid).type);
   uint32_t ids[] = {1};
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Delete(cfg.c_str(), ids, 1, false, false).type);
   const std::string storeBefore = TextOf(Path("store/a.rkdk"));

   SnapshotError err = Snapshot_Consolidate(cfg.c_str(), NULL, NULL);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(storeBefore, TextOf(Path("store/a.rkdk")));
   std::set<std::string> expected = {"host1vm.ruk", "host1vm.rksd", "host1vm.nvram", "store",
                                     "b.rkdk", "ind.rkdk", "a-000001.rkdk", "a-000002.rkdk",
                                     "b-000002.rkdk", "host1vm-Snapshot2.rksn"};
   EXPECT_EQ(expected, Files());
   EXPECT_EQ("12 22 32", Stages());
}

}  // namespace
