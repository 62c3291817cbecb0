/*
 * Exercises the handle table through its public calls: id allocation and reuse, reference counts,
 * lookup filters, operation history, locks, property lists that hold handles, and the leak report.
 * The fixture initialises the handle types and installs a current host before each test, then
 * drains whatever is still alive. Many expectations are exact ids or live counts, so they depend
 * on each test starting with an empty table. Releases take effect only while a host is set, which
 * is why the host is installed first and cleared last.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "morwick/morwickHandles.h"
#include "morwick/morwickPropertyList.h"

namespace {

// Only the address matters: it gives the table a non-null current host, and nothing here reads the
// value.
int hostStandIn;

/* A fresh handle table with releases enabled, as after a connect. */
class Handles : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Morwick_InitHandleTypes(), OMNEL_OK);
      MorwickHandles_SetCurrentHost(&hostStandIn);
   }
   void TearDown() override
   {
      /* Whatever a test left alive goes, so that leaks stay the code's. */
      std::vector<MorwickHandle> live;
      // Ids are gathered first and released after the walk, so the table does not change while it
      // is being iterated. A slot whose type is 0 is free and is skipped.
      MorwickHandleTable_ForEach(
         [](MorwickHandleState *h, void *data) {
            if (h->type != 0) {
               static_cast<std::vector<MorwickHandle> *>(data)->push_back(h->id);
            }
         },
         &live);
      for (MorwickHandle id : live) {
         // Drops every reference a test left behind. The host must still be set here: without one
         // a release changes nothing and this loop would not end. An id that already died with the
         // list holding it reports a count of 0 and is passed over.
         while (Morwick_GetHandleRefCount(id) > 0) {
            Omnel_ReleaseHandle(id);
         }
      }
      MorwickHandles_SetCurrentHost(nullptr);
   }

   MorwickHandle NewList()
   {
      MorwickHandle id = 0;
      EXPECT_EQ(Morwick_CreatePropertyList(&id), OMNEL_OK);
      return id;
   }
};

TEST_F(Handles, IdsCountDownPerBlockAndAreReused)
{
   // The first block hands out 63 down to 1, and id 0 is not given out. The 64th list opens the
   // next block, which starts at its top with 127.
   for (MorwickHandle expected = 63; expected >= 1; expected--) {
      ASSERT_EQ(NewList(), expected);
   }
   EXPECT_EQ(NewList(), 127);
   EXPECT_EQ(NewList(), 126);
   MorwickHandleTable_Check();

   Omnel_ReleaseHandle(40);
   EXPECT_FALSE(Morwick_IsValidHandle(40));
   EXPECT_EQ(NewList(), 40);
   // 63 lists from the first block plus 127 and 126 make 65; releasing 40 and getting it back
   // leaves the count unchanged.
   EXPECT_EQ(MorwickHandleTable_LiveCount(), 65);
}

TEST_F(Handles, DeadIdsAnswerWithoutStopping)
{
   MorwickHandle id = NewList();
   Omnel_ReleaseHandle(id);
   // Covers an id just freed, zero, a negative number, the first id past the only block in use (0
   // to 63), and one far outside the table.
   for (MorwickHandle dead : {id, 0, -1, 64, 1 << 30}) {
      uint32_t flags;
      EXPECT_EQ(Morwick_GetHandleState(dead, MORWICK_FIND_ANY, nullptr), nullptr) << dead;
      EXPECT_EQ(Morwick_GetHandleOpFlags(dead, &flags), OMNEL_E_INVALID_HANDLE) << dead;
      EXPECT_EQ(Morwick_GetHandleRefCount(dead), 0) << dead;
      Morwick_AddRefHandle(dead, __FILE__, __LINE__);
      Morwick_ReleaseHandle(dead, __FILE__, __LINE__);
      Omnel_ReleaseHandle(dead);
   }
   EXPECT_EQ(MorwickHandleTable_LiveCount(), 0);
   EXPECT_EQ(NewList(), id); /* the table is intact */
}

TEST_F(Handles, ReleaseDoesNothingWithoutAHost)
{
   MorwickHandle id = NewList();
   // With no host the release is ignored, so the count stays at 1 until the host is back and the
   // release is repeated.
   MorwickHandles_SetCurrentHost(nullptr);
   Omnel_ReleaseHandle(id);
   EXPECT_EQ(Morwick_GetHandleRefCount(id), 1);
   MorwickHandles_SetCurrentHost(&hostStandIn);
   Omnel_ReleaseHandle(id);
   EXPECT_EQ(Morwick_GetHandleRefCount(id), 0);
}

TEST_F(Handles, LookupFiltersAndDeletedHandles)
{
   MorwickHandle id = NewList();
   void *data = nullptr;
   // The second argument filters by type or by state: a matching type also yields the type data,
   // while another type finds nothing even though the handle is live.
   EXPECT_NE(Morwick_GetHandleState(id, MORWICK_HANDLE_PROPERTY_LIST, &data), nullptr);
   EXPECT_NE(data, nullptr);
   EXPECT_EQ(Morwick_GetHandleState(id, MORWICK_HANDLE_JOB, nullptr), nullptr);
   EXPECT_EQ(Morwick_GetHandleType(id), MORWICK_HANDLE_PROPERTY_LIST);

   // Marking as deleted drops no reference. The handle disappears from live lookups but keeps its
   // slot until the release below.
   Morwick_MarkHandleDeleted(id);
   EXPECT_EQ(Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr), nullptr);
   EXPECT_NE(Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr), nullptr);
   /* The type data went with the deletion; the handle is still releasable. */
   EXPECT_EQ(Morwick_GetHandleState(id, MORWICK_FIND_ANY, &data), nullptr);
   Omnel_ReleaseHandle(id);
   EXPECT_FALSE(Morwick_IsValidHandle(id));
}

TEST_F(Handles, AddRefReleasePairsFold)
{
   MorwickHandle id = NewList();
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr);
   // Ten calls come from only two call sites, so they fold into two records, each with a repeat of
   // 5.
   for (int i = 0; i < 5; i++) {
      Morwick_AddRefHandle(id, "a/one.cpp", 10);
      Morwick_ReleaseHandle(id, "a/one.cpp", 11);
   }
   // opCount counts folded records, not calls, and creating the list added none.
   EXPECT_EQ(h->opCount, 2);
   EXPECT_STREQ(h->history[0].op, "AddRef");
   EXPECT_EQ(h->history[0].repeat, 5);
   EXPECT_STREQ(h->history[1].op, "Release");
   EXPECT_EQ(h->history[1].repeat, 5);
   /* A pair from other lines is kept apart. */
   Morwick_AddRefHandle(id, "a/one.cpp", 20);
   Morwick_ReleaseHandle(id, "a/one.cpp", 21);
   EXPECT_EQ(h->opCount, 4);
   EXPECT_EQ(Morwick_GetHandleRefCount(id), 1);
   Omnel_ReleaseHandle(id);
}

TEST_F(Handles, LastReleaseUnderTheLockDestroysAtTheOutermostUnlock)
{
   MorwickHandle id = NewList();
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr);
   MORWICK_LOCK(h);
   MORWICK_LOCK(h);
   // This drops the last reference while the lock is held two deep. The type stays set after the
   // first unlock and becomes 0 only when the second brings the depth to zero.
   Omnel_ReleaseHandle(id);
   EXPECT_EQ(h->type, MORWICK_HANDLE_PROPERTY_LIST);
   MORWICK_UNLOCK(h);
   EXPECT_EQ(h->type, MORWICK_HANDLE_PROPERTY_LIST);
   MORWICK_UNLOCK(h);
   EXPECT_EQ(h->type, 0);
   EXPECT_FALSE(Morwick_IsValidHandle(id));
}

/* One handle, several threads at once: references taken and dropped,
 * its lock taken twice deep around a change of its fields, while another
 * thread allocates and frees handles in the same table. */
TEST_F(Handles, SeveralThreadsShareOneHandle)
{
   MorwickHandle id = NewList();
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   ASSERT_NE(h, nullptr);
   const int kThreads = 4, kRounds = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([id] {
         for (int i = 0; i < kRounds; i++) {
            // Each round takes its own reference before the lookup, so the state it works on
            // cannot be freed under it.
            Morwick_AddRefHandle(id, "t.cpp", 1);
            MorwickHandleState *mine = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
            MORWICK_LOCK(mine);
            MORWICK_LOCK(mine);
            // A plain increment, protected only by the lock. If the inner unlock let go of the
            // lock early, updates could be lost and the final total would fall short.
            mine->clientValue++;
            MORWICK_UNLOCK(mine);
            MORWICK_UNLOCK(mine);
            Morwick_ReleaseHandle(id, "t.cpp", 2);
         }
      });
   }
   threads.emplace_back([] {
      for (int i = 0; i < kRounds; i++) {
         MorwickHandle other = 0;
         Morwick_CreatePropertyList(&other);
         Omnel_ReleaseHandle(other);
      }
   });
   for (auto &t : threads) {
      t.join();
   }
   EXPECT_EQ(Morwick_GetHandleRefCount(id), 1);
   MORWICK_LOCK(h);
   // 4 threads of 2000 rounds must add up to exactly 8000.
   EXPECT_EQ(h->clientValue, kThreads * kRounds);
   MORWICK_UNLOCK(h);
   EXPECT_EQ(MorwickHandleTable_LiveCount(), 1);
   Omnel_ReleaseHandle(id);
   EXPECT_FALSE(Morwick_IsValidHandle(id));
}

TEST_F(Handles, ChildrenShareTheParentsLock)
{
   MorwickHandle parentId, childId;
   MorwickHandleState *parent =
      Morwick_AllocHandle(MORWICK_HANDLE_SNAPSHOT, nullptr, nullptr, &parentId);
   // Passing the parent's state makes the child use the parent's lock instead of getting its own;
   // the owns-lock flag tells the two apart.
   MorwickHandleState *child = Morwick_AllocHandle(MORWICK_HANDLE_SNAPSHOT, nullptr, parent,
                                                   &childId);
   EXPECT_EQ(child->lock, parent->lock);
   EXPECT_EQ(child->parent, parent);
   EXPECT_TRUE(parent->flags & MORWICK_HF_OWNS_LOCK);
   EXPECT_FALSE(child->flags & MORWICK_HF_OWNS_LOCK);
   // The child goes first because the lock it uses belongs to the parent.
   Omnel_ReleaseHandle(childId);
   Omnel_ReleaseHandle(parentId);
}

TEST_F(Handles, PropertyListHoldsItsHandleValues)
{
   MorwickHandle list = NewList();
   MorwickHandle value = NewList();
   void *data;
   ASSERT_NE(Morwick_GetHandleState(list, MORWICK_HANDLE_PROPERTY_LIST, &data), nullptr);
   auto *plist = (MorwickPropertyList *)data;
   EXPECT_EQ(MorwickPropertyList_SetHandle(plist, 3001, value), OMNEL_OK);
   // One reference is the test's and one is the list's. Reading the value back adds a third, which
   // the reader must release.
   EXPECT_EQ(Morwick_GetHandleRefCount(value), 2);
   MorwickHandle got = 0;
   EXPECT_EQ(MorwickPropertyList_GetHandle(plist, 3001, 0, &got), OMNEL_OK);
   EXPECT_EQ(got, value);
   EXPECT_EQ(Morwick_GetHandleRefCount(value), 3);
   Omnel_ReleaseHandle(got);
   /* The value type is fixed by the first entry. */
   EXPECT_EQ(MorwickPropertyList_SetInteger(plist, 3001, 1), OMNEL_E_TYPE_MISMATCH);
   size_t size;
   uint8_t *bytes;
   // A list with a handle value cannot be serialized, so the call fails and neither output is
   // used.
   EXPECT_EQ(MorwickPropertyList_Serialize(plist, false, &size, &bytes),
             OMNEL_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(Morwick_CountProperty(list, 3001), 1);
   EXPECT_EQ(Morwick_RemoveProperty(list, 3001), OMNEL_OK);
   EXPECT_EQ(Morwick_CountProperty(list, 3001), 0);
   EXPECT_EQ(Morwick_GetHandleRefCount(value), 1);

   MorwickPropertyList_SetHandle(plist, 3010, value);
   Omnel_ReleaseHandle(list); /* releases the value it held */
   EXPECT_EQ(Morwick_GetHandleRefCount(value), 1);
   Omnel_ReleaseHandle(value);
   EXPECT_EQ(MorwickHandleTable_LiveCount(), 0);
   EXPECT_EQ(Morwick_ClearPropertyList(list), OMNEL_E_INVALID_ARG);
}

// Returns the whole file as text. A file that cannot be opened gives an empty string, so a missing
// report shows up as a failed comparison.
std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

TEST_F(Handles, LeakReportGolden)
{
   MorwickHandle hostId;
   Morwick_AllocHandle(MORWICK_HANDLE_HOST, nullptr, nullptr, &hostId); /* 63, not listed */
   MorwickHandle list = NewList();                                      /* 62 */
   Morwick_AddRefHandle(list, "/src/morwick/a.cpp", 7);
   Morwick_ReleaseHandle(list, "b.cpp", 9);
   // AddRef records the count before it and Release the count after it: 1 to 2, 2 to 1 and 1 to 2
   // all print ref=1, while the final refCount is 2. The differing lines keep the three records
   // apart, and only the file name of each path is printed.
   Morwick_AddRefHandle(list, "/src/morwick/a.cpp", 12);

   // mkdtemp overwrites the X characters in place, so this has to be a writable array.
   char dir[] = "/tmp/morwickLeakXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string path = std::string(dir) + "/leaks.txt";
   Morwick_WriteLeakReport(path.c_str());
   const std::string banner = "\n==================================================================\n"
                              "Morwick suspected handle leaks\n\nNum Active Handles: 1\n"
                              "==================================================================\n\n\n\n";
   const std::string golden = banner +
                              "\n\n\n=====================================\n"
                              "PropertyList, handleId = 62, refCount = 2, numDebugRecords = 3"
                              "\n  - AddRef, (1 times) (ref=1) a.cpp, 7"
                              "\n  - Release, (1 times) (ref=1) b.cpp, 9"
                              "\n  - AddRef, (1 times) (ref=1) a.cpp, 12"
                              "\n\n\n\n\n";
   EXPECT_EQ(ReadFile(path), golden);

   /* Past 100 operations the report stops listing and says how many. */
   for (int i = 0; i < 120; i++) {
      // Each call uses a new line number, so nothing folds: 3 earlier records plus 120 make the
      // 123 named in the warning.
      Morwick_AddRefHandle(list, "c.cpp", 1000 + i);
   }
   Morwick_WriteLeakReport(path.c_str());
   std::string report = ReadFile(path);
   size_t lines = 0;
   for (size_t at = report.find("\n  - "); at != std::string::npos; at = report.find("\n  - ", at + 1)) {
      lines++;
   }
   // Exactly 100 also shows that the second report replaced the first; appended to it, the file
   // would hold 103 entries.
   EXPECT_EQ(lines, 100u);
   EXPECT_NE(report.find("\nWarning. Some ops were not recorded! Real number of ops: 123"),
             std::string::npos);
   // rmdir removes only an empty directory, so the report has to go first.
   unlink(path.c_str());
   rmdir(dir);
}

} // namespace
