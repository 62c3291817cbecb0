/*
 * Checks how arrays of key/value pairs are written to and read from a VM handle backed by an
 * in-process database. The fixture declares the same pair array under two roots, one for committed
 * values and one for requests, and points the handle's paths and property table at them. Writes
 * land under the request root and reads come from the value root, so a pair written through the
 * handle is not what a read returns. The tests use a second context on the same database to plant
 * and inspect entries directly.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "morwick/morwickHandleProperties.h"
#include "vmdb.h"
#include "vmdbSchema.h"

namespace {

// Serves only as a non-null host address, so that the release in TearDown takes effect.
int hostStandIn;

/* The pairs live in "kv" under the value path; writes ask under "req". */
const MorwickPropertyRow kPairsTable[] = {
   {9000, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "kv", "kv"},
   {9001, MORWICK_PROP_STRING, MORWICK_STORE_DB, 0, "kv", nullptr},
   {0, 0, 0, 0, nullptr, nullptr},
};

/* A working copy of a VM on a database whose schema holds two pair arrays. */
class KeyValue : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Morwick_InitHandleTypes(), OMNEL_OK);
      MorwickHandles_SetCurrentHost(&hostStandIn);
      ASSERT_EQ(Vmdb_AllocDb(&db), VMDB_S_OK);
      for (const char *top : {"val", "req"}) {
         // The path starts again at the root for each top-level name. Each step declares a node
         // under the current path and then enters it, so key and value end up below the array
         // element, as in /val/kv/#/key.
         char p[VMDB_PATH_SIZE] = "/";
         Declare(p, top);
         VmdbSchema_Enter(p, top);
         Declare(p, "kv");
         VmdbSchema_Enter(p, "kv");
         Declare(p, "#");
         VmdbSchema_Enter(p, "#");
         Declare(p, "key", VMDB_TYPE_STR);
         Declare(p, "value", VMDB_TYPE_STR);
      }
      h = Morwick_AllocHandle(MORWICK_HANDLE_VM, nullptr, nullptr, &id);
      ASSERT_NE(h, nullptr);
      // The handle's fields are filled in under its lock, which is held until the setup is
      // complete.
      MORWICK_LOCK(h);
      ASSERT_EQ(Vmdb_AllocCtx(db, &h->dbCtx), VMDB_S_OK);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), VMDB_S_OK);
      h->valuePath = strdup("/val/");
      h->requestPath = strdup("/req/");
      h->properties = kPairsTable;
      // Marks the handle as a working copy; without this, writes are refused, as the last part of
      // Refusals shows.
      h->temporary = true;
      MORWICK_UNLOCK(h);
   }
   void TearDown() override
   {
      Omnel_ReleaseHandle(id);
      Vmdb_FreeCtx(ctx);
      MorwickHandles_SetCurrentHost(nullptr);
   }
   void Declare(const char *p, const char *name, uintptr_t type = VMDB_TYPE_NONE)
   {
      ASSERT_EQ(VmdbSchema_DeclareNode(db, p, name, 7, 0, 0, type, nullptr), VMDB_S_OK) << name;
   }
   // Takes ownership of a read's result: it frees each key and value and then both arrays, so the
   // caller must not touch them afterwards. Two pairs come out as "x=10;y=;".
   static std::string Joined(char **keys, char **values, int32_t count)
   {
      std::string all;
      for (int32_t i = 0; i < count; i++) {
         all += std::string(keys[i]) + "=" + values[i] + ";";
         free(keys[i]);
         free(values[i]);
      }
      free(keys);
      free(values);
      return all;
   }
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   MorwickHandleState *h = nullptr;
   MorwickHandle id = MORWICK_INVALID_HANDLE;
};

TEST_F(KeyValue, WritesReplaceTheArrayAndReadsGiveEveryPair)
{
   const char *keys[] = {"a", "b"};
   const char *values[] = {"1", "two"};
   // Plants an element at an index the two new pairs do not reach, so it can only vanish if the
   // write clears the whole array first.
   ASSERT_EQ(Vmdb_Set(ctx, "/req/kv/#7/key", "old"), VMDB_S_OK);
   ASSERT_EQ(Morwick_SetKeyValueProperty(id, 9000, keys, values, 2), OMNEL_OK);
   /* The write asked under the request path; the old element is gone. */
   EXPECT_EQ(Vmdb_IsSet(ctx, "/req/kv/#7"), 1);
   char buf[16];
   ASSERT_EQ(Vmdb_Get(ctx, "/req/kv/#2/value", buf, sizeof buf), VMDB_S_OK);
   EXPECT_STREQ(buf, "two");

   /* The committed value is read from under the value path. */
   ASSERT_EQ(Vmdb_Set(ctx, "/val/kv/#1/key", "x"), VMDB_S_OK);
   ASSERT_EQ(Vmdb_Set(ctx, "/val/kv/#1/value", "10"), VMDB_S_OK);
   // Index 2 is left out and the second value is empty: the read must step over the gap and still
   // return y as a pair.
   ASSERT_EQ(Vmdb_Set(ctx, "/val/kv/#3/key", "y"), VMDB_S_OK);
   ASSERT_EQ(Vmdb_Set(ctx, "/val/kv/#3/value", ""), VMDB_S_OK);
   char **readKeys = nullptr, **readValues = nullptr;
   int32_t count = -1;
   ASSERT_EQ(Morwick_GetKeyValueProperty(id, 9000, &readKeys, &readValues, &count), OMNEL_OK);
   EXPECT_EQ(Joined(readKeys, readValues, count), "x=10;y=;");
}

TEST_F(KeyValue, Refusals)
{
   const char *keys[] = {"a"};
   const char *values[] = {"1"};
   char **outKeys = nullptr, **outValues = nullptr;
   int32_t count = 0;
   // A count of zero is refused, so this call cannot be used to empty the array.
   EXPECT_EQ(Morwick_SetKeyValueProperty(id, 9000, keys, values, 0), OMNEL_E_INVALID_ARG);
   EXPECT_EQ(Morwick_SetKeyValueProperty(id, 9000, nullptr, values, 1), OMNEL_E_INVALID_ARG);
   EXPECT_EQ(Morwick_SetKeyValueProperty(9999, 9000, keys, values, 1), OMNEL_E_INVALID_HANDLE);
   EXPECT_EQ(Morwick_SetKeyValueProperty(id, 9001, keys, values, 1),
             OMNEL_E_UNRECOGNIZED_PROPERTY); /* no request path */
   // Id 5 has no row in the handle's property table, whereas 9001 above has a row but no request
   // path; both give the same error.
   EXPECT_EQ(Morwick_SetKeyValueProperty(id, 5, keys, values, 1), OMNEL_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(Morwick_GetKeyValueProperty(id, 9000, nullptr, &outValues, &count),
             OMNEL_E_INVALID_ARG);
   EXPECT_EQ(Morwick_GetKeyValueProperty(9999, 9000, &outKeys, &outValues, &count),
             OMNEL_E_INVALID_HANDLE);
   // Only writes depend on this flag: the read further down still succeeds with it cleared.
   h->temporary = false; /* a VM itself changes only through its working copy */
   EXPECT_EQ(Morwick_SetKeyValueProperty(id, 9000, keys, values, 1),
             OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE);
   /* An empty array reads as no pairs. */
   ASSERT_EQ(Morwick_GetKeyValueProperty(id, 9000, &outKeys, &outValues, &count), OMNEL_OK);
   EXPECT_EQ(count, 0);
   // The arrays belong to the caller even when there are no pairs; both pointers began as null, so
   // freeing them is valid either way.
   free(outKeys);
   free(outValues);
}

} // namespace
