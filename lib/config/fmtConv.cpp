/*
 * fmtConv.cpp --
 *
 *    printf formats to message-insert formats.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "fmtConv.h"

// Turns a printf format into one for the Windows message functions, where each insert carries its
// argument number. FmtConv_Parse splits the format into literal runs and conversions and hands
// them in order to two callbacks; FmtConv_ToFormatMessage supplies callbacks that append to one
// string. For example, "%s has %d%%" becomes "%1!s! has %2!d!%%".
static const char kConversions[] = "ACEFGSXacdefginopsux";
static const char kFloatingPoint[] = "Eefg";

int
FmtConv_Parse(FmtConvLiteralFn literalFn, FmtConvConversionFn conversionFn, void *clientData,
              const char *format)
{
   // The first conversion settles whether the format numbers its arguments; "%1$s %d" is malformed
   // because it mixes both styles. "%%" has no say in this.
   enum { UNKNOWN, NUMBERED, UNNUMBERED } numbering = UNKNOWN;
   int count = 0;
   std::string literal;
   const char *p = format;
   while (*p != '\0') {
      if (*p != '%') {
         literal += *p++;
         continue;
      }
      p++;
      if (*p == '%') {
         // Joins the run in progress, so "50%% of %s" reports the single literal "50% of ".
         literal += '%';
         p++;
         continue;
      }
      const char *number = NULL;
      size_t numberLength = 0;
      // Leading digits are an argument number only with '$' after them: "%2$s" gives number "2"
      // and directive "s".
      if (*p >= '1' && *p <= '9') {
         number = p;
         while (*p >= '0' && *p <= '9') {
            p++;
         }
         if (*p != '$') {
            return FMTCONV_MALFORMED;
         }
         numberLength = (size_t)(p - number);
         p++;
      }
      bool numbered = number != NULL;
      if (numbering != UNKNOWN && numbered != (numbering == NUMBERED)) {
         return FMTCONV_MALFORMED;
      }
      numbering = numbered ? NUMBERED : UNNUMBERED;
      const char *directive = p;
      while (*p != '\0' && strchr(kConversions, *p) == NULL) {
         p++;
      }
      if (*p == '\0') {
         return FMTCONV_MALFORMED;
      }
      p++;
      char running[16];
      if (!numbered) {
         // Unnumbered conversions count up from 1 in order of appearance.
         numberLength = (size_t)snprintf(running, sizeof running, "%d", ++count);
         number = running;
      }
      // Pending text goes out before the conversion to keep the order of the format. The callback
      // must copy it, as the buffer is cleared afterwards.
      if (!literal.empty()) {
         int r = literalFn(clientData, literal.data(), literal.size());
         if (r < 0) {
            return r;
         }
         literal.clear();
      }
      // Neither number nor directive is a terminated string, so callbacks must go by the lengths.
      // A negative return ends the parse and becomes its result.
      int r = conversionFn(clientData, number, numberLength, directive, (size_t)(p - directive));
      if (r < 0) {
         return r;
      }
   }
   if (!literal.empty()) {
      int r = literalFn(clientData, literal.data(), literal.size());
      if (r < 0) {
         return r;
      }
   }
   return FMTCONV_OK;
}

static int
AppendLiteral(void *clientData, const char *text, size_t length)
{
   std::string *out = (std::string *)clientData;
   for (size_t i = 0; i < length; i++) {
      // A message format reads "%%" as one percent sign.
      *out += text[i] == '%' ? "%%" : std::string(1, text[i]);
   }
   return FMTCONV_OK;
}

static int
AppendInsert(void *clientData, const char *number, size_t numberLength, const char *directive,
             size_t directiveLength)
{
   // The conversion letter is the directive's last character.
   if (strchr(kFloatingPoint, directive[directiveLength - 1]) != NULL) {
      return FMTCONV_FLOATING_POINT;
   }
   std::string *out = (std::string *)clientData;
   *out += '%';
   out->append(number, numberLength);
   *out += '!';
   // "%Ld" as the first conversion comes out as "%1!I64d!".
   for (size_t i = 0; i < directiveLength; i++) {
      // The 64-bit length prefix of the message functions.
      *out += directive[i] == 'L' ? std::string("I64") : std::string(1, directive[i]);
   }
   *out += '!';
   return FMTCONV_OK;
}

int
FmtConv_ToFormatMessage(const char *format, char **result)
{
   *result = NULL;
   std::string out;
   // On failure the partial text is dropped and the result stays NULL; on success the caller owns
   // a malloc'd string.
   int r = FmtConv_Parse(AppendLiteral, AppendInsert, &out, format);
   if (r != FMTCONV_OK) {
      return r;
   }
   *result = strdup(out.c_str());
   return *result != NULL ? FMTCONV_OK : FMTCONV_NO_MEMORY;
}
