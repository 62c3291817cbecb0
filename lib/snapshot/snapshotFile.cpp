/*
 * snapshotFile.cpp --
 *
 *    File names of a machine's snapshot files and whole-file reads and
 *    writes.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "diskLib.h"
#include "file.h"
#include "runtimeHooks.h"
#include "panic.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

namespace {

// Builds the paths of a machine's snapshot files and moves whole files between disk and memory.
// Reading and writing share a convention: a size of UINT64_MAX stands for a file that does not
// exist, so passing on what a read reports for an absent file makes a write remove it. Both refuse
// contents of 4 << 30 = 4294967296 bytes or more.
const uint64_t kWholeFileLimit = 4ull << 30;

FileIOResult
ResultOfErrno(int error)
{
   switch (error) {
   case ENOSPC:
      return FILEIO_WRITE_ERROR_NOSPC;
   case EDQUOT:
      return FILEIO_WRITE_ERROR_DQUOT;
   case EFBIG:
      return FILEIO_WRITE_ERROR_FBIG;
   case EACCES:
   case EPERM:
      return FILEIO_NO_PERMISSION;
   case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   default:
      return FILEIO_ERROR;
   }
}

}  // namespace

// With machine directory "/vm/a" and name "x", a directory that is NULL, empty or "." gives
// "/vm/a/x", "/snap" gives "/snap/x" and "s" gives "/vm/a/s/x".
char *
SnapshotMakeFilePath(const char *directory, const char *machineDirectory, const char *name)
{
   ASSERT(machineDirectory != NULL && name != NULL);
   char *path;
   if (directory == NULL || directory[0] == '\0' || strcmp(directory, ".") == 0) {
      path = Str_Asprintf(NULL, "%s%s%s", machineDirectory, "/", name);
   } else if (File_IsFullPath(directory)) {
      path = Str_Asprintf(NULL, "%s%s%s", directory, "/", name);
   } else {
      path = Str_Asprintf(NULL, "%s%s%s%s%s", machineDirectory, "/", directory, "/", name);
   }
   ASSERT_MEM_ALLOC(path);
   char *full = File_FullPath(path);
   free(path);
   return full;
}

// Cuts the name in place at the first ".rkdk", wherever it stands: "base.rkdk" becomes "base". The
// result points at the cut, so a caller can put the dot back there; it is NULL when nothing was
// cut.
char *
SnapshotStripDiskExtension(char *name)
{
   ASSERT(name != NULL);
   char *ext = strstr(name, ".rkdk");
   if (ext != NULL) {
      *ext = '\0';
   }
   return ext;
}

char *
SnapshotMemoryFileName(const char *stateFile)
{
   ASSERT(stateFile != NULL);
   return File_ReplaceExtension(stateFile, ".rkem", 2, ".rksn", ".rkss");
}

SnapshotError
SnapshotWriteWholeFile(const char *path, const void *data, uint64_t size)
{
   ASSERT(path != NULL);
   // Has to come before the limit test, which this value would also trip.
   if (size == UINT64_MAX) {
      if (!SnapshotRemoveFile(path)) {
         return Snapshot_MakeError(SNAPSHOT_ERR_FILEIO, FILEIO_ERROR);
      }
      return SnapshotMakeSuccess();
   }
   if (size >= kWholeFileLimit) {
      return Snapshot_MakeError(SNAPSHOT_ERR_FILEIO, FILEIO_WRITE_ERROR_FBIG);
   }
   ASSERT(data != NULL || size == 0);
   // Replaced whole, so that a crash leaves the old contents or the new.
   int mode = File_Exists(path) ? FILE_REPLACE_KEEP_MODE : 0600;
   if (File_ReplaceContents(path, data, (size_t)size, mode) != FILE_REPLACE_OK) {
      return Snapshot_MakeError(SNAPSHOT_ERR_FILEIO, ResultOfErrno(errno));
   }
   return SnapshotMakeSuccess();
}

// For an absent file the size stays UINT64_MAX and the data NULL; one over the limit reports its
// real size without data. After a failed open or read *data still holds the buffer, so the caller
// frees it then too.
SnapshotError
SnapshotReadWholeFile(const char *path, void **data, uint64_t *size)
{
   ASSERT(path != NULL && data != NULL && size != NULL);
   *data = NULL;
   *size = UINT64_MAX;
   int64_t fileSize = File_Exists(path) ? File_GetSize(path) : -1;
   if (fileSize < 0) {
      return Snapshot_MakeError(SNAPSHOT_ERR_NOTFOUND, 0);
   }
   *size = (uint64_t)fileSize;
   if (*size >= kWholeFileLimit) {
      // Refused before anything of that size is allocated.
      return Snapshot_MakeError(SNAPSHOT_ERR_FILEIO, FILEIO_ERROR);
   }
   *data = Util_SafeMalloc((size_t)*size);
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult res = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (res == FILEIO_SUCCESS) {
      size_t done = 0;
      res = FileIO_Read(&fd, *data, (size_t)*size, &done);
      // A file that shrank after its size was taken is an error, not shorter contents.
      if (res == FILEIO_SUCCESS && done != *size) {
         res = FILEIO_READ_ERROR_EOF;
      }
      FileIO_Close(&fd);
   }
   if (res != FILEIO_SUCCESS) {
      return Snapshot_MakeError(SNAPSHOT_ERR_FILEIO, res);
   }
   return SnapshotMakeSuccess();
}

bool
SnapshotRemoveFile(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   // lstat looks at a link itself, so a dangling link counts as present and goes on to be removed.
   if (lstat(path, &st) != 0 && errno == ENOENT) {
      return true;
   }
   if (DiskLib_UnlinkFileOrLink(path) != 0 && errno != ENOENT) {
      Log("SNAPSHOT: Cannot remove %s: %s\n", path, strerror(errno));
      return false;
   }
   return true;
}
