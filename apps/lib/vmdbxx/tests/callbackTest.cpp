/*
 * Change callbacks on a real database: both kinds, recursion, change
 * lists, registrations that end with their slot's target, unregistering by
 * path, and slots that end their own registration, release their context
 * or throw while the database is delivering.
 */

#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>
#include <vector>

#include <sigc++/sigc++.h>

#include "runtimeHooks.h"
#include "vmdbCb.h"
#include "testDb.h"

namespace {

std::string gLog;

void
CaptureLog(const char *fmt, va_list args)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

/* A model object: its slots end with it. */
struct Watcher : sigc::trackable {
   int calls = 0;
   std::vector<std::string> paths;

   void Changed() { calls++; }
   void Changes(const VmdbTuple &first)
   {
      calls++;
      for (const VmdbTuple *t = &first; t != nullptr; t = t->next) {
         paths.push_back(t->path);
      }
   }
};

class Callbacks : public VmdbxxDbTest {
protected:
   void SetUp() override
   {
      VmdbxxDbTest::SetUp();
      RuntimeHooks hooks = {};
      hooks.logV = CaptureLog;
      RuntimeHooks_Install(&hooks);
      gLog.clear();
   }

   void TearDown() override
   {
      VmdbxxDbTest::TearDown();
      RuntimeHooks_Reset();
   }

   /* Commits through another context, then lets `ctx` deliver. */
   void Change(const char *path, const char *value, VmdbCtx *deliver = nullptr)
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(base, path, value)) << path;
      Vmdb_FireCallbacks(deliver != nullptr ? deliver : root.GetVmdbCtx());
   }
};

TEST_F(Callbacks, RecursionDecidesWhetherChangesBelowCount)
{
   const struct {
      const char *registered;
      bool recursive;
      const char *changed;
      int calls;
   } cases[] = {
      {"/t/s", false, "/t/s", 1},
      {"/t/s", true, "/t/s", 1},
      {"/t/sub", false, "/t/sub/x", 0},
      {"/t/sub", true, "/t/sub/x", 1},
      {"/t/sub", true, "/t/sub/deep/y", 1},
      {"/t/sub", true, "/t/subx", 0},   // shares the prefix, not the node
   };
   for (const auto &c : cases) {
      Watcher w;
      Watcher list;
      root->RegisterCallback(c.registered, sigc::mem_fun(w, &Watcher::Changed), c.recursive);
      root->RegisterCallback(c.registered, sigc::mem_fun(list, &Watcher::Changes), c.recursive);
      Change(c.changed, "v");
      EXPECT_EQ(c.calls, w.calls) << c.registered << " " << c.recursive << " " << c.changed;
      EXPECT_EQ(c.calls, list.calls) << c.registered << " " << c.recursive << " " << c.changed;
      root->UnregisterCallback(c.registered, nullptr);
      EXPECT_EQ(0u, root->GetCallbackCount());
   }
}

TEST_F(Callbacks, ChangeListNamesTheChangedPaths)
{
   Watcher w;
   root["/t/sub"].RegisterCallback(sigc::mem_fun(w, &Watcher::Changes), true);
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(base));
   Vmdb_Set(base, "/t/sub/x", "1");
   Vmdb_Set(base, "/t/sub/deep/y", "2");
   ASSERT_GE(Vmdb_EndTransaction(base, true), 0);
   Vmdb_FireCallbacks(root.GetVmdbCtx());
   EXPECT_EQ(1, w.calls);
   EXPECT_EQ((std::vector<std::string>{"/t/sub/deep/y/", "/t/sub/x/"}), w.paths);
}

TEST_F(Callbacks, TwoSlotsOnOnePathAndUnregisteringOne)
{
   Watcher a, b;
   auto *ra = root->RegisterCallback("/t/s", sigc::mem_fun(a, &Watcher::Changed), false);
   root->RegisterCallback("/t/s", sigc::mem_fun(b, &Watcher::Changed), false);
   Change("/t/s", "1");
   EXPECT_EQ(1, a.calls);
   EXPECT_EQ(1, b.calls);
   root->UnregisterCallback("/t/s", ra);
   Change("/t/s", "2");
   EXPECT_EQ(1, a.calls);
   EXPECT_EQ(2, b.calls);
   EXPECT_EQ(1u, root->GetCallbackCount());
}

TEST_F(Callbacks, TheTargetsDeathEndsTheRegistration)
{
   Watcher survivor;
   root->RegisterCallback("/t/s", sigc::mem_fun(survivor, &Watcher::Changed), false);
   auto *dying = new Watcher;
   vmdb::Context::CallData *record =
      root->RegisterCallback("/t/s", sigc::mem_fun(*dying, &Watcher::Changes), false);
   EXPECT_EQ(2u, root->GetCallbackCount());
   delete dying;
   EXPECT_EQ(1u, root->GetCallbackCount());
   // The database no longer knows the registration either.
   EXPECT_EQ(1, Vmdb_UnregisterCallback(root.GetVmdbCtx(), "/t/s/", reinterpret_cast<uintptr_t>(record)));
   Change("/t/s", "1");   // would reach the dead watcher under AddressSanitizer
   EXPECT_EQ(1, survivor.calls);
}

TEST_F(Callbacks, TheContextsDeathBeforeTheTargetsIsHarmless)
{
   Watcher w;
   {
      vmdb::Ref<vmdb::Context> child = root->NewChild(9);
      child->RegisterCallback("/t/s", sigc::mem_fun(w, &Watcher::Changed), false);
   }
   Change("/t/s", "1");
   EXPECT_EQ(0, w.calls);
}   // w dies after the context: nothing left to unregister

TEST_F(Callbacks, UnregisteringAPathLeavesOtherPaths)
{
   Watcher w;
   root->SetCurrentPath("/t");
   root->RegisterCallback("sub", sigc::mem_fun(w, &Watcher::Changed), true);
   root->RegisterCallback("sub", sigc::mem_fun(w, &Watcher::Changes), true);
   root->RegisterCallback("subx", sigc::mem_fun(w, &Watcher::Changed), false);
   root->RegisterCallback("sub/x", sigc::mem_fun(w, &Watcher::Changed), false);
   root->UnregisterCallback("/t/sub", nullptr);   // absolute this time
   EXPECT_EQ(2u, root->GetCallbackCount());
   Change("/t/subx", "1");
   Change("/t/sub/x", "2");
   EXPECT_EQ(2, w.calls);   // subx once, sub/x once, nothing from "sub"
   root->UnregisterCallback("/t/nothing/here", nullptr);   // nothing to do, no throw
   root->UnregisterCallback("/t/s", nullptr);
   EXPECT_EQ(2u, root->GetCallbackCount());
}

TEST_F(Callbacks, UnregisteringEndsOnlyThisContextsRegistrations)
{
   Watcher w;
   vmdb::Ref<vmdb::Context> other = root->NewChild(9);
   other->RegisterCallback("/t/s", sigc::mem_fun(w, &Watcher::Changed), false);
   root->RegisterCallback("/t/s", sigc::mem_fun(w, &Watcher::Changed), false);
   root->UnregisterCallback("/t/s", nullptr);
   Change("/t/s", "1", other.GetVmdbCtx());
   EXPECT_EQ(1, w.calls);
}

TEST_F(Callbacks, AFailedRegistrationLeavesNothing)
{
   Watcher w;
   root->RegisterCallback("/t/s", sigc::mem_fun(w, &Watcher::Changed), false);
   const char *bad[] = {"/t/nosuch", "/t/../../x/../../../../y"};
   for (const char *path : bad) {
      try {
         root->RegisterCallback(path, sigc::mem_fun(w, &Watcher::Changes), true);
         ADD_FAILURE() << path;
      } catch (const vmdb::Error &e) {
         EXPECT_GT(0, e.GetCode()) << path;
      }
      EXPECT_EQ(1u, root->GetCallbackCount()) << path;
   }
}

TEST_F(Callbacks, SlotsMayEndTheirRegistrationOrReleaseTheirContext)
{
   // Ends its own registration from inside the delivery.
   Watcher w;
   vmdb::Context::CallData *self = nullptr;
   self = root->RegisterCallback("/t/s", [&] {
      w.calls++;
      root->UnregisterCallback("/t/s", self);
   }, false);
   Change("/t/s", "1");
   Change("/t/s", "2");
   EXPECT_EQ(1, w.calls);
   EXPECT_EQ(0u, root->GetCallbackCount());

   // Releases the last reference of the context that is delivering.
   vmdb::Ref<vmdb::Context> child = root->NewChild(9);
   VmdbCtx *raw = child.GetVmdbCtx();
   int calls = 0;
   child->RegisterCallback("/t/s", [&] {
      calls++;
      child = nullptr;
   }, false);
   child->RegisterCallback("/t/s", sigc::mem_fun(w, &Watcher::Changed), false);
   Change("/t/s", "3", raw);   // the database frees `raw` when the delivery ends
   EXPECT_EQ(1, calls);
   EXPECT_FALSE(child);
}

TEST_F(Callbacks, NoExceptionEntersTheDatabase)
{
   Watcher after;
   root->RegisterCallback("/t/s", [] { throw std::runtime_error("slot failed"); }, false);
   root->RegisterCallback("/t/s", [](const VmdbTuple &) { throw 42; }, false);
   root->RegisterCallback("/t/s", sigc::mem_fun(after, &Watcher::Changed), false);
   Change("/t/s", "1");
   EXPECT_EQ(1, after.calls);   // the delivery went on past the throwing slots
   EXPECT_NE(std::string::npos, gLog.find("vmdb::Context::Callback: slot failed\n")) << gLog;
   EXPECT_NE(std::string::npos, gLog.find("vmdb::Context::Callback: unknown exception\n")) << gLog;
}

TEST_F(Callbacks, ARecordOfUnknownTypeIsRefused)
{
   Watcher w;
   vmdb::Context::CallData *record =
      root->RegisterCallback("/t/s", sigc::mem_fun(w, &Watcher::Changed), false);
   record->type = 7;
   Change("/t/s", "1");
   EXPECT_EQ(0, w.calls);
   EXPECT_NE(std::string::npos, gLog.find("): unknown data->type = 7\n")) << gLog;
   try {
      root->UnregisterCallback("/t/s", record);
      ADD_FAILURE() << "unregistered a record of unknown type";
   } catch (const vmdb::Error &e) {
      EXPECT_STREQ("cannot unregister /t/s/: unknown type", e.what());
      EXPECT_EQ(-1, e.GetCode());
   }
   EXPECT_EQ(1u, root->GetCallbackCount());
   record->type = 0;
}

} // namespace
