/*
 * fileInt.h --
 *
 *    Shared between the files of the file module, and the seams its tests
 *    use to play conditions the test machine cannot produce (a network file
 *    system, a full quota).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

struct iovec;
struct FileIODescriptor;

/* Releases the lock file taken for `access` when the record holds it. */
void FileIOUnlockAs(struct FileIODescriptor *file, int access);

/* statfs's type of the file system holding `path`; false when unreadable. */
bool FileGetFsType(const char *path, int64_t *type);

/* Makes every path report file-system `type` (0: the real type again). */
void FileSetFsTypeForTest(int64_t type);

/* The system calls under the file I/O layer. */
typedef struct FileIOSysCalls {
   ssize_t (*read)(int fd, void *buf, size_t count);
   ssize_t (*write)(int fd, const void *buf, size_t count);
   ssize_t (*readv)(int fd, const struct iovec *iov, int count);
   ssize_t (*writev)(int fd, const struct iovec *iov, int count);
   ssize_t (*pread)(int fd, void *buf, size_t count, off_t offset);
   ssize_t (*pwrite)(int fd, const void *buf, size_t count, off_t offset);
   ssize_t (*preadv)(int fd, const struct iovec *iov, int count, off_t offset);
} FileIOSysCalls;

/* Replaces the system calls (NULL: the real ones again). */
void FileIOSetSysCallsForTest(const FileIOSysCalls *calls);
