/*
 * keySafeTest.cpp --
 *
 *    Key safes and user key rings: sealing, the text forms, unlocking with
 *    a ring or through a key locator state, and the rings' own text.
 */

#include <gtest/gtest.h>

#include "cryptoDict.h"
#include "keyLocatorTestUtil.h"
#include "keySafe.h"

using namespace kltest;

namespace {

// As an array its sizeof counts the closing NUL. Create seals that byte too and HoldsSecret
// compares it, so both must go on using sizeof.
const uint8_t kSecret[] = "type=key:cipher=AES-128:key=AAAAAAAAAAAAAAAAAAAAAA==";

// Sixteen equal bytes make an AES-128 key, so different fill values give different keys. The
// caller frees it.
CryptoKey *
Key(uint8_t fill)
{
   return MakeKey("AES-128", Bytes(16, fill));
}

// The text moves into a std::string so that tests need not free it. EXPECT is used because gtest's
// ASSERT macros do not work in a function that returns a value; a failed export therefore carries
// on and yields an empty or partial string.
std::string
SafeText(const KeySafe *safe)
{
   char *text = NULL;
   size_t length = 0;
   EXPECT_EQ(KeySafe_Export(safe, &text, &length), KEYSAFE_ERROR_SUCCESS);
   std::string s(text != NULL ? text : "", length);
   free(text);
   return s;
}

// Going through the text gives a locked copy, while `safe` keeps its own state. Tests use this to
// try several unlocks against one sealed safe. The caller destroys the copy.
KeySafe *
Reimport(const KeySafe *safe)
{
   std::string text = SafeText(safe);
   KeySafe *back = NULL;
   EXPECT_EQ(KeySafe_Import(text.data(), text.size(), &back), KEYSAFE_ERROR_SUCCESS);
   return back;
}

// A locked safe refuses GetData and so counts as not holding the secret.
bool
HoldsSecret(const KeySafe *safe)
{
   const uint8_t *data = NULL;
   size_t length = 0;
   return KeySafe_GetData(safe, &data, &length) == KEYSAFE_ERROR_SUCCESS &&
          SameBytes(data, length, kSecret, sizeof kSecret);
}

// Each test starts with an empty ring and three different keys. What a test creates beyond these
// it must release itself.
class KeySafeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
      a = Key(0xa);
      b = Key(0xb);
      c = Key(0xc);
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(ring);
      for (CryptoKey *k : {a, b, c}) {
         CryptoKey_Free(k);
      }
   }
   // The secret is sealed for the users in `r`. An empty ring and NULL both give a safe with no
   // pairs. The caller destroys the safe.
   KeySafe *Create(KeySafeUserRing *r)
   {
      KeySafe *safe = NULL;
      EXPECT_EQ(KeySafe_Create(r, kSecret, sizeof kSecret, &safe), KEYSAFE_ERROR_SUCCESS);
      return safe;
   }

   // These start as null because gtest runs TearDown even when the ASSERT in SetUp has stopped it
   // early.
   KeySafeUserRing *ring = nullptr;
   CryptoKey *a = nullptr, *b = nullptr, *c = nullptr;
};

TEST_F(KeySafeTest, PairsStandNewestFirstAndKeysNeverShow)
{
   // Entries with role, ldap and null locators: the key stays out of the text.
   KeyLocator *role = NULL, *ldap = NULL;
   KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_OBFUSCATION, &role);
   KeyLocator_CreateLinkToLDAP(NULL, NULL, 389, false, "uid=alice", &ldap);
   // The ring copies the locators, so `role` and `ldap` still belong to the test and are destroyed
   // at its end.
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, role, a), KEYSAFE_ERROR_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, ldap, b), KEYSAFE_ERROR_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddLocator(ring, c), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_GetCount(ring), 3u);
   KeySafe *safe = Create(ring);
   EXPECT_TRUE(HoldsSecret(safe));

   std::string text = SafeText(safe);
   // The first pair follows the list's opening parenthesis, so the null pair is searched for with
   // it; the later two are found by the pair text alone.
   size_t null = text.find("(pair/(null/"), ldapAt = text.find("pair/(ldap/"),
          roleAt = text.find("pair/(role/");
   // Key c was added last, so its null pair has to open the list, with ldap and role after it: the
   // reverse of the ring's order.
   EXPECT_EQ(text.find("tamric:key/list/(pair/(null/"), 0u) << text;
   EXPECT_LT(null, ldapAt);
   EXPECT_LT(ldapAt, roleAt);
   // AddLocator wrapped c in a raw key locator, so finding "rawkey" here would mean that the swap
   // for a null locator had not happened.
   EXPECT_EQ(text.find("rawkey"), std::string::npos);
   EXPECT_EQ(text.find("wrappedData"), std::string::npos);

   // Read back it is locked; each entry's key opens it with that ring alone.
   for (CryptoKey *k : {a, b, c}) {
      KeySafe *back = Reimport(safe);
      const uint8_t *data = NULL;
      size_t length = 1;
      EXPECT_EQ(KeySafe_GetData(back, &data, &length), KEYSAFE_ERROR_LOCKED);
      EXPECT_EQ(data, nullptr);
      KeySafeUserRing *one = NULL;
      KeySafeUserRing_Create(&one);
      // The key goes in under a null locator, although a and b were sealed under role and ldap
      // locators. Unlocking therefore has to work by the key itself, not by equal locators.
      KeySafeUserRing_AddLocator(one, k);
      EXPECT_EQ(KeySafe_Unlock(NULL, back, one), KEYSAFE_ERROR_SUCCESS);
      EXPECT_TRUE(HoldsSecret(back));
      KeySafeUserRing_Destroy(one);
      KeySafe_Destroy(back);
   }
   KeyLocator_Destroy(role);
   KeyLocator_Destroy(ldap);
   KeySafe_Destroy(safe);
}

// The table pairs a safe, a state and a ring with the expected result. A safe without pairs is
// told apart from one whose pairs cannot be opened, and malformed lists follow at the end.
TEST_F(KeySafeTest, UnlockOutcomes)
{
   KeySafeUserRing *empty = NULL, *onlyA = NULL, *wrong = NULL;
   KeySafeUserRing_Create(&empty);
   KeySafeUserRing_Create(&onlyA);
   KeySafeUserRing_Create(&wrong);
   KeySafeUserRing_AddLocator(onlyA, a);
   KeySafeUserRing_AddLocator(wrong, b);
   KeySafe *emptySafe = Create(empty);
   EXPECT_EQ(SafeText(emptySafe), "tamric:key/list/()");
   KeySafe *forA = Create(onlyA);
   KeyLocatorState *declining = NULL;
   // No answers are scripted, so a state built on this callback has nothing to offer for any
   // locator.
   ScriptedCallback nothing;
   ASSERT_TRUE(KeyLocator_CreateState(ScriptedCallback::Answer, &nothing, &declining));

   struct Case {
      const char *what;
      KeySafe *safe;
      KeyLocatorState *state;
      KeySafeUserRing *ring;
      KeySafeError error;
   } cases[] = {
      {"no pairs", emptySafe, NULL, onlyA, KEYSAFE_ERROR_NO_LOCATORS},
      {"a key that opens nothing", forA, NULL, wrong, KEYSAFE_ERROR_NEED_KEY},
      {"an empty ring", forA, NULL, empty, KEYSAFE_ERROR_NEED_KEY},
      {"a state that cannot help", forA, declining, wrong, KEYSAFE_ERROR_NEED_KEY},
      {"the right key", forA, NULL, onlyA, KEYSAFE_ERROR_SUCCESS},
   };
   // Each case gets its own locked copy, so one success cannot open the safe for the next case.
   // The loop's `c` hides the fixture's key of that name.
   for (const Case &c : cases) {
      KeySafe *back = Reimport(c.safe);
      EXPECT_EQ(KeySafe_Unlock(c.state, back, c.ring), c.error) << c.what;
      // The lock must agree with the result: just the case that succeeds leaves the safe open.
      EXPECT_EQ(KeySafe_IsLocked(back), c.error != KEYSAFE_ERROR_SUCCESS) << c.what;
      KeySafe_Destroy(back);
   }
   // An unlocked safe answers 0 whatever the ring.
   EXPECT_EQ(KeySafe_Unlock(NULL, forA, wrong), KEYSAFE_ERROR_SUCCESS);
   // Locking has to close the safe that has been open since Create, and adding users is then
   // refused because it needs an open safe.
   KeySafe_Lock(forA);
   EXPECT_TRUE(KeySafe_IsLocked(forA));
   EXPECT_EQ(KeySafe_AddUserRing(forA, wrong), KEYSAFE_ERROR_LOCKED);

   // A safe text that is not a list of pairs parses, and opens for nobody.
   struct Odd {
      const char *text;
      KeySafeError error;
   } odd[] = {
      {"tamric:key/null/<TAMRIC-EMPTYSTRING>", KEYSAFE_ERROR_NO_LOCATORS},
      {"tamric:key/list/(null/<TAMRIC-EMPTYSTRING>,list/())", KEYSAFE_ERROR_NEED_KEY},
   };
   // The first text is no list at all, so it counts as having no locators. The second is a list
   // whose members are not pairs, so it only lacks a usable key. In both, asking for the users
   // succeeds and gives an empty ring.
   for (const Odd &o : odd) {
      KeySafe *safe = NULL;
      ASSERT_EQ(KeySafe_Import(o.text, strlen(o.text), &safe), KEYSAFE_ERROR_SUCCESS);
      EXPECT_EQ(KeySafe_Unlock(declining, safe, onlyA), o.error) << o.text;
      KeySafeUserRing *users = NULL;
      EXPECT_EQ(KeySafe_GetUserRing(safe, declining, &users), KEYSAFE_ERROR_SUCCESS);
      EXPECT_TRUE(KeySafeUserRing_IsEmpty(users));
      KeySafeUserRing_Destroy(users);
      KeySafe_Destroy(safe);
   }
   KeySafe *none = NULL;
   // The 17 characters stop right after the opening parenthesis, so the list is never closed and
   // parsing fails.
   EXPECT_EQ(KeySafe_Import("tamric:key/list/(", 17, &none), KEYSAFE_ERROR_LOCATOR_ERROR);
   EXPECT_EQ(none, nullptr);

   KeyLocator_DestroyState(declining);
   KeySafe_Destroy(emptySafe);
   KeySafe_Destroy(forA);
   KeySafeUserRing_Destroy(empty);
   KeySafeUserRing_Destroy(onlyA);
   KeySafeUserRing_Destroy(wrong);
}

// A phrase pair can be opened by a ring that remembers the password or by a state that asks for
// it. The same sealed safe is tried both ways, with right and wrong passwords, and finally its
// users are carried into a new safe.
TEST_F(KeySafeTest, PasswordsOpenThroughTheRingOrAState)
{
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "alice-pw"), KEYSAFE_ERROR_SUCCESS);
   KeySafe *safe = Create(ring);

   // Another ring made from the same password derives the pair's key afresh.
   KeySafeUserRing *same = NULL, *wrong = NULL;
   KeySafeUserRing_Create(&same);
   KeySafeUserRing_Create(&wrong);
   // This ring has a phrase locator and key of its own, so it opens the safe through the password
   // it kept and not through an equal key.
   KeySafeUserRing_AddPassword(same, "alice-pw");
   KeySafeUserRing_AddPassword(wrong, "not-alice");
   KeySafe *back = Reimport(safe);
   // The failed try must leave the copy usable, since the next unlock runs on the same object.
   EXPECT_EQ(KeySafe_Unlock(NULL, back, wrong), KEYSAFE_ERROR_NEED_KEY);
   EXPECT_TRUE(KeySafe_IsLocked(back));
   EXPECT_EQ(KeySafe_Unlock(NULL, back, same), KEYSAFE_ERROR_SUCCESS);
   EXPECT_TRUE(HoldsSecret(back));
   KeySafe_Destroy(back);

   // Through a state: asked once, then the cache opens the next copy.
   ScriptedCallback asker;
   asker.answers[KEYLOCATOR_TYPE_PHRASE] = "alice-pw";
   KeyLocatorState *state = NULL;
   ASSERT_TRUE(KeyLocator_CreateState(ScriptedCallback::Answer, &asker, &state));
   KeyLocator_EnableCache(state);
   // Both rounds start from a locked copy and pass no ring, so the key can come only from the
   // state. Round one asks the callback and round two must find the key in the cache.
   for (int i = 0; i < 2; i++) {
      back = Reimport(safe);
      EXPECT_EQ(KeySafe_Unlock(state, back, NULL), KEYSAFE_ERROR_SUCCESS);
      EXPECT_TRUE(HoldsSecret(back));
      KeySafe_Destroy(back);
   }
   // A count of 2 would mean that the second round had asked again instead of using the cache.
   EXPECT_EQ(asker.asked[KEYLOCATOR_TYPE_PHRASE], 1);

   // A wrong password through the state leaves the safe locked, and is
   // not remembered: the right one, typed next, opens it.
   asker.answers[KEYLOCATOR_TYPE_PHRASE] = "not-alice";
   // The cache still holds the good key from the loop above, which would open the safe without the
   // wrong password ever being asked for.
   KeyLocator_ClearCache(state);
   back = Reimport(safe);
   EXPECT_EQ(KeySafe_Unlock(state, back, wrong), KEYSAFE_ERROR_NEED_KEY);
   EXPECT_TRUE(KeySafe_IsLocked(back));
   // Had the wrong key been cached, the retry below could be answered with it and would not reach
   // the corrected password.
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 0u);
   asker.answers[KEYLOCATOR_TYPE_PHRASE] = "alice-pw";
   EXPECT_EQ(KeySafe_Unlock(state, back, NULL), KEYSAFE_ERROR_SUCCESS);
   KeySafe_Destroy(back);

   // The users of a safe carry over to a new one; a key that opens no pair
   // is no user's.
   KeySafeUserRing *users = NULL;
   KeyLocator_ClearCache(state);
   asker.answers[KEYLOCATOR_TYPE_PHRASE] = "not-alice";
   // The call succeeds even though the password is wrong, so callers must look at the ring's
   // contents to learn whether any user was found.
   ASSERT_EQ(KeySafe_GetUserRing(safe, state, &users), KEYSAFE_ERROR_SUCCESS);
   EXPECT_TRUE(KeySafeUserRing_IsEmpty(users));
   KeySafeUserRing_Destroy(users);
   asker.answers[KEYLOCATOR_TYPE_PHRASE] = "alice-pw";
   ASSERT_EQ(KeySafe_GetUserRing(safe, state, &users), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_GetCount(users), 1u);
   // The new safe is sealed with the recovered entry alone. That `same` opens it by password shows
   // that the phrase locator came along with the key.
   KeySafe *next = Create(users);
   back = Reimport(next);
   EXPECT_EQ(KeySafe_Unlock(NULL, back, same), KEYSAFE_ERROR_SUCCESS);
   KeySafe_Destroy(back);
   KeySafe_Destroy(next);
   KeySafeUserRing_Destroy(users);

   KeyLocator_DestroyState(state);
   KeySafeUserRing_Destroy(same);
   KeySafeUserRing_Destroy(wrong);
   KeySafe_Destroy(safe);
}

// Sealing here goes straight from a ring to text, and ImportAndUnlock is its counterpart. The test
// follows one data key through both, then checks cloning and what a failure leaves in the outputs.
TEST_F(KeySafeTest, SealImportAndUnlockAndClone)
{
   ASSERT_EQ(KeySafeUserRing_AddLocator(ring, a), KEYSAFE_ERROR_SUCCESS);
   CryptoKey *dataKey = NULL;
   char *text = NULL;
   size_t length = 0;
   // dataKey goes in as NULL, so Seal makes a key and returns it. Passing NULL for the safe asks
   // for the text alone.
   ASSERT_EQ(KeySafe_Seal(ring, &dataKey, NULL, &text, &length), KEYSAFE_ERROR_SUCCESS);
   ASSERT_NE(dataKey, nullptr);
   EXPECT_EQ(length, strlen(text));

   KeySafe *safe = NULL;
   CryptoKey *opened = NULL;
   ASSERT_EQ(KeySafe_ImportAndUnlock(NULL, text, length, ring, &safe, &opened),
             KEYSAFE_ERROR_SUCCESS);
   const uint8_t *want, *got;
   size_t wantLength, gotLength;
   CryptoKey_GetKeyBytes(dataKey, &want, &wantLength);
   CryptoKey_GetKeyBytes(opened, &got, &gotLength);
   // The opened key was rebuilt from the text and is another object, so the bytes are compared and
   // not the pointers.
   EXPECT_TRUE(SameBytes(want, wantLength, got, gotLength));

   KeySafe *copy = NULL;
   // The clone of an open safe is open as well, and its text is identical to the one that was
   // imported.
   ASSERT_EQ(KeySafe_Clone(safe, &copy), KEYSAFE_ERROR_SUCCESS);
   EXPECT_FALSE(KeySafe_IsLocked(copy));
   EXPECT_EQ(SafeText(copy), text);
   KeySafe_Destroy(copy);

   // A given key is sealed as it is; a ring that fails leaves no outputs.
   KeySafeUserRing *other = NULL;
   KeySafeUserRing_Create(&other);
   KeySafeUserRing_AddLocator(other, b);
   // A second reference to `a` is taken, so freeing `mine` below leaves the fixture's own for
   // TearDown.
   CryptoKey *mine = CryptoKey_Ref(a);
   KeySafe *sealed = NULL;
   ASSERT_EQ(KeySafe_Seal(other, &mine, &sealed, NULL, NULL), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(mine, a);
   CryptoKey_Free(mine);
   // Both outputs start as non-null values that are never dereferenced, so finding nullptr
   // afterwards proves that the failing call cleared them.
   KeySafe *wrongSafe = (KeySafe *)&other;
   CryptoKey *wrongKey = (CryptoKey *)&other;
   EXPECT_EQ(KeySafe_ImportAndUnlock(NULL, text, length, other, &wrongSafe, &wrongKey),
             KEYSAFE_ERROR_NEED_KEY);
   EXPECT_EQ(wrongSafe, nullptr);
   EXPECT_EQ(wrongKey, nullptr);
   // A secret that is no key text unlocks the safe but gives no key.
   KeySafe *plain = Create(other);
   std::string plainText = SafeText(plain);
   EXPECT_EQ(KeySafe_ImportAndUnlock(NULL, plainText.data(), plainText.size(), other, NULL,
                                     &wrongKey), KEYSAFE_ERROR_SUCCESS);
   CryptoKey_Free(wrongKey);
   // NULL in place of a ring must act like an empty one and give an empty list.
   KeySafe *junk = Create(NULL);
   std::string junkText = SafeText(junk);
   EXPECT_EQ(junkText, "tamric:key/list/()");

   KeySafe_Destroy(junk);
   KeySafe_Destroy(plain);
   KeySafe_Destroy(sealed);
   KeySafeUserRing_Destroy(other);
   KeySafe_Destroy(safe);
   CryptoKey_Free(opened);
   CryptoKey_Free(dataKey);
   free(text);
}

// A ring of one password and one plain key is exported, its text is taken apart by hand, and it is
// read back. The end of the test checks what import cannot restore, namely the password.
TEST_F(KeySafeTest, RingTextsRoundTrip)
{
   CryptoTestHooks hooks;
   // Wrapping a key for a ring text takes this many rounds, so 1 keeps the export and the imports
   // quick.
   hooks.longs["crypto.pass2key.rounds"] = 1;
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "alice-pw"), KEYSAFE_ERROR_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddLocator(ring, b), KEYSAFE_ERROR_SUCCESS);
   KeySafe *safe = Create(ring);

   char *text = NULL;
   size_t length = 0;
   ASSERT_EQ(KeySafeUserRing_Export(ring, &text, &length), KEYSAFE_ERROR_SUCCESS);
   std::string exported(text, length);
   free(text);
   CryptoDict *dict = NULL;
   ASSERT_EQ(CryptoDict_Import(exported.data(), exported.size(), &dict), CRYPTO_ERROR_SUCCESS);
   EXPECT_STREQ(CryptoDict_Get(dict, "numkeys"), "2");
   // Entries come first and the count last, separated by a colon.
   EXPECT_EQ(exported.find("userkey0="), 0u);
   EXPECT_NE(exported.find(":numkeys=2"), std::string::npos);
   EXPECT_EQ(exported.find("alice-pw"), std::string::npos);
   uint8_t *entry = NULL;
   size_t entryLength = 0;
   // Entry 1 is key b, added through AddLocator, so its locator has to be the null one.
   ASSERT_EQ(CryptoDict_GetBase64(dict, "userkey1", &entry, &entryLength), CRYPTO_ERROR_SUCCESS);
   CryptoDict *entryDict = NULL;
   ASSERT_EQ(CryptoDict_Import((char *)entry, entryLength, &entryDict), CRYPTO_ERROR_SUCCESS);
   uint8_t *locator = NULL;
   size_t locatorLength = 0;
   ASSERT_EQ(CryptoDict_GetBase64(entryDict, "locator", &locator, &locatorLength),
             CRYPTO_ERROR_SUCCESS);
   // The escaped text has 42 characters and the count of 43 takes in the literal's closing NUL, so
   // the check covers the NUL that ExportEntry stores.
   EXPECT_EQ(std::string((char *)locator, locatorLength),
             std::string("tamric:key/null/%3cTAMRIC%2dEMPTYSTRING%3e", 43));
   free(locator);
   CryptoDict_Free(entryDict);
   free(entry);
   CryptoDict_Free(dict);

   KeySafeUserRing *back = NULL;
   ASSERT_EQ(KeySafeUserRing_Import(exported.data(), exported.size(), &back),
             KEYSAFE_ERROR_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_GetCount(back), 2u);
   // Going by index checks the order of the entries along with their bytes.
   for (uint32_t i = 0; i < 2; i++) {
      CryptoKey *x = NULL, *y = NULL;
      ASSERT_EQ(KeySafeUserRing_GetKey(ring, i, &x), KEYSAFE_ERROR_SUCCESS);
      ASSERT_EQ(KeySafeUserRing_GetKey(back, i, &y), KEYSAFE_ERROR_SUCCESS);
      const uint8_t *xb, *yb;
      size_t xl, yl;
      CryptoKey_GetKeyBytes(x, &xb, &xl);
      CryptoKey_GetKeyBytes(y, &yb, &yl);
      EXPECT_TRUE(SameBytes(xb, xl, yb, yl)) << i;
      CryptoKey_Free(x);
      CryptoKey_Free(y);
   }
   // Index 2 is one past the end of two entries. The pointer starts non-null to show that the
   // refusal resets it.
   CryptoKey *none = (CryptoKey *)&back;
   EXPECT_EQ(KeySafeUserRing_GetKey(back, 2, &none), KEYSAFE_ERROR_BAD_PARAMETER);
   EXPECT_EQ(none, nullptr);

   // Imported entries keep no password: the phrase entry alone opens nothing.
   KeySafeUserRing *phraseOnly = NULL;
   KeySafeUserRing *rest = NULL;
   ASSERT_EQ(KeySafeUserRing_Clone(back, &rest), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_GetCount(rest), 2u);
   ASSERT_EQ(KeySafeUserRing_Import(exported.data(), exported.size(), &phraseOnly),
             KEYSAFE_ERROR_SUCCESS);
   // This copy was sealed for both entries, so a ring with either the password or key b can open
   // it.
   KeySafe *locked = Reimport(safe);
   // A ring of the imported phrase key under a phrase locator, no password.
   KeySafeUserRing *firstOnly = NULL;
   KeySafeUserRing_Create(&firstOnly);
   CryptoKey *k0 = NULL;
   ASSERT_EQ(KeySafeUserRing_GetKey(phraseOnly, 0, &k0), KEYSAFE_ERROR_SUCCESS);
   KeyLocator *phrase = NULL;
   KeyLocator_CreatePhrase(&phrase);
   // The key has the same bytes as the phrase key in `ring`, as compared above. AddKey stores no
   // password with it, though, and under a phrase locator the key alone does not open the pair.
   KeySafeUserRing_AddKey(firstOnly, phrase, k0);
   KeyLocator_Destroy(phrase);
   CryptoKey_Free(k0);
   EXPECT_EQ(KeySafe_Unlock(NULL, locked, firstOnly), KEYSAFE_ERROR_NEED_KEY);
   EXPECT_EQ(KeySafe_Unlock(NULL, locked, back), KEYSAFE_ERROR_SUCCESS) << "entry 1 opens it";
   // Cloning gave two entries and appending adds two more, with no merging of duplicates.
   ASSERT_EQ(KeySafeUserRing_Append(rest, back), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_GetCount(rest), 4u);

   KeySafe_Destroy(locked);
   KeySafeUserRing_Destroy(firstOnly);
   KeySafeUserRing_Destroy(phraseOnly);
   KeySafeUserRing_Destroy(rest);
   KeySafeUserRing_Destroy(back);
   KeySafe_Destroy(safe);
}

// Ring texts are put together by hand so that each bad case departs from the good one in one
// respect. The expected codes show which check of the import turned it down.
TEST(KeySafeRingImport, Refusals)
{
   CryptoTestHooks hooks;
   hooks.longs["crypto.pass2key.rounds"] = 1;
   // A throwaway dictionary does the encoding, so the values match what CryptoDict_GetBase64
   // reads. The string is copied out before the dictionary is freed.
   auto b64 = [](const std::string &s) {
      CryptoDict *d = NULL;
      CryptoDict_Create(&d);
      CryptoDict_SetBase64(d, "v", (const uint8_t *)s.data(), s.size());
      std::string out = CryptoDict_Get(d, "v");
      CryptoDict_Free(d);
      return out;
   };
   // A well-formed key under the ring password, for entries that get that far.
   CryptoKey *key = MakeKey("AES-128", Bytes(16, 1));
   char *wrapped = NULL;
   size_t wrappedLength = 0;
   // The import falls back to this password when the preference is not set, and the test sets
   // none.
   ASSERT_EQ(CryptoKey_Export(key, KEYSAFE_DEFAULT_RING_PASSWORD, &wrapped, &wrappedLength),
             CRYPTO_ERROR_SUCCESS);
   std::string keyB64 = b64(std::string(wrapped, wrappedLength));
   free(wrapped);
   CryptoKey_Free(key);
   // The text is 36 characters, so 37 includes the NUL. The case without NUL cuts it back to 36.
   std::string nullLocator("tamric:key/null/<TAMRIC-EMPTYSTRING>", 37);   // with its NUL
   auto ring = [&](const std::string &entry) {
      return "userkey0=" + b64(entry) + ":numkeys=1";
   };
   auto entry = [&](const std::string &locator, const std::string &k) {
      return "locator=" + b64(locator) + ":key=" + k;
   };
   // In the "entry missing" case substr(0, 0) is empty, so the text is just "numkeys=2:" and the
   // lookup of userkey0 fails. "tamric:key/x" is 12 characters and passes the NUL check with its
   // 13 bytes, so it is refused by the locator parser.
   struct Case {
      const char *what;
      std::string text;
      KeySafeError error;
   } cases[] = {
      {"good", ring(entry(nullLocator, keyB64)), KEYSAFE_ERROR_SUCCESS},
      {"no numkeys", "userkey0=" + b64(entry(nullLocator, keyB64)), KEYSAFE_ERROR_CRYPTO_ERROR},
      {"entry missing", "numkeys=2:" + ring(entry(nullLocator, keyB64)).substr(0, 0),
       KEYSAFE_ERROR_CRYPTO_ERROR},
      {"locator without NUL", ring(entry(nullLocator.substr(0, 36), keyB64)),
       KEYSAFE_ERROR_BAD_FORMAT},
      {"locator not parsing", ring(entry(std::string("tamric:key/x", 13), keyB64)),
       KEYSAFE_ERROR_LOCATOR_ERROR},
      {"no key", ring("locator=" + b64(nullLocator)), KEYSAFE_ERROR_CRYPTO_ERROR},
      {"key not wrapped for rings", ring(entry(nullLocator, b64("type=key"))),
       KEYSAFE_ERROR_CRYPTO_ERROR},
   };
   for (const Case &c : cases) {
      // A non-null start shows that a failed import resets the pointer. The Destroy below then
      // receives NULL, which it accepts.
      KeySafeUserRing *r = (KeySafeUserRing *)&hooks;
      EXPECT_EQ(KeySafeUserRing_Import(c.text.data(), c.text.size(), &r), c.error) << c.what;
      EXPECT_EQ(r == nullptr, c.error != KEYSAFE_ERROR_SUCCESS) << c.what;
      KeySafeUserRing_Destroy(r);
   }
}

/*
 * Unlocking derives a key for each phrase pair a password is tried on, with
 * the rounds the safe's text asks for; one call spends at most the round
 * budget.  The safe has a phrase pair for each of six passwords, each
 * asking 1000 rounds (as every phrase locator made here), newest ("pw5")
 * first.
 */
TEST_F(KeySafeTest, UnlockSpendsAtMostTheRoundBudget)
{
   CryptoTestHooks hooks;
   for (int i = 0; i < 6; i++) {
      // No limit is set yet. "pw0" goes in first and so ends up as the last pair in the safe,
      // while "pw5" stands first.
      ASSERT_EQ(KeySafeUserRing_AddPassword(ring, ("pw" + std::to_string(i)).c_str()),
                KEYSAFE_ERROR_SUCCESS);
   }
   KeySafe *made = Create(ring);
   const std::string text = SafeText(made);
   KeySafe_Destroy(made);

   // Six pairs at 1000 rounds need 6000. A budget of 5999 runs out on the sixth try, while 6000
   // lets all six be tried and ends in NEED_KEY. "pw5" opens the first pair, so 1000 is enough,
   // and "pw0" needs the full 6000.
   struct Case {
      const char *what;
      const char *password;
      bool throughState;
      int32_t budget;
      KeySafeError error;
   } cases[] = {
      {"six tries past the budget", "bob-pw", false, 5999, KEYSAFE_ERROR_TOO_MUCH_WORK},
      {"six tries through a state", "bob-pw", true, 5999, KEYSAFE_ERROR_TOO_MUCH_WORK},
      {"six tries within the budget", "bob-pw", false, 6000, KEYSAFE_ERROR_NEED_KEY},
      {"the first pair opens", "pw5", false, 1000, KEYSAFE_ERROR_SUCCESS},
      {"the sixth pair opens", "pw0", false, 6000, KEYSAFE_ERROR_SUCCESS},
      {"the sixth pair opens through a state", "pw0", true, 6000, KEYSAFE_ERROR_SUCCESS},
   };
   for (const Case &c : cases) {
      // The previous case's limit is lifted while this case is set up, because AddPassword derives
      // a key as well. The new limit is set afterwards, just before the calls under test.
      hooks.longs.erase("crypto.pass2key.maxTotalRounds");
      KeySafeUserRing *tries = NULL;
      KeyLocatorState *state = NULL;
      ScriptedCallback asker;
      if (c.throughState) {
         asker.answers[KEYLOCATOR_TYPE_PHRASE] = c.password;
         ASSERT_TRUE(KeyLocator_CreateState(ScriptedCallback::Answer, &asker, &state));
         KeyLocator_EnableCache(state);
      } else {
         KeySafeUserRing_Create(&tries);
         ASSERT_EQ(KeySafeUserRing_AddPassword(tries, c.password), KEYSAFE_ERROR_SUCCESS);
      }
      hooks.longs["crypto.pass2key.maxTotalRounds"] = c.budget;
      bool opens = c.error == KEYSAFE_ERROR_SUCCESS;

      KeySafe *safe = NULL;
      ASSERT_EQ(KeySafe_Import(text.data(), text.size(), &safe), KEYSAFE_ERROR_SUCCESS);
      EXPECT_EQ(KeySafe_Unlock(state, safe, tries), c.error) << c.what;
      EXPECT_EQ(KeySafe_IsLocked(safe), !opens) << c.what;
      // The contents are checked only where the safe should open; the other cases pass this line
      // at once.
      EXPECT_EQ(!opens || HoldsSecret(safe), true) << c.what;
      if (state != NULL) {
         // Success leaves the one key that worked in the cache. The failed tries must leave none,
         // even when the budget ran out midway.
         EXPECT_EQ(KeyLocator_GetCacheCount(state), opens ? 1u : 0u) << c.what;
         // Without this the second call would find the key in the cache and would not have to
         // spend the rounds again.
         KeyLocator_ClearCache(state);
      }
      KeySafe_Destroy(safe);

      // Reading the text and unlocking it in one call share one budget.
      safe = (KeySafe *)&hooks;
      EXPECT_EQ(KeySafe_ImportAndUnlock(state, text.data(), text.size(), tries, &safe, NULL),
                c.error) << c.what;
      EXPECT_EQ(safe != nullptr, opens) << c.what;
      KeySafe_Destroy(safe);

      if (state != NULL) {
         KeyLocator_DestroyState(state);
      }
      KeySafeUserRing_Destroy(tries);
   }
   EXPECT_STREQ(KeySafeError_ToString(KEYSAFE_ERROR_TOO_MUCH_WORK),
                "Key derivation work past the limit of one call");
}

/* Importing a ring unwraps every entry's key with the rounds it asks for. */
TEST_F(KeySafeTest, RingImportSpendsAtMostTheRoundBudget)
{
   CryptoTestHooks hooks;
   hooks.longs["crypto.pass2key.rounds"] = 10;
   // Each key goes in twice, and the ring keeps duplicates, so there are six entries to unwrap.
   for (CryptoKey *k : {a, b, c, a, b, c}) {
      ASSERT_EQ(KeySafeUserRing_AddLocator(ring, k), KEYSAFE_ERROR_SUCCESS);
   }
   char *text = NULL;
   size_t length = 0;
   ASSERT_EQ(KeySafeUserRing_Export(ring, &text, &length), KEYSAFE_ERROR_SUCCESS);
   const std::string exported(text, length);
   free(text);

   // Six entries at 10 rounds need 60. With 59 the first five fit, at 50, and the sixth goes past
   // the limit, so the whole import fails and no partial ring comes back.
   hooks.longs["crypto.pass2key.maxTotalRounds"] = 59;
   KeySafeUserRing *back = (KeySafeUserRing *)&hooks;
   EXPECT_EQ(KeySafeUserRing_Import(exported.data(), exported.size(), &back),
             KEYSAFE_ERROR_TOO_MUCH_WORK);
   EXPECT_EQ(back, nullptr);

   // Exactly 60 is still within the budget: the limit is the most that may be spent.
   hooks.longs["crypto.pass2key.maxTotalRounds"] = 60;
   ASSERT_EQ(KeySafeUserRing_Import(exported.data(), exported.size(), &back),
             KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_GetCount(back), 6u);
   KeySafeUserRing_Destroy(back);
}

} // namespace
