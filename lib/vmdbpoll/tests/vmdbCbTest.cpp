/*
 * Change callbacks delivered through the wait-queue pool on real poll loops:
 * which registrations a commit reaches, grouping and coalescing of changes,
 * ignore-own and holds, callbacks that unregister, free their context or
 * commit, and delivery on another thread's loop.
 */

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vmdb.h"
#include "vmdbPoll.h"

namespace {

// One delivery as the callback received it. Paths and values are copied into strings, so a test
// can compare them after the callback has returned without relying on the tuple list.
struct Call {
   uintptr_t regData;
   std::vector<std::string> changes;   // "path=value", empty without a list
};

// Collects deliveries in arrival order. The fixture passes its address as the callback context,
// and a test that wants to act from inside a delivery puts that action in also, which is empty by
// default.
struct Recorder {
   std::vector<Call> calls;
   std::function<void(const Call &)> also;
};

// Set as VMDB_P_CALLBACK_FN by the fixture. The context travels as an integer and is cast back, so
// VMDB_P_CALLBACK_CTX must hold the address of a Recorder whenever this function can be called.
void
Record(uintptr_t cbData, uintptr_t regData, VmdbTuple *changes)
{
   Recorder *r = reinterpret_cast<Recorder *>(cbData);
   Call c{regData, {}};
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      // A null value is written as "(unset)", because appending a null char pointer to a
      // std::string is undefined.
      c.changes.push_back(std::string(t->path) + "=" + (t->value ? t->value : "(unset)"));
   }
   // Stored before the hook runs, so the delivery is counted even when the hook frees the context
   // or unregisters.
   r->calls.push_back(c);
   if (r->also) {
      // The hook gets a reference into the vector. A hook that made calls grow would leave that
      // reference dangling.
      r->also(r->calls.back());
   }
}

// Two contexts on one database: owner has the loop and the callback, writer only commits. Every
// recorded call therefore belongs to a registration of owner.
class VmdbCbTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *owner = nullptr;
   VmdbCtx *writer = nullptr;
   VmdbPoll *poll = nullptr;
   Recorder rec;

   void SetUp() override
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      // Parents are listed before their children. The "#" nodes are what the tests address as
      // numbered elements, so "vm/#/n" is the declaration behind "/vm/#1/n/".
      struct {
         const char *path;
         uintptr_t type;
      } decls[] = {
         {"a", VMDB_TYPE_NONE},      {"a/s", VMDB_TYPE_STR},      {"a/b", VMDB_TYPE_NONE},
         {"a/b/c", VMDB_TYPE_STR},   {"vm", VMDB_TYPE_NONE},      {"vm/#", VMDB_TYPE_NONE},
         {"vm/#/n", VMDB_TYPE_STR},  {"vm/#/x", VMDB_TYPE_NONE},  {"vm/#/x/y", VMDB_TYPE_STR},
         {"vm/#/x/z", VMDB_TYPE_STR},
      };
      for (const auto &d : decls) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/", d.path, 7, 0, 0, d.type, nullptr))
            << d.path;
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &owner));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &writer));
      poll = VmdbPollPlain_Alloc();
      ASSERT_NE(nullptr, poll);
      ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(owner, poll));
      Vmdb_SetCtxParam(owner, VMDB_P_CALLBACK_FN, (uintptr_t)Record);
      Vmdb_SetCtxParam(owner, VMDB_P_CALLBACK_CTX, (uintptr_t)&rec);
   }

   void TearDown() override
   {
      // Contexts go before the loop and the database they were made on. After
      // FreeContextFromInsideOwnCallback owner is already null here.
      Vmdb_FreeCtx(owner);
      Vmdb_FreeCtx(writer);
      VmdbPoll_Release(poll);
      VmdbDb_Free(db);
   }

   /* Wake-ups are written at commit time, so a few non-blocking rounds
    * deliver everything there is. */
   void Drain()
   {
      // More than one round is needed because a callback may commit and so cause a further
      // delivery, as in CallbackThatCommitsIsCalledAgainLater. The count is fixed, so a callback
      // that keeps committing cannot hang the test.
      for (int i = 0; i < 4; i++) {
         VmdbPollPlain_RunOnce(poll, 0);
      }
   }

   // Puts all the pairs into one transaction, so changes to several paths arrive as a single
   // commit. A failing ASSERT returns from this helper only; the calling test is marked as failed
   // but goes on.
   void Commit(VmdbCtx *ctx, std::vector<std::pair<const char *, const char *>> sets)
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
      for (auto &s : sets) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, s.first, s.second)) << s.first;
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   }
};

TEST_F(VmdbCbTest, FlagsAgainstChanges)
{
   using Commits = std::vector<std::vector<std::pair<const char *, const char *>>>;
   // In expected, {} means no call at all and {{}} means one call without changes. The latter is
   // what a registration without VMDB_CB_CHANGES gets: the case "recursive sees below" is called
   // for /a/b/c/ but is told no path.
   struct Case {
      const char *name;
      const char *path;
      uint32_t flags;
      Commits commits;
      std::vector<std::vector<std::string>> expected;   // one list per call
   } cases[] = {
      {"plain on the node itself", "/a/s/", 0, {{{"/a/s/", "1"}}}, {{}}},
      {"plain does not see below", "/a/", 0, {{{"/a/b/c/", "1"}}}, {}},
      {"recursive sees below", "/a/", VMDB_CB_RECURSIVE, {{{"/a/b/c/", "1"}}}, {{}}},
      {"unrelated path", "/a/b/", VMDB_CB_RECURSIVE, {{{"/a/s/", "1"}}}, {}},
      {"pattern, one call per element",
       "/vm/#/x/",
       VMDB_CB_RECURSIVE | VMDB_CB_CHANGES,
       {{{"/vm/#1/x/y/", "p"}, {"/vm/#2/x/z/", "q"}}},
       {{"/vm/#1/x/y/=p"}, {"/vm/#2/x/z/=q"}}},
      {"pattern, sibling branch not reached",
       "/vm/#/x/",
       VMDB_CB_RECURSIVE,
       {{{"/vm/#1/n/", "p"}}},
       {}},
      {"two commits coalesce to the latest value",
       "/a/s/",
       VMDB_CB_CHANGES,
       {{{"/a/s/", "1"}}, {{"/a/s/", "2"}}},
       {{"/a/s/=2"}}},
      {"changes in path order within an instance",
       "/vm/#/",
       VMDB_CB_RECURSIVE | VMDB_CB_CHANGES,
       {{{"/vm/#1/x/z/", "z"}, {"/vm/#1/n/", "n"}}},
       {{"/vm/#1/n/=n", "/vm/#1/x/z/=z"}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The recorder is shared by all the cases, so calls from the one before must not be counted
      // here.
      rec.calls.clear();
      ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, c.path, c.flags, 7));
      for (const auto &commit : c.commits) {
         Commit(writer, commit);
      }
      // Runs only after the last commit of the case. That is what lets "1" and then "2" on /a/s/
      // merge into one call with "/a/s/=2"; draining between the commits would give two calls.
      Drain();
      // Must be fatal, since the loop below indexes rec.calls by the expected count.
      ASSERT_EQ(c.expected.size(), rec.calls.size());
      for (size_t i = 0; i < c.expected.size(); i++) {
         EXPECT_EQ(7u, rec.calls[i].regData);
         EXPECT_EQ(c.expected[i], rec.calls[i].changes) << "call " << i;
      }
      // Comes before the clean-up below, so that the removals of the vm elements are not delivered
      // to this registration.
      ASSERT_EQ(VMDB_S_OK, Vmdb_UnregisterCallback(owner, c.path, 7));
      /* Start the next case from an empty tree. */
      Vmdb_Unset(writer, "/vm/#1/");
      Vmdb_Unset(writer, "/vm/#2/");
      Drain();
   }
}

// A registration is found by path and data together: the right path with data 2 instead of 1 gives
// VMDB_S_FALSE, and so does a second removal. An undeclared path is refused at registration with
// VMDB_E_NOT_FOUND.
TEST_F(VmdbCbTest, RegistrationErrors)
{
   EXPECT_EQ(VMDB_E_NOT_FOUND, Vmdb_RegisterCallback(owner, "/nowhere/", 0, 1));
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_UnregisterCallback(owner, "/a/s/", 1));
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/s/", 0, 1));
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_UnregisterCallback(owner, "/a/s/", 2)) << "other data";
   EXPECT_EQ(VMDB_S_OK, Vmdb_UnregisterCallback(owner, "/a/s/", 1));
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_UnregisterCallback(owner, "/a/s/", 1));
   /* Relative to the current path. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(owner, "/a/"));
   // With the current path at /a/, "s" names /a/s/. The removal at the end uses the absolute path,
   // which shows that both spellings reach the same registration.
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "s", 0, 1));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "v"));
   Drain();
   EXPECT_EQ(1u, rec.calls.size());
   EXPECT_EQ(VMDB_S_OK, Vmdb_UnregisterCallback(owner, "/a/s/", 1));
}

TEST_F(VmdbCbTest, IgnoreOwnSkipsOnlyTheContextsOwnCommits)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCtxParam(owner, VMDB_P_IGNORE_OWN, 1));
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/s/", 0, 1));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(owner, "/a/s/", "mine"));
   // Needed between the two commits. Without it a wrongly kept "mine" could merge with "theirs"
   // into one call, and the count of 1 would not show the difference.
   Drain();
   EXPECT_EQ(0u, rec.calls.size());
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "theirs"));
   Drain();
   EXPECT_EQ(1u, rec.calls.size());
}

// Holds are counted, so two holds need two releases. While held, the changes to /a/s/ merge: "1"
// and then "2" come out after the second release as one call with "/a/s/=2". The registration on
// /a/b/c/ lacks VMDB_CB_HOLDABLE and is served at once.
TEST_F(VmdbCbTest, HoldKeepsChangesUntilReleased)
{
   ASSERT_EQ(VMDB_S_OK,
             Vmdb_RegisterCallback(owner, "/a/s/", VMDB_CB_CHANGES | VMDB_CB_HOLDABLE, 1));
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/b/c/", 0, 2));   // not holdable
   Vmdb_HoldCallbacks(owner, true);
   Vmdb_HoldCallbacks(owner, true);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "1"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/b/c/", "x"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "2"));
   Drain();
   ASSERT_EQ(1u, rec.calls.size()) << "only the registration that cannot be held";
   EXPECT_EQ(2u, rec.calls[0].regData);
   Vmdb_HoldCallbacks(owner, false);
   Drain();
   EXPECT_EQ(1u, rec.calls.size()) << "still held once";
   Vmdb_HoldCallbacks(owner, false);
   Drain();
   ASSERT_EQ(2u, rec.calls.size());
   EXPECT_EQ(std::vector<std::string>{"/a/s/=2"}, rec.calls[1].changes);
}

TEST_F(VmdbCbTest, ReleasingAHoldNeverTakenStops)
{
   // The death test runs the statement in a child process, so the hold state of this process stays
   // as it was for TearDown.
   EXPECT_DEATH(Vmdb_HoldCallbacks(owner, false), "ASSERT");
}

TEST_F(VmdbCbTest, UnregisterFromInsideOwnCallback)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/vm/#/", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, 1));
   VmdbCtx *o = owner;
   // The second removal returns VMDB_S_FALSE although the callback is still running: the
   // registration stops being found at the first removal, not at the end of the delivery.
   rec.also = [o](const Call &) {
      EXPECT_EQ(VMDB_S_OK, Vmdb_UnregisterCallback(o, "/vm/#/", 1));
      EXPECT_EQ(VMDB_S_FALSE, Vmdb_UnregisterCallback(o, "/vm/#/", 1)) << "already marked";
   };
   /* Two elements: two groups pending, the first call removes the rest. */
   Commit(writer, {{"/vm/#1/n/", "a"}, {"/vm/#2/n/", "b"}});
   Drain();
   EXPECT_EQ(1u, rec.calls.size());
   // A third element, written after the removal, checks that new commits are not delivered either,
   // in addition to the pending group that was dropped.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/vm/#3/n/", "c"));
   Drain();
   EXPECT_EQ(1u, rec.calls.size());
}

TEST_F(VmdbCbTest, FreeContextFromInsideOwnCallback)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, 1));
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/s/", 0, 2));
   // The address is captured, not the pointer, so the hook can clear the fixture's owner and
   // TearDown does not free the same context twice.
   VmdbCtx **o = &owner;
   rec.also = [o](const Call &) {
      EXPECT_EQ(VMDB_S_OK, Vmdb_FreeCtx(*o));   // deferred to the end of the delivery
      *o = nullptr;
   };
   // Both registrations match this commit, so more than one delivery is pending when the first
   // call frees the context.
   Commit(writer, {{"/a/s/", "1"}, {"/a/b/c/", "2"}});
   Drain();
   EXPECT_EQ(1u, rec.calls.size()) << "nothing is delivered after the free";
   /* The database works on, and later commits reach nobody. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "3"));
   Drain();
   EXPECT_EQ(1u, rec.calls.size());
}

TEST_F(VmdbCbTest, CallbackThatCommitsIsCalledAgainLater)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, 1));
   VmdbCtx *o = owner;
   // Ignore-own is not set, so the owner's own commit comes back to it. The test on "/a/s/=go"
   // ends the exchange: the second call carries "/a/b/c/=answer" and commits nothing. Reading
   // changes[0] relies on VMDB_CB_CHANGES.
   rec.also = [o](const Call &c) {
      if (c.changes[0] == "/a/s/=go") {
         EXPECT_EQ(VMDB_S_OK, Vmdb_Set(o, "/a/b/c/", "answer"));
      }
   };
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "go"));
   Drain();
   ASSERT_EQ(2u, rec.calls.size());
   EXPECT_EQ(std::vector<std::string>{"/a/b/c/=answer"}, rec.calls[1].changes);
}

TEST_F(VmdbCbTest, CommitOnOneThreadDeliveredOnAnother)
{
   /* The owner's loop runs on its own thread; this thread only commits. */
   Vmdb_PollUnregister(owner);
   bool done = false;
   bool registered = false;
   VmdbCtx *o = owner;
   rec.also = [&](const Call &c) {
      if (c.changes[0] == "/a/s/=5") {
         __atomic_store_n(&done, true, __ATOMIC_RELEASE);
      }
   };
   std::thread loop([&] {
      VmdbPoll *mine = VmdbPollPlain_Alloc();
      ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(o, mine));
      ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(o, "/a/s/", VMDB_CB_CHANGES, 1));
      // Published only after the registration has succeeded, so none of the five commits can come
      // too early to be seen. The release store pairs with the acquire load in the waiting loop of
      // the other thread.
      __atomic_store_n(&registered, true, __ATOMIC_RELEASE);
      EXPECT_TRUE(VmdbPollPlain_RunUntil(mine, &done, 10000));
      Vmdb_PollUnregister(o);
      VmdbPoll_Release(mine);
   });
   while (!__atomic_load_n(&registered, __ATOMIC_ACQUIRE)) {
      std::this_thread::yield();
   }
   // How many of the commits merge depends on timing, so the number of calls is not fixed. Only
   // the last value is certain, and it is what the hook waits for and what the final check
   // compares.
   for (int i = 1; i <= 5; i++) {
      ASSERT_EQ(VMDB_S_OK, Vmdb_SetInt(writer, "/a/s/", i));
   }
   // The loop thread fills rec without a lock, so rec may be read here only after the join.
   loop.join();
   ASSERT_FALSE(rec.calls.empty());
   EXPECT_EQ(std::vector<std::string>{"/a/s/=5"}, rec.calls.back().changes);
}

// What the completion callback was given. The result starts at -100, a value the test does not
// expect, so a field that was never written cannot pass for VMDB_S_OK.
struct Completion {
   int calls = 0;
   uintptr_t regData = 0;
   void *ownerData = nullptr;
   VmdbResult result = -100;
};

void
OnCompletion(uintptr_t cbData, uintptr_t regData, void *ownerData, VmdbResult result)
{
   Completion *c = reinterpret_cast<Completion *>(cbData);
   c->calls++;
   c->regData = regData;
   c->ownerData = ownerData;
   c->result = result;
}

TEST_F(VmdbCbTest, CompletionStyleIsCalledOncePerGroupAndUnregisteredApart)
{
   Completion done;
   // Record is still set as the change callback and would read this address as a Recorder. This
   // test must therefore make no registration of the ordinary style.
   Vmdb_SetCtxParam(owner, VMDB_P_CALLBACK_CTX, (uintptr_t)&done);
   Vmdb_SetCtxParam(owner, VMDB_P_COMPLETION_FN, (uintptr_t)OnCompletion);
   // The last argument selects the completion style, and the same value is needed to remove the
   // registration again. The ordinary removal that follows does not find it, although path and
   // data are equal.
   ASSERT_EQ(VMDB_S_OK, VmdbRegisterCallbackInt(owner, "/a/s/", 0, 9, true));
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_UnregisterCallback(owner, "/a/s/", 9)) << "other style";
   /* Owner data travels with asynchronous (remote) transactions only. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "x"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "y"));
   Drain();
   EXPECT_EQ(1, done.calls);
   EXPECT_EQ(9u, done.regData);
   EXPECT_EQ(nullptr, done.ownerData);
   EXPECT_EQ(VMDB_S_OK, done.result);
   EXPECT_EQ(VMDB_S_OK, VmdbUnregisterCallbackInt(owner, "/a/s/", 9, true));
}

TEST_F(VmdbCbTest, DeliveredOnTheGlibLoop)
{
   VmdbPoll *gtk = VmdbPoll_AllocOnGtk();
   // The owner is still attached to the fixture's loop here; registering a second loop without
   // detaching first is expected to succeed.
   ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(owner, gtk));
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/s/", VMDB_CB_CHANGES, 1));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(writer, "/a/s/", "g"));
   // Non-blocking rounds on the default GLib context, which stop once the call has arrived and
   // give up after four.
   for (int i = 0; i < 4 && rec.calls.empty(); i++) {
      g_main_context_iteration(nullptr, FALSE);
   }
   ASSERT_EQ(1u, rec.calls.size());
   EXPECT_EQ(std::vector<std::string>{"/a/s/=g"}, rec.calls[0].changes);
   Vmdb_PollUnregister(owner);
   VmdbPoll_Release(gtk);
}

} // namespace
