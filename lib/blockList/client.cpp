/*
 * client.cpp --
 *
 *    The block-list client: protocols, maps, their LUNs and the offset
 *    translation.  A map is handed out only after its extents were checked
 *    to cover 0 to the size without gap or overlap.
 */

#include <algorithm>
#include <stdlib.h>
#include <string.h>

#include "blockListInt.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

struct ProtocolEntry {
   const char *name;
   const BlockListProtocolOps *ops;
};

// Indexed by the BlockListProtocol value, so the order of the rows matters. A row with null
// operations is known by name but cannot be opened until BlockList_RegisterProtocol fills it.
// Three rows share one set of operations, which is given the row's name when a client is opened.
ProtocolEntry gProtocols[BLOCKLIST_PROTOCOL_COUNT] = {
   {"", nullptr},
   {"file", &BlockListMapperProtocol},
   {"onc", nullptr},
   {"service", nullptr},
   {"slave", &BlockListMapperProtocol},
   {"dunmore", &BlockListMapperProtocol},
};

bool gServiceRegistered;

// Frees what the client built around a map, at whatever stage building stopped: the record starts
// zeroed, so parts not reached are null or have a count of 0. It does not touch the contents of
// map->result; those go through the protocol's unmap, which has to run first because the result
// lies inside this record.
void
FreeMapRecord(BlockListMap *map)
{
   for (int i = 0; i < map->lunCount; i++) {
      free(map->lunTable[i].name);
   }
   free(map->lunTable);
   free(map->extents);
   BlockList_FreeStrings(map->propertyNames);
   BlockList_FreeStrings(map->propertyValues);
   free(map);
}

// Copies the reply's LUN list into an array. The position in the list becomes the LUN's index,
// which BuildExtents relies on. A reply without LUNs is refused as invalid.
int
BuildLunTable(BlockListMap *map)
{
   int count = 0;
   for (BlockListLun *lun = map->result.luns; lun != nullptr; lun = lun->next) {
      count++;
   }
   if (count == 0) {
      Log("Protocol Error detected (No mappings specified)\n");
      return BLOCKLIST_INVALID_REPLY;
   }
   map->lunTable = (BlockListMap::LunEntry *)Util_SafeCalloc((size_t)count, sizeof *map->lunTable);
   for (BlockListLun *lun = map->result.luns; lun != nullptr; lun = lun->next) {
      // lunCount grows with the entries filled, so FreeMapRecord and the I/O loops go by it.
      BlockListMap::LunEntry *entry = &map->lunTable[map->lunCount++];
      entry->type = lun->type;
      entry->name = UTIL_STRDUP(lun->name);
   }
   return BLOCKLIST_SUCCESS;
}

// Flattens the extents of the LUNs into one array sorted by disk offset, the order that both
// CoversWhole and the search in BlockList_MapOffset need.
int
BuildExtents(BlockListMap *map)
{
   int count = 0;
   for (BlockListLun *lun = map->result.luns; lun != nullptr; lun = lun->next) {
      for (BlockListExtent *e = lun->extents; e != nullptr; e = e->next) {
         // Checked while counting, before the array is allocated, so an oversized reply costs no
         // memory here.
         if (++count > BLOCKLIST_MAX_EXTENTS) {
            return BLOCKLIST_NO_MEMORY;
         }
      }
   }
   map->extents = (BlockListMap::SortedExtent *)Util_SafeCalloc((size_t)count, sizeof *map->extents);
   int index = 0;
   // The index advances with the list just as in BuildLunTable, so it names the same LUN in
   // lunTable.
   for (BlockListLun *lun = map->result.luns; lun != nullptr; lun = lun->next, index++) {
      for (BlockListExtent *e = lun->extents; e != nullptr; e = e->next) {
         map->extents[map->extentCount++] = {e->diskOffset, e->lunOffset, e->length, index};
      }
   }
   std::stable_sort(map->extents, map->extents + map->extentCount,
                    [](const BlockListMap::SortedExtent &a, const BlockListMap::SortedExtent &b) {
                       return a.diskOffset < b.diskOffset;
                    });
   return BLOCKLIST_SUCCESS;
}

// Walks the sorted extents and requires that each one starts where the last ended. With a size of
// 150, extents 0+100 and 100+50 move expected from 0 to 100 to 150 and pass; a second one starting
// at 120 leaves a gap and at 90 an overlap, and both fail.
bool
CoversWhole(const BlockListMap *map)
{
   uint64_t expected = 0;
   for (int i = 0; i < map->extentCount; i++) {
      const BlockListMap::SortedExtent &e = map->extents[i];
      // The last test keeps the sum from wrapping past 64 bits, which could otherwise make a bad
      // map seem to end at the right size.
      if (e.diskOffset != expected || e.length == 0 || e.length > UINT64_MAX - expected) {
         return false;
      }
      expected += e.length;
   }
   return expected == map->result.size;
}

// Names and values go into parallel arrays, where one index serves both. An empty string ends
// them, and the lookups below stop at the empty name.
void
BuildProperties(BlockListMap *map)
{
   int count = 0;
   for (BlockListProperty *p = map->result.properties; p != nullptr; p = p->next) {
      count++;
   }
   map->propertyNames = (char **)Util_SafeCalloc((size_t)count + 1, sizeof(char *));
   map->propertyValues = (char **)Util_SafeCalloc((size_t)count + 1, sizeof(char *));
   int i = 0;
   for (BlockListProperty *p = map->result.properties; p != nullptr; p = p->next, i++) {
      map->propertyNames[i] = UTIL_STRDUP(p->name);
      map->propertyValues[i] = UTIL_STRDUP(p->value);
   }
   map->propertyNames[count] = UTIL_STRDUP("");
   map->propertyValues[count] = UTIL_STRDUP("");
}

} // namespace

// A row can be filled once; a second registration is refused and the first stays. The pointer is
// stored, not the table behind it, so the operations must outlive the clients opened with them.
int
BlockList_RegisterProtocol(BlockListProtocol identifier, const BlockListProtocolOps *ops)
{
   if (identifier < 0 || identifier >= BLOCKLIST_PROTOCOL_COUNT) {
      return BLOCKLIST_INVALID_ARGUMENT;
   }
   ProtocolEntry *entry = &gProtocols[identifier];
   if (entry->ops != nullptr) {
      Log("Protocol %s is already registered\n", entry->name);
      return BLOCKLIST_VERSION_MISMATCH;
   }
   entry->ops = ops;
   return BLOCKLIST_SUCCESS;
}

int
BlockList_Open(BlockListProtocol protocol, const char *server, const char *option1,
               const char *option2, BlockListClient **client)
{
   if (!gServiceRegistered) {
      /* An outside management service could supply its protocol here;
       * this system has none. */
      gServiceRegistered = true;
   }
   // The default is resolved before the range check: the service protocol if one was registered,
   // else the slave protocol.
   if (protocol == BLOCKLIST_PROTOCOL_DEFAULT) {
      protocol = gProtocols[BLOCKLIST_PROTOCOL_SERVICE].ops != nullptr ? BLOCKLIST_PROTOCOL_SERVICE
                                                                        : BLOCKLIST_PROTOCOL_SLAVE;
   }
   // The output pointer is checked before the protocol is opened, so no opened private state is
   // left without an owner.
   if (protocol < 0 || protocol >= BLOCKLIST_PROTOCOL_COUNT || client == nullptr) {
      return BLOCKLIST_INVALID_ARGUMENT;
   }
   const ProtocolEntry *entry = &gProtocols[protocol];
   if (entry->ops == nullptr) {
      Log("Protocol %s is not supported\n", entry->name);
      return BLOCKLIST_VERSION_MISMATCH;
   }
   void *priv = nullptr;
   int result = entry->ops->open(entry->name, server, option1, option2, &priv);
   if (result != BLOCKLIST_SUCCESS) {
      return result;
   }
   BlockListClient *c = (BlockListClient *)Util_SafeCalloc(1, sizeof *c);
   c->protocol = protocol;
   c->ops = entry->ops;
   c->priv = priv;
   *client = c;
   return BLOCKLIST_SUCCESS;
}

// The protocol closes its private data before the client record goes. A null client is accepted.
void
BlockList_Close(BlockListClient *client)
{
   if (client == nullptr) {
      return;
   }
   client->ops->close(client->priv);
   free(client);
}

// Asks the protocol for the map, then builds the LUN table, the extents and the properties, and
// stops at the first step that fails. On failure the record is freed and *mapOut is not written;
// on success the caller owns the map and gives it back with BlockList_FreeMap.
int
BlockList_GetMap(BlockListClient *client, const char *name, int mapType, void *userData,
                 BlockListOpenLunFn openLun, BlockListCloseLunFn closeLun, BlockListMap **mapOut)
{
   BlockListMap *map = (BlockListMap *)calloc(1, sizeof *map);
   if (map == nullptr) {
      Log("%s.\n", "Out of memory");
      return BLOCKLIST_NO_MEMORY;
   }
   map->openLun = openLun;
   map->closeLun = closeLun;
   map->userData = userData;
   const char *reason;
   int result;
   if (mapType != BLOCKLIST_MAP_FILE && mapType != BLOCKLIST_MAP_VIRTUAL_DISK) {
      result = BLOCKLIST_INVALID_MAP_TYPE;
      reason = "Invalid map type";
   } else {
      BlockListMapRequest request = {(BlockListMapType)mapType, name};
      result = client->ops->map(client->priv, &request, &map->result);
      reason = "RPC call failed";
      if (result != BLOCKLIST_SUCCESS) {
         const char *shortText = BlockList_ShortErrorText(result);
         if (shortText != nullptr) {
            Log("%s: %s.\n", "Could not get block layout", shortText);
         } else {
            Log("%s: error %d.\n", "Could not get block layout", result);
         }
      } else if ((result = BuildLunTable(map)) != BLOCKLIST_SUCCESS) {
         reason = "Could not build LUN table";
      } else if ((result = BuildExtents(map)) != BLOCKLIST_SUCCESS) {
         reason = "Could not build LUN table";
      } else if (!CoversWhole(map)) {
         result = BLOCKLIST_INCOMPLETE_MAP;
         reason = "Incomplete mapping received";
      } else {
         BuildProperties(map);
      }
      // The request may have succeeded and a later check failed, so the protocol has to release
      // its side. A null backendPrivate means there is nothing to unmap.
      if (result != BLOCKLIST_SUCCESS && map->result.backendPrivate != nullptr) {
         client->ops->unmap(client->priv, &map->result);
      }
   }
   if (result != BLOCKLIST_SUCCESS) {
      Log("%s.\n", reason);
      FreeMapRecord(map);
      return result;
   }
   map->state = BLOCKLIST_STATE_MAPPED;
   *mapOut = map;
   return BLOCKLIST_SUCCESS;
}

// Refused while I/O is started, and then the map stays valid. Otherwise the record is freed even
// when unmap reports an error, so the caller must not use the pointer again whatever that result
// is.
int
BlockList_FreeMap(BlockListClient *client, BlockListMap *map)
{
   if (map->state == BLOCKLIST_STATE_IO_STARTED) {
      Log("Call close first before calling done.\n");
      return BLOCKLIST_IO_NOT_ENDED;
   }
   map->state = BLOCKLIST_STATE_CLOSED;
   int result = client->ops->unmap(client->priv, &map->result);
   FreeMapRecord(map);
   return result;
}

// Opens the LUNs in table order, from the mapped state or again after BlockList_EndIO. If one
// fails, those opened before it are closed in reverse: a failure at LUN 2 closes 1, then 0. The
// map then counts as closed and a new start is refused.
int
BlockList_StartIO(BlockListMap *map)
{
   if (map->state != BLOCKLIST_STATE_MAPPED && map->state != BLOCKLIST_STATE_IO_ENDED) {
      Log("Invalid status for StartIO\n");
      return BLOCKLIST_IO_STARTED;
   }
   // Set before the loop, so an openLun callback that asks for the state already sees I/O as
   // started.
   map->state = BLOCKLIST_STATE_IO_STARTED;
   for (int i = 0; i < map->lunCount; i++) {
      BlockListMap::LunEntry *entry = &map->lunTable[i];
      int error = map->openLun(map, entry->type, entry->name, &entry->handle);
      if (error != 0) {
         Log("Opening LUN #%d, protocol %d name %s failed with error %d\n", i, entry->type,
             entry->name, error);
         // The failed LUN itself is not closed. The callback gets the open error here, where
         // BlockList_EndIO passes 0, and can tell the two cases apart.
         for (int j = i - 1; j >= 0; j--) {
            map->closeLun(map, map->lunTable[j].type, map->lunTable[j].name, map->lunTable[j].handle,
                          error);
         }
         map->state = BLOCKLIST_STATE_CLOSED;
         return BLOCKLIST_LUN_OPEN_FAILED;
      }
   }
   return BLOCKLIST_SUCCESS;
}

int
BlockList_EndIO(BlockListMap *map)
{
   if (map->state != BLOCKLIST_STATE_IO_STARTED && map->state != BLOCKLIST_STATE_CLOSED) {
      Log("Invalid status for EndIO\n");
      return BLOCKLIST_BAD_STATE;
   }
   // The state changes before the callbacks run, so a failed close does not keep the map from
   // being freed.
   map->state = BLOCKLIST_STATE_IO_ENDED;
   for (int i = 0; i < map->lunCount; i++) {
      BlockListMap::LunEntry *entry = &map->lunTable[i];
      if (map->closeLun(map, entry->type, entry->name, entry->handle, 0) != 0) {
         return BLOCKLIST_LUN_CLOSE_FAILED;
      }
   }
   return BLOCKLIST_SUCCESS;
}

// After a failed renewal the map is closed: BlockList_StartIO refuses it, while BlockList_EndIO
// and BlockList_FreeMap still accept it.
int
BlockList_RenewLease(BlockListClient *client, BlockListMap *map)
{
   int result = client->ops->renew(client->priv, &map->result);
   if (result != BLOCKLIST_SUCCESS) {
      map->state = BLOCKLIST_STATE_CLOSED;
   }
   return result;
}

// Translates a disk offset to a LUN handle, an offset in that LUN and the bytes left in the
// extent. A longer request has to be split by the caller, who asks again at the offset after those
// bytes. The handle is the one openLun stored, so it is null before the first BlockList_StartIO.
int
BlockList_MapOffset(BlockListMap *map, uint64_t offset, void **lunHandle, uint64_t *lunOffset,
                    uint64_t *length)
{
   if (offset >= map->result.size || map->extentCount == 0) {
      return BLOCKLIST_BEYOND_END;
   }
   /* The last extent starting at or before the offset. */
   int low = 0, high = map->extentCount - 1;
   while (low < high) {
      // Rounds up, because low = mid must make progress: with low 0 and high 1, rounding down
      // would give 0 forever. For extents at 0, 100 and 150 and offset 120, mid is 1, then 2, and
      // the search ends at extent 1.
      int mid = low + (high - low + 1) / 2;
      if (map->extents[mid].diskOffset <= offset) {
         low = mid;
      } else {
         high = mid - 1;
      }
   }
   const BlockListMap::SortedExtent &e = map->extents[low];
   // There is no check against the extent's end, since CoversWhole proved that there are no gaps.
   // Offset 120 in the extent 100+50 gives 20 into it and 30 bytes left.
   uint64_t into = offset - e.diskOffset;
   *lunHandle = map->lunTable[e.lun].handle;
   *lunOffset = e.lunOffset + into;
   *length = e.length - into;
   return BLOCKLIST_SUCCESS;
}

uint32_t
BlockList_GetBlockSize(const BlockListMap *map)
{
   return map->result.blockSize;
}

uint64_t
BlockList_GetSize(const BlockListMap *map)
{
   return map->result.size;
}

void *
BlockList_GetUserData(const BlockListMap *map)
{
   return map->userData;
}

BlockListMapState
BlockList_GetState(const BlockListMap *map)
{
   return map->state;
}

// Returns a copy that includes the empty string at the end; the caller frees it with
// BlockList_FreeStrings.
char **
BlockList_GetPropertyNames(const BlockListMap *map)
{
   int count = 0;
   while (map->propertyNames[count][0] != '\0') {
      count++;
   }
   char **copy = (char **)Util_SafeCalloc((size_t)count + 1, sizeof(char *));
   for (int i = 0; i <= count; i++) {
      copy[i] = UTIL_STRDUP(map->propertyNames[i]);
   }
   return copy;
}

// Returns a copy for the caller to free, or null if the name is absent. Of properties with the
// same name the first one wins.
char *
BlockList_GetProperty(const BlockListMap *map, const char *name)
{
   for (int i = 0; map->propertyNames[i][0] != '\0'; i++) {
      if (strcmp(map->propertyNames[i], name) == 0) {
         return UTIL_STRDUP(map->propertyValues[i]);
      }
   }
   return nullptr;
}

// Takes an array ended by an empty string or by null. The ending entry is freed too, as the empty
// string is itself allocated, and freeing null does nothing.
void
BlockList_FreeStrings(char **strings)
{
   if (strings == nullptr) {
      return;
   }
   int i = 0;
   for (; strings[i] != nullptr && strings[i][0] != '\0'; i++) {
      free(strings[i]);
   }
   free(strings[i]);
   free(strings);
}
