/*
 * vmdbSharedDeathTest.cpp --
 *
 *    A database in a memory map shared by real processes, one of which is
 *    killed with SIGKILL at a bad moment: inside a transaction, inside a
 *    commit (holding the database lock), while it holds the lock of the
 *    map's memory, and while a commit changes the shared trees.  The others
 *    (one attached before the kill, one attaching after) go on, and what
 *    was committed before the kill is all there; where the dead process
 *    left the trees half-changed they are told so at once instead of
 *    hanging.  Then many processes attach and detach at random, each
 *    checking what it sees.
 */

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "childProcess.h"
#include "logCapture.h"
#include "sync.h"
#include "vmdb.h"
#include "vmdbInt.h"
#include "vmdbMapAttachment.h"
#include "vmdbMemMap.h"

namespace {

const int kWaitMs = 60000;
const int kValues = 8;

/* Where the map's header keeps the region mutex (see vmdbMemMap.h). */
const size_t kRegionMutexOffset = 4168;

/* The map file every process opens (size for the one that makes it). */
const size_t kMapSize = 1 << 20;

using Attachment = VmdbMapAttachment;

int
WaitChild(pid_t pid, int *sig = nullptr)
{
   return ::WaitChild(pid, kWaitMs, sig);
}

std::string
Get(VmdbCtx *ctx, const std::string &path, VmdbResult *res = nullptr)
{
   char buf[256] = "";
   VmdbResult r = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
   if (res != nullptr) {
      *res = r;
   }
   return r == VMDB_S_OK ? buf : "<" + std::to_string(r) + ">";
}

std::string
ValuePath(int i)
{
   return "/a/v" + std::to_string(i);
}

/* Every context in the list belongs to a process that runs. */
bool
OnlyLiveContexts(VmdbDb *db)
{
   VmdbDb_Lock(db);
   bool ok = true;
   for (VmdbCtxState *s = (VmdbCtxState *)VmdbPtr(db, db->shared->contexts); s != nullptr;
        s = (VmdbCtxState *)VmdbPtr(db, s->next)) {
      ok = ok && Sync_IdentityLives(s->owner);
   }
   VmdbDb_Unlock(db);
   return ok;
}

/* A security policy that dies judging a commit, under the database lock. */
int
PolicyRef(VmdbSecPolicy *)
{
   return 1;
}

void
PolicyLock(VmdbSecPolicy *, bool)
{
}

VmdbResult
KillInPolicyCheck(VmdbSecPolicy *, const char *, uint64_t *, VmdbTuple *)
{
   raise(SIGKILL);
   return VMDB_S_OK;
}

const VmdbSecPolicyOps kKillingPolicyOps = {PolicyRef, PolicyRef, PolicyLock, NULL,
                                            KillInPolicyCheck};
VmdbSecPolicy gKillingPolicy = {&kKillingPolicyOps};

void *
KillInZalloc(MemAllocator *, size_t, size_t)
{
   raise(SIGKILL);
   return nullptr;
}

/* How the victim dies, and what the survivors must then see. */
struct Case {
   const char *name;
   std::function<void(Attachment &, const std::string &file)> die;
   bool damaged;          // the shared trees were left half-changed
   const char *v1;        // /a/v1 afterwards
};

void
PrintTo(const Case &c, std::ostream *os)
{
   *os << c.name;
}

class SharedDeathTest : public ::testing::TestWithParam<Case> {
protected:
   std::string dir;
   std::string file;

   void SetUp() override
   {
      char tmpl[] = "/tmp/vmdbdeath.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      file = dir + "/db.map";
   }

   void TearDown() override
   {
      std::string cmd = "rm -rf " + dir;
      (void)!system(cmd.c_str());
   }
};

/*
 * The creator commits the values and stays attached; one survivor attaches
 * before the victim dies and goes on when told, another attaches after.
 */
/*
 * A process attached across the victim's death: `first` runs once it is
 * attached (its start waits for that), `then` once the parent closes
 * `go`; its exit status is theirs (10 and 11 when attaching or the pipe
 * failed).  No wait of this process on the database is unbounded.
 */
struct Held {
   pid_t pid = -1;
   int go = -1;
};

using Step = std::function<int(Attachment &)>;

Held
StartAttached(const std::string &file, const Step &first, const Step &then)
{
   int go[2], ready[2];
   Held h;
   if (pipe(go) != 0 || pipe(ready) != 0) {
      return h;
   }
   h.pid = StartChild([&] {
      close(go[1]);
      close(ready[0]);
      Attachment a;
      if (a.Open(file, kMapSize) != VMDB_S_OK) {
         return 10;
      }
      int r = first(a);
      if (r != 0) {
         return r;
      }
      char b;
      if (write(ready[1], "r", 1) != 1 || read(go[0], &b, 1) != 0) {
         return 11;
      }
      r = then(a);
      a.Close();
      return r;
   });
   close(go[0]);
   close(ready[1]);
   struct pollfd pfd = {ready[0], POLLIN, 0};
   char b;
   if (poll(&pfd, 1, kWaitMs) != 1 || read(ready[0], &b, 1) != 1) {
      h.pid = -h.pid;   // it failed before it was attached
   }
   close(ready[0]);
   h.go = go[1];
   return h;
}

int
Finish(Held &h)
{
   close(h.go);
   return h.pid > 0 ? WaitChild(h.pid) : -1000 - WaitChild(-h.pid);
}

/* The values everybody expects, committed by the creator. */
int
Populate(Attachment &a)
{
   if (VmdbSchema_DeclareNode(a.db, "/", "a", 7, 0, 0, VMDB_TYPE_NONE, NULL) < 0) {
      return 2;
   }
   for (const char *leaf : {"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "fresh", "after"}) {
      if (VmdbSchema_DeclareNode(a.db, "/a/", leaf, 7, 0, 0, VMDB_TYPE_STR, NULL) < 0) {
         return 3;
      }
   }
   Vmdb_BeginTransaction(a.ctx);
   for (int i = 0; i < kValues; i++) {
      if (Vmdb_Set(a.ctx, ValuePath(i).c_str(), ("before" + std::to_string(i)).c_str()) < 0) {
         return 4;
      }
   }
   return Vmdb_EndTransaction(a.ctx, true) == VMDB_S_OK ? 0 : 5;
}

/*
 * The creator commits the values and stays attached throughout; one
 * survivor attaches before the victim dies and goes on when told, another
 * attaches after.
 */
TEST_P(SharedDeathTest, SurvivorsGoOn)
{
   const Case &c = GetParam();

   /*
    * A survivor's checks, as its exit status: 0 all well, 20 + i a value
    * lost, 30 its own commit failed, 31 a dead process's context stayed
    * (checked by the one attaching after the death); for a damaged
    * database 0 when every operation answers -43.
    */
   auto survive = [&](Attachment &a, bool checkContexts) {
      if (c.damaged) {
         LogCapture log;
         VmdbResult r;
         Get(a.ctx, ValuePath(0), &r);
         if (r != VMDB_E_BAD_STATE) {
            return 40;
         }
         if (Vmdb_Set(a.ctx, "/a/after", "x") != VMDB_E_BAD_STATE) {
            return 41;
         }
         Attachment again;
         if (again.Open(file, kMapSize) != VMDB_E_BAD_STATE) {
            return 42;
         }
         /* One report in this process, however often the damage is met. */
         const std::string &w = LogCapture::Warnings();
         size_t first = w.find("died while it changed the shared database");
         if (first == std::string::npos ||
             w.find("died while it changed", first + 1) != std::string::npos) {
            return 43;
         }
         return 0;
      }
      for (int i = 0; i < kValues; i++) {
         std::string want = i == 1 ? c.v1 : "before" + std::to_string(i);
         if (Get(a.ctx, ValuePath(i)) != want) {
            return 20 + i;
         }
      }
      if (Vmdb_Set(a.ctx, "/a/after", "x") != VMDB_S_OK || Get(a.ctx, "/a/after") != "x") {
         return 30;
      }
      return !checkContexts || OnlyLiveContexts(a.db) ? 0 : 31;
   };
   auto nothing = [](Attachment &) { return 0; };

   Held creator = StartAttached(file, Populate, nothing);
   ASSERT_GT(creator.pid, 0);
   Held early = StartAttached(file, nothing, [&](Attachment &a) { return survive(a, false); });
   ASSERT_GT(early.pid, 0);

   pid_t victim = StartChild([&] {
      Attachment a;
      if (a.Open(file, kMapSize) != VMDB_S_OK) {
         return 10;
      }
      c.die(a, file);
      return 12;   // not reached: it dies in there
   });
   int sig = 0;
   EXPECT_EQ(WaitChild(victim, &sig), -1);
   EXPECT_EQ(sig, SIGKILL);

   EXPECT_EQ(Finish(early), 0) << c.name;
   pid_t late = StartChild([&] {
      Attachment a;
      VmdbResult r = a.Open(file, kMapSize);
      if (c.damaged) {
         return r == VMDB_E_BAD_STATE ? 0 : 50;
      }
      /* Attaching drops what ended processes left open. */
      return r == VMDB_S_OK ? survive(a, true) : 10;
   });
   EXPECT_EQ(WaitChild(late), 0) << c.name;
   EXPECT_EQ(Finish(creator), 0) << c.name;

   /*
    * Every process that used it has ended or detached (the victim never
    * did): a new attachment starts a new database, damaged or not before.
    */
   pid_t fresh = StartChild([&] {
      Attachment a;
      if (a.Open(file, kMapSize) != VMDB_S_OK) {
         return 60;
      }
      VmdbResult r;
      Get(a.ctx, ValuePath(0), &r);
      if (r == VMDB_S_OK) {
         return 61;   // the old values are gone with the old database
      }
      if (VmdbSchema_DeclareNode(a.db, "/", "n", 7, 0, 0, VMDB_TYPE_STR, NULL) < 0 ||
          Vmdb_Set(a.ctx, "/n", "new") != VMDB_S_OK || Get(a.ctx, "/n") != "new") {
         return 62;
      }
      a.Close();
      return access(file.c_str(), F_OK) != 0 ? 0 : 63;   // the last detach removes it
   });
   EXPECT_EQ(WaitChild(fresh), 0) << c.name;
}

const Case kCases[] = {
   {"InATransaction",
    [](Attachment &a, const std::string &) {
       Vmdb_BeginTransaction(a.ctx);
       Vmdb_Set(a.ctx, "/a/v1", "uncommitted");
       Vmdb_Set(a.ctx, "/a/fresh", "uncommitted");
       raise(SIGKILL);
    },
    false, "before1"},
   {"InACommitHoldingTheDatabaseLock",
    [](Attachment &a, const std::string &) {
       VmdbDb_SetSecPolicy(a.db, &gKillingPolicy);
       Vmdb_Set(a.ctx, "/a/v1", "judged as it died");
    },
    false, "before1"},
   {"HoldingTheMemoryLock",
    [](Attachment &, const std::string &file) {
       int fd = open(file.c_str(), O_RDWR);
       char *mem = (char *)mmap(NULL, 4096 * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
       if (mem != MAP_FAILED) {
          pthread_mutex_lock((pthread_mutex_t *)(mem + kRegionMutexOffset));
       }
       raise(SIGKILL);
    },
    false, "before1"},
   {"WhileACommitChangesTheTrees",
    [](Attachment &a, const std::string &) {
       Vmdb_BeginTransaction(a.ctx);
       Vmdb_Set(a.ctx, "/a/v1", "half");
       Vmdb_Set(a.ctx, "/a/fresh", "half");
       a.db->alloc.zalloc = KillInZalloc;   // the new node of /a/fresh
       Vmdb_EndTransaction(a.ctx, true);
    },
    true, ""},
};

INSTANTIATE_TEST_SUITE_P(Kills, SharedDeathTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                            return std::string(info.param.name);
                         });

} // namespace

namespace {

/* The map file as this attachment sees it: still linked, still formatted,
 * counting at least this attachment. */
bool
FileLive(VmdbSimpleMemMap *map)
{
   struct stat st;
   uint32_t attached = 0;
   char sig[8] = "";
   int fd = VmdbSimpleMemMap_GetFd(map);
   return fstat(fd, &st) == 0 && st.st_nlink > 0 &&
          pread(fd, &attached, sizeof attached, 4452) == (ssize_t)sizeof attached &&
          attached >= 1 && pread(fd, sig, sizeof sig, 8) == (ssize_t)sizeof sig &&
          memcmp(sig, "Tamric t", sizeof sig) == 0;
}

/*
 * One process's rounds: attach (map, database, context), check that it
 * sees a live file and a live database holding what it wrote itself,
 * stay a random while, detach.  Its exit status names the first thing
 * that was wrong.
 */
int
Churn(const std::string &file, int me, int64_t deadline)
{
   srand((unsigned)(getpid() * 7919 + me));
   std::string mine = "p" + std::to_string(me);
   for (int round = 0; round < 400 && MonotonicMs() < deadline; round++) {
      VmdbSimpleMemMap *map = nullptr;
      VmdbDb *db = nullptr;
      VmdbCtx *ctx = nullptr;
      if (Vmdb_AllocSimpleMemMap(file.c_str(), kMapSize, &map) != 0) {
         return 10;
      }
      VmdbResult r = Vmdb_AllocDbOnMemMap(map, &db);
      if (r != 0 && r != 1) {
         return 11;
      }
      if (Vmdb_AllocCtx(db, &ctx) != VMDB_S_OK) {
         return 12;
      }
      if (VmdbSchema_DeclareNode(db, "/", "c", 7, 0, 0, VMDB_TYPE_NONE, NULL) < 0 ||
          VmdbSchema_DeclareNode(db, "/c/", mine.c_str(), 7, 0, 0, VMDB_TYPE_STR, NULL) < 0) {
         return 13;
      }
      std::string path = "/c/" + mine;
      std::string value = mine + ":" + std::to_string(round);
      if (Vmdb_Set(ctx, path.c_str(), value.c_str()) != VMDB_S_OK) {
         return 14;
      }
      for (int k = rand() % 64; k > 0; k--) {
         sched_yield();
      }
      if (Get(ctx, path) != value) {
         return 15;
      }
      if (!FileLive(map)) {
         return 16;
      }
      /* Our attachment and our context hold it at least. */
      if (__atomic_load_n(&db->shared->refCount, __ATOMIC_SEQ_CST) < 2) {
         return 17;
      }
      Vmdb_FreeCtx(ctx);
      Vmdb_FreeDbOnMemMap(db);
      Vmdb_FreeSimpleMemMap(map);
   }
   return 0;
}

} // namespace

TEST(SharedMapChurn, ProcessesAttachingAndDetachingAtRandomSeeALiveDatabase)
{
   char tmpl[] = "/tmp/vmdbchurn.XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   std::string file = dir + "/db.map";
   const int kProcs = 6;
   int64_t deadline = MonotonicMs() + 2500;
   std::vector<pid_t> pids;
   for (int i = 0; i < kProcs; i++) {
      pids.push_back(StartChild([&, i] { return Churn(file, i, deadline); }));
   }
   for (int i = 0; i < kProcs; i++) {
      EXPECT_EQ(WaitChild(pids[i]), 0) << "process " << i;
   }
   // The last to detach removed the file.
   EXPECT_NE(access(file.c_str(), F_OK), 0);
   std::string cmd = "rm -rf " + dir;
   (void)!system(cmd.c_str());
}
