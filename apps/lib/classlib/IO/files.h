/*
 * files.h --
 *
 *    Files by path: opening readers and writers (POSIX implementations),
 *    the standard input and output objects, renaming, removing, sizes,
 *    canonical paths and directory listings.  Failures throw
 *    zel::IO::IOException with the system's error text, except
 *    OpenDirectory, which answers null.
 */
#pragma once

#include <cstdint>

#include "classlib/IO/reader.h"
#include "classlib/IO/writer.h"

namespace zel {
namespace IO {

/* Read-only; the reader is named after the path. */
Reader *OpenFileReader(const char *path);
/* Created with mode 0666 (less the umask) or emptied. */
Writer *OpenFileWriter(const char *path);
/* Created like OpenFileWriter, or kept and written at its end. */
Writer *OpenFileAppender(const char *path);

/* New objects over descriptors 0 ("<input>") and 1 ("<output>"); closing
 * them leaves the descriptors open. */
Reader *CreateStandardReader();
Writer *CreateStandardWriter();
/* The library's standard input and output objects, made on first use and
 * kept until the process exits. */
Reader *GetStandardInput();
Writer *GetStandardOutput();

void Rename(const char *from, const char *to);
void Remove(const char *path);
/* a + "/" + b. */
String JoinPath(const char *a, const char *b);
int64_t GetFileSize(const char *path);
/* A new array of 4096 characters with the canonical absolute path; its
 * content is undefined when the path cannot be resolved. */
char *GetRealPath(const char *path);

struct DirEntry {
   String name;
   String fullPath;
   bool isDirectory = false;
};

class DirReader
{
public:
   virtual ~DirReader() = default;
   /* The directory's modification time in milliseconds. */
   virtual int64_t GetModificationTime() const = 0;
   /* The next entry, "." and ".." included; an entry whose status cannot
    * be read is skipped with an "info" log line.  False at the end. */
   virtual bool Next(DirEntry &entry) = 0;
};

/* Null when the path is not a directory that can be opened. */
DirReader *OpenDirectory(const char *path);

} // namespace IO
} // namespace zel
