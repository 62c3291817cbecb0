/*
 * fileIO.h --
 *
 *    Open files behind a small record, with one vocabulary of result codes
 *    for every operation and a localizable text per code.
 *
 *    A record is closed exactly when its descriptor is -1; FileIO_Invalidate
 *    puts it there, FileIO_Close brings it back there whatever the close
 *    answered.  An open may first take the file's lock file (fileLock.h):
 *    shared without write access, exclusive with it; the close releases it.
 *    Files are created with mode 0600 and always opened for large sizes.
 *
 *    Vector operations take plain `struct iovec` arrays.  A vector of many
 *    small entries is gathered into one buffer so that it costs one system
 *    call ("filePosix.coalesce.enable", ".count", ".size").
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

struct iovec;

typedef enum FileIOResult : int {   /* fixed type: an unknown code converts without undefined behaviour */
   FILEIO_SUCCESS = 0,
   FILEIO_CANCELLED = 1,
   FILEIO_ERROR = 2,              /* errno tells why */
   FILEIO_OPEN_ERROR_EXIST = 3,
   FILEIO_LOCK_FAILED = 4,
   FILEIO_READ_ERROR_EOF = 5,
   FILEIO_FILE_NOT_FOUND = 6,
   FILEIO_NO_PERMISSION = 7,
   FILEIO_WRITE_ERROR_FBIG = 8,
   FILEIO_WRITE_ERROR_NOSPC = 9,
   FILEIO_WRITE_ERROR_DQUOT = 10,
   FILEIO_ERROR_LAST = 11,        /* no operation returns it */
} FileIOResult;

/* Access flags of FileIO_Open. */
enum {
   FILEIO_OPEN_ACCESS_READ = 0x1,
   FILEIO_OPEN_ACCESS_WRITE = 0x2,
   FILEIO_OPEN_SYNC = 0x4,
   FILEIO_OPEN_DELETE_ASAP = 0x8,        /* the name goes right after the open */
   FILEIO_OPEN_UNBUFFERED = 0x10,
   FILEIO_OPEN_LOCKED = 0x20,            /* take the lock file first */
   FILEIO_ASYNCHRONOUS = 0x40,           /* refused by the positional calls */
   FILEIO_OPEN_NONBLOCK = 0x80,
   FILEIO_OPEN_PRIVILEGED = 0x100,       /* open with effective user id 0 */
   FILEIO_OPEN_EXCLUSIVE_READ = 0x200,   /* both exclusive bits: O_EXCL */
   FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400,
   FILEIO_OPEN_SEQUENTIAL_SCAN = 0x800,  /* Windows: a read-ahead hint; no effect elsewhere */
   FILEIO_OPEN_PRIVILEGED_IOCTL = 0x1000,/* kept for callers; no effect here */
   FILEIO_OPEN_SYSTEM_FLAG = 0x2000,     /* adds 0x10000000 to the open flags */
};

typedef enum FileIOOpenAction {
   FILEIO_OPEN = 0,              /* an existing file */
   FILEIO_OPEN_EMPTY = 1,        /* an existing file, emptied */
   FILEIO_OPEN_CREATE = 2,       /* created when missing */
   FILEIO_OPEN_CREATE_SAFE = 3,  /* a new file; fails when it exists */
   FILEIO_OPEN_CREATE_EMPTY = 4, /* created, or emptied when it exists */
} FileIOOpenAction;

typedef enum FileIOSeekOrigin {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

/* Mode bits of FileIO_Access. */
enum {
   FILEIO_ACCESS_READ = 1,
   FILEIO_ACCESS_WRITE = 2,
   FILEIO_ACCESS_EXEC = 4,
   FILEIO_ACCESS_EXISTS = 8,
};

typedef struct FileIODescriptor {
#ifdef _WIN32
   void *win32;        /* the file's HANDLE; NULL while closed (a zeroed record) */
   uint32_t flags;     /* access flags given to FileIO_Open */
   char *fileName;     /* owned copy, NULL while closed */
   void *buffer;       /* page-aligned transfer buffer of vector I/O while open */
   bool locked;        /* holds the lock file */
#else
   int posix;          /* -1 while closed */
   uint32_t flags;     /* access flags given to FileIO_Open */
   char *fileName;     /* owned copy, NULL while closed */
   bool locked;        /* holds the lock file */
#endif
} FileIODescriptor;

void FileIO_Invalidate(FileIODescriptor *file);
bool FileIO_IsValid(const FileIODescriptor *file);
FileIOResult FileIO_Open(FileIODescriptor *file, const char *name, int access,
                         FileIOOpenAction action);
/* 0, or -1 with errno; the record is closed either way. */
int FileIO_Close(FileIODescriptor *file);

FileIOResult FileIO_Read(FileIODescriptor *file, void *buf, size_t count, size_t *done);
FileIOResult FileIO_Write(FileIODescriptor *file, const void *buf, size_t count, size_t *done);
FileIOResult FileIO_Readv(FileIODescriptor *file, const struct iovec *entries, int count,
                          size_t total, size_t *done);
FileIOResult FileIO_Writev(FileIODescriptor *file, const struct iovec *entries, int count,
                           size_t total, size_t *done);
FileIOResult FileIO_Preadv(FileIODescriptor *file, const struct iovec *entries, int count,
                           uint64_t offset, size_t total);
FileIOResult FileIO_Pwritev(FileIODescriptor *file, const struct iovec *entries, int count,
                            uint64_t offset, size_t total);
FileIOResult FileIO_Pread(FileIODescriptor *file, void *buf, size_t count, uint64_t offset);
FileIOResult FileIO_Pwrite(FileIODescriptor *file, const void *buf, size_t count,
                           uint64_t offset);

/* The new position, or -1. */
int64_t FileIO_Seek(FileIODescriptor *file, int64_t offset, FileIOSeekOrigin origin);
bool FileIO_Truncate(FileIODescriptor *file, uint64_t size);
/* Flushes the file to its device: 0, or -1 with errno. */
int FileIO_Sync(const FileIODescriptor *file);
int64_t FileIO_GetSize(const FileIODescriptor *file);
uint32_t FileIO_GetFlags(const FileIODescriptor *file);
/* FILEIO_SUCCESS or FILEIO_ERROR (errno tells why). */
FileIOResult FileIO_Access(const char *path, int mode);
#ifdef _WIN32
/* Size of the transfer buffer that gathers the pieces of vector I/O. */
#define FILEIO_WIN32_BUFFER_SIZE (64 * 1024)
/* An open record around an existing handle; its access flags are rebuilt
 * from the access and flags the handle was created with. */
void FileIO_CreateFDWin32(FileIODescriptor *file, void *handle, uint32_t desiredAccess,
                          uint32_t flagsAndAttributes);
/* Bytes per sector of the volume that holds `path`: 2048 on a CD-ROM
 * drive, 512 on a removable one, else the volume's own; false when the
 * volume cannot be asked. */
bool FileIO_GetSectorSize(const char *path, uint32_t *bytesPerSector);
#else
FileIODescriptor FileIO_FromDescriptor(int posix, int systemFlags);
/* FileIO_Readv at `offset`, in one positioned call that leaves the file
 * position where it was; a descriptor that cannot seek answers FILEIO_ERROR
 * with errno ESPIPE. */
FileIOResult FileIO_ReadvAt(FileIODescriptor *file, const struct iovec *entries, int count,
                            uint64_t offset, size_t total, size_t *done);
#endif
void FileIO_SetFileName(FileIODescriptor *file, const char *name);
void FileIO_ClearFileName(FileIODescriptor *file);

/* The code's text with its message identifier; lives as long as the program. */
const char *FileIO_ErrorText(FileIOResult result);
/* The same text without the identifier. */
const char *FileIO_MsgError(FileIOResult result);

/* Takes the lock file when `access` has FILEIO_OPEN_LOCKED: 0, or 4. */
FileIOResult FileIO_Lock(FileIODescriptor *file, int access);
void FileIO_Unlock(FileIODescriptor *file);
