/*
 * extentBlockList.cpp --
 *
 *    The "blklst" extent kind: a read-only disk whose blocks lie on storage
 *    units (LUNs) of a storage network.  Opening asks the block-list client
 *    for the disk's map, opens every LUN of the map and starts the map's
 *    lease; a transfer is cut at the map's extent boundaries and each piece
 *    goes to its LUN through the I/O manager ("UnbufSAN"), or is filled
 *    with zeros where the map says so.
 *
 *    Every transfer answers through its completion: the link expects
 *    ASYNC from a held extent whatever happens, so a lease gone bad or a
 *    map that cannot place a sector fails the request's remaining bytes
 *    rather than the call.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "diskLibNetwork.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

const char kPrefix[] = "blklst://";
// Leaves out the terminating zero that sizeof counts: 10 - 1 = 9 characters.
const size_t kPrefixLength = sizeof kPrefix - 1;

// The header has to stay the first member, because the code casts between DiskExtent and this type
// in both directions.
struct BlklstExtent {
   DiskLevelHeader header;
   BlockListClient *client;
   BlockListMap *map;
   char *location;
   // Not zero in an open extent: BlklstOpen refuses such a map before it divides by this value.
   uint32_t blockSize;
   uint64_t capacity;   /* sectors */
   int leaseId;
   // Its address is handed to leaseStart, so the extent must stay in place until leaseStop.
   // BlklstDirectIO reads the status at the start of a request.
   BlklstLease lease;
};

// The ops table doubles as the mark of the kind; the assertion catches an extent of another kind
// before the cast.
BlklstExtent *
Blklst(DiskExtent *extent)
{
   ASSERT(DiskExtent_Ops(extent) == &BlklstExtent_Ops);
   return reinterpret_cast<BlklstExtent *>(extent);
}

// Carries the client's own code as the detail of DISKLIBERR_BLKLST, so the cause stays readable
// for DiskLib_BlklstErrorText.
DiskLibError
BlklstError(int code)
{
   return DiskLib_MakeError(DISKLIBERR_BLKLST, (uint32_t)code);
}

/* The disk's open flags, kept as the map's user data. */
uint32_t
MapOpenFlags(BlockListMap *map)
{
   const uint32_t *flags = static_cast<const uint32_t *>(BlockList_GetUserData(map));
   ASSERT(flags != NULL);
   return *flags;
}

// Handed to BlockList_GetMap as the callback that opens a storage unit. It returns 0 or an I/O
// manager error cast to int, and sets the handle only on success.
int
OpenLun(BlockListMap *map, int, const char *name, void **handle)
{
   uint32_t flags = MapOpenFlags(map);
   /* Storage units are shared: a disk that could write them is refused. */
   if ((flags & DISKLIB_OPEN_READ_ONLY) == 0) {
      return (int)AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EACCES);
   }
   // The zero device is matched by prefix and gets a NULL handle. PieceIO takes that as "fill with
   // zeros" and CloseLun as "nothing to close".
   if (strncmp(name, BLOCKLIST_ZERO_DEVICE, strlen(BLOCKLIST_ZERO_DEVICE)) == 0) {
      *handle = NULL;
      return 0;
   }
   const BlklstPlatformOps *platform = DiskLib_BlklstPlatform();
   char *path = platform->getLunPath(name);
   if (path == NULL) {
      return (int)AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EINVAL);
   }
   // From here on the unit is prepared and owes a releaseLun, paid below when the open fails and
   // otherwise by CloseLun.
   if (platform->prepareLun(name, 0) != 0) {
      free(path);
      return (int)AIOMgr_MakeError(AIOMGR_KIND_ERRNO, EINVAL);
   }
   int access = FILEIO_OPEN_ACCESS_READ;
   if ((flags & DISKLIB_OPEN_SYNC_WRITES) != 0) {
      access |= FILEIO_OPEN_SYNC;
   }
   AIOMgrHandle *lun = NULL;
   AIOMgrError result = AIOMgr_Open(&lun, path, access, FILEIO_OPEN, "UnbufSAN");
   if (result != AIOMGR_SUCCESS) {
      platform->releaseLun(name);
   } else {
      *handle = lun;
   }
   free(path);
   return (int)result;
}

// Undoes OpenLun in reverse: first the handle, then the preparation of the unit. A NULL handle had
// neither.
int
CloseLun(BlockListMap *, int, const char *name, void *handle, int)
{
   if (handle != NULL) {
      AIOMgr_Close(static_cast<AIOMgrHandle *>(handle));
      DiskLib_BlklstPlatform()->releaseLun(name);
   }
   return 0;
}

// Overwrites the status each time it runs. A failed renewal makes later transfers fail, and a
// later success clears that again.
void
RenewLease(BlklstLease *lease)
{
   lease->status = BlockList_RenewLease(lease->client, lease->map);
}

/* Ends what a successful BlockList_StartIO began, and the client. */
void
ReleaseMap(BlockListClient *client, BlockListMap *map)
{
   // Fetched first because the map cannot be asked once it is freed, and freed last because
   // OpenLun reads the flags through the map.
   void *userData = BlockList_GetUserData(map);
   BlockList_EndIO(map);
   BlockList_FreeMap(client, map);
   BlockList_Close(client);
   DiskLib_BlklstPlatform()->scsiExit();
   free(userData);
}

// Acquires in order the SCSI enumeration, the client, the map, its I/O and the lease; a failure at
// any step gives back what was acquired before it. The extent is handed out only when all of them
// hold.
DiskLibError
BlklstOpen(uint32_t openFlags, uint32_t, const char *location, const char *descriptorDirectory,
           size_t clientAreaSize, uint64_t startSector, uint64_t numSectors,
           DiskLibDataKey *dataKey, DiskExtent **extent)
{
   ASSERT(location != NULL && descriptorDirectory != NULL && extent != NULL);
   // Encryption and opening a part of the disk are not handled by this kind.
   if (dataKey != NULL || startSector != 0 || numSectors != 0) {
      NOT_IMPLEMENTED();
   }
   *extent = NULL;
   const BlklstPlatformOps *platform = DiskLib_BlklstPlatform();
   BlklstName name;
   if (!DiskLib_BlklstSplitName(location, &name)) {
      Log("DISKLIB-BLKLST: \"%s\" is not a block-list name.\n", location);
      return BlklstError(BLOCKLIST_INVALID_ARGUMENT);
   }
   int code = platform->scsiInit();
   if (code != BLOCKLIST_SUCCESS) {
      Log("DISKLIB-BLKLST: \"%s\" : no SCSI enumeration: %s.\n", location,
          DiskLib_BlklstErrorText((uint32_t)code));
      DiskLib_BlklstFreeName(&name);
      return BlklstError(code);
   }
   BlockListClient *client = NULL;
   code = BlockList_Open(BLOCKLIST_PROTOCOL_DEFAULT, name.server, name.option1, name.option2,
                         &client);
   if (code != BLOCKLIST_SUCCESS) {
      platform->scsiExit();
      DiskLib_BlklstFreeName(&name);
      return BlklstError(code);
   }
   // On the heap because the map keeps the pointer beyond this call; ReleaseMap or the failure
   // path below frees it.
   uint32_t *userData = static_cast<uint32_t *>(Util_SafeMalloc(sizeof *userData));
   *userData = openFlags & ~(uint32_t)DISKLIB_OPEN_LOCK;
   BlockListMap *map = NULL;
   code = BlockList_GetMap(client, name.path, BLOCKLIST_MAP_VIRTUAL_DISK, userData, OpenLun,
                           CloseLun, &map);
   DiskLib_BlklstFreeName(&name);
   if (code == BLOCKLIST_SUCCESS) {
      // If this fails only the map is freed. BlockList_EndIO belongs to a successful start, so
      // ReleaseMap would be wrong here.
      code = BlockList_StartIO(map);
      if (code != BLOCKLIST_SUCCESS) {
         BlockList_FreeMap(client, map);
      }
   }
   // The I/O has started by now, so the full ReleaseMap is due. A zero block size would otherwise
   // divide by zero below.
   if (code == BLOCKLIST_SUCCESS && BlockList_GetBlockSize(map) == 0) {
      Log("DISKLIB-BLKLST: \"%s\" : a map without block size.\n", location);
      ReleaseMap(client, map);
      return BlklstError(BLOCKLIST_INVALID_REPLY);
   }
   // No map exists at this point: either none was returned or it was freed above. Only the client,
   // the SCSI enumeration and the user data remain.
   if (code != BLOCKLIST_SUCCESS) {
      BlockList_Close(client);
      platform->scsiExit();
      free(userData);
      return BlklstError(code);
   }

   BlklstExtent *blk = reinterpret_cast<BlklstExtent *>(
      DiskExtent_Alloc(&BlklstExtent_Ops, sizeof(BlklstExtent), clientAreaSize));
   blk->client = client;
   blk->map = map;
   blk->location = UTIL_STRDUP(location);
   blk->blockSize = BlockList_GetBlockSize(map);
   // Whole blocks only: a size of 1,049,000 with blocks of 512 gives 2,048, and the incomplete
   // last block is dropped.
   blk->capacity = BlockList_GetSize(map) / blk->blockSize;
   // Filled in before leaseStart gets its address, with status 0 so that transfers are allowed.
   blk->lease = {client, map, 0, RenewLease};
   blk->leaseId = platform->leaseStart(BLKLST_LEASE_PERIOD_SECONDS, &blk->lease);
   if (blk->leaseId == -1) {
      // Prefers the status a renewal left behind; without one the general renewal error is
      // reported, so the result is not a success code.
      int status = blk->lease.status != 0 ? blk->lease.status : BLOCKLIST_RENEW_FAILED;
      Log("DISKLIB-BLKLST: \"%s\" : the map's lease cannot be kept: %s.\n", location,
          DiskLib_BlklstErrorText((uint32_t)status));
      ReleaseMap(client, map);
      free(blk->location);
      DiskExtent_Free(reinterpret_cast<DiskExtent *>(blk));
      return BlklstError(status);
   }
   *extent = reinterpret_cast<DiskExtent *>(blk);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
BlklstClose(DiskExtent *extent)
{
   BlklstExtent *blk = Blklst(extent);
   // The lease stops first, since its renewal uses the client and the map that ReleaseMap frees.
   DiskLib_BlklstPlatform()->leaseStop(blk->leaseId);
   ReleaseMap(blk->client, blk->map);
   free(blk->location);
   DiskExtent_Free(extent);
   return DISKLIBERR_SUCCESS;
}

/* One piece that lies on one LUN (or on zeros); it is charged in full. */
void
PieceIO(void *lun, IOVector *piece, uint64_t lunOffset, DiskLibCompletion *completion)
{
   if (lun == NULL) {
      // The zero device has nowhere to store data, so a write to it fails through the completion
      // like any other I/O error.
      if (!piece->read) {
         DiskLibCompletion_Done(completion, piece->numBytes,
                                DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
         return;
      }
      for (uint32_t i = 0; i < piece->numEntries; i++) {
         // Entries with this base have no buffer behind them and must not be written to; their
         // bytes are still charged.
         if (piece->entries[i].iov_base != IOV_NODATA_BASE) {
            memset(piece->entries[i].iov_base, 0, piece->entries[i].iov_len);
         }
      }
      DiskLibCompletion_Done(completion, piece->numBytes, DISKLIBERR_SUCCESS);
      return;
   }
   // Ties the queued request to this piece's share of the bytes, which DiskLibIOToken_Done reports
   // when the I/O ends.
   DiskLibIOToken *token = DiskLibIOToken_Create(completion, piece->numBytes);
   AIOMgrError queued = AIOMgr_Queue(static_cast<AIOMgrHandle *>(lun), piece->entries,
                                     piece->numEntries, !piece->read, lunOffset,
                                     piece->numBytes, 0, DiskLibIOToken_Done, token);
   // The outcome is expected through the token alone. A result returned directly would leave these
   // bytes unreported here.
   ASSERT(AIOMGR_ERROR_KIND(queued) == AIOMGR_KIND_ASYNC);
   (void)queued;
}

// Each byte of the request must be charged to the completion exactly once, by PieceIO for the
// pieces sent and here for what could not be placed.
DiskLibError
BlklstDirectIO(DiskExtent *extent, DiskChain *, IOVector *iov, DiskLibCompletion *completion)
{
   BlklstExtent *blk = Blklst(extent);
   ASSERT(iov != NULL && completion != NULL && iov->numBytes != 0);
   // Checked once per request, not between its pieces. The whole request is charged with the
   // lease's error.
   if (blk->lease.status != 0) {
      DiskLibCompletion_Done(completion, iov->numBytes, BlklstError(blk->lease.status));
      return DISKLIBERR_ASYNC;
   }
   // Written as a subtraction because startSector + numSectors could wrap around and pass the
   // check.
   ASSERT(iov->startSector < blk->capacity && iov->numSectors <= blk->capacity - iov->startSector);

   // Room for small requests without an allocation; allocEntries is freed after the loop in either
   // case.
   struct iovec inlineEntries[8];
   IOVector cursor;
   IOV_MakeCursor(iov, 8, inlineEntries, &cursor);
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t rest = cursor.numBytes;
   while (rest > 0) {
      void *lun = NULL;
      uint64_t lunOffset = 0;
      uint64_t length = 0;
      // The map is asked in bytes: with 512-byte sectors, sector 100 is offset 51,200. The
      // returned length says how far the run reaches from there.
      int code = BlockList_MapOffset(blk->map, cursor.startSector * DISKLIB_SECTOR_SIZE, &lun,
                                     &lunOffset, &length);
      /* A run shorter than a sector cannot carry the sector it starts. */
      if (code != BLOCKLIST_SUCCESS || length < DISKLIB_SECTOR_SIZE) {
         Log("DISKLIB-BLKLST: \"%s\" : no whole run for sector %llu (%d).\n", blk->location,
             (unsigned long long)cursor.startSector, code);
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
         break;
      }
      if (rest <= length) {
         /* The last piece: nothing may touch the cursor's bytes once it is charged. */
         rest = 0;
         PieceIO(lun, &cursor, lunOffset, completion);
         break;
      }
      // Cuts to whole sectors: a run of 1,300 bytes with 512-byte sectors gives a piece of 2
      // sectors, and the next lookup starts at the third.
      IOVector *piece = IOV_Split(&cursor, length / DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE);
      // Read again before the piece is sent, so it covers only what lies behind the piece.
      rest = cursor.numBytes;
      PieceIO(lun, piece, lunOffset, completion);
      IOV_Free(piece);
   }
   free(cursor.allocEntries);
   // Only the unsent remainder is failed. If 3 of 8 sectors were sent and the fourth has no run, 5
   // sectors are charged here; with 512-byte sectors that is 2,560 bytes.
   if (DISKLIB_FAILED(err)) {
      DiskLibCompletion_Done(completion, rest, err);
   }
   return DISKLIBERR_ASYNC;
}

/* A disk of this kind cannot be made here: the storage server makes it. */
DiskLibError
BlklstCheckCreateParams(const DiskLibExtentCreateParam *)
{
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError
BlklstGetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   BlklstExtent *blk = Blklst(extent);
   ASSERT(info != NULL);
   *info = DiskExtentInfo_New(blk->location, blk->capacity, blk->capacity * blk->blockSize,
                              DISK_EXTENT_BLKLST);
   return DISKLIBERR_SUCCESS;
}

// Takes over only the file name; the map and the capacity stay as they were opened.
DiskLibError
BlklstSetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   BlklstExtent *blk = Blklst(extent);
   ASSERT(info != NULL && info->fileName != NULL);
   // Copied before the old string is freed, so a name that points at the extent's own location
   // still works.
   char *copy = UTIL_STRDUP(info->fileName);
   free(blk->location);
   blk->location = copy;
   return DISKLIBERR_SUCCESS;
}

/*
 * A property of the map as a number in `base`; `absent` when the server
 * has none or gives no number that fits 32 bits.
 */
uint32_t
PropertyNumber(BlockListMap *map, const char *name, int base, uint32_t absent)
{
   char *text = BlockList_GetProperty(map, name);
   uint32_t value = absent;
   // strtoull accepts a minus sign and wraps the value around, so text starting with one is turned
   // away first.
   if (text != NULL && text[0] != '\0' && text[0] != '-') {
      char *end = NULL;
      // strtoull reports overflow through errno but does not clear it on success, so an older
      // error would spoil a good number.
      errno = 0;
      unsigned long long n = strtoull(text, &end, base);
      // The check of *end refuses trailing text: "16x" counts as absent, not as 16.
      if (errno == 0 && *end == '\0' && n <= UINT32_MAX) {
         value = (uint32_t)n;
      }
   }
   free(text);
   return value;
}

// Builds the values from the map's properties, with a fallback for whatever the server leaves out.
// The zeroed structure is allocated here and handed over to the caller.
DiskLibError
BlklstGetDDB(DiskExtent *extent, LegacyDiskValues **values)
{
   BlklstExtent *blk = Blklst(extent);
   ASSERT(values != NULL);
   LegacyDiskValues *v = static_cast<LegacyDiskValues *>(Util_SafeCalloc(1, sizeof *v));
   v->numDisks = 1;
   v->diskNum = 0;
   v->isChild = 0;
   // This one is read as hexadecimal: "fffffffe" becomes 4,294,967,294.
   v->generation = PropertyNumber(blk->map, "CID", 16, 1);
   v->toolsVersion = PropertyNumber(blk->map, "ddb.toolsVersion", 10, 0);
   v->virtualHWVersion = PropertyNumber(blk->map, "ddb.virtualHWVersion", 10, 0);
   v->adapterType = DISK_ADAPTER_BUSLOGIC;
   char *adapter = BlockList_GetProperty(blk->map, "ddb.adapterType");
   if (adapter != NULL) {
      /* A word the library does not know counts as none. */
      DiskAdapterType type = DiskLib_AdapterTypeFromString(adapter);
      if (type != DISK_ADAPTER_INVALID) {
         v->adapterType = type;
      }
      free(adapter);
   }
   v->cylinders = PropertyNumber(blk->map, "ddb.geometry.cylinders", 10, 0);
   v->heads = PropertyNumber(blk->map, "ddb.geometry.heads", 10, 0);
   v->sectors = PropertyNumber(blk->map, "ddb.geometry.sectors", 10, 0);
   // One missing or zero number discards all three, as a partly known geometry is no use. The
   // substitute has 8 * 64 = 512 sectors per cylinder: a capacity of 2,097,152 gives 4,096
   // cylinders. The count is capped at what 32 bits hold.
   if (v->cylinders == 0 || v->heads == 0 || v->sectors == 0) {
      uint64_t cylinders = blk->capacity / 512;
      v->heads = 8;
      v->sectors = 64;
      v->cylinders = cylinders > UINT32_MAX ? UINT32_MAX : (uint32_t)cylinders;
   }
   v->capacity = blk->capacity;
   v->singleFileSize = blk->capacity;
   *values = v;
   return DISKLIBERR_SUCCESS;
}

/* A new copy of `length` bytes of `text`. */
char *
Copy(const char *text, size_t length)
{
   char *copy = static_cast<char *>(Util_SafeMalloc(length + 1));
   memcpy(copy, text, length);
   copy[length] = '\0';
   return copy;
}

}  // namespace

// The prefix is compared without regard to case. It holds no '@' itself, so one that is found lies
// behind it and DiskLib_BlklstSplitName can rely on that. NULL gives false.
bool
DiskLib_IsBlklstName(const char *name)
{
   return name != NULL && strncasecmp(name, kPrefix, kPrefixLength) == 0 &&
          strchr(name, '@') != NULL;
}

bool
DiskLib_BlklstSplitName(const char *name, BlklstName *parts)
{
   if (!DiskLib_IsBlklstName(name)) {
      return false;
   }
   const char *path = name + kPrefixLength;
   const char *at = strchr(path, '@');
   const char *server = at + 1;
   // Searched only behind the '@', so a question mark in the path stays part of the path.
   const char *question = strchr(server, '?');
   const char *serverEnd = question != NULL ? question : server + strlen(server);
   parts->path = Copy(path, (size_t)(at - path));
   parts->server = Copy(server, (size_t)(serverEnd - server));
   if (question == NULL) {
      parts->option1 = UTIL_STRDUP("");
      parts->option2 = UTIL_STRDUP("");
   } else {
      const char *first = question + 1;
      // Only the first slash separates: "a/b/c" gives "a" and "b/c".
      const char *slash = strchr(first, '/');
      if (slash == NULL) {
         parts->option1 = UTIL_STRDUP(first);
         parts->option2 = UTIL_STRDUP("");
      } else {
         parts->option1 = Copy(first, (size_t)(slash - first));
         parts->option2 = UTIL_STRDUP(slash + 1);
      }
   }
   return true;
}

// Clearing the pointers makes a second call harmless, since freeing NULL does nothing.
void
DiskLib_BlklstFreeName(BlklstName *parts)
{
   free(parts->path);
   free(parts->server);
   free(parts->option1);
   free(parts->option2);
   memset(parts, 0, sizeof *parts);
}

// The extent keeps ownership: the map is valid only until the extent is closed and must not be
// freed by the caller.
BlockListMap *
DiskLib_BlklstGetMap(DiskExtent *extent)
{
   return Blklst(extent)->map;
}

// Negative codes arrive cast to unsigned, so -1 becomes 4,294,967,295 and falls under the unknown
// ones.
const char *
DiskLib_BlklstErrorText(uint32_t code)
{
   if (code < 1 || code > BLOCKLIST_ERROR_MAX) {
      return "Unknown block list error";
   }
   return BlockList_ErrorText((int)code);
}

// Entries are matched by position, so their order must follow DiskExtentOps. The table's address
// is also what Blklst compares to recognise this kind.
const DiskExtentOps BlklstExtent_Ops = {
   "blklst",
   BlklstOpen,
   BlklstClose,
   DiskExtent_HeldAsyncIO,
   BlklstDirectIO,
   BlklstCheckCreateParams,
   DiskExtentDefault_CreateSpaceNeeded,
   DiskExtentDefault_Create,
   DiskExtentDefault_MakeCreateLine,
   DiskExtentDefault_GetLineArgs,
   DiskExtentDefault_GetCreateSize,
   BlklstGetInfo,
   BlklstSetInfo,
   DiskExtentDefault_GetFragmentation,
   DiskExtentDefault_Defragment,
   DiskExtentDefault_Shrink,
   DiskExtentDefault_GetSize,
   DiskExtentDefault_Check,
   DiskExtentDefault_Repair,
   DiskExtentDefault_FreeCheckResult,
   BlklstGetDDB,
   DiskExtentDefault_SetDDB,
   DiskExtentDefault_Drain,
   DiskExtentDefault_SetMode,
   DiskExtentDefault_IdleFlush,
   DiskExtentDefault_GetAllocationBitmap,
};
