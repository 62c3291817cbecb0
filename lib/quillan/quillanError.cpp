/*
 * quillanError.cpp --
 *
 *    The API's error texts, the last-error records of the objects and of a
 *    connect's result, and the connection library's errors in API terms.
 */

#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include "quillanInt.h"
#include "runtimeHooks.h"
#include "str.h"

// Keeps an error code and an optional owned detail string in a record, and turns the pair into
// text on request. The setters for servers, VMs and connect results all funnel into
// QuillanSetLastError, and both object getters into QuillanGetLastError. Connection-library errors
// are first translated through a table, then stored the same way.
#define QUILLAN_FILE_TAG "F(2101)"

namespace {

// Indexed by the negated API code, so the order is part of the interface: -7 selects "Timeout".
const char *const kTexts[] = {
   "Success",
   "Out of memory",
   "Network failure",
   "Invalid arguments",
   "Permission denied",
   "Not connected",
   "Version mismatch",
   "Timeout",
   "Invalid operation for virtual machine's current state",
   "Could not exec tamric-authd",
   "The specified property or variable is invalid or undefined",
   "No such virtual machine",
   "Already connected",
   "Connection lost",
   "Unexpected response from tamric-authd",
   "Protocol error",
   "Virtual machine requires user input to continue",
   "Operation not supported",
   "Configuration file is invalid",
   "Virtual machine failed to initialize",
   "Virtual machine already exists",
   "Virtual machine is unavailable",
   "Insufficient resources to complete operation",
   "Proxy failure",
};

/* Connection-library error n gives API code kCnxCodes[n]. */
const int kCnxCodes[] = {
   vmErr_NOERR,         vmErr_NOMEM,       vmErr_NETFAIL,     vmErr_INVALIDARGS,
   vmErr_NOACCESS,      vmErr_NOTCONNECTED, vmErr_BADVERSION, vmErr_TIMEOUT,
   vmErr_NOEXECVMAUTHD, vmErr_NOSUCHVM,    vmErr_DISCONNECT,  vmErr_BADRESPONSE,
   vmErr_GARBAGE,       vmErr_VMBUSY,      vmErr_PROXYFAIL,   vmErr_UNSPECIFIED,
};

} // namespace

const char *
Quillan_GetErrorMessage(int code)
{
   // With 24 texts the lowest accepted code is -23, "Proxy failure"; -24 gives "Unknown error".
   // Without the int cast the bound would be a huge unsigned value and even code 0 would be
   // rejected.
   if (code > 0 || code < -(int)(sizeof kTexts / sizeof kTexts[0]) + 1) {
      return "Unknown error";
   }
   return kTexts[-code];
}

void
QuillanSetLastError(QuillanLastError *record, int code, const char *detail)
{
   // The old detail goes before the new one is copied, so `detail` must not point at the record's
   // own string.
   free(record->detail);
   record->detail = NULL;
   record->code = code;
   if (detail != NULL) {
      // A detail given with code 0 is still stored, just not logged.
      if (code != 0) {
         Log("Quillan: %s (%s)\n", Quillan_GetErrorMessage(code), detail);
      }
      record->detail = strdup(detail);   // a failed copy leaves no detail
   }
}

void
QuillanClearLastError(QuillanLastError *record)
{
   QuillanSetLastError(record, 0, NULL);
}

void
QuillanSetServerError(QuillanServer *server, int code, const char *detail)
{
   QuillanSetLastError(&server->error, code, detail);
}

void
Quillan_VMSetError(QuillanVM *vm, int code, const char *detail)
{
   QuillanSetLastError(&vm->error, code, detail);
}

void
QuillanConnectResultSetError(QuillanConnectResult *result, int code, const char *detail)
{
   QuillanSetLastError(&result->error, code, detail);
}

void
QuillanConnectResultClose(QuillanConnectResult *result, int code, const char *detail)
{
   QUILLAN_ASSERT(result->socket >= 0);
#ifdef _WIN32
   closesocket((SOCKET)result->socket);
#else
   close((int)result->socket);
#endif
   // Marks the socket as closed, so a second close stops at the assertion above instead of closing
   // a reused descriptor.
   result->socket = -1;
   QuillanConnectResultSetError(result, code, detail);
}

int
QuillanGetLastError(QuillanLastError *record, char **text)
{
   if (text == NULL) {
      return record->code;
   }
   const char *codeText = Quillan_GetErrorMessage(record->code);
   // Code -7 with detail "no reply" gives "Timeout: no reply"; without a detail the static text is
   // duplicated, because the hand-over may free its argument.
   char *built = record->detail != NULL
                    ? Str_Asprintf(NULL, "%s: %s", codeText, record->detail)
                    : strdup(codeText);
   QUILLAN_MEM_ALLOC(built);
   *text = QuillanHandOverString(built, record);
   // Read again after the hand-over: if the caller's allocator failed, the record now holds
   // vmErr_NOMEM and `*text` is NULL.
   return record->code;
}

int
Quillan_ServerGetLastError(QuillanServer *server, char **text)
{
   return QuillanGetLastError(&server->error, text);
}

int
Quillan_VMGetLastError(QuillanVM *vm, char **text)
{
   return QuillanGetLastError(&vm->error, text);
}

int
QuillanCnxErrorCode(int cnxError)
{
   // Keeps the index inside the table, since a value beyond it is fatal rather than mapped to a
   // general error.
   QUILLAN_ASSERT(cnxError >= 0 && cnxError < (int)(sizeof kCnxCodes / sizeof kCnxCodes[0]));
   return kCnxCodes[cnxError];
}

void
QuillanSetCnxError(QuillanLastError *record, CnxConnection *cnx)
{
   char *text = NULL;
   int cnxError = Cnx_DupLastError(cnx, &text);
   QuillanSetLastError(record, QuillanCnxErrorCode(cnxError), text);
   // The record holds its own copy by now, so this one is released here.
   free(text);
}
