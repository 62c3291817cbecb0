/*
 * foreignVpcUtil.cpp --
 *
 *    The parts of the foreign virtual-PC extent kinds that both share: the
 *    synchronous transfer, the geometry guess, loading the header (dynamic)
 *    or footer (fixed), the probes the descriptor layer asks, and opening
 *    the image file.
 */

#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "diskLibExtent.h"
#include "fileIO.h"
#include "foreignVpcInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

/* The longest file name a location may give, without its terminator. */
const size_t kMaxLocationName = 4095;

// Widens each byte before its shift, because a first byte of 0x80 or more shifted by 24 as a plain
// int would not fit. Working byte by byte also makes the result independent of the host's byte
// order and of the alignment of `p`.
uint32_t
Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t
Be64(const uint8_t *p)
{
   return (uint64_t)Be32(p) << 32 | Be32(p + 4);
}

/* Size check and read of `length` bytes at `offset` (from the end when fromEnd). */
DiskLibError
ReadHead(AIOMgrHandle *handle, uint32_t length, bool fromEnd, uint8_t **raw)
{
   *raw = NULL;
   uint64_t size = 0;
   AIOMgrError ae = AIOMgr_GetSize(handle, &size);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   // This test must come before the subtraction below: with fromEnd, size - length would wrap for
   // a shorter file. A file of exactly `length` bytes passes and is read from offset 0 either way.
   if (size < length) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // Owned here until the read succeeds, then handed to the caller through *raw. On failure *raw
   // stays NULL, so the caller has nothing to free.
   uint8_t *buf = static_cast<uint8_t *>(Util_SafeCalloc(1, length));
   DiskLibError err = VpcUtil_SyncIO(handle, length, 0, buf, fromEnd ? size - length : 0);
   if (DISKLIB_FAILED(err)) {
      free(buf);
      return err;
   }
   *raw = buf;
   return DISKLIBERR_SUCCESS;
}

/* The footer fields at `footer`. */
void
ReadFooterFields(const uint8_t *footer, VpcHeader *header)
{
   // The same offsets serve both kinds, since a dynamic image starts with a block laid out like
   // the footer that ends a fixed one. The fields are big-endian.
   header->originalSize = Be64(footer + 40);
   header->currentSize = Be64(footer + 48);
   header->diskType = Be32(footer + 60);
}

}  // namespace

// Moves one contiguous buffer as a single-entry vector. Zero lengths are not allowed. Any result
// but AIOMGR_SUCCESS becomes a DISKLIBERR_IOMGR error that carries the manager's own code.
DiskLibError
VpcUtil_SyncIO(AIOMgrHandle *fileHandle, uint32_t length, int isWrite, void *buffer,
               uint64_t byteOffset)
{
   ASSERT(buffer != NULL && length >= 1 && (isWrite == 0 || isWrite == 1));
   struct iovec entry = {buffer, length};
   AIOMgrError ae =
      AIOMgr_Queue(fileHandle, &entry, 1, isWrite, byteOffset, length, 0, NULL, NULL);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   return DISKLIBERR_SUCCESS;
}

// Takes the first row that can hold the capacity within 1024 cylinders. 507904 sectors (1024 * 16
// * 31) still use 16/31 and give 1024 cylinders; one sector more moves to 16/63 and gives 503. The
// division rounds down, so the geometry may cover slightly fewer sectors than the capacity.
void
VpcUtil_GuessGeometry(uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                      uint32_t *sectorsPerTrack)
{
   static const struct {
      uint32_t heads;
      uint32_t sectors;
   } rows[] = {{16, 31}, {16, 63}, {32, 63}, {64, 63}, {128, 63}, {255, 63}};
   const size_t last = sizeof rows / sizeof rows[0] - 1;
   size_t i = 0;
   // Stopping at the last row keeps the index in range; larger disks use 255/63 with more than
   // 1024 cylinders. The ull constant makes the product 64-bit.
   while (i < last && capacity > 1024ull * rows[i].heads * rows[i].sectors) {
      i++;
   }
   *heads = rows[i].heads;
   *sectorsPerTrack = rows[i].sectors;
   *cylinders = (uint32_t)(capacity / ((uint64_t)rows[i].heads * rows[i].sectors));
}

// Separates "could not read" from "not this format": the first returns an error, the second
// returns success with *accepted false. In both cases the header stays zeroed, with raw NULL.
DiskLibError
VpcLoadSparseHeader(AIOMgrHandle *handle, VpcHeader *header, bool *accepted)
{
   memset(header, 0, sizeof *header);
   *accepted = false;
   uint8_t *raw = NULL;
   DiskLibError err = ReadHead(handle, VPC_SPARSE_HEADER_SIZE, false, &raw);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Both signatures are required, 512 bytes apart, because the first one alone also appears in
   // images without a dynamic header.
   if (memcmp(raw, "conectix", 8) != 0 || memcmp(raw + 512, "cxsparse", 8) != 0) {
      free(raw);
      return DISKLIBERR_SUCCESS;
   }
   // The buffer now belongs to the header, and VpcHeaderFree releases it.
   header->raw = raw;
   ReadFooterFields(raw, header);
   header->maxTableEntries = Be32(raw + 512 + 28);
   *accepted = true;
   return DISKLIBERR_SUCCESS;
}

// Follows the same contract as VpcLoadSparseHeader, but reads the last VPC_FOOTER_SIZE bytes of
// the file, where a fixed image keeps its only description.
DiskLibError
VpcLoadFlatFooter(AIOMgrHandle *handle, VpcHeader *header, bool *accepted)
{
   memset(header, 0, sizeof *header);
   *accepted = false;
   uint8_t *raw = NULL;
   DiskLibError err = ReadHead(handle, VPC_FOOTER_SIZE, true, &raw);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Decoded into a local first, so that a rejected footer leaves the caller's header all zero.
   VpcHeader fields = {};
   ReadFooterFields(raw, &fields);
   // The signature is not enough here: a dynamic image ends in a footer with the same signature,
   // and only the disk type tells the two apart.
   if (fields.diskType != VPC_DISK_TYPE_FIXED || memcmp(raw, "conectix", 8) != 0) {
      free(raw);
      return DISKLIBERR_SUCCESS;
   }
   *header = fields;
   // Must follow the structure copy, which would otherwise overwrite it with the NULL from
   // `fields`.
   header->raw = raw;
   *accepted = true;
   return DISKLIBERR_SUCCESS;
}

// Releases just the raw bytes; the decoded sizes and type stay readable. Clearing the pointer
// makes a second call harmless.
void
VpcHeaderFree(VpcHeader *header)
{
   free(header->raw);
   header->raw = NULL;
}

// A read error, or a file too short for the header, answers false like a foreign format, so the
// reason is lost to the caller.
bool
VpcSparse_Probe(AIOMgrHandle *fileHandle)
{
   VpcHeader header;
   bool accepted = false;
   if (DISKLIB_FAILED(VpcLoadSparseHeader(fileHandle, &header, &accepted))) {
      return false;
   }
   // Needed for the accepted case; after a rejection raw is NULL and this does nothing.
   VpcHeaderFree(&header);
   return accepted;
}

bool
VpcFlat_Probe(AIOMgrHandle *fileHandle)
{
   VpcHeader header;
   bool accepted = false;
   if (DISKLIB_FAILED(VpcLoadFlatFooter(fileHandle, &header, &accepted))) {
      return false;
   }
   VpcHeaderFree(&header);
   return accepted;
}

// *fileName is set before the open is tried and stays set if the open fails, so the caller must
// free it on failure too. It is NULL only when the location could not be parsed.
DiskLibError
VpcOpenFile(const char *logPrefix, uint32_t openFlags, const char *location,
            const char *descriptorDirectory, char **fileName, AIOMgrHandle **handle,
            const char **reason)
{
   *fileName = NULL;
   *handle = NULL;
   *reason = NULL;
   // The name is the text between the first two quotes: a location holding "a.vhd" in quotes, with
   // directory /vm, opens /vm/a.vhd. A missing location or quote leaves `close` NULL, which is
   // tested before the length is computed.
   const char *open = location != NULL ? strchr(location, '"') : NULL;
   const char *close = open != NULL ? strchr(open + 1, '"') : NULL;
   if (close == NULL || (size_t)(close - open - 1) > kMaxLocationName) {
      *reason = "Failed to parse backing file name.";
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   char *name = Util_SafeStrndup(open + 1, (size_t)(close - open - 1));
   if (descriptorDirectory == NULL || descriptorDirectory[0] == '\0' || name[0] == '/') {
      *fileName = name;
   } else {
      *fileName = Str_Asprintf(NULL, "%s/%s", descriptorDirectory, name);
      ASSERT_MEM_ALLOC(*fileName);
      free(name);
   }

   DiskLibError err = DiskExtent_OpenFile(logPrefix, openFlags, *fileName, handle);
   if (DISKLIB_FAILED(err)) {
      *reason = "AIOMgr_Open failed";
   }
   return err;
}

// Opens the file before allocating the extent, so a failed open has only the name to free. On
// success the extent owns both name and handle. The cast requires VpcExtentCommon to lie at the
// start of the `typeSize` object.
DiskLibError
VpcExtentStart(const DiskExtentOps *ops, size_t typeSize, const char *logPrefix,
               uint32_t openFlags, const char *location, const char *descriptorDirectory,
               size_t clientAreaSize, VpcExtentCommon **common)
{
   *common = NULL;
   char *fileName = NULL;
   AIOMgrHandle *handle = NULL;
   const char *reason = NULL;
   DiskLibError err = VpcOpenFile(logPrefix, openFlags, location, descriptorDirectory,
                                  &fileName, &handle, &reason);
   if (DISKLIB_FAILED(err)) {
      // Logged before the free, since the message prints the name and uses its presence to tell an
      // open failure from a parse failure.
      VpcLogOpenFailure(logPrefix, fileName, location, err, reason);
      free(fileName);
      return err;
   }
   VpcExtentCommon *vc =
      reinterpret_cast<VpcExtentCommon *>(DiskExtent_Alloc(ops, typeSize, clientAreaSize));
   vc->fileName = fileName;
   vc->handle = handle;
   *common = vc;
   return DISKLIBERR_SUCCESS;
}

// `load` selects the format. *reason stays NULL when the load itself fails. The zero-capacity
// error leaves header->raw allocated, so the caller has to call VpcHeaderFree after that failure
// as well.
DiskLibError
VpcExtentLoadHeader(VpcExtentCommon *vc, VpcLoadFunc load, VpcHeader *header,
                    const char **reason)
{
   *reason = NULL;
   bool accepted = false;
   DiskLibError err = load(vc->handle, header, &accepted);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (!accepted) {
      *reason = "Failed to load header.";
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // Counts whole sectors; a trailing part is dropped, and a size below one sector becomes 0 and
   // is refused.
   vc->capacity = header->originalSize / DISKLIB_SECTOR_SIZE;
   if (vc->capacity == 0) {
      *reason = "Disk has no sectors.";
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   return DISKLIBERR_SUCCESS;
}

void
VpcLogOpenFailure(const char *logPrefix, const char *fileName, const char *location,
                  DiskLibError err, const char *reason)
{
   Log("%s \"%s\" : failed to %s (%d): %s\n", logPrefix,
       fileName != NULL ? fileName : (location != NULL ? location : ""),
       fileName != NULL ? "open" : "parse", (int)err, reason != NULL ? reason : "");
}

VpcExtentCommon *
VpcCommon(DiskExtent *extent)
{
   const DiskExtentOps *ops = DiskExtent_Ops(extent);
   // The cast below is valid only for the two kinds that begin with the common part, and the
   // operations table is what identifies them.
   ASSERT(ops == &VpcSparseExtent_Ops || ops == &VpcFlatExtent_Ops);
   return reinterpret_cast<VpcExtentCommon *>(extent);
}

DiskLibError
VpcExtentGetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   VpcExtentCommon *vc = VpcCommon(extent);
   ASSERT(info != NULL);
   *info = NULL;
   uint64_t size = 0;
   AIOMgrError ae = AIOMgr_GetSize(vc->handle, &size);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   // Allocated after the size query, so no error path has to free it. The caller gets its own copy
   // of the name.
   DiskExtentInfo *record = static_cast<DiskExtentInfo *>(Util_SafeCalloc(1, sizeof *record));
   record->fileName = UTIL_STRDUP(vc->fileName);
   // The capacity comes from the image's header or footer, while `size` is the current length of
   // the file itself; the two need not agree.
   record->numSectors = vc->capacity;
   record->size = size;
   record->type = DiskExtent_Ops(extent) == &VpcSparseExtent_Ops ? DISK_EXTENT_VPC_SPARSE
                                                                 : DISK_EXTENT_VPC_FLAT;
   *info = record;
   return DISKLIBERR_SUCCESS;
}

// Replaces only the remembered name; the open handle is untouched and the other fields of `info`
// are ignored. The name passed in must not be the extent's own string, which is freed before the
// copy is made.
DiskLibError
VpcExtentSetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   VpcExtentCommon *vc = VpcCommon(extent);
   ASSERT(info != NULL && info->fileName != NULL);
   free(vc->fileName);
   vc->fileName = UTIL_STRDUP(info->fileName);
   return DISKLIBERR_SUCCESS;
}

// Apart from capacity and geometry the values are constants, describing a single disk in a single
// file with no parent. The caller owns the result.
DiskLibError
VpcExtentGetDDB(DiskExtent *extent, LegacyDiskValues **values)
{
   ASSERT(values != NULL);
   uint64_t capacity = VpcCommon(extent)->capacity;
   LegacyDiskValues *v = static_cast<LegacyDiskValues *>(Util_SafeCalloc(1, sizeof *v));
   v->numDisks = 1;
   v->diskNum = 0;
   v->capacity = capacity;
   v->singleFileSize = capacity;
   v->generation = 1;
   v->toolsVersion = 1;
   v->virtualHWVersion = 4;
   v->adapterType = DISK_ADAPTER_BUSLOGIC;
   v->isChild = 0;
   VpcUtil_GuessGeometry(capacity, &v->cylinders, &v->heads, &v->sectors);
   *values = v;
   return DISKLIBERR_SUCCESS;
}

bool
VpcExtentDrain(DiskExtent *extent)
{
   return AIOMgr_Drain(VpcCommon(extent)->handle, 0, 0);
}

DiskLibError
VpcExtentGetAllocationBitmap(DiskExtent *, uint64_t, BitVector *, uint64_t *)
{
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

// Finishes the request itself: the completion receives the read-only error, and DISKLIBERR_ASYNC
// tells the caller that the outcome travels that way. The vector is consumed, and its byte count
// has to be read before it is freed.
DiskLibError
VpcRefuseWrite(IOVector *iov, DiskLibCompletion *completion)
{
   DiskLibCompletion_Done(completion, iov->numBytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}
