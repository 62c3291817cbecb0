/*
 * dirReaderImpl.h --
 *
 *    The POSIX directory reader: a directory stream, closed on destruction,
 *    and the directory's path and modification time.
 */
#pragma once

#include <dirent.h>

#include "classlib/IO/files.h"

namespace zel {
namespace IO {

class DirReaderImpl : public DirReader
{
public:
   DirReaderImpl(DIR *dir, const char *path, int64_t modificationTime);
   ~DirReaderImpl() override;

   int64_t GetModificationTime() const override;
   bool Next(DirEntry &entry) override;

private:
   DIR *mDir;
   String mPath;
   int64_t mModificationTime;
};

} // namespace IO
} // namespace zel
