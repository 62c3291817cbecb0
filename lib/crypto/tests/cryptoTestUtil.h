/*
 * cryptoTestUtil.h --
 *
 *    Small helpers of the crypto tests: hex texts, a log capture, settings
 *    and a random source that answers with fixed bytes.
 */
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "crypto.h"
#include "cryptoKey.h"
#include "runtimeHooks.h"

typedef std::vector<uint8_t> Bytes;

inline Bytes
Hex(const char *text)
{
   Bytes out;
   for (const char *p = text; p[0] != '\0';) {
      if (p[0] == ' ') {
         p++;
         continue;
      }
      unsigned v;
      sscanf(p, "%2x", &v);
      out.push_back((uint8_t)v);
      p += 2;
   }
   return out;
}

inline std::string
ToHex(const uint8_t *bytes, size_t length)
{
   std::string out;
   char two[3];
   for (size_t i = 0; i < length; i++) {
      snprintf(two, sizeof two, "%02x", bytes[i]);
      out += two;
   }
   return out;
}

inline std::string
ToHex(const Bytes &bytes)
{
   return ToHex(bytes.data(), bytes.size());
}

inline Bytes
Text(const char *text)
{
   return Bytes(text, text + strlen(text));
}

/*
 * Collects log and warning lines and answers integer settings from a map
 * while alive.
 */
class CryptoTestHooks {
public:
   CryptoTestHooks()
   {
      sCurrent = this;
      RuntimeHooks h = {};
      h.logV = Capture;
      h.warningV = Capture;
      h.prefGetLong = PrefLong;
      RuntimeHooks_Install(&h);
   }
   ~CryptoTestHooks()
   {
      RuntimeHooks_Reset();
      sCurrent = nullptr;
   }
   bool Logged(const char *text) const { return log.find(text) != std::string::npos; }

   std::string log;
   std::map<std::string, int32_t> longs;

private:
   static void Capture(const char *fmt, va_list args)
   {
      char line[1024];
      vsnprintf(line, sizeof line, fmt, args);
      sCurrent->log += line;
   }
   static int32_t PrefLong(int32_t def, const char *name)
   {
      auto found = sCurrent->longs.find(name);
      return found != sCurrent->longs.end() ? found->second : def;
   }
   static inline CryptoTestHooks *sCurrent = nullptr;
};

/* Hands out the bytes it was given, over and over, while alive. */
class FixedRandom {
public:
   explicit FixedRandom(Bytes bytes) : mBytes(bytes)
   {
      sCurrent = this;
      Crypto_SetRandomSource(&mSource);
   }
   ~FixedRandom()
   {
      Crypto_SetRandomSource(NULL);
      sCurrent = nullptr;
   }
   bool fail = false;

private:
   static CryptoError Get(CryptoRandomSource *source, void *buffer, size_t length)
   {
      if (sCurrent->fail) {
         memset(buffer, 0xaa, length);
         return CRYPTO_ERROR_RANDOM_DEVICE;
      }
      uint8_t *out = static_cast<uint8_t *>(buffer);
      for (size_t i = 0; i < length; i++) {
         out[i] = sCurrent->mBytes[i % sCurrent->mBytes.size()];
      }
      return CRYPTO_ERROR_SUCCESS;
   }
   Bytes mBytes;
   CryptoRandomSource mSource = {Get, Get, NULL};
   static inline FixedRandom *sCurrent = nullptr;
};

/* A key of the named cipher from hex bytes; the test owns it. */
inline CryptoKey *
MakeKey(const char *cipherName, const Bytes &bytes)
{
   const CryptoCipher *cipher = NULL;
   CryptoKey *key = NULL;
   if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Create(cipher, bytes.data(), bytes.size(), &key) != CRYPTO_ERROR_SUCCESS) {
      return NULL;
   }
   return key;
}
