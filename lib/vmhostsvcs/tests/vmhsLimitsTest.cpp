/*
 * The configuration limits: memory limits and recommendations for the
 * host's memory, the guest lists of both configuration versions, the
 * defaults of a family, the device limits of the product, and the shape
 * the built-in table must keep.
 */

#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "vmhsHostInfo.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;

// Fixture with one started host per test. The tests change an input in the host's database,
// populate the limits again and read the result back as strings below `limits`, so numbers and
// flags are compared as text such as "896" or "1".
class LimitsTest : public vmhstest::HomeTest {
protected:
   Host host;
   // Ends in a slash, as do the element paths from Find(), so the tests append relative names
   // directly.
   std::string limits;

   void SetUp() override
   {
      HomeTest::SetUp();
      // The start must succeed before `limits` is built from the host's root; a failed ASSERT
      // returns from SetUp() with `limits` still empty.
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
      limits = host.Root() + "cfgLimits/";
   }

   /* Publishes again as for a host of `hostMb` MiB. */
   void PublishFor(int32_t hostMb)
   {
      // The memory size in the database is the input of the calculation, so overwriting it
      // imitates another host without restarting this one. A failed ASSERT here leaves only this
      // helper, not the calling test.
      ASSERT_EQ(VMDB_S_OK,
                Vmdb_SetInt(host.ctx, (host.Root() + "info/memory/sizeMb").c_str(), hostMb));
      // Populating takes no path argument and works from the context's current path, so the host's
      // root has to be current first.
      ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(host.ctx, host.Root().c_str()));
      ASSERT_EQ(VMDB_S_OK, VmhsCfgLimitsPopulate(host.ctx));
      char here[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(host.ctx, here);
      EXPECT_EQ(host.Root(), here) << "the current path is restored";
   }

   /* The element of `list` ("guest/", or a family's "guests/") whose key
    * is `key`; "" when none. */
   std::string Find(const std::string &list, const std::string &key)
   {
      // A linear search that compares each element's "key" value and returns the first match.
      for (const std::string &elem : vmhstest::Elements(host.ctx, list)) {
         if (Get(host.ctx, elem + "key") == key) {
            return elem;
         }
      }
      return "";
   }

   // Tells a value that was never written, or was removed again, from one that is present, which a
   // plain read compared with a string would not show clearly.
   std::string IfSet(const std::string &path)
   {
      return Vmdb_IsSet(host.ctx, path.c_str()) == VMDB_S_OK ? Get(host.ctx, path) : "unset";
   }
};

TEST_F(LimitsTest, MemoryLimitOfAllMachines)
{
   // What stays with the host is 128, 128, 64 and 410 MiB for the first four rows, so neither a
   // fixed reserve nor a fixed share explains them all. For 4096, nine tenths is 3686.4, cut to
   // 3686. A host size of 0 must give 0 and not a negative limit.
   const struct {
      int32_t hostMb, limitMb;
   } cases[] = {{1024, 896}, {512, 384}, {256, 192}, {4096, 3686}, {0, 0}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.hostMb);
      PublishFor(c.hostMb);
      std::string all = limits + "allVMMemoryLimit/";
      EXPECT_EQ(std::to_string(c.limitMb), Get(host.ctx, all + "maxMb"));
      EXPECT_EQ(std::to_string(c.limitMb), Get(host.ctx, all + "defaultMb"));
      // The minimum does not follow the host: it stays 16 even in the row whose maximum is 0.
      EXPECT_EQ("16", Get(host.ctx, all + "minMb"));
      EXPECT_EQ("-1", Get(host.ctx, all + "hostLimitMb"));
      EXPECT_EQ("-1", Get(host.ctx, limits + "perVMMemoryLimit/vmLimitMb"));
   }
}

TEST_F(LimitsTest, GuestMemoryFollowsTheLastStepTheHostReaches)
{
   // At 64 MiB winXPPro's first step is just reached, giving 32/32 with a warning; at 300 a later
   // step gives 128/160 without one. At 48 no step is reached, so only minHostMb is published.
   // That row follows the 300 one on purpose of order: the values published before must disappear,
   // not linger.
   const struct {
      int32_t hostMb;
      const char *guest;
      const char *family;   // its index in the version's families
      const char *minHostMb, *minMb, *defaultMb, *warning;
   } cases[] = {
      {300, "winXPPro", "0", "64", "128", "160", "0"},
      {48, "winXPPro", "0", "64", "unset", "unset", "unset"},
      {64, "winXPPro", "0", "64", "32", "32", "1"},
      {4096, "win2000Pro", "0", "64", "64", "256", "0"},
      {1024, "longhorn-64", "0", "64", "512", "512", "0"},
      {200, "rhel4", "1", "32", "32", "96", "0"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.hostMb) + " " + c.guest);
      PublishFor(c.hostMb);
      std::string flat = Find(limits + "guest/", c.guest);
      // The family index is needed because version 8 nests its guests by family, while the flat
      // list holds them all together.
      std::string v8 =
         Find(limits + "gosinfos/#8/families/#" + c.family + "/guests/", c.guest);
      // Without a match the paths below would shrink to bare relative names and the comparisons
      // would say nothing about the guest.
      ASSERT_NE("", flat);
      ASSERT_NE("", v8);
      for (const std::string &elem : {flat, v8}) {
         EXPECT_EQ(c.minHostMb, IfSet(elem + "memory/minHostMb"));
         EXPECT_EQ(c.minMb, IfSet(elem + "memory/minMb"));
         EXPECT_EQ(c.defaultMb, IfSet(elem + "memory/defaultMb"));
         EXPECT_EQ(c.warning, IfSet(elem + "memory/warning"));
      }
   }
}

TEST_F(LimitsTest, GuestListsOfBothVersions)
{
   PublishFor(1024);
   // Version 7 publishes a rawKey equal to the guest's key; version 8 must leave it unset.
   const struct {
      const char *version;
      int guests;
      bool rawKey;
   } versions[] = {{"8", 60, false}, {"7", 38, true}};
   const char *families[] = {"windows", "linux", "netware", "solaris", "other"};
   const char *defaults[] = {"win2000Pro", "redhat", "netware5", "solaris9", "dos"};
   for (const auto &v : versions) {
      SCOPED_TRACE(v.version);
      std::string gos = limits + "gosinfos/#" + v.version + "/";
      EXPECT_EQ("windows", Get(host.ctx, gos + "defaultFamily"));
      // Summed over the five families, so a guest lost from or added to any of them changes the
      // total.
      int guests = 0;
      for (int f = 0; f < 5; f++) {
         std::string fam = gos + "families/#" + std::to_string(f) + "/";
         EXPECT_EQ(families[f], Get(host.ctx, fam + "key"));
         EXPECT_EQ(defaults[f], Get(host.ctx, fam + "defaultGuest"));
         for (const std::string &g : vmhstest::Elements(host.ctx, fam + "guests/")) {
            guests++;
            EXPECT_EQ(families[f], Get(host.ctx, g + "family"));
            EXPECT_EQ(v.rawKey ? Get(host.ctx, g + "key") : "unset", IfSet(g + "rawKey"));
         }
      }
      EXPECT_EQ(v.guests, guests);
   }

   // The flat list is version 8's, numbered across its families.
   EXPECT_EQ("win31", Get(host.ctx, limits + "guest/#0000/key"));
   EXPECT_EQ("windows", Get(host.ctx, limits + "guest/#0000/family"));
   // Element names are four hexadecimal digits: 60 guests run from #0000 to #003b (59), so #003c
   // must not exist.
   EXPECT_EQ("os2", Get(host.ctx, limits + "guest/#003b/key"));
   EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(host.ctx, (limits + "guest/#003c").c_str()));

   // Disk sizes are in bytes: 8589934592 is 8 GiB and 25769803776 is 24 GiB, too large for 32
   // bits. Unsupported guests such as "linux" and "os2" are still listed, with their defaults.
   const struct {
      const char *key;
      const char *supported, *scsi, *lsi, *usb, *diskBytes, *color, *vcpus;
   } rows[] = {
      {"win2000Pro", "1", "1", "0", "1", "8589934592", "8", "1"},
      {"winNetEnterprise-64", "1", "1", "1", "1", "8589934592", "8", "2"},
      {"longhorn-64", "1", "1", "1", "1", "25769803776", "8", "1"},
      {"linux", "0", "1", "0", "1", "8589934592", "16", "2"},
      {"os2", "0", "0", "0", "0", "8589934592", "16", "1"},
   };
   for (const auto &r : rows) {
      SCOPED_TRACE(r.key);
      std::string g = Find(limits + "guest/", r.key);
      ASSERT_NE("", g);
      EXPECT_EQ(r.supported, Get(host.ctx, g + "supported"));
      EXPECT_EQ(r.scsi, Get(host.ctx, g + "defaultScsiDisk"));
      EXPECT_EQ(r.lsi, Get(host.ctx, g + "defaultLsiAdapter"));
      EXPECT_EQ(r.usb, Get(host.ctx, g + "defaultUsb"));
      EXPECT_EQ(r.diskBytes, Get(host.ctx, g + "defaultDiskSize"));
      EXPECT_EQ(r.color, Get(host.ctx, g + "defaultColorDepth"));
      EXPECT_EQ(r.vcpus, Get(host.ctx, g + "maxVcpuNum"));
   }
}

TEST_F(LimitsTest, FamilyDefaultGuest)
{
   static const VmhsGuestMemory kMem[] = {{64, 32, 32, false}};
   // The two guests differ in their names and in the first flag, which marks kNew as supported and
   // kOld as not.
   static const VmhsGuest kOld = {"old", "Old", false, false, false, false, false, false,
                                  1024, 8, 1, kMem, 1};
   static const VmhsGuest kNew = {"new", "New", true, false, false, false, false, false,
                                  1024, 8, 1, kMem, 1};
   static const VmhsGuest *const kBoth[] = {&kOld, &kNew};
   static const VmhsGuest *const kOnlyOld[] = {&kOld};
   // A named default wins even though "old" is unsupported. With no name, the first supported
   // guest is taken, skipping "old" for "new"; if there is none, defaultGuest stays unset.
   static const VmhsGuestFamily kFamilies[] = {
      {"named", "Named", "old", kBoth, 2},
      {"firstSupported", "First supported", nullptr, kBoth, 2},
      {"noneSupported", "None supported", nullptr, kOnlyOld, 1},
   };
   static const VmhsGosVersion kVersion = {5, "named", kFamilies, 3};
   // PublishFor() is not used here, so the test sets the current path itself.
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(host.ctx, host.Root().c_str()));
   ASSERT_EQ(VMDB_S_OK, VmhsCfgLimitsPopulateGosInfo(host.ctx, 1024, &kVersion));
   std::string fams = limits + "gosinfos/#5/families/";
   EXPECT_EQ("old", IfSet(fams + "#0/defaultGuest"));
   EXPECT_EQ("new", IfSet(fams + "#1/defaultGuest"));
   EXPECT_EQ("unset", IfSet(fams + "#2/defaultGuest"));
   EXPECT_EQ("old", IfSet(fams + "#2/guests/#0000/rawKey")) << "version 5 keeps raw keys";
   // The flat list does not accept this version 5 table: the call must stop on an assertion.
   // EXPECT_DEATH runs it in a child process, so the test itself survives.
   EXPECT_DEATH(VmhsCfgLimitsPopulateGuests(host.ctx, 1024, &kVersion), "ASSERT");
}

TEST_F(LimitsTest, DeviceLimitsOfTheProduct)
{
   const struct {
      const char *product;
      const char *perCtlr, *nics;
   } cases[] = {
      {"tamric-server", "16", "4"}, {"atelier", "16", "4"},   {"calder-server", "16", "4"},
      {"dunmore-server", "16", "4"}, {"tamric-player", "7", "3"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.product);
      ASSERT_EQ(VMDB_S_OK,
                Vmdb_Set(host.ctx, (host.Root() + "setup/product/type").c_str(), c.product));
      // Drops the previous row's device limits, so the checks below can only pass on values
      // written for this product. Both this and the product type must precede PublishFor().
      ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(host.ctx, (limits + "dev").c_str()));
      PublishFor(1024);
      EXPECT_EQ("4", Get(host.ctx, limits + "dev/scsiDev/maxCtlr"));
      EXPECT_EQ(c.perCtlr, Get(host.ctx, limits + "dev/scsiDev/maxPerCtlr"));
      EXPECT_EQ(c.nics, Get(host.ctx, limits + "dev/nic/max"));
   }
}

// Reads the built-in table directly, so it needs no fixture or running host.
TEST(LimitsTable, KeepsTheShapeTheConsoleReads)
{
   ASSERT_EQ(2, kVmhsGosVersionCount);
   EXPECT_EQ(8, kVmhsGosVersions[0]->version);
   EXPECT_EQ(7, kVmhsGosVersions[1]->version);
   // Filled while version 8 is walked and consulted for version 7, which works only because
   // version 8 comes first, as checked above.
   std::set<std::string> v8;
   for (int32_t v = 0; v < kVmhsGosVersionCount; v++) {
      const VmhsGosVersion *ver = kVmhsGosVersions[v];
      for (int32_t f = 0; f < ver->familyCount; f++) {
         const VmhsGuestFamily *fam = &ver->families[f];
         for (int32_t g = 0; g < fam->guestCount; g++) {
            const VmhsGuest *guest = fam->guests[g];
            SCOPED_TRACE(guest->key);
            if (ver->version == 8) {
               EXPECT_TRUE(v8.insert(guest->key).second) << "listed once";
            } else {
               EXPECT_EQ(1u, v8.count(guest->key)) << "version 7 knows only version 8's";
            }
            ASSERT_GT(guest->memoryCount, 0);
            // Host sizes must not decrease from step to step, since the last step reached decides
            // the recommendation; equal neighbours are allowed.
            for (int32_t m = 1; m < guest->memoryCount; m++) {
               EXPECT_LE(guest->memory[m - 1].hostMb, guest->memory[m].hostMb);
            }
            // Checks both directions: a key containing "-64" must be flagged 64-bit, and no other
            // key may be.
            EXPECT_EQ(strstr(guest->key, "-64") != nullptr, guest->is64Bit);
         }
      }
   }
   // Version 8's unsupported guests. The comparison below works both ways: a guest named here must
   // be unsupported, and each other guest must be supported.
   const std::set<std::string> unsupported = {"solaris6", "solaris7", "solaris8",
                                              "darwin",   "os2",      "linux"};
   for (int32_t f = 0; f < kVmhsGosVersions[0]->familyCount; f++) {
      const VmhsGuestFamily *fam = &kVmhsGosVersions[0]->families[f];
      for (int32_t g = 0; g < fam->guestCount; g++) {
         EXPECT_EQ(unsupported.count(fam->guests[g]->key) == 0, fam->guests[g]->supported)
            << fam->guests[g]->key;
      }
   }
}

}  // namespace
