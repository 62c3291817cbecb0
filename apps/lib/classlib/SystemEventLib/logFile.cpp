/*
 * Joins the base name and ".log" into a path that lives only until the chosen opener has returned
 * its writer.
 */
#include "classlib/SystemEventLib/logFile.h"

#include "classlib/IO/files.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace SystemEventLib {

IO::Writer *
OpenLogFile(const char *baseName, bool append)
{
   String path;
   StringLib::Concat(baseName, ".log", path);
   return append ? IO::OpenFileAppender(path.GetData()) : IO::OpenFileWriter(path.GetData());
}

} // namespace SystemEventLib
} // namespace zel
