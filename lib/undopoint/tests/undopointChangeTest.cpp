/*
 * undopointChangeTest.cpp --
 *
 *    Taking, reverting and removing the undo point of a machine whose
 *    disks are real disks of the disk library: what the disks read, which
 *    files come and go, what the configuration says afterwards, and what
 *    a failure leaves behind.
 */

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aiomgrFault.h"
#include "childProcess.h"
#include "dictionary.h"
#include "diskLibApiTest.h"
#include "diskLibMaintain.h"
#include "file.h"
#include "fileBytes.h"
#include "logCapture.h"
#include "msg.h"
#include "undopoint.h"
#include "undopointInt.h"

namespace {

// Takes undo points on a small machine made by hand and checks files, disk contents and
// configuration after each create, revert and delete. The fixture writes four sparse disks and the
// side files; RunMachine then stands for a running guest by giving each undoable disk a child log,
// so a fill byte tells which layer a read came from. The later tests add faults: an I/O manager
// that fails on demand, a rename hook that kills the process, and a backup without write
// permission. Order matters throughout: an undo point is taken before the machine runs, and each
// info is freed after use.
const AIOMgrError kDeviceGone = (AIOMgrError)(AIOMGR_KIND_ERRNO | (EIO << 8));

/* Three disks that follow the undo point and one that never does. */
const char kConfig[] =
   "config.version = \"7\"\n"
   "nvram = \"m.nvram\"\n"
   "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n"
   "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"b.rkdk\"\nide0:1.mode = \"persistent\"\n"
   "ide1:0.present = \"TRUE\"\nide1:0.fileName = \"c.rkdk\"\n"
   "ide1:1.present = \"TRUE\"\nide1:1.fileName = \"d.rkdk\"\n"
   "ide1:1.mode = \"independent-persistent\"\n";

// The disk at ide1:1, d.rkdk, is left out because its mode is independent-persistent. The loops
// that make, remove and check redo logs go by this list.
const char *const kUndoable[] = {"a.rkdk", "b.rkdk", "c.rkdk"};

// Each test starts with four disks filled with 0x11 and with host mode on, and works through one
// configuration path, m.ruk in the test directory. Put and Get go straight to the files, so what
// they show does not depend on what an info holds in memory.
class UndopointChange : public DiskLibApi {
protected:
   void SetUp() override
   {
      DiskLibApi::SetUp();
      Undopoint_SetHostMode(true);
      for (const char *disk : {"a.rkdk", "b.rkdk", "c.rkdk", "d.rkdk"}) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, disk, 2048));
         // 0x11 marks the data as of the undo point. Reading it later from a disk without a redo
         // log means the base was not written to.
         WriteDisk(disk, 0x11);
      }
      Put("m.ruk", kConfig);
      Put("m.nvram", "nvram at the undo point");
      Put("m.png", "screenshot at the undo point");
      config = Path("m.ruk");
   }
   void TearDown() override
   {
      // Host mode was switched on for the process in SetUp, so it is switched off here before the
      // base class finishes.
      Undopoint_SetHostMode(false);
      Msg_Reset(false);
      DiskLibApi::TearDown();
   }

   // The temporary stream truncates the file and closes at the end of the statement, so the text
   // is on disk before the next call reads it.
   void Put(const std::string &name, const std::string &text) { std::ofstream(Path(name)) << text; }
   // A missing file reads as an empty string; Exists is what tells the two apart.
   std::string Get(const std::string &name)
   {
      std::ifstream in(Path(name));
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }
   // Loads the file into a new dictionary on every call, so the answer is what was written to
   // disk. A key that is absent comes back as "(unset)", which no expected value equals.
   std::string Key(const std::string &name, const char *key)
   {
      Dictionary *d = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Load(d, Path(name).c_str(), 18)) << name;
      char *value = Dict_GetString(d, "(unset)", "%s", key);
      std::string text = value != NULL ? value : "(unset)";
      free(value);
      Dictionary_Free(d);
      return text;
   }

   // Fills the first 64 sectors, 64 * 512 = 32768 bytes, which is the same range ReadDisk looks
   // at.
   void WriteDisk(const std::string &name, uint8_t fill)
   {
      DiskLibHandle h = Open(name);
      ASSERT_NE(nullptr, h);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, Bytes(64 * 512, fill)));
      DiskLib_Close(h);
   }
   /* What the disk reads at its start, through its redo log when it has one. */
   uint8_t ReadDisk(const std::string &name)
   {
      DiskLibHandle base = Open(name);
      if (base == NULL) {
         // No test expects a fill of 0, so a disk that does not open also fails the caller's
         // comparison.
         return 0;
      }
      if (Exists(name + ".REDO")) {
         DiskLibHandle redo = Open(name + ".REDO");
         EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Attach(base, redo));
         // From here the base handle stands for the chain; the read goes through it and it is the
         // one handle closed.
         base = redo;
      }
      Bytes b = Read(base, 0, 64);
      DiskLib_Close(base);
      // Mixed bytes give 0xFF, which is not used as a fill, so a partly merged range cannot pass
      // for a whole one.
      return std::all_of(b.begin(), b.end(), [&](uint8_t x) { return x == b[0]; }) ? b[0] : 0xFF;
   }
   /* The machine running on its undo point: every undoable disk writes to a new redo log. */
   void RunMachine(uint8_t fill)
   {
      for (const char *disk : kUndoable) {
         DiskLibHandle base = Open(disk);
         ASSERT_NE(nullptr, base);
         std::string redo = Path(std::string(disk) + ".REDO");
         DiskLibCreateParam params = {};
         params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
         // The parameter block only points into the string, so redo has to live until
         // DiskLib_CreateChild has returned.
         params.fileName = redo.c_str();
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_CreateChild(base, &params));
         DiskLib_Close(base);
         DiskLibHandle h = Open(std::string(disk) + ".REDO");
         /* At both ends, so that a merge reports progress between its writes. */
         ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, Bytes(64 * 512, fill)));
         // Sector 1984 plus 64 is 2048, the size the disks were created with, so this write ends
         // exactly at the end of the disk.
         ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 1984, Bytes(64 * 512, fill)));
         DiskLib_Close(h);
      }
   }
   // Reports false both when no info can be made and when the create fails; the EXPECT tells the
   // first apart. ASSERT cannot be used here, since it returns without a value.
   bool Take()
   {
      UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
      EXPECT_NE(nullptr, info);
      bool ok = info != NULL && Undopoint_Create(info, NULL, NULL);
      Undopoint_FreeInfo(info);
      return ok;
   }

   std::string config;
};

// The progress callback for Undopoint_Delete; data is the vector passed as that call's last
// argument.
void
Record(void *data, int percent)
{
   ((std::vector<int> *)data)->push_back(percent);
}

TEST_F(UndopointChange, TakeRevertAndCommitOnRealDisks)
{
   // The suspend file has to be there before the undo point is taken, since the create is what
   // turns it into the saved state.
   Put("m.rkss", "suspended state");
   ASSERT_TRUE(Take());
   // In kConfig only ide0:1 names a mode, "persistent", and the other two name none; all three
   // must come out the same.
   for (const char *node : {"ide0:0.mode", "ide0:1.mode", "ide1:0.mode"}) {
      EXPECT_EQ("undoable", Key("m.ruk", node)) << node;
   }
   EXPECT_EQ("independent-persistent", Key("m.ruk", "ide1:1.mode"));
   EXPECT_EQ("TRUE", Key("m.ruk", "undopoint.restoreFromCheckpoint"));
   EXPECT_FALSE(Exists("m.rkss"));
   EXPECT_EQ("suspended state", Get("m.rksn")) << "the suspend file becomes the saved state";
   // The backup already holds the undoable modes, which is why a revert that restores it leaves
   // the undo point in force.
   EXPECT_EQ(Get("m.ruk"), Get("m.ruk.sav"));
   EXPECT_EQ("nvram at the undo point", Get("m.nvram.sav"));
   EXPECT_EQ("screenshot at the undo point", Get("m.png.sav"));

   /* The machine runs, changes its disks and files, and its user protects it. */
   RunMachine(0x22);
   std::string taken = Get("m.ruk");
   // These two settings are newer than the backup. They are what the revert has to carry over
   // rather than lose with the old text.
   Put("m.ruk", taken + "undopoint.action = \"autoRevert\"\ngui.restricted = \"TRUE\"\n");
   Put("m.nvram", "nvram later");
   Put("m.png", "screenshot later");
   Put("m.rkss", "suspended later");
   // Kept to show that the two refused reverts below leave the configuration as it was.
   std::string before = Get("m.ruk");

   UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
   ASSERT_NE(nullptr, info);
   {
      LogCapture quiet;
      EXPECT_FALSE(Undopoint_Revert(info, 0)) << "no undo point has number 0";
      // There is one undo point, number 1, so 2 is just as invalid as 0. The same info is used
      // again for the valid revert, so a refusal must leave it usable.
      EXPECT_FALSE(Undopoint_Revert(info, 2));
   }
   EXPECT_EQ(before, Get("m.ruk"));
   EXPECT_TRUE(Exists("a.rkdk.REDO"));
   EXPECT_TRUE(Exists("m.rkss"));

   ASSERT_TRUE(Undopoint_Revert(info, 1));
   Undopoint_FreeInfo(info);
   for (const char *disk : kUndoable) {
      EXPECT_FALSE(Exists(std::string(disk) + ".REDO")) << disk;
      EXPECT_EQ(0x11, ReadDisk(disk)) << disk;
   }
   // The later suspend file belongs to the state being thrown away; the one saved with the undo
   // point stays in m.rksn.
   EXPECT_FALSE(Exists("m.rkss"));
   EXPECT_EQ("nvram at the undo point", Get("m.nvram"));
   EXPECT_EQ("screenshot at the undo point", Get("m.png"));
   EXPECT_EQ("undoable", Key("m.ruk", "ide0:0.mode")) << "the undo point stays";
   EXPECT_EQ("autoRevert", Key("m.ruk", "undopoint.action")) << "carried over the revert";
   EXPECT_EQ("TRUE", Key("m.ruk", "gui.restricted"));
   EXPECT_EQ("FALSE", Key("m.ruk", "undopoint.protected"));
   EXPECT_EQ(Get("m.ruk"), Get("m.ruk.sav")) << "the backups stay, with the carried settings";
   EXPECT_EQ("suspended state", Get("m.rksn"));

   /* Removing the undo point keeps what the machine did since. */
   RunMachine(0x33);
   // The logs made above hold 0x33, unlike the base's 0x11 and the discarded 0x22, so the byte
   // read after the delete shows that exactly this run was merged.
   std::vector<int> progress;
   info = Undopoint_InitInfo(config.c_str(), NULL);
   ASSERT_NE(nullptr, info);
   ASSERT_TRUE(Undopoint_Delete(info, 1, Record, &progress));
   Undopoint_FreeInfo(info);
   ASSERT_FALSE(progress.empty());
   // Equal neighbours are allowed; progress just must not go backwards from one disk to the next.
   EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
   EXPECT_GE(progress.front(), 0);
   // Three disks share the range evenly: 100 / 3 = 33 after the first, 200 / 3 = 66 after the
   // second, and 100 at the end.
   for (int mark : {33, 66, 100}) {
      EXPECT_NE(progress.end(), std::find(progress.begin(), progress.end(), mark)) << mark;
   }
   EXPECT_EQ(100, progress.back());
   for (const char *disk : kUndoable) {
      EXPECT_FALSE(Exists(std::string(disk) + ".REDO")) << disk;
      EXPECT_EQ(0x33, ReadDisk(disk)) << disk;
   }
   EXPECT_EQ(0x11, ReadDisk("d.rkdk"));
   for (const char *node : {"ide0:0.mode", "ide0:1.mode", "ide1:0.mode"}) {
      // The two disks that had no mode in kConfig now have one written out, so the text does not
      // return to what it was before the create.
      EXPECT_EQ("persistent", Key("m.ruk", node)) << node;
   }
   EXPECT_EQ("independent-persistent", Key("m.ruk", "ide1:1.mode"));
   EXPECT_EQ("FALSE", Key("m.ruk", "undopoint.restoreFromCheckpoint"));
   EXPECT_EQ("suspended state", Get("m.rkss")) << "the saved state goes back";
   for (const char *backup : {"m.ruk.sav", "m.nvram.sav", "m.png.sav", "m.rksn"}) {
      EXPECT_FALSE(Exists(backup)) << backup;
   }
}

TEST_F(UndopointChange, ALegacyMachineThatIsSuspendedTakesNoUndoPoint)
{
   std::string legacy = kConfig;
   // The search includes the quotes, so it finds the version value and replaces three characters
   // with three.
   legacy.replace(legacy.find("\"7\""), 3, "\"6\"");
   Put("m.ruk", legacy);
   Put("m.rkss", "suspended state");
   std::string before = Get("m.ruk");
   {
      LogCapture log;
      // Take also expects an info, so the refusal has to come from Undopoint_Create and not from
      // reading the configuration.
      EXPECT_FALSE(Take());
      EXPECT_NE(std::string::npos, log.Warnings().find("unexpected suspend file"));
   }
   EXPECT_EQ(before, Get("m.ruk"));
   EXPECT_FALSE(Exists("m.ruk.sav"));
   EXPECT_FALSE(Exists("m.rksn"));
}

/* What each failure must leave: the configuration, the backups and every disk's data. */
class UndopointFaults : public UndopointChange {
protected:
   void SetUp() override
   {
      UndopointChange::SetUp();
      ASSERT_TRUE(AIOFault_Register());
      // The base SetUp has already made the disks by now; the names set here are for the disk
      // library's later opens.
      DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
      DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   }
   void TearDown() override
   {
      // A case that stops early may leave a rule armed, so it is cleared before the base class
      // tidies up.
      AIOFault_Reset();
      UndopointChange::TearDown();
   }
};

/* Inside the second disk's merge, the device is gone. */
void
FailFromTheSecondDisk(void *, int percent)
{
   // The flag outlives a call, so the rule is set once for a run; a report of 0 percent starts a
   // new run.
   static bool armed;
   if (percent == 0) {
      armed = false;
   }
   // The first of three disks ends at 33, so 33 itself does nothing and 34 is the first value that
   // lies within the second.
   if (percent > 33 && !armed) {
      armed = true;
      /* A rule counts from when it is set: every later operation fails. */
      AIOFault_FailFrom(AIOFAULT_READ | AIOFAULT_WRITE | AIOFAULT_SYNC | AIOFAULT_SETSIZE, 1,
                        kDeviceGone);
   }
}

/* The revert dies when it puts the configuration (no other file) in place. */
std::string gKillAt;
// Chooses the side of the rename on which the process dies: with the old file still in place, or
// with the new one just put there.
bool gKillAfterRename;

int
RenameThenDie(const char *from, const char *to)
{
   // Other targets are renamed as usual. The comparison is by text, so the path must be spelled as
   // the code under test spells it.
   if (gKillAt != to) {
      return rename(from, to);
   }
   if (gKillAfterRename) {
      (void)rename(from, to);
   }
   // SIGKILL cannot be caught, so no cleanup runs and the files stay as they are at this moment.
   raise(SIGKILL);
   return -1;
}

TEST_F(UndopointFaults, AFailureLeavesAWholeState)
{
   enum Fault { MERGE_FAILS, KILLED_BEFORE_RENAME, KILLED_AFTER_RENAME, BACKUP_READ_ONLY };
   struct Case {
      const char *what;
      Fault fault;
   } cases[] = {
      {"the merge of the second disk fails", MERGE_FAILS},
      {"a revert killed before its configuration is in place", KILLED_BEFORE_RENAME},
      {"a revert killed once its configuration is in place", KILLED_AFTER_RENAME},
      {"a backup the user cannot write", BACKUP_READ_ONLY},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      AIOFault_Reset();
      for (const char *disk : kUndoable) {
         // The cases share one directory, and the earlier ones can leave redo logs behind; those
         // go before a new undo point is taken.
         File_UnlinkIfExists(Path(std::string(disk) + ".REDO").c_str());
      }
      Put("m.ruk", kConfig);
      ASSERT_TRUE(Take());
      RunMachine(0x44);
      // Added after the undo point, so current and backup differ and the checks can tell which of
      // the two a file holds.
      Put("m.ruk", Get("m.ruk") + "gui.restricted = \"TRUE\"\n");
      std::string current = Get("m.ruk");
      std::string backup = Get("m.ruk.sav");

      switch (c.fault) {
      case MERGE_FAILS: {
         UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
         ASSERT_NE(nullptr, info);
         {
            LogCapture log;
            EXPECT_FALSE(Undopoint_Delete(info, 1, FailFromTheSecondDisk, NULL));
            EXPECT_NE(std::string::npos, log.Log().find("failed to combine disks"))
               << log.Log();
         }
         Undopoint_FreeInfo(info);
         // ReadDisk goes through the disk library too, so the rule has to be gone before the disks
         // are checked.
         AIOFault_Reset();
         EXPECT_EQ(current, Get("m.ruk")) << "the configuration is not written";
         EXPECT_EQ(backup, Get("m.ruk.sav"));
         for (const char *disk : kUndoable) {
            // The first disk gives 0x44 from its merged base, the other two through the logs they
            // still have.
            EXPECT_EQ(0x44, ReadDisk(disk)) << disk;
         }
         EXPECT_FALSE(Exists("a.rkdk.REDO")) << "the first disk merged";
         EXPECT_TRUE(Exists("b.rkdk.REDO"));
         break;
      }
      case KILLED_BEFORE_RENAME:
      case KILLED_AFTER_RENAME: {
         bool after = c.fault == KILLED_AFTER_RENAME;
         // The kill would end the test program itself, so the revert runs in a child and the
         // parent inspects the files it leaves.
         ChildResult r = RunInChild([&] {
            gKillAt = config;
            gKillAfterRename = after;
            File_SetReplaceRenameForTest(RenameThenDie);
            UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
            Undopoint_Revert(info, 1);
         });
         EXPECT_EQ(SIGKILL, r.signal);
         std::string now = Get("m.ruk");
         std::string carried = Get("m.ruk.sav");
         // Killed before the rename, m.ruk is still the running machine's text; killed after it,
         // m.ruk equals the backup with the carried settings.
         EXPECT_EQ(after ? carried : current, now) << "the old or the restored one, whole";
         // Holds in both cases, so the carried settings reach the backup before the configuration
         // is replaced.
         EXPECT_EQ("TRUE", Key("m.ruk.sav", "gui.restricted"));
         break;
      }
      case BACKUP_READ_ONLY: {
         ASSERT_EQ(0, chmod(dir.c_str(), 0777));
         // Everything the delete may touch is opened up to any user, which leaves the backup, made
         // read-only below, as the one file that refuses.
         for (const char *name : {"a.rkdk", "b.rkdk", "c.rkdk", "a.rkdk.REDO", "b.rkdk.REDO",
                                  "c.rkdk.REDO", "m.ruk", "m.nvram.sav", "m.png.sav"}) {
            ASSERT_EQ(0, chmod(Path(name).c_str(), 0666)) << name;
         }
         ASSERT_EQ(0, chmod(Path("m.ruk.sav").c_str(), 0444));
         ChildResult r = RunInChild([&] {
            /* The administrator may write anything; an ordinary user may not. */
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
               // The group is given up first, because after setuid the process may no longer
               // change it. Status 3 fails the check on r.status below.
               _exit(3);
            }
            UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
            bool ok = info != NULL && Undopoint_Delete(info, 1, NULL, NULL);
            const char *pending = Msg_GetMessages();
            printf("%d|%s", ok, pending != NULL ? pending : "");
            fflush(stdout);
         });
         EXPECT_TRUE(r.exited && r.status == 0) << r.err;
         // The child prints the result before the bar, so output starting with "0|" means the
         // delete returned false.
         EXPECT_EQ(0u, r.out.find("0|")) << r.out;
         /* The post takes the pending words with it to the log. */
         EXPECT_NE(std::string::npos,
                   (r.out + r.err).find("You do not have permission to write to the file \"" +
                              Path("m.ruk.sav") + "\". "))
            << r.out << r.err;
         EXPECT_EQ(current, Get("m.ruk"));
         for (const char *disk : kUndoable) {
            // Unlike the failed merge, this refusal comes before any disk is merged, so all three
            // logs are still there.
            EXPECT_TRUE(Exists(std::string(disk) + ".REDO")) << disk;
            EXPECT_EQ(0x44, ReadDisk(disk)) << disk;
         }
         ASSERT_EQ(0, chmod(Path("m.ruk.sav").c_str(), 0644));
         break;
      }
      }
   }
}

/*
 * A configuration that arrives with numbered undo points: reverting to the
 * oldest drops the newer ones and the current files, and the oldest takes
 * the plain names.
 */
TEST_F(UndopointChange, RevertToAnOlderUndoPointRenumbersIt)
{
   const std::string numbered = "config.version = \"7\"\nundopoints.seqNum = \"2\"\n"
                                "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n"
                                "ide0:0.mode = \"persistent\"\n";
   Put("m.ruk", numbered);
   Put("01_m.ruk", numbered + "displayName = \"first\"\n");
   Put("01_m.rksn", "state of the first");
   Put("02_m.ruk", numbered + "displayName = \"second\"\n");
   for (const char *disk : {"01_a.rkdk", "02_a.rkdk"}) {
      ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, disk, 2048));
   }
   WriteDisk("01_a.rkdk", 0x01);
   WriteDisk("02_a.rkdk", 0x02);

   UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
   ASSERT_NE(nullptr, info);
   int32_t *numbers = NULL;
   uint32_t count = 0;
   ASSERT_TRUE(Undopoint_List(info, &numbers, &count));
   // Two numbered sets of files exist, and the list runs one number further, to 3.
   EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), std::vector<int32_t>(numbers, numbers + count));
   free(numbers);
   {
      LogCapture quiet;
      ASSERT_TRUE(Undopoint_Revert(info, 1));
   }
   Undopoint_FreeInfo(info);
   // The numbered file's text becomes the configuration unaltered, byte for byte.
   EXPECT_EQ(numbered + "displayName = \"first\"\n", Get("m.ruk"));
   EXPECT_EQ("state of the first", Get("m.rksn"));
   // a.rkdk held 0x11 from SetUp; 0x01 shows that the numbered disk has taken its name.
   EXPECT_EQ(0x01, ReadDisk("a.rkdk"));
   for (const char *gone : {"01_m.ruk", "01_m.rksn", "01_a.rkdk", "02_m.ruk", "02_a.rkdk"}) {
      EXPECT_FALSE(Exists(gone)) << gone;
   }
}

TEST_F(UndopointChange, BackupFilesAreNamedOnlyWhenTheyExist)
{
   Put("m.rkss", "suspended state");
   UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
   ASSERT_NE(nullptr, info);
   char *files[4] = {};
   UndopointGetBackupFiles(info, &files[0], &files[1], &files[2], &files[3]);
   // m.nvram and m.png do exist at this point, but their backups do not, and it is the backups
   // that count.
   for (char *f : files) {
      EXPECT_EQ(nullptr, f);
   }
   ASSERT_TRUE(Undopoint_Create(info, NULL, NULL));
   // The third output is passed as NULL because it is not wanted, so files[2] keeps the NULL from
   // before and its expected entry is NULL as well.
   UndopointGetBackupFiles(info, &files[0], &files[1], NULL, &files[3]);
   /* The undo point's directory is the configuration's, named "." below it. */
   const char *expected[] = {"./m.rksn", "m.ruk.sav", NULL, "./m.png.sav"};
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(expected[i] != NULL ? Path(expected[i]) : "(none)",
                files[i] != NULL ? std::string(files[i]) : "(none)") << i;
      free(files[i]);
   }
   Undopoint_FreeInfo(info);
}

}  // namespace
