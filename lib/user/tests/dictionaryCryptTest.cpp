/*
 * Encrypted dictionaries through the public calls, against real files: what
 * the file shows, reopening with a password or a key locator state, a wrong
 * password that loses nothing, and a new key ring.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "dictTestUtil.h"
#include "dictionary.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "msg.h"

using namespace dicttest;

namespace {

// Encrypts this small configuration, writes it out and reopens it by password ring or key locator
// state. WriteEncrypted leaves an encrypted file at path and an empty dict, so each test starts
// from the file alone. ExpectPlainValues then checks that unlocking brought the values back and
// removed the two encryption entries. The position of the comments matters: the two leading lines
// stay readable in the encrypted file, while the remark between entries is protected with them.
const char kPlain[] = "# Tamric machine\n"
                      "# keep this line\n"
                      "displayName = \"alice's machine\"\n"
                      "# a remark among the entries\n"
                      "disk0.fileName = \"alice.rkdk\"\n"
                      "memsize = \"512\"\n";

// The caller destroys the ring; a dictionary that was loaded or rekeyed with it can still be
// written afterwards.
KeySafeUserRing *
PasswordRing(const char *password)
{
   KeySafeUserRing *ring = NULL;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
   EXPECT_EQ(KeySafeUserRing_AddPassword(ring, password), KEYSAFE_ERROR_SUCCESS);
   return ring;
}

// Reduces a file to one string per line: a comment line whole, an entry as its name alone, so
// disk0.fileName = "alice.rkdk" gives disk0.fileName. Every line, the last included, must end in a
// newline, because pos moves on from the newline found.
std::vector<std::string>
Names(const std::string &text)
{
   std::vector<std::string> names;
   size_t pos = 0;
   while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      names.push_back(line[0] == '#' ? line : line.substr(0, line.find(" = ")));
      pos = end + 1;
   }
   return names;
}

class DictionaryCryptTest : public TempDirTest {
protected:
   void SetUp() override
   {
      // The base class creates the directory that Path needs.
      TempDirTest::SetUp();
      dict = Dictionary_Create();
      path = Path("alice.ruk");
   }
   void TearDown() override
   {
      Dictionary_Free(dict);
      TempDirTest::TearDown();
   }

   /* Writes kPlain encrypted for `password`, with .encoding kept readable. */
   void WriteEncrypted(const char *password)
   {
      WriteFile(path, kPlain);
      ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
      KeySafeUserRing *ring = PasswordRing(password);
      ASSERT_TRUE(Dictionary_Rekey(dict, ring));
      KeySafeUserRing_Destroy(ring);
      const char *encoding = "UTF-8";
      // This flag keeps the entry out of the protected part, which is why .encoding shows up by
      // name in the file.
      Dictionary_Set(dict, &encoding, DICT_STRING | DICT_CLEAR_WHEN_ENCRYPTED, ".encoding");
      ASSERT_TRUE(Dictionary_Write(dict, path.c_str())) << Msg_GetMessages();
      // A fresh dictionary holds no key or value from the writing, so later checks depend on what
      // the file gives.
      Dictionary_Free(dict);
      dict = Dictionary_Create();
   }

   void ExpectPlainValues()
   {
      EXPECT_STREQ(Dict_GetAny(dict, "", "displayName"),
                   "alice's machine");
      EXPECT_STREQ(Dict_GetAny(dict, "", "disk0.fileName"), "alice.rkdk");
      EXPECT_EQ(Dict_GetLong(dict, 0, "memsize"), 512);
      EXPECT_FALSE(Dictionary_IsDefined(dict, "encryption.keySafe"));
      EXPECT_FALSE(Dictionary_IsDefined(dict, "encryption.data"));
   }

   Dictionary *dict = nullptr;
   std::string path;
};

TEST_F(DictionaryCryptTest, FileShowsOnlyTheClearPartAndReopensWithThePassword)
{
   WriteEncrypted("alice-pw");
   std::string file = ReadFile(path);
   // The list is complete and in file order: displayName, disk0.fileName and memsize must not
   // appear even by name.
   EXPECT_EQ(Names(file), (std::vector<std::string>{"# Tamric machine", "# keep this line",
                                                    ".encoding", "encryption.keySafe",
                                                    "encryption.data"}));
   EXPECT_EQ(file.find("alice.rkdk"), std::string::npos);
   EXPECT_EQ(file.find("512"), std::string::npos);
   EXPECT_NE(file.find("encryption.keySafe = \"tamric:key/list/(pair/(phrase/"),
             std::string::npos);

   KeySafeUserRing *ring = PasswordRing("alice-pw");
   ASSERT_TRUE(Dictionary_LoadAndUnlock(dict, path.c_str(), ring, NULL, 18));
   KeySafeUserRing_Destroy(ring);
   ExpectPlainValues();
   EXPECT_TRUE(Dictionary_IsEncrypted(dict));
   EXPECT_NE(Dictionary_GetKeySafe(dict), nullptr);

   // Written again unchanged, the protected part keeps its remark and order.
   std::string again = Path("again.ruk");
   ASSERT_TRUE(Dictionary_Write(dict, again.c_str()));
   Dictionary *reread = Dictionary_Create();
   ring = PasswordRing("alice-pw");
   ASSERT_TRUE(Dictionary_LoadAndUnlock(reread, again.c_str(), ring, NULL, 0));
   KeySafeUserRing_Destroy(ring);
   std::string plainOut = Path("plain.ruk");
   // A NULL ring takes the encryption off, so the next write shows the protected lines as plain
   // text.
   ASSERT_TRUE(Dictionary_Rekey(reread, NULL));
   ASSERT_TRUE(Dictionary_Write(reread, plainOut.c_str()));
   Dictionary_Free(reread);
   std::string plain = ReadFile(plainOut);
   EXPECT_NE(plain.find("# a remark among the entries\ndisk0.fileName"), std::string::npos)
      << plain;
   // The first comment and its newline take 17 characters, so the second comment has to start at
   // offset 17.
   EXPECT_EQ(plain.find("# keep this line"), 0u + strlen("# Tamric machine\n")) << plain;
}

TEST_F(DictionaryCryptTest, WrongPasswordStaysLockedAndLosesNothing)
{
   WriteEncrypted("alice-pw");
   std::string before = ReadFile(path);

   KeySafeUserRing *wrong = PasswordRing("not-alice");
   EXPECT_FALSE(Dictionary_LoadAndUnlock(dict, path.c_str(), wrong, NULL, 0));
   KeySafeUserRing_Destroy(wrong);
   EXPECT_TRUE(Dictionary_IsEncrypted(dict));
   EXPECT_EQ(Dictionary_GetKeySafe(dict), nullptr);
   EXPECT_TRUE(Dictionary_IsDefined(dict, "encryption.keySafe"));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "encryption.data"));
   // The locked entries are written as they were read, so saving without the key must give the
   // same bytes.
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   EXPECT_EQ(ReadFile(path), before);

   // The right password still opens what was written back.
   Dictionary_Free(dict);
   dict = Dictionary_Create();
   KeySafeUserRing *ring = PasswordRing("alice-pw");
   EXPECT_TRUE(Dictionary_LoadAndUnlock(dict, path.c_str(), ring, NULL, 0));
   KeySafeUserRing_Destroy(ring);
   ExpectPlainValues();
}

TEST_F(DictionaryCryptTest, DamagedDataStaysLocked)
{
   WriteEncrypted("alice-pw");
   std::string file = ReadFile(path);
   size_t data = file.find("encryption.data = \"") + strlen("encryption.data = \"");
   std::string flipped = file;
   // The swapped letter is still valid Base64, so decoding works and the changed content itself
   // must be refused; the asterisk below is outside the Base64 alphabet and cannot be decoded.
   flipped[data + 10] = flipped[data + 10] == 'A' ? 'B' : 'A';
   std::string notBase64 = file;
   notBase64[data + 10] = '*';
   for (const std::string &text : {flipped, notBase64}) {
      WriteFile(path, text);
      KeySafeUserRing *ring = PasswordRing("alice-pw");
      EXPECT_FALSE(Dictionary_LoadAndUnlock(dict, path.c_str(), ring, NULL, 0));
      KeySafeUserRing_Destroy(ring);
      EXPECT_EQ(Dictionary_GetKeySafe(dict), nullptr);
      EXPECT_TRUE(Dictionary_IsDefined(dict, "encryption.data"));
   }
}

TEST_F(DictionaryCryptTest, RekeyThenReopen)
{
   WriteEncrypted("alice-pw");
   KeySafeUserRing *oldRing = PasswordRing("alice-pw");
   ASSERT_TRUE(Dictionary_LoadAndUnlock(dict, path.c_str(), oldRing, NULL, 0));
   KeySafeUserRing *newRing = PasswordRing("alice-new");
   ASSERT_TRUE(Dictionary_Rekey(dict, newRing));
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));

   Dictionary_Free(dict);
   dict = Dictionary_Create();
   // The failed unlock still leaves the new file loaded and locked, so Dictionary_Unlock can try
   // the new ring without reading it again.
   EXPECT_FALSE(Dictionary_LoadAndUnlock(dict, path.c_str(), oldRing, NULL, 0));
   EXPECT_TRUE(Dictionary_Unlock(dict, newRing, NULL, 0));
   ExpectPlainValues();
   KeySafeUserRing_Destroy(oldRing);
   KeySafeUserRing_Destroy(newRing);
}

struct Asker {
   const char *password;
   int asked = 0;
};

// Answers only a phrase request, and counts each call before deciding. The password goes out as a
// malloc buffer without a terminating NUL, its size given by length; returning false declines and
// leaves bytes and length unset.
bool
AskPassword(KeyLocatorState *, void *clientData, const KeyLocatorIndirect *indirect,
            uint8_t **bytes, size_t *length)
{
   Asker *asker = static_cast<Asker *>(clientData);
   asker->asked++;
   if (indirect->type != KEYLOCATOR_TYPE_PHRASE || asker->password == NULL) {
      return false;
   }
   *length = strlen(asker->password);
   *bytes = static_cast<uint8_t *>(malloc(*length));
   memcpy(*bytes, asker->password, *length);
   return true;
}

TEST_F(DictionaryCryptTest, UnlocksThroughAKeyLocatorStateAskingOnce)
{
   WriteEncrypted("alice-pw");
   Asker asker{"alice-pw"};
   KeyLocatorState *state = NULL;
   ASSERT_TRUE(KeyLocator_CreateState(AskPassword, &asker, &state));
   // The cache keeps the first answer for this state, which is what holds asker.asked at 1 through
   // the second load.
   KeyLocator_EnableCache(state);

   ASSERT_TRUE(Dictionary_LoadAndUnlock(dict, path.c_str(), NULL, state, 0));
   ExpectPlainValues();
   EXPECT_EQ(asker.asked, 1);
   // A second layer sealed for the same user opens from the cache.
   Dictionary *second = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(second, path.c_str(), NULL, state, 0));
   Dictionary_Free(second);
   EXPECT_EQ(asker.asked, 1);

   // A state that cannot supply the password leaves the file locked.
   Asker none{NULL};
   KeyLocatorState *declining = NULL;
   ASSERT_TRUE(KeyLocator_CreateState(AskPassword, &none, &declining));
   Dictionary *third = Dictionary_Create();
   EXPECT_FALSE(Dictionary_LoadAndUnlock(third, path.c_str(), NULL, declining, 0));
   EXPECT_TRUE(Dictionary_IsEncrypted(third));
   EXPECT_EQ(none.asked, 1);
   Dictionary_Free(third);
   KeyLocator_DestroyState(declining);
   KeyLocator_DestroyState(state);
}

} // namespace
