/*
 * ovlHost.h --
 *
 *    The Windows host half of an overlapped-I/O object: one read and one
 *    write direction on a handle opened for overlapped I/O, or on a secured
 *    socket, each with its OVERLAPPED record whose event tells the poll loop
 *    that the direction is ready.  A transfer that cannot finish at once
 *    stays pending until OvlHostFinishIo completes it; one the system
 *    aborted starts again.  On a socket the read event is also the socket's
 *    event for FD_READ, FD_WRITE and FD_CLOSE: reading the socket's events
 *    sets the write event when a pending write may go on.
 *
 *    Status codes as in ovl.h: 0 done, 1 pending, 4 closed by the peer (a
 *    socket's read of 0 bytes, a pipe whose other end closed, a file's
 *    end), 9 failure.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <windows.h>

#include "ssl.h"

typedef struct OvlHostDirection {
   bool pending;
   void *buffer;          // of the transfer in progress
   uint32_t size;
   OVERLAPPED overlapped; // its event is the direction's readiness event
} OvlHostDirection;

typedef struct OvlHost {
   HANDLE handle;
   SSLSock sock;          // when isSocket: the secured socket (not owned)
   bool isSocket;
   OvlHostDirection direction[2];   // 0 read, 1 write
} OvlHost;

/* Creates the two events; false when the system has none to give. */
bool OvlHost_Init(OvlHost *ovl, HANDLE handle);
/* The same on a secured socket (left in non-blocking mode by its owner);
 * false when the events cannot be had or bound to the socket. */
bool OvlHost_InitSocket(OvlHost *ovl, SSLSock sock);
/* Closes the events (not the handle or socket); on a handle a transfer
 * still pending is cancelled and waited for first. */
void OvlHost_Destroy(OvlHost *ovl);
int OvlHostStartIo(OvlHost *ovl, int direction, void *buffer, uint32_t size,
                   uint32_t *transferred);
int OvlHostFinishIo(OvlHost *ovl, int direction, uint32_t *transferred);
