/*
 * diskLibTempCopy.h --
 *
 *    The temporary copy a grow or a shrink builds beside a disk's file
 *    (the file's name with the option "diskLib.tmpShrinkDefragExtension"
 *    added) before it renames the copy over the file.
 *
 *    A run holds the disk's write lock from before it looks for the copy
 *    until the copy has replaced the file or is deleted, so no other
 *    process works on the copy meanwhile.  A copy found under the lock is
 *    therefore one a run that died left behind, and is removed; the lock
 *    of a dead holder is broken by the lock itself.  The lock counts as
 *    held when one of this process's opens of the disk holds it (the
 *    descriptor's open notes the write locks it takes).
 */
#pragma once

#include "diskLib.h"

/*
 * Claims the copy's name for this run.  SUCCESS with *locked telling
 * whether a lock was taken here (to be given back with
 * DiskLibTempCopy_Release); the lock error when another process holds
 * the lock (the copy is left alone); FILEEXISTS when a stale copy cannot
 * be removed.
 */
DiskLibError DiskLibTempCopy_Claim(const char *fileName, const char *copyName, bool *locked);
/* Gives back a lock DiskLibTempCopy_Claim took. */
void DiskLibTempCopy_Release(const char *fileName, bool locked);

/* An open of this process took (held true) or gave back the write lock of `fileName`. */
void DiskLibTempCopy_NoteOpenLock(const char *fileName, bool held);
