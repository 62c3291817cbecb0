/*
 * Starting and stopping an instance with the flags its callers pass, the
 * schema it declares, the console's local host through the VM client, and
 * the deferred removal of managed entries.
 */

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "childProcess.h"
#include "fileLock.h"
#include "keyLocator.h"
#include "vmclient.h"
#include "vmdbSchemaInstall.h"
#include "vmdbVmCfg.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;

// Runs the host services on a scratch $HOME and a plain poll loop, and checks what an instance
// leaves in its database, on disk and on the loop. A test starts the instance through Host, calls
// the services directly, and reads the results back as database paths. Managing a machine takes
// effect before the call returns, while unmanaging is only queued: its result can be seen once the
// loop has been run. The removal tests share a fixture that enters one machine in the table by
// hand, and the lock test uses child processes to hold and probe a machine file's lock.
class VMHSStateTest : public vmhstest::HomeTest {};

/* Schema nodes a database gets from one plain install. */
uint32_t
SchemaNodesOfOneInstall(bool projectsDisabled)
{
   // Counts in a database of its own, released before returning, so the figure is independent of
   // the instance under test and can serve as the expected value for it.
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbSchemaInstallOptions options = {projectsDisabled};
   EXPECT_EQ(VMDB_S_OK, VmdbSchemaDecl_InstallAll(db, &options));
   uint32_t n = VmdbDb_CountRange(db, "/", true);
   VmdbDb_Release(db);
   return n;
}

TEST_F(VMHSStateTest, StartsAndStopsWithTheFlagsOfItsCallers)
{
   const struct {
      const char *caller;
      uint32_t flags;
      const char *root;
      bool daemon;
   } cases[] = {
      {"VM client", VMHS_SINGLE_USER, "/host2/#_client/", false},
      {"VM client, SELinux", VMHS_SINGLE_USER | VMHS_USE_SELINUX, "/host2/#_client/", false},
      {"VM client, flag 64", VMHS_SINGLE_USER | VMHS_NO_EFFECT, "/host2/#_client/", false},
      {"automation library", VMHS_SINGLE_USER, "/host2/#_client/", false},
      {"automation library, daemon", VMHS_SINGLE_USER | VMHS_DAEMON, "/host2/#_client/", true},
   };
   // Each round builds and destroys its own Host, so no database, loop or instance is carried from
   // one set of flags to the next. Only the scratch directory is shared.
   for (const auto &c : cases) {
      SCOPED_TRACE(c.caller);
      // The check further down asks whether this start made the directory. Without the deletion,
      // the one left by an earlier round would still be there in the daemon round, which expects
      // none.
      File_DeleteDirectoryTree((home / ".tamric").c_str());
      Host host;
      ASSERT_EQ(VMDB_S_OK, host.Start(c.flags));
      EXPECT_EQ(c.root, host.Root());
      EXPECT_EQ("1", Get(host.ctx, "/appdata/Tamric/VMHS/singleUser"));
      EXPECT_EQ(std::string("1"), Get(host.ctx, host.Root() + "remoteCaps/newVM"));
      EXPECT_EQ(std::string("0"), Get(host.ctx, host.Root() + "remoteCaps/registerVM"));
      /* The schema is declared once: what one install gives, nothing more. */
      EXPECT_EQ(SchemaNodesOfOneInstall(c.daemon), VmdbDb_CountRange(host.db, "/", true));
      // A daemon's instance is the one whose schema is installed with projects disabled, so
      // "/proj/" must be unknown there and known in the other rounds.
      EXPECT_EQ(!c.daemon, VmdbDb_IsSchemaPath(host.db, "/proj/"));
      EXPECT_EQ(!c.daemon, File_IsDirectory((home / ".tamric").c_str()));
      /* The instance's own key state, with its cache on. */
      ASSERT_NE(host.hs->keyLocator, nullptr);
      char *cache = nullptr;
      size_t cacheLength = 0;
      EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_ExportCache(host.hs->keyLocator, &cache, &cacheLength));
      free(cache);
      /* The file commands are served unless the instance is a daemon's. */
      std::string inst = vmhstest::IssueCmd(host.ctx, host.Root() + "util/file/", "parse",
                                            {{"in/filename", "/x/a.ruk"}});
      ASSERT_FALSE(inst.empty());
      // The daemon round expects the wait to run out, so it is cut to 200 ms. The other rounds get
      // the full bound but finish as soon as the status turns "done".
      bool served = vmhstest::RunUntil(host.poll, [&] {
         return Get(host.ctx, inst + "status") == "done";
      }, c.daemon ? 200 : vmhstest::kWaitMs);
      EXPECT_EQ(!c.daemon, served);
      EXPECT_TRUE(host.Stop());
   }
}

TEST_F(VMHSStateTest, MultiUserStartIsRootedAtTheKeyOfItsHostId)
{
   // The directory has to exist first, because opening an output stream does not create it. The
   // stream is a temporary, closed at the end of its statement, so the host id is on disk before
   // the instance starts.
   ASSERT_EQ(0, mkdir((home / ".tamric").c_str(), 0755));
   std::ofstream(home / ".tamric/config") << "hostId = \"host2.example\"\n";
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(0));
   // The expected root is built from the same hash of the id, not from a literal: "/host2/#", the
   // key, then "/". A single-user start has "_client" in the key's place.
   char *key = VmdbVmCfg_HashString("host2.example", nullptr);
   EXPECT_EQ("/host2/#" + std::string(key) + "/", host.Root());
   free(key);
   EXPECT_EQ("host2.example", Get(host.ctx, host.Root() + "uuid"));
   char *id = VMHS_GetHostId(host.hs);
   EXPECT_STREQ("host2.example", id);
   free(id);
   EXPECT_EQ("0", Get(host.ctx, "/appdata/Tamric/VMHS/singleUser"));
   EXPECT_TRUE(host.Stop());
}

TEST_F(VMHSStateTest, SingleUserStartPreparesTheDefaultVMDirectory)
{
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   EXPECT_EQ("default", Get(host.ctx, "/user/prefState/val/vaze/defaultVMPath"));
   EXPECT_EQ(home / "tamric", Get(host.ctx, "/user/prefState/val/vaze/defaultVMPath/default"));
   EXPECT_TRUE(File_IsDirectory((home / "tamric").c_str()));
}

TEST_F(VMHSStateTest, VMClientOnAPlainLoopGetsTheClientRoot)
{
   Host host;   // the database and loop only: the client starts the host services
   // The unary plus turns the captureless lambda into a plain function pointer, which can then be
   // cast to the integer the parameter takes.
   Vmdb_SetCtxParam(host.ctx, VMDB_P_WAIT_FN, (uintptr_t)+[](VmdbCtx *) {});
   VMClient *client = nullptr;
   char *text = nullptr;
   ASSERT_EQ(VMDB_S_OK, VMClient_AllocVMClient(host.ctx, host.poll, 0, &text, &client)) << text;
   char root[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_S_OK, VMClient_GetRootPath(client, root));
   EXPECT_STREQ("/host2/#_client/", root);
   char *key = nullptr;
   EXPECT_EQ(VMDB_S_OK, VMClient_GetVMKey(client, "/vms/a.ruk", &key));
   EXPECT_EQ(16u, strlen(key));
   free(key);
   VMClient_FreeVMClient(client);
   // This Host never started an instance itself, so its Stop() would return at once. The test
   // therefore waits here for the loop's watches to fall back to the count taken before the client
   // existed.
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] {
      return VmdbPollPlain_WatchCount(host.poll) <= host.baseWatches;
   }));
}

TEST_F(VMHSStateTest, ManagingLoadsTheMachineOrSaysWhyNot)
{
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const std::string good = home / "a.ruk";
   std::ofstream(good) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                          "displayName = \"alice's machine\"\nmemsize = \"256\"\n";
   char vmRoot[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, good.c_str(), 0, 0, vmRoot));
   const std::string root = vmRoot;
   EXPECT_EQ("ok", Get(host.ctx, root + "cfgStatus"));
   EXPECT_EQ("stopped", Get(host.ctx, root + "status"));
   EXPECT_EQ(good, Get(host.ctx, root + "cfgPath"));
   EXPECT_EQ("alice's machine", Get(host.ctx, root + "ruk/cfgState/val/name"));
   EXPECT_EQ("256", Get(host.ctx, root + "ruk/cfgState/val/dev/#_memory/class/memory/sizeMb"));
   EXPECT_EQ("8", Get(host.ctx, root + "ruk/cfgVersion"));
   char again[VMDB_PATH_SIZE];
   // Managing a file that is already managed is not an error: it answers VMDB_S_FALSE and still
   // fills in the same root.
   EXPECT_EQ(VMDB_S_FALSE, VMHS_ManageVM(host.hs, good.c_str(), 0, 0, again));
   EXPECT_STREQ(vmRoot, again);

   /* Files that cannot be loaded: the loader's text, nothing managed. */
   struct Case {
      const char *name;
      const char *text;   // NULL: no file
      const char *errPart;
   } cases[] = {
      {"stray.ruk", "config.version = \"8\"\nnot an assignment\n", "line 2"},
      {"plain.ruk", "memsize = \"64\"\n", "is not a valid virtual machine configuration"},
      {"none.ruk", NULL, "none.ruk"},
   };
   for (const Case &c : cases) {
      const std::string path = home / c.name;
      if (c.text != NULL) {
         std::ofstream(path) << c.text;
      }
      EXPECT_EQ(VMDB_E_FILE_CORRUPT, VMHS_ManageVM(host.hs, path.c_str(), 0, 0, vmRoot))
         << c.name;
      // The buffer still held the root of the good machine before the first failing case, so an
      // empty string shows that a failed call clears it.
      EXPECT_STREQ("", vmRoot);
      ASSERT_NE(nullptr, VMHS_GetLastError(host.hs)) << c.name;
      EXPECT_NE(nullptr, strstr(VMHS_GetLastError(host.hs), c.errPart))
         << VMHS_GetLastError(host.hs);
      // A key can be computed for a path whether or not its file loads. It gives the root the
      // entry would have had, which is then shown to be unset and unknown to unmanaging.
      ASSERT_EQ(VMDB_S_OK, VMHS_GetVMKey(host.hs, path.c_str(), again));
      EXPECT_EQ(VMDB_S_FALSE, Vmdb_IsSet(host.ctx, (std::string(again) + "cfgStatus").c_str()));
      EXPECT_EQ(VMDB_S_FALSE, VMHS_UnmanageVM(host.hs, again, false)) << c.name;
   }
   // An empty or null path is an invalid argument, whereas a null instance gives VMDB_S_FALSE,
   // which is not an error code.
   EXPECT_EQ(VMDB_E_INVALID_ARG, VMHS_ManageProj(host.hs, "", 0, vmRoot));
   EXPECT_EQ(VMDB_E_INVALID_ARG, VMHS_GetVMKey(host.hs, nullptr, vmRoot));
   EXPECT_EQ(VMDB_S_FALSE, VMHS_GetVMKey(nullptr, "/vms/a.ruk", vmRoot));
}

/* A machine entered in the table the way managing one does. */
class VMHSRemovalTest : public VMHSStateTest {
protected:
   Host host;
   std::string cfg;
   char vmRoot[VMDB_PATH_SIZE] = "";

   void SetUp() override
   {
      // The base class must go first: it points $HOME at the scratch directory, and the instance
      // has to start with that in place.
      VMHSStateTest::SetUp();
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
      // The file is only named, never written. The entry is made without loading anything, so the
      // two values the tests read are set by hand below.
      cfg = home / "m.ruk";
      ASSERT_EQ(VMDB_S_OK, VMHS_GetVMKey(host.hs, cfg.c_str(), vmRoot));
      VMHSVM *vm = nullptr;
      ASSERT_EQ(VMDB_S_OK, VMHSVMNew(host.hs, vmRoot, cfg.c_str(), 0, 0, &vm));
      ASSERT_EQ(VMDB_S_OK, VMHSVMInsert(host.hs, vm));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (std::string(vmRoot) + "cfgStatus").c_str(), "ok"));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (std::string(vmRoot) + "cfgPath").c_str(),
                                    cfg.c_str()));
   }

   std::string Status() { return Get(host.ctx, std::string(vmRoot) + "cfgStatus"); }
   // Gives queued work five turns of the loop. It serves where the expected outcome is that
   // nothing changes, so there is no condition to wait for.
   void Settle()
   {
      for (int i = 0; i < 5; i++) {
         VmdbPollPlain_RunOnce(host.poll, 0);
      }
   }
};

TEST_F(VMHSRemovalTest, UnmanagingIsCarriedOutOnTheLoop)
{
   EXPECT_EQ(VMDB_S_FALSE, VMHS_UnmanageVM(host.hs, "/vm/#0000000000000000/", false));
   EXPECT_EQ(VMDB_S_OK, VMHS_UnmanageVM(host.hs, vmRoot, false));
   EXPECT_EQ("ok", Status());   // nothing happens in the caller's thread
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] { return Status() == "unmanaged"; }));
   // Without the subtree flag the entry's values stay readable after the removal; only the status
   // changes.
   EXPECT_EQ(cfg, Get(host.ctx, std::string(vmRoot) + "cfgPath"));
   EXPECT_EQ(VMDB_S_FALSE, VMHS_UnmanageVM(host.hs, vmRoot, false));
}

TEST_F(VMHSRemovalTest, RemovingTheSubtreeTakesTheWholeRoot)
{
   EXPECT_EQ(VMDB_S_OK, VMHS_UnmanageVM(host.hs, vmRoot, true));
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] {
      return Vmdb_IsSet(host.ctx, (std::string(vmRoot) + "cfgPath").c_str()) == VMDB_S_FALSE;
   }));
}

TEST_F(VMHSRemovalTest, ManagingAgainBeforeTheLoopRunsTakesTheEntryBack)
{
   EXPECT_EQ(VMDB_S_OK, VMHS_UnmanageVM(host.hs, vmRoot, false));
   char again[VMDB_PATH_SIZE];
   // VMDB_S_OK, not VMDB_S_FALSE, because the removal was pending. The file does not exist, so
   // success also shows that the entry was taken back without being loaded again.
   EXPECT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, again));
   EXPECT_STREQ(vmRoot, again);
   Settle();
   EXPECT_EQ("ok", Status());
   EXPECT_EQ(VMDB_S_FALSE, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, again));
}

TEST_F(VMHSRemovalTest, StoppingReleasesEveryManagedEntry)
{
   EXPECT_TRUE(host.Stop());
   // Stopping ends the instance only. The database and its context belong to Host and last until
   // its destructor, so the status can still be read.
   EXPECT_EQ("unmanaged", Status());
}

}  // namespace

namespace {

/* A single-user instance locks a managed machine's file until the entry
 * is removed; a file locked elsewhere is refused with the lock's text. */
TEST_F(VMHSStateTest, ManagedFileIsLockedForOneUser)
{
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   const std::string cfg = home / "locked.ruk";
   std::ofstream(cfg) << "config.version = \"8\"\n";
   // "ready" carries the child's answer to the test, and "release" carries the test's permission
   // to let go of the lock.
   int ready[2], release[2];
   ASSERT_EQ(0, pipe(ready));
   ASSERT_EQ(0, pipe(release));
   pid_t pid = StartChild([&] {
      char c = FileLock_Lock(cfg.c_str(), false) == 1 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);   // holds the lock until told (or the test ends)
      FileLock_Unlock(cfg.c_str(), false);
      return 0;
   });
   // With the test's own copy of the write end closed, a child that dies without answering ends
   // the read below with 0 bytes instead of leaving it blocked.
   close(ready[1]);
   close(release[0]);
   char c = 0;
   ASSERT_EQ(1, read(ready[0], &c, 1));
   ASSERT_EQ('y', c);

   char vmRoot[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_E_MESSAGE, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
   ASSERT_NE(nullptr, VMHS_GetLastError(host.hs));
   EXPECT_NE(nullptr, strstr(VMHS_GetLastError(host.hs),
                             ("Failed to obtain a write lock on the virtual machine's "
                              "configuration file:\n" + cfg + "\n\nThis virtual machine may "
                              "already be in use.\n").c_str()))
      << VMHS_GetLastError(host.hs);
   (void)!write(release[1], "x", 1);
   // Waiting for the child to exit makes sure its lock is gone before the same file is managed
   // again.
   EXPECT_EQ(0, WaitChild(pid, 20000));

   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
   // Asks from a separate process, since the lock under test is held by this one. The child exits
   // with 1 only when the lock is refused (a result of 0), and it gives back a lock it did obtain,
   // so probing leaves nothing behind.
   auto lockedElsewhere = [&] {
      pid_t probe = StartChild([&] {
         int got = FileLock_Lock(cfg.c_str(), false);
         if (got == 1) {
            FileLock_Unlock(cfg.c_str(), false);
         }
         return got == 0 ? 1 : 0;
      });
      return WaitChild(probe, 20000) == 1;
   };
   EXPECT_TRUE(lockedElsewhere());
   EXPECT_EQ(VMDB_S_OK, VMHS_UnmanageVM(host.hs, vmRoot, false));
   // The lock lasts until the entry is really removed, which happens on the loop, so the second
   // probe must wait for the status to change.
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] {
      return Get(host.ctx, std::string(vmRoot) + "cfgStatus") == "unmanaged";
   }));
   EXPECT_FALSE(lockedElsewhere());
   close(ready[0]);
   close(release[1]);
}

}  // namespace
