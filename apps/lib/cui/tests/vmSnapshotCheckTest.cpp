/*
 * Snapshot and clone eligibility of a machine whose snapshot tree is
 * published, the reaction to a change of the execution state (the
 * snapshot action at power off by the host's UI version).  The machine's
 * inputs are the
 * values its process publishes, written through the stand-in's control
 * channel.
 */

#include "cui/snapshotTree.h"
#include "vmFixture.h"

namespace {

using vmtest::SignalLog;
using vmtest::VMTest;

// Path and value pairs, written in order, so that a later pair for the same path wins.
typedef std::vector<std::pair<std::string, std::string>> Nodes;

const Nodes kRawDisk = {{"ruk/cfgState/val/dev/#d1/present", "1"},
                        {"ruk/cfgState/val/dev/#d1/class", "ideDev"},
                        {"ruk/cfgState/val/dev/#d1/class/ideDev/subclass", "disk"},
                        {"ruk/cfgState/val/dev/#d1/class/ideDev/subclass/disk/hostif", "device"}};
// Uses another device id than kRawDisk, so that one row can have both disks at once.
const Nodes kSharedDisk = {
   {"ruk/cfgState/val/dev/#d2/present", "1"},
   {"ruk/cfgState/val/dev/#d2/class", "scsiDev"},
   {"ruk/cfgState/val/dev/#d2/class/scsiDev/subclass", "disk"},
   {"ruk/cfgState/val/dev/#d2/class/scsiDev/subclass/disk/shared", "1"}};

// Puts b after a: with the defaults as a, a row's readOnlyCfg "1" is written after the default "0"
// and stands.
Nodes
Plus(Nodes a, const Nodes &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

TEST_F(VMTest, SnapshotAndCloneRulesInOrder)
{
   /* Every case starts from these. */
   const Nodes defaults = {{"ruk/readOnlyCfg", "0"},
                           {"ruk/cfgState/val/undopoint/disabled", "0"},
                           {"ruk/cfgState/val/undopoint/protected", "0"},
                           {"ruk/cfgState/val/opt/templateVM", "0"},
                           {"ruk/caps/hasIndependentDisks", "0"},
                           {"ruk/execState/val", "poweredOff"},
                           {"status", "stopped"}};
   // The numbers are the reason codes expected back, 0 meaning allowed. Where several reasons
   // hold, one wins: read-only with disabled gives 5 for a snapshot although disabled alone gives
   // 1, and raw with shared disks gives 3 although shared alone gives 7.
   const struct {
      const char *name;
      Nodes nodes;
      int take;
      int linked;   // clone of the current state
      int full;
   } cases[] = {
      {"nothing in the way", {}, 0, 0, 0},
      {"read-only and disabled", {{"ruk/readOnlyCfg", "1"},
                                  {"ruk/cfgState/val/undopoint/disabled", "1"}}, 5, 14, 14},
      {"disabled", {{"ruk/cfgState/val/undopoint/disabled", "1"}}, 1, 8, 0},
      {"independent disks, powered off", {{"ruk/caps/hasIndependentDisks", "1"}}, 0, 11, 0},
      {"independent disks, suspended", {{"ruk/caps/hasIndependentDisks", "1"},
                                        {"ruk/execState/val", "suspended"}}, 4, 12, 12},
      {"powered on", {{"ruk/execState/val", "poweredOn"}}, 0, 12, 12},
      {"busy", {{"status", "busy"}}, 0, 12, 12},
      {"raw and shared disks", Plus(kRawDisk, kSharedDisk), 3, 9, 9},
      {"shared disk", kSharedDisk, 7, 15, 0},
      /* Protection locks the single undo point, not a tree. */
      {"protected, in tree mode", {{"ruk/cfgState/val/undopoint/protected", "1"}}, 0, 0, 0},
      {"read-only template", {{"ruk/readOnlyCfg", "1"}, {"ruk/cfgState/val/opt/templateVM", "1"}},
       5, 15, 0},
   };
   auto vm = NewVM();
   ASSERT_TRUE(vm->GetSnapshotTree()->SupportsTree());
   for (const auto &c : cases) {
      // Writing the defaults first undoes what the previous row changed; disks are not among them
      // and are removed at the end of each row.
      for (const auto &n : Plus(defaults, c.nodes)) {
         ASSERT_TRUE(Write(n.first, n.second)) << c.name;
      }
      // Codes 3 and 7 mark just the rows with kSharedDisk, so this waits until the machine has
      // noticed that disk, or has noticed that the previous row's disk is gone.
      ASSERT_TRUE(RunUntil([&] { return vm->HasSharedDisks() == (c.take == 7 || c.take == 3); }))
         << c.name;
      // No row expects -1, so a call that leaves its reason unset fails the check, even where the
      // answer is yes and the code must be 0.
      int reason = -1, linked = -1, full = -1;
      EXPECT_EQ(c.take == 0, vm->CanTakeSnapshot(&reason)) << c.name;
      EXPECT_EQ(c.take, reason) << c.name;
      EXPECT_EQ(c.linked == 0, vm->CanClone(0, cui::VM::Linked, &linked)) << c.name;
      EXPECT_EQ(c.linked, linked) << c.name;
      vm->CanClone(0, 2, &full);   // the team editor's type: a full clone
      EXPECT_EQ(c.full, full) << c.name;
      for (const auto &n : c.nodes) {
         if (n.first.find("/dev/") != std::string::npos) {
            // "/dev/#d1/" has 9 characters, so "ruk/cfgState/val/dev/#d1/present", with the match
            // at 16, is cut to its first 25, "ruk/cfgState/val/dev/#d1/". This needs two-character
            // ids. It runs once per node, so Unset must also succeed for a device already removed.
            ASSERT_TRUE(Unset(n.first.substr(0, n.first.find("/dev/#") + 9))) << c.name;
         }
      }
   }
   EXPECT_EQ("", vm->GetSnapshotErrorText(0));
   EXPECT_EQ("Snapshots are disabled.", vm->GetSnapshotErrorText(1));
   // 16 is one above the highest code in the table and gets the fallback text.
   EXPECT_EQ("Unknown error.", vm->GetSnapshotErrorText(16));
}

TEST_F(VMTest, ThePowerOffActionByTheHostsUIVersion)
{
   auto vm = NewVM();
   const struct {
      const char *uiVersion;
      const char *enabled;
      bool announced;
   } cases[] = {
      {"6", "0", false},
      {"6", "1", true},
      {"5", "0", true},
   };
   for (const auto &c : cases) {
      // The version belongs to the host, so it is set by its full path and not through Write().
      // With 6 the enabled flag decides; with 5 the action is announced although the flag is "0".
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (kHostPath + "setup/product/uiVersion").c_str(),
                                    c.uiVersion));
      ASSERT_TRUE(Write("ruk/snapshot/powerOffActionEnabled", c.enabled));
      // Each row powers on first, so that the write of "poweredOff" below is a real change of
      // state.
      ASSERT_TRUE(Write("ruk/execState/val", "poweredOn"));
      SignalLog log;
      log.Watch(vm.get());
      ASSERT_TRUE(Write("ruk/execState/val", "poweredOff"));
      ASSERT_TRUE(RunUntil([&] { return log.Count("execStateChanged") > 0; }));
      // Lets a late or repeated announcement arrive before the count is compared, which matters
      // most where 0 is expected.
      Drain();
      EXPECT_EQ(c.announced ? 1 : 0, log.Count("snapshotPowerOffAction"))
         << c.uiVersion << " " << c.enabled;
   }
   /* A machine that comes up announces nothing. */
   SignalLog log;
   // The host still has version 5 from the last row, with which powering off was announced, so the
   // 0 below comes from the direction of the change and not from the settings.
   log.Watch(vm.get());
   ASSERT_TRUE(Write("ruk/execState/val", "poweredOn"));
   ASSERT_TRUE(RunUntil([&] { return log.Count("execStateChanged") > 0; }));
   Drain();
   EXPECT_EQ(0, log.Count("snapshotPowerOffAction"));
}

} // namespace
