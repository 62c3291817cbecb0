/*
 * fileIO.cpp --
 *
 *    File I/O on POSIX descriptors.
 */

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "config.h"
#include "fileIO.h"
#include "fileInt.h"
#include "fileLock.h"
#include "id.h"
#include "panic.h"
#include "util.h"

// Implements opening, closing, sequential, vector and positioned transfers on a POSIX descriptor
// kept in a record that the caller owns. A record starts invalidated, is filled by opening a file
// or wrapping a descriptor, and goes back to the invalidated state on close. Vector requests first
// pass a step that may gather their entries into one heap buffer; a matching step afterwards
// copies read data out and frees it. Reads and writes go through the replaceable table gSys, while
// open, close, seek and size calls go straight to the system. Where cleanup follows a system call,
// errno is saved before it and restored after it.
static const FileIOSysCalls kRealCalls = {read, write, readv, writev, pread, pwrite, preadv};
static const FileIOSysCalls *gSys = &kRealCalls;

void
FileIOSetSysCallsForTest(const FileIOSysCalls *calls)
{
   // NULL puts the real system calls back. Only the pointer is kept, so a replacement table has to
   // stay alive while it is installed.
   gSys = calls != NULL ? calls : &kRealCalls;
}

/*
 *----------------------------------------------------------------------
 * Records and texts.
 *----------------------------------------------------------------------
 */

void
FileIO_Invalidate(FileIODescriptor *file)
{
   ASSERT(file != NULL);
   // This drops the fileName pointer without freeing it, so code that owns a name runs
   // FileIO_ClearFileName first.
   memset(file, 0, sizeof *file);
   // Descriptor 0 is a legal one, so the zero left by memset cannot mark a closed record; -1 does.
   file->posix = -1;
}

bool
FileIO_IsValid(const FileIODescriptor *file)
{
   ASSERT(file != NULL);
   return file->posix != -1;
}

/*
 *----------------------------------------------------------------------
 * Opening and closing.
 *----------------------------------------------------------------------
 */

FileIOResult
FileIO_Open(FileIODescriptor *file, const char *name, int access, FileIOOpenAction action)
{
   ASSERT(file != NULL && name != NULL);
   // The record must have been through FileIO_Invalidate. A merely zeroed one counts as open on
   // descriptor 0, and garbage in fileName would be passed to free() by FileIO_SetFileName.
   ASSERT(!FileIO_IsValid(file) && !file->locked);

   FileIO_SetFileName(file, name);
   // The lock comes before open(), so a refused lock leaves the file neither created nor
   // truncated. It is taken by name, which is why the name is set first.
   FileIOResult lock = FileIO_Lock(file, access);
   if (lock != FILEIO_SUCCESS) {
      FileIO_ClearFileName(file);
      FileIO_Invalidate(file);
      return lock;
   }

   int flags = O_LARGEFILE;
   // The POSIX access modes are values of one field, not separate bits, so read plus write is
   // tested as a pair before either alone. With neither bit the file is opened read-only.
   if ((access & (FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE)) ==
       (FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE)) {
      flags |= O_RDWR;
   } else if (access & FILEIO_OPEN_ACCESS_WRITE) {
      flags |= O_WRONLY;
   } else {
      flags |= O_RDONLY;
   }
   if (access & FILEIO_OPEN_SYNC) {
      flags |= O_SYNC;
   }
   if (access & FILEIO_OPEN_UNBUFFERED) {
      flags |= O_DIRECT;
   }
   if (access & FILEIO_OPEN_NONBLOCK) {
      flags |= O_NONBLOCK;
   }
   // Both exclusive bits are needed here; one alone adds no flag.
   if ((access & (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) ==
       (FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE)) {
      flags |= O_EXCL;
   }
   if (access & FILEIO_OPEN_SYSTEM_FLAG) {
      flags |= 0x10000000;
   }
   switch (action) {
   case FILEIO_OPEN:
      break;
   case FILEIO_OPEN_EMPTY:
      flags |= O_TRUNC;
      break;
   case FILEIO_OPEN_CREATE:
      flags |= O_CREAT;
      break;
   // With O_EXCL an existing name makes open() fail with EEXIST, which the caller sees as
   // FILEIO_OPEN_ERROR_EXIST.
   case FILEIO_OPEN_CREATE_SAFE:
      flags |= O_CREAT | O_EXCL;
      break;
   case FILEIO_OPEN_CREATE_EMPTY:
      flags |= O_CREAT | O_TRUNC;
      break;
   }
   // FileIO_Close works out the lock mode from these flags, so they must hold the access value
   // that the lock was taken with.
   file->flags = (uint32_t)access;

   bool wasSuperUser = false;
   if (access & FILEIO_OPEN_PRIVILEGED) {
      wasSuperUser = Id_BeginSuperUser();
   }
   // The mode counts only if this call creates the file: read and write for the owner, nothing for
   // others, further reduced by the umask.
   int fd = open(name, flags, 0600);
   // Saved at once, since dropping privileges and the cleanup below may overwrite errno.
   int error = errno;
   if (access & FILEIO_OPEN_PRIVILEGED) {
      Id_EndSuperUser(wasSuperUser);
   }

   // An unlinked file stays usable through its descriptor and disappears when the last one is
   // closed. Testing fd first keeps a failed open from removing the name. If unlink() fails, the
   // open is undone completely and its errno is reported.
   if (fd >= 0 && (access & FILEIO_OPEN_DELETE_ASAP) && unlink(name) != 0) {
      error = errno;
      close(fd);
      FileIOUnlockAs(file, access);
      FileIO_ClearFileName(file);
      FileIO_Invalidate(file);
      errno = error;
      return FILEIO_ERROR;
   }
   if (fd >= 0) {
      file->posix = fd;
      return FILEIO_SUCCESS;
   }

   // The order is fixed: unlocking needs the name, and the name must be freed before
   // FileIO_Invalidate wipes the pointer to it.
   FileIOUnlockAs(file, access);
   FileIO_ClearFileName(file);
   FileIO_Invalidate(file);
   errno = error;
   switch (error) {
   case EACCES:
      return FILEIO_NO_PERMISSION;
   case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   case EEXIST:
      return FILEIO_OPEN_ERROR_EXIST;
   default:
      return FILEIO_ERROR;
   }
}

// Gives up the lock, the name and the descriptor number even when close() fails, so the record can
// be opened again but the close cannot be repeated. The caller gets 0 or -1, with errno as close()
// left it.
int
FileIO_Close(FileIODescriptor *file)
{
   ASSERT(file != NULL);
   int r = close(file->posix);
   int error = errno;
   FileIOUnlockAs(file, (int)file->flags);
   FileIO_ClearFileName(file);
   FileIO_Invalidate(file);
   errno = error;
   return r == 0 ? 0 : -1;
}

// Wraps a descriptor opened elsewhere. The record has no name and no lock, so FileIO_Close on it
// only closes the descriptor and resets the record.
FileIODescriptor
FileIO_FromDescriptor(int posix, int systemFlags)
{
   FileIODescriptor file;
   FileIO_Invalidate(&file);
   file.posix = posix;
   switch (systemFlags & O_ACCMODE) {
   case O_RDWR:
      file.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      break;
   case O_WRONLY:
      file.flags = FILEIO_OPEN_ACCESS_WRITE;
      break;
   }
   // On Linux O_SYNC has more than one bit and shares one with O_DSYNC, so a plain nonzero test
   // would also accept a descriptor that is only O_DSYNC.
   if ((systemFlags & O_SYNC) == O_SYNC) {
      file.flags |= FILEIO_OPEN_SYNC;
   }
   return file;
}

/*
 *----------------------------------------------------------------------
 * Reading and writing.
 *----------------------------------------------------------------------
 */

FileIOResult
FileIO_Write(FileIODescriptor *file, const void *buf, size_t count, size_t *done)
{
   ASSERT(file != NULL);
   size_t written = 0;
   FileIOResult result = FILEIO_SUCCESS;
   // A short write is continued with the remainder: if 4096 of 10000 bytes go out, the next call
   // asks for 5904 bytes from buf + 4096. A count of zero makes no call and succeeds.
   while (written < count) {
      ssize_t n = gSys->write(file->posix, (const char *)buf + written, count - written);
      if (n >= 0) {
         written += (size_t)n;
         continue;
      }
      // A signal arrived before anything was moved, so the same request is issued again.
      if (errno == EINTR) {
         NOT_TESTED();
         continue;
      }
      // Kept in a local because Log may change errno, which is set again for the caller below.
      int error = errno;
      switch (error) {
      case EFBIG:
         result = FILEIO_WRITE_ERROR_FBIG;
         break;
      case ENOSPC:
         result = FILEIO_WRITE_ERROR_NOSPC;
         break;
      case EDQUOT:
         result = FILEIO_WRITE_ERROR_DQUOT;
         break;
      default:
         result = FILEIO_ERROR;
         break;
      }
      Log("FILEIO: Write failed %d.\n", error);
      errno = error;
      break;
   }
   // The count is stored on failure too, so the caller can tell how much reached the file before
   // the error.
   if (done != NULL) {
      *done = written;
   }
   return result;
}

// Reads until count bytes have arrived, the file ends or an error occurs. Bytes received before
// the end or the error stay in buf and are counted in done.
FileIOResult
FileIO_Read(FileIODescriptor *file, void *buf, size_t count, size_t *done)
{
   ASSERT(file != NULL);
   size_t got = 0;
   FileIOResult result = FILEIO_SUCCESS;
   while (got < count) {
      ssize_t n = gSys->read(file->posix, (char *)buf + got, count - got);
      if (n > 0) {
         got += (size_t)n;
      } else if (n == 0) {
         // A zero return while bytes are still wanted means end of file. Reading 100 bytes where
         // 60 remain therefore gives this code with done set to 60.
         result = FILEIO_READ_ERROR_EOF;
         break;
      } else if (errno == EINTR) {
         NOT_TESTED();
      } else {
         result = FILEIO_ERROR;
         break;
      }
   }
   if (done != NULL) {
      *done = got;
   }
   return result;
}

/*
 * Many small entries cost one system call each on some file systems: they
 * are gathered into one buffer first.  `Coalesced` holds the single entry the
 * operation then works on.
 */
struct Coalesced {
   // Covers the whole of buffer, which Coalesce allocates and Decoalesce frees. Neither member is
   // set when Coalesce returns false.
   struct iovec one;
   void *buffer;
};

// Decides whether gathering pays. A single entry is already one call, so it is refused even when
// force is set; with force, two or more entries are gathered without consulting the configuration.
static bool
ShouldCoalesce(int count, size_t total, bool force)
{
   static std::atomic<bool> read{false};
   static bool enable;
   static int32_t maxCount, maxSize;

   if (count <= 1) {
      return false;
   }
   if (force) {
      return true;
   }
   // The settings are read on first need and kept for the life of the process. The release store
   // comes after the three values are written, so a thread that sees read as true through the
   // acquire load also sees them.
   if (!read.load(std::memory_order_acquire)) {
      enable = Config_GetBool(true, "filePosix.coalesce.enable");
      maxCount = Config_GetLong(5, "filePosix.coalesce.count");
      maxSize = Config_GetLong(16384, "filePosix.coalesce.size");
      read.store(true, std::memory_order_release);
   }
   // Both limits are strict and the size limit applies to the average entry. With the defaults, 8
   // entries totalling 65536 bytes average 8192 and are gathered; 5 entries are not, nor are 8
   // totalling 131072, whose average is exactly 16384.
   return enable && count > maxCount && total / (size_t)count < (size_t)maxSize;
}

// On true, c describes one buffer of total bytes that the caller must hand to Decoalesce. On false
// nothing was allocated and the caller uses its own entries.
static bool
Coalesce(const struct iovec *entries, int count, size_t total, bool isWrite, bool force,
         Coalesced *c)
{
   if (!ShouldCoalesce(count, total, force)) {
      return false;
   }
   // malloc(0) may return NULL, which the check below would take for lack of memory, hence at
   // least one byte.
   c->buffer = malloc(total == 0 ? 1 : total);
   ASSERT_MEM_ALLOC(c->buffer);
   if (isWrite) {
      size_t pos = 0;
      for (int i = 0; i < count && pos < total; i++) {
         // The last copy is cut so that the buffer is not overrun when the entries hold more than
         // total bytes.
         size_t len = entries[i].iov_len < total - pos ? entries[i].iov_len : total - pos;
         memcpy((char *)c->buffer + pos, entries[i].iov_base, len);
         pos += len;
      }
   }
   c->one.iov_base = c->buffer;
   c->one.iov_len = total;
   return true;
}

// Finishes what Coalesce began: for a read it spreads the bytes over the entries in order, and in
// both directions it frees the buffer.
static void
Decoalesce(const struct iovec *entries, int count, size_t total, size_t transferred,
           bool isRead, Coalesced *c)
{
   if (isRead) {
      ASSERT(transferred <= total);
      if (transferred < total) {
         NOT_TESTED();
      }
      size_t pos = 0;
      // Only bytes that really arrived are copied. With two entries of 4096 and 6000 transferred,
      // the first is filled, the second gets 1904 and the rest of it is left untouched.
      for (int i = 0; i < count && pos < transferred; i++) {
         size_t len = entries[i].iov_len < transferred - pos ? entries[i].iov_len
                                                             : transferred - pos;
         memcpy(entries[i].iov_base, (char *)c->buffer + pos, len);
         pos += len;
      }
   }
   free(c->buffer);
}

/*
 * One scatter read, at the file position or (when `offset` is not negative)
 * positioned at `offset` without moving it.  A transfer equal to the total
 * succeeds; a shorter one is the end of the file.
 */
static FileIOResult
ScatterRead(FileIODescriptor *file, const struct iovec *entries, int count, int64_t offset,
            size_t total, size_t *done)
{
   ASSERT(file != NULL);
   ASSERT(count <= 0 || entries != NULL);
   // Cleared before the early return, so a rejected count also reports zero bytes.
   if (done != NULL) {
      *done = 0;
   }
   if (count <= 0) {
      return FILEIO_ERROR;
   }
   Coalesced c;
   // Nothing is copied in for a read, and force is off, so the configured limits decide.
   bool coalesced = Coalesce(entries, count, total, false, false, &c);
   const struct iovec *vec = coalesced ? &c.one : entries;
   int n = coalesced ? 1 : count;

   ssize_t got;
   // Only an interrupted call is repeated. A short count is not continued, unlike in FileIO_Read.
   do {
      got = offset < 0 ? gSys->readv(file->posix, vec, n)
                       : gSys->preadv(file->posix, vec, n, (off_t)offset);
   } while (got < 0 && errno == EINTR);
   // Taken before Decoalesce, whose memory calls may change errno.
   int error = errno;

   FileIOResult result;
   size_t moved = got > 0 ? (size_t)got : 0;
   if (got < 0) {
      result = FILEIO_ERROR;
   } else {
      result = moved == total ? FILEIO_SUCCESS : FILEIO_READ_ERROR_EOF;
   }
   if (coalesced) {
      Decoalesce(entries, count, total, moved, true, &c);
   }
   if (done != NULL) {
      *done = moved;
   }
   errno = error;
   return result;
}

FileIOResult
FileIO_Readv(FileIODescriptor *file, const struct iovec *entries, int count, size_t total,
             size_t *done)
{
   return ScatterRead(file, entries, count, -1, total, done);
}

/* A request costs one system call instead of a seek and a read. */
FileIOResult
FileIO_ReadvAt(FileIODescriptor *file, const struct iovec *entries, int count, uint64_t offset,
               size_t total, size_t *done)
{
   // ScatterRead takes a negative offset to mean the current file position. An offset of 2^63 or
   // more would turn negative in the cast and read from the wrong place, so it is refused here.
   if (offset > (uint64_t)INT64_MAX) {
      if (done != NULL) {
         *done = 0;
      }
      errno = EINVAL;
      return FILEIO_ERROR;
   }
   return ScatterRead(file, entries, count, (int64_t)offset, total, done);
}

FileIOResult
FileIO_Writev(FileIODescriptor *file, const struct iovec *entries, int count, size_t total,
              size_t *done)
{
   ASSERT(file != NULL);
   ASSERT(count <= 0 || entries != NULL);
   if (done != NULL) {
      *done = 0;
   }
   if (count <= 0) {
      return FILEIO_ERROR;
   }
   Coalesced c;
   bool coalesced = Coalesce(entries, count, total, true, false, &c);
   const struct iovec *vec = coalesced ? &c.one : entries;
   int n = coalesced ? 1 : count;

   size_t sum = 0;
   FileIOResult result = FILEIO_SUCCESS;
   // Goes round again after an interrupted call, or after a short write that ended exactly between
   // two entries.
   while (sum < total && n > 0) {
      ssize_t wrote = gSys->writev(file->posix, vec, n);
      if (wrote < 0) {
         if (errno == EINTR) {
            continue;
         }
         result = FILEIO_ERROR;
         break;
      }
      sum += (size_t)wrote;
      if (sum >= total) {
         break;
      }
      NOT_TESTED();
      // Skip the entries written completely; a write that stopped inside an
      // entry is reported, not patched up.
      size_t left = (size_t)wrote;
      // With three entries of 4096 bytes and 8192 written, two are skipped and the next pass
      // writes the third. With 6000 written, one is skipped and left stays at 1904, which ends the
      // loop as an error with done at 6000. A gathered request is one entry, so a short write of
      // it ends the same way.
      while (n > 0 && left >= vec->iov_len) {
         left -= vec->iov_len;
         vec++;
         n--;
      }
      // A write of zero bytes also stops here, since repeating it might make no progress.
      if (left != 0 || wrote == 0) {
         result = FILEIO_ERROR;
         break;
      }
   }
   int error = errno;
   if (coalesced) {
      Decoalesce(entries, count, total, sum, false, &c);
   }
   if (done != NULL) {
      *done = sum;
   }
   errno = error;
   return result;
}

/* One positional call per entry at the running offset; no retry of a short
 * transfer. */
static FileIOResult
Positional(FileIODescriptor *file, const struct iovec *entries, int count, uint64_t offset,
           size_t total, bool isWrite)
{
   ASSERT(file != NULL && entries != NULL);
   ASSERT((file->flags & FILEIO_ASYNCHRONOUS) == 0);

   Coalesced c;
   // Force is on, so two or more entries become one buffer and the loop below runs at most once.
   // The transfer is then a single system call at a single offset.
   bool coalesced = Coalesce(entries, count, total, isWrite, true, &c);
   const struct iovec *vec = coalesced ? &c.one : entries;
   int n = coalesced ? 1 : count;

   size_t sum = 0;
   for (int i = 0; i < n; i++) {
      ssize_t moved = isWrite ? gSys->pwrite(file->posix, vec[i].iov_base, vec[i].iov_len,
                                             (off_t)offset)
                              : gSys->pread(file->posix, vec[i].iov_base, vec[i].iov_len,
                                            (off_t)offset);
      if (moved < 0) {
         break;
      }
      sum += (size_t)moved;
      offset += (uint64_t)moved;
      // Going on after a short transfer would put the next entry's data at an offset that does not
      // match its place in the request.
      if ((size_t)moved < vec[i].iov_len) {
         break;
      }
   }
   int error = errno;
   if (coalesced) {
      Decoalesce(entries, count, total, sum, !isWrite, &c);
   }
   errno = error;
   // A read that meets the end of the file is an error here, not FILEIO_READ_ERROR_EOF, though the
   // bytes that did arrive have been copied to the entries.
   return sum == total ? FILEIO_SUCCESS : FILEIO_ERROR;
}

FileIOResult
FileIO_Preadv(FileIODescriptor *file, const struct iovec *entries, int count, uint64_t offset,
              size_t total)
{
   return Positional(file, entries, count, offset, total, false);
}

FileIOResult
FileIO_Pwritev(FileIODescriptor *file, const struct iovec *entries, int count, uint64_t offset,
               size_t total)
{
   return Positional(file, entries, count, offset, total, true);
}

FileIOResult
FileIO_Pread(FileIODescriptor *file, void *buf, size_t count, uint64_t offset)
{
   struct iovec one = {buf, count};
   return FileIO_Preadv(file, &one, 1, offset, count);
}

FileIOResult
FileIO_Pwrite(FileIODescriptor *file, const void *buf, size_t count, uint64_t offset)
{
   // An iovec has no const form. The cast is harmless because the write path only reads from buf.
   struct iovec one = {(void *)buf, count};
   return FileIO_Pwritev(file, &one, 1, offset, count);
}

/*
 *----------------------------------------------------------------------
 * Position, size, flags, access.
 *----------------------------------------------------------------------
 */

int64_t
FileIO_Seek(FileIODescriptor *file, int64_t offset, FileIOSeekOrigin origin)
{
   ASSERT(file != NULL);
   // An origin other than current or end counts from the beginning. The result is the new
   // position, or -1 with errno set.
   int whence = origin == FILEIO_SEEK_CURRENT ? SEEK_CUR
                : origin == FILEIO_SEEK_END   ? SEEK_END
                                              : SEEK_SET;
   return (int64_t)lseek(file->posix, (off_t)offset, whence);
}

bool
FileIO_Truncate(FileIODescriptor *file, uint64_t size)
{
   ASSERT(file != NULL);
   // The file position stays where it was, even if it now lies beyond the end.
   return ftruncate(file->posix, (off_t)size) == 0;
}

int
FileIO_Sync(const FileIODescriptor *file)
{
   ASSERT(file != NULL);
   // Flushing every file system of the machine instead would say nothing
   // about this file: sync() cannot fail, and its writes may still be queued.
   return fsync(file->posix);
}

int64_t
FileIO_GetSize(const FileIODescriptor *file)
{
   ASSERT(file != NULL);
   struct stat st;
   return fstat(file->posix, &st) == 0 ? (int64_t)st.st_size : -1;
}

uint32_t
FileIO_GetFlags(const FileIODescriptor *file)
{
   ASSERT(file != NULL && FileIO_IsValid(file));
   return file->flags;
}

FileIOResult
FileIO_Access(const char *path, int mode)
{
   int how = 0;
   if (mode & FILEIO_ACCESS_READ) {
      how |= R_OK;
   }
   if (mode & FILEIO_ACCESS_WRITE) {
      how |= W_OK;
   }
   if (mode & FILEIO_ACCESS_EXEC) {
      how |= X_OK;
   }
   // The existence test overrides the other bits, and an empty mode falls back to it. Otherwise
   // access() succeeds only if all the requested permissions are granted.
   if ((mode & FILEIO_ACCESS_EXISTS) || how == 0) {
      how = F_OK;
   }
   return access(path, how) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}
