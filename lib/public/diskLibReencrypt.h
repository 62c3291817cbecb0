/*
 * diskLibReencrypt.h --
 *
 *    Re-encrypting one disk (one link of a chain) under new data keys, or
 *    making it plain, in two phases: DiskLib_Reencrypt writes a complete
 *    copy beside the disk under "<disk>-reencrypttmp" and leaves the disk
 *    untouched; DiskLib_ReencryptCommit then puts the copy in the disk's
 *    place, or DiskLib_ReencryptAbort throws it away.  A disk with a parent
 *    is copied alone: the copy holds the grains of the disk's own link
 *    (zero grains included, so that they keep hiding the parent) and names
 *    the same parent with the same content identifiers, so that the links
 *    of a chain can be re-encrypted one at a time.
 *
 *    The copy's create type keeps the disk's two properties, one file or
 *    several and flat or sparse (a child is always sparse): 3
 *    "monolithicFlat", 2 "monolithicSparse", 8 "twoGbMaxExtentFlat" or 7
 *    "twoGbMaxExtentSparse".
 *
 *    Commit journal.  Replacing a disk of several files cannot be one
 *    rename, so the commit first writes "<disk>-reencryptcommit" (whole-file
 *    replacement, so it is either complete or absent), text lines:
 *
 *        phase <1|2|3>
 *        delete\t<path>            a file of the old disk
 *        rename\t<from>\t<to>      a file of the copy and its final name
 *
 *    Phase 1: the copy's descriptor may be rewritten to name the final
 *    extent names; nothing of the disk is touched yet.  Phase 2: the old
 *    disk's files are being deleted.  Phase 3: the copy's files are being
 *    renamed (extents first, the descriptor last).  DiskLib_ReencryptRecover
 *    finishes a journal left by a commit that failed or a process that
 *    died: phase 1 is undone (the copy goes, the disk stays), phases 2 and
 *    3 are completed (the copy becomes the disk), so the disk reads with
 *    either its old keys or its new ones, never neither.  The one copy of a
 *    disk's data is never deleted: a leftover copy is removed only while
 *    the disk itself opens and no journal names it.
 *
 *    The state record belongs to its caller until committed or aborted,
 *    exactly once.  No locks: the disk must not be open elsewhere.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibEncrypt.h"

/* The names beside a disk, from its path. */
#define DISKLIB_REENCRYPT_TMP_FORMAT "%s-reencrypttmp"
#define DISKLIB_REENCRYPT_PARENT_FORMAT "%s-parenttmp"
#define DISKLIB_REENCRYPT_JOURNAL_FORMAT "%s-reencryptcommit"

/* Made by DiskLib_Reencrypt, freed by commit or abort. */
typedef struct DiskLibReencryptState {
   KeySafeUserRing *newRing;   /* copy of the new ring, or NULL (plain copy) */
   KeySafeUserRing *oldRing;   /* copy of the ring that opened the disk, or NULL */
   char *fileName;             /* the disk's descriptor path */
   char *tmpFileName;          /* the copy's */
} DiskLibReencryptState;

/*
 * Writes the copy.  `oldRing` opens the disk (NULL for a plain disk);
 * `newEncryptionInfo` holds the new cipher and ring, or is NULL for a
 * plain copy; progress reports (done, total) in sectors and a false answer
 * cancels (CANCELLED).  On failure *state is NULL and nothing this call
 * made is left.  A journal left by an interrupted commit is finished first.
 */
DiskLibError DiskLib_Reencrypt(const char *fileName, KeySafeUserRing *oldRing,
                               DiskLibEncryptionInfo *newEncryptionInfo,
                               DiskLibProgressFunc progress, void *progressData,
                               DiskLibReencryptState **state);
/*
 * Puts the copy in the disk's place and frees the state.  A failure before
 * the old disk's files are touched removes the copy (the disk stays as it
 * was); a later one leaves the journal for DiskLib_ReencryptRecover.
 */
DiskLibError DiskLib_ReencryptCommit(DiskLibReencryptState *state);
/* Removes the copy and frees the state. */
void DiskLib_ReencryptAbort(DiskLibReencryptState *state);
/* Finishes or undoes an interrupted commit of `fileName`; success when none is left. */
DiskLibError DiskLib_ReencryptRecover(const char *fileName);

/*
 * Copies every disk-database entry; the result is success or the error of
 * the last entry that could not be set.  A listed entry that cannot be
 * read fails the copy (INVALIDDISK).
 */
DiskLibError DiskLibCopyDDB(DiskLibHandle source, DiskLibHandle destination);
/*
 * Makes an empty plain "twoGbMaxExtentSparse" disk of info's capacity at
 * `parentFileName` whose CID is info's parentCID: a stand-in parent for a
 * disk copied alone.  On failure nothing is left.
 */
DiskLibError DiskLibCreateParent(DiskLibHandle disk, DiskLibProgressFunc progress,
                                 void *progressData, const DiskLibInfo *info,
                                 const char *parentFileName, uint32_t adapterType);

/*
 * The file operations of commit and recovery, a seam for tests: each
 * answers 0, or -1 with errno.  NULL restores the real ones.  replaceFile
 * writes a whole file (the journal) so that it is either old or new.
 */
typedef struct DiskLibReencryptFileOps {
   int (*renameFile)(const char *from, const char *to);
   int (*unlinkFile)(const char *path);
   int (*replaceFile)(const char *path, const void *data, size_t size);
} DiskLibReencryptFileOps;
void DiskLib_ReencryptSetFileOps(const DiskLibReencryptFileOps *ops);
