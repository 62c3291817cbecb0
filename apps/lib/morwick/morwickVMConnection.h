/*
 * morwickVMConnection.h --
 *
 *    The message channel to a running virtual machine process: the reader
 *    of its responses.  Reading alternates between a 51-byte header and
 *    the rest of the message.  A response names the operation that sent
 *    the request by its cookie, which is matched against the active
 *    operations of the queue; a response whose operation is gone (finished
 *    or cancelled) is read whole and dropped.  A progress message (flag
 *    0x2) carries two signed 64-bit numbers, total and done; any other
 *    response finishes its operation with the error in the header.
 *
 *    What a peer controls is bounded: a header whose total length exceeds
 *    the setting "morwick.msg.maxSize" (64 MiB by default) closes the
 *    channel as a socket error would, before anything is allocated for the
 *    body.  A header that fails the response checks, a header length
 *    outside 51..total among them, is skipped and the next one read.  Each watch callback handles at most a fixed number of
 *    messages, so one busy peer cannot hold the runner.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/morwickAsyncOps.h"
#include "morwickMsg.h"

typedef struct MorwickVMChannel MorwickVMChannel;

/* Called for every response whose operation is still active, before it
 * is finished or its progress applied; answers true to close the channel. */
typedef bool (*MorwickVMResponseFn)(MorwickVMChannel *channel, MorwickAsyncOp *op,
                                    const uint8_t *message, uint32_t length);

/* The peer closed or the socket failed: the owner's turn (it closes the
 * channel itself).  Without one the channel closes. */
typedef void (*MorwickVMChannelErrorFn)(MorwickVMChannel *channel);

struct MorwickVMChannel {
   int fd; /* -1 once closed */
   MorwickVMChannelErrorFn onError;
   intptr_t owner; /* the owner's word, for its callbacks */
   MorwickAsyncOpQueue *queue;
   VmdbPoll *poll;
   MorwickVMResponseFn onResponse;
   uint8_t header[MORWICK_MSG_HEADER_SIZE];
   uint32_t headerHave;
   uint8_t *message; /* the whole message while its rest is read */
   uint32_t messageLength;
   uint32_t messageHave;
   /* Inside the read callback: a free asked for there (the last
    * reference of the machine's handle went with a finished operation)
    * closes at once and frees on the way out. */
   int32_t reading;
   bool freeRequested;
};

/* Starts reading a connected, non-blocking descriptor on the poll object;
 * the channel owns the descriptor from then on. */
MorwickVMChannel *MorwickVMConnection_Open(int fd, MorwickAsyncOpQueue *queue, VmdbPoll *poll,
                                           MorwickVMResponseFn onResponse);
/* Closes the descriptor and finishes the channel's operations with
 * 3006 (the machine is not running) when still active. */
void MorwickVMConnection_Close(MorwickVMChannel *channel);
void MorwickVMConnection_Free(MorwickVMChannel *channel);
bool MorwickVMConnection_IsOpen(const MorwickVMChannel *channel);
uint32_t MorwickVMConnection_MaxMessageSize(void);

/* Applies a progress body (total at 0, done at 8; negatives ignored). */
void MorwickAsyncOp_OnProgress(MorwickAsyncOp *op, const uint8_t *body, uint32_t length);
