/*
 * The host object and the host manager over real connections: the fixture
 * publisher for hosts the real services cannot be made to be (a Windows
 * host, an older product line, an unknown operating system, zero or two
 * hosts on one connection), the stand-in host over TLS for the manager's
 * sharing, and the console's own host services for the host settings.
 */

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authdStandin.h"
#include "cnx.h"
#include "cmdRecorder.h"
#include "cuiHarness.h"
#include "cui/host.h"
#include "cui/hostMgr.h"
#include "cui/hostSettings.h"
#include "prefSettings.h"
#include "preference.h"
#include "ssl.h"
#include "standinControl.h"
#include "standinHost.h"
#include "vmdbLayout/cnx.h"
#include "../../../../lib/vmhostsvcs/vmhsHostCmds.h"

#include "remoteHostFixture.h"

namespace {

using remotehost::HostTest;
using remotehost::Outcome;
using remotehost::PublisherHostTest;
using remotehost::StandinHostMgrTest;

/* Without the local authentication service the local connect ends at the
 * error slot, naming the program it looked for. */
TEST_F(HostTest, ConnectLocalWithoutTheLocalServiceEndsAtTheErrorSlot)
{
   const std::string missing = home / "no-such-authd";
   Cnx_SetAuthdPath(missing.c_str());
   std::shared_ptr<void> forget(nullptr, [](void *) { Cnx_SetAuthdPath(nullptr); });
   Outcome out;
   mgr.ConnectLocal(out.Done(), out.Error());
   ASSERT_TRUE(RunUntil([&] { return out.Heard(); }));
   Drain();
   EXPECT_EQ(0, out.done);
   EXPECT_EQ(1, out.errors);
   EXPECT_NE(std::string::npos, out.text.find("does not exist or is not executable")) << out.text;
}


TEST_F(PublisherHostTest, IdentityProductAndCapabilitiesFollowTheHost)
{
   cui::Host *host = Open("linuxHost.fixture");
   ASSERT_NE(nullptr, host);
   EXPECT_EQ(cui::Host::OSTYPE_LINUX, host->GetOSType());
   EXPECT_EQ("Tamric Server", host->GetProductName());
   EXPECT_EQ("2.0.1 build-77", host->GetProductVersion(true));
   EXPECT_EQ("2.0.1", host->GetProductVersion(false));
   EXPECT_EQ("Linux 6.1", host->GetOSVersionString());
   EXPECT_EQ("host1", host->GetHostname());
   EXPECT_EQ(6u, host->GetUIVersion());
   EXPECT_FALSE(host->IsLegacyHost());
   EXPECT_TRUE(host->GetBuiltinFamilies().empty());
   EXPECT_TRUE(host->CanCreateVM());
   EXPECT_TRUE(host->CanSnapshot());
   EXPECT_FALSE(host->CanDeleteVM());
   EXPECT_FALSE(host->CanEditSettings());

   const struct {
      const char *text;
      cui::Host::ProductType type;
   } products[] = {
      {"tamric-server", cui::Host::PRODUCT_SERVER},
      {"calder-server", cui::Host::PRODUCT_SERVER},
      {"dunmore-server", cui::Host::PRODUCT_DUNMORE},
      {"marlo", cui::Host::PRODUCT_MARLO},
      {"atelier", cui::Host::PRODUCT_ATELIER},
      {"Atelier", cui::Host::PRODUCT_ATELIER},
      {"unheard-of", cui::Host::PRODUCT_ATELIER},
   };
   for (const auto &p : products) {
      ASSERT_TRUE(Publish(host, "setup/product/type", p.text));
      EXPECT_EQ(p.type, host->GetProductType()) << p.text;
   }

   const struct {
      const char *uiVersion;
      bool sixAsFive;
      int hw, rev;
   } versions[] = {
      {"6", false, 8, 4}, {"6", true, 7, 3}, {"5", false, 7, 3}, {"4", false, 8, 4},
      {"7", true, 8, 4},
   };
   for (const auto &v : versions) {
      ASSERT_TRUE(Publish(host, "setup/product/uiVersion", v.uiVersion));
      int hw = 0, rev = 0;
      host->GetMaxHWVersion(&hw, &rev, v.sixAsFive);
      EXPECT_EQ(v.hw, hw) << v.uiVersion << " " << v.sixAsFive;
      EXPECT_EQ(v.rev, rev) << v.uiVersion << " " << v.sixAsFive;
   }
   host->GetMaxHWVersion(nullptr, nullptr, false);   // null outputs are skipped
   mgr.ReleaseHost(host);
}

std::vector<std::string>
Keys(const std::vector<cui::Host::GuestOSInfo> &guests)
{
   std::vector<std::string> out;
   for (const auto &g : guests) {
      out.push_back(g.key);
   }
   return out;
}

std::string
ErrorOf(const std::function<void()> &call)
{
   try {
      call();
   } catch (const cui::Error &e) {
      return e.what();
   }
   return "<no error>";
}

TEST_F(PublisherHostTest, TheFlatGuestTableOfAnOlderHost)
{
   cui::Host *host = Open("legacyGuests.fixture");
   ASSERT_NE(nullptr, host);
   /* Keys compare without case and the first match wins; names exactly. */
   cui::Host::GuestOSInfo xp = host->GetGuestOSInfo("WINXPPRO", 4);
   EXPECT_EQ("winXPPro", xp.key);
   EXPECT_EQ("windows", xp.family);
   EXPECT_EQ(96, xp.memMinMb);
   EXPECT_FALSE(xp.defaultAudio);
   EXPECT_FALSE(xp.is64Bit);
   EXPECT_EQ(host->GetVmdbPath() + "cfgLimits/guest/#1/", xp.path);
   EXPECT_EQ("rhel4", host->GetGuestOSInfoByName("Red Hat Enterprise Linux 4", 8).key);
   EXPECT_EQ("No info found for guest Operating System name: 'red hat linux'",
             ErrorOf([&] { host->GetGuestOSInfoByName("red hat linux", 8); }));
   EXPECT_EQ("No info found for guest Operating System key: 'Foo'",
             ErrorOf([&] { host->GetGuestOSInfo("Foo", 8); }));

   EXPECT_EQ((std::vector<std::string>{"winXPPro", "redhat", "beos", "rhel4", "winxppro"}),
             Keys(host->GetAllGuestOSes(false, 8)));
   EXPECT_EQ((std::vector<std::string>{"redhat", "rhel4"}),
             Keys(host->GetGuestOSList("linux", false, 8)));
   EXPECT_EQ((std::vector<std::string>{"rhel4"}), Keys(host->GetGuestOSList("linux", true, 8)));
   EXPECT_TRUE(host->GetGuestOSList("Linux", false, 8).empty());

   /* Listed where the first supported guest is; an unknown family under
    * its bare key, without joining the built-in table. */
   std::vector<std::string> families;
   for (const auto &f : host->GetGuestFamilies(8)) {
      families.push_back(f.key + "=" + f.displayName);
   }
   EXPECT_EQ((std::vector<std::string>{"windows=Microsoft Windows", "beos=beos", "linux=Linux",
                                       "other=Other"}),
             families);
   EXPECT_EQ("No info found for guest family: beos",
             ErrorOf([&] { host->GetGuestFamilyInfo("beos", 8); }));
   EXPECT_EQ(5u, host->GetBuiltinFamilies().size());
   EXPECT_EQ("redhat", host->GetDefaultGuestOS("linux", 8).defaultGuest);
   EXPECT_EQ("solaris", host->GetGuestFamilyInfoByName("Sun Solaris", 8).key);
   EXPECT_EQ("windows", host->GetDefaultFamily(8));
   mgr.ReleaseHost(host);
}

TEST_F(PublisherHostTest, AnOlderWindowsHostHasTheBuiltInFamilies)
{
   cui::Host *host = Open("win32Host.fixture");
   ASSERT_NE(nullptr, host);
   EXPECT_TRUE(host->IsLegacyHost());
   std::vector<std::string> keys;
   for (const auto &f : host->GetBuiltinFamilies()) {
      EXPECT_EQ(f.first, f.second.key);
      keys.push_back(f.first);
   }
   EXPECT_EQ((std::vector<std::string>{"linux", "netware", "other", "solaris", "windows"}),
             keys);
   EXPECT_EQ("win2000Pro", host->GetBuiltinFamilies().at("windows").defaultGuest);
   EXPECT_EQ("C:\\", host->GetRootPath());
   mgr.ReleaseHost(host);
}

/* The path operations read the OS type on every call: one host is turned
 * from Linux into Windows between the two halves of the table. */
TEST_F(PublisherHostTest, PathsFollowTheHostsSyntax)
{
   cui::Host *host = Open("linuxHost.fixture");
   ASSERT_NE(nullptr, host);
   struct Join {
      const char *dir, *name, *joined;
   };
   struct Resolve {
      const char *base, *path, *resolved;
   };
   const struct {
      const char *os, *separator, *root;
      std::vector<std::pair<const char *, bool>> absolute;
      std::vector<Join> joins;
      std::vector<Resolve> resolves;
      std::vector<std::pair<const char *, const char *>> same, different;
   } systems[] = {
      {"linux", "/", "/",
       {{"/a", true}, {"", false}, {"a/b", false}, {"C:\\x", false}},
       {{"/vms/", "a", "/vms/a"}, {"/vms", "/a", "/vms/a"}, {"", "/a", "a"}, {"/", "a", "/a"},
        {"/", "", ""}, {"/vms", "", "/vms"}, {"/vms//", "a", "/vms//a"}},
       {{"/vms/a/a.ruk", "disk.rkdk", "/vms/a/disk.rkdk"},
        {"/vms/a/", "disk.rkdk", "/vms/a/disk.rkdk"},
        {"relative", "/other/x", "/other/x"}},
       {{"/vms/A", "/vms/A"}},
       {{"/vms/A", "/vms/a"}}},
      {"win32", "\\", "C:\\",
       {{"C:", true}, {"C:foo", true}, {"\\\\server\\share", true}, {"\\a", false},
        {"C", false}, {"", false}},
       {{"C:\\vms\\", "a", "C:\\vms\\a"}, {"C:\\vms", "\\a", "C:\\vms\\a"}},
       {{"C:\\vms\\a\\a.ruk", "disk.rkdk", "C:\\vms\\a\\disk.rkdk"},
        {"C:\\vms", "\\\\s\\x", "\\\\s\\x"}},
       {{"C:\\VMS\\a", "c:\\vms\\A"}},
       {{"C:\\vms\\a", "C:\\vms\\b"}}},
   };
   for (const auto &s : systems) {
      SCOPED_TRACE(s.os);
      ASSERT_TRUE(Publish(host, "info/os/type", s.os));
      EXPECT_EQ(s.separator, host->GetPathSeparator());
      EXPECT_EQ(s.root, host->GetRootPath());
      for (const auto &a : s.absolute) {
         EXPECT_EQ(a.second, host->IsAbsolutePath(a.first)) << a.first;
      }
      for (const Join &j : s.joins) {
         EXPECT_EQ(j.joined, host->JoinPath(j.dir, j.name)) << j.dir << " + " << j.name;
      }
      for (const Resolve &r : s.resolves) {
         EXPECT_EQ(r.resolved, host->ResolvePath(r.base, r.path)) << r.base << " + " << r.path;
      }
      for (const auto &p : s.same) {
         EXPECT_TRUE(host->PathsEqual(p.first, p.second)) << p.first << " " << p.second;
      }
      for (const auto &p : s.different) {
         EXPECT_FALSE(host->PathsEqual(p.first, p.second)) << p.first << " " << p.second;
      }
   }
   /* A relative base (it may come from a host) is refused, not fatal. */
   EXPECT_THROW(host->ResolvePath("vms", "disk.rkdk"), cui::Error);
   mgr.ReleaseHost(host);
}

TEST_F(PublisherHostTest, HostDevicesByKindAndDiskBuses)
{
   cui::Host *host = Open("hostDevices.fixture");
   ASSERT_NE(nullptr, host);
   auto paths = [&](int kind) {
      std::vector<std::string> out;
      for (const auto &d : host->ListHostDevices(kind)) {
         out.push_back(d.name + "@" + d.path);
      }
      return out;
   };
   typedef std::vector<std::string> List;
   EXPECT_EQ((List{"@/dev/mouse", "@/dev/input/mice", "@/dev/psaux", "@/dev/psmouse"}),
             paths(14));
   EXPECT_EQ((List{"IDE CD-ROM@/dev/hdc", "SCSI CD-ROM@/dev/scd0"}), paths(16));
   EXPECT_EQ((List{"SCSI disk@/dev/hdx", "IDE disk@/dev/hda"}), paths(15));
   EXPECT_EQ((List{"Floppy@/dev/fd0"}), paths(7));
   EXPECT_EQ((List{"SCSI disk@/dev/hdx", "SCSI CD-ROM@/dev/scd0"}), paths(6));
   EXPECT_TRUE(paths(10).empty());
   EXPECT_THROW(host->ListHostDevices(17), cui::Error);

   const struct {
      const char *os, *path;
      int bus;   // -1: refused
   } disks[] = {
      {"linux", "/dev/hdx", 1},   // the array wins over the name
      {"linux", "/dev/hda", 0},
      {"linux", "/dev/hdb", 0},
      {"linux", "/dev/sdb", 1},
      {"linux", "/dev/sdq", 1},   // listed without a class: the name decides
      {"linux", "/dev/md0", -1},
      {"linux", "/dev/hd", 0},
      {"linux", "/dev/h", -1},
      {"win32", "/dev/hda", 0},   // listed
      {"win32", "/dev/hdb", -1},
      {"win32", "\\\\.\\PhysicalDrive0", -1},
   };
   for (const auto &d : disks) {
      ASSERT_TRUE(Publish(host, "info/os/type", d.os));
      if (d.bus < 0) {
         EXPECT_THROW(host->GetDiskType(d.path), cui::Error) << d.os << " " << d.path;
      } else {
         EXPECT_EQ(d.bus, host->GetDiskType(d.path)) << d.os << " " << d.path;
      }
   }
   mgr.ReleaseHost(host);
}

TEST_F(PublisherHostTest, RegistrationsAndDevicesAreSignalledButSetupIsNot)
{
   cui::Host *host = Open("linuxHost.fixture");
   ASSERT_NE(nullptr, host);
   int vms = 0, devices = 0;
   host->registeredVMsChanged.connect([&] { vms++; });
   host->devicesChanged.connect([&] { devices++; });

   /* Changes reach the console in order: once the device's is seen, the
    * earlier "setup/" change has been delivered too. */
   ASSERT_TRUE(Publish(host, "setup/product/name", "Renamed"));
   ASSERT_TRUE(Publish(host, "dev/#1/name", "cdrom0"));
   EXPECT_TRUE(RunUntil([&] { return devices > 0; }));
   EXPECT_EQ(0, vms);
   const int devicesBefore = devices;
   ASSERT_TRUE(Publish(host, "vms/list/#1/cfgPath", "/vms/a/a.ruk"));
   ASSERT_TRUE(Publish(host, "vms/registeredvms/#1", host->GetVmdbPath() + "vms/list/#1/"));
   EXPECT_TRUE(RunUntil([&] { return vms > 0; }));
   EXPECT_EQ(devicesBefore, devices);
   mgr.ReleaseHost(host);
}

TEST_F(PublisherHostTest, HostsTheModelCannotServeAreRefusedAtTheErrorSlot)
{
   const struct {
      const char *fixture, *text;
   } cases[] = {
      {"unknownOsHost.fixture", "operating system \"unknown\" is not supported"},
      {"noHost.fixture", "The number of hosts available through this connection is 0 instead of 1"},
      {"twoHosts.fixture",
       "The number of hosts available through this connection is 2 instead of 1"},
   };
   for (const auto &c : cases) {
      Outcome out;
      ASSERT_TRUE(Connect(StartPublisher(c.fixture), "any", &out)) << c.fixture;
      EXPECT_EQ(0, out.done) << c.fixture;
      EXPECT_EQ(1, out.errors) << c.fixture;
      EXPECT_FALSE(out.cancelled) << c.fixture;
      EXPECT_NE(std::string::npos, out.text.find(c.text)) << c.fixture << ": " << out.text;
   }
   /* A tree without a watched node: a database error, the console stays. */
   Outcome out;
   ASSERT_TRUE(Connect(StartPublisher("noDevNode.fixture", false), "any", &out));
   EXPECT_EQ(0, out.done);
   EXPECT_EQ(1, out.errors);
   EXPECT_FALSE(out.text.empty());
   EXPECT_EQ(0u, mgr.GetOpenCount("/host2/#1/"));
}

/*
 * A host that stops answering after the login: one whose command service is
 * off is refused at once; one that says it takes commands and never answers
 * the host query is given up when the open's deadline passes (the host
 * never answers, so only the wait's length is at stake; where the refusal
 * must win, the deadline is as long as the test's own wait).  Either way the
 * request hears exactly one error and nothing stays open.
 */
TEST_F(PublisherHostTest, AHostThatStopsAnsweringEndsAtTheErrorSlot)
{
   const struct {
      const char *what;
      std::vector<std::string> more;
      const char *text;
      guint deadlineMs;
   } cases[] = {
      {"command service off", {"--no-cmd"}, "not properly configured", cuitest::kWaitMs},
      {"commands never answered",
       {"--no-cmd", "--fixture", CUI_FIXTURE_DIR "/commandsUnanswered.fixture"},
       "did not answer in time", 2000},
   };
   for (const auto &c : cases) {
      const std::string address = StartPublisher("linuxHost.fixture", true, c.more);
      RuntimeHooks hooks = *RuntimeHooks_Get();
      hooks.prefGetLong = PrefSettings::GetLong;
      Hook(hooks);
      PrefSettings::Values()["vmdb.cnx.timeout"] = std::to_string(c.deadlineMs);
      Outcome out;
      ASSERT_TRUE(Connect(address, "any", &out)) << c.what;
      Drain();
      EXPECT_EQ(0, out.done) << c.what;
      EXPECT_EQ(1, out.errors) << c.what;
      EXPECT_FALSE(out.cancelled) << c.what;
      EXPECT_NE(std::string::npos, out.text.find(c.text)) << c.what << ": " << out.text;
      EXPECT_EQ(0u, mgr.GetOpenCount("/host2/#1/")) << c.what;
   }
}

/* The host's own answer to "getVmMaxMb" when it fails or is cancelled
 * reaches the completion slot, marked cancelled only for the cancel. */
TEST_F(PublisherHostTest, AFailingOrCancelledVmMaxMbEndsAtTheCompletionSlot)
{
   const struct {
      const char *fixture;
      bool cancelled;
      const char *text;
   } cases[] = {
      {"vmMaxMbFails.fixture", false, "The host cannot work out the memory limit"},
      {"vmMaxMbCancelled.fixture", true, ""},
   };
   for (const auto &c : cases) {
      cui::Host *host =
         Open("linuxHost.fixture", {"--fixture", std::string(CUI_FIXTURE_DIR "/") + c.fixture});
      ASSERT_NE(nullptr, host) << c.fixture;
      Outcome out;
      int results = 0;
      host->GetVmMaxMb([&](int) { results++; }, out.Error());
      ASSERT_TRUE(RunUntil([&] { return out.errors > 0 || results > 0; })) << c.fixture;
      EXPECT_EQ(0, results) << c.fixture;
      EXPECT_EQ(1, out.errors) << c.fixture;
      EXPECT_EQ(c.cancelled, out.cancelled) << c.fixture;
      EXPECT_NE(std::string::npos, out.text.find(c.text)) << c.fixture << ": " << out.text;
      mgr.ReleaseHost(host);
   }
}

TEST_F(StandinHostMgrTest, ConnectsShareOneHostUntilTheLastRelease)
{
   Outcome first;
   ASSERT_TRUE(ConnectStandin(&first));
   ASSERT_EQ(1, first.done) << first.text;
   EXPECT_TRUE(first.made);
   cui::Host *host = first.host;
   const std::string path = host->GetVmdbPath();
   EXPECT_EQ(1u, mgr.GetOpenCount(path));
   EXPECT_EQ(cui::Host::OSTYPE_LINUX, host->GetOSType());
   EXPECT_TRUE(host->CanRegisterVM());
   int destroyed = 0;
   host->destroyed.connect([&] { destroyed++; });

   /* Its own connection is made and queried, then closed again. */
   Outcome second;
   ASSERT_TRUE(ConnectStandin(&second));
   EXPECT_EQ(1, second.done);
   EXPECT_EQ(host, second.host);
   EXPECT_FALSE(second.made);
   EXPECT_EQ(2u, mgr.GetOpenCount(path));

   mgr.ReleaseHost(host);
   EXPECT_EQ(1u, mgr.GetOpenCount(path));
   EXPECT_EQ(0, destroyed);
   mgr.ReleaseHost(host);   // the layout goes, and the host with it
   EXPECT_EQ(1, destroyed);
   EXPECT_EQ(0u, mgr.GetOpenCount(path));
}

/* Two requests under way at once: whichever reaches the host second waits
 * behind the first one's mount and shares its host. */
TEST_F(StandinHostMgrTest, ARequestWaitingBehindAMountSharesItsHost)
{
   Outcome a, b;
   mgr.ConnectRemote(standin.Address(), standintest::kUser, standintest::kPassword, a.Done(),
                     a.Error());
   mgr.ConnectRemote(standin.Address(), standintest::kUser, standintest::kPassword, b.Done(),
                     b.Error());
   ASSERT_TRUE(RunUntil([&] { return a.Heard() && b.Heard(); }));
   ASSERT_EQ(1, a.done) << a.text;
   ASSERT_EQ(1, b.done) << b.text;
   EXPECT_EQ(a.host, b.host);
   EXPECT_NE(a.made, b.made) << "exactly one request made the host";
   EXPECT_EQ(2u, mgr.GetOpenCount(a.host->GetVmdbPath()));
   mgr.ReleaseHost(a.host);
   mgr.ReleaseHost(b.host);
}

TEST_F(StandinHostMgrTest, AWrongPasswordEndsAtTheErrorSlot)
{
   Outcome out;
   ASSERT_TRUE(ConnectStandin(&out, "not-alices-password"));
   EXPECT_EQ(0, out.done);
   EXPECT_EQ(1, out.errors);
   EXPECT_FALSE(out.cancelled);
   EXPECT_FALSE(out.text.empty());
}

TEST_F(StandinHostMgrTest, RegistrationsThroughTheDaemonAreSignalled)
{
   Outcome out;
   ASSERT_TRUE(ConnectStandin(&out));
   ASSERT_NE(nullptr, out.host);
   int changes = 0;
   out.host->registeredVMsChanged.connect([&] { changes++; });
   /* The daemon registers the machines of its folder when it starts. */
   ASSERT_EQ("done", RunVmsCmd(out.host, "unregister"));
   EXPECT_TRUE(RunUntil([&] { return changes > 0; }));
   const int unregistered = changes;
   ASSERT_EQ("done", RunVmsCmd(out.host, "register"));
   EXPECT_TRUE(RunUntil([&] { return changes > unregistered; }));
   mgr.ReleaseHost(out.host);
}

/* The daemon dies under an open host: the layout ends itself, the host goes
 * with it, a late release is ignored, and a new request hears an error. */
TEST_F(StandinHostMgrTest, TheDaemonKilledUnderAnOpenHost)
{
   Outcome out;
   ASSERT_TRUE(ConnectStandin(&out));
   ASSERT_NE(nullptr, out.host);
   const std::string path = out.host->GetVmdbPath();
   bool gone = false;
   out.host->destroyed.connect([&] { gone = true; });
   standin.daemon.Kill(SIGKILL);
   ASSERT_TRUE(RunUntil([&] { return gone; }));
   EXPECT_EQ(0u, mgr.GetOpenCount(path));
   mgr.ReleaseHost(out.host);   // its holder still releases it: ignored

   Outcome late;
   ASSERT_TRUE(ConnectStandin(&late));
   EXPECT_EQ(0, late.done);
   EXPECT_EQ(1, late.errors);
}

/* The daemon dies while two requests are under way (logged in, their
 * mounts not yet answered): each hears one error, nothing stays open, and
 * the layouts' requests that end after their entries have gone reach no
 * freed entry. */
TEST_F(StandinHostMgrTest, TheDaemonKilledMidOpen)
{
   Outcome a, b;
   mgr.ConnectRemote(standin.Address(), standintest::kUser, standintest::kPassword, a.Done(),
                     a.Error());
   mgr.ConnectRemote(standin.Address(), standintest::kUser, standintest::kPassword, b.Done(),
                     b.Error());
   ASSERT_FALSE(a.Heard() || b.Heard()) << a.text << b.text;
   standin.daemon.Kill(SIGKILL);
   ASSERT_TRUE(RunUntil([&] { return a.Heard() && b.Heard(); }));
   Drain();
   for (const Outcome *o : {&a, &b}) {
      EXPECT_EQ(0, o->done);
      EXPECT_EQ(1, o->errors);
      EXPECT_FALSE(o->text.empty());
   }
}

/* The local host is the stand-in's daemon: the local authentication service
 * (a launcher that runs the stand-in's as the host's uid, handing
 * "server-vmdb" to the daemon's socket under the run directory).  A remote
 * connect to the same daemon then shares the local connect's host. */
TEST_F(StandinHostMgrTest, ConnectLocalReachesTheDaemonAndIsShared)
{
   const std::string launcher = standin.Path("local-authd");
   {
      std::ofstream script(launcher);
      script << "#!/bin/sh\nexec ";
      if (geteuid() == 0) {
         script << "setpriv --reuid=" << standin.uid << " --regid=" << standin.uid
                << " --clear-groups ";
      }
      script << AUTHD_STANDIN " \"$@\" --serverd '" << standin.Path("run")
             << "' --handover-secret '" << standin.SecretFile() << "'\n";
   }
   ASSERT_EQ(0, chmod(launcher.c_str(), 0755));
   Cnx_SetAuthdPath(launcher.c_str());
   std::shared_ptr<void> forget(nullptr, [](void *) { Cnx_SetAuthdPath(nullptr); });

   Outcome local;
   mgr.ConnectLocal(local.Done(), local.Error());
   ASSERT_TRUE(RunUntil([&] { return local.Heard(); }));
   ASSERT_EQ(1, local.done) << local.text;
   EXPECT_TRUE(local.made);
   const std::string path = local.host->GetVmdbPath();
   EXPECT_TRUE(local.host->CanRegisterVM());

   Outcome remote;
   ASSERT_TRUE(ConnectStandin(&remote));
   ASSERT_EQ(1, remote.done) << remote.text;
   EXPECT_EQ(local.host, remote.host);
   EXPECT_FALSE(remote.made);
   EXPECT_EQ(2u, mgr.GetOpenCount(path));
   mgr.ReleaseHost(remote.host);
   mgr.ReleaseHost(local.host);
   EXPECT_EQ(0u, mgr.GetOpenCount(path));
}

/* A manager that goes while it still holds a host closes its connection,
 * and the host ends with it. */
TEST_F(StandinHostMgrTest, AManagerThatGoesFirstClosesItsConnections)
{
   auto other = std::make_unique<cui::HostMgr>();
   Outcome out;
   other->ConnectRemote(standin.Address(), standintest::kUser, standintest::kPassword,
                        out.Done(), out.Error());
   ASSERT_TRUE(RunUntil([&] { return out.Heard(); }));
   ASSERT_EQ(1, out.done) << out.text;
   bool gone = false;
   out.host->destroyed.connect([&] { gone = true; });
   other.reset();
   EXPECT_TRUE(gone);
}

/* The console's own host services, as a host without a connection layout. */
class ConsoleHostTest : public HostTest {
protected:
   const std::string kPath = "/host2/#_client/";
   std::unique_ptr<cui::Host> host;

   /* The host settings are kept in a host-wide file: the test's own. */
   void BeforeStart() override
   {
      PreferenceSetHostDefaultsPath((home / "host-config").c_str());
   }
   void SetUp() override
   {
      HostTest::SetUp();
      ASSERT_TRUE(RunUntil([&] { return !Get(kPath + "cfgLimits/allVMMemoryLimit/defaultMb").empty(); }));
      host = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kPath);
   }
   void TearDown() override
   {
      host.reset();
      HostTest::TearDown();
      PreferenceSetHostDefaultsPath(nullptr);
   }

   /* Runs one settings request to its end; true when it succeeded. */
   template <class Start>
   bool Apply(const Start &start)
   {
      Outcome out;
      bool done = false;
      start(out.Error(), [&] { done = true; });
      bool ended = RunUntil([&] { return done || out.errors > 0; });
      EXPECT_EQ("", out.text) << "the request failed";
      return ended && done;
   }

   /* The first guest of the memory table and its minimum. */
   std::pair<std::string, int> SomeGuest()
   {
      const std::string elem = kPath + "cfgLimits/guest/#0000/";
      return {Get(elem + "key"), atoi(Get(elem + "memory/minMb").c_str())};
   }
};

TEST_F(ConsoleHostTest, MemoryLimitsFollowTheHostSettings)
{
   EXPECT_EQ(cui::Host::OSTYPE_LINUX, host->GetOSType());
   cui::HostSettings *settings = host->GetSettings();
   int minMb, maxMb, defaultMb, hostLimitMb, vmLimitMb;
   host->GetMemoryLimits(&minMb, &maxMb, &defaultMb, &hostLimitMb, &vmLimitMb);
   EXPECT_EQ(atoi(Get(kPath + "cfgLimits/allVMMemoryLimit/defaultMb").c_str()), defaultMb);
   EXPECT_GT(host->GetMemorySizeMb(), 0);
   auto [guest, guestMin] = SomeGuest();
   ASSERT_NE("", guest);

   cuitest::CmdRecorder rec(appCtx());
   const std::string state = kPath + "settingsState/";
   const std::string cmdArea = kPath + "util/memory/";
   typedef std::vector<std::pair<std::string, std::string>> Inputs;
   const struct {
      int reserved, pct;
      Inputs request;   // as it differs from the values committed before it
   } cases[] = {
      {1024, 20, {{"val/allVMMemoryLimit", "sizeMb"}, {"val/allVMMemoryLimit/sizeMb", "1024"},
                  {"val/minVmMemPct", "20"}}},
      {150, 50, {{"val/allVMMemoryLimit/sizeMb", "150"}, {"val/minVmMemPct", "50"}}},
      {defaultMb, 30, {{"val/allVMMemoryLimit", "useDefault"}, {"val/minVmMemPct", "30"}}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.reserved);
      rec.recorded.clear();
      rec.Baseline(state);
      ASSERT_TRUE(Apply([&](const cui::CompletionSlot &err, const sigc::slot<void> &done) {
         settings->SetMemoryLimits(c.reserved, c.pct, err, done);
      }));
      ASSERT_TRUE(RunUntil([&] { return Get(state + "val/minVmMemPct") == std::to_string(c.pct); }));
      int reserved = 0, pct = 0;
      settings->GetMemoryLimits(nullptr, &reserved, &pct, nullptr, nullptr);
      EXPECT_EQ(c.reserved, reserved);
      EXPECT_EQ(c.pct, pct);

      /* The guest table's key compares without letter case. */
      std::string shouted = guest;
      for (char &ch : shouted) {
         ch = toupper((unsigned char)ch);
      }
      int gMin = 0, gMax = 0, gDefault = 0;
      host->GetGuestMemoryLimits(shouted, &gMin, &gMax, &gDefault);
      EXPECT_EQ(guestMin, gMin);
      EXPECT_EQ(std::max(guestMin, c.reserved - 100), gMax);

      Outcome vmMax;
      int result = -1;
      host->GetVmMaxMb([&](int mb) { result = mb; }, vmMax.Error());
      ASSERT_TRUE(RunUntil([&] { return result >= 0 || vmMax.errors > 0; })) << vmMax.text;
      EXPECT_EQ(VMHSVmMaxMb(c.reserved, c.pct), result);

      const std::vector<cuitest::Recorded> expected = {
         {"req", state, "", c.request},
         {"cmd", cmdArea, "getVmMaxMb",
          {{"hostMemForVms", std::to_string(c.reserved)}, {"minVmMemPct", std::to_string(c.pct)}}},
      };
      EXPECT_EQ(expected, rec.recorded);
   }

   int a = 0, b = 0, d = 0;
   try {
      host->GetGuestMemoryLimits("noSuchGuest", &a, &b, &d);
      ADD_FAILURE() << "an unknown guest key was found";
   } catch (const cui::Error &e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("'noSuchGuest'")) << e.what();
   }
}

TEST_F(ConsoleHostTest, TheFamilyGuestTablesOfTheHostServices)
{
   const struct {
      int requested, table;
   } versions[] = {{8, 8}, {9, 9}, {0, 8}, {7, 7}, {4, 7}, {6, 7}, {-3, 7}, {-1, 7}};
   for (const auto &v : versions) {
      EXPECT_EQ(v.table, cui::Host::NormalizeHWVersion(v.requested)) << v.requested;
   }
   ASSERT_FALSE(host->IsLegacyHost());
   const std::string table = kPath + "cfgLimits/gosinfos/#8/";
   std::vector<cui::Host::GuestOSInfo> all = host->GetAllGuestOSes(false, 0);
   ASSERT_FALSE(all.empty());
   const cui::Host::GuestOSInfo &first = all.front();
   EXPECT_EQ(0u, first.path.find(table)) << first.path;

   std::string shouted = first.key;
   for (char &ch : shouted) {
      ch = toupper((unsigned char)ch);
   }
   cui::Host::GuestOSInfo found = host->GetGuestOSInfo(shouted, 8);
   EXPECT_EQ(first.key, found.key);
   EXPECT_EQ(first.path, found.path);
   EXPECT_EQ(first.family, found.family);
   EXPECT_EQ(first.key, host->GetGuestOSInfoByName(first.name, 8).key);
   EXPECT_EQ("No info found for guest Operating System key: 'Foo'",
             ErrorOf([&] { host->GetGuestOSInfo("Foo", 8); }));

   const std::string defaultFamily = host->GetDefaultFamily(8);
   EXPECT_EQ(Get(table + "defaultFamily"), defaultFamily);
   cui::Host::FamilyInfo family = host->GetGuestFamilyInfo(defaultFamily, 8);
   EXPECT_EQ(defaultFamily, family.key);
   EXPECT_EQ(family.key, host->GetGuestFamilyInfoByName(family.displayName, 8).key);
   std::vector<cui::Host::FamilyInfo> families = host->GetGuestFamilies(8);
   size_t listed = 0;
   for (const auto &f : families) {
      for (const auto &g : host->GetGuestOSList(f.key, true, 8)) {
         EXPECT_EQ(f.key, g.family);
         EXPECT_TRUE(g.supported) << g.key;
      }
      listed += host->GetGuestOSList(f.key, false, 8).size();
   }
   EXPECT_EQ(all.size(), listed) << "every guest is in one family";
   EXPECT_EQ("No info found for guest family: nosuch",
             ErrorOf([&] { host->GetGuestFamilyInfo("nosuch", 8); }));
}

TEST_F(ConsoleHostTest, SnapshotOptionsAloneSignalAChange)
{
   cui::HostSettings *settings = host->GetSettings();
   int changes = 0;
   settings->changed.connect([&] { changes++; });
   ASSERT_TRUE(Apply([&](const cui::CompletionSlot &err, const sigc::slot<void> &done) {
      settings->SetMemoryLimits(512, 40, err, done);
   }));
   ASSERT_TRUE(RunUntil([&] { return Get(kPath + "settingsState/val/minVmMemPct") == "40"; }));
   Drain();
   EXPECT_EQ(0, changes);
   const bool save = !settings->GetSnapshotLazySave();
   const bool restore = !settings->GetSnapshotLazyRestore();
   cuitest::CmdRecorder rec(appCtx());
   rec.Baseline(kPath + "settingsState/");
   ASSERT_TRUE(Apply([&](const cui::CompletionSlot &err, const sigc::slot<void> &done) {
      settings->SetSnapshotLazySaveRestore(save, restore, err, done);
   }));
   const std::vector<cuitest::Recorded> expected = {
      {"req", kPath + "settingsState/", "",
       {{"val/ruk/snapshot/lazyRestore", restore ? "1" : "0"},
        {"val/ruk/snapshot/lazySave", save ? "1" : "0"}}},
   };
   EXPECT_EQ(expected, rec.recorded);
   EXPECT_TRUE(RunUntil([&] {
      return settings->GetSnapshotLazySave() == save &&
             settings->GetSnapshotLazyRestore() == restore && changes > 0;
   }));
}

/* Another client's request is under way when ours is made: ours is built
 * again from the values then committed, so the other's change stays. */
TEST_F(ConsoleHostTest, ARequestOnStaleSettingsIsBuiltAgain)
{
   cui::HostSettings *settings = host->GetSettings();
   const std::string state = kPath + "settingsState/";
   ASSERT_NE("", PostStateRequest(state, {{"val/minVmMemPct", "33"}}));
   const bool save = !settings->GetSnapshotLazySave();
   ASSERT_TRUE(Apply([&](const cui::CompletionSlot &err, const sigc::slot<void> &done) {
      settings->SetSnapshotLazySaveRestore(save, false, err, done);
   }));
   EXPECT_TRUE(RunUntil([&] { return settings->GetSnapshotLazySave() == save; }));
   EXPECT_EQ("33", Get(state + "val/minVmMemPct"));
}

TEST_F(ConsoleHostTest, TheDefaultFolderInConsoleAndDesktopMode)
{
   cui::HostSettings *settings = host->GetSettings();
   const bool console = prefs().GetProductMode();
   settings->SetDefaultVMPath("/vms/mine");
   EXPECT_EQ("/vms/mine", settings->GetDefaultVMPath());
   if (console) {
      settings->SetDefaultVMPath("");
      EXPECT_EQ("/", settings->GetDefaultVMPath()) << "empty means the host's root";
   } else {
      settings->SetDefaultVMPath("default");
      EXPECT_EQ(Get("/user/prefState/val/vaze/defaultVMPath/default"),
                settings->GetDefaultVMPath());
   }
}

} // namespace
