/*
 * extentFlat.cpp --
 *
 *    The "flat" extent kind: the extent's sectors lie one after another in
 *    a host file or block device, from a fixed sector offset.  Every
 *    transfer goes through the data-key layer, which passes it on as it is
 *    when the disk is not encrypted.
 */

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/uio.h>

#include "diskLibDevice.h"
#include "diskLibEncrypt.h"
#include "diskLibExtent.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

/* The longest file name a location may give, without its terminator. */
const size_t kMaxLocationName = 4095;
/* Above this many sectors a flat file reaches 2 GiB. */
const uint64_t kLargeFileSectors = 4194303;

// The header must stay first, because the same pointer is used as DiskExtent and as FlatExtent.
// The struct owns its handle, both strings and one reference to the data key; FlatClose gives them
// all up.
struct FlatExtent {
   DiskLevelHeader header;
   AIOMgrHandle *handle;
   DiskLibDataKey *dataKey;
   char *fileName;
   // Kept so that FlatGetLineArgs can shorten fileName again when the file lies in the
   // descriptor's directory.
   char *descriptorDirectory;
   // Added to a request's sector to form the sector number given to the data-key layer. It has no
   // effect on the position in the file, which comes from offset.
   uint64_t startSector;
   uint64_t offset;   /* sectors */
   uint64_t length;   /* bytes */
};

// Checked cast from the generic type: the ops pointer must be this kind's own table.
FlatExtent *
Flat(DiskExtent *extent)
{
   DiskLevel_Check(extent, DISKLEVEL_EXTENT);
   ASSERT(DiskExtent_Ops(extent) == &FlatExtent_Ops);
   return reinterpret_cast<FlatExtent *>(extent);
}

/*
 * The byte just past a run of `sectors` sectors that starts at sector
 * `offset`; false when it does not fit 64 bits.
 */
bool
EndByte(uint64_t offset, uint64_t sectors, uint64_t *end)
{
   uint64_t last;
   // Both the sum and the product are checked. Offset 128 with 2048 sectors ends at sector 2176,
   // which is byte 1114112 with 512-byte sectors.
   if (__builtin_add_overflow(offset, sectors, &last) ||
       __builtin_mul_overflow(last, (uint64_t)DISKLIB_SECTOR_SIZE, end)) {
      return false;
   }
   return true;
}

/*
 * Splits a location into its quoted file name and sector offset.  The
 * reason for a failure is left in *reason.
 */
DiskLibError
ParseLocation(const char *location, char *name, uint64_t *offset, const char **reason)
{
   // For a location of "a.img" 128, with the quotes, the name is a.img and the offset 128. Quotes
   // cannot be escaped, so the name ends at the second one.
   const char *open = location != NULL ? strchr(location, '"') : NULL;
   const char *close = open != NULL ? strchr(open + 1, '"') : NULL;
   // A null close also covers a null location and a missing opening quote. The length limit makes
   // the name and its terminator fit the buffer that FlatOpen allocates.
   if (close == NULL || (size_t)(close - open - 1) > kMaxLocationName) {
      *reason = "Failed to parse backing file name";
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   memcpy(name, open + 1, (size_t)(close - open - 1));
   name[close - open - 1] = '\0';

   const char *p = close + 1;
   while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
      p++;
   }
   char *end = NULL;
   // strtoll reports a range error only through errno and does not clear it on success, so an old
   // value would look like a failure.
   errno = 0;
   long long value = strtoll(p, &end, 10);
   if (end == p) {
      *reason = "Failed to parse backing file offset";
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // Parsing as a signed number lets -1 be refused here; an unsigned parse would turn it into a
   // huge offset.
   if (errno == ERANGE || value < 0) {
      *reason = "Invalid backing file offset";
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   *offset = (uint64_t)value;
   return DISKLIBERR_SUCCESS;
}

// Parses the location, opens the file, checks its size and only then builds the extent. Until that
// last step everything is held in locals, so the one failure path can release it all.
DiskLibError
FlatOpen(uint32_t openFlags, uint32_t, const char *location, const char *descriptorDirectory,
         size_t clientAreaSize, uint64_t startSector, uint64_t numSectors,
         DiskLibDataKey *dataKey, DiskExtent **extent)
{
   ASSERT(extent != NULL);
   ASSERT((openFlags & DISKLIB_OPEN_LOCK) == 0);
   *extent = NULL;

   char *name = static_cast<char *>(Util_SafeMalloc(kMaxLocationName + 1));
   // Declared and set before the first goto, because C++ does not allow a jump past an
   // initialisation, and because the cleanup tests or frees these values.
   char *fileName = NULL;
   AIOMgrHandle *handle = NULL;
   uint64_t offset = 0;
   uint64_t realSize = 0;
   uint64_t end = 0;
   const char *reason = NULL;

   DiskLibError err = ParseLocation(location, name, &offset, &reason);
   if (DISKLIB_FAILED(err)) {
      goto fail;
   }
   // An absolute name, or a missing directory, leaves the name as it is. Otherwise "/vm" and
   // "a.img" become "/vm/a.img".
   if (descriptorDirectory == NULL || descriptorDirectory[0] == '\0' || name[0] == '/') {
      fileName = UTIL_STRDUP(name);
   } else {
      fileName = Str_Asprintf(NULL, "%s/%s", descriptorDirectory, name);
      ASSERT_MEM_ALLOC(fileName);
   }

   err = DiskExtent_OpenFile("DISKLIB-FLAT  :", openFlags, fileName, &handle);
   if (DISKLIB_FAILED(err)) {
      reason = "AIOMgr_Open failed";
      goto fail;
   }

   // For a block device the size comes from the device facts, in sectors, and is converted to
   // bytes to match the file case.
   if (DeviceIsBlockDevice(fileName)) {
      DiskGeometry physical, bios;
      bool isIDE;
      uint64_t capacity = 0;
      err = DeviceGetFacts(fileName, &capacity, &physical, &bios, &isIDE);
      if (DISKLIB_FAILED(err)) {
         reason = "Couldn't get device facts";
         goto fail;
      }
      // A capacity whose byte count does not fit 64 bits is capped at the maximum, so the
      // comparison below still works.
      if (!EndByte(0, capacity, &realSize)) {
         realSize = UINT64_MAX;
      }
   } else {
      AIOMgrError ae = AIOMgr_GetSize(handle, &realSize);
      if (ae != AIOMGR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
         reason = "Failed to get file size";
         goto fail;
      }
   }
   // The range may end exactly at the end of the file but not beyond. With 512-byte sectors and a
   // file of 1048576 bytes, 2048 sectors fit at offset 0, while at offset 1 they end at 1049088
   // and are refused.
   if (numSectors == 0 || !EndByte(offset, numSectors, &end) || end > realSize) {
      err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      reason = "Size of extent in descriptor file larger than real size";
      goto fail;
   }

   {
      // The surrounding block ends the scope of flat before the fail label, so the earlier gotos
      // do not jump past its initialisation.
      FlatExtent *flat = reinterpret_cast<FlatExtent *>(
         DiskExtent_Alloc(&FlatExtent_Ops, sizeof(FlatExtent), clientAreaSize));
      flat->handle = handle;
      // The extent takes a reference of its own, which FlatClose releases.
      flat->dataKey = DiskLibDataKey_Ref(dataKey);
      // The string now belongs to the extent and must not be freed here, unlike name, which was
      // only a work buffer.
      flat->fileName = fileName;
      flat->descriptorDirectory = UTIL_STRDUP(descriptorDirectory != NULL ? descriptorDirectory
                                                                          : "");
      flat->startSector = startSector;
      flat->offset = offset;
      // Cannot overflow, since the check above showed that even offset plus numSectors fits in
      // bytes.
      flat->length = numSectors * DISKLIB_SECTOR_SIZE;
      free(name);
      *extent = reinterpret_cast<DiskExtent *>(flat);
      return DISKLIBERR_SUCCESS;
   }

fail:
   // A null fileName means that parsing failed, which selects the wording. Each jump to this label
   // sets reason first, and the log call must come before fileName is freed.
   Log("DISKLIB-FLAT  : \"%s\" : failed to %s (%d): %s.\n",
       fileName != NULL ? fileName : (location != NULL ? location : ""),
       fileName != NULL ? "open" : "parse", (int)err, reason);
   if (handle != NULL) {
      AIOMgr_Close(handle);
   }
   free(fileName);
   free(name);
   return err;
}

// The members go first, because their pointers are stored in the block that DiskExtent_Free
// releases.
DiskLibError
FlatClose(DiskExtent *extent)
{
   FlatExtent *flat = Flat(extent);
   AIOMgr_Close(flat->handle);
   DiskLibDataKey_Release(flat->dataKey);
   free(flat->fileName);
   free(flat->descriptorDirectory);
   DiskExtent_Free(extent);
   return DISKLIBERR_SUCCESS;
}

// Only queues the transfer; the outcome reaches the caller through the completion.
DiskLibError
FlatDirectIO(DiskExtent *extent, DiskChain *, IOVector *iov, DiskLibCompletion *completion)
{
   FlatExtent *flat = Flat(extent);
   ASSERT(iov != NULL && completion != NULL && iov->numBytes != 0);
   uint64_t sum = 0;
   for (uint32_t i = 0; i < iov->numEntries; i++) {
      sum += iov->entries[i].iov_len;
   }
   // The token and the data-key layer are both given numBytes, so it has to agree with the
   // buffers.
   ASSERT(sum == iov->numBytes);
   uint64_t end;
   // Request sectors count from the start of the extent, so the end is compared with length and
   // the file offset plays no part.
   ASSERT(EndByte(iov->startSector, iov->numSectors, &end) && end <= flat->length);

   DiskLibIOToken *token = DiskLibIOToken_Create(completion, iov->numBytes);
   // Two positions are passed. With offset 128, startSector 4096 and a request at sector 8, the
   // file position is 136 * 512 = 69632 and the data-key sector is 4104.
   DiskLibEncrypt_Queue(flat->dataKey, flat->handle, iov->entries, iov->numEntries,
                        iov->read ? DISKLIB_ENCRYPT_READ : DISKLIB_ENCRYPT_WRITE,
                        (flat->offset + iov->startSector) * DISKLIB_SECTOR_SIZE, iov->numBytes,
                        DiskLibIOToken_Done, token, flat->startSector + iov->startSector);
   return DISKLIBERR_ASYNC;
}

DiskLibError
FlatCheckCreateParams(const DiskLibExtentCreateParam *params)
{
   ASSERT(params != NULL && params->type == DISK_EXTENT_FLAT);
   // Filling the extent with zeros is accepted only together with creating the file.
   if (params->flat.allocate && !params->flat.create) {
      NOT_TESTED();
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   uint64_t end;
   // The end is also held to INT64_MAX, so each byte position fits a signed 64-bit file offset.
   // The text check refuses a null name.
   if (params->length == 0 || !EndByte(params->flat.backingFileOffset, params->length, &end) ||
       end > (uint64_t)INT64_MAX || !DiskLib_IsDescriptorSafeText(params->backingFile)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
FlatCreateSpaceNeeded(const DiskLibExtentCreateParam *params, DiskLibSpaceNeeded **spaceList,
                      bool *sizeSupported)
{
   ASSERT(params != NULL && spaceList != NULL && sizeSupported != NULL);
   const char *name = params->backingFile;
   // A block device adds no entry to the space list.
   if (DeviceIsBlockDevice(name)) {
      *sizeSupported = true;
      return DISKLIBERR_SUCCESS;
   }
   // Without allocation one sector is enough, because FlatCreate then writes only the last sector.
   uint64_t sectors = 1;
   if (params->flat.allocate) {
      sectors = params->length;
      if (!params->flat.create) {
         int64_t existing = File_GetSize(name);
         ASSERT(existing >= 0);
         uint64_t have = (uint64_t)existing / DISKLIB_SECTOR_SIZE;
         sectors = have >= params->length ? 0 : params->length - have;
      }
   }
   DiskLib_AddSpaceNeeded(spaceList, name, sectors);
   *sizeSupported = params->length <= kLargeFileSectors || File_VolumeSupportsLargeFiles(name);
   return DISKLIBERR_SUCCESS;
}

// Creates the backing file, or grows an existing one until it covers the extent. The work is done
// before it returns, unlike FlatDirectIO.
DiskLibError
FlatCreate(const DiskLibExtentCreateParam *params, DiskLibDataKey *dataKey,
           uint64_t startSector, DiskLibProgress *progress)
{
   ASSERT(params != NULL && params->type == DISK_EXTENT_FLAT);
   const char *name = params->backingFile;
   bool newFile = params->flat.create != 0;
   uint64_t base = 0;
   uint64_t end = 0;
   if (params->length == 0 || !EndByte(params->flat.backingFileOffset, params->length, &end)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   /* The extent's data starts at its offset in the file, so does its end. */
   base = params->flat.backingFileOffset * DISKLIB_SECTOR_SIZE;
   // The extent's size in bytes, without the part of the file before base. Positions in the loop
   // below count from base.
   uint64_t length = end - base;

   AIOMgrHandle *handle = NULL;
   char opened[PATH_MAX];
   AIOMgrError ae =
      AIOMgr_Open(&handle, DeviceOpenName(name, opened, sizeof opened),
                  FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                  newFile ? FILEIO_OPEN_CREATE_SAFE : FILEIO_OPEN,
                  DiskLib_Options()->bufferedAioMgr);
   // Returning here bypasses the unlink at the end, so a file that could not be opened or created
   // is left alone.
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }

   DiskLibError err = DISKLIBERR_SUCCESS;
   bool write = true;
   uint64_t kept = 0;   /* bytes of the extent an existing file already holds */
   if (!newFile) {
      uint64_t size = 0;
      if (DeviceIsBlockDevice(name)) {
         // A block device is not grown, so nothing is written to it.
         write = false;
      } else if ((ae = AIOMgr_GetSize(handle, &size)) != AIOMGR_SUCCESS) {
         NOT_TESTED();
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
         write = false;
      } else if (size >= end) {
         // The file already reaches the end of the extent, so its contents stay as they are.
         write = false;
      } else if (size > base) {
         // Rounded down to whole sectors, because the writes are numbered by sector. With base 0
         // and 1000000 bytes present, kept is 1953 * 512 = 999936. A file that ends at or before
         // base leaves kept at zero.
         kept = (size - base) / DISKLIB_SECTOR_SIZE * DISKLIB_SECTOR_SIZE;
      }
   }

   if (write) {
      uint64_t chunk = DiskLib_Options()->flatAllocWriteSize * DISKLIB_SECTOR_SIZE;
      ASSERT(chunk != 0);
      /* Zeros go only where the file has no data yet: a longer flat file keeps its data. */
      uint64_t position = params->flat.allocate ? kept : length - DISKLIB_SECTOR_SIZE;
      // Without allocation, position is the last sector: for a length of 1048576 it is 1048064,
      // and one 512-byte write brings the file to full size. Trimming chunk keeps the zero buffer
      // no larger than what remains.
      if (chunk > length - position) {
         chunk = length - position;
      }
      uint8_t *zeros = static_cast<uint8_t *>(Util_SafeCalloc(1, (size_t)chunk));
      while (position < length) {
         uint64_t n = length - position < chunk ? length - position : chunk;
         struct iovec entry = {zeros, (size_t)n};
         // No callback is given, so the return value is taken as the result and the buffer is
         // reused at once; the call must have finished by then. The sector number has to follow
         // the same rule as in FlatDirectIO, or an encrypted extent would not read back as zeros.
         ae = DiskLibEncrypt_Queue(dataKey, handle, &entry, 1, DISKLIB_ENCRYPT_WRITE,
                                   base + position, n, NULL, NULL,
                                   startSector + position / DISKLIB_SECTOR_SIZE);
         if (ae != AIOMGR_SUCCESS) {
            NOT_TESTED();
            err = DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
            break;
         }
         position += n;
         if (progress != NULL) {
            DiskLib_ProgressUpdate(progress, n);
            // Tested after each chunk, the last one included, so a late cancel still reports
            // DISKLIBERR_CANCELLED.
            if (progress->cancelled) {
               err = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
               break;
            }
         }
      }
      free(zeros);
   }

   AIOMgr_Close(handle);
   // Only a file created by this call is removed. An existing file stays, along with any zeros
   // already added.
   if (DISKLIB_FAILED(err) && newFile) {
      File_Unlink(name);
   }
   return err;
}

// Builds a line such as FLAT "a.img" 128, whose quoted name and offset are what ParseLocation
// reads back. On success the caller frees *text; on failure it is null.
DiskLibError
FlatMakeCreateLine(const DiskLibExtentCreateParam *params, const char *descriptorDirectory,
                   char **text)
{
   ASSERT(params != NULL && text != NULL);
   *text = NULL;
   if (!DiskLib_IsDescriptorSafeText(params->backingFile)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   char *name = DiskExtent_LineName(params->backingFile, descriptorDirectory);
   *text = Str_Asprintf(NULL, "FLAT \"%s\" %llu\n", name,
                        (unsigned long long)params->flat.backingFileOffset);
   ASSERT_MEM_ALLOC(*text);
   free(name);
   return DISKLIBERR_SUCCESS;
}

// Gives the name and offset in the form ParseLocation accepts, without the kind word or a line
// end.
char *
FlatGetLineArgs(DiskExtent *extent)
{
   FlatExtent *flat = Flat(extent);
   char *name = DiskExtent_LineName(flat->fileName, flat->descriptorDirectory);
   char *text = Str_Asprintf(NULL, "\"%s\" %llu", name, (unsigned long long)flat->offset);
   ASSERT_MEM_ALLOC(text);
   free(name);
   return text;
}

// The division is exact, since length was made from a whole sector count. The caller releases the
// result with DiskExtentInfo_Free.
DiskLibError
FlatGetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   FlatExtent *flat = Flat(extent);
   ASSERT(info != NULL);
   *info = DiskExtentInfo_New(flat->fileName, flat->length / DISKLIB_SECTOR_SIZE, flat->length,
                              DISK_EXTENT_FLAT);
   return DISKLIBERR_SUCCESS;
}

// Takes over only the file name. The open handle is untouched and nothing is renamed on disk, so
// transfers go on through the same handle.
DiskLibError
FlatSetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   FlatExtent *flat = Flat(extent);
   ASSERT(info != NULL && info->fileName != NULL);
   /* The name goes back into a descriptor line. */
   if (!DiskLib_IsDescriptorSafeText(info->fileName)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // The old name is freed before the new one is copied, so info must not point at the extent's
   // own string. Info from FlatGetInfo is fine, as it holds a copy.
   free(flat->fileName);
   flat->fileName = UTIL_STRDUP(info->fileName);
   return DISKLIBERR_SUCCESS;
}

bool
FlatDrain(DiskExtent *extent)
{
   return AIOMgr_Drain(Flat(extent)->handle, 0, 0);
}

// Modes 2 and 3 switch the handle's hint off and on; other values are accepted and change nothing.
DiskLibError
FlatSetMode(DiskExtent *extent, uint32_t mode)
{
   FlatExtent *flat = Flat(extent);
   if (mode == 2) {
      AIOMgr_SetHint(flat->handle, false);
   } else if (mode == 3) {
      AIOMgr_SetHint(flat->handle, true);
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Entries are matched by position, so their order must follow the members of DiskExtentOps. The
// table's address also identifies the kind in Flat. The default create-size and DDB entries are
// marked unreachable, so those slots must not be called for flat extents.
const DiskExtentOps FlatExtent_Ops = {
   "flat",
   FlatOpen,
   FlatClose,
   DiskExtent_HeldAsyncIO,
   FlatDirectIO,
   FlatCheckCreateParams,
   FlatCreateSpaceNeeded,
   FlatCreate,
   FlatMakeCreateLine,
   FlatGetLineArgs,
   DiskExtentDefault_GetCreateSize,
   FlatGetInfo,
   FlatSetInfo,
   DiskExtentDefault_GetFragmentation,
   DiskExtentDefault_Defragment,
   DiskExtentDefault_Shrink,
   DiskExtentDefault_GetSize,
   DiskExtentDefault_Check,
   DiskExtentDefault_Repair,
   DiskExtentDefault_FreeCheckResult,
   DiskExtentDefault_GetDDB,
   DiskExtentDefault_SetDDB,
   FlatDrain,
   FlatSetMode,
   DiskExtentDefault_IdleFlush,
   DiskExtentDefault_GetAllocationBitmap,
};
