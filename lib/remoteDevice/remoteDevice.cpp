/*
 * remoteDevice.cpp --
 *
 *    Opening a remote device, its session and the message protocol: the
 *    open message, the header/payload receive loop, dispatch by message
 *    type, replies, close and error messages.
 */

#include <stdlib.h>
#include <string.h>

#include "cnx.h"
#include "panic.h"
#include "remoteDeviceInt.h"
#include "runtimeHooks.h"
#include "ssl.h"

/* How long the last replies may take to go out when a session ends. */
#define REMDEV_FLUSH_MS 2000

// Runs one session of an opened device over a single AsyncSocket. RemoteDevice_Connect sends the
// open message; after that AwaitHeader, ReceiveHeader, ReceivePayload and Dispatch form a loop
// that handles one message before it asks for the next header. Data messages go to the device
// kind, which answers through the RemoteDeviceSend functions. This struct is the state the socket
// callbacks share, and it lives until EndSession releases the device, reports the status and frees
// it. Sending a close or error message sets the ending flag first and reaches EndSession once the
// message has gone out or was refused.
struct RemoteDeviceSession {
   RemoteDevice *device;
   uint8_t header[REMOTEDEVICE_HEADER_SIZE];
   AsyncSocket *asock;
   char *name;
   uint8_t *payload;     /* being received; freed with the session */
   uint8_t spin;         /* a byte read while an error message goes out */
   bool ending;          /* a close or error message is on its way */
   bool finished;
};

/* Types 0 to 3 share the CD-ROM kind. */
static const RemoteDeviceKind *const kKinds[REMOTEDEVICE_NUM_TYPES] = {
   &RemoteDevice_CDROMKind, &RemoteDevice_CDROMKind, &RemoteDevice_CDROMKind,
   &RemoteDevice_CDROMKind, &RemoteDevice_FloppyKind,
};

const char *
RemoteDevice_StatusText(int status)
{
   switch (status) {
   case REMOTEDEVICE_CLOSED:
      return "closed by this side";
   case REMOTEDEVICE_PEER_CLOSED:
      return "closed by the peer";
   case REMOTEDEVICE_CONNECTION:
      return "connection failed";
   case REMOTEDEVICE_ERROR_SENT:
      return "error sent to the peer";
   case REMOTEDEVICE_ERROR_RECEIVED:
      return "error received from the peer";
   default:
      return "unknown remote device status";
   }
}

RemoteDevice *
RemoteDevice_Open(const RemoteDeviceConfig *config)
{
   // The type indexes kKinds, so it is bounded before the lookup: 0 to 4 pass and 5 is refused.
   if (config == NULL || config->type >= REMOTEDEVICE_NUM_TYPES) {
      Warning("Invalid remoteDeviceType %d\n", config != NULL ? (int)config->type : -1);
      return NULL;
   }
   const RemoteDeviceKind *kind = kKinds[config->type];
   void *backEnd = kind->open(config);
   if (backEnd == NULL) {
      Log("Unable to open remoteDevice\n");
      return NULL;
   }
   // The handle is made only after the back end has opened, so the failure paths above have
   // nothing to release. Zeroed memory leaves the done callback null until RemoteDevice_Connect
   // stores one.
   RemoteDevice *device = (RemoteDevice *)calloc(1, sizeof *device);
   ASSERT_MEM_ALLOC(device);
   device->backEnd = backEnd;
   device->kind = kind;
   return device;
}

void
RemoteDeviceFinish(RemoteDevice *device, int status, int code)
{
   // RemoteDevice_Connect accepts a null callback. One that is given runs while the handle is
   // still allocated, but the handle is gone right afterwards, so nothing may use it past this
   // call.
   if (device->done != NULL) {
      device->done(device->doneData, status, code);
   }
   free(device);
}

/* Ends the session: the device is released and told, then the socket closed. */
static void
EndSession(RemoteDeviceSession *session, int status, int code)
{
   if (session->finished) {
      return;
   }
   // Set before the device is told and the socket is flushed: a callback that comes back here
   // during those steps returns at once, and nothing is released twice.
   session->finished = true;
   RemoteDevice *device = session->device;
   // The kind's done operation ends by freeing the handle, so the session drops its pointer
   // beforehand.
   session->device = NULL;
   device->kind->done(device, status, code);
   // The socket is null when the connection could not be set up at all.
   if (session->asock != NULL) {
      if (status != REMOTEDEVICE_CONNECTION) {
         /* Replies still queued reach the peer before the socket goes. */
         AsyncSocket_Flush(session->asock, REMDEV_FLUSH_MS);
      }
      AsyncSocket_Close(session->asock);
   }
   // Non-null only when the session ends while a payload is still being received; ReceivePayload
   // clears the field before it dispatches.
   free(session->payload);
   free(session->name);
   free(session);
}

static void
PutHeader(uint8_t *buffer, uint32_t type, uint32_t code, uint32_t length)
{
   // The magic is at 0, the version at 4 and 5, two zero bytes follow, then type at 8, code at 12
   // and payload length at 16. The 32-bit fields go out in the host's byte order.
   RemoteDevicePut32(buffer, REMOTEDEVICE_MAGIC);
   buffer[4] = REMOTEDEVICE_VERSION;
   buffer[5] = 0;
   buffer[6] = 0;
   buffer[7] = 0;
   RemoteDevicePut32(buffer + 8, type);
   RemoteDevicePut32(buffer + 12, code);
   RemoteDevicePut32(buffer + 16, length);
}

static void
Sent(void *buf, int, AsyncSocket *, void *)
{
   free(buf);
}

/* Queues an allocated buffer, freed once it has gone out; false when the socket refused it. */
static bool
Send(RemoteDeviceSession *session, uint8_t *buffer, uint32_t length, AsyncSocketSendFn sent)
{
   // A successful send leaves the buffer to the sent callback, which frees it. On refusal the
   // buffer and the session are both freed here, so a caller that gets false must not touch the
   // session again.
   int result = AsyncSocket_Send(session->asock, buffer, (int)length, sent, session);
   if (result != ASOCKERR_SUCCESS) {
      free(buffer);
      EndSession(session, REMOTEDEVICE_CONNECTION, AsyncSocket_GetError(session->asock));
      return false;
   }
   return true;
}

static uint8_t *
NewMessage(uint32_t type, uint32_t code, uint32_t payloadLength, const void *payload)
{
   uint8_t *buffer = (uint8_t *)malloc(REMOTEDEVICE_HEADER_SIZE + payloadLength);
   ASSERT_MEM_ALLOC(buffer);
   PutHeader(buffer, type, code, payloadLength);
   // Close and error messages pass a null payload with length 0, which must not reach memcpy.
   if (payloadLength > 0) {
      memcpy(buffer + REMOTEDEVICE_HEADER_SIZE, payload, payloadLength);
   }
   return buffer;
}

static void ReceiveHeader(void *buf, int len, AsyncSocket *asock, void *clientData);

static void
AwaitHeader(RemoteDeviceSession *session)
{
   // The receive completes later, so its target is the session's own header buffer and not a local
   // one.
   if (AsyncSocket_Recv(session->asock, session->header, REMOTEDEVICE_HEADER_SIZE,
                        (void *)ReceiveHeader, session) != ASOCKERR_SUCCESS) {
      EndSession(session, REMOTEDEVICE_CONNECTION, AsyncSocket_GetError(session->asock));
   }
}

void
RemoteDeviceSendReply(RemoteDeviceSession *session, uint8_t *record, uint32_t length)
{
   // The record belongs to this function on both paths. It is dropped when a close or error
   // message is already on its way, otherwise freed once it has been copied behind a header.
   if (session->finished || session->ending) {
      free(record);
      return;
   }
   uint8_t *message = NewMessage(REMOTEDEVICE_MSG_DATA, 0, length, record);
   free(record);
   Send(session, message, REMOTEDEVICE_HEADER_SIZE + length, Sent);
}

static void
CloseSent(void *buf, int, AsyncSocket *, void *clientData)
{
   free(buf);
   // Ending here, and not in RemoteDeviceSendClose, keeps the socket open until the message is
   // out.
   EndSession((RemoteDeviceSession *)clientData, REMOTEDEVICE_CLOSED, 0);
}

void
RemoteDeviceSendClose(RemoteDeviceSession *session)
{
   if (session->ending) {
      return;
   }
   // From here on replies are dropped, a second close or error is ignored, and Dispatch no longer
   // lets the loop ask for a header.
   session->ending = true;
   Send(session, NewMessage(REMOTEDEVICE_MSG_CLOSE, 0, 0, NULL), REMOTEDEVICE_HEADER_SIZE,
        CloseSent);
}

static void
ErrorSent(void *buf, int, AsyncSocket *, void *clientData)
{
   // The code is read back from the message itself, at the offset where PutHeader stored it, so
   // this must come before the free.
   uint32_t code = RemoteDeviceGet32((const uint8_t *)buf + 12);
   free(buf);
   EndSession((RemoteDeviceSession *)clientData, REMOTEDEVICE_ERROR_SENT, (int)code);
}

/* Whatever the peer still sends while the error goes out is read and dropped. */
static void
Spin(void *buf, int, AsyncSocket *asock, void *clientData)
{
   RemoteDeviceSession *session = (RemoteDeviceSession *)clientData;
   Log("SOCKET %d ", AsyncSocket_GetID(asock));
   Log("REMDEV:receive spinning: got %d\n", *(uint8_t *)buf);
   if (!session->finished) {
      AsyncSocket_Recv(asock, &session->spin, 1, (void *)Spin, session);
   }
}

void
RemoteDeviceSendError(RemoteDeviceSession *session, uint32_t code)
{
   if (session->ending) {
      return;
   }
   session->ending = true;
   if (!Send(session, NewMessage(REMOTEDEVICE_MSG_ERROR, code, 0, NULL),
             REMOTEDEVICE_HEADER_SIZE, ErrorSent)) {
      return;
   }
   if (!session->finished) {
      AsyncSocket_Recv(session->asock, &session->spin, 1, (void *)Spin, session);
   }
}

/* Handles one message; false when the session has ended or is ending. */
static bool
Dispatch(RemoteDeviceSession *session, const uint8_t *payload, uint32_t length)
{
   // The payload has its own buffer, so the header fields are still intact when it has arrived.
   uint32_t type = RemoteDeviceGet32(session->header + 8);
   uint32_t code = RemoteDeviceGet32(session->header + 12);
   switch (type) {
   case REMOTEDEVICE_MSG_CLOSE:
      EndSession(session, REMOTEDEVICE_PEER_CLOSED, 0);
      return false;
   case REMOTEDEVICE_MSG_ERROR:
      EndSession(session, REMOTEDEVICE_ERROR_RECEIVED, (int)code);
      return false;
   case REMOTEDEVICE_MSG_DATA:
      session->device->kind->request(session, session->device, code, payload, length);
      return !session->finished && !session->ending;
   default:
      // An open message from the peer also ends up here, as only this side sends one.
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_BAD_TYPE);
      return false;
   }
}

static void
ReceivePayload(void *buf, int len, AsyncSocket *, void *clientData)
{
   RemoteDeviceSession *session = (RemoteDeviceSession *)clientData;
   // The buffer is now owned by this function. With the field cleared, EndSession can run inside
   // Dispatch without freeing bytes the handler is still reading, and the free below stays the
   // only one.
   session->payload = NULL;
   bool more = Dispatch(session, (const uint8_t *)buf, (uint32_t)len);
   free(buf);
   if (more) {
      AwaitHeader(session);
   }
}

static void
ReceiveHeader(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   RemoteDeviceSession *session = (RemoteDeviceSession *)clientData;
   VERIFY(len == REMOTEDEVICE_HEADER_SIZE && buf == session->header && asock == session->asock);
   const uint8_t *header = session->header;
   if (RemoteDeviceGet32(header) != REMOTEDEVICE_MAGIC) {
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_BAD_MAGIC);
      return;
   }
   // The version is stored low byte first: bytes 2, 0 give 2 and bytes 0, 1 give 256. Lower
   // versions than ours are accepted.
   if ((uint32_t)(header[4] | header[5] << 8) > REMOTEDEVICE_VERSION) {
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_VERSION);
      return;
   }
   uint32_t length = RemoteDeviceGet32(header + 16);
   // With nothing to receive, the message is dispatched straight away. An empty data message
   // reaches the kind with a null payload, so the kind must check the length before reading.
   if (length == 0) {
      if (Dispatch(session, NULL, 0)) {
         AwaitHeader(session);
      }
      return;
   }
   if (length > session->device->kind->maxPayload) {
      /* Nothing is reserved for a payload no request of this device can have. */
      Log(REMDEV_LOG "%d payload of %u bytes refused.\n", AsyncSocket_GetID(asock), length);
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_BAD_REQUEST);
      return;
   }
   uint8_t *payload = (uint8_t *)malloc(length);
   // The peer chose this size, so a failed allocation is answered with an error instead of
   // asserted.
   if (payload == NULL) {
      RemoteDeviceSendError(session, REMOTEDEVICE_ERR_NO_MEMORY);
      return;
   }
   // Lets EndSession free the buffer if the connection fails before ReceivePayload runs.
   session->payload = payload;
   if (AsyncSocket_Recv(asock, payload, (int)length, (void *)ReceivePayload, session) !=
       ASOCKERR_SUCCESS) {
      EndSession(session, REMOTEDEVICE_CONNECTION, AsyncSocket_GetError(asock));
   }
}

static void
SocketError(int error, AsyncSocket *asock, void *clientData)
{
   RemoteDeviceSession *session = (RemoteDeviceSession *)clientData;
   Log(REMDEV_LOG "%d ConnectionError:%d\n", AsyncSocket_GetID(asock), error);
   if (AsyncSocket_GetState(asock) == ASYNCSOCKET_STATE_CONNECTED) {
      EndSession(session, REMOTEDEVICE_CONNECTION, error);
   } else {
      Log(REMDEV_LOG "Socket closed.\n");
   }
}

static void
SendOpen(RemoteDeviceSession *session)
{
   // The terminator is sent too: "floppy0" makes a payload of 8 bytes.
   uint32_t nameLength = (uint32_t)strlen(session->name) + 1;
   uint8_t *header = (uint8_t *)malloc(REMOTEDEVICE_HEADER_SIZE);
   ASSERT_MEM_ALLOC(header);
   PutHeader(header, REMOTEDEVICE_MSG_OPEN, 0, nameLength);
   uint8_t *name = (uint8_t *)malloc(nameLength);
   ASSERT_MEM_ALLOC(name);
   // Sent frees what it has sent, while session->name is freed by EndSession, so a copy goes out.
   memcpy(name, session->name, nameLength);
   // A refused send has already freed the header and the session; only the name is left.
   if (!Send(session, header, REMOTEDEVICE_HEADER_SIZE, Sent)) {
      free(name);
      return;
   }
   if (Send(session, name, nameLength, Sent) && !session->finished) {
      AwaitHeader(session);
   }
}

static void
Connected(AsyncSocket *, void *clientData)
{
   SendOpen((RemoteDeviceSession *)clientData);
}

void
RemoteDevice_Connect(const RemoteDeviceTransport *transport, RemoteDevice *device,
                     RemoteDeviceDoneFn done, void *doneData)
{
   VERIFY(transport != NULL && device != NULL && transport->name != NULL);
   // The session now owns the device. A failure found below is reported through this callback
   // before the function returns, so both fields are filled in first.
   device->done = done;
   device->doneData = doneData;

   RemoteDeviceSession *session = (RemoteDeviceSession *)calloc(1, sizeof *session);
   ASSERT_MEM_ALLOC(session);
   session->device = device;
   session->name = strdup(transport->name);
   ASSERT_MEM_ALLOC(session->name);

   int error = 0;
   SSLSock ssl = NULL;
   switch (transport->kind) {
   case REMOTEDEVICE_TCP:
      session->asock = AsyncSocket_Connect(transport->host, transport->port, Connected, session,
                                           NULL, &error);
      if (session->asock == NULL) {
         EndSession(session, REMOTEDEVICE_CONNECTION, error);
         return;
      }
      // The open message must wait until Connected runs, hence the return instead of a break to
      // the common code.
      AsyncSocket_SetErrorFn(session->asock, SocketError, session);
      return;
   case REMOTEDEVICE_SERVICE: {
      // Port 0 selects 902.
      int port = transport->port != 0 ? (int)transport->port : 902;
      if (Cnx_OpenConnection(transport->host, port, transport->user, transport->password,
                             transport->cfgPath, "remoteDevice", &ssl) != CNXERR_NONE) {
         EndSession(session, REMOTEDEVICE_CONNECTION, 0);
         return;
      }
      session->asock = AsyncSocket_AttachToSSLSock(ssl, NULL, &error);
      break;
   }
   case REMOTEDEVICE_FD: {
      ssl = SSL_New(transport->fd, true);
      if (ssl == NULL) {
         EndSession(session, REMOTEDEVICE_CONNECTION, 0);
         return;
      }
      // Without useSSL the handshake is skipped, but the descriptor is still wrapped in an
      // SSLSock, so the rest of the path is the same.
      if (transport->useSSL && !SSL_Connect(ssl)) {
         // No AsyncSocket holds the connection yet, so EndSession cannot close it.
         SSL_Shutdown(ssl);
         EndSession(session, REMOTEDEVICE_CONNECTION, 0);
         return;
      }
      session->asock = AsyncSocket_AttachToSSLSock(ssl, NULL, &error);
      break;
   }
   default:
      NOT_REACHED();
   }
   if (session->asock == NULL) {
      SSL_Shutdown(ssl);
      EndSession(session, REMOTEDEVICE_CONNECTION, error);
      return;
   }
   // Installed before the first send, so that an error on the open message already finds its
   // session.
   AsyncSocket_SetErrorFn(session->asock, SocketError, session);
   SendOpen(session);
}
