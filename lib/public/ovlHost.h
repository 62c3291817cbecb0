/*
 * ovlHost.h --
 *
 *    The Windows host half of an overlapped-I/O object: one read and one
 *    write direction on a handle opened for overlapped I/O, each with its
 *    OVERLAPPED record whose event tells the poll loop that the direction
 *    is ready.  A transfer that cannot finish at once stays pending until
 *    OvlHostFinishIo completes it; one the system aborted starts again.
 *
 *    Status codes as in ovl.h: 0 done, 1 pending, 4 closed by the peer,
 *    9 failure.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <windows.h>

typedef struct OvlHostDirection {
   bool pending;
   void *buffer;          // of the transfer in progress
   uint32_t size;
   OVERLAPPED overlapped; // its event is the direction's readiness event
} OvlHostDirection;

typedef struct OvlHost {
   HANDLE handle;
   bool isSocket;
   OvlHostDirection direction[2];   // 0 read, 1 write
} OvlHost;

/* Creates the two events; false when the system has none to give. */
bool OvlHost_Init(OvlHost *ovl, HANDLE handle);
/* Closes the events (not the handle). */
void OvlHost_Destroy(OvlHost *ovl);
int OvlHostStartIo(OvlHost *ovl, int direction, void *buffer, uint32_t size,
                   uint32_t *transferred);
int OvlHostFinishIo(OvlHost *ovl, int direction, uint32_t *transferred);
