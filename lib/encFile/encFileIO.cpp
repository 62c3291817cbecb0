/*
 * encFileIO.cpp --
 *
 *    Reading, writing, seeking and sizing the content of an open file; a
 *    plain file hands each call to the file layer.
 */

#include <string.h>

#include "encFileInt.h"
#include "runtimeHooks.h"

/* Bytes of content that block n holds (n >= 1 and in use). */
static uint32_t
BlockContent(const EncFile *file, uint64_t n)
{
   // Only the last block in use can be partly filled. With 4000 data bytes per block, length 5000
   // leaves 1000 bytes in block 2, while length 8000 gives remainder 0, which means a full block.
   uint32_t dataSize = file->header.dataSize;
   if (n != file->blocksInUse - 1) {
      return dataSize;
   }
   uint32_t tail = (uint32_t)(file->header.length % dataSize);
   return tail == 0 ? dataSize : tail;
}

/* Writes the cached block out when it holds changes and is not block n. */
static EncFileError
ReleaseCache(EncFile *file, uint64_t n)
{
   EncFileCache *cache = &file->cache;
   // A changed block n stays in the cache, as the caller is about to use it; any other must be
   // saved before its buffer is reused.
   if (cache->valid && cache->changed && cache->number != n) {
      return EncFileWriteBlock(file);
   }
   return ENCFILE_SUCCESS;
}

// A read that meets the end delivers the bytes there are and still returns ENCFILE_EOF, with the
// number in *done. With 4000 data bytes per block, length 5000 and position 4500, a request for
// 1000 copies 500, then finds offset 1000 at the end of block 2 and stops.
EncFileError
EncFile_Read(EncFile *file, void *buffer, size_t count, size_t *done)
{
   size_t got = 0;
   EncFileError err = ENCFILE_SUCCESS;
   if (file->key == NULL) {
      err = (EncFileError)FileIO_Read(&file->fd, buffer, count, &got);
   } else {
      uint8_t *out = static_cast<uint8_t *>(buffer);
      uint32_t dataSize = file->header.dataSize;
      while (got < count) {
         // Content starts in block 1, after the header, hence the added one.
         uint64_t n = file->pos / dataSize + 1;
         uint32_t o = (uint32_t)(file->pos % dataSize);
         size_t chunk = dataSize - o;
         if (chunk > count - got) {
            chunk = count - got;
         }
         // Seeking past the end is allowed, so the position may lie beyond the last block.
         if (n >= file->blocksInUse) {
            err = ENCFILE_EOF;
            break;
         }
         if (n == file->blocksInUse - 1) {
            uint32_t v = BlockContent(file, n);
            if (o >= v) {
               err = ENCFILE_EOF;
               break;
            }
            if (chunk > v - o) {
               chunk = v - o;
            }
         }
         // Changed content in the cache is served from there, so a read sees earlier writes that
         // have not reached the disk.
         if (!file->cache.valid || file->cache.number != n) {
            err = ReleaseCache(file, n);
            if (err == ENCFILE_SUCCESS) {
               err = EncFileReadBlock(file, n);
            }
            if (err != ENCFILE_SUCCESS) {
               break;
            }
         }
         memcpy(out + got, file->cache.plain + o, chunk);
         // Moves on with each chunk, so after an error the position matches the bytes already
         // delivered.
         file->pos += chunk;
         got += chunk;
      }
   }
   if (done != NULL) {
      *done = got;
   }
   return err;
}

/* Extends the blocks in use up to block n, writing zero content into the gap. */
static EncFileError
GrowTo(EncFile *file, uint64_t n)
{
   EncFileCache *cache = &file->cache;
   // Clears the plain buffer, so the caller must have saved a changed block first. With 2 blocks
   // in use and n = 4, blocks 2 and 3 are written as zeros, block 4 is left zeroed in the cache
   // and 5 are in use.
   memset(cache->plain, 0, file->header.dataSize);
   while (file->blocksInUse < n) {
      cache->number = file->blocksInUse;
      cache->valid = true;
      cache->changed = true;
      EncFileError err = EncFileWriteBlock(file);
      if (err != ENCFILE_SUCCESS) {
         // The block that failed is not counted in blocksInUse, so the cache must not go on
         // offering it as content.
         cache->valid = false;
         return err;
      }
      file->blocksInUse++;
   }
   // Block n itself is not written here; the caller fills it and marks it changed.
   cache->number = n;
   cache->valid = true;
   file->blocksInUse = n + 1;
   return ENCFILE_SUCCESS;
}

// Content gathers in the cache and reaches the disk when another block is needed or on a flush.
// *done must be 0 on entry and counts the bytes taken even if a later block fails.
static EncFileError
WriteEncrypted(EncFile *file, const uint8_t *in, size_t count, size_t *done)
{
   EncFileCache *cache = &file->cache;
   uint32_t dataSize = file->header.dataSize;
   /*
    * Block offsets must stay within the file layer's signed offsets: a
    * position near 2^64 would wrap, and a gap that large would be zero-
    * filled block by block for ever.
    */
   uint64_t lastBlock = count == 0 ? 0 : (file->pos + (count - 1)) / dataSize + 1;
   if (file->pos + count < file->pos || lastBlock >= (uint64_t)INT64_MAX / file->blockSize) {
      return (EncFileError)FILEIO_WRITE_ERROR_FBIG;
   }
   while (*done < count) {
      uint64_t n = file->pos / dataSize + 1;
      uint32_t o = (uint32_t)(file->pos % dataSize);
      size_t chunk = dataSize - o;
      if (chunk > count - *done) {
         chunk = count - *done;
      }
      // Must come before the cache is given a new number below, or the old block's changes would
      // be lost or written under the wrong number.
      EncFileError err = ReleaseCache(file, n);
      if (err != ENCFILE_SUCCESS) {
         Log("EncFile_Write: error 1.\n");
         return err;
      }
      bool cached = cache->valid && cache->number == n;
      if (n < file->blocksInUse) {
         if (!cached) {
            // A block replaced as a whole needs no read or decryption; the copy below overwrites
            // every byte of the plain buffer.
            if (chunk == dataSize) {
               cache->number = n;
               cache->valid = true;
            } else {
               err = EncFileReadBlock(file, n);
               if (err != ENCFILE_SUCCESS) {
                  Log("EncFile_Write: error 3.\n");
                  return err;
               }
            }
         }
      } else {
         err = GrowTo(file, n);
         if (err != ENCFILE_SUCCESS) {
            Log("EncFile_Write: error 2.\n");
            return err;
         }
      }
      memcpy(cache->plain + o, in + *done, chunk);
      cache->changed = true;
      file->pos += chunk;
      *done += chunk;
      // Writing inside the content leaves the length alone, so the header needs no rewrite. When
      // the length grows, the new value reaches the disk with the next flush.
      if (file->pos > file->header.length) {
         file->header.length = file->pos;
         file->headerChanged = true;
      }
   }
   return ENCFILE_SUCCESS;
}

EncFileError
EncFile_Write(EncFile *file, const void *bytes, size_t count, size_t *done)
{
   size_t written = 0;
   EncFileError err;
   if (file->key == NULL) {
      err = (EncFileError)FileIO_Write(&file->fd, bytes, count, &written);
   } else {
      err = WriteEncrypted(file, static_cast<const uint8_t *>(bytes), count, &written);
   }
   if (done != NULL) {
      *done = written;
   }
   return err;
}

// An encrypted file only changes pos here and does no I/O. A position past the end is accepted and
// does not change the length; a later write there fills the gap through GrowTo.
uint64_t
EncFile_Seek(EncFile *file, int64_t offset, int origin)
{
   if (file->key == NULL) {
      return (uint64_t)FileIO_Seek(&file->fd, offset, (FileIOSeekOrigin)origin);
   }
   uint64_t base;
   switch (origin) {
   case FILEIO_SEEK_BEGIN:
      base = 0;
      break;
   case FILEIO_SEEK_CURRENT:
      base = file->pos;
      break;
   case FILEIO_SEEK_END:
      base = file->header.length;
      break;
   default:
      return UINT64_MAX;
   }
   if (offset < 0) {
      // Negating in unsigned arithmetic also works for INT64_MIN. Moving back beyond the start
      // stops at 0: base 100 with offset -150 gives 0.
      uint64_t back = 0 - (uint64_t)offset;
      file->pos = back > base ? 0 : base - back;
   } else {
      // A sum that wraps is refused, with the position left as it was.
      if (base + (uint64_t)offset < base) {
         return UINT64_MAX;
      }
      file->pos = base + (uint64_t)offset;
   }
   return file->pos;
}

// For an encrypted file this is the content length, including writes not yet flushed, not the size
// on disk. A -1 from the file layer turns into UINT64_MAX, which EncFile_Copy tests for.
uint64_t
EncFile_GetSize(EncFile *file)
{
   return file->key == NULL ? (uint64_t)FileIO_GetSize(&file->fd) : file->header.length;
}

// Never moves the position, which may therefore lie past the end after a cut; reads there return
// ENCFILE_EOF.
bool
EncFile_SetSize(EncFile *file, uint64_t size)
{
   if (file->key == NULL) {
      return FileIO_Truncate(&file->fd, size);
   }
   EncFileHeader *h = &file->header;
   if (size == h->length) {
      return true;
   }
   if (size > h->length) {
      uint64_t saved = file->pos;
      // Growing writes one zero byte at the last new position, so WriteEncrypted fills the gap and
      // sets the length. The position is put back whether or not that succeeds.
      file->pos = size - 1;
      static const uint8_t zero = 0;
      size_t done = 0;
      bool ok = WriteEncrypted(file, &zero, 1, &done) == ENCFILE_SUCCESS;
      file->pos = saved;
      return ok;
   }
   h->length = size;
   file->headerChanged = true;
   file->blocksInUse = (size + h->dataSize - 1) / h->dataSize + 1;
   EncFileCache *cache = &file->cache;
   // A cached block beyond the new end is dropped along with its changes, so a flush won't write
   // it back.
   if (cache->valid && cache->number >= file->blocksInUse) {
      cache->valid = false;
      cache->changed = false;
   }
   /*
    * The cut bytes of the new last block are zeroed on disk too, not only in
    * the cache: once a later write extends the file past that block, it is
    * read whole again and the old bytes would come back.
    */
   uint64_t last = file->blocksInUse - 1;
   uint32_t tail = (uint32_t)(size % h->dataSize);
   // Size 0 leaves only the header block, and a remainder of 0 means the last block is full, so
   // there is nothing to clear.
   if (last == 0 || tail == 0) {
      return true;
   }
   if (!cache->valid || cache->number != last) {
      // Another block's changes are saved before the read replaces them. Length and blocksInUse
      // already have their new values, which EncFileReadBlock uses to find the tail.
      if (ReleaseCache(file, last) != ENCFILE_SUCCESS || EncFileReadBlock(file, last) != ENCFILE_SUCCESS) {
         return false;
      }
   }
   memset(cache->plain + tail, 0, h->dataSize - tail);
   // Without this mark the zeros would stay in memory and the old bytes would remain on disk.
   cache->changed = true;
   return true;
}
