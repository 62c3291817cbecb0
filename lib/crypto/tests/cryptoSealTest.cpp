/*
 * cryptoSealTest.cpp --
 *
 *    The sealed form: its exact bytes, its sizes, and its checks.
 */

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cryptoInt.h"
#include "cryptoTestUtil.h"

// Seals and opens short texts with an AES-128 key and HMAC-SHA-1, and compares bytes, sizes, error
// codes and log lines. A sealed text is a 16-byte IV, the CBC blocks of the padded text, then a
// 20-byte MAC. The fixture makes a fresh key for each test and frees it afterwards. Tests that
// need a known IV or the log create a FixedRandom or CryptoTestHooks object, which takes over a
// process-wide setting until it leaves scope.
static const char kKey[] = "000102030405060708090a0b0c0d0e0f";
static const char kIV[] = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
/* The one line of every opening that fails its padding or its MAC. */
static const char kVerifyFailed[] = "SymmetricDecryptWithMAC: padding or MAC fails to verify\n";

class CryptoSeal : public ::testing::Test {
protected:
   void SetUp() override
   {
      key = MakeKey("AES-128", Hex(kKey));
      ASSERT_NE(nullptr, key);
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac));
   }
   void TearDown() override { CryptoKey_Free(key); }

   Bytes Seal(const Bytes &data)
   {
      uint8_t *sealed = NULL;
      size_t length = 0;
      // ASSERT_EQ needs a function returning void, so a failed seal is only recorded here and the
      // caller goes on with the bytes that came back.
      EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_EncryptWithMAC(key, hmac, data.data(), data.size(), &sealed, &length));
      Bytes out(sealed, sealed + length);
      free(sealed);
      return out;
   }

   CryptoError Open(const Bytes &sealed, Bytes *data)
   {
      // Both outputs start as junk, so the failure branch proves that the call itself reset them
      // to NULL and 0.
      uint8_t *plain = (uint8_t *)this;
      size_t length = 1;
      CryptoError err =
         CryptoKey_DecryptWithMAC(key, hmac, sealed.data(), sealed.size(), &plain, &length);
      if (err == CRYPTO_ERROR_SUCCESS) {
         data->assign(plain, plain + length);
         free(plain);
      } else {
         EXPECT_EQ(nullptr, plain);
         EXPECT_EQ(0u, length);
      }
      return err;
   }

   CryptoKey *key = NULL;
   const CryptoKeyedHash *hmac = NULL;
};

TEST_F(CryptoSeal, BytesEqualTheOpensslCommandLine)
{
   /* Expected bytes: the output of sealedVector.sh beside this file. */
   struct Case {
      const char *text;
      const char *sealed;
   } cases[] = {
      {"", "f0e1d2c3b4a5968778695a4b3c2d1e0f35760540f6143d6d133c1b9e3ae7cce45433122f77bcf8a4d9b8"
           "74b4149823ef5b7c207e"},
      {"alice:host1", "f0e1d2c3b4a5968778695a4b3c2d1e0f26323bc3acb0266d8c82bc82b56dd2d00d9d11db"
                      "e6ba04004a1eefd7504227b5eb7bd7d5"},
      {"0123456789abcdef",
       "f0e1d2c3b4a5968778695a4b3c2d1e0f67d1743e6380be3f7662658d80229bfc4806adf9ce925e2441ae1f5c"
       "271173d68872c1afddd93ac7eb41f5a948a46be25db5c8b3"},
      {"a disk key for vm.rkdk, kept in vm.ruk",
       "f0e1d2c3b4a5968778695a4b3c2d1e0f411406904b3bf899a84a690487b9d8fab77b892acb3eb77e2f82005d"
       "c3b5d6956edd1f370de1317213eb07ece13d71118c738b049203d80285454004d19d35b9cf74bed0"},
   };
   // FixedRandom starts again at its first byte for each request, so this one object gives the
   // same IV to every seal in the loop, and the expected texts share their first 32 hex digits.
   FixedRandom random(Hex(kIV));
   for (const Case &c : cases) {
      Bytes sealed = Seal(Text(c.text));
      EXPECT_EQ(c.sealed, ToHex(sealed)) << '"' << c.text << '"';
      Bytes opened;
      // Opens the expected bytes, not the ones just sealed, so the opener is held to the format
      // even if the sealer drifts.
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Open(Hex(c.sealed), &opened)) << c.text;
      EXPECT_EQ(Text(c.text), opened);
   }
}

TEST_F(CryptoSeal, Sizes)
{
   // Padding adds 1 to 16 bytes, so a full last block gains another one: 15 bytes pad to 16 and
   // give 16 + 16 + 20 = 52, while 16 bytes pad to 32 and give 68. 100 bytes pad to 112, giving
   // 148.
   struct Case {
      size_t length;
      size_t sealed;
   } cases[] = {{0, 52}, {15, 52}, {16, 68}, {17, 68}, {100, 148}};
   for (const Case &c : cases) {
      Bytes data(c.length, 'x');
      Bytes sealed = Seal(data);
      EXPECT_EQ(c.sealed, sealed.size()) << c.length;
      Bytes opened;
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS, Open(sealed, &opened)) << c.length;
      EXPECT_EQ(data, opened);
   }
}

TEST_F(CryptoSeal, EveryFlippedBitFailsToOpen)
{
   CryptoTestHooks hooks;
   const Bytes sealed = Seal(Text("alice:host1"));
   // The 11 bytes of text are padded with five bytes of 05, making 52 sealed bytes and 416 bits.
   // Bit 0 turns the first text byte from 61 to 60, which only the MAC can notice; bit 120 turns
   // the last pad byte from 05 to 04, which breaks the padding. Both must give the same error and
   // line.
   for (size_t bit = 0; bit < sealed.size() * 8; bit++) {
      Bytes damaged = sealed;
      damaged[bit / 8] ^= (uint8_t)(1 << (bit % 8));
      // The capture only appends, so lines of an earlier round would spoil the exact comparison
      // below.
      hooks.log.clear();
      Bytes opened;
      ASSERT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Open(damaged, &opened)) << "bit " << bit;
      EXPECT_EQ(kVerifyFailed, hooks.log) << "bit " << bit;
   }
}

TEST_F(CryptoSeal, ShapeChecksOfTheInput)
{
   CryptoTestHooks hooks;
   const Bytes sealed = Seal(Bytes(20, 'x'));   /* 68 bytes */
   // The minimum is IV, one block and MAC: 16 + 16 + 20 = 52. A length of 60 passes that check but
   // leaves 60 - 36 = 24 bytes of ciphertext, which is no whole number of blocks and has its own
   // error code.
   struct Case {
      size_t length;
      CryptoError err;
      const char *line;
   } cases[] = {
      {0, CRYPTO_ERROR_OPERATION_FAILED,
       "SymmetricDecryptWithMAC: inputSize (0 bytes) less than minimum (52 bytes)\n"},
      {51, CRYPTO_ERROR_OPERATION_FAILED,
       "SymmetricDecryptWithMAC: inputSize (51 bytes) less than minimum (52 bytes)\n"},
      {60, CRYPTO_ERROR_BAD_BUFFER_SIZE,
       "DecryptWithPadding: ciphertext (24 bytes) not a multiple of block size (16 bytes)\n"},
   };
   for (const Case &c : cases) {
      hooks.log.clear();
      Bytes opened;
      EXPECT_EQ(c.err, Open(Bytes(sealed.begin(), sealed.begin() + c.length), &opened))
         << c.length;
      EXPECT_EQ(c.line, hooks.log);
   }
}

/*
 * Bad padding and a bad MAC must look alike to whoever sees the result or
 * the log, or the opener decrypts for anyone who can feed it blocks.
 */
TEST_F(CryptoSeal, PaddingAndMACFailuresGiveOneAnswer)
{
   CryptoTestHooks hooks;
   /*
    * One block whose last bytes are the padding, then a MAC of zeros or the
    * true MAC of the whole block (which must not pass for unsound padding).
    */
   struct Case {
      const char *what;
      Bytes lastBlock;
      bool macOfWholeBlock;
   } cases[] = {
      {"pad byte 0", Hex("41414141414141414141414141414100"), false},
      {"pad byte 17", Hex("41414141414141414141414141414111"), false},
      {"pad bytes that differ", Hex("41414141414141414141414141410303"), false},
      {"pad bytes that differ, MAC of the block", Hex("41414141414141414141414141410303"), true},
      {"sound padding, wrong MAC", Hex("41414141414141414141414141030303"), false},
   };
   for (const Case &c : cases) {
      // The sealed form is put together by hand because the sealing call adds sound padding
      // itself. The IV passed to the cipher is a separate copy, so `sealed` keeps the original
      // whatever the call does to its argument.
      Bytes iv = Hex(kIV), sealed = Hex(kIV);
      Bytes block(16);
      ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                CryptoKey_CBCEncrypt(key, iv.data(), 16, c.lastBlock.data(), block.data(), 16));
      sealed.insert(sealed.end(), block.begin(), block.end());
      // Starts as 20 zero bytes, which serve as the wrong MAC. The true one is computed with the
      // cipher key's own bytes over all 16 plaintext bytes, so an opener that took bad padding for
      // no padding would find it matching.
      Bytes mac(20);
      if (c.macOfWholeBlock) {
         Bytes keyBytes = Hex(kKey);
         ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
                   CryptoKeyedHash_Compute(hmac, keyBytes.data(), keyBytes.size(),
                                           c.lastBlock.data(), 16, mac.data(), mac.size()));
      }
      sealed.insert(sealed.end(), mac.begin(), mac.end());
      hooks.log.clear();
      Bytes opened;
      EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED, Open(sealed, &opened)) << c.what;
      EXPECT_EQ(kVerifyFailed, hooks.log) << c.what;
      EXPECT_TRUE(opened.empty()) << c.what;
   }
}

TEST_F(CryptoSeal, AnotherKeyFailsAndRandomFailureLeavesNothing)
{
   const Bytes sealed = Seal(Text("data"));
   // Differs from kKey in the first byte only, ff in place of 00.
   CryptoKey *other = MakeKey("AES-128", Hex("ff0102030405060708090a0b0c0d0e0f"));
   uint8_t *plain = NULL;
   size_t length = 0;
   {
      // Lives in an inner block so that the hooks are reset before the random source part begins.
      CryptoTestHooks hooks;
      EXPECT_EQ(CRYPTO_ERROR_OPERATION_FAILED,
                CryptoKey_DecryptWithMAC(other, hmac, sealed.data(), sealed.size(), &plain,
                                         &length));
      EXPECT_EQ(nullptr, plain);
   }
   CryptoKey_Free(other);

   // Installed after the seal above, which needs a working source. With `fail` set the source
   // fills the buffer with aa and returns an error, so the byte given here is never handed out.
   FixedRandom random(Hex("00"));
   random.fail = true;
   // Non-NULL on entry, as is the length of 5, so the checks below show that a failed seal clears
   // both.
   uint8_t *out = (uint8_t *)this;
   length = 5;
   EXPECT_EQ(CRYPTO_ERROR_RANDOM_DEVICE,
             CryptoKey_EncryptWithMAC(key, hmac, (const uint8_t *)"x", 1, &out, &length));
   EXPECT_EQ(nullptr, out);
   EXPECT_EQ(0u, length);
}
