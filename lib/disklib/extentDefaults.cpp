/*
 * extentDefaults.cpp --
 *
 *    What an extent kind does for the slots it leaves to the library: the
 *    object allocation every kind shares, the do-nothing answers, and the
 *    held-range asyncIO of the kinds that store every sector they cover.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibExtent.h"
#include "diskLibNetwork.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

// The kind's struct and its client area share one zeroed block, so a single free releases both.
// The block is read as a DiskLevelHeader, so each kind's struct must begin with one.
DiskExtent *
DiskExtent_Alloc(const DiskExtentOps *ops, size_t typeSize, size_t clientAreaSize)
{
   ASSERT(ops != NULL && typeSize >= sizeof(DiskLevelHeader));
   /* The back pointer needs a word of its own. */
   if (clientAreaSize < sizeof(void *)) {
      clientAreaSize = sizeof(void *);
   }
   // Rounds the struct size up so that the client area behind it is aligned for any type. With an
   // alignment of 16, a typeSize of 100 gives (100 + 15) & ~15 = 112.
   size_t head = (typeSize + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
   size_t total = head + clientAreaSize;
   uint8_t *block = static_cast<uint8_t *>(Util_SafeCalloc(1, total));
   DiskLevelHeader *hdr = reinterpret_cast<DiskLevelHeader *>(block);
   hdr->kind = DISKLEVEL_EXTENT;
   hdr->size = total;
   hdr->ops = ops;
   // The first word of the client area starts out as the block's address, so code that holds only
   // the client area can get back to the extent.
   hdr->priv = block + head;
   *static_cast<void **>(hdr->priv) = block;
   DiskLevel_RegisterOps(DISKLEVEL_EXTENT, ops);
   return reinterpret_cast<DiskExtent *>(block);
}

// Frees only the block itself. Handles, strings and key references in it must be released first,
// as FlatClose does.
void
DiskExtent_Free(DiskExtent *extent)
{
   free(extent);
}

// Copies fileName, so the caller keeps its own string. The extra texts stay null from the zeroed
// allocation.
DiskExtentInfo *
DiskExtentInfo_New(const char *fileName, uint64_t numSectors, uint64_t size, uint32_t type)
{
   DiskExtentInfo *info = static_cast<DiskExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->fileName = fileName != NULL ? UTIL_STRDUP(fileName) : NULL;
   info->numSectors = numSectors;
   info->size = size;
   info->type = type;
   return info;
}

// Null is accepted, which lets DiskExtentDefault_Defragment call this even when getInfo failed and
// left nothing.
void
DiskExtentInfo_Free(DiskExtentInfo *info)
{
   if (info == NULL) {
      return;
   }
   free(info->fileName);
   free(info->extraText1);
   free(info->extraText2);
   free(info);
}

// Returns null for a type without a table here, so callers must check before using the result.
const DiskExtentOps *
DiskExtent_OpsForType(uint32_t type)
{
   const DiskExtentOps *ops = NULL;
   switch (type) {
   case DISK_EXTENT_FLAT:
      ops = &FlatExtent_Ops;
      break;
   case DISK_EXTENT_ZERO:
      ops = &ZeroExtent_Ops;
      break;
   case DISK_EXTENT_SPARSE:
      ops = &SparseExtent_Ops;
      break;
   case DISK_EXTENT_SANFS:
      ops = &SanfsExtent_Ops;
      break;
   case DISK_EXTENT_SANFS_SPARSE:
      ops = &SanfsSparseExtent_Ops;
      break;
   case DISK_EXTENT_NBD:
      ops = &NbdExtent_Ops;
      break;
   case DISK_EXTENT_BLKLST:
      ops = &BlklstExtent_Ops;
      break;
   default:
      /* Foreign kinds are not in this build. */
      return NULL;
   }
   DiskLevel_RegisterOps(DISKLEVEL_EXTENT, ops);
   return ops;
}

// Shortens the name only when its directory matches descriptorDirectory character for character.
// If the split gives "/vm" and "a.img", the directory "/vm" yields "a.img", while any other keeps
// the full path. The caller frees the result.
char *
DiskExtent_LineName(const char *fileName, const char *descriptorDirectory)
{
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(fileName, &dir, &base);
   char *name = NULL;
   if (descriptorDirectory != NULL && dir != NULL && strcmp(dir, descriptorDirectory) == 0) {
      // Ownership of base moves to name. Clearing base keeps the free below from releasing the
      // string that is returned.
      name = base;
      base = NULL;
   } else {
      name = UTIL_STRDUP(fileName);
   }
   free(dir);
   free(base);
   return name;
}

DiskLibError
DiskExtentDefault_CheckCreateParams(const DiskLibExtentCreateParam *)
{
   return DISKLIBERR_SUCCESS;
}

// Adds nothing to the space list, so a kind with this default asks for no room.
DiskLibError
DiskExtentDefault_CreateSpaceNeeded(const DiskLibExtentCreateParam *, DiskLibSpaceNeeded **,
                                    bool *sizeSupported)
{
   ASSERT(sizeSupported != NULL);
   *sizeSupported = true;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskExtentDefault_Create(const DiskLibExtentCreateParam *params, DiskLibDataKey *, uint64_t,
                         DiskLibProgress *)
{
   ASSERT(params != NULL);
   return DISKLIBERR_SUCCESS;
}

// Marked unreachable: a kind that can be asked for a create line has to fill this slot itself, as
// the flat kind does.
DiskLibError
DiskExtentDefault_MakeCreateLine(const DiskLibExtentCreateParam *, const char *, char **)
{
   NOT_REACHED();
}

// Returns allocated memory and not a literal, because the caller owns the result, just as with
// FlatGetLineArgs.
char *
DiskExtentDefault_GetLineArgs(DiskExtent *)
{
   return UTIL_STRDUP("");
}

uint64_t
DiskExtentDefault_GetCreateSize(const DiskLibExtentCreateParam *)
{
   NOT_REACHED();
}

DiskLibError
DiskExtentDefault_SetInfo(DiskExtent *, const DiskExtentInfo *)
{
   return DISKLIBERR_SUCCESS;
}

// Both counts are zero, so a caller that computes a ratio must allow for a total of zero.
DiskLibError
DiskExtentDefault_GetFragmentation(DiskExtent *, uint64_t *fragmented, uint64_t *total)
{
   ASSERT(fragmented != NULL && total != NULL);
   *fragmented = 0;
   *total = 0;
   return DISKLIBERR_SUCCESS;
}

// Moves no data. The completion is signalled before this returns, yet the return value is still
// DISKLIBERR_ASYNC, so callers must take the outcome from the completion. On success it reports
// the whole extent as processed: 2048 sectors of 512 bytes count as 1048576 bytes.
DiskLibError
DiskExtentDefault_Defragment(DiskExtent *extent, DiskLibCompletion *completion,
                             DiskLibProgress *)
{
   ASSERT(completion != NULL);
   DiskExtentInfo *info = NULL;
   DiskLibError err = DiskExtent_Ops(extent)->getInfo(extent, &info);
   uint64_t bytes = DISKLIB_SUCCEEDED(err) ? info->numSectors * DISKLIB_SECTOR_SIZE : 0;
   DiskExtentInfo_Free(info);
   DiskLibCompletion_Done(completion, bytes, err);
   return DISKLIBERR_ASYNC;
}

DiskLibError
DiskExtentDefault_Shrink(DiskExtent *extent, DiskLibCompletion *completion,
                         DiskLibProgress *progress, bool, int)
{
   return DiskExtentDefault_Defragment(extent, completion, progress);
}

bool
DiskExtentDefault_GetSize(int kind, const void *, uint64_t *sectors)
{
   ASSERT((kind == 0 || kind == 1) && sectors != NULL);
   *sectors = 0;
   return true;
}

// Leaves *checkData null, which is why the default repair and free functions can ignore their
// argument.
DiskLibError
DiskExtentDefault_Check(DiskExtent *, DiskLibCheckResult *, DiskLibCheckData **checkData)
{
   ASSERT(checkData != NULL && *checkData == NULL);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskExtentDefault_Repair(DiskExtent *, DiskLibCheckData *)
{
   return DISKLIBERR_SUCCESS;
}

void
DiskExtentDefault_FreeCheckResult(DiskLibCheckData *)
{
}

DiskLibError
DiskExtentDefault_GetDDB(DiskExtent *, LegacyDiskValues **)
{
   NOT_REACHED();
}

DiskLibError
DiskExtentDefault_SetDDB(DiskExtent *, const LegacyDiskValues *)
{
   NOT_REACHED();
}

bool
DiskExtentDefault_Drain(DiskExtent *)
{
   return false;
}

DiskLibError
DiskExtentDefault_SetMode(DiskExtent *, uint32_t)
{
   return DISKLIBERR_SUCCESS;
}

void
DiskExtentDefault_IdleFlush(DiskExtent *)
{
}

// The bit vector is left untouched; only the optional overhead count is set.
DiskLibError
DiskExtentDefault_GetAllocationBitmap(DiskExtent *, uint64_t, BitVector *,
                                      uint64_t *overheadSectors)
{
   NOT_TESTED();
   if (overheadSectors != NULL) {
      *overheadSectors = 0;
   }
   return DISKLIBERR_SUCCESS;
}

// Does no transfer itself. The link's parentIO receives the request together with this extent and
// DISKPARENTIO_HELD. The untyped hook is passed on as a DiskCopyHook, so callers must supply that
// type.
DiskLibError
DiskExtent_HeldAsyncIO(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                       DiskLibCompletion *completion, void *hook)
{
   DiskLevel_Check(extent, DISKLEVEL_EXTENT);
   DiskLevel_Check(chain, DISKLEVEL_CHAIN);
   ASSERT(iov != NULL && completion != NULL);
   return DiskLink_Ops(link)->parentIO(link, chain, extent, iov, completion,
                                       DISKPARENTIO_HELD, static_cast<DiskCopyHook *>(hook));
}

// Descriptor lines hold names between double quotes. A quote inside the text would end the name
// early, and a line break would start another line. Null is refused too.
bool
DiskLib_IsDescriptorSafeText(const char *text)
{
   return text != NULL && strpbrk(text, "\r\n\"") == NULL;
}

// Text such as a=b passes as a value but not as a key. The first test also keeps null away from
// strchr.
bool
DiskLib_IsDescriptorSafeKey(const char *key)
{
   return DiskLib_IsDescriptorSafeText(key) && strchr(key, '=') == NULL;
}
