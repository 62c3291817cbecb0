/*
 * cryptoHashTest.cpp --
 *
 *    Algorithm registries, hashes and keyed hashes.
 */

#include <gtest/gtest.h>

#include "cryptoInt.h"
#include "cryptoTestUtil.h"

// Looks algorithms up by name and checks their sizes, then runs the hashes and keyed hashes
// against known digests. The same result is reached by several routes, which must agree: one call,
// a state fed in pieces, and a key set up once and used repeatedly. The tests also fix what
// happens to the output buffer on failure: a wrong size leaves it untouched, while a failing
// random source leaves it zeroed.
TEST(CryptoRegistry, LookupsAreExactAndCaseSensitive)
{
   const CryptoCipher *cipher = NULL;
   EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM, CryptoCipher_FromString("aes-128", &cipher));
   // A failed lookup leaves the pointer NULL, so no stale algorithm can be picked up from it.
   EXPECT_EQ(nullptr, cipher);
   // The trailing space alone makes the name unknown: nothing is trimmed before the comparison.
   EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM, CryptoCipher_FromString("AES-128 ", &cipher));

   struct Case {
      const char *name;
      uint32_t keySize;
   } ciphers[] = {{"AES-128", 16}, {"AES-192", 24}, {"AES-256", 32}};
   for (const Case &c : ciphers) {
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString(c.name, &cipher)) << c.name;
      EXPECT_STREQ(c.name, CryptoCipher_ToString(cipher));
      EXPECT_EQ(CRYPTO_CIPHER_TYPE_SYMMETRIC, CryptoCipher_GetType(cipher));
      EXPECT_EQ(16u, CryptoCipher_GetBlockSize(cipher));
      EXPECT_EQ(c.keySize, CryptoCipher_GetKeySize(cipher)) << c.name;
   }

   const CryptoHash *hash = NULL;
   EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM, CryptoHash_FromString("sha-1", &hash));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_FromString("SHA-1-128", &hash));
   // Truncation shortens only the output, to 16 bytes; the block size is still the 64 bytes of
   // SHA-1.
   EXPECT_EQ(64u, CryptoHash_GetBlockSize(hash));
   EXPECT_EQ(16u, CryptoHash_GetOutputSize(hash));

   const CryptoKeyedHash *keyed = NULL;
   EXPECT_EQ(CRYPTO_ERROR_UNKNOWN_ALGORITHM, CryptoKeyedHash_FromString("HMAC-SHA1", &keyed));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &keyed));
   EXPECT_EQ(20u, CryptoKeyedHash_GetOutputSize(keyed));
}

TEST(CryptoHash, SHA1AndItsTruncation)
{
   const Bytes abc = Text("abc");
   const char *digest = "a9993e364706816aba3e25717850c26c9cd0d89d";
   const CryptoHash *sha1, *sha1_128;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_FromString("SHA-1", &sha1));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_FromString("SHA-1-128", &sha1_128));

   uint8_t out[20];
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_Compute(sha1, abc.data(), 3, out, 20));
   EXPECT_EQ(digest, ToHex(out, 20));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_Compute(sha1_128, abc.data(), 3, out, 16));
   // The truncated hash is the front of the full digest: 32 hex digits are its first 16 bytes.
   EXPECT_EQ(std::string(digest, 32), ToHex(out, 16));

   /* In pieces, with an empty piece given as NULL. */
   CryptoHashState *state = CryptoHashState_Create(sha1);
   ASSERT_NE(nullptr, state);
   EXPECT_EQ(sha1, CryptoHashState_GetHash(state));
   CryptoHashState_Process(state, "a", 1);
   // An empty piece between the others must not alter the digest, even with a NULL pointer.
   CryptoHashState_Process(state, NULL, 0);
   CryptoHashState_Process(state, "bc", 2);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHashState_Finish(state, out, 20));
   EXPECT_EQ(digest, ToHex(out, 20));
}

// The buffer is filled with 0x5a beforehand, so any byte written before the size is rejected would
// show. The size must match exactly: 16 bytes are refused for a 20-byte hash, not filled with a
// truncated digest.
TEST(CryptoHash, FinishIntoWrongSizeWritesNothing)
{
   CryptoTestHooks hooks;
   const CryptoHash *sha1;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_FromString("SHA-1", &sha1));
   uint8_t out[16];
   memset(out, 0x5a, sizeof out);
   CryptoHashState *state = CryptoHashState_Create(sha1);
   CryptoHashState_Process(state, "abc", 3);
   // Finish ends the computation even when it fails: the variable is given a new state below with
   // no separate release of this one.
   EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE, CryptoHashState_Finish(state, out, 16));
   EXPECT_TRUE(hooks.Logged("hash outputs 20 bytes but buffer is 16 bytes\n")) << hooks.log;
   for (uint8_t b : out) {
      EXPECT_EQ(0x5a, b);
   }

   /* Abandoning a computation is finishing into nothing. */
   state = CryptoHashState_Create(sha1);
   EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHashState_Finish(state, NULL, 0));

   const CryptoKeyedHash *hmac;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac));
   // The one-call keyed hash keeps the same rule, and the buffer still holds the 0x5a fill from
   // above.
   EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE,
             CryptoKeyedHash_Compute(hmac, (const uint8_t *)"k", 1, "abc", 3, out, 16));
   EXPECT_TRUE(hooks.Logged("keyedHash outputs 20 bytes but buffer is 16 bytes\n")) << hooks.log;
   for (uint8_t b : out) {
      EXPECT_EQ(0x5a, b);
   }
}

// Takes the byte first and the count second, the reverse of the constructor it calls.
static Bytes
Repeat(uint8_t byte, size_t count)
{
   return Bytes(count, byte);
}

// Runs each vector through the one-call form and through a prepared key, for the full and the
// truncated hash. The expected truncated value is always the first 32 hex digits of the full one,
// so each case needs only one literal.
TEST(CryptoKeyedHash, RFC2202Vectors)
{
   Bytes key4;
   // Builds the 25-byte key 01, 02 and so on up to 19 in hex.
   for (uint8_t i = 1; i <= 25; i++) {
      key4.push_back(i);
   }
   // The 80-byte keys are longer than the 64-byte block, so they take the path where HMAC hashes
   // the key first; the other keys are used as they are.
   struct Case {
      const char *name;
      Bytes key;
      Bytes data;
      const char *mac;
   } cases[] = {
      {"1", Repeat(0x0b, 20), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", Text("Jefe"), Text("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", Repeat(0xaa, 20), Repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"4", key4, Repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"5", Repeat(0x0c, 20), Text("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"6 (80-byte key)", Repeat(0xaa, 80),
       Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"7 (80-byte key)", Repeat(0xaa, 80),
       Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
   };
   const CryptoKeyedHash *hmac, *hmac128;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1-128", &hmac128));
   for (const Case &c : cases) {
      uint8_t out[20];
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_Compute(hmac, c.key.data(), c.key.size(),
                                                              c.data.data(), c.data.size(), out,
                                                              20))
         << c.name;
      EXPECT_EQ(c.mac, ToHex(out, 20)) << c.name;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKeyedHash_Compute(hmac128, c.key.data(), c.key.size(), c.data.data(),
                                        c.data.size(), out, 16))
         << c.name;
      EXPECT_EQ(std::string(c.mac, 32), ToHex(out, 16)) << c.name;

      /* A key set up once gives the same bytes, message after message. */
      CryptoKeyedHashKey *key = NULL, *key128 = NULL;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKeyedHashKey_Create(hmac, c.key.data(), c.key.size(), &key));
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKeyedHashKey_Create(hmac128, c.key.data(), c.key.size(), &key128));
      // The prepared key remembers which algorithm it was made for, so Compute is not given it
      // again.
      EXPECT_EQ(hmac128, CryptoKeyedHashKey_GetKeyedHash(key128));
      // The second round would differ if computing a message changed the prepared key.
      for (int round = 0; round < 2; round++) {
         ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                   CryptoKeyedHashKey_Compute(key, c.data.data(), c.data.size(), out, 20));
         EXPECT_EQ(c.mac, ToHex(out, 20)) << c.name;
         ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                   CryptoKeyedHashKey_Compute(key128, c.data.data(), c.data.size(), out, 16));
         EXPECT_EQ(std::string(c.mac, 32), ToHex(out, 16)) << c.name;
      }
      CryptoKeyedHashKey_Destroy(key);
      CryptoKeyedHashKey_Destroy(key128);
   }
}

TEST(CryptoKeyedHashKey, EmptyKeyAndWrongOutputLength)
{
   CryptoTestHooks hooks;
   const CryptoKeyedHash *hmac;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac));
   CryptoKeyedHashKey *key = NULL;
   // A NULL key of length 0 is valid and gives a usable prepared key.
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHashKey_Create(hmac, NULL, 0, &key));
   uint8_t out[20];
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHashKey_Compute(key, NULL, 0, out, 20));
   // The same value is expected from the one-call form in the next test, so the two routes agree
   // on empty input too.
   EXPECT_EQ("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", ToHex(out, 20));

   // Replaces the digest just computed by a known fill, so that the loop below can tell whether
   // the refused call wrote anything.
   memset(out, 0x5a, sizeof out);
   EXPECT_EQ(CRYPTO_ERROR_BAD_BUFFER_SIZE, CryptoKeyedHashKey_Compute(key, "abc", 3, out, 16));
   EXPECT_TRUE(hooks.Logged("keyedHash outputs 20 bytes but buffer is 16 bytes\n")) << hooks.log;
   for (uint8_t b : out) {
      EXPECT_EQ(0x5a, b);
   }
   CryptoKeyedHashKey_Destroy(key);
   // Destroying NULL is allowed, so cleanup code need not test for it.
   CryptoKeyedHashKey_Destroy(NULL);
}

// HMAC replaces a key longer than the hash's block by its digest. A 100-byte key is over the 64
// bytes of SHA-1, so it and its own 20-byte digest must give the same MAC.
TEST(CryptoKeyedHash, LongKeyEqualsItsDigestAndEmptyKeyWorks)
{
   const CryptoKeyedHash *hmac;
   const CryptoHash *sha1;
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_FromString("SHA-1", &sha1));
   Bytes longKey(100);
   for (size_t i = 0; i < longKey.size(); i++) {
      // The cast wraps at 256: index 36 gives 252 and index 37 gives 3.
      longKey[i] = (uint8_t)(i * 7);
   }
   uint8_t digest[20], a[20], b[20];
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoHash_Compute(sha1, longKey.data(), 100, digest, 20));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
             CryptoKeyedHash_Compute(hmac, longKey.data(), 100, "data", 4, a, 20));
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_Compute(hmac, digest, 20, "data", 4, b, 20));
   // Kept as text because the empty-key computation below overwrites the array, and the run in
   // pieces still needs this value.
   const std::string whole = ToHex(a, 20);
   EXPECT_EQ(whole, ToHex(b, 20));

   /* HMAC-SHA-1 with an empty key over empty data (a known value). */
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_Compute(hmac, NULL, 0, NULL, 0, a, 20));
   EXPECT_EQ("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", ToHex(a, 20));

   /* In pieces. */
   CryptoKeyedHashState *state = CryptoKeyedHashState_Create(hmac, longKey.data(), 100);
   ASSERT_NE(nullptr, state);
   EXPECT_EQ(hmac, CryptoKeyedHashState_GetKeyedHash(state));
   // "da", nothing and "ta" add up to the "data" hashed in one call above, so the MAC must be the
   // same.
   CryptoKeyedHashState_Process(state, "da", 2);
   CryptoKeyedHashState_Process(state, NULL, 0);
   CryptoKeyedHashState_Process(state, "ta", 2);
   ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHashState_Finish(state, b, 20));
   EXPECT_EQ(whole, ToHex(b, 20));
}

// Callers depend on the error as well as on the zeroes: SymmetricEncryptWithMAC draws its IV from
// this function and gives up when it fails, so that nothing is sealed under a predictable IV.
TEST(CryptoRandom, SourceFailureZeroesTheBuffer)
{
   FixedRandom random(Hex("01"));
   random.fail = true;
   // Left without initial values: the zeroes checked below have to come from the failing call.
   uint8_t buffer[8];
   EXPECT_EQ(CRYPTO_ERROR_RANDOM_DEVICE, Crypto_GetRandomBytes(buffer, sizeof buffer));
   for (uint8_t b : buffer) {
      EXPECT_EQ(0, b);
   }
}
