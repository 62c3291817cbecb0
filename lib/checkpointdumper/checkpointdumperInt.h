/*
 * checkpointdumperInt.h --
 *
 *    The Dumper record shared by the save, restore and file-operation
 *    files of the checkpoint module.
 */
#pragma once

#include <zlib.h>

#include "checkpointdumper.h"
#include "cryptoKey.h"

typedef struct DumperDescriptor {
   char name[DUMPER_NAME_SIZE];
   uint64_t position;
   uint64_t size;
} DumperDescriptor;

/* An item as its header was read; blocks keep where their data lies. */
typedef struct DumperItem {
   uint16_t tag;
   char name[DUMPER_NAME_SIZE];
   int32_t index1;
   int32_t index2;
   uint8_t value[8];
   uint64_t storedLength;
   uint64_t size;
   uint64_t dataOffset;
   struct DumperItem *prev;
   struct DumperItem *next;
} DumperItem;

typedef enum DumperBlockState {
   DUMPER_BLOCK_NONE = 0,
   DUMPER_BLOCK_READ_SCANNED = 1,
   DUMPER_BLOCK_READ_REMEMBERED = 2,
   DUMPER_BLOCK_WRITE = 3,
} DumperBlockState;

/* Size lookup of the default operations; custom operations have none. */
typedef uint64_t (*DumperGetSizeFn)(Dumper *dumper);

struct Dumper {
   uint32_t magic;
   uint32_t version;
   uint32_t numGroups;
   DumperDescriptor groups[DUMPER_MAX_GROUPS];
   DumperDescriptor *currentGroup;

   DumperItem *remembered;       /* the ring's cursor, NULL when empty */
   uint32_t rememberedCount;

   bool plainWritable;
   uint64_t position;
   uint64_t blockRemaining;
   DumperBlockState blockState;
   uint64_t lengthFieldPosition;
   uint64_t blockDataStart;
   uint64_t savedPosition;
   uint64_t blockDataEnd;        /* reading: where the open block's data ends */
   bool blockCompressed;
   bool blockFailed;             /* writing: a compressed write came up short */

   void *file;
   CryptoKey *fileKey;           /* the container's key, held while open */

   z_stream zstream;
   uint8_t *zbuf;
   uint64_t compressedRemaining;

   bool layout80;
   int compressionLevel;
   bool endWritten;
   uint32_t announcedGroups;     /* saving: descriptors reserved at the start */


   DumperOpenFn open;
   DumperCloseFn close;
   DumperReadFn read;
   DumperWriteFn write;
   DumperSeekFn seek;
   DumperSetSizeFn setSize;
   DumperGetSizeFn getSize;
};

/* The default open operation (encrypted container or plain file). */
void *DumperDefaultOpen(Dumper *dumper, const char *path, bool writable, int access,
                        KeySafeUserRing *keyRing);

/* Positioned helpers over the file operations; they keep `position`. */
bool DumperSeekTo(Dumper *dumper, uint64_t offset);
bool DumperWriteAll(Dumper *dumper, const void *data, size_t count);
bool DumperReadAll(Dumper *dumper, void *data, size_t count);
bool DumperWriteU16(Dumper *dumper, uint16_t value);
bool DumperWriteU32(Dumper *dumper, uint32_t value);
bool DumperWriteU64(Dumper *dumper, uint64_t value);
/* Closes the file through the operations and forgets it; the close's result. */
bool DumperCloseFile(Dumper *dumper);
/* Index count for a tag, -1 for a second index without a first. */
int DumperIndexCount(int index1, int index2);
/* Frees the remembered items. */
void DumperForgetItems(Dumper *dumper);
/* Ends an open compressed stream and frees its buffer. */
void DumperEndStream(Dumper *dumper);
