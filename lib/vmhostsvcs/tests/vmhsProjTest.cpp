/*
 * Managed projects: a project file and its companion files loaded under
 * its "/proj/#" root, machines added to it, its requests written back
 * (credentials never leaving the tree), new projects made by the host's
 * createProj, and the names that must stay one path component.
 */

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "logCapture.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;

std::string
ReadAll(const std::string &path)
{
   // A file that cannot be opened reads as "", so a comparison with EXPECT_NE("") checks at once
   // that a file exists and that it has content.
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

/* Every name below `dir`, recursively, relative to it. */
std::set<std::string>
Tree(const std::string &dir, const std::string &prefix = "")
{
   std::set<std::string> out;
   DIR *d = opendir(dir.c_str());
   // A directory that cannot be opened counts as one without entries, so two snapshots of a
   // missing directory compare equal.
   if (d == nullptr) {
      return out;
   }
   while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // Without this the recursion would re-enter the same directory through "." and climb out of
      // it through "..".
      if (n == "." || n == "..") {
         continue;
      }
      out.insert(prefix + n);
      // Only real directories are entered. A symbolic link is listed by its name but not followed,
      // so a link cannot lead the walk out of the tree or round in a loop.
      if (e->d_type == DT_DIR) {
         for (const std::string &s : Tree(dir + "/" + n, prefix + n + "/")) {
            out.insert(s);
         }
      }
   }
   closedir(d);
   return out;
}

bool
IsDir(const std::string &path)
{
   struct stat st;
   // stat follows links, so a link to a directory counts as a directory; a missing path gives
   // false.
   return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host is already running when a test body starts, which works because a project's files are
// read only when Manage is called. Manage fills `root`, and Val builds its paths on it, so Manage
// has to come first.
class ProjTest : public vmhstest::HomeTest {
protected:
   Host host;
   std::string dir, projFile;
   char root[VMDB_PATH_SIZE] = "";

   void SetUp() override
   {
      HomeTest::SetUp();
      dir = home / "office";
      // Tests write the project and its companions with ofstream, which does not create
      // directories, so the project's directory must exist beforehand.
      mkdir(dir.c_str(), 0755);
      projFile = dir + "/office.rkpj";
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   }
   void TearDown() override
   {
      host.Stop();
      HomeTest::TearDown();
   }
   std::string Val(const std::string &rel) { return Get(host.ctx, root + ("projState/val/" + rel)); }
   // A failed assertion in here ends only this helper and not the test that called it; the test
   // then goes on with whatever `root` holds.
   void Manage() { ASSERT_EQ(VMDB_S_OK, VMHS_ManageProj(host.hs, projFile.c_str(), 0, root)); }
};

TEST_F(ProjTest, LoadFillsDefaultsAndPublishesThePolicyState)
{
   // Machines a and b are present but name no policy file, so they get numbered defaults,
   // "vmPolicy 1.rkpl" and "vmPolicy 2.rkpl". Machine c has present "0" and gets none. The
   // preference and settings files are not named either and take their default names.
   std::ofstream(projFile) << "displayName = \"Office\"\napp.policyFile = \"app.rkpl\"\n"
                              "mvm.a.present = \"1\"\nmvm.b.present = \"1\"\n"
                              "mvm.c.present = \"0\"\n";
   std::ofstream(dir + "/app.rkpl") << "uiExpose.general.alwaysMaximize = \"1\"\n";
   Manage();
   // Compares the seven characters of "/proj/#" only, because the index after them is chosen by
   // the host.
   EXPECT_EQ(0, strncmp(root, "/proj/#", 7)) << root;
   EXPECT_EQ("1", Get(host.ctx, root + std::string("present")));
   EXPECT_EQ(projFile, Get(host.ctx, root + std::string("projPath")));
   EXPECT_NE("", Get(host.ctx, root + std::string("lastModified")));
   EXPECT_EQ("Office", Val("displayName"));
   EXPECT_EQ("preferences.ini", Val("app/prefFile"));
   EXPECT_EQ("config.ini", Val("host/settingsFile"));
   EXPECT_EQ("1", Val("app/policyState/val/uiExpose/general/alwaysMaximize"));
   EXPECT_EQ("vmPolicy 1.rkpl", Val("mvm/#a/policyFile"));
   EXPECT_EQ("vmPolicy 2.rkpl", Val("mvm/#b/policyFile"));
   EXPECT_EQ("", Val("mvm/#c/policyFile"));
   // The test does not make this directory; loading the project does.
   EXPECT_TRUE(IsDir(dir + "/Project Resources"));

   /* Closing lets it go; opening it again loads it anew. */
   EXPECT_EQ(VMDB_S_OK, VMHS_UnmanageProj(host.hs, root));
   // The project is let go while the poll runs, not within the call. Waiting for the list to
   // become empty ensures that the next Manage loads the file again instead of meeting the old
   // project.
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] { return host.hs->projs.empty(); }));
   Manage();
   EXPECT_EQ("Office", Val("displayName"));
}

/* A host settings file the project names but that is missing is made with
 * the defaults: it is the project's own, with no host generation to be
 * stale against. */
TEST_F(ProjTest, MissingSettingsFileIsMadeWithTheDefaults)
{
   // Only the name is given and no site.ini is written, so both the file's content and the values
   // in the tree must come from loading the project.
   std::ofstream(projFile) << "host.settingsFile = \"site.ini\"\n";
   Manage();
   EXPECT_NE(std::string::npos,
             ReadAll(dir + "/site.ini").find("prefruk.useRecommendedLockedMemSize = \"TRUE\""));
   EXPECT_EQ("useDefault", Val("host/settingsState/val/allVMMemoryLimit"));
   EXPECT_EQ("50", Val("host/settingsState/val/minVmMemPct"));
}

TEST_F(ProjTest, FilesThatCannotBeLoaded)
{
   // The same policy text goes into app.rkpl and a.rkpl, and the project text decides which of
   // them is loaded. The expected message is a std::string because it contains the temporary
   // directory, known only at run time.
   const struct {
      const char *name;
      const char *project;   // nullptr: no project file
      const char *policy;
      std::string lastError;
   } cases[] = {
      {"no project file", nullptr, nullptr, "The project file could not be found."},
      {"broken application policy", "app.policyFile = \"app.rkpl\"\n", "not a dictionary line\n",
       "Could not load application policy file " + dir + "/app.rkpl"},
      {"broken machine policy", "mvm.a.present = \"1\"\nmvm.a.policyFile = \"a.rkpl\"\n",
       "not a dictionary line\n", "Could not load virtual machine policy file " + dir + "/a.rkpl"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Removes what the previous case left behind, so that a case without a project text really
      // has no project file.
      unlink(projFile.c_str());
      if (c.project != nullptr) {
         std::ofstream(projFile) << c.project;
         std::ofstream(dir + "/app.rkpl") << c.policy;
         std::ofstream(dir + "/a.rkpl") << c.policy;
      }
      EXPECT_EQ(VMDB_E_MESSAGE, VMHS_ManageProj(host.hs, projFile.c_str(), 0, root));
      // A fatal check, because the next line builds a std::string from this pointer and must not
      // do so with null.
      ASSERT_NE(nullptr, VMHS_GetLastError(host.hs));
      EXPECT_NE(std::string::npos, std::string(VMHS_GetLastError(host.hs)).find(c.lastError));
      // A failed load must leave no half-managed project behind; it also means the next case can
      // use the same path again.
      EXPECT_TRUE(host.hs->projs.empty());
   }
}

TEST_F(ProjTest, AddedMachinesGetADirectoryOfTheirOwn)
{
   std::ofstream(projFile) << "displayName = \"Office\"\n";
   // With "Desk" and "Desk 2" taken, a request for "Desk" has to end up in "Desk 3". The two
   // existing directories are neither reused nor reported as an error.
   mkdir((dir + "/Desk").c_str(), 0755);
   mkdir((dir + "/Desk 2").c_str(), 0755);
   Manage();
   EXPECT_EQ("done", host.Run(root, "addMVM",
                              {{"in/mvm/#1/dirName", "Desk"},
                               {"in/mvm/#1/val/present", "1"},
                               {"in/mvm/#1/val/policyFile", "vmPolicy.rkpl"},
                               {"in/mvm/#1/val/policyState/val/support/projName", "Office"}}));
   EXPECT_TRUE(IsDir(dir + "/Desk 3"));
   // The policy values passed with the command are written into the new machine's own policy file.
   EXPECT_NE(std::string::npos,
             ReadAll(dir + "/Desk 3/vmPolicy.rkpl").find("support.projName = \"Office\""));
   std::vector<std::string> mvms = vmhstest::Elements(host.ctx, root + std::string("projState/val/mvm/"));
   // Fatal, because mvms[0] is read next. The index of the new machine is the host's choice, so
   // its path is taken from the list, with the leading "/" that Elements leaves out.
   ASSERT_EQ(1u, mvms.size());
   // The name was given without a directory; the project stores it relative to its own directory,
   // with the directory that was actually chosen.
   EXPECT_EQ("Desk 3/vmPolicy.rkpl", Get(host.ctx, "/" + mvms[0] + "policyFile"));
   EXPECT_NE(std::string::npos, ReadAll(projFile).find("Desk 3/vmPolicy.rkpl"));
}

/* Names that become path components: refused with their text, and
 * nothing is made anywhere. */
TEST_F(ProjTest, NamesMustBeOneComponent)
{
   std::ofstream(projFile) << "displayName = \"Office\"\n";
   Manage();
   // Taken after Manage, since loading creates "Project Resources". It covers the whole home and
   // not only the project's directory because a bad name would land outside that: "../../p.rkpl"
   // below office/Desk would be a file in the home itself.
   const std::set<std::string> before = Tree(home.path);
   // Each name is tried both as ".." and with a slash in it, and the missing arguments are mixed
   // in because they share the same error number. The texts are compared in full, so they must
   // quote the refused name exactly as it was given.
   const struct {
      const char *name;
      const char *op;
      vmhstest::Args in;
      const char *text;
   } cases[] = {
      {"dirName up", "addMVM", {{"in/mvm/#1/dirName", ".."}, {"in/mvm/#1/val/policyFile", "p.rkpl"}},
       "The name \"..\" must be a single file name"},
      {"dirName with a slash", "addMVM",
       {{"in/mvm/#1/dirName", "../escape"}, {"in/mvm/#1/val/policyFile", "p.rkpl"}},
       "The name \"../escape\" must be a single file name"},
      {"policyFile with a slash", "addMVM",
       {{"in/mvm/#1/dirName", "Desk"}, {"in/mvm/#1/val/policyFile", "../../p.rkpl"}},
       "The name \"../../p.rkpl\" must be a single file name"},
      {"policyFile up", "addMVM", {{"in/mvm/#1/dirName", "Desk"}, {"in/mvm/#1/val/policyFile", ".."}},
       "The name \"..\" must be a single file name"},
      {"no dirName", "addMVM", {{"in/mvm/#1/val/policyFile", "p.rkpl"}},
       "No directory specified for added MVM"},
      {"keyName with a slash", "createRecoveryKey",
       {{"in/keyName", "../k"}, {"in/keyDir", dir + "/"}, {"in/password", "pw"}},
       "The name \"../k\" must be a single file name"},
      {"keyName up", "createRecoveryKey",
       {{"in/keyName", ".."}, {"in/keyDir", dir + "/"}, {"in/password", "pw"}},
       "The name \"..\" must be a single file name"},
      {"no password", "createRecoveryKey", {{"in/keyName", "k"}, {"in/keyDir", dir + "/"}},
       "Invalid arguments to create recovery key."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(std::string("error -6 ") + c.text, host.Run(root, c.op, c.in));
      // Checked after each case, so a file or directory made before the refusal is caught with the
      // case that made it.
      EXPECT_EQ(before, Tree(home.path));
   }

   /* A sound key request still fails: there is no public-key cipher. */
   std::string outcome = host.Run(root, "createRecoveryKey",
                                  {{"in/keyName", "k"}, {"in/keyDir", dir + "/"},
                                   {"in/password", "pw"}});
   // The name "k" gets past the checks that gave -6 and the failure comes later, with -1. Only the
   // first eight characters are compared, so the text may vary.
   EXPECT_EQ("error -1", outcome.substr(0, 8));
   EXPECT_EQ(before, Tree(home.path));
}

/* A project request: the file gets the values, the credentials stay in the
 * tree and reach neither the file nor the log. */
TEST_F(ProjTest, CredentialsStayInTheTree)
{
   std::ofstream(projFile) << "displayName = \"Office\"\n";
   Manage();
   // Capturing starts after the project is loaded and before the request is built, so it covers
   // the request's whole course.
   LogCapture log;
   const std::string state = root + std::string("projState/");
   char rel[VMDB_PATH_SIZE];
   Vmdb_SetCurrentPath(host.ctx, "/");
   // The request is put together by hand and holds only the four values set below; the current
   // values are not copied into it first.
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(host.ctx, (state.substr(1) + "req/#").c_str(), rel));
   const std::string req = "/" + std::string(rel);
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(host.ctx));
   for (const auto &kv : std::vector<std::pair<std::string, std::string>>{
           {"val/displayName", "Front Office"},
           {"val/activeDirectory/server", "host2.example"},
           {"val/activeDirectory/username", "alice"},
           {"val/activeDirectory/password", "s3cret-pw"}}) {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (req + kv.first).c_str(), kv.second.c_str()));
   }
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (state + "new").c_str(), req.c_str()));
   // The values and the `new` pointer become visible together here, so the request is complete
   // when it is picked up.
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(host.ctx, true));
   ASSERT_TRUE(vmhstest::RunUntil(host.poll, [&] { return Get(host.ctx, req + "status") == "done"; }))
      << Get(host.ctx, req + "status");
   const std::string file = ReadAll(projFile);
   EXPECT_NE(std::string::npos, file.find("Front Office"));
   // The server shares its group with the credentials and is expected in the file. That shows the
   // group is written with two values held back, not left out as a whole.
   EXPECT_NE(std::string::npos, file.find("host2.example"));
   EXPECT_EQ(std::string::npos, file.find("s3cret-pw"));
   EXPECT_EQ(std::string::npos, file.find("alice"));
   EXPECT_EQ("Front Office", Val("displayName"));
   // The username is not in the file, so it can only have survived in the tree; rebuilding the
   // values from the file alone would have lost it.
   EXPECT_EQ("alice", Val("activeDirectory/username"));
   EXPECT_EQ(std::string::npos, LogCapture::Log().find("s3cret-pw"));
   EXPECT_EQ(std::string::npos, LogCapture::Warnings().find("s3cret-pw"));
}

/* A managed machine's policy is not written back: its request is refused
 * in so many words, and neither the file nor the machine's state moves. */
TEST_F(ProjTest, MachinePolicyRequestIsRefusedAndChangesNothing)
{
   // ldapDirty starts at "1" so that a request wrongly treated as written would show if it cleared
   // the mark. It is checked once before the request and once after it.
   std::ofstream(projFile) << "mvm.a.present = \"1\"\nmvm.a.policyFile = \"a.rkpl\"\n"
                              "mvm.a.ldapDirty = \"1\"\n";
   std::ofstream(dir + "/a.rkpl") << "support.projName = \"Office\"\n";
   const std::string before = ReadAll(dir + "/a.rkpl");
   Manage();
   ASSERT_EQ("1", Val("mvm/#a/ldapDirty"));
   // The state of one machine's policy lies inside the project's values and has its own `new` and
   // `req` nodes, apart from those of the project.
   const std::string state = root + std::string("projState/val/mvm/#a/policyState/");
   char rel[VMDB_PATH_SIZE];
   Vmdb_SetCurrentPath(host.ctx, "/");
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(host.ctx, (state.substr(1) + "req/#").c_str(), rel));
   const std::string req = "/" + std::string(rel);
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(host.ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (req + "val/support/projName").c_str(),
                                 "Elsewhere"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (state + "new").c_str(), req.c_str()));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(host.ctx, true));
   // Any status ends the wait. Should the request be accepted, the next line then fails by showing
   // "done" instead of the test running into a timeout.
   ASSERT_TRUE(vmhstest::RunUntil(host.poll, [&] { return Get(host.ctx, req + "status") != ""; }));
   EXPECT_EQ("error", Get(host.ctx, req + "status"));
   EXPECT_EQ("-3", Get(host.ctx, req + "status/error/id"));
   EXPECT_NE(std::string::npos, Get(host.ctx, req + "status/error/text").find("nothing was written"));
   EXPECT_EQ(before, ReadAll(dir + "/a.rkpl"));
   EXPECT_EQ("1", Val("mvm/#a/ldapDirty"));
}

/* createProj writes the project and its companions; managed afterwards
 * the project shows them.  Its settings file is the project's own, so the
 * host's settings generation does not apply to it. */
TEST_F(ProjTest, CreatedProjectIsLoadedWithItsPolicyState)
{
   // The directory "new" does not exist yet; the command has to make it before it can write the
   // project there.
   const std::string file = home / "new/shop.rkpj";
   const std::string util = host.Root() + "util/proj/";
   // The nested policyState and prefState values belong in the companion files named beside them.
   // For the settings only a file name is given, so config.ini is expected to be filled with
   // defaults.
   EXPECT_EQ("done", host.Run(util, "createProj",
                              {{"in/file", file},
                               {"in/createDir", "1"},
                               {"in/createContentsDir", "1"},
                               {"in/projVal/displayName", "Shop"},
                               {"in/projVal/app/policyFile", "app.rkpl"},
                               {"in/projVal/app/policyState/val/uiExpose/general/alwaysMaximize", "1"},
                               {"in/projVal/app/prefFile", "preferences.ini"},
                               {"in/projVal/app/prefState/val/vaze/kvm", "1"},
                               {"in/projVal/host/settingsFile", "config.ini"}}));
   EXPECT_TRUE(IsDir(home / "new/Project contents"));
   EXPECT_NE(std::string::npos, ReadAll(home / "new/config.ini").find("prefruk.useRecommendedLockedMemSize"));
   // Manage loads whatever projFile names, so it is pointed at the new project instead of the
   // fixture's own, which does not exist in this test.
   projFile = file;
   Manage();
   EXPECT_EQ("Shop", Val("displayName"));
   const std::string id = Val("projid");
   // Sixteen bytes as two digits each make 32 characters, and the 15 separators between them bring
   // it to 47.
   EXPECT_EQ(47u, id.size()) << id;   // 16 bytes in the identifier's text form
   // The project's identifier is repeated in the application policy, and the two must agree.
   EXPECT_EQ(id, Val("app/policyState/val/uiExpose/support/projid"));
   EXPECT_EQ("1", Val("app/policyState/val/uiExpose/general/alwaysMaximize"));
   EXPECT_EQ("useDefault", Val("host/settingsState/val/allVMMemoryLimit"));

   /* Asked for, an obfuscation key goes into the application policy. */
   const std::string keyed = home / "keyed/shop.rkpj";
   EXPECT_EQ("done", host.Run(util, "createProj",
                              {{"in/file", keyed},
                               {"in/createObfuscationKey", "1"},
                               {"in/projVal/app/policyFile", "app.rkpl"},
                               {"in/projVal/app/prefFile", "preferences.ini"},
                               {"in/projVal/host/settingsFile", "config.ini"}}));
   // Looks only for the start of the entry, because the key itself is not known in advance.
   // createDir is not given this time, and the file is still expected in the new directory
   // "keyed".
   EXPECT_NE(std::string::npos,
             ReadAll(home / "keyed/app.rkpl").find("uiExpose.keys.configProtectKey = \""));

   /* Without a preferences file name the project and policy are written
    * and the command fails with its key text. */
   const std::string other = home / "other/shop.rkpj";
   EXPECT_EQ("error -1 createProj.invalidAppPrefs",
             host.Run(util, "createProj",
                      {{"in/file", other},
                       {"in/projVal/app/policyFile", "app.rkpl"},
                       {"in/projVal/host/settingsFile", "config.ini"}}));
   // The failure comes after the first files are written and nothing is rolled back: the
   // directory, the project and the policy all stay. A caller cannot take an error to mean that
   // nothing was created.
   EXPECT_TRUE(IsDir(home / "other"));
   EXPECT_NE("", ReadAll(other));
   EXPECT_NE("", ReadAll(home / "other/app.rkpl"));
   // With no arguments at all the missing project file name is what gets reported, ahead of the
   // missing preferences name.
   EXPECT_EQ("error -1 createProj.invalidProjFile", host.Run(util, "createProj", {}));
}

}  // namespace
