/*
 * diskLibLevels.h --
 *
 *    The three levels an open disk is made of: a chain (the whole disk as
 *    the caller sees it), its links (a base disk and the child disks
 *    stacked on it, one descriptor each) and each link's extents (the
 *    files and devices that hold the data).  Every level object begins
 *    with the same header and is driven through the operations table of
 *    its level; a table's first word is the level's name ("chain", "link",
 *    or the extent kind's name) and its slots keep the order given here.
 *
 *    Every call through a table first checks the object: its kind must be
 *    the level's and its table one that was registered for that level
 *    (DiskLevel_RegisterOps, done by each level's code at DiskLib_Init).
 *    A failed check is a programming error and stops the program.
 *
 *    Results are DiskLibError unless said otherwise; DISKLIBERR_ASYNC
 *    means the outcome reaches the completion or done callback given.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "diskLib.h"

typedef enum DiskLevelKind {
   DISKLEVEL_CHAIN = 0,
   DISKLEVEL_LINK = 1,
   DISKLEVEL_EXTENT = 2,
} DiskLevelKind;

/* The header every chain, link and extent object begins with. */
typedef struct DiskLevelHeader {
   uint32_t kind;     /* DiskLevelKind */
   size_t size;       /* bytes of the whole object: header, private part, client area */
   const void *ops;   /* the level's operations table */
   void *priv;        /* the private part (a chain: its client area) */
} DiskLevelHeader;

typedef struct DiskLink DiskLink;
typedef struct DiskExtent DiskExtent;
typedef struct DiskLibCompletion DiskLibCompletion;
typedef struct DiskCopyHook DiskCopyHook;
typedef struct DiskLibChainInfo DiskLibChainInfo;
typedef struct DiskLinkInfo DiskLinkInfo;
typedef struct DiskExtentInfo DiskExtentInfo;
typedef struct DiskLibCheckList DiskLibCheckList;
typedef struct DiskLibCheckResult DiskLibCheckResult;
typedef struct DiskLibCheckData DiskLibCheckData;
typedef struct DiskLibCreateParam DiskLibCreateParam;
typedef struct DiskLibExtentCreateParam DiskLibExtentCreateParam;
typedef struct DiskLibSpaceNeeded DiskLibSpaceNeeded;
typedef struct LegacyDiskValues LegacyDiskValues;
typedef struct DiskLibDataKey DiskLibDataKey;
typedef struct DiskLibDataKeyList DiskLibDataKeyList;
typedef struct KeySafeUserRing KeySafeUserRing;
typedef struct BitVector BitVector;

/* What a chain's `parentIO` is asked to do with a range. */
typedef enum DiskParentIOMode {
   DISKPARENTIO_HELD = 0,       /* the extent holds the data */
   DISKPARENTIO_NOT_HELD = 1,   /* read it from the parent, or zeros */
   DISKPARENTIO_ZERO = 2,       /* the range is known to be zero */
} DiskParentIOMode;

/* The chain level's table, named "chain". */
typedef struct DiskChainOps {
   const char *name;
   DiskLibError (*open)(const char *fileName, uint32_t openFlags, size_t clientAreaSize,
                        KeySafeUserRing *keyRing, DiskChain **chain);
   DiskLibError (*close)(DiskChain *chain);
   DiskLibError (*asyncIO)(DiskChain *chain, IOVector *iov, DiskLibCompletion *completion);
   DiskLibError (*parentIO)(DiskChain *chain, DiskLink *link, DiskExtent *extent,
                            IOVector *iov, DiskLibCompletion *completion, int mode,
                            DiskCopyHook *hook);
   DiskLibError (*checkCreateParams)(const DiskLibCreateParam *params);
   DiskLibError (*createSpaceNeeded)(const DiskLibCreateParam *params,
                                     DiskLibSpaceNeeded **spaceList, bool *sizeSupported);
   DiskLibError (*create)(const DiskLibCreateParam *params, DiskLibProgressFunc progress,
                          void *progressData);
   DiskLibError (*grow)(DiskChain *chain, const DiskLibExtentCreateParam *extentParams,
                        uint32_t numExtentParams, uint32_t adapterType, bool isFlat,
                        DiskLibProgressFunc progress, void *progressData);
   DiskLibError (*attach)(DiskChain *parentChain, DiskChain *childChain);
   DiskLibError (*combine)(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                           size_t clientAreaSize, DiskLibProgressFunc progress,
                           void *progressData, DiskLibDoneFunc done, void *doneData);
   DiskLibError (*clone)(DiskChain *chain, DiskChain *destination, DiskLibProgressFunc progress,
                         void *progressData, DiskLibDoneFunc done, void *doneData);
   DiskLibError (*getInfo)(DiskChain *chain, DiskLibChainInfo **info);
   DiskLibError (*setInfo)(DiskChain *chain, const DiskLibChainInfo *info);
   void (*freeInfo)(DiskLibChainInfo *info);
   DiskLibError (*dbGet)(DiskChain *chain, const char *key, char **value, bool completeOnly);
   DiskLibError (*dbSet)(DiskChain *chain, const char *key, const char *value);
   DiskLibError (*getFragmentation)(DiskChain *chain, uint32_t *percent);
   DiskLibError (*defragment)(DiskChain *chain, DiskLibProgressFunc progress,
                              void *progressData, DiskLibDoneFunc done, void *doneData);
   DiskLibError (*shrink)(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                          DiskLibDoneFunc done, void *doneData, int mode);
   DiskLibError (*rekey)(DiskChain *chain, DiskLibDataKeyList *dataKeys,
                         KeySafeUserRing *keyRing);
   DiskLibError (*reencryptDescriptor)(DiskChain *chain, KeySafeUserRing *keyRing);
   /* Every key of every link, ending with NULL; the caller frees it. */
   char **(*dbGetKeys)(DiskChain *chain);
   /* `result` (zeroed by the caller) gathers what every extent's check finds. */
   DiskLibError (*check)(DiskChain *chain, uint32_t checkFlags, DiskLibCheckResult *result,
                         DiskLibCheckList **checkList);
   DiskLibError (*repair)(DiskChain *chain, DiskLibCheckList *checkList);
   void (*freeCheckResult)(DiskLibCheckList *checkList);
   void (*drain)(DiskChain *chain);
   DiskLibError (*setMode)(DiskChain *chain, uint32_t mode);
   void (*idleFlush)(DiskChain *chain);
   DiskLibError (*getAllocationBitmap)(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                                       uint64_t grainSectors, BitVector *bitmap,
                                       uint64_t *overheadSectors);
} DiskChainOps;

/* The link level's table, named "link". */
typedef struct DiskLinkOps {
   const char *name;
   DiskLibError (*open)(const char *fileName, uint32_t openFlags, size_t clientAreaSize,
                        KeySafeUserRing *keyRing, DiskLibDataKeyList *dataKeys,
                        DiskLink **link);
   DiskLibError (*close)(DiskLink *link);
   DiskLibError (*parentIO)(DiskLink *link, DiskChain *chain, DiskExtent *extent,
                            IOVector *iov, DiskLibCompletion *completion, int mode,
                            DiskCopyHook *hook);
   DiskLibError (*asyncIO)(DiskLink *link, DiskChain *chain, IOVector *iov,
                           DiskLibCompletion *completion, DiskCopyHook *hook, bool updateCID);
   DiskLibError (*directIO)(DiskLink *link, DiskChain *chain, DiskExtent *extent,
                            IOVector *iov, DiskLibCompletion *completion);
   DiskLibError (*checkCreateParams)(const DiskLibCreateParam *params);
   void (*createSpaceNeeded)(const DiskLibCreateParam *params, DiskLibSpaceNeeded **spaceList,
                             bool *sizeSupported);
   DiskLibError (*create)(const DiskLibCreateParam *params, DiskLibProgressFunc progress,
                          void *progressData);
   DiskLibError (*grow)(DiskLink *link, const DiskLibExtentCreateParam *extentParams,
                        uint32_t numExtentParams, uint32_t adapterType, bool replaceFlat,
                        DiskLibProgressFunc progress, void *progressData);
   void (*dump)(DiskLink *link);
   bool (*attach)(DiskLink *parentLink, DiskLink *childLink);
   DiskLibError (*getInfo)(DiskLink *link, DiskLinkInfo **info);
   DiskLibError (*setInfo)(DiskLink *link, const DiskLinkInfo *info);
   void (*freeInfo)(DiskLinkInfo *info);
   DiskLibError (*dbGet)(DiskLink *link, const char *key, char **value);
   DiskLibError (*dbSet)(DiskLink *link, const char *key, const char *value);
   DiskLibError (*getFragmentation)(DiskLink *link, uint64_t *fragmented, uint64_t *total);
   DiskLibError (*defragment)(DiskLink *link, DiskLibProgress *progress, DiskLibDoneFunc done,
                              void *doneData);
   DiskLibError (*shrink)(DiskLink *link, DiskLibProgressFunc progress, void *progressData,
                          DiskLibDoneFunc done, void *doneData, int mode);
   DiskLibError (*rekey)(DiskLink *link, DiskChain *chain, DiskLibDataKeyList *dataKeys,
                         KeySafeUserRing *keyRing);
   DiskLibError (*reencryptDescriptor)(DiskLink *link, KeySafeUserRing *keyRing);
   bool (*getSize)(int kind, DiskLink *link, uint64_t *bytes);
   char **(*dbGetKeys)(DiskLink *link);
   DiskLibError (*check)(DiskLink *link, uint32_t checkFlags, DiskLibCheckResult *result,
                         DiskLibCheckList **checkList);
   DiskLibError (*repair)(DiskLink *link, DiskLibCheckList *checkList);
   void (*freeCheckResult)(DiskLibCheckList *checkList);
   bool (*drain)(DiskLink *link);
   DiskLibError (*setMode)(DiskLink *link, uint32_t mode);
   void (*idleFlush)(DiskLink *link);
   DiskLibError (*getAllocationBitmap)(DiskLink *link, uint64_t grainSectors,
                                       BitVector *bitmap, uint64_t *overheadSectors);
} DiskLinkOps;

/*
 * The table of one extent kind ("sparse", "flat", "Zero", "sanfs", "nbd",
 * "vpcFlat", "vpcSparse", "blklst").  A kind leaves out what it does not
 * need; the shared defaults fill those slots.
 */
typedef struct DiskExtentOps {
   const char *name;
   DiskLibError (*open)(uint32_t openFlags, uint32_t access, const char *location,
                        const char *descriptorDirectory, size_t clientAreaSize,
                        uint64_t startSector, uint64_t numSectors, DiskLibDataKey *dataKey,
                        DiskExtent **extent);
   DiskLibError (*close)(DiskExtent *extent);
   DiskLibError (*asyncIO)(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                           IOVector *iov, DiskLibCompletion *completion, void *data);
   DiskLibError (*directIO)(DiskExtent *extent, DiskChain *chain, IOVector *iov,
                            DiskLibCompletion *completion);
   DiskLibError (*checkCreateParams)(const DiskLibExtentCreateParam *params);
   DiskLibError (*createSpaceNeeded)(const DiskLibExtentCreateParam *params,
                                     DiskLibSpaceNeeded **spaceList, bool *sizeSupported);
   DiskLibError (*create)(const DiskLibExtentCreateParam *params, DiskLibDataKey *dataKey,
                          uint64_t startSector, DiskLibProgress *progress);
   DiskLibError (*makeCreateLine)(const DiskLibExtentCreateParam *params,
                                  const char *descriptorDirectory, char **text);
   char *(*getLineArgs)(DiskExtent *extent);
   uint64_t (*getCreateSize)(const DiskLibExtentCreateParam *params);
   DiskLibError (*getInfo)(DiskExtent *extent, DiskExtentInfo **info);
   DiskLibError (*setInfo)(DiskExtent *extent, const DiskExtentInfo *info);
   DiskLibError (*getFragmentation)(DiskExtent *extent, uint64_t *fragmented, uint64_t *total);
   DiskLibError (*defragment)(DiskExtent *extent, DiskLibCompletion *completion,
                              DiskLibProgress *progress);
   DiskLibError (*shrink)(DiskExtent *extent, DiskLibCompletion *completion,
                          DiskLibProgress *progress, bool isChild, int mode);
   /* kind 0: `object` is an extent; kind 1: create parameters. */
   bool (*getSize)(int kind, const void *object, uint64_t *sectors);
   DiskLibError (*check)(DiskExtent *extent, DiskLibCheckResult *result,
                         DiskLibCheckData **checkData);
   DiskLibError (*repair)(DiskExtent *extent, DiskLibCheckData *checkData);
   void (*freeCheckResult)(DiskLibCheckData *checkData);
   DiskLibError (*getDDB)(DiskExtent *extent, LegacyDiskValues **values);
   DiskLibError (*setDDB)(DiskExtent *extent, const LegacyDiskValues *values);
   bool (*drain)(DiskExtent *extent);
   DiskLibError (*setMode)(DiskExtent *extent, uint32_t mode);
   void (*idleFlush)(DiskExtent *extent);
   DiskLibError (*getAllocationBitmap)(DiskExtent *extent, uint64_t grainSectors,
                                       BitVector *bitmap, uint64_t *overheadSectors);
} DiskExtentOps;

/* Makes `ops` a valid table for objects of `kind` (idempotent). */
void DiskLevel_RegisterOps(DiskLevelKind kind, const void *ops);
/* Forgets every registered table (the last DiskLib_Exit). */
void DiskLevel_ResetOps(void);
/* Whether `object` has `kind` and one of that level's tables. */
bool DiskLevel_IsValid(const void *object, DiskLevelKind kind);
/* The same, as a check that stops the program when it fails. */
void DiskLevel_Check(const void *object, DiskLevelKind kind);

static inline const DiskChainOps *
DiskChain_Ops(const DiskChain *chain)
{
   DiskLevel_Check(chain, DISKLEVEL_CHAIN);
   return (const DiskChainOps *)((const DiskLevelHeader *)(const void *)chain)->ops;
}

static inline const DiskLinkOps *
DiskLink_Ops(const DiskLink *link)
{
   DiskLevel_Check(link, DISKLEVEL_LINK);
   return (const DiskLinkOps *)((const DiskLevelHeader *)(const void *)link)->ops;
}

static inline const DiskExtentOps *
DiskExtent_Ops(const DiskExtent *extent)
{
   DiskLevel_Check(extent, DISKLEVEL_EXTENT);
   return (const DiskExtentOps *)((const DiskLevelHeader *)(const void *)extent)->ops;
}
