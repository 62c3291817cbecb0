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
#include "diskLibVpc.h"

/* The first 1024 bytes (dynamic) or the last 512 (fixed), with the fields used. */
typedef struct VpcHeader {
   uint8_t *raw;               /* owned */
   uint64_t originalSize;      /* bytes */
   uint64_t currentSize;       /* bytes; not used for the capacity */
   uint32_t diskType;
   uint32_t maxTableEntries;   /* dynamic only */
} VpcHeader;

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

/* The values every foreign image reports: one root disk of `capacity` sectors. */
LegacyDiskValues *VpcNewDiskValues(uint64_t capacity);
/* A new extent information record of `type` for the image file. */
DiskLibError VpcGetInfo(AIOMgrHandle *handle, const char *fileName, uint64_t capacity,
                        uint32_t type, DiskExtentInfo **info);
/* A write that reached the extent: refused, as the link requires, through the completion. */
DiskLibError VpcRefuseWrite(IOVector *iov, DiskLibCompletion *completion);
