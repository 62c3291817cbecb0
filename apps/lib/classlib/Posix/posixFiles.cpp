/*
 * posixFiles.cpp --
 *
 *    Opening files by path and the path functions of zel::IO on POSIX.
 */

#include "classlib/IO/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "classlib/IO/ioExceptions.h"
#include "classlib/Posix/posixReader.h"
#include "classlib/Posix/posixWriter.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace IO {

// Opens for the three functions below, retrying after a signal. The mode 0666 matters only when
// O_CREAT makes the file, and the umask still reduces it. O_CLOEXEC keeps the descriptor from
// passing to programs started with exec.
static int
OpenOrThrow(const char *path, int flags)
{
   int fd;
   do {
      fd = open(path, flags | O_CLOEXEC, 0666);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      throw NewSystemIOException();
   }
   return fd;
}

Reader *
OpenFileReader(const char *path)
{
   return new PosixReader(path, OpenOrThrow(path, O_RDONLY));
}

Writer *
OpenFileWriter(const char *path)
{
   return new PosixWriter(path, OpenOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC));
}

Writer *
OpenFileAppender(const char *path)
{
   // With O_APPEND each write goes to the current end of the file, even if another writer has
   // extended it.
   return new PosixWriter(path, OpenOrThrow(path, O_WRONLY | O_CREAT | O_APPEND));
}

void
Rename(const char *from, const char *to)
{
   // An existing target file is replaced; a move to another file system fails and throws.
   if (rename(from, to) != 0) {
      throw NewSystemIOException();
   }
}

void
Remove(const char *path)
{
   if (unlink(path) != 0) {
      throw NewSystemIOException();
   }
}

String
JoinPath(const char *a, const char *b)
{
   // The slash is added even if a already ends in one: "x/" and "y" give "x//y", which POSIX
   // resolves like "x/y".
   String withSlash;
   StringLib::Concat(a, "/", withSlash);
   String joined;
   StringLib::Concat(withSlash, b, joined);
   return joined;
}

int64_t
GetFileSize(const char *path)
{
   struct stat st;
   if (stat(path, &st) != 0) {
      throw NewSystemIOException();
   }
   return (int64_t)st.st_size;
}

char *
GetRealPath(const char *path)
{
   char *resolved = StringLib::NewZeroedArray(PATH_MAX);
   static_assert(PATH_MAX == 4096, "realpath needs PATH_MAX bytes");
   if (realpath(path, resolved) == nullptr) {
      // After a failure the buffer's contents are unspecified, so the result is reset to an empty
      // string instead of throwing.
      resolved[0] = '\0';
   }
   return resolved;
}

} // namespace IO
} // namespace zel
