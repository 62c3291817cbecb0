/*
 * The per-user policy: rights of sessions on the host and on machines,
 * private machines, strict session ids, administrators acting for another
 * session, the published tree and a subscriber that mirrors it, and
 * session commands served on a poll loop (passwords unset after reading
 * and never logged, failures ending with status "error").  Host access
 * goes through fake host operations.
 */

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "vmSchema.h"
#include "vmdbPoll.h"
#include "vmuserSecPolicy.h"

namespace {

// Collects warnings and log messages together, so a search for a password covers both channels.
std::string gLog;

// Messages are cut at 2047 characters before being appended.
void
Capture(const char *fmt, va_list args)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

/* user -> uid; (user, file) -> "r", "rx", "rxw"; user -> password. */
std::map<std::string, uid_t> gUids;
// A pair that is not listed means the user has no rights on that file.
std::map<std::pair<std::string, std::string>, std::string> gFiles;
std::map<std::string, std::string> gPasswords;

// A user who is not in gUids is reported with error 0, which marks an unknown account as opposed
// to a lookup that broke down.
bool
FakeLookup(void *, const char *user, uid_t *uid, int *error)
{
   auto it = gUids.find(user);
   if (it == gUids.end()) {
      *error = 0;
      return false;
   }
   *uid = it->second;
   return true;
}

// Returning false means the probe itself could not be made. A file not listed for the user returns
// true with all three flags clear: a completed probe that found no rights.
bool
FakeProbe(void *, const char *user, const char *path, bool *r, bool *x, bool *w)
{
   if (strcmp(user, "nobody-here") == 0) {
      return false;
   }
   std::string bits;
   auto it = gFiles.find({user, path});
   if (it != gFiles.end()) {
      bits = it->second;
   }
   *r = bits.find('r') != std::string::npos;
   *x = bits.find('x') != std::string::npos;
   *w = bits.find('w') != std::string::npos;
   return true;
}

// A user without an entry in gPasswords is refused whatever password is given.
bool
FakeAuth(void *, const char *user, const char *password)
{
   auto it = gPasswords.find(user);
   return it != gPasswords.end() && it->second == password;
}

const VmuSPHostOps kFakeOps = {FakeLookup, FakeProbe, FakeAuth, nullptr};

// Global because the wait function receives only a context and has to find the loop by other
// means.
VmdbPoll *gPoll;

// Used as the client's wait function. Client and server share one thread here, so a waiting client
// must itself turn the loop for the server to get a chance to answer.
void
RunPollOnce(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gPoll, 50);
}

class VmuSPTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbSecPolicy *sp = nullptr;
   // Session ids start at 0, so -1 cannot be mistaken for one that was created.
   int32_t alice = -1, bob = -1, root = -1;

   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.warningV = Capture;
      hooks.logV = Capture;
      RuntimeHooks_Install(&hooks);
      gLog.clear();
      gUids = {{"root", 0}, {"alice", 1000}, {"bob", 1001}, {"carol", 1002}};
      // These letters decide the rights on a machine: alice's "rx" on "/vms/a.cfg" is published as
      // 3, while bob's "rxw" makes him the user with rights 7. Root has no entry, so what it may
      // do comes from being an administrator and not from files.
      gFiles = {{{"alice", "/vms/a.cfg"}, "rx"},
                {{"bob", "/vms/a.cfg"}, "rxw"},
                {{"alice", "/vms/p.cfg"}, "rxw"},
                {{"bob", "/vms/p.cfg"}, "rxw"},
                {{"alice", "/vms/new.cfg"}, "rxw"}};
      gPasswords = {{"alice", "s3cret-pw"}};
      VmuSP_SetHostOps(&kFakeOps);
      gPoll = VmdbPollPlain_Alloc();

      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      decl.protection[0] = 7;
      VmdbSchemaDeclVMRoot(&decl);
      ASSERT_EQ(0, decl.status);
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));

      sp = VmuSP_Create(db, nullptr, nullptr);
      ASSERT_NE(nullptr, sp);
      sp->ops->AddRef(sp);
      VmuSP_SetHostId(sp, "/host2/#h/");
      // The machine is not known yet at this point. The setting has to be kept and take effect
      // when AddVM registers "/vms/p.cfg" below.
      VmuSP_SetPrivateUser(sp, "/vms/p.cfg", "bob");   // before registration
      // Ids are handed out from the lowest free number, giving alice 0, bob 1 and root 2; several
      // tests write these numbers into paths. The last argument does not make an administrator:
      // alice is passed true just as root is, yet is refused what needs one.
      alice = VmuSP_CreateSession(sp, "alice", true);
      bob = VmuSP_CreateSession(sp, "bob", false);
      root = VmuSP_CreateSession(sp, "root", true);
      // Registered after the sessions exist, so AddVM has to work out the rights of all three. The
      // last argument matches the machine's entry in the host's list, which is why alice may read
      // list/#2/.
      ASSERT_EQ(VMDB_S_OK, VmuSP_AddVM(sp, "/vms/a.cfg", "/vm/#1", "3", "2"));
      ASSERT_EQ(VMDB_S_OK, VmuSP_AddVM(sp, "/vms/p.cfg", "/vm/#2", nullptr, "4"));
   }

   void TearDown() override
   {
      // The policy may still be null if SetUp stopped early. It is released before the database it
      // was created on.
      if (sp != nullptr) {
         sp->ops->Release(sp);
      }
      Vmdb_FreeCtx(ctx);
      VmdbDb_Free(db);
      VmdbPoll_Release(gPoll);
      VmuSP_SetHostOps(nullptr);
      RuntimeHooks none = {};
      RuntimeHooks_Install(&none);
   }

   // Policy calls take the session as decimal text, which is also what serves as the user name of
   // a database context.
   std::string Id(int32_t s) { return std::to_string(s); }
};

TEST_F(VmuSPTest, RightsOfSessions)
{
   // The value counts as much as the path. Setting the same op is granted to alice for "powerOn"
   // but refused for "createSnapshot", which needs more than rights 3. For register the value is a
   // file that the session must be able to write: alice has only "rx" on "/vms/a.cfg" and is
   // refused, bob has "rxw" and is not.
   struct Case {
      const char *name;
      int32_t *session;
      const char *path;
      VmdbAction action;
      const char *value;
      VmdbResult expected;
   } const cases[] = {
      {"reads its machine", &alice, "/vm/#1/cfgPath/", VMDB_ACTION_GET, nullptr, VMDB_S_OK},
      {"rights 3 run commands", &alice, "/vm/#1/cmd/##4/op/", VMDB_ACTION_SET, "powerOn", VMDB_S_OK},
      {"rights 3 no snapshot", &alice, "/vm/#1/cmd/##4/op/", VMDB_ACTION_SET, "createSnapshot", VMDB_E_ACCESS},
      {"rights 7 snapshot", &bob, "/vm/#1/cmd/##4/op/", VMDB_ACTION_SET, "createSnapshot", VMDB_S_OK},
      {"rights 3 no raw config", &alice, "/vm/#1/ruk/rawCfgState/x/", VMDB_ACTION_SET, "1", VMDB_E_ACCESS},
      {"machine list never written", &bob, "/host2/#h/vms/list/#2/", VMDB_ACTION_SET, "x", VMDB_E_ACCESS},
      {"machine list, admin", &root, "/host2/#h/vms/list/#2/", VMDB_ACTION_SET, "x", VMDB_E_ACCESS},
      {"host list read needs admin", &alice, "/host2/#h/vms/list/", VMDB_ACTION_GET, nullptr, VMDB_E_ACCESS},
      {"host list read by admin", &root, "/host2/#h/vms/list/", VMDB_ACTION_GET, nullptr, VMDB_S_OK},
      {"own list entry", &alice, "/host2/#h/vms/list/#2/cfg/", VMDB_ACTION_GET, nullptr, VMDB_S_OK},
      {"appdata", &root, "/appdata/x/", VMDB_ACTION_GET, nullptr, VMDB_E_ACCESS},
      {"user", &alice, "/user/prefs/", VMDB_ACTION_GET, nullptr, VMDB_E_ACCESS},
      {"policy subtree", &alice, "/access/vmuser/user/#0/hostRights/", VMDB_ACTION_SET, "7", VMDB_E_ACCESS},
      {"policy subtree, admin", &root, "/access/vmuser/user/#0/hostRights/", VMDB_ACTION_SET, "7", VMDB_S_OK},
      {"private machine of another", &alice, "/vm/#2/cfgPath/", VMDB_ACTION_GET, nullptr, VMDB_E_ACCESS},
      {"private machine, its user", &bob, "/vm/#2/cfgPath/", VMDB_ACTION_GET, nullptr, VMDB_S_OK},
      {"private machine, admin", &root, "/vm/#2/cfgPath/", VMDB_ACTION_GET, nullptr, VMDB_S_OK},
      {"/vm/#1 does not cover /vm/#10", &alice, "/vm/#10/cfgPath/", VMDB_ACTION_SET, "x", VMDB_E_ACCESS},
      {"stats of its machine", &alice, "/stats/vm/1/cpu/", VMDB_ACTION_GET, nullptr, VMDB_S_OK},
      {"register someone's file", &alice, "/host2/#h/vms/cmd/##1/op/register/in/cfgPath/", VMDB_ACTION_SET, "/vms/a.cfg", VMDB_E_ACCESS},
      {"register own writable file", &bob, "/host2/#h/vms/cmd/##1/op/register/in/cfgPath/", VMDB_ACTION_SET, "/vms/a.cfg", VMDB_S_OK},
      {"register unknown file", &alice, "/host2/#h/vms/cmd/##1/op/register/in/cfgPath/", VMDB_ACTION_SET, "/vms/new.cfg", VMDB_S_OK},
      {"register unknown file not writable", &bob, "/host2/#h/vms/cmd/##1/op/register/in/cfgPath/", VMDB_ACTION_SET, "/vms/new.cfg", VMDB_E_ACCESS},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, VmuSP_CheckAccess(sp, Id(*c.session).c_str(), c.path, c.action, c.value))
         << c.name;
   }
   char **vms;
   int32_t n;
   // The array and each string in it are separate heap blocks that the caller frees. Alice gets
   // one machine only, because "/vms/p.cfg" is private to bob even though her file rights on it
   // are "rxw".
   vms = VmuSP_ListUserVMs(sp, alice, &n);
   ASSERT_EQ(1, n);
   EXPECT_STREQ("/vms/a.cfg", vms[0]);
   free(vms[0]);
   free(vms);
   // Root is listed next to bob because a private machine stays open to administrators. The
   // returned array belongs to the caller.
   int32_t *readers = VmuSP_ListVMReaders(sp, "/vms/p.cfg", &n);
   EXPECT_EQ((std::vector<int32_t>{bob, root}), std::vector<int32_t>(readers, readers + n));
   free(readers);
   char *pu = VmuSP_GetPrivateUser(sp, "/vms/p.cfg");
   EXPECT_STREQ("bob", pu);
   free(pu);
}

TEST_F(VmuSPTest, SessionIdsAreParsedStrictly)
{
   // Blanks, signs, a hex prefix and trailing characters are what a lenient number parser would
   // let through; here each makes the id invalid. 99999999999 is above the 32-bit limit of
   // 2147483647 and must be refused, not wrapped round to some other session.
   for (const char *s : {"", "1x", "-1", " 1", "+1", "0x1", "99999999999", "1 "}) {
      EXPECT_EQ(VMDB_E_ACCESS,
                VmuSP_CheckAccess(sp, s, "/vm/#1/cfgPath/", VMDB_ACTION_GET, nullptr))
         << "'" << s << "'";
   }
   // Well-formed, but no session has this id, so even reading the root is refused.
   EXPECT_EQ(VMDB_E_ACCESS, VmuSP_CheckAccess(sp, "42", "/", VMDB_ACTION_GET, nullptr));
   // A null session means a caller without a user, who is not judged: this passes on a subtree
   // that refuses even root.
   EXPECT_EQ(VMDB_S_OK, VmuSP_CheckAccess(sp, nullptr, "/appdata/x/", VMDB_ACTION_SET, "x"));
}

TEST_F(VmuSPTest, AdministratorActsForAnotherSession)
{
   std::string userArg = "/vm/#1/cmd/##5/user/";
   std::string aliceId = Id(alice);
   // The tuples store bare pointers, so the strings behind path and value have to outlive the
   // checks made with them.
   VmdbTuple user = {};
   user.path = userArg.c_str();
   user.value = aliceId.c_str();
   user.action = VMDB_ACTION_SET;
   VmdbTuple op = {};
   op.path = "/vm/#1/cmd/##5/op/";
   op.value = "createSnapshot";
   op.action = VMDB_ACTION_SET;
   // Chains the user argument to the command. The check has to look through the whole chain, since
   // the argument that decides whose rights count comes after the op.
   op.next = &user;
   // One cache value runs through all the calls while the issuer and the named user change, so an
   // earlier verdict must not be carried over to a different command.
   uint64_t cache = 0;
   // Root may name another session, but the command is then judged by that session's rights:
   // alice's 3 does not cover a snapshot. The log names the argument that caused the refusal.
   EXPECT_EQ(VMDB_E_ACCESS, VmuSP_CheckCmd(sp, Id(root).c_str(), &cache, &op));
   EXPECT_NE(std::string::npos, gLog.find("SP: Rejecting command base on path: " + userArg));
   user.value = Id(bob).c_str();
   std::string bobId = Id(bob);
   user.value = bobId.c_str();
   // Bob's rights 7 cover the snapshot, so the same command passes with him named.
   EXPECT_EQ(VMDB_S_OK, VmuSP_CheckCmd(sp, Id(root).c_str(), &cache, &op));
   // The named session is parsed as strictly as the caller's own id; "1x" must not be taken for
   // session 1.
   user.value = "1x";
   EXPECT_EQ(VMDB_E_ACCESS, VmuSP_CheckCmd(sp, Id(root).c_str(), &cache, &op));
   /* Only administrators may name another session. */
   user.value = bobId.c_str();
   // Bob's rights would cover the snapshot, but alice cannot borrow them by naming him.
   EXPECT_EQ(VMDB_E_ACCESS, VmuSP_CheckCmd(sp, aliceId.c_str(), &cache, &op));
   EXPECT_EQ(VMDB_S_OK, VmuSP_CheckCmd(sp, nullptr, &cache, &op));
}

TEST_F(VmuSPTest, PublishedTreeAndSubscriber)
{
   int32_t v;
   /* Every session got the machine registered after it. */
   for (int32_t s : {alice, bob, root}) {
      char path[128];
      // "/vms/a.cfg" was added first, so it holds position 0 in each of the three lists.
      snprintf(path, sizeof path, "/access/vmuser/user/#%d/vmList/#0/pos", s);
      ASSERT_EQ(VMDB_S_OK, Vmdb_GetInt(ctx, path, &v)) << path;
      EXPECT_EQ(0, v);
   }
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetInt(ctx, "/access/vmuser/user/#0/vmList/#0/vmRights", &v));
   EXPECT_EQ(3, v);

   /* Sessions 0 and 3 present: the next one is 1. */
   int32_t carol = VmuSP_CreateSession(sp, "carol", false);
   // Ids 0 to 2 are in use, so the lowest free one is 3.
   EXPECT_EQ(3, carol);
   VmuSP_DestroySession(sp, 1);
   VmuSP_DestroySession(sp, 2);
   // Destroying a session that is already gone must do nothing, and in particular must leave the
   // other sessions alone.
   VmuSP_DestroySession(sp, 2);
   // Here 1 means not set: the published entry disappears along with the session.
   EXPECT_EQ(1, Vmdb_IsSet(ctx, "/access/vmuser/user/#2/"));
   EXPECT_EQ(1, VmuSP_CreateSession(sp, "bob", false));

   // A second policy object on the same database. Setting the instance location to false makes it
   // a mirror, which takes its sessions and machines from the published tree; LoadAccessRules has
   // to run before it can answer.
   VmdbSecPolicy *sub = VmuSP_Create(db, nullptr, nullptr);
   sub->ops->AddRef(sub);
   VmuSP_SetInstanceLocation(sub, false);
   VmuSP_LoadAccessRules(sub);
   for (int32_t s : {0, 1, 3}) {
      char *name = VmuSP_GetUserName(sub, s);
      EXPECT_NE(nullptr, name) << s;
      free(name);
   }
   EXPECT_EQ(nullptr, VmuSP_GetUserName(sub, 2));
   // The mirror must carry over the private user as well; otherwise alice's "rxw" on the file
   // would let her in.
   EXPECT_EQ(VMDB_E_ACCESS, VmuSP_CheckAccess(sub, "0", "/vm/#2/cfgPath/", VMDB_ACTION_GET, nullptr));
   EXPECT_EQ(VMDB_S_OK, VmuSP_CheckAccess(sub, "0", "/vm/#1/cfgPath/", VMDB_ACTION_GET, nullptr));

   /* It follows the publisher's changes. */
   ASSERT_EQ(VMDB_S_OK, VmuSP_PollRegister(sub, gPoll));
   VmuSP_RemoveVM(sp, "/vms/a.cfg");
   VmuSP_DestroySession(sp, 3);
   // The machine is already removed at the publisher, but the mirror goes on answering from its
   // old copy until its callbacks are fired. That is why this SET still passes and the same one
   // after FireCallbacks does not.
   EXPECT_EQ(VMDB_S_OK, VmuSP_CheckAccess(sub, "0", "/vm/#1/cfgPath/", VMDB_ACTION_SET, "x"));
   VmuSP_FireCallbacks(sub);
   /* Now only the host's view: readable, not writable. */
   EXPECT_EQ(VMDB_E_ACCESS, VmuSP_CheckAccess(sub, "0", "/vm/#1/cfgPath/", VMDB_ACTION_SET, "x"));
   EXPECT_EQ(nullptr, VmuSP_GetUserName(sub, 3));
   // Detached from the poll loop before the release, so that the loop keeps no registration for a
   // policy that is going away.
   VmuSP_PollUnregister(sub);
   sub->ops->Release(sub);
}

TEST_F(VmuSPTest, ThroughTheCore)
{
   VmdbDb_SetSecPolicy(db, sp);
   // This context has no user and is not judged, so it can store a value for the refused read to
   // aim at.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/vm/#2/cfgPath", "/vms/p.cfg"));
   VmdbCtx *a, *trusted;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtxEx(db, Id(alice).c_str(), &a));
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtxEx(db, Id(alice).c_str(), &trusted));
   Vmdb_SetCtxParam(trusted, VMDB_P_TRUSTED, 1);
   char v[64];
   EXPECT_EQ(VMDB_E_ACCESS, Vmdb_Get(a, "/vm/#2/cfgPath", v, sizeof v));
   EXPECT_EQ(VMDB_S_OK, Vmdb_Get(trusted, "/vm/#2/cfgPath", v, sizeof v));
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(a));
   // Alice tries to raise her own host rights. The write is accepted into the transaction, and the
   // commit is where the policy refuses it.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(a, "/access/vmuser/user/#0/hostRights", "7"));
   EXPECT_EQ(VMDB_E_ACCESS, Vmdb_EndTransaction(a, true));
   Vmdb_FreeCtx(a);
   Vmdb_FreeCtx(trusted);
}

class VmuSPRemoteTest : public VmuSPTest {
protected:
   VmdbSecPolicy *client = nullptr;

   void SetUp() override
   {
      // The base class creates the policy and the poll loop that the next lines depend on, so it
      // has to run first.
      VmuSPTest::SetUp();
      // Makes sp the serving side: registered on the loop, it picks up the commands that the
      // client writes into the shared database.
      ASSERT_EQ(VMDB_S_OK, VmuSP_PollRegister(sp, gPoll));
      client = VmuSP_Create(db, nullptr, nullptr);
      client->ops->AddRef(client);
      VmuSP_SetInstanceLocation(client, false);
      // Must be set before the first remote call, because the client relies on it to keep the loop
      // turning while it waits for an answer.
      VmuSP_SetWaitFn(client, RunPollOnce);
   }
   void TearDown() override
   {
      // Undone in reverse order. The base TearDown releases both sp and the poll loop, so sp is
      // unregistered while the two still exist.
      client->ops->Release(client);
      VmuSP_PollUnregister(sp);
      VmuSPTest::TearDown();
   }

   /* The status of the last session command, and whether any password is
    * left in the tree. */
   std::string LastStatus(bool *passwdLeft)
   {
      std::string status;
      *passwdLeft = false;
      // Command indices are hexadecimal and the scan covers 1 to 15. The highest one with a status
      // wins, while a password left in any of the commands scanned is enough to set the flag.
      for (int i = 1; i < 16; i++) {
         char path[128], v[32];
         snprintf(path, sizeof path, "/access/vmuser/cmd/##%x/status", i);
         if (Vmdb_Get(ctx, path, v, sizeof v) == VMDB_S_OK) {
            status = v;
         }
         snprintf(path, sizeof path, "/access/vmuser/cmd/##%x/op/createSession/in/passwd", i);
         *passwdLeft |= Vmdb_IsSet(ctx, path) == VMDB_S_OK;
      }
      return status;
   }
};

TEST_F(VmuSPRemoteTest, SessionCommands)
{
   struct Case {
      const char *user;
      const char *password;
      bool created;
      const char *status;
   } const cases[] = {
      {"alice", "s3cret-pw", true, "done"},
      {"alice", "wrong-pw", false, "error"},
      {"", "s3cret-pw", false, "error"},
      {"mallory", "s3cret-pw", false, "error"},
   };
   // One case succeeds; the others fail for a wrong password, an empty user name and a user
   // without an account. Each must still finish with a status, have its password removed from the
   // tree and keep it out of the log.
   for (const Case &c : cases) {
      gLog.clear();
      // A negative id reports failure, so 0 counts as a created session.
      int32_t id = VmuSP_CreateRemoteSession(client, c.user, c.password);
      EXPECT_EQ(c.created, id >= 0) << c.user << "/" << c.password;
      bool left;
      EXPECT_EQ(c.status, LastStatus(&left)) << c.user << "/" << c.password;
      EXPECT_FALSE(left) << c.user;
      EXPECT_EQ(std::string::npos, gLog.find(c.password)) << gLog;
      if (id >= 0) {
         char *name = VmuSP_GetUserName(sp, id);
         EXPECT_STREQ(c.user, name);
         free(name);
         EXPECT_TRUE(VmuSP_DestroyRemoteSession(client, id));
         char *left = nullptr;
         // Destroying is only requested here, and the server carries it out when the loop turns.
         // Up to 20 rounds are allowed; each name returned is a heap copy to be freed, and null
         // shows that the session is gone.
         for (int i = 0; i < 20 && (left = VmuSP_GetUserName(sp, id)) != nullptr; i++) {
            free(left);
            VmdbPollPlain_RunOnce(gPoll, 50);
         }
         EXPECT_EQ(nullptr, left);
      }
   }
}

TEST(VmuSPBuiltinTest, FileProbeFailsClosed)
{
   /* Without an account service no password authenticates, and a user
    * that cannot be acted as gets no rights on a file. */
   VmuSP_SetHostOps(nullptr);
   VmdbDb *db;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
   VmdbSchemaDeclCtx decl;
   ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
   decl.protection[0] = 7;
   VmdbSchemaDeclVMRoot(&decl);
   VmdbSecPolicy *sp = VmuSP_Create(db, nullptr, nullptr);
   sp->ops->AddRef(sp);
   VmuSP_SetHostId(sp, "/host2/#h/");
   // Creating a session does not require the account to exist; the refusal comes later, when
   // rights on a file are worked out.
   int32_t s = VmuSP_CreateSession(sp, "no-such-user-here", false);
   ASSERT_EQ(VMDB_S_OK, VmuSP_AddVM(sp, "/etc/hostname", "/vm/#1", nullptr, "1"));
   // The file is normally readable by everyone, so a probe that fell back to the rights of the
   // test process would grant this read. The unknown user must end up with nothing instead.
   EXPECT_EQ(VMDB_E_ACCESS, VmuSP_CheckAccess(sp, std::to_string(s).c_str(), "/vm/#1/cfgPath/",
                                              VMDB_ACTION_GET, nullptr));
   sp->ops->Release(sp);
   VmdbDb_Free(db);
}

}  // namespace
