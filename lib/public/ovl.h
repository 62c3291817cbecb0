/*
 * ovl.h --
 *
 *    Overlapped I/O on a byte stream that never blocks: a read or write is
 *    started, and when the stream would block the direction is marked
 *    pending with its buffer kept, to be completed later (when the poll loop
 *    says the descriptor is ready).  The stream is a plain descriptor or an
 *    SSL socket (ssl.h); it must be in non-blocking mode.
 *
 *    Invariants: at most one operation is pending per direction; starting a
 *    second while one is pending, or completing when none is, is a
 *    programming error.  The handle owns the stream: Ovl_Destroy shuts the
 *    SSL socket down or closes the descriptor.
 *
 *    Ovl_Init and Ovl_Exit count the module's users; every other call needs
 *    at least one.  One thread uses a handle at a time.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct Ovl Ovl;

typedef enum OvlStatus {
   OVL_STATUS_SUCCESS = 0,
   OVL_STATUS_PENDING = 1,
   OVL_STATUS_EOF = 4,
   OVL_STATUS_NO_MEMORY = 5,
   OVL_STATUS_BAD_KIND = 6,
   OVL_STATUS_NOT_INITIALIZED = 7,
   OVL_STATUS_ERROR = 9,
} OvlStatus;

typedef enum OvlKind {
   OVL_KIND_FD = 0,    // handle: the descriptor, as a pointer-sized integer
   OVL_KIND_SSL = 1,   // handle: an SSLSock
} OvlKind;

typedef enum OvlDirection {
   OVL_READ = 0,
   OVL_WRITE = 1,
} OvlDirection;

bool Ovl_Init(void);
void Ovl_Exit(void);
OvlStatus Ovl_Create(void *handle, int kind, Ovl **out);
OvlStatus Ovl_Destroy(Ovl *ovl);
OvlStatus Ovl_GetFd(Ovl *ovl, OvlDirection dir, int *fd);
/* One read or write of up to `length` bytes; *count on success. */
OvlStatus Ovl_StartIo(Ovl *ovl, OvlDirection dir, void *buf, uint32_t length, uint32_t *count);
/* Repeats the pending operation with its kept buffer. */
OvlStatus Ovl_CompleteIo(Ovl *ovl, OvlDirection dir, uint32_t *count);
bool Ovl_IsPending(const Ovl *ovl, OvlDirection dir);
