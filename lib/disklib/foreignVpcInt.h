/*
 * foreignVpcInt.h --
 *
 *    What the two foreign virtual-PC extent kinds share: the header and
 *    footer loaders, the open of the image file, the failure log line of
 *    an open and the values a foreign image gives its descriptor.
 */
#pragma once

#include <stdint.h>

#include "diskLibCreate.h"
#include "diskLibExtent.h"
#include "diskLibVpc.h"

/* The first 1024 bytes (dynamic) or the last 512 (fixed), with the fields used. */
typedef struct VpcHeader {
   uint8_t *raw;               /* owned */
   uint64_t originalSize;      /* bytes */
   uint64_t currentSize;       /* bytes; not used for the capacity */
   uint32_t diskType;
   uint32_t maxTableEntries;   /* dynamic only */
} VpcHeader;

/* The fields both kinds' records begin with. */
typedef struct VpcExtentCommon {
   DiskLevelHeader header;
   char *fileName;          /* full path as resolved at open */
   AIOMgrHandle *handle;
   uint64_t capacity;       /* sectors: the original size / 512 */
} VpcExtentCommon;

/*
 * Loads the header of a dynamic image (footer copy and dynamic header) or
 * the footer of a fixed one.  *accepted false (and no buffer) when the
 * file is not of that kind; INVAL for a file shorter than what is read;
 * IOMGR for a failed size query or read.
 */
DiskLibError VpcLoadSparseHeader(AIOMgrHandle *handle, VpcHeader *header, bool *accepted);
DiskLibError VpcLoadFlatFooter(AIOMgrHandle *handle, VpcHeader *header, bool *accepted);
void VpcHeaderFree(VpcHeader *header);

/*
 * Parses the location (the name between its first two double quotes),
 * resolves it against the descriptor directory and opens it as the flat
 * kind opens its files.  On failure *reason says why (or is NULL) and
 * *fileName is set once the name was resolved.
 */
DiskLibError VpcOpenFile(const char *logPrefix, uint32_t openFlags, const char *location,
                         const char *descriptorDirectory, char **fileName,
                         AIOMgrHandle **handle, const char **reason);
/* The one log line of a failed open. */
void VpcLogOpenFailure(const char *logPrefix, const char *fileName, const char *location,
                       DiskLibError err, const char *reason);


/*
 * The first step of either kind's open: the file, then a new record of
 * `typeSize` bytes for `ops` holding it.  A failure is logged here.
 */
DiskLibError VpcExtentStart(const DiskExtentOps *ops, size_t typeSize, const char *logPrefix,
                            uint32_t openFlags, const char *location,
                            const char *descriptorDirectory, size_t clientAreaSize,
                            VpcExtentCommon **common);
/*
 * The next: the header (footer) through `load`, and the capacity from its
 * original size.  INVALIDDISK with *reason for a file of another kind and
 * for a capacity of 0; *reason NULL for the loader's own errors.
 */
typedef DiskLibError (*VpcLoadFunc)(AIOMgrHandle *handle, VpcHeader *header, bool *accepted);
DiskLibError VpcExtentLoadHeader(VpcExtentCommon *common, VpcLoadFunc load, VpcHeader *header,
                                 const char **reason);

/* The common part of an extent of either kind. */
VpcExtentCommon *VpcCommon(DiskExtent *extent);

/* The table slots both kinds fill alike. */
DiskLibError VpcExtentGetInfo(DiskExtent *extent, DiskExtentInfo **info);
DiskLibError VpcExtentSetInfo(DiskExtent *extent, const DiskExtentInfo *info);
/* One root disk of the image's capacity (see diskLibVpc.h). */
DiskLibError VpcExtentGetDDB(DiskExtent *extent, LegacyDiskValues **values);
bool VpcExtentDrain(DiskExtent *extent);
/*
 * The image's allocation is not known to these kinds: saying "nothing
 * allocated" would let a copy skip data, so the request is refused.
 */
DiskLibError VpcExtentGetAllocationBitmap(DiskExtent *extent, uint64_t grainSectors,
                                          BitVector *bitmap, uint64_t *overheadSectors);
/* A write that reached the extent: refused, as the link requires, through the completion. */
DiskLibError VpcRefuseWrite(IOVector *iov, DiskLibCompletion *completion);
