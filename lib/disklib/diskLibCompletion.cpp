/*
 * diskLibCompletion.cpp --
 *
 *    Byte counting of one logical I/O across the levels that serve it.
 */

#include <stdlib.h>

#include "diskLibCompletion.h"
#include "diskLibLevels.h"
#include "panic.h"
#include "util.h"

// Sets the count that later charges run down. bytes must equal the sum of what every piece will
// report, since the callback fires only when the count reaches exactly zero.
void
DiskLibCompletion_Init(DiskLibCompletion *completion, uint64_t bytes,
                       DiskLibCompletionFunc callback, void *clientData)
{
   ASSERT(completion != NULL);
   completion->bytesLeft = bytes;
   completion->result = DISKLIBERR_SUCCESS;
   completion->callback = callback;
   completion->clientData = clientData;
   completion->freeWhenDone = false;
   completion->flag1 = false;
   completion->flag2 = false;
}

void
DiskLibCompletion_Done(DiskLibCompletion *completion, uint64_t bytes, DiskLibError result)
{
   ASSERT(completion != NULL);
   /* Charging more than is left would wrap the count and never finish. */
   ASSERT(bytes <= completion->bytesLeft);
   // A success never overwrites an earlier failure; among several failures the last one reported
   // wins.
   if (result != DISKLIBERR_SUCCESS) {
      completion->result = result;
   }
   completion->bytesLeft -= bytes;
   // For a 65536-byte request split into 49152 and 16384, the first charge leaves 16384 and
   // returns; the second reaches zero and runs the callback.
   if (completion->bytesLeft != 0) {
      return;
   }
   if (completion->callback != NULL) {
      completion->callback(completion->clientData, completion->result);
   }
   // The flag is read after the callback, so the callback must not free the completion itself.
   if (completion->freeWhenDone) {
      free(completion);
   }
}

DiskLibIOToken *
DiskLibIOToken_Create(DiskLibCompletion *completion, uint64_t bytes)
{
   ASSERT(completion != NULL && bytes != 0);
   DiskLibIOToken *token = static_cast<DiskLibIOToken *>(Util_SafeMalloc(sizeof *token));
   token->bytes = bytes;
   token->completion = completion;
   return token;
}

void
DiskLibIOToken_Done(void *clientData, uint32_t, uint64_t, AIOMgrError ioResult)
{
   DiskLibIOToken *token = static_cast<DiskLibIOToken *>(clientData);
   ASSERT(token != NULL);
   // The token is used once: its fields are copied out before it is freed, and the size given at
   // creation is charged.
   DiskLibCompletion *completion = token->completion;
   uint64_t bytes = token->bytes;
   free(token);
   DiskLibCompletion_Done(completion, bytes, DiskLib_AIOErrorToError(ioResult));
}
