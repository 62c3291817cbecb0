/*
 * cnxWin32.cpp --
 *
 *    The local ways on Windows.  The local service is reached through its
 *    named pipe, which this build does not open yet, and there is no local
 *    server daemon to hand a socket to: both refuse with the library's
 *    error and a text, so that a caller never mistakes them for a
 *    connection.  The remote way (TCP, the HTTP proxy, SSL) is the
 *    portable one.
 */

#include "cnxInt.h"

void
Cnx_SetAuthdPath(const char *path)
{
}

void
CnxForgetAuthdPathForTest(void)
{
}

bool
CnxFindAuthd(char *buf, size_t size)
{
   return false;
}

bool
CnxStartAuthdArgv(CnxConnection *cnx, const char *path, const char *const *args)
{
   CnxSetError(cnx, CNXERR_AUTHD_START, "The local authentication service cannot be started "
               "on this system");
   return false;
}

bool
CnxStartAuthd(CnxConnection *cnx, const char *path, ...)
{
   return CnxStartAuthdArgv(cnx, path, NULL);
}

bool
CnxConnectLocalAuthd(CnxParams *params, CnxConnection *cnx)
{
   CnxSetError(cnx, CNXERR_AUTHD_START, "The local connection to the authentication service "
               "is not available on this system; connect to the host by name");
   return false;
}

bool
CnxConnectServerd(CnxParams *params, CnxConnection *cnx)
{
   CnxSetError(cnx, CNXERR_CONNECT, "Failed to connect to serverd's socket.");
   return false;
}
