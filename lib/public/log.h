/*
 * log.h --
 *
 *    One log file per process.  The module keeps the open descriptor and its
 *    name, writes the header line
 *        "Log for %s pid=%d version=%s build=%s option=%s\n"
 *    as the first line of every file (itself a log line, so with the
 *    prefix), and starts every line with "%b %d %H:%M:%S: " and the calling
 *    thread's name followed by "| " (each part can be turned off with
 *    "log.timeStamp" and "log.threadName").  A text that continues a line
 *    the previous write left open gets no prefix.
 *
 *    Rotation: when "log.rotateSize" is passed, x.log becomes x-0.log,
 *    x-0.log becomes x-1.log and so on, keeping "log.keepold" old files, and
 *    a new x.log starts with the header; with no old files kept the file
 *    starts again empty.  Throttling: past "log.throttleThreshold" bytes, a
 *    rate above "log.throttleBytesPerSec" replaces the output with one line
 *    "<<< Log Throttled >>>" until a later window shows a lower rate.
 *
 *    `Log` and `Warning` are the entries of the early interface
 *    (runtimeHooks.h): Log_InitEx installs this module behind them.  Before
 *    that, lines go to standard error.  Every operation on the state holds
 *    one lock, and each line reaches the file in one write on a descriptor
 *    opened for appending, so concurrent lines never interleave.
 *    A log path that is a symbolic link is refused, never followed.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "runtimeHooks.h"

void Log_InitForApp(const char *fileName, const char *preferenceKey, const char *baseName);
void Log_Init(const char *fileName, const char *preferenceKey, const char *baseName,
              const char *applicationName, const char *version);
/*
 * Opens the log: `fileName`, else a name made from the preference
 * `preferenceKey`, the log directory or the private temporary directory
 * ("<base>-<pid>.log").  Without file name and key nothing is written.
 * When no file can be opened the user is told and the process exits with 1.
 */
void Log_InitEx(const char *fileName, const char *preferenceKey, const char *baseName,
                const char *applicationName, const char *version, bool enabled, bool append,
                int keepOld, int32_t throttleThreshold, int32_t throttleBytesPerSec,
                bool takeOver, uint64_t rotateSize);
void Log_Exit(void);
/* Whether the log is set up (Log_InitEx ran and Log_Exit did not follow). */
bool Log_IsInitialized(void);
void LogUpdateState(bool enabled, bool append);
void Log_SetDirectory(const char *directory);
/* The current file name, or NULL; owned by the module. */
const char *Log_GetFileName(void);
void Log_DisableThrottling(void);
void Log_SetAlwaysKeep(bool keep);
/*
 * Removes the log file unless it is to be kept ("log.keep" set, the always-
 * keep mark, or "log.keep" unset and the file outside the temporary
 * directory); `force` removes it regardless.  False when the unlink failed.
 */
bool Log_RemoveFile(bool force);
void Log_SetQuietWarnings(bool quiet);
bool Log_GetQuietWarnings(void);

/*
 * Moves the log to `name` (the module takes it).  With `takeOver` the new
 * file gets what was written so far (renamed, or copied when the rename
 * fails) and the old one goes; without, the new file simply continues the
 * log.  `moved` in: the old file's content is already in the new file and
 * the old file is to be removed (only without take-over, with a file open);
 * out: set while a copied old file could not be removed.  False, with the
 * reason pending (Msg_Append), when the new file cannot be used; the old
 * file then stays the log.
 */
bool LogSwitchFile(char *name, bool inTemporaryDirectory, bool takeOver, bool *moved);

void Log_HexDump(const char *prefix, const void *data, size_t length);
/* Elapsed monotonic time since *timer, which is set to now. */
void Log_Timing(uint64_t *timer, int count, const char *label);
void Log_Histogram(uint32_t value, uint32_t *buckets, int bucketCount, const char *label,
                   int *counter, int limit);

/*
 * Whether the process has a legacy-IPC peer of the given module class; a
 * process that has one (class 1, the VM process's module) takes its log name
 * from the configuration.  Answers "none" until the IPC layer sets it.
 */
typedef bool (*LogIpcPeerQuery)(uint32_t moduleClass);
void Log_SetIpcPeerQuery(LogIpcPeerQuery query);
