/*
 * The standard policy: a policy file read into the database and compiled
 * into the access matrix, checked directly and through the database core
 * (reads refused with -37, commits refused, trusted contexts and contexts
 * without a user not judged), pattern order and component boundaries,
 * caches invalidated by a rule change, the path map, the system log, the
 * SELinux permissive state, and the SELinux variant of the file over a fake
 * kernel.
 */

#include <gtest/gtest.h>

#include <stdio.h>
#include <syslog.h>

#include <map>
#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "vmSchema.h"
#include "vmdbSecure.h"

namespace {

// Both the warning and the log hook append here, so a search finds text from either channel. The
// text grows until a test clears it, which is why a test clears it just before the step it
// inspects.
std::string gWarnings;
// Kept apart from gWarnings because the two can differ: a path without a mapping is warned about
// but must leave this list empty.
std::vector<std::pair<int, std::string>> gSyslog;
// The answer FakeEnforce gives: 1 for enforcing, 0 for permissive, -1 for a query that failed.
// Only 0 turns a refusal into a grant.
int gEnforce = 1;

// Text beyond 2047 characters is cut off by vsnprintf, so a test should look for short fragments
// near the start of a message.
void
CaptureWarning(const char *fmt, va_list args)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, args);
   gWarnings += buf;
}

void
CaptureSyslog(int priority, const char *text)
{
   gSyslog.push_back({priority, text});
}

/* A fake kernel: subjects and what each may do to each object type. */
struct FakeKernel {
   std::vector<std::string> subjects;
   // A pair that is absent here means no rights at all. FakeCompute turns it into a zero mask and
   // still reports success.
   std::map<std::pair<std::string, std::string>, uint32_t> allowed;   // (subject, object)
   bool listFails = false;
};
FakeKernel gKernel;

// Hands over a heap array with one string copy per subject. The extra calloc slot stays null and
// ends the array, and the fake keeps no pointer to any of it, so releasing the blocks is up to the
// receiver.
int
FakeList(void *, char ***contexts, size_t *count)
{
   // The failure path sets errno and leaves both outputs untouched, so the caller must go by the
   // return value.
   if (gKernel.listFails) {
      errno = EACCES;
      return -1;
   }
   *count = gKernel.subjects.size();
   *contexts = (char **)calloc(*count + 1, sizeof(char *));
   for (size_t i = 0; i < *count; i++) {
      (*contexts)[i] = strdup(gKernel.subjects[i].c_str());
   }
   return 0;
}

// Refuses by substring, so a group called bogus_t becomes an invalid context whatever user and
// role are put in front of it.
int
FakeCheckContext(void *, const char *context)
{
   if (strstr(context, "bogus") != nullptr) {
      errno = EINVAL;
      return -1;
   }
   return 0;
}

// Answers one subject and object pair with a bit mask. "Nothing allowed" is a successful answer
// here, which lets a test tell a subject without rights from a kernel that fails.
int
FakeCompute(void *, const char *subject, const char *object, uint32_t *allowed)
{
   auto it = gKernel.allowed.find({subject, object});
   *allowed = it == gKernel.allowed.end() ? 0 : it->second;
   return 0;
}

int
FakeEnforce(void *)
{
   return gEnforce;
}

// The fakes ignore their first argument and work on gKernel and gEnforce, so a test changes the
// kernel's behaviour by assigning to those globals, even after this table has been installed.
const VmdbSELinuxKernel kFake = {FakeList, FakeCheckContext, FakeCompute, FakeEnforce, nullptr};

// One group name can hold users and paths; a member that starts with "/" is a path. An allow line
// gives the user group, the path group and the access, separated by blanks or commas. For bob on
// "/t/a/v/" the groups are users and admins, so the first rule applies and gives N, no access. The
// last line has too few words and must yield no rule.
const char kPolicyFile[] =
   "# groups of users and of paths\n"
   "admins = \"alice\"\n"
   "admins = \"/t/a/\"\n"
   "admins = \"/access/\"\n"
   "users = \"bob\"\n"
   "users = \"/t/b/\"\n"
   "allow = \"users admins N\"\n"
   "allow = \"admins,users,W\"\n"
   "allow = \"too few\"\n";

class StdSecPolicyTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *host = nullptr;   // no user: the host services' context
   // Borrowed: Install gives up its own reference at the end, and the pointer stays usable only as
   // long as the database holds the policy.
   VmdbSecPolicy *policy = nullptr;

   // The hooks, the sink and the fake kernel are process-wide, so each is reset here; otherwise a
   // test would see what an earlier one left behind.
   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.warningV = CaptureWarning;
      hooks.logV = CaptureWarning;
      RuntimeHooks_Install(&hooks);
      gWarnings.clear();
      gSyslog.clear();
      gEnforce = 1;
      gKernel = FakeKernel();
      VmdbSecPolicy_SetSyslogSink(CaptureSyslog);
      VmdbStdSecPolicySELinux_SetKernel(&kFake);

      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      decl.protection[0] = 7;
      VmdbSchemaDeclVMRoot(&decl);
      ASSERT_EQ(0, decl.status);
      char p[VMDB_PATH_SIZE] = "/";
      for (const char *n : {"t", "t/a", "t/b", "t/c"}) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, n, 7, 0, 0, VMDB_TYPE_NONE, nullptr));
      }
      for (const char *n : {"t/a/v", "t/b/v", "t/c/v"}) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, n, 7, 0, 0, VMDB_TYPE_STR, nullptr));
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &host));
      // Stored before a policy is installed. ThroughTheCore later relies on "x" still being there
      // after a refused commit.
      for (const char *n : {"/t/a/v", "/t/b/v", "/t/c/v"}) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host, n, "x"));
      }
   }

   // The context goes before the database it belongs to, and the hooks are cleared last so that
   // messages written while the database is freed are still captured.
   void TearDown() override
   {
      Vmdb_FreeCtx(host);
      VmdbDb_Free(db);
      VmdbStdSecPolicySELinux_SetKernel(nullptr);
      VmdbSecPolicy_SetSyslogSink(nullptr);
      RuntimeHooks none = {};
      RuntimeHooks_Install(&none);
   }

   /* What the host services do: sub-policy "/access/" judging every path,
    * installed on the database, filled from the file in one transaction. */
   void Install(const char *text, bool selinux = false)
   {
      policy = VmdbStdSecPolicy_Create(db, 0);
      ASSERT_NE(nullptr, policy);
      // Holds the policy while it is being set up, until the database has taken it over. The
      // Release at the end of Install balances this call.
      policy->ops->AddRef(policy);
      ASSERT_EQ(VMDB_S_OK, VmdbStdSecPolicy_AddSubPolicy(policy, "/access/"));
      ASSERT_EQ(VMDB_S_OK, VmdbStdSecPolicy_AddSubPolicy(policy, "/access/"));   // once
      // Maps every path to itself. Without a mapping that covers the path, CheckAccess answers
      // VMDB_E_NOT_FOUND instead of judging it.
      ASSERT_EQ(VMDB_S_OK, VmdbStdSecPolicy_AddPathMap(policy, "/access/", "/", "/"));
      VmdbDb_SetSecPolicy(db, policy);
      if (text != nullptr) {
         FILE *f = fmemopen((void *)text, strlen(text), "r");
         ASSERT_NE(nullptr, f);
         ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(host));
         // The result is kept and tested only after fclose, so that the stream is closed even when
         // parsing fails.
         VmdbResult r = selinux ? VmdbStdSecPolicySELinux_ParseSecPolicy(host, f, "/access/")
                                : VmdbStdSecPolicyFile_ParseSecPolicyFile(host, f, "/access/");
         fclose(f);
         ASSERT_EQ(VMDB_S_OK, r);
         ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(host, true));
         // Has to follow the commit, so that the policy's callbacks run over the finished set of
         // rules and not over a half-written one.
         VmdbSecPolicy_FireCallbacks(policy);
      }
      policy->ops->Release(policy);
   }

   // Starts with both cache values at zero on each call, so no answer can come from an earlier
   // check. The cache test calls CheckAccess itself in order to keep them.
   VmdbResult Check(const char *user, const char *path, VmdbAction action)
   {
      uint64_t uc = 0, pc = 0;
      return policy->ops->CheckAccess(policy, user, path, action, nullptr, &uc, &pc);
   }

   /* "-", "R" or "W": what the matrix gives user on path. */
   std::string Rights(const char *user, const char *path)
   {
      // Tries the strongest right first. SET and UNSET must agree, whether granted or refused, and
      // GET is asked only after both were refused. For bob on "/t/c/v/" SET and UNSET fail and GET
      // succeeds, which gives "R". The refused probes write to the system log, so it is cleared
      // first and afterwards holds only this call's entries.
      gSyslog.clear();
      if (Check(user, path, VMDB_ACTION_SET) == VMDB_S_OK) {
         EXPECT_EQ(VMDB_S_OK, Check(user, path, VMDB_ACTION_UNSET)) << user << path;
         return "W";
      }
      EXPECT_NE(VMDB_S_OK, Check(user, path, VMDB_ACTION_UNSET)) << user << path;
      return Check(user, path, VMDB_ACTION_GET) == VMDB_S_OK ? "R" : "-";
   }
};

TEST_F(StdSecPolicyTest, PolicyFileGivesTheMatrix)
{
   Install(kPolicyFile);
   struct Case {
      const char *user;
      const char *path;
      const char *rights;
   } const cases[] = {
      {"alice", "/t/a/v/", "W"},   // same group
      {"alice", "/t/b/v/", "W"},   // rule admins -> users W
      {"alice", "/t/c/v/", "R"},   // default between groups
      {"alice", "/access/secgroups/", "W"},
      {"bob", "/t/a/v/", "-"},     // rule users -> admins N
      {"bob", "/t/b/v/", "W"},
      {"bob", "/t/c/v/", "R"},
      {"bob", "/access/rules/", "-"},
      {"carol", "/t/a/v/", "R"},   // nobody's group: reads
      {"carol", "/t/b/v/", "R"},
      {"carol", "/t/c/v/", "W"},   // the implicit group's own paths
      {"", "/t/c/v/", "W"},
      {"alicex", "/t/a/v/", "R"},  // members name whole users
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.rights, Rights(c.user, c.path)) << c.user << " on " << c.path;
   }
   char v[16];
   // Rules are stored by user group and then path group, so the first allow line ends up below
   // #users/#admins.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Get(host, "/access/rules/#users/#admins/access", v, sizeof v));
   EXPECT_STREQ("N", v);
   // Vmdb_IsSet gives VMDB_S_OK for a path that is set; the 1 here says that the "too few" line
   // left nothing behind.
   EXPECT_EQ(1, Vmdb_IsSet(host, "/access/rules/#too/"));
}

TEST_F(StdSecPolicyTest, DefaultsWithoutRules)
{
   // With no groups at all, every user and every path falls into the implicit group, and a group
   // has W on its own paths. The "/access/" subtree is the exception and stays at R.
   Install(nullptr);
   EXPECT_EQ("W", Rights("anyone", "/t/a/v/"));
   EXPECT_EQ("W", Rights("anyone", "/vm/#1/cfgPath/"));
   /* The rules themselves are never writable by default. */
   EXPECT_EQ("R", Rights("anyone", "/access/secgroups/#1/rule/"));

   // A fresh context and a cleared policy let Install run a second time on the same database. Now
   // "/t/a/" belongs to a named group while "anyone" does not, so the default between groups, R,
   // applies there.
   Vmdb_FreeCtx(host);
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &host));
   VmdbDb_ClearSecPolicy(db);
   Install("ops = \"/t/a/\"\n");   // groups, no rules
   EXPECT_EQ("R", Rights("anyone", "/t/a/v/"));
   EXPECT_EQ("W", Rights("anyone", "/t/b/v/"));
   EXPECT_EQ("R", Rights("anyone", "/access/"));
}

TEST_F(StdSecPolicyTest, OnlyUserGroupsOrOnlyPathGroups)
{
   // The admins group has no path member, so its rule covers no path. Root is judged by the
   // default between admins and the implicit group (R), while "someone" shares the implicit group
   // with "/t/a/v/" (W).
   Install("admins = \"root\"\nallow = \"admins admins R\"\n");
   EXPECT_EQ("R", Rights("root", "/t/a/v/"));   // implicit paths: default R for admins
   EXPECT_EQ("W", Rights("someone", "/t/a/v/"));
}

TEST_F(StdSecPolicyTest, PatternsOrderAndBoundaries)
{
   // A bare "#" stands for any element, while "#5" names one. "/vm/#5/cfg/" fits both cfg and
   // five, and the named element wins, giving "-". "/vm/#10/" fits neither one nor cfg, so it
   // lands in the implicit group and gets the default R. Patterns may be written with or without
   // the closing slash.
   Install("cfg = \"/vm/#/cfg\"\n"
           "five = \"/vm/#5/\"\n"
           "one = \"/vm/#1\"\n"
           "me = \"user1\"\n"
           "allow = \"me cfg W\"\n"
           "allow = \"me five N\"\n"
           "allow = \"me one N\"\n");
   struct Case {
      const char *path;
      const char *rights;
   } const cases[] = {
      {"/vm/#12/cfg/x/", "W"},
      {"/vm/#/cfg/", "W"},
      {"/vm/#12/cfgx/", "R"},     // "cfg" is a whole component
      {"/vm/#5/cfg/", "-"},       // the named element is tried first
      {"/vm/#1/", "-"},
      {"/vm/#1/cfg/", "-"},
      {"/vm/#10/", "R"},          // "/vm/#1" does not cover "/vm/#10/"
      {"/vm/#10/cfg/", "W"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.rights, Rights("user1", c.path)) << c.path;
   }
}

TEST_F(StdSecPolicyTest, ThroughTheCore)
{
   Install(kPolicyFile);
   VmdbCtx *bob, *trusted;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtxEx(db, "bob", &bob));
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtxEx(db, "bob", &trusted));
   // Both contexts carry the user bob, so this flag alone explains why one is refused and the
   // other is not.
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCtxParam(trusted, VMDB_P_TRUSTED, 1));

   char v[16];
   gWarnings.clear();
   EXPECT_EQ(VMDB_E_ACCESS, Vmdb_Get(bob, "/t/a/v", v, sizeof v));
   // The path was given without a closing slash but is reported with one, the form in which the
   // policy receives paths.
   EXPECT_NE(std::string::npos, gWarnings.find("VMDB: denied ( read ) user=bob path=/t/a/v/"))
      << gWarnings;
   ASSERT_EQ(1u, gSyslog.size());
   EXPECT_EQ(LOG_ERR, gSyslog[0].first);
   EXPECT_EQ(VMDB_S_OK, Vmdb_Get(bob, "/t/c/v", v, sizeof v));

   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(bob));
   // A write inside a transaction is accepted and judged only at commit. Bob has just R on
   // "/t/c/", so the commit is refused and the old value remains.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(bob, "/t/c/v", "changed"));
   EXPECT_EQ(VMDB_E_ACCESS, Vmdb_EndTransaction(bob, true));
   EXPECT_EQ(VMDB_S_OK, Vmdb_Get(host, "/t/c/v", v, sizeof v));
   EXPECT_STREQ("x", v);

   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(bob));
   // Bob tries to make himself a member of admins. The rules in force before the commit decide,
   // and they give users no access to "/access/", so the new membership cannot justify itself.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(bob, "/access/secgroups/#9/rule", "bob"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(bob, "/access/secgroups/#9/group", "admins"));
   EXPECT_EQ(VMDB_E_ACCESS, Vmdb_EndTransaction(bob, true));

   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(bob));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(bob, "/t/b/v", "mine"));
   EXPECT_EQ(VMDB_S_OK, Vmdb_EndTransaction(bob, true));

   /* A trusted context and one without a user are not judged. */
   EXPECT_EQ(VMDB_S_OK, Vmdb_Get(trusted, "/t/a/v", v, sizeof v));
   EXPECT_EQ(VMDB_S_OK, Vmdb_Set(host, "/t/a/v", "host"));
   Vmdb_FreeCtx(bob);
   Vmdb_FreeCtx(trusted);
}

TEST_F(StdSecPolicyTest, CacheFromBeforeARuleChangeIsNotUsed)
{
   Install(kPolicyFile);
   // Zero means nothing is cached yet. The first check fills both values, and the second one, a
   // SET that bob's R does not cover, has to come out right with them in place.
   uint64_t uc = 0, pc = 0;
   ASSERT_EQ(VMDB_S_OK, policy->ops->CheckAccess(policy, "bob", "/t/c/v/", VMDB_ACTION_GET,
                                                 nullptr, &uc, &pc));
   EXPECT_NE(0u, uc);
   EXPECT_NE(0u, pc);
   /* Same answer through the caches. */
   EXPECT_EQ(VMDB_E_ACCESS, policy->ops->CheckAccess(policy, "bob", "/t/c/v/", VMDB_ACTION_SET,
                                                     nullptr, &uc, &pc));

   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(host));
   // Moves "/t/c/" from the implicit group into users, bob's own group, so his right there rises
   // from R to W.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host, "/access/secgroups/#20/rule", "/t/c/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host, "/access/secgroups/#20/group", "users"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(host, true));
   VmdbSecPolicy_FireCallbacks(policy);

   // The values from before the change are passed in again. The policy must recognise them as
   // outdated, answer by the new rules and replace both; reusing them would still refuse the SET.
   uint64_t oldUc = uc, oldPc = pc;
   EXPECT_EQ(VMDB_S_OK, policy->ops->CheckAccess(policy, "bob", "/t/c/v/", VMDB_ACTION_SET,
                                                 nullptr, &uc, &pc));
   EXPECT_NE(oldUc, uc);
   EXPECT_NE(oldPc, pc);
}

TEST_F(StdSecPolicyTest, PathMapAndMissingMapping)
{
   Install(kPolicyFile);
   /* "/mnt/" paths are judged as if they were below "/t/". */
   ASSERT_EQ(VMDB_S_OK, VmdbStdSecPolicy_AddPathMap(policy, "/access/", "/mnt/", "/t/"));
   // The "/" mapping fits this path too, yet "/mnt/" is the one applied: "/mnt/a/v/" is judged as
   // "/t/a/v/", where users have N. "/mntx/b/v/" is left to the "/" mapping, keeps its name and
   // gets the default R.
   EXPECT_EQ("-", Rights("bob", "/mnt/a/v/"));
   EXPECT_EQ("W", Rights("bob", "/mnt/b/v/"));
   EXPECT_EQ("R", Rights("bob", "/mntx/b/v/"));   // only on a component boundary
   EXPECT_EQ(VMDB_E_NOT_FOUND, VmdbStdSecPolicy_AddPathMap(policy, "/other/", "/x/", "/"));

   // With the "/" mapping gone, "/t/c/v/" has no counterpart in the sub-policy. That gives
   // VMDB_E_NOT_FOUND rather than VMDB_E_ACCESS, and it is warned about without an entry in the
   // system log.
   ASSERT_EQ(VMDB_S_OK, VmdbStdSecPolicy_RemovePathMap(policy, "/access/", "/"));
   EXPECT_EQ(VMDB_E_NOT_FOUND, VmdbStdSecPolicy_RemovePathMap(policy, "/access/", "/"));
   gSyslog.clear();
   gWarnings.clear();
   EXPECT_EQ(VMDB_E_NOT_FOUND, Check("bob", "/t/c/v/", VMDB_ACTION_GET));
   EXPECT_NE(std::string::npos, gWarnings.find("VMDB: denied ( read ) user=bob path=/t/c/v/"));
   EXPECT_TRUE(gSyslog.empty());

   ASSERT_EQ(VMDB_S_OK, VmdbStdSecPolicy_RemoveSubPolicy(policy, "/access/"));
   EXPECT_EQ(VMDB_E_NOT_FOUND, VmdbStdSecPolicy_RemoveSubPolicy(policy, "/access/"));
   // The "/mnt/" mapping would still fit, but it belonged to the removed sub-policy, so nothing is
   // left to judge the path.
   EXPECT_EQ(VMDB_E_NOT_FOUND, Check("bob", "/mnt/b/v/", VMDB_ACTION_GET));
}

TEST_F(StdSecPolicyTest, PermissiveModeLogsThenAllows)
{
   Install(kPolicyFile);
   struct Case {
      int enforce;
      VmdbResult expected;
   } const cases[] = {{1, VMDB_E_ACCESS}, {-1, VMDB_E_ACCESS}, {0, VMDB_S_OK}};
   // A failed query (-1) must refuse just as enforcing mode does. Permissive mode changes only the
   // result: the denial is still logged once and warned about.
   for (const Case &c : cases) {
      gEnforce = c.enforce;
      gSyslog.clear();
      gWarnings.clear();
      EXPECT_EQ(c.expected, Check("bob", "/t/a/v/", VMDB_ACTION_GET)) << c.enforce;
      EXPECT_EQ(1u, gSyslog.size()) << c.enforce;
      EXPECT_NE(std::string::npos, gWarnings.find("denied")) << c.enforce;
   }
}

TEST_F(StdSecPolicyTest, SELinuxRulesFromTheKernel)
{
   // The type is the third field between colons, so the second context gives user_t although more
   // fields follow. "nocolon" has no such field and must produce no member, even though the kernel
   // grants it a right below.
   gKernel.subjects = {"system_u:system_r:admin_t", "user_u:user_r:user_t:s0-s0:c0",
                       "system_u:system_r:none_t", "nocolon"};
   gKernel.allowed[{"system_u:system_r:admin_t", "system_u:object_r:vmcfg_t"}] =
      VMDB_SELINUX_READ | VMDB_SELINUX_WRITE;
   gKernel.allowed[{"user_u:user_r:user_t:s0-s0:c0", "system_u:object_r:vmcfg_t"}] =
      VMDB_SELINUX_READ;
   gKernel.allowed[{"nocolon", "system_u:object_r:vmcfg_t"}] = VMDB_SELINUX_READ;
   gKernel.allowed[{"system_u:system_r:admin_t", "system_u:object_r:secret_t"}] =
      VMDB_SELINUX_READ;
   // Here the file supplies only the path members. Each group name is completed to an object
   // context such as system_u:object_r:vmcfg_t, and the user members and rules come from what the
   // kernel allows on it.
   Install("vmcfg_t = \"/t/a/\"\n"
           "vmcfg_t = \"/t/a/\"\n"          // the same member once
           "allow = \"user_t vmcfg_t W\"\n" // ignored on an SELinux host
           "spoof_t = \"U:user_t\"\n"       // so are user members
           "bogus_t = \"/t/c/\"\n"          // context the kernel refuses
           "secret_t = \"/t/b/\"\n",
           true);

   std::vector<std::string> members;
   // Indices are written in hexadecimal, so 10 is read as "#a". Unused indices are skipped, which
   // keeps the check independent of gaps in the numbering.
   for (int i = 1; i < 20; i++) {
      char path[64], v[VMDB_PATH_SIZE];
      snprintf(path, sizeof path, "/access/secgroups/#%x/rule", i);
      if (Vmdb_Get(host, path, v, sizeof v) == VMDB_S_OK) {
         members.push_back(v);
      }
   }
   // The repeated "/t/a/" appears once and the spoofed user member is missing. none_t is absent
   // because the kernel allows it nothing. "/t/c/" stays a path member although its context was
   // refused, so it does not fall back to the implicit group.
   EXPECT_EQ((std::vector<std::string>{"/t/a/", "U:admin_t", "U:user_t", "/t/c/", "/t/b/"}),
             members);
   EXPECT_EQ("W", Rights("U:admin_t", "/t/a/v/"));
   EXPECT_EQ("R", Rights("U:user_t", "/t/a/v/"));
   EXPECT_EQ("R", Rights("U:admin_t", "/t/b/v/"));
   EXPECT_EQ("R", Rights("U:none_t", "/t/a/v/"));   // no rule: nobody's group
   char v[8];
   // An empty mask creates no rule, while the read-only mask for vmcfg_t is stored as "R" despite
   // the W that the file asked for.
   EXPECT_EQ(1, Vmdb_IsSet(host, "/access/rules/#user_t/#secret_t/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Get(host, "/access/rules/#user_t/#vmcfg_t/access", v, sizeof v));
   EXPECT_STREQ("R", v);
}

TEST_F(StdSecPolicyTest, SELinuxWithoutSubjectsFails)
{
   gKernel.listFails = true;
   Install(nullptr);
   // The length 12 is exactly that of the text with its newline, so the closing null byte is not
   // read as part of the file.
   FILE *f = fmemopen((void *)"t_t = \"/t/\"\n", 12, "r");
   EXPECT_EQ(VMDB_E_FAIL, VmdbStdSecPolicySELinux_ParseSecPolicy(host, f, "/access/"));
   fclose(f);
   // The failure must come before anything is written, so not even the first group entry exists.
   EXPECT_EQ(1, Vmdb_IsSet(host, "/access/secgroups/#1/"));
}

}  // namespace
