/*
 * undopointTest.cpp --
 *
 *    A legacy machine's undo point read from configurations written by
 *    hand over real disks: modes and flags, redo logs found by name or by
 *    scan (only those made on top of the disk), file names and the list.
 */

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diskLibApiTest.h"
#include "undopoint.h"

namespace {

// Checks what an info reports for configurations written as text, mostly through tables of cases
// that each rewrite m.ruk and build a new info from it. Real sparse disks lie behind the names,
// and a redo log is imitated by a separate disk whose parentCID is patched to match or miss the
// base. Strings the library returns go through Str, which frees them, so each may be used once.
// Host mode is on for every test; the migration test turns it off for a moment to compare the two
// ways of migrating.
class Undopoint : public DiskLibApi {
protected:
   void SetUp() override
   {
      DiskLibApi::SetUp();
      Undopoint_SetHostMode(true);
   }
   void TearDown() override
   {
      Undopoint_SetHostMode(false);
      DiskLibApi::TearDown();
   }

   // Writing to the same name replaces the earlier text, which lets the tables reuse m.ruk. The
   // path comes back so that the call can stand directly inside Undopoint_InitInfo.
   std::string WriteConfig(const std::string &text, const std::string &name = "m.ruk")
   {
      std::ofstream(Path(name)) << text;
      return Path(name);
   }

   /* A sparse disk, and optionally one made on top of it (parentCID = its CID). */
   void MakeDisk(const std::string &name)
   {
      ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, name, 2048));
   }
   // Makes an independent disk and then rewrites its parentCID, so whether it counts as made on
   // top of the other disk rests on that one field.
   void MakeRedoOf(const std::string &disk, const std::string &redo, bool belongs)
   {
      MakeDisk(redo);
      DiskLibHandle base = Open(disk);
      uint32_t cid = DiskLib_GetCID(base);
      DiskLib_Close(base);
      DiskLibHandle h = Open(redo);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
      // The XOR with a nonzero constant cannot give the same number back, so the mismatch is
      // certain whatever the CID is: 0x00000001 becomes 0x5a5a5a5b.
      info->parentCID = belongs ? cid : cid ^ 0x5a5a5a5a;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SetInfo(h, info));
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
   }

   // Takes ownership of the string and frees it. A NULL becomes "(none)", so that an absent name
   // can be compared like any other.
   static std::string Str(char *s)
   {
      std::string text = s != NULL ? s : "(none)";
      free(s);
      return text;
   }
};

/* Two disks with the given modes at ide0:0 and ide0:1. */
std::string
TwoDisks(const char *version, const char *mode0, const char *mode1, const char *extra = "")
{
   // The extra text goes in last and has to bring its own line ends. Both disks are always
   // present, and only their modes and the version vary.
   return std::string("config.version = \"") + version + "\"\n" +
          "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\nide0:0.mode = \"" + mode0 +
          "\"\n" + "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"b.rkdk\"\nide0:1.mode = \"" +
          mode1 + "\"\n" + extra;
}

TEST_F(Undopoint, ModesFlagsAndListFollowTheConfiguration)
{
   MakeDisk("a.rkdk");
   MakeDisk("b.rkdk");
   // Version 6 or no version at all counts as legacy, 7 and 8 do not. All-nonpersistent disks give
   // the auto-revert and protected flags on a legacy machine only; version 8 gets them from
   // explicit settings. "UNDOABLE" and "AUTOREVERT" are there to show that case does not matter.
   // The list is {1} as soon as one disk is undoable or nonpersistent.
   struct Case {
      const char *name;
      std::string config;
      UndopointLegacyMode legacyMode;
      uint32_t flags;
      std::vector<int32_t> list;
   } cases[] = {
      {"legacy, all nonpersistent", TwoDisks("6", "nonpersistent", "nonpersistent"),
       UNDOPOINT_LEGACY_NONPERSISTENT, UNDOPOINT_FLAG_AUTOREVERT | UNDOPOINT_FLAG_PROTECTED,
       {1}},
      {"version 7, all nonpersistent", TwoDisks("7", "nonpersistent", "nonpersistent"),
       UNDOPOINT_LEGACY_NOT_LEGACY, 0, {1}},
      {"legacy, persistent and undoable", TwoDisks("6", "persistent", "UNDOABLE"),
       UNDOPOINT_LEGACY_MIXED, 0, {1}},
      {"legacy, all undoable", TwoDisks("6", "undoable", "undoable"), UNDOPOINT_LEGACY_UNDOABLE,
       0, {1}},
      {"legacy, all persistent", TwoDisks("6", "persistent", "persistent"),
       UNDOPOINT_LEGACY_PERSISTENT, 0, {}},
      {"legacy, an independent disk after the first",
       TwoDisks("6", "persistent", "independent-persistent"), UNDOPOINT_LEGACY_INVALID, 0, {}},
      {"auto-revert and protected asked for",
       TwoDisks("8", "persistent", "persistent",
                "undopoint.action = \"AUTOREVERT\"\nundopoint.protected = \"TRUE\"\n"),
       UNDOPOINT_LEGACY_NOT_LEGACY, UNDOPOINT_FLAG_AUTOREVERT | UNDOPOINT_FLAG_PROTECTED, {}},
      {"no disks, legacy by default", "", UNDOPOINT_LEGACY_NO_DISKS,
       UNDOPOINT_FLAG_AUTOREVERT | UNDOPOINT_FLAG_PROTECTED, {}},
      {"a unit that is no disk is not counted",
       "config.version = \"6\"\nide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom-image\"\n"
       "ide1:0.fileName = \"x.iso\"\n",
       UNDOPOINT_LEGACY_NO_DISKS, UNDOPOINT_FLAG_AUTOREVERT | UNDOPOINT_FLAG_PROTECTED, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      UndopointInfo *info = Undopoint_InitInfo(WriteConfig(c.config).c_str(), NULL);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(Undopoint_GetLegacyMode(info), c.legacyMode);
      // The whole word is compared, so a flag too many fails the case as surely as one missing.
      EXPECT_EQ(info->flags, c.flags);
      int32_t *numbers = NULL;
      uint32_t count = 0;
      ASSERT_TRUE(Undopoint_List(info, &numbers, &count));
      // With a count of 0 the range is empty and numbers is not read, so it may still be NULL.
      EXPECT_EQ(std::vector<int32_t>(numbers, numbers + count), c.list);
      free(numbers);
      Undopoint_FreeInfo(info);
   }
}

TEST_F(Undopoint, UnknownDiskModeGivesNoInfo)
{
   MakeDisk("a.rkdk");
   MakeDisk("b.rkdk");
   LogCapture log;
   // The second disk carries the unknown word, so one bad mode is enough to refuse the whole
   // configuration even when the first disk is in order.
   EXPECT_EQ(Undopoint_InitInfo(WriteConfig(TwoDisks("6", "persistent", "sometimes")).c_str(),
                                NULL),
             nullptr);
   EXPECT_NE(LogCapture::Warnings().find("Undo: Got invalid disk mode 'sometimes' for 'ide0:1'"), std::string::npos);
   // A missing path and a missing file end the same way as a bad mode: no info, hence nothing to
   // free.
   EXPECT_EQ(Undopoint_InitInfo(NULL, NULL), nullptr);
   EXPECT_EQ(Undopoint_InitInfo(Path("missing.ruk").c_str(), NULL), nullptr);
}

/*
 * Redo logs: a legacy machine without a redo log directory looks for
 * "<disk>.REDO" and still names it when it does not exist; a file of that
 * name made on top of another disk is left alone; a directory scan takes
 * the candidate made on top of the disk whatever the order of the entries.
 */
TEST_F(Undopoint, RedoLogsAreTakenOnlyWhenMadeOnTopOfTheDisk)
{
   MakeDisk("a.rkdk");
   MakeDisk("b.rkdk");
   ASSERT_TRUE(File_CreateDirectory(Path("redo").c_str()));
   // The log that belongs is the middle one of three, so taking simply the first or the last name
   // would pick a wrong one.
   MakeRedoOf("b.rkdk", "redo/b.rkdk.REDO_1", false);
   MakeRedoOf("b.rkdk", "redo/b.rkdk.REDO_2", true);
   MakeRedoOf("b.rkdk", "redo/b.rkdk.REDO_3", false);

   // In the first two cases no log exists, and only the legacy machine still reports the name it
   // would use. In the last, the configured REDO_3 has a foreign parentCID, so it is passed over
   // and the scan of the working directory finds REDO_2.
   struct Case {
      const char *name;
      std::string config;
      const char *node;
      std::string redo;
   } cases[] = {
      {"legacy, no log yet: the name is reported", TwoDisks("6", "undoable", "undoable"),
       "ide0:0", Path("a.rkdk.REDO")},
      {"version 7, no log: none", TwoDisks("7", "undoable", "undoable"), "ide0:0", "(none)"},
      {"scan picks the one made on top of the disk",
       TwoDisks("6", "undoable", "undoable", "redoLogDir = \"redo\"\n"), "ide0:1",
       Path("redo") + "/b.rkdk.REDO_2"},
      {"a named log of another disk falls back to the scan",
       TwoDisks("8", "undoable", "undoable",
                "workingDir = \"redo\"\nide0:1.redo = \"redo/b.rkdk.REDO_3\"\n"),
       "ide0:1", Path("redo") + "/b.rkdk.REDO_2"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      UndopointInfo *info = Undopoint_InitInfo(WriteConfig(c.config).c_str(), NULL);
      ASSERT_NE(info, nullptr);
      char *redo = NULL;
      UndopointDiskMode mode;
      // Outputs that are not wanted are passed as NULL. The redo name belongs to the caller, and
      // Str frees it below.
      ASSERT_TRUE(Undopoint_GetDiskInfo(info, c.node, NULL, &redo, &mode, NULL));
      EXPECT_EQ(Str(redo), c.redo);
      EXPECT_EQ(mode, UNDOPOINT_DISK_UNDOABLE);
      Undopoint_FreeInfo(info);
   }

   // A ".REDO" beside the disk: taken when it belongs, left alone when not.
   for (bool belongs : {true, false}) {
      SCOPED_TRACE(belongs ? "belongs" : "another disk's");
      // Made anew on each pass under the same name, which is why the loop ends by unlinking it.
      MakeRedoOf("a.rkdk", "a.rkdk.REDO", belongs);
      UndopointInfo *info =
         Undopoint_InitInfo(WriteConfig(TwoDisks("6", "undoable", "persistent")).c_str(), NULL);
      ASSERT_NE(info, nullptr);
      // redoName belongs to the info and Undopoint_FreeInfo comes later, so Str is given a copy to
      // free. With another disk's file in the way the name is absent, whereas a legacy machine
      // with no file there at all still reports it.
      EXPECT_EQ(Str(info->disks[0].redoName ? strdup(info->disks[0].redoName) : NULL),
                belongs ? Path("a.rkdk.REDO") : "(none)");
      UndopointState state = {};
      // The mask says which fields are asked for; the checks below read just those two.
      state.mask = UNDOPOINT_STATE_REDO_LOGS_PRESENT | UNDOPOINT_STATE_HAS_FILES;
      Undopoint_GetState(info, &state);
      EXPECT_EQ(state.redoLogsPresent, belongs);
      EXPECT_EQ(state.hasFiles, belongs);
      Undopoint_FreeInfo(info);
      ASSERT_EQ(DiskLib_Unlink(Path("a.rkdk.REDO").c_str(), NULL), DISKLIBERR_SUCCESS);
   }
}

TEST_F(Undopoint, FileNamesAndSuspendState)
{
   std::string config = WriteConfig("config.version = \"6\"\n"
                                    "undopoint.restoreFromCheckpoint = \"TRUE\"\n",
                                    "m.cfg");
   UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
   ASSERT_NE(info, nullptr);
   // The working directory defaults to "." under the configuration's directory, and the dot stays
   // in the names built from it.
   std::string w = dir + "/.";
   // The backup adds to the full file name, giving m.cfg.sav, while the screenshot, saved state
   // and suspend file replace the extension, as in m.png.sav.
   EXPECT_EQ(Str(Undopoint_ConfigBackupName(info)), config + ".sav");
   EXPECT_EQ(Str(Undopoint_ScreenshotName(info, true)), w + "/m.png.sav");
   EXPECT_EQ(Str(Undopoint_SavedStateName(info)), w + "/m.rksn");
   EXPECT_EQ(Str(Undopoint_SuspendFileName(info)), w + "/m.rkss");
   // The number goes in front of the file name with two digits, so 3 gives 03_m.cfg, and the path
   // here has no dot in it.
   EXPECT_EQ(Str(Undopoint_NumberedFileName(config.c_str(), 3)), dir + "/03_m.cfg");

   UndopointState state = {};
   state.mask = UNDOPOINT_STATE_SUSPEND | UNDOPOINT_STATE_BACKUP_TIME;
   Undopoint_GetState(info, &state);
   // The configuration asks for a restore, but no saved state exists yet, so the answer is still
   // none.
   EXPECT_EQ(state.suspendState, (uint32_t)UNDOPOINT_SUSPEND_NONE);
   EXPECT_STREQ(state.backupTime, "");

   // An outdated saved state moves to its current name, and then it is the undo point's.
   std::ofstream(Path("m.cpt")) << "state";
   // The backup file is what gives the undo point a time; before it existed, backupTime was empty.
   std::ofstream(config + ".sav") << "backup";
   Undopoint_RenameOutdatedCheckpoint(info);
   EXPECT_TRUE(Exists("m.rksn"));
   EXPECT_FALSE(Exists("m.cpt"));
   Undopoint_GetState(info, &state);
   EXPECT_EQ(state.suspendState, (uint32_t)UNDOPOINT_SUSPEND_IN_UNDOPOINT);
   EXPECT_STRNE(state.backupTime, "");
   EXPECT_TRUE(Undopoint_Exists(info));
   // The saved state is still there, so this shows that a suspend file takes precedence over it.
   std::ofstream(Path("m.rkss")) << "suspended";
   Undopoint_GetState(info, &state);
   EXPECT_EQ(state.suspendState, (uint32_t)UNDOPOINT_SUSPEND_FILE);
   Undopoint_FreeInfo(info);

   // The configured name replaces the configuration's own base name, n, in the suspend file. The
   // working directory does not exist, so the expected path falls back to the configuration's
   // directory.
   info = Undopoint_InitInfo(
      WriteConfig("checkpoint.cptConfigName = \"other\"\nworkingDir = \"/nonexistent\"\n",
                  "n.ruk").c_str(),
      NULL);
   ASSERT_NE(info, nullptr);
   EXPECT_EQ(Str(Undopoint_SuspendFileName(info)), w + "/other.rkss");
   Undopoint_FreeInfo(info);
}

/*
 * Migration to the modes of newer configurations, in the info's own
 * configuration (host mode): what each legacy mode becomes, and that the
 * file itself is left for its owner to write.
 */
TEST_F(Undopoint, MigrationTurnsLegacyModesIntoCurrentOnes)
{
   MakeDisk("a.rkdk");
   MakeDisk("b.rkdk");
   // In a mixed machine with an undoable disk, the undoable one becomes persistent and the
   // persistent one independent-persistent, so that it stays out of the undo point. The changed
   // result is not a record of edited modes: mixed without undoable rewrites both and still
   // reports false. Where ok is false, the modes stay as written.
   struct Case {
      const char *name;
      std::string config;
      bool ok;
      bool hasDisks;
      bool changed;
      const char *mode0;
      const char *mode1;
      const char *action;
   } cases[] = {
      {"all nonpersistent: persistent, reverting by itself",
       TwoDisks("6", "nonpersistent", "nonpersistent"), true, true, true, "persistent",
       "persistent", "autoRevert"},
      {"all undoable", TwoDisks("6", "undoable", "undoable"), true, true, true, "persistent",
       "persistent", "(none)"},
      {"all persistent: nothing to tell", TwoDisks("6", "persistent", "persistent"), true, true,
       false, "persistent", "persistent", "(none)"},
      {"mixed with undoable", TwoDisks("6", "persistent", "undoable"), true, true, true,
       "independent-persistent", "persistent", "(none)"},
      {"mixed without undoable", TwoDisks("6", "nonpersistent", "persistent"), true, true, false,
       "independent-nonpersistent", "independent-persistent", "(none)"},
      {"no disks", "config.version = \"6\"\n", true, false, false, "(none)", "(none)",
       "(none)"},
      {"not legacy", TwoDisks("7", "nonpersistent", "undoable"), false, true, false,
       "nonpersistent", "undoable", "(none)"},
      {"an independent disk in a legacy machine",
       TwoDisks("6", "persistent", "independent-persistent"), false, true, false, "persistent",
       "independent-persistent", "(none)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string config = WriteConfig(c.config);
      UndopointInfo *info = Undopoint_InitInfo(config.c_str(), NULL);
      ASSERT_NE(info, nullptr);
      // Both start as the opposite of what is expected, so the case passes only if the call really
      // sets them, also when it refuses.
      bool hasDisks = !c.hasDisks;
      bool changed = !c.changed;
      {
         LogCapture quiet;
         EXPECT_EQ(Undopoint_MigrateInfo(info, &hasDisks, &changed), c.ok);
      }
      EXPECT_EQ(hasDisks, c.hasDisks);
      EXPECT_EQ(changed, c.changed);
      // These values come from the info, where the migration has taken effect; the file is
      // compared separately below.
      EXPECT_EQ(Str(UndopointGetString(info, NULL, "ide0:0.mode")), c.mode0);
      EXPECT_EQ(Str(UndopointGetString(info, NULL, "ide0:1.mode")), c.mode1);
      EXPECT_EQ(Str(UndopointGetString(info, NULL, "undopoint.action")), c.action);
      Undopoint_FreeInfo(info);
      std::ifstream in(config);
      // The file must still hold the text it was given, byte for byte, even when modes were
      // migrated in memory.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.config);
   }

   /* By path the migration works on the process configuration, which holds
    * no disks here; in host mode its changes would be lost, so it refuses. */
   std::string config = WriteConfig(TwoDisks("6", "undoable", "undoable"));
   // Set to true beforehand so that the false values checked below must come from the calls.
   bool hasDisks = true;
   bool changed = true;
   {
      LogCapture log;
      EXPECT_FALSE(Undopoint_Migrate(config.c_str(), &hasDisks, &changed));
      EXPECT_NE(LogCapture::Warnings().find("in host mode"), std::string::npos);
   }
   EXPECT_FALSE(changed);
   // With host mode off the same call succeeds, and it reports no disks although the file names
   // two, because the process configuration is the one it looks at.
   Undopoint_SetHostMode(false);
   EXPECT_TRUE(Undopoint_Migrate(config.c_str(), &hasDisks, &changed));
   EXPECT_FALSE(hasDisks);
   EXPECT_FALSE(changed);
   Undopoint_SetHostMode(true);
}

}  // namespace
