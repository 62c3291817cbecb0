/*
 * cryptoFileTest.cpp --
 *
 *    Key files written and read back in a temporary directory.
 */

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cryptoFile.h"
#include "cryptoTestUtil.h"
#include "file.h"

namespace {

// Exports keys to real files and imports them again, checking file mode, text, error codes and log
// lines. The fixture gives each test its own temporary directory and an AES-256 key, and removes
// both at the end. Slurp and Spit read and write files directly, so the tests can inspect what an
// export left behind and plant files that an import must refuse.
std::string
Slurp(const std::string &path)
{
   // A file that cannot be opened reads as an empty string, so callers check for that before using
   // the text.
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void
Spit(const std::string &path, const std::string &text, mode_t mode = 0644)
{
   // The temporary stream is closed at the end of this statement, so the text is on file before
   // the mode changes. The chmod is needed because the umask narrows the mode of a new file and
   // truncating an old one keeps its mode.
   std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
   chmod(path.c_str(), mode);
}

class CryptoFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the final name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/cryptoFileTestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      mDir = tmpl;
      mKey = MakeKey("AES-256", Hex("000102030405060708090a0b0c0d0e0f"
                                    "101112131415161718191a1b1c1d1e1f"));
      ASSERT_NE(mKey, nullptr);
   }
   void TearDown() override
   {
      CryptoKey_Free(mKey);
      File_DeleteDirectoryTree(mDir.c_str());
   }
   std::string Path(const char *name) const { return mDir + "/" + name; }

   Bytes KeyBytes(const CryptoKey *key) const
   {
      const uint8_t *bytes;
      size_t length;
      CryptoKey_GetKeyBytes(key, &bytes, &length);
      return Bytes(bytes, bytes + length);
   }

   // As a member it is installed before SetUp and removed after TearDown, so log lines are
   // captured for the whole test.
   CryptoTestHooks mHooks;
   std::string mDir;
   CryptoKey *mKey = NULL;
};

TEST_F(CryptoFileTest, ExportedKeyReadsBack)
{
   // The cast gives both list elements one type, which the loop needs to deduce it. Both rounds
   // use the same path, and Spit puts the looser mode back before the second.
   for (const char *password : {(const char *)NULL, "alice-secret"}) {
      std::string path = Path("alice.key");
      // An older file with a looser mode is replaced by a private one.
      Spit(path, "old", 0644);
      ASSERT_EQ(CryptoFile_ExportKey(mKey, password, path.c_str()), CRYPTO_ERROR_SUCCESS);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);

      std::string text = Slurp(path);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      // The first line feed is also the last byte, so the key text is a single line.
      EXPECT_EQ(text.find('\n'), text.size() - 1);
      if (password == NULL) {
         EXPECT_EQ(text, "type=key:cipher=AES-256:key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3d\n");
      }

      CryptoKey *back = NULL;
      ASSERT_EQ(CryptoFile_ImportKey(path.c_str(), password, &back), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(KeyBytes(back), KeyBytes(mKey));
      EXPECT_STREQ(CryptoCipher_ToString(CryptoKey_GetCipher(back)), "AES-256");
      CryptoKey_Free(back);
   }
}

TEST_F(CryptoFileTest, ImportRefusals)
{
   std::string wrapped = Path("wrapped.key");
   ASSERT_EQ(CryptoFile_ExportKey(mKey, "alice-secret", wrapped.c_str()), CRYPTO_ERROR_SUCCESS);
   Spit(Path("garbage.key"), "type=key:cipher=AES-256:key=%%%\n");
   Spit(Path("empty.key"), "");
   Spit(Path("huge.key"), std::string(64 * 1024 + 1, 'a'));

   // `logged` is a part of the expected log text, or NULL where the log is not checked. The
   // directory case gets past open and the size check and fails only on read, hence its ": read:
   // ".
   struct Case {
      const char *name;
      std::string path;
      const char *password;
      CryptoError expected;
      const char *logged;
   } cases[] = {
      {"missing file", Path("missing.key"), NULL, CRYPTO_ERROR_IOERROR, "missing.key: open: "},
      {"a directory", mDir, NULL, CRYPTO_ERROR_IOERROR, ": read: "},
      {"too large", Path("huge.key"), NULL, CRYPTO_ERROR_IOERROR, "huge.key: stat: "},
      // The import tries every cipher's reader, which folds these into 1.
      {"wrapped, no password", wrapped, NULL, CRYPTO_ERROR_OPERATION_FAILED, NULL},
      {"wrong password", wrapped, "bob", CRYPTO_ERROR_OPERATION_FAILED, NULL},
      {"not a key", Path("garbage.key"), NULL, CRYPTO_ERROR_OPERATION_FAILED, NULL},
      {"empty", Path("empty.key"), NULL, CRYPTO_ERROR_OPERATION_FAILED, NULL},
   };
   for (const Case &c : cases) {
      mHooks.log.clear();
      // Starts non-NULL to show that a refused import clears it. It is a local copy, so mKey still
      // reaches TearDown.
      CryptoKey *key = mKey;
      EXPECT_EQ(CryptoFile_ImportKey(c.path.c_str(), c.password, &key), c.expected) << c.name;
      EXPECT_EQ(key, nullptr) << c.name;
      if (c.logged != NULL) {
         EXPECT_TRUE(mHooks.Logged(c.logged)) << c.name << ": " << mHooks.log;
      }
   }
}

TEST_F(CryptoFileTest, ExportFailureIsAnIOError)
{
   // The parent directories do not exist, so the export fails at its open step and must leave no
   // file.
   std::string path = Path("no/such/dir/alice.key");
   EXPECT_EQ(CryptoFile_ExportKey(mKey, NULL, path.c_str()), CRYPTO_ERROR_IOERROR);
   EXPECT_TRUE(mHooks.Logged((path + ": open: ").c_str())) << mHooks.log;
   EXPECT_FALSE(File_Exists(path.c_str()));
}

} // namespace
