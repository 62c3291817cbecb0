/*
 * encFile.h --
 *
 *    Encrypted data files: a file of equal blocks, each encrypted and
 *    authenticated on its own, so that any byte range can be read or
 *    rewritten without touching the rest.  Opened without a key, a file is
 *    plain and every call passes straight to the file layer (fileIO.h).
 *
 *    Format (numbers little-endian).  Block i starts at i * block size;
 *    block size = data + IV + MAC + extra sizes (4096 with AES-128 and
 *    "HMAC-SHA-1-128": 4064 + 16 + 16 + 0).  Each block holds
 *
 *       data (data size) || IV (IV size) || MAC (MAC size) || extra (zeros)
 *
 *    Block 0 is the header block: its data field is the 32-byte header
 *    followed by zeros, in plain, and its IV field is zeros (any value is
 *    accepted on reading, the MAC covers it).  Block i >= 1 holds content
 *    bytes from (i - 1) * data size, CBC-encrypted without padding under the
 *    IV stored beside them; every block write draws a fresh random IV.  The
 *    MAC of block i is the keyed hash, keyed with the key's raw bytes, over
 *    LE64(i) || data field || IV field.
 *
 *    Header: u32 magic 0x8943dd9e, u32 version 1, u32 data size, u32 IV
 *    size, u32 MAC size, u32 extra size, u64 length (content bytes).  Blocks
 *    in use: ceil(length / data size) + 1.  Content bytes past the length in
 *    the last block read as zeros; blocks past the last one in use may stay
 *    in the file after a shrink and are never read.
 *
 *    One block is cached.  Changes stay in that block and in the header
 *    until the cache moves, a flush, a size change or the close; only a
 *    flush or the close writes the header, so a process that dies without
 *    closing leaves the old length.  A handle belongs to one thread at a
 *    time.  The key is referenced, not copied; the caller keeps its own
 *    reference.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "cryptoKey.h"
#include "fileIO.h"

/*
 * Results: the file layer's codes pass through for file failures (0 is
 * success, 2 a system error with errno, 5 the end of the content ...), and
 * the module's own codes follow them.
 */
typedef enum EncFileError {
   ENCFILE_SUCCESS = FILEIO_SUCCESS,
   ENCFILE_ERROR = FILEIO_ERROR,
   ENCFILE_EOF = FILEIO_READ_ERROR_EOF,
   ENCFILE_BAD_MAGIC = 11,
   ENCFILE_BAD_VERSION = 12,
   ENCFILE_BAD_MAC = 13,
   ENCFILE_NOMEM = 14,
   ENCFILE_CORRUPT = 15,
   ENCFILE_CRYPTO = 16,
   ENCFILE_NEED_KEY = 17,
} EncFileError;

#define ENCFILE_MAGIC 0x8943dd9eU
#define ENCFILE_VERSION 1
#define ENCFILE_HEADER_SIZE 32
#define ENCFILE_BLOCK_SIZE 4096
/* The keyed hash of every encrypted data file. */
#define ENCFILE_KEYED_HASH "HMAC-SHA-1-128"

typedef struct EncFile EncFile;

/*
 * Opens `path` with the file layer's access flags and open action; read
 * access is always added.  With a key the file is encrypted: an empty file
 * gets a new header block, any other must carry a valid one (11 foreign,
 * 12 unknown version, 13 wrong key or altered header, 15 damaged).  Without
 * a key it is plain, and one that begins with the magic gives 17.  On
 * failure nothing stays open and *file is NULL.
 */
EncFileError EncFile_Open(EncFile **file, const char *path, int access,
                          FileIOOpenAction action, CryptoKey *key);
/* 0, or -1 when the final flush or the close failed; NULL is allowed. */
int EncFile_Close(EncFile *file);

/* Reads at the logical position; 5 when the content ends first.  `done` may be NULL. */
EncFileError EncFile_Read(EncFile *file, void *buffer, size_t count, size_t *done);
/* Writes at the logical position, extending the content as needed. */
EncFileError EncFile_Write(EncFile *file, const void *bytes, size_t count, size_t *done);
/*
 * Moves the logical position (origin 0 start, 1 current, 2 end of the
 * content) and returns it, or UINT64_MAX when the sum would overflow or the
 * origin is unknown (the position stays).  Going below 0 stops at 0.
 */
uint64_t EncFile_Seek(EncFile *file, int64_t offset, int origin);
uint64_t EncFile_GetSize(EncFile *file);
/* Shrinks or extends (with zeros) the content; false when writing failed. */
bool EncFile_SetSize(EncFile *file, uint64_t size);
/* Writes the cached block and the header when they changed. */
EncFileError EncFile_Flush(EncFile *file);

/*
 * 0 when the file begins with the magic, 11 when it does not, else the file
 * layer's result (5 for a file shorter than 4 bytes).
 */
EncFileError EncFile_IsEncrypted(const char *path);

/*
 * Copies the content of `sourcePath` under `sourceKey` into a new file
 * `destinationPath` under `destinationKey` (either key may be NULL: plain).
 * With `truncate` an existing destination is emptied first, without it an
 * existing destination gives 3 and is left alone.  The new file reaches the
 * disk before this returns.  On failure the source is untouched and a
 * destination this call created or emptied is removed.
 */
EncFileError EncFile_Copy(const char *sourcePath, CryptoKey *sourceKey,
                          const char *destinationPath, CryptoKey *destinationKey,
                          bool truncate);

/*
 * Rekeying: Begin copies the file under the new key into "<path>.tmp<8 hex
 * digits>" beside it; Commit renames that copy over the file (and flushes
 * the directory so the rename lasts), Abort removes it.  Commit and Abort
 * free the context; on a failed Begin there is none.  A failure at any
 * step leaves the file as it was and no temporary file behind.
 */
typedef struct EncFileRekey EncFileRekey;
EncFileError EncFile_BeginRekey(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                                EncFileRekey **context);
/* 0, or 2 when the rename failed (the copy is then removed). */
int EncFile_CommitRekey(EncFileRekey *context);
void EncFile_AbortRekey(EncFileRekey *context);
/* The temporary path of a rekey in progress (owned by the context). */
const char *EncFile_RekeyTempPath(const EncFileRekey *context);

/* The code's localizable message; the file layer's for the codes it owns. */
const char *EncFile_Err2MsgString(EncFileError error);
/* The same text in English alone. */
const char *EncFile_Err2String(EncFileError error);
