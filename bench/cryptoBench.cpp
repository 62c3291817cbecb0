/*
 * Sector-sized (512-byte) AES-128-CBC through keys, whose libcrypto
 * contexts are keyed once when the key is made, beside the baseline of a
 * fresh libcrypto context keyed for every sector.  Bytes/s of sector data,
 * encryption and decryption, plus counter mode over the same sectors.
 */

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "crypto.h"
#include "cryptoKey.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kSectors = 256;   // 128 KiB per iteration
const uint8_t kKeyBytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct Sectors {
   std::vector<uint8_t> in = std::vector<uint8_t>(kSector * kSectors, 0x5a);
   std::vector<uint8_t> out = std::vector<uint8_t>(kSector * kSectors);
};

/* The IV of a sector: its number, as a disk would derive it. */
void
SectorIV(size_t sector, uint8_t iv[16])
{
   memset(iv, 0, 16);
   memcpy(iv, &sector, sizeof sector);
}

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
         const uint8_t *in = s.in.data() + i * kSector;
         uint8_t *out = s.out.data() + i * kSector;
         CryptoError err = encrypt ? CryptoKey_CBCEncrypt(key, iv, 16, in, out, kSector)
                                   : CryptoKey_CBCDecrypt(key, iv, 16, in, out, kSector);
         if (err != CRYPTO_ERROR_SUCCESS) {
            state.SkipWithError("CBC failed");
         }
      }
      benchmark::DoNotOptimize(s.out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
   CryptoKey_Free(key);
}

void
FreshContext(benchmark::State &state, bool encrypt)
{
   EVP_CIPHER *cbc = EVP_CIPHER_fetch(NULL, "AES-128-CBC", NULL);
   Sectors s;
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         uint8_t iv[16];
         SectorIV(i, iv);
         EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
         int written = 0;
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

void
BM_CBCEncryptPreKeyed(benchmark::State &state) { PreKeyed(state, true); }
void
BM_CBCEncryptFreshContext(benchmark::State &state) { FreshContext(state, true); }
void
BM_CBCDecryptPreKeyed(benchmark::State &state) { PreKeyed(state, false); }
void
BM_CBCDecryptFreshContext(benchmark::State &state) { FreshContext(state, false); }

void
BM_CTRPreKeyed(benchmark::State &state)
{
   CryptoKey *key = NewKey();
   Sectors s;
   for (auto _ : state) {
      for (size_t i = 0; i < kSectors; i++) {
         CryptoKey_CTREncrypt(key, i * kSector, s.in.data() + i * kSector,
                              s.out.data() + i * kSector, kSector);
      }
      benchmark::DoNotOptimize(s.out.data());
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kSector * kSectors);
   CryptoKey_Free(key);
}

}  // namespace

BENCHMARK(BM_CBCEncryptPreKeyed);
BENCHMARK(BM_CBCEncryptFreshContext);
BENCHMARK(BM_CBCDecryptPreKeyed);
BENCHMARK(BM_CBCDecryptFreshContext);
BENCHMARK(BM_CTRPreKeyed);

BENCHMARK_MAIN();
