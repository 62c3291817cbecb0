/*
 * The local host on the console's own host services: the mode name by
 * product, the opened-machine and opened-team records written through
 * "/user/prefState/" to the preferences file (one record per object, one
 * list per mode, closed and reopened), and the help addresses the host
 * publishes.
 */

#include "cui/localHost.h"
#include "vmFixture.h"

namespace {

class LocalHostTest : public vmtest::VMTest {
protected:
   std::unique_ptr<cui::LocalHost> local;
   std::unique_ptr<cui::VM> vm;

   bool Started() override { return false; }

   void BeforeStart() override
   {
      VMTest::BeforeStart();
      std::ofstream(PrefsFile(), std::ios::app) << "pref.autoFitWindowToGuest = \"FALSE\"\n";
   }
   void SetUp() override
   {
      VMTest::SetUp();
      local = std::make_unique<cui::LocalHost>(nullptr, cui::NewVmdbCtx(), kHostPath);
      vm = NewVM();
   }
   void TearDown() override
   {
      vm.reset();
      local.reset();
      VMTest::TearDown();
   }

   void SetProduct(const std::string &type)
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (kHostPath + "setup/product/type").c_str(), type.c_str()));
   }
   std::vector<std::string> Records(const std::string &mode)
   {
      return vmhstest::Elements(ctx, "/user/prefState/val/vaze/" + mode + "/openedObj/");
   }
   std::string Field(const std::string &record, const std::string &name)
   {
      return Get((record[0] == '/' ? record : "/" + record) + name);
   }
   /* Runs the loop until the bookkeeping's requests have ended. */
   bool Settled()
   {
      Drain();
      return WaitStatesIdle() && RunUntil([&] {
         return cuitest::Registry::Get().rpcMgr->GetPendingCmdCount() == 0;
      });
   }
};

TEST_F(LocalHostTest, ModeNamesByProduct)
{
   const struct {
      const char *type;
      const char *mode;
   } cases[] = {
      {"atelier", "atelier"},
      {"marlo", "client"},
      {"tamric-server", "console"},
      {"dunmore-server", "console"},
      {"", "atelier"},   // an unknown product reads as the desktop edition
   };
   for (const auto &c : cases) {
      SetProduct(c.type);
      EXPECT_EQ(c.mode, local->GetModeName()) << c.type;
   }
}

/*
 * The preferences file keeps closed records as not present, and reading it
 * back leaves them out of the tree.
 */
TEST_F(LocalHostTest, OpeningKeepsOneRecordAndClosingClearsPresent)
{
   SetProduct("tamric-server");
   cuitest::CmdRecorder rec(appCtx());
   /* Twice before the first is applied: the second finds the first. */
   local->OpenVM(vm.get(), &dlgs);
   local->OpenVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   local->OpenVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   std::vector<std::string> records = Records("console");
   ASSERT_EQ(1u, records.size());
   const std::string record = records[0];
   EXPECT_EQ("1", Field(record, "present"));
   EXPECT_EQ("vm", Field(record, "type"));
   EXPECT_EQ(kHostPath, Field(record, "dest"));
   EXPECT_EQ(cfg, Field(record, "file"));
   EXPECT_EQ(root, Field(record, "path"));
   EXPECT_EQ((record[0] == '/' ? "" : "/") + record, local->FindOpenedVM(root));

   /* In the preferences file, beside what was there. */
   std::string prefs = ReadFile(PrefsFile());
   EXPECT_NE(std::string::npos, prefs.find("pref.console.openedObj0.present = \"TRUE\""))
      << prefs;
   EXPECT_NE(std::string::npos, prefs.find("pref.console.openedObj0.file = \"" + cfg + "\""))
      << prefs;
   EXPECT_NE(std::string::npos, prefs.find("pref.console.openedObj.maxNum = \"1\"")) << prefs;
   EXPECT_NE(std::string::npos, prefs.find("pref.autoFitWindowToGuest = \"FALSE\"")) << prefs;

   local->CloseVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   prefs = ReadFile(PrefsFile());
   EXPECT_NE(std::string::npos, prefs.find("pref.console.openedObj0.present = \"FALSE\""))
      << prefs;
   EXPECT_TRUE(Records("console").empty()) << "read back without the closed record";

   local->OpenVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   ASSERT_EQ(1u, Records("console").size());
   EXPECT_EQ("1", Field(Records("console")[0], "present"));

   int requests = 0;
   for (const auto &r : rec.recorded) {
      requests += r.kind == "req" && r.area == "/user/prefState/";
   }
   EXPECT_EQ(3, requests) << "added, closed, added";
}

/* A record in the tree that says closed (written as the list is read
 * back, before the file drops it) is set present again on opening. */
TEST_F(LocalHostTest, OpeningAMachineWhoseRecordSaysClosedSetsItPresent)
{
   SetProduct("tamric-server");
   const std::string record = "/user/prefState/val/vaze/console/openedObj/#5/";
   ASSERT_GE(Vmdb_BeginTransaction(ctx), 0);
   const std::pair<const char *, std::string> fields[] = {
      {"present", "0"}, {"type", "vm"}, {"path", root}, {"file", cfg}, {"dest", kHostPath}};
   for (const auto &f : fields) {
      ASSERT_GE(Vmdb_Set(ctx, (record + f.first).c_str(), f.second.c_str()), 0) << f.first;
   }
   ASSERT_GE(Vmdb_EndTransaction(ctx, true), 0);
   ASSERT_EQ(record, local->FindOpenedVM(root));

   local->OpenVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   std::vector<std::string> records = Records("console");
   ASSERT_EQ(1u, records.size());
   EXPECT_EQ("1", Field(records[0], "present"));
   EXPECT_NE(std::string::npos,
             ReadFile(PrefsFile()).find("pref.console.openedObj0.present = \"TRUE\""));
}

TEST_F(LocalHostTest, ClosingWithoutARecordWritesNothing)
{
   SetProduct("tamric-server");
   cuitest::CmdRecorder rec(appCtx());
   local->CloseVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   for (const auto &r : rec.recorded) {
      EXPECT_NE("req", r.kind) << r;
   }
   EXPECT_TRUE(Records("console").empty());
}

/* Each mode reads and writes only its own list; the preferences file
 * keeps the console's. */
TEST_F(LocalHostTest, EachModeKeepsItsOwnList)
{
   SetProduct("tamric-server");
   local->OpenVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   ASSERT_EQ(1u, Records("console").size());

   SetProduct("marlo");
   EXPECT_EQ("", local->FindOpenedVM(root));
   cuitest::CmdRecorder rec(appCtx());
   rec.Baseline("/user/prefState/");
   local->CloseVM(vm.get(), &dlgs);   // no record in this mode: nothing
   local->OpenVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   ASSERT_EQ(1u, rec.recorded.size());
   const cuitest::Recorded &r = rec.recorded[0];
   EXPECT_EQ("req", r.kind);
   ASSERT_FALSE(r.inputs.empty());
   for (const auto &i : r.inputs) {
      EXPECT_EQ(0u, i.first.find("val/vaze/client/openedObj/#")) << i.first;
   }
   ASSERT_EQ(1u, Records("console").size());
   EXPECT_EQ("1", Field(Records("console")[0], "present"));
}

/* A team's record holds its file and no path, and is found by its file
 * alone: a machine with the same file is another record, and each kind
 * is opened, closed and reopened on its own. */
TEST_F(LocalHostTest, TeamsAreRecordedBesideMachinesByTheirFile)
{
   SetProduct("tamric-server");
   const std::string team = home / "lab.rktm";
   cuitest::CmdRecorder rec(appCtx());
   local->CloseTeam(team, &dlgs);   // no record yet: nothing
   ASSERT_TRUE(Settled());
   EXPECT_TRUE(rec.recorded.empty());

   local->OpenTeam(team, host.get(), &dlgs);
   local->OpenTeam(team, host.get(), &dlgs);
   local->OpenVM(vm.get(), &dlgs);
   ASSERT_TRUE(Settled());
   const std::string teamRecord = local->FindOpenedTeam(team);
   ASSERT_NE("", teamRecord);
   EXPECT_EQ("", local->FindOpenedTeam(cfg)) << "a machine's file names no team";
   EXPECT_EQ("", local->FindOpenedVM(team));
   ASSERT_EQ(2u, Records("console").size());
   EXPECT_EQ("1", Field(teamRecord, "present"));
   EXPECT_EQ("team", Field(teamRecord, "type"));
   EXPECT_EQ(kHostPath, Field(teamRecord, "dest"));
   EXPECT_EQ(team, Field(teamRecord, "file"));
   EXPECT_EQ("", Field(teamRecord, "path"));

   local->CloseTeam(team, &dlgs);
   ASSERT_TRUE(Settled());
   EXPECT_EQ("1", Field(local->FindOpenedVM(root), "present")) << "the machine stays open";
   std::string prefs = ReadFile(PrefsFile());
   EXPECT_NE(std::string::npos, prefs.find("openedObj.maxNum = \"2\"")) << prefs;
   EXPECT_NE(std::string::npos, prefs.find("= \"team\"")) << prefs;
   ASSERT_EQ(1u, Records("console").size()) << "read back without the closed team";

   local->OpenTeam(team, host.get(), &dlgs);
   ASSERT_TRUE(Settled());
   ASSERT_EQ(2u, Records("console").size());
   EXPECT_EQ("1", Field(local->FindOpenedTeam(team), "present"));
}

TEST_F(LocalHostTest, HelpAddressesByKey)
{
   const struct {
      const char *name;
      const char *address;
   } published[] = {
      {"index", "https://help.host2.example/index.html"},
      {"snapshots", "https://help.host2.example/snap.html"},
   };
   for (const auto &p : published) {
      char rel[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(ctx, kHostPath.c_str()));
      ASSERT_GE(Vmdb_NewArrayIndex(ctx, "setup/help/url/#", rel), 0);
      ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(ctx, "/"));
      std::string element = kHostPath + rel;
      if (element.back() != '/') {
         element += '/';
      }
      ASSERT_GE(Vmdb_Set(ctx, (element + "name").c_str(), p.name), 0);
      ASSERT_GE(Vmdb_Set(ctx, (element + "address").c_str(), p.address), 0);
   }
   EXPECT_EQ("https://help.host2.example/snap.html", local->GetHelpUrl("snapshots"));
   EXPECT_EQ("https://help.host2.example/index.html", local->GetHelpUrl("index"));
   EXPECT_EQ("", local->GetHelpUrl("noSuchTopic"));
   EXPECT_EQ("", local->GetHelpUrl(""));
}

} // namespace
