/*
 * encFileTest.cpp --
 *
 *    Encrypted data files on real files in a temporary directory.  The
 *    on-disk format is checked from outside the module: the header bytes
 *    against bytes written by hand, and the blocks decrypted and
 *    authenticated with libcrypto directly.
 */

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptoTestUtil.h"
#include "encFile.h"
#include "file.h"
#include "fileInt.h"

namespace {

// Drives the encrypted-file calls end to end and judges them largely by the raw bytes they leave
// on disk. The free helpers load and store whole files, build repeatable content and open single
// blocks with libcrypto, so a mistake shared by the module's reader and writer cannot hide. The
// fixture supplies a fresh directory and two unrelated AES-128 keys, and wraps the open, fill,
// close and read-back sequences. Write failures are injected below the module by swapping the file
// layer's system calls for the length of a scope.
const uint64_t kBlock = 4096;
// A block holds the data, a 16-byte IV and a 16-byte MAC, with no extra bytes: 4064 + 16 + 16 =
// 4096. The data part is exactly 254 AES blocks, so it needs no padding.
const uint64_t kData = 4064;

// A path that cannot be opened gives empty bytes, just as an empty file does.
Bytes
Slurp(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so a short image leaves no tail of a longer one. The stream closes on return,
// which flushes the bytes before the module opens the path.
void
Spit(const std::string &path, const Bytes &bytes)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// The product alone would repeat every 256 bytes; the i / 251 term shifts it, so swapped or
// repeated blocks show up. With seed 1, byte 0 is 1, while byte 4064, the first of the second
// content block, is 28448 + 1 + 16 = 28465, or 49 modulo 256.
Bytes
Pattern(size_t length, uint8_t seed = 1)
{
   Bytes out(length);
   for (size_t i = 0; i < length; i++) {
      out[i] = (uint8_t)(i * 7 + seed + i / 251);
   }
   return out;
}

// Goes from the highest byte down, so the result doesn't depend on the host's byte order: 88 13
// and six zero bytes give 0x1388, which is 5000.
uint64_t
LE64At(const Bytes &bytes, size_t at)
{
   uint64_t v = 0;
   for (int i = 7; i >= 0; i--) {
      v = v << 8 | bytes[at + i];
   }
   return v;
}

/* Block n of a file image, authenticated and decrypted by libcrypto alone. */
struct OpenedBlock {
   // Kept apart from the content because decryption goes ahead even when the MAC doesn't match; a
   // test has to check this flag itself.
   bool macOk = false;
   Bytes iv;
   Bytes plain;
};

// The image must contain block n whole, that is (n + 1) * kBlock bytes, since the block's address
// is computed without a length check.
OpenedBlock
OpenBlock(const Bytes &image, const Bytes &key, uint64_t n)
{
   OpenedBlock out;
   const uint8_t *block = image.data() + n * kBlock;
   // The MAC covers the block number as 8 little-endian bytes, then the data as stored on disk,
   // then the IV. The number isn't stored in the block, so it has to be rebuilt from n.
   Bytes message(8);
   for (int i = 0; i < 8; i++) {
      message[i] = (uint8_t)(n >> (8 * i));
   }
   message.insert(message.end(), block, block + kData + 16);
   uint8_t digest[EVP_MAX_MD_SIZE];
   unsigned digestLength = 0;
   HMAC(EVP_sha1(), key.data(), (int)key.size(), message.data(), message.size(), digest,
        &digestLength);
   // HMAC-SHA1 gives 20 bytes, of which the block stores the first 16.
   out.macOk = digestLength == 20 && memcmp(digest, block + kData + 16, 16) == 0;
   out.iv.assign(block + kData, block + kData + 16);
   // The header block is authenticated but not encrypted, so its data is taken as it stands.
   if (n == 0) {
      out.plain.assign(block, block + kData);
      return out;
   }
   out.plain.resize(kData);
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   int len1 = 0, len2 = 0;
   EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), NULL, key.data(), out.iv.data());
   // With padding on, libcrypto would treat the last bytes of content as padding and reject or
   // shorten the block.
   EVP_CIPHER_CTX_set_padding(ctx, 0);
   EVP_DecryptUpdate(ctx, out.plain.data(), &len1, block, (int)kData);
   EVP_DecryptFinal_ex(ctx, out.plain.data() + len1, &len2);
   EVP_CIPHER_CTX_free(ctx);
   EXPECT_EQ(len1 + len2, (int)kData);
   return out;
}

/* The file layer's write fails with ENOSPC once `allowed` writes went through. */
struct FailingWrites {
   // The count and the table are static because the replacement is a plain function with no
   // instance to consult; two of these objects alive at once would share one count.
   explicit FailingWrites(int allowed)
   {
      sAllowed = allowed;
      sCalls = {read, Write, readv, writev, pread, pwrite, preadv};
      FileIOSetSysCallsForTest(&sCalls);
   }
   // Puts the real calls back even when an assertion leaves the scope early, so later tests aren't
   // affected.
   ~FailingWrites() { FileIOSetSysCallsForTest(NULL); }
   static ssize_t Write(int fd, const void *buf, size_t count)
   {
      // With 2 allowed, the first two calls see 2 and 1 and pass; the third sees 0 and fails, as
      // do the ones after it.
      if (sAllowed-- <= 0) {
         errno = ENOSPC;
         return -1;
      }
      return write(fd, buf, count);
   }
   static inline int sAllowed = 0;
   static inline FileIOSysCalls sCalls;
};

// The log hooks live as long as the fixture, so a test can ask whether a failure was reported as
// well as returned.
class EncFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/encFileTestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      mDir = tmpl;
      mKeyBytes = Hex("00112233445566778899aabbccddeeff");
      mKey = MakeKey("AES-128", mKeyBytes);
      mOtherKey = MakeKey("AES-128", Hex("f0e1d2c3b4a5968778695a4b3c2d1e0f"));
      ASSERT_NE(mKey, nullptr);
      ASSERT_NE(mOtherKey, nullptr);
   }
   void TearDown() override
   {
      CryptoKey_Free(mKey);
      CryptoKey_Free(mOtherKey);
      // Removes the directory with whatever a test left there, including a subdirectory.
      File_DeleteDirectoryTree(mDir.c_str());
   }
   std::string Path(const char *name) const { return mDir + "/" + name; }

   // Sorted because readdir gives no fixed order, which lets tests compare the listing directly
   // and spot a leftover temporary. Names that begin with a dot are skipped, "." and ".." among
   // them.
   std::vector<std::string> Names() const
   {
      std::vector<std::string> names;
      DIR *d = opendir(mDir.c_str());
      while (struct dirent *e = readdir(d)) {
         if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
         }
      }
      closedir(d);
      std::sort(names.begin(), names.end());
      return names;
   }

   /* An open for writing that must succeed; NULL (and a failure) otherwise. */
   EncFile *OpenForWriting(const std::string &path, CryptoKey *key,
                           FileIOOpenAction action = FILEIO_OPEN)
   {
      // Uses EXPECT because a fatal assertion is only possible in a function returning void;
      // callers assert on the returned pointer instead.
      EncFile *f = NULL;
      EXPECT_EQ(EncFile_Open(&f, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, action, key),
                ENCFILE_SUCCESS)
         << path;
      return f;
   }

   /* A new encrypted file holding `content`, closed again. */
   void MakeFile(const std::string &path, const Bytes &content, CryptoKey *key)
   {
      // A fatal assertion here ends only this helper, not the calling test, which then carries on
      // with an incomplete file.
      EncFile *f = OpenForWriting(path, key, FILEIO_OPEN_CREATE_EMPTY);
      ASSERT_NE(f, nullptr);
      size_t done = 0;
      ASSERT_EQ(EncFile_Write(f, content.data(), content.size(), &done), ENCFILE_SUCCESS);
      ASSERT_EQ(done, content.size());
      ASSERT_EQ(EncFile_Close(f), 0);
   }

   /* The whole content read back through the module (its result in *err). */
   Bytes ReadAll(const std::string &path, CryptoKey *key, EncFileError *err)
   {
      EncFile *f = NULL;
      *err = EncFile_Open(&f, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, key);
      // Empty bytes may also mean an empty file, so callers look at *err to tell the two apart.
      if (*err != ENCFILE_SUCCESS) {
         return Bytes();
      }
      Bytes out(EncFile_GetSize(f));
      size_t done = 0;
      *err = EncFile_Read(f, out.data(), out.size(), &done);
      // A read that fails part way returns just the bytes it delivered, not the zeros the buffer
      // was created with.
      out.resize(done);
      EXPECT_EQ(EncFile_Close(f), 0);
      return out;
   }

   CryptoTestHooks mHooks;
   std::string mDir;
   Bytes mKeyBytes;
   CryptoKey *mKey = NULL;
   CryptoKey *mOtherKey = NULL;
};

TEST_F(EncFileTest, NewFileIsOneHeaderBlock)
{
   std::string path = Path("state.dat");
   EncFile *f = OpenForWriting(path, mKey, FILEIO_OPEN_CREATE);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(EncFile_GetSize(f), 0u);
   // The header block is on disk before the first write or close.
   Bytes image = Slurp(path);
   ASSERT_EQ(image.size(), kBlock);
   // The eight fields in order, little-endian: the magic, version 1, data size 0x0fe0 = 4064, IV
   // size 16, MAC size 16, extra size 0 and an 8-byte length of 0.
   EXPECT_EQ(ToHex(image.data(), 32),
             "9edd4389" "01000000" "e00f0000" "10000000" "10000000" "00000000"
             "0000000000000000");
   // From the end of the 32 header bytes to the start of the MAC there are 4032 bytes of unused
   // data area and 16 of IV, all zero in the header block.
   EXPECT_EQ(Bytes(image.begin() + 32, image.begin() + kData + 16), Bytes(kData - 32 + 16, 0));
   EXPECT_TRUE(OpenBlock(image, mKeyBytes, 0).macOk);
   ASSERT_EQ(EncFile_Close(f), 0);
   // Closing with nothing written must leave the image byte for byte the same.
   EXPECT_EQ(Slurp(path), image);
   EXPECT_EQ(EncFile_IsEncrypted(path.c_str()), ENCFILE_SUCCESS);
}

TEST_F(EncFileTest, BlocksDecryptWithLibcryptoAlone)
{
   std::string path = Path("state.dat");
   Bytes content = Pattern(5000);
   MakeFile(path, content, mKey);

   Bytes image = Slurp(path);
   // 5000 bytes are 4064 in block 1 and 936 in block 2; with the header that makes three blocks.
   ASSERT_EQ(image.size(), 3 * kBlock);
   OpenedBlock header = OpenBlock(image, mKeyBytes, 0);
   EXPECT_TRUE(header.macOk);
   // The length field starts at byte 24, after six 4-byte fields.
   EXPECT_EQ(LE64At(header.plain, 24), 5000u);
   OpenedBlock b1 = OpenBlock(image, mKeyBytes, 1);
   OpenedBlock b2 = OpenBlock(image, mKeyBytes, 2);
   EXPECT_TRUE(b1.macOk);
   EXPECT_TRUE(b2.macOk);
   EXPECT_EQ(b1.plain, Bytes(content.begin(), content.begin() + kData));
   Bytes tail(content.begin() + kData, content.end());
   // The last block is stored whole, its 936 content bytes followed by zeros.
   tail.resize(kData, 0);
   EXPECT_EQ(b2.plain, tail);
   EXPECT_NE(b1.iv, b2.iv);
   // A block's MAC is bound to its number: block 1 moved to place 2 fails.
   Bytes moved = image;
   std::copy(image.begin() + kBlock, image.begin() + 2 * kBlock, moved.begin() + 2 * kBlock);
   EXPECT_FALSE(OpenBlock(moved, mKeyBytes, 2).macOk);

   EncFile *f = NULL;
   ASSERT_EQ(EncFile_Open(&f, path.c_str(), 0, FILEIO_OPEN, mKey), ENCFILE_SUCCESS);
   Bytes back(6000);
   size_t done = 0;
   // Asking for more than remains returns the end-of-file result, yet still delivers and counts
   // the 5000 bytes that exist.
   EXPECT_EQ(EncFile_Read(f, back.data(), back.size(), &done), ENCFILE_EOF);
   EXPECT_EQ(done, 5000u);
   back.resize(done);
   EXPECT_EQ(back, content);
   EXPECT_EQ(EncFile_Close(f), 0);
}

TEST_F(EncFileTest, ReadsAFileMadeWithoutTheModule)
{
   // Made by a script from the format with the openssl command line.
   std::string path = Path("seed.dat");
   // Works on a copy, so the seed file itself is never opened through the module.
   Spit(path, Slurp(ENCFILE_SEED_DIR "/twoBlocks"));
   std::string line = "alice: suspended state of host1 machine\n";
   EncFileError err;
   Bytes content = ReadAll(path, mKey, &err);
   EXPECT_EQ(err, ENCFILE_SUCCESS);
   // The sentence with its newline is 40 bytes, so the whole content is 120.
   EXPECT_EQ(std::string(content.begin(), content.end()), line + line + line);
}

TEST_F(EncFileTest, RewritingABlockDrawsAFreshIV)
{
   std::string path = Path("nvmem.dat");
   Bytes content = Pattern(kData);
   MakeFile(path, content, mKey);
   Bytes before = Slurp(path);

   EncFile *f = OpenForWriting(path, mKey);
   ASSERT_NE(f, nullptr);
   // Writes exactly the bytes already there. Under CBC with the same key and IV the ciphertext
   // would come out identical, so a difference on disk can only come from a new IV.
   ASSERT_EQ(EncFile_Write(f, content.data(), content.size(), NULL), ENCFILE_SUCCESS);
   ASSERT_EQ(EncFile_Close(f), 0);
   Bytes after = Slurp(path);

   OpenedBlock b1 = OpenBlock(before, mKeyBytes, 1), a1 = OpenBlock(after, mKeyBytes, 1);
   EXPECT_TRUE(a1.macOk);
   EXPECT_EQ(a1.plain, b1.plain);
   EXPECT_NE(a1.iv, b1.iv);
   EXPECT_NE(Bytes(after.begin() + kBlock, after.begin() + kBlock + kData),
             Bytes(before.begin() + kBlock, before.begin() + kBlock + kData));
}

TEST_F(EncFileTest, WritingFarPastTheEndFillsTheGapWithZeroBlocks)
{
   std::string path = Path("state.dat");
   EncFile *f = OpenForWriting(path, mKey, FILEIO_OPEN_CREATE);
   ASSERT_NE(f, nullptr);
   // Seeking past the end is allowed and changes nothing on disk; the gap comes into being with
   // the write.
   EXPECT_EQ(EncFile_Seek(f, 100000, FILEIO_SEEK_BEGIN), 100000u);
   uint8_t one = 0x5a;
   ASSERT_EQ(EncFile_Write(f, &one, 1, NULL), ENCFILE_SUCCESS);
   EXPECT_EQ(EncFile_GetSize(f), 100001u);
   ASSERT_EQ(EncFile_Close(f), 0);

   Bytes image = Slurp(path);
   // 24 blocks hold 97536 bytes, so byte 100000 falls in content block 25, which makes 26 blocks
   // with the header.
   ASSERT_EQ(image.size(), 26 * kBlock);
   // The gap blocks must be real encrypted blocks with valid MACs, because a hole of raw zeros in
   // the file would fail authentication when read.
   for (uint64_t n = 1; n <= 24; n++) {
      OpenedBlock b = OpenBlock(image, mKeyBytes, n);
      EXPECT_TRUE(b.macOk) << "block " << n;
      EXPECT_EQ(b.plain, Bytes(kData, 0)) << "block " << n;
   }
   OpenedBlock last = OpenBlock(image, mKeyBytes, 25);
   Bytes expected(kData, 0);
   // 100000 - 97536 = 2464, the byte's offset inside the last block.
   expected[100000 - 24 * kData] = 0x5a;
   EXPECT_EQ(last.plain, expected);

   EncFileError err;
   Bytes back = ReadAll(path, mKey, &err);
   EXPECT_EQ(err, ENCFILE_SUCCESS);
   ASSERT_EQ(back.size(), 100001u);
   EXPECT_EQ(back[100000], 0x5a);
   EXPECT_EQ(std::count(back.begin(), back.end(), 0), 100000);
}

TEST_F(EncFileTest, OpenRefusesWhatItCannotRead)
{
   Bytes content = Pattern(5000);
   std::string enc = Path("enc.dat");
   MakeFile(enc, content, mKey);
   Bytes good = Slurp(enc);
   std::string plain = Path("plain.dat");
   Spit(plain, Pattern(64));

   // Damaged copies of the good file, by the field they spoil.
   auto withHeader = [&](size_t at, Bytes bytes) {
      // Only the header bytes change and the stored MAC stays, so these images also show which
      // check comes first: one caught before the MAC gives its own result, the others give a MAC
      // mismatch.
      Bytes image = good;
      std::copy(bytes.begin(), bytes.end(), image.begin() + at);
      return image;
   };
   // The numeric cases sit just past a limit or rule: data size 0x0fe1 is 4065, one more than 254
   // AES blocks; extra size 0x1001 is 4097; length 0x1fc1 is 8129, one more than two blocks of
   // 4064 can hold. A length of 1 is plausible in itself, so only the MAC can reject it.
   struct Case {
      const char *name;
      Bytes image;      // empty: the path as it is
      const std::string *path;
      CryptoKey *key;
      EncFileError expected;
   } cases[] = {
      {"another key", {}, &enc, mOtherKey, ENCFILE_BAD_MAC},
      {"no key", {}, &enc, NULL, ENCFILE_NEED_KEY},
      {"plain file with a key", {}, &plain, mKey, ENCFILE_BAD_MAGIC},
      {"version 2", withHeader(4, Hex("02000000")), &enc, mKey, ENCFILE_BAD_VERSION},
      {"IV size 8", withHeader(12, Hex("08000000")), &enc, mKey, ENCFILE_BAD_MAC},
      {"data size not whole cipher blocks", withHeader(8, Hex("e10f0000")), &enc, mKey,
       ENCFILE_BAD_MAC},
      {"data size too large", withHeader(8, Hex("10000400")), &enc, mKey, ENCFILE_CORRUPT},
      {"extra size too large", withHeader(20, Hex("01100000")), &enc, mKey, ENCFILE_CORRUPT},
      {"length past the blocks", withHeader(24, Hex("c11f000000000000")), &enc, mKey,
       ENCFILE_CORRUPT},
      {"less than one block", Bytes(good.begin(), good.begin() + 4000), &enc, mKey,
       ENCFILE_CORRUPT},
      {"header altered under its MAC", withHeader(24, Hex("0100000000000000")), &enc, mKey,
       ENCFILE_BAD_MAC},
   };
   for (const Case &c : cases) {
      if (!c.image.empty()) {
         Spit(enc, c.image);
      }
      // Starts from a pointer that isn't NULL, so the check below proves that a failed open clears
      // it.
      EncFile *f = (EncFile *)&c;
      EXPECT_EQ(EncFile_Open(&f, c.path->c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN, c.key),
                c.expected)
         << c.name;
      EXPECT_EQ(f, nullptr) << c.name;
      // Restores the good file so that one case's damage doesn't reach the next.
      Spit(enc, good);
   }
   // Refused files are left as they were.
   EXPECT_EQ(Slurp(plain), Pattern(64));

   EncFile *f = NULL;
   // Failures of the file layer come through with their own codes, hence the cast.
   EXPECT_EQ(EncFile_Open(&f, Path("missing.dat").c_str(), 0, FILEIO_OPEN, mKey),
             (EncFileError)FILEIO_FILE_NOT_FOUND);

   // An empty plain file opened with a key becomes an encrypted one.
   std::string empty = Path("empty.dat");
   Spit(empty, Bytes());
   f = OpenForWriting(empty, mKey);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(EncFile_Close(f), 0);
   // Just the header block, since no content was written.
   EXPECT_EQ(Slurp(empty).size(), kBlock);
}

TEST_F(EncFileTest, AnyAlteredByteFailsItsBlock)
{
   std::string path = Path("state.dat");
   MakeFile(path, Pattern(5000), mKey);
   Bytes good = Slurp(path);
   // One flipped bit in each part of a block. Block 2 holds 936 content bytes, so offset 4000 lies
   // in the zero fill; it still has to be caught, because the MAC covers the full data area and
   // not just the used part.
   struct Case {
      const char *name;
      size_t at;
   } cases[] = {
      {"block 1 data", kBlock + 100},
      {"block 1 IV", kBlock + kData + 3},
      {"block 1 MAC", kBlock + kData + 16 + 15},
      {"block 2 data past the length", 2 * kBlock + 4000},
   };
   for (const Case &c : cases) {
      Bytes image = good;
      image[c.at] ^= 0x01;
      Spit(path, image);
      EncFileError err;
      ReadAll(path, mKey, &err);
      EXPECT_EQ(err, ENCFILE_BAD_MAC) << c.name;
   }
   // The undamaged image reads correctly again, which shows the failures above came from the
   // flipped bits.
   Spit(path, good);
   EncFileError err;
   EXPECT_EQ(ReadAll(path, mKey, &err), Pattern(5000));
   EXPECT_EQ(err, ENCFILE_SUCCESS);
}

TEST_F(EncFileTest, ShrinkingCutsTheContentAndLaterGrowthReadsZeros)
{
   std::string path = Path("state.dat");
   Bytes content = Pattern(5000);
   MakeFile(path, content, mKey);

   EncFile *f = OpenForWriting(path, mKey);
   ASSERT_NE(f, nullptr);
   ASSERT_TRUE(EncFile_SetSize(f, 10));
   EXPECT_EQ(EncFile_GetSize(f), 10u);
   Bytes back(100);
   size_t done = 0;
   EXPECT_EQ(EncFile_Read(f, back.data(), back.size(), &done), ENCFILE_EOF);
   EXPECT_EQ(done, 10u);
   EXPECT_EQ(Bytes(back.begin(), back.begin() + 10), Bytes(content.begin(), content.begin() + 10));
   // At the very end a read delivers nothing and sets the count to 0 rather than leaving the
   // earlier 10.
   EXPECT_EQ(EncFile_Read(f, back.data(), 1, &done), ENCFILE_EOF);
   EXPECT_EQ(done, 0u);
   ASSERT_EQ(EncFile_Close(f), 0);
   // Shrinking changes the recorded length but doesn't give blocks back: the file still has its
   // three.
   EXPECT_EQ(Slurp(path).size(), 3 * kBlock);

   // Growing again, by a write past the old last block and by SetSize: the
   // cut bytes must not come back.
   f = OpenForWriting(path, mKey);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(EncFile_Seek(f, 6000, FILEIO_SEEK_BEGIN), 6000u);
   uint8_t one = 1;
   ASSERT_EQ(EncFile_Write(f, &one, 1, NULL), ENCFILE_SUCCESS);
   ASSERT_TRUE(EncFile_SetSize(f, 3));
   // Setting the size leaves the position alone, even when it now lies beyond the end; it stays
   // just after the byte written at 6000.
   EXPECT_EQ(EncFile_Seek(f, 0, FILEIO_SEEK_CURRENT), 6001u);
   ASSERT_TRUE(EncFile_SetSize(f, 9000));
   EXPECT_EQ(EncFile_Seek(f, 0, FILEIO_SEEK_CURRENT), 6001u);
   ASSERT_EQ(EncFile_Close(f), 0);

   EncFileError err;
   Bytes grown = ReadAll(path, mKey, &err);
   EXPECT_EQ(err, ENCFILE_SUCCESS);
   // Only the first 3 bytes survive. The byte at 6000 was cut by the second shrink, and 9000 bytes
   // reach into a third content block, past the 8128 that two can hold.
   Bytes expected(9000, 0);
   std::copy(content.begin(), content.begin() + 3, expected.begin());
   EXPECT_EQ(grown, expected);
}

TEST_F(EncFileTest, ShrinkAndGrowWithoutReopening)
{
   std::string path = Path("state.dat");
   EncFile *f = OpenForWriting(path, mKey, FILEIO_OPEN_CREATE);
   ASSERT_NE(f, nullptr);
   Bytes content = Pattern(100);
   ASSERT_EQ(EncFile_Write(f, content.data(), content.size(), NULL), ENCFILE_SUCCESS);
   // Puts all 100 bytes on disk before the cut, so bytes 10 to 99 could come back from there as
   // well as from the cached block.
   ASSERT_EQ(EncFile_Flush(f), ENCFILE_SUCCESS);
   ASSERT_TRUE(EncFile_SetSize(f, 10));
   // Position 5000 is in content block 2, so the write moves the cache off block 1, and the read
   // below has to fetch that block again.
   EXPECT_EQ(EncFile_Seek(f, 5000, FILEIO_SEEK_BEGIN), 5000u);
   ASSERT_EQ(EncFile_Write(f, content.data(), 1, NULL), ENCFILE_SUCCESS);
   EXPECT_EQ(EncFile_Seek(f, 0, FILEIO_SEEK_BEGIN), 0u);
   Bytes back(100);
   ASSERT_EQ(EncFile_Read(f, back.data(), back.size(), NULL), ENCFILE_SUCCESS);
   Bytes expected(100, 0);
   std::copy(content.begin(), content.begin() + 10, expected.begin());
   EXPECT_EQ(back, expected);
   ASSERT_EQ(EncFile_Close(f), 0);
}

TEST_F(EncFileTest, CloseReportsAFailedFinalWrite)
{
   std::string path = Path("state.dat");
   MakeFile(path, Pattern(100), mKey);
   Bytes before = Slurp(path);
   EncFile *f = OpenForWriting(path, mKey);
   ASSERT_NE(f, nullptr);
   Bytes more = Pattern(50, 9);
   // Fits in the cached block, so nothing is written yet and the call succeeds; the failure can
   // only surface at close.
   ASSERT_EQ(EncFile_Write(f, more.data(), more.size(), NULL), ENCFILE_SUCCESS);
   {
      FailingWrites full(0);
      EXPECT_EQ(EncFile_Close(f), -1);
   }
   EXPECT_TRUE(mHooks.Logged("EncFileWriteBlock: write failed: "));
   // The old header (and length) stays; what was cached never reached the disk.
   EXPECT_EQ(Slurp(path), before);
}

TEST_F(EncFileTest, SeekKeepsThePositionInRange)
{
   std::string path = Path("state.dat");
   MakeFile(path, Pattern(100), mKey);
   EncFile *f = NULL;
   ASSERT_EQ(EncFile_Open(&f, path.c_str(), 0, FILEIO_OPEN, mKey), ENCFILE_SUCCESS);
   // Targets before the start are clamped to 0, here and in the step from 110 back by 200.
   EXPECT_EQ(EncFile_Seek(f, -5, FILEIO_SEEK_BEGIN), 0u);
   EXPECT_EQ(EncFile_Seek(f, -10, FILEIO_SEEK_END), 90u);
   EXPECT_EQ(EncFile_Seek(f, 20, FILEIO_SEEK_CURRENT), 110u);
   EXPECT_EQ(EncFile_Seek(f, -200, FILEIO_SEEK_CURRENT), 0u);
   EXPECT_EQ(EncFile_Seek(f, INT64_MAX, FILEIO_SEEK_BEGIN), (uint64_t)INT64_MAX);
   // The sum is 2^64 - 2, the highest position still usable, as UINT64_MAX is the failure result.
   EXPECT_EQ(EncFile_Seek(f, INT64_MAX, FILEIO_SEEK_CURRENT), 2 * (uint64_t)INT64_MAX);
   EXPECT_EQ(EncFile_Seek(f, 2, FILEIO_SEEK_CURRENT), UINT64_MAX);
   // The refused seek, which would have overflowed, left the position where it was.
   EXPECT_EQ(EncFile_Seek(f, 0, FILEIO_SEEK_CURRENT), 2 * (uint64_t)INT64_MAX);
   // An origin that isn't one of the three known values is refused in the same way.
   EXPECT_EQ(EncFile_Seek(f, 0, 7), UINT64_MAX);
   uint8_t byte;
   size_t done = 1;
   EXPECT_EQ(EncFile_Read(f, &byte, 1, &done), ENCFILE_EOF);
   EXPECT_EQ(done, 0u);
   // A write that far out is refused, not zero-filled block by block.
   EXPECT_EQ(EncFile_Write(f, &byte, 1, &done), (EncFileError)FILEIO_WRITE_ERROR_FBIG);
   EXPECT_EQ(EncFile_GetSize(f), 100u);
   EXPECT_EQ(EncFile_Close(f), 0);
}

TEST_F(EncFileTest, PlainFilesPassToTheFileLayer)
{
   std::string path = Path("vm.dat");
   // A NULL key selects a plain file: no header, no blocks, and sizes are those of the file
   // itself.
   EncFile *f = OpenForWriting(path, NULL, FILEIO_OPEN_CREATE);
   ASSERT_NE(f, nullptr);
   Bytes content = Pattern(300);
   size_t done = 0;
   ASSERT_EQ(EncFile_Write(f, content.data(), content.size(), &done), ENCFILE_SUCCESS);
   EXPECT_EQ(done, 300u);
   EXPECT_EQ(Slurp(path), content);   // nothing held back
   EXPECT_EQ(EncFile_GetSize(f), 300u);
   EXPECT_EQ(EncFile_Seek(f, -100, FILEIO_SEEK_END), 200u);
   Bytes back(200);
   // From 200 to the end at 300 there are 100 bytes, so a request for 200 is cut short with the
   // same result an encrypted file gives.
   EXPECT_EQ(EncFile_Read(f, back.data(), back.size(), &done), ENCFILE_EOF);
   EXPECT_EQ(done, 100u);
   EXPECT_TRUE(EncFile_SetSize(f, 50));
   EXPECT_EQ(EncFile_Flush(f), ENCFILE_SUCCESS);
   EXPECT_EQ(EncFile_Close(f), 0);
   EXPECT_EQ(Slurp(path), Bytes(content.begin(), content.begin() + 50));
   EXPECT_EQ(EncFile_IsEncrypted(path.c_str()), ENCFILE_BAD_MAGIC);
   // Closing NULL counts as success, so cleanup code needn't test the handle first.
   EXPECT_EQ(EncFile_Close(NULL), 0);
}

TEST_F(EncFileTest, IsEncryptedLooksAtTheFirstFourBytes)
{
   // Fewer than four bytes is reported as end of file, not as a wrong magic, so a caller can tell
   // a file too short to judge from one that is plain.
   struct Case {
      const char *name;
      Bytes content;
      EncFileError expected;
   } cases[] = {
      {"magic alone", Hex("9edd4389"), ENCFILE_SUCCESS},
      {"magic reversed", Hex("8943dd9e00"), ENCFILE_BAD_MAGIC},
      {"three bytes", Hex("9edd43"), (EncFileError)FILEIO_READ_ERROR_EOF},
      {"empty", Bytes(), (EncFileError)FILEIO_READ_ERROR_EOF},
   };
   for (const Case &c : cases) {
      Spit(Path("probe.dat"), c.content);
      EXPECT_EQ(EncFile_IsEncrypted(Path("probe.dat").c_str()), c.expected) << c.name;
   }
   EXPECT_EQ(EncFile_IsEncrypted(Path("missing").c_str()), (EncFileError)FILEIO_FILE_NOT_FOUND);
}

TEST_F(EncFileTest, CopyMovesContentBetweenKeys)
{
   Bytes content = Pattern(9000);
   std::string plain = Path("plain.dat"), a = Path("a.dat"), b = Path("b.dat"),
               back = Path("back.dat");
   Spit(plain, content);
   // Goes from plain to the first key, then to the second, then back to plain; the final
   // comparison covers all three conversions at once.
   ASSERT_EQ(EncFile_Copy(plain.c_str(), NULL, a.c_str(), mKey, false), ENCFILE_SUCCESS);
   ASSERT_EQ(EncFile_Copy(a.c_str(), mKey, b.c_str(), mOtherKey, false), ENCFILE_SUCCESS);
   ASSERT_EQ(EncFile_Copy(b.c_str(), mOtherKey, back.c_str(), NULL, false), ENCFILE_SUCCESS);
   EXPECT_EQ(Slurp(back), content);
   EncFileError err;
   EXPECT_EQ(ReadAll(b, mOtherKey, &err), content);
   // 9000 bytes are 4064 + 4064 + 872, so three content blocks and the header.
   EXPECT_EQ(Slurp(b).size(), 4 * kBlock);

   // An existing destination: left alone without truncate, replaced with it.
   Spit(back, Text("keep"));
   EXPECT_EQ(EncFile_Copy(a.c_str(), mKey, back.c_str(), NULL, false),
             (EncFileError)FILEIO_OPEN_ERROR_EXIST);
   EXPECT_EQ(Slurp(back), Text("keep"));
   EXPECT_EQ(EncFile_Copy(a.c_str(), mKey, back.c_str(), NULL, true), ENCFILE_SUCCESS);
   EXPECT_EQ(Slurp(back), content);

   // A source that cannot be read leaves no destination.
   EXPECT_EQ(EncFile_Copy(a.c_str(), mOtherKey, Path("c.dat").c_str(), NULL, false),
             ENCFILE_BAD_MAC);
   Bytes damaged = Slurp(a);
   // The header and block 1 are still good, so the source opens normally and the damage only shows
   // while content is being read.
   damaged[2 * kBlock + 10] ^= 0x80;
   Spit(a, damaged);
   EXPECT_EQ(EncFile_Copy(a.c_str(), mKey, Path("c.dat").c_str(), mOtherKey, false),
             ENCFILE_BAD_MAC);
   EXPECT_FALSE(File_Exists(Path("c.dat").c_str()));
}

TEST_F(EncFileTest, RekeyReplacesTheFileOnlyOnCommit)
{
   std::string path = Path("state.dat");
   Bytes content = Pattern(5000);
   MakeFile(path, content, mKey);
   Bytes original = Slurp(path);

   EncFileRekey *rekey = NULL;
   ASSERT_EQ(EncFile_BeginRekey(path.c_str(), mKey, mOtherKey, &rekey), ENCFILE_SUCCESS);
   std::string temp = EncFile_RekeyTempPath(rekey);
   // The temporary's name is the file's own path plus ".tmp" and 8 hexadecimal digits, 12
   // characters in all, which places it in the same directory for the rename.
   ASSERT_EQ(temp.size(), path.size() + 12);
   EXPECT_EQ(temp.compare(0, path.size() + 4, path + ".tmp"), 0);
   EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", path.size() + 4), std::string::npos);
   // Until commit the re-encrypted copy exists beside the original, which keeps its bytes.
   EXPECT_EQ(Slurp(path), original);
   EncFile_AbortRekey(rekey);
   EXPECT_EQ(Names(), std::vector<std::string>{"state.dat"});
   EXPECT_EQ(Slurp(path), original);

   // A second attempt after an abort starts from scratch and fills in the same pointer anew.
   ASSERT_EQ(EncFile_BeginRekey(path.c_str(), mKey, mOtherKey, &rekey), ENCFILE_SUCCESS);
   EXPECT_EQ(EncFile_CommitRekey(rekey), 0);
   EXPECT_EQ(Names(), std::vector<std::string>{"state.dat"});
   EncFileError err;
   EXPECT_EQ(ReadAll(path, mOtherKey, &err), content);
   // After commit the old key no longer opens the file: the header's MAC was made with the new
   // one.
   ReadAll(path, mKey, &err);
   EXPECT_EQ(err, ENCFILE_BAD_MAC);
}

TEST_F(EncFileTest, FailedRekeyLeavesTheOldFileAndNoTemporary)
{
   std::string path = Path("state.dat");
   // 12197 bytes need four content blocks, so two permitted writes are sure to stop the copy part
   // way.
   Bytes content = Pattern(3 * kData + 5);
   MakeFile(path, content, mKey);
   Bytes original = Slurp(path);

   // The header block and one content block of the copy get written, then the disk is full.
   {
      FailingWrites full(2);
      // Set to something other than NULL to prove that a failed begin clears it.
      EncFileRekey *rekey = (EncFileRekey *)&full;
      EXPECT_EQ(EncFile_BeginRekey(path.c_str(), mKey, mOtherKey, &rekey),
                (EncFileError)FILEIO_WRITE_ERROR_NOSPC);
      EXPECT_EQ(rekey, nullptr);
   }
   EXPECT_TRUE(mHooks.Logged("EncFileWriteBlock: write failed:"));
   EXPECT_EQ(Names(), std::vector<std::string>{"state.dat"});
   EXPECT_EQ(Slurp(path), original);

   // The rename fails: the copy goes, the file stays.
   EncFileRekey *rekey = NULL;
   ASSERT_EQ(EncFile_BeginRekey(path.c_str(), mKey, mOtherKey, &rekey), ENCFILE_SUCCESS);
   std::string moved = Path("moved.dat");
   // Puts a non-empty directory in the file's place, which a rename can't replace with a file. The
   // original is moved aside so its bytes can still be compared.
   ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
   ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
   Spit(path + "/inside", Text("x"));
   // The result 2 sets a failed rename apart from the 0 of a completed commit.
   EXPECT_EQ(EncFile_CommitRekey(rekey), 2);
   EXPECT_EQ(Names(), (std::vector<std::string>{"moved.dat", "state.dat"}));
   EXPECT_EQ(Slurp(moved), original);
}

TEST_F(EncFileTest, ErrorTexts)
{
   struct Case {
      EncFileError code;
      const char *msg;
   } cases[] = {
      {ENCFILE_BAD_MAGIC, "@&!*@*@(msg.encfile.badMagic)Encrypted data file signature bytes missing."},
      {ENCFILE_BAD_VERSION, "@&!*@*@(msg.encfile.badversion)Unsupported encrypted file version."},
      {ENCFILE_BAD_MAC, "@&!*@*@(msg.encfile.badmac)Message authentication code mismatch."},
      {ENCFILE_NOMEM, "@&!*@*@(msg.encfile.nomem)Memory exhausted."},
      {ENCFILE_CORRUPT, "@&!*@*@(msg.encfile.corrupt)Encrypted data file corrupt."},
      {ENCFILE_CRYPTO, "@&!*@*@(msg.encfile.crypto)Cryptographic operation failed."},
      {ENCFILE_NEED_KEY, "@&!*@*@(msg.encfile.needkey)Cannot open encrypted file without key."},
      {ENCFILE_EOF, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file"},
      {(EncFileError)18, "@&!*@*@(msg.fileio.unknown)XXX Error message not implemented"},
   };
   // The short text is the long one without its message identifier, so the expected value starts
   // just after the first closing parenthesis. End of file uses the file layer's text, and an
   // unassigned code gets the generic one.
   for (const Case &c : cases) {
      EXPECT_STREQ(EncFile_Err2MsgString(c.code), c.msg) << c.code;
      EXPECT_STREQ(EncFile_Err2String(c.code), strchr(c.msg, ')') + 1) << c.code;
   }
}

} // namespace
