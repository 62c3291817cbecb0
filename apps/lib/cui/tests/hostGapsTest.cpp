/*
 * The host manager and the host object where a peer misbehaves or holds
 * less than the model reads: a request waiting behind a mount that fails,
 * host devices scanned by the console's own host services from a device
 * tree, host settings on a host without its settings nodes.
 */

#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cui/host.h"
#include "cui/hostMgr.h"
#include "cui/hostSettings.h"
#include "hostDeviceFixture.h"
#include "runtimeHooks.h"
#include "vmdbSchemaDecl.h"
#include "vmdbxx/error.h"

#include "remoteHostFixture.h"

namespace {

using remotehost::Outcome;
using remotehost::PublisherHostTest;

/*
 * Statements on a control channel without turning the loop, so that what
 * they cause reaches the console together, before it next waits.  True
 * when every one was answered "ok".
 */
bool
StatementsUnseen(int fd, const std::vector<std::string> &statements)
{
   std::string text;
   for (const std::string &s : statements) {
      text += s + "\n";
   }
   if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
      return false;
   }
   std::string answer;
   size_t oks = 0;
   while (oks < statements.size()) {
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, (int)cuitest::kWaitMs) != 1) {
         return false;
      }
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         return false;
      }
      answer.append(buf, n);
      oks = 0;
      for (size_t at = answer.find("ok\n"); at != std::string::npos;
           at = answer.find("ok\n", at + 1)) {
         oks++;
      }
      if (answer.find("error ") != std::string::npos) {
         return false;
      }
   }
   return true;
}

/* The first host it makes fails as a host whose mounted tree the model
 * cannot read does; the later ones are real. */
class FirstMountFailsMgr : public cui::HostMgr {
public:
   int made = 0;

protected:
   cui::Host *NewHost(vmdbLayout::Cnx *cnx, const std::string &path) override
   {
      if (made++ == 0) {
         throw vmdb::Error(VMDB_E_NOT_FOUND);
      }
      return HostMgr::NewHost(cnx, path);
   }
};

class HostGapsTest : public PublisherHostTest {};

/*
 * Two requests for one host, whose host queries the test answers together:
 * whichever mounts first fails, and the other, which waits behind that
 * mount when its answer is taken while the mount runs (else it comes
 * after the failure), mounts on its own connection and makes the host.
 * Either way the outcome is the same: one error, one host made.
 */
TEST_F(HostGapsTest, ARequestWaitingBehindAMountThatFailsMountsOnItsOwn)
{
   const std::string address =
      StartPublisher("linuxHost.fixture", true,
                     {"--no-cmd", "--fixture", CUI_FIXTURE_DIR "/commandsUnanswered.fixture"});
   FirstMountFailsMgr fails;
   Outcome a, b;
   for (Outcome *o : {&a, &b}) {
      fails.ConnectRemote(address, standintest::kUser, "any", o->Done(), o->Error());
   }
   /* Both host queries reach the host and stay unanswered. */
   std::vector<std::string> queries;
   ASSERT_TRUE(RunUntil([&] {
      std::string dump = standintest::ControlStatement(controls.back(), "dump /db/info/cmd/");
      queries.clear();
      std::istringstream lines(dump);
      std::string path, value;
      while (lines >> path && std::getline(lines, value)) {
         if (path.size() > 3 && path.compare(path.size() - 3, 3, "op/") == 0 &&
             value == " query") {
            queries.push_back(path.substr(0, path.size() - 3));
         }
      }
      return queries.size() == 2;
   }));
   std::vector<std::string> answers;
   for (const std::string &q : queries) {
      answers.push_back("value " + q + "op/query/out/match/#1/path /host2/#1/");
      answers.push_back("value " + q + "status done");
   }
   answers.push_back("dump /db/info/cmdEnabled/");
   ASSERT_TRUE(StatementsUnseen(controls.back(), answers));
   ASSERT_TRUE(RunUntil([&] { return a.Heard() && b.Heard(); }));
   Drain();
   EXPECT_EQ(2, fails.made);
   Outcome &failed = a.errors > 0 ? a : b;
   Outcome &other = a.errors > 0 ? b : a;
   EXPECT_EQ(1, failed.errors);
   EXPECT_EQ(0, failed.done);
   EXPECT_EQ(vmdb::Error(VMDB_E_NOT_FOUND).what(), failed.text);
   EXPECT_EQ(0, other.errors) << other.text;
   ASSERT_EQ(1, other.done);
   EXPECT_TRUE(other.made) << "the other request made the host itself";
   EXPECT_EQ(1u, fails.GetOpenCount("/host2/#1/"));
   EXPECT_EQ(cui::Host::OSTYPE_LINUX, other.host->GetOSType());
   fails.ReleaseHost(other.host);
   EXPECT_EQ(0u, fails.GetOpenCount("/host2/#1/"));
}

/* A host tree without "dev/", which the host object follows. */
const VmdbSchemaDeclStep kHostWithoutDevices[] = {
   SD_NODE("bareHost"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_NODE("info"), SD_ENTER,
            SD_NODE("os"), SD_ENTER,
               SD_STR("type"),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("setup"), SD_ENTER,
            SD_NODE("product"), SD_ENTER,
               SD_STR("uiVersion"),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("vms"), SD_ENTER,
            SD_NODE("registeredvms"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

/* What the model logged while a test listened. */
std::string gLogged;

void
RecordLog(const char *fmt, va_list args)
{
   char line[1024];
   vsnprintf(line, sizeof line, fmt, args);
   gLogged += line;
}

/*
 * A host of an older product line: its limits but no "settingsState/".
 * The console's own host services declare the whole host tree for every
 * host under "/host2/", so such a tree stands elsewhere, declared here.
 */
const VmdbSchemaDeclStep kOlderHost[] = {
   SD_NODE("olderHost"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_NODE("info"), SD_ENTER,
            SD_NODE("os"), SD_ENTER,
               SD_STR("type"),
            SD_LEAVE,
            SD_NODE("memory"), SD_ENTER,
               SD_INT("sizeMb", "0"),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("setup"), SD_ENTER,
            SD_NODE("product"), SD_ENTER,
               SD_STR("uiVersion"),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("dev"),
         SD_NODE("vms"), SD_ENTER,
            SD_NODE("registeredvms"),
         SD_LEAVE,
         SD_NODE("cfgLimits"), SD_ENTER,
            SD_NODE("allVMMemoryLimit"), SD_ENTER,
               SD_INT("minMb", "0"),
               SD_INT("maxMb", "0"),
               SD_INT("defaultMb", "0"),
               SD_INT("hostLimitMb", "-1"),
            SD_LEAVE,
            SD_NODE("perVMMemoryLimit"), SD_ENTER,
               SD_INT("vmLimitMb", "-1"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

class OlderHostTest : public cuitest::ConsoleTest {
protected:
   const std::string kPath = "/olderHost/#1/";
   RuntimeHooks saved = {};

   void SetUp() override
   {
      ConsoleTest::SetUp();
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VMDB_SCHEMA_DECL_RUN(&decl, "hostGapsTest", kOlderHost);
      ASSERT_GE(decl.status, 0);
      for (const auto &v : std::vector<std::pair<std::string, std::string>>{
              {"info/os/type", "linux"},
              {"info/memory/sizeMb", "2048"},
              {"setup/product/uiVersion", "6"},
              {"cfgLimits/allVMMemoryLimit/minMb", "128"},
              {"cfgLimits/allVMMemoryLimit/maxMb", "1920"},
              {"cfgLimits/allVMMemoryLimit/defaultMb", "768"},
              {"cfgLimits/allVMMemoryLimit/hostLimitMb", "1800"},
              {"cfgLimits/perVMMemoryLimit/vmLimitMb", "1536"},
           }) {
         ASSERT_GE(Vmdb_Set(ctx, (kPath + v.first).c_str(), v.second.c_str()), 0) << v.first;
      }
      saved = *RuntimeHooks_Get();
   }
   void TearDown() override
   {
      RuntimeHooks_Install(&saved);
      ConsoleTest::TearDown();
   }
};

/* A host without its settings nodes answers every getter with its default
 * and a log line; no exception reaches the view that asked. */
TEST_F(OlderHostTest, SettingsWithoutTheirNodesAreTheHostsDefaults)
{
   prefs().InitProductMode(1);   // the host's own folder, not the user's choice
   gLogged.clear();
   RuntimeHooks hooks = saved;
   hooks.logV = RecordLog;
   RuntimeHooks_Install(&hooks);
   cui::Host host(nullptr, cui::NewVmdbCtx(), kPath);

   cui::HostSettings *settings = host.GetSettings();
   int hostMem = -1, allVM = -1, minPct = -1, hostLimit = -1, vmLimit = -1;
   EXPECT_NO_THROW({
      EXPECT_EQ("/", settings->GetDefaultVMPath());
      EXPECT_FALSE(settings->GetAutoStartEnabled());
      EXPECT_FALSE(settings->GetSnapshotLazySave());
      EXPECT_FALSE(settings->GetSnapshotLazyRestore());
      settings->GetMemoryLimits(&hostMem, &allVM, &minPct, &hostLimit, &vmLimit);
   });
   EXPECT_EQ(2048, hostMem);
   EXPECT_EQ(768, allVM) << "the host's default memory";
   EXPECT_EQ(0, minPct);
   EXPECT_EQ(1800, hostLimit);
   EXPECT_EQ(1536, vmLimit);
   for (const char *logged : {"no default folder", "autoStartEnabled", "lazySave", "lazyRestore",
                              "using the host's default 768 MB", "no minimum memory share"}) {
      EXPECT_NE(std::string::npos, gLogged.find(logged)) << logged << " in:\n" << gLogged;
   }
}

/* A tree that lacks a node the host follows fails the host's construction
 * with the database's error, leaving nothing half-built behind. */
TEST_F(OlderHostTest, ATreeWithoutAWatchedNodeFailsTheHost)
{
   VmdbSchemaDeclCtx decl;
   ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
   VMDB_SCHEMA_DECL_RUN(&decl, "hostGapsTest", kHostWithoutDevices);
   ASSERT_GE(decl.status, 0);
   ASSERT_GE(Vmdb_Set(ctx, "/bareHost/#1/info/os/type", "linux"), 0);
   ASSERT_GE(Vmdb_Set(ctx, "/bareHost/#1/setup/product/uiVersion", "6"), 0);
   EXPECT_THROW(cui::Host(nullptr, cui::NewVmdbCtx(), "/bareHost/#1/"), vmdb::Error);
}

/*
 * The host devices the console's own host services scanned from a device
 * tree, read by kind: CD-ROM drives and disks of both buses by subclass,
 * the fixed mouse paths, a class of its own and one nothing was found of.
 */
class ScannedDevicesTest : public cuitest::ConsoleTest {
protected:
   const std::string kPath = "/host2/#_client/";
   hostdevfixture::Root root;   // in place before the host services start
   std::unique_ptr<cui::Host> host;

   void BeforeStart() override
   {
      root.Put("/proc/ide/hdc/media", "cdrom\n");
      root.Put("/dev/hdc", "b 22 0 0");
      root.Put("/dev/sr0", "b 11 0 0");
      root.Put("/dev/sda", "b 8 0 100");
      root.Put("/dev/fd0", "b 2 0 4");
      root.Put("/dev/dsp", "c 14 3 0");
   }
   void SetUp() override
   {
      ConsoleTest::SetUp();
      ASSERT_TRUE(RunUntil([&] { return !Get(kPath + "info/os/type").empty(); }));
      host = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kPath);
      ASSERT_TRUE(RunUntil([&] { return !host->ListHostDevices(7).empty(); }));
   }
   void TearDown() override
   {
      host.reset();
      ConsoleTest::TearDown();
   }

   std::vector<std::string> Paths(int kind)
   {
      std::vector<std::string> out;
      for (const auto &d : host->ListHostDevices(kind)) {
         out.push_back(d.name + "@" + d.path);
      }
      return out;
   }
};

TEST_F(ScannedDevicesTest, HostDevicesByKind)
{
   typedef std::vector<std::string> List;
   const struct {
      int kind;
      List devices;
   } kinds[] = {
      {16, {"/dev/hdc@/dev/hdc", "/dev/sr0@/dev/sr0"}},   // CD-ROM drives of both buses
      {15, {"/dev/sda@/dev/sda"}},                        // disks only
      {6, {"/dev/sr0@/dev/sr0", "/dev/sda@/dev/sda"}},    // a bus of every subclass
      {7, {"/dev/fd0@/dev/fd0"}},
      {12, {"/dev/dsp@/dev/dsp"}},
      {14, {"@/dev/mouse", "@/dev/input/mice", "@/dev/psaux", "@/dev/psmouse"}},
      {10, {}},                                           // no parallel port in the tree
   };
   for (const auto &k : kinds) {
      EXPECT_EQ(k.devices, Paths(k.kind)) << "kind " << k.kind;
   }
   EXPECT_EQ(cui::Host::DISK_BUS_SCSI, host->GetDiskType("/dev/sda"));
}

} // namespace
