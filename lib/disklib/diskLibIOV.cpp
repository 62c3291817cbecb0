/*
 * diskLibIOV.cpp --
 *
 *    The check, dump and trace of I/O vectors, the progress accounting of
 *    long operations and the size text of log lines.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "diskLib.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

// Checks, dumps and traces I/O vectors, counts the progress of long operations and formats sizes
// for log lines. DiskLib_IOVIsValid dumps a vector it rejects, so the dump has to cope with the
// same broken input. The two trace calls share TraceIOV and differ only in the highest level they
// let through. An entry with the IOV_NODATA_BASE base and zero length is a marker that carries no
// data, and both the check and the trace treat it specially.
static bool
IsZeroMarker(const struct iovec &e)
{
   return e.iov_base == IOV_NODATA_BASE && e.iov_len == 0;
}

// Without a marker, the entry lengths must add up to numBytes, and numSectors must be numBytes
// rounded up to whole sectors: one byte more than two sectors needs numSectors 3. A vector with no
// entries is invalid.
bool
DiskLib_IOVIsValid(const IOVector *iov)
{
   bool valid = iov != NULL && iov->numEntries >= 1 && iov->entries != NULL;
   if (valid) {
      bool zeroMarker = false;
      uint64_t sum = 0;
      for (uint32_t i = 0; i < iov->numEntries && valid; i++) {
         const struct iovec &e = iov->entries[i];
         // Tested before the NULL check, so a marker is accepted whatever its base value is. One
         // marker anywhere turns off the size comparison for the whole vector, but a NULL base in
         // another entry still fails it.
         if (IsZeroMarker(e)) {
            zeroMarker = true;
         } else if (e.iov_base == NULL) {
            valid = false;
         } else {
            sum += e.iov_len;
         }
      }
      if (valid && !zeroMarker) {
         uint64_t sectors = (iov->numBytes + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
         valid = sum == iov->numBytes && sectors == iov->numSectors;
      }
   }
   if (!valid) {
      Log("DISKLIB-LIB   : iov not valid:\n");
      DiskLib_DumpIOV(iov);
   }
   return valid;
}

void
DiskLib_DumpIOV(const IOVector *iov)
{
   const char *name = "iov";
   if (iov == NULL) {
      Warning("###### %s is NULL!! ######\n", name);
      return;
   }
   Warning("###### dumping %s ######\n", name);
   Warning(" %s : %s\n", name, iov->read ? "READ" : "WRITE");
   Warning(" %s : startSector = %lld\n", name, (long long)iov->startSector);
   Warning(" %s : numSectors = %lld\n", name, (long long)iov->numSectors);
   Warning(" %s : numBytes = %lld\n", name, (long long)iov->numBytes);
   Warning(" %s : numEntries = %d\n", name, (int)iov->numEntries);
   // The entries pointer is tested here because a vector can be rejected for having none and still
   // be dumped.
   for (uint32_t i = 0; iov->entries != NULL && i < iov->numEntries; i++) {
      Warning(" %s : entries[%d].iov_base = %p\n", name, (int)i, iov->entries[i].iov_base);
      Warning(" %s : entries[%d].iov_len  = %d\n", name, (int)i, (int)iov->entries[i].iov_len);
   }
   Warning("###### end of dump ######\n");
}

/* One dump line: 16 bytes in hexadecimal, then as characters. */
static void
TraceDumpLine(const uint8_t *bytes, size_t count)
{
   // Each byte takes three characters, so 16 bytes fill 48 plus the terminator; count must not
   // exceed 16.
   char hex[16 * 3 + 1] = "";
   char text[16 + 1] = "";
   for (size_t i = 0; i < count; i++) {
      snprintf(hex + i * 3, sizeof hex - i * 3, "%02x ", bytes[i]);
      text[i] = bytes[i] >= 32 && bytes[i] <= 126 ? (char)bytes[i] : '.';
      text[i + 1] = '\0';
   }
   Log("DISKLIB-LIB   : %s%s\n", hex, text);
}

/* Levels above `maxLevel` are not traced. */
static void
TraceIOV(const IOVector *iov, uint32_t maxLevel)
{
   uint32_t level = DiskLib_Options()->traceLevel;
   if (level < 1 || level > 5 || iov == NULL) {
      return;
   }
   // The configured level is capped, not refused: level 5 with a maxLevel of 2 still logs the
   // header and the entry list.
   level = level < maxLevel ? level : maxLevel;
   size_t size = (size_t)iov->numSectors * DISKLIB_SECTOR_SIZE;
   uint8_t *buf = (uint8_t *)Util_SafeCalloc(1, size != 0 ? size : 1);
   // With a marker as first entry nothing is gathered, and the checksums and dump below describe
   // the zeroed buffer.
   bool zeroMarker = iov->numEntries >= 1 && IsZeroMarker(iov->entries[0]);
   if (!zeroMarker) {
      IOV_WriteIovToBuf(iov->entries, iov->numEntries, buf, size);
   }

   Log("DISKLIB-LIB   : TRACE: %s s: %lld    n: %lld : %d\n", iov->read ? "read " : "write",
       (long long)iov->startSector, (long long)iov->numSectors, (int)iov->numEntries);
   if (level >= 2) {
      for (uint32_t i = 0; i < iov->numEntries; i++) {
         Log("DISKLIB-LIB   : TRACE: [%d]: %p:%d\n", (int)i, iov->entries[i].iov_base,
             (int)iov->entries[i].iov_len);
      }
   }
   if (level >= 3) {
      Log("DISKLIB-LIB   : CHECKSUM: %s s: %lld    n: %lld : %#08x\n",
          iov->read ? "read " : "write", (long long)iov->startSector,
          (long long)iov->numSectors, Util_Checksum(buf, (int)size));
   }
   if (level >= 4) {
      for (uint64_t s = 0; s < iov->numSectors; s++) {
         Log("DISKLIB-LIB   : CHECKSUM:  sector: %lld     :     %#08x\n",
             (long long)(iov->startSector + s),
             Util_Checksum(buf + s * DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE));
      }
   }
   if (level >= 5) {
      for (size_t off = 0; off < size; off += 16) {
         TraceDumpLine(buf + off, size - off < 16 ? size - off : 16);
      }
   }
   free(buf);
}

void
DiskLib_TraceIOV(const IOVector *iov)
{
   TraceIOV(iov, 5);
}

void
DiskLib_TraceIOVNoData(const IOVector *iov)
{
   /* Checksums and dumps (levels 3 and up) would give away the plaintext. */
   TraceIOV(iov, 2);
}

// Adds the bytes to the sector count and calls back when it crosses a multiple of step or reaches
// total. With step 100, going from 90 to 110 changes the quotient from 0 to 1 and reports; going
// on to 130 does not.
void
DiskLib_ProgressUpdate(DiskLibProgress *progress, uint64_t bytes)
{
   if (progress == NULL || progress->cancelled) {
      return;
   }
   ASSERT(bytes % DISKLIB_SECTOR_SIZE == 0);
   ASSERT(progress->step != 0 && progress->total != 0);
   uint64_t n = bytes / DISKLIB_SECTOR_SIZE;
   uint64_t before = progress->done / progress->step;
   progress->done += n;
   if (n >= progress->step || progress->done / progress->step != before ||
       progress->done == progress->total) {
      if (progress->callback != NULL &&
          !progress->callback(progress->callbackData, progress->done, progress->total)) {
         // A callback that returns false cancels for good: later updates return at the top and
         // done stops advancing.
         progress->cancelled = 1;
      }
   }
}

// Gigabytes keep one decimal, while the smaller units are cut down to whole numbers: 1.5 GiB gives
// "1.5 Gb", 1.5 MiB gives "1 Mb" and 1023 bytes give "0 Kb".
int
DiskLib_FormatSize(uint64_t bytes, char *buffer, size_t bufferSize)
{
   const uint64_t kGiB = 1ull << 30;
   const uint64_t kMiB = 1ull << 20;
   if (bytes >= kGiB) {
      return Str_Snprintf(buffer, bufferSize, "%.1f Gb", (double)bytes / (double)kGiB);
   }
   if (bytes >= kMiB) {
      return Str_Snprintf(buffer, bufferSize, "%lld Mb", (long long)(bytes / kMiB));
   }
   return Str_Snprintf(buffer, bufferSize, "%lld Kb", (long long)(bytes >> 10));
}
