/*
 * aiomgrFault.h --
 *
 *    A back end of the I/O manager for tests only: "Fault".  It passes
 *    every operation to a real file opened through "Simple" (so data,
 *    sizes and end-of-file answers are the real ones) and lets a test
 *      - fail the n-th operation of chosen kinds, once or from then on
 *        (a device that died there);
 *      - shorten the n-th read or write to a given byte count (a torn
 *        write reaches the file only in part);
 *      - read the ordered log of every write, size change and sync that
 *        reached a file, with the bytes written;
 *      - hold requests that have a callback and complete them later.
 *
 *    It keeps the manager's contract: a request without a callback always
 *    completes inside the call and returns its result; a held request
 *    answers AIOMGR_ASYNC and its callback runs when the test completes
 *    it or when its handle is drained.  `drain` completes everything the
 *    handle holds (callbacks may queue more; those complete too) and then
 *    answers false, so AIOMgr_Close and a disk's drain never hang or
 *    assert.  Device control requests and size queries always complete
 *    inline.
 *
 *    Use: register after AIOMgr_Init (the disk library's init calls it)
 *    with AIOFault_Register, then open with the back-end name "Fault" (a
 *    disk test sets the library's default back-end names to it).  The
 *    state is process-wide and single-threaded, like the manager; every
 *    registration starts from a reset state.  Operations are counted from
 *    the last reset, 1 for the first.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "aiomgr.h"

#define AIOFAULT_NAME "Fault"

/* Kinds of operation, as masks for the rules and the counters. */
enum {
   AIOFAULT_OPEN = 0x1,
   AIOFAULT_READ = 0x2,
   AIOFAULT_WRITE = 0x4,
   AIOFAULT_SYNC = 0x8,
   AIOFAULT_SETSIZE = 0x10,
   AIOFAULT_GETSIZE = 0x20,
   AIOFAULT_IOCTL = 0x40,
   AIOFAULT_ANY = 0x7F,
};

extern const AIOMgrBackEnd AIOFault_BackEnd;

/* Registers the back end (the state is reset); false when that fails. */
bool AIOFault_Register(void);

/* Forgets rules, counters and the log; nothing may be held. */
void AIOFault_Reset(void);

/* The n-th operation among `ops` fails with `error` and touches nothing. */
void AIOFault_FailNth(uint32_t ops, uint64_t n, AIOMgrError error);
/* The n-th operation among `ops` and every later one fail with `error`. */
void AIOFault_FailFrom(uint32_t ops, uint64_t n, AIOMgrError error);
/*
 * The n-th read or write among `ops` moves only its first `bytes` bytes
 * and completes with `error` and a byte count of `bytes`.
 */
void AIOFault_ShortNth(uint32_t ops, uint64_t n, uint64_t bytes, AIOMgrError error);

/* While on, requests with a callback are held until completed. */
void AIOFault_SetDefer(bool defer);
/* Held requests of every handle. */
size_t AIOFault_Pending(void);
/* Completes up to `count` held requests, oldest first; how many it did. */
size_t AIOFault_Complete(size_t count);

/* Operations among `ops` since the last reset. */
uint64_t AIOFault_Count(uint32_t ops);

/* One write, size change or sync that was carried out (or failed by a rule). */
typedef struct AIOFaultRecord {
   uint32_t op;            /* AIOFAULT_WRITE, AIOFAULT_SETSIZE or AIOFAULT_SYNC */
   const char *fileName;   /* as opened */
   uint64_t offset;        /* writes: byte offset; size changes: the new size */
   uint64_t length;        /* writes: the bytes that reached the file */
   const uint8_t *data;    /* writes: those bytes */
   AIOMgrError result;
} AIOFaultRecord;

size_t AIOFault_LogLength(void);
/* Valid until the next reset. */
const AIOFaultRecord *AIOFault_LogEntry(size_t index);
