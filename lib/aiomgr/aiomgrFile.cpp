/*
 * aiomgrFile.cpp --
 *
 *    The work that the three built-in back ends share: each keeps an open
 *    file-layer descriptor per handle and completes every request before
 *    the call that queued it returns.
 */

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "aiomgrInt.h"
#include "id.h"
#include "panic.h"
#include "runtimeHooks.h"

// Built-in back ends run their requests through these functions, which work on the
// AIOMgrFileHandle in the handle's private area. AIOMgrFileOpen has to come first: it ties the
// handle to its registration's statistics, which the later calls update through that pointer. A
// request is counted, moved by AIOMgrFileTransfer and handed to AIOMgrFileComplete, all within the
// caller's own call. File-layer results and errno values are turned into AIOMgrError codes on the
// way out.
static int
SystemIoctl(int fd, unsigned long request, void *argument)
{
   return ioctl(fd, request, argument);
}

// One pointer serves the whole process, so a replacement also takes effect for handles that are
// already open.
static AIOMgrIoctlFn gIoctl = SystemIoctl;

void
AIOMgrSetIoctlForTest(AIOMgrIoctlFn fn)
{
   gIoctl = fn != NULL ? fn : SystemIoctl;
}

AIOMgrError
AIOMgrFileOpen(AIOMgrHandle *handle, AIOMgrStats *stats, const char *path, int access,
               int openAction)
{
   AIOMgrFileHandle *fh = AIOMgrFile(handle);
   // The counters belong to the registration, not to the handle, so the registration must outlive
   // each handle opened from it.
   fh->stats = stats;
   FileIO_Invalidate(&fh->fd);
   stats->opens++;   // counted whether or not the open succeeds
   FileIOResult res = FileIO_Open(&fh->fd, path, access, (FileIOOpenAction)openAction);
   return AIOMgr_MakeError(AIOMGR_KIND_FILEIO, res);
}

void
AIOMgrFileCount(AIOMgrHandle *handle, int isWrite, uint64_t length)
{
   AIOMgrStats *stats = AIOMgrFile(handle)->stats;
   if (isWrite) {
      stats->writes++;
      stats->bytesWritten += length;
   } else {
      stats->reads++;
      stats->bytesRead += length;
   }
}

// On success *bytes is what moved, on a failed seek it is failedSeekBytes, and on other failures
// it is the full requested length. It measures progress only when the result is success: a
// 4096-byte read that meets the end of the file after 512 bytes reports 4096.
AIOMgrError
AIOMgrFileTransfer(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries,
                   int isWrite, uint64_t offset, uint64_t length, uint64_t failedSeekBytes,
                   uint64_t *bytes)
{
   AIOMgrFileHandle *fh = AIOMgrFile(handle);
   // AIOMgr_Queue lets this one length through its 32-bit check, but no transfer is made for it.
   if (length == 0xFFFFFFFFu) {
      NOT_IMPLEMENTED();
   }
   size_t moved = 0;
   FileIOResult res;
   if (isWrite) {
      int64_t pos = FileIO_Seek(&fh->fd, (int64_t)offset, FILEIO_SEEK_BEGIN);
      // A position other than the one asked for counts as a failed seek too, so that no write
      // lands elsewhere. EIO replaces an errno of 0 because AIOMgr_MakeError turns errno 0 into
      // success.
      if (pos < 0 || (uint64_t)pos != offset) {
         *bytes = failedSeekBytes;
         return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)(errno != 0 ? errno : EIO));
      }
      res = FileIO_Writev(&fh->fd, iov, (int)numEntries, (size_t)length, &moved);
   } else {
      /*
       * A read needs no seek: a sequential reader's megabyte is one system
       * call.  An offset no file position can reach, or a descriptor that
       * cannot seek, fails as the seek would have.
       */
      res = FileIO_ReadvAt(&fh->fd, iov, (int)numEntries, offset, (size_t)length, &moved);
      if (res == FILEIO_ERROR && (offset > (uint64_t)INT64_MAX || errno == ESPIPE)) {
         *bytes = failedSeekBytes;
         return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)errno);
      }
   }
   if (res == FILEIO_SUCCESS) {
      *bytes = moved;
      return AIOMGR_SUCCESS;
   }
   *bytes = length;
   // For FILEIO_ERROR the conversion reads errno, so nothing that could change errno may come
   // between the transfer and this call.
   return AIOMgr_MakeError(AIOMGR_KIND_FILEIO, res);
}

// The byte count reaches only a callback; without one it is dropped and the result is returned.
// When AIOMGR_ASYNC comes back the callback has already run, so the caller must not count on
// clientData still being alive.
AIOMgrError
AIOMgrFileComplete(uint32_t tag, uint64_t bytes, AIOMgrError result, AIOMgrCallback callback,
                   void *clientData)
{
   if (callback == NULL) {
      return result;
   }
   callback(clientData, tag, bytes, result);
   return AIOMGR_ASYNC;
}

int
AIOMgrFileClose(AIOMgrHandle *handle)
{
   return FileIO_Close(&AIOMgrFile(handle)->fd);
}

void
AIOMgrFileReserved(void)
{
   NOT_IMPLEMENTED();
}

AIOMgrError
AIOMgrFileIoctl(AIOMgrHandle *handle, unsigned long request, void *argument, uint32_t tag,
                AIOMgrCallback callback, void *clientData)
{
   AIOMgrFileHandle *fh = AIOMgrFile(handle);
   fh->stats->ioctls++;

   bool privileged = (fh->fd.flags & FILEIO_OPEN_PRIVILEGED_IOCTL) != 0;
   bool wasSuperUser = false;
   if (privileged) {
      wasSuperUser = Id_BeginSuperUser();
   }
   // Super-user rights are held around this one call, and only for handles opened with the
   // privileged flag. errno is saved at once, before Id_EndSuperUser gets a chance to change it.
   int ret = gIoctl(fh->fd.posix, request, argument);
   int err = errno;
   if (privileged) {
      Id_EndSuperUser(wasSuperUser);
   }

   // A non-negative answer is kept above the low four bits: a return of 3 gives 48 combined with
   // the success kind. Callers must test the kind rather than compare the whole code.
   AIOMgrError result = ret < 0
      ? AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)(err != 0 ? err : EIO))
      : (AIOMgrError)((uint32_t)ret << 4 | AIOMGR_KIND_SUCCESS);
   return AIOMgrFileComplete(tag, 0, result, callback, clientData);
}

bool
AIOMgrFileDrain(AIOMgrHandle *, int, int)
{
   return false;   // every request completed before its queue call returned
}

AIOMgrError
AIOMgrFileGetSize(AIOMgrHandle *handle, uint64_t *size)
{
   // The size is stored even on failure, when an answer of -1 becomes 18446744073709551615, so
   // callers must look at the result first.
   int64_t s = FileIO_GetSize(&AIOMgrFile(handle)->fd);
   *size = (uint64_t)s;
   return s < 0 ? AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)(errno != 0 ? errno : EIO))
                : AIOMGR_SUCCESS;
}

AIOMgrError
AIOMgrFileSetSize(AIOMgrHandle *handle, uint64_t size)
{
   if (!FileIO_Truncate(&AIOMgrFile(handle)->fd, size)) {
      return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)(errno != 0 ? errno : EIO));
   }
   return AIOMGR_SUCCESS;
}

AIOMgrError
AIOMgrFileSync(AIOMgrHandle *handle)
{
   if (FileIO_Sync(&AIOMgrFile(handle)->fd) != 0) {
      return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)(errno != 0 ? errno : EIO));
   }
   return AIOMGR_SUCCESS;
}

bool
AIOMgrFileQueryCapability(AIOMgrHandle *)
{
   return false;
}

void
AIOMgrFileSetHint(AIOMgrHandle *, bool)
{
}

void
AIOMgrFilePoll(AIOMgrRegistration *)
{
}

void
AIOMgrFileLogStats(const AIOMgrStats *stats, const char *prefix)
{
   // Failed opens are counted as well, so the line can show o=1 with all other figures at 0.
   if (stats->opens != 0) {
      Log("%s: stat o=%d r=%d w=%d i=%d br=%lld bw=%lld\n", prefix, (int)stats->opens,
          (int)stats->reads, (int)stats->writes, (int)stats->ioctls,
          (long long)stats->bytesRead, (long long)stats->bytesWritten);
   }
}
