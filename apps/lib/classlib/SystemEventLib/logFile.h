/*
 * logFile.h --
 *
 *    Opens "<baseName>.log" for a logger's target: appending, or emptied
 *    first.  Failures throw zel::IO::IOException with the system's text.
 */
#pragma once

#include "classlib/IO/writer.h"

namespace zel {
namespace SystemEventLib {

IO::Writer *OpenLogFile(const char *baseName, bool append);

} // namespace SystemEventLib
} // namespace zel
