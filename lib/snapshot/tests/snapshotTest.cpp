/*
 * The snapshot library's public operations on a machine folder: the tree
 * as callers see it, names, the recent list, the working directory, the
 * locks between processes, and the file helpers.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "fileLock.h"
#include "snapshotFixture.h"
#include "snapshotInt.h"

namespace {

class SnapshotTest : public MachineDir {};

/* Top level 1 and 5; 5 has the children 7 and 8 in that order; the
 * recent list names 9, which is gone. */
const char kTreeRksd[] =
   "snapshot.lastUID = \"9\"\n"
   "snapshot.current = \"7\"\n"
   "snapshot.mru.maxNum = \"3\"\n"
   "snapshot.mru0.uid = \"5\"\n"
   "snapshot.mru1.uid = \"9\"\n"
   "snapshot.mru2.uid = \"7\"\n"
   "snapshot.numSnapshots = \"4\"\n"
   "snapshot0.uid = \"1\"\n"
   "snapshot0.filename = \"host1vm-Snapshot1.rkss\"\n"
   "snapshot0.displayName = \"one\"\n"
   "snapshot1.uid = \"5\"\n"
   "snapshot1.filename = \"host1vm-Snapshot5.rkss\"\n"
   "snapshot1.description = \"five\"\n"
   "snapshot1.type = \"2\"\n"
   "snapshot1.createTimeHigh = \"2\"\n"
   "snapshot1.createTimeLow = \"3\"\n"
   "snapshot2.uid = \"7\"\n"
   "snapshot2.filename = \"host1vm-Snapshot7.rkss\"\n"
   "snapshot2.parent = \"5\"\n"
   "snapshot2.numClones = \"1\"\n"
   "snapshot2.clone0 = \"/vms/c7/c7.ruk\"\n"
   "snapshot3.uid = \"8\"\n"
   "snapshot3.filename = \"host1vm-Snapshot8.rkss\"\n"
   "snapshot3.parent = \"5\"\n"
   "snapshot3.numDisks = \"1\"\n"
   "snapshot3.disk0.fileName = \"gone.rkdk\"\n"
   "snapshot3.disk0.node = \"ide0:0\"\n"
   "snapshot3.disk0.mode = \"1\"\n";

// The tree is an array in the order of the dictionary, linked by array indexes, with -1 for no
// link. The test checks those links, the fields of single entries and the recent list, and then
// the answers for a machine without snapshots and for a missing configuration.
TEST_F(SnapshotTest, GetTree)
{
   WriteCfg("checkpoint.vmState = \"host1vm.rkss\"\n"
            "ide0:0.present = \"TRUE\"\n"
            "ide0:0.fileName = \"host1vm.rkdk\"\n"
            "ide0:0.mode = \"independent-nonpersistent\"\n");
   Touch("host1vm.rkss");
   WriteText(rksd, kTreeRksd);
   SnapshotTree *tree = NULL;
   // The disks need not exist to show the tree.
   SnapshotError err = Snapshot_GetTree(cfg.c_str(), &tree);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_TRUE(tree->suspended);
   EXPECT_TRUE(tree->hasIndependentDisks);
   EXPECT_EQ(nullptr, tree->cloneOf);
   ASSERT_EQ(3, tree->mruMax);
   EXPECT_EQ((std::vector<uint32_t>{5, 7, 0}), std::vector<uint32_t>(tree->mru, tree->mru + 3));

   // Parent, sibling and child are indexes into entries, not snapshot ids. Snapshot 7 is entry 2:
   // its parent is entry 1 (id 5) and its next sibling entry 3 (id 8). Only snapshot 8 counts as
   // having independent disks, because of the disk mode in its record.
   struct Want {
      uint32_t uid;
      int32_t parent, nextSibling, firstChild;
      bool independent;
   } want[] = {
      {1, -1, 1, -1, false},
      {5, -1, -1, 2, false},
      {7, 1, 3, -1, false},
      {8, 1, -1, -1, true},
   };
   ASSERT_EQ(4, tree->count);
   for (int i = 0; i < 4; i++) {
      const SnapshotTreeNode &e = tree->entries[i];
      EXPECT_EQ(want[i].uid, e.uid) << i;
      EXPECT_EQ(want[i].parent, e.parent) << i;
      EXPECT_EQ(want[i].nextSibling, e.nextSibling) << i;
      EXPECT_EQ(want[i].firstChild, e.firstChild) << i;
      EXPECT_EQ(want[i].independent, e.hasIndependentDisks) << i;
   }
   // The current snapshot is given as an index too: the dictionary says id 7, which is entry 2.
   EXPECT_EQ(2, tree->current);
   EXPECT_STREQ("one", tree->entries[0].displayName);
   EXPECT_STREQ("five", tree->entries[1].description);
   EXPECT_EQ(2u, tree->entries[1].type);
   // The time is stored as two 32-bit halves: high 2 and low 3 give 2 * 4294967296 + 3 =
   // 8589934595.
   EXPECT_EQ(2ull << 32 | 3, tree->entries[1].createTime);
   EXPECT_STREQ("host1vm-Snapshot7.rkss", tree->entries[2].fileName);
   ASSERT_NE(nullptr, tree->entries[2].clones);
   EXPECT_STREQ("/vms/c7/c7.ruk", tree->entries[2].clones->string);
   Snapshot_FreeTree(tree);

   // Without snapshots.
   WriteCfg();
   unlink(rksd.c_str());
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   EXPECT_EQ(0, tree->count);
   EXPECT_EQ(-1, tree->current);
   EXPECT_FALSE(tree->suspended);
   // Without a dictionary the recent list has four places, all 0. Above it had three, as its
   // maxNum said.
   ASSERT_EQ(4, tree->mruMax);
   EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), std::vector<uint32_t>(tree->mru, tree->mru + 4));
   Snapshot_FreeTree(tree);

   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, Snapshot_GetTree((dir + "/none.ruk").c_str(), &tree).type);
   // A failed call resets the pointer, so the caller does not keep the address of the tree freed
   // just before.
   EXPECT_EQ(nullptr, tree);
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_GetTree(NULL, &tree).type);
}

TEST_F(SnapshotTest, SetMRUDropsSnapshotsThatAreGone)
{
   WriteCfg();
   WriteText(rksd, kTreeRksd);
   Touch("gone.rkdk");
   uint32_t ids[] = {5, 9, 7};
   SnapshotError err = Snapshot_SetMRU(cfg.c_str(), 3, ids);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   EXPECT_EQ(5u, ids[0]);
   EXPECT_EQ(7u, ids[1]);
   EXPECT_EQ(0u, ids[2]);
   std::string text = TextOf(rksd);
   // Snapshot 7 moves up into the place of the missing 9, and the last place is written as 0
   // rather than left out, so the list keeps its length of 3.
   EXPECT_NE(std::string::npos, text.find("snapshot.mru1.uid = \"7\"\n")) << text;
   EXPECT_NE(std::string::npos, text.find("snapshot.mru2.uid = \"0\"\n")) << text;

   // The stored length follows the call: two ids replace the earlier three places.
   uint32_t longer[] = {8, 1};
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_SetMRU(cfg.c_str(), 2, longer).type);
   SnapshotTree *tree = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   ASSERT_EQ(2, tree->mruMax);
   EXPECT_EQ((std::vector<uint32_t>{8, 1}), std::vector<uint32_t>(tree->mru, tree->mru + 2));
   Snapshot_FreeTree(tree);

   // A length of 0 needs no array and is a valid way to do without a recent list.
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_SetMRU(cfg.c_str(), 0, NULL).type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   EXPECT_EQ(0, tree->mruMax);
   EXPECT_EQ(nullptr, tree->mru);
   Snapshot_FreeTree(tree);

   // A list the reader would refuse is never stored.
   std::vector<uint32_t> huge(SNAPSHOT_CONFIG_MAX_MRU + 1, 1);
   // The vector is one longer than the limit, and its ids are valid, so only the length can be the
   // reason for the refusal. A negative length is refused in the same way.
   EXPECT_EQ(SNAPSHOT_ERR_INVAL,
             Snapshot_SetMRU(cfg.c_str(), (int32_t)huge.size(), huge.data()).type);
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_SetMRU(cfg.c_str(), -1, ids).type);
}

TEST_F(SnapshotTest, SetInfo)
{
   WriteCfg();
   WriteText(rksd, kTreeRksd);
   Touch("gone.rkdk");
   auto before = Identity(rksd);
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_SetInfo(cfg.c_str(), 0, "x", NULL).type);
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, Snapshot_SetInfo(cfg.c_str(), 9, "x", NULL).type);
   // A refused change must not even rewrite the dictionary with the same text; the file itself has
   // to be the same one.
   EXPECT_EQ(before, Identity(rksd));

   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_SetInfo(cfg.c_str(), 5, "renamed", NULL).type);
   SnapshotTree *tree = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   EXPECT_STREQ("renamed", tree->entries[1].displayName);
   // Passing NULL clears the description "five" instead of keeping it, so a caller who only
   // renames a snapshot has to pass the old description along.
   EXPECT_EQ(nullptr, tree->entries[1].description);
   EXPECT_STREQ("one", tree->entries[0].displayName);
   Snapshot_FreeTree(tree);
}

TEST_F(SnapshotTest, WorkingDirectory)
{
   char *wd = NULL;
   WriteCfg("workingDir = \"/vms/work\"\n");
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetWorkingDirectory(cfg.c_str(), &wd).type);
   EXPECT_STREQ("/vms/work", wd);
   free(wd);
   WriteCfg();
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetWorkingDirectory(cfg.c_str(), &wd).type);
   // No working directory is a success with NULL, so callers have to handle NULL apart from an
   // error.
   EXPECT_EQ(nullptr, wd);
}

/* Waits at most five seconds for one byte from the child. */
bool
AwaitByte(int fd)
{
   // The time limit is needed because the parent also keeps the write end of the pipe open: if the
   // child died, read would see no end of file and would wait forever.
   struct pollfd pfd = {fd, POLLIN, 0};
   char c;
   return poll(&pfd, 1, 5000) == 1 && read(fd, &c, 1) == 1;
}

/*
 * A child that takes the lock of `path`, says so with a byte on `readyFd`
 * and holds it until `doneFd` is readable (at most 20 s), or, without one,
 * until it is killed.
 */
pid_t
StartLockHolder(const std::string &path, bool readOnly, int readyFd, int doneFd)
{
   // Exit status 1 means the lock was not obtained and 2 that the parent could not be told.
   // Callers wait for the byte before going on, so the lock is held by then.
   return StartChild([&] {
      if (FileLock_Lock(path.c_str(), readOnly) != 1) {
         return 1;
      }
      if (write(readyFd, "L", 1) != 1) {
         return 2;
      }
      // Without a doneFd the child sleeps here until it is killed, so the unlock below is not
      // reached and the lock stays behind with a dead owner.
      if (doneFd < 0) {
         pause();
      }
      struct pollfd pfd = {doneFd, POLLIN, 0};
      poll(&pfd, 1, 20000);
      FileLock_Unlock(path.c_str(), readOnly);
      return 0;
   });
}

// First another process holds the dictionary's lock for reading: writers are refused, other
// readers are not. Then one holds it for writing and is killed, and the next reader has to get
// past the lock it left.
TEST_F(SnapshotTest, LockHeldByAnotherProcess)
{
   WriteCfg();
   WriteText(rksd, kTreeRksd);
   Touch("gone.rkdk");
   const std::string cfgBefore = TextOf(cfg), rksdBefore = TextOf(rksd);
   int ready[2], done[2];
   ASSERT_EQ(0, pipe(ready));
   ASSERT_EQ(0, pipe(done));
   pid_t reader = StartLockHolder(rksd, true, ready[1], done[0]);
   ASSERT_TRUE(AwaitByte(ready[0]));

   // Writers fail and change nothing; readers share the lock.
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoRead(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   EXPECT_EQ(SNAPSHOT_ERR_FILEIO, err.type);
   // A lock conflict is reported as a file error, and only the code tells it apart from other file
   // errors.
   EXPECT_EQ((uint32_t)FILEIO_LOCK_FAILED, err.code);
   EXPECT_EQ(nullptr, info);
   uint32_t ids[] = {1};
   EXPECT_EQ(SNAPSHOT_ERR_FILEIO, Snapshot_SetInfo(cfg.c_str(), 5, "other", NULL).type);
   EXPECT_EQ(SNAPSHOT_ERR_FILEIO, Snapshot_SetMRU(cfg.c_str(), 1, ids).type);
   EXPECT_EQ(cfgBefore, TextOf(cfg));
   EXPECT_EQ(rksdBefore, TextOf(rksd));
   SnapshotTree *tree = NULL;
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   Snapshot_FreeTree(tree);

   ASSERT_EQ(1, write(done[1], "x", 1));
   EXPECT_EQ(0, WaitChild(reader, 10000));
   // This is the call that failed above, so only the released lock can explain the success.
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_SetInfo(cfg.c_str(), 5, "other", NULL).type);

   // A writer that dies holding the lock does not hold it forever.
   pid_t writer = StartLockHolder(rksd, false, ready[1], -1);
   ASSERT_TRUE(AwaitByte(ready[0]));
   // While the lock is held for writing, readers are refused as well.
   EXPECT_EQ(SNAPSHOT_ERR_FILEIO, Snapshot_GetTree(cfg.c_str(), &tree).type);
   kill(writer, SIGKILL);
   int sig = 0;
   // WaitChild returns -1 for a child ended by a signal. It is waited for before the next read, so
   // the lock's owner is certainly gone by then.
   EXPECT_EQ(-1, WaitChild(writer, 10000, &sig));
   EXPECT_EQ(SIGKILL, sig);
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetTree(cfg.c_str(), &tree).type);
   Snapshot_FreeTree(tree);
   for (int fd : {ready[0], ready[1], done[0], done[1]}) {
      close(fd);
   }
}

TEST_F(SnapshotTest, ReadOnlyConfigurationRefusesWriters)
{
   WriteCfg();
   // Other users must be able to enter the folder but not to write in it, as the child below gives
   // up its own user id.
   ASSERT_EQ(0, chmod(dir.c_str(), 0755));
   ASSERT_EQ(0, chmod(cfg.c_str(), 0444));
   std::string path = cfg;
   ChildResult r = RunInChild([&] {
      // File modes do not hold back root, so the child becomes an unprivileged user first. The
      // group is changed before the user, because after setuid the right to change it is gone.
      // Status 100 marks a failed switch.
      if (setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(100);
      }
      SnapshotConfigInfo *info = NULL;
      // The error type travels to the parent as the exit status, which has room for 0 to 255 only.
      _exit((int)SnapshotConfigInfoRead(path.c_str(), SNAPSHOT_CONFIG_ACCESS_WRITE, &info).type);
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(SNAPSHOT_ERR_NOPERM, (uint32_t)r.status) << r.err;
}

// Each step counts as an equal share of the whole. In step 1 of 4 with 50 of 100 done, (100 + 50)
// / 4 = 37.5 is cut to 37. A total of 0 counts as nothing done, so there is no division by zero.
TEST_F(SnapshotTest, ProgressAcrossSteps)
{
   struct Case {
      int32_t step, numSteps;
      uint64_t done, total;
      int want;
   } cases[] = {
      {0, 1, 0, 100, 0},
      {1, 4, 50, 100, 37},
      {3, 4, 100, 100, 100},
      {0, 2, 7, 0, 0},
   };
   for (const Case &c : cases) {
      // Starting at -1 shows that the callback was called even where the percentage is 0.
      int got = -1;
      SnapshotProgress progress = {[](void *data, int percent) {
                                      *static_cast<int *>(data) = percent;
                                      return percent < 100;
                                   },
                                   &got, c.numSteps, c.step};
      bool more = SnapshotProgressUpdate(&progress, c.done, c.total);
      EXPECT_EQ(c.want, got) << c.step << "/" << c.numSteps;
      // The callback's answer is passed on: it asks to continue below 100 and to stop at 100.
      EXPECT_EQ(c.want < 100, more) << c.step << "/" << c.numSteps;
   }
}

TEST_F(SnapshotTest, FileNames)
{
   struct PathCase {
      const char *directory;
      const char *want;
   } paths[] = {
      {NULL, "/vms/host1vm/s.rkss"},
      {".", "/vms/host1vm/s.rkss"},
      {"", "/vms/host1vm/s.rkss"},
      {"/work", "/work/s.rkss"},
      {"sub", "/vms/host1vm/sub/s.rkss"},
   };
   // NULL, "." and "" all mean the base folder. A relative directory is put below that folder, and
   // an absolute one replaces it.
   for (const PathCase &c : paths) {
      char *path = SnapshotMakeFilePath(c.directory, "/vms/host1vm", "s.rkss");
      EXPECT_STREQ(c.want, path) << (c.directory ? c.directory : "(none)");
      free(path);
   }
   struct NameCase {
      const char *state, *memory;
   } names[] = {
      {"/vms/a/host1vm-Snapshot1.rkss", "/vms/a/host1vm-Snapshot1.rkem"},
      {"host1vm.rksn", "host1vm.rkem"},
      {"host1vm.rkss.bak", "host1vm.rkss.bak.rkem"},
      {"host1vm", "host1vm.rkem"},
   };
   // Only a state extension at the very end is exchanged. "host1vm.rkss.bak" does not end in one,
   // so ".rkem" is added after the whole name.
   for (const NameCase &c : names) {
      char *memory = SnapshotMemoryFileName(c.state);
      EXPECT_STREQ(c.memory, memory) << c.state;
      free(memory);
   }
   char name[] = "disk-000001.rkdk.rkdk";
   // The name is cut in place, so it must be writable. Both extensions go, and the result points
   // to the cut, at offset 11, the length of "disk-000001". Without a disk extension the result is
   // NULL.
   EXPECT_EQ(name + 11, SnapshotStripDiskExtension(name));
   EXPECT_STREQ("disk-000001", name);
   char plain[] = "disk.img";
   EXPECT_EQ(nullptr, SnapshotStripDiskExtension(plain));
}

// A size of UINT64_MAX stands for "no file" in both directions: writing it leaves no file, and
// reading a missing file reports it. This lets a missing file be stored and put back as missing.
TEST_F(SnapshotTest, WholeFiles)
{
   std::string path = dir + "/blob";
   // Asking for no file where there is none succeeds and creates nothing.
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotWriteWholeFile(path.c_str(), NULL, UINT64_MAX).type);
   EXPECT_NE(0, access(path.c_str(), F_OK));

   void *data = NULL;
   uint64_t size = 0;
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, SnapshotReadWholeFile(path.c_str(), &data, &size).type);
   EXPECT_EQ(UINT64_MAX, size);
   EXPECT_EQ(nullptr, data);

   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotWriteWholeFile(path.c_str(), "abc", 3).type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotReadWholeFile(path.c_str(), &data, &size).type);
   ASSERT_EQ(3u, size);
   EXPECT_EQ(0, memcmp("abc", data, 3));
   free(data);

   // An empty file is not the same as a missing one: it is created, and read back successfully
   // with size 0.
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotWriteWholeFile(path.c_str(), "", 0).type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotReadWholeFile(path.c_str(), &data, &size).type);
   EXPECT_EQ(0u, size);
   free(data);

   // This time the file exists, so the same call has to remove it.
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotWriteWholeFile(path.c_str(), NULL, UINT64_MAX).type);
   EXPECT_NE(0, access(path.c_str(), F_OK));
}

}  // namespace
