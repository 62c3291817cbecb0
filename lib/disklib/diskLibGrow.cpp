/*
 * diskLibGrow.cpp --
 *
 *    Growing a disk: new extent files behind the old ones (or a flat file
 *    made longer), then the disk stamped again with its identity, its
 *    database and the geometry of the new capacity.  The grow rewrites the
 *    top link's descriptor, so what that descriptor held is saved first
 *    and written back to the grown disk.
 */

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "diskGeo.h"
#include "diskLibApiInt.h"
#include "diskLibExtent.h"
#include "diskLibMaintain.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

using DBEntries = std::vector<std::pair<std::string, std::string>>;

// Enlarges a disk in two openings. The first saves the disk information, the adapter type and the
// top link's database, checks and rounds the new capacity, and then either copies a single-file
// sparse disk into a larger one or passes extent descriptions to the chain's grow. After that
// handle is closed, the second opening writes the saved data back with the new capacity and
// geometry. The saving must come before the grow, and the second step runs only if the grow and
// the close succeeded.
DiskLink *
TopLink(DiskLibHandle handle)
{
   return handle->chain->firstLink->link;
}

// Has the shape of the setter that DiskLibSetGeometryWith calls, with the link passed as an
// untyped target. It writes to the top link itself, not through the chain.
DiskLibError
SetTopEntry(void *target, const char *key, const char *value)
{
   DiskLink *top = static_cast<DiskLink *>(target);
   return DiskLink_Ops(top)->dbSet(top, key, value);
}

/* Every entry of the top link's database. */
DBEntries
SaveDB(DiskLink *top)
{
   DBEntries entries;
   char **keys = DiskLink_Ops(top)->dbGetKeys(top);
   // The key array ends with NULL and may itself be NULL. The keys, the values and the array are
   // freed here; the returned entries are copies.
   for (size_t i = 0; keys != NULL && keys[i] != NULL; i++) {
      char *value = NULL;
      DiskLibError err = DiskLink_Ops(top)->dbGet(top, keys[i], &value);
      // A key the link has just listed must be readable, so a failure here is treated as a broken
      // invariant, not as an error to return.
      VERIFY(DISKLIB_SUCCEEDED(err));
      if (value != NULL) {
         entries.emplace_back(keys[i], value);
      }
      free(value);
      free(keys[i]);
   }
   free(keys);
   return entries;
}

std::string
SizeText(uint64_t sectors)
{
   char text[32];
   DiskLib_FormatSize(sectors * DISKLIB_SECTOR_SIZE, text, sizeof text);
   return text;
}

/* The new extents of the grow; their names are kept in `names`. */
DiskLibError
GrowPieces(uint32_t type, const char *fileName, const DiskLinkInfo *top, uint64_t newCapacity,
           std::vector<DiskLibExtentCreateParam> *pieces, std::vector<std::string> *names)
{
   const DiskLibOptions *options = DiskLib_Options();
   // An unsigned difference, so it depends on DiskLib_Grow having refused a capacity that is not
   // larger than the current one.
   const uint64_t added = newCapacity - top->capacity;
   const char *word = NULL;
   uint64_t pieceSize = 0;
   DiskLibExtentCreateParam like = {};
   like.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   switch (type) {
   // The existing file is made longer, so the one piece has the whole new length, not the added
   // part, and create is 0 because the file is there already.
   case DISK_CREATETYPE_MONOLITHIC_FLAT:
      if (top->numExtents != 1 || top->extents[0]->type != DISK_EXTENT_FLAT) {
         return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
      names->push_back(top->extents[0]->fileName);
      like.type = DISK_EXTENT_FLAT;
      like.length = newCapacity;
      like.flat.allocate = 1;
      like.flat.create = 0;
      like.flat.backingFileOffset = 0;
      pieces->push_back(like);
      break;
   case DISK_CREATETYPE_SPLIT_SPARSE:
      if (top->numExtents < 1) {
         return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
      word = "s";
      pieceSize = options->twoGBSparseExtentSize;
      like.type = DISK_EXTENT_SPARSE;
      // New extents take the grain size of the first existing one, so the disk keeps a single
      // grain size across old and new files.
      like.sparse.grainSize = top->extents[0]->kindValue;
      like.sparse.sparseLegacyType = DISK_SPARSE_NEW;
      break;
   case DISK_CREATETYPE_SPLIT_FLAT:
      word = "f";
      pieceSize = options->twoGBFlatExtentSize;
      like.type = DISK_EXTENT_FLAT;
      like.flat.allocate = 1;
      like.flat.create = 1;
      break;
   default:
      NOT_REACHED();
   }
   // Zero for the single flat file, whose piece is complete, so the loop below adds nothing to it.
   uint64_t left = word != NULL ? added : 0;
   // Numbering goes on from the existing extents. With 3 extents, 250 sectors to add and a piece
   // size of 100, the pieces get 100, 100 and 50 sectors and the indexes 3, 4 and 5.
   for (uint32_t i = top->numExtents; left > 0; i++) {
      DiskLibExtentCreateParam p = like;
      p.length = left < pieceSize ? left : pieceSize;
      char *name = DiskLib_ExtentName(fileName, word, (int32_t)i);
      names->push_back(name);
      free(name);
      pieces->push_back(p);
      left -= p.length;
   }
   // The pointers are set once the vector has its final size, since a push_back can move the
   // strings and leave earlier pointers dangling. For the same reason the caller must keep names
   // alive and unchanged while pieces is in use.
   for (size_t i = 0; i < pieces->size(); i++) {
      (*pieces)[i].backingFile = (*names)[i].c_str();
   }
   return DISKLIBERR_SUCCESS;
}

/* Puts back what the rewritten descriptor lost and the new geometry. */
DiskLibError
Restamp(const char *fileName, KeySafeUserRing *keyRing, DiskLibInfo *info,
        const DBEntries &entries, uint32_t adapter, uint64_t newCapacity)
{
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(fileName, 0, keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The saved information still has the old capacity, so it is corrected before being written
   // back.
   info->capacity = newCapacity;
   err = DiskLib_SetInfo(handle, info);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Unable to set info '%s' : %s (%d).\n", fileName,
          DiskLib_Err2String(err), (int)err);
   }
   DiskLink *top = TopLink(handle);
   // The saved entries go in before the geometry. They may include the old geometry, and the later
   // write then replaces it with values for the new capacity.
   for (size_t i = 0; i < entries.size() && DISKLIB_SUCCEEDED(err); i++) {
      err = SetTopEntry(top, entries[i].first.c_str(), entries[i].second.c_str());
   }
   if (DISKLIB_SUCCEEDED(err)) {
      DiskGeometry geometry = {};
      if (!DiskGeo_FromCapacity(adapter, newCapacity, &geometry)) {
         Log("DISKLIB-LIB   : Invalid disk size of %Ld sectors specified\n",
             (long long)newCapacity);
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      } else {
         err = DiskLibSetGeometryWith(SetTopEntry, top, &geometry, false);
         if (DISKLIB_FAILED(err)) {
            Log("DISKLIB-LIB   : Unable to set geometry '%s' : %s (%d).\n", fileName,
                DiskLib_Err2String(err), (int)err);
         }
      }
   }
   // Closes whatever happened above; the close error is reported only if there was no earlier one.
   DiskLibError closeErr = DiskLib_Close(handle);
   return DISKLIB_SUCCEEDED(err) ? closeErr : err;
}

}  // namespace

// Errors are gathered in err and the later steps test it, so that a failure after the open still
// reaches the shared cleanup at the end. The progress callback is passed on to the copy or to the
// chain's grow.
DiskLibError
DiskLib_Grow(const char *fileName, KeySafeUserRing *keyRing, uint64_t newCapacity,
             DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (fileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(fileName, 0, keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Unable to open disk '%s' : %s (%d).\n", fileName,
          DiskLib_Err2String(err), (int)err);
      return err;
   }
   DiskLibInfo *info = NULL;
   DiskLibChainInfo *chainInfo = NULL;
   err = DiskLib_GetInfo(handle, &info);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskChain_Ops(handle->chain)->getInfo(handle->chain, &chainInfo);
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Unable to get information for '%s' : %s (%d).\n", fileName,
          DiskLib_Err2String(err), (int)err);
   }

   uint32_t adapter = DISK_ADAPTER_INVALID;
   DBEntries entries;
   uint32_t type = 0;
   uint64_t current = 0;
   if (DISKLIB_SUCCEEDED(err)) {
      char *adapterWord = NULL;
      err = DiskChain_Ops(handle->chain)->dbGet(handle->chain, "adapterType", &adapterWord, false);
      VERIFY(DISKLIB_SUCCEEDED(err));
      // A disk without an adapter entry goes on with DISK_ADAPTER_INVALID; the adapter is used
      // again for the geometry in Restamp.
      adapter = adapterWord != NULL ? DiskLib_AdapterTypeFromString(adapterWord)
                                    : DISK_ADAPTER_INVALID;
      free(adapterWord);
      entries = SaveDB(TopLink(handle));
      type = info->createType;
      current = info->capacity;
      char *typeWord = DiskLib_CreateTypeToString(type);
      Log("DISKLIB-LIB   : Growing disk '%s' : createType = %s\n", fileName, typeWord);
      free(typeWord);
      Log("DISKLIB-LIB   : Growing disk '%s' : capacity = %Ld sectors - %s\n", fileName,
          (long long)current, SizeText(current).c_str());
      Log("DISKLIB-LIB   : Growing disk '%s' : new capacity = %Ld sectors - %s\n", fileName,
          (long long)newCapacity, SizeText(newCapacity).c_str());
      // Tests the capacity as requested, before rounding, so a request equal to the current size
      // is refused even if rounding would raise it.
      if (newCapacity <= current) {
         Log("DISKLIB-LIB   : capacity needs to be bigger than : %Ld (%Ld)\n.",
             (long long)current, (long long)newCapacity);
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
   }
   const DiskCreateTypeInfo *typeInfo = DiskLib_CreateTypeInfo(type);
   if (DISKLIB_SUCCEEDED(err) && typeInfo != NULL && typeInfo->grainedSparse) {
      const DiskLinkInfo *top = chainInfo->links[0];
      uint64_t grain = top->numExtents > 0 ? top->extents[0]->kindValue : 0;
      if (grain != 0) {
         // Rounds up to whole grains: with a grain of 128, a request for 1000 sectors becomes 1127
         // / 128 * 128 = 1024. Rounding never lowers the value, so it stays above the current
         // capacity.
         newCapacity = (newCapacity + grain - 1) / grain * grain;
      }
   }
   // Also keeps types not marked growable away from GrowPieces, whose switch treats an unexpected
   // type as unreachable.
   if (DISKLIB_SUCCEEDED(err) && (typeInfo == NULL || !typeInfo->growable)) {
      char *typeWord = DiskLib_CreateTypeToString(type);
      Log("DISKLIB-LIB   : Grow operation not implemented for createType = %s\n", typeWord);
      free(typeWord);
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   bool grown = false;
   bool closed = false;
   if (DISKLIB_SUCCEEDED(err) && type == DISK_CREATETYPE_MONOLITHIC_SPARSE) {
      /* One file holds it all: it grows by a larger copy that replaces it. */
      const DiskLinkInfo *top = chainInfo->links[0];
      uint32_t grain = top->numExtents > 0 ? (uint32_t)top->extents[0]->kindValue : 0;
      uint64_t fileBytes = info->fileBytes;
      // Freed through the handle's chain while the handle is still valid; the grain size was
      // copied out above for this reason. The NULL keeps the shared cleanup from freeing it again.
      DiskChain_Ops(handle->chain)->freeInfo(chainInfo);
      chainInfo = NULL;
      err = DiskLib_CopyAndReplace(handle, adapter, newCapacity, fileBytes, fileName, grain,
                                   keyRing, progress, progressData);
      // Set on failure as well: after DiskLib_CopyAndReplace the handle is not used or closed here
      // again.
      closed = true;
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Unable to grow disk '%s' : %s (%d).\n", fileName,
             DiskLib_Err2String(err), (int)err);
      }
      grown = DISKLIB_SUCCEEDED(err);
   } else if (DISKLIB_SUCCEEDED(err)) {
      std::vector<DiskLibExtentCreateParam> pieces;
      std::vector<std::string> names;
      err = GrowPieces(type, fileName, chainInfo->links[0], newCapacity, &pieces, &names);
      // A parameter block made just for the space check, which is given the pieces as custom
      // extents. It borrows the vector's storage.
      DiskLibCreateParam space = {};
      space.custom.numExtents = (uint32_t)pieces.size();
      space.custom.extents = pieces.data();
      if (DISKLIB_SUCCEEDED(err)) {
         // Done before the chain's grow, so a lack of space stops the operation before the chain
         // is changed.
         err = DiskLib_CheckCreateSpace(&space);
      }
      if (DISKLIB_SUCCEEDED(err)) {
         // The flag after the adapter is true when the piece describes the existing flat file at
         // its new length, and false when the pieces are additional extents.
         err = DiskChain_Ops(handle->chain)
                  ->grow(handle->chain, pieces.data(), (uint32_t)pieces.size(), adapter,
                         type == DISK_CREATETYPE_MONOLITHIC_FLAT, progress, progressData);
      }
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Unable to grow disk '%s' : %s (%d).\n", fileName,
             DiskLib_Err2String(err), (int)err);
      }
      grown = DISKLIB_SUCCEEDED(err);
   }
   // Needs the chain, so it has to come before the close below.
   if (chainInfo != NULL) {
      DiskChain_Ops(handle->chain)->freeInfo(chainInfo);
   }
   DiskLibError closeErr = closed ? (DiskLibError)DISKLIBERR_SUCCESS : DiskLib_Close(handle);
   if (DISKLIB_SUCCEEDED(err)) {
      err = closeErr;
   }
   // Restamp opens the same file again, so it waits until the first handle is closed. It uses the
   // capacity after rounding.
   if (grown && DISKLIB_SUCCEEDED(err)) {
      err = Restamp(fileName, keyRing, info, entries, adapter, newCapacity);
   }
   // Released this late because Restamp still writes from it.
   DiskLib_FreeInfo(info);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to grow disk '%s' : %s (%d).\n", fileName,
          DiskLib_Err2String(err), (int)err);
   }
   return err;
}
