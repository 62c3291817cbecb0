/*
 * keyLocatorCacheTest.cpp --
 *
 *    A state's key cache: its bound, ids in any case, all-or-nothing
 *    imports, the age order of an export read back, and a cache never
 *    switched on.  Entries are put in by opening pairs, which needs no
 *    callback.
 */

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cryptoDict.h"
#include "keyLocatorTestUtil.h"

using namespace kltest;

namespace {

// Drives the key cache of a locator state through the library's calls and checks what it holds,
// drops, exports and imports. The script has no answers, so a lookup that misses the cache asks
// the callback, is declined and moves the script's count. Add stores key n under role n, Cached
// and Holds read that count as a hit or a miss, and Export gives the text that the import tests
// read back or damage. The vectors own the roles and keys, and TearDown frees them after the
// state.
class KeyLocatorCache : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Exported keys are wrapped: one round keeps fifty of them quick.
      hooks.longs["crypto.pass2key.rounds"] = 1;
      ASSERT_TRUE(KeyLocator_CreateState(ScriptedCallback::Answer, &script, &state));
      KeyLocator_EnableCache(state);
   }
   void TearDown() override
   {
      KeyLocator_DestroyState(state);
      for (KeyLocator *l : roles) {
         KeyLocator_Destroy(l);
      }
      for (CryptoKey *k : keys) {
         CryptoKey_Free(k);
      }
   }

   /* Role n with key n, cached in `s` by opening a pair. */
   KeyLocatorError Add(KeyLocatorState *s, size_t n)
   {
      // Fills both vectors up to n, so roles[n] and keys[n] exist together. The role is pushed
      // first and the key is filled with the new size: role 0 gets sixteen bytes of 1, role 50
      // sixteen of 51, so the keys differ.
      while (roles.size() <= n) {
         KeyLocator *role = NULL;
         KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &role);
         roles.push_back(role);
         keys.push_back(MakeKey("AES-128", Bytes(16, (uint8_t)roles.size())));
      }
      KeyLocator *pair = NULL;
      EXPECT_EQ(KeyLocator_CreatePair(roles[n], keys[n], (const uint8_t *)"x", 1, &pair),
                KEYLOCATOR_SUCCESS);
      uint8_t *data = NULL;
      size_t length = 0;
      // With caching on, a successful open stores keys[n] under the id of the pair's role. The
      // opened bytes come in a buffer that the caller frees.
      KeyLocatorError err = KeyLocator_OpenPair(s, pair, keys[n], true, &data, &length);
      free(data);
      KeyLocator_Destroy(pair);
      return err;
   }

   /* The key the cache gives for role n, or NULL (asking nothing). */
   CryptoKey *Cached(KeyLocatorState *s, size_t n)
   {
      int before = script.Total();
      CryptoKey *key = NULL;
      (void)KeyLocator_GetKey(s, roles[n], true, NULL, NULL, &key);
      // A moved count means the key was not in the cache. Checking the count and not the result
      // keeps a key obtained through the callback from passing as a cached one.
      if (script.Total() != before) {
         CryptoKey_Free(key);
         return NULL;
      }
      return key;
   }

   bool Holds(KeyLocatorState *s, size_t n)
   {
      CryptoKey *key = Cached(s, n);
      bool same = false;
      if (key != NULL) {
         // Bytes are compared, not pointers, because an import unwraps keys into new objects.
         // Cached passes on a reference, so it is given back below; after a miss that is NULL.
         const uint8_t *a, *b;
         size_t al, bl;
         CryptoKey_GetKeyBytes(key, &a, &al);
         CryptoKey_GetKeyBytes(keys[n], &b, &bl);
         same = SameBytes(a, al, b, bl);
      }
      CryptoKey_Free(key);
      return same;
   }

   std::string Export(KeyLocatorState *s)
   {
      char *text = NULL;
      size_t length = 0;
      EXPECT_EQ(KeyLocator_ExportCache(s, &text, &length), KEYLOCATOR_SUCCESS);
      std::string out(text != NULL ? text : "", length);
      free(text);
      return out;
   }

   CryptoTestHooks hooks;
   ScriptedCallback script;
   KeyLocatorState *state = nullptr;
   std::vector<KeyLocator *> roles;
   std::vector<CryptoKey *> keys;
};

TEST_F(KeyLocatorCache, HoldsFiftyAndDropsTheOldest)
{
   for (size_t i = 0; i < 51; i++) {
      ASSERT_EQ(Add(state, i), KEYLOCATOR_SUCCESS);
   }
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 50u);
   // This miss reaches the callback, which declines, so asking for entry 0 does not put it back
   // and push out another.
   EXPECT_FALSE(Holds(state, 0));
   EXPECT_TRUE(Holds(state, 1));
   EXPECT_TRUE(Holds(state, 50));
   // Lookups do not refresh an entry: the next add drops entry 1 all the same.
   ASSERT_EQ(Add(state, 51), KEYLOCATOR_SUCCESS);
   EXPECT_FALSE(Holds(state, 1));
   EXPECT_TRUE(Holds(state, 2));
   KeyLocator_ClearCache(state);
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 0u);
   EXPECT_FALSE(Holds(state, 50));
}

TEST_F(KeyLocatorCache, IdsMatchInAnyCase)
{
   ASSERT_EQ(Add(state, 0), KEYLOCATOR_SUCCESS);
   const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(roles[0]);
   std::string id = ind->uniqueId;
   /* The same id with its letters' case swapped, written as the text form
    * writes it: anything but a letter or digit escaped. */
   std::string swapped;
   // Digits pass through tolower unchanged. A piece such as "aB3=" becomes "Ab3%3d".
   for (unsigned char c : id) {
      if (isalnum(c)) {
         swapped += (char)(islower(c) ? toupper(c) : tolower(c));
      } else {
         char escaped[4];
         snprintf(escaped, sizeof escaped, "%%%02x", c);
         swapped += escaped;
      }
   }
   id = swapped;
   ASSERT_NE(id, ind->uniqueId);
   KeyLocator *other = NULL;
   ASSERT_EQ(KeyLocator_FromString(("tamric:key/role/" + id + "/adminIdent").c_str(), &other),
             KEYLOCATOR_SUCCESS);
   CryptoKey *got = NULL;
   ASSERT_EQ(KeyLocator_GetKey(state, other, true, NULL, NULL, &got), KEYLOCATOR_SUCCESS);
   // The very object that was added comes back, so the lookup matched the id in its other case.
   EXPECT_EQ(got, keys[0]);
   EXPECT_EQ(script.Total(), 0);
   CryptoKey_Free(got);

   // Adding under that id is refused, and the cache stays as it was.
   KeyLocator *pair = NULL;
   ASSERT_EQ(KeyLocator_CreatePair(other, keys[0], (const uint8_t *)"x", 1, &pair),
             KEYLOCATOR_SUCCESS);
   uint8_t *data = NULL;
   size_t length = 0;
   // The open itself succeeds although the cache refuses the entry; the count below is what shows
   // the refusal.
   ASSERT_EQ(KeyLocator_OpenPair(state, pair, keys[0], true, &data, &length),
             KEYLOCATOR_SUCCESS);
   free(data);
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 1u);
   KeyLocator_Destroy(pair);
   KeyLocator_Destroy(other);
}

TEST_F(KeyLocatorCache, ExportThenImportReversesTheAgeOrder)
{
   for (size_t i = 0; i < 3; i++) {
      ASSERT_EQ(Add(state, i), KEYLOCATOR_SUCCESS);
   }
   std::string text = Export(state);
   CryptoDict *dict = NULL;
   ASSERT_EQ(CryptoDict_Import(text.data(), text.size(), &dict), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(text.substr(0, 7), "size=3:");
   // The export lists the newest entry first: added as 0, 1, 2, the roles come out as 2, 1, 0. The
   // import adds them in that listed order, so role 2 becomes the oldest and the next export reads
   // 0, 1, 2.
   EXPECT_STREQ(CryptoDict_Get(dict, "uniqueId0"), KeyLocator_GetIndirect(roles[2])->uniqueId);
   EXPECT_STREQ(CryptoDict_Get(dict, "uniqueId2"), KeyLocator_GetIndirect(roles[0])->uniqueId);
   CryptoDict_Free(dict);
   EXPECT_EQ(text.find("type=key"), std::string::npos) << "keys leave only wrapped";

   KeyLocatorState *fresh = NULL;
   ASSERT_TRUE(KeyLocator_CreateState(ScriptedCallback::Answer, &script, &fresh));
   KeyLocator_EnableCache(fresh);
   ASSERT_EQ(KeyLocator_ImportCache(fresh, text.data(), text.size()), KEYLOCATOR_SUCCESS);
   for (size_t i = 0; i < 3; i++) {
      EXPECT_TRUE(Holds(fresh, i)) << i;
   }
   // Read back, the newest entry is the one that was oldest.
   std::string again = Export(fresh);
   ASSERT_EQ(CryptoDict_Import(again.data(), again.size(), &dict), CRYPTO_ERROR_SUCCESS);
   EXPECT_STREQ(CryptoDict_Get(dict, "uniqueId0"), KeyLocator_GetIndirect(roles[0])->uniqueId);
   EXPECT_STREQ(CryptoDict_Get(dict, "uniqueId2"), KeyLocator_GetIndirect(roles[2])->uniqueId);
   CryptoDict_Free(dict);
   KeyLocator_DestroyState(fresh);

   // An empty enabled cache exports "size" alone and reads back empty.
   KeyLocator_ClearCache(state);
   EXPECT_EQ(Export(state), "size=0");
   ASSERT_EQ(KeyLocator_ImportCache(state, "size=0", 6), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 0u);
}

TEST_F(KeyLocatorCache, ImportLoadsEverythingOrNothing)
{
   for (size_t i = 0; i < 3; i++) {
      ASSERT_EQ(Add(state, i), KEYLOCATOR_SUCCESS);
   }
   std::string good = Export(state);
   std::string noId2 = good;
   // The new name is as long as the old, and entries 0 and 1 stay good, so the fault lies in the
   // last entry alone.
   noId2.replace(noId2.find("uniqueId2="), 10, "uniqueIdX=");
   std::string badKey2 = good;
   badKey2.replace(badKey2.find("expKey2=") + 8, 4, "****");
   std::string duplicate = good;
   // Ids end in "=", which the dictionary text writes as "%3d".
   std::string id0 = KeyLocator_GetIndirect(roles[0])->uniqueId;
   std::string id1 = KeyLocator_GetIndirect(roles[1])->uniqueId;
   id0 = id0.substr(0, 11) + "%3d";
   id1 = id1.substr(0, 11) + "%3d";
   ASSERT_NE(duplicate.find(id1), std::string::npos);
   duplicate.replace(duplicate.find(id1), id1.size(), id0);
   std::string big = "size=51";
   // Gives size=51:uniqueId0=x0:uniqueId1=x1 and so on. The ids are distinct, so a duplicate
   // cannot be the reason for the refusal.
   for (int i = 0; i < 51; i++) {
      big += ":uniqueId" + std::to_string(i) + "=x" + std::to_string(i);
   }
   struct Case {
      const char *what;
      std::string text;
      KeyLocatorError error;
   } cases[] = {
      {"size above 50", big, KEYLOCATOR_ERROR_CACHE_MALFORMED},
      {"id 2 missing", noId2, KEYLOCATOR_ERROR_CACHE_MALFORMED},
      {"key 2 damaged", badKey2, KEYLOCATOR_ERROR_CRYPTO},
      {"one id twice", duplicate, KEYLOCATOR_ERROR_CACHE_DUPLICATE},
      {"no size", "uniqueId0=x", KEYLOCATOR_ERROR_CRYPTO},
      {"size not a number", "size=many", KEYLOCATOR_ERROR_CRYPTO},
   };
   for (const Case &c : cases) {
      // Filling the cache anew before each case shows that a failed import also drops what was
      // there: "nothing" means an empty cache, not the former one. The first pass imports ids that
      // are already cached and still succeeds with three entries, so an import replaces and does
      // not add.
      ASSERT_EQ(KeyLocator_ImportCache(state, good.data(), good.size()), KEYLOCATOR_SUCCESS);
      ASSERT_EQ(KeyLocator_GetCacheCount(state), 3u);
      EXPECT_EQ(KeyLocator_ImportCache(state, c.text.data(), c.text.size()), c.error) << c.what;
      EXPECT_EQ(KeyLocator_GetCacheCount(state), 0u) << c.what;
   }
}

/* An import unwraps every key with the rounds its text asks for, within one budget. */
TEST_F(KeyLocatorCache, ImportSpendsAtMostTheRoundBudget)
{
   hooks.longs["crypto.pass2key.rounds"] = 10;
   for (size_t i = 0; i < 3; i++) {
      ASSERT_EQ(Add(state, i), KEYLOCATOR_SUCCESS);
   }
   std::string text = Export(state);
   // Three keys at 10 rounds cost 30, one more than this allows. The limit is set after the
   // export, so it meets the import alone.
   hooks.longs["crypto.pass2key.maxTotalRounds"] = 29;
   EXPECT_EQ(KeyLocator_ImportCache(state, text.data(), text.size()),
             KEYLOCATOR_ERROR_TOO_MUCH_WORK);
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 0u);   // as after any failed import

   // A total equal to the limit is accepted. The rounds of the failed attempt above are not held
   // against this import.
   hooks.longs["crypto.pass2key.maxTotalRounds"] = 30;
   ASSERT_EQ(KeyLocator_ImportCache(state, text.data(), text.size()), KEYLOCATOR_SUCCESS);
   for (size_t i = 0; i < 3; i++) {
      EXPECT_TRUE(Holds(state, i)) << i;
   }
}

TEST_F(KeyLocatorCache, ACacheNeverSwitchedOnKeepsNothing)
{
   KeyLocatorState *off = NULL;
   ASSERT_TRUE(KeyLocator_CreateState(ScriptedCallback::Answer, &script, &off));
   char *text = NULL;
   size_t length = 0;
   EXPECT_EQ(KeyLocator_ExportCache(off, &text, &length), KEYLOCATOR_ERROR_CACHE_DISABLED);
   EXPECT_EQ(text, nullptr);
   EXPECT_EQ(KeyLocator_ImportCache(off, "size=0", 6), KEYLOCATOR_ERROR_CACHE_DISABLED);
   ASSERT_EQ(Add(off, 0), KEYLOCATOR_SUCCESS);   // opening works, caching does not
   EXPECT_EQ(KeyLocator_GetCacheCount(off), 0u);
   EXPECT_EQ(Cached(off, 0), nullptr);
   // Add asked nothing; the one request is the miss in Cached.
   EXPECT_EQ(script.Total(), 1);
   KeyLocator_DestroyState(off);
}

TEST_F(KeyLocatorCache, ThreadsShareOneState)
{
   // Add extends the vectors without a lock. Once eight entries exist, its loop does nothing for n
   // below 8, so the threads just read them.
   for (size_t i = 0; i < 8; i++) {
      Add(state, i);   // makes the roles and keys before the threads
   }
   KeyLocator_ClearCache(state);
   std::vector<std::thread> threads;
   for (size_t t = 0; t < 4; t++) {
      threads.emplace_back([this, t] {
         for (int round = 0; round < 50; round++) {
            // Thread 0 starts at role 0 and thread 3 at role 3, and each steps through all eight,
            // so the threads work on the same ids.
            size_t n = (t + (size_t)round) % 8;
            KeyLocatorError err = Add(state, n);
            EXPECT_EQ(err, KEYLOCATOR_SUCCESS);
            CryptoKey *key = NULL;
            // Eight ids fit well within fifty, so nothing is dropped and this lookup is a hit. It
            // has to be: a miss would write the script's plain map from several threads.
            if (KeyLocator_GetKey(state, roles[n], true, NULL, NULL, &key) ==
                KEYLOCATOR_SUCCESS) {
               EXPECT_EQ(key, keys[n]);
            }
            CryptoKey_Free(key);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 8u);
}

} // namespace
