/*
 * ioExceptions.h --
 *
 *    The exceptions of the readers, writers and streams.  IOException
 *    carries the system's error text or one of "Read", "Write",
 *    "write incomplete"; EOFException has no message; TimeoutException says
 *    "Read/Write".
 */
#pragma once

#include "classlib/exceptions.h"

namespace zel {
namespace IO {

ZEL_EXCEPTION_CLASS(IOException, Exception);
ZEL_EXCEPTION_CLASS(EOFException, Exception);

class TimeoutException : public Exception
{
public:
   TimeoutException() : Exception("Read/Write") {}
};

/* An IOException with the text of the calling thread's errno. */
IOException *NewSystemIOException();

} // namespace IO
} // namespace zel
