/*
 * aiomgrSimple.cpp --
 *
 *    "Simple": buffered transfers through the file layer, one seek and one
 *    vector call per request.
 */

#include "aiomgrInt.h"
#include "panic.h"

// Requests are served through the shared file routines, and a callback has run by the time the
// queue call returns. The registration's private area is a bare AIOMgrStats, for which the sizes
// given here make room. Opening ties it to the handle, queueing adds to it, and exit logs it.
static void
SimpleGetSizes(size_t *privateSize, size_t *handleSize)
{
   *privateSize = sizeof(AIOMgrStats);
   *handleSize = sizeof(AIOMgrFileHandle);
}

static bool
SimpleInit(AIOMgrRegistration *)
{
   // The counters already start at zero, because the registration's block is allocated zeroed.
   return true;
}

static void
SimpleExit(AIOMgrRegistration *reg)
{
   AIOMgrFileLogStats((const AIOMgrStats *)reg->priv, "AIOMGR-S ");
}

static AIOMgrError
SimpleOpen(AIOMgrRegistration *reg, AIOMgrHandle *handle, const char *path, int access,
           int openAction)
{
   // Callers must clear both flags beforehand, as the "Fault" back end does for its inner open.
   ASSERT((access & (FILEIO_OPEN_UNBUFFERED | FILEIO_ASYNCHRONOUS)) == 0);
   return AIOMgrFileOpen(handle, (AIOMgrStats *)reg->priv, path, access, openAction);
}

static AIOMgrError
SimpleQueue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries, int isWrite,
            uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback callback,
            void *clientData)
{
   AIOMgrFileCount(handle, isWrite, length);
   uint64_t bytes = 0;
   // The 0 is the byte count reported for a failed seek, where "Unbuf" reports the whole length.
   AIOMgrError result =
      AIOMgrFileTransfer(handle, iov, numEntries, isWrite, offset, length, 0, &bytes);
   return AIOMgrFileComplete(tag, bytes, result, callback, clientData);
}

const AIOMgrBackEnd AIOMgrSimpleBackEnd = {
   "Simple",
   SimpleGetSizes,
   SimpleInit,
   SimpleExit,
   SimpleOpen,
   AIOMgrFileClose,
   SimpleQueue,
   AIOMGR_FILE_SHARED_SLOTS,
};
