/*
 * diskDescriptor.h --
 *
 *    The descriptor of one link of a disk: the text that names the link's
 *    extents in order, its content identifier and its parent's, the create
 *    type, a hint to the parent's file name, the link's data keys and the
 *    disk database.  The descriptor is a file of its own, text embedded in
 *    the descriptor area of a hosted sparse extent, or either of those
 *    sealed in the encrypted container.  This module is its only reader
 *    and writer.
 *
 *    Text format.  Lines end at LF (a CR before it belongs to the line end;
 *    inside an encrypted container a lone CR also ends a line).  Empty
 *    lines, lines starting with "#" and lines of blanks only are ignored.
 *    Every other line is an extent line
 *        <RDONLY|RW|NOACCESS> <sectors> <SPARSE|FLAT|ZERO|SANFS|SANFSSPARSE|R2K> [location]
 *    or a key line "key = value", the value optionally in double or single
 *    quotes that end at the last such quote of the line.  Words and keys
 *    are matched without regard to case.  The writer writes
 *        # Disk DescriptorFile / version / CID / parentCID / createType,
 *        keyID, encryptionKeys and parentFileNameHint when present (an
 *        empty line without a hint), "# Extent description", the extent
 *        lines, "\n# The Disk Data Base \n#DDB\n\n" and one
 *        ddb.<name> = "<value>" line per disk-database entry,
 *    and nothing else survives a write.
 *
 *    Invariants.  Extent sizes are positive and the extents' total fits in
 *    64-bit byte offsets.  Text written between quotes holds no CR, LF or
 *    double quote, and database keys no "=", so no line can be injected;
 *    the setters here refuse such text.  A descriptor file of its own is
 *    replaced whole (written beside and renamed over); an embedded area is
 *    written in one piece, text and zero padding, and a text longer than
 *    the area is refused.  A reader takes at most 16 MiB of text and 10000
 *    database entries.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "diskDB.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibEncrypt.h"
#include "diskLibExtent.h"
#include "dynbuf.h"
#include "fileIO.h"
#include "keySafe.h"

typedef enum DescriptorKind {
   DESCRIPTOR_NORMAL = 0,
   DESCRIPTOR_LEGACY = 1,
   DESCRIPTOR_COWD = 2,
   DESCRIPTOR_SANFS = 3,
   DESCRIPTOR_INVALID = 4,
   DESCRIPTOR_ENCRYPTED = 5,
   DESCRIPTOR_VPCSPARSE = 6,
   DESCRIPTOR_VPCFLAT = 7,
   DESCRIPTOR_NBD = 8,
   DESCRIPTOR_BLKLST = 9,
} DescriptorKind;

/* The extent type word "R2K": it parses, and nothing opens it. */
#define DISK_EXTENT_R2K 10

/* The largest text or container a reader takes, and the most database entries. */
#define DESCRIPTOR_MAX_TEXT_SIZE 0x1000000u
#define DESCRIPTOR_MAX_DDB_ENTRIES 10000u
/* The parentCID of a link without parent. */
#define DESCRIPTOR_NO_PARENT_CID 0xFFFFFFFFu

typedef struct DescriptorExtent {
   uint32_t type;          /* DISK_EXTENT_* */
   uint32_t access;        /* DISK_EXTENT_ACCESS_* */
   uint64_t numSectors;    /* > 0 */
   char *location;         /* the rest of the line, verbatim; may be NULL */
} DescriptorExtent;

typedef struct DiskDescriptor {
   char *fileName;
   uint64_t descriptorOffset;   /* bytes; 0 for a file of its own */
   uint64_t descriptorSize;     /* bytes of the area or container; 0 for a plain file */
   DescriptorKind kind;
   FileIODescriptor lock;       /* name and lock file while open */
   bool dirty;
   int32_t version;
   uint32_t CID;
   uint32_t parentCID;
   uint32_t keyID;
   KeySafe *dataKeySafe;
   KeySafe *sealingKeySafe;     /* encrypted container only */
   char *parentFileNameHint;
   uint32_t createType;         /* DiskCreateType; 0 until known */
   DiskDB *ddb;
   int32_t numExtents;
   DescriptorExtent *extents;
} DiskDescriptor;

/*
 * Recognises and reads `fileName`, takes the lock (open flag 8 with the
 * library's locking option) and opens every extent.  On success the
 * descriptor and the first extent are the caller's, and *dataKey holds a
 * reference to the link's data key when it has "encryptionKeys".  Legacy
 * line-format descriptors and foreign virtual-PC images are read too;
 * network and block-list names answer NOTSUPPORTED in this build, and so
 * does a legacy copy-on-write file while no extent kind reports its header.
 */
DiskLibError Descriptor_Open(const char *fileName, DiskDescriptor **descriptor,
                             uint32_t openFlags, KeySafeUserRing *keyRing,
                             DiskLibDataKeyList *dataKeyList, DiskExtent **firstExtent,
                             DiskLibDataKey **dataKey);
/* Writes the descriptor back when dirty; success clears `dirty`. */
DiskLibError Descriptor_Write(DiskDescriptor *descriptor, DiskExtent *firstExtent);
/* Releases the lock and frees everything; the extents are closed before. */
void Descriptor_Close(DiskDescriptor *descriptor);

/* Safe changes: INVAL for text that could break a line (see above). */
DiskLibError Descriptor_SetDDB(DiskDescriptor *descriptor, const char *key,
                               const char *value);
DiskLibError Descriptor_SetParentFileNameHint(DiskDescriptor *descriptor, const char *hint);

/* The steps, also for the readers of other descriptor forms. */
DiskLibError DescriptorDetermineType(DiskDescriptor *descriptor, uint32_t openFlags);
DiskLibError DescriptorLock(DiskDescriptor *descriptor, uint32_t openFlags);
void DescriptorUnlock(DiskDescriptor *descriptor);
/*
 * Parses `length` bytes of text (stopping at a NUL byte); `inMemory` lets
 * a lone CR end a line.  Then unlocks the data keys and opens the extents.
 */
DiskLibError DescriptorParseText(const char *text, size_t length, bool inMemory,
                                 DiskDescriptor *descriptor, uint32_t openFlags,
                                 KeySafeUserRing *keyRing, DiskLibDataKeyList *dataKeyList,
                                 DiskExtent **firstExtent, DiskLibDataKey **dataKey);
/* Appends the writer's text; KEYSAFE when the key safe cannot be exported. */
DiskLibError DescriptorBuildText(const DiskDescriptor *descriptor, DynBuf *buffer);
/* A file of its own (offset 0) is replaced whole; an area gets text and padding. */
DiskLibError DescriptorWriteFile(const char *fileName, uint64_t descriptorOffset,
                                 uint64_t descriptorSize, const void *bytes, size_t length);
DiskLibError DescriptorOpenExtents(DiskDescriptor *descriptor, uint32_t openFlags,
                                   DiskLibDataKey *dataKey, DiskExtent **firstExtent);
DiskLibError DescriptorOpenEncrypted(DiskDescriptor *descriptor, uint32_t openFlags,
                                     KeySafeUserRing *keyRing,
                                     DiskLibDataKeyList *dataKeyList,
                                     DiskExtent **firstExtent, DiskLibDataKey **dataKey);
DiskLibError DescriptorWriteEncrypted(DiskDescriptor *descriptor);

/*
 * DescriptorOpenExtents without taking the lock, for readers that hold it
 * already.
 */
DiskLibError DescriptorOpenExtentList(DiskDescriptor *descriptor, uint32_t openFlags,
                                      DiskLibDataKey *dataKey, DiskExtent **firstExtent);

/*
 * The older line format.  A file is one when exactly one of "DEVICE" and
 * "DRIVETYPE" starts a line among its first 22 lines of at most 1024
 * bytes; "DRIVETYPE" gives the plain flavour (flat files, createType
 * legacyPlain), "DEVICE" the device flavour (partitions of a host device,
 * legacySafeRaw, with no-access extents over the gaps and the rest).
 *   #vm|VERSION n, #vm|TOOLSVERSION n   the database's versions (both)
 *   [#vm|]CAPACITY n                    must not be 0 (plain)
 *   CYLINDERS n, HEADS n, SECTORS n     the geometry (plain)
 *   DRIVETYPE word                      "scsi" (any case): buslogic, else ide
 *   DEVICE path                         at most 64 characters (device)
 *   other "#" lines and empty lines     ignored
 *   ACCESS|RDONLY "file"|file first size    plain: first = the sectors so far
 *   ACCESS|RDONLY|NO_ACCESS* first last     device: partition sectors
 * Both numbers of an extent line are required.  The writer keeps every
 * line but the version lines, in order, and appends those; the file is
 * replaced whole.  A reader takes at most 16 MiB.
 */
bool LegacyDescriptorTest(FILE *stream, bool *isPlain);
DiskLibError LegacyDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags,
                                  DiskExtent **firstExtent);
DiskLibError LegacyDescriptorWrite(DiskDescriptor *descriptor);
/*
 * One extent line: the access word, the file name when asked for (quoted
 * or one word without blanks, no double quote in it), and two decimal
 * numbers.  *perm and *fileName are new strings the caller frees.
 */
bool LegacyDescriptorParseLine(const char *line, bool withFileName, char **perm,
                               char **fileName, uint64_t *first, uint64_t *second);

/*
 * Descriptors built from the values a file's own header gives (getDDB):
 * the first file of a legacy copy-on-write disk (one sparse extent per
 * file, read and write), a legacy disk on a SAN volume, and the foreign
 * virtual-PC images (one read-only extent).  NOTSUPPORTED while the kind's
 * extent cannot report those values.
 */
DiskLibError CowdDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags,
                                DiskExtent **firstExtent);
DiskLibError VmfsDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags,
                                DiskExtent **firstExtent);
DiskLibError VpcSparseDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags,
                                     DiskExtent **firstExtent);
DiskLibError VpcFlatDescriptorOpen(DiskDescriptor *descriptor, uint32_t openFlags,
                                   DiskExtent **firstExtent);
/*
 * Fills the extents, identifiers and database of a descriptor of one of
 * those kinds (descriptor->kind) from its first file's values; INVALIDDISK
 * for a file that is not the first of its disk, sizes that do not add up
 * to the capacity, more than 10000 files or an unknown adapter.
 */
DiskLibError DescriptorFillFromDiskValues(DiskDescriptor *descriptor,
                                          const LegacyDiskValues *values, uint32_t createType);
/*
 * Writes a copy-on-write or SAN descriptor back into every file's header
 * (setDDB; diskNum is the file's place); the foreign, network and
 * block-list kinds keep nothing and succeed.  A descriptor without its
 * versions or (root) geometry is not written.
 */
DiskLibError LegacyDiskValuesWrite(DiskDescriptor *descriptor, DiskExtent *firstExtent);

/* One extent of a new link's first descriptor. */
typedef struct DescriptorCreateLine {
   uint32_t access;        /* DISK_EXTENT_ACCESS_* */
   uint64_t numSectors;
   const char *text;       /* the kind's makeCreateLine text, ending in LF */
} DescriptorCreateLine;

/*
 * The short first descriptor of a new link: version 1, or 2 with the key
 * identifier and exported key safe of an encrypted disk (keySafeText
 * non-NULL), then the extent lines and the database heading.
 */
DiskLibError Descriptor_BuildCreateText(uint32_t keyID, const char *keySafeText,
                                        const DescriptorCreateLine *lines, uint32_t numLines,
                                        DynBuf *buffer);
