/*
 * morwickLeakReport.cpp --
 *
 *    The handle-leak report written at shutdown: every live handle but the
 *    hosts, with its reference history.
 */
#include "morwick/morwickHandles.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Each piece of the report is cut to this many bytes. */
static const size_t kReportPieceSize = 2048;

// The attribute makes the compiler check the arguments from the third on against the format in the
// second.
static void
MorwickReportWrite(FILE *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// vsnprintf ends the piece with a null within the buffer, so strlen gives the length really kept:
// at most 2047 bytes of text, with longer output cut.
static void
MorwickReportWrite(FILE *out, const char *fmt, ...)
{
   char piece[kReportPieceSize];
   va_list args;
   va_start(args, fmt);
   vsnprintf(piece, sizeof piece, fmt, args);
   va_end(args);
   fwrite(piece, 1, strlen(piece), out);
}

// Returns a pointer into the given string, or a literal for null, so the result must not be freed.
// "a/b.cpp" gives "b.cpp"; a name without a slash comes back whole.
static const char *
MorwickReportBaseName(const char *file)
{
   if (file == nullptr) {
      return "";
   }
   const char *slash = strrchr(file, '/');
   return slash ? slash + 1 : file;
}

static void
MorwickReportHandle(MorwickHandleState *h, void *data)
{
   FILE *out = (FILE *)data;
   // The count is read once, so the number printed is the same one that passed the test below.
   int32_t refs = __atomic_load_n(&h->refCount, __ATOMIC_ACQUIRE);
   if (h->type == 0 || h->type == MORWICK_HANDLE_HOST || refs == 0) {
      return;
   }
   // Held until the last line of this handle is written, so that opCount and the history entries
   // belong together.
   pthread_mutex_lock(&h->historyMutex);
   MorwickReportWrite(out,
                      "\n\n\n=====================================\n%s, handleId = %d, "
                      "refCount = %d, numDebugRecords = %d",
                      HandleTypeTable[h->type].name, h->id, refs, h->opCount);
   if (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) == MORWICK_HF_DELETED) {
      MorwickReportWrite(out, "\nDeleted handle");
   }
   if (h->temporary) {
      if (h->source != nullptr) {
         MorwickReportWrite(out, "\nTemporary handle. Original handle = %d", h->source->id);
      } else {
         MorwickReportWrite(out, "\nTemporary handle.");
      }
   }
   // opCount can exceed the size of the history array, so the loop is capped. With opCount 3,
   // three entries are printed if the array has room for them.
   int32_t stored = h->opCount < MORWICK_HANDLE_HISTORY ? h->opCount : MORWICK_HANDLE_HISTORY;
   for (int32_t i = 0; i < stored; i++) {
      const MorwickHandleOpRecord *e = &h->history[i];
      MorwickReportWrite(out, "\n  - %s, (%d times) (ref=%d) %s, %d", e->op, e->repeat,
                         e->refCount, MorwickReportBaseName(e->file), e->line);
   }
   if (h->opCount > MORWICK_HANDLE_HISTORY - 1) {
      MorwickReportWrite(out, "\nWarning. Some ops were not recorded! Real number of ops: %d",
                         h->opCount);
   }
   pthread_mutex_unlock(&h->historyMutex);
}

// The wait for idle comes before the path check, so it takes place even when no report is wanted.
// A file that cannot be opened ends the call silently.
void
Morwick_WriteLeakReport(const char *path)
{
   MorwickHandles_WaitIdle();
   if (path == nullptr) {
      return;
   }
   FILE *out = fopen(path, "w");
   if (out == nullptr) {
      return;
   }
   MorwickReportWrite(out,
                      "\n==================================================================\n"
                      "Morwick suspected handle leaks\n\nNum Active Handles: %d\n"
                      "==================================================================\n\n\n\n",
                      MorwickHandleTable_LiveCount() - 1);
   MorwickHandleTable_ForEach(MorwickReportHandle, out);
   MorwickReportWrite(out, "\n\n\n\n\n");
   fclose(out);
}
