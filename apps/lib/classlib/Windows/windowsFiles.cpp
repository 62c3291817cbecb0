/*
 * windowsFiles.cpp --
 *
 *    Files and the standard streams on Windows.  A process started without
 *    a standard handle reads the end of input and writes into nothing: the
 *    streams then fall back to NullReader and NullWriter, and nothing fails.
 */

#include "classlib/IO/files.h"

#include "classlib/IO/ioExceptions.h"
#include "classlib/Windows/nullReader.h"
#include "classlib/Windows/nullWriter.h"
#include "classlib/Windows/windowsNames.h"
#include "classlib/Windows/windowsReader.h"
#include "classlib/Windows/windowsWriter.h"

namespace zel {
namespace IO {

Reader *
OpenFileReader(const char *path)
{
   HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
   if (handle == INVALID_HANDLE_VALUE) {
      throw NewSystemIOException();
   }
   return new WindowsReader(path, handle);
}

Writer *
OpenFileWriter(const char *path)
{
   HANDLE handle = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, NULL);
   if (handle == INVALID_HANDLE_VALUE) {
      throw NewSystemIOException();
   }
   return new WindowsWriter(path, handle);
}

static bool
IsHandle(HANDLE handle)
{
   return handle != NULL && handle != INVALID_HANDLE_VALUE;
}

Reader *
CreateStandardReader()
{
   HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
   if (!IsHandle(handle)) {
      return new NullReader();
   }
   return new StandardReader(handle);
}

Writer *
CreateStandardWriter()
{
   HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
   if (!IsHandle(handle)) {
      return new NullWriter();
   }
   return new StandardWriter(handle);
}

Reader *
GetStandardInput()
{
   static Reader *input = CreateStandardReader();
   return input;
}

Writer *
GetStandardOutput()
{
   static Writer *output = CreateStandardWriter();
   return output;
}

} // namespace IO
} // namespace zel
