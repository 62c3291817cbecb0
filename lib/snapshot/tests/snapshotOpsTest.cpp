/*
 * snapshotOpsTest.cpp --
 *
 *    Taking, reverting and deleting snapshots of a machine with real
 *    sparse disks (snapshotMachine.h): failed and killed takes leave the
 *    machine as it was, a suspended machine's snapshot is reverted to,
 *    deletions remove links and never what they name.
 */

#include "aiomgrFault.h"
#include "diskLibMaintain.h"
#include "fileLock.h"
#include "snapshotMachine.h"

namespace {

/* Fails the rename that puts a new file in place for names ending so. */
std::string gFailReplaceOf;
// Only the end of the target is compared: with ".ruk" in gFailReplaceOf, a rename onto
// "host1vm.ruk" fails with EIO, while one onto "host1vm.rksd" goes through to rename(). The string
// has to be set before this function is installed, as an empty suffix matches every target.
int
FailingRename(const char *from, const char *to)
{
   // The n >= m test comes first, so that to + n - m never points before the start of a target
   // shorter than the suffix.
   size_t n = strlen(to), m = gFailReplaceOf.size();
   if (n >= m && gFailReplaceOf == to + n - m) {
      errno = EIO;
      return -1;
   }
   return rename(from, to);
}

/* From the first disk branched on, the next write fails: the next child. */
void
FailNextChild(const char *step)
{
   if (strcmp(step, "branch.disk") == 0 && AIOFault_Count(AIOFAULT_WRITE) < 1000000) {
      // Armed from inside the step hook, the fault meets the first write after this step, so the
      // take already has one child on disk when ENOSPC stops it. That is the state whose undoing
      // the test wants to see.
      AIOFault_FailNth(AIOFAULT_WRITE, 1,
                       AIOMgr_MakeError(AIOMGR_KIND_ERRNO, ENOSPC));
      // The hook takes itself out once the fault is armed, so that a later step does not arm it
      // again.
      SnapshotSetStepHook(NULL);
   }
}

// Four failing takes run one after the other on the same machine, and each is compared with copies
// made before the first. Something left by one case would therefore also show in those after it.
// The plain take at the end shows that the machine still works and that the failures used up no
// snapshot id.
TEST_F(Machine, FailedTakeChangesNothing)
{
   ASSERT_TRUE(AIOFault_Register());
   // Both settings name the fault manager, so that injected errors reach disk writes whether a
   // disk is opened for buffered or unbuffered access.
   DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
   DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   const std::string cfgBefore = TextOf(cfg), rksdBefore = TextOf(rksd);
   const std::set<std::string> filesBefore = Files();
   struct Case {
      const char *name;
      uint32_t error;
   } cases[] = {
      {"second child cannot be created", SNAPSHOT_ERR_DISKLIB},
      {"configuration cannot be written", SNAPSHOT_ERR_FILEIO},
      {"snapshot dictionary cannot be written", SNAPSHOT_ERR_FILEIO},
      {"disk held open elsewhere", SNAPSHOT_ERR_DISKLOCKED},
   };
   // The expected error picks the fault to set up. Two cases expect SNAPSHOT_ERR_FILEIO, so the
   // dictionary one is told apart by a word in its name and has to be tested before the general
   // FILEIO branch. Rewording that name would change which rename fails.
   for (const Case &c : cases) {
      // Faults are process-wide, so each case starts by clearing what the one before it armed.
      AIOFault_Reset();
      pid_t holder = -1;
      int ready[2] = {-1, -1}, done[2] = {-1, -1};
      if (c.error == SNAPSHOT_ERR_DISKLIB) {
         SnapshotSetStepHook(FailNextChild);
      } else if (strstr(c.name, "dictionary") != NULL) {
         gFailReplaceOf = ".rksd";
         File_SetReplaceRenameForTest(FailingRename);
      } else if (c.error == SNAPSHOT_ERR_FILEIO) {
         gFailReplaceOf = ".ruk";
         File_SetReplaceRenameForTest(FailingRename);
      } else {
         // Two pipes keep parent and child in step: the child writes to ready once it holds the
         // disk, and the parent writes to done when the take is over.
         ASSERT_EQ(0, pipe(ready));
         ASSERT_EQ(0, pipe(done));
         std::string disk = Path("b.rkdk");
         // The holder exits with 1 if it could not open the disk, with 2 if it could not report,
         // and with 0 after a normal close, which is what WaitChild checks below.
         holder = StartChild([&] {
            DiskLibHandle h = NULL;
            if (DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK, NULL, &h) != DISKLIBERR_SUCCESS) {
               return 1;
            }
            // The byte is sent only after the open has succeeded, so the take in the parent cannot
            // start before the lock is held.
            if (write(ready[1], "L", 1) != 1) {
               return 2;
            }
            // Held until the test is done with it, then closed: no lock file stays.
            AwaitByte(done[0]);
            DiskLib_Close(h);
            return 0;
         });
         ASSERT_TRUE(AwaitByte(ready[0])) << c.name;
      }
      uint32_t uid = 0;
      SnapshotError err = Snapshot_Take(cfg.c_str(), "failing", NULL, &uid);
      // Both hooks come off before anything is checked, so that neither the checks nor the next
      // case run with them. Taking them off is harmless in the cases that set neither.
      SnapshotSetStepHook(NULL);
      File_SetReplaceRenameForTest(NULL);
      if (holder > 0) {
         // The child is let go and waited for before Files() is read below, because its lock files
         // are in the folder until it has closed the disk.
         EXPECT_EQ(1, write(done[1], "x", 1));
         EXPECT_EQ(0, WaitChild(holder, 10000));
         for (int fd : {ready[0], ready[1], done[0], done[1]}) {
            close(fd);
         }
      }
      EXPECT_EQ(c.error, err.type) << c.name << ": " << ErrText(err);
      EXPECT_EQ(cfgBefore, TextOf(cfg)) << c.name;
      EXPECT_EQ(rksdBefore, TextOf(rksd)) << c.name;
      // The whole folder is compared, not just the two text files, so a state file or a child disk
      // left by the failed take would show here.
      EXPECT_EQ(filesBefore, Files()) << c.name;
   }
   AIOFault_Reset();
   uint32_t uid = 0;
   SnapshotError err = Snapshot_Take(cfg.c_str(), "works", NULL, &uid);
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   // The first snapshot still gets id 1, although four takes were tried before it.
   EXPECT_EQ(1u, uid);
}

// A take of a suspended machine is killed at five steps, and after each kill the configuration,
// the dictionary and the suspended state must read as before. No cleanup is asked for between the
// kills, so each take, the last one included, starts in the folder its predecessor left.
TEST_F(Machine, SuspendedTakeKilledBetweenItsSteps)
{
   WriteText(cfg, std::string(kMachineCfg) + "checkpoint.vmState = \"host1vm.rkss\"\n");
   WriteText(Path("host1vm.rkss"), "suspended state");
   WriteText(Path("host1vm.rkem"), "memory");
   const std::string cfgBefore = TextOf(cfg), rksdBefore = TextOf(rksd);
   for (const char *step :
        {"create.state", "create.memory", "take.created", "branch.disk", "take.branched"}) {
      // The hook is set inside the child process, so the parent's own copy stays unset. The result
      // of Snapshot_Take is not looked at: if the step is reached the call never returns, and if
      // it is not, the child ends without SIGKILL and the signal check fails.
      ChildResult r = RunInChild([&] {
         gKillAt = step;
         SnapshotSetStepHook(KillAtStep);
         uint32_t uid = 0;
         Snapshot_Take(cfg.c_str(), "killed", NULL, &uid);
      });
      EXPECT_EQ(SIGKILL, r.signal) << step << "\n" << r.err;
      EXPECT_EQ(cfgBefore, TextOf(cfg)) << step;
      EXPECT_EQ(rksdBefore, TextOf(rksd)) << step;
      EXPECT_EQ("suspended state", TextOf(Path("host1vm.rkss"))) << step;
      EXPECT_EQ("memory", TextOf(Path("host1vm.rkem"))) << step;
   }

   uint32_t uid = 0;
   SnapshotError err = Snapshot_Take(cfg.c_str(), "after the kills", NULL, &uid);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_NONE, true);
   ASSERT_NE(nullptr, info);
   ASSERT_NE(nullptr, info->vmState);
   // The machine is still suspended, but at a state that now belongs to the snapshot, so it is
   // marked read-only for the machine.
   EXPECT_TRUE(info->vmStateReadOnly);
   EXPECT_EQ("suspended state", TextOf(info->vmState));
   // The memory file is found through the state file's name, with the extension exchanged:
   // "host1vm.rksn" gives "host1vm.rkem". The two files must therefore keep the same base name.
   // The returned string is the caller's to free.
   char *memory = SnapshotMemoryFileName(info->vmState);
   EXPECT_EQ("memory", TextOf(memory));
   free(memory);
   EXPECT_EQ(SNAPSHOT_TYPE_SUSPENDED, info->current->type);
   SnapshotConfigInfoFree(info);
   // The old names are gone once the take is complete, while the contents checked above are found
   // under the new ones. The killed takes had to leave these same two names in place.
   EXPECT_FALSE(File_Exists(Path("host1vm.rkss").c_str()));
   EXPECT_FALSE(File_Exists(Path("host1vm.rkem").c_str()));
   // Nothing has run since: the state is the snapshot's.
   EXPECT_EQ(SNAPSHOT_ERR_NOCHANGE, Snapshot_Take(cfg.c_str(), "again", NULL, &uid).type);
}

/* The names in the machine folder that are not lock files: a killed
 * process's locks stay until the next one that locks the same file breaks
 * them. */
std::set<std::string>
WithoutLocks(const std::set<std::string> &names)
{
   std::set<std::string> kept;
   for (const std::string &n : names) {
      // The markers are looked for anywhere in a name, not only at its end, so lock files with
      // more text after the marker are dropped too.
      if (n.find(".WRITELOCK") == std::string::npos && n.find(".READLOCK") == std::string::npos &&
          n.find(".MULTILOCK") == std::string::npos) {
         kept.insert(n);
      }
   }
   return kept;
}

/* A take killed at each of its steps leaves files no record names; they go
 * when asked and before the next take, which then names its files as if
 * the killed one had never been, and nothing the machine uses is touched. */
TEST_F(Machine, KilledTakeLeavesNoFileOnceItsLeftoversAreRemoved)
{
   // The pattern is read back after each cleanup, which shows that the disk in use kept its
   // contents and not merely its name.
   WritePattern("scsi0:0", 0x5a);
   const std::string cfgBefore = TextOf(cfg), rksdBefore = TextOf(rksd);
   const std::set<std::string> filesBefore = Files();
   struct Case {
      const char *step;
      std::set<std::string> left;   // what the killed take left
   } cases[] = {
      {"take.created", {"host1vm-Snapshot1.rksn"}},
      {"branch.disk", {"host1vm-Snapshot1.rksn", "a-000001.rkdk"}},
      {"take.branched", {"host1vm-Snapshot1.rksn", "a-000001.rkdk", "b-000001.rkdk"}},
   };
   // The expected leftovers grow with the steps. The hook for "branch.disk" runs when a child has
   // been made, and the kill comes at its first call, so a-000001.rkdk exists then and
   // b-000001.rkdk does not yet.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.step);
      ChildResult r = RunInChild([&] {
         gKillAt = c.step;
         SnapshotSetStepHook(KillAtStep);
         uint32_t uid = 0;
         Snapshot_Take(cfg.c_str(), "killed", NULL, &uid);
      });
      ASSERT_EQ(SIGKILL, r.signal) << r.err;
      EXPECT_EQ(cfgBefore, TextOf(cfg));
      EXPECT_EQ(rksdBefore, TextOf(rksd));
      std::set<std::string> left;
      // What the take left is the difference from the list made before it. Lock files are filtered
      // out first, since the killed process could not remove its own.
      for (const std::string &n : WithoutLocks(Files())) {
         if (filesBefore.count(n) == 0) {
            left.insert(n);
         }
      }
      EXPECT_EQ(c.left, left);
      SnapshotError err = Snapshot_RemoveLeftovers(cfg.c_str());
      EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      // No lock filter is used here: after the cleanup the folder must be back to its exact old
      // list, without lock files of the killed process.
      EXPECT_EQ(filesBefore, Files());
      EXPECT_EQ(cfgBefore, TextOf(cfg));
      EXPECT_EQ(0x5a, ReadPattern("scsi0:0"));
   }

   // Killed once more, the next take is what cleans up.
   ChildResult r = RunInChild([&] {
      gKillAt = "take.branched";
      SnapshotSetStepHook(KillAtStep);
      uint32_t uid = 0;
      Snapshot_Take(cfg.c_str(), "killed", NULL, &uid);
   });
   ASSERT_EQ(SIGKILL, r.signal) << r.err;
   uint32_t uid = 0;
   SnapshotError err = Snapshot_Take(cfg.c_str(), "after the kill", NULL, &uid);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   // Id 1 and the 000001 disk names are given out again, so the killed take has cost neither an id
   // nor a number.
   EXPECT_EQ(1u, uid);
   EXPECT_EQ(Expect({"host1vm-Snapshot1.rksn", "a-000001.rkdk", "b-000001.rkdk"}), Files());
   EXPECT_EQ(0x5a, ReadPattern("scsi0:0"));

   // What a record names stays, even under a name a take would give.
   const std::set<std::string> named = Files();
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_RemoveLeftovers(cfg.c_str()).type);
   EXPECT_EQ(named, Files());

   // So does what another machine in the folder names: it may share a disk.
   r = RunInChild([&] {
      gKillAt = "take.branched";
      SnapshotSetStepHook(KillAtStep);
      uint32_t next = 0;
      Snapshot_Take(cfg.c_str(), "killed", NULL, &next);
   });
   ASSERT_EQ(SIGKILL, r.signal) << r.err;
   // The second machine names just one of the killed take's disks. So a-000002.rkdk has to stay,
   // while b-000002.rkdk and the state file of snapshot 2 have to go, which is why only two names
   // are added to the expected list below.
   WriteText(Path("other.ruk"), "scsi0:0.fileName = \"a-000002.rkdk\"\n");
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_RemoveLeftovers(cfg.c_str()).type);
   std::set<std::string> kept = named;
   kept.insert({"other.ruk", "a-000002.rkdk"});
   EXPECT_EQ(kept, Files());
}

/* A revert killed once it has made the snapshot's new children and its
 * temporary files, before it put them in place: they all go, and the
 * machine runs on what it ran on before. */
TEST_F(Machine, KilledRevertLeavesNoFileOnceItsLeftoversAreRemoved)
{
   uint32_t uid = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &uid).type);
   // Written after the take, this pattern lives in the child disk the machine now runs on, which a
   // completed revert would give up. Reading it back at the end shows that the killed revert did
   // not cost the machine that disk.
   WritePattern("scsi0:0", 0x6b);
   const std::string cfgBefore = TextOf(cfg), rksdBefore = TextOf(rksd);
   const std::set<std::string> filesBefore = Files();
   ChildResult r = RunInChild([&] {
      gKillAt = "revert.extracted";
      SnapshotSetStepHook(KillAtStep);
      uint32_t type = 0;
      Snapshot_RevertToSnapshot(cfg.c_str(), uid, &type);
   });
   ASSERT_EQ(SIGKILL, r.signal) << r.err;
   const std::set<std::string> left = WithoutLocks(Files());
   // These two checks show that the revert got far enough to leave something behind. Without them
   // the comparison after the cleanup would also hold if the child had made no files at all.
   EXPECT_EQ(1u, left.count("host1vm.tmpRevert"));
   EXPECT_EQ(1u, left.count("a-000002.rkdk"));
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_RemoveLeftovers(cfg.c_str()).type);
   EXPECT_EQ(filesBefore, Files());
   EXPECT_EQ(cfgBefore, TextOf(cfg));
   EXPECT_EQ(rksdBefore, TextOf(rksd));
   EXPECT_EQ(0x6b, ReadPattern("scsi0:0"));
}

/* Disks no record names stay when no state file of an unfinished take (or
 * a revert's temporaries) shows that an interrupted operation made them;
 * a state file of an id no take would give next stays too. */
TEST_F(Machine, UnnamedDisksWithoutAnInterruptedTakeStay)
{
   ChildResult r = RunInChild([&] {
      gKillAt = "take.branched";
      SnapshotSetStepHook(KillAtStep);
      uint32_t uid = 0;
      Snapshot_Take(cfg.c_str(), "killed", NULL, &uid);
   });
   ASSERT_EQ(SIGKILL, r.signal) << r.err;
   // Under id 7 the state file no longer marks an unfinished take, since the next take here would
   // use id 1. The two child disks thereby lose the sign that an interrupted operation made them,
   // although they are the same files a cleanup would otherwise remove.
   ASSERT_EQ(0, rename(Path("host1vm-Snapshot1.rksn").c_str(),
                       Path("host1vm-Snapshot7.rksn").c_str()));
   const std::set<std::string> before = WithoutLocks(Files());
   ASSERT_EQ(1u, before.count("a-000001.rkdk"));
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_RemoveLeftovers(cfg.c_str()).type);
   // Locks are filtered out on both sides, because those of the killed process may be broken in
   // between; only the other files are required to stay.
   EXPECT_EQ(before, WithoutLocks(Files()));
}

/* A suspended machine's take links its state under the snapshot's names;
 * killed before the configuration names them, only those links go. */
TEST_F(Machine, KilledSuspendedTakeKeepsTheSuspendedState)
{
   WriteText(cfg, std::string(kMachineCfg) + "checkpoint.vmState = \"host1vm.rkss\"\n");
   WriteText(Path("host1vm.rkss"), "suspended state");
   WriteText(Path("host1vm.rkem"), "memory");
   const std::set<std::string> filesBefore = Files();
   ChildResult r = RunInChild([&] {
      // At this step the state and memory files have their second names, but no disk has been
      // branched, so the leftovers are only the links.
      gKillAt = "create.memory";
      SnapshotSetStepHook(KillAtStep);
      uint32_t uid = 0;
      Snapshot_Take(cfg.c_str(), "killed", NULL, &uid);
   });
   ASSERT_EQ(SIGKILL, r.signal) << r.err;
   // First make sure the killed take really left something, or the equality after the cleanup
   // would prove nothing.
   EXPECT_NE(filesBefore, WithoutLocks(Files()));
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_RemoveLeftovers(cfg.c_str()).type);
   EXPECT_EQ(filesBefore, Files());
   // Files() compares names only, so the contents under the original names are read as well:
   // removing the snapshot's links must not touch the data they share with them.
   EXPECT_EQ("suspended state", TextOf(Path("host1vm.rkss")));
   EXPECT_EQ("memory", TextOf(Path("host1vm.rkem")));
}

// Snapshot 5 has the children 7, the current one, and 9, whose state and memory files are symbolic
// links to files outside the machine folder. The parts build on each other: a delete of 7 is
// refused while its memory file is locked, then 9 is deleted, and the later checks need 9 to be
// gone.
TEST_F(MachineDir, DeletingASnapshotRemovesLinksNotTheirTargets)
{
   WriteCfg();
   WriteText(rksd, "snapshot.lastUID = \"9\"\nsnapshot.current = \"7\"\n"
                   "snapshot.numSnapshots = \"3\"\n"
                   "snapshot0.uid = \"5\"\nsnapshot0.filename = \"host1vm-Snapshot5.rksn\"\n"
                   "snapshot1.uid = \"7\"\nsnapshot1.parent = \"5\"\n"
                   "snapshot1.filename = \"host1vm-Snapshot7.rksn\"\n"
                   "snapshot2.uid = \"9\"\nsnapshot2.parent = \"5\"\n"
                   "snapshot2.filename = \"host1vm-Snapshot9.rksn\"\n");
   char tmpl[] = "/tmp/snapshotOutsideXXXXXX";
   // mkdtemp writes the chosen name into its argument, so the template has to be a writable array.
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   std::string outside = tmpl;
   WriteText(outside + "/kept.rksn", "not ours");
   WriteText(outside + "/kept.rkem", "not ours either");
   Touch("host1vm-Snapshot5.rksn");
   Touch("host1vm-Snapshot7.rksn");
   ASSERT_EQ(0, symlink((outside + "/kept.rksn").c_str(), (dir + "/host1vm-Snapshot9.rksn").c_str()));
   ASSERT_EQ(0, symlink((outside + "/kept.rkem").c_str(), (dir + "/host1vm-Snapshot9.rkem").c_str()));

   // A process using a snapshot's memory file holds its lock: the
   // snapshot stays.
   const std::string rksdBefore = TextOf(rksd);
   int ready[2], done[2];
   ASSERT_EQ(0, pipe(ready));
   ASSERT_EQ(0, pipe(done));
   // The test creates no file of this name. The lock goes by path, so it can be held all the same.
   std::string memory = dir + "/host1vm-Snapshot7.rkem";
   pid_t holder = StartChild([&] {
      if (FileLock_Lock(memory.c_str(), false) != 1 || write(ready[1], "L", 1) != 1) {
         return 1;
      }
      AwaitByte(done[0]);
      FileLock_Unlock(memory.c_str(), false);
      return 0;
   });
   ASSERT_TRUE(AwaitByte(ready[0]));
   uint32_t seven[] = {7};
   // The delete is tried while the child holds the lock. The checks after the child has ended show
   // that the refusal came before the dictionary or the state file was touched.
   EXPECT_EQ(SNAPSHOT_ERR_LOCKED, Snapshot_Delete(cfg.c_str(), seven, 1, false, false).type);
   EXPECT_EQ(1, write(done[1], "x", 1));
   EXPECT_EQ(0, WaitChild(holder, 10000));
   for (int fd : {ready[0], ready[1], done[0], done[1]}) {
      close(fd);
   }
   EXPECT_EQ(rksdBefore, TextOf(rksd));
   EXPECT_TRUE(File_Exists((dir + "/host1vm-Snapshot7.rksn").c_str()));

   uint32_t ids[] = {9};
   SnapshotError err = Snapshot_Delete(cfg.c_str(), ids, 1, false, false);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   struct stat st;
   // lstat looks at the link itself, so a link still in the folder would be found whatever had
   // become of its target.
   EXPECT_NE(0, lstat((dir + "/host1vm-Snapshot9.rksn").c_str(), &st));
   EXPECT_NE(0, lstat((dir + "/host1vm-Snapshot9.rkem").c_str(), &st));
   EXPECT_EQ("not ours", TextOf(outside + "/kept.rksn"));
   EXPECT_EQ("not ours either", TextOf(outside + "/kept.rkem"));
   EXPECT_TRUE(File_Exists((dir + "/host1vm-Snapshot7.rksn").c_str()));

   // The call changes the caller's array as well as the stored list. Snapshot 9 was deleted above,
   // so {5, 9, 7} closes up to {5, 7, 0}, with the free place at the end filled by 0.
   uint32_t mru[] = {5, 9, 7};
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_SetMRU(cfg.c_str(), 3, mru).type);
   EXPECT_EQ((std::vector<uint32_t>{5, 7, 0}), std::vector<uint32_t>(mru, mru + 3));
   SnapshotTree *tree = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   EXPECT_EQ(2, tree->count);
   EXPECT_EQ((std::vector<uint32_t>{5, 7, 0}), std::vector<uint32_t>(tree->mru, tree->mru + 3));
   Snapshot_FreeTree(tree);

   // Ids are all checked before anything goes.
   uint32_t mixed[] = {7, 9};
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, Snapshot_Delete(cfg.c_str(), mixed, 2, false, false).type);
   // Id 0 is refused as an invalid argument, unlike 9, which is a possible id that no snapshot
   // has.
   uint32_t zero[] = {7, 0};
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_Delete(cfg.c_str(), zero, 2, false, false).type);
   EXPECT_TRUE(File_Exists((dir + "/host1vm-Snapshot7.rksn").c_str()));
   std::string cmd = "rm -rf '" + outside + "'";
   ASSERT_EQ(0, system(cmd.c_str()));
}

/* A suspended state as the machine's process writes it: its configuration
 * and NVRAM, and a screenshot. */
void
WriteSuspendedState(const std::string &path, const std::string &cfgText, const std::string &image)
{
   Dumper *dumper = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(dumper, 2, path.c_str(), false, 0, NULL));
   ASSERT_TRUE(Dumper_BeginSaveGroup(dumper, "Snapshot"));
   SnapshotConfigData data = {};
   // The fields are plain char pointers because the same structure receives allocated buffers on a
   // read. For a save the texts are only lent, so nothing is freed here.
   data.cfgData = const_cast<char *>(cfgText.c_str());
   data.cfgSize = cfgText.size();
   data.nvramData = const_cast<char *>("nvram when suspended");
   data.nvramSize = strlen(data.nvramData);
   // With an open dumper and no path, the data goes into the group begun just before. Given a path
   // instead of a dumper, the function handles the file itself.
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotSaveConfigData(dumper, NULL, &data, true).type);
   EXPECT_TRUE(Dumper_EndSaveGroup(dumper));
   ASSERT_TRUE(Dumper_BeginSaveGroup(dumper, "MKSRUK"));
   // The blob's address and size are passed by pointer, hence the two local variables.
   void *bytes = const_cast<char *>(image.data());
   uint64_t size = image.size();
   EXPECT_TRUE(SnapshotDumpBlob(dumper, true, "imageData", &bytes, &size, 0));
   EXPECT_TRUE(Dumper_EndSaveGroup(dumper));
   EXPECT_TRUE(Dumper_EndSave(dumper, 2));
   Dumper_Free(dumper);
}

// One suspended state is followed through its life: it is taken, read, edited, reverted to and
// finally left to the machine when its snapshot is deleted. It needs real groups from
// WriteSuspendedState, since the screenshot, the configuration and the NVRAM are all read back out
// of it. The edit must precede the revert, which is expected to bring the edited text into use.
TEST_F(Machine, SuspendedSnapshotIsRevertedToAndItsStoredFilesRead)
{
   const std::string suspendedCfg =
      std::string(kMachineCfg) + "checkpoint.vmState = \"host1vm.rkss\"\n";
   WriteText(cfg, suspendedCfg);
   const std::string image = "\x89IMG screen of host1vm";
   WriteSuspendedState(Path("host1vm.rkss"), suspendedCfg, image);
   WriteStage(1);

   uint32_t s1 = 0;
   SnapshotError err = Snapshot_Take(cfg.c_str(), "suspended", NULL, &s1);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(Expect({"a-000001.rkdk", "b-000001.rkdk", "host1vm-Snapshot1.rksn"}), Files());
   void *bytes = NULL;
   uint64_t size = 0;
   // After the take, the machine's suspended state and the snapshot's state are the same file, so
   // both calls must return the same image. Each returns a new buffer that the caller frees.
   for (int fromSnapshot = 0; fromSnapshot < 2; fromSnapshot++) {
      err = fromSnapshot ? Snapshot_GetSnapshotScreenshot(cfg.c_str(), s1, &bytes, &size)
                         : Snapshot_GetSuspendedScreenshot(cfg.c_str(), &bytes, &size);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << fromSnapshot << " " << ErrText(err);
      EXPECT_EQ(image, std::string(static_cast<char *>(bytes), size)) << fromSnapshot;
      free(bytes);
   }
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND,
             Snapshot_GetSnapshotScreenshot(cfg.c_str(), 7, &bytes, &size).type);

   // The stored configuration is read, and rewritten in place within its room.
   char *text = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetConfig(cfg.c_str(), s1, &text).type);
   EXPECT_EQ(suspendedCfg, text);
   free(text);
   const std::string state = Path("host1vm-Snapshot1.rksn");
   const std::string stateBefore = TextOf(state);
   // The state file keeps 8192 bytes of room after the stored configuration. A text of the old
   // size plus 8193 is one byte too long and must be refused without changing the file.
   std::string tooLong(suspendedCfg.size() + 8193, '#');
   EXPECT_EQ(SNAPSHOT_ERR_DUMPER, Snapshot_SetConfig(cfg.c_str(), s1, tooLong.c_str()).type);
   EXPECT_EQ(stateBefore, TextOf(state));
   // This adds 18 bytes, well within the room, so the text can be replaced in place.
   const std::string edited = suspendedCfg + "# edited by alice\n";
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_SetConfig(cfg.c_str(), s1, edited.c_str()).type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetConfig(cfg.c_str(), s1, &text).type);
   EXPECT_EQ(edited, text);
   free(text);

   WriteStage(2);
   // The start value is no expected type, so a revert that left it unset would be noticed.
   uint32_t type = 99;
   err = Snapshot_RevertToSnapshot(cfg.c_str(), s1, &type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ((uint32_t)SNAPSHOT_TYPE_SUSPENDED, type);
   // Stage 1 was written before the take and stage 2 after it. The first two disks, which were
   // branched, are back at stage 1, while the third, of which no child was made, keeps stage 2.
   EXPECT_EQ("11 21 32", Stages());
   EXPECT_EQ("nvram when suspended", TextOf(Path("host1vm.nvram")));
   // The revert installs the configuration stored in the state file, so the line added through
   // Snapshot_SetConfig turns up in the machine's own file.
   EXPECT_NE(std::string::npos, TextOf(cfg).find("# edited by alice"));
   // The revert made new children numbered 000002 and dropped those numbered 000001, which held
   // only the state that was given up.
   EXPECT_EQ(Expect({"a-000002.rkdk", "b-000002.rkdk", "host1vm-Snapshot1.rksn"}), Files());
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_NONE, true);
   ASSERT_NE(nullptr, info);
   EXPECT_EQ(state, info->vmState != NULL ? info->vmState : "");
   EXPECT_TRUE(info->vmStateReadOnly);
   SnapshotConfigInfoFree(info);
   err = Snapshot_GetSuspendedScreenshot(cfg.c_str(), &bytes, &size);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(image, std::string(static_cast<char *>(bytes), size));
   free(bytes);
   // After the revert the machine is suspended at the snapshot's own state and nothing has run
   // since, so there is nothing new to take.
   EXPECT_EQ(SNAPSHOT_ERR_NOCHANGE, Snapshot_Take(cfg.c_str(), NULL, NULL, NULL).type);

   // Deleted while the machine is suspended at it, the state becomes the
   // machine's own.
   uint32_t ids[] = {s1};
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Delete(cfg.c_str(), ids, 1, false, false).type);
   // The state file outlives its snapshot because the machine still has to resume from it. Being
   // no longer shared, it also loses its read-only mark, checked below.
   EXPECT_TRUE(File_Exists(state.c_str()));
   info = Open(SNAPSHOT_CONFIG_ACCESS_NONE, true);
   ASSERT_NE(nullptr, info);
   EXPECT_FALSE(info->vmStateReadOnly);
   SnapshotConfigInfoFree(info);
}

// Here the caller writes the state itself: Snapshot_BeginTake hands out the path and a handle, the
// caller fills the file through a dumper, and Snapshot_EndTake completes the snapshot and gives
// its id. The "Snapshot" group must be open when Snapshot_SaveConfigData is called, as it writes
// into that dumper.
TEST_F(Machine, TakeThroughTheMachineProcessSteps)
{
   char *statePath = NULL;
   SnapshotTakeHandle *handle = NULL;
   // This begin, made before Snapshot_SetInVM(true), is refused and leaves the handle NULL, so
   // there is nothing to end.
   EXPECT_EQ(SNAPSHOT_ERR_INVAL,
             Snapshot_BeginTake(cfg.c_str(), "in vm", NULL, 1, &statePath, &handle).type);
   EXPECT_EQ(nullptr, handle);

   Snapshot_SetInVM(true);
   SnapshotError err = Snapshot_BeginTake(cfg.c_str(), "in vm", NULL, SNAPSHOT_TYPE_RUNNING,
                                          &statePath, &handle);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(Path("host1vm-Snapshot1.rksn"), statePath);
   Dumper *dumper = Dumper_Allocate();
   ASSERT_TRUE(Dumper_BeginSave(dumper, 1, statePath, false, 0, NULL));
   ASSERT_TRUE(Dumper_BeginSaveGroup(dumper, "Snapshot"));
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_SaveConfigData(cfg.c_str(), dumper).type);
   EXPECT_TRUE(Dumper_EndSaveGroup(dumper));
   EXPECT_TRUE(Dumper_EndSave(dumper, 1));
   Dumper_Free(dumper);
   Snapshot_SetInVM(false);
   uint32_t uid = 0;
   err = Snapshot_EndTake(handle, true, &uid);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(1u, uid);
   free(statePath);
   EXPECT_EQ(Expect({"a-000001.rkdk", "b-000001.rkdk", "host1vm-Snapshot1.rksn"}), Files());
   char *text = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetConfig(cfg.c_str(), uid, &text).type);
   // The stored text is the configuration from before the disks were branched, with the old disk
   // names, which is what a revert has to bring back.
   EXPECT_STREQ(kMachineCfg, text);
   free(text);

   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_BranchDisks(cfg.c_str()).type);
   // The children numbered 000001 are in use since the take, so branching again moves on to
   // 000002.
   EXPECT_EQ(Path("a-000002.rkdk"), CurrentDisk("scsi0:0"));
   WriteText(Path("host1vm.rkss"), "state");
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS,
             Snapshot_SetVMState(cfg.c_str(), Path("host1vm.rkss").c_str(), true).type);
   bool readOnly = false;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetVMState(cfg.c_str(), &statePath, &readOnly).type);
   EXPECT_EQ(Path("host1vm.rkss"), statePath);
   EXPECT_TRUE(readOnly);
   free(statePath);
   // The state was given by its full path but is written relative to the machine folder, and
   // Snapshot_GetVMState above turned it back into the full path.
   EXPECT_NE(std::string::npos, TextOf(cfg).find("checkpoint.vmState = \"host1vm.rkss\"\n"));
}

// With a working directory set, new state files and child disks go there, while the machine folder
// gains nothing but that directory. The two takes make children 000001 and 000002, and the revert
// to the first snapshot makes 000003. The 000002 pair then belongs to no snapshot and goes; the
// 000001 pair stays, because snapshot 2 was taken on it.
TEST_F(Machine, WorkingDirectoryHoldsNewFilesAndLosesUnusedOnes)
{
   ASSERT_EQ(0, mkdir(Path("work").c_str(), 0755));
   WriteText(cfg, std::string(kMachineCfg) + "workingDir = \"work\"\n");
   auto workFiles = [&] {
      std::set<std::string> names;
      DIR *d = opendir(Path("work").c_str());
      // If the directory cannot be opened the loop does not run, and the empty set makes the
      // comparison fail. Names starting with a dot are skipped, among them "." and "..".
      for (struct dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
         if (e->d_name[0] != '.') {
            names.insert(e->d_name);
         }
      }
      if (d != NULL) {
         closedir(d);
      }
      return names;
   };
   WriteStage(1);
   uint32_t s1 = 0, s2 = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s1", NULL, &s1).type);
   WriteStage(2);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_Take(cfg.c_str(), "s2", NULL, &s2).type);
   EXPECT_EQ((std::set<std::string>{"host1vm-Snapshot1.rksn", "host1vm-Snapshot2.rksn",
                                    "a-000001.rkdk", "b-000001.rkdk", "a-000002.rkdk",
                                    "b-000002.rkdk"}),
             workFiles());
   uint32_t type = 0;
   SnapshotError err = Snapshot_RevertToSnapshot(cfg.c_str(), s1, &type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   // The old current state's disks were the working directory's own.
   EXPECT_EQ((std::set<std::string>{"host1vm-Snapshot1.rksn", "host1vm-Snapshot2.rksn",
                                    "a-000001.rkdk", "b-000001.rkdk", "a-000003.rkdk",
                                    "b-000003.rkdk"}),
             workFiles());
   EXPECT_EQ(Expect({"work"}), Files());
   EXPECT_EQ("11 21 32", Stages());
}

}  // namespace
