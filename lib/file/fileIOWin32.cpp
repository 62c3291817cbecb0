/*
 * fileIOWin32.cpp --
 *
 *    File I/O on Windows handles.  A record is closed exactly when it is
 *    zero-filled (no handle).  Each open file owns a page-aligned transfer
 *    buffer through which vector I/O of many small pieces goes, so that the
 *    number of system calls follows the byte count, not the piece count.
 */

#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <windows.h>

#include "fileIO.h"
#include "fileInt.h"
#include "fileWin32Int.h"
#include "panic.h"
#include "runtimeHooks.h"

// Implements the same record operations on Windows handles, with ReadFile and WriteFile reached
// through a replaceable table. Opening takes the lock, creates the handle and then allocates the
// transfer buffer; closing undoes these and zeroes the record. Sequential vector calls either pack
// their pieces through that buffer or issue them one by one, and both ways end in the plain read
// and write loops. Positioned calls skip the buffer and give the offset with each request. A
// record built around an existing handle has no buffer, so its vector calls go piece by piece.
static const FileIOWin32Calls kRealCalls = {ReadFile, WriteFile};
static const FileIOWin32Calls *gCalls = &kRealCalls;

void
FileIOWin32SetCallsForTest(const FileIOWin32Calls *calls)
{
   // NULL restores the real calls. The table is not copied, so it must outlive its installation.
   gCalls = calls != NULL ? calls : &kRealCalls;
}

static HANDLE
HandleOf(const FileIODescriptor *file)
{
   return (HANDLE)file->win32;
}

void
FileIO_Invalidate(FileIODescriptor *file)
{
   ASSERT(file != NULL);
   // Neither the name nor the transfer buffer is freed here; whoever owns them releases them
   // first.
   memset(file, 0, sizeof *file);
}

bool
FileIO_IsValid(const FileIODescriptor *file)
{
   ASSERT(file != NULL);
   // INVALID_HANDLE_VALUE is not NULL and would pass as open, which is why FileIO_Open checks for
   // it before storing a handle.
   return file->win32 != NULL;
}

/*
 *----------------------------------------------------------------------
 * Opening and closing.
 *----------------------------------------------------------------------
 */

static DWORD
FlagsAndAttributes(int access)
{
   DWORD flags = 0;
   if (access & FILEIO_OPEN_SYNC) {
      flags |= FILE_FLAG_WRITE_THROUGH;
   }
   if (access & FILEIO_OPEN_DELETE_ASAP) {
      // The file goes away when its last handle closes, so no separate delete is needed.
      // FileIO_CreateFDWin32 recognises this pair of flags in the other direction.
      flags |= FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN;
   } else {
      // FILE_ATTRIBUTE_NORMAL is valid only without other attributes, so it is not combined with
      // the hidden one above.
      flags |= FILE_ATTRIBUTE_NORMAL;
   }
   if (access & FILEIO_OPEN_UNBUFFERED) {
      flags |= FILE_FLAG_NO_BUFFERING;
   }
   if (access & FILEIO_ASYNCHRONOUS) {
      // Unbuffered access requires offsets, sizes and memory addresses that fit the sector size,
      // so asynchronous callers have to keep to that as well.
      flags |= FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING;
   }
   if (access & FILEIO_OPEN_SEQUENTIAL_SCAN) {
      flags |= FILE_FLAG_SEQUENTIAL_SCAN;
   }
   return flags;
}

// Groups the system's codes into the portable results; a code not listed, such as a sharing
// violation, becomes FILEIO_ERROR.
static FileIOResult
OpenResultOf(DWORD error)
{
   switch (error) {
   case ERROR_FILE_NOT_FOUND:
      return FILEIO_FILE_NOT_FOUND;
   case ERROR_ACCESS_DENIED:
   case ERROR_INVALID_ACCESS:
   case ERROR_WRITE_PROTECT:
      return FILEIO_NO_PERMISSION;
   case ERROR_FILE_EXISTS:
   case ERROR_ALREADY_EXISTS:
      return FILEIO_OPEN_ERROR_EXIST;
   default:
      return FILEIO_ERROR;
   }
}

static void *
AllocTransferBuffer(void)
{
   // VirtualAlloc returns page-aligned memory, which malloc does not promise. It has to be
   // released with VirtualFree.
   void *buffer = VirtualAlloc(NULL, FILEIO_WIN32_BUFFER_SIZE, MEM_COMMIT | MEM_RESERVE,
                               PAGE_READWRITE);
   ASSERT_MEM_ALLOC(buffer);
   return buffer;
}

FileIOResult
FileIO_Open(FileIODescriptor *file, const char *name, int access, FileIOOpenAction action)
{
   // Indexed by action, so the entries must stay in the order of FileIOOpenAction. The assertion
   // below catches a value beyond the table.
   static const DWORD kDisposition[] = {OPEN_EXISTING, TRUNCATE_EXISTING, OPEN_ALWAYS,
                                        CREATE_NEW, CREATE_ALWAYS};
   ASSERT(file != NULL && name != NULL);
   // The record must be invalidated first, because FileIO_SetFileName frees the old fileName
   // pointer.
   ASSERT(!FileIO_IsValid(file) && !file->locked);
   ASSERT((unsigned)action < ARRAYSIZE(kDisposition));

   FileIO_SetFileName(file, name);
   // Locking first means that a refused lock leaves the file neither created nor truncated.
   FileIOResult lock = FileIO_Lock(file, access);
   if (lock != FILEIO_SUCCESS) {
      FileIO_ClearFileName(file);
      FileIO_Invalidate(file);
      return lock;
   }
   DWORD desired = ((access & FILEIO_OPEN_ACCESS_READ) ? GENERIC_READ : 0) |
                   ((access & FILEIO_OPEN_ACCESS_WRITE) ? GENERIC_WRITE : 0);
   // Sharing is the default and each exclusive bit withdraws one kind. With only the write bit
   // set, others may still open the file for reading but not for writing.
   DWORD share = ((access & FILEIO_OPEN_EXCLUSIVE_READ) ? 0 : FILE_SHARE_READ) |
                 ((access & FILEIO_OPEN_EXCLUSIVE_WRITE) ? 0 : FILE_SHARE_WRITE);
   file->flags = (uint32_t)access;
   HANDLE handle = CreateFileA(name, desired, share, NULL, kDisposition[action],
                               FlagsAndAttributes(access), NULL);
   if (handle == INVALID_HANDLE_VALUE) {
      // Read before the cleanup, whose own system calls could replace it, and set again afterwards
      // for the caller.
      DWORD error = GetLastError();
      FileIOUnlockAs(file, access);
      FileIO_ClearFileName(file);
      FileIO_Invalidate(file);
      SetLastError(error);
      return OpenResultOf(error);
   }
   file->win32 = handle;
   // Allocated only once the handle exists, so the failure paths above have no buffer to release.
   file->buffer = AllocTransferBuffer();
   return FILEIO_SUCCESS;
}

// Releases everything the record owns even if CloseHandle fails, so the call cannot be repeated.
// Failure is reported as 1.
int
FileIO_Close(FileIODescriptor *file)
{
   ASSERT(file != NULL);
   bool closed = CloseHandle(HandleOf(file));
   if (file->buffer != NULL) {
      // With MEM_RELEASE the size must be 0; the whole reservation made by VirtualAlloc is
      // returned.
      VirtualFree(file->buffer, 0, MEM_RELEASE);
   }
   // The lock goes after the handle, so the file is no longer open here when another party gets
   // the lock. The name is still needed at this point.
   FileIOUnlockAs(file, (int)file->flags);
   FileIO_ClearFileName(file);
   FileIO_Invalidate(file);
   return closed ? 0 : 1;
}

// Fills a record around a handle opened elsewhere, translating its creation arguments back into
// portable flags. It has no name, lock or buffer, and earlier contents of the record are
// overwritten without being released.
void
FileIO_CreateFDWin32(FileIODescriptor *file, void *handle, uint32_t desiredAccess,
                     uint32_t flagsAndAttributes)
{
   ASSERT(file != NULL);
   FileIO_Invalidate(file);
   file->win32 = handle;
   if (desiredAccess & GENERIC_READ) {
      file->flags |= FILEIO_OPEN_ACCESS_READ;
   }
   if (desiredAccess & GENERIC_WRITE) {
      file->flags |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) {
      file->flags |= FILEIO_OPEN_SYNC;
   }
   // Both flags must be present, as FlagsAndAttributes sets them together; a file that is merely
   // hidden is not taken for a temporary one.
   if ((flagsAndAttributes & (FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN)) ==
       (FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN)) {
      file->flags |= FILEIO_OPEN_DELETE_ASAP;
   }
   if (flagsAndAttributes & FILE_FLAG_NO_BUFFERING) {
      file->flags |= FILEIO_OPEN_UNBUFFERED;
   }
}

/*
 *----------------------------------------------------------------------
 * Reading and writing.  One call moves at most FILEIO_WIN32_MAX_PIECE
 * bytes, so a larger request goes in pieces with the same result codes.
 *----------------------------------------------------------------------
 */

static DWORD
PieceOf(size_t left)
{
   // The length argument of ReadFile and WriteFile has 32 bits, while size_t may have 64.
   // Comparing before the cast keeps a large count from being cut to its low bits.
   return left < (size_t)FILEIO_WIN32_MAX_PIECE ? (DWORD)left : (DWORD)FILEIO_WIN32_MAX_PIECE;
}

FileIOResult
FileIO_Write(FileIODescriptor *file, const void *buf, size_t count, size_t *done)
{
   ASSERT(file != NULL);
   size_t written = 0;
   FileIOResult result = FILEIO_SUCCESS;
   // A short write is continued from where it stopped, so success means that all count bytes were
   // accepted. A count of zero makes no call.
   while (written < count) {
      DWORD n = 0;
      if (!gCalls->writeFile(HandleOf(file), (const char *)buf + written, PieceOf(count - written),
                             &n, NULL)) {
         Log("FILEIO: Write failed %lu.\n", GetLastError());
         result = FILEIO_ERROR;
         break;
      }
      if (n == 0) {
         // Nothing moved and nothing failed: going round again would never end.
         result = FILEIO_ERROR;
         break;
      }
      written += n;
   }
   // Set on failure as well, with the bytes that went out before it.
   if (done != NULL) {
      *done = written;
   }
   return result;
}

FileIOResult
FileIO_Read(FileIODescriptor *file, void *buf, size_t count, size_t *done)
{
   ASSERT(file != NULL);
   size_t got = 0;
   FileIOResult result = FILEIO_SUCCESS;
   while (got < count) {
      DWORD n = 0;
      if (!gCalls->readFile(HandleOf(file), (char *)buf + got, PieceOf(count - got), &n, NULL)) {
         // The end of the file can show up as this error code or as a successful read of zero
         // bytes, handled below. Both give the same result.
         result = GetLastError() == ERROR_HANDLE_EOF ? FILEIO_READ_ERROR_EOF : FILEIO_ERROR;
         break;
      }
      if (n == 0) {
         result = FILEIO_READ_ERROR_EOF;
         break;
      }
      got += n;
   }
   if (done != NULL) {
      *done = got;
   }
   return result;
}

/*
 * Whether the pieces go through the transfer buffer: more pieces than the
 * buffer-sized blocks their bytes need.
 */
static bool
ThroughBuffer(const FileIODescriptor *file, int count, size_t total)
{
   // Rounded up, so one byte over a full buffer counts as two blocks. Two pieces that together fit
   // one buffer need 1 block and go through it; two pieces of a full buffer each need 2, which
   // saves no call, and are sent directly.
   size_t blocks = (total + FILEIO_WIN32_BUFFER_SIZE - 1) / FILEIO_WIN32_BUFFER_SIZE;
   return file->buffer != NULL && count > 1 && blocks < (size_t)count;
}

FileIOResult
FileIO_Writev(FileIODescriptor *file, const struct iovec *entries, int count, size_t total,
              size_t *done)
{
   ASSERT(file != NULL);
   ASSERT(count <= 0 || entries != NULL);
   size_t written = 0;
   FileIOResult result = FILEIO_SUCCESS;
   if (ThroughBuffer(file, count, total)) {
      char *block = (char *)file->buffer;
      int piece = 0;
      size_t offsetInPiece = 0;
      while (written < total && result == FILEIO_SUCCESS) {
         size_t filled = 0;
         // Packs one block. A piece may straddle two blocks, with offsetInPiece remembering how
         // far it got. For a buffer of size B and pieces of 3B/4, 3B/4 and B/4, the first block
         // takes piece 0 and B/4 of piece 1; the second takes the other B/2 and piece 2.
         while (filled < FILEIO_WIN32_BUFFER_SIZE && piece < count &&
                written + filled < total) {
            size_t take = entries[piece].iov_len - offsetInPiece;
            // The copy is limited in turn by the rest of the piece, the room left in the block and
            // what remains of total.
            take = take < FILEIO_WIN32_BUFFER_SIZE - filled ? take : FILEIO_WIN32_BUFFER_SIZE - filled;
            take = take < total - written - filled ? take : total - written - filled;
            memcpy(block + filled, (const char *)entries[piece].iov_base + offsetInPiece, take);
            filled += take;
            offsetInPiece += take;
            // An empty piece is also passed over here, since its length equals the offset of 0;
            // otherwise the loop would stay on it.
            if (offsetInPiece == entries[piece].iov_len) {
               piece++;
               offsetInPiece = 0;
            }
         }
         // The pieces ran out before total was reached; without this exit the outer loop would go
         // on with empty blocks.
         if (filled == 0) {
            break;
         }
         size_t moved = 0;
         // A short write comes back as an error and ends the loop, so pieces already packed do not
         // need to be rewound.
         result = FileIO_Write(file, block, filled, &moved);
         written += moved;
      }
   } else {
      for (int i = 0; i < count && written < total && result == FILEIO_SUCCESS; i++) {
         // The last piece is cut so that no more than total bytes are written.
         size_t len = entries[i].iov_len < total - written ? entries[i].iov_len : total - written;
         size_t moved = 0;
         result = FileIO_Write(file, entries[i].iov_base, len, &moved);
         written += moved;
      }
   }
   if (done != NULL) {
      *done = written;
   }
   return result;
}

FileIOResult
FileIO_Readv(FileIODescriptor *file, const struct iovec *entries, int count, size_t total,
             size_t *done)
{
   ASSERT(file != NULL);
   ASSERT(count <= 0 || entries != NULL);
   size_t got = 0;
   FileIOResult result = FILEIO_SUCCESS;
   if (ThroughBuffer(file, count, total)) {
      const char *block = (const char *)file->buffer;
      int piece = 0;
      size_t offsetInPiece = 0;
      while (got < total && result == FILEIO_SUCCESS) {
         // Asking for no more than the rest of total keeps the file position from running past the
         // request.
         size_t want = total - got < FILEIO_WIN32_BUFFER_SIZE ? total - got
                                                               : FILEIO_WIN32_BUFFER_SIZE;
         size_t moved = 0;
         result = FileIO_Read(file, (void *)block, want, &moved);
         // Runs even if the read failed or met the end of the file, so the bytes that did arrive
         // reach the caller's pieces. As in writing, offsetInPiece carries a half-filled piece
         // over to the next block.
         for (size_t used = 0; used < moved && piece < count;) {
            size_t take = entries[piece].iov_len - offsetInPiece;
            take = take < moved - used ? take : moved - used;
            memcpy((char *)entries[piece].iov_base + offsetInPiece, block + used, take);
            used += take;
            offsetInPiece += take;
            if (offsetInPiece == entries[piece].iov_len) {
               piece++;
               offsetInPiece = 0;
            }
         }
         got += moved;
      }
   } else {
      // A piece that hits the end of the file stops the loop, and got then includes the part of it
      // that was read.
      for (int i = 0; i < count && got < total && result == FILEIO_SUCCESS; i++) {
         size_t len = entries[i].iov_len < total - got ? entries[i].iov_len : total - got;
         size_t moved = 0;
         result = FileIO_Read(file, entries[i].iov_base, len, &moved);
         got += moved;
      }
   }
   if (done != NULL) {
      *done = got;
   }
   return result;
}

/* Synchronous positioned transfers: an OVERLAPPED record carries the offset. */
static FileIOResult
Positional(FileIODescriptor *file, const struct iovec *entries, int count, uint64_t offset,
           bool isWrite)
{
   ASSERT(file != NULL);
   // An overlapped handle could return before the transfer is finished, while at and n live only
   // for one pass of the loop.
   VERIFY((file->flags & FILEIO_ASYNCHRONOUS) == 0);
   for (int i = 0; i < count; i++) {
      size_t moved = 0;
      while (moved < entries[i].iov_len) {
         // Built afresh for each call, with no event. The 64-bit offset is split in two:
         // 0x100002000 gives Offset 0x2000 and OffsetHigh 1.
         OVERLAPPED at = {};
         at.Offset = (DWORD)offset;
         at.OffsetHigh = (DWORD)(offset >> 32);
         DWORD n = 0;
         char *base = (char *)entries[i].iov_base + moved;
         DWORD size = PieceOf(entries[i].iov_len - moved);
         BOOL ok = isWrite ? gCalls->writeFile(HandleOf(file), base, size, &n, &at)
                           : gCalls->readFile(HandleOf(file), base, size, &n, &at);
         // A read that reaches the end of the file before the piece is full is a plain error here.
         // Bytes moved earlier stay in place, but their number is not reported.
         if (!ok || n == 0) {
            return FILEIO_ERROR;
         }
         // Both advance by what really moved, so a short transfer resumes at the matching place in
         // memory and in the file.
         moved += n;
         offset += n;
      }
   }
   return FILEIO_SUCCESS;
}

FileIOResult
FileIO_Preadv(FileIODescriptor *file, const struct iovec *entries, int count, uint64_t offset,
              size_t total)
{
   return Positional(file, entries, count, offset, false);
}

FileIOResult
FileIO_Pwritev(FileIODescriptor *file, const struct iovec *entries, int count, uint64_t offset,
               size_t total)
{
   return Positional(file, entries, count, offset, true);
}

FileIOResult
FileIO_Pread(FileIODescriptor *file, void *buf, size_t count, uint64_t offset)
{
   struct iovec one = {buf, count};
   return Positional(file, &one, 1, offset, false);
}

FileIOResult
FileIO_Pwrite(FileIODescriptor *file, const void *buf, size_t count, uint64_t offset)
{
   // The cast only satisfies the iovec field; with isWrite true the data is read and not changed.
   struct iovec one = {(void *)buf, count};
   return Positional(file, &one, 1, offset, true);
}

/*
 *----------------------------------------------------------------------
 * Position, size and the rest.
 *----------------------------------------------------------------------
 */

int64_t
FileIO_Seek(FileIODescriptor *file, int64_t offset, FileIOSeekOrigin origin)
{
   ASSERT(file != NULL);
   // Origins other than current and end count from the beginning.
   DWORD method = origin == FILEIO_SEEK_CURRENT ? FILE_CURRENT
                  : origin == FILEIO_SEEK_END   ? FILE_END
                                                : FILE_BEGIN;
   LARGE_INTEGER distance, position;
   distance.QuadPart = offset;
   return SetFilePointerEx(HandleOf(file), distance, &position, method) ? position.QuadPart : -1;
}

bool
FileIO_Truncate(FileIODescriptor *file, uint64_t size)
{
   ASSERT(file != NULL);
   // SetEndOfFile cuts at the file pointer, so the pointer is moved to size and put back
   // afterwards. If the current position cannot be read, nothing has been changed yet.
   int64_t saved = FileIO_Seek(file, 0, FILEIO_SEEK_CURRENT);
   if (saved < 0) {
      return false;
   }
   FileIO_Seek(file, (int64_t)size, FILEIO_SEEK_BEGIN);
   bool truncated = SetEndOfFile(HandleOf(file));
   // The old position returns even if it is beyond the new end: at 5000, after truncating to 1000,
   // the pointer is again at 5000.
   FileIO_Seek(file, saved, FILEIO_SEEK_BEGIN);
   return truncated;
}

int
FileIO_Sync(const FileIODescriptor *file)
{
   ASSERT(file != NULL);
   // Failure is 1 here, so callers should compare with 0 instead of looking for a negative value.
   return FlushFileBuffers(HandleOf(file)) ? 0 : 1;
}

int64_t
FileIO_GetSize(const FileIODescriptor *file)
{
   ASSERT(file != NULL);
   LARGE_INTEGER size;
   // The file pointer is not involved, so a size query does not disturb sequential transfers.
   return GetFileSizeEx(HandleOf(file), &size) ? size.QuadPart : -1;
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
   // With the existence bit set the other bits are ignored and how stays 0, which asks _access
   // only whether the path exists. Read plus write gives 4 | 2 = 6.
   if ((mode & FILEIO_ACCESS_EXISTS) == 0) {
      how = ((mode & FILEIO_ACCESS_READ) ? 4 : 0) | ((mode & FILEIO_ACCESS_WRITE) ? 2 : 0) |
            ((mode & FILEIO_ACCESS_EXEC) ? 1 : 0);
   }
   return _access(path, how) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}
