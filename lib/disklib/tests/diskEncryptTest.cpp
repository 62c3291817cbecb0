/*
 * diskEncryptTest.cpp --
 *
 *    Sector encryption against the openssl command line, the encrypted
 *    I/O path (partial last sectors, split vectors, failures, held
 *    completions), the data-key text and its sealing, and the encrypted
 *    descriptor container's chunk rules.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "aiomgrFault.h"
#include "cryptoDict.h"
#include "diskLibEncrypt.h"
#include "fileBytes.h"
#include "fileIO.h"
#include "logCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                          0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t kBaseIV[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                             0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

const CryptoCipher *
Aes128()
{
   const CryptoCipher *c = NULL;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &c));
   return c;
}

CryptoKey *
MakeKey(uint8_t first = 0)
{
   uint8_t bytes[16];
   memcpy(bytes, kKey, sizeof bytes);
   bytes[0] = first;
   CryptoKey *key = NULL;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Create(Aes128(), bytes, sizeof bytes, &key));
   return key;
}

DiskLibDataKey *
MakeDataKey(uint8_t first = 0)
{
   uint8_t *iv = static_cast<uint8_t *>(malloc(16));
   memcpy(iv, kBaseIV, 16);
   return DiskLibDataKey_Create(MakeKey(first), iv, 16);
}

std::string
Hex(const uint8_t *p, size_t n)
{
   std::string s;
   char b[3];
   for (size_t i = 0; i < n; i++) {
      snprintf(b, sizeof b, "%02x", p[i]);
      s += b;
   }
   return s;
}

TEST(DiskEncryptSector, MatchesOpensslCommandLine)
{
   /* The output of sectorVector.sh beside this file. */
   struct Case {
      uint64_t sector;
      const char *first16;
      const char *sha1;
   } cases[] = {
      {0, "739e41941424c0f273373a2ac18da44f", "6c66c23703b0d0dd2e693ca30b8c0ff160759392"},
      {1, "07c2cbbca4bd92c06fce301c67d2c41d", "47baeae871eeb64af024708c9236fc816424b2f5"},
      {0x0102030405060708ull, "ca962f6adb792bfcac87be90e4fe646b",
       "a619561366a70d790872ffa3d46067ae09cedd21"},
   };
   DiskLibDataKey *dk = MakeDataKey();
   const CryptoHash *sha1 = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_FromString("SHA-1", &sha1));
   uint8_t plain[512];
   for (int i = 0; i < 512; i++) {
      plain[i] = (uint8_t)i;
   }
   for (const Case &c : cases) {
      uint8_t ct[512], again[512], back[512], digest[20];
      DiskLibEncrypt_Sector(dk, c.sector, plain, ct, true);
      EXPECT_EQ(c.first16, Hex(ct, 16)) << c.sector;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_Compute(sha1, ct, 512, digest, 20));
      EXPECT_EQ(c.sha1, Hex(digest, 20)) << c.sector;
      /* The same plain text at the same sector: the same cipher text. */
      DiskLibEncrypt_Sector(dk, c.sector, plain, again, true);
      EXPECT_EQ(0, memcmp(ct, again, 512));
      memcpy(back, ct, 512);
      DiskLibEncrypt_Sector(dk, c.sector, back, back, false);   /* in place */
      EXPECT_EQ(0, memcmp(plain, back, 512)) << c.sector;
   }
   /* The base IV is left as it was. */
   EXPECT_EQ(0, memcmp(kBaseIV, dk->iv, 16));
   DiskLibDataKey_Release(dk);
}

/* Encrypted I/O against a real file through the "Fault" back end. */
class DiskEncryptIO : public ::testing::Test {
protected:
   static constexpr uint64_t kFirst = 100;   /* disk sector of the file's first byte */
   static constexpr int kSectors = 4;

   void SetUp() override
   {
      char tmpl[] = "/tmp/diskencrypt.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      ASSERT_TRUE(AIOMgr_Init());
      ASSERT_TRUE(AIOFault_Register());
      path = dir + "/vm-flat.rkdk";
      ASSERT_EQ(AIOMGR_SUCCESS,
                AIOMgr_Open(&handle, path.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_OPEN_CREATE_EMPTY, AIOFAULT_NAME));
      dk = MakeDataKey();
      /* Four sectors of plain text, byte i = (i * 7) mod 256, written encrypted. */
      plain.resize(kSectors * 512);
      for (size_t i = 0; i < plain.size(); i++) {
         plain[i] = (uint8_t)(i * 7);
      }
      struct iovec v = {plain.data(), plain.size()};
      ASSERT_EQ(AIOMGR_SUCCESS, DiskLibEncrypt_Queue(dk, handle, &v, 1, DISKLIB_ENCRYPT_WRITE,
                                                     0, plain.size(), NULL, NULL, kFirst));
      AIOFault_Reset();
   }
   void TearDown() override
   {
      AIOFault_Reset();
      AIOMgr_Close(handle);
      DiskLibDataKey_Release(dk);
      AIOMgr_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   Bytes RawFile() const { return ReadFileBytes(path); }

   /* The file decrypted sector by sector, independently of the I/O path. */
   Bytes PlainFile() const
   {
      Bytes b = RawFile();
      for (size_t s = 0; s < b.size() / 512; s++) {
         DiskLibEncrypt_Sector(dk, kFirst + s, &b[s * 512], &b[s * 512], false);
      }
      return b;
   }

   std::string dir, path;
   AIOMgrHandle *handle = NULL;
   DiskLibDataKey *dk = NULL;
   Bytes plain;
   LogCapture capture;
};

struct Done {
   int calls = 0;
   uint32_t tag = 99;
   uint64_t bytes = 0;
   AIOMgrError result = 0xFFFF;
};

void
Record(void *data, uint32_t tag, uint64_t bytes, AIOMgrError result)
{
   Done *d = static_cast<Done *>(data);
   d->calls++;
   d->tag = tag;
   d->bytes = bytes;
   d->result = result;
}

TEST_F(DiskEncryptIO, WholeSectorsUseTheDiskSectorNumbers)
{
   Bytes raw = RawFile();
   ASSERT_EQ(plain.size(), raw.size());
   for (int s = 0; s < kSectors; s++) {
      uint8_t ct[512];
      DiskLibEncrypt_Sector(dk, kFirst + s, &plain[s * 512], ct, true);
      EXPECT_EQ(0, memcmp(ct, &raw[s * 512], 512)) << s;
   }
   EXPECT_NE(0, memcmp(plain.data(), raw.data(), 512));
   EXPECT_EQ(plain, PlainFile());
}

TEST_F(DiskEncryptIO, PartialLastSectorIsReadFirst)
{
   /* 700 bytes at offset 0 in two pieces, the first sector split between them. */
   Bytes a(300, 'A'), b(400, 'B');
   struct iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
   Done d;
   EXPECT_EQ(AIOMGR_ASYNC, DiskLibEncrypt_Queue(dk, handle, v, 2, DISKLIB_ENCRYPT_WRITE, 0, 700,
                                                Record, &d, kFirst));
   EXPECT_EQ(1, d.calls);
   EXPECT_EQ(AIOMGR_SUCCESS, d.result);
   EXPECT_EQ(700u, d.bytes);
   EXPECT_EQ(0u, d.tag);
   /* One read (sector 1), then one write of both sectors. */
   EXPECT_EQ(1u, AIOFault_Count(AIOFAULT_READ));
   ASSERT_EQ(1u, AIOFault_LogLength());
   EXPECT_EQ(0u, AIOFault_LogEntry(0)->offset);
   EXPECT_EQ(1024u, AIOFault_LogEntry(0)->length);

   Bytes want = plain;
   memset(&want[0], 'A', 300);
   memset(&want[300], 'B', 400);
   EXPECT_EQ(want, PlainFile());   /* bytes 700-1023 keep the disk's content */
}

TEST_F(DiskEncryptIO, FailedTailReadWritesNothing)
{
   Bytes before = RawFile();
   Bytes a(700, 'A');
   struct iovec v = {a.data(), a.size()};
   AIOFault_FailNth(AIOFAULT_READ, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
   Done d;
   DiskLibEncrypt_Queue(dk, handle, &v, 1, DISKLIB_ENCRYPT_WRITE, 512, 700, Record, &d,
                        kFirst + 1);
   EXPECT_EQ(1, d.calls);
   EXPECT_EQ(AIOMGR_KIND_ERRNO, AIOMGR_ERROR_KIND(d.result));
   EXPECT_EQ(0u, d.bytes);
   EXPECT_EQ(0u, AIOFault_LogLength());
   EXPECT_EQ(before, RawFile());

   /* The synchronous form answers the same error. */
   AIOFault_Reset();
   AIOFault_FailNth(AIOFAULT_READ, 1, AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EIO));
   EXPECT_EQ(AIOMGR_KIND_ERRNO,
             AIOMGR_ERROR_KIND(DiskLibEncrypt_Queue(dk, handle, &v, 1, DISKLIB_ENCRYPT_WRITE,
                                                    512, 700, NULL, NULL, kFirst + 1)));
   EXPECT_EQ(before, RawFile());
}

TEST_F(DiskEncryptIO, ReadsDecryptIntoAnyVector)
{
   struct Case {
      const char *what;
      uint64_t offset;
      std::vector<size_t> pieces;
   } cases[] = {
      {"100 bytes", 0, {100}},
      {"one sector", 1024, {512}},
      {"split sectors", 512, {100, 700, 200, 536}},
      {"all but the tail", 0, {2047}},
   };
   for (const Case &c : cases) {
      size_t total = 0;
      for (size_t n : c.pieces) {
         total += n;
      }
      Bytes out(total, 0xEE);
      std::vector<struct iovec> v;
      size_t at = 0;
      for (size_t n : c.pieces) {
         v.push_back({&out[at], n});
         at += n;
      }
      Done d;
      EXPECT_EQ(AIOMGR_ASYNC, DiskLibEncrypt_Queue(dk, handle, v.data(), (uint32_t)v.size(),
                                                   DISKLIB_ENCRYPT_READ, c.offset, total,
                                                   Record, &d, kFirst + c.offset / 512));
      EXPECT_EQ(AIOMGR_SUCCESS, d.result) << c.what;
      EXPECT_EQ(total, d.bytes) << c.what;
      EXPECT_EQ(0, memcmp(&plain[c.offset], out.data(), total)) << c.what;
   }
}

TEST_F(DiskEncryptIO, HeldCompletionsAndNoKey)
{
   /* Requests that the back end holds: each step waits for the previous one. */
   AIOFault_SetDefer(true);
   Bytes a(600, 'C');
   struct iovec v = {a.data(), a.size()};
   Done d;
   EXPECT_EQ(AIOMGR_ASYNC, DiskLibEncrypt_Queue(dk, handle, &v, 1, DISKLIB_ENCRYPT_WRITE, 1024,
                                                600, Record, &d, kFirst + 2));
   EXPECT_EQ(0, d.calls);
   EXPECT_EQ(1u, AIOFault_Complete(1));   /* the tail read; the write is queued */
   EXPECT_EQ(0, d.calls);
   EXPECT_EQ(1u, AIOFault_Pending());
   EXPECT_EQ(1u, AIOFault_Complete(1));
   EXPECT_EQ(1, d.calls);
   EXPECT_EQ(600u, d.bytes);
   /* Without a callback the call drains what the back end holds. */
   Bytes out(600);
   struct iovec r = {out.data(), out.size()};
   EXPECT_EQ(AIOMGR_SUCCESS, DiskLibEncrypt_Queue(dk, handle, &r, 1, DISKLIB_ENCRYPT_READ, 1024,
                                                  600, NULL, NULL, kFirst + 2));
   EXPECT_EQ(a, out);
   AIOFault_SetDefer(false);

   /* Without a data key the bytes go to the file as they are. */
   Bytes raw(512, 'R');
   struct iovec w = {raw.data(), raw.size()};
   EXPECT_EQ(AIOMGR_SUCCESS, DiskLibEncrypt_Queue(NULL, handle, &w, 1, DISKLIB_ENCRYPT_WRITE, 0,
                                                  512, NULL, NULL, kFirst));
   EXPECT_EQ(0, memcmp(raw.data(), RawFile().data(), 512));
}

/* A data-key text built entry by entry. */
struct Entry {
   const char *keyID;   /* NULL: no entry */
   std::string key;
   Bytes iv;
};

std::string
KeyText(const CryptoKey *key)
{
   char *text = NULL;
   size_t length = 0;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(key, NULL, &text, &length));
   std::string s(text, length);
   free(text);
   return s;
}

std::string
DataKeyText(const std::vector<Entry> &entries)
{
   CryptoDict *dict = NULL;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
   for (size_t i = 0; i < entries.size(); i++) {
      const Entry &e = entries[i];
      std::string p = "dataKey" + std::to_string(i + 1) + ".";
      if (e.keyID != NULL) {
         CryptoDict_Set(dict, (p + "keyID").c_str(), e.keyID);
      }
      CryptoDict_Set(dict, (p + "key").c_str(), e.key.c_str());
      CryptoDict_SetBase64(dict, (p + "iv").c_str(), e.iv.data(), e.iv.size());
   }
   char *text = NULL;
   size_t length = 0;
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Export(dict, CRYPTO_DICT_FORM_LINES, &text, &length));
   std::string s(text, length);
   free(text);
   CryptoDict_Free(dict);
   return s;
}

TEST(DiskEncryptKeys, ImportRules)
{
   LogCapture capture;
   CryptoKey *k1 = MakeKey(1), *k2 = MakeKey(2), *k3 = MakeKey(3);
   std::string t1 = KeyText(k1), t2 = KeyText(k2), t3 = KeyText(k3);
   Bytes iv(kBaseIV, kBaseIV + 16), shortIV(kBaseIV, kBaseIV + 8);
   struct Case {
      const char *what;
      std::vector<Entry> entries;
      uint32_t added;
      std::vector<uint32_t> found;
   } cases[] = {
      {"three good", {{"0000000a", t1, iv}, {"b", t2, iv}, {"0000000C", t3, iv}}, 3, {10, 11, 12}},
      {"IV of the wrong length skipped", {{"a", t1, iv}, {"b", t2, shortIV}, {"c", t3, iv}}, 2,
       {10, 12}},
      {"unreadable key skipped", {{"a", t1, iv}, {"b", "type=key:cipher=AES-128:key=AAA", iv},
                                  {"c", t3, iv}}, 2, {10, 12}},
      {"first identifier missing", {{NULL, t1, iv}, {"b", t2, iv}}, 0, {}},
      {"stops at a non-hexadecimal identifier", {{"a", t1, iv}, {"zz", t2, iv}, {"c", t3, iv}},
       1, {10}},
   };
   for (const Case &c : cases) {
      DiskLibDataKeyList *list = DiskLibDataKeyList_Create();
      std::string text = DataKeyText(c.entries);
      EXPECT_EQ(c.added, DiskLibDataKeyList_Import(list, text.data(), text.size())) << c.what;
      for (uint32_t id : c.found) {
         DiskLibDataKey *dk = DiskLibDataKeyList_Find(list, id);
         EXPECT_NE(nullptr, dk) << c.what << " " << id;
         if (dk != NULL) {
            EXPECT_EQ(2, dk->refCount);
            EXPECT_EQ(0, memcmp(kBaseIV, dk->iv, 16));
         }
         DiskLibDataKey_Release(dk);
      }
      EXPECT_EQ(nullptr, DiskLibDataKeyList_Find(list, 11 + (c.added == 3 ? 100 : 0)))
         << c.what;
      DiskLibDataKeyList_Destroy(list);
   }
   CryptoKey_Free(k1);
   CryptoKey_Free(k2);
   CryptoKey_Free(k3);
}

TEST(DiskEncryptKeys, ExportSealAndImportAgain)
{
   DiskLibDataKeyList *list = DiskLibDataKeyList_Create();
   DiskLibDataKey *a = MakeDataKey(1), *b = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLibDataKey_Generate(Aes128(), &b));
   DiskLibDataKeyList_Add(list, 0x2a, a);
   DiskLibDataKeyList_Add(list, 0xdeadbeef, b);
   char *text = NULL;
   size_t length = 0;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, DiskLibDataKeyList_Export(list, &text, &length));
   /* Newest first, one entry per line. */
   std::string s(text, length);
   EXPECT_EQ(0u, s.find("dataKey1.keyID=deadbeef\ndataKey1.key="));
   EXPECT_NE(std::string::npos, s.find("\ndataKey2.keyID=0000002a\n"));
   free(text);

   KeySafe *safe = NULL;
   EXPECT_EQ(DISKLIBERR_NOKEY, DiskLibDataKeyList_Seal(NULL, list, &safe));
   KeySafeUserRing *ring = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
   EXPECT_EQ(DISKLIBERR_NOKEY, DiskLibDataKeyList_Seal(ring, list, &safe));
   EXPECT_EQ(nullptr, safe);
   CryptoKey *userKey = MakeKey(9);
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddLocator(ring, userKey));
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLibDataKeyList_Seal(ring, list, &safe));

   /* The safe's text, unlocked by the ring, gives the same keys back. */
   char *safeText = NULL;
   size_t safeLength = 0;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Export(safe, &safeText, &safeLength));
   KeySafe *back = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Import(safeText, safeLength, &back));
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Unlock(NULL, back, ring));
   const uint8_t *data = NULL;
   size_t dataLength = 0;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_GetData(back, &data, &dataLength));
   DiskLibDataKeyList *again = DiskLibDataKeyList_Create();
   EXPECT_EQ(2u, DiskLibDataKeyList_Import(again, (const char *)data, dataLength));
   DiskLibDataKey *ga = DiskLibDataKeyList_Find(again, 0x2a);
   DiskLibDataKey *gb = DiskLibDataKeyList_Find(again, 0xdeadbeef);
   ASSERT_TRUE(ga != NULL && gb != NULL);
   uint8_t plain[512] = {1, 2, 3}, x[512], y[512];
   DiskLibEncrypt_Sector(b, 7, plain, x, true);
   DiskLibEncrypt_Sector(gb, 7, plain, y, true);
   EXPECT_EQ(0, memcmp(x, y, 512));
   EXPECT_EQ(0, memcmp(a->iv, ga->iv, 16));

   DiskLibDataKey_Release(ga);
   DiskLibDataKey_Release(gb);
   DiskLibDataKeyList_Destroy(again);
   free(safeText);
   KeySafe_Destroy(back);
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Free(userKey);
   DiskLibDataKey_Release(a);
   DiskLibDataKey_Release(b);
   DiskLibDataKeyList_Destroy(list);
}

TEST(DiskEncryptKeys, EncryptionInfoTakesTheConfiguredCipher)
{
   ASSERT_TRUE(DiskLib_Init());
   DiskLibEncryptionInfo *info = DiskLibEncryptionInfo_Create(true);
   ASSERT_NE(nullptr, info);
   EXPECT_STREQ("AES-128", CryptoCipher_ToString(info->cipher));
   EXPECT_EQ(nullptr, info->userRing);
   EXPECT_EQ(nullptr, info->keyList);
   KeySafeUserRing *ring = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
   DiskLibEncryptionInfo_SetUserRing(info, ring);
   DiskLibEncryptionInfo_Destroy(info);
   DiskLib_Options()->dataCipherName = "AES-512";
   EXPECT_EQ(nullptr, DiskLibEncryptionInfo_Create(true));
   DiskLib_Exit();
}

TEST(DiskEncryptContainer, ChunkRules)
{
   struct Case {
      const char *what;
      Bytes bytes;
      bool ok;
      uint32_t length;
      size_t left;
   } cases[] = {
      {"nothing", {}, false, 0, 0},
      {"three bytes", {0, 0, 0}, false, 0, 0},
      {"empty chunk", {0, 0, 0, 0}, true, 0, 0},
      {"exact fit", {5, 0, 0, 0, 1, 2, 3, 4, 5}, true, 5, 0},
      {"more follows", {2, 0, 0, 0, 1, 2, 3}, true, 2, 1},
      {"one byte short", {6, 0, 0, 0, 1, 2, 3, 4, 5}, false, 0, 0},
      {"length near 2^32", {0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4}, false, 0, 0},
   };
   for (const Case &c : cases) {
      const uint8_t *cursor = c.bytes.data();
      size_t remaining = c.bytes.size();
      const uint8_t *chunk = NULL;
      uint32_t length = 0;
      EXPECT_EQ(c.ok, UnpackageBytes(&cursor, &remaining, &chunk, &length)) << c.what;
      if (c.ok) {
         EXPECT_EQ(c.length, length) << c.what;
         EXPECT_EQ(c.bytes.data() + 4, chunk) << c.what;
         EXPECT_EQ(c.left, remaining) << c.what;
         EXPECT_EQ(c.bytes.data() + 4 + length, cursor) << c.what;
      }
   }
   DynBuf b;
   DynBuf_Init(&b);
   PackageBytes("abc", 3, &b);
   PackageBytes("", 0, &b);
   const uint8_t want[] = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0};
   ASSERT_EQ(sizeof want, DynBuf_GetSize(&b));
   EXPECT_EQ(0, memcmp(want, DynBuf_Get(&b), sizeof want));
   DynBuf_Destroy(&b);
}

TEST(DiskEncryptContainer, ClearInformation)
{
   struct Case {
      const char *adapter;   /* NULL: missing */
      const char *hw;
      Bytes wantAdapter;     /* 16 bytes */
      uint32_t wantHW;
      const char *logged;
   } cases[] = {
      {"lsilogic", "4", {'l', 's', 'i', 'l', 'o', 'g', 'i', 'c', 0, 0, 0, 0, 0, 0, 0, 0}, 4, ""},
      {"an-adapter-name-of-20", "7",
       {'a', 'n', '-', 'a', 'd', 'a', 'p', 't', 'e', 'r', '-', 'n', 'a', 'm', 'e', '-'}, 7, ""},
      {NULL, NULL, Bytes(16, 0), 3, "couldn't get adapterType"},
      {"ide", "four", {'i', 'd', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3,
       "couldn't get hwVersion"},
   };
   for (const Case &c : cases) {
      LogCapture capture;
      DiskDB *ddb = DDB_Create();
      if (c.adapter != NULL) {
         DDB_Set(ddb, "adapterType", c.adapter);
      }
      if (c.hw != NULL) {
         DDB_Set(ddb, "virtualHWVersion", c.hw);
      }
      DescriptorNoIOInfo info;
      memset(&info, 0xAA, sizeof info);
      ComposeNoIOInfo(ddb, 0x1234abcd, &info);
      EXPECT_EQ(0, memcmp(c.wantAdapter.data(), info.adapterType, 16)) << c.adapter;
      EXPECT_EQ(c.wantHW, info.virtualHWVersion) << c.adapter;
      EXPECT_EQ(0x1234abcdu, info.CID);
      EXPECT_NE(std::string::npos, capture.Log().find(c.logged)) << c.adapter;
      DDB_Free(ddb);
   }
}

Bytes
Chunk(const void *p, uint32_t n)
{
   Bytes b = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
   b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n);
   return b;
}

Bytes
Cat(std::initializer_list<Bytes> parts)
{
   Bytes all;
   for (const Bytes &p : parts) {
      all.insert(all.end(), p.begin(), p.end());
   }
   return all;
}

class DiskEncryptContainerFile : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/diskencdesc.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      path = dir + "/vm.rkdk";
      ASSERT_TRUE(AIOMgr_Init());
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
      userKey = MakeKey(7);
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddLocator(ring, userKey));
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(Aes128(), &sealingKey));
      std::string text = KeyText(sealingKey);
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS,
                KeySafe_Create(ring, (const uint8_t *)text.data(), text.size(), &safe));
      char *t = NULL;
      size_t n = 0;
      ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Export(safe, &t, &n));
      safeText.assign(t, n);
      free(t);
      memset(&info, 0, sizeof info);
      memcpy(info.adapterType, "lsilogic", 8);
      info.virtualHWVersion = 4;
      info.CID = 0xfffffffe;
   }
   void TearDown() override
   {
      KeySafe_Destroy(safe);
      KeySafeUserRing_Destroy(ring);
      CryptoKey_Free(userKey);
      CryptoKey_Free(sealingKey);
      AIOMgr_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   void WriteFile(const Bytes &b, size_t at, size_t total)
   {
      Bytes all(total, 0);
      std::copy(b.begin(), b.end(), all.begin() + at);
      ASSERT_TRUE(WriteFileBytes(path, all));
   }

   std::string dir, path, safeText;
   KeySafeUserRing *ring = NULL;
   CryptoKey *userKey = NULL, *sealingKey = NULL;
   KeySafe *safe = NULL;
   DescriptorNoIOInfo info;
   LogCapture capture;
};

TEST_F(DiskEncryptContainerFile, SealAndReadBack)
{
   const char text[] = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n";
   uint8_t *container = NULL;
   size_t length = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             EncryptDescriptorFile(text, strlen(text), &info, safe, &container, &length));
   /* The chunks as the format lays them out. */
   Bytes c(container, container + length);
   Bytes head = Cat({Chunk(&info, 24), Chunk(safeText.data(), (uint32_t)safeText.size())});
   ASSERT_GT(c.size(), head.size() + 4);
   EXPECT_TRUE(std::equal(head.begin(), head.end(), c.begin()));
   uint32_t sealedLength = c[head.size()] | c[head.size() + 1] << 8 |
                           c[head.size() + 2] << 16 | (uint32_t)c[head.size() + 3] << 24;
   EXPECT_EQ(c.size(), head.size() + 4 + sealedLength);
   const CryptoKeyedHash *mac = NULL;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &mac));
   uint8_t *plain = NULL;
   size_t plainLength = 0;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_DecryptWithMAC(sealingKey, mac,
                                                            &c[head.size() + 4], sealedLength,
                                                            &plain, &plainLength));
   EXPECT_EQ(std::string(text), std::string((char *)plain, plainLength));
   free(plain);

   /* In an embedded area: followed by the area's zero padding. */
   WriteFile(c, 512, 8 * 512);
   DescriptorNoIOInfo got;
   KeySafe *readSafe = NULL;
   uint8_t *sealed = NULL;
   size_t sealedLen = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             ReadEncryptedDescriptorFromFile(path.c_str(), 0, 512, 7 * 512, &got, &readSafe,
                                             &sealed, &sealedLen));
   EXPECT_EQ(0, memcmp(&info, &got, sizeof got));
   EXPECT_EQ(sealedLength, sealedLen);
   CryptoKey *key = NULL;
   EXPECT_EQ(DISKLIBERR_KEYSAFE, DISKLIB_ERROR_KIND(GetKeyFromKeySafe(readSafe, &key)))
      << "a safe read from text is locked";
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Unlock(NULL, readSafe, ring));
   ASSERT_EQ(DISKLIBERR_SUCCESS, GetKeyFromKeySafe(readSafe, &key));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_DecryptWithMAC(key, mac, sealed, sealedLen, &plain, &plainLength));
   EXPECT_EQ(std::string(text), std::string((char *)plain, plainLength));
   free(plain);
   free(sealed);
   free(container);
   CryptoKey_Free(key);
   KeySafe_Destroy(readSafe);

   /* A safe whose secret is no key. */
   KeySafe *odd = NULL;
   ASSERT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafe_Create(ring, (const uint8_t *)"alice", 5, &odd));
   EXPECT_EQ(DISKLIBERR_CRYPTO, DISKLIB_ERROR_KIND(GetKeyFromKeySafe(odd, &key)));
   EXPECT_EQ(nullptr, key);
   KeySafe_Destroy(odd);
}

TEST_F(DiskEncryptContainerFile, MalformedContainers)
{
   Bytes infoChunk = Chunk(&info, 24);
   Bytes safeChunk = Chunk(safeText.data(), (uint32_t)safeText.size());
   Bytes sealedChunk = Chunk("sealed bytes", 12);
   Bytes short23 = Chunk(&info, 23);
   Bytes badSafe = Chunk("type=list:none", 14);
   Bytes overlong = {0xff, 0xff, 0, 0, 'x'};
   const uint32_t OK = DISKLIBERR_SUCCESS, REPAIR = DISKLIBERR_NEEDSREPAIR;
   struct Case {
      const char *what;
      Bytes bytes;
      uint32_t full;      /* every output asked */
      bool isEncrypted;   /* no output asked */
   } cases[] = {
      {"whole", Cat({infoChunk, safeChunk, sealedChunk}), OK, true},
      {"first chunk 23 bytes", Cat({short23, safeChunk, sealedChunk}), REPAIR, false},
      {"first chunk longer than the area", overlong, REPAIR, false},
      {"no second chunk", infoChunk, REPAIR, false},
      {"second chunk overruns", Cat({infoChunk, overlong}), REPAIR, false},
      {"no third chunk", Cat({infoChunk, safeChunk}), REPAIR, true},
      {"unreadable key safe", Cat({infoChunk, badSafe, sealedChunk}), DISKLIBERR_KEYSAFE, true},
   };
   for (const Case &c : cases) {
      /* The area ends with the container: zero padding would read as empty chunks. */
      WriteFile(c.bytes, 0, c.bytes.size());
      const uint64_t size = c.bytes.size();
      DescriptorNoIOInfo got;
      KeySafe *s = NULL;
      uint8_t *sealed = NULL;
      size_t sealedLength = 99;
      DiskLibError err = ReadEncryptedDescriptorFromFile(path.c_str(), 0, 0, size, &got, &s,
                                                         &sealed, &sealedLength);
      EXPECT_EQ(c.full, DISKLIB_ERROR_KIND(err)) << c.what;
      if (DISKLIB_FAILED(err)) {
         EXPECT_EQ(nullptr, s) << c.what;
         EXPECT_EQ(nullptr, sealed) << c.what;
         EXPECT_EQ(0u, sealedLength) << c.what;
      }
      KeySafe_Destroy(s);
      free(sealed);
      AIOMgrHandle *h = NULL;
      ASSERT_EQ(AIOMGR_SUCCESS, AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ,
                                            FILEIO_OPEN, NULL));
      EXPECT_EQ(c.isEncrypted, DescriptorIsEncrypted(h, 0, size)) << c.what;
      AIOMgr_Close(h);
   }

   /* The size limit comes before any read; a read past the end fails. */
   WriteFile(Cat({infoChunk, safeChunk, sealedChunk}), 0, 4 * 512);
   EXPECT_EQ(DISKLIBERR_NOTENCDESC,
             ReadEncryptedDescriptorFromFile(path.c_str(), 0, 0, 0x1000001, NULL, NULL, NULL,
                                             NULL));
   EXPECT_NE(std::string::npos, capture.Log().find("Encrypted descriptor above max size"));
   EXPECT_TRUE(DISKLIB_FAILED(ReadEncryptedDescriptorFromFile(path.c_str(), 0, 0, 8 * 512,
                                                              NULL, NULL, NULL, NULL)));
   EXPECT_EQ(DISKLIBERR_FILENOTFOUND,
             ReadEncryptedDescriptorFromFile((dir + "/none.rkdk").c_str(), 0, 0, 512, NULL,
                                             NULL, NULL, NULL));
}

}  // namespace
