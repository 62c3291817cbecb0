/*
 * Checkpoint restore fed arbitrary bytes: every group the table names is
 * entered, a few items and blocks are looked up (reading forward and from
 * the remembered items), the rest is passed over at the group's end, and
 * the restore sometimes ends by invalidating the file.  A read never hands
 * back more than was asked for.
 */

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "checkpointdumper.h"
#include "runtimeHooks.h"

static void
Quiet(const char *, va_list)
{
}

static void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

static const char *
FuzzPath(void)
{
   static char path[64];
   if (path[0] == '\0') {
      RuntimeHooks h = {};
      h.logV = Quiet;
      h.warningV = Quiet;
      RuntimeHooks_Install(&h);
      strcpy(path, "/tmp/checkpointFuzzXXXXXX");
      int fd = mkstemp(path);
      Check(fd >= 0);
      close(fd);
      atexit([] { unlink(path); });
   }
   return path;
}

static void
ReadBlock(Dumper *d, const char *name, int index1)
{
   static uint8_t buffer[65536];
   uint64_t size = UINT64_MAX;
   if (!Dumper_BeginReadBlock(d, name, index1, -1, &size, 0)) {
      return;
   }
   // A bounded share of what the block claims.
   uint64_t left = size < (4u << 20) ? size : (4u << 20);
   while (left > 0) {
      size_t want = left < sizeof buffer ? (size_t)left : sizeof buffer;
      size_t got = Dumper_ReadBlock(d, buffer, want);
      Check(got <= want);
      if (got < want) {
         break;
      }
      left -= got;
   }
   Check(Dumper_EndReadBlock(d));
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *path = FuzzPath();
   FILE *f = fopen(path, "wb");
   Check(f != NULL);
   Check(fwrite(data, 1, size, f) == size);
   fclose(f);

   Dumper *d = Dumper_Allocate();
   if (Dumper_BeginRestoreEx(d, path, true, true, NULL) != DUMPER_SUCCESS) {
      Check(Dumper_GetFile(d) == NULL);
      Dumper_Free(d);
      return 0;
   }
   // A restore succeeded, so the header and table are there to be named.
   uint32_t numGroups;
   memcpy(&numGroups, data + 8, 4);
   Check(numGroups <= DUMPER_MAX_GROUPS);
   size_t descSize = data[0] == 0xd0 ? DUMPER_DESC_SIZE_72 : DUMPER_DESC_SIZE_80;
   for (uint32_t i = 0; i < numGroups; i++) {
      char name[DUMPER_NAME_SIZE + 1] = {0};
      memcpy(name, data + DUMPER_HEADER_SIZE + i * descSize, DUMPER_NAME_SIZE);
      if (!Dumper_BeginRestoreGroup(d, name)) {
         continue;
      }
      uint8_t value[8];
      Dumper_ReadItem(d, "s", -1, -1, value, 4);
      ReadBlock(d, "b", -1);
      Dumper_FindItem(d, "v", -1, -1);
      ReadBlock(d, "ram", -1);
      Dumper_ReadItem(d, "v", -1, -1, value, 4);
      Dumper_EndRestoreGroup(d, name);
   }
   Dumper_EndRestore(d, size > 12 && (data[12] & 1) != 0);
   Dumper_Free(d);
   return 0;
}
