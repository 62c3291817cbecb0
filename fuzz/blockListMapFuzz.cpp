/*
 * Map text from a map file, read by the block-list client: refusals are
 * result codes, and a map that is handed out translates every offset
 * below its size into a piece of one LUN.
 */

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "blockList.h"
#include "runtimeHooks.h"

static void
Quiet(const char *, va_list)
{
}

static std::string
ScratchPath()
{
   static std::string path;
   if (path.empty()) {
      char pattern[] = "/tmp/blockListFuzzXXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         abort();
      }
      path = std::string(pattern) + "/map.txt";
      RuntimeHooks hooks = {};
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      RuntimeHooks_Install(&hooks);
   }
   return path;
}

static int
OpenLun(BlockListMap *, int, const char *, void **handle)
{
   *handle = nullptr;
   return 0;
}

static int
CloseLun(BlockListMap *, int, const char *, void *, int)
{
   return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > (1 << 16)) {
      return 0;
   }
   std::string path = ScratchPath();
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
      abort();
   }
   BlockListClient *client = nullptr;
   if (BlockList_Open(BLOCKLIST_PROTOCOL_FILE, path.c_str(), nullptr, nullptr, &client) != BLOCKLIST_SUCCESS) {
      abort();
   }
   BlockListMap *map = nullptr;
   int result = BlockList_GetMap(client, "d", BLOCKLIST_MAP_VIRTUAL_DISK, nullptr, OpenLun, CloseLun, &map);
   if (result == BLOCKLIST_SUCCESS) {
      uint64_t total = BlockList_GetSize(map);
      if (BlockList_StartIO(map) != BLOCKLIST_SUCCESS) {
         abort();
      }
      /* Walk the map piece by piece from 0: each piece is not empty and
       * the pieces end exactly at the size. */
      uint64_t offset = 0;
      for (int steps = 0; offset < total && steps < 4096; steps++) {
         void *lun;
         uint64_t lunOffset, length;
         if (BlockList_MapOffset(map, offset, &lun, &lunOffset, &length) != BLOCKLIST_SUCCESS ||
             length == 0 || length > total - offset) {
            abort();
         }
         offset += length;
      }
      void *lun;
      uint64_t lunOffset, length;
      if (BlockList_MapOffset(map, total, &lun, &lunOffset, &length) != BLOCKLIST_BEYOND_END) {
         abort();
      }
      char **names = BlockList_GetPropertyNames(map);
      BlockList_FreeStrings(names);
      BlockList_EndIO(map);
      BlockList_FreeMap(client, map);
   } else if (map != nullptr) {
      abort();
   }
   BlockList_Close(client);
   return 0;
}
