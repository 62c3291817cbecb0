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

/*
 * Takes the lock of this process's log file (the runtime's current log) and
 * keeps it until the process exits, so that another console starting
 * meanwhile leaves the file alone.  A lock left by a process that died is
 * broken by the next one that asks.  Without a log, or when the lock cannot
 * be taken, nothing is held and a warning says so.
 */
void HoldCurrentLogFile();

} // namespace lui
