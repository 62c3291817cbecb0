/*
 * A machine's stored snapshot tree: reading the configuration and the
 * ".rksd" file, the version gate, what a damaged file gets, writing back
 * only what changed, and the tree operations.  Files are written by hand.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "snapshotFixture.h"
#include "snapshotInt.h"

namespace {

// Writes a machine's configuration and snapshot dictionary by hand, loads them into a
// SnapshotConfigInfo and checks the tree of nodes that results. In the other direction, trees that
// were built or changed in memory go through SnapshotConfigInfoWrite and the files are compared as
// text, so that the order of entries, omitted defaults and untouched lines all count. An info that
// was read is released with SnapshotConfigInfoFree. Some tests need no files: they build a bare
// tree below a zeroed root and free it with SnapshotConfigFreeNodes.
class SnapshotConfigTest : public MachineDir {};

TEST_F(SnapshotConfigTest, MachineWithoutSnapshotFile)
{
   WriteCfg();
   // Reading without access leaves the folder as it was, while both other kinds of access create
   // an empty snapshot file.
   struct Case {
      SnapshotConfigAccess access;
      bool fileCreated;
   } cases[] = {
      {SNAPSHOT_CONFIG_ACCESS_NONE, false},
      {SNAPSHOT_CONFIG_ACCESS_READ, true},
      {SNAPSHOT_CONFIG_ACCESS_WRITE, true},
   };
   for (const Case &c : cases) {
      // The row before may have created the file, so it is removed to give each row the same
      // start.
      unlink(rksd.c_str());
      SnapshotConfigInfo *info = NULL;
      SnapshotError err = SnapshotConfigInfoRead(cfg.c_str(), c.access, &info);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << c.access << " " << ErrText(err);
      // Without snapshots there is still a root node, and the current position is the root, not
      // NULL.
      EXPECT_EQ(nullptr, info->root->firstChild);
      EXPECT_EQ(info->root, info->current);
      // Without a stored size the list of recent snapshots has four places, and uid 0 marks a free
      // one.
      ASSERT_EQ(4, info->mruMax);
      for (int i = 0; i < 4; i++) {
         EXPECT_EQ(0, info->mru[i]);
      }
      // The base name is the configuration's file name without folder and extension.
      EXPECT_STREQ("host1vm", info->baseName);
      EXPECT_EQ(rksd, info->rksdPath);
      EXPECT_STREQ("", info->displayName);
      EXPECT_STREQ(".", info->fileSearchPath);
      EXPECT_EQ(c.fileCreated, access(rksd.c_str(), F_OK) == 0) << c.access;
      if (c.fileCreated) {
         EXPECT_EQ("", TextOf(rksd));
      }
      SnapshotConfigInfoFree(info);
   }
}

TEST_F(SnapshotConfigTest, VersionGate)
{
   // Versions 7 and 8 pass as they are. Version 6 passes with snapshot.version 2 but not with 1,
   // and a missing or empty version is refused like an old one.
   struct Case {
      const char *cfgText;
      uint32_t want;
   } cases[] = {
      {"config.version = \"8\"\n", SNAPSHOT_ERR_SUCCESS},
      {"config.version = \"7\"\n", SNAPSHOT_ERR_SUCCESS},
      {"config.version = \"6\"\n", SNAPSHOT_ERR_VERSION},
      {"config.version = \"6\"\nsnapshot.version = \"2\"\n", SNAPSHOT_ERR_SUCCESS},
      {"config.version = \"6\"\nsnapshot.version = \"1\"\n", SNAPSHOT_ERR_VERSION},
      {"displayName = \"no version\"\n", SNAPSHOT_ERR_VERSION},
      {"config.version = \"\"\n", SNAPSHOT_ERR_VERSION},
   };
   for (const Case &c : cases) {
      WriteText(cfg, c.cfgText);
      // Starts as a pointer that is neither NULL nor usable, so the check below shows that a
      // refused read really sets it to NULL.
      SnapshotConfigInfo *info = reinterpret_cast<SnapshotConfigInfo *>(1);
      SnapshotError err = SnapshotConfigInfoRead(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
      EXPECT_EQ(c.want, err.type) << c.cfgText;
      EXPECT_EQ(err.type == SNAPSHOT_ERR_SUCCESS, info != NULL) << c.cfgText;
      // Called for the refused rows too, so it has to accept NULL.
      SnapshotConfigInfoFree(info);
   }
}

/* A machine with two snapshots, a clone parent, a sentinel and one disk. */
const char kStoredRksd[] =
   "snapshot.lastUID = \"3\"\n"
   "snapshot.current = \"3\"\n"
   "snapshot.mru.maxNum = \"2\"\n"
   "snapshot.mru0.uid = \"3\"\n"
   "snapshot.numSnapshots = \"2\"\n"
   "snapshot0.uid = \"1\"\n"
   "snapshot0.filename = \"host1vm-Snapshot1.rkss\"\n"
   "snapshot0.displayName = \"installed\"\n"
   "snapshot0.createTimeHigh = \"1\"\n"
   "snapshot0.createTimeLow = \"-2\"\n"
   "snapshot0.numDisks = \"1\"\n"
   "snapshot0.disk0.fileName = \"host1vm.rkdk\"\n"
   "snapshot0.disk0.node = \"ide0:0\"\n"
   "snapshot0.disk0.mode = \"2\"\n"
   "snapshot1.uid = \"3\"\n"
   "snapshot1.filename = \"host1vm-Snapshot3.rkss\"\n"
   "snapshot1.parent = \"1\"\n"
   "snapshot1.type = \"1\"\n"
   "snapshot1.numClones = \"2\"\n"
   "snapshot1.clone0 = \"/vms/c1/c1.ruk\"\n"
   "snapshot1.clone1 = \"/vms/c2/c2.ruk\"\n"
   "numCloneOf = \"1\"\n"
   "cloneOf0 = \"/vms/base/base.ruk\"\n"
   "numSentinels = \"1\"\n"
   "sentinel0 = \"host1vm-000001.rkdk\"\n";

// One entry for each way a device is judged: a disk whose mode has capitals, a CD-ROM image, a
// disk without a mode on a present SCSI controller, and a disk on scsi1, which has no present
// entry. ide0 has none either, yet its disk counts.
const char kStoredCfg[] =
   "config.version = \"8\"\n"
   "displayName = \"Host one\"\n"
   "ide0:0.present = \"TRUE\"\n"
   "ide0:0.fileName = \"host1vm-000001.rkdk\"\n"
   "ide0:0.mode = \"Independent-Persistent\"\n"
   "ide0:1.present = \"TRUE\"\n"
   "ide0:1.deviceType = \"cdrom-image\"\n"
   "ide0:1.fileName = \"disc.iso\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0:3.present = \"TRUE\"\n"
   "scsi0:3.fileName = \"data.rkdk\"\n"
   "scsi1:0.present = \"TRUE\"\n"
   "scsi1:0.fileName = \"absent-controller.rkdk\"\n";

TEST_F(SnapshotConfigTest, ReadsStoredTreeAndWritesBackNothingWhenUnchanged)
{
   WriteText(cfg, kStoredCfg);
   WriteText(rksd, kStoredRksd);
   // The disks have to exist, because a name is expanded to a full path by finding the file.
   Touch("host1vm.rkdk");
   Touch("host1vm-000001.rkdk");
   Touch("data.rkdk");
   // Taken before the machine is read, to be compared after the write that should change nothing.
   auto cfgBefore = Identity(cfg);
   auto rksdBefore = Identity(rksd);

   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoGet(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);

   SnapshotConfigNode *s1 = info->root->firstChild;
   ASSERT_NE(nullptr, s1);
   EXPECT_EQ(nullptr, s1->nextSibling);
   // The uid is not the entry's number: entry 0 has uid 1 and entry 1 has uid 3. The stored parent
   // and current values are uids.
   EXPECT_EQ(1, s1->uid);
   EXPECT_STREQ("host1vm-Snapshot1.rkss", s1->filename);
   EXPECT_STREQ("installed", s1->displayName);
   EXPECT_EQ(nullptr, s1->description);
   // The time is stored as two signed 32-bit halves. High 1 and low -2 give 0x1fffffffe: the low
   // half is taken as 0xfffffffe, and its sign must not spill into the high half.
   EXPECT_EQ(0x1fffffffeull, s1->createTime);
   ASSERT_EQ(1, s1->numDisks);
   EXPECT_EQ(dir + "/host1vm.rkdk", s1->disks[0].fileName);   // expanded
   EXPECT_STREQ("ide0:0", s1->disks[0].node);
   EXPECT_EQ(SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT, s1->disks[0].mode);
   SnapshotConfigNode *s3 = s1->firstChild;
   ASSERT_NE(nullptr, s3);
   // Entry 1 has parent "1", which is the uid of entry 0, so the second snapshot hangs below the
   // first instead of beside it.
   EXPECT_EQ(s1, s3->parent);
   EXPECT_EQ(3, s3->uid);
   EXPECT_EQ(1, s3->type);
   EXPECT_EQ((std::vector<std::string>{"/vms/c1/c1.ruk", "/vms/c2/c2.ruk"}), Strings(s3->clones));
   EXPECT_EQ(s3, info->current);
   EXPECT_EQ(3, info->lastUID);
   // The stored size of 2 replaces the default of 4. One place is stored, and the other reads as
   // 0.
   ASSERT_EQ(2, info->mruMax);
   EXPECT_EQ(3, info->mru[0]);
   EXPECT_EQ(0, info->mru[1]);
   EXPECT_EQ((std::vector<std::string>{"/vms/base/base.ruk"}), Strings(info->cloneOf));
   // Sentinel names stay as stored, while the disk names above were expanded.
   EXPECT_EQ((std::vector<std::string>{"host1vm-000001.rkdk"}), Strings(info->sentinels));
   EXPECT_STREQ("Host one", info->displayName);
   // The configuration has no nvram entry, so the default name in the machine's folder is used.
   EXPECT_STREQ((dir + "/nvram").c_str(), info->nvramPath);

   // The current disks: the CD-ROM and the disk of an absent controller
   // are not disks of the machine.
   SnapshotConfigNode *cs = info->currentState;
   ASSERT_EQ(2, cs->numDisks);
   EXPECT_STREQ("ide0:0", cs->disks[0].node);
   EXPECT_EQ(dir + "/host1vm-000001.rkdk", cs->disks[0].fileName);
   // The mode was written as "Independent-Persistent", so capitals do not matter.
   EXPECT_EQ(SNAPSHOT_DISK_INDEPENDENT_PERSISTENT, cs->disks[0].mode);
   EXPECT_STREQ("scsi0:3", cs->disks[1].node);
   // A disk without a mode entry is persistent.
   EXPECT_EQ(SNAPSHOT_DISK_PERSISTENT, cs->disks[1].mode);

   // The info was opened for writing and is written without a change, which must succeed and leave
   // both files alone.
   err = SnapshotConfigInfoWrite(info);
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   SnapshotConfigInfoFree(info);
   EXPECT_EQ(cfgBefore, Identity(cfg));
   EXPECT_EQ(rksdBefore, Identity(rksd));
   EXPECT_EQ(kStoredRksd, TextOf(rksd));
}

TEST_F(SnapshotConfigTest, HandBuiltTreeIsWrittenAndReadBack)
{
   WriteCfg("fileSearchPath = \".\"\n");
   Touch("host1vm.rkdk");
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_WRITE, true);
   ASSERT_NE(nullptr, info);

   SnapshotConfigNode *a = AddSnapshot(info->root, 1, "host1vm-Snapshot1.rkss");
   // Strings given to a node are heap copies, since they are left to the tree and not freed here.
   a->displayName = strdup("base");
   // The shift binds tighter than the |, so this is 5 in the high half and 7 in the low half, the
   // two numbers expected in the file below.
   a->createTime = 5ull << 32 | 7;
   AddDisk(a, dir + "/host1vm.rkdk", "ide0:0", SNAPSHOT_DISK_INDEPENDENT_PERSISTENT);
   SnapshotConfigNode *b = AddSnapshot(a, 2, "host1vm-Snapshot2.rkss");
   b->description = strdup("after update");
   SnapshotStringList_Add(&b->clones, "/vms/c1/c1.ruk");
   info->lastUID = 2;
   // current points at a node of this same tree; the file gets its uid, 2.
   info->current = b;
   info->mru[0] = 2;
   info->mru[1] = 1;
   // The text expected below has the disk's name without its folder. The default list size of 4,
   // the two free recent places and the type 0 do not appear.
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotConfigInfoWrite(info).type);
   SnapshotConfigInfoFree(info);

   // New entries follow the order in which the reader first asked for
   // their keys, then the order of writing; defaults are left out.
   EXPECT_EQ("snapshot.lastUID = \"2\"\n"
             "snapshot.mru0.uid = \"2\"\n"
             "snapshot.mru1.uid = \"1\"\n"
             "snapshot.numSnapshots = \"2\"\n"
             "snapshot.current = \"2\"\n"
             "snapshot0.uid = \"1\"\n"
             "snapshot0.filename = \"host1vm-Snapshot1.rkss\"\n"
             "snapshot0.displayName = \"base\"\n"
             "snapshot0.createTimeHigh = \"5\"\n"
             "snapshot0.createTimeLow = \"7\"\n"
             "snapshot0.numDisks = \"1\"\n"
             "snapshot0.disk0.fileName = \"host1vm.rkdk\"\n"
             "snapshot0.disk0.node = \"ide0:0\"\n"
             "snapshot0.disk0.mode = \"1\"\n"
             "snapshot1.uid = \"2\"\n"
             "snapshot1.filename = \"host1vm-Snapshot2.rkss\"\n"
             "snapshot1.parent = \"1\"\n"
             "snapshot1.description = \"after update\"\n"
             "snapshot1.clone0 = \"/vms/c1/c1.ruk\"\n"
             "snapshot1.numClones = \"1\"\n",
             TextOf(rksd));
   // Nothing in the configuration itself was changed, so it keeps its two lines.
   EXPECT_EQ("config.version = \"8\"\nfileSearchPath = \".\"\n", TextOf(cfg));

   info = Open(SNAPSHOT_CONFIG_ACCESS_NONE);
   ASSERT_NE(nullptr, info);
   a = info->root->firstChild;
   ASSERT_NE(nullptr, a);
   EXPECT_EQ(1, a->uid);
   EXPECT_STREQ("base", a->displayName);
   EXPECT_EQ(5ull << 32 | 7, a->createTime);
   ASSERT_EQ(1, a->numDisks);
   // This reading leaves the name as it is stored, without the folder that was given when the disk
   // was added.
   EXPECT_STREQ("host1vm.rkdk", a->disks[0].fileName);
   EXPECT_EQ(SNAPSHOT_DISK_INDEPENDENT_PERSISTENT, a->disks[0].mode);
   b = a->firstChild;
   ASSERT_NE(nullptr, b);
   EXPECT_EQ(2, b->uid);
   EXPECT_STREQ("after update", b->description);
   EXPECT_EQ((std::vector<std::string>{"/vms/c1/c1.ruk"}), Strings(b->clones));
   EXPECT_EQ(b, info->current);
   EXPECT_EQ(2, info->mru[0]);
   EXPECT_EQ(1, info->mru[1]);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotConfigTest, FirstWriteRaisesVersionAndShrinkingLeavesOldEntries)
{
   // The comment line and memsize mean nothing to the snapshot code and are there to show that a
   // rewrite keeps them in their places.
   WriteText(cfg, "# machine host1vm\nconfig.version = \"7\"\nmemsize = \"256\"\n");
   Touch("host1vm.rkss");
   WriteText(rksd, "snapshot.lastUID = \"2\"\n"
                   "snapshot.numSnapshots = \"2\"\n"
                   "snapshot.current = \"1\"\n"
                   "snapshot0.uid = \"1\"\n"
                   "snapshot0.filename = \"s1.rkss\"\n"
                   "snapshot1.uid = \"2\"\n"
                   "snapshot1.filename = \"s2.rkss\"\n"
                   "snapshot1.parent = \"1\"\n");
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_WRITE, true);
   ASSERT_NE(nullptr, info);
   // Version 7 without a state file entry: the state file beside it.
   EXPECT_EQ(dir + "/host1vm.rkss", info->vmState);
   // Removes uid 2, the only child of uid 1, so the tree shrinks from two snapshots to one.
   SnapshotConfigRemoveNode(info->root->firstChild->firstChild);
   // The write also raises config.version from 7 to 8 in place and adds the state file that was
   // found, by its short name, after an empty line.
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotConfigInfoWrite(info).type);
   SnapshotConfigInfoFree(info);

   EXPECT_EQ("# machine host1vm\n"
             "config.version = \"8\"\n"
             "memsize = \"256\"\n"
             "\n"
             "checkpoint.vmState = \"host1vm.rkss\"\n",
             TextOf(cfg));
   // The count drops to 1 while the old snapshot1 entries stay. They do no harm, because the
   // reader goes by numSnapshots and never gets to them. lastUID stays 2 although that snapshot is
   // gone.
   EXPECT_EQ("snapshot.lastUID = \"2\"\n"
             "snapshot.numSnapshots = \"1\"\n"
             "snapshot.current = \"1\"\n"
             "snapshot0.uid = \"1\"\n"
             "snapshot0.filename = \"s1.rkss\"\n"
             "snapshot1.uid = \"2\"\n"
             "snapshot1.filename = \"s2.rkss\"\n"
             "snapshot1.parent = \"1\"\n",
             TextOf(rksd));
}

TEST_F(SnapshotConfigTest, DamagedFilesGetNamedResults)
{
   // The results fall into three groups: numbers out of range and a disk mode that is not
   // supported give CONFIG, entries that contradict each other give INCONSISTENT, and text that
   // does not parse gives DICTIONARY. A count of 10001 gives CONFIG although no entry follows it,
   // so the count is judged before the entries are read. A parent must be stored before its
   // children, which also rules out cycles.
   struct Case {
      const char *name;
      std::string cfgExtra;
      std::string rksdText;
      uint32_t want;
   } cases[] = {
      {"undoable disk", "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n"
                        "ide0:0.mode = \"undoable\"\n", "", SNAPSHOT_ERR_CONFIG},
      {"negative count", "", "snapshot.numSnapshots = \"-1\"\n", SNAPSHOT_ERR_CONFIG},
      {"too many snapshots", "", "snapshot.numSnapshots = \"10001\"\n", SNAPSHOT_ERR_CONFIG},
      {"too many disks", "",
       "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\nsnapshot0.filename = \"a\"\n"
       "snapshot0.numDisks = \"2147483647\"\n", SNAPSHOT_ERR_CONFIG},
      {"too many clones", "",
       "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\nsnapshot0.filename = \"a\"\n"
       "snapshot0.numClones = \"100000\"\n", SNAPSHOT_ERR_CONFIG},
      {"huge recent list", "", "snapshot.mru.maxNum = \"1000000\"\n", SNAPSHOT_ERR_CONFIG},
      {"too many sentinels", "", "numSentinels = \"5000\"\n", SNAPSHOT_ERR_CONFIG},
      {"unknown parent", "",
       "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"2\"\nsnapshot0.filename = \"a\"\n"
       "snapshot0.parent = \"9\"\n", SNAPSHOT_ERR_INCONSISTENT},
      {"parent after child", "",
       "snapshot.numSnapshots = \"2\"\nsnapshot0.uid = \"2\"\nsnapshot0.filename = \"a\"\n"
       "snapshot0.parent = \"1\"\nsnapshot1.uid = \"1\"\nsnapshot1.filename = \"b\"\n",
       SNAPSHOT_ERR_INCONSISTENT},
      {"own parent", "",
       "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\nsnapshot0.filename = \"a\"\n"
       "snapshot0.parent = \"1\"\n", SNAPSHOT_ERR_INCONSISTENT},
      {"repeated uid", "",
       "snapshot.numSnapshots = \"2\"\nsnapshot0.uid = \"1\"\nsnapshot0.filename = \"a\"\n"
       "snapshot1.uid = \"1\"\nsnapshot1.filename = \"b\"\n", SNAPSHOT_ERR_INCONSISTENT},
      {"missing entry", "", "snapshot.numSnapshots = \"1\"\n", SNAPSHOT_ERR_INCONSISTENT},
      {"no state file", "", "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\n",
       SNAPSHOT_ERR_INCONSISTENT},
      {"not a dictionary", "", "snapshot.lastUID = \"1\n", SNAPSHOT_ERR_DICTIONARY},
   };
   for (const Case &c : cases) {
      WriteCfg(c.cfgExtra);
      WriteText(rksd, c.rksdText);
      // The rows are read with write access, so this is compared afterwards to show that a damaged
      // file is not repaired or emptied.
      std::string before = TextOf(rksd);
      // Not NULL at first, so that the check below proves the failed read cleared it.
      SnapshotConfigInfo *info = reinterpret_cast<SnapshotConfigInfo *>(1);
      SnapshotError err = SnapshotConfigInfoRead(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
      EXPECT_EQ(c.want, err.type) << c.name << ": " << ErrText(err);
      EXPECT_EQ(nullptr, info) << c.name;
      EXPECT_EQ(before, TextOf(rksd)) << c.name;
      SnapshotConfigInfoFree(info);
   }

   // A snapshot file far beyond any real tree is not loaded at all.
   WriteCfg();
   // truncate lengthens the file to one byte over the limit without any data being written.
   ASSERT_EQ(0, truncate(rksd.c_str(), SNAPSHOT_CONFIG_MAX_FILE_SIZE + 1));
   SnapshotConfigInfo *info = NULL;
   EXPECT_EQ(SNAPSHOT_ERR_DICTIONARY,
             SnapshotConfigInfoRead(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_NONE, &info).type);

   // A missing configuration is reported as not found, unlike a missing snapshot file, which reads
   // as no snapshots.
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND,
             SnapshotConfigInfoRead((dir + "/none.ruk").c_str(), SNAPSHOT_CONFIG_ACCESS_NONE,
                                    &info).type);
}

TEST_F(SnapshotConfigTest, UidAboveLastUidRaisesIt)
{
   WriteCfg();
   // lastUID says 1 but a snapshot has uid 7. The reader raises lastUID to 7, so that it is never
   // below a uid in use.
   WriteText(rksd, "snapshot.lastUID = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
                   "snapshot0.uid = \"7\"\nsnapshot0.filename = \"a.rkss\"\n");
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_NONE);
   ASSERT_NE(nullptr, info);
   EXPECT_EQ(7, info->lastUID);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotConfigTest, UnknownCurrentSnapshotIsNeverWritten)
{
   WriteCfg();
   // The current snapshot is given as uid 4, which no entry has.
   std::string text = "snapshot.numSnapshots = \"1\"\nsnapshot.current = \"4\"\n"
                      "snapshot0.uid = \"1\"\nsnapshot0.filename = \"a.rkss\"\n";
   WriteText(rksd, text);
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_WRITE);
   ASSERT_NE(nullptr, info);
   // Reading still succeeds, with current left NULL; for a machine that simply has no snapshots it
   // would be the root.
   EXPECT_EQ(nullptr, info->current);
   // Gives the write something to store. It must then be refused before the file is touched,
   // because a NULL current has no uid to write.
   info->lastUID = 5;
   EXPECT_EQ(SNAPSHOT_ERR_INCONSISTENT, SnapshotConfigInfoWrite(info).type);
   SnapshotConfigInfoFree(info);
   EXPECT_EQ(text, TextOf(rksd));
}

TEST_F(SnapshotConfigTest, FailedWriteIsReportedAndKeptForTheNextOne)
{
   WriteCfg();
   // This kind of access does not create the snapshot file, so its name is free for the directory
   // made below.
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_NONE);
   ASSERT_NE(nullptr, info);
   info->lastUID = 3;
   // The snapshot file's place is taken by a directory: it cannot be
   // replaced.
   ASSERT_EQ(0, mkdir(rksd.c_str(), 0700));
   SnapshotError err = SnapshotConfigInfoWrite(info);
   EXPECT_EQ(SNAPSHOT_ERR_FILEIO, err.type);
   // The mark stays set after a failed write; without it the second call would see nothing to do
   // and lastUID would be lost.
   EXPECT_TRUE(info->rksdChanged);
   ASSERT_EQ(0, rmdir(rksd.c_str()));
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotConfigInfoWrite(info).type);
   SnapshotConfigInfoFree(info);
   EXPECT_EQ("snapshot.lastUID = \"3\"\n", TextOf(rksd));
}

TEST_F(SnapshotConfigTest, DiskNamesAreStoredShortOnlyForTheSameFile)
{
   // The search path finds "disk.rkdk" in the machine's folder, but the
   // snapshot's disk is another file of that name elsewhere.
   ASSERT_EQ(0, mkdir((dir + "/other").c_str(), 0700));
   Touch("disk.rkdk");
   Touch("other/disk.rkdk");
   Touch("other/cur.rkdk");
   // This disk exists only under other, so its full name must still be in the configuration after
   // the write.
   WriteCfg("ide0:0.present = \"TRUE\"\nide0:0.fileName = \"" + dir + "/other/cur.rkdk\"\n");
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_WRITE, true);
   ASSERT_NE(nullptr, info);
   SnapshotConfigNode *node = AddSnapshot(info->root, 1, "s1.rkss");
   // Both disks end in "disk.rkdk". For this one the short name would find the file in the
   // machine's folder instead, so the full path is stored; for the next one the short name is
   // right.
   AddDisk(node, dir + "/other/disk.rkdk");
   AddDisk(node, dir + "/disk.rkdk");
   info->lastUID = 1;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotConfigInfoWrite(info).type);
   SnapshotConfigInfoFree(info);
   std::string text = TextOf(rksd);
   EXPECT_NE(std::string::npos,
             text.find("snapshot0.disk0.fileName = \"" + dir + "/other/disk.rkdk\"\n")) << text;
   EXPECT_NE(std::string::npos, text.find("snapshot0.disk1.fileName = \"disk.rkdk\"\n")) << text;
   EXPECT_NE(std::string::npos, TextOf(cfg).find("ide0:0.fileName = \"" + dir + "/other/cur.rkdk\""));
}

TEST_F(SnapshotConfigTest, ExpansionOfMissingDisks)
{
   // b.rkdk is left out on purpose: it is the second of the three disks of the first snapshot.
   Touch("a.rkdk");
   Touch("c.rkdk");
   Touch("d.rkdk");
   WriteCfg();
   WriteText(rksd, "snapshot.numSnapshots = \"2\"\n"
                   "snapshot0.uid = \"1\"\nsnapshot0.filename = \"s1.rkss\"\n"
                   "snapshot0.numDisks = \"3\"\n"
                   "snapshot0.disk0.fileName = \"a.rkdk\"\n"
                   "snapshot0.disk1.fileName = \"b.rkdk\"\n"
                   "snapshot0.disk2.fileName = \"c.rkdk\"\n"
                   "snapshot1.uid = \"2\"\nsnapshot1.filename = \"s2.rkss\"\n"
                   "snapshot1.parent = \"1\"\n"
                   "snapshot1.numDisks = \"1\"\n"
                   "snapshot1.disk0.fileName = \"d.rkdk\"\n");
   SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_NONE);
   ASSERT_NE(nullptr, info);
   SnapshotMissingFile missing = {};
   // With false the expansion stops at the first missing disk and reports its name as stored. That
   // name is a heap string which the caller frees.
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, SnapshotConfigInfoExpandDisks(info, false, &missing).type);
   EXPECT_EQ((uint32_t)SNAPSHOT_MISSING_DISK, missing.kind);
   EXPECT_STREQ("b.rkdk", missing.fileName);
   free(missing.fileName);

   // With true a missing disk is no error, and no report is asked for. The snapshot's remaining
   // disks are then left alone: c.rkdk keeps its short name although the file exists, while d.rkdk
   // in the child snapshot is expanded.
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotConfigInfoExpandDisks(info, true, NULL).type);
   SnapshotConfigNode *s1 = info->root->firstChild;
   EXPECT_EQ(dir + "/a.rkdk", s1->disks[0].fileName);
   EXPECT_STREQ("b.rkdk", s1->disks[1].fileName);
   EXPECT_STREQ("c.rkdk", s1->disks[2].fileName);
   EXPECT_EQ(dir + "/d.rkdk", s1->firstChild->disks[0].fileName);
   SnapshotConfigInfoFree(info);

   // A state file that is gone is dropped, not an error.
   WriteCfg("checkpoint.vmState = \"gone.rkss\"\n");
   WriteText(rksd, "");
   info = Open(SNAPSHOT_CONFIG_ACCESS_NONE, true);
   ASSERT_NE(nullptr, info);
   EXPECT_EQ(nullptr, info->vmState);
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotConfigTest, WorkingDirectoryLeadsTheSearchPath)
{
   // The working directory must end up first. In "/wdx;/wd;/wd" the first exact match moves to the
   // front, the second stays, and "/wdx" is not taken for it; a path without it gets it added.
   struct Case {
      const char *searchPath;   // NULL: no entry
      const char *want;
   } cases[] = {
      {".;/wd;/e", "/wd;.;/e"},
      {"/wd", "/wd"},
      {"", "/wd;."},     // an empty entry reads as "."
      {NULL, "/wd;."},
      {"/wdx;/wd;/wd", "/wd;/wdx;/wd"},
   };
   for (const Case &c : cases) {
      std::string extra = "workingDir = \"/wd\"\n";
      // NULL writes no entry at all, and "" writes an empty one; both have to give the same
      // result.
      if (c.searchPath != NULL) {
         extra += std::string("fileSearchPath = \"") + c.searchPath + "\"\n";
      }
      WriteCfg(extra);
      SnapshotConfigInfo *info = Open(SNAPSHOT_CONFIG_ACCESS_NONE);
      ASSERT_NE(nullptr, info);
      EXPECT_STREQ(c.want, info->fileSearchPath) << (c.searchPath ? c.searchPath : "(none)");
      EXPECT_TRUE(SnapshotSearchPathContains(info->fileSearchPath, "/wd"));
      SnapshotConfigInfoFree(info);
   }
   // An entry has to match as a whole, so "/wd" is not found in "/wdx", and the empty end of "/a;"
   // does not match an empty name.
   EXPECT_FALSE(SnapshotSearchPathContains("/a;/wdx", "/wd"));
   EXPECT_FALSE(SnapshotSearchPathContains("/a;", ""));
}

TEST_F(SnapshotConfigTest, RemoveNodePutsChildrenInItsPlace)
{
   // A zeroed node serves as the root of an empty tree.
   SnapshotConfigNode *root = static_cast<SnapshotConfigNode *>(calloc(1, sizeof *root));
   SnapshotConfigNode *a = SnapshotConfigNewNode(root);
   SnapshotConfigNode *b = SnapshotConfigNewNode(root);
   SnapshotConfigNode *c = SnapshotConfigNewNode(root);
   // New nodes go behind their siblings, so the tree starts as a, b, c with b1 and b2 below b.
   SnapshotConfigNode *b1 = SnapshotConfigNewNode(b);
   SnapshotConfigNode *b2 = SnapshotConfigNewNode(b);
   a->uid = 1, b->uid = 2, c->uid = 3, b1->uid = 4, b2->uid = 5;
   // The children of b take its place between a and c in their own order, which gives the uids 1,
   // 4, 5, 3.
   SnapshotConfigRemoveNode(b);
   std::vector<int> order;
   for (SnapshotConfigNode *n = root->firstChild; n != NULL; n = n->nextSibling) {
      order.push_back(n->uid);
      // The moved children must point at the root now, not at the removed node.
      EXPECT_EQ(root, n->parent);
   }
   EXPECT_EQ((std::vector<int>{1, 4, 5, 3}), order);
   EXPECT_EQ(b2, SnapshotConfigFindNode(root, 5));
   EXPECT_EQ(nullptr, SnapshotConfigFindNode(root, 2));
   SnapshotConfigFreeNodes(root);
}

TEST_F(SnapshotConfigTest, DeepTreesAreWalkedWithoutRecursion)
{
   // Deep enough to overflow a thread's stack if each level took a frame.
   SnapshotConfigNode *root = static_cast<SnapshotConfigNode *>(calloc(1, sizeof *root));
   SnapshotConfigNode *n = root;
   // A single chain in which each node is the only child of the one before.
   const int depth = 300000;
   for (int i = 1; i <= depth; i++) {
      n = SnapshotConfigNewNode(n);
      n->uid = i;
   }
   // The uid looked for belongs to the last node, so the search has to go down the whole chain.
   EXPECT_EQ(n, SnapshotConfigFindNode(root, depth));
   int count = 0;
   SnapshotConfigForEachNode(root, [](SnapshotConfigNode *, void *data) {
      ++*static_cast<int *>(data);
      return Snapshot_MakeError(SNAPSHOT_ERR_SUCCESS, 0);
   }, &count);
   // The root is visited too, hence one more than depth.
   EXPECT_EQ(depth + 1, count);
   // Freeing has to manage the same depth without recursion.
   SnapshotConfigFreeNodes(root);
}

TEST_F(SnapshotConfigTest, PreservedKeysAreCopied)
{
   // Holds keys that are copied, one that is equal to its default (the trace flag) and one that is
   // not copied (memsize).
   WriteCfg("displayName = \"From\"\nuuid.bios = \"56 4d\"\nmainMem.ioWait = \"10\"\n"
            "snapshot.protected = \"TRUE\"\nmainMem.traceSave = \"TRUE\"\nmemsize = \"512\"\n");
   std::string other = dir + "/other.ruk";
   // The receiving machine already has two of the keys, so the test sees values replaced in place
   // as well as added.
   WriteText(other, "config.version = \"8\"\nuuid.bios = \"00\"\nmainMem.ioBlockPages = \"64\"\n");
   SnapshotConfigInfo *from = NULL, *to = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS,
             SnapshotConfigInfoRead(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_NONE, &from).type);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS,
             SnapshotConfigInfoRead(other.c_str(), SNAPSHOT_CONFIG_ACCESS_NONE, &to).type);
   // The copy changes the info in memory; the file follows with the write below.
   SnapshotConfigCopyPreservedKeys(from, to);
   // The field in the info must change along with the stored key.
   EXPECT_STREQ("From", to->displayName);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, SnapshotConfigInfoWrite(to).type);
   SnapshotConfigInfoFree(from);
   SnapshotConfigInfoFree(to);
   // Equal to its default, ioBlockPages goes back to 32 in place; the
   // unchanged trace flag and the unpreserved memory size are not added.
   EXPECT_EQ("config.version = \"8\"\n"
             "uuid.bios = \"56 4d\"\n"
             "mainMem.ioBlockPages = \"32\"\n"
             "\n"
             "displayName = \"From\"\n"
             "snapshot.protected = \"TRUE\"\n"
             "mainMem.ioWait = \"10\"\n",
             TextOf(other));
}

TEST_F(SnapshotConfigTest, TreeAsText)
{
   // 1 -> 2 -> 3, 2 also has 4 -> 5; top level also 6; 4 also has 7.
   SnapshotConfigNode *root = static_cast<SnapshotConfigNode *>(calloc(1, sizeof *root));
   // AddSnapshot returns the new node, so the inner call makes 1 and the outer one puts 2 below
   // it.
   SnapshotConfigNode *n2 = AddSnapshot(AddSnapshot(root, 1, "s.rkss"), 2, "s.rkss");
   AddSnapshot(n2, 3, "s.rkss");
   SnapshotConfigNode *n4 = AddSnapshot(n2, 4, "s.rkss");
   AddSnapshot(n4, 5, "s.rkss");
   AddSnapshot(n4, 7, "s.rkss");
   AddSnapshot(root, 6, "s.rkss");
   // This info lives on the stack and has nothing but its root set, so the nodes are freed by
   // themselves at the end and not through SnapshotConfigInfoFree.
   SnapshotConfigInfo info = {};
   info.root = root;
   // A first child continues its parent's line in the next column, eight characters wide. Later
   // children start a new line with an arrow that ends at the column of their first sibling: 4
   // stands under 3 at column 16, and 7 under 5 at column 24. The text is freed by the caller.
   char *text = SnapshotTreeToText(&info);
   EXPECT_STREQ("1       2       3       \n"
                "        +------>4       5       \n"
                "                +------>7       \n"
                "6       \n",
                text);
   free(text);
   SnapshotConfigFreeNodes(root);
}

}  // namespace
