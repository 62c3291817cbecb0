/*
 * The editable configuration on the console's own host services: its
 * initial values and option signals, the guest OS followed across
 * configuration versions through the host's real guest tables, and the
 * memory limits the host's replies bring, in arrival order.
 */

#include "editableFixture.h"

#include <tuple>

#include "cui/hostSettings.h"

namespace {

class ConfigTest : public edtest::EditableTest
{
protected:
   typedef std::tuple<int, int, int, int, int, int, int> Limits;
   std::vector<Limits> limits;

   void Watch()
   {
      edit->memoryLimitsChanged.connect([this](int a, int b, int c, int d, int e, int f, int g) {
         limits.emplace_back(a, b, c, d, e, f, g);
      });
   }
   /* A query of the test's own sent after the configuration's: its reply
    * comes after theirs. */
   bool Drain()
   {
      bool heard = false;
      host->GetVmMaxMb([&](int) { heard = true; }, cui::CompletionSlot());
      return RunUntil([&] { return heard; });
   }
   Limits Expected(const std::string &guest)
   {
      int all = 0, pct = 0, perVm = 0, gMin = 0, gMax = 0, gDef = 0;
      host->GetSettings()->GetMemoryLimits(nullptr, &all, &pct, nullptr, &perVm);
      host->GetGuestMemoryLimits(guest, &gMin, &gMax, &gDef);
      int maxMb = -1;
      host->GetVmMaxMb([&](int mb) { maxMb = mb; }, cui::CompletionSlot());
      EXPECT_TRUE(RunUntil([&] { return maxMb >= 0; }));
      return Limits(all, pct, perVm, maxMb, gMin, gMax, gDef);
   }
};

TEST_F(ConfigTest, ANewCopyHoldsDefinedValues)
{
   EXPECT_EQ(8, edit->GetCfgVersion());
   EXPECT_EQ(4, edit->GetHWVersion());
   EXPECT_EQ(1, edit->GetExecState());
   EXPECT_EQ("", edit->GetName());
   EXPECT_EQ("", edit->GetCfgPath());
   EXPECT_FALSE(edit->hasClones);
   const cui::Host::GuestOSInfo &g = edit->GetGuestOSInfo();
   EXPECT_EQ("", g.key);
   EXPECT_FALSE(g.supported || g.is64Bit || g.memWarning);
   EXPECT_EQ(0, g.memMinMb + g.memMaxMb + g.memDefaultMb + g.defaultColorDepth);
   EXPECT_EQ(0, g.defaultDiskSize);
   for (int op : {0, 1, 2, 3, 4}) {
      EXPECT_EQ(0, edit->IsSoftPowerOp(op)) << op;
   }
   EXPECT_EQ(0, edit->GetAutoStartStop(0) + edit->GetAutoStartStop(1));
   EXPECT_TRUE(edit->GetRunWithDebugInfo());
   EXPECT_EQ(30, edit->GetMemTrimRate());

   int names = 0, softs = 0, lastSoft = -1;
   edit->nameChanged.connect([&] { names++; });
   edit->softPowerOpChanged.connect([&](int op) {
      softs++;
      lastSoft = op;
   });
   edit->SetName("");
   edit->SetName("Build host");
   edit->SetName("Build host");
   EXPECT_EQ(1, names);
   edit->SetSoftPowerOp(3, 1);
   edit->SetSoftPowerOp(3, 1);
   EXPECT_EQ(1, softs);
   EXPECT_EQ(3, lastSoft);
   EXPECT_EQ(1, edit->IsSoftPowerOp(3));
}

TEST_F(ConfigTest, TheGuestFollowsTheConfigurationVersion)
{
   const std::string table7 = kHostPath + "cfgLimits/gosinfos/#7/";
   struct Case {
      const char *what;
      std::string key, family;   // the guest at version 8
      std::string expected;      // at version 7
   } cases[] = {
      {"known at 7: the same key re-read", "winxphome", "windows", "winXPHome"},
      {"not at 7: its family's default", "solaris10-64", "solaris", "solaris9"},
      {"neither: the default family's default", "nosuch", "nosuch", "win2000Pro"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      edit = std::make_unique<edtest::Editable>(host.get(), vm.get());
      cui::Host::GuestOSInfo start;
      try {
         start = host->GetGuestOSInfo(c.key, 8);
      } catch (const cui::Error &) {
         start.key = c.key;
         start.family = c.family;
      }
      edit->SetGuestOSInfo(start);
      int versions = 0, guests = 0;
      edit->cfgVersionChanged.connect([&] { versions++; });
      edit->guestOSChanged.connect([&] { guests++; });
      edit->SetCfgVersion(7);
      EXPECT_EQ(1, versions);
      EXPECT_EQ(1, guests);
      EXPECT_EQ(7, edit->GetCfgVersion());
      EXPECT_EQ(c.expected, edit->GetGuestOSInfo().key);
      EXPECT_EQ(0u, edit->GetGuestOSInfo().path.find(table7)) << edit->GetGuestOSInfo().path;
      ASSERT_TRUE(Drain());
   }

   /* The same version: no version signal, but an empty guest gets the
    * default one, and the guest is set (and queried) again. */
   edit = std::make_unique<edtest::Editable>(host.get(), vm.get());
   Watch();
   int versions = 0, guests = 0;
   edit->cfgVersionChanged.connect([&] { versions++; });
   edit->guestOSChanged.connect([&] { guests++; });
   edit->SetCfgVersion(8);
   EXPECT_EQ(0, versions);
   EXPECT_EQ(1, guests);
   EXPECT_EQ(host->GetDefaultGuestOS(host->GetDefaultFamily(8), 8).defaultGuest,
             edit->GetGuestOSInfo().key);
   ASSERT_TRUE(Drain());
   EXPECT_EQ(1u, limits.size());
}

TEST_F(ConfigTest, MemoryRepliesComeInArrivalOrderForTheCurrentGuest)
{
   Watch();
   cui::Host::GuestOSInfo xp = host->GetGuestOSInfo("winxphome", 8);
   cui::Host::GuestOSInfo dos = host->GetGuestOSInfo("dos", 8);
   edit->SetGuestOSInfo(xp);
   edit->SetGuestOSInfo(dos);
   ASSERT_TRUE(Drain());
   const Limits expected = Expected("dos");
   ASSERT_EQ(2u, limits.size());
   EXPECT_EQ(expected, limits[0]);
   EXPECT_EQ(expected, limits[1]);

   /* A reply for a guest the host has no record of emits nothing. */
   limits.clear();
   cui::Host::GuestOSInfo unknown = xp;
   unknown.key = "nosuch";
   edit->SetGuestOSInfo(unknown);
   ASSERT_TRUE(Drain());
   EXPECT_TRUE(limits.empty());
   edit->SetGuestOSInfo(xp);
   ASSERT_TRUE(Drain());
   ASSERT_EQ(1u, limits.size());
   EXPECT_EQ(Expected("winxphome"), limits[0]);

   /* A reply that arrives after the copy is gone reaches nobody. */
   edit->SetGuestOSInfo(xp);
   edit.reset();
   ASSERT_TRUE(Drain());
   EXPECT_EQ(1u, limits.size());
}

} // namespace
