/*
 * diskLibExtent.h --
 *
 *    The extent level of an open disk: the record a link keeps in each
 *    extent's client area, the information record extents answer, the
 *    tables of the extent kinds built here ("flat": sectors lying in a host
 *    file or block device from a fixed sector offset; "Zero": sectors
 *    without storage that read as zeros and drop writes), and the shared
 *    defaults that fill the slots a kind does not implement.
 *
 *    Every extent object is one zero-filled block: the level header
 *    (kind 2, the block's size, the kind's table, `priv` pointing at the
 *    client area), the kind's own fields, then the client area whose size
 *    the opener gives and whose first word points back at the extent.
 *
 *    A flat extent's location (the rest of its descriptor line after the
 *    type word) is a file name in double quotes and the decimal sector
 *    offset of the extent's data in that file; a relative name is relative
 *    to the descriptor's directory.  Sizes and offsets that are negative
 *    or whose byte position does not fit 64 bits are refused.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "diskLib.h"
#include "diskLibCompletion.h"
#include "diskLibCreate.h"
#include "diskLibLevels.h"

/* The link's record of one extent, carried in the extent's client area. */
typedef struct DiskExtentNode {
   DiskExtent *extent;
   uint32_t access;                /* DISK_EXTENT_ACCESS_* */
   struct DiskExtentNode *next;    /* descriptor order */
   uint64_t startSector;           /* within the link */
   uint64_t numSectors;            /* never 0 */
} DiskExtentNode;

/* What an extent's getInfo answers; freed with DiskExtentInfo_Free. */
struct DiskExtentInfo {
   char *fileName;
   uint64_t numSectors;
   uint64_t size;          /* bytes the extent takes on the host */
   uint32_t access;
   uint32_t type;          /* DISK_EXTENT_* */
   uint64_t kindValue;     /* sparse: the grain size */
   uint32_t extraValue;
   uint32_t CID;           /* kinds that keep one in their own header */
   char *extraText1;
   char *extraText2;
};

/* A new record with a copy of `fileName` (NULL: none) and the rest 0. */
DiskExtentInfo *DiskExtentInfo_New(const char *fileName, uint64_t numSectors, uint64_t size,
                                   uint32_t type);
void DiskExtentInfo_Free(DiskExtentInfo *info);

extern const DiskExtentOps FlatExtent_Ops;
extern const DiskExtentOps ZeroExtent_Ops;
/*
 * "sparse": a hosted ("KDKR") file of grains allocated on first write
 * (diskLibSparse.h); its location is the file name in double quotes.
 */
extern const DiskExtentOps SparseExtent_Ops;

/*
 * The table that opens extents of `type` (DISK_EXTENT_*), registered as a
 * valid extent table; NULL for a kind this build cannot open.
 */
const DiskExtentOps *DiskExtent_OpsForType(uint32_t type);

/* The extent's client area (the link's DiskExtentNode). */
static inline void *
DiskExtent_ClientArea(const DiskExtent *extent)
{
   return ((const DiskLevelHeader *)(const void *)extent)->priv;
}

/*
 * A new zero-filled extent object of `typeSize` bytes (header included)
 * followed by the client area; the area's first word points back.
 */
DiskExtent *DiskExtent_Alloc(const DiskExtentOps *ops, size_t typeSize, size_t clientAreaSize);
/* Frees an object made by DiskExtent_Alloc. */
void DiskExtent_Free(DiskExtent *extent);

/*
 * The name a descriptor line gives `fileName`: its base name when it lies
 * in `descriptorDirectory`, else the name as it is.  The caller frees it.
 */
char *DiskExtent_LineName(const char *fileName, const char *descriptorDirectory);

/* The defaults, by slot; every kind but sparse takes some of them. */
DiskLibError DiskExtentDefault_CheckCreateParams(const DiskLibExtentCreateParam *params);
DiskLibError DiskExtentDefault_CreateSpaceNeeded(const DiskLibExtentCreateParam *params,
                                                 DiskLibSpaceNeeded **spaceList,
                                                 bool *sizeSupported);
DiskLibError DiskExtentDefault_Create(const DiskLibExtentCreateParam *params,
                                      DiskLibDataKey *dataKey, uint64_t startSector,
                                      DiskLibProgress *progress);
DiskLibError DiskExtentDefault_MakeCreateLine(const DiskLibExtentCreateParam *params,
                                              const char *descriptorDirectory, char **text);
char *DiskExtentDefault_GetLineArgs(DiskExtent *extent);
uint64_t DiskExtentDefault_GetCreateSize(const DiskLibExtentCreateParam *params);
DiskLibError DiskExtentDefault_SetInfo(DiskExtent *extent, const DiskExtentInfo *info);
DiskLibError DiskExtentDefault_GetFragmentation(DiskExtent *extent, uint64_t *fragmented,
                                                uint64_t *total);
/* Defragment and shrink: completes at once with the extent's capacity in bytes. */
DiskLibError DiskExtentDefault_Defragment(DiskExtent *extent, DiskLibCompletion *completion,
                                          DiskLibProgress *progress);
DiskLibError DiskExtentDefault_Shrink(DiskExtent *extent, DiskLibCompletion *completion,
                                      DiskLibProgress *progress, bool isChild, int mode);
bool DiskExtentDefault_GetSize(int kind, const void *object, uint64_t *sectors);
DiskLibError DiskExtentDefault_Check(DiskExtent *extent, DiskLibCheckResult *result,
                                     DiskLibCheckData **checkData);
DiskLibError DiskExtentDefault_Repair(DiskExtent *extent, DiskLibCheckData *checkData);
void DiskExtentDefault_FreeCheckResult(DiskLibCheckData *checkData);
DiskLibError DiskExtentDefault_GetDDB(DiskExtent *extent, LegacyDiskValues **values);
DiskLibError DiskExtentDefault_SetDDB(DiskExtent *extent, const LegacyDiskValues *values);
bool DiskExtentDefault_Drain(DiskExtent *extent);
DiskLibError DiskExtentDefault_SetMode(DiskExtent *extent, uint32_t mode);
void DiskExtentDefault_IdleFlush(DiskExtent *extent);
DiskLibError DiskExtentDefault_GetAllocationBitmap(DiskExtent *extent, uint64_t grainSectors,
                                                   BitVector *bitmap,
                                                   uint64_t *overheadSectors);

/*
 * Flat and zero asyncIO: the extent holds its whole range, so the request
 * goes to the link's parentIO, which comes back through directIO.
 */
DiskLibError DiskExtent_HeldAsyncIO(DiskExtent *extent, DiskLink *link, DiskChain *chain,
                                    IOVector *iov, DiskLibCompletion *completion, void *hook);

/*
 * Whether `text` may stand between double quotes on a descriptor line:
 * no CR, LF or double quote (a NUL cannot be in a C string); a key also
 * holds no "=".
 */
bool DiskLib_IsDescriptorSafeText(const char *text);
bool DiskLib_IsDescriptorSafeKey(const char *key);
