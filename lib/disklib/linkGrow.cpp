/*
 * linkGrow.cpp --
 *
 *    Growing a link: new extent files behind its extents (or one flat
 *    extent made larger) and a new descriptor that names them all.  The
 *    descriptor file is replaced whole, so until the replacement is in
 *    place the old descriptor stands and the disk reads as before; every
 *    failure removes the files the grow made.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLinkInt.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* The sector offset at the end of a flat location ("name" offset). */
uint64_t
FlatOffset(const char *location)
{
   const char *quote = location != NULL ? strrchr(location, '"') : NULL;
   return quote != NULL ? strtoull(quote + 1, NULL, 10) : 0;
}

void
RemoveMade(const DiskLibExtentCreateParam *records, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      if (File_Unlink(records[i].backingFile) != 0) {
         Log("Failed to unlink '%s': (%d)\n", records[i].backingFile, (int)FILEIO_ERROR);
      }
   }
}

}  // namespace

DiskLibError
DiskLinkGrow(DiskLink *link, const DiskLibExtentCreateParam *extentParams, uint32_t count,
             uint32_t, bool replaceFlat, DiskLibProgressFunc progressFn, void *progressData)
{
   DiskLinkCheck(link);
   ASSERT(extentParams != NULL && count > 0);
   DiskDescriptor *desc = link->descriptor;
   /*
    * The new text is written without keys, and an embedded or sealed
    * descriptor cannot be replaced by a plain file without losing the
    * extent or the encryption around it.
    */
   if (link->dataKey != NULL || desc->dataKeySafe != NULL ||
       desc->kind == DESCRIPTOR_ENCRYPTED) {
      Log("DISKLIB-LINK  : '%s': an encrypted disk cannot grow.\n", desc->fileName);
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   if (desc->descriptorOffset != 0) {
      Log("DISKLIB-LINK  : '%s': a disk with an embedded descriptor cannot grow.\n",
          desc->fileName);
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   if (replaceFlat && (count != 1 || extentParams[0].type != DISK_EXTENT_FLAT)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }

   DiskLinkInfo *info = NULL;
   DiskLibError err = DiskLinkGetInfo(link, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }

   uint32_t numCurrent = replaceFlat ? 0 : info->numExtents;
   uint32_t total = numCurrent + count;
   if (replaceFlat) {
      total = 1;
   }
   DiskLibExtentCreateParam *records =
      static_cast<DiskLibExtentCreateParam *>(Util_SafeCalloc(total, sizeof *records));
   for (uint32_t i = 0; i < numCurrent && DISKLIB_SUCCEEDED(err); i++) {
      const DiskExtentInfo *current = info->extents[i];
      DiskLibExtentCreateParam *r = &records[i];
      r->type = current->type;
      r->perm = current->access;
      r->length = current->numSectors;
      /* The full name: an extent outside the descriptor's directory keeps its path. */
      r->backingFile = current->fileName;
      if (current->type == DISK_EXTENT_FLAT) {
         r->flat.backingFileOffset = FlatOffset(desc->extents[i].location);
      } else if (current->type == DISK_EXTENT_SPARSE) {
         /* Only the line is rewritten; the file keeps its own header. */
         r->sparse.grainSize = current->kindValue;
         r->sparse.sparseLegacyType = DISK_SPARSE_NEW;
      } else if (current->type != DISK_EXTENT_ZERO) {
         err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
      }
   }
   uint64_t progressTotal = 0;
   for (uint32_t i = numCurrent; i < total; i++) {
      records[i] = extentParams[i - numCurrent];
      progressTotal += records[i].length;
   }
   if (replaceFlat) {
      records[0].flat.backingFileOffset = 0;
      uint64_t old = info->numExtents > 0 ? info->extents[0]->numSectors : 0;
      progressTotal = records[0].length > old ? records[0].length - old : 0;
   }

   for (uint32_t i = numCurrent; i < total && DISKLIB_SUCCEEDED(err) && !replaceFlat; i++) {
      if (records[i].backingFile == NULL || File_Exists(records[i].backingFile)) {
         Log("DISKLIB-LINK  : '%s' already exists. Aborting the process.\n",
             records[i].backingFile != NULL ? records[i].backingFile : "");
         err = DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST);
      }
   }

   uint32_t made = numCurrent;
   if (DISKLIB_SUCCEEDED(err)) {
      DiskLibProgress *progress = DiskLinkProgressCreate(progressFn, progressData, progressTotal);
      uint64_t start = replaceFlat ? 0 : link->capacity;
      for (; made < total; made++) {
         const DiskExtentOps *ops = DiskExtent_OpsForType(records[made].type);
         err = ops != NULL ? ops->create(&records[made], link->dataKey, start, progress)
                           : DiskLib_MakeError(DISKLIBERR_INVAL, 0);
         if (DISKLIB_FAILED(err)) {
            Log("DISKLIB-LINK  : Failed to create '%s'\n.", records[made].backingFile);
            break;
         }
         start += records[made].length;
      }
      free(progress);
   }

   if (DISKLIB_SUCCEEDED(err)) {
      DynBuf text;
      DynBuf_Init(&text);
      err = DiskLinkBuildCreateText(records, total, desc->fileName, 0, NULL, &text);
      if (DISKLIB_SUCCEEDED(err) &&
          File_ReplaceContents(desc->fileName, DynBuf_Get(&text), DynBuf_GetSize(&text),
                               FILE_REPLACE_KEEP_MODE) != FILE_REPLACE_OK) {
         Log("DISKLIB-LINK  : '%s': the new descriptor could not replace the old one.\n",
             desc->fileName);
         err = DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_ERROR);
      }
      DynBuf_Destroy(&text);
   }
   if (DISKLIB_FAILED(err) && !replaceFlat) {
      RemoveMade(records + numCurrent, made - numCurrent);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      /*
       * The open link still holds the old extent list; were it written back
       * at close it would undo the grow.  It is read only until reopened.
       */
      link->openFlags |= DISKLIB_OPEN_READ_ONLY;
   }
   free(records);
   DiskLinkFreeInfo(info);
   return err;
}
