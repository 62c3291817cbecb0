/*
 * piecesVector.h --
 *
 *    An I/O vector over a list of buffers, as the disk library's tests
 *    send requests through links and extents: one entry per buffer, the
 *    sectors they add up to, starting at a given sector.
 */
#pragma once

#include <stdint.h>
#include <sys/uio.h>
#include <vector>

#include "iovector.h"

using Bytes = std::vector<uint8_t>;

/* The vector over `pieces`; its entries live in `entries`, which must
 * outlive it. */
inline IOVector
PiecesVector(bool read, uint64_t sector, std::vector<Bytes> &pieces,
             std::vector<struct iovec> &entries)
{
   uint64_t bytes = 0;
   entries.clear();
   for (Bytes &p : pieces) {
      entries.push_back({p.data(), p.size()});
      bytes += p.size();
   }
   IOVector iov = {};
   iov.read = read;
   iov.startSector = sector;
   iov.numSectors = bytes / 512;
   iov.numBytes = bytes;
   iov.numEntries = (uint32_t)entries.size();
   iov.entries = entries.data();
   return iov;
}
