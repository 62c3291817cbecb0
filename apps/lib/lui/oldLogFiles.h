/*
 * oldLogFiles.h --
 *
 *    Deletes the UI log files that earlier runs left in the per-user
 *    temporary directory: names that begin with the prefix and end in
 *    ".log" ("ui.log", "ui-1234.log" for the prefix "ui").  A log whose lock another process
 *    holds belongs to a console still running and stays.  Every failure is
 *    silent; nothing is deleted then.
 */
#pragma once

#include <string>

namespace lui {

void RemoveOldLogFiles(const std::string &prefix);

} // namespace lui
