/*
 * iovector.h --
 *
 *    I/O vectors: one read or write of a run of sectors whose data lies in
 *    several memory buffers (scatter/gather), with splitting at a sector
 *    boundary and copies between vectors and flat buffers.
 *
 *    Invariants: numBytes = numSectors * sector size, and the entries in use
 *    (numEntries of them from `entries`) cover numBytes bytes.  `entries`
 *    may point into the middle of an array after a split.  A vector made by
 *    IOV_Allocate, IOV_Duplicate or IOV_Split is one heap block with its own
 *    entry array after the header and is freed with IOV_Free; `allocEntries`
 *    names a separately allocated array that goes with the vector.
 *
 *    A request without data has exactly one entry {IOV_NODATA_BASE, 0};
 *    copying from or to such an entry is a programming error.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#define IOV_NODATA_BASE ((void *)(uintptr_t)0xF0F0)

typedef struct IOVector {
   bool read;                    // true for a read, false for a write
   uint64_t startSector;
   uint64_t numSectors;
   uint64_t numBytes;
   uint32_t numEntries;          // entries in use
   struct iovec *entries;        // the current first entry
   struct iovec *allocEntries;   // separately allocated array, or NULL
} IOVector;

/* A vector with room for `numEntries` entries after its header; the caller fills the rest. */
IOVector *IOV_Allocate(uint32_t numEntries);
/*
 * A one-entry vector over `buffer` in the caller's storage.  `entry` is
 * recorded as both `entries` and `allocEntries`; such a vector is never
 * given to IOV_Free.
 */
void IOV_Init(IOVector *iov, struct iovec *entry, uint64_t startSector, uint64_t numSectors,
              uint32_t sectorSize, void *buffer, bool read);
void IOV_Free(IOVector *iov);
/* A new vector with copies of the header and the entries (the data is shared). */
IOVector *IOV_Duplicate(const IOVector *iov);
/*
 * Copies the header into `copy` and the entries into `staticEntries` when
 * they fit in `numStaticEntries`, else into a new array that becomes the
 * copy's `allocEntries` (the caller frees it).
 */
void IOV_DuplicateStatic(const IOVector *iov, uint32_t numStaticEntries,
                         struct iovec *staticEntries, IOVector *copy);
/*
 * A working copy of `iov` to be cut up with IOV_Split: made as
 * IOV_DuplicateStatic does, so the caller frees `cursor->allocEntries`
 * (NULL when the inline table held the entries) once done; the splits
 * never free it.
 */
void IOV_MakeCursor(const IOVector *iov, uint32_t numStaticEntries, struct iovec *staticEntries,
                    IOVector *cursor);
/*
 * Splits off the first `numSectors` sectors (1 to iov->numSectors) into a
 * new vector; `iov` keeps the rest, an entry that crosses the cut being
 * shared between the two.
 */
IOVector *IOV_Split(IOVector *iov, uint64_t numSectors, uint32_t sectorSize);
/* True when every byte of every entry is 0. */
bool IOV_IsZero(const IOVector *iov);

/* Flat copies in entry order, until `bufSize` bytes or the entries end. */
void IOV_WriteIovToBuf(const struct iovec *entries, uint32_t numEntries, void *buf, size_t bufSize);
void IOV_WriteBufToIov(const void *buf, size_t bufSize, const struct iovec *entries,
                       uint32_t numEntries);
/*
 * The same, starting `iovOffset` bytes into the entries; the result is the
 * number of bytes copied (0, with a warning, when the offset is at or past
 * the entries' end).
 */
size_t IOV_WriteIovToBufPlus(const struct iovec *entries, uint32_t numEntries, void *buf,
                             size_t bufSize, uint64_t iovOffset);
size_t IOV_WriteBufToIovPlus(const void *buf, size_t bufSize, const struct iovec *entries,
                             uint32_t numEntries, uint64_t iovOffset);
/*
 * Copies the bytes of the sectors both vectors cover from `srcIov` to
 * `dstIov`; sectors are 1 << sectorSizeShift bytes.  Returns the bytes
 * copied (0, with a warning, when the vectors do not overlap).
 */
size_t IOV_WriteIovToIov(const IOVector *srcIov, IOVector *dstIov, uint32_t sectorSizeShift);
