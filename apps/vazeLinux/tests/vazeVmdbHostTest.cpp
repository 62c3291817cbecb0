/*
 * Host facts of the page glue over real connections: the console's own
 * host services, the stand-in host over TLS, and the fixture publisher for
 * what the real services cannot be made to be (a Windows host, a host of
 * interface version 5, a management server's connection, device lists
 * with class words the console does not know).
 */

#include <fcntl.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "authdStandin.h"
#include "hostFixture.h"
#include "prefSettings.h"
#include "ssl.h"
#include "standinHost.h"

namespace {

// Checks what the page glue reports about a host in two forms, one given the host's path and one
// answering for the current host. Most tests mount or publish a host, make it current with
// SetCurrentHost, call both forms and compare the results with a table. Published values are
// changed between calls, so the order of steps within a test matters: a later check works on what
// the earlier ones left behind. Failing cases also compare the warning gathered by a LogCapture.
// The class adds nothing to HostTest; it gives these tests their own name.
class HostFactsTest : public pagetest::HostTest {};

TEST_F(HostFactsTest, TheConsolesNodesNameTheCurrentAndLocalHostAndTheMode)
{
   // These two calls take no buffer size, so the buffer has to have room for a path of the full
   // VMDB_PATH_SIZE.
   char buf[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_AppGetCurrentHost(ctx, buf));
   EXPECT_STREQ(pagetest::kLocalHost, buf);
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_AppGetLocalHost(ctx, buf));
   EXPECT_STREQ(pagetest::kLocalHost, buf);
   // Starts false so that the first answer must be written by the call; the second call then finds
   // it true and has to write false.
   bool local = false;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppIsCurrentHostLocal(ctx, &local));
   EXPECT_TRUE(local);
   // Nothing in this test mounts a host at this path. A current host path that differs from the
   // local one is enough for the answer "not local".
   ASSERT_TRUE(SetCurrentHost("/host2/#2/"));
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppIsCurrentHostLocal(ctx, &local));
   EXPECT_FALSE(local);

   const struct Case {
      const char *word;
      VmdbResult result;
      int mode;
   } cases[] = {
      {"console", VMDB_S_OK, VAZEVMDB_MODE_CONSOLE},
      {"atelier", VMDB_S_OK, VAZEVMDB_MODE_ATELIER},
      {"kiosk", VMDB_E_FAIL, -1},
   };
   for (const Case &c : cases) {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, VAZEVMDB_MODE, c.word));
      // Starts at -1 for each word, so "kiosk" also shows that a refused word leaves the caller's
      // value alone.
      int mode = -1;
      LogCapture log;
      EXPECT_EQ(c.result, VAZEVmdb_AppGetMode(ctx, &mode)) << c.word;
      EXPECT_EQ(c.mode, mode) << c.word;
      // Compares two truths: the exact warning is there if and only if the call failed. For
      // "kiosk" the text is "VAZEVmdb_AppGetMode: unknown mode 'kiosk'"; for the two known words
      // it only has to differ from that text.
      EXPECT_EQ(c.result < 0, LogCapture::Warnings() ==
                                 "VAZEVmdb_AppGetMode: unknown mode '" + std::string(c.word) +
                                    "'\n")
         << c.word;
   }
}

/* What the page glue answers of a host, by both forms. */
struct Identity {
   int os = -1;
   // A start value that is neither of the two expected delimiters, so a call that writes nothing
   // shows up as a mismatch.
   char delim = '?';
   int product = -1;
   int version = -1;
};

// Asks by path, so it works for a host that is not the current one. A failed call is reported with
// the host's name but does not stop the others; its field keeps the start value and fails the
// caller's comparison too.
Identity
HostIdentity(VmdbCtx *ctx, const std::string &host)
{
   Identity id;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_HostGetOSType(ctx, host.c_str(), &id.os)) << host;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_HostGetDelimiter(ctx, host.c_str(), &id.delim)) << host;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_HostGetProduct(ctx, host.c_str(), &id.product)) << host;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_HostGetVersion(ctx, host.c_str(), &id.version)) << host;
   return id;
}

// Takes no host path: the answers are those of the current host, so the caller must have called
// SetCurrentHost first.
Identity
AppIdentity(VmdbCtx *ctx)
{
   Identity id;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppGetOSType(ctx, &id.os));
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppGetDelimiter(ctx, &id.delim));
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppGetProduct(ctx, &id.product));
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppGetHostVersion(ctx, &id.version));
   return id;
}

TEST_F(HostFactsTest, IdentityOfTheOwnTheStandInAndAWindowsHost)
{
   standintest::StandinHost standin;
   std::string password, error;
   // Fills in the password that Mount needs below, and comes before Start.
   ASSERT_TRUE(standin.PrepareDemo(&password, &error)) << error;
   ASSERT_TRUE(standin.Start());
   PrefSettings::Install();
   PrefSettings::Values()["authd.runDirectory"] = standin.Path("run");
   PrefSettings::Values()["authd.socketOwnerUid"] = std::to_string(getuid());
   ASSERT_TRUE(SSL_AddTrustedCAFile(standin.CaFile().c_str()));
   const std::string remote = Mount(standin.Address(), password);
   ASSERT_FALSE(remote.empty());
   const Identity server = {VAZEVMDB_OS_LINUX, '/', VAZEVMDB_PRODUCT_SERVER, 6};
   const Identity win = {VAZEVMDB_OS_WIN32, '\\', VAZEVMDB_PRODUCT_SERVER, 5};
   const struct Case {
      const char *name;
      std::function<std::string()> host;
      Identity id;
   } cases[] = {
      {"own", [&] { return std::string(pagetest::kLocalHost); }, server},
      {"stand-in", [&] { return remote; }, server},
      {"windows", [&] {
          DisconnectAll();   // the publisher's host has the stand-in's path
          return StartPublisher("win32Host.fixture", true);
       }, win},
   };
   // Overwritten in each pass, so after the loop it holds the path of the last row, the Windows
   // host, which is still mounted for the product words below.
   std::string windows;
   for (const Case &c : cases) {
      const std::string host = c.host();
      ASSERT_FALSE(host.empty()) << c.name;
      windows = host;
      ASSERT_TRUE(SetCurrentHost(host));
      // The same expectations are applied to both forms, which is why the host had to be made
      // current just before.
      for (const Identity &id : {HostIdentity(ctx, host), AppIdentity(ctx)}) {
         EXPECT_EQ(c.id.os, id.os) << c.name;
         EXPECT_EQ(c.id.delim, id.delim) << c.name;
         EXPECT_EQ(c.id.product, id.product) << c.name;
         EXPECT_EQ(c.id.version, id.version) << c.name;
      }
   }

   /* The product words of the table. */
   const struct Product {
      // An empty word and an unheard-of one both give VAZEVMDB_PRODUCT_UNKNOWN with VMDB_S_OK: an
      // unknown product is an answer, not an error.
      const char *word;
      int product;
   } products[] = {
      {"atelier", VAZEVMDB_PRODUCT_ATELIER},
      {"tamric-server", VAZEVMDB_PRODUCT_SERVER},
      {"dunmore-server", VAZEVMDB_PRODUCT_DUNMORE},
      {"", VAZEVMDB_PRODUCT_UNKNOWN},
      {"unheard-of", VAZEVMDB_PRODUCT_UNKNOWN},
   };
   for (const Product &p : products) {
      ASSERT_TRUE(Publish(windows + "setup/product/type", p.word));
      int product = -1;
      EXPECT_EQ(VMDB_S_OK, VAZEVmdb_HostGetProduct(ctx, windows.c_str(), &product));
      EXPECT_EQ(p.product, product) << p.word;
   }

   /* A host that is not mounted: the database's error and the warning. */
   LogCapture log;
   int os = -1;
   EXPECT_GT(0, VAZEVmdb_HostGetOSType(ctx, "/host9/", &os));
   // Only the function's name is looked for, since the text after it comes from the database's
   // error.
   EXPECT_NE(std::string::npos, LogCapture::Warnings().find("VAZEVmdb_HostGetOSType: "));
}

TEST_F(HostFactsTest, CapabilitiesAndNamedNetworksNeedTheManagementConnection)
{
   const std::string host = StartPublisher("win32Host.fixture", true);
   ASSERT_FALSE(host.empty());
   ASSERT_TRUE(SetCurrentHost(host));
   typedef VmdbResult (*HostCap)(VmdbCtx *, const char *, bool *);
   typedef VmdbResult (*AppCap)(VmdbCtx *, bool *);
   const struct Case {
      // The node below "remoteCaps/" that both functions of the row must read. Node and function
      // names do not always match: "editVMStartupShutdown", for example, is what the
      // EditVmStartStop pair reports.
      const char *node;
      HostCap hostForm;
      AppCap appForm;
   } cases[] = {
      {"snapshot", VAZEVmdb_HostCapSnapshot, VAZEVmdb_AppCapSnapshot},
      {"remoteCDROM", VAZEVmdb_HostCapRemoteCDROM, VAZEVmdb_AppCapRemoteCDROM},
      {"editVMPrivateAccess", VAZEVmdb_HostCapEditVmAccess, VAZEVmdb_AppCapEditVmAccess},
      {"editVMRunAsUser", VAZEVmdb_HostCapEditVmRunAsUser, VAZEVmdb_AppCapEditVmRunAsUser},
      {"editVMStartupShutdown", VAZEVmdb_HostCapEditVmStartStop,
       VAZEVmdb_AppCapEditVmStartStop},
      {"preAtelier4Disks", VAZEVmdb_HostCapPreAtelier4Disks, VAZEVmdb_AppCapPreAtelier4Disks},
   };
   for (const Case &c : cases) {
      for (const char *value : {"1", "0"}) {
         ASSERT_TRUE(Publish(host + "remoteCaps/" + c.node, value));
         // Both start as the opposite of the expected answer: for "1" they start false and must
         // become true, for "0" the other way round.
         bool byHost = value[0] == '0', byApp = byHost;
         EXPECT_EQ(VMDB_S_OK, c.hostForm(ctx, host.c_str(), &byHost)) << c.node;
         EXPECT_EQ(VMDB_S_OK, c.appForm(ctx, &byApp)) << c.node;
         EXPECT_EQ(value[0] == '1', byHost) << c.node << " " << value;
         EXPECT_EQ(value[0] == '1', byApp) << c.node << " " << value;
      }
   }

   const struct Network {
      // The capability needs both nodes at "1": a host that has network names but no management
      // connection (1, 0) is refused, and so is the reverse (0, 1).
      const char *networkName;
      const char *managed;
      bool expected;
   } networks[] = {
      {"1", "0", false},
      {"1", "1", true},
      {"0", "1", false},
   };
   for (const Network &n : networks) {
      ASSERT_TRUE(Publish(host + "remoteCaps/networkName", n.networkName));
      ASSERT_TRUE(Publish(host + "users/zprconnected", n.managed));
      bool byHost = !n.expected, byApp = !n.expected;
      EXPECT_EQ(VMDB_S_OK, VAZEVmdb_HostCapNetworkNames(ctx, host.c_str(), &byHost));
      EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppCapNetworkNames(ctx, &byApp));
      EXPECT_EQ(n.expected, byHost) << n.networkName << n.managed;
      EXPECT_EQ(n.expected, byApp) << n.networkName << n.managed;
   }

   /* The console's own host has no management connection node. */
   LogCapture log;
   bool cap = true;
   EXPECT_GT(0, VAZEVmdb_HostCapNetworkNames(ctx, pagetest::kLocalHost, &cap));
   // rfind with position 0 matches only at the start of the text, so this checks that the warnings
   // begin with the function's name.
   EXPECT_EQ(0u, LogCapture::Warnings().rfind("VAZEVmdb_HostCapNetworkNames: ", 0))
      << LogCapture::Warnings();
}

TEST_F(HostFactsTest, MemoryLimitsAndTheDefaultsOfAGuest)
{
   /* The console's own host: its limits as it published them. */
   const std::string limits = std::string(pagetest::kLocalHost) + "cfgLimits/";
   // The limits start at 0, so the two values of -1 expected below must have been written by the
   // call.
   int32_t min = 0, max = 0, def = 0, hostLimit = 0, vmLimit = 0, hostMb = 0;
   ASSERT_EQ(VMDB_S_OK,
             VAZEVmdb_GetHostMemoryLimits(ctx, &min, &max, &def, &hostLimit, &vmLimit));
   EXPECT_EQ(16, min);
   // The maximum and default are compared with the database because they depend on the computer
   // running the test; as Get returns text, the numbers are converted for the comparison.
   EXPECT_EQ(Get(limits + "allVMMemoryLimit/maxMb"), std::to_string(max));
   EXPECT_EQ(Get(limits + "allVMMemoryLimit/defaultMb"), std::to_string(def));
   EXPECT_EQ(-1, hostLimit);
   EXPECT_EQ(-1, vmLimit);
   // Also asks the current host, so it has to come before SetCurrentHost moves on to the Windows
   // host.
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_GetHostMemory(ctx, &hostMb));
   EXPECT_EQ(Get(std::string(pagetest::kLocalHost) + "info/memory/sizeMb"),
             std::to_string(hostMb));
   EXPECT_GT(hostMb, 0);

   const std::string host = StartPublisher("win32Host.fixture", true);
   ASSERT_FALSE(host.empty());
   ASSERT_TRUE(SetCurrentHost(host));
   int32_t all = 0;
   // Only one of the five outputs is wanted; the call accepts null for the others and still
   // returns VMDB_S_OK.
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_GetGeneralMemoryDefaults(ctx, nullptr, &all, nullptr, nullptr,
                                                           nullptr));
   EXPECT_EQ(1000, all) << "the host's setting";

   const struct Case {
      // The maximum is the general setting of 1000 less 100, but not below the guest's minimum.
      // For "other" that is 900, above 128, and stays; for "winxppro" 900 is raised to 950. The
      // default of 960 is not lowered to fit that maximum.
      const char *key;
      VmdbResult result;
      int32_t min, max, def;
   } cases[] = {
      {"winxppro", VMDB_S_OK, 950, 950, 960},    // 1000 - 100 is below the minimum
      {"WinXPPro", VMDB_S_OK, 950, 950, 960},    // the key without regard to case
      {"other", VMDB_S_OK, 128, 900, 256},
      {"beos", VMDB_S_FALSE, -1, -1, -1},        // not in the table
   };
   for (const Case &c : cases) {
      int32_t gmin = -1, gmax = -1, gdef = -1;
      LogCapture log;
      EXPECT_EQ(c.result, VAZEVmdb_GetGOSMemoryDefaults(ctx, c.key, &gmin, &gmax, &gdef))
         << c.key;
      EXPECT_EQ(c.min, gmin) << c.key;
      EXPECT_EQ(c.max, gmax) << c.key;
      EXPECT_EQ(c.def, gdef) << c.key;
      // Tests for "not VMDB_S_OK" rather than "negative" so that the VMDB_S_FALSE of a key missing
      // from the table must come with a warning as well.
      EXPECT_EQ(c.result != VMDB_S_OK,
                LogCapture::Warnings().rfind("VAZEVmdb_GetGOSMemoryDefaults: ", 0) == 0)
         << c.key;
   }

   /* Without a setting of its own the host's default counts. */
   ASSERT_TRUE(Publish(host + "settingsState/val/allVMMemoryLimit", "useDefault"));
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_GetGeneralMemoryDefaults(ctx, nullptr, &all, nullptr, nullptr,
                                                           nullptr));
   // The variable still held 1000 from the first call, so 1500 shows that the switch to
   // "useDefault" took effect.
   EXPECT_EQ(1500, all);
}

TEST_F(HostFactsTest, TheBusOfAHostDiskComesFromTheDeviceListBeforeItsName)
{
   const std::string linuxHost = StartPublisher("unknownDevClass.fixture", true);
   ASSERT_FALSE(linuxHost.empty());
   const struct Case {
      std::string host;
      // Without a usable list entry the name decides: "hd" gives IDE and "sd" gives SCSI.
      // "/dev/xvda" matches neither, so the call fails and leaves the bus at -1.
      const char *device;
      VmdbResult result;
      int bus;
   } cases[] = {
      {linuxHost, "/dev/sdc", VMDB_S_OK, VAZEVMDB_BUS_IDE},     // the list, against the name
      {linuxHost, "/dev/hdd", VMDB_S_OK, VAZEVMDB_BUS_SCSI},
      {linuxHost, "/dev/sdb", VMDB_S_OK, VAZEVMDB_BUS_SCSI},    // unknown class: by its name
      {linuxHost, "/dev/hdb", VMDB_S_OK, VAZEVMDB_BUS_IDE},     // not listed: by its name
      {linuxHost, "/dev/xvda", VMDB_E_MESSAGE, -1},
      {pagetest::kLocalHost, "/dev/hdb", VMDB_S_OK, VAZEVMDB_BUS_IDE},
      {pagetest::kLocalHost, "/dev/sdz", VMDB_S_OK, VAZEVMDB_BUS_SCSI},
   };
   for (const Case &c : cases) {
      int bus = -1;
      LogCapture log;
      EXPECT_EQ(c.result, VAZEVmdb_HostGetDiskType(ctx, c.host.c_str(), c.device, &bus))
         << c.host << c.device;
      EXPECT_EQ(c.bus, bus) << c.host << c.device;
      if (c.result < 0) {
         EXPECT_EQ("VAZEVmdb_HostGetDiskType: unable to determine bus type for host device '" +
                      std::string(c.device) + "'\n",
                   LogCapture::Warnings());
      }
   }
}

TEST_F(HostFactsTest, AWindowsHostKnowsItsDisksOnlyFromItsDeviceList)
{
   const std::string windows = StartPublisher("win32Host.fixture", true);
   ASSERT_FALSE(windows.empty());
   ASSERT_TRUE(SetCurrentHost(windows));
   int bus = -1;
   EXPECT_EQ(VMDB_S_OK, VAZEVmdb_AppGetDiskType(ctx, "PhysicalDrive1", &bus));
   EXPECT_EQ(VAZEVMDB_BUS_SCSI, bus);
   // The call before left the SCSI bus here; it is reset so that the check below can tell that the
   // failing call writes nothing.
   bus = -1;
   LogCapture log;
   // The same name gives IDE on the Linux hosts of the test above; on a Windows host the name rule
   // does not apply and a disk outside the list is an error. The warning carries the name of the
   // HostGetDiskType form although the App form was called.
   EXPECT_EQ(VMDB_E_MESSAGE, VAZEVmdb_AppGetDiskType(ctx, "/dev/hdb", &bus));
   EXPECT_EQ(-1, bus);
   EXPECT_EQ("VAZEVmdb_HostGetDiskType: unable to determine bus type for host device "
             "'/dev/hdb'\n",
             LogCapture::Warnings());
}

TEST_F(HostFactsTest, TheDefaultFolderForMachinesInConsoleAndDesktopMode)
{
   char buf[VMDB_PATH_SIZE];
   /* Console mode: the current host's setting; "/" when a Linux host has
    * none, nothing on Windows. */
   const std::string windows = StartPublisher("win32Host.fixture", true);
   ASSERT_FALSE(windows.empty());
   const struct Host {
      std::string host;
      const char *setting;
      const char *expected;
   } hosts[] = {
      {pagetest::kLocalHost, "", "/"},
      {windows, "", ""},
      {windows, "D:\\vms", "D:\\vms"},
   };
   for (const Host &h : hosts) {
      if (h.host == windows) {
         // Only the publisher's host can be given a setting here. For the local host the empty
         // setting is a precondition that is checked instead.
         ASSERT_TRUE(Publish(windows + "settingsState/val/defaultVMPath", h.setting));
      } else {
         ASSERT_EQ("", Get(h.host + "settingsState/val/defaultVMPath"));
      }
      ASSERT_TRUE(SetCurrentHost(h.host));
      ASSERT_EQ(VMDB_S_OK, VAZEVmdb_GetDefaultVMPath(ctx, buf, sizeof buf)) << h.host;
      EXPECT_STREQ(h.expected, buf) << h.host << " " << h.setting;
   }

   /* Desktop mode: the user's preference, its default or its path. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, VAZEVMDB_MODE, "atelier"));
   const std::string pref = "val/vaze/defaultVMPath";
   /* The default is the host services' own choice for the user. */
   ASSERT_NE("", PostStateRequest("/user/prefState/",
                                  {{pref, "default"}, {pref + "/default", "/home/alice/vms"}}));
   // The posted request has to be worked off before the preference is read, or the old value could
   // still be there.
   ASSERT_TRUE(WaitStatesIdle());
   ASSERT_LE(0, VAZEVmdb_GetDefaultVMPath(ctx, buf, sizeof buf));   // 1: a schema default
   // Compared with the value in the database, not with the posted "/home/alice/vms", because the
   // host services put in their own choice. The check for a non-empty path keeps two empty strings
   // from passing as equal.
   EXPECT_EQ(Get("/user/prefState/" + pref + "/default"), buf);
   EXPECT_STRNE("", buf);
   ASSERT_NE("", PostStateRequest("/user/prefState/",
                                  {{pref, "path"}, {pref + "/path", "/srv/vms"}}));
   ASSERT_TRUE(WaitStatesIdle());
   ASSERT_EQ(VMDB_S_OK, VAZEVmdb_GetDefaultVMPath(ctx, buf, sizeof buf));
   EXPECT_STREQ("/srv/vms", buf);
}

} // namespace
