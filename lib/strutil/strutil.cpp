/*
 * strutil.cpp --
 *
 *    Tokens and numbers from text (see strutil.h).
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "strutil.h"

char *
StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters)
{
   ASSERT(index != NULL);
   ASSERT(str != NULL);
   ASSERT(delimiters != NULL);

   size_t len = strlen(str);
   ASSERT(*index <= len);

   size_t start = *index + strspn(str + *index, delimiters);
   if (start == len) {
      *index = (unsigned int)len;
      return NULL;
   }
   size_t tokenLen = strcspn(str + start, delimiters);
   char *token = strndup(str + start, tokenLen);
   ASSERT_MEM_ALLOC(token);
   *index = (unsigned int)(start + tokenLen);
   return token;
}

int32_t
StrUtil_GetNextIntToken(bool *ok, unsigned int *index, const char *str, const char *delimiters)
{
   ASSERT(ok != NULL);

   char *token = StrUtil_GetNextToken(index, str, delimiters);
   if (token == NULL) {
      *ok = false;
      return 0;
   }
   int32_t value = StrUtil_StrToInt(ok, token);
   free(token);
   return value;
}

int32_t
StrUtil_StrToInt(bool *ok, const char *str)
{
   ASSERT(ok != NULL);
   ASSERT(str != NULL);

   char *end;
   errno = 0;
   long value = strtol(str, &end, 0);
   /*
    * A number too large for the result is no number: handing back a value
    * cut to 32 bits, or strtol's clamp, as valid would be a wrong answer.
    */
   bool inRange = errno != ERANGE && value >= INT32_MIN && value <= INT32_MAX;
   *ok = *end == '\0' && end != str && inRange;
   return (int32_t)value;
}
