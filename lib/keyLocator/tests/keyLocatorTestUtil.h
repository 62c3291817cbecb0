/*
 * keyLocatorTestUtil.h --
 *
 *    What the locator and key-safe tests share: tree equality, random
 *    trees, and a scripted callback that counts what it is asked.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>

#include "cryptoTestUtil.h"
#include "keyLocator.h"

namespace kltest {

// Lets the tests compare locator trees, make random ones and answer the library's requests from a
// table. LocatorsEqual walks two trees together and leans on SameBytes and SameText, which hold
// NULL equal to NULL alone, so a missing field differs from an empty one. RandomTree fills its
// trees from RandomText, and TextOf writes a locator as the text that ScriptedCallback can then
// give as an answer.
inline bool
SameBytes(const void *a, size_t aLength, const void *b, size_t bLength)
{
   if (a == NULL || b == NULL) {
      return a == b;
   }
   return aLength == bLength && memcmp(a, b, aLength) == 0;
}

inline bool
SameText(const char *a, const char *b)
{
   return a == NULL || b == NULL ? a == b : strcmp(a, b) == 0;
}

/*
 * Equal trees; `parsed` may be `original` read back from its text, where a
 * script's data counts one more byte (its NUL).
 */
inline bool
LocatorsEqual(const KeyLocator *original, const KeyLocator *parsed, bool readBack = false)
{
   KeyLocatorType type = KeyLocator_GetType(original);
   if (type != KeyLocator_GetType(parsed)) {
      return false;
   }
   switch (type) {
   case KEYLOCATOR_TYPE_NULL:
      return true;
   case KEYLOCATOR_TYPE_RAWKEY: {
      CryptoKey *a = NULL, *b = NULL;
      KeyLocator_GetRawKey(original, &a);
      KeyLocator_GetRawKey(parsed, &b);
      const uint8_t *ab, *bb;
      size_t al, bl;
      CryptoKey_GetKeyBytes(a, &ab, &al);
      CryptoKey_GetKeyBytes(b, &bb, &bl);
      bool same = CryptoKey_GetCipher(a) == CryptoKey_GetCipher(b) && SameBytes(ab, al, bb, bl);
      // GetRawKey handed out references, so both are given back before returning.
      CryptoKey_Free(a);
      CryptoKey_Free(b);
      return same;
   }
   case KEYLOCATOR_TYPE_LIST: {
      const KeyLocator *a = KeyLocator_ListFirst(original);
      const KeyLocator *b = KeyLocator_ListFirst(parsed);
      // Steps through both lists together. Reaching the end of one list first leaves the other
      // pointer set, so [x, y] against [x] is unequal.
      for (; a != NULL && b != NULL;
           a = KeyLocator_ListNext(original, a), b = KeyLocator_ListNext(parsed, b)) {
         if (!LocatorsEqual(a, b, readBack)) {
            return false;
         }
      }
      return a == NULL && b == NULL;
   }
   case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *a = KeyLocator_GetPair(original);
      const KeyLocatorPair *b = KeyLocator_GetPair(parsed);
      return a->keyedHash == b->keyedHash &&
             SameBytes(a->sealed, a->sealedLength, b->sealed, b->sealedLength) &&
             LocatorsEqual(a->locator, b->locator, readBack);
   }
   // The remaining kinds are indirect: they share the type and id check below, then differ in
   // their fields.
   default:
      break;
   }
   const KeyLocatorIndirect *a = KeyLocator_GetIndirect(original);
   const KeyLocatorIndirect *b = KeyLocator_GetIndirect(parsed);
   if (a->type != b->type || !SameText(a->uniqueId, b->uniqueId)) {
      return false;
   }
   switch (type) {
   case KEYLOCATOR_TYPE_PHRASE:
      return SameBytes(a->u.phrase.params, a->u.phrase.length, b->u.phrase.params,
                       b->u.phrase.length);
   case KEYLOCATOR_TYPE_LDAP:
      return SameText(a->u.ldap.server, b->u.ldap.server) &&
             SameText(a->u.ldap.domain, b->u.ldap.domain) && a->u.ldap.port == b->u.ldap.port &&
             a->u.ldap.ssl == b->u.ldap.ssl && SameText(a->u.ldap.entry, b->u.ldap.entry);
   case KEYLOCATOR_TYPE_SCRIPT: {
      if (!SameText(a->u.script.script, b->u.script.script)) {
         return false;
      }
      if (a->u.script.data == NULL || b->u.script.data == NULL) {
         return a->u.script.data == b->u.script.data;
      }
      // With readBack, 5 bytes of data must come back as 6; the bytes compared are the original 5,
      // so the added NUL counts in the length alone.
      size_t want = a->u.script.length + (readBack ? 1 : 0);
      return b->u.script.length == want &&
             memcmp(a->u.script.data, b->u.script.data, a->u.script.length) == 0;
   }
   case KEYLOCATOR_TYPE_ROLE:
      return a->u.role == b->u.role;
   default:
      return false;
   }
}

/* A text field of 0..8 bytes from an alphabet full of separators. */
inline std::string
RandomText(std::mt19937 &rng)
{
   static const char alphabet[] = "aZ9/,()%<>-=:_ \x01\xff";
   std::string s;
   for (int n = (int)(rng() % 9); n > 0; n--) {
      // Leaving out the literal's NUL keeps the text whole when it is passed on through c_str().
      s += alphabet[rng() % (sizeof alphabet - 1)];
   }
   return s;
}

/* A random tree of every kind; lists and pairs nest up to `depth`. */
inline KeyLocator *
RandomTree(std::mt19937 &rng, CryptoKey *key, int depth)
{
   KeyLocator *out = NULL;
   // Draws 1 to 8, or 1 to 6 once depth is used up, which ends the recursion. This relies on
   // KeyLocatorType numbering the list and pair kinds above the other six.
   int kind = 1 + (int)(rng() % (depth > 0 ? 8 : 6));
   switch (kind) {
   case KEYLOCATOR_TYPE_NULL:
      KeyLocator_CreateNull(&out);
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      KeyLocator_CreateRawKey(key, &out);
      break;
   case KEYLOCATOR_TYPE_PHRASE:
      KeyLocator_CreatePhrase(&out);
      break;
   case KEYLOCATOR_TYPE_LDAP: {
      std::string server = RandomText(rng), domain = RandomText(rng), entry = RandomText(rng);
      // Server and domain are each left out about half the time, so NULL and empty text both
      // occur; an empty entry is replaced.
      KeyLocator_CreateLinkToLDAP(rng() % 2 ? server.c_str() : NULL,
                                  rng() % 2 ? domain.c_str() : NULL, (uint32_t)rng(),
                                  rng() % 2 == 0, entry.empty() ? "cn=alice" : entry.c_str(),
                                  &out);
      break;
   }
   case KEYLOCATOR_TYPE_SCRIPT: {
      std::string script = RandomText(rng), data = RandomText(rng);
      KeyLocator_CreateLinkToScript(script.c_str(),
                                    rng() % 3 ? reinterpret_cast<const uint8_t *>(data.c_str())
                                              : NULL,
                                    data.size(), &out);
      break;
   }
   case KEYLOCATOR_TYPE_ROLE:
      KeyLocator_CreateLinkToRole((KeyLocatorRole)(rng() % 3), &out);
      break;
   case KEYLOCATOR_TYPE_LIST:
      KeyLocator_CreateList(&out);
      for (int n = (int)(rng() % 4); n > 0; n--) {
         // The list takes the child over and destroys it with itself. A pair keeps its own copy of
         // its inner locator instead, so that one is destroyed below.
         KeyLocator_ListLinkLast(out, RandomTree(rng, key, depth - 1));
      }
      break;
   case KEYLOCATOR_TYPE_PAIR: {
      KeyLocator *inner = RandomTree(rng, key, depth - 1);
      std::string data = RandomText(rng);
      KeyLocator_CreatePair(inner, key, reinterpret_cast<const uint8_t *>(data.data()),
                            data.size(), &out);
      KeyLocator_Destroy(inner);
      break;
   }
   }
   return out;
}

/*
 * Answers by kind: a password for "phrase", a locator text for the others
 * (a missing answer declines).  Counts every request by kind.
 */
class ScriptedCallback {
public:
   std::map<KeyLocatorType, std::string> answers;
   std::map<KeyLocatorType, int> asked;
   bool dropNul = false;

   int Total() const
   {
      int n = 0;
      for (const auto &a : asked) {
         n += a.second;
      }
      return n;
   }

   // Static so that it can be passed as a plain function; the object comes in as clientData and
   // has to outlive the state that holds it.
   static bool Answer(KeyLocatorState *, void *clientData, const KeyLocatorIndirect *indirect,
                      uint8_t **bytes, size_t *length)
   {
      ScriptedCallback *self = static_cast<ScriptedCallback *>(clientData);
      // Counted before the lookup, so a declined request counts too; the cache tests spot a miss
      // by this.
      self->asked[indirect->type]++;
      // find tells a missing answer, which declines, from an empty one, which is sent.
      auto found = self->answers.find(indirect->type);
      if (found == self->answers.end()) {
         return false;
      }
      const std::string &text = found->second;
      // Locator texts go with their NUL, passwords without.
      bool withNul = indirect->type != KEYLOCATOR_TYPE_PHRASE && !self->dropNul;
      *length = text.size() + (withNul ? 1 : 0);
      *bytes = static_cast<uint8_t *>(malloc(*length > 0 ? *length : 1));
      // c_str() has its NUL at text.size(), so the longer copy stays in bounds: "alice-pw" goes as
      // 8 bytes for a phrase, while a locator text of 20 characters goes as 21. The buffer passes
      // to the library, as nothing here frees it.
      memcpy(*bytes, text.c_str(), *length);
      return true;
   }
};

/* The text form of a locator, as a string. */
inline std::string
TextOf(const KeyLocator *locator)
{
   char *text = NULL;
   EXPECT_EQ(KeyLocator_ToString(locator, &text), KEYLOCATOR_SUCCESS);
   std::string s = text != NULL ? text : "";
   free(text);
   return s;
}

} // namespace kltest
