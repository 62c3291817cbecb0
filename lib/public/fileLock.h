/*
 * fileLock.h --
 *
 *    Advisory lock files beside a shared file, between processes and hosts.
 *
 *    For a file whose full path is P (at most 989 bytes):
 *      P.WRITELOCK  one lock line: the writer;
 *      P.READLOCK   one lock line per reader, oldest first;
 *      P.MULTILOCK  one lock line: the process changing the reader list;
 *      P.TMP        the next reader list, renamed over P.READLOCK;
 *      P.tNNNNN     a lock file being created (NNNNN the process id).
 *    A lock line is "%10d\n" (process id) on a file system known to be
 *    local, "%10d %s\n" (process id, host's full name) elsewhere, each
 *    followed by " start=<boot>:<ticks>" before the newline when the start
 *    of the process is known: <boot> the first 8 hex digits of the host's
 *    boot id (/proc/sys/kernel/random/boot_id), <ticks> the clock ticks
 *    after boot at which the process started (/proc/<pid>/stat, field 22).
 *    Lines without the start word (older ones) are read as before.
 *
 *    A file has many readers or one writer.  A lock left by a dead process
 *    of this host, or by a process whose id is now another's (its start
 *    differs from the line's: the id was reused, or the host restarted),
 *    or a lock file without a process id, is broken on the next attempt;
 *    a lock naming another host is never broken.  Lock files
 *    are created atomically (hard link, or exclusive create where links are
 *    not reliable).
 *
 *    Results: FileLock_Lock 1 locked, 0 busy, -1 error; FileLock_Unlock 1
 *    released, 0 failed, -1 when the full path cannot be resolved.
 */
#pragma once

#include <stdbool.h>

int FileLock_Lock(const char *path, bool readOnly);
int FileLock_Unlock(const char *path, bool readOnly);
/* FileLock_Lock for writing, tried again for about a second while busy;
 * the same results. */
int FileLock_LockWait(const char *path);
/* Removes the temporary redo files (and their write locks) in `dir` whose
 * owner was a process of this host that is gone. */
void FileLock_CleanupRedoFiles(const char *dir);
