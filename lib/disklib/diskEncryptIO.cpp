/*
 * diskEncryptIO.cpp --
 *
 *    The sector transform and the encrypted I/O path.  A request moves
 *    through a bounce buffer of whole sectors: a read decrypts it into the
 *    caller's vector; a write encrypts the caller's bytes into it and, when
 *    the last sector is partial, first reads that sector back so that the
 *    bytes beyond the write are the disk's own.
 */

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "diskLibEncrypt.h"
#include "diskLibSparse.h"
#include "panic.h"
#include "util.h"

namespace {

struct EncRequest {
   DiskLibDataKey *dataKey;
   AIOMgrHandle *handle;
   AIOMgrCallback callback;
   void *clientData;
   uint64_t offset;
   uint64_t length;
   uint64_t rounded;
   uint64_t firstSector;
   struct iovec *iov;
   uint32_t numEntries;
   uint8_t *bounce;
   uint8_t tail[DISKLIB_SECTOR_SIZE];   /* the caller's bytes of a partial last sector */
   /* Where a call without callback finds its result. */
   bool *syncDone;
   AIOMgrError *syncResult;
};

/* Copies `length` bytes between the caller's vector and a flat buffer. */
void
CopyVector(const struct iovec *iov, uint32_t numEntries, uint8_t *flat, uint64_t length,
           bool toFlat)
{
   uint64_t done = 0;
   for (uint32_t i = 0; i < numEntries && done < length; i++) {
      size_t n = iov[i].iov_len;
      if (n > length - done) {
         n = (size_t)(length - done);
      }
      if (toFlat) {
         memcpy(flat + done, iov[i].iov_base, n);
      } else {
         memcpy(iov[i].iov_base, flat + done, n);
      }
      done += n;
   }
}

void
CryptSectors(const EncRequest *r, uint64_t count, bool encrypt)
{
   for (uint64_t i = 0; i < count; i++) {
      uint8_t *s = r->bounce + i * DISKLIB_SECTOR_SIZE;
      DiskLibEncrypt_Sector(r->dataKey, r->firstSector + i, s, s, encrypt);
   }
}

void
Finish(EncRequest *r, uint64_t bytes, AIOMgrError result)
{
   AIOMgrCallback callback = r->callback;
   void *clientData = r->clientData;
   if (bytes > r->length) {
      bytes = r->length;
   }
   if (r->syncDone != NULL) {
      *r->syncDone = true;
      *r->syncResult = result;
   }
   Crypto_Zero(r->bounce, r->rounded);
   free(r->bounce);
   free(r->iov);
   DiskLibDataKey_Release(r->dataKey);
   Crypto_Zero(r, sizeof *r);
   free(r);
   if (callback != NULL) {
      callback(clientData, 0, bytes, result);
   }
}

void
Submit(EncRequest *r, uint8_t *buffer, uint64_t length, uint64_t offset, int isWrite,
       AIOMgrCallback done)
{
   struct iovec v = {buffer, (size_t)length};
   AIOMgrError e = AIOMgr_Queue(r->handle, &v, 1, isWrite, offset, length, 0, done, r);
   if (e != AIOMGR_ASYNC) {
      /* A back end that answered at once instead of through the callback. */
      done(r, 0, 0, e);
   }
}

void
WriteDone(void *data, uint32_t, uint64_t bytes, AIOMgrError result)
{
   Finish(static_cast<EncRequest *>(data), bytes, result);
}

void
ReadDone(void *data, uint32_t, uint64_t bytes, AIOMgrError result)
{
   EncRequest *r = static_cast<EncRequest *>(data);
   if (result == AIOMGR_SUCCESS) {
      CryptSectors(r, r->rounded / DISKLIB_SECTOR_SIZE, false);
      CopyVector(r->iov, r->numEntries, r->bounce, r->length, false);
   }
   Finish(r, bytes, result);
}

/*
 * The disk's own last sector is back: merge the caller's bytes into its
 * plain text.  When it could not be read the write ends here, so the
 * sector never receives bytes that did not come from the disk.
 */
void
TailReadDone(void *data, uint32_t, uint64_t, AIOMgrError result)
{
   EncRequest *r = static_cast<EncRequest *>(data);
   if (result != AIOMGR_SUCCESS) {
      Finish(r, 0, result);
      return;
   }
   uint64_t whole = r->length / DISKLIB_SECTOR_SIZE;
   uint8_t *last = r->bounce + whole * DISKLIB_SECTOR_SIZE;
   DiskLibEncrypt_Sector(r->dataKey, r->firstSector + whole, last, last, false);
   memcpy(last, r->tail, r->length % DISKLIB_SECTOR_SIZE);
   DiskLibEncrypt_Sector(r->dataKey, r->firstSector + whole, last, last, true);
   Crypto_Zero(r->tail, sizeof r->tail);
   Submit(r, r->bounce, r->rounded, r->offset, 1, WriteDone);
}

}  // namespace

void
DiskLibEncrypt_Sector(const DiskLibDataKey *dataKey, uint64_t sector, const uint8_t *in,
                      uint8_t *out, bool encrypt)
{
   uint8_t base[32];
   uint8_t iv[32];
   uint32_t n = dataKey->ivLength;
   ASSERT(n >= 8 && n <= sizeof iv);
   memcpy(base, dataKey->iv, n);
   for (int b = 0; b < 8; b++) {
      base[b] ^= (uint8_t)(sector >> (56 - 8 * b));
   }
   VERIFY(CryptoKey_EncryptBlock(dataKey->key, base, iv, n) == CRYPTO_ERROR_SUCCESS);
   CryptoError ce = encrypt ? CryptoKey_CBCEncrypt(dataKey->key, iv, n, in, out,
                                                   DISKLIB_SECTOR_SIZE)
                            : CryptoKey_CBCDecrypt(dataKey->key, iv, n, in, out,
                                                   DISKLIB_SECTOR_SIZE);
   VERIFY(ce == CRYPTO_ERROR_SUCCESS);
   Crypto_Zero(base, sizeof base);
   Crypto_Zero(iv, sizeof iv);
}

AIOMgrError
DiskLibEncrypt_Queue(DiskLibDataKey *dataKey, AIOMgrHandle *handle, const struct iovec *iov,
                     uint32_t numEntries, int direction, uint64_t offset, uint64_t length,
                     AIOMgrCallback callback, void *clientData, uint64_t firstSector)
{
   ASSERT(offset % DISKLIB_SECTOR_SIZE == 0);
   ASSERT(length != 0);
   ASSERT(direction == DISKLIB_ENCRYPT_READ || direction == DISKLIB_ENCRYPT_WRITE);
   if (dataKey == NULL) {
      return AIOMgr_Queue(handle, iov, numEntries, direction, offset, length, 0, callback,
                          clientData);
   }
   uint64_t sum = 0;
   for (uint32_t i = 0; i < numEntries; i++) {
      sum += iov[i].iov_len;
   }
   ASSERT(numEntries >= 1 && sum == length);

   EncRequest *r = static_cast<EncRequest *>(Util_SafeCalloc(1, sizeof *r));
   r->dataKey = DiskLibDataKey_Ref(dataKey);
   r->handle = handle;
   r->callback = callback;
   r->clientData = clientData;
   r->offset = offset;
   r->length = length;
   r->rounded = (length + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE * DISKLIB_SECTOR_SIZE;
   ASSERT(r->rounded >> 32 == 0);
   r->firstSector = firstSector;
   r->iov = static_cast<struct iovec *>(Util_SafeMalloc(numEntries * sizeof *iov));
   memcpy(r->iov, iov, numEntries * sizeof *iov);
   r->numEntries = numEntries;
   r->bounce = static_cast<uint8_t *>(Sparse_AllocAligned((size_t)r->rounded));

   bool done = false;
   AIOMgrError result = AIOMGR_SUCCESS;
   if (callback == NULL) {
      r->syncDone = &done;
      r->syncResult = &result;
   }
   if (direction == DISKLIB_ENCRYPT_READ) {
      Submit(r, r->bounce, r->rounded, offset, 0, ReadDone);
   } else {
      uint64_t whole = length / DISKLIB_SECTOR_SIZE;
      CopyVector(r->iov, numEntries, r->bounce, length, true);
      CryptSectors(r, whole, true);
      if (length % DISKLIB_SECTOR_SIZE == 0) {
         Submit(r, r->bounce, r->rounded, offset, 1, WriteDone);
      } else {
         uint8_t *last = r->bounce + whole * DISKLIB_SECTOR_SIZE;
         memcpy(r->tail, last, length % DISKLIB_SECTOR_SIZE);
         Submit(r, last, DISKLIB_SECTOR_SIZE, offset + whole * DISKLIB_SECTOR_SIZE, 0,
                TailReadDone);
      }
   }
   if (callback != NULL) {
      return AIOMGR_ASYNC;
   }
   while (!done && AIOMgr_Drain(handle, 0, 0)) {
   }
   VERIFY(done);
   return result;
}
