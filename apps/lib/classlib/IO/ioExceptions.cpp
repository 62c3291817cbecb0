/*
 * Wraps the system's current error text in a heap-allocated IOException for callers to throw.
 */
#include "classlib/IO/ioExceptions.h"

#include "classlib/systemHooks.h"

namespace zel {
namespace IO {

IOException *
NewSystemIOException()
{
   String text;
   GetSystemErrorText(text);
   return new IOException(text);
}

} // namespace IO
} // namespace zel
