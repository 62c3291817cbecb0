/*
 * The host setup: the "setup/" nodes from the merged host configuration,
 * the root path in both modes, the disk library options, and the security
 * policy with and without SELinux (through a fake kernel).
 */

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "diskLib.h"
#include "logCapture.h"
#include "preference.h"
#include "vmdbSecure.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;

/* One subject that may read and write what the policy calls vmcfg_t. */
int
FakeList(void *, char ***contexts, size_t *count)
{
   *count = 1;
   *contexts = (char **)calloc(2, sizeof(char *));
   (*contexts)[0] = strdup("system_u:system_r:admin_t");
   return 0;
}

// Returns 0 for whatever context it is given, so no name in a policy is turned down here.
int
FakeCheck(void *, const char *)
{
   return 0;
}

// Grants rights for exactly one pair, admin_t on vmcfg_t. Any other pair gets an empty mask while
// the call itself still returns 0, so a denial shows in the mask and not in the result.
int
FakeCompute(void *, const char *subject, const char *object, uint32_t *allowed)
{
   *allowed = strcmp(subject, "system_u:system_r:admin_t") == 0 &&
                    strcmp(object, "system_u:object_r:vmcfg_t") == 0
                 ? VMDB_SELINUX_READ | VMDB_SELINUX_WRITE
                 : 0;
   return 0;
}

// What FakeEnforce reports. A test sets it to -1 to stand for a host without SELinux, so SetUp
// puts it back to 1 for the next test.
int gEnforce = 1;

int
FakeEnforce(void *)
{
   return gEnforce;
}

const VmdbSELinuxKernel kFakeKernel = {FakeList, FakeCheck, FakeCompute, FakeEnforce, nullptr};

// Gives each test a home directory with its own host defaults file and the fake kernel. The
// defaults path, the kernel and the environment variable belong to the whole process, so TearDown
// resets them before the base class cleans up.
class VMHSSetupTest : public vmhstest::HomeTest {
protected:
   void SetUp() override
   {
      HomeTest::SetUp();
      mkdir((home / ".tamric").c_str(), 0755);
      mkdir((home / "lib").c_str(), 0755);
      // The host-wide layer of the configuration: its libdir is what a normal start publishes as
      // setup/libdirPath.
      Write("site.cfg", "libdir = \"" + home / "lib" + "\"\n");
      PreferenceSetHostDefaultsPath((home / "site.cfg").c_str());
      // A value inherited from the shell running the tests would win over ruk.fullpath.
      unsetenv("TAMRIC_RUK_FULLPATH");
      gEnforce = 1;
      VmdbStdSecPolicySELinux_SetKernel(&kFakeKernel);
   }
   void TearDown() override
   {
      VmdbStdSecPolicySELinux_SetKernel(nullptr);
      unsetenv("TAMRIC_RUK_FULLPATH");
      PreferenceSetHostDefaultsPath(nullptr);
      HomeTest::TearDown();
   }
   // Appends, so a second call for the same file adds to it. Tests that must replace a file open
   // their own stream, which truncates. The temporary stream closes at the end of the statement,
   // so the text is in the file before a host starts.
   void Write(const std::string &name, const std::string &text)
   {
      std::ofstream(home / name, std::ios::app) << text;
   }
};

TEST_F(VMHSSetupTest, PublishesTheSetupNodes)
{
   // Both sources name an executable, and the variable is expected to win for the release and the
   // debug node alike.
   setenv("TAMRIC_RUK_FULLPATH", "/opt/sim/tamric-ruk", 1);
   Write(".tamric/config", "ruk.fullpath = \"/not/used\"\n");
   LogCapture log;
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const std::string root = host.Root();
   const std::string lib = home / "lib";
   EXPECT_EQ("/host2/#_client/", root);
   EXPECT_NE(LogCapture::Log().find("Using TAMRIC_RUK_FULLPATH=/opt/sim/tamric-ruk\n"),
             std::string::npos);
   const struct {
      const char *node;
      std::string value;
   } expected[] = {
      {"setup/rukFilePath/release", "/opt/sim/tamric-ruk"},
      {"setup/rukFilePath/debug", "/opt/sim/tamric-ruk"},
      {"setup/remoteDuzFilePath", lib + "/bin/tamric-remotemks"},
      {"setup/libdirPath", lib},
      {"setup/useSELinux", "0"},
      {"setup/product/type", "tamric-server"},
      {"setup/product/versionString", "e.x.p build-23869"},
      {"setup/product/buildNum", "23869"},
      {"setup/product/uiVersion", "6"},
      {"setup/help/url/#1/name", "gettingStarted"},
      {"setup/help/url/#1/address", "http://www.tamric.com/info?id=1"},
   };
   for (const auto &e : expected) {
      EXPECT_EQ(e.value, Get(host.ctx, root + e.node)) << e.node;
   }
   uint32_t topics = 0;
   EXPECT_EQ(VMDB_S_OK, Vmdb_CountArrayElements(host.ctx, (root + "setup/help/url/#").c_str(),
                                                &topics));
   EXPECT_EQ(50u, topics);
   // Only the presence of the node is checked, as no policy file is configured here.
   EXPECT_EQ(1, Vmdb_IsSet(host.ctx, (root + "setup/secpolicyPath").c_str()));

   /* Without the variable the configuration names the executable. */
   unsetenv("TAMRIC_RUK_FULLPATH");
   // The refresh looks at the environment again, so the ruk.fullpath line that was there from the
   // start now takes effect.
   ASSERT_EQ(VMDB_S_OK, VMHS_RefreshHostSetup(host.hs));
   EXPECT_EQ("/not/used", Get(host.ctx, root + "setup/rukFilePath/release"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_CountArrayElements(host.ctx, (root + "setup/help/url/#").c_str(),
                                                &topics));
   // Still 50 and not 100: a refresh must not add a second set of topics.
   EXPECT_EQ(50u, topics);
}

TEST_F(VMHSSetupTest, DaemonTakesEveryDefaultAndNoProduct)
{
   // Neither this libdir nor the one in site.cfg may show up: a daemon publishes the built-in
   // path.
   Write(".tamric/config", "libdir = \"/elsewhere\"\n");
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER | VMHS_DAEMON));
   const std::string root = host.Root();
   EXPECT_EQ("/usr/lib/tamric-server-console", Get(host.ctx, root + "setup/libdirPath"));
   EXPECT_EQ("", Get(host.ctx, root + "setup/product/type"));
   EXPECT_EQ(1, Vmdb_IsSet(host.ctx, (root + "setup/help/url/#1/").c_str()));
}

TEST_F(VMHSSetupTest, BrokenConfigurationStopsTheStartWithItsText)
{
   // Naming the same key twice in one file makes the configuration invalid.
   Write(".tamric/config", "libdir = \"/a\"\nlibdir = \"/b\"\n");
   Host host;
   char *err = nullptr;
   // Called directly instead of through host.Start, because the test needs the error text, which
   // the caller then frees.
   EXPECT_EQ(VMDB_E_MESSAGE, VMHS_InitEx(host.db, host.poll, nullptr, nullptr, VMHS_SINGLE_USER,
                                         &host.hs, &err));
   ASSERT_NE(nullptr, err);
   EXPECT_NE(std::string(err).find("config"), std::string::npos) << err;
   free(err);
}

TEST_F(VMHSSetupTest, DiskLibraryOptionsFromTheConfiguration)
{
   // Policy names match in any letter case. An unknown name gives 0 and a log line; 3 is the
   // marker set before each start, so it survives only when the key is absent.
   const struct {
      const char *line;       // in the user's defaults, or "" for none
      uint32_t gtPolicy;
      bool logged;
   } cases[] = {
      {"disklib.sparse.gtWritePolicy = \"DELAYTOFLUSH\"\n", 1, false},
      {"disklib.sparse.gtWritePolicy = \"delayToGT\"\n", 2, false},
      {"disklib.sparse.gtWritePolicy = \"soon\"\n", 0, true},
      {"", 3, false},   // absent: left as it was
   };
   for (const auto &c : cases) {
      // Truncates the file for each case; appending would repeat the keys, which stops the start.
      std::ofstream(home / ".tamric/config") << c.line << "diskLib.maxUnsyncedWrites = \"7\"\n";
      // The options outlive a host, so the previous case's result has to be overwritten.
      DiskLib_Options()->gtWritePolicy = 3;
      LogCapture log;
      Host host;
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER)) << c.line;
      EXPECT_EQ(c.gtPolicy, DiskLib_Options()->gtWritePolicy) << c.line;
      EXPECT_EQ(7u, DiskLib_Options()->maxUnsyncedWrites) << c.line;
      // Compared as a bool, so the message must also be absent in the cases that do not expect it.
      EXPECT_EQ(c.logged, LogCapture::Log().find("RUK Config: GT metadata write policy 'soon' "
                                                 "unknown, assume 'noDelay'") !=
                             std::string::npos)
         << c.line;
      EXPECT_STREQ("Simple", DiskLib_Options()->bufferedAioMgr);
   }
}

TEST_F(VMHSSetupTest, PolicyFileAppliedThroughTheFakeKernel)
{
   Write("policy", "vmcfg_t = \"/vm/\"\n");
   Write(".tamric/config", "secpolicy.fileName = \"" + home / "policy" + "\"\n");
   Write(".tamric/preferences", "useSELinux = \"TRUE\"\n");
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   EXPECT_EQ("1", Get(host.ctx, host.Root() + "setup/useSELinux"));
   EXPECT_EQ(home / "policy", Get(host.ctx, host.Root() + "setup/secpolicyPath"));
   EXPECT_TRUE(host.hs->flags & VMHS_USE_SELINUX);
   // The rule is keyed by the last part of each context: system_u:system_r:admin_t becomes
   // #admin_t. Read and write together are published as the single letter W.
   EXPECT_EQ("W", Get(host.ctx, "/access/rules/#admin_t/#vmcfg_t/access"));
   EXPECT_TRUE(host.Stop());
}

TEST_F(VMHSSetupTest, PlainPolicyFileWithoutSELinux)
{
   // Unlike in the configuration, a name may repeat here: admins is given a user and a path, and
   // the allow line uses it first as subject, then as object.
   Write("policy", "admins = \"alice\"\nadmins = \"/vm/\"\nallow = \"admins admins W\"\n");
   Write(".tamric/config", "secpolicy.fileName = \"" + home / "policy" + "\"\n");
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   EXPECT_FALSE(host.hs->flags & VMHS_USE_SELINUX);
   EXPECT_EQ("W", Get(host.ctx, "/access/rules/#admins/#admins/access"));

   /* A policy file that cannot be opened fails the start. */
   Host other;
   std::ofstream(home / ".tamric/config") << "secpolicy.fileName = \"/no/such/policy\"\n";
   EXPECT_EQ(VMDB_E_FAIL, other.Start(VMHS_SINGLE_USER));
}

TEST_F(VMHSSetupTest, SELinuxWithoutItsPrerequisitesStaysOff)
{
   // Each case takes away one prerequisite and keeps the other. The start must still succeed, with
   // a warning and SELinux off.
   const struct {
      const char *what;
      int enforce;
      bool policyFile;
      const char *warning;
   } cases[] = {
      {"no policy file", 1, false, "no security policy file is configured"},
      {"no SELinux on the host", -1, true, "this host has no SELinux"},
   };
   // Written once, outside the loop, because Write appends.
   Write("policy", "vmcfg_t = \"/vm/\"\n");
   for (const auto &c : cases) {
      gEnforce = c.enforce;
      std::ofstream(home / ".tamric/preferences") << "useSELinux = \"TRUE\"\n";
      // Without a policy file this leaves an empty configuration.
      std::ofstream(home / ".tamric/config")
         << (c.policyFile ? "secpolicy.fileName = \"" + home / "policy" + "\"\n" : "");
      LogCapture log;
      Host host;
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER)) << c.what;
      EXPECT_NE(LogCapture::Warnings().find(c.warning), std::string::npos) << c.what;
      EXPECT_FALSE(host.hs->flags & VMHS_USE_SELINUX) << c.what;
      EXPECT_EQ("0", Get(host.ctx, host.Root() + "setup/useSELinux")) << c.what;
   }
}

}  // namespace
