/*
 * nbdClient.cpp --
 *
 *    The network block device client: its error texts and the built-in
 *    client, which speaks no protocol and answers every call with
 *    NBD_ERR_NOT_IMPLEMENTED.
 */

#include <stddef.h>

#include "nbdClient.h"
#include "runtimeHooks.h"

namespace {

// Sends each open, close, read and write through one table of function pointers, which starts out
// as a set of stubs. NbdClient_SetOps has to install another table before the entry points can do
// any work. The error texts do not depend on that table: they come from an array indexed by error
// code.
#define T(name) MSG_MAGIC "msg.nbd." #name ")" #name

// Indexed by the code's value, so the order must follow the enum; a skipped name would shift the
// texts after it. T(NBD_ERR_GENERIC) yields MSG_MAGIC followed by
// "msg.nbd.NBD_ERR_GENERIC)NBD_ERR_GENERIC".
const char *const kTexts[NBD_ERR_MAX + 1] = {
   T(NBD_ERR_SUCCESS),          T(NBD_ERR_GENERIC),           T(NBD_ERR_INVALID_INPUT),
   T(NBD_ERR_INSUFFICIENT_RESOURCES), T(NBD_ERR_SYSTEM_CALL), T(NBD_ERR_MALFORMED_NAME),
   T(NBD_ERR_HANDSHAKE),        T(NBD_ERR_SOCKET_CREATION),   T(NBD_ERR_HOSTNAME_LOOKUP),
   T(NBD_ERR_NETWORK_CONNECT),  T(NBD_ERR_SOCKET_IO),         T(NBD_ERR_DEVICE_SERVER),
   T(NBD_ERR_LOST_CONNECTION),  T(NBD_ERR_HASHFILE_VOLUME),   T(NBD_ERR_HASHFILE_CREATION),
   T(NBD_ERR_HASHFILE_INIT),    T(NBD_ERR_HASHFILE_IO),       T(NBD_ERR_WRITE_FAILED),
   T(NBD_ERR_NOT_IMPLEMENTED),  T(NBD_ERR_DISKLIB),
};

#undef T

// Leaves the connection and disk info outputs untouched, so a caller must test the result before
// using them.
NbdError
StubOpen(const char *, int, uint32_t, NbdConnection **, NbdDiskInfo *, DiskLibError *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

NbdError
StubClose(NbdConnection *, DiskLibError *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

NbdError
StubTransfer(NbdConnection *, uint64_t, struct iovec *, uint32_t, DiskLibError *)
{
   return NBD_ERR_NOT_IMPLEMENTED;
}

const NbdClientOps kStubOps = {StubOpen, StubClose, StubTransfer, StubTransfer};

// Never NULL, so the entry points call through it unchecked.
const NbdClientOps *gOps = &kStubOps;

}  // namespace

// Returns the table that was in use, so a caller can put it back later; NULL selects the stubs
// again. Only the pointer is kept, so the table must live as long as it is installed. Calls on an
// open connection go to the current table, not to the one that opened it.
const NbdClientOps *
NbdClient_SetOps(const NbdClientOps *ops)
{
   const NbdClientOps *previous = gOps;
   gOps = ops != NULL ? ops : &kStubOps;
   return previous;
}

NbdError
NbdClient_Open(const char *name, int reserved, uint32_t openFlags, NbdConnection **connection,
               NbdDiskInfo *diskInfo, DiskLibError *diskLibError)
{
   return gOps->open(name, reserved, openFlags, connection, diskInfo, diskLibError);
}

NbdError
NbdClient_Close(NbdConnection *connection, DiskLibError *diskLibError)
{
   return gOps->close(connection, diskLibError);
}

NbdError
NbdClient_Read(NbdConnection *connection, uint64_t startSector, struct iovec *entries,
               uint32_t numEntries, DiskLibError *diskLibError)
{
   return gOps->read(connection, startSector, entries, numEntries, diskLibError);
}

NbdError
NbdClient_Write(NbdConnection *connection, uint64_t startSector, struct iovec *entries,
                uint32_t numEntries, DiskLibError *diskLibError)
{
   return gOps->write(connection, startSector, entries, numEntries, diskLibError);
}

const char *
NbdClient_ErrorText(int code)
{
   // The code is signed, so both ends are tested: -1 gets the fixed text instead of an index
   // before the array.
   if (code < 0 || code > NBD_ERR_MAX) {
      return MSG_MAGIC "msg.nbd.invalid)invalid NBD error code";
   }
   return kTexts[code];
}
