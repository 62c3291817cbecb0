/*
 * diskLibInfo.cpp --
 *
 *    The description of an open disk and its changes, the disk database
 *    through an open disk, and re-parenting by name.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "diskGeo.h"
#include "diskLibApiInt.h"
#include "diskLibDevice.h"
#include "diskLibEncrypt.h"
#include "diskLibExtent.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

// Reads and changes the description of an open disk, and gives access to its disk database. The
// chain behind the handle supplies a temporary chain info, in which links[0] is the top link and
// the last entry is the base. DiskLib_GetInfo condenses it into a DiskLibInfo that the caller
// releases with DiskLib_FreeInfo, and DiskLib_SetInfo writes selected fields back the same way.
// DiskLib_Reparent strings these together as open, get, change the parent name, set and close. The
// database calls go straight to the chain's operations, and the geometry calls store their values
// as text under three keys.
DiskLibError
DiskLibCheckHandle(DiskLibHandle handle)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DISKLIBERR_SUCCESS;
}

namespace {

// Mixes the two ends of the chain: capacity, CID, key and allocated size come from the top link,
// while create type and parent identity come from the base. In a chain of three links, CID is that
// of links[0] and parentCID that of links[2]. Expects a zeroed info, so that after a failure
// DiskLib_FreeInfo can release whatever was filled in so far.
DiskLibError
BuildInfo(DiskLibHandle handle, const DiskLibChainInfo *chainInfo, DiskLibInfo *info)
{
   const DiskLinkInfo *top = chainInfo->links[0];
   const DiskLinkInfo *base = chainInfo->links[chainInfo->numLinks - 1];
   info->capacity = top->capacity;
   info->createType = base->createType;
   // Strings are duplicated because the caller frees the chain info right after this function
   // returns.
   info->parentFileName =
      base->parentFileNameHint != NULL ? UTIL_STRDUP(base->parentFileNameHint) : NULL;
   info->CID = top->CID;
   info->parentCID = base->parentCID;
   info->keyID = top->keyID;
   info->numLinks = chainInfo->numLinks;
   info->fileBytes = top->allocatedBytes;
   info->unchanged = top->CID == top->parentCID;
   info->openFlags = handle->openFlags;
   // Only the pointer is stored; DiskLib_FreeInfo does not release it.
   info->cipher = top->dataKey != NULL ? DiskLibDataKey_GetCipher(top->dataKey) : NULL;
   info->linkValues =
      static_cast<uint32_t *>(Util_SafeCalloc(chainInfo->numLinks, sizeof(uint32_t)));
   info->numIOs = handle->numIOs;
   info->numMergedIOs = handle->numMergedIOs;
   info->numSplitIOs = handle->numSplitIOs;

   // Partitioned devices take their device name from the partition list, while whole devices take
   // it from the file name of the base's first extent. For other create types both partitions and
   // deviceName stay NULL.
   if (base->createType == DISK_CREATETYPE_PARTITIONED_DEVICE) {
      DiskLibError err = DeviceGetInfoPartitions(base, &info->partitions);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Failed to get partition list\n");
         return err;
      }
      if (info->partitions->devicePath != NULL) {
         info->deviceName = UTIL_STRDUP(info->partitions->devicePath);
      }
   } else if ((base->createType == DISK_CREATETYPE_FULL_DEVICE ||
               base->createType == DISK_CREATETYPE_LEGACY_SAFE_RAW) &&
              base->numExtents > 0 && base->extents[0]->fileName != NULL) {
      info->deviceName = UTIL_STRDUP(base->extents[0]->fileName);
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Opens the disk, runs fn on its chain info and closes it again. Both the handle and the info end
// with this call, so fn must not keep either. An error from getInfo or fn takes precedence over
// one from the close.
DiskLibError
DiskLibWithChainInfo(const char *fileName, uint32_t openFlags, KeySafeUserRing *keyRing,
                     DiskLibChainInfoFunc fn, void *data)
{
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(fileName, openFlags, keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibChainInfo *info = NULL;
   err = DiskChain_Ops(handle->chain)->getInfo(handle->chain, &info);
   if (DISKLIB_SUCCEEDED(err)) {
      err = fn(handle, info, data);
      DiskChain_Ops(handle->chain)->freeInfo(info);
   }
   DiskLibError closeErr = DiskLib_Close(handle);
   return DISKLIB_SUCCEEDED(err) ? closeErr : err;
}

// On any failure *infoOut is NULL if infoOut itself is not, so a caller can pass the result to
// DiskLib_FreeInfo without looking at the error.
DiskLibError
DiskLib_GetInfo(DiskLibHandle handle, DiskLibInfo **infoOut)
{
   DiskLibError err = DiskLibCheckHandle(handle);
   if (DISKLIB_SUCCEEDED(err) && infoOut == NULL) {
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   if (infoOut != NULL) {
      *infoOut = NULL;
   }
   DiskLibChainInfo *chainInfo = NULL;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskChain_Ops(handle->chain)->getInfo(handle->chain, &chainInfo);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      DiskLibInfo *info = static_cast<DiskLibInfo *>(Util_SafeCalloc(1, sizeof *info));
      err = BuildInfo(handle, chainInfo, info);
      // Freed before the result is examined, so that both outcomes release it.
      DiskChain_Ops(handle->chain)->freeInfo(chainInfo);
      if (DISKLIB_SUCCEEDED(err)) {
         *infoOut = info;
      } else {
         DiskLib_FreeInfo(info);
      }
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to get info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   }
   return err;
}

// Fetches a fresh chain info, overwrites a few fields and hands it back to the chain. Create type
// and parent identity go to the base, CID and keyID to the top; in a chain of one link both are
// the same link. Other fields of info are not written, and its capacity must equal the disk's
// current one.
DiskLibError
DiskLib_SetInfo(DiskLibHandle handle, const DiskLibInfo *info)
{
   DiskLibError err = DiskLibCheckHandle(handle);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to set info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }
   VERIFY(info != NULL);
   DiskChain *chain = handle->chain;
   DiskLibChainInfo *chainInfo = NULL;
   err = DiskChain_Ops(chain)->getInfo(chain, &chainInfo);
   if (DISKLIB_SUCCEEDED(err)) {
      DiskLinkInfo *top = chainInfo->links[0];
      DiskLinkInfo *base = chainInfo->links[chainInfo->numLinks - 1];
      VERIFY(info->capacity == top->capacity);
      base->createType = info->createType;
      base->parentCID = info->parentCID;
      // A NULL name leaves the stored hint as it is. Otherwise the old string is freed first, and
      // the copy then belongs to the chain info, so info keeps its own.
      if (info->parentFileName != NULL) {
         free(base->parentFileNameHint);
         base->parentFileNameHint = UTIL_STRDUP(info->parentFileName);
      }
      top->CID = info->CID;
      top->keyID = info->keyID;
      err = DiskChain_Ops(chain)->setInfo(chain, chainInfo);
      DiskChain_Ops(chain)->freeInfo(chainInfo);
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to set info : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   }
   return err;
}

// Accepts NULL, which lets callers such as DiskLib_Reparent clean up even when no info was
// obtained.
void
DiskLib_FreeInfo(DiskLibInfo *info)
{
   if (info == NULL) {
      return;
   }
   free(info->parentFileName);
   free(info->deviceName);
   DevicePartitionList_Free(info->partitions);
   free(info->linkValues);
   free(info->extra);
   free(info);
}

namespace {

/* One field of the disk's information; the handle must be open. */
template <typename T>
T
InfoField(DiskLibHandle handle, T DiskLibInfo::*field)
{
   // The value is copied out before the info is freed, so this suits numbers and pointers the info
   // does not own. A field such as parentFileName would come back dangling. The getters built on
   // this return no error, hence the VERIFY on the lookup.
   DiskLibInfo *info = NULL;
   VERIFY(DISKLIB_SUCCEEDED(DiskLib_GetInfo(handle, &info)));
   T value = info->*field;
   DiskLib_FreeInfo(info);
   return value;
}

}  // namespace

uint32_t
DiskLib_GetCID(DiskLibHandle handle)
{
   return InfoField(handle, &DiskLibInfo::CID);
}

uint32_t
DiskLib_GetKeyID(DiskLibHandle handle)
{
   return InfoField(handle, &DiskLibInfo::keyID);
}

const CryptoCipher *
DiskLib_GetDataCipher(DiskLibHandle handle)
{
   return InfoField(handle, &DiskLibInfo::cipher);
}

DiskLibError
DiskLib_GetBaseExtentType(DiskLibHandle handle, uint32_t *type)
{
   DiskLibError err = DiskLibCheckHandle(handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   ASSERT(type != NULL);
   DiskLibChainInfo *chainInfo = NULL;
   err = DiskChain_Ops(handle->chain)->getInfo(handle->chain, &chainInfo);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const DiskLinkInfo *base = chainInfo->links[chainInfo->numLinks - 1];
   // A base without extents would make the read of extents[0] below run past the array.
   VERIFY(base->numExtents >= 1);
   *type = base->extents[0]->type;
   DiskChain_Ops(handle->chain)->freeInfo(chainInfo);
   return DISKLIBERR_SUCCESS;
}

// Rewrites only the parent's name: the parentCID read from the disk is written back unchanged. The
// new parent is not opened here, so nothing is compared with it.
DiskLibError
DiskLib_Reparent(const char *fileName, const char *newParentFileName, KeySafeUserRing *keyRing)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (fileName == NULL || newParentFileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibHandle handle = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY, keyRing, &handle);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(handle, &info);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      free(info->parentFileName);
      info->parentFileName = UTIL_STRDUP(newParentFileName);
      err = DiskLib_SetInfo(handle, info);
   }
   DiskLib_FreeInfo(info);
   if (handle != NULL) {
      // The close runs even after a failure, but its error is returned only when all earlier steps
      // succeeded.
      DiskLibError closeErr = DiskLib_Close(handle);
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to reparent '%s' : %s (%d).\n", fileName,
          DiskLib_Err2String(err), (int)err);
   }
   return err;
}

// On success the string found is handed to the caller through *value. On failure *value is left
// untouched, so callers should set it to NULL beforehand if they free it regardless.
DiskLibError
DiskLib_DBGet(DiskLibHandle handle, const char *key, char **value)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle) || value == NULL) {
      Log("DISKLIB-LIB   : DB: invalid handle\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   if (key == NULL) {
      Log("DISKLIB-LIB   : DB: incorrect query id = '%s'.\n", "(null)");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   char *found = NULL;
   DiskLibError err = DiskChain_Ops(handle->chain)->dbGet(handle->chain, key, &found, true);
   if (DISKLIB_FAILED(err)) {
      free(found);
      return err;
   }
   *value = found;
   return DISKLIBERR_SUCCESS;
}

// A NULL value is refused like a NULL key, so this call cannot be used to remove an entry.
DiskLibError
DiskLib_DBSet(DiskLibHandle handle, const char *key, const char *value)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle) || key == NULL || value == NULL) {
      // NULL strings are replaced before logging because passing NULL for %s is undefined.
      Log("DISKLIB-LIB   : DB: incorrect set operation '%s' = '%s'.\n",
          key != NULL ? key : "(null)", value != NULL ? value : "(null)");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskChain_Ops(handle->chain)->dbSet(handle->chain, key, value);
}

// Has no error code to return: an invalid handle gives NULL.
char **
DiskLib_GetDBKeys(DiskLibHandle handle)
{
   if (!DiskLib_IsValidHandle(handle)) {
      return NULL;
   }
   return DiskChain_Ops(handle->chain)->dbGetKeys(handle->chain);
}

// Writes cylinders, heads and sectors in that order through the given setter and stops at the
// first failure. Nothing is rolled back: if heads fails, the new cylinders value is already set
// beside the old heads and sectors.
DiskLibError
DiskLibSetGeometryWith(DiskLibDBSetFunc set, void *target, const DiskGeometry *geometry,
                       bool isBios)
{
   ASSERT(geometry != NULL);
   const char *keys[3] = {"geometry.cylinders", "geometry.heads", "geometry.sectors"};
   const char *biosKeys[3] = {"geometry.biosCylinders", "geometry.biosHeads",
                              "geometry.biosSectors"};
   const uint32_t values[3] = {geometry->cylinders, geometry->heads, geometry->sectors};
   for (int i = 0; i < 3; i++) {
      // Wide enough for any 32-bit int: the longest text, -2147483648, takes 12 bytes with its
      // terminator.
      char text[16];
      snprintf(text, sizeof text, "%d", (int)values[i]);
      DiskLibError err = set(target, isBios ? biosKeys[i] : keys[i], text);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_SetGeometry(DiskLibHandle handle, const DiskGeometry *geometry, bool isBios)
{
   // The lambda captures nothing; the handle travels as the target pointer and is cast back here.
   // DiskLib_DBSet checks it on each key, so an invalid handle already fails at the first one.
   auto set = [](void *target, const char *key, const char *value) {
      return DiskLib_DBSet(static_cast<DiskLibHandle>(target), key, value);
   };
   return DiskLibSetGeometryWith(set, handle, geometry, isBios);
}
