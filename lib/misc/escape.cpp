/*
 * escape.cpp --
 *
 *    Escaping and its inverse, and two small rewriters.  Output sizes are
 *    known before anything is copied, so each function allocates once and
 *    either returns a complete result or NULL.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "escape.h"
#include "panic.h"

static const char kHexDigits[] = "0123456789ABCDEF";

int
Escape_HexDigitValue(unsigned char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

/* Hands out a finished block: terminates it and reports its length. */
static char *
EscapeFinish(char *out, size_t len, size_t *sizeOut)
{
   out[len] = '\0';
   if (sizeOut != NULL) {
      *sizeOut = len;
   }
   return out;
}

char *
Escape_Do(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   ASSERT(bytesToEsc != NULL);
   ASSERT(bufIn != NULL);
   ASSERT(bytesToEsc[(unsigned char)escByte]);

   const unsigned char *in = static_cast<const unsigned char *>(bufIn);
   size_t flagged = 0;
   for (size_t i = 0; i < sizeIn; i++) {
      if (bytesToEsc[in[i]]) {
         flagged++;
      }
   }
   /* Each flagged byte grows by two; refuse sizes that wrap. */
   if (flagged > (SIZE_MAX - 1 - sizeIn) / 2) {
      return NULL;
   }
   char *out = static_cast<char *>(malloc(sizeIn + 2 * flagged + 1));
   if (out == NULL) {
      return NULL;
   }

   size_t o = 0;
   size_t runStart = 0;
   for (size_t i = 0; i < sizeIn; i++) {
      if (!bytesToEsc[in[i]]) {
         continue;
      }
      memcpy(out + o, in + runStart, i - runStart);
      o += i - runStart;
      out[o++] = escByte;
      out[o++] = kHexDigits[in[i] >> 4];
      out[o++] = kHexDigits[in[i] & 0xF];
      runStart = i + 1;
   }
   memcpy(out + o, in + runStart, sizeIn - runStart);
   o += sizeIn - runStart;
   return EscapeFinish(out, o, sizeOut);
}

char *
Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   ASSERT(bufIn != NULL);

   const unsigned char *in = static_cast<const unsigned char *>(bufIn);
   /* Unescaping never grows the text. */
   char *out = static_cast<char *>(malloc(sizeIn + 1));
   if (out == NULL) {
      return NULL;
   }

   enum { NORMAL, FIRST_DIGIT, SECOND_DIGIT } state = NORMAL;
   size_t o = 0;
   size_t runStart = 0;    // first byte not yet copied
   size_t escPos = 0;      // where the current escape began
   int high = 0;

   for (size_t i = 0; i < sizeIn; i++) {
      switch (state) {
      case NORMAL:
         if (in[i] == (unsigned char)escByte) {
            escPos = i;
            state = FIRST_DIGIT;
         }
         break;
      case FIRST_DIGIT:
         /*
          * A non-digit ends the attempt; it is plain text even when it is
          * the escape character again ("%%41" stays as it is).
          */
         high = Escape_HexDigitValue(in[i]);
         state = high < 0 ? NORMAL : SECOND_DIGIT;
         break;
      case SECOND_DIGIT: {
         int low = Escape_HexDigitValue(in[i]);
         if (low >= 0) {
            memcpy(out + o, in + runStart, escPos - runStart);
            o += escPos - runStart;
            out[o++] = (char)(high << 4 | low);
            runStart = i + 1;
         }
         state = NORMAL;
         break;
      }
      }
   }
   memcpy(out + o, in + runStart, sizeIn - runStart);
   o += sizeIn - runStart;
   return EscapeFinish(out, o, sizeOut);
}

char *
Escape_CrlfToLf(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   ASSERT(bufIn != NULL);

   const char *in = static_cast<const char *>(bufIn);
   char *out = static_cast<char *>(malloc(sizeIn + 1));
   if (out == NULL) {
      return NULL;
   }
   size_t o = 0;
   for (size_t i = 0; i < sizeIn; i++) {
      if (in[i] == '\r' && i + 1 < sizeIn && in[i + 1] == '\n') {
         continue;
      }
      out[o++] = in[i];
   }
   return EscapeFinish(out, o, sizeOut);
}

char *
Escape_ShellQuote(const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   ASSERT(bufIn != NULL);

   static const char kQuotedQuote[] = "'\"'\"'";   // close, "'", reopen
   const size_t quotedLen = sizeof kQuotedQuote - 1;
   const char *in = static_cast<const char *>(bufIn);

   size_t quotes = 0;
   for (size_t i = 0; i < sizeIn; i++) {
      if (in[i] == '\'') {
         quotes++;
      }
   }
   if (quotes > (SIZE_MAX - 3 - sizeIn) / (quotedLen - 1)) {
      return NULL;
   }
   char *out = static_cast<char *>(malloc(sizeIn + quotes * (quotedLen - 1) + 3));
   if (out == NULL) {
      return NULL;
   }
   size_t o = 0;
   out[o++] = '\'';
   for (size_t i = 0; i < sizeIn; i++) {
      if (in[i] == '\'') {
         memcpy(out + o, kQuotedQuote, quotedLen);
         o += quotedLen;
      } else {
         out[o++] = in[i];
      }
   }
   out[o++] = '\'';
   return EscapeFinish(out, o, sizeOut);
}
