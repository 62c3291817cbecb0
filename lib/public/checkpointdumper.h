/*
 * checkpointdumper.h --
 *
 *    Checkpoint files: saved machine state as named groups of named items.
 *    The Dumper writes and reads them; it reaches the file only through a
 *    table of file operations (by default a plain file, or an encrypted
 *    data file container (encFile.h) when a key ring is given).
 *
 *    Format (integers little-endian, offsets from the start of the logical
 *    byte stream):
 *
 *       header   u32 magic, u32 version, u32 numGroups
 *       table    numGroups descriptors at offset 12, laid out by the magic:
 *                  80 bytes (0xbed2bed2, 0xbed3bed3): name[64] NUL-padded,
 *                     u64 position of the first item, u64 size in bytes
 *                  72 bytes (0xbed0bed0): name[64], u32 position, u32 size
 *       groups   each a run of items and a u16 0; then one more u16 0
 *
 *    Magic 0xbed3bed3 marks a save in progress (what a partial save
 *    publishes), 0xbad1bad1 a file consumed by a restore.  Version is 8 for
 *    a save begun with partial saving or compression (the 80-byte layout),
 *    7 otherwise; readers refuse a version above 8.
 *
 *    Item: u16 tag (bits 0-5 type, 6-7 index count, 8-15 name length),
 *    the name (1 to 63 bytes, no terminator), 0 to 2 u32 indices, then by
 *    type: 1..8 a small value of that many bytes; 63 a plain block; 62 a
 *    compressed block (zlib stream, 80-byte layout only).  A block's payload
 *    is, in the 80-byte layout, u64 stored length, u64 size, u16 gap, gap
 *    skipped bytes, data; in the 72-byte layout u32 size, u32 absolute data
 *    offset, skipped bytes up to it, data.  The gap or offset aligns the
 *    data under the caller's alignment mask.
 *
 *    Space for the table is reserved when the save begins for the number of
 *    groups announced then; header and table are written when the save
 *    ends (or at each partial save).  Saving over a file does not shorten
 *    it.  A save with more groups than announced, or another count than
 *    the caller expects at its end, publishes nothing and fails.  After a
 *    partial save, later groups follow the published ones.
 *
 *    Reading bounds everything the file says by the file's size and fixed
 *    caps: at most DUMPER_MAX_GROUPS groups, every group inside the file and
 *    past the table, every item and block inside its group, names of 1 to
 *    63 bytes, small values of at most 8 bytes, a compressed block's size
 *    within what deflate can make of its stored length.  Items of a group may be
 *    read in any order: items passed over are remembered (at most
 *    DUMPER_MAX_REMEMBERED) until asked for or until the group ends.
 *
 *    A Dumper belongs to one thread; it saves or restores one file between
 *    its begin and end calls and may be used again afterwards.  Logs carry
 *    the prefix "DUMPER:".
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "keySafe.h"

#define DUMPER_MAGIC_72 0xbed0bed0U
#define DUMPER_MAGIC_80 0xbed2bed2U
#define DUMPER_MAGIC_PARTIAL 0xbed3bed3U
#define DUMPER_MAGIC_INVALID 0xbad1bad1U

#define DUMPER_HEADER_SIZE 12
#define DUMPER_DESC_SIZE_72 72
#define DUMPER_DESC_SIZE_80 80
#define DUMPER_NAME_SIZE 64
#define DUMPER_MAX_GROUPS 192
#define DUMPER_MAX_NAME_LEN 63
/* Items a reader passes over and keeps for later within one group. */
#define DUMPER_MAX_REMEMBERED (1U << 20)
/* Blocks above this many bytes are compressed when a level is given. */
#define DUMPER_COMPRESS_THRESHOLD 10000
#define DUMPER_ZBUF_SIZE 0x40000
/* The most deflate can shrink data: a compressed block's size is at most this many times its stored length. */
#define DUMPER_MAX_DEFLATE_RATIO 1032

/* Item types (tag bits 0-5); 1 to 8 are small values of that many bytes. */
enum {
   DUMPER_ITEM_END = 0,
   DUMPER_ITEM_BLOCK_COMPRESSED = 62,
   DUMPER_ITEM_BLOCK = 63,
};

/* Results of a restore's start. */
typedef enum DumperError : int {   /* fixed type: an unknown code converts without undefined behaviour */
   DUMPER_SUCCESS = 0,
   DUMPER_NEED_KEY,
   DUMPER_BAD_DATA_FORMAT,
   DUMPER_IO_ERROR,
   DUMPER_CRYPTO_ERROR,
   DUMPER_UNKNOWN_ERROR,
   DUMPER_OPEN_FAILED,
   DUMPER_BAD_MAGIC,
   DUMPER_NEWER_VERSION,
   DUMPER_TOO_MANY_GROUPS,    /* more groups than a file can hold */
   DUMPER_BAD_GROUP,          /* a group lies outside the file or over the table */
   DUMPER_NUM_ERRORS
} DumperError;

typedef struct Dumper Dumper;

/* File operations; the handle is whatever the open operation returned. */
typedef void *(*DumperOpenFn)(Dumper *dumper, const char *path, bool writable, int access,
                              KeySafeUserRing *keyRing);
typedef bool (*DumperCloseFn)(Dumper *dumper);
typedef size_t (*DumperReadFn)(Dumper *dumper, void *buffer, size_t count);
typedef size_t (*DumperWriteFn)(Dumper *dumper, const void *buffer, size_t count);
typedef uint64_t (*DumperSeekFn)(Dumper *dumper, uint64_t offset);
typedef bool (*DumperSetSizeFn)(Dumper *dumper, uint64_t size);

/* A zeroed Dumper with the default open operation; Dumper_Free frees it. */
Dumper *Dumper_Allocate(void);
/* Closes a file still open and frees; NULL is allowed. */
void Dumper_Free(Dumper *dumper);

/*
 * Saving.  Every call returns whether its writes were complete; none stops
 * the save, so a caller ANDs the results and discards the file when any is
 * false.  Indices are -1 when absent; a second index needs a first.
 */
bool Dumper_BeginSave(Dumper *dumper, uint32_t numGroups, const char *path, bool allowPartial,
                      int compressionLevel, KeySafeUserRing *keyRing);
bool Dumper_BeginSaveGroup(Dumper *dumper, const char *name);
bool Dumper_EndSaveGroup(Dumper *dumper);
/* A small value of 1 to 8 bytes. */
bool Dumper_WriteItem(Dumper *dumper, const char *name, int index1, int index2,
                      const void *data, uint32_t size);
bool Dumper_BeginWriteBlock(Dumper *dumper, const char *name, int index1, int index2,
                            uint64_t size, uint64_t alignMask);
/* Bytes accepted (0 on a failed write). */
size_t Dumper_WriteBlock(Dumper *dumper, const void *data, size_t count);
bool Dumper_SkipWriteBlock(Dumper *dumper, uint64_t count);
bool Dumper_EndWriteBlock(Dumper *dumper);
/* A plain block header, its data left to be written later in place. */
bool Dumper_ReserveBlockItem(Dumper *dumper, const char *name, int index1, int index2,
                             uint32_t size, uint64_t alignMask);
/* Publishes the groups so far under the in-progress magic; saving goes on. */
bool Dumper_PartialSave(Dumper *dumper, uint32_t numGroups);
/* Publishes all groups under the complete magic and closes the file. */
bool Dumper_EndSave(Dumper *dumper, uint32_t numGroups);

/* Restoring. */
DumperError Dumper_BeginRestore(Dumper *dumper, const char *path, bool writable,
                                KeySafeUserRing *keyRing);
/* As Dumper_BeginRestore; `allowPartial` accepts a save in progress. */
DumperError Dumper_BeginRestoreEx(Dumper *dumper, const char *path, bool writable,
                                  bool allowPartial, KeySafeUserRing *keyRing);
bool Dumper_BeginRestoreGroup(Dumper *dumper, const char *name);
/* Logs every item of the group that was never asked for. */
void Dumper_EndRestoreGroup(Dumper *dumper, const char *name);
/* Copies a small value only when its stored size equals `size`. */
bool Dumper_ReadItem(Dumper *dumper, const char *name, int index1, int index2, void *buffer,
                     uint32_t size);
bool Dumper_FindItem(Dumper *dumper, const char *name, int index1, int index2);
/*
 * `size` in: the bytes wanted (UINT64_MAX to ask); out: the block's size,
 * or the smaller of the two when they differ.
 */
bool Dumper_BeginReadBlock(Dumper *dumper, const char *name, int index1, int index2,
                           uint64_t *size, uint64_t alignMask);
/* Bytes read; fewer than `count` on a damaged or short block. */
size_t Dumper_ReadBlock(Dumper *dumper, void *buffer, size_t count);
bool Dumper_SkipReadBlock(Dumper *dumper, uint64_t count);
bool Dumper_EndReadBlock(Dumper *dumper);
/* Overwrites the plain block being read at the current place. */
size_t Dumper_UpdateBlock(Dumper *dumper, const void *data, size_t count);
/* `invalidate` marks the file consumed (magic 0xbad1bad1). */
bool Dumper_EndRestore(Dumper *dumper, bool invalidate);

/* Others. */
bool Dumper_DeleteCheckpoint(Dumper *dumper, const char *path);
DumperOpenFn Dumper_SetOpenFunction(Dumper *dumper, DumperOpenFn open);
/* All five are required. */
void Dumper_SetFileOps(Dumper *dumper, DumperCloseFn close, DumperReadFn read,
                       DumperWriteFn write, DumperSeekFn seek, DumperSetSizeFn setSize);
uint64_t Dumper_GetPosition(const Dumper *dumper);
void Dumper_SetPosition(Dumper *dumper, uint64_t position);
bool Dumper_SetSize(Dumper *dumper, uint64_t size);
void *Dumper_GetFile(const Dumper *dumper);

bool Dumper_IsSuccess(DumperError error);
const char *Dumper_ErrorString(DumperError error);
