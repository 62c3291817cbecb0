/*
 * Lists a directory one entry at a time. OpenDirectory gives null for a path it cannot open as a
 * directory; otherwise the reader owns the stream, and Next pairs each name with a stat of its
 * full path.
 */
#include "classlib/Posix/dirReaderImpl.h"

#include <cstdlib>
#include <sys/stat.h>

#include "classlib/exceptions.h"
#include "classlib/SystemEventLib/logger.h"
#include "str.h"

namespace zel {
namespace IO {

DirReader *
OpenDirectory(const char *path)
{
   struct stat st;
   if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return nullptr;
   }
   DIR *dir = opendir(path);
   if (dir == nullptr) {
      return nullptr;
   }
   // Seconds to milliseconds, widened to 64 bits before multiplying.
   return new DirReaderImpl(dir, path, (int64_t)st.st_mtime * 1000);
}

DirReaderImpl::DirReaderImpl(DIR *dir, const char *path, int64_t modificationTime)
   : mDir(dir), mPath(String::Copy, path), mModificationTime(modificationTime)
{
}

DirReaderImpl::~DirReaderImpl()
{
   closedir(mDir);
}

int64_t
DirReaderImpl::GetModificationTime() const
{
   return mModificationTime;
}

bool
DirReaderImpl::Next(DirEntry &entry)
{
   for (;;) {
      // Nothing is filtered here, so "." and ".." are returned like other entries.
      struct dirent *d = readdir(mDir);
      if (d == nullptr) {
         return false;
      }
      size_t length;
      char *fullPath = Str_Asprintf(&length, "%s/%s", mPath.GetData(), d->d_name);
      if (fullPath == nullptr) {
         throw NewRuntimeException("Out of memory");
      }
      String full(String::Copy, fullPath, (int32_t)length);
      free(fullPath);
      struct stat st;
      // stat follows symbolic links: a link to a directory counts as a directory, and a dangling
      // link is logged and skipped.
      if (stat(full.GetData(), &st) != 0) {
         SystemEventLib::LogAt(SystemEventLib::LevelInfo, "Couldn't stat ", full);
         continue;
      }
      entry.name.Assign(String::Copy, d->d_name);
      entry.fullPath = static_cast<String &&>(full);
      entry.isDirectory = S_ISDIR(st.st_mode);
      return true;
   }
}

} // namespace IO
} // namespace zel
