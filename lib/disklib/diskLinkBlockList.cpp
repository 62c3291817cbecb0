/*
 * diskLinkBlockList.cpp --
 *
 *    The link table of a block-list disk.  Such a disk's database lives on
 *    the block-list server as the map's "ddb." properties and cannot be
 *    written from here; everything else is the ordinary link's.
 */

#include <stdlib.h>
#include <string.h>

#include <string>

#include "diskLibNetwork.h"
#include "diskLinkInt.h"
#include "panic.h"
#include "util.h"

namespace {

const char kPrefix[] = "ddb.";
const size_t kPrefixLength = sizeof kPrefix - 1;

const BlockListMap *
MapOf(DiskLink *link)
{
   DiskLinkCheck(link);
   ASSERT(link->blockList != NULL);
   return static_cast<const BlockListMap *>(link->blockList);
}

DiskLibError
BlockListDBGet(DiskLink *link, const char *key, char **value)
{
   const BlockListMap *map = MapOf(link);
   ASSERT(key != NULL && value != NULL);
   *value = BlockList_GetProperty(map, (std::string(kPrefix) + key).c_str());
   return DISKLIBERR_SUCCESS;
}

DiskLibError
BlockListDBSet(DiskLink *link, const char *, const char *)
{
   MapOf(link);
   return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
}

char **
BlockListDBGetKeys(DiskLink *link)
{
   char **names = BlockList_GetPropertyNames(MapOf(link));
   size_t count = 0;
   for (size_t i = 0; names != NULL && names[i] != NULL && names[i][0] != '\0'; i++) {
      count++;
   }
   char **keys = static_cast<char **>(Util_SafeCalloc(count + 1, sizeof *keys));
   size_t n = 0;
   for (size_t i = 0; i < count; i++) {
      if (strncmp(names[i], kPrefix, kPrefixLength) == 0) {
         keys[n++] = UTIL_STRDUP(names[i] + kPrefixLength);
      }
   }
   BlockList_FreeStrings(names);
   return keys;
}

/* The server keeps no allocation map that this side could read. */
DiskLibError
BlockListGetAllocationBitmap(DiskLink *link, uint64_t, BitVector *, uint64_t *)
{
   MapOf(link);
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

}  // namespace

const DiskLinkOps DiskLink_Ops_BlockList = DISKLINK_OPS_TABLE(
   BlockListDBGet, BlockListDBSet, BlockListDBGetKeys, BlockListGetAllocationBitmap);
