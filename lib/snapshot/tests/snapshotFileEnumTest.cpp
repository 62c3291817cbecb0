/*
 * snapshotFileEnumTest.cpp --
 *
 *    The lists of a machine's files, read from a machine with two
 *    snapshots whose disks the disk library made (a chain of children per
 *    disk, one disk outside the machine's folder, one independent disk
 *    every record names), and the same machine deleted afterwards: what
 *    the lists named inside the folder is gone, what lies outside stays.
 */
#include <vector>

#include "snapshotMachine.h"

namespace {

// Runs the library's file lists, disk usage query and machine deletion against real files in a
// temporary folder. ListOf calls one list operation and copies its result into a Listed, so the
// tests can compare plain vectors after the library's list is freed. The FileLists fixture moves
// one disk into a separate folder, and TakeTwo adds the two snapshots that several tests start
// from. Lists come back in reverse order of addition, and the expected values are written that way
// round.
struct Listed {
   SnapshotError err;
   std::vector<std::string> files;
   uint32_t count;
};

/* Runs one list operation and frees what it handed back. */
template <typename Fn>
Listed
ListOf(Fn fn)
{
   // An empty list is NULL, so NULL could not show whether the operation set the pointer. The
   // address 0x1 is only compared, never followed.
   SnapshotStringList *const untouched = reinterpret_cast<SnapshotStringList *>(0x1);
   SnapshotStringList *list = untouched;
   // Starts at a value no test expects, so a count of 0 proves that the operation wrote it, on
   // failure too.
   uint32_t count = 77;
   SnapshotError err = fn(&list, &count);
   if (list == untouched) {
      return {err, {"<list not set>"}, count};
   }
   // Strings copies the entries, so this has to come before the list is freed.
   Listed out = {err, Strings(list), count};
   SnapshotStringList_Free(list);
   return out;
}

// A machine whose scsi0:1 disk is outside/far.rkdk. The base class still creates b.rkdk, but the
// configuration written here no longer names it.
class FileLists : public Machine {
protected:
   void SetUp() override
   {
      Machine::SetUp();
      outside = dir + "/outside";
      ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
      MakeBase("outside/far.rkdk");
      std::string text = kMachineCfg;
      // The 8 is the length of the quoted name, six characters and two quotes. The base SetUp has
      // already written the plain configuration, which the next line overwrites.
      text.replace(text.find("\"b.rkdk\""), 8, "\"" + outside + "/far.rkdk\"");
      WriteText(cfg, text);
   }

   /* Two snapshots: s1 over the base disks, s2 over their first children. */
   void TakeTwo()
   {
      // Each snapshot freezes the current disks and moves the machine to new children: a.rkdk
      // belongs to s1, a-000001.rkdk to s2, and a-000002.rkdk is current afterwards. The
      // independent disk gets no child.
      SnapshotError err = Snapshot_Take(cfg.c_str(), "s1", NULL, &s1);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      err = Snapshot_Take(cfg.c_str(), "s2", NULL, &s2);
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   }

   /* Names in the machine's folder become full paths; others stay. */
   std::vector<std::string> Paths(std::initializer_list<const char *> names) const
   {
      std::vector<std::string> out;
      for (const char *n : names) {
         out.push_back(Path(n));
      }
      return out;
   }

   // A subfolder of the machine's folder, yet its files count as lying outside. Children of
   // far.rkdk are still created in the machine's folder.
   std::string outside;
   uint32_t s1 = 0, s2 = 0;
};

TEST_F(FileLists, EachListOfAMachineWithTwoSnapshots)
{
   TakeTwo();
   // Only the second snapshot gets a memory file, so the first one's list must do without.
   Touch("host1vm-Snapshot2.rkem");
   // The kept numbers are 0 to 2. The missing tamric-1.log must be skipped without ending the
   // search, and tamric-5.log is out of range.
   for (const char *log : {"tamric.log", "tamric-0.log", "tamric-2.log", "tamric-5.log"}) {
      Touch(log);
   }
   const std::string far = outside + "/far.rkdk";
   struct Case {
      const char *name;
      Listed got;
      std::vector<std::string> expected;   // newest addition first
   } cases[] = {
      {"first snapshot: state and the base disks, the outer one where it lies",
       ListOf([&](auto l, auto n) { return Snapshot_EnumFiles(cfg.c_str(), s1, l, n); }),
       {Path("ind.rkdk"), far, Path("a.rkdk"), Path("host1vm-Snapshot1.rksn")}},
      {"second snapshot: its memory file too, and the first children",
       ListOf([&](auto l, auto n) { return Snapshot_EnumFiles(cfg.c_str(), s2, l, n); }),
       Paths({"ind.rkdk", "far-000001.rkdk", "a-000001.rkdk", "host1vm-Snapshot2.rkem",
              "host1vm-Snapshot2.rksn"})},
      {"configuration files",
       ListOf([&](auto l, auto n) { return Snapshot_EnumConfigFiles(cfg.c_str(), l, n); }),
       Paths({"host1vm.rksd", "host1vm.nvram"})},
      {"no suspended state",
       ListOf([&](auto l, auto n) { return Snapshot_EnumStateFiles(cfg.c_str(), l, n); }),
       {}},
      {"the log and the three kept ones that exist, not a fourth",
       ListOf([&](auto l, auto n) { return Snapshot_EnumLogFiles(cfg.c_str(), l, n); }),
       Paths({"tamric-2.log", "tamric-0.log", "tamric.log"})},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, c.got.err.type) << ErrText(c.got.err);
      EXPECT_EQ(c.expected, c.got.files);
      EXPECT_EQ(c.expected.size(), c.got.count);
   }

   // Unlike the lists, this array is in configuration order. The caller owns both the strings and
   // the array, so the names are copied before either is freed.
   char **disks = NULL;
   uint32_t count = 0;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetCurrentDisks(cfg.c_str(), &disks, &count).type);
   std::vector<std::string> current(disks, disks + count);
   for (uint32_t i = 0; i < count; i++) {
      free(disks[i]);
   }
   free(disks);
   EXPECT_EQ(Paths({"a-000002.rkdk", "far-000002.rkdk", "ind.rkdk"}), current);

   // The two lists run in parallel: the first node, scsi0:2, belongs to the first file, ind.rkdk.
   SnapshotStringList *nodes = NULL, *files = NULL;
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, Snapshot_GetSnapshotDisks(cfg.c_str(), s1, &nodes, &files).type);
   EXPECT_EQ((std::vector<std::string>{"scsi0:2", "scsi0:1", "scsi0:0"}), Strings(nodes));
   EXPECT_EQ((std::vector<std::string>{Path("ind.rkdk"), far, Path("a.rkdk")}), Strings(files));
   SnapshotStringList_Free(nodes);
   SnapshotStringList_Free(files);
   // Neither id names a snapshot. Both pointers are reset first and must still be NULL after the
   // refusal, so there is nothing to free.
   for (uint32_t id : {0u, 99u}) {
      nodes = files = NULL;
      EXPECT_EQ(SNAPSHOT_ERR_INVAL,
                Snapshot_GetSnapshotDisks(cfg.c_str(), id, &nodes, &files).type) << id;
      EXPECT_EQ(nullptr, nodes);
      EXPECT_EQ(nullptr, files);
   }
}

TEST_F(FileLists, DiskUsageByRecord)
{
   TakeTwo();
   // The folder has to exist, or the path through "sub/.." would not resolve to the disk.
   ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
   struct Case {
      std::string disk;
      bool inUse, current;
   } cases[] = {
      {Path("a.rkdk"), true, false},
      {"a-000001.rkdk", true, false},             // relative: in the machine's folder
      {dir + "/sub/../a-000002.rkdk", true, true},   // another path to the same file
      {outside + "/far.rkdk", true, false},
      {Path("ind.rkdk"), true, true},             // every record names it
      {Path("none.rkdk"), false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.disk);
      // Both flags start as the opposite of what is expected, so one that is left unwritten fails
      // the row.
      bool inUse = !c.inUse, current = !c.current;
      uint32_t count = 0;
      SnapshotError err =
         Snapshot_GetDiskUsage(cfg.c_str(), c.disk.c_str(), &inUse, &current, &count);
      EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
      EXPECT_EQ(c.inUse, inUse);
      EXPECT_EQ(c.current, current);
      EXPECT_EQ(3u, count);   // two snapshots and the current state
   }
   bool b;
   uint32_t count;
   EXPECT_EQ(SNAPSHOT_ERR_INVAL, Snapshot_GetDiskUsage(cfg.c_str(), NULL, &b, &b, &count).type);
}

TEST_F(FileLists, MissingStateFileAndAMachineWithoutSnapshots)
{
   // Without snapshots: no snapshot's lists, the current state's disks only.
   Listed got = ListOf([&](auto l, auto n) { return Snapshot_EnumFiles(cfg.c_str(), 1, l, n); });
   EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, got.err.type);
   EXPECT_TRUE(got.files.empty());
   EXPECT_EQ(0u, got.count);
   bool inUse = false, current = false;
   uint32_t count = 0;
   // With no snapshots the current state is the only record, hence a count of 1 and a disk that is
   // both in use and current.
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS,
             Snapshot_GetDiskUsage(cfg.c_str(), "a.rkdk", &inUse, &current, &count).type);
   EXPECT_TRUE(inUse && current);
   EXPECT_EQ(1u, count);

   TakeTwo();
   // The record still names s1, but without its state file it must give the same answer as the
   // unknown id 99.
   ASSERT_EQ(0, unlink(Path("host1vm-Snapshot1.rksn").c_str()));
   for (uint32_t id : {s1, 99u}) {
      got = ListOf([&](auto l, auto n) { return Snapshot_EnumFiles(cfg.c_str(), id, l, n); });
      EXPECT_EQ(SNAPSHOT_ERR_NOTFOUND, got.err.type) << id;
      EXPECT_TRUE(got.files.empty()) << id;
      EXPECT_EQ(0u, got.count) << id;
   }
   // The loss stays confined to s1: s2 still lists its state file and three disks, four in all,
   // with no memory file.
   got = ListOf([&](auto l, auto n) { return Snapshot_EnumFiles(cfg.c_str(), s2, l, n); });
   EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, got.err.type);
   EXPECT_EQ(4u, got.count);
}

TEST_F(FileLists, SuspendedStateAndLogsFollowTheConfiguration)
{
   ASSERT_EQ(0, mkdir((dir + "/v.d").c_str(), 0755));
   ASSERT_EQ(0, mkdir((dir + "/logs").c_str(), 0755));
   for (const char *f : {"tamric.log", "tamric-0.log", "tamric-1.log", "tamric-2.log",
                         "logs/run.log", "logs/run-0.log", "v.d/trace", "v.d/trace-0",
                         "v-0.d/trace", "host1vm.rkss"}) {
      // This file is a decoy: putting the number before the last dot of the whole path would turn
      // v.d/trace into v-0.d/trace instead of v.d/trace-0.
      if (strcmp(f, "v-0.d/trace") == 0) {
         ASSERT_EQ(0, mkdir((dir + "/v-0.d").c_str(), 0755));
      }
      Touch(f);
   }
   WriteText(outside + "/x.log", "x");
   struct Case {
      const char *name;
      std::string settings;
      bool logs;                           // else the state files
      std::vector<std::string> expected;   // newest addition first
   } cases[] = {
      {"default log, two kept", "log.keepold = \"2\"\n", true,
       Paths({"tamric-1.log", "tamric-0.log", "tamric.log"})},
      {"relative log in a folder", "log.filename = \"logs/run.log\"\nlog.keepold = \"1\"\n", true,
       Paths({"logs/run-0.log", "logs/run.log"})},
      {"absolute log", "log.filename = \"" + outside + "/x.log\"\n", true, {outside + "/x.log"}},
      {"a dot only in the folder starts no extension",
       "log.filename = \"v.d/trace\"\nlog.keepold = \"1\"\n", true,
       Paths({"v.d/trace-0", "v.d/trace"})},
      {"no kept logs", "log.keepold = \"-4\"\n", true, Paths({"tamric.log"})},
      {"state without a memory file", "checkpoint.vmState = \"host1vm.rkss\"\n", false,
       Paths({"host1vm.rkss"})},
      {"state and memory", "checkpoint.vmState = \"host1vm.rkss\"\n", false,
       Paths({"host1vm.rkem", "host1vm.rkss"})},
      {"state named but gone", "checkpoint.vmState = \"gone.rkss\"\n", false, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The row before has the same settings and expects no memory file, so the file may appear
      // only now; the order of these rows matters.
      if (strcmp(c.name, "state and memory") == 0) {
         Touch("host1vm.rkem");
      }
      // Rewrites the whole configuration, so no setting carries over from one row to the next.
      WriteText(cfg, kMachineCfg + c.settings);
      Listed got = ListOf([&](auto l, auto n) {
         return c.logs ? Snapshot_EnumLogFiles(cfg.c_str(), l, n)
                       : Snapshot_EnumStateFiles(cfg.c_str(), l, n);
      });
      EXPECT_EQ(SNAPSHOT_ERR_SUCCESS, got.err.type) << ErrText(got.err);
      EXPECT_EQ(c.expected, got.files);
      EXPECT_EQ(c.expected.size(), got.count);
   }
}

TEST_F(FileLists, DeletingTheMachineRemovesWhatTheListsNameInsideItsFolder)
{
   TakeTwo();
   Touch("host1vm-Snapshot1.rkem");
   Touch("tamric.log");
   std::vector<std::string> listed;
   // An ASSERT inside the lambda leaves only the lambda; the total checked below catches a list
   // that was dropped this way.
   auto add = [&](const Listed &l) {
      ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, l.err.type) << ErrText(l.err);
      listed.insert(listed.end(), l.files.begin(), l.files.end());
   };
   for (uint32_t id : {s1, s2}) {
      add(ListOf([&](auto l, auto n) { return Snapshot_EnumFiles(cfg.c_str(), id, l, n); }));
   }
   add(ListOf([&](auto l, auto n) { return Snapshot_EnumConfigFiles(cfg.c_str(), l, n); }));
   add(ListOf([&](auto l, auto n) { return Snapshot_EnumLogFiles(cfg.c_str(), l, n); }));
   // Five files for s1 with its memory file, four for s2, two configuration files and one log. The
   // independent disk is counted twice because both snapshots name it.
   ASSERT_EQ(12u, listed.size());

   char *parent = NULL;
   SnapshotError err = Snapshot_DeleteVM(cfg.c_str(), &parent);
   ASSERT_EQ(SNAPSHOT_ERR_SUCCESS, err.type) << ErrText(err);
   for (const std::string &f : listed) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      bool inside = f.rfind(outside + "/", 0) != 0;
      EXPECT_EQ(!inside, File_Exists(f.c_str())) << f;
   }
   // Looking at the whole folder also covers files that were never listed, such as the current
   // children a-000002.rkdk and far-000002.rkdk.
   EXPECT_EQ((std::set<std::string>{"b.rkdk", "outside"}), Files());   // b.rkdk: no record names it
}

}  // namespace
