/*
 * keyLocatorTest.cpp --
 *
 *    Locator trees, lists, copies, and resolution through a scripted
 *    callback that counts what it is asked.
 */

#include <gtest/gtest.h>

#include "cryptoDict.h"
#include "cryptoPass2Key.h"
#include "keyLocatorTestUtil.h"

using namespace kltest;

namespace {

// Builds locators and checks their lists, their copies and the keys they resolve to. The
// KeyLocator tests work on locators alone; the KeyLocatorResolve tests go through a state with its
// cache on, put answers into the script beforehand and read its counts afterwards to tell a cached
// key from one the callback helped to make. Key, SameKey and PhraseKey supply and compare the
// expected keys, with PhraseKey deriving a phrase's key by hand from the parameters the locator
// carries.
CryptoKey *
Key(uint8_t fill)
{
   return MakeKey("AES-128", Bytes(16, fill));
}

bool
SameKey(CryptoKey *a, CryptoKey *b)
{
   const uint8_t *ab, *bb;
   size_t al, bl;
   CryptoKey_GetKeyBytes(a, &ab, &al);
   CryptoKey_GetKeyBytes(b, &bb, &bl);
   return SameBytes(ab, al, bb, bl);
}

/* The key a phrase locator gives for a password, derived from its parameters. */
CryptoKey *
PhraseKey(const KeyLocator *phrase, const char *password)
{
   const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(phrase);
   CryptoDict *params = NULL;
   EXPECT_EQ(CryptoDict_Import(reinterpret_cast<const char *>(ind->u.phrase.params),
                               ind->u.phrase.length, &params), CRYPTO_ERROR_SUCCESS);
   // These checks tie the fixed names and the count of 1000 used below to what the locator really
   // carries.
   EXPECT_STREQ(CryptoDict_Get(params, "pass2key"), "PBKDF2-HMAC-SHA-1");
   EXPECT_STREQ(CryptoDict_Get(params, "cipher"), "AES-128");
   EXPECT_STREQ(CryptoDict_Get(params, "rounds"), "1000");
   uint8_t *salt = NULL;
   size_t saltLength = 0;
   EXPECT_EQ(CryptoDict_GetBase64(params, "salt", &salt, &saltLength), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(saltLength, 16u);
   CryptoDict_Free(params);
   const CryptoPass2Key *pbkdf2 = NULL;
   const CryptoCipher *aes = NULL;
   CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pbkdf2);
   CryptoCipher_FromString("AES-128", &aes);
   CryptoKey *key = NULL;
   // PBKDF2 repeats a key when password, salt and rounds are the same, so the salt has to come
   // from the locator. The returned key belongs to the caller.
   EXPECT_EQ(CryptoPass2Key_MakeKey(pbkdf2, aes, 1000, password, strlen(password), &salt,
                                    &saltLength, &key), CRYPTO_ERROR_SUCCESS);
   free(salt);
   return key;
}

TEST(KeyLocator, KindsClassesAndLists)
{
   KeyLocator *list = NULL, *a = NULL, *b = NULL, *c = NULL, *d = NULL;
   ASSERT_EQ(KeyLocator_CreateList(&list), KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateNull(&a), KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_ADMIN_IDENT, &b), KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateList(&c), KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreatePhrase(&d), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(KeyLocator_GetClass(a), KEYLOCATOR_CLASS_DIRECT);
   EXPECT_EQ(KeyLocator_GetClass(b), KEYLOCATOR_CLASS_INDIRECT);
   EXPECT_EQ(KeyLocator_GetClass(c), KEYLOCATOR_CLASS_COMPOSITE);
   EXPECT_EQ(strlen(KeyLocator_GetIndirect(b)->uniqueId), 12u);
   EXPECT_STRNE(KeyLocator_GetIndirect(b)->uniqueId, KeyLocator_GetIndirect(d)->uniqueId);

   // Operations on a list do nothing to other kinds.
   EXPECT_FALSE(KeyLocator_ListIsEmpty(a));
   // The refused link leaves b unattached, so it can still go into the real list below.
   EXPECT_FALSE(KeyLocator_ListLinkLast(a, b));
   EXPECT_EQ(KeyLocator_ListFirst(a), nullptr);
   EXPECT_EQ(KeyLocator_GetPair(a), nullptr);

   EXPECT_TRUE(KeyLocator_ListIsEmpty(list));
   EXPECT_TRUE(KeyLocator_ListLinkLast(list, b));     // b
   EXPECT_TRUE(KeyLocator_ListLinkFirst(list, a));    // a b
   EXPECT_TRUE(KeyLocator_ListLinkAfter(list, b, d)); // a b d
   EXPECT_TRUE(KeyLocator_ListLinkBefore(list, a, c)); // c a b d
   EXPECT_FALSE(KeyLocator_ListLinkLast(list, a)) << "a linked element is not linked again";
   std::vector<const KeyLocator *> order;
   for (KeyLocator *e = KeyLocator_ListFirst(list); e != NULL; e = KeyLocator_ListNext(list, e)) {
      order.push_back(e);
   }
   EXPECT_EQ(order, (std::vector<const KeyLocator *>{c, a, b, d}));
   EXPECT_EQ(KeyLocator_ListPrev(list, c), nullptr);
   EXPECT_EQ(KeyLocator_ListPrev(list, d), b);

   // An element unlinked before is not destroyed with its list.
   EXPECT_TRUE(KeyLocator_ListUnlink(list, b));
   // Unlinking hands b back to the test and joins its neighbours, so a is followed by d. A second
   // try finds nothing to unlink and returns false.
   EXPECT_FALSE(KeyLocator_ListUnlink(list, b));
   EXPECT_EQ(KeyLocator_ListNext(list, a), d);
   KeyLocator_Destroy(list);   // c, a, d with it (ASan watches)
   EXPECT_EQ(KeyLocator_GetIndirect(b)->u.role, KEYLOCATOR_ROLE_ADMIN_IDENT);
   KeyLocator_Destroy(b);
}

TEST(KeyLocator, CopiesAreDeep)
{
   KeyLocator *ldap = NULL;
   ASSERT_EQ(KeyLocator_CreateLinkToLDAP("host2.example", "example", 636, true, "uid=alice",
                                         &ldap), KEYLOCATOR_SUCCESS);
   KeyLocator *copy = NULL;
   ASSERT_EQ(KeyLocator_Copy(ldap, &copy), KEYLOCATOR_SUCCESS);
   const KeyLocatorIndirect *a = KeyLocator_GetIndirect(ldap);
   const KeyLocatorIndirect *b = KeyLocator_GetIndirect(copy);
   EXPECT_EQ(b->u.ldap.port, 636u);
   EXPECT_TRUE(b->u.ldap.ssl);
   // The id is copied, not drawn anew, so original and copy stand for the same cache entry.
   EXPECT_STREQ(b->uniqueId, a->uniqueId);
   // Different addresses show that the strings are not shared. Destroying the original first makes
   // the check of the server name read memory the copy must own.
   EXPECT_NE(b->u.ldap.entry, a->u.ldap.entry);
   KeyLocator_Destroy(ldap);
   EXPECT_STREQ(b->u.ldap.server, "host2.example");
   KeyLocator_Destroy(copy);

   // A rawkey copy shares the key object.
   CryptoKey *key = Key(1);
   KeyLocator *raw = NULL, *rawCopy = NULL;
   ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw), KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_Copy(raw, &rawCopy), KEYLOCATOR_SUCCESS);
   CryptoKey *got = NULL;
   // GetRawKey gives out a counted reference to the same object: freeing it leaves key and both
   // locators usable.
   ASSERT_EQ(KeyLocator_GetRawKey(rawCopy, &got), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(got, key);
   CryptoKey_Free(got);
   KeyLocator_Destroy(raw);
   KeyLocator_Destroy(rawCopy);
   KeyLocator *null = NULL;
   KeyLocator_CreateNull(&null);
   // got still holds the address from the earlier call, so this also shows that a failure sets it
   // to NULL.
   EXPECT_EQ(KeyLocator_GetRawKey(null, &got), KEYLOCATOR_ERROR_WRONG_TYPE);
   EXPECT_EQ(got, nullptr);
   KeyLocator_Destroy(null);
   CryptoKey_Free(key);
}

// Gives each test a state with its cache on, one known key, and that key's rawkey locator as text,
// ready to be used as a role's answer.
class KeyLocatorResolve : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(KeyLocator_CreateState(ScriptedCallback::Answer, &script, &state));
      KeyLocator_EnableCache(state);
      key = Key(7);
      KeyLocator *raw = NULL;
      KeyLocator_CreateRawKey(key, &raw);
      rawText = TextOf(raw);
      KeyLocator_Destroy(raw);
   }
   void TearDown() override
   {
      KeyLocator_DestroyState(state);
      CryptoKey_Free(key);
   }
   // Each call makes a role with an id of its own, so a second role is not answered from the first
   // one's cache entry. The caller destroys it.
   KeyLocator *Role()
   {
      KeyLocator *role = NULL;
      EXPECT_EQ(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_OBFUSCATION, &role),
                KEYLOCATOR_SUCCESS);
      return role;
   }

   ScriptedCallback script;
   KeyLocatorState *state = nullptr;
   CryptoKey *key = nullptr;
   std::string rawText;
};

TEST_F(KeyLocatorResolve, RawKeyGivesTheSameKeyWithoutAsking)
{
   KeyLocator *raw = NULL;
   KeyLocator_CreateRawKey(key, &raw);
   for (KeyLocatorState *s : {state, (KeyLocatorState *)NULL}) {
      CryptoKey *got = NULL;
      ASSERT_EQ(KeyLocator_GetKey(s, raw, true, NULL, NULL, &got), KEYLOCATOR_SUCCESS);
      EXPECT_EQ(got, key);
      CryptoKey_Free(got);
   }
   EXPECT_EQ(script.Total(), 0);
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 0u);
   KeyLocator_Destroy(raw);
}

TEST_F(KeyLocatorResolve, Failures)
{
   KeyLocator *phrase = NULL, *null = NULL, *list = NULL;
   KeyLocator_CreatePhrase(&phrase);
   KeyLocator_CreateNull(&null);
   KeyLocator_CreateList(&list);
   struct Case {
      const char *what;
      KeyLocatorState *state;
      const KeyLocator *locator;
      KeyLocatorError error;
   } cases[] = {
      {"declined password", state, phrase, KEYLOCATOR_ERROR_NO_KEY},
      {"no state, no callback", NULL, phrase, KEYLOCATOR_ERROR_NEED_CALLBACK},
      {"null", state, null, KEYLOCATOR_ERROR_WRONG_TYPE},
      {"list", state, list, KEYLOCATOR_ERROR_WRONG_TYPE},
   };
   for (const Case &c : cases) {
      CryptoKey *got = reinterpret_cast<CryptoKey *>(&script);   // must be cleared
      EXPECT_EQ(KeyLocator_GetKey(c.state, c.locator, true, NULL, NULL, &got), c.error) << c.what;
      EXPECT_EQ(got, nullptr) << c.what;
   }
   // Of the four cases just the first gets as far as the callback; the others fail before asking.
   EXPECT_EQ(script.asked[KEYLOCATOR_TYPE_PHRASE], 1);

   // Role answers: without the NUL, not a locator, a null locator, itself.
   KeyLocator *role = Role();
   // Answering a role with its own text sends the resolver back to the same role until the step
   // limit stops it.
   std::string self = TextOf(role);
   // rawText is a good answer when its NUL is sent, as RolesFollowTheAnswers shows; without the
   // NUL the same text is refused.
   struct Answer {
      std::string text;
      bool dropNul;
      KeyLocatorError error;
   } answers[] = {
      {rawText, true, KEYLOCATOR_ERROR_BAD_TEXT},
      {"", true, KEYLOCATOR_ERROR_BAD_TEXT},
      {"not a locator", false, KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/null/<TAMRIC-EMPTYSTRING>", false, KEYLOCATOR_ERROR_WRONG_TYPE},
      {self, false, KEYLOCATOR_ERROR_TOO_MANY_STEPS},
   };
   for (const Answer &a : answers) {
      script.answers[KEYLOCATOR_TYPE_ROLE] = a.text;
      script.dropNul = a.dropNul;
      // Cleared for each answer, so the count checked after the loop belongs to the last one,
      // where the role names itself: one request per step up to the limit.
      script.asked.clear();
      CryptoKey *got = NULL;
      EXPECT_EQ(KeyLocator_GetKey(state, role, true, NULL, NULL, &got), a.error) << a.text;
      EXPECT_EQ(got, nullptr);
   }
   EXPECT_EQ(script.asked[KEYLOCATOR_TYPE_ROLE], KEYLOCATOR_MAX_STEPS);
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 0u);
   for (KeyLocator *l : {phrase, null, list, role}) {
      KeyLocator_Destroy(l);
   }
}

TEST_F(KeyLocatorResolve, PasswordIsAskedOnceWithTheCache)
{
   KeyLocator *phrase = NULL;
   KeyLocator_CreatePhrase(&phrase);
   script.answers[KEYLOCATOR_TYPE_PHRASE] = "alice-pw";
   CryptoKey *want = PhraseKey(phrase, "alice-pw");
   // The first pass asks and stores the key; the other two are answered from the cache.
   for (int i = 0; i < 3; i++) {
      CryptoKey *got = NULL;
      ASSERT_EQ(KeyLocator_GetKey(state, phrase, true, NULL, NULL, &got), KEYLOCATOR_SUCCESS);
      EXPECT_TRUE(SameKey(got, want));
      CryptoKey_Free(got);
   }
   EXPECT_EQ(script.asked[KEYLOCATOR_TYPE_PHRASE], 1);
   // Without the cache, or with it off in another state, every call asks.
   CryptoKey *got = NULL;
   ASSERT_EQ(KeyLocator_GetKey(state, phrase, false, NULL, NULL, &got), KEYLOCATOR_SUCCESS);
   CryptoKey_Free(got);
   KeyLocatorState *off = NULL;
   ASSERT_TRUE(KeyLocator_CreateState(ScriptedCallback::Answer, &script, &off));
   for (int i = 0; i < 2; i++) {
      ASSERT_EQ(KeyLocator_GetKey(off, phrase, true, NULL, NULL, &got), KEYLOCATOR_SUCCESS);
      CryptoKey_Free(got);
   }
   EXPECT_EQ(KeyLocator_GetCacheCount(off), 0u);
   KeyLocator_DestroyState(off);
   // One from the loop, one with caching turned down, two from the state whose cache is off: 1 + 1
   // + 2 = 4.
   EXPECT_EQ(script.asked[KEYLOCATOR_TYPE_PHRASE], 4);

   // A callback given to the call replaces the state's.
   ScriptedCallback other;
   other.answers[KEYLOCATOR_TYPE_PHRASE] = "wrong";
   KeyLocator *fresh = NULL;
   KeyLocator_CreatePhrase(&fresh);
   // A new phrase is needed, since the first is cached and would not ask. The wrong password still
   // gives success: it is not checked here but derives another key, and the error shows up when a
   // pair is opened with it.
   ASSERT_EQ(KeyLocator_GetKey(state, fresh, true, ScriptedCallback::Answer, &other, &got),
             KEYLOCATOR_SUCCESS);
   EXPECT_EQ(other.Total(), 1);
   EXPECT_FALSE(SameKey(got, want));
   CryptoKey_Free(got);
   KeyLocator_Destroy(fresh);
   CryptoKey_Free(want);
   KeyLocator_Destroy(phrase);
}

TEST_F(KeyLocatorResolve, RolesFollowTheAnswers)
{
   KeyLocator *role = Role();
   script.answers[KEYLOCATOR_TYPE_ROLE] = rawText;
   CryptoKey *got = NULL;
   ASSERT_EQ(KeyLocator_GetKey(state, role, true, NULL, NULL, &got), KEYLOCATOR_SUCCESS);
   // The key was parsed from text, so it is a new object and has to be compared by its bytes.
   EXPECT_TRUE(SameKey(got, key));
   CryptoKey_Free(got);
   EXPECT_EQ(script.Total(), 1);

   // A role answered with a phrase asks again, for the password.
   KeyLocator *phrase = NULL;
   KeyLocator_CreatePhrase(&phrase);
   // A second role, because the first is cached by now. Both roles end up in the cache; the phrase
   // reached on the way does not, which leaves two entries.
   KeyLocator *role2 = Role();
   script.answers[KEYLOCATOR_TYPE_ROLE] = TextOf(phrase);
   script.answers[KEYLOCATOR_TYPE_PHRASE] = "alice-pw";
   script.asked.clear();
   ASSERT_EQ(KeyLocator_GetKey(state, role2, true, NULL, NULL, &got), KEYLOCATOR_SUCCESS);
   CryptoKey *want = PhraseKey(phrase, "alice-pw");
   EXPECT_TRUE(SameKey(got, want));
   CryptoKey_Free(got);
   EXPECT_EQ(script.asked[KEYLOCATOR_TYPE_ROLE], 1);
   EXPECT_EQ(script.asked[KEYLOCATOR_TYPE_PHRASE], 1);
   // Cached under the role's id only.
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 2u);
   CryptoKey_Free(want);
   for (KeyLocator *l : {role, role2, phrase}) {
      KeyLocator_Destroy(l);
   }
}

TEST_F(KeyLocatorResolve, OpenPair)
{
   KeyLocator *role = Role();
   KeyLocator *pair = NULL;
   const uint8_t secret[] = "data key text";
   // sizeof counts the NUL, so 14 bytes are sealed; the sealed form takes 16 + 16 + 20 = 52.
   ASSERT_EQ(KeyLocator_CreatePair(role, key, secret, sizeof secret, &pair), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(KeyLocator_GetPair(pair)->sealedLength, 16u + 16u + 20u);

   CryptoKey *wrong = Key(8);
   uint8_t *data = NULL;
   // Starts at 1 so that the failed open can be seen to reset it.
   size_t length = 1;
   EXPECT_EQ(KeyLocator_OpenPair(state, pair, wrong, true, &data, &length),
             KEYLOCATOR_ERROR_CRYPTO);
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(length, 0u);
   // A key that failed to open the pair must not be cached, or the role would give that wrong key
   // afterwards.
   EXPECT_EQ(KeyLocator_GetCacheCount(state), 0u);
   EXPECT_EQ(KeyLocator_OpenPair(state, role, key, true, &data, &length),
             KEYLOCATOR_ERROR_WRONG_TYPE);

   ASSERT_EQ(KeyLocator_OpenPair(state, pair, key, true, &data, &length), KEYLOCATOR_SUCCESS);
   EXPECT_TRUE(SameBytes(data, length, secret, sizeof secret));
   free(data);
   // The key that opened it now answers the role without the callback.
   CryptoKey *got = NULL;
   // The pair holds its own copy of the role with the same id, so the key cached by the open is
   // found through the separate role here.
   ASSERT_EQ(KeyLocator_GetKey(state, role, true, NULL, NULL, &got), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(got, key);
   EXPECT_EQ(script.Total(), 0);
   CryptoKey_Free(got);
   CryptoKey_Free(wrong);
   KeyLocator_Destroy(pair);
   KeyLocator_Destroy(role);
}

} // namespace
