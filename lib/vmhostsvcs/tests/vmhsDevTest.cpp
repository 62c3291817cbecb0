/*
 * The host's devices in the tree: the "dev/#" array filled at start from a
 * fixture host, the hot-plug slots adding and removing elements, and the
 * resolution of machines' "auto detect" backings against the array.
 */

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostDeviceFixture.h"
#include "hostDeviceInfoInt.h"
#include "runtimeHooks.h"
#include "vmhsDev.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;

// Preferences by name, as seen by the two hooks below. A name that is absent yields the caller's
// default.
std::map<std::string, std::string> gPrefs;

// Returns a heap copy, so a later change to gPrefs does not touch a string already handed out.
// With no entry and a NULL default the result is NULL.
char *
PrefString(const char *defaultValue, const char *name)
{
   auto it = gPrefs.find(name);
   const char *v = it != gPrefs.end() ? it->second.c_str() : defaultValue;
   return v != NULL ? strdup(v) : NULL;
}

// Only the exact text "TRUE" counts as true; an entry with other text is false even when the
// default is true.
bool
PrefBool(bool defaultValue, const char *name)
{
   auto it = gPrefs.find(name);
   return it != gPrefs.end() ? it->second == "TRUE" : defaultValue;
}

// Serves preferences from gPrefs and devices from a fixture root. The host is not started in
// SetUp, so that a test can first put its devices and preferences in place.
class DevTest : public vmhstest::HomeTest {
protected:
   hostdevfixture::Root root;
   Host host;

   void SetUp() override
   {
      HomeTest::SetUp();
      RuntimeHooks hooks = {};
      hooks.prefGetString = PrefString;
      hooks.prefGetBool = PrefBool;
      RuntimeHooks_Install(&hooks);
   }
   void TearDown() override
   {
      // The host stops while the preference hooks are still installed; they and the map behind
      // them go afterwards.
      host.Stop();
      RuntimeHooks_Reset();
      gPrefs.clear();
      HomeTest::TearDown();
   }

   /* "class subclass name path" per element of the host's array. */
   std::vector<std::string> Devices() { return Devices(host); }
   // Takes the host as a parameter so that a test can also list the array of a host other than the
   // fixture's own.
   static std::vector<std::string> Devices(Host &host)
   {
      std::vector<std::string> out;
      for (const std::string &e : vmhstest::Elements(host.ctx, host.Root() + "dev")) {
         std::string cls = Get(host.ctx, VmhsDevJoin(e, "class"));
         std::string sub = "-";
         // Only these two classes are asked for a subclass; the others show "-", as in "floppy -
         // /dev/fd0 /dev/fd0".
         if (cls == "ideDev" || cls == "scsiDev") {
            sub = Get(host.ctx, VmhsDevJoin(e, "class/" + cls + "/subclass"));
         }
         out.push_back(cls + " " + sub + " " + Get(host.ctx, VmhsDevJoin(e, "name")) + " " +
                       Get(host.ctx, VmhsDevJoin(e, "path")));
      }
      return out;
   }

   // Read from the running instance, so it can be used only after host.Start() has succeeded.
   HostDeviceInfoCallbacks *Listener() { return host.hs->hostDevCallbacks; }

   /* One notice, as the discovery layer hands it over. */
   void Notify(HostDeviceInfoFn slot, const char *name, bool scsi = false,
               const char *longName = NULL)
   {
      HostDeviceInfo *entry = HostDeviceInfo_NewEntry(name, NULL);
      entry->isSCSI = scsi;
      entry->longName = longName != NULL ? strdup(longName) : NULL;
      // The slot is called directly on the test's thread, which lets the tests read the array
      // right after a notice without running the poll loop.
      slot(Listener()->clientData, entry);
   }
};

TEST_F(DevTest, StartPublishesEveryKindInOrder)
{
   // The fixture is filled in a different order from the expected list: /dev/sr0 is put first but
   // published after /dev/hdc. The order under test comes from discovery, kind by kind.
   root.Put("/dev/sr0", "b 11 0 0");
   root.Put("/proc/ide/hdc/media", "cdrom\n");
   root.Put("/dev/hdc", "b 22 0 0");
   root.Put("/dev/fd0", "b 2 0 4");
   root.Put("/dev/dsp", "c 14 3 0");
   root.Put("/dev/ttyS0", "c 4 64 4");
   root.Put("/dev/sda", "b 8 0 100");
   root.Put("/dev/sg0", "c 21 0 0");
   std::vector<std::string> expected = {
      "ideDev cdrom /dev/hdc /dev/hdc", "scsiDev cdrom /dev/sr0 /dev/sr0",
      "floppy - /dev/fd0 /dev/fd0",     "audio - /dev/dsp /dev/dsp",
      "serial - /dev/ttyS0 /dev/ttyS0", "scsiDev disk /dev/sda /dev/sda",
   };
   // With scsi.skipProbing set, only the generic SCSI device disappears; the SCSI CD-ROM drive and
   // the disk are still published.
   for (bool skip : {false, true}) {
      SCOPED_TRACE(skip ? "scsi.skipProbing" : "probing");
      gPrefs["scsi.skipProbing"] = skip ? "TRUE" : "FALSE";
      // A new host for each round, because the array is filled at start and the preference has to
      // be in place by then.
      Host fresh;
      ASSERT_EQ(VMDB_S_OK, fresh.Start(VMHS_SINGLE_USER));
      std::vector<std::string> want = expected;
      if (!skip) {
         want.push_back("scsiDev generic /dev/sg0 /dev/sg0");
      }
      EXPECT_EQ(Devices(fresh), want);
      // The network state is published with them.
      EXPECT_EQ("0", Get(fresh.ctx, fresh.Root() + "info/nic/nicHardwareCount"));
   }
}

TEST_F(DevTest, HotPlugNoticesAddAndRemoveOneElementEach)
{
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   ASSERT_NE(Listener(), nullptr);
   EXPECT_TRUE(Devices().empty());
   HostDeviceInfoCallbacks *cb = Listener();

   // The slots do not look for duplicates: three notices for one name give three elements, two of
   // class scsiDev with an ideDev between them.
   Notify(cb->cdromAdded, "/dev/sr0", true);
   Notify(cb->cdromAdded, "/dev/sr0", false);
   Notify(cb->cdromAdded, "/dev/sr0", true);
   Notify(cb->serialAdded, "/dev/ttyS1");
   Notify(cb->genericSCSIAdded, "/dev/sg0", true);
   Notify(cb->genericSCSIAdded, "/dev/sg1", true, "Tamric Tape");
   std::vector<std::string> all = {
      "scsiDev cdrom /dev/sr0 /dev/sr0", "ideDev cdrom /dev/sr0 /dev/sr0",
      "scsiDev cdrom /dev/sr0 /dev/sr0", "serial - /dev/ttyS1 /dev/ttyS1",
      "scsiDev generic /dev/sg0 /dev/sg0", "scsiDev generic /dev/sg1 /dev/sg1"};
   ASSERT_EQ(Devices(), all);
   std::vector<std::string> elems = vmhstest::Elements(host.ctx, host.Root() + "dev");
   const char *longName = "class/scsiDev/subclass/generic/longName";
   // The notice for /dev/sg0 carried no long name, so that node reads as empty, while /dev/sg1
   // keeps the one it was given.
   EXPECT_EQ("", Get(host.ctx, VmhsDevJoin(elems[4], longName)));
   EXPECT_EQ("Tamric Tape", Get(host.ctx, VmhsDevJoin(elems[5], longName)));

   // An unknown device changes nothing.
   Notify(cb->cdromRemoved, "/dev/sr7", true);
   // The name is in the array, but as a CD-ROM drive: a removal has to match the class as well as
   // the name.
   Notify(cb->floppyRemoved, "/dev/sr0");
   EXPECT_EQ(Devices(), all);

   // Only the first element of the notice's class goes.
   Notify(cb->cdromRemoved, "/dev/sr0", true);
   all.erase(all.begin());
   EXPECT_EQ(Devices(), all);
   Notify(cb->serialRemoved, "/dev/ttyS1");
   // After the first removal the list is ideDev sr0, scsiDev sr0, serial, sg0, sg1, which puts the
   // serial port at index 2.
   all.erase(all.begin() + 2);
   EXPECT_EQ(Devices(), all);
}

TEST_F(DevTest, HALNoticesReachTheArray)
{
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   HALDeviceAdded(HOSTDEVICEINFO_CDROM, "/dev/sr3", "/org/hal/cd3", true);
   // The same HAL identifier announced twice gives one element. Since the slots themselves add one
   // per call, the repeat is dropped before it reaches them.
   HALDeviceAdded(HOSTDEVICEINFO_CDROM, "/dev/sr3", "/org/hal/cd3", true);
   HALDeviceAdded(HOSTDEVICEINFO_FLOPPY, "/dev/fd1", "/org/hal/fd1", false);
   EXPECT_EQ(Devices(), (std::vector<std::string>{"scsiDev cdrom /dev/sr3 /dev/sr3",
                                                  "floppy - /dev/fd1 /dev/fd1"}));
   HALDeviceRemoved("/org/hal/nothing");
   // A removal carries only the HAL identifier, so the class and name of the element to remove
   // come from what was recorded when the device was added.
   HALDeviceRemoved("/org/hal/cd3");
   EXPECT_EQ(Devices(), (std::vector<std::string>{"floppy - /dev/fd1 /dev/fd1"}));
   HALDeviceRemoved("/org/hal/fd1");
   EXPECT_TRUE(Devices().empty());
}

TEST_F(DevTest, AutodetectBackingsGetAPreferenceOrAFreeHostDevice)
{
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   HostDeviceInfoCallbacks *cb = Listener();
   Notify(cb->cdromAdded, "/dev/sr0", true);
   Notify(cb->cdromAdded, "/dev/sr1", true);
   Notify(cb->floppyAdded, "/dev/fd0");

   // A machine device: key, class, backing ("device" or another), and
   // "auto" or the explicit host device; "!" marks it not present.
   struct Dev {
      const char *key, *cls, *hostif, *hostdev;
   };
   // Free drives are handed out from the end of the list: with sr0 and sr1, the first device gets
   // sr1, the second sr0 and a third nothing. A drive named explicitly by a present device is
   // withheld, whatever the case of its letters, and so is one already given through a preference.
   // A sound preference, by contrast, goes to every card.
   struct Case {
      const char *what;
      std::map<std::string, std::string> prefs;
      std::vector<Dev> devs;
      std::vector<std::string> resolved;   // per device, "" when left alone
   } cases[] = {
      {"one drive takes the last listed", {}, {{"c0", "ideDev", "device", "auto"}},
       {"/dev/sr1"}},
      {"an explicit drive is not offered",
       {},
       {{"c0", "scsiDev", "device", "/DEV/SR1"}, {"c1", "ideDev", "device", "auto"}},
       {"", "/dev/sr0"}},
      {"a preference for the first index only",
       {{"defaultDevice.cdrom0", "/dev/sr1"}},
       {{"c0", "ideDev", "device", "auto"}, {"c1", "ideDev", "device", "auto"}},
       {"/dev/sr1", "/dev/sr0"}},
      {"one sound preference serves every card",
       {{"defaultDevice.sound", "/dev/dsp9"}},
       {{"s0", "audio", "es1371", "auto"}, {"s1", "audio", "sb16", "auto"}},
       {"/dev/dsp9", "/dev/dsp9"}},
      {"absent and image-backed devices take no part",
       {},
       {{"c0", "ideDev", "!device", "/dev/sr1"}, {"c1", "ideDev", "image", "auto"},
        {"c2", "ideDev", "device", "auto"}},
       {"", "", "/dev/sr1"}},
      {"more devices than drives",
       {},
       {{"c0", "ideDev", "device", "auto"}, {"c1", "scsiDev", "device", "auto"},
        {"c2", "ideDev", "device", "auto"}, {"f0", "floppy", "device", "auto"}},
       {"/dev/sr1", "/dev/sr0", "", "/dev/fd0"}},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Replaced while the host is running, so the preferences must be looked up at each
      // resolution and not just once at start.
      gPrefs = c.prefs;
      // Each case gets a machine of its own, "/vm/#t0/", "/vm/#t1/" and so on, so results of an
      // earlier case cannot show up in a later one.
      std::string vm = "/vm/#t" + std::to_string(n++) + "/";
      for (size_t i = 0; i < c.devs.size(); i++) {
         const Dev &d = c.devs[i];
         std::string e = vm + "ruk/cfgState/val/dev/#" + std::to_string(i + 1) + "/";
         std::string cls = d.cls;
         bool present = d.hostif[0] != '!';
         // The mark is stripped before the value is stored: "!device" becomes the backing "device"
         // with "present" set to 0.
         std::string hostif = present ? d.hostif : d.hostif + 1;
         ASSERT_GE(Vmdb_Set(host.ctx, (e + "key").c_str(), d.key), 0);
         ASSERT_GE(Vmdb_Set(host.ctx, (e + "present").c_str(), present ? "1" : "0"), 0);
         ASSERT_GE(Vmdb_Set(host.ctx, (e + "class").c_str(), d.cls), 0);
         std::string backing;
         if (cls == "audio") {
            // For sound cards the third column names the emulation, and the backing lies under
            // that node instead of under "hostif/device".
            ASSERT_GE(Vmdb_Set(host.ctx, (e + "class/audio/emulation").c_str(), d.hostif), 0);
            backing = e + "class/audio/emulation/" + hostif + "/";
         } else {
            std::string node = e + "class/" + cls + "/";
            // Floppy drives have no subclass level, so their "hostif" node sits directly below the
            // class.
            if (cls != "floppy") {
               ASSERT_GE(Vmdb_Set(host.ctx, (node + "subclass").c_str(), "cdrom"), 0);
               node += "subclass/cdrom/";
            }
            ASSERT_GE(Vmdb_Set(host.ctx, (node + "hostif").c_str(), hostif.c_str()), 0);
            backing = node + "hostif/device/";
            if (hostif != "device") {
               // An image-backed device has no host device node to fill; the "auto" in its table
               // row is never written.
               continue;
            }
         }
         bool autodetect = strcmp(d.hostdev, "auto") == 0;
         ASSERT_GE(Vmdb_SetBool(host.ctx, (backing + "autodetect").c_str(), autodetect), 0);
         if (!autodetect) {
            ASSERT_GE(Vmdb_Set(host.ctx, (backing + "hostdev").c_str(), d.hostdev), 0);
         }
      }
      ASSERT_EQ(VMDB_S_OK,
                VMHSVMResolveAutodetectDeviceBackings(host.ctx, host.Root().c_str(), vm.c_str()));
      std::vector<std::string> got;
      for (const Dev &d : c.devs) {
         // Results are stored by the device's key and not by its position in the array: device
         // "c0" is found under "#_c0".
         std::string v = Get(host.ctx, vm + "ruk/autodetect/#_" + d.key + "/hostdev");
         // This tests whether the value begins with "<". Such a value counts as left alone, just
         // like an empty one.
         got.push_back(v.rfind("<", 0) == 0 ? "" : v);
      }
      EXPECT_EQ(got, c.resolved);
   }
}

} // namespace
