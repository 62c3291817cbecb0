/*
 * diskLinkInt.h --
 *
 *    What the link and chain files share.
 */
#pragma once

#include "diskLibChain.h"
#include "dynbuf.h"

/*
 * A zero-filled level object of `typeSize` bytes (header included) with
 * the client area behind it; the area's first word points back.
 */
void *DiskLevelObject_Alloc(uint32_t kind, const void *ops, size_t typeSize,
                            size_t clientAreaSize);

/* The link's record of an extent, and the extent after it. */
static inline DiskExtentNode *
DiskLinkExtentNode(DiskExtent *extent)
{
   return static_cast<DiskExtentNode *>(DiskExtent_ClientArea(extent));
}

/* The node of a link of a chain. */
static inline DiskChainNode *
DiskChainLinkNode(DiskLink *link)
{
   return static_cast<DiskChainNode *>(DiskLink_ClientArea(link));
}

/* Checks the object and gives the link. */
DiskLink *DiskLinkCheck(DiskLink *link);

/* The link's I/O slots. */
DiskLibError DiskLinkAsyncIO(DiskLink *link, DiskChain *chain, IOVector *iov,
                             DiskLibCompletion *completion, DiskCopyHook *hook, bool updateCID);
DiskLibError DiskLinkParentIO(DiskLink *link, DiskChain *chain, DiskExtent *extent,
                              IOVector *iov, DiskLibCompletion *completion, int mode,
                              DiskCopyHook *hook);
DiskLibError DiskLinkDirectIO(DiskLink *link, DiskChain *chain, DiskExtent *extent,
                              IOVector *iov, DiskLibCompletion *completion);

/*
 * The chain's own handling of a range a link hands on: a read falls
 * through to the parent with `hook` kept, zeros fill what nobody holds.
 */
DiskLibError DiskChainOwnParentIO(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                                  IOVector *iov, DiskLibCompletion *completion, int mode,
                                  DiskCopyHook *hook);
/* Copies between chains through the buffer-less vector. */
DiskLibError DiskChainCombine(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                              size_t reserved, DiskLibProgressFunc progress, void *progressData,
                              DiskLibDoneFunc done, void *doneData);
DiskLibError DiskChainClone(DiskChain *chain, DiskChain *destination,
                            DiskLibProgressFunc progress, void *progressData,
                            DiskLibDoneFunc done, void *doneData);

/* Opening, information and the disk database. */
DiskLibError DiskLinkOpen(const char *fileName, uint32_t openFlags, size_t clientAreaSize,
                          KeySafeUserRing *keyRing, DiskLibDataKeyList *dataKeys,
                          DiskLink **link);
DiskLibError DiskLinkClose(DiskLink *link);
void DiskLinkDump(DiskLink *link);
bool DiskLinkAttach(DiskLink *parent, DiskLink *child);
DiskLibError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **info);
DiskLibError DiskLinkSetInfo(DiskLink *link, const DiskLinkInfo *info);
void DiskLinkFreeInfo(DiskLinkInfo *info);
DiskLibError DiskLinkDBGet(DiskLink *link, const char *key, char **value);
DiskLibError DiskLinkDBSet(DiskLink *link, const char *key, const char *value);
char **DiskLinkDBGetKeys(DiskLink *link);

/* Housekeeping over the extents. */
DiskLibError DiskLinkGetFragmentation(DiskLink *link, uint64_t *fragmented, uint64_t *total);
DiskLibError DiskLinkDefragment(DiskLink *link, DiskLibProgress *progress, DiskLibDoneFunc done,
                                void *doneData);
DiskLibError DiskLinkShrink(DiskLink *link, DiskLibProgressFunc progress, void *progressData,
                            DiskLibDoneFunc done, void *doneData, int mode);
DiskLibError DiskLinkRekey(DiskLink *link, DiskChain *chain, DiskLibDataKeyList *dataKeys,
                           KeySafeUserRing *keyRing);
DiskLibError DiskLinkReencryptDescriptor(DiskLink *link, KeySafeUserRing *keyRing);
bool DiskLinkGetSize(int kind, DiskLink *link, uint64_t *sectors);
DiskLibError DiskLinkCheckExtents(DiskLink *link, uint32_t checkFlags, DiskLibCheckResult *result,
                                  DiskLibCheckList **checkList);
DiskLibError DiskLinkRepair(DiskLink *link, DiskLibCheckList *checkList);
void DiskLinkFreeCheckResult(DiskLibCheckList *checkList);
bool DiskLinkDrain(DiskLink *link);
DiskLibError DiskLinkSetMode(DiskLink *link, uint32_t mode);
void DiskLinkIdleFlush(DiskLink *link);
DiskLibError DiskLinkGetAllocationBitmap(DiskLink *link, uint64_t grainSectors,
                                         BitVector *bitmap, uint64_t *overheadSectors);

/*
 * A link table: the ordinary link's operations with the disk-database
 * slots and the allocation bitmap given.  Both link tables are made from
 * it, so that they differ in nothing else.
 */
#define DISKLINK_OPS_TABLE(dbGet, dbSet, dbGetKeys, getAllocationBitmap)                     \
   {                                                                                        \
      "link", DiskLinkOpen, DiskLinkClose, DiskLinkParentIO, DiskLinkAsyncIO,              \
         DiskLinkDirectIO, DiskLinkCheckCreateParams, DiskLinkCreateSpaceNeeded,           \
         DiskLinkCreate, DiskLinkGrow, DiskLinkDump, DiskLinkAttach, DiskLinkGetInfo,      \
         DiskLinkSetInfo, DiskLinkFreeInfo, dbGet, dbSet, DiskLinkGetFragmentation,        \
         DiskLinkDefragment, DiskLinkShrink, DiskLinkRekey, DiskLinkReencryptDescriptor,   \
         DiskLinkGetSize, dbGetKeys, DiskLinkCheckExtents, DiskLinkRepair,                 \
         DiskLinkFreeCheckResult, DiskLinkDrain, DiskLinkSetMode, DiskLinkIdleFlush,       \
         getAllocationBitmap,                                                              \
   }

/* Creation and growth. */
DiskLibError DiskLinkCheckCreateParams(const DiskLibCreateParam *params);
void DiskLinkCreateSpaceNeeded(const DiskLibCreateParam *params, DiskLibSpaceNeeded **spaceList,
                               bool *sizeSupported);
DiskLibError DiskLinkCreate(const DiskLibCreateParam *params, DiskLibProgressFunc progress,
                            void *progressData);
DiskLibError DiskLinkGrow(DiskLink *link, const DiskLibExtentCreateParam *extentParams,
                          uint32_t numExtentParams, uint32_t adapterType, bool replaceFlat,
                          DiskLibProgressFunc progress, void *progressData);

/*
 * Appends the short first descriptor text of a link made of `extents`,
 * whose descriptor is `descriptorFile` (extent names beside it are written
 * as base names); `keySafeText` NULL for an unencrypted link.
 */
DiskLibError DiskLinkBuildCreateText(const DiskLibExtentCreateParam *extents,
                                     uint32_t numExtents, const char *descriptorFile,
                                     uint32_t keyID, const char *keySafeText, DynBuf *text);

/* A progress record for `total` sectors, or NULL without a callback. */
DiskLibProgress *DiskLinkProgressCreate(DiskLibProgressFunc callback, void *data,
                                        uint64_t total);

/* The chain's slots. */
DiskLibError DiskChainOpen(const char *fileName, uint32_t openFlags, size_t clientAreaSize,
                           KeySafeUserRing *keyRing, DiskChain **chain);
DiskLibError DiskChainClose(DiskChain *chain);
DiskLibError DiskChainAsyncIO(DiskChain *chain, IOVector *iov, DiskLibCompletion *completion);
DiskLibError DiskChainParentIO(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                               IOVector *iov, DiskLibCompletion *completion, int mode,
                               DiskCopyHook *hook);
DiskLibError DiskChainAttach(DiskChain *parentChain, DiskChain *childChain);
DiskLibError DiskChainGetInfo(DiskChain *chain, DiskLibChainInfo **info);
DiskLibError DiskChainSetInfo(DiskChain *chain, const DiskLibChainInfo *info);
void DiskChainFreeInfo(DiskLibChainInfo *info);
DiskLibError DiskChainDBGet(DiskChain *chain, const char *key, char **value, bool completeOnly);
DiskLibError DiskChainDBSet(DiskChain *chain, const char *key, const char *value);
char **DiskChainDBGetKeys(DiskChain *chain);
DiskLibError DiskChainGetFragmentation(DiskChain *chain, uint32_t *percent);
DiskLibError DiskChainDefragment(DiskChain *chain, DiskLibProgressFunc progress,
                                 void *progressData, DiskLibDoneFunc done, void *doneData);
DiskLibError DiskChainShrink(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                             DiskLibDoneFunc done, void *doneData, int mode);
DiskLibError DiskChainRekey(DiskChain *chain, DiskLibDataKeyList *dataKeys,
                            KeySafeUserRing *keyRing);
DiskLibError DiskChainReencryptDescriptor(DiskChain *chain, KeySafeUserRing *keyRing);
DiskLibError DiskChainCheck(DiskChain *chain, uint32_t checkFlags, DiskLibCheckResult *result,
                           DiskLibCheckList **checkList);
DiskLibError DiskChainRepair(DiskChain *chain, DiskLibCheckList *checkList);
void DiskChainFreeCheckResult(DiskLibCheckList *checkList);
void DiskChainDrain(DiskChain *chain);
DiskLibError DiskChainSetMode(DiskChain *chain, uint32_t mode);
void DiskChainIdleFlush(DiskChain *chain);
DiskLibError DiskChainGetAllocationBitmap(DiskChain *chain, uint32_t firstLink,
                                          uint32_t numLinks, uint64_t grainSectors,
                                          BitVector *bitmap, uint64_t *overheadSectors);
