/*
 * Command packets as a guest sends them, against a drive over a small
 * image and against a host drive (the simulated one of the CD-ROM tests,
 * holding the same image), emulated or passing packets through.  An
 * input is a run of records: two bytes of buffer size (little endian, 0
 * to 65535), a flag byte, then the 12-byte packet.  Flag bits: 0 no
 * drive connected; 1 the emulated host drive, 2 the pass-through host
 * drive (bit 0 wins, then bit 2); 3 the host drive's next read and
 * request fail; 4-5 the direction of a passed-through packet.  The
 * records of one input run on the same drives, so lock, eject, tray and
 * audio state carry from one packet to the next.  Each buffer is a heap
 * block of exactly its size; the completion must run exactly once per
 * packet and the transfer count and returned length must fit the buffer.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <errno.h>

#include "aiomgr.h"
#include "cdrom.h"
#include "cdromSimDrive.h"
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
   options.hostAIOManager = SIMCD_BACKEND;
   options.imageAIOManager = "Simple";
   options.statusCacheSeconds = 8;
   options.mediaChangeWorkaround = 0xFFFFFFFF;
   CDROM_Init(&options);
   if (!SimCD_Install("/dev/cdrom")) {
      abort();
   }
}

static CDROMDevice *
ConnectHost(bool generic)
{
   CDROMDevice *drive = NULL;
   if (CDROM_Connect("/dev/cdrom", false, generic, false, false, &drive) != 2) {
      abort();
   }
   return drive;
}

static void
Disconnect(CDROMDevice *drive)
{
   // Mode 2 gives up even a drive the packets left locked.
   if (CDROM_Disconnect(&drive, 2) != 2 || drive != NULL) {
      abort();
   }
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
   SimCD_Reset();
   SimCD_Insert(gImage);
   CDROMDevice *host = ConnectHost(false);
   CDROMDevice *generic = ConnectHost(true);

   CDROMResult result = {};
   uint8_t fullSense[255];
   for (; size >= 15; data += 15, size -= 15) {
      uint32_t bufferSize = (uint32_t)(data[0] | data[1] << 8);
      uint8_t flags = data[2];
      uint8_t cdb[12];
      memcpy(cdb, data + 3, sizeof cdb);
      CDROMDevice *target = (flags & 1)   ? NULL
                            : (flags & 4) ? generic
                            : (flags & 2) ? host
                                          : drive;
      int direction = target == generic ? (flags >> 4) & 3 : 1;
      if (flags & 8) {
         SimCD_FailNext(EIO);
      }

      uint8_t *buffer = bufferSize != 0 ? static_cast<uint8_t *>(malloc(bufferSize)) : NULL;
      uint32_t length = bufferSize;
      int calls = 0;
      CDROM_Command(target, cdb, &result, buffer, &length, direction, fullSense, CountDone,
                    &calls);
      if (calls != 1 || result.transferCount > bufferSize || length > bufferSize) {
         abort();
      }
      free(buffer);
      SimCD_FailNext(0);
   }
   Disconnect(drive);
   Disconnect(host);
   Disconnect(generic);
   if (SimCD_OpenDescriptors() != 0) {
      abort();
   }
   return 0;
}
