/*
 * sparseExtent.cpp --
 *
 *    The "sparse" extent kind for hosted ("KDKR") and legacy ("COWD")
 *    files: open with the consistency check and the unclean-shutdown mark
 *    (legacy: the consistency fields), close with the clean mark after the
 *    tables are safe, create, the descriptor-line texts, information, check
 *    and repair, and the write-back modes.  What differs for legacy files
 *    is in legacyCowExtent.cpp.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "sparseExtentInt.h"
#include "str.h"
#include "util.h"

namespace {

/* Sectors below which a new file never needs large-file support (2 GiB). */
const uint64_t kLargeFileSectors = 0x400000;

/* The header as it is in memory, written and synced. */
DiskLibError
WriteHeader(SparseExtent *se)
{
   // Only for hosted extents: se->hosted must be set, since legacy files are written by
   // LegacyExtentWriteHeader. The sync is part of the job, because callers rely on the header
   // being in the file before their next step.
   DiskLibError err = Sparse_WriteCopy(se->aio, 0, se->hosted, sizeof *se->hosted);
   return DISKLIB_SUCCEEDED(err) ? SparseExtentSync(se) : err;
}

/* The name between the first and the last double quote. */
char *
ParseName(const char *location)
{
   // Finding the first and the last quote keeps quotes inside the name. A NULL location, no quote
   // at all, or a single quote (both searches land on it) gives NULL.
   const char *open = location != NULL ? strchr(location, '"') : NULL;
   const char *close = location != NULL ? strrchr(location, '"') : NULL;
   if (open == NULL || close == open) {
      return NULL;
   }
   // For "a.vmdk" in quotes, open is at 0 and close at 7: seven bytes are allocated, six are
   // copied and the terminator goes to index 6. The caller frees the result.
   char *name = static_cast<char *>(Util_SafeMalloc((size_t)(close - open)));
   memcpy(name, open + 1, (size_t)(close - open - 1));
   name[close - open - 1] = '\0';
   return name;
}

/*
 * Copies every table to its redundant place, or zeros them, to follow
 * "diskLib.redundantGrainMetadata".  The header names the copy only once
 * the tables are synced, and stops naming it before they are cleared, so a
 * crash in between leaves no copy that the header vouches for and that is
 * wrong.
 */
DiskLibError
ToggleRedundant(SparseExtent *se, bool on)
{
   SparseGrainMeta *m = se->meta;
   SparseExtentHeader *h = se->hosted;
   // Without a separate place for the copy there is nothing to switch on. This counts as success,
   // so the open goes on with one set of tables and the flag stays as it was.
   if (on && (h->rgdOffset == 0 || h->rgdOffset == h->gdOffset)) {
      Log("DISKLIB-SPARSE: \"%s\" : no room for redundant grain metadata\n", se->fileName);
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (!on) {
      h->flags &= ~(uint32_t)SPARSEFLAG_USE_REDUNDANT;
      err = WriteHeader(se);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-SPARSE: \"%s\" : ToggleRedundant failed to write header\n", se->fileName);
         // No table has been cleared yet, so the flag goes back on and the header in memory again
         // describes the copies as they are.
         h->flags |= SPARSEFLAG_USE_REDUNDANT;
         return err;
      }
   }
   uint32_t *gt = static_cast<uint32_t *>(Sparse_AllocAligned(m->gtBytes));
   for (uint32_t i = 0; i < m->geo.numGTs && DISKLIB_SUCCEEDED(err); i++) {
      // When switching off, this zeroed buffer is itself what gets written; when switching on, the
      // read below replaces it with the table's contents.
      memset(gt, 0, m->gtBytes);
      if (on) {
         err = SparseGT_Read(se->aio, m->sm, m->gd[i], gt);
         if (DISKLIB_FAILED(err)) {
            Log("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to read GT #%u (%d)\n",
                se->fileName, i, (int)err);
            break;
         }
      }
      // Each copy lies as far from the redundant directory as its table lies from the main one.
      // With gdOffset 20, rgdOffset 100 and a table at sector 30, the copy is at 30 + 100 - 20 =
      // 110. The first operand is widened so that the sum is done in 64 bits.
      uint64_t sector = (uint64_t)m->gd[i] + h->rgdOffset - h->gdOffset;
      err = Sparse_WriteBytes(se->aio, sector * DISKLIB_SECTOR_SIZE, gt, m->gtBytes);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to write RGT #%u (%d)\n",
             se->fileName, i, (int)err);
      }
   }
   free(gt);
   if (DISKLIB_SUCCEEDED(err) && on) {
      err = SparseExtentSync(se);
      if (DISKLIB_SUCCEEDED(err)) {
         h->flags |= SPARSEFLAG_USE_REDUNDANT;
         err = WriteHeader(se);
         if (DISKLIB_FAILED(err)) {
            Log("DISKLIB-SPARSE: \"%s\" : ToggleRedundant failed to write header\n",
                se->fileName);
            h->flags &= ~(uint32_t)SPARSEFLAG_USE_REDUNDANT;
         }
      }
   }
   return err;
}

// Releases an extent in any state that SparseOpen can leave it in, including one whose file was
// never opened or whose metadata was never attached. The extent's own memory goes last, after
// everything it points to.
void
FreeExtent(SparseExtent *se)
{
   // Once metadata is attached, the headers belong to it and go with it. Without it, as after a
   // header-only open, the extent owns them itself; the variant that is not in use is NULL, which
   // free() accepts.
   if (se->meta != NULL) {
      SparseExtentMetaFree(se);
   } else {
      free(se->hosted);
      free(se->legacy);
   }
   if (se->aio != NULL) {
      AIOMgr_Close(se->aio);
   }
   DiskLibDataKey_Release(se->dataKey);
   free(se->fileName);
   free(se->directory);
   DiskExtent_Free(reinterpret_cast<DiskExtent *>(se));
}

/* The checker of the extent's variant; *state is its check state, or NULL when sound. */
DiskLibError
RunCheck(SparseExtent *se, DiskLibCheckResult *result, void **state)
{
   *state = NULL;
   // Which header is present decides the variant here and throughout the extent's methods: legacy
   // set means a legacy file, otherwise hosted must be set.
   if (se->legacy != NULL) {
      LegacyCheckState *st = NULL;
      DiskLibError err = LegacyExtentCheck(se, result, &st);
      *state = st;
      return err;
   }
   // The open passes no result because it only wants to know whether a state comes back; the
   // hosted checker is then given this throwaway one.
   DiskLibCheckResult local = {};
   // The checker works on the extent's own name, handle and header, which are lent and stay owned
   // by the extent. The end of file goes in by value, so a change to it has to be copied back, as
   // SparseRepair does.
   SparseCheckExtent ce = {se->fileName, se->aio, se->hosted, se->endSector};
   SparseCheckState *st = NULL;
   DiskLibError err = SparseChecker_Check(&ce, result != NULL ? result : &local, &st);
   *state = st;
   return err;
}

/*
 * The check data the extent hands out: the free slot gets no extent, so
 * the data says which checker's state it holds.
 */
struct SparseExtentCheckData {
   bool legacy;
   void *state;
};

// The flag must be the one that held when RunCheck made the state: the pointer is untyped, and the
// wrong flag would hand it to the other checker's free function.
void
FreeState(bool legacy, void *state)
{
   if (legacy) {
      LegacyChecker_Free(static_cast<LegacyCheckState *>(state));
   } else {
      SparseChecker_Free(static_cast<SparseCheckState *>(state));
   }
}

/*
 * A header that the open refused goes to the log as it stands in the
 * file, so that the damage can be judged without the file at hand.
 */
void
DumpRefusedHeader(AIOMgrHandle *aio, const char *fileName)
{
   SparseExtentHeader *hosted = NULL;
   // The hosted form is tried first, and the legacy form only when that read fails. If neither can
   // be read, nothing is dumped.
   if (DISKLIB_SUCCEEDED(SparseHeader_Read(aio, 0, &hosted))) {
      SparseUtil_DumpSparseHeader(fileName, hosted);
      free(hosted);
      return;
   }
   COWDiskHeader *legacy = NULL;
   if (DISKLIB_SUCCEEDED(COWDHeader_Read(aio, &legacy)) && legacy != NULL) {
      SparseUtil_DumpLegacyHeader(fileName, legacy);
   }
   free(legacy);
}

// Opens in a fixed order: name, file, header and tables, size checks, consistency check, unclean
// mark, metadata, redundant copies. Each step relies on the ones before it. From the allocation of
// the extent on, every failure leaves through the fail label, with err and reason set first, and
// *extent stays NULL unless the open succeeds.
DiskLibError
SparseOpen(uint32_t openFlags, uint32_t, const char *location, const char *descriptorDirectory,
           size_t clientAreaSize, uint64_t startSector, uint64_t numSectors,
           DiskLibDataKey *dataKey, DiskExtent **extent)
{
   ASSERT(extent != NULL);
   *extent = NULL;
   const DiskLibOptions *options = DiskLib_Options();
   const bool readOnly = (openFlags & DISKLIB_OPEN_READ_ONLY) != 0;
   const bool headerOnly = (openFlags & DISKLIB_OPEN_INFO_ONLY) != 0;
   const char *reason = NULL;
   DiskLibError err = DISKLIBERR_SUCCESS;
   SparseExtent *se = NULL;
   SparseMeta *sm = NULL;
   uint64_t size = 0;
   char *fullName = NULL;

   char *name = ParseName(location);
   if (name == NULL) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", location != NULL ? location : "",
          "parse", (int)DISKLIBERR_INVAL, "Failed to parse backing file name.");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // A full path, or a name without a directory to resolve it against, is used as it stands.
   // Otherwise "a.vmdk" with directory "/vm" becomes "/vm/a.vmdk". Either way fullName is the one
   // allocated string left, and the extent takes it over below.
   if (descriptorDirectory == NULL || descriptorDirectory[0] == '\0' || File_IsFullPath(name)) {
      fullName = name;
   } else {
      fullName = Str_Asprintf(NULL, "%s/%s", descriptorDirectory, name);
      ASSERT_MEM_ALLOC(fullName);
      free(name);
   }

   se = reinterpret_cast<SparseExtent *>(
      DiskExtent_Alloc(&SparseExtent_Ops, sizeof(SparseExtent), clientAreaSize));
   se->fileName = fullName;
   se->directory = UTIL_STRDUP(descriptorDirectory != NULL ? descriptorDirectory : "");
   se->startSector = startSector;
   se->openFlags = openFlags;
   // The extent holds its own reference to the key, which FreeExtent gives back, so the caller may
   // drop its reference at any time.
   se->dataKey = DiskLibDataKey_Ref(dataKey);

   {
      // The enclosing braces are needed: C++ does not allow the jumps to fail to pass initialised
      // variables that are still in scope there. The same holds for the size query below.
      const char *buffered = options->bufferedAioMgr;
      const char *backEnd =
         (openFlags & DISKLIB_OPEN_BUFFERED) != 0 ? buffered : options->unbufferedAioMgr;
      int access = FILEIO_OPEN_ACCESS_READ | (readOnly ? 0 : FILEIO_OPEN_ACCESS_WRITE);
      if ((openFlags & DISKLIB_OPEN_SYNC_WRITES) != 0) {
         access |= FILEIO_OPEN_SYNC;
      }
      AIOMgrError ae = AIOMgr_Open(&se->aio, fullName, access, FILEIO_OPEN, backEnd);
      // Set before the fallback, so it is true only if the first attempt succeeded with a back end
      // other than the buffered one. After a fallback it stays false.
      se->unbuffered = ae == AIOMGR_SUCCESS && strcasecmp(backEnd, buffered) != 0;
      if (ae != AIOMGR_SUCCESS && strcasecmp(backEnd, buffered) != 0) {
         Log("DISKLIB-SPARSE: Opening unbuffered failed; trying Simple\n");
         ae = AIOMgr_Open(&se->aio, fullName, access, FILEIO_OPEN, buffered);
      }
      if (ae != AIOMGR_SUCCESS) {
         // Cleared so that FreeExtent does not try to close a handle that was never opened.
         se->aio = NULL;
         DiskLib_SetFailedFileName(fullName);
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
         reason = "AIOMgr_Open failed";
         goto fail;
      }
   }

   // A header-only open leaves sm NULL and so never gets se->meta. Reads and writes then fail with
   // DISKLIBERR_NOIO, while SparseRepair insists on just this state.
   if (headerOnly) {
      err = LegacyExtentReadHeaderOnly(se);
   } else {
      err = SparseMeta_Load(se->aio, startSector, &sm);
   }
   if (DISKLIB_FAILED(err)) {
      if (DISKLIB_ERROR_KIND(err) == DISKLIBERR_UNSUPPORTEDDISKVERSION) {
         reason = "Unsupported file header version.";
      } else {
         // A header that makes no sense is the disk's fault, not that of the caller's arguments,
         // so the plain invalid-argument code is turned into the invalid-disk one.
         if (DISKLIB_ERROR_KIND(err) == DISKLIBERR_INVAL) {
            err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         }
         reason = "Failed to load header.";
      }
      DumpRefusedHeader(se->aio, fullName);
      goto fail;
   }
   if (sm != NULL) {
      // From here until SparseExtentMetaInit the headers are reachable from both se and sm, but sm
      // owns them. The fail path depends on this.
      se->hosted = sm->hosted;
      se->legacy = sm->legacy;
      se->capacity = sm->geo.capacity;
   }

   {
      AIOMgrError ae = AIOMgr_GetSize(se->aio, &size);
      if (ae != AIOMGR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
         reason = "Failed to determine file size.";
         goto fail;
      }
      // A partial sector at the end is dropped by the division. New hosted grains are placed at
      // endSector, so the value must follow the real size of the file.
      se->endSector = size / DISKLIB_SECTOR_SIZE;
   }
   /* A descriptor that gives the extent more than its header holds would read past its tables. */
   if (numSectors > se->capacity) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      reason = "Size of extent in descriptor file larger than capacity.";
      goto fail;
   }
   // Leaves before the check and the unclean mark: the caller of such an open can run SparseCheck
   // and SparseRepair itself, on a damaged file too.
   if (headerOnly) {
      *extent = reinterpret_cast<DiskExtent *>(se);
      return DISKLIBERR_SUCCESS;
   }

   // Only a hosted file opened read-only, last closed cleanly and with no check forced, skips the
   // check. The legacy test must come before the last one, because se->hosted is NULL for legacy
   // files.
   if (!readOnly || options->sparseOpenForceCheck || se->legacy != NULL ||
       se->hosted->uncleanShutdown != 0) {
      void *state = NULL;
      err = RunCheck(se, NULL, &state);
      if (DISKLIB_FAILED(err)) {
         reason = "Failed trying to check disk for errors.";
         goto fail;
      }
      // The details are not needed here. After this call state is only compared with NULL, to tell
      // a damaged file from a sound one, and is not followed.
      FreeState(se->legacy != NULL, state);
      if (se->legacy != NULL && !readOnly) {
         LegacyExtentMarkConsistency(se, state != NULL);
      }
      if (state != NULL) {
         err = DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
         reason = "Disk needs repair.";
         goto fail;
      }
   }

   // Set only after the check has passed and before any table can change. If the process dies
   // later, the mark is still in the file and makes even a read-only open run the check;
   // SparseClose clears it.
   if (!readOnly && se->legacy == NULL) {
      se->hosted->uncleanShutdown = 1;
      DiskLibError e = WriteHeader(se);
      if (DISKLIB_FAILED(e)) {
         Log("DISKLIB-SPARSE: Failed to mark disk as unclean : %s (%d).\n",
             DiskLib_Err2String(e), (int)e);
      }
   }

   // The metadata, headers included, passes to the extent here. Clearing sm keeps a later failure
   // from freeing it a second time beside FreeExtent.
   SparseExtentMetaInit(se, sm);
   sm = NULL;
   // Needs the metadata attached above, since ToggleRedundant walks the grain directory in
   // se->meta. It is skipped for read-only opens, which must not write, and for legacy files,
   // which have no hosted header to hold the flag.
   if (!readOnly && se->legacy == NULL &&
       options->redundantGrainMetadata != SparseExtentRedundant(se)) {
      err = ToggleRedundant(se, options->redundantGrainMetadata);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-SPARSE: \"%s\" : Grain MD init failed : %s\n", fullName, "");
         reason = "Failed to init meta data cache.";
         goto fail;
      }
   }
   *extent = reinterpret_cast<DiskExtent *>(se);
   return DISKLIBERR_SUCCESS;

fail:
   // Logged before anything is freed, because fullName is the same string as se->fileName.
   Log("DISKLIB-SPARSE: \"%s\" : failed to %s (%d): %s\n", fullName, "open", (int)err, reason);
   // The metadata was loaded but not yet handed over, so sm still owns the headers. The extent's
   // pointers are cleared first, or FreeExtent would free the headers again.
   if (sm != NULL) {
      se->hosted = NULL;
      se->legacy = NULL;
      SparseMeta_Free(sm);
   }
   FreeExtent(se);
   return err;
}

// The extent is gone when this returns, even with an error from the final writes. The one
// exception is EBUSY, where it stays in memory because a completion will still use it.
DiskLibError
SparseClose(DiskExtent *extent)
{
   SparseExtent *se = SparseExtentGet(extent);
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (se->meta != NULL) {
      // Transfers in flight end first: their completions can still add grains to the tables and
      // finish allocations, which the test below has to see.
      AIOMgr_Drain(se->aio, 0, 0);
      if (se->meta->pending != NULL) {
         /*
          * An allocation still waits on a disk beneath (the chain was not
          * drained first).  Its completion will come back to this extent,
          * so the extent stays in memory, unclosed; the file keeps its
          * unclean mark and is checked at the next open.
          */
         Log("DISKLIB-SPARSE: \"%s\" : closed while grains are still being allocated; "
             "the file is left open.\n",
             se->fileName);
         return DiskLib_ErrnoToError(EBUSY);
      }
      if ((se->openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
         // The order carries the meaning of the clean mark: tables written, then synced, then the
         // header. Written any earlier, the mark could reach the file before the tables, and after
         // a crash the next read-only open would skip the check.
         DiskLibError err = SparseExtentFlush(se);
         if (DISKLIB_SUCCEEDED(err)) {
            err = SparseExtentSync(se);
         }
         if (DISKLIB_SUCCEEDED(err) && DISKLIB_FAILED(se->meta->tableError)) {
            /* Requests finished while their tables could not be written. */
            err = se->meta->tableError;
         }
         if (DISKLIB_SUCCEEDED(err) && se->legacy != NULL) {
            err = LegacyExtentWriteHeader(se);
         } else if (DISKLIB_SUCCEEDED(err)) {
            se->hosted->uncleanShutdown = 0;
            err = WriteHeader(se);
         }
         if (DISKLIB_FAILED(err)) {
            Log("DISKLIB-SPARSE: Failed to write out header: %s (%d).\n",
                DiskLib_Err2String(err), (int)err);
            result = err;
         }
      }
   } else if (se->legacy != NULL && (se->openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      /* A repair changes freeSector in memory only. */
      result = LegacyExtentWriteHeader(se);
      if (DISKLIB_FAILED(result)) {
         Log("DISKLIB-SPARSE: Failed to write out header: %s (%d).\n",
             DiskLib_Err2String(result), (int)result);
      }
   }
   FreeExtent(se);
   return result;
}

// Gives the name in the quoted form that ParseName takes apart when the extent is opened again.
// The caller frees the text.
char *
SparseLineArgs(const char *fileName, const char *directory)
{
   char *name = DiskExtent_LineName(fileName, directory);
   char *text = Str_Asprintf(NULL, "\"%s\"", name);
   ASSERT_MEM_ALLOC(text);
   free(name);
   return text;
}

DiskLibError
SparseCheckCreateParams(const DiskLibExtentCreateParam *params)
{
   ASSERT(params != NULL && params->type == DISK_EXTENT_SPARSE);
   // The name will stand between double quotes on a line of the descriptor, so text that would
   // break that line is refused before any file is made.
   if (!DiskLib_IsDescriptorSafeText(params->backingFile)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return SparseCreate_CheckParams(params);
}

/* The sectors in front of the first grain of a new file; false for bad parameters. */
bool
CreateOverhead(const DiskLibExtentCreateParam *params, uint64_t *overhead)
{
   // The legacy layout is worked out elsewhere. For hosted files the same grain size and table
   // size must be used as in SparseCreate, or the overhead would not match the file that is
   // written.
   if (params->sparse.sparseLegacyType == DISK_SPARSE_LEGACY) {
      return LegacyExtentCreateOverhead(params, overhead);
   }
   SparseGeometry geo;
   if (!SparseGeometry_Init(&geo, params->length, params->sparse.grainSize,
                            DiskLib_Options()->defaultGTEsPerGT, false)) {
      return false;
   }
   *overhead = SparseGeometry_Overhead(&geo, params->sparse.embeddedDescSize);
   return true;
}

DiskLibError
SparseCreateSpaceNeeded(const DiskLibExtentCreateParam *params, DiskLibSpaceNeeded **spaceList,
                        bool *sizeSupported)
{
   ASSERT(params != NULL && spaceList != NULL && sizeSupported != NULL);
   uint64_t overhead = 0;
   if (!CreateOverhead(params, &overhead)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // Only the overhead is asked for, since grains take room when they are first written. The size
   // test does count the full length: 4000000 sectors plus 128 is 4000128, below 4194304, and
   // passes at once, while 4194304 plus 128 depends on the volume. An unsupported size is reported
   // through *sizeSupported, not as an error.
   DiskLib_AddSpaceNeeded(spaceList, params->backingFile, overhead);
   *sizeSupported = params->length + overhead < kLargeFileSectors ||
                    File_VolumeSupportsLargeFiles(params->backingFile);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseCreate(const DiskLibExtentCreateParam *params, DiskLibDataKey *, uint64_t,
             DiskLibProgress *)
{
   DiskLibError err = SparseCheckCreateParams(params);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const DiskLibOptions *options = DiskLib_Options();
   AIOMgrHandle *handle = NULL;
   AIOMgrError ae = AIOMgr_Open(&handle, params->backingFile,
                                FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                FILEIO_OPEN_CREATE_SAFE, options->bufferedAioMgr);
   if (ae != AIOMGR_SUCCESS) {
      Log("DISKLIB-SPARSE: failed to create backing file \"%s\" (%d)\n", params->backingFile,
          (int)ae);
      // Returns before the unlink below, so a file that this call could not open for itself is
      // left alone.
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   err = SparseCreate_WriteLayout(handle, params, options->defaultGTEsPerGT,
                                  options->redundantGrainMetadata);
   if (DISKLIB_SUCCEEDED(err)) {
      // Success is reported only after the layout has been synced; a failed sync counts as a
      // failed creation and removes the file.
      ae = AIOMgr_Sync(handle);
      if (ae != AIOMGR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
      }
   }
   AIOMgr_Close(handle);
   // A half-written file is not left behind. If it cannot be removed, that is only logged, and the
   // caller still gets the error that stopped the creation.
   if (DISKLIB_FAILED(err) && File_Unlink(params->backingFile) != 0) {
      Log("DISKLIB-SPARSE: line %d\n", __LINE__);
      Log("DISKLIB-SPARSE: failed to unlink '%s'\n", params->backingFile);
   }
   return err;
}

DiskLibError
SparseMakeCreateLine(const DiskLibExtentCreateParam *params, const char *descriptorDirectory,
                     char **text)
{
   ASSERT(params != NULL && text != NULL);
   *text = NULL;
   // Tested again because this can be called without SparseCreate. For "a.vmdk" the text is the
   // word SPARSE, the quoted name and a line end; the caller frees it.
   if (!DiskLib_IsDescriptorSafeText(params->backingFile)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   char *name = DiskExtent_LineName(params->backingFile, descriptorDirectory);
   *text = Str_Asprintf(NULL, "SPARSE \"%s\"\n", name);
   ASSERT_MEM_ALLOC(*text);
   free(name);
   return DISKLIBERR_SUCCESS;
}

char *
SparseGetLineArgs(DiskExtent *extent)
{
   SparseExtent *se = SparseExtentGet(extent);
   return SparseLineArgs(se->fileName, se->directory);
}

uint64_t
SparseGetCreateSize(const DiskLibExtentCreateParam *params)
{
   ASSERT(params != NULL);
   // Only whether an embedded descriptor is wanted counts, not its size: 20 gives 1 and 0 gives 0.
   return params->sparse.embeddedDescSize != 0 ? 1 : 0;
}

DiskLibError
SparseGetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(info != NULL);
   *info = NULL;
   uint64_t size = 0;
   AIOMgrError ae = AIOMgr_GetSize(se->aio, &size);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   DiskExtentInfo *i = DiskExtentInfo_New(se->fileName, se->capacity, size, DISK_EXTENT_SPARSE);
   // The grain size comes from the loaded geometry, so an extent opened for its header only
   // reports 0 here.
   i->kindValue = se->meta != NULL ? se->meta->geo.grainSize : 0;
   *info = i;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SparseSetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(info != NULL && info->fileName != NULL);
   // The new name will be put between quotes by SparseGetLineArgs, so it has to pass the same test
   // as at creation. Nothing else in info is used, and the open file handle stays as it is.
   if (!DiskLib_IsDescriptorSafeText(info->fileName)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   free(se->fileName);
   se->fileName = UTIL_STRDUP(info->fileName);
   return DISKLIBERR_SUCCESS;
}

// The kind says what object points to: 1 means creation parameters, whose overhead is returned,
// and anything else an open extent, whose sectors beyond the metadata are returned. A wrong kind
// would make the cast read the wrong type.
bool
SparseGetSize(int kind, const void *object, uint64_t *sectors)
{
   ASSERT(sectors != NULL);
   *sectors = 0;
   if (kind == 1) {
      uint64_t overhead = 0;
      const DiskLibExtentCreateParam *params = static_cast<const DiskLibExtentCreateParam *>(object);
      if (!CreateOverhead(params, &overhead)) {
         return false;
      }
      *sectors = overhead;
      return true;
   }
   SparseExtent *se = SparseExtentGet(const_cast<DiskExtent *>(static_cast<const DiskExtent *>(object)));
   uint64_t size = 0;
   if (AIOMgr_GetSize(se->aio, &size) != AIOMGR_SUCCESS) {
      return false;
   }
   // A file of 10000 sectors with 128 of metadata gives 9872. One no longer than its metadata
   // gives 0, where a plain unsigned subtraction would wrap to a huge number.
   uint64_t fileSectors = size / DISKLIB_SECTOR_SIZE;
   uint64_t metadata = se->legacy != NULL ? LegacyExtentMetadataSectors(se, fileSectors)
                                          : se->hosted->overHead;
   *sectors = fileSectors > metadata ? fileSectors - metadata : 0;
   return true;
}

DiskLibError
SparseCheck(DiskExtent *extent, DiskLibCheckResult *result, DiskLibCheckData **checkData)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(checkData != NULL);
   *checkData = NULL;
   /* What is on disk is checked: the tables in memory go there first. */
   if (se->meta != NULL && (se->openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      DiskLibError err = SparseExtentFlush(se);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   void *state = NULL;
   DiskLibError err = RunCheck(se, result, &state);
   // The state is handed out whatever err says, and none is handed out for a sound file. The
   // caller passes it to SparseRepair if wanted and must give it to SparseFreeCheckResult in the
   // end.
   if (state != NULL) {
      SparseExtentCheckData *data =
         static_cast<SparseExtentCheckData *>(Util_SafeMalloc(sizeof *data));
      *data = SparseExtentCheckData{se->legacy != NULL, state};
      *checkData = reinterpret_cast<DiskLibCheckData *>(data);
   }
   return err;
}

DiskLibError
SparseRepair(DiskExtent *extent, DiskLibCheckData *checkData)
{
   SparseExtent *se = SparseExtentGet(extent);
   if ((se->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   SparseExtentCheckData *data = reinterpret_cast<SparseExtentCheckData *>(checkData);
   // The state must come from a check of the same variant, because the casts below trust it to be
   // the right checker's type.
   ASSERT(data != NULL && data->legacy == (se->legacy != NULL));
   /* Tables cached by a normal open would go stale under the repair. */
   if (se->meta != NULL) {
      Log("DISKLIB-SPARSE: \"%s\" : repair needs an open of the header only\n", se->fileName);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   if (se->legacy != NULL) {
      return LegacyExtentRepair(se, static_cast<LegacyCheckState *>(data->state));
   }
   SparseCheckExtent ce = {se->fileName, se->aio, se->hosted, se->endSector};
   DiskLibError err =
      SparseChecker_Repair(&ce, static_cast<SparseCheckState *>(data->state));
   // Copied back whether or not the repair succeeded, since ce held only a copy of the value and
   // later checks start from se->endSector.
   se->endSector = ce.endOfFile;
   return err;
}

void
SparseFreeCheckResult(DiskLibCheckData *checkData)
{
   SparseExtentCheckData *data = reinterpret_cast<SparseExtentCheckData *>(checkData);
   if (data != NULL) {
      FreeState(data->legacy, data->state);
      free(data);
   }
}

bool
SparseDrain(DiskExtent *extent)
{
   SparseExtent *se = SparseExtentGet(extent);
   // Tables held back in memory are started on their way first, so that the drain below also waits
   // for writes they cause.
   if (SparseExtentDelayed(se) && (se->openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      SparseExtentFlush(se);
   }
   bool waited = AIOMgr_Drain(se->aio, 0, 0);
   // The call stands on the left so that it runs even when waited is already true. It can come
   // back into this method through the chain's drain; a flag in the extent makes the inner call
   // return false at once.
   return SparseExtentDrainAllocations(se) || waited;
}

// Modes 0 and 1 choose the write-back policies, 2 and 3 the hint to the I/O manager. Any other
// mode, or 0 and 1 on an extent without metadata, changes nothing and is no error.
DiskLibError
SparseSetMode(DiskExtent *extent, uint32_t mode)
{
   SparseExtent *se = SparseExtentGet(extent);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (se->meta != NULL && (se->openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      // Changes made under the old policy are written out before the new one applies. A failure is
      // returned, but the mode is still switched.
      err = SparseExtentFlush(se);
      AIOMgr_Drain(se->aio, 0, 0);
   }
   if (se->meta != NULL && (mode == 0 || mode == 1)) {
      SparseExtentSetPolicies(se, mode == 1);
   } else if (mode == 2) {
      AIOMgr_SetHint(se->aio, false);
   } else if (mode == 3) {
      AIOMgr_SetHint(se->aio, true);
   }
   return err;
}

void
SparseIdleFlush(DiskExtent *extent)
{
   SparseExtent *se = SparseExtentGet(extent);
   SparseGrainMeta *m = se->meta;
   // One periodic copy of the tables is enough to cause a flush. With any other policy idle time
   // does nothing, and neither does it for a header-only open.
   if (m != NULL && (m->copies[0].policy == SPARSE_POLICY_PERIODIC ||
                     m->copies[1].policy == SPARSE_POLICY_PERIODIC)) {
      SparseExtentFlush(se);
   }
}

}  // namespace

DiskLibError
SparseExtentSync(SparseExtent *se)
{
   AIOMgrError ae = AIOMgr_Sync(se->aio);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   return DISKLIBERR_SUCCESS;
}

SparseExtent *
SparseExtentGet(DiskExtent *extent)
{
   // Every method comes through here before it uses the extent. The operations table identifies
   // the kind, and so shows that the memory was allocated as a SparseExtent and that the cast
   // holds.
   DiskLevel_Check(extent, DISKLEVEL_EXTENT);
   ASSERT(DiskExtent_Ops(extent) == &SparseExtent_Ops);
   return reinterpret_cast<SparseExtent *>(extent);
}

// The entries are matched by position, so their order must follow the fields of DiskExtentOps. The
// table's address also serves as the identity of this kind in SparseExtentGet, so there must be
// just one.
const DiskExtentOps SparseExtent_Ops = {
   "sparse",
   SparseOpen,
   SparseClose,
   SparseExtentAsyncIO,
   SparseExtentDirectIO,
   SparseCheckCreateParams,
   SparseCreateSpaceNeeded,
   SparseCreate,
   SparseMakeCreateLine,
   SparseGetLineArgs,
   SparseGetCreateSize,
   SparseGetInfo,
   SparseSetInfo,
   SparseExtentGetFragmentation,
   SparseExtentDefragment,
   SparseExtentShrink,
   SparseGetSize,
   SparseCheck,
   SparseRepair,
   SparseFreeCheckResult,
   LegacyExtentGetDDB,
   LegacyExtentSetDDB,
   SparseDrain,
   SparseSetMode,
   SparseIdleFlush,
   SparseExtentGetAllocationBitmap,
};
