/*
 * encFileInt.h --
 *
 *    The handle of an encrypted data file and the block operations shared by
 *    the module's files.
 */
#pragma once

#include <stdint.h>

#include "crypto.h"
#include "encFile.h"
#include "fileIO.h"

/* The descriptor's position when a failed call left it unknown. */
#define ENCFILE_POS_UNKNOWN UINT64_MAX

typedef struct EncFileHeader {
   uint32_t magic;
   uint32_t version;
   uint32_t dataSize;
   uint32_t ivSize;
   uint32_t macSize;
   uint32_t extraSize;
   uint64_t length;
} EncFileHeader;

/* The one cached block: its content in plain and its image on disk. */
typedef struct EncFileCache {
   bool valid;
   bool changed;
   uint64_t number;
   uint8_t *plain;      /* data size bytes */
   uint8_t *disk;       /* block size bytes: data, IV, MAC, extra */
} EncFileCache;

struct EncFile {
   FileIODescriptor fd;
   uint64_t filePos;          /* where the descriptor stands */
   uint64_t pos;              /* the next content byte */
   CryptoKey *key;            /* NULL: a plain file */
   const CryptoKeyedHash *keyedHash;
   EncFileHeader header;
   bool headerChanged;
   uint64_t blockSize;
   uint64_t blocksInUse;
   EncFileCache cache;
};

/* The header's 32 bytes on disk, and back. */
void EncFileHeaderPack(const EncFileHeader *header, uint8_t out[ENCFILE_HEADER_SIZE]);
void EncFileHeaderUnpack(const uint8_t in[ENCFILE_HEADER_SIZE], EncFileHeader *header);

/*
 * Reads 4 bytes at the descriptor's position: 0 when they are the magic,
 * 11 when not, else the file layer's result (5 for fewer bytes).
 */
EncFileError EncFileReadMagic(FileIODescriptor *fd);

/* Fills the cache with block n (below the blocks in use), checking its MAC. */
EncFileError EncFileReadBlock(EncFile *file, uint64_t n);
/* Writes the cached block under a fresh IV. */
EncFileError EncFileWriteBlock(EncFile *file);
/* The cached block when changed, then the header block when changed. */
EncFileError EncFileFlushEncrypted(EncFile *file);
