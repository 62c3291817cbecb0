/*
 * iovector.cpp --
 *
 *    Scatter/gather vectors (see iovector.h).  Allocation failures are
 *    fatal; broken vectors and out-of-range requests are programming errors
 *    and stop the process.
 */

#include <stdlib.h>
#include <string.h>

#include "iovector.h"
#include "panic.h"
#include "util.h"

/* Bug number carried by the stop on a flat copy to or from no buffer. */
#define IOV_NULL_BUFFER_BUG 29009

// Describes a run of sectors as a list of memory pieces, and copies, splits and moves data through
// such lists. Duplicating or splitting a vector copies only the descriptors, so the results share
// the same data buffers. The entries may sit right behind the header, in the caller's array or in
// a block of their own; allocEntries names the block to free, while entries may move forward as
// IOV_Split consumes the vector. The offset-based copies find their starting entry through
// IOVFindOffset, and IOV_WriteIovToIov builds on them to copy the sectors two vectors have in
// common.
static bool
IOVIsNoData(const struct iovec *e)
{
   return e->iov_base == IOV_NODATA_BASE && e->iov_len == 0;
}

IOVector *
IOV_Allocate(uint32_t numEntries)
{
   // Header and entries share one block, so a single free releases both and allocEntries stays
   // NULL.
   IOVector *iov = static_cast<IOVector *>(
      Util_SafeMalloc(sizeof(IOVector) + (size_t)numEntries * sizeof(struct iovec)));
   // Clears the header only; the entries hold garbage until the caller fills them.
   memset(iov, 0, sizeof *iov);
   iov->entries = reinterpret_cast<struct iovec *>(iov + 1);
   iov->allocEntries = NULL;
   iov->numEntries = numEntries;
   return iov;
}

void
IOV_Init(IOVector *iov, struct iovec *entry, uint64_t startSector, uint64_t numSectors,
         uint32_t sectorSize, void *buffer, bool read)
{
   ASSERT(iov != NULL);
   ASSERT(entry != NULL);

   iov->read = read;
   iov->startSector = startSector;
   iov->numSectors = numSectors;
   iov->numBytes = numSectors * sectorSize;
   iov->numEntries = 1;
   iov->entries = entry;
   // IOV_Free will pass this entry to free(), and the header as well, so both must be heap blocks
   // if the vector is to end there.
   iov->allocEntries = entry;
   entry->iov_base = buffer;
   entry->iov_len = (uint32_t)iov->numBytes;
}

void
IOV_Free(IOVector *iov)
{
   if (iov == NULL) {
      return;
   }
   // Frees allocEntries rather than entries, which may point into the middle of a block after a
   // split. It is NULL when the entries lie behind the header.
   free(iov->allocEntries);
   free(iov);
}

IOVector *
IOV_Duplicate(const IOVector *iov)
{
   ASSERT(iov != NULL);

   IOVector *copy = IOV_Allocate(iov->numEntries);
   // The structure copy below overwrites the entries pointer, so the copy's own array is
   // remembered first.
   struct iovec *own = copy->entries;
   *copy = *iov;
   copy->entries = own;
   copy->allocEntries = NULL;
   memcpy(own, iov->entries, iov->numEntries * sizeof(struct iovec));
   return copy;
}

void
IOV_DuplicateStatic(const IOVector *iov, uint32_t numStaticEntries, struct iovec *staticEntries,
                    IOVector *copy)
{
   ASSERT(iov != NULL);
   ASSERT(copy != NULL);

   *copy = *iov;
   // Five entries with room for four go to the heap; four or fewer use the caller's array, which
   // must then outlive the copy. The header belongs to the caller in both cases, so releasing the
   // copy means freeing allocEntries, and IOV_Free fits only if the header is a heap block too.
   if (iov->numEntries > numStaticEntries) {
      copy->entries = static_cast<struct iovec *>(
         Util_SafeMalloc(iov->numEntries * sizeof(struct iovec)));
      copy->allocEntries = copy->entries;
   } else {
      ASSERT(staticEntries != NULL || iov->numEntries == 0);
      copy->entries = staticEntries;
      copy->allocEntries = NULL;
   }
   if (iov->numEntries > 0) {
      memcpy(copy->entries, iov->entries, iov->numEntries * sizeof(struct iovec));
   }
}

void
IOV_MakeCursor(const IOVector *iov, uint32_t numStaticEntries, struct iovec *staticEntries,
               IOVector *cursor)
{
   // The cursor has its own entry list, so IOV_Split can advance and trim it without changing the
   // list in iov.
   IOV_DuplicateStatic(iov, numStaticEntries, staticEntries, cursor);
}

// Cuts the first numSectors off iov and returns them as a new vector, to be released with
// IOV_Free; iov keeps the rest.
IOVector *
IOV_Split(IOVector *iov, uint64_t numSectors, uint32_t sectorSize)
{
   ASSERT(iov != NULL);
   ASSERT(numSectors >= 1 && numSectors <= iov->numSectors);

   // Each entry of iov adds at most one to the new vector, even the one that is cut, so the same
   // number of entries is enough.
   IOVector *head = IOV_Allocate(iov->numEntries > 0 ? iov->numEntries : 1);
   struct iovec *own = head->entries;
   *head = *iov;
   head->entries = own;
   head->allocEntries = NULL;
   head->numSectors = numSectors;
   head->numEntries = 0;

   const uint64_t splitBytes = numSectors * sectorSize;

   // The no-data marker has length zero and cannot be cut by bytes. Both vectors keep the marker
   // and only the sector and byte counts are divided.
   if (iov->numEntries == 1 && IOVIsNoData(&iov->entries[0])) {
      own[0] = iov->entries[0];
      head->numEntries = 1;
      head->numBytes = splitBytes;
      iov->startSector += numSectors;
      iov->numSectors -= numSectors;
      iov->numBytes -= splitBytes;
   } else if (numSectors == iov->numSectors) {
      // Everything is taken: iov stays behind with no entries, but still holds any allocEntries
      // block and has to be released as usual.
      memcpy(own, iov->entries, iov->numEntries * sizeof(struct iovec));
      head->numEntries = iov->numEntries;
      iov->startSector += numSectors;
      iov->numSectors = 0;
      iov->numBytes = 0;
      iov->numEntries = 0;
   } else {
      iov->startSector += numSectors;
      iov->numSectors -= numSectors;

      uint64_t taken = 0;
      uint32_t i = 0;       // the entry V continues with
      uint32_t count = 0;   // entries handed to the new vector
      for (;;) {
         // The entries must hold at least splitBytes in total; a vector whose counts promise more
         // than its entries hold stops here.
         ASSERT(i < iov->numEntries);
         struct iovec *e = &iov->entries[i];
         // An entry that ends exactly at the cut goes over whole. With 512-byte sectors, entries
         // of 1024 and 4096 bytes and a cut at 4 sectors, the first is taken whole and the second
         // gives 1024 bytes, leaving 3072 in iov.
         if (taken + e->iov_len <= splitBytes) {
            own[count++] = *e;
            taken += e->iov_len;
            i++;
            if (taken == splitBytes) {
               break;
            }
         } else {
            /* The entry crosses the cut: both vectors get a part of it. */
            size_t part = (size_t)(splitBytes - taken);
            own[count].iov_base = e->iov_base;
            own[count].iov_len = part;
            count++;
            // Trims the entry in place, so any other vector using this same entry array sees the
            // change.
            e->iov_base = static_cast<char *>(e->iov_base) + part;
            e->iov_len -= part;
            break;
         }
      }
      head->numEntries = count;
      head->numBytes = splitBytes;
      // Steps past the entries that were handed over whole; a cut entry becomes the first one.
      // allocEntries keeps the start of the block for IOV_Free.
      iov->entries += i;
      iov->numEntries -= i;
      iov->numBytes -= splitBytes;
   }
   ASSERT(head->numEntries >= 1);
   return head;
}

bool
IOV_IsZero(const IOVector *iov)
{
   ASSERT(iov != NULL);

   for (uint32_t i = 0; i < iov->numEntries; i++) {
      const struct iovec *e = &iov->entries[i];
      // Empty entries, the no-data marker among them, count as zero, and so does a vector without
      // entries.
      if (e->iov_len == 0) {
         continue;
      }
      ASSERT(e->iov_base != NULL);
      const unsigned char *p = static_cast<const unsigned char *>(e->iov_base);
      size_t len = e->iov_len;
      /* Words first; memcpy keeps unaligned buffers well defined. */
      for (; len >= sizeof(uint32_t); p += sizeof(uint32_t), len -= sizeof(uint32_t)) {
         uint32_t w;
         memcpy(&w, p, sizeof w);
         if (w != 0) {
            return false;
         }
      }
      // At most three bytes are left over from the word loop.
      for (; len > 0; p++, len--) {
         if (*p != 0) {
            return false;
         }
      }
   }
   return true;
}

void
IOV_WriteIovToBuf(const struct iovec *entries, uint32_t numEntries, void *buf, size_t bufSize)
{
   ASSERT_BUG(IOV_NULL_BUFFER_BUG, buf != NULL);
   ASSERT(entries != NULL || numEntries == 0);

   char *out = static_cast<char *>(buf);
   size_t left = bufSize;
   // Stops at the shorter of buffer and entries, and does not report a shortfall to the caller.
   for (uint32_t i = 0; i < numEntries && left > 0; i++) {
      // Checked even for an empty entry, so a NULL base with length zero stops here, though the
      // offset-based copies accept it.
      ASSERT(entries[i].iov_base != NULL && entries[i].iov_base != IOV_NODATA_BASE);
      size_t n = entries[i].iov_len < left ? entries[i].iov_len : left;
      memcpy(out, entries[i].iov_base, n);
      out += n;
      left -= n;
   }
}

void
IOV_WriteBufToIov(const void *buf, size_t bufSize, const struct iovec *entries, uint32_t numEntries)
{
   ASSERT_BUG(IOV_NULL_BUFFER_BUG, buf != NULL);
   ASSERT(entries != NULL || numEntries == 0);

   const char *in = static_cast<const char *>(buf);
   size_t left = bufSize;
   for (uint32_t i = 0; i < numEntries && left > 0; i++) {
      ASSERT(entries[i].iov_base != NULL && entries[i].iov_base != IOV_NODATA_BASE);
      size_t n = entries[i].iov_len < left ? entries[i].iov_len : left;
      memcpy(entries[i].iov_base, in, n);
      in += n;
      left -= n;
   }
}

/*
 * Finds the entry holding byte `iovOffset` and the offset inside it.  False,
 * with a warning, when the offset is at or past the entries' end.
 */
static bool
IOVFindOffset(const struct iovec *entries, uint32_t numEntries, uint64_t iovOffset,
              uint32_t *index, size_t *inner)
{
   uint64_t entryOffset = 0;
   uint32_t i = 0;
   for (; i < numEntries; i++) {
      // The strict comparison skips empty entries and gives a boundary to the entry that starts
      // there. With lengths 512, 0 and 1024, offset 512 yields index 2 and inner offset 0.
      if (entryOffset + entries[i].iov_len > iovOffset) {
         break;
      }
      entryOffset += entries[i].iov_len;
   }
   if (i == numEntries) {
      Warning("%s:%d i %d (of %d), offsets: entry %d, iov %d invalid iov offset\n", __FILE__,
              __LINE__, (int)i, (int)numEntries, (int)entryOffset, (int)iovOffset);
      return false;
   }
   *index = i;
   *inner = (size_t)(iovOffset - entryOffset);
   return true;
}

static void
IOVCheckDataEntry(const struct iovec *e)
{
   ASSERT(e->iov_base != IOV_NODATA_BASE);
   ASSERT(e->iov_base != NULL || e->iov_len == 0);
}

size_t
IOV_WriteIovToBufPlus(const struct iovec *entries, uint32_t numEntries, void *buf, size_t bufSize,
                      uint64_t iovOffset)
{
   ASSERT(buf != NULL);
   ASSERT(entries != NULL || numEntries == 0);

   uint32_t i;
   size_t inner;
   if (!IOVFindOffset(entries, numEntries, iovOffset, &i, &inner)) {
      return 0;
   }
   char *out = static_cast<char *>(buf);
   size_t copied = 0;
   // The inner offset applies to the first entry only; later entries are copied from their start.
   for (; i < numEntries && copied < bufSize; i++, inner = 0) {
      IOVCheckDataEntry(&entries[i]);
      if (entries[i].iov_len == 0) {
         continue;
      }
      size_t n = entries[i].iov_len - inner;
      if (n > bufSize - copied) {
         n = bufSize - copied;
      }
      memcpy(out + copied, static_cast<const char *>(entries[i].iov_base) + inner, n);
      copied += n;
   }
   // Less than bufSize when the entries run out first.
   return copied;
}

size_t
IOV_WriteBufToIovPlus(const void *buf, size_t bufSize, const struct iovec *entries,
                      uint32_t numEntries, uint64_t iovOffset)
{
   ASSERT(buf != NULL);
   ASSERT(entries != NULL || numEntries == 0);

   uint32_t i;
   size_t inner;
   if (!IOVFindOffset(entries, numEntries, iovOffset, &i, &inner)) {
      return 0;
   }
   const char *in = static_cast<const char *>(buf);
   size_t copied = 0;
   for (; i < numEntries && copied < bufSize; i++, inner = 0) {
      IOVCheckDataEntry(&entries[i]);
      if (entries[i].iov_len == 0) {
         continue;
      }
      size_t n = entries[i].iov_len - inner;
      if (n > bufSize - copied) {
         n = bufSize - copied;
      }
      // Mirrors IOV_WriteIovToBufPlus with the direction reversed: the offset still counts in the
      // entries, while the flat buffer is read from its start.
      memcpy(static_cast<char *>(entries[i].iov_base) + inner, in + copied, n);
      copied += n;
   }
   return copied;
}

size_t
IOV_WriteIovToIov(const IOVector *srcIov, IOVector *dstIov, uint32_t sectorSizeShift)
{
   ASSERT(srcIov != NULL);
   ASSERT(dstIov != NULL);

   // Both ranges become byte positions on the same disk scale, so one sector size must hold for
   // both vectors. With a shift of 9, sector 8 begins at byte 4096.
   uint64_t srcStart = srcIov->startSector << sectorSizeShift;
   uint64_t srcEnd = srcStart + srcIov->numBytes;
   uint64_t dstStart = dstIov->startSector << sectorSizeShift;
   uint64_t dstEnd = dstStart + dstIov->numBytes;
   // Source sectors 8 to 15 and destination sectors 12 to 19, at 512 bytes each, meet in bytes
   // 6144 to 8192. That is 2048 bytes, from offset 2048 in the source and offset 0 in the
   // destination.
   uint64_t start = srcStart > dstStart ? srcStart : dstStart;
   uint64_t end = srcEnd < dstEnd ? srcEnd : dstEnd;

   // Ranges that merely touch have nothing in common and end here too.
   if (start >= end) {
      Warning("%s:%d iov [%Lu:%Lu] and [%Lu:%Lu] - no overlap!\n", __FILE__, __LINE__,
              (unsigned long long)srcIov->startSector, (unsigned long long)srcIov->numSectors,
              (unsigned long long)dstIov->startSector, (unsigned long long)dstIov->numSectors);
      return 0;
   }
   ASSERT(end - start <= UINT32_MAX);
   size_t overlap = (size_t)(end - start);

   uint32_t i;
   size_t inner;
   if (!IOVFindOffset(srcIov->entries, srcIov->numEntries, start - srcStart, &i, &inner)) {
      return 0;
   }
   uint64_t dstOffset = start - dstStart;
   size_t copied = 0;
   for (; i < srcIov->numEntries && copied < overlap; i++, inner = 0) {
      const struct iovec *e = &srcIov->entries[i];
      IOVCheckDataEntry(e);
      if (e->iov_len == 0) {
         /* An empty entry is no reason to stop short of the overlap. */
         continue;
      }
      size_t n = e->iov_len - inner;
      if (n > overlap - copied) {
         n = overlap - copied;
      }
      // One source piece may spread over several destination entries; the call finds the right one
      // from dstOffset each time.
      size_t done = IOV_WriteBufToIovPlus(static_cast<const char *>(e->iov_base) + inner, n,
                                          dstIov->entries, dstIov->numEntries, dstOffset);
      copied += done;
      dstOffset += done;
      // The destination entries hold less than its numBytes promised, so there is no room for
      // later pieces either.
      if (done < n) {
         break;
      }
   }
   return copied;
}
