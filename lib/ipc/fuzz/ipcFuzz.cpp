/*
 * Feeds arbitrary bytes to the IPC message reader (through a socketpair,
 * on to receiving, queueing and dispatching) and to the signature-driven
 * decoders.  Nothing a peer sends may crash the process or leak.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dazavo.h"
#include "ipc.h"
#include "ipcInt.h"
#include "panic.h"
#include "poll.h"
#include "runtimeHooks.h"

namespace {

// The low bit of the first input byte picks one of two drives: even inputs go to the decoders of a
// table entry chosen by the next byte, odd ones are written into a socketpair whose other end is
// declared as a peer thread. Setup runs once per process and builds the list of signatures that
// the decoder drive indexes. The peer drive reads until the peer vanishes, then runs the dispatch
// queue and traps if the peer record or a message is left over.
void
Quiet(const char *, va_list)
{
}

void
Ignore(IPCThread *, void *, bool)
{
}

void
Accept(DAZavoArgs *)
{
}

// Message numbers that have a signature; just the first gSignatureCount slots are filled, once, by
// SetUpOnce.
int gSignatures[DAZAVO_MAX_MESSAGES];
int gSignatureCount;

void
SetUpOnce(void)
{
   static bool done = false;
   if (done) {
      return;
   }
   done = true;
   CommonState_Init();
   Poll_InitGtk(NULL);
   RuntimeHooks hooks = {};
   hooks.logV = Quiet;
   hooks.warningV = Quiet;
   RuntimeHooks_Install(&hooks);
   IPC_Init(NULL);
   IPCInitParams own;
   IPC_InitParams(&own, "CONTROL", IPC_MODULE_UI, IPC_ROLE_CONSOLE, false);
   IPC_RemoteInit(&own);
   IPC_RegisterCoreHandlers();
   DAZavoState *ds = DAZavoGetState();
   for (int n = 0; n < DAZAVO_MAX_MESSAGES; n++) {
      IPCFunctionEntry *e = &ds->table[n];
      if (e->signature == NULL) {
         continue;
      }
      gSignatures[gSignatureCount++] = n;
      // These six keep whatever handler they have by now; the others get one that ignores its
      // arguments.
      if (n != 1 && n != 2 && n != 3 && n != 201 && n != 202 && n != 203) {
         DAZavo_RegisterHandler(n, 0, Accept);
      }
   }
}

/* Frees what a successful output decode handed out. */
void
FreeOutputs(const char *sig, void **outs)
{
   // Each item takes two characters, but an '&' item takes four and two slots, array and count:
   // after a leading one, the next item starts at outs[2].
   int k = 0;
   for (const char *p = sig; p && *p; p += 2) {
      if (p[0] == '&') {
         void *arr = *(void **)outs[k];
         int32_t count = *(int32_t *)outs[k + 1];
         if (p[1] == 's' && arr != NULL) {
            for (int32_t i = 0; i < count; i++) {
               free(((char **)arr)[i]);
            }
         }
         free(arr);
         k += 2;
         p += 2;
      } else if (p[1] == 's') {
         free(*(void **)outs[k++]);
      } else if (p[1] == 'b') {
         free(*(void **)outs[k]);
         k += 2;
      } else if (p[1] != 'v') {
         k++;
      }
   }
}

void
DecodeAsSignature(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return;
   }
   // With 50 signatures, a byte of 120 picks index 20.
   IPCFunctionEntry *e = &DAZavoGetState()->table[gSignatures[data[0] % gSignatureCount]];
   DAZavoArgs args;
   DAZavoScratch scratch = {};
   DAZavoUnmarshalInputs(e->inSig, data + 1, (uint32_t)(size - 1), &args, &scratch);
   DAZavoScratchFree(&scratch);
   if (e->outSig != NULL) {
      // Zeroed, so a slot the decoder leaves alone reads as null or 0 in FreeOutputs.
      uint64_t storage[DAZAVO_MAX_ARGS] = {0};
      void *outs[DAZAVO_MAX_ARGS];
      for (int i = 0; i < DAZAVO_MAX_ARGS; i++) {
         outs[i] = &storage[i];
      }
      if (DAZavoUnmarshalOutputs(e->outSig, data + 1, (uint32_t)(size - 1), outs)) {
         FreeOutputs(e->outSig, outs);
      }
   }
}

void
ReadAsPeer(const uint8_t *data, size_t size)
{
   int fds[2];
   if (size > 65536 || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      return;
   }
   // The whole input is written before anything reads it, so the buffer must hold all 65536 bytes
   // or the write would block.
   int sndbuf = 262144;
   setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
   if (write(fds[1], data, size) != (ssize_t)size) {
      close(fds[0]);
      close(fds[1]);
      return;
   }
   // Gives the reader an end of stream after the last byte; without it the loop below would spin
   // on would-block.
   shutdown(fds[1], SHUT_WR);

   IPCInitParams decl;
   IPC_InitParams(&decl, "RUK", IPC_MODULE_RUK, 0xffffffffu, false);
   IPCThread *peer = IPC_DeclareThread(&decl, IPCConnection_New(IPC_CONN_SOCKET, fds[0], false));
   IPC_SetVanishCallback(peer, Ignore, NULL);
   IPCThread *held = peer;
   IPCFramePush(&held);
   while (held != NULL && !peer->vanished) {
      IPCReadLoop(peer);
   }
   IPCFramePop(&held);
   if (held != NULL && !peer->vanished) {
      IPC_Disconnect(peer);
   }
   DAZavoProcessQueue();
   /* Whatever it sent, a peer that is gone leaves nothing behind. */
   if (peer->inUse || DAZavoGetState()->queueHead != NULL) {
      __builtin_trap();
   }
   // The other descriptor belongs to the connection by now.
   close(fds[1]);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   SetUpOnce();
   if (size > 0 && (data[0] & 1) == 0) {
      DecodeAsSignature(data + 1, size - 1);
   } else if (size > 0) {
      ReadAsPeer(data + 1, size - 1);
   }
   return 0;
}
