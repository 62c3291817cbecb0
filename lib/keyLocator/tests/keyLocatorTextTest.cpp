/*
 * keyLocatorTextTest.cpp --
 *
 *    The locator text form: exact texts written by hand from the format,
 *    round trips of every kind and of random trees, and the reader's
 *    refusals.
 */

#include <gtest/gtest.h>

#include "keyLocatorTestUtil.h"

using namespace kltest;

namespace {

// Random bytes 00 01 .. 07 give the unique id "AAECAwQFBgc=".
const char kIdBytes[] = "0001020304050607";

// A mismatch with `want` is a non-fatal failure that prints the text, so the caller still receives
// whatever pointer came back. The pointer starts as NULL, which lets a refusal test assert that
// nothing was handed out. The caller destroys the result.
KeyLocator *
Parse(const std::string &text, KeyLocatorError want = KEYLOCATOR_SUCCESS)
{
   KeyLocator *locator = NULL;
   EXPECT_EQ(KeyLocator_FromString(text.c_str(), &locator), want) << text;
   return locator;
}

TEST(KeyLocatorText, ExactTexts)
{
   // The source has to stand before the first locator is created, because ids, salt and IV are
   // drawn from it. Its eight bytes repeat, so each id below comes out the same and a 16-byte salt
   // is the pattern twice.
   FixedRandom random(Hex(kIdBytes));
   KeyLocator *null = NULL;
   ASSERT_EQ(KeyLocator_CreateNull(&null), KEYLOCATOR_SUCCESS);
   // The payload of a null is the marker written as escaped data: %3c is '<', %2d is '-' and %3e
   // is '>'. Compare the ldap text below, where the markers stand bare in their fields.
   EXPECT_EQ(TextOf(null), "tamric:key/null/%3cTAMRIC%2dEMPTYSTRING%3e");

   KeyLocator *role = NULL;
   ASSERT_EQ(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_OBFUSCATION, &role), KEYLOCATOR_SUCCESS);
   // Eight id bytes make eleven Base64 characters and one '=', which is escaped as %3d.
   EXPECT_EQ(TextOf(role), "tamric:key/role/AAECAwQFBgc%3d/obfuscation");

   KeyLocator *ldap = NULL;
   // A NULL server and an empty domain must stay distinguishable in the text, so each gets its own
   // marker instead of an empty field.
   ASSERT_EQ(KeyLocator_CreateLinkToLDAP(NULL, "", 636, true, "cn=alice,o=host1", &ldap),
             KEYLOCATOR_SUCCESS);
   EXPECT_EQ(TextOf(ldap), "tamric:key/ldap/AAECAwQFBgc%3d/<TAMRIC-NULL>/<TAMRIC-EMPTYSTRING>/"
                           "636/TRUE/cn%3dalice%2co%3dhost1");

   KeyLocator *script = NULL;
   // The slashes of the path have to be escaped as %2f, or the reader would take them for field
   // separators. NULL data is written as the null marker.
   ASSERT_EQ(KeyLocator_CreateLinkToScript("/bin/get key", NULL, 0, &script), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(TextOf(script), "tamric:key/script/AAECAwQFBgc%3d/%2fbin%2fget%20key/<TAMRIC-NULL>");

   KeyLocator *list = NULL;
   ASSERT_EQ(KeyLocator_CreateList(&list), KEYLOCATOR_SUCCESS);
   EXPECT_EQ(TextOf(list), "tamric:key/list/()");

   // A safe's list of one pair around a phrase: the salt (16 bytes of the
   // same source) is Base64 inside the parameters, escaped twice.
   KeyLocator *phrase = NULL;
   ASSERT_EQ(KeyLocator_CreatePhrase(&phrase), KEYLOCATOR_SUCCESS);
   CryptoKey *key = MakeKey("AES-128", Hex("000102030405060708090a0b0c0d0e0f"));
   KeyLocator *pair = NULL;
   ASSERT_EQ(KeyLocator_CreatePair(phrase, key, reinterpret_cast<const uint8_t *>("k"), 1, &pair),
             KEYLOCATOR_SUCCESS);
   // Once linked, the pair belongs to the list, which is why the cleanup below names the list and
   // the phrase but not the pair.
   ASSERT_TRUE(KeyLocator_ListLinkLast(list, pair));
   std::string text = TextOf(list);
   // The trace of the salt's padding: '=' becomes %3d inside the parameters, and when these become
   // a field of the phrase the '%' itself is escaped to %25, giving %253d.
   const std::string head =
      "tamric:key/list/(pair/(phrase/AAECAwQFBgc%3d/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3a"
      "cipher%3dAES%2d128%3arounds%3d1000%3asalt%3dAAECAwQFBgcAAQIDBAUGBw%253d%253d,"
      "HMAC%2dSHA%2d1,";
   EXPECT_EQ(text.substr(0, head.size()), head);
   // One parenthesis closes the pair, the other the list.
   EXPECT_EQ(text.substr(text.size() - 2), "))");
   // 1 byte sealed: IV, one block, MAC = 52 bytes, 72 Base64 characters.
   std::string sealed = text.substr(head.size(), text.size() - head.size() - 2);
   // Escapes make the length of the sealed field vary with its content, so they are undone before
   // the characters are counted.
   std::string plainB64;
   for (size_t i = 0; i < sealed.size(); i++) {
      if (sealed[i] == '%') {
         plainB64 += (char)std::stoi(sealed.substr(i + 1, 2), nullptr, 16);
         // Together with the loop's own step this passes over the three characters of one escape.
         i += 2;
      } else {
         plainB64 += sealed[i];
      }
   }
   // The sum is 16 for the IV, 16 for the padded block and 20 for the SHA-1 MAC. 52 bytes are 17
   // groups of three and one byte over, hence 18 groups of four characters, the last ending in
   // "==".
   EXPECT_EQ(plainB64.size(), 72u) << sealed;
   EXPECT_EQ(plainB64.substr(70), "==");
   // Twenty characters are five whole groups, or the first 15 of the 16 IV bytes. The last IV byte
   // shares its group with ciphertext, so it is left out. Letters and digits are not escaped, so
   // the raw field can be compared.
   EXPECT_EQ(sealed.substr(0, 20), "AAECAwQFBgcAAQIDBAUG") << "the IV leads";
   KeyLocator *back = Parse(text);
   ASSERT_NE(back, nullptr);
   EXPECT_TRUE(LocatorsEqual(list, back, true));

   for (KeyLocator *l : {null, role, ldap, script, list, phrase, back}) {
      KeyLocator_Destroy(l);
   }
   CryptoKey_Free(key);
}

TEST(KeyLocatorText, EveryKindRoundTrips)
{
   CryptoKey *key = MakeKey("AES-256", Hex("00112233445566778899aabbccddeeff"
                                           "00112233445566778899aabbccddeeff"));
   KeyLocator *made[8] = {};
   ASSERT_EQ(KeyLocator_CreateNull(&made[0]), KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateRawKey(key, &made[1]), KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreatePhrase(&made[2]), KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateLinkToLDAP("host2.example", NULL, 389, false, "uid=alice",
                                         &made[3]), KEYLOCATOR_SUCCESS);
   // The bytes include both separators, a NUL and 0xff, so the data survive only if they are
   // escaped and bounded by their length, not by a terminator.
   const uint8_t data[] = {'a', '/', ',', 0x00, 0xff};
   ASSERT_EQ(KeyLocator_CreateLinkToScript("fetch,key", data, sizeof data, &made[4]),
             KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateLinkToRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &made[5]),
             KEYLOCATOR_SUCCESS);
   ASSERT_EQ(KeyLocator_CreateList(&made[6]), KEYLOCATOR_SUCCESS);
   // The pair is built on made[3], which the loop below destroys four rounds before it writes the
   // pair. The pair must therefore not depend on the caller keeping that locator.
   ASSERT_EQ(KeyLocator_CreatePair(made[3], key, data, sizeof data, &made[7]),
             KEYLOCATOR_SUCCESS);
   for (KeyLocator *l : made) {
      std::string text = TextOf(l);
      KeyLocator *back = Parse(text);
      ASSERT_NE(back, nullptr) << text;
      // The comparison is expected to hold for the script too, although its data come back one
      // byte longer, as checked below.
      EXPECT_TRUE(LocatorsEqual(l, back, true)) << text;
      EXPECT_EQ(KeyLocator_GetClass(back), KeyLocator_GetClass(l));
      if (KeyLocator_GetType(l) == KEYLOCATOR_TYPE_SCRIPT) {
         // The data comes back one longer: it now counts a NUL.
         EXPECT_EQ(KeyLocator_GetIndirect(back)->u.script.length, sizeof data + 1);
         EXPECT_EQ(KeyLocator_GetIndirect(back)->u.script.data[sizeof data], 0);
      }
      KeyLocator_Destroy(back);
      KeyLocator_Destroy(l);
   }
   // The raw key is wrapped under the export password, never in clear.
   KeyLocator *raw = NULL;
   ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw), KEYLOCATOR_SUCCESS);
   std::string text = TextOf(raw);
   EXPECT_NE(text.find("wrappedData"), std::string::npos);
   EXPECT_EQ(text.find("AAECAwQFBgcAAQIDBAUGBw"), std::string::npos);
   KeyLocator_Destroy(raw);
   CryptoKey_Free(key);
}

TEST(KeyLocatorText, RandomTreesReadBackEqual)
{
   CryptoTestHooks hooks;
   hooks.longs["crypto.pass2key.rounds"] = 1;   // rawkeys are wrapped: keep it quick
   CryptoKey *key = MakeKey("AES-128", Hex("0f0e0d0c0b0a09080706050403020100"));
   // The fixed seed gives the same sequence of trees on each run, so a failure can be repeated.
   std::mt19937 rng(20261217);
   for (int i = 0; i < 200; i++) {
      KeyLocator *tree = RandomTree(rng, key, 3);
      ASSERT_NE(tree, nullptr);
      std::string text = TextOf(tree);
      KeyLocator *back = Parse(text);
      ASSERT_NE(back, nullptr) << text;
      EXPECT_TRUE(LocatorsEqual(tree, back, true)) << text;
      KeyLocator *copy = NULL;
      // The copy is compared with the tree directly, without passing through the text.
      ASSERT_EQ(KeyLocator_Copy(tree, &copy), KEYLOCATOR_SUCCESS);
      EXPECT_TRUE(LocatorsEqual(tree, copy)) << text;
      KeyLocator_Destroy(copy);
      KeyLocator_Destroy(back);
      KeyLocator_Destroy(tree);
   }
   CryptoKey_Free(key);
}

TEST(KeyLocatorText, ReaderIsLenientWhereTheFormatAllows)
{
   // The rows show that keywords and markers match in any case, that a null's marker may be bare
   // or escaped, and that an id such as "id" is taken without being eight bytes of Base64.
   struct Case {
      const char *text;
      KeyLocatorType type;
   } cases[] = {
      {"tamric:key/null/%3cTAMRIC%2dEMPTYSTRING%3e", KEYLOCATOR_TYPE_NULL},
      {"tamric:key/null/<TAMRIC-EMPTYSTRING>", KEYLOCATOR_TYPE_NULL},
      {"TAMRIC:KEY/NULL/<tamric-emptystring>", KEYLOCATOR_TYPE_NULL},
      {"TAMRIC:KEY/ROLE/AAECAWQFBGC%3D/ADMINIDENT", KEYLOCATOR_TYPE_ROLE},
      {"tamric:key/list/()", KEYLOCATOR_TYPE_LIST},
      {"tamric:key/list/(null/<TAMRIC-EMPTYSTRING>,list/(),role/id/obfuscation)",
       KEYLOCATOR_TYPE_LIST},
      // Unescaped fields without separators, and text after a whole node.
      {"tamric:key/ldap/id/host1/<TAMRIC-NULL>/389/false/cn=alice", KEYLOCATOR_TYPE_LDAP},
      {"tamric:key/role/id/obfuscation/anything more", KEYLOCATOR_TYPE_ROLE},
   };
   for (const Case &c : cases) {
      KeyLocator *l = Parse(c.text);
      ASSERT_NE(l, nullptr) << c.text;
      EXPECT_EQ(KeyLocator_GetType(l), c.type) << c.text;
      KeyLocator_Destroy(l);
   }
   KeyLocator *role = Parse("TAMRIC:KEY/ROLE/AAECAWQFBGC%3D/ADMINIDENT");
   EXPECT_EQ(KeyLocator_GetIndirect(role)->u.role, KEYLOCATOR_ROLE_ADMIN_IDENT);
   KeyLocator_Destroy(role);
   KeyLocator *ldap = Parse("tamric:key/ldap/id/host1/<TAMRIC-NULL>/389/false/cn=alice");
   const KeyLocatorIndirect *ind = KeyLocator_GetIndirect(ldap);
   EXPECT_STREQ(ind->u.ldap.server, "host1");
   // A bare null marker comes back as a null pointer, not as a string holding the marker.
   EXPECT_EQ(ind->u.ldap.domain, nullptr);
   EXPECT_EQ(ind->u.ldap.port, 389u);
   EXPECT_FALSE(ind->u.ldap.ssl);
   EXPECT_STREQ(ind->u.ldap.entry, "cn=alice");
   KeyLocator_Destroy(ldap);
}

TEST(KeyLocatorText, ParseErrors)
{
   std::string deep = "tamric:key/";
   // The `<=` nests one list more than the limit: a limit of 3 would give four. The matching text
   // further down uses `<` and lands exactly on the limit.
   for (int i = 0; i <= KEYLOCATOR_MAX_DEPTH; i++) {
      deep += "list/(";
   }
   deep += std::string(KEYLOCATOR_MAX_DEPTH + 1, ')');
   // Faults of form give BAD_TEXT, while an unknown MAC name or a raw key without its wrapped
   // parts gives CRYPTO. Sealed data that are not Base64, the "**" row, surface as NOMEM, which
   // KeySafe_Import has to allow for. The port 4294967296 is 2^32, one past the largest 32-bit
   // value.
   struct Case {
      std::string text;
      KeyLocatorError error;
   } cases[] = {
      {"", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:lock/null/<TAMRIC-EMPTYSTRING>", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/nothing/x", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/null/x", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/null/", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/role/id/owner", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/role//obfuscation", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/role/<TAMRIC-NULL>/obfuscation", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/role/i%2/obfuscation", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/role/i%zzd/obfuscation", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/phrase/id/<TAMRIC-NULL>", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/ldap/id/s/d/port/TRUE/e", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/ldap/id/s/d/-1/TRUE/e", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/ldap/id/s/d/4294967296/TRUE/e", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/ldap/id/s/d/1/yes/e", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/ldap/id/s/d/1/TRUE/<TAMRIC-NULL>", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/script/id/<TAMRIC-NULL>/data", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/list/(", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/list/(list/()", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/list/()x", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/list/null", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/pair/(null/<TAMRIC-EMPTYSTRING>)", KEYLOCATOR_ERROR_BAD_TEXT},
      {"tamric:key/pair/(null/<TAMRIC-EMPTYSTRING>,MD5,AAAA)", KEYLOCATOR_ERROR_CRYPTO},
      {"tamric:key/pair/(null/<TAMRIC-EMPTYSTRING>,HMAC-SHA-1,**)", KEYLOCATOR_ERROR_NOMEM},
      {"tamric:key/rawkey/type%3dkey", KEYLOCATOR_ERROR_CRYPTO},
      {deep, KEYLOCATOR_ERROR_BAD_TEXT},
   };
   for (const Case &c : cases) {
      KeyLocator *l = Parse(c.text, c.error);
      // Nothing may be handed out even when part of the tree had been read, as in "(list/()",
      // where the inner list is complete and the outer one is not.
      EXPECT_EQ(l, nullptr) << c.text;
   }
   // One level less deep is read.
   std::string fits = "tamric:key/";
   for (int i = 0; i < KEYLOCATOR_MAX_DEPTH; i++) {
      fits += "list/(";
   }
   fits += std::string(KEYLOCATOR_MAX_DEPTH, ')');
   KeyLocator *l = Parse(fits);
   ASSERT_NE(l, nullptr);
   // Nested empty lists hold nothing that needs escaping, so writing gives back the very text that
   // was read.
   EXPECT_EQ(TextOf(l), fits);
   KeyLocator_Destroy(l);
}

/*
 * Every wrapped key of a text is unwrapped while it is read, with the
 * rounds the text asks for; the reading as a whole spends at most the
 * round budget.  Texts of n keys wrapped with 10 rounds each, against a
 * budget of 50.
 */
TEST(KeyLocatorText, ReadingSpendsAtMostTheRoundBudget)
{
   CryptoTestHooks hooks;
   hooks.longs["crypto.pass2key.rounds"] = 10;
   CryptoKey *key = MakeKey("AES-128", Hex("0f0e0d0c0b0a09080706050403020100"));
   auto listOfKeys = [&](int n) {
      KeyLocator *list = NULL;
      EXPECT_EQ(KeyLocator_CreateList(&list), KEYLOCATOR_SUCCESS);
      for (int i = 0; i < n; i++) {
         KeyLocator *raw = NULL;
         // The googletest ASSERT macros return without a value and so cannot be used in a lambda
         // that returns a string. EXPECT is used here for that reason.
         EXPECT_EQ(KeyLocator_CreateRawKey(key, &raw), KEYLOCATOR_SUCCESS);
         KeyLocator_ListLinkLast(list, raw);
      }
      std::string text = TextOf(list);
      KeyLocator_Destroy(list);
      return text;
   };
   // Both texts are made before the limit is set, so only the readings below run under it.
   const std::string five = listOfKeys(5), six = listOfKeys(6);
   hooks.longs["crypto.pass2key.maxTotalRounds"] = 50;

   // Six keys ask for 60 rounds against 50 and are refused. Five ask for exactly 50 and are read,
   // so the limit itself is still allowed.
   EXPECT_EQ(Parse(six, KEYLOCATOR_ERROR_TOO_MUCH_WORK), nullptr);
   EXPECT_STREQ(KeyLocatorError_ToString(KEYLOCATOR_ERROR_TOO_MUCH_WORK),
                "Key derivation work past the limit of one call");
   // Each reading has a budget of its own: the next text is not charged for the last.
   for (const std::string &text : {five, five}) {
      KeyLocator *l = Parse(text);
      ASSERT_NE(l, nullptr);
      int keys = 0;
      for (KeyLocator *e = KeyLocator_ListFirst(l); e != NULL; e = KeyLocator_ListNext(l, e)) {
         // The comparison adds 1 for a raw key and 0 for anything else.
         keys += KeyLocator_GetType(e) == KEYLOCATOR_TYPE_RAWKEY;
      }
      EXPECT_EQ(keys, 5);
      KeyLocator_Destroy(l);
   }
   CryptoKey_Free(key);
}

} // namespace
