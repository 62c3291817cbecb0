/*
 * cryptoKeyTest.cpp --
 *
 *    Keys and the AES block, CBC and counter-mode operations.
 */

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "cryptoInt.h"
#include "cryptoTestUtil.h"

// Checks AES keys against fixed hex vectors, against a key stream built by hand, and against a
// second cipher table that offers only block operations. The block tests carry the rest:
// HandStream and the block-only cipher both get their results from CryptoKey_EncryptBlock, so a
// fault there shows up in the later tests too. CBC calls read and rewrite the caller's IV, so the
// tests either pass it on to continue a chain or set it back to start a new one. Counter-mode
// calls take a byte offset instead and keep nothing between calls.
static const char kFIPSPlain[] = "00112233445566778899aabbccddeeff";

// The three cases share one plaintext and differ in key length: 16, 24 and 32 bytes.
TEST(CryptoKeyAES, FIPS197AppendixC)
{
   struct Case {
      const char *cipher;
      const char *key;
      const char *cipherText;
   } cases[] = {
      {"AES-128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
   };
   for (const Case &c : cases) {
      CryptoKey *key = MakeKey(c.cipher, Hex(c.key));
      ASSERT_NE(nullptr, key) << c.cipher;
      Bytes block = Hex(kFIPSPlain);
      // Input and output are the same buffer, so this also covers working in place. The decryption
      // below starts from the cipher text left here and must bring the plaintext back.
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_EncryptBlock(key, block.data(), block.data(), 16));
      EXPECT_EQ(c.cipherText, ToHex(block)) << c.cipher;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_DecryptBlock(key, block.data(), block.data(), 16));
      EXPECT_EQ(kFIPSPlain, ToHex(block)) << c.cipher;
      CryptoKey_Free(key);
   }
}

TEST(CryptoKeyAES, KeyOfWrongLengthIsRefused)
{
   CryptoTestHooks hooks;
   const CryptoCipher *aes256;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-256", &aes256));
   Bytes bytes(16, 1);
   // A non-null junk pointer, so that the nullptr check below proves that the failing call stored
   // NULL itself. It must never be used as a key.
   CryptoKey *key = (CryptoKey *)&hooks;
   // 16 bytes are 128 bits, half of what AES-256 takes; the log line checked below names both
   // sizes in bits.
   EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, CryptoKey_Create(aes256, bytes.data(), 16, &key));
   EXPECT_EQ(nullptr, key);
   EXPECT_TRUE(hooks.Logged("can't use 128-bit key with 256-bit cipher\n")) << hooks.log;
}

TEST(CryptoKeyAES, ReferencesAndGeneration)
{
   CryptoKey *key = MakeKey("AES-192", Bytes(24, 7));
   ASSERT_NE(nullptr, key);
   // Ref hands back the same pointer and adds a reference. The first CryptoKey_Free then only
   // drops that one, which is why the bytes and cipher can still be read before the second Free.
   EXPECT_EQ(key, CryptoKey_Ref(key));
   CryptoKey_Free(key);
   const uint8_t *bytes;
   size_t length;
   CryptoKey_GetKeyBytes(key, &bytes, &length);
   EXPECT_EQ(Bytes(24, 7), Bytes(bytes, bytes + length));
   EXPECT_STREQ("AES-192", CryptoCipher_ToString(CryptoKey_GetCipher(key)));
   CryptoKey_Free(key);
   // Freeing NULL has to be harmless; there is nothing to compare, a crash would be the failure.
   CryptoKey_Free(NULL);

   CryptoTestHooks hooks;
   const CryptoCipher *aes128;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &aes128));
   {
      // The source repeats its four bytes to fill the 16-byte key, so the expected text is
      // 0f1e2d3c four times over.
      FixedRandom random(Hex("0f1e2d3c"));
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(aes128, &key));
      CryptoKey_GetKeyBytes(key, &bytes, &length);
      EXPECT_EQ("0f1e2d3c0f1e2d3c0f1e2d3c0f1e2d3c", ToHex(bytes, length));
      CryptoKey_Free(key);

      // From here on the random source reports failure. Generate must pass that on as a
      // random-device error and replace the junk pointer with NULL.
      random.fail = true;
      key = (CryptoKey *)&hooks;
      EXPECT_EQ(CRYPTO_ERROR_RANDOM_DEVICE, CryptoKey_Generate(aes128, &key));
      EXPECT_EQ(nullptr, key);
      EXPECT_TRUE(hooks.Logged("CryptoKey_Generate: generation of AES-128 key failed\n"));
   }
}

TEST(CryptoKeyAES, BlockLengthChecks)
{
   CryptoKey *key = MakeKey("AES-128", Bytes(16, 0));
   uint8_t in[16] = {1}, out[16];
   // The fill value makes a stray write visible: a zero-length call must succeed and leave all 16
   // bytes as they were.
   memset(out, 0x5a, sizeof out);
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_EncryptBlock(key, in, out, 0));
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_DecryptBlock(key, in, out, 0));
   for (uint8_t b : out) {
      EXPECT_EQ(0x5a, b);
   }
   // A length is refused both when it falls short of a block (15) and when it is two whole blocks
   // (32), so being a multiple of 16 is not enough here, unlike in the CBC calls.
   EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE, CryptoKey_EncryptBlock(key, in, out, 15));
   EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE, CryptoKey_DecryptBlock(key, in, out, 32));

   // Padding adds at least one byte, so a length that is already a multiple of 16 grows by a full
   // block: the size is (length / 16 + 1) * 16, which gives 16 for 15 but 32 for 16.
   struct Case {
      size_t length;
      size_t padded;
   } sizes[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}};
   for (const Case &c : sizes) {
      EXPECT_EQ(c.padded, CryptoKey_GetPaddedSize(key, c.length)) << c.length;
   }
   CryptoKey_Free(key);
}

/* SP 800-38A F.2.1 / F.2.2, CBC-AES128. */
static const char kSPKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
static const char kSPIV[] = "000102030405060708090a0b0c0d0e0f";
// Each source line holds two 16-byte blocks, 64 bytes in all. The space between them is for the
// reader, and Hex() has to skip it.
static const char kSPPlain[] =
   "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
   "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
static const char kSPCipher[] =
   "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
   "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7";

// The same four blocks are processed whole, in pieces and in place. The IV is set back to kSPIV
// before each part, because every successful call with data leaves it changed.
TEST(CryptoKeyAES, SP80038ACBCChainsAcrossCalls)
{
   CryptoKey *key = MakeKey("AES-128", Hex(kSPKey));
   const Bytes plain = Hex(kSPPlain);
   const Bytes expected = Hex(kSPCipher);

   /* One call over four blocks; the IV comes back as the last cipher block. */
   Bytes iv = Hex(kSPIV);
   Bytes whole(64);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), whole.data(), 64));
   EXPECT_EQ(ToHex(expected), ToHex(whole));
   EXPECT_EQ(Bytes(expected.end() - 16, expected.end()), iv);

   /* Calls of one block each, the IV passed on, give the same chain. */
   iv = Hex(kSPIV);
   Bytes pieces(64);
   // The IV must not be reset inside the loop: each call at 0, 16, 32 and 48 needs the cipher
   // block that the call before it left there.
   for (size_t at = 0; at < 64; at += 16) {
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data() + at,
                                                           pieces.data() + at, 16));
   }
   EXPECT_EQ(ToHex(expected), ToHex(pieces));

   /* Decrypting in place, in two calls, also hands on the chain. */
   iv = Hex(kSPIV);
   Bytes buffer = expected;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_CBCDecrypt(key, iv.data(), 16, buffer.data(), buffer.data(), 32));
   // After two blocks the IV must be cipher bytes 16 to 31. Decrypting in place has already
   // overwritten them in buffer, so the call has to save them first, and the test compares with
   // the untouched copy in expected.
   EXPECT_EQ(Bytes(expected.begin() + 16, expected.begin() + 32), iv);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCDecrypt(key, iv.data(), 16, buffer.data() + 32,
                                                        buffer.data() + 32, 32));
   EXPECT_EQ(ToHex(plain), ToHex(buffer));
   EXPECT_EQ(Bytes(expected.end() - 16, expected.end()), iv);
   CryptoKey_Free(key);
}

/*
 * Decryption works in batches of blocks; around and across a batch's end,
 * in place or apart, whole or in two uneven calls, it undoes encryption
 * and hands the chain on.
 */
TEST(CryptoKeyAES, CBCDecryptUndoesEncryptAcrossBatches)
{
   CryptoKey *key = MakeKey("AES-256", Bytes(32, 0x3c));
   // 63, 64 and 65 sit around 64 blocks, 129 is 2 * 64 + 1 and 200 is 3 * 64 + 8, so both full and
   // partly filled batches occur.
   for (size_t blocks : {1, 2, 63, 64, 65, 129, 200}) {
      size_t length = blocks * 16;
      Bytes plain(length);
      for (size_t i = 0; i < length; i++) {
         // Since 31 is odd, the pattern passes through all 256 byte values before it repeats, so
         // neighbouring blocks differ and a misplaced one is noticed.
         plain[i] = (uint8_t)(i * 31 + blocks);
      }
      Bytes iv(16, 0x11), cipherText(length);
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), cipherText.data(), length));
      const Bytes lastBlock(cipherText.end() - 16, cipherText.end());

      // Encryption has moved iv on to the last cipher block, so the starting value must be put
      // back before decrypting.
      iv = Bytes(16, 0x11);
      Bytes apart(length);
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCDecrypt(key, iv.data(), 16, cipherText.data(),
                                                           apart.data(), length));
      EXPECT_EQ(plain, apart) << blocks;
      EXPECT_EQ(lastBlock, iv) << blocks;

      iv = Bytes(16, 0x11);
      Bytes inPlace = cipherText;
      // The division rounds down. For 1 and 2 blocks first is 0, so the first call is empty and
      // must leave the IV alone; for 200 blocks the calls take 66 and 134 blocks.
      size_t first = (blocks / 3) * 16;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_CBCDecrypt(key, iv.data(), 16, inPlace.data(), inPlace.data(), first));
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_CBCDecrypt(key, iv.data(), 16, inPlace.data() + first,
                                     inPlace.data() + first, length - first));
      EXPECT_EQ(plain, inPlace) << blocks;
      EXPECT_EQ(lastBlock, iv) << blocks;
   }
   CryptoKey_Free(key);
}

TEST(CryptoKeyAES, CBCArgumentChecksZeroTheOutput)
{
   CryptoTestHooks hooks;
   CryptoKey *key = MakeKey("AES-128", Hex(kSPKey));
   // The IV buffer really holds 16 bytes even where a case claims 17, so the size has to be
   // checked before the IV is read.
   Bytes iv(16), in(32, 1), out(32, 0x5a);
   struct Case {
      bool encrypt;
      size_t ivLength;
      size_t length;
      const char *line;
   } cases[] = {
      {true, 15, 32, "CryptoKey_CBCEncrypt: wrong IV size (expected 16 bytes, got 15)\n"},
      {false, 17, 32, "CryptoKey_CBCDecrypt: wrong IV size (expected 16 bytes, got 17)\n"},
      {true, 16, 20,
       "CryptoKey_CBCEncrypt: text size (20 bytes) not a multiple of block size (16 bytes)\n"},
      {false, 16, 31,
       "CryptoKey_CBCDecrypt: text size (31 bytes) not a multiple of block size (16 bytes)\n"},
   };
   for (const Case &c : cases) {
      // Both the output and the log are reset for each case, since the log is compared as a whole
      // and the zeroing is only visible over a nonzero fill.
      std::fill(out.begin(), out.end(), 0x5a);
      hooks.log.clear();
      CryptoError err = c.encrypt ? CryptoKey_CBCEncrypt(key, iv.data(), c.ivLength, in.data(),
                                                         out.data(), c.length)
                                  : CryptoKey_CBCDecrypt(key, iv.data(), c.ivLength, in.data(),
                                                         out.data(), c.length);
      EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE, err) << c.line;
      EXPECT_EQ(c.line, hooks.log);
      // A refused call clears exactly as many bytes as the caller asked for, even if that is no
      // multiple of 16: with length 20, bytes 0 to 19 become zero and 20 to 31 keep 0x5a.
      EXPECT_EQ(Bytes(c.length, 0), Bytes(out.begin(), out.begin() + c.length)) << c.line;
      EXPECT_EQ(Bytes(32 - c.length, 0x5a), Bytes(out.begin() + c.length, out.end())) << c.line;
   }
   // With length 0 the buffers may be NULL. The IV check after it shows that neither this call nor
   // the refused ones before it changed the IV.
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCEncrypt(key, iv.data(), 16, NULL, NULL, 0));
   EXPECT_EQ(Bytes(16), iv);
   CryptoKey_Free(key);
}

/*
 * The key stream built by hand: ECB of counter blocks holding the block
 * index as a little-endian 64-bit number and eight zero bytes.
 */
static Bytes
HandStream(CryptoKey *key, uint64_t firstBlock, size_t blocks)
{
   Bytes stream(blocks * 16);
   for (size_t i = 0; i < blocks; i++) {
      uint8_t counter[16] = {0};
      uint64_t index = firstBlock + i;
      for (int b = 0; b < 8; b++) {
         // Lowest byte first: index 258 (0x102) gives 02 01 and then zeros.
         counter[b] = (uint8_t)(index >> (8 * b));
      }
      // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
      // work only in void functions.
      EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_EncryptBlock(key, counter, stream.data() + i * 16, 16));
   }
   return stream;
}

// Repeatable test data: 3, 34, 65 and so on, cut to a byte, so index 9 gives 282 - 256 = 26. Two
// calls with the same length give equal buffers.
static Bytes
Pattern(size_t length)
{
   Bytes out(length);
   for (size_t i = 0; i < length; i++) {
      out[i] = (uint8_t)(i * 31 + 3);
   }
   return out;
}

TEST(CryptoKeyAES, CounterModeMatchesHandBuiltCounters)
{
   CryptoKey *key = MakeKey("AES-128", Hex(kSPKey));
   // Offsets count bytes, not blocks. In the case at UINT64_MAX - 40 the byte position passes 2^64
   // after 41 bytes, but the block index does not return to 0: it runs on from 2^60 - 3 to 2^60 +
   // 2, as HandStream counts it.
   struct Case {
      const char *name;
      uint64_t offset;
      size_t length;
   } cases[] = {
      {"offset 5, 20 bytes", 5, 20},
      {"whole blocks", 32, 48},
      {"tail only", 16, 3},
      {"inside one block", 3, 7},
      {"2^36: byte 4 of the counter", (uint64_t)1 << 36, 40},
      {"2^36 + 9", ((uint64_t)1 << 36) + 9, 23},
      {"counter wraps past 2^64", UINT64_MAX - 40, 80},
      {"several batches", 11, 3000},
   };
   for (const Case &c : cases) {
      // The offset splits into a block index and the bytes to skip in that block. Offset 5 with 20
      // bytes gives first 0, skip 5 and (5 + 20 + 15) / 16 = 2 blocks of stream.
      uint64_t first = c.offset / 16;
      size_t skip = c.offset % 16;
      Bytes stream = HandStream(key, first, (skip + c.length + 15) / 16);
      Bytes plain = Pattern(c.length), out(c.length);
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_CTREncrypt(key, c.offset, plain.data(), out.data(), c.length))
         << c.name;
      for (size_t i = 0; i < c.length; i++) {
         // ASSERT stops at the first wrong byte; otherwise one bad stream could print up to 3000
         // failures.
         ASSERT_EQ(plain[i] ^ stream[skip + i], out[i]) << c.name << " byte " << i;
      }
      // Counter mode XORs the same stream both ways, so decrypting at the same offset, here in
      // place, restores the plaintext.
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_CTRDecrypt(key, c.offset, out.data(), out.data(), c.length));
      EXPECT_EQ(plain, out) << c.name;
   }

   /* The counter block for 2^36 carries 01 in its fifth byte. */
   uint8_t counter[16] = {0, 0, 0, 0, 1};
   uint8_t keyStream[16];
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_EncryptBlock(key, counter, keyStream, 16));
   uint8_t zeros[16] = {0}, out[16];
   // Encrypting zeros yields the bare key stream, which can be compared directly with the
   // encrypted counter block.
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CTREncrypt(key, (uint64_t)1 << 36, zeros, out, 16));
   EXPECT_EQ(ToHex(keyStream, 16), ToHex(out, 16));

   /* Offset 5 over 20 bytes equals bytes 5-24 of a run from offset 0. */
   Bytes zero32(32), run(32), part(20);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CTREncrypt(key, 0, zero32.data(), run.data(), 32));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CTREncrypt(key, 5, zero32.data(), part.data(), 20));
   EXPECT_EQ(Bytes(run.begin() + 5, run.begin() + 25), part);
   CryptoKey_Free(key);
}

/*
 * A cipher with block operations only, so that the generic CBC and counter
 * mode run: AES-128 underneath, reached through a key of its own.
 */
static CryptoError
InnerInit(CryptoKey *key)
{
   // Builds the inner AES key from the outer key's bytes, so key->bytes and key->length must be
   // set before this callback runs. The other callbacks find the inner key in key->state.
   CryptoKey *inner = MakeKey("AES-128", Bytes(key->bytes, key->bytes + key->length));
   key->state = inner;
   return inner != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

// Gives back the reference that InnerInit stored in key->state; without it every block-only key
// would leave its inner key behind. If the inner key could not be made, state is NULL, which
// CryptoKey_Free accepts.
static void
InnerRelease(CryptoKey *key)
{
   CryptoKey_Free(static_cast<CryptoKey *>(key->state));
}

// The callback gets no length: it handles exactly one block, so 16 is fixed here and in
// InnerDecrypt.
static CryptoError
InnerEncrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out)
{
   return CryptoKey_EncryptBlock(static_cast<CryptoKey *>(key->state), in, out, 16);
}

static CryptoError
InnerDecrypt(const CryptoKey *key, const uint8_t *in, uint8_t *out)
{
   return CryptoKey_DecryptBlock(static_cast<CryptoKey *>(key->state), in, out, 16);
}

// The initializers are positional and must follow the field order of CryptoCipher. The NULLs after
// the two block callbacks are what sends CBC and counter mode down the generic path.
static const CryptoCipher kBlockOnly = {
   "block-only", CRYPTO_CIPHER_TYPE_SYMMETRIC, 16, 16, InnerInit, NULL, NULL, InnerRelease,
   InnerEncrypt, InnerDecrypt, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

// Both keys hold the same bytes, so output and final IV must agree whichever path does the work.
TEST(CryptoKeyGeneric, CBCAndCounterModeEqualTheCiphersOwn)
{
   CryptoKey *aes = MakeKey("AES-128", Hex(kSPKey));
   CryptoKey *generic = NULL;
   Bytes keyBytes = Hex(kSPKey);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Create(&kBlockOnly, keyBytes.data(), 16, &generic));

   Bytes plain = Pattern(96), a(96), b(96);
   Bytes ivA = Hex(kSPIV), ivB = Hex(kSPIV);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCEncrypt(aes, ivA.data(), 16, plain.data(), a.data(), 96));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_CBCEncrypt(generic, ivB.data(), 16, plain.data(), b.data(), 96));
   EXPECT_EQ(a, b);
   EXPECT_EQ(ivA, ivB);

   /* In place, so the saved cipher block is what chains. */
   ivB = Hex(kSPIV);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CBCDecrypt(generic, ivB.data(), 16, b.data(), b.data(), 96));
   EXPECT_EQ(plain, b);
   // ivA still holds the last cipher block from encryption; generic decryption must leave the same
   // value behind, although b has been overwritten by then.
   EXPECT_EQ(ivA, ivB);

   Bytes longPlain = Pattern(1100), ctrA(1100), ctrB(1100);
   // 77 = 4 * 16 + 13, so the run starts with the last 3 bytes of a block, goes on for 68 whole
   // blocks and ends with 9 bytes of another: partial blocks at both ends.
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_CTREncrypt(aes, 77, longPlain.data(), ctrA.data(), 1100));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_CTREncrypt(generic, 77, longPlain.data(), ctrB.data(), 1100));
   EXPECT_EQ(ctrA, ctrB);
   CryptoKey_Free(generic);
   CryptoKey_Free(aes);
}

// Four threads use one key without a lock, which only works if encrypting and decrypting do not
// change the key.
TEST(CryptoKeyAES, OneKeySharedByThreads)
{
   CryptoKey *key = MakeKey("AES-256", Pattern(32));
   Bytes plain = Pattern(512);
   Bytes expected(512), iv(16, 9);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKey_CBCEncrypt(key, iv.data(), 16, plain.data(), expected.data(), 512));

   // Several threads may count a mismatch at the same moment, so the counter is atomic and is
   // checked once, after they have ended.
   std::atomic<int> wrong{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int round = 0; round < 200; round++) {
            // CBC writes to the IV and the output, so each round has its own; only key, plain and
            // expected are shared, and they are just read.
            Bytes chain(16, 9), out(512);
            if (CryptoKey_CBCEncrypt(key, chain.data(), 16, plain.data(), out.data(), 512) !=
                   CRYPTO_ERROR_SUCCESS ||
                out != expected) {
               wrong++;
            }
            chain.assign(16, 9);
            if (CryptoKey_CBCDecrypt(key, chain.data(), 16, out.data(), out.data(), 512) !=
                   CRYPTO_ERROR_SUCCESS ||
                out != plain) {
               wrong++;
            }
         }
      });
   }
   // The threads hold references to this function's locals, so they must be joined before the key
   // is freed and the buffers go out of scope.
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(0, wrong.load());
   CryptoKey_Free(key);
}
