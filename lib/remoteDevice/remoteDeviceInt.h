/*
 * remoteDeviceInt.h --
 *
 *    What the session and the two device kinds share.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "asyncsocket.h"
#include "remoteDevice.h"

#define REMDEV_LOG "REMDEV: "

typedef struct RemoteDeviceSession RemoteDeviceSession;

/* One device kind: open the medium, serve one request, end the device. */
typedef struct RemoteDeviceKind {
   void *(*open)(const RemoteDeviceConfig *config);
   void (*request)(RemoteDeviceSession *session, RemoteDevice *device, uint32_t code,
                   const uint8_t *payload, uint32_t length);
   void (*done)(RemoteDevice *device, int status, int code);
   uint32_t maxPayload;   /* the record and its largest data */
} RemoteDeviceKind;

struct RemoteDevice {
   void *backEnd;   /* a CDROMDevice or the floppy's RemoteFloppy */
   RemoteDeviceDoneFn done;
   void *doneData;
   const RemoteDeviceKind *kind;
};

extern const RemoteDeviceKind RemoteDevice_CDROMKind;
extern const RemoteDeviceKind RemoteDevice_FloppyKind;

/* Hands a reply record of `length` bytes to the session, which frees it. */
void RemoteDeviceSendReply(RemoteDeviceSession *session, uint8_t *record, uint32_t length);
/* Ends the session with a close message (a record of a later version). */
void RemoteDeviceSendClose(RemoteDeviceSession *session);
/* Ends the session with an error message. */
void RemoteDeviceSendError(RemoteDeviceSession *session, uint32_t code);

/* Frees the handle after the callback: the kinds' done operations end with it. */
void RemoteDeviceFinish(RemoteDevice *device, int status, int code);

static inline uint32_t
RemoteDeviceGet32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

static inline void
RemoteDevicePut32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}

static inline void
RemoteDevicePut64(uint8_t *p, uint64_t v)
{
   memcpy(p, &v, 8);
}
