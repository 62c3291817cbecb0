/*
 * diskLibVpc.h --
 *
 *    Foreign virtual-PC disk images, opened read only as base disks: the
 *    "vpcFlat" extent kind reads a fixed image (the disk's sectors from
 *    the start of the file, then a 512-byte footer), the "vpcSparse" kind
 *    a dynamic one (a copy of the footer, a dynamic header, a block table
 *    and blocks of one sector map and 4096 data sectors each).  Neither
 *    kind creates, grows or writes a file.
 *
 *    Format as read here.  Every field is big-endian.
 *      footer      cookie "conectix" at 0, original size in bytes (u64) at
 *                  40, current size (u64) at 48, disk type (u32) at 60;
 *                  the capacity is the original size / 512; a fixed image
 *                  has disk type 2.  No checksum is verified.
 *      dynamic     bytes 0-511 the footer's copy; 512-1535 the dynamic
 *                  header (cookie "cxsparse" at 512, max-table-entries u32
 *                  at 540); the block table from 1536, one u32 per block:
 *                  the file sector of the block's map, 0xFFFFFFFF when the
 *                  block is not allocated.  Sector k of block b lies at
 *                  file sector entry(b) + 1 + k; its map bit is 0x80 >>
 *                  (k % 8) of map byte k / 8, and a clear bit reads zeros.
 *
 *    Invariants.  A dynamic image is refused at open unless its table lies
 *    inside the file, covers every block below the capacity, and every
 *    allocated block's map and data below the capacity lie inside the
 *    file: no lookup goes past the table and no read is aimed past the
 *    file.  A fixed image must hold its capacity in front of its footer.
 *    A capacity of 0 is refused.  Sector maps are loaded on first
 *    use and kept until close.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "aiomgr.h"
#include "diskLib.h"
#include "diskLibLevels.h"

#define VPC_SECTORS_PER_BLOCK 4096u
#define VPC_BLOCK_UNALLOCATED 0xFFFFFFFFu
#define VPC_FOOTER_SIZE 512u
#define VPC_SPARSE_HEADER_SIZE 1024u
#define VPC_TABLE_OFFSET 1536u
#define VPC_DISK_TYPE_FIXED 2u

extern const DiskExtentOps VpcSparseExtent_Ops;
extern const DiskExtentOps VpcFlatExtent_Ops;

/*
 * Whether the open file is a dynamic (fixed) image as `open` would accept
 * its header (footer); any failure, I/O included, answers false.
 */
bool VpcSparse_Probe(AIOMgrHandle *fileHandle);
bool VpcFlat_Probe(AIOMgrHandle *fileHandle);

/*
 * One synchronous transfer of `length` (>= 1) bytes at `byteOffset`;
 * IOMGR with the manager's error when it fails.  isWrite is 0 or 1.
 */
DiskLibError VpcUtil_SyncIO(AIOMgrHandle *fileHandle, uint32_t length, int isWrite,
                            void *buffer, uint64_t byteOffset);

/* The geometry the disk database gets for an image of `capacity` sectors. */
void VpcUtil_GuessGeometry(uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                           uint32_t *sectorsPerTrack);
