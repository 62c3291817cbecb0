/*
 * Command packets as a guest sends them, against a drive over a small
 * image.  An input is a run of records: two bytes of buffer size (little
 * endian, 0 to 65535), a flag byte (bit 0: no drive connected), then the
 * 12-byte packet.  The records of one input run on one drive, so lock,
 * eject and audio state carry from one packet to the next.  Each buffer
 * is a heap block of exactly its size; the completion must run exactly
 * once per packet and the transfer count must fit the buffer.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "aiomgr.h"
#include "cdrom.h"
#include "runtimeHooks.h"

static char gImage[64];

static void
Quiet(const char *, va_list)
{
}

static void
QuietPost(int, const char *, va_list)
{
}

static void
CountDone(CDROMStatus, void *data)
{
   (*static_cast<int *>(data))++;
}

static void
Setup(void)
{
   RuntimeHooks hooks = {};
   hooks.logV = Quiet;
   hooks.warningV = Quiet;
   hooks.msgAppendV = Quiet;
   hooks.msgPostV = QuietPost;
   RuntimeHooks_Install(&hooks);

   // 40 sectors; the last one only half there, as in a truncated image.
   snprintf(gImage, sizeof gImage, "/tmp/cdromFuzz.%d.rkdk", (int)getpid());
   FILE *f = fopen(gImage, "wb");
   if (f == NULL) {
      abort();
   }
   for (int i = 0; i < 39 * 2048 + 1024; i++) {
      fputc(i / 2048 + 1, f);
   }
   fclose(f);
   atexit([] { unlink(gImage); });

   AIOMgr_Init();
   CDROMLibOptions options = {};
   options.hostAIOManager = "Simple";
   options.imageAIOManager = "Simple";
   options.statusCacheSeconds = 8;
   CDROM_Init(&options);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready;
   if (!ready) {
      Setup();
      ready = true;
   }
   CDROMDevice *drive = NULL;
   if (CDROM_Connect(gImage, true, false, false, false, &drive) != 2) {
      abort();
   }
   CDROMResult result = {};
   for (; size >= 15; data += 15, size -= 15) {
      uint32_t bufferSize = (uint32_t)(data[0] | data[1] << 8);
      bool noDrive = (data[2] & 1) != 0;
      uint8_t cdb[12];
      memcpy(cdb, data + 3, sizeof cdb);

      uint8_t *buffer = bufferSize != 0 ? static_cast<uint8_t *>(malloc(bufferSize)) : NULL;
      uint32_t length = bufferSize;
      int calls = 0;
      CDROM_Command(noDrive ? NULL : drive, cdb, &result, buffer, &length, 1, NULL, CountDone,
                    &calls);
      if (calls != 1 || result.transferCount > bufferSize || length > bufferSize) {
         abort();
      }
      free(buffer);
   }
   // Mode 2 gives up even a drive the packets left locked.
   if (CDROM_Disconnect(&drive, 2) != 2 || drive != NULL) {
      abort();
   }
   return 0;
}
