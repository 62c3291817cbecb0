/*
 * aiomgrInt.h --
 *
 *    What the built-in back ends share: their statistics, the per-handle
 *    record over the file layer, and the operations that are the same in
 *    all three.
 */
#pragma once

#include <stdint.h>

#include "aiomgr.h"
#include "fileIO.h"

/* The private area of a "Simple" registration; the head of an "Unbuf" one. */
typedef struct AIOMgrStats {
   uint32_t opens;
   uint32_t reads;
   uint32_t writes;
   uint32_t ioctls;
   uint64_t bytesRead;
   uint64_t bytesWritten;
} AIOMgrStats;

/* One seek-and-transfer; sets *bytes and returns the converted result. */
typedef AIOMgrError (*AIOMgrTransferFn)(AIOMgrHandle *handle, const struct iovec *iov,
                                        uint32_t numEntries, int isWrite, uint64_t offset,
                                        uint64_t length, uint64_t *bytes);

typedef struct AIOMgrUnbufPriv {
   AIOMgrStats stats;
   AIOMgrTransferFn transfer;
} AIOMgrUnbufPriv;

/* The per-handle area of every built-in back end. */
typedef struct AIOMgrFileHandle {
   FileIODescriptor fd;
   AIOMgrStats *stats;
   uint8_t san;   /* "Unbuf" and "UnbufSAN" only */
} AIOMgrFileHandle;

extern const AIOMgrBackEnd AIOMgrSimpleBackEnd;
extern const AIOMgrBackEnd AIOMgrUnbufBackEnd;
extern const AIOMgrBackEnd AIOMgrUnbufSANBackEnd;

static inline AIOMgrFileHandle *
AIOMgrFile(AIOMgrHandle *handle)
{
   return (AIOMgrFileHandle *)handle->priv;
}

/* Opens through the file layer and counts the open in `stats`. */
AIOMgrError AIOMgrFileOpen(AIOMgrHandle *handle, AIOMgrStats *stats, const char *path,
                           int access, int openAction);
/* Counts a request before it runs, by its requested length. */
void AIOMgrFileCount(AIOMgrHandle *handle, int isWrite, uint64_t length);
/* The plain seek-and-transfer; a failed seek reports `failedSeekBytes`. */
AIOMgrError AIOMgrFileTransfer(AIOMgrHandle *handle, const struct iovec *iov,
                               uint32_t numEntries, int isWrite, uint64_t offset,
                               uint64_t length, uint64_t failedSeekBytes, uint64_t *bytes);
/* Hands a finished request to its callback (AIOMGR_ASYNC) or returns it. */
AIOMgrError AIOMgrFileComplete(uint32_t tag, uint64_t bytes, AIOMgrError result,
                               AIOMgrCallback callback, void *clientData);

/* The slots that are the same in all built-in back ends. */
int AIOMgrFileClose(AIOMgrHandle *handle);
void AIOMgrFileReserved(void);
AIOMgrError AIOMgrFileIoctl(AIOMgrHandle *handle, unsigned long request, void *argument,
                            uint32_t tag, AIOMgrCallback callback, void *clientData);
bool AIOMgrFileDrain(AIOMgrHandle *handle, int a, int b);
AIOMgrError AIOMgrFileGetSize(AIOMgrHandle *handle, uint64_t *size);
AIOMgrError AIOMgrFileSetSize(AIOMgrHandle *handle, uint64_t size);
AIOMgrError AIOMgrFileSync(AIOMgrHandle *handle);
bool AIOMgrFileQueryCapability(AIOMgrHandle *handle);
void AIOMgrFileSetHint(AIOMgrHandle *handle, bool hint);
void AIOMgrFilePoll(AIOMgrRegistration *registration);
/* The slots after `queue` that every built-in back end shares. */
#define AIOMGR_FILE_SHARED_SLOTS                                            \
   AIOMgrFileReserved, AIOMgrFileIoctl, AIOMgrFileDrain, AIOMgrFileGetSize, \
      AIOMgrFileSetSize, AIOMgrFileSync, AIOMgrFileQueryCapability,         \
      AIOMgrFileSetHint, AIOMgrFilePoll

/* Writes the statistics line with `prefix` when anything was opened. */
void AIOMgrFileLogStats(const AIOMgrStats *stats, const char *prefix);

/* The system device control call; tests replace it (NULL restores it). */
typedef int (*AIOMgrIoctlFn)(int fd, unsigned long request, void *argument);
void AIOMgrSetIoctlForTest(AIOMgrIoctlFn fn);
