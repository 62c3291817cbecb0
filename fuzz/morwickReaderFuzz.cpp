/* Any bytes from a machine process, fed to the response reader over a socket pair. */
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "morwick/morwickJob.h"
#include "morwick/morwickVMConnection.h"
#include "vmdbPoll.h"

static void
StayActive(MorwickAsyncOp *)
{
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static VmdbPoll *poll;
   static MorwickAsyncOpQueue *queue;
   if (queue == nullptr) {
      Morwick_InitHandleTypes();
      poll = VmdbPollPlain_Alloc();
      MorwickAsyncOps_Init(MORWICK_OPTION_NO_WORKERS, 1, poll, &queue);
      MorwickAsyncOps_SetCurrent(queue);
      MorwickHandles_SetCurrentHost(queue);
   }
   /* What fits in the socket buffer without a reader. */
   if (size > 100000) {
      return 0;
   }
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      return 0;
   }
   int bufferSize = 1 << 20;
   setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
   fcntl(fds[0], F_SETFL, O_NONBLOCK);
   MorwickVMChannel *channel = MorwickVMConnection_Open(fds[0], queue, poll, nullptr);
   MorwickHandle job = 0;
   Morwick_CreateJob(&job);
   MorwickAsyncOp *op = Morwick_AllocAsyncOp(4, StayActive, MorwickAsyncOp_DefaultDone, queue, 0, job);
   op->vmRecord = channel;
   Morwick_StartAsyncOp(op);
   VmdbPollPlain_RunOnce(poll, 0);
   if (write(fds[1], data, size) < 0) {
      /* nothing sent */
   }
   close(fds[1]); /* the reader sees the end and closes the channel */
   for (int pass = 0; pass < 1000 && MorwickVMConnection_IsOpen(channel); pass++) {
      VmdbPollPlain_RunOnce(poll, 100);
   }
   MorwickVMConnection_Free(channel);
   MorwickAsyncOps_WaitIdle(queue);
   Omnel_ReleaseHandle(job);
   return 0;
}
