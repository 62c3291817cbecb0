/*
 * cryptoDictTest.cpp --
 *
 *    The crypto dictionary and its text form.
 */

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "cryptoDict.h"
#include "cryptoTestUtil.h"

// Checks the dictionary by building or importing one, then comparing its ordered entries, its
// exported text or its typed values with literals. Import and Export turn texts into dictionaries
// and back, and EntriesOf flattens a dictionary into this vector so that order is compared as well
// as content. The caller of Import owns the dictionary and frees it.
typedef std::vector<std::pair<std::string, std::string>> Entries;

// Besides collecting the entries, this checks the end of the walk: once Next returns false,
// HasNext is false too and name has been set to NULL.
static Entries
EntriesOf(const CryptoDict *dict)
{
   Entries out;
   CryptoDictIter *iter = CryptoDictIter_Create(dict);
   const char *name, *value;
   while (CryptoDictIter_Next(iter, &name, &value)) {
      out.emplace_back(name, value);
   }
   EXPECT_FALSE(CryptoDictIter_HasNext(iter));
   EXPECT_EQ(nullptr, name);
   CryptoDictIter_Free(iter);
   return out;
}

// Length starts at 99 so that an export which left it unset would fail the strlen comparison, even
// for an empty text. The exported block is the caller's to free.
static std::string
Export(const CryptoDict *dict, int flag)
{
   char *text = NULL;
   size_t length = 99;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Export(dict, flag, &text, &length));
   EXPECT_EQ(strlen(text), length);
   std::string out(text, length);
   free(text);
   return out;
}

static CryptoDict *
Import(const std::string &text)
{
   CryptoDict *dict = NULL;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Import(text.data(), text.size(), &dict));
   return dict;
}

TEST(CryptoDict, EscapingAndBothForms)
{
   CryptoDict *dict = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
   EXPECT_EQ("", Export(dict, 0));
   EXPECT_EQ("", Export(dict, 1));

   CryptoDict_Set(dict, "type", "key");
   // The separators and the escape sign itself are escaped: ":" becomes %3a, "=" becomes %3d and
   // "%" becomes %25.
   CryptoDict_Set(dict, "odd", "a:b=c%");
   // The newline and 0x7f are escaped, while the space, the tilde and the two bytes above 0x7f
   // pass through unchanged.
   CryptoDict_Set(dict, "line", "x\ny z\x7f\xc3\xa9~");
   CryptoDict_Set(dict, "n=m", "");
   EXPECT_FALSE(CryptoDict_HasError(dict));
   // Form 0 puts ":" between entries and none at the end; form 1 ends each entry, the last
   // included, with a newline. Names are escaped like values, so "n=m" is written n%3dm.
   const std::string sep = "type=key:odd=a%3ab%3dc%25:line=x%0ay z%7f%c3%a9~:n%3dm=";
   EXPECT_EQ(sep, Export(dict, 0));
   EXPECT_EQ("type=key\nodd=a%3ab%3dc%25\nline=x%0ay z%7f%c3%a9~\nn%3dm=\n", Export(dict, 1));

   /* Both forms read back to the same entries in the same order. */
   for (int flag = 0; flag <= 1; flag++) {
      CryptoDict *back = Import(Export(dict, flag));
      EXPECT_EQ(EntriesOf(dict), EntriesOf(back)) << flag;
      CryptoDict_Free(back);
   }

   /* Setting a name again replaces its value where it stands. */
   CryptoDict_Set(dict, "odd", "plain");
   EXPECT_EQ("type=key:odd=plain:line=x%0ay z%7f%c3%a9~:n%3dm=", Export(dict, 0));
   CryptoDict_Free(dict);
   CryptoDict_Free(NULL);
}

TEST(CryptoDict, ReadingTexts)
{
   struct Case {
      const char *text;
      Entries entries;
   } cases[] = {
      {"x=1:y=2", {{"x", "1"}, {"y", "2"}}},
      {"x=1\r\ny=2\n", {{"x", "1"}, {"y", "2"}}},
      {"x=1::y=2", {{"x", "1"}, {"y", "2"}}},
      {"::\n\r", {}},
      {"", {}},
      {"x=%4G", {{"x", "%4G"}}},
      {"x=%41", {{"x", "A"}}},
      {"x=%6a:y=%6A", {{"x", "j"}, {"y", "j"}}},
      {"x=%4", {{"x", "%4"}}},
      {"x=1:x=2", {{"x", "2"}}},
      {"x=1:y=2:x=3", {{"x", "3"}, {"y", "2"}}},
      {"flag", {{"flag", ""}}},
      {"x=", {{"x", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%3d=%3a", {{"=", ":"}}},
      /* An escape does not reach across the name's "=". */
      {"a%4=1", {{"a%4", "1"}}},
   };
   // The cases fix the lenient reading: empty entries are skipped, a malformed escape such as %4G
   // stays as written, only the first "=" splits an entry, and a repeated name keeps its first
   // place but takes its last value.
   for (const Case &c : cases) {
      CryptoDict *dict = Import(c.text);
      ASSERT_NE(nullptr, dict) << c.text;
      EXPECT_EQ(c.entries, EntriesOf(dict)) << c.text;
      CryptoDict_Free(dict);
   }
}

TEST(CryptoDict, TypedGetters)
{
   // The values sit at the edges of uint32_t: 4294967295 is the largest that fits and 4294967296
   // is one too many. The "=" that ends the base-64 text is written %3d and must be unescaped
   // before decoding.
   CryptoDict *dict = Import("hex=0x10:oct=010:dec=4294967295:big=4294967296:bad=12a:"
                             "neg=-1:empty=:space= 1:b64=YWxpY2U%3d:badb64=a*b");
   struct Case {
      const char *name;
      CryptoError err;
      uint32_t value;
   } numbers[] = {
      {"hex", CRYPTO_ERROR_SUCCESS, 16},
      {"oct", CRYPTO_ERROR_SUCCESS, 8},
      {"dec", CRYPTO_ERROR_SUCCESS, 4294967295u},
      {"empty", CRYPTO_ERROR_SUCCESS, 0},
      {"big", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"bad", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"neg", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"space", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"absent", CRYPTO_ERROR_NAME_NOT_FOUND, 0},
   };
   for (const Case &c : numbers) {
      // Starting from 77 shows that a failed read stores 0 instead of leaving the old value.
      uint32_t value = 77;
      EXPECT_EQ(c.err, CryptoDict_GetUint(dict, c.name, &value)) << c.name;
      EXPECT_EQ(c.value, value) << c.name;
   }

   uint8_t *bytes = NULL;
   size_t length = 0;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_GetBase64(dict, "b64", &bytes, &length));
   EXPECT_EQ("alice", std::string((char *)bytes, length));
   free(bytes);
   EXPECT_EQ(CRYPTO_ERROR_NAME_NOT_FOUND, CryptoDict_GetBase64(dict, "absent", &bytes, &length));
   EXPECT_EQ(nullptr, bytes);
   {
      CryptoTestHooks hooks;
      EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, CryptoDict_GetBase64(dict, "badb64", &bytes, &length));
      EXPECT_EQ(nullptr, bytes);
      EXPECT_EQ(0u, length);
      EXPECT_EQ("base-64 decoding failed\n", hooks.log);
   }
   // An empty value is a success of length 0, unlike the absent name above, which gives
   // NAME_NOT_FOUND.
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_GetBase64(dict, "empty", &bytes, &length));
   EXPECT_EQ(0u, length);
   free(bytes);

   /* Absent and empty read alike through Get. */
   EXPECT_STREQ("", CryptoDict_Get(dict, "absent"));
   EXPECT_STREQ("", CryptoDict_Get(dict, "empty"));
   EXPECT_STREQ("0x10", CryptoDict_Get(dict, "hex"));

   CryptoDict_SetUint(dict, "n", 4294967295ul);
   const uint8_t raw[] = {0xfb, 0xff, 0x00};
   // The bits of fb ff 00 split into the six-bit values 62, 63, 60 and 0, which base-64 writes as
   // "+/8A", with no padding for three bytes.
   CryptoDict_SetBase64(dict, "raw", raw, sizeof raw);
   EXPECT_STREQ("4294967295", CryptoDict_Get(dict, "n"));
   EXPECT_STREQ("+/8A", CryptoDict_Get(dict, "raw"));
   CryptoDict_Free(dict);
}
