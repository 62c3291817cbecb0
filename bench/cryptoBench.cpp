/*
 * Sector-sized (512-byte) AES-128-CBC through keys, whose libcrypto
 * contexts are keyed once when the key is made, beside two baselines on
 * the same buffers: one libcrypto context keyed once and given each
 * sector's IV (the figure to reach), and a fresh context keyed for every
 * sector.  Bytes/s of sector data, encryption and decryption, plus counter
 * mode over the same sectors.
 *
 * HMAC-SHA-1 over 512-byte messages with the key set up once, beside
 * libcrypto's MAC context keyed once and re-initialised per message, and
 * beside the one-call form that takes the key every time.
 */

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "crypto.h"
#include "cryptoKey.h"

namespace {

// Every benchmark makes the same pass over 256 sectors held in memory, and the variants differ
// only in how much key and context setup falls inside the timed loop. Setup placed before the loop
// is not counted, so the gap between two variants is the cost of what one of them repeats per
// sector. The CBC variants share a helper per method, with a flag for the direction, and derive a
// new IV for each sector. The HMAC variants treat each sector as one message.
constexpr size_t kSector = 512;
constexpr size_t kSectors = 256;   // 128 KiB per iteration
const uint8_t kKeyBytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Separate buffers, so the input stays the same in every iteration. The decryption benchmarks run
// over this filler too: without padding, CBC decrypts whatever whole blocks it is given.
struct Sectors {
   std::vector<uint8_t> in = std::vector<uint8_t>(kSector * kSectors, 0x5a);
   std::vector<uint8_t> out = std::vector<uint8_t>(kSector * kSectors);
};

/* The IV of a sector: its number, as a disk would derive it. */
void
SectorIV(size_t sector, uint8_t iv[16])
{
   memset(iv, 0, 16);
   // Copies the number in the machine's own byte order and leaves the rest zero: on a
   // little-endian machine sector 255 gives ff followed by fifteen zero bytes.
   memcpy(iv, &sector, sizeof sector);
}

// The caller owns the key and frees it with CryptoKey_Free.
CryptoKey *
NewKey()
{
   const CryptoCipher *cipher;
   CryptoKey *key = NULL;
   CryptoCipher_FromString("AES-128", &cipher);
   CryptoKey_Create(cipher, kKeyBytes, sizeof kKeyBytes, &key);
   return key;
}

void
PreKeyed(benchmark::State &state, bool encrypt)
{
   CryptoKey *key = NewKey();
   Sectors s;
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         uint8_t iv[16];
         SectorIV(i, iv);
         // Input and output use the same offset: sector 2 covers bytes 1024 to 1535 of both
         // buffers.
         const uint8_t *in = s.in.data() + i * kSector;
         uint8_t *out = s.out.data() + i * kSector;
         CryptoError err = encrypt ? CryptoKey_CBCEncrypt(key, iv, 16, in, out, kSector)
                                   : CryptoKey_CBCDecrypt(key, iv, 16, in, out, kSector);
         if (err != CRYPTO_ERROR_SUCCESS) {
            // SkipWithError marks the run as failed but does not leave the function, so the key is
            // still freed below.
            state.SkipWithError("CBC failed");
         }
      }
      benchmark::DoNotOptimize(s.out.data());
   }
   // Each iteration passes 256 * 512 = 131072 bytes.
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
   CryptoKey_Free(key);
}

void
FreshContext(benchmark::State &state, bool encrypt)
{
   // Fetched once, outside the timing, so that a sector pays for a new context and key setup but
   // not for finding the algorithm by name.
   EVP_CIPHER *cbc = EVP_CIPHER_fetch(NULL, "AES-128-CBC", NULL);
   Sectors s;
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         uint8_t iv[16];
         SectorIV(i, iv);
         EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
         int written = 0;
         // Padding is off so that the update alone turns 512 bytes into 512 in both directions.
         // With it on, decryption would hold back the last block and write 496, waiting for a
         // final call that is not made here.
         if (EVP_CipherInit_ex2(ctx, cbc, kKeyBytes, iv, encrypt ? 1 : 0, NULL) != 1 ||
             EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
             EVP_CipherUpdate(ctx, s.out.data() + i * kSector, &written,
                              s.in.data() + i * kSector, (int)kSector) != 1) {
            state.SkipWithError("EVP failed");
         }
         EVP_CIPHER_CTX_free(ctx);
      }
      benchmark::DoNotOptimize(s.out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
   EVP_CIPHER_free(cbc);
}

/* One context keyed once; each sector only sets its IV. */
void
ReusedContext(benchmark::State &state, bool encrypt)
{
   EVP_CIPHER *cbc = EVP_CIPHER_fetch(NULL, "AES-128-CBC", NULL);
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   // Sets the cipher, key and direction but no IV, which each sector supplies before its data.
   if (EVP_CipherInit_ex2(ctx, cbc, kKeyBytes, NULL, encrypt ? 1 : 0, NULL) != 1 ||
       EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      state.SkipWithError("EVP failed");
   }
   Sectors s;
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         uint8_t iv[16];
         SectorIV(i, iv);
         int written = 0;
         // A NULL cipher and key and a direction of -1 keep what the context already has. The new
         // IV also replaces the chaining value left by the previous sector, so each sector stands
         // alone.
         if (EVP_CipherInit_ex2(ctx, NULL, NULL, iv, -1, NULL) != 1 ||
             EVP_CipherUpdate(ctx, s.out.data() + i * kSector, &written,
                              s.in.data() + i * kSector, (int)kSector) != 1) {
            state.SkipWithError("EVP failed");
         }
      }
      benchmark::DoNotOptimize(s.out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
   EVP_CIPHER_CTX_free(ctx);
   EVP_CIPHER_free(cbc);
}

void
BM_CBCEncryptPreKeyed(benchmark::State &state) { PreKeyed(state, true); }
void
BM_CBCEncryptReusedContext(benchmark::State &state) { ReusedContext(state, true); }
void
BM_CBCEncryptFreshContext(benchmark::State &state) { FreshContext(state, true); }
// The directions are timed apart because CBC encryption needs each block's result before the next,
// while decryption can work on several blocks at once.
void
BM_CBCDecryptPreKeyed(benchmark::State &state) { PreKeyed(state, false); }
void
BM_CBCDecryptReusedContext(benchmark::State &state) { ReusedContext(state, false); }
void
BM_CBCDecryptFreshContext(benchmark::State &state) { FreshContext(state, false); }

void
BM_CTRPreKeyed(benchmark::State &state)
{
   CryptoKey *key = NewKey();
   Sectors s;
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         // Takes the sector's byte position where the CBC calls take an IV: sector 3 passes 1536.
         CryptoKey_CTREncrypt(key, i * kSector, s.in.data() + i * kSector,
                              s.out.data() + i * kSector, kSector);
      }
      benchmark::DoNotOptimize(s.out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
   CryptoKey_Free(key);
}

// Looks the algorithm up by name. Both callers do so before their timed loop, and neither frees
// the result.
const CryptoKeyedHash *
HMACSHA1()
{
   const CryptoKeyedHash *hmac = NULL;
   CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   return hmac;
}

/* The key set up once. */
void
BM_HMACPreKeyed(benchmark::State &state)
{
   CryptoKeyedHashKey *key = NULL;
   CryptoKeyedHashKey_Create(HMACSHA1(), kKeyBytes, sizeof kKeyBytes, &key);
   Sectors s;
   // A SHA-1 MAC is 20 bytes long.
   uint8_t mac[20];
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         if (CryptoKeyedHashKey_Compute(key, s.in.data() + i * kSector, kSector, mac,
                                        sizeof mac) != CRYPTO_ERROR_SUCCESS) {
            state.SkipWithError("HMAC failed");
         }
         benchmark::DoNotOptimize(mac);
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
   CryptoKeyedHashKey_Destroy(key);
}

/* The key given with every message. */
void
BM_HMACPerCall(benchmark::State &state)
{
   const CryptoKeyedHash *hmac = HMACSHA1();
   Sectors s;
   uint8_t mac[20];
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         // Key setup happens inside this call, so it is paid 256 times per iteration; this is the
         // difference from BM_HMACPreKeyed.
         if (CryptoKeyedHash_Compute(hmac, kKeyBytes, sizeof kKeyBytes, s.in.data() + i * kSector,
                                     kSector, mac, sizeof mac) != CRYPTO_ERROR_SUCCESS) {
            state.SkipWithError("HMAC failed");
         }
         benchmark::DoNotOptimize(mac);
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
}

/* libcrypto's MAC context keyed once, re-initialised for each message. */
void
BM_HMACReusedContext(benchmark::State &state)
{
   EVP_MAC *algorithm = EVP_MAC_fetch(NULL, OSSL_MAC_NAME_HMAC, NULL);
   EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(algorithm);
   // A writable array, because the parameter constructor takes a non-const char pointer. It keeps
   // that pointer, so the array must live until EVP_MAC_init has read it; the length of 0 there
   // means the string's own length.
   char digest[] = OSSL_DIGEST_NAME_SHA1;
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
   };
   if (EVP_MAC_init(ctx, kKeyBytes, sizeof kKeyBytes, params) != 1) {
      state.SkipWithError("EVP failed");
   }
   Sectors s;
   uint8_t mac[20];
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         size_t macLength = 0;
         // With no key and no parameters this restarts the MAC under the key and digest set before
         // the loop. Without it the context could not take another message after EVP_MAC_final.
         if (EVP_MAC_init(ctx, NULL, 0, NULL) != 1 ||
             EVP_MAC_update(ctx, s.in.data() + i * kSector, kSector) != 1 ||
             EVP_MAC_final(ctx, mac, &macLength, sizeof mac) != 1) {
            state.SkipWithError("EVP failed");
         }
         benchmark::DoNotOptimize(mac);
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
   EVP_MAC_CTX_free(ctx);
   EVP_MAC_free(algorithm);
}

}  // namespace

// Benchmarks run and print in the order they are registered, so each group's variants appear next
// to each other.
BENCHMARK(BM_CBCEncryptPreKeyed);
BENCHMARK(BM_CBCEncryptReusedContext);
BENCHMARK(BM_CBCEncryptFreshContext);
BENCHMARK(BM_CBCDecryptPreKeyed);
BENCHMARK(BM_CBCDecryptReusedContext);
BENCHMARK(BM_CBCDecryptFreshContext);
BENCHMARK(BM_CTRPreKeyed);
BENCHMARK(BM_HMACPreKeyed);
BENCHMARK(BM_HMACPerCall);
BENCHMARK(BM_HMACReusedContext);

BENCHMARK_MAIN();
