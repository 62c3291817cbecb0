/*
 * diskLibChild.cpp --
 *
 *    Child (redo) disks: a new link created on top of an open disk and
 *    stamped as its child, and an opened child stacked onto its opened
 *    parent so that one handle stands for both.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "diskLibApiInt.h"
#include "diskLibDataCache.h"
#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "diskLibNetwork.h"
#include "file.h"
#include "keySafe.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

DiskLibError
Inval(const char *message)
{
   Log("%s", message);
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

// Takes ownership of a heap string: the text is copied and the original freed, so the pointer must
// not be used afterwards. NULL gives an empty string.
std::string
Owned(char *text)
{
   std::string s = text != NULL ? text : "";
   free(text);
   return s;
}

std::string
DirectoryOf(const char *path)
{
   char *full = File_FullPath(path);
   char *dir = NULL;
   File_GetPathName(full != NULL ? full : path, &dir, NULL);
   free(full);
   return Owned(dir);
}

/*
 * The cipher and key list of an encrypted child: the parent's cipher
 * unless one is named, and every key of the parent's chain, so that the
 * child's key safe opens the whole chain.
 */
DiskLibError
SetupChildEncryption(DiskLibHandle parent, const DiskLibChainInfo *chainInfo,
                     DiskLibEncryptionInfo *enc)
{
   if (enc->cipher == NULL) {
      enc->cipher = DiskLib_GetDataCipher(parent);
   }
   DiskLibError err = DiskLibPrepareEncryption(enc);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   /* Base first, so that the newest key ends first in the list. */
   for (uint32_t i = chainInfo->numLinks; i-- > 0;) {
      // The index runs down to 0, as in 2, 1, 0 for three links, where link 0 is the newest. An
      // empty chain adds nothing, and links without a data key are passed over.
      const DiskLinkInfo *link = chainInfo->links[i];
      if (link->dataKey != NULL) {
         DiskLibDataKeyList_Add(enc->keyList, link->keyID, link->dataKey);
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Removes a child whose stamping failed. */
DiskLibError
CreateChildUnlink(const DiskLibCreateParam *params, DiskLibError cause)
{
   KeySafeUserRing *ring = params->encryption != NULL ? params->encryption->userRing : NULL;
   if (DISKLIB_ERROR_KIND(cause) != DISKLIBERR_TOOMANYOPENFILES) {
      return DiskLib_Unlink(params->fileName, ring);
   }
   /* The disk cannot be opened again: its files go by their names. */
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Only the pieces of a split sparse child have names that are worked out here; for the other
   // types just the named file is removed. The piece count is rounded up: with a capacity of 10
   // and a piece size of 4, (10 + 3) / 4 gives 3 pieces, numbered 0 to 2.
   if (params->createType == DISK_CREATETYPE_SPLIT_SPARSE) {
      const uint64_t pieceSize = DiskLib_Options()->twoGBSparseExtentSize;
      const uint64_t pieces = (params->capacity + pieceSize - 1) / pieceSize;
      for (uint64_t i = 0; i < pieces; i++) {
         std::string piece = Owned(DiskLib_ExtentName(params->fileName, "s", (int32_t)i));
         // A piece that is missing or cannot be removed does not stop the loop, so the remaining
         // ones are still tried. A later failure replaces an earlier one in the returned error.
         if (!File_Exists(piece.c_str())) {
            Log("DISKLIB-LIB   : Did not find file during clean-up '%s'.\n", piece.c_str());
            err = DiskLib_MakeError(DISKLIBERR_FILENOTFOUND, 0);
         } else if (File_Unlink(piece.c_str()) != 0) {
            err = DiskLib_ErrnoToError(errno);
            Log("DISKLIB-LIB   : Could not unlink '%s': %s.\n", piece.c_str(),
                DiskLib_Err2String(err));
         }
      }
   } else {
      Log("DISKLIB-LIB   : Too many files error occured on non-2GB sparse file. Unlinking only "
          "%s.\n",
          params->fileName);
   }
   if (File_Unlink(params->fileName) != 0) {
      err = DiskLib_ErrnoToError(errno);
      Log("DISKLIB-LIB   : CreateChildUnlink failed: %s.\n", DiskLib_Err2String(err));
   }
   return err;
}

/* Makes the new link its parent's child: the parent's identity and name. */
DiskLibError
PostCreateChild(const DiskLibCreateParam *params, const DiskLinkInfo *parentTop)
{
   KeySafeUserRing *ring = params->encryption != NULL && params->encryption->encrypt
                              ? params->encryption->userRing
                              : NULL;
   DiskLibHandle child = NULL;
   DiskLibError err = DiskLib_Open(params->fileName, DISKLIB_OPEN_INFO_ONLY, ring, &child);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibInfo *info = NULL;
   err = DiskLib_GetInfo(child, &info);
   if (DISKLIB_SUCCEEDED(err)) {
      // A freshly created link must not name a parent yet: the stamping below overwrites this
      // pointer without freeing it.
      VERIFY(info->parentFileName == NULL);
      std::string parentName = parentTop->fileName;
      std::string parentDir = DirectoryOf(parentTop->fileName);
      // A parent in the same directory is recorded by its bare name, one elsewhere by its full
      // path. For the parent /d/a/base, a child in /d/a stores base and a child in /d/b stores
      // /d/a/base. If no full path can be had, the name stays as the parent's link gives it.
      if (strcasecmp(parentDir.c_str(), DirectoryOf(params->fileName).c_str()) == 0) {
         char *base = NULL;
         File_GetPathName(parentTop->fileName, NULL, &base);
         parentName = Owned(base);
      } else {
         char *full = File_FullPath(parentTop->fileName);
         if (full != NULL) {
            parentName = Owned(full);
         }
      }
      // Both identifiers take the parent's value: the new child holds no data of its own, so it
      // still shows the parent's content, and parentCID ties it to that content.
      info->CID = parentTop->CID;
      info->parentCID = parentTop->CID;
      info->parentFileName = UTIL_STRDUP(parentName.c_str());
      info->createType = params->createType;
      err = DiskLib_SetInfo(child, info);
   }
   // Once the child is open, success and failure both pass through here, so the handle is closed
   // either way. An error from the close is returned only if nothing failed earlier.
   DiskLib_FreeInfo(info);
   DiskLibError closeErr = DiskLib_Close(child);
   return DISKLIB_SUCCEEDED(err) ? closeErr : err;
}

}  // namespace

// Once the chain info is obtained there is no early return: the later steps run only while err is
// still success, and the key list, the info and the chain info are released at the end. The
// caller's params are modified along the way.
DiskLibError
DiskLib_CreateChild(DiskLibHandle parent, DiskLibCreateParam *params)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (params == NULL || !DiskLib_IsValidHandle(parent)) {
      return Inval("DISKLIB-LIB   : Invalid disk handle\n");
   }
   const DiskCreateTypeInfo *typeInfo = DiskLib_CreateTypeInfo(params->createType);
   if (typeInfo == NULL || !typeInfo->childType) {
      Log("DISKLIB-LIB   : Child type makes no sense (%d)\n", (int)params->createType);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskChain *chain = parent->chain;
   DiskLibChainInfo *chainInfo = NULL;
   DiskLibError err = DiskChain_Ops(chain)->getInfo(chain, &chainInfo);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibEncryptionInfo *enc = params->encryption;
   const bool encrypted = enc != NULL && enc->encrypt;
   if (encrypted) {
      err = SetupChildEncryption(parent, chainInfo, enc);
   }

   DiskLibInfo *info = NULL;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(parent, &info);
   }
   if (DISKLIB_SUCCEEDED(err) && typeInfo->legacy) {
      const DiskCreateTypeInfo *parentType = DiskLib_CreateTypeInfo(info->createType);
      if (parentType == NULL || !parentType->legacy) {
         Log("DISKLIB-LIB   : Invalid child type (%d)\n", (int)info->createType);
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The child takes the parent's capacity, whatever the caller had set. The adapter type is
      // overwritten too: it becomes IDE unless a legacy child finds a known adapter name in the
      // parent's database.
      params->capacity = info->capacity;
      params->adapterType = DISK_ADAPTER_IDE;
      if (typeInfo->legacy) {
         char *word = NULL;
         err = DiskChain_Ops(chain)->dbGet(chain, "adapterType", &word, false);
         if (DISKLIB_SUCCEEDED(err) && word != NULL) {
            uint32_t adapter = DiskLib_AdapterTypeFromString(word);
            params->adapterType = adapter != DISK_ADAPTER_INVALID ? adapter : (uint32_t)DISK_ADAPTER_IDE;
         }
         free(word);
      }
      if ((params->createType == DISK_CREATETYPE_MONOLITHIC_SPARSE ||
           params->createType == DISK_CREATETYPE_SPLIT_SPARSE) &&
          params->grainSize == 0) {
         params->grainSize = 128;
      }
   }
   bool created = false;
   if (DISKLIB_SUCCEEDED(err)) {
      err = params->fileName == NULL ? DiskLib_MakeError(DISKLIBERR_INVAL, 0)
                                     : DiskLibCreateChildFiles(params);
      created = DISKLIB_SUCCEEDED(err);
      if (!created) {
         Log("DISKLIB-LIB   : Failed to create link.\n");
      }
   }
   // The key list is dropped whether or not the files were created. Clearing the pointer keeps the
   // caller's params from holding a freed list; the stamping below opens the child with the user
   // ring instead.
   if (encrypted && enc->keyList != NULL) {
      DiskLibDataKeyList_Destroy(enc->keyList);
      enc->keyList = NULL;
   }
   if (created) {
      // The parent's newest link, links[0], becomes the direct parent. Its name and CID are read
      // from the chain info, which therefore has to outlive this call. If stamping fails, the
      // caller gets that error, while a cleanup error is only logged.
      err = PostCreateChild(params, chainInfo->links[0]);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Encountered error in DiskLibPostCreateChild: %s.\n",
             DiskLib_Err2String(err));
         DiskLibError cleanErr = CreateChildUnlink(params, err);
         if (DISKLIB_FAILED(cleanErr)) {
            Log("DISKLIB-LIB   : We could not clean-up the failed ChildCreate: %s.\n",
                DiskLib_Err2String(cleanErr));
         }
         Log("DISKLIB-LIB   : Failed to create link.\n");
      }
   }
   DiskLib_FreeInfo(info);
   DiskChain_Ops(chain)->freeInfo(chainInfo);
   return err;
}

// On success the parent handle is used up and only the child may be used afterwards. If the chains
// cannot be joined, both handles are put back into service.
DiskLibError
DiskLib_Attach(DiskLibHandle parent, DiskLibHandle child)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (parent == child || !DiskLib_IsValidHandle(parent) || !DiskLib_IsValidHandle(child)) {
      Log("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent,
          "One of the handles passed in is invalid");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   const char *hookFailure = NULL;
   DiskLibError hookErr = DiskLib_SanCloseHierarchy(child);
   if (DISKLIB_FAILED(hookErr)) {
      hookFailure = "failed to close child disk hierarchy";
   } else {
      hookErr = DiskLib_SanCloseHierarchy(parent);
      hookFailure = DISKLIB_FAILED(hookErr) ? "failed to close parent disk hierarchy" : NULL;
   }
   if (hookFailure != NULL) {
      Log("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent,
          hookFailure);
      return hookErr;
   }
   /* Nothing may be in flight while the links change hands. */
   DiskChain_Ops(parent->chain)->drain(parent->chain);
   DiskChain_Ops(child->chain)->drain(child->chain);

   // The cache settings are copied out before the handle resources are freed, since both the
   // joined disk and the failure path below need them to set up caches again.
   DataCacheParams parentCache = {};
   DataCacheParams childCache = {};
   const bool parentHadCache = parent->dataCache != NULL;
   const bool childHadCache = child->dataCache != NULL;
   if (parentHadCache) {
      DataCache_GetParams(parent, &parentCache);
   }
   if (childHadCache) {
      DataCache_GetParams(child, &childCache);
   }
   DiskLib_FreeHandleResources(parent);
   DiskLib_FreeHandleResources(child);
   // The parent leaves the handle list before the attach, because a successful attach destroys it;
   // a failed one adds it back.
   DiskLib_RemoveHandle(parent);

   DiskLibError err = DiskChain_Ops(child->chain)->attach(parent->chain, child->chain);
   if (DISKLIB_SUCCEEDED(err)) {
      /* The parent's handle went with its chain. */
      DiskLib_InitRequestPool(child);
      // The joined disk gets a cache if either side had one. The child's settings win, and the
      // parent's are used only when the child had no cache.
      if (childHadCache || parentHadCache) {
         DataCacheParams params = childHadCache ? childCache : parentCache;
         (void)DataCache_Init(child, &params);
      }
      /* The links are joined whatever the hook says; the child stands for them all. */
      err = DiskLib_SanOpenHierarchy(child);
      // An error from here does not mean that the attach was undone: the parent handle is already
      // gone and the child has to be closed as the whole disk.
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent,
             "Failed to reopen child disk hierarchy");
      }
      return err;
   }
   Log("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", (void *)child, (void *)parent,
       "Chain->attach failed");
   DiskLib_AddHandle(parent);
   DiskLib_InitRequestPool(parent);
   DiskLib_InitRequestPool(child);
   if (parentHadCache) {
      (void)DataCache_Init(parent, &parentCache);
   }
   if (childHadCache) {
      (void)DataCache_Init(child, &childCache);
   }
   return err;
}
