/*
 * diskLinkOpen.cpp --
 *
 *    A link's life: opening its descriptor and extents, closing them, the
 *    check that a parent fits its child, the link's information and its
 *    disk database.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "diskLibNetwork.h"
#include "diskLinkInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

// Opens, closes and describes a single link. DiskLinkOpen has Descriptor_Open build the descriptor
// and the extents, wraps them in one allocated block with a client area, and lays the extents end
// to end, which fixes the capacity. The information calls read or rewrite that descriptor and its
// extents, and DiskLinkAttach uses them to decide whether a parent fits its child. Changes to the
// disk database go through the descriptor, which is written out at once. DiskLinkClose writes the
// descriptor of a writable link, then releases what the open gathered, so the link must not be
// used afterwards.
void *
DiskLevelObject_Alloc(uint32_t kind, const void *ops, size_t typeSize, size_t clientAreaSize)
{
   ASSERT(ops != NULL && typeSize >= sizeof(DiskLevelHeader));
   // The area's first word takes the back pointer, so even a request for 0 bytes needs room for
   // one pointer.
   if (clientAreaSize < sizeof(void *)) {
      clientAreaSize = sizeof(void *);
   }
   // Rounds the object's size up to the strictest alignment, so that the area behind it can hold
   // any ordinary type: with an alignment of 16, a size of 100 gives (100 + 15) & ~15 = 112.
   size_t head = (typeSize + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
   uint8_t *block = static_cast<uint8_t *>(Util_SafeCalloc(1, head + clientAreaSize));
   DiskLevelHeader *hdr = reinterpret_cast<DiskLevelHeader *>(block);
   hdr->kind = kind;
   hdr->size = head + clientAreaSize;
   hdr->ops = ops;
   hdr->priv = block + head;
   *static_cast<void **>(hdr->priv) = block;
   DiskLevel_RegisterOps(static_cast<DiskLevelKind>(kind), ops);
   return block;
}

DiskLink *
DiskLinkCheck(DiskLink *link)
{
   DiskLevel_Check(link, DISKLEVEL_LINK);
   return link;
}

DiskLibError
DiskLinkOpen(const char *fileName, uint32_t openFlags, size_t clientAreaSize,
             KeySafeUserRing *keyRing, DiskLibDataKeyList *dataKeys, DiskLink **linkOut)
{
   ASSERT(fileName != NULL && linkOut != NULL);
   *linkOut = NULL;

   struct stat st;
   // A stat that fails is not an error here; the open goes on and Descriptor_Open decides the
   // result.
   if (stat(fileName, &st) == 0 && S_ISCHR(st.st_mode)) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      Log("DISKLIB-LINK  : \"%s\" : failed to open (%s).  %s\n", fileName,
          DiskLib_Err2String(err), " Target fileName is a character device.");
      return err;
   }

   DiskDescriptor *descriptor = NULL;
   DiskExtent *firstExtent = NULL;
   DiskLibDataKey *dataKey = NULL;
   DiskLibError err = Descriptor_Open(fileName, &descriptor, openFlags, keyRing, dataKeys,
                                      &firstExtent, &dataKey);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LINK  : \"%s\" : failed to open (%s).  %s\n", fileName,
          DiskLib_Err2String(err), "");
      return err;
   }

   // The block-list table goes with a map taken from the first extent, so a block-list descriptor
   // without extents gets the ordinary table and no map.
   const bool blockList = descriptor->kind == DESCRIPTOR_BLKLST && firstExtent != NULL;
   const DiskLinkOps *ops = blockList ? &DiskLink_Ops_BlockList : &DiskLink_Ops_Link;
   DiskLink *link = static_cast<DiskLink *>(
      DiskLevelObject_Alloc(DISKLEVEL_LINK, ops, sizeof(DiskLink), clientAreaSize));
   link->blockList = blockList ? DiskLib_BlklstGetMap(firstExtent) : NULL;
   // From here on the link holds the descriptor, the data key and the extents, and DiskLinkClose
   // is what gives them up.
   link->descriptor = descriptor;
   link->openFlags = openFlags;
   link->dataKey = dataKey;
   link->firstExtent = firstExtent != NULL ? DiskLinkExtentNode(firstExtent) : NULL;
   // The capacity starts at 0 in the zero-filled object and serves as the running start: extents
   // of 100 and 50 sectors start at 0 and 100 and give a capacity of 150. DiskLinkAsyncIO walks
   // the list in this order and relies on there being no gaps.
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      node->startSector = link->capacity;
      link->capacity += node->numSectors;
   }

   if ((openFlags & DISKLIB_OPEN_INFO_ONLY) == 0) {
      const DiskCreateTypeInfo *type = DiskLib_CreateTypeInfo(descriptor->createType);
      // Both branches round up: 3 sectors are logged as 2 Kb, 2048 as 1024 Kb, and 2049 as 2 Mb.
      bool small = link->capacity <= 2048;
      Log("DISKLIB-LINK  : Opened '%s' (%#x): %s, %llu sectors / %llu %s.\n", fileName,
          openFlags, type != NULL && type->word != NULL ? type->word : "",
          (unsigned long long)link->capacity,
          (unsigned long long)(small ? (link->capacity + 1) / 2 : (link->capacity + 2047) / 2048),
          small ? "Kb" : "Mb");
   }
   *linkOut = link;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLinkClose(DiskLink *link)
{
   DiskLinkCheck(link);
   DiskLibError result = DISKLIBERR_SUCCESS;
   DiskExtent *first = link->firstExtent != NULL ? link->firstExtent->extent : NULL;
   if ((link->openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      // Must come before the extents are closed, because the first extent is handed to the write.
      result = Descriptor_Write(link->descriptor, first);
   }
   DiskExtentNode *node = link->firstExtent;
   while (node != NULL) {
      // The node lives in the client area of its extent, so the next pointer has to be read before
      // the close.
      DiskExtentNode *next = node->next;
      DiskExtent *extent = node->extent;
      DiskLibError err = DiskExtent_Ops(extent)->close(extent);
      // A failure does not stop the loop, so the remaining extents are still closed; the last
      // extent error replaces an earlier one, including that of the descriptor write.
      if (DISKLIB_FAILED(err)) {
         result = err;
      }
      node = next;
   }
   DiskLibDataKey_Release(link->dataKey);
   Descriptor_Close(link->descriptor);
   free(link);
   return result;
}

void
DiskLinkDump(DiskLink *link)
{
   DiskLinkCheck(link);
   Log("%s", link->descriptor->fileName);
}

// The parent's identifier is taken from DiskLinkGetInfo and not straight from its descriptor,
// because for some create types the two differ. Equal capacities, a recorded parent and a matching
// identifier are all required.
bool
DiskLinkAttach(DiskLink *parent, DiskLink *child)
{
   DiskLinkCheck(parent);
   DiskLinkCheck(child);
   if (parent->capacity != child->capacity) {
      Log("DISKLIB-LINK  : Attach: the capacity of each link is different (%llu != %llu).\n",
          (unsigned long long)parent->capacity, (unsigned long long)child->capacity);
      return false;
   }
   DiskLinkInfo *info = NULL;
   if (DISKLIB_FAILED(DiskLinkGetInfo(parent, &info))) {
      Log("DISKLIB-LINK  : Attach: failed to get parent CID\n");
      return false;
   }
   uint32_t parentCID = info->CID;
   DiskLinkFreeInfo(info);
   uint32_t childParentCID = child->descriptor->parentCID;
   if (childParentCID == DESCRIPTOR_NO_PARENT_CID) {
      Log("DISKLIB-LINK  : Attach: can't attach 2 root links.\n");
      return false;
   }
   if (childParentCID != parentCID) {
      Log("DISKLIB-LINK  : Attach: Content ID mismatch (%08x != %08x).\n", childParentCID,
          parent->descriptor->CID);
      return false;
   }
   return true;
}

DiskLibError
DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **infoOut)
{
   DiskLinkCheck(link);
   ASSERT(infoOut != NULL);
   *infoOut = NULL;
   const DiskDescriptor *desc = link->descriptor;
   DiskLinkInfo *info = static_cast<DiskLinkInfo *>(Util_SafeCalloc(1, sizeof *info));
   uint32_t count = 0;
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      count++;
   }
   info->extents = static_cast<DiskExtentInfo **>(Util_SafeCalloc(count, sizeof(void *)));
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      DiskExtentInfo *extentInfo = NULL;
      DiskLibError err = DiskExtent_Ops(node->extent)->getInfo(node->extent, &extentInfo);
      if (DISKLIB_FAILED(err)) {
         // numExtents counts just the entries already filled in, so this frees exactly what was
         // gathered so far.
         DiskLinkFreeInfo(info);
         return err;
      }
      // The link's own record of length and access replaces what the extent reported.
      extentInfo->numSectors = node->numSectors;
      extentInfo->access = node->access;
      info->extents[info->numExtents++] = extentInfo;
      info->allocatedBytes += extentInfo->size;
   }
   info->fileName = UTIL_STRDUP(desc->fileName);
   info->capacity = link->capacity;
   info->createType = desc->createType;
   if (desc->parentFileNameHint != NULL && desc->parentFileNameHint[0] != '\0') {
      info->parentFileNameHint = UTIL_STRDUP(desc->parentFileNameHint);
   }
   // Types without a content identifier report 0, the legacy SANFS type reports that of its first
   // extent, and the rest report the descriptor's.
   const DiskCreateTypeInfo *type = DiskLib_CreateTypeInfo(desc->createType);
   if (type != NULL && type->noContentId) {
      info->CID = 0;
   } else if (desc->createType == DISK_CREATETYPE_SANFS_LEGACY && info->numExtents > 0) {
      info->CID = info->extents[0]->CID;
   } else {
      info->CID = desc->CID;
   }
   info->parentCID = desc->parentCID;
   info->keyID = desc->keyID;
   // The information takes its own reference, which DiskLinkFreeInfo releases, so it can outlive
   // the link.
   info->dataKey = DiskLibDataKey_Ref(link->dataKey);
   info->hasDataKeySafe = desc->dataKeySafe != NULL;
   info->descriptorEncrypted = desc->kind == DESCRIPTOR_ENCRYPTED;
   info->firstExtentValue = info->numExtents > 0 ? info->extents[0]->extraValue : 0;
   *infoOut = info;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLinkSetInfo(DiskLink *link, const DiskLinkInfo *info)
{
   DiskLinkCheck(link);
   DiskDescriptor *desc = link->descriptor;
   // Capacity, extent count, file name and extent access cannot be changed this way; the caller
   // has to pass them back as DiskLinkGetInfo gave them.
   ASSERT(info != NULL && info->capacity == link->capacity &&
          info->numExtents == (uint32_t)desc->numExtents &&
          strcasecmp(info->fileName, desc->fileName) == 0);
   uint32_t i = 0;
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next, i++) {
      ASSERT(i < info->numExtents && info->extents[i]->access == node->access);
      DiskExtentInfo *extentInfo = info->extents[i];
      // The extents are given the link's identifier, whatever their own entries in the information
      // say.
      extentInfo->CID = info->CID;
      const DiskExtentOps *ops = DiskExtent_Ops(node->extent);
      DiskLibError extentErr = ops->setInfo(node->extent, extentInfo);
      if (DISKLIB_FAILED(extentErr)) {
         return extentErr;
      }
      // Asked for after setInfo, so that the descriptor's extent line reflects the new state. The
      // descriptor takes over the string and the old one is freed.
      char *args = ops->getLineArgs(node->extent);
      free(desc->extents[i].location);
      desc->extents[i].location = args;
   }
   DiskLibError err = Descriptor_SetParentFileNameHint(desc, info->parentFileNameHint);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   desc->createType = info->createType;
   desc->CID = info->CID;
   desc->parentCID = info->parentCID;
   desc->keyID = info->keyID;
   desc->dirty = true;
   return Descriptor_Write(desc, link->firstExtent != NULL ? link->firstExtent->extent : NULL);
}

void
DiskLinkFreeInfo(DiskLinkInfo *info)
{
   if (info == NULL) {
      return;
   }
   for (uint32_t i = 0; i < info->numExtents; i++) {
      DiskExtentInfo_Free(info->extents[i]);
   }
   free(info->extents);
   free(info->fileName);
   free(info->parentFileNameHint);
   DiskLibDataKey_Release(info->dataKey);
   free(info);
}

// The result is success whatever the lookup gives, so a caller has to test the value for NULL as
// well.
DiskLibError
DiskLinkDBGet(DiskLink *link, const char *key, char **value)
{
   DiskLinkCheck(link);
   ASSERT(key != NULL && value != NULL);
   *value = DDB_Get(link->descriptor->ddb, key);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLinkDBSet(DiskLink *link, const char *key, const char *value)
{
   DiskLinkCheck(link);
   // Refused before the in-memory database is touched, so a read-only link keeps matching its
   // file.
   if ((link->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   DiskLibError err = Descriptor_SetDDB(link->descriptor, key, value);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   return Descriptor_Write(link->descriptor,
                           link->firstExtent != NULL ? link->firstExtent->extent : NULL);
}

char **
DiskLinkDBGetKeys(DiskLink *link)
{
   DiskLinkCheck(link);
   return DDB_GetKeys(link->descriptor->ddb);
}
