/*
 * The page glue's access to machines: device nodes, searches and machine
 * facts on a real machine opened through the console's own host services
 * (its process the machine stand-in), the saved placement, the opening of
 * a "setCfgState" command that the host services commit to the file, and
 * the refusal of a path too long.  What configuration data can hold but
 * the schema keeps out of a real machine comes from a small local subtree
 * declared with the machine's configuration schema.
 */

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pageFixture.h"

namespace {

using pagetest::PageTest;

/* ---------------------------------------------------------------------
 * A real machine.
 */

TEST_F(PageTest, TheNodeOfADeviceOnARealMachine)
{
   // Must come first: it opens the machine whose devices Dev() turns into paths.
   OpenMachine();
   const struct Case {
      // The unit names bus, controller and unit in one word: "scsiDev0:2" is SCSI, controller 0,
      // unit 2. The node lists them in that order, followed by the subclass.
      const char *unit;
      VAZEVmdbNode node;
   } cases[] = {
      {"ideDev0:1", {VAZEVMDB_BUS_IDE, 0, 1, VAZEVMDB_SUBCLASS_DISK}},
      {"ideDev1:0", {VAZEVMDB_BUS_IDE, 1, 0, VAZEVMDB_SUBCLASS_CDROM}},
      {"scsiDev0:2", {VAZEVMDB_BUS_SCSI, 0, 2, VAZEVMDB_SUBCLASS_PASSTHRU}},
   };
   for (const Case &c : cases) {
      VAZEVmdbNode node = {-1, -1, -1, -1};
      ASSERT_EQ(VMDB_S_OK, VAZEVmdb_DevGetNode(ctx, Dev(c.unit).c_str(), &node)) << c.unit;
      EXPECT_EQ(c.node.bus, node.bus) << c.unit;
      EXPECT_EQ(c.node.ctlr, node.ctlr) << c.unit;
      EXPECT_EQ(c.node.unit, node.unit) << c.unit;
      EXPECT_EQ(c.node.subclass, node.subclass) << c.unit;
   }

   LogCapture log;
   // A floppy drive has no place on a bus, so asking for its node is an error with a warning.
   VAZEVmdbNode node = {};
   EXPECT_EQ(VMDB_E_MESSAGE, VAZEVmdb_DevGetNode(ctx, Dev("floppy0").c_str(), &node));
   EXPECT_EQ("VAZEVmdb_DevGetNode: unknown class 'floppy'\n", LogCapture::Warnings());

   char buf[VMDB_PATH_SIZE];
   // The key drops the "Dev" of the unit's name: "ideDev1:0" becomes "ide1:0". The running
   // machine's list of removable devices uses this form of the key.
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_DevGetKey(ctx, Dev("ideDev1:0").c_str(), buf, sizeof buf));
   EXPECT_STREQ("ide1:0", buf);
   EXPECT_TRUE(VAZEVmdb_DevIsRemovable(ctx, Dev("ideDev1:0").c_str()));
   EXPECT_FALSE(VAZEVmdb_DevIsRemovable(ctx, Dev("ideDev0:0").c_str()));
   // Starts true, so the false expected below has to come from the call.
   bool connected = true;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_DevGetStartConnected(ctx, Dev("ideDev1:0").c_str(), &connected));
   EXPECT_FALSE(connected);
   // The call allocates the string and the caller must free it. VAZEVmdb_FreeStrings takes the
   // number of pointers and then their addresses, and sets the pointer back to null.
   char *mode = nullptr;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_DevGetDiskMode(ctx, Dev("ideDev0:1").c_str(), &mode));
   EXPECT_STREQ("nonpersistent", mode);
   VAZEVmdb_FreeStrings(1, &mode);
   EXPECT_EQ(nullptr, mode);
}

TEST_F(PageTest, SearchesCountOnlyPresentDevicesAndStopAtTheHostsLimits)
{
   OpenMachine();
   // Points into the fixture's own string, so root must not be changed while it is in use.
   const char *r = root.c_str();
   EXPECT_EQ(4, VAZEVmdb_CountDevice(ctx, r, "ideDev"));
   EXPECT_EQ(4, VAZEVmdb_MaxDevice(ctx, "ideDev"));   // 2 controllers of 2
   // Four IDE devices are present and four is the most the host allows, so there is no room for a
   // fifth; network cards are still below their limit.
   EXPECT_FALSE(VAZEVmdb_CanAddDevice(ctx, r, "ideDev"));
   EXPECT_TRUE(VAZEVmdb_CanAddDevice(ctx, r, "nic"));

   char found[VMDB_PATH_SIZE];
   EXPECT_TRUE(VAZEVmdb_FindDeviceSub(ctx, r, "ideDev", "cdrom", found, sizeof found));
   EXPECT_EQ(Dev("ideDev1:0"), found);
   EXPECT_FALSE(VAZEVmdb_FindDeviceSub(ctx, r, "scsiDev", "cdrom", found, sizeof found));
   // A caller that only wants to know whether a device is there may pass a null buffer with size
   // 0.
   EXPECT_TRUE(VAZEVmdb_FindDevice(ctx, r, "floppy", nullptr, 0));

   /* Parallel ports 0 and 2 are present: 1 is free. */
   int ix = -1;
   EXPECT_TRUE(VAZEVmdb_FindFreeDeviceIx(ctx, r, "parallel", &ix));
   EXPECT_EQ(1, ix);

   /* The IDE bus is full within the host's 2 x 2; the search does not go
    * past it, and the any-bus search moves on to SCSI's first free unit. */
   VAZEVmdbNode node = {VAZEVMDB_BUS_IDE, -1, -1, 0};
   EXPECT_FALSE(VAZEVmdb_FindFreeNode(ctx, r, &node));
   // Takes the path of a device, not the configuration's root as the searches above do, and the
   // bus to begin with.
   EXPECT_TRUE(VAZEVmdb_FindFreeNodeAnyBus(ctx, Dev("ideDev0:0").c_str(), VAZEVMDB_BUS_IDE,
                                           &node));
   EXPECT_EQ(VAZEVMDB_BUS_SCSI, node.bus);
   EXPECT_EQ(0, node.ctlr);
   EXPECT_EQ(1, node.unit);

   const VAZEVmdbNode used = {VAZEVMDB_BUS_SCSI, 0, 2, 0};
   const VAZEVmdbNode free = {VAZEVMDB_BUS_SCSI, 0, 1, 0};
   // Returns a result code, not a truth value: 0 for a node in use, 1 for a free one, and an error
   // for an unknown bus. Used as a plain condition it would read the wrong way round.
   EXPECT_EQ(0, VAZEVmdb_IsNodeUsed(ctx, r, &used));
   EXPECT_EQ(1, VAZEVmdb_IsNodeUsed(ctx, r, &free));
   EXPECT_TRUE(VAZEVmdb_FindNode(ctx, r, &used, found, sizeof found));
   EXPECT_EQ(Dev("scsiDev0:2"), found);
   EXPECT_FALSE(VAZEVmdb_FindNode(ctx, r, &free, found, sizeof found));
}

TEST_F(PageTest, PowerStatesAndSnapshotStatesFollowTheMachine)
{
   OpenMachine();
   // Machine facts are asked with the machine's path, while the device searches take the root of
   // its configuration.
   EXPECT_EQ(VAZEVMDB_POWERED_OFF, VAZEVmdb_VMGetPowerState(ctx, vm.c_str()));
   ASSERT_TRUE(Publish("ruk/execState/val", "suspended"));
   EXPECT_EQ(VAZEVMDB_SUSPENDED, VAZEVmdb_VMGetPowerState(ctx, vm.c_str()));
   ASSERT_TRUE(Publish("ruk/execState/val", "poweredOn"));
   EXPECT_EQ(VAZEVMDB_POWERED_ON, VAZEVmdb_VMGetPowerState(ctx, vm.c_str()));
   {
      // The block ends the capture before the remaining checks run.
      LogCapture log;
      // A state that cannot be read counts as powered off, with a warning. A state that is read
      // but holds an unknown word gives a negative result instead, as the last test of this file
      // shows.
      EXPECT_EQ(VAZEVMDB_POWERED_OFF, VAZEVmdb_VMGetPowerState(ctx, "/nosuch/"));
      EXPECT_NE(std::string::npos,
                LogCapture::Warnings().find("VAZEVmdb_VMGetPowerState: unable to read state at "
                                            "/nosuch/ruk/execState/val/: "));
      EXPECT_NE(std::string::npos, LogCapture::Warnings().find(", returning VM_POWERED_OFF\n"));
   }

   EXPECT_EQ(4, VAZEVmdb_VMGetHwVersion(ctx, vm.c_str()));
   char *cfg = nullptr;
   char *dir = nullptr;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_VMGetCfgPathAlloc(ctx, vm.c_str(), &cfg));
   EXPECT_EQ(cfgPath, cfg);
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_VMGetCfgDir(ctx, vm.c_str(), &dir));
   // The directory keeps its closing slash, so a file name can be appended directly.
   EXPECT_EQ(home / "every/", dir);
   VAZEVmdb_FreeStrings(2, &cfg, &dir);

   int state = -1;
   ASSERT_TRUE(VAZEVmdb_VMGetSnapshotState(ctx, vm.c_str(), &state));
   EXPECT_EQ(VAZEVMDB_SNAPSHOT_NONE, state) << "version 8 without a snapshot";
   // One element in the list of snapshots is enough for the machine to count as having one; it
   // stays there for the table below.
   ASSERT_TRUE(Publish("ruk/chkptState/val/item/#1/ix", "0"));
   EXPECT_TRUE(VAZEVmdb_VMHasSnapshot(ctx, vm.c_str()));
   const struct Case {
      // From version 7 on the two capabilities do not matter: version 7 with autoRevert "1" is
      // still plainly "present". For version 6 they choose the answer, and autoRevert comes first:
      // with both at "1" the state is OLD_AUTOREVERT, and OLD_RUNNING_DISK needs autoRevert at
      // "0".
      const char *version;
      const char *autoRevert;
      const char *runningDisk;
      int state;
   } cases[] = {
      {"8", "0", "0", VAZEVMDB_SNAPSHOT_PRESENT},
      {"7", "1", "0", VAZEVMDB_SNAPSHOT_PRESENT},
      {"6", "0", "0", VAZEVMDB_SNAPSHOT_OLD_PRESENT},
      {"6", "1", "1", VAZEVMDB_SNAPSHOT_OLD_AUTOREVERT},
      {"6", "0", "1", VAZEVMDB_SNAPSHOT_OLD_RUNNING_DISK},
   };
   for (const Case &c : cases) {
      // All three values are published in each pass, so no row depends on what the one before it
      // left.
      ASSERT_TRUE(Publish("ruk/cfgVersion", c.version));
      ASSERT_TRUE(Publish("ruk/caps/forceAutoRevert", c.autoRevert));
      ASSERT_TRUE(Publish("ruk/caps/runningDiskState", c.runningDisk));
      ASSERT_TRUE(VAZEVmdb_VMGetSnapshotState(ctx, vm.c_str(), &state)) << c.version;
      EXPECT_EQ(c.state, state) << "version " << c.version << " autoRevert " << c.autoRevert
                                << " runningDisk " << c.runningDisk;
   }
}

TEST_F(PageTest, TheConnectionOfARemovableDeviceIsTheRunningMachines)
{
   OpenMachine();
   // The key ties this entry to the CD-ROM drive at "ideDev1:0". An entry without a connection
   // state still counts as not connected, as the next check shows.
   ASSERT_TRUE(Publish("ruk/remDev/#1/key", "ide1:0"));
   EXPECT_FALSE(VAZEVmdb_DevIsConnected(ctx, Dev("ideDev1:0").c_str()));
   ASSERT_TRUE(Publish("ruk/remDev/#1/connectState/val", "connected"));
   EXPECT_TRUE(VAZEVmdb_DevIsConnected(ctx, Dev("ideDev1:0").c_str()));
   // No entry was published for "floppy0"; a missing entry means not connected.
   EXPECT_FALSE(VAZEVmdb_KeyIsConnected(ctx, vm.c_str(), "floppy0"));
}

TEST(PagePaths, DevicePathsCutBackToTheirConfigurationAndMachine)
{
   const struct Case {
      // The configuration's root is what stands before "dev/", whether in the committed state or
      // in the copy inside a command. The last path has no device part, so root and parent are
      // refused although the machine is still found. "/pageTest/" is the reverse: it has a root
      // but belongs to no machine.
      const char *dev;
      const char *root;     // "" when refused
      const char *parent;
      const char *vm;
   } cases[] = {
      {"/vm/#a1/ruk/cfgState/val/dev/#3/", "/vm/#a1/ruk/cfgState/val/", "/vm/#a1/ruk/cfgState/",
       "/vm/#a1/"},
      {"/vm/#a1/cmd/##2/op/setCfgState/in/val/dev/#_ideDev0:1/",
       "/vm/#a1/cmd/##2/op/setCfgState/in/val/", "/vm/#a1/cmd/##2/op/setCfgState/in/",
       "/vm/#a1/"},
      {"/pageTest/val/dev/#1/", "/pageTest/val/", "/pageTest/", ""},
      {"/vm/#a1/ruk/cfgState/val/", "", "", "/vm/#a1/"},
   };
   // An empty database without a schema is enough: the functions work on the text of the path, and
   // no node has to exist. The context is needed only for VAZEVmdb_DevGetVMPath.
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   ASSERT_GE(Vmdb_AllocDb(&db), 0);
   ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
   for (const Case &c : cases) {
      char out[VMDB_PATH_SIZE] = "";
      // An empty string in the table stands for a refusal. The buffer's content is compared only
      // when the call is expected to succeed.
      EXPECT_EQ(c.root[0] != '\0', VAZEVmdb_DevGetCfgRoot(c.dev, out, sizeof out)) << c.dev;
      EXPECT_STREQ(c.root, c.root[0] != '\0' ? out : "") << c.dev;
      out[0] = '\0';
      EXPECT_EQ(c.parent[0] != '\0', VAZEVmdb_DevGetCfgParent(c.dev, out, sizeof out)) << c.dev;
      EXPECT_STREQ(c.parent, c.parent[0] != '\0' ? out : "") << c.dev;
      LogCapture log;
      out[0] = '\0';
      // Takes no buffer size, unlike the two calls above, so the buffer must be VMDB_PATH_SIZE
      // long.
      EXPECT_EQ(c.vm[0] != '\0' ? VMDB_S_OK : VMDB_E_FAIL, VAZEVmdb_DevGetVMPath(ctx, c.dev, out))
         << c.dev;
      EXPECT_STREQ(c.vm, c.vm[0] != '\0' ? out : "") << c.dev;
      EXPECT_EQ(c.vm[0] == '\0', LogCapture::Warnings().find("VAZEVmdb_DevGetVMPath: ") == 0)
         << c.dev;
   }
   // The first root, "/vm/#a1/ruk/cfgState/val/", does not fit into 8 bytes; the call has to
   // refuse it rather than hand back a shortened path.
   char small[8];
   EXPECT_FALSE(VAZEVmdb_DevGetCfgRoot(cases[0].dev, small, sizeof small));
   // The context belongs to the database and is freed before it.
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}

TEST_F(PageTest, ThePlacementNeedsTwoDistinctCornersOnEachAxis)
{
   const struct Case {
      // The right edge must lie beyond the left and the bottom beyond the top; equal or swapped
      // edges are refused. The last row gives a width of 810 - 10 = 800 and a height of 620 - 20 =
      // 600.
      int left, right, top, bottom;
      bool ok;
      int x, y, w, h;
   } cases[] = {
      {10, 10, 20, 620, false, 0, 0, 0, 0},
      {10, 810, 620, 620, false, 0, 0, 0, 0},
      {810, 10, 20, 620, false, 0, 0, 0, 0},
      {10, 810, 20, 620, true, 10, 20, 800, 600},
   };
   for (const Case &c : cases) {
      const std::string p = "val/vaze/placement/";
      ASSERT_NE("", PostStateRequest("/user/prefState/",
                                     {{p + "left", std::to_string(c.left)},
                                      {p + "right", std::to_string(c.right)},
                                      {p + "top", std::to_string(c.top)},
                                      {p + "bottom", std::to_string(c.bottom)}}));
      // The new corners are read only after the posted request has been worked off; otherwise the
      // row could see the corners of the one before it.
      ASSERT_TRUE(WaitStatesIdle());
      int x = -1, y = -1, w = -1, h = -1;
      EXPECT_EQ(c.ok, VAZEVmdb_GetWindowPlacement(ctx, &x, &y, &w, &h)) << c.left << "," << c.right;
      if (c.ok) {
         EXPECT_EQ(c.x, x);
         EXPECT_EQ(c.y, y);
         EXPECT_EQ(c.w, w);
         EXPECT_EQ(c.h, h);
      } else {
         EXPECT_EQ(-1, x) << "left untouched";
      }
   }
}

// Reads a file into lines without their line ends. A file that cannot be opened gives an empty
// list, not an error.
std::vector<std::string>
Lines(const std::string &file)
{
   std::ifstream in(file);
   std::vector<std::string> lines;
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

/* The copy a settings dialog edits: the committed configuration and the
 * hardware version, in a transaction left open. */
TEST_F(PageTest, ASetCfgStateCommandHoldsACopyOfTheConfiguration)
{
   OpenMachine();
   // VAZEVmdb_CreateSetCfgStateCmd takes no sizes for its two output paths, so both need the full
   // VMDB_PATH_SIZE.
   char cmd[VMDB_PATH_SIZE];
   char in[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_CreateSetCfgStateCmd(ctx, vm.c_str(), cmd, in));
   EXPECT_FALSE(Vmdb_IsOutsideTransaction(ctx)) << "left open for the caller's edits";
   // A find at position 0 means that the new command's path begins with the machine's own
   // "cmd/##".
   EXPECT_EQ(0u, std::string(cmd).find(vm + "cmd/##"));
   EXPECT_EQ(std::string(cmd) + "op/setCfgState/in/", in);
   const std::string val = std::string(in) + "val/";

   char buf[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_GetF(ctx, buf, sizeof buf, "%sname/", val.c_str()));
   EXPECT_STREQ("Every device", buf);
   int32_t hw = 0;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_GetIntF(ctx, &hw, "%shwVersion/", val.c_str()));
   EXPECT_EQ(4, hw);
   VAZEVmdbNode node = {};
   // In the copy the device is found under a name made of its unit, "#_scsiDev0:2".
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_DevGetNode(ctx, (val + "dev/#_scsiDev0:2/").c_str(), &node));
   EXPECT_EQ(VAZEVMDB_SUBCLASS_PASSTHRU, node.subclass);

   /* Searches work on the copy as on the committed values: serial ports
    * 0, 1 and 2 are present; a port made absent occupies nothing. */
   int ix = -1;
   EXPECT_TRUE(VAZEVmdb_FindFreeDeviceIx(ctx, val.c_str(), "serial", &ix));
   EXPECT_EQ(3, ix);
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_SetBoolF(ctx, false, "%sdev/#_serial1/present/", val.c_str()));
   // The lowest free index wins: with port 1 now absent the answer falls from 3 to 1.
   EXPECT_TRUE(VAZEVmdb_FindFreeDeviceIx(ctx, val.c_str(), "serial", &ix));
   EXPECT_EQ(1, ix);
   // The caller must end the transaction that the command was created in. Ending it with false
   // drops the edits, so the host services get no command to carry out.
   EXPECT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, false));
}

/*
 * The host services copy the whole configuration into the request, where
 * every device's class is a one-of inherited from the committed values:
 * the commit rewrites only the line of the value that was edited.
 */
TEST_F(PageTest, ACommittedSetCfgStateChangesExactlyTheEditedLine)
{
   OpenMachine(pagetest::kPlainDevices, "memory", 0);
   // Read before the command is committed, since the host services rewrite this file.
   const std::vector<std::string> before = Lines(cfgPath);
   char cmd[VMDB_PATH_SIZE];
   char in[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_CreateSetCfgStateCmd(ctx, vm.c_str(), cmd, in));
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_SetIntF(ctx, 512, "%sval/dev/#_memory/class/memory/sizeMb/", in));
   // The commit hands the command to the host services; until then the edit exists only in the
   // open transaction.
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   const std::string status = std::string(cmd) + "status";
   // Waits for "error" too, so that a refused command fails at once with the host's message
   // instead of running out the wait.
   ASSERT_TRUE(RunUntil([&] { return Get(status) == "done" || Get(status) == "error"; }));
   ASSERT_EQ("done", Get(status)) << Get(status + "/error/errMsg");

   const std::vector<std::string> after = Lines(cfgPath);
   // The lines are compared by position, which works only if none was added or removed.
   ASSERT_EQ(before.size(), after.size());
   std::vector<std::string> changed;
   for (size_t i = 0; i < before.size(); i++) {
      if (before[i] != after[i]) {
         changed.push_back(before[i] + " -> " + after[i]);
      }
   }
   EXPECT_EQ(std::vector<std::string>{"memsize = \"256\" -> memsize = \"512\""}, changed);
}

TEST_F(PageTest, APathThatDoesNotFitIsRefusedNotCut)
{
   /* Padding that leaves room for ".../left/" but cuts ".../left/../top/"
    * back to ".../left/": the cut path is another node. */
   const std::string base = "/user/prefState/val/vaze/placement/";
   std::string pad;
   // Each "a/../" steps into a name and back out, so the padding makes the path longer without
   // changing the node it means. The loop stops when 5 more characters plus "left/" would no
   // longer stay under the limit. "left/" (5 characters) then still fits, while "left/../top/"
   // (12) goes past the limit by at least 2.
   while (base.size() + pad.size() + 5 + strlen("left/") < VMDB_PATH_SIZE - 1) {
      pad += "a/../";
   }
   const std::string prefix = base + pad;
   ASSERT_LE(prefix.size() + strlen("left/"), (size_t)VMDB_PATH_SIZE - 1);
   ASSERT_GT(prefix.size() + strlen("left/../top/"), (size_t)VMDB_PATH_SIZE - 1);
   // An unlikely value, so that the check below shows that a refused read leaves it untouched.
   int32_t value = -7;
   LogCapture log;
   EXPECT_EQ(VMDB_E_INVALID_PATH,
             VAZEVmdb_GetIntF(ctx, &value, "%sleft/../top/", prefix.c_str()));
   EXPECT_EQ(-7, value);
   EXPECT_EQ(0u, LogCapture::Warnings().find("VAZEVmdb_GetIntF: path does not fit 253 bytes: "))
      << LogCapture::Warnings();
   EXPECT_EQ(VMDB_E_INVALID_PATH,
             VAZEVmdb_SetIntF(ctx, 5, "%sleft/../top/", prefix.c_str()));
   // If the write had gone to the cut path, "left" would now hold 5.
   EXPECT_EQ("0", Get(base + "left"));
}

// An idle callback that switches the mode between "console" and "atelier". It runs once, when the
// main loop next turns, and G_SOURCE_REMOVE then takes it out of the loop. Its data is the test's
// context, which must still exist at that time.
gboolean
SetModeLater(gpointer data)
{
   VmdbCtx *ctx = static_cast<VmdbCtx *>(data);
   char mode[64] = "";
   Vmdb_Get(ctx, VAZEVMDB_MODE, mode, sizeof mode);
   Vmdb_Set(ctx, VAZEVMDB_MODE, strcmp(mode, "console") == 0 ? "atelier" : "console");
   return G_SOURCE_REMOVE;
}

/* A wait turns the main loop (the harness's wait function) until the value
 * comes, or until its budget is spent. */
TEST_F(PageTest, AWaitEndsWithTheValueOrWithItsBudget)
{
   const char *mode = VAZEVMDB_MODE;
   // The flag says whether to wait for the value to be equal (true) or different (false). With a
   // budget of 0 the present value decides: "console" is equal to itself and differs from
   // "atelier", so both waits succeed, while waiting for "atelier" gives VMDB_S_FALSE.
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_WaitForValueF(ctx, "console", true, 0, "%s", mode));
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_WaitForValueF(ctx, "atelier", false, 0, "%s", mode));
   EXPECT_EQ(VMDB_S_FALSE, VAZEVmdb_WaitForValueF(ctx, "atelier", true, 0, "%s", mode));
   // Queued before the wait, because only the wait turns the main loop. The mode can change only
   // if the wait lets the callback run.
   g_idle_add(SetModeLater, ctx);
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_WaitForValueF(ctx, "atelier", true, cuitest::kWaitMs, "%s",
                                               mode));
   EXPECT_EQ("atelier", Get(mode));
   // The mode is "atelier" by now, so this callback sets it back to "console". The wait after it
   // has no budget to end it and relies on this change.
   g_idle_add(SetModeLater, ctx);
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_WaitForValueF(ctx, "atelier", false, VAZEVMDB_WAIT_FOREVER,
                                               "%s", mode));
   EXPECT_EQ("console", Get(mode));
}

/* ---------------------------------------------------------------------
 * Data a real machine cannot hold: a local subtree with the machine's
 * configuration schema, written directly.
 */

inline const VmdbSchemaDeclStep kLocalCfg[] = {
   SD_NODE("pageTest"), SD_ENTER,
      SD_NODE("val"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclCfg),
      SD_LEAVE,
      /* Shared folders whose elements lack what a reader needs. */
      SD_NODE("bad"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_NODE("sharedFolder"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_BOOL("present", "1"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("vm"), SD_ENTER,
         SD_NODE("ruk"), SD_ENTER,
            SD_NODE("execState"), SD_ENTER,
               SD_STR("val"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

/* Records the paths of every commit while installed. */
struct Recorder {
   // Must stay the first member: CheckCmd casts the policy pointer it gets back to the Recorder
   // around it.
   VmdbSecPolicy policy;
   std::vector<std::string> paths;

   // The counts are fixed because the Recorder is a local variable of the test; the database's
   // references do not decide how long it lives.
   static int AddRef(VmdbSecPolicy *) { return 1; }
   static int Release(VmdbSecPolicy *) { return 0; }
   static void Lock(VmdbSecPolicy *, bool) {}
   static VmdbResult CheckAccess(VmdbSecPolicy *, const char *, const char *, VmdbAction,
                                 const char *, uint64_t *, uint64_t *)
   {
      return VMDB_S_OK;
   }
   // Gets the list of changes of one commit and copies the paths of those that set a value, in
   // list order. It allows the commit, so recording does not alter what the test does.
   static VmdbResult CheckCmd(VmdbSecPolicy *p, const char *, uint64_t *, VmdbTuple *list)
   {
      Recorder *r = reinterpret_cast<Recorder *>(p);
      for (VmdbTuple *t = list; t != nullptr; t = t->next) {
         /* Only the test's subtree: the host services commit beside it. */
         if (t->action == VMDB_ACTION_SET && strncmp(t->path, "/pageTest/", 10) == 0) {
            r->paths.push_back(t->path);
         }
      }
      return VMDB_S_OK;
   }
};

// The functions are assigned by position, so their order must match the members of
// VmdbSecPolicyOps.
const VmdbSecPolicyOps kRecorderOps = {Recorder::AddRef, Recorder::Release, Recorder::Lock,
                                       Recorder::CheckAccess, Recorder::CheckCmd};

// Adds the "/pageTest/" subtree to the database of PageTest, so that a test can write device data
// directly without opening a machine. A test fills the device at dev with Set and then calls the
// page glue on it.
class LocalCfgTest : public PageTest {
protected:
   const std::string dev = "/pageTest/val/dev/#1/";

   void SetUp() override
   {
      // Comes first because it provides the database in which the schema is declared.
      PageTest::SetUp();
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VMDB_SCHEMA_DECL_RUN(&decl, "localCfg", kLocalCfg);
      ASSERT_GE(decl.status, 0);
   }
   // Returns nothing because ASSERT_EQ leaves a function with a plain return. A failed write
   // therefore ends only this call, and the test goes on.
   void Set(const std::string &path, const std::string &value)
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, path.c_str(), value.c_str())) << path;
   }
};

TEST_F(LocalCfgTest, SettingTheNodeOfAMatchingDeviceWritesOnlyControllerAndUnit)
{
   // The class is chosen before the subclass below it, and that before the file. The device then
   // already has the class and subclass of the first node set below, which is why only the
   // controller and unit need writing.
   Set(dev + "class", "scsiDev");
   Set(dev + "class/scsiDev/subclass", "disk");
   Set(dev + "class/scsiDev/subclass/disk/file", "data.rkdk");

   Recorder recorder = {{&kRecorderOps}, {}};
   // Installed after the setup writes, so the recorder sees only what VAZEVmdb_DevSetNode commits.
   VmdbDb_SetSecPolicy(db, &recorder.policy);
   Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 0);
   const VAZEVmdbNode node = {VAZEVMDB_BUS_SCSI, 1, 5, VAZEVMDB_SUBCLASS_DISK};
   VmdbResult res = VAZEVmdb_DevSetNode(ctx, dev.c_str(), &node);
   // Removed before the result is checked: a failing ASSERT_EQ leaves the test at once, and the
   // database would keep a pointer to a local variable that is gone.
   VmdbDb_ClearSecPolicy(db);
   ASSERT_EQ(VMDB_S_OK, res);
   EXPECT_EQ((std::vector<std::string>{dev + "class/scsiDev/ctlrIx/", dev + "class/scsiDev/ix/"}),
             recorder.paths);
   // The file below the subclass has survived the move to controller 1, unit 5.
   EXPECT_EQ("data.rkdk", Get(dev + "class/scsiDev/subclass/disk/file"));

   /* Another bus: the class and subclass are written as well. */
   recorder.paths.clear();
   VmdbDb_SetSecPolicy(db, &recorder.policy);
   const VAZEVmdbNode cd = {VAZEVMDB_BUS_IDE, 0, 1, VAZEVMDB_SUBCLASS_CDROM};
   res = VAZEVmdb_DevSetNode(ctx, dev.c_str(), &cd);
   VmdbDb_ClearSecPolicy(db);
   ASSERT_EQ(VMDB_S_OK, res);
   // The order counts as well: class first, then the subclass inside it, then controller and unit.
   EXPECT_EQ((std::vector<std::string>{dev + "class/", dev + "class/ideDev/subclass/",
                                       dev + "class/ideDev/ctlrIx/", dev + "class/ideDev/ix/"}),
             recorder.paths);
}

/* Each of these stopped the console; each now fails with its warning. */
TEST_F(LocalCfgTest, DataOutsideTheTablesGivesAnErrorAndAWarning)
{
   // All the bad data is written up front and stays for the whole table. The "serial" class at dev
   // also serves the cases that pass dev with an unknown bus or subclass, which must fail on their
   // arguments.
   Set("/pageTest/vm/ruk/execState/val", "hibernating");
   Set(dev + "class", "serial");
   Set(dev + "class/serial/ix", "9");   // the host allows 4 serial ports
   Set("/pageTest/bad/val/sharedFolder/#1/present", "1");
   // The local schema declares no such node, so reads below it fail in the database itself.
   const char *none = "/pageTest/none/";
   const struct Case {
      const char *name;
      // Returns true when the call failed in the expected way. What counts as failure differs:
      // false, a negative value or VMDB_E_MESSAGE.
      std::function<bool()> fails;
      const char *warning;
   } cases[] = {
      {"power state", [&] { return VAZEVmdb_VMGetPowerState(ctx, "/pageTest/vm/") < 0; },
       "VAZEVmdb_VMGetPowerState: unknown power state 'hibernating' at "
       "/pageTest/vm/ruk/execState/val/\n"},
      {"removable", [&] { return !VAZEVmdb_DevIsRemovable(ctx, none); },
       "VAZEVmdb_DevIsRemovable: "},
      {"hardware version", [&] { return VAZEVmdb_VMGetHwVersion(ctx, none) < 0; },
       "VAZEVmdb_VMGetHwVersion: "},
      {"shared folder", [&] {
          return !VAZEVmdb_FindSharedFolder(ctx, "/pageTest/bad/", "/srv", "srv", nullptr,
                                            nullptr, 0);
       }, "VAZEVmdb_FindSharedFolder: "},
      {"index at the limit", [&] {
          // A limit of 4 allows the indexes 0 to 3. The device with index 9 makes the whole search
          // fail, although lower indexes are free.
          int ix;
          return !VAZEVmdb_FindFreeDeviceIx(ctx, "/pageTest/val/", "serial", &ix);
       }, "VAZEVmdb_FindFreeDeviceIx: index 9 of /pageTest/val/dev/#1/ is outside the host's "
          "limit 4\n"},
      {"bus of a used node", [&] {
          const VAZEVmdbNode n = {7, 0, 0, 0};
          return VAZEVmdb_IsNodeUsed(ctx, "/pageTest/val/", &n) == VMDB_E_MESSAGE;
       }, "VAZEVmdb_IsNodeUsed: unknown bus 7\n"},
      {"bus of a free node", [&] {
          VAZEVmdbNode n = {7, 0, 0, 0};
          return !VAZEVmdb_FindFreeNode(ctx, "/pageTest/val/", &n);
       }, "VAZEVmdb_FindFreeNode: unknown bus 7\n"},
      {"bus of any free node", [&] {
          VAZEVmdbNode n = {};
          return !VAZEVmdb_FindFreeNodeAnyBus(ctx, dev.c_str(), 7, &n);
       }, "VAZEVmdb_FindFreeNodeAnyBus: unknown bus 7\n"},
      {"bus to set", [&] {
          const VAZEVmdbNode n = {2, 0, 0, 0};
          return VAZEVmdb_DevSetNode(ctx, dev.c_str(), &n) == VMDB_E_MESSAGE;
       }, "VAZEVmdb_DevSetNode: unknown bus 2\n"},
      {"subclass to set", [&] {
          // The bus has to be a known one here, or the warning would be about the bus instead of
          // the subclass.
          const VAZEVmdbNode n = {0, 0, 0, 3};
          return VAZEVmdb_DevSetNode(ctx, dev.c_str(), &n) == VMDB_E_MESSAGE;
       }, "VAZEVmdb_DevSetNode: unknown subclass 3\n"},
   };
   for (const Case &c : cases) {
      LogCapture log;
      EXPECT_TRUE(c.fails()) << c.name;
      // Looks for the text anywhere in the warnings, because some rows give only the function's
      // name and leave out the database's own message.
      EXPECT_NE(std::string::npos, LogCapture::Warnings().find(c.warning))
         << c.name << ": " << LogCapture::Warnings();
   }
}

} // namespace
