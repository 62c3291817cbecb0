/*
 * vazeVmdb.cpp --
 *
 *    The formatted wrappers over the database, the memory helpers and what
 *    the other files of the page glue share (see vazeVmdbInt.h).
 */

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "log.h"
#include "str.h"
#include "util.h"
#include "vazeVmdbInt.h"

/* ---------------------------------------------------------------------
 * Shared internals.
 */

VmdbResult
VAZEVmdbFormatV(const char *fn, char *out, const char *fmt, va_list args)
{
   // A path may have at most VMDB_PATH_SIZE - 1 characters, as the terminator takes the last byte.
   // The cut text is still in out when the warning prints it, so out is emptied only afterwards; a
   // caller that overlooks the result then holds no path that names another node.
   if (Str_Vsnprintf(out, VMDB_PATH_SIZE, fmt, args) < 0) {
      Warning("%s: path does not fit %d bytes: %s\n", fn, VMDB_PATH_SIZE - 1, out);
      out[0] = '\0';
      return VMDB_E_INVALID_PATH;
   }
   return VMDB_S_OK;
}

// Variadic front of VAZEVmdbFormatV; out must have room for VMDB_PATH_SIZE bytes, since no size is
// passed.
VmdbResult
VAZEVmdbFormat(const char *fn, char *out, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   VmdbResult res = VAZEVmdbFormatV(fn, out, fmt, ap);
   va_end(ap);
   return res;
}

// Hands res back unchanged, so a caller can log a failure and return it in one statement.
VmdbResult
VAZEVmdbWarn(const char *fn, VmdbResult res)
{
   Warning("%s: %s\n", fn, Vmdb_GetErrorText(res));
   return res;
}

// The result is VMDB_E_MESSAGE whatever the text, which lets a caller return the call itself as
// its error.
VmdbResult
VAZEVmdbWarnMsg(const char *fn, const char *fmt, ...)
{
   char text[512];
   va_list ap;
   va_start(ap, fmt);
   Str_Vsnprintf(text, sizeof text, fmt, ap);   // a cut message still tells
   va_end(ap);
   Warning("%s: %s\n", fn, text);
   return VMDB_E_MESSAGE;
}

// One step of a list walk in which elem is both cursor and output. Set elem to the empty string
// before the first call and pass it back untouched after that; list must end in "/", so that
// "dev/" becomes "dev/#/". At the end of the list or on an error from the sibling lookup, elem
// keeps the last element.
VmdbResult
VAZEVmdbNextElem(VmdbCtx *ctx, const char *list, char *elem)
{
   if (elem[0] == '\0') {
      return VAZEVmdb_GetNextSiblingF(ctx, elem, "%s#/", list);
   }
   // The path goes through "%s" because it is data, not a format. Reusing elem as input and output
   // works, as the wrapper formats it into its own buffer before writing the result.
   return VAZEVmdb_GetNextSiblingF(ctx, elem, "%s", elem);
}

// Returns a context the caller must free, or NULL with the database's code in *res and a warning
// logged under the caller's name fn.
VmdbCtx *
VAZEVmdbClone(const char *fn, VmdbCtx *ctx, VmdbResult *res)
{
   VmdbCtx *clone = NULL;
   *res = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_CURPATH |
                               VMDB_CLONE_POLL, &clone);
   if (*res < 0) {
      VAZEVmdbWarn(fn, *res);
      return NULL;
   }
   return clone;
}

VmdbResult
VAZEVmdbCurrentHost(const char *fn, VmdbCtx *ctx, char *host)
{
   VmdbResult res = VAZEVmdb_AppGetCurrentHost(ctx, host);
   VAZEVMDB_RETURN(fn, res);
}

bool
VAZEVmdbCopyOut(const char *fn, char *out, size_t size, const char *path)
{
   size_t len = strlen(path);
   // The terminator counts too: "/vm/#1/" has 7 characters and needs 8 bytes. On refusal out is
   // left as it was.
   if (len + 1 > size) {
      VAZEVmdbWarnMsg(fn, "a buffer of %zu bytes cannot hold %s", size, path);
      return false;
   }
   memcpy(out, path, len + 1);
   return true;
}

// Indexed by VAZEVmdbBus, so the order here must follow that enum.
static const char *const kBusClass[] = {"ideDev", "scsiDev"};
// Indexed by VAZEVmdbSubclass and searched in reverse by VAZEVmdbSubclassFromWord; a new word
// needs its enum value at the same position.
static const char *const kSubclassWord[] = {"disk", "cdrom", "passthru"};

const char *
VAZEVmdbBusClass(int bus)
{
   // Both bounds are tested because bus is a plain int; a number outside the table gives NULL,
   // which callers must check before formatting it into a path.
   return bus >= 0 && bus < (int)G_N_ELEMENTS(kBusClass) ? kBusClass[bus] : NULL;
}

const char *
VAZEVmdbSubclassWord(int subclass)
{
   return subclass >= 0 && subclass < (int)G_N_ELEMENTS(kSubclassWord) ? kSubclassWord[subclass]
                                                                        : NULL;
}

// The match is exact and case-sensitive, so "cdrom" gives 1 while "CDROM" gives -1. The word must
// not be NULL.
int
VAZEVmdbSubclassFromWord(const char *word)
{
   for (size_t i = 0; i < G_N_ELEMENTS(kSubclassWord); i++) {
      if (strcmp(word, kSubclassWord[i]) == 0) {
         return (int)i;
      }
   }
   return -1;
}

/* ---------------------------------------------------------------------
 * Formatted wrappers.
 */

/* Declares `path` and fills it from the call's format, or returns the
 * refusal. */
#define VAZEVMDB_FORMAT_PATH(fn, path, fmt)                          \
   char path[VMDB_PATH_SIZE];                                        \
   do {                                                              \
      va_list ap_;                                                   \
      va_start(ap_, fmt);                                            \
      VmdbResult fr_ = VAZEVmdbFormatV((fn), path, (fmt), ap_);      \
      va_end(ap_);                                                   \
      if (fr_ < 0) {                                                 \
         return fr_;                                                 \
      }                                                              \
   } while (0)

VmdbResult
VAZEVmdb_IsSetF(VmdbCtx *ctx, const char *fmt, ...)
{
   // The macro can return from this function, so the database is not asked when the path was
   // refused.
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_IsSetF", path, fmt);
   return Vmdb_IsSet(ctx, path);
}

VmdbResult
VAZEVmdb_GetNextSiblingF(VmdbCtx *ctx, char *out, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_GetNextSiblingF", path, fmt);
   char rel[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetNextSibling(ctx, path, rel);
   // Only VMDB_S_OK carries a sibling to convert to an absolute path. The end of the list (1) and
   // errors pass through with out unwritten, which VAZEVmdbNextElem relies on.
   if (res == VMDB_S_OK) {
      res = Vmdb_GetAbsPath(ctx, rel, out);
   }
   return res;
}

// Milliseconds on the monotonic clock, so setting the system time does not stretch or shorten a
// wait. For example, 2 s and 345678901 ns give 2345.
static uint64_t
VAZEVmdbNowMs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

VmdbResult
VAZEVmdb_WaitForValueF(VmdbCtx *ctx, const char *value, bool untilEqual, uint32_t budgetMs,
                       const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_WaitForValueF", path, fmt);
   // Handled apart from the timed loop, where 0xFFFFFFFF would count as a budget of about 49.7
   // days.
   if (budgetMs == VAZEVMDB_WAIT_FOREVER) {
      return Vmdb_WaitForValue(ctx, path, value, untilEqual, true);
   }
   /* One test and one turn of the wait function per round, until the
    * budget is spent. */
   const uint64_t end = VAZEVmdbNowMs() + budgetMs;
   VmdbResult res;
   // The test comes before the clock check, so a budget of 0 still tests the value once. Success
   // and errors end the loop at once; only VMDB_S_FALSE repeats it. The clock is read between
   // rounds, so a slow round can run past the budget.
   do {
      res = Vmdb_WaitForValue(ctx, path, value, untilEqual, false);
   } while (res == VMDB_S_FALSE && VAZEVmdbNowMs() < end);
   return res;
}

VmdbResult
VAZEVmdb_NewArrayIndexF(VmdbCtx *ctx, char *out, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_NewArrayIndexF", path, fmt);
   return Vmdb_NewArrayIndex(ctx, path, out);
}

VmdbResult
VAZEVmdb_RegisterCallbackF(VmdbCtx *ctx, uint32_t flags, uintptr_t data, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_RegisterCallbackF", path, fmt);
   return Vmdb_RegisterCallback(ctx, path, flags, data);
}

VmdbResult
VAZEVmdb_AllocGetF(VmdbCtx *ctx, MemAllocator *pool, char **value, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_AllocGetF", path, fmt);
   return Vmdb_AllocGet(ctx, pool, path, value);
}

// size bounds the value read into buf; the path has its own limit in the macro.
VmdbResult
VAZEVmdb_GetF(VmdbCtx *ctx, char *buf, size_t size, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_GetF", path, fmt);
   return Vmdb_Get(ctx, path, buf, size);
}

VmdbResult
VAZEVmdb_GetIntF(VmdbCtx *ctx, int32_t *value, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_GetIntF", path, fmt);
   return Vmdb_GetInt(ctx, path, value);
}

VmdbResult
VAZEVmdb_GetInt64F(VmdbCtx *ctx, int64_t *value, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_GetInt64F", path, fmt);
   return Vmdb_GetInt64(ctx, path, value);
}

VmdbResult
VAZEVmdb_GetBoolF(VmdbCtx *ctx, bool *value, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_GetBoolF", path, fmt);
   return Vmdb_GetBool(ctx, path, value);
}

// The format applies to the path alone; value is passed on as it stands, so a "%" in it has no
// special meaning.
VmdbResult
VAZEVmdb_SetF(VmdbCtx *ctx, const char *value, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_SetF", path, fmt);
   return Vmdb_Set(ctx, path, value);
}

VmdbResult
VAZEVmdb_SetIntF(VmdbCtx *ctx, int32_t value, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_SetIntF", path, fmt);
   return Vmdb_SetInt(ctx, path, value);
}

VmdbResult
VAZEVmdb_SetInt64F(VmdbCtx *ctx, int64_t value, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_SetInt64F", path, fmt);
   return Vmdb_SetInt64(ctx, path, value);
}

VmdbResult
VAZEVmdb_SetBoolF(VmdbCtx *ctx, bool value, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_SetBoolF", path, fmt);
   return Vmdb_SetBool(ctx, path, value);
}

VmdbResult
VAZEVmdb_UnsetF(VmdbCtx *ctx, const char *fmt, ...)
{
   VAZEVMDB_FORMAT_PATH("VAZEVmdb_UnsetF", path, fmt);
   return Vmdb_Unset(ctx, path);
}

/* ---------------------------------------------------------------------
 * Memory helpers.
 */

char *
VAZEVmdbSafeStrdup(int bugNumber, const char *s, const char *file, int line)
{
   return Util_SafeStrdup(bugNumber, s, file, line);
}

// The compiler cannot check these arguments: count must equal the number of addresses, and each
// must be the address of a char * (&s, not s). Strings that are already NULL are fine, as free
// ignores them.
void
VAZEVmdb_FreeStrings(int count, ...)
{
   va_list ap;
   va_start(ap, count);
   for (int i = 0; i < count; i++) {
      char **s = va_arg(ap, char **);
      free(*s);
      *s = NULL;
   }
   va_end(ap);
}

void
VAZEVmdb_FreeCtx(VmdbCtx *ctx)
{
   // Lets cleanup code pass the NULL that a failed VAZEVmdbClone returns.
   if (ctx != NULL) {
      Vmdb_FreeCtx(ctx);
   }
}
