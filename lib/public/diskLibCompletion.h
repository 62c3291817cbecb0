/*
 * diskLibCompletion.h --
 *
 *    How every level of the disk library counts the outstanding bytes of
 *    one logical I/O.  A completion record starts with the request's byte
 *    count; each part charges the bytes it finished together with its
 *    result.  The first non-success result is kept unless a later one
 *    replaces it (the last failure reported wins); when the count reaches
 *    0 the callback runs once with that result, and a record marked
 *    `freeWhenDone` then frees itself.  Nothing may touch a record after
 *    handing on its last bytes: the I/O manager completes inside the queue
 *    call, so the callback may already have run.
 *
 *    An I/O token carries one queued transfer's share (its byte count, never
 *    0) to the I/O manager's callback, which charges it and frees the token.
 *
 *    No locks: a record is used by the thread that uses its disk.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "aiomgr.h"
#include "diskLib.h"

typedef void (*DiskLibCompletionFunc)(void *clientData, DiskLibError result);

struct DiskLibCompletion {
   uint64_t bytesLeft;
   DiskLibError result;
   DiskLibCompletionFunc callback;   /* may be NULL */
   void *clientData;
   bool freeWhenDone;                /* heap record freed after the callback */
   bool flag1;
   bool flag2;
};

typedef struct DiskLibIOToken {
   uint64_t bytes;
   struct DiskLibCompletion *completion;
} DiskLibIOToken;

void DiskLibCompletion_Init(struct DiskLibCompletion *completion, uint64_t bytes,
                            DiskLibCompletionFunc callback, void *clientData);
/* Charges `bytes` (at most bytesLeft) with `result`. */
void DiskLibCompletion_Done(struct DiskLibCompletion *completion, uint64_t bytes,
                            DiskLibError result);

/* A heap token for `bytes` (> 0) of the completion. */
DiskLibIOToken *DiskLibIOToken_Create(struct DiskLibCompletion *completion, uint64_t bytes);
/* The I/O manager's callback: charges the token's bytes and frees it. */
void DiskLibIOToken_Done(void *token, uint32_t tag, uint64_t bytesTransferred,
                         AIOMgrError ioResult);
