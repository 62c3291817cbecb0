/*
 * fileDescriptor.h --
 *
 *    The descriptor a POSIX reader or writer works on.  An owned descriptor
 *    is closed once: by Close (which reports a failure as IOException) or
 *    else by the destructor.  A borrowed one (the standard input and
 *    output) is never closed.  -1 once closed.
 */
#pragma once

namespace zel {
namespace IO {

class FileDescriptor
{
public:
   FileDescriptor(int fd, bool owned);
   ~FileDescriptor();
   FileDescriptor(const FileDescriptor &) = delete;
   FileDescriptor &operator=(const FileDescriptor &) = delete;

   int Get() const { return mFd; }
   void Close();

private:
   int mFd;
   bool mOwned;
};

} // namespace IO
} // namespace zel
