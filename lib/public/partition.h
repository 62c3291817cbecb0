/*
 * partition.h --
 *
 *    PC partition tables of a host disk: the master boot record, the chain
 *    of extended boot records behind its first extended entry, and the BSD
 *    disk labels of BSD containers in the master boot record.  Sectors are
 *    512 bytes; every number on disk is little-endian.
 *
 *    Boot record (the master one at sector 0, an extended one at the start
 *    of each link of the chain): four 16-byte entries at byte 446, the
 *    signature bytes 0x55 0xAA at byte 510.  An entry: boot indicator,
 *    start head, start sector (bits 0-5; cylinder bits 8-9 in bits 6-7),
 *    start cylinder bits 0-7, type, the end address in the same three
 *    bytes, start sector (4 bytes), size in sectors (4 bytes).  Starts in
 *    the master boot record are absolute; in an extended boot record a data
 *    entry's start counts from that record, a link entry's start from the
 *    first extended partition.  A BSD label is the second sector of its
 *    container: magic 0x82564557 at bytes 0 and 132, the partition count
 *    at 138, 16-byte partitions from 148 (size, absolute start, fragment
 *    size, file-system type at byte 12).
 *
 *    What a read keeps (PartitionTable): one image of 63 sectors per table
 *    read, in reading order, so that a virtual disk can carry copies of the
 *    tables; and every entry met, sorted by start sector, the larger size
 *    first among equal starts, the earlier found first among equal both.
 *    Entries of the master boot record are numbered slot + 1; every other
 *    entry (data and link entries of the chain, BSD slices) takes the next
 *    number from 5 on, in the order found.
 *
 *    A read never writes the disk and refuses the whole disk on any
 *    malformed table: a missing signature, two data entries in one
 *    extended record, a BSD container in the chain, a bad label, a chain
 *    that loops or runs deeper than 255 links, a label whose partitions do
 *    not fit in its sector, a start beyond 32 bits.
 *
 *    Hiding a partition (Partition_Hide) changes only the saved image: the
 *    entry's type becomes 0x2D ("Tamric Hidden") and its boot indicator 0.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "diskGeo.h"
#include "dynbuf.h"

#define PARTITION_SECTOR_SIZE 512
/* Sectors of one saved table image (a track). */
#define PARTITION_TABLE_SECTORS 63
#define PARTITION_TABLE_BYTES (PARTITION_TABLE_SECTORS * PARTITION_SECTOR_SIZE)
#define PARTITION_ENTRIES_OFFSET 446
#define PARTITION_SIGNATURE_OFFSET 510
#define PARTITION_SIGNATURE 0xAA55
#define PARTITION_BSD_MAGIC 0x82564557u
/* The type that hiding writes. */
#define PARTITION_TYPE_HIDDEN 0x2D
/* Links of the extended chain followed at most (the table index is a byte). */
#define PARTITION_MAX_DEPTH 255

/* The scheme of the table that holds an entry. */
typedef enum PartitionTableKind {
   PARTITION_KIND_BIOS = 0,
   PARTITION_KIND_BSD = 1,
} PartitionTableKind;

typedef struct PartitionEntry {
   uint32_t number;
   uint32_t isContainer;    /* extended entries and BSD containers */
   uint32_t bootIndicator;  /* 0 for BSD slices */
   uint32_t tableKind;      /* PartitionTableKind */
   uint32_t typeId;         /* partition type, or BSD file-system type */
   uint32_t start;          /* absolute sector */
   uint32_t size;           /* sectors */
   uint8_t tableIndex;      /* image that holds it (data entries of PC tables) */
   uint8_t slot;            /* 0-3 within that image */
   struct PartitionEntry *next;
} PartitionEntry;

typedef struct PartitionTable {
   uint32_t tableCount;
   DynBuf images;            /* tableCount images of PARTITION_TABLE_BYTES */
   PartitionEntry *entries;  /* sorted, see above */
} PartitionTable;

/* Reads `count` sectors from `firstSector` into `buffer`; false on failure. */
typedef bool (*PartitionReadFn)(void *data, uint64_t firstSector, uint32_t count,
                                void *buffer);

/* The tables of a disk, or NULL when they cannot be read (logged). */
PartitionTable *Partition_ReadTable(PartitionReadFn read, void *data);
/* NULL is allowed. */
void Partition_FreeTable(PartitionTable *table);

/* Hides `entry` in the saved images; false for a BSD slice. */
bool Partition_Hide(PartitionTable *table, const PartitionEntry *entry);

/* The name of a type: "Unknown" when not listed, "Bug!" for another kind. */
const char *Partition_TypeName(uint32_t tableKind, uint32_t typeId);
/* The disk library's name for the same lookup. */
const char *Partition_GetTypeName(uint32_t tableKind, uint32_t typeId);
/* Extended types (0x05, 0x0F, 0x85) of the BIOS kind; another kind stops. */
bool Partition_IsExtended(uint32_t tableKind, uint32_t typeId);
/* The disk library's name for the same test. */
bool Partition_IsContainer(uint32_t tableKind, uint32_t typeId);
/* "BIOS", "BSD" or "Bug!". */
const char *Partition_TableKindName(uint32_t tableKind);

/* Writes a listing of `entries` to descriptor `fd`. */
void Partition_Dump(int fd, bool skipContainers, const PartitionEntry *entries);

/*
 * A BIOS geometry from the addresses in a master boot record (one sector)
 * and the disk's capacity in sectors: 0, or -1 when the sector has no
 * signature, no used entry, or no geometry fits every address.
 */
int Partition_GuessGeometry(const uint8_t *bootSector, uint64_t capacity,
                            DiskGeometry *geometry);
