/*
 * aiomgrUnbuf.cpp --
 *
 *    "Unbuf" and "UnbufSAN": the default back ends of disk extents.  On
 *    this platform both hand the caller's access flags to the file layer
 *    unchanged; they differ from "Simple" in their transfer routine, kept
 *    in the registration, and count their statistics per registration.
 */

#include <errno.h>

#include "aiomgrInt.h"
#include "panic.h"
#include "runtimeHooks.h"

static void
UnbufGetSizes(size_t *privateSize, size_t *handleSize)
{
   *privateSize = sizeof(AIOMgrUnbufPriv);
   *handleSize = sizeof(AIOMgrFileHandle);
}

/* A failed seek reports the whole request as its byte count. */
static AIOMgrError
UnbufTransfer(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries, int isWrite,
              uint64_t offset, uint64_t length, uint64_t *bytes)
{
   return AIOMgrFileTransfer(handle, iov, numEntries, isWrite, offset, length, length, bytes);
}

static AIOMgrError
UnbufSANTransfer(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries,
                 int isWrite, uint64_t offset, uint64_t length, uint64_t *bytes)
{
   AIOMgrFileHandle *fh = AIOMgrFile(handle);
   AIOMgrError result =
      AIOMgrFileTransfer(handle, iov, numEntries, isWrite, offset, length, length, bytes);
   if (result == AIOMGR_SUCCESS) {
      fh->san = 1;
      return result;
   }
   /*
    * A shared-storage device answers EBUSY while another host holds its
    * reservation.  That is a failed transfer like any other for the
    * caller; the line tells an administrator why it failed.
    */
   if (AIOMGR_ERROR_KIND(result) == AIOMGR_KIND_ERRNO && AIOMGR_ERROR_ERRNO(result) == EBUSY &&
       fh->san) {
      Log("AIOMGR-U : %s on %s busy at offset %llu\n", isWrite ? "write" : "read",
          fh->fd.fileName != NULL ? fh->fd.fileName : "(unnamed)", (unsigned long long)offset);
   }
   return result;
}

static bool
UnbufInit(AIOMgrRegistration *reg)
{
   ((AIOMgrUnbufPriv *)reg->priv)->transfer = UnbufTransfer;
   return true;
}

static bool
UnbufSANInit(AIOMgrRegistration *reg)
{
   ((AIOMgrUnbufPriv *)reg->priv)->transfer = UnbufSANTransfer;
   return true;
}

static void
UnbufExit(AIOMgrRegistration *reg)
{
   AIOMgrFileLogStats(&((const AIOMgrUnbufPriv *)reg->priv)->stats, "AIOMGR-U ");
}

static AIOMgrError
UnbufOpen(AIOMgrRegistration *reg, AIOMgrHandle *handle, const char *path, int access,
          int openAction)
{
   AIOMgrUnbufPriv *priv = (AIOMgrUnbufPriv *)reg->priv;
   AIOMgrFile(handle)->san = 1;
   return AIOMgrFileOpen(handle, &priv->stats, path, access, openAction);
}

static AIOMgrError
UnbufQueue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries, int isWrite,
           uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback callback,
           void *clientData)
{
   AIOMgrFileCount(handle, isWrite, length);
   /* The statistics head the registration's area, so they find the routine. */
   AIOMgrUnbufPriv *priv = (AIOMgrUnbufPriv *)(void *)AIOMgrFile(handle)->stats;
   uint64_t bytes = 0;
   AIOMgrError result =
      priv->transfer(handle, iov, numEntries, isWrite, offset, length, &bytes);
   return AIOMgrFileComplete(tag, bytes, result, callback, clientData);
}

const AIOMgrBackEnd AIOMgrUnbufBackEnd = {
   "Unbuf",
   UnbufGetSizes,
   UnbufInit,
   UnbufExit,
   UnbufOpen,
   AIOMgrFileClose,
   UnbufQueue,
   AIOMGR_FILE_SHARED_SLOTS,
};

const AIOMgrBackEnd AIOMgrUnbufSANBackEnd = {
   "UnbufSAN",
   UnbufGetSizes,
   UnbufSANInit,
   UnbufExit,
   UnbufOpen,
   AIOMgrFileClose,
   UnbufQueue,
   AIOMGR_FILE_SHARED_SLOTS,
};
