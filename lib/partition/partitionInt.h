/*
 * partitionInt.h --
 *
 *    What the reader, the names and the geometry guess share: the decoded
 *    form of one 16-byte boot-record entry and little-endian access.
 */
#pragma once

#include <stdint.h>

#include "partition.h"

/* Partitions of a BSD label, and how many fit in the label's sector. */
#define PARTITION_BSD_SLICES_OFFSET 148
#define PARTITION_BSD_MAX_SLICES ((PARTITION_SECTOR_SIZE - PARTITION_BSD_SLICES_OFFSET) / 16)
/* One table image rounded up to the I/O manager's alignment. */
#define PARTITION_ALIGNED_TABLE_BYTES ((PARTITION_TABLE_BYTES + 4095) / 4096 * 4096)

/* A cylinder/head/sector address as a boot-record entry writes it. */
typedef struct PartitionCHS {
   uint32_t head;
   uint32_t sector;     /* 1-63; 0 in an unused address */
   uint32_t cylinder;   /* 10 bits */
} PartitionCHS;

typedef struct PartitionSlot {
   uint8_t boot;
   uint8_t type;
   PartitionCHS first;
   PartitionCHS last;
   uint32_t start;   /* as written: relative in an extended record */
   uint32_t size;
} PartitionSlot;

static inline uint32_t
PartitionGetLE16(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

static inline uint32_t
PartitionGetLE32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void
PartitionDecodeCHS(const uint8_t *p, PartitionCHS *chs)
{
   chs->head = p[0];
   chs->sector = p[1] & 0x3Fu;
   chs->cylinder = p[2] | (uint32_t)(p[1] & 0xC0u) << 2;
}

static inline void
PartitionDecodeSlot(const uint8_t *raw, PartitionSlot *slot)
{
   slot->boot = raw[0];
   PartitionDecodeCHS(raw + 1, &slot->first);
   slot->type = raw[4];
   PartitionDecodeCHS(raw + 5, &slot->last);
   slot->start = PartitionGetLE32(raw + 8);
   slot->size = PartitionGetLE32(raw + 12);
}

/* Types whose second sector holds a BSD label. */
static inline bool
PartitionIsBsdContainer(uint32_t type)
{
   return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}
