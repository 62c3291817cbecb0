/*
 * Decoders fed arbitrary bytes: Base64 text and escaped text must never be
 * read or written out of bounds, and whatever they accept must survive a
 * round trip through the matching encoder.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base64.h"
#include "escape.h"

static void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

static void
FuzzBase64(const std::string &text)
{
   uint8_t *bytes;
   size_t len;
   if (!Base64_EasyDecode(text.c_str(), &bytes, &len)) {
      return;
   }
   char *again;
   Check(Base64_EasyEncode(bytes, len, &again));
   uint8_t *back;
   size_t backLen;
   Check(Base64_EasyDecode(again, &back, &backLen));
   Check(backLen == len && memcmp(back, bytes, len) == 0);
   free(back);
   free(again);
   free(bytes);
}

static void
FuzzEscape(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return;
   }
   /* The first byte picks the escape character, the second the set. */
   char esc = (char)data[0];
   EscapeSet set;
   for (int c = 0; c < 256; c++) {
      set[c] = (c % 7) == data[1] % 7 || c == (unsigned char)esc;
   }
   data += 2;
   size -= 2;

   size_t undoneLen;
   char *undone = Escape_Undo(esc, data, size, &undoneLen);
   Check(undone != NULL && undoneLen <= size && undone[undoneLen] == '\0');

   size_t escapedLen;
   char *escaped = Escape_Do(esc, set, data, size, &escapedLen);
   Check(escaped != NULL);
   size_t backLen;
   char *back = Escape_Undo(esc, escaped, escapedLen, &backLen);
   Check(back != NULL && backLen == size && memcmp(back, data, size) == 0);
   free(back);
   free(escaped);
   free(undone);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzBase64(std::string((const char *)data, size));
   FuzzEscape(data, size);
   return 0;
}
