/*
 * codeset.cpp --
 *
 *    Code-set conversion through iconv (see codeset.h).
 */

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <stdlib.h>

#include "codeset.h"
#include "panic.h"

/* How a conversion ended; only the first is a success. */
typedef enum CodeSetOutcome {
   CODESET_OK,
   CODESET_BAD_INPUT,    // invalid, incomplete or unconvertible input
   CODESET_NO_CONVERTER, // iconv knows no such pair of code sets
   CODESET_NO_MEMORY,
} CodeSetOutcome;

static CodeSetOutcome
CodeSetConvertDb(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                 DynBuf *db)
{
   ASSERT(codeIn != NULL);
   ASSERT(codeOut != NULL);
   ASSERT(db != NULL);
   ASSERT(bufIn != NULL || sizeIn == 0);

   iconv_t cd = iconv_open(codeOut, codeIn);
   if (cd == (iconv_t)-1) {
      return CODESET_NO_CONVERTER;
   }

   char *in = const_cast<char *>(bufIn);
   size_t inLeft = sizeIn;
   CodeSetOutcome outcome = CODESET_OK;
   bool flushing = false;
   for (;;) {
      if (!DynBuf_Enlarge(db, 1)) {
         outcome = CODESET_NO_MEMORY;
         break;
      }
      size_t used = DynBuf_GetSize(db);
      size_t outLeft = DynBuf_GetAllocatedSize(db) - used;
      if (outLeft == 0) {
         /* The buffer is at its largest size and cannot take more. */
         outcome = CODESET_NO_MEMORY;
         break;
      }
      char *out = static_cast<char *>(DynBuf_Get(db)) + used;
      char *outStart = out;
      /*
       * Once the input is used up, one more call with no input writes
       * whatever a stateful target needs to return to its initial state.
       */
      size_t irreversible = flushing ? iconv(cd, NULL, NULL, &out, &outLeft)
                                     : iconv(cd, &in, &inLeft, &out, &outLeft);
      int error = errno;
      DynBuf_SetSize(db, used + (size_t)(out - outStart));
      if (irreversible == (size_t)-1) {
         if (error == E2BIG) {
            continue;
         }
         outcome = CODESET_BAD_INPUT;
         break;
      }
      if (irreversible != 0) {
         /* Text was replaced by a guess: not what the caller gave. */
         outcome = CODESET_BAD_INPUT;
         break;
      }
      if (flushing) {
         break;
      }
      flushing = true;
   }
   if (iconv_close(cd) != 0 && outcome == CODESET_OK) {
      outcome = CODESET_NO_MEMORY;
   }
   return outcome;
}

bool
CodeSet_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                           const char *codeOut, DynBuf *db)
{
   return CodeSetConvertDb(codeIn, bufIn, sizeIn, codeOut, db) == CODESET_OK;
}

bool
CodeSet_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db)
{
   return CodeSet_GenericToGenericDb("UTF-16LE", bufIn, sizeIn, "UTF-8", db);
}

/*
 * One allocating conversion: `lenient` accepts a result cut at the first
 * byte that could not be converted; `termSize` zero bytes end the block.
 */
static bool
CodeSetConvert(const char *codeIn, const char *codeOut, bool lenient, size_t termSize,
               const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   ASSERT(bufOut != NULL);

   DynBuf db;
   DynBuf_Init(&db);
   CodeSetOutcome outcome = CodeSetConvertDb(codeIn, bufIn, sizeIn, codeOut, &db);
   bool ok = outcome == CODESET_OK || (lenient && outcome == CODESET_BAD_INPUT);
   static const char zeros[4] = {0, 0, 0, 0};
   size_t len = DynBuf_GetSize(&db);
   if (!ok || !DynBuf_Append(&db, zeros, termSize) || !DynBuf_Trim(&db)) {
      DynBuf_Destroy(&db);
      return false;
   }
   *bufOut = static_cast<char *>(DynBuf_Detach(&db));
   if (sizeOut != NULL) {
      *sizeOut = len;
   }
   return true;
}

static const char *
CodeSetCurrent(void)
{
   return nl_langinfo(CODESET);
}

bool
CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvert("UTF-8", CodeSetCurrent(), true, 4, bufIn, sizeIn, bufOut, sizeOut);
}

bool
CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvert(CodeSetCurrent(), "UTF-8", true, 1, bufIn, sizeIn, bufOut, sizeOut);
}

bool
CodeSet_CurrentToUtf16(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvert(CodeSetCurrent(), "UTF-16", true, 4, bufIn, sizeIn, bufOut, sizeOut);
}

bool
CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvert("UTF-16LE", "UTF-8", false, 1, bufIn, sizeIn, bufOut, sizeOut);
}

bool
CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvert("UTF-8", "UTF-16LE", false, 4, bufIn, sizeIn, bufOut, sizeOut);
}

bool
CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetConvert("UTF-16BE", CodeSetCurrent(), false, 4, bufIn, sizeIn, bufOut, sizeOut);
}
