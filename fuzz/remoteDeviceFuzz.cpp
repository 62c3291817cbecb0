/*
 * The receive path of a remote-device session: the input is what the
 * virtual machine's side sends, fed over a socket pair to a session on a
 * floppy image (first byte even) or a CD-ROM image (odd).  The peer's side
 * reads and drops every reply and then closes; the session must end
 * exactly once, within a bounded number of loop turns, whatever arrived.
 */

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aiomgr.h"
#include "deviceFuzzHooks.h"
#include "asyncsocket.h"
#include "floppyImage.h"
#include "panic.h"
#include "poll.h"
#include "remoteDevice.h"
#include "runtimeHooks.h"

namespace {

char gDir[] = "/tmp/remdevfuzz.XXXXXX";
char gFloppy[512];
char gCd[512];

void
Remove()
{
   unlink(gFloppy);
   unlink(gCd);
   rmdir(gDir);
}

void
Setup()
{
   DeviceFuzzQuietHooks();
   if (CommonState_Get() == NULL) {
      CommonState_Init();
   }
   Poll_InitGtk(NULL);
   Check(AIOMgr_Init());
   Check(AsyncSocket_Init() == 0);
   signal(SIGPIPE, SIG_IGN);
   Check(mkdtemp(gDir) != NULL);
   atexit(Remove);
   snprintf(gFloppy, sizeof gFloppy, "%s/a.img", gDir);
   Check(FloppyLib_CreateImage(gFloppy));
   snprintf(gCd, sizeof gCd, "%s/a.iso", gDir);
   FILE *f = fopen(gCd, "wb");
   Check(f != NULL);
   static uint8_t sector[2048];
   for (int i = 0; i < 8; i++) {
      memset(sector, i, sizeof sector);
      Check(fwrite(sector, 1, sizeof sector, f) == sizeof sector);
   }
   fclose(f);
}

struct Ended {
   int calls = 0;
};

void
OnDone(void *data, int, int)
{
   static_cast<Ended *>(data)->calls++;
}

void
Drain(int peer)
{
   uint8_t buf[8192];
   while (recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = false;
   if (!ready) {
      Setup();
      ready = true;
   }
   if (size == 0) {
      return 0;
   }
   bool cd = (data[0] & 1) != 0;
   RemoteDeviceConfig config = {cd ? (uint32_t)REMOTEDEVICE_CDROM_IMAGE
                                   : (uint32_t)REMOTEDEVICE_FLOPPY,
                                cd ? gCd : gFloppy, "file", 0};
   RemoteDevice *device = RemoteDevice_Open(&config);
   Check(device != NULL);
   int sv[2];
   Check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
   int peer = sv[1];
   fcntl(peer, F_SETFL, O_NONBLOCK);
   Ended ended;
   RemoteDeviceTransport transport = {};
   transport.kind = REMOTEDEVICE_FD;
   transport.name = cd ? "cd0" : "floppy0";
   transport.fd = sv[0];
   RemoteDevice_Connect(&transport, device, OnDone, &ended);

   size_t sent = 1;
   bool closed = false;
   for (int turn = 0; turn < 200000 && ended.calls == 0; turn++) {
      if (sent < size) {
         ssize_t n = send(peer, data + sent, size - sent, MSG_DONTWAIT);
         if (n > 0) {
            sent += (size_t)n;
         }
      } else if (!closed) {
         shutdown(peer, SHUT_WR);
         closed = true;
      }
      Drain(peer);
      g_main_context_iteration(NULL, FALSE);
   }
   Check(ended.calls == 1);
   close(peer);
   return 0;
}
