/*
 * The class library's number readers and Base64 decoder fed arbitrary
 * bytes with an exact length (no NUL after them): nothing is read past the
 * length, bad input is refused with the library's exceptions only, and
 * whatever decodes survives a round trip through the encoder.
 */

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/StringLib/base64.h"
#include "classlib/StringLib/numbers.h"

using namespace zel;
using namespace zel::StringLib;

static void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

template <typename F>
static void
Refused(F body)
{
   try {
      body();
   } catch (NumberFormatException *e) {   // NumberRangeException too
      Check(e->GetMessage() != nullptr);
      delete e;
   }
}

static void
FuzzNumbers(const char *text, int32_t length)
{
   Refused([&] {
      int32_t value = ParseInt(text, length);
      /* What reads as a 32-bit number reads the same as a 64-bit one when
       * it is plain digits with an optional sign. */
      bool plain = length > 0;
      for (int32_t i = 0; i < length; i++) {
         bool sign = i == 0 && (text[i] == '-' || text[i] == '+');
         plain = plain && (sign || (text[i] >= '0' && text[i] <= '9'));
      }
      if (plain && !(length == 1 && (text[0] == '-' || text[0] == '+'))) {
         Check(ParseInt64(text, length) == value);
      }
   });
   Refused([&] { ParseHex(text, length); });
   Refused([&] { ParseInt64(text, length); });
   Refused([&] { ParseHex64(text, length); });
}

static void
FuzzBase64(const char *text, int32_t length)
{
   int32_t capacity = 0;
   std::vector<uint8_t> decoded;
   try {
      Base64Decode(text, length, nullptr, &capacity);
      decoded.resize((size_t)capacity + 1);
      int32_t got = capacity;
      Base64Decode(text, length, decoded.data(), &got);
      Check(got >= 0 && got <= capacity && capacity - got <= 2);
      decoded.resize((size_t)got);
   } catch (RuntimeException *e) {
      delete e;
      return;
   }
   int32_t encodedLength = 0;
   Base64Encode(decoded.data(), (int32_t)decoded.size(), nullptr, &encodedLength);
   std::vector<char> encoded((size_t)encodedLength + 1);
   int32_t written = encodedLength;
   Base64Encode(decoded.data(), (int32_t)decoded.size(), encoded.data(), &written);
   Check(written == encodedLength && written == length);
   std::vector<uint8_t> again((size_t)written / 4 * 3 + 1);
   int32_t againLength = (int32_t)again.size();
   Base64Decode(encoded.data(), written, again.data(), &againLength);
   Check(againLength == (int32_t)decoded.size() &&
         memcmp(again.data(), decoded.data(), decoded.size()) == 0);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > 4096) {
      return 0;
   }
   /* An exact-size copy: any read past the length is an overflow. */
   char *text = new char[size > 0 ? size : 1];
   memcpy(text, data, size);
   FuzzNumbers(text, (int32_t)size);
   FuzzBase64(text, (int32_t)size);
   delete[] text;
   return 0;
}
