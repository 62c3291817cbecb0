/*
 * vmclient.cpp --
 *
 *    The VM client session: creation, host connections with their host and
 *    machine lists, mounts, and opening and closing machines and projects.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "cnx.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "str.h"
#include "util.h"
#include "vmclientInt.h"
#include "vmdbCnx.h"
#include "timeutil.h"

/* The nine subtrees of a machine that a remote open mounts. */
static const char *const kVMSubtrees[] = {
   "cfgPath", "ruk", "msg", "led", "guest", "status", "user", "cmd", "snapshot", NULL,
};

// Deleting a record, as VMClientDropHost does, overwrites the stored password before the string
// gives up its buffer.
VMClientHostRec::~VMClientHostRec()
{
   VMClientWipe(&password);
}

// Zeroes the characters in place and then empties the string. explicit_bzero is used because a
// plain memset on memory that is about to be discarded may be optimized away.
void
VMClientWipe(std::string *s)
{
   if (!s->empty()) {
      explicit_bzero(&(*s)[0], s->size());
   }
   s->clear();
}

/* ---------------------------------------------------------------------
 * Last error.
 */

void
VMClientClearError(VMClient *client)
{
   free(client->lastError);
   client->lastError = NULL;
}

void
VMClientSetError(VMClient *client, const char *fmt, ...)
{
   // The message is formatted into a local buffer before the old text is freed, so an argument may
   // point into the current lastError. At most VMCLIENT_ERROR_SIZE bytes are kept.
   char buf[VMCLIENT_ERROR_SIZE];
   va_list args;
   va_start(args, fmt);
   Str_Vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   free(client->lastError);
   client->lastError = UTIL_STRDUP(buf);
}

/* The host services' text of their last failure, when they have one. */
static void
KeepHostServicesError(VMClient *client)
{
   const char *text = VMHS_GetLastError(client->hs);
   if (text != NULL) {
      VMClientSetError(client, "%s", text);
   }
}

/* Takes an allocated text (NULL: nothing) as the last error. */
void
VMClientTakeError(VMClient *client, char *text)
{
   if (text != NULL) {
      // Ownership moves to the client: the text must come from the malloc family, and the caller
      // must not free it afterwards.
      free(client->lastError);
      client->lastError = text;
   }
}

// The returned pointer still belongs to the client. It dangles as soon as a later call clears or
// replaces the error, and many of the public calls start by clearing it, so copy the text to keep
// it.
const char *
VMClient_GetLastError(VMClient *client)
{
   return client != NULL ? client->lastError : NULL;
}

/* ---------------------------------------------------------------------
 * Callbacks: the client's clone calls the function named at registration.
 */

static void
VMClientDispatch(uintptr_t callbackData, uintptr_t registrationData, VmdbTuple *changes)
{
   // callbackData is the client pointer that VMClient_AllocVMClient stored as VMDB_P_CALLBACK_CTX,
   // and registrationData is the function pointer that VMClientRegisterCb passed. Both casts must
   // mirror those two places.
   VMClient *client = reinterpret_cast<VMClient *>(callbackData);
   VMClientCbFn fn = reinterpret_cast<VMClientCbFn>(registrationData);
   if (client != NULL && fn != NULL) {
      fn(client, changes);
   }
}

VmdbResult
VMClientRegisterCb(VMClient *client, const char *path, uint32_t flags, VMClientCbFn fn)
{
   return Vmdb_RegisterCallback(client->ctx, path, flags, reinterpret_cast<uintptr_t>(fn));
}

// Takes the same path and function that were given to VMClientRegisterCb, since the function
// pointer is the registration data.
VmdbResult
VMClientUnregisterCb(VMClient *client, const char *path, VMClientCbFn fn)
{
   return Vmdb_UnregisterCallback(client->ctx, path, reinterpret_cast<uintptr_t>(fn));
}

/* ---------------------------------------------------------------------
 * Host specifications.
 */

void
VMClient_ParseHostSpec(const char *address, char **scheme, char **host, int *port, char **path)
{
   // Each requested output is reset before any parsing, so a caller can free the strings
   // unconditionally, even for a NULL address. Any output pointer may be NULL when that part is
   // not wanted.
   if (scheme != NULL) {
      *scheme = NULL;
   }
   if (host != NULL) {
      *host = NULL;
   }
   if (port != NULL) {
      *port = 0;
   }
   if (path != NULL) {
      *path = NULL;
   }
   if (address == NULL) {
      return;
   }
   const char *p = address;
   const char *sep = strstr(p, "://");
   if (sep != NULL) {
      // An empty scheme, as in "://box", is reported as no scheme at all, but the separator is
      // still skipped.
      if (scheme != NULL && sep > p) {
         *scheme = Util_SafeStrndup(p, (size_t)(sep - p));
      }
      p = sep + 3;
   }
   // The host ends at the first colon or slash. When nothing stands before it, as in ":902", the
   // host stays NULL and callers treat that as a missing host.
   size_t hostLen = strcspn(p, ":/");
   if (host != NULL && hostLen > 0) {
      *host = Util_SafeStrndup(p, hostLen);
   }
   p += hostLen;
   if (*p == ':') {
      p++;
      char *end;
      long v = strtol(p, &end, 10);
      // A port outside 1 to 65535 is ignored, not reported: "box:70000" leaves *port at 0, the
      // same as when no port was given.
      if (port != NULL && end != p && v > 0 && v <= 65535) {
         *port = (int)v;
      }
      // Moves on to the slash whether or not a number was read, so the path is still found after
      // an unusable port.
      p += strcspn(p, "/");
   }
   // The path is returned without its leading slash, and a lone trailing slash, as in "box/",
   // counts as no path.
   if (*p == '/' && p[1] != '\0' && path != NULL) {
      *path = UTIL_STRDUP(p + 1);
   }
}

/*
 * The normalized URL "%s://%s:%d/%s" of a host address text.  -44 for another
 * scheme, -6 without a host.
 */
VmdbResult
VMClientNormalizeAddress(VMClient *client, const char *address, std::string *url, std::string *host,
                      int *port)
{
   char *scheme, *h, *path;
   int p;
   VMClient_ParseHostSpec(address, &scheme, &h, &p, &path);
   VmdbResult res = VMDB_S_OK;
   // An address without a scheme passes and gets the default one; only a different explicit scheme
   // is refused. The client may be NULL, in which case no message is stored.
   if (scheme != NULL && strcmp(scheme, VMCLIENT_DEFAULT_SCHEME) != 0) {
      if (client != NULL) {
         VMClientSetError(client, "Invalid protocol '%s'\n", scheme);
      }
      res = VMDB_E_MESSAGE;
   } else if (h == NULL) {
      res = VMDB_E_INVALID_ARG;
   } else {
      // Filling in the default port makes "box" and "box" with that port spelled out produce the
      // same URL. VMClient_ConnectHost relies on this when it looks for a connection to reuse.
      p = p == 0 ? VMCLIENT_DEFAULT_PORT : p;
      char buf[1024];
      Str_Snprintf(buf, sizeof buf, "%s://%s:%d/%s", VMCLIENT_DEFAULT_SCHEME, h, p,
                   path != NULL ? path : "");
      *url = buf;
      if (host != NULL) {
         *host = h;
      }
      if (port != NULL) {
         *port = p;
      }
   }
   // VMClient_ParseHostSpec left each of these either NULL or allocated, so one cleanup serves
   // every outcome.
   free(scheme);
   free(h);
   free(path);
   return res;
}

// Splits a URL into host and port, with the default port when none is usable. When there is no
// host it returns false and leaves both outputs untouched.
bool
VMClientParseUrl(const std::string &url, std::string *host, int *port)
{
   char *h;
   int p;
   VMClient_ParseHostSpec(url.c_str(), NULL, &h, &p, NULL);
   if (h == NULL) {
      return false;
   }
   *host = h;
   *port = p == 0 ? VMCLIENT_DEFAULT_PORT : p;
   free(h);
   return true;
}

// The key is the last path component without its first character, so "/vm/#ab12/" gives "ab12". It
// returns false for a NULL path, for a path without a name, and when nothing follows that first
// character.
bool
VMClientVMKey(const char *vmPath, std::string *key)
{
   char name[VMDB_PATH_SIZE];
   if (vmPath == NULL || VmdbPath_GetName(vmPath, name) < 0 || name[0] == '\0') {
      return false;
   }
   *key = name + 1;
   return !key->empty();
}

/*
 * A program's option string is "key=value; key=value": a value carrying
 * ";" or "=" (or a line break) could add or replace keys, so such values
 * are refused rather than passed on.
 */
bool
VMClientOptionValueOk(const char *value)
{
   if (value == NULL) {
      return true;
   }
   for (const char *p = value; *p != '\0'; p++) {
      // The cast to unsigned matters: where char is signed, bytes of 0x80 and above would be
      // negative, fall below 0x20 and get every UTF-8 value with non-ASCII text refused.
      if (*p == ';' || *p == '=' || (unsigned char)*p < 0x20 || *p == 0x7f) {
         return false;
      }
   }
   return true;
}

/* ---------------------------------------------------------------------
 * The authentication service and the database service of a host.
 */

VmdbResult
Cnx_ConnectToService(const char *host, int port, const char *service, const char *cfgPath,
                     const char *user, const char *password, VMClientService *out,
                     char **errorText)
{
   *errorText = NULL;
   // For a remote host, missing credentials become empty strings. For the local service, where
   // host is NULL, a NULL user or password is passed on as it is.
   if (host != NULL) {
      user = user != NULL ? user : "";
      password = password != NULL ? password : "";
   }
   CnxParams *params = Cnx_CreateParams(host, port, user, password, cfgPath, service);
   CnxConnection *cnx = params != NULL ? Cnx_NewConnection() : NULL;
   // Covers both a failed parameter block and a failed connection object, since the second is not
   // attempted without the first.
   if (cnx == NULL) {
      Cnx_FreeParams(params);
      return VMDB_E_MEMORY;
   }
   VmdbResult res;
   if (Cnx_Connect(params, cnx)) {
      // *out is written only on this success branch. The descriptor is used by the caller after
      // the connection object has been freed below.
      out->fd = Cnx_GetFd(cnx, true);
      out->ssl = Cnx_UseSSL(cnx);
      out->displayProtocols = Cnx_GetDisplayProtocols(cnx);
      res = VMDB_S_OK;
   } else {
      // The text is copied now because the connection object it was obtained from is freed before
      // returning. Without a text, the name of the result code is used, so a failed connect leaves
      // a message for the caller to free.
      int code = Cnx_GetErrorCode(cnx);
      const char *text = Cnx_GetLastError(cnx);
      *errorText = UTIL_STRDUP(text != NULL ? text : Cnx_ResultToString(code));
      if (code == CNXERR_NO_MEMORY) {
         // VMDB_E_NO_PEER is kept for a remote host that answered with something unexpected or
         // malformed. VMClient_ConnectHost takes that code as its cue to try the compatibility
         // connection, so widening this condition would also widen that fallback.
         res = VMDB_E_MEMORY;
      } else if (host != NULL && (code == CNXERR_UNEXPECTED || code == CNXERR_MALFORMED)) {
         res = VMDB_E_NO_PEER;
      } else {
         res = VMDB_E_MESSAGE;
      }
   }
   Cnx_FreeConnection(cnx);
   Cnx_FreeParams(params);
   return res;
}

// Builds a database connection in layers: the service connection gives a descriptor, the
// descriptor becomes an SSL socket, the socket becomes a pipe, and Vmdb_Connect attaches the pipe
// and writes the connection's path to cnxPath. On failure *errorText may hold an allocated
// message, which the caller frees.
VmdbResult
VMClient_ConnectVmdb(VmdbCtx *ctx, VmdbPoll *poll, const char *hostSpec, const char *user,
                     const char *password, char *cnxPath, bool *useSSL, char **errorText)
{
   *errorText = NULL;
   if (useSSL != NULL) {
      *useSSL = false;
   }
   char *host = NULL;
   int port = 0;
   VMClient_ParseHostSpec(hostSpec, NULL, &host, &port, NULL);
   // A NULL hostSpec means the local service and is accepted. A text that is present but names no
   // host is an error.
   if (hostSpec != NULL && host == NULL) {
      *errorText = UTIL_STRDUP("No host name given");
      return VMDB_E_INVALID_ARG;
   }
   VMClientService svc;
   VmdbResult res = Cnx_ConnectToService(host, port, "server-vmdb", NULL, user, password, &svc,
                                         errorText);
   if (res < 0) {
      free(host);
      return res;
   }
   SSLSock sock = SSL_New(svc.fd, true);
   // The current status flags are read first so that adding O_NONBLOCK keeps the others.
   // FD_CLOEXEC stops programs started later from inheriting the connection.
   int fl = fcntl(svc.fd, F_GETFL);
   if (fl < 0 || fcntl(svc.fd, F_SETFL, fl | O_NONBLOCK) < 0 ||
       fcntl(svc.fd, F_SETFD, FD_CLOEXEC) < 0) {
      NOT_IMPLEMENTED();
   }
   if (svc.ssl) {
      SSL_SetPeerName(sock, host);
      // No pipe holds the socket yet, so a failed handshake has to shut it down here.
      if (!SSL_Connect(sock)) {
         SSL_Shutdown(sock);
         free(host);
         *errorText = UTIL_STRDUP("Failed to do SSL handshake");
         return VMDB_E_MESSAGE;
      }
   }
   free(host);
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams(sock, true);
   if (pipe == NULL) {
      SSL_Shutdown(sock);
      *errorText = UTIL_STRDUP("Failed to create a VMDB pipe");
      return VMDB_E_MEMORY;
   }
   // The pipe is held for the length of the Vmdb_Connect call and released whether or not that
   // succeeded, so this function keeps no reference of its own.
   VmdbPipe_AddRef(pipe);
   res = Vmdb_Connect(Vmdb_GetDb(ctx), VMDB_CNX_SUB, pipe, poll, NULL, cnxPath);
   VmdbPipe_Release(pipe);
   if (res >= 0 && useSSL != NULL) {
      *useSSL = svc.ssl;
   }
   return res;
}

/* ---------------------------------------------------------------------
 * Waits, queries and mount requests.
 */

/*
 * Runs the poll loop until `path` holds a value.  Ends early when the
 * connection reports an error, and after "vmdb.cnx.timeout" milliseconds.
 */
VmdbResult
VMClientWaitNotEmpty(VMClient *client, VmdbCtx *ctx, const char *path, const char *cnxPath)
{
   // The limit comes from the monotonic clock, so changing the system time does not shorten or
   // stretch the wait. The default of 180000 ms is three minutes.
   int64_t limit = TimeUtil_MonotonicMs() + Preference_GetLong(180000, "vmdb.cnx.timeout");
   for (;;) {
      char value[VMDB_PATH_SIZE] = "";
      VmdbResult res = Vmdb_Get(ctx, path, value, sizeof value);
      // The value is checked before the connection and the clock, so an answer that has already
      // arrived wins over a broken connection or an expired limit.
      if (res >= 0 && value[0] != '\0') {
         return VMDB_S_OK;
      }
      // With a connection path given, the wait also ends when its "lastError" is non-zero or when
      // the connection node itself is no longer set. Without these checks a dead peer would hold
      // the caller until the timeout.
      if (cnxPath != NULL) {
         char p[VMDB_PATH_SIZE];
         int32_t lastError = 0;
         Str_Snprintf(p, sizeof p, "%slastError", cnxPath);
         if (Vmdb_GetInt(ctx, p, &lastError) >= 0 && lastError != 0) {
            return VMDB_E_PIPE;
         }
         if (Vmdb_IsSet(ctx, cnxPath) != VMDB_S_OK) {
            return VMDB_E_PIPE;
         }
      }
      if (TimeUtil_MonotonicMs() >= limit) {
         return VMDB_E_TIMEOUT;
      }
      // Without a wait function nothing would run the poll loop and the value could not arrive, so
      // the call gives up instead of spinning.
      if (client->waitFn == NULL) {
         return VMDB_E_CALLBACK;
      }
      client->waitFn(ctx);
   }
}

/* Traversal also names the "#" pattern of an array; only elements count. */
static bool
IsElement(const char *child)
{
   char name[VMDB_PATH_SIZE];
   // "#1" is an element, while a bare "#" is only the pattern.
   return VmdbPath_GetName(child, name) >= 0 && name[0] == '#' && name[1] != '\0';
}

// Returns a private context for one operation, positioned at path, so that moving around or
// opening a transaction does not disturb client->ctx. The caller frees it with Vmdb_FreeCtx. NULL
// covers both a failed clone and a path that could not be entered, and callers report either as
// VMDB_E_MEMORY.
static VmdbCtx *
CloneAt(VMClient *client, const char *path)
{
   VmdbCtx *clone = NULL;
   if (Vmdb_CloneCtx(client->ctx, VMDB_CLONE_USER | VMDB_CLONE_POLL, &clone) < 0) {
      return NULL;
   }
   if (path != NULL && Vmdb_SetCurrentPath(clone, path) < 0) {
      Vmdb_FreeCtx(clone);
      return NULL;
   }
   return clone;
}

/*
 * Runs one query command on the connection's mounted "rmtDb/info/".  On a
 * command error *errCode gets its code and the result is 1.
 */
VmdbResult
VMClientQuery(VMClient *client, const char *cnxPath, const char *searchPath,
              const std::vector<std::string> &tuplePaths,
              std::vector<std::vector<std::string>> *matches, VmdbResult *errCode)
{
   // Positioned at the connection, so the relative "rmtDb" below is the connection's own leaf, the
   // one VMClientMountInfo wrote.
   VmdbCtx *ctx = CloneAt(client, cnxPath);
   if (ctx == NULL) {
      return VMDB_E_MEMORY;
   }
   char cmd[VMDB_PATH_SIZE] = "";
   char p[VMDB_PATH_SIZE];
   /*
    * The command goes under the element that "rmtDb" names.  Following the
    * cross-reference inside the transaction would make it read a local node
    * beside the remote ones, which the database refuses as a distributed
    * commit; so the element is looked up first.
    */
   char elem[VMDB_PATH_SIZE] = "";
   VmdbResult res = Vmdb_Get(ctx, "rmtDb", elem, sizeof elem);
   // An absolute path is expected here. An empty value means the information was not mounted for
   // this connection.
   if (res >= 0 && elem[0] != '/') {
      res = VMDB_E_NOT_FOUND;
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, elem);
   }
   if (res >= 0) {
      // The operation, the search path and the tuple paths are committed together, so the command
      // does not appear half filled. If any step fails, the transaction is ended with false.
      res = Vmdb_BeginTransaction(ctx);
   }
   if (res >= 0) {
      char rel[VMDB_PATH_SIZE];
      res = Vmdb_NewArrayIndex(ctx, "info/cmd/##", rel);
      if (res >= 0) {
         res = Vmdb_GetAbsPath(ctx, rel, cmd);
      }
      // "op" chooses its branch first: the inputs live under that choice.
      if (res >= 0) {
         Str_Snprintf(p, sizeof p, "%sop", cmd);
         res = Vmdb_Set(ctx, p, "query");
      }
      if (res >= 0) {
         Str_Snprintf(p, sizeof p, "%sop/query/in/searchPath", cmd);
         res = Vmdb_Set(ctx, p, searchPath);
      }
      for (size_t i = 0; res >= 0 && i < tuplePaths.size(); i++) {
         // Indexes start at 1 and are hexadecimal, so the tenth tuple path goes to "#a". The loop
         // that reads the results must use the same numbering.
         Str_Snprintf(p, sizeof p, "%sop/query/in/tuplePath/#%x", cmd, (unsigned)i + 1);
         res = Vmdb_Set(ctx, p, tuplePaths[i].c_str());
      }
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
      // The first error is kept; the result of ending the transaction counts only when all the
      // steps before it succeeded.
      res = res >= 0 ? end : res;
   }
   if (res >= 0) {
      // p keeps this status path through the wait and is read again just below, so it must not be
      // reused in between.
      Str_Snprintf(p, sizeof p, "%sstatus", cmd);
      res = VMClientWaitNotEmpty(client, ctx, p, cnxPath);
   }
   if (res >= 0) {
      char status[64] = "";
      Vmdb_Get(ctx, p, status, sizeof status);
      if (strcmp(status, "error") == 0) {
         // VMDB_E_FAIL stands when the error node carries no readable code.
         int32_t code = VMDB_E_FAIL;
         Str_Snprintf(p, sizeof p, "%sstatus/error/errCode", cmd);
         Vmdb_GetInt(ctx, p, &code);
         *errCode = code;
         // This is a non-negative result, so a caller that tests only for res < 0 would mistake a
         // command error for success. QueryHostList checks for it explicitly before anything else.
         res = VMDB_S_FALSE;
      } else {
         char elem[VMDB_PATH_SIZE];
         Str_Snprintf(p, sizeof p, "%sop/query/out/match/", cmd);
         // Each row holds the match's path in column 0 and the value of tuplePaths[i] in column i
         // + 1. A value that cannot be read becomes an empty string, so rows have the same width
         // and callers can index them directly.
         for (VmdbResult r = Vmdb_GetFirstChild(ctx, p, elem); r == VMDB_S_OK;
              r = Vmdb_GetNextSibling(ctx, elem, elem)) {
            if (!IsElement(elem)) {
               continue;
            }
            std::vector<std::string> row;
            char v[VMDB_PATH_SIZE], q[VMDB_PATH_SIZE];
            Str_Snprintf(q, sizeof q, "%spath", elem);
            v[0] = '\0';
            Vmdb_Get(ctx, q, v, sizeof v);
            row.push_back(v);
            for (size_t i = 0; i < tuplePaths.size(); i++) {
               Str_Snprintf(q, sizeof q, "%stupleValue/#%x", elem, (unsigned)i + 1);
               v[0] = '\0';
               Vmdb_Get(ctx, q, v, sizeof v);
               row.push_back(v);
            }
            matches->push_back(row);
         }
      }
   }
   // The command element is removed after success and failure alike once its path is known.
   // Otherwise each query would leave an element behind.
   if (cmd[0] != '\0') {
      Vmdb_LocalArrayUnset(ctx, cmd, true);
   }
   Vmdb_FreeCtx(ctx);
   return res;
}

/* Posts a mount request already filled in `req` and waits for its status. */
static VmdbResult
PostMountRequest(VMClient *client, VmdbCtx *ctx, const char *cnxPath, const char *req)
{
   // The caller must have an open transaction on ctx with the request filled in. Setting "new" to
   // the request's path is part of the same commit, and this function ends the transaction on both
   // outcomes, so the caller must not end it again.
   VmdbResult res = Vmdb_Set(ctx, "type/sub/mountState/new", req);
   VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
   res = res >= 0 ? end : res;
   char p[VMDB_PATH_SIZE];
   if (res >= 0) {
      Str_Snprintf(p, sizeof p, "%sstatus", req);
      res = VMClientWaitNotEmpty(client, ctx, p, cnxPath);
   }
   if (res >= 0) {
      char status[64] = "";
      Vmdb_Get(ctx, p, status, sizeof status);
      if (strcmp(status, "error") == 0) {
         int32_t code = VMDB_E_FAIL;
         Str_Snprintf(p, sizeof p, "%sstatus/error", req);
         Vmdb_GetInt(ctx, p, &code);
         // A mount error must come out negative. A code of zero or above would read as success, so
         // it is replaced by VMDB_E_FAIL.
         res = code < 0 ? code : VMDB_E_FAIL;
      }
   }
   // The request has served its purpose once a status or an error is known, so it is removed in
   // both cases.
   Vmdb_Unset(ctx, req);
   return res;
}

/* Mounts every name: local prefix + name from remote prefix + name. */
VmdbResult
VMClientMountPaths(VMClient *client, const char *cnxPath, const char *localPrefix,
                   const char *remotePrefix, const char *const *names)
{
   VmdbCtx *ctx = CloneAt(client, cnxPath);
   if (ctx == NULL) {
      return VMDB_E_MEMORY;
   }
   char rel[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE], p[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   if (res < 0) {
      Vmdb_FreeCtx(ctx);
      return res;
   }
   // One request element carries all the names, so the whole set is mounted with a single round
   // trip and a single status.
   res = Vmdb_NewArrayIndex(ctx, "type/sub/mountState/req/#", rel);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, req);
   }
   // Prefix and name are joined directly and a slash is added, so prefixes must end in a slash:
   // "/vm/#1/" and "ruk" give "/vm/#1/ruk/". The names array ends at a NULL entry, and the first
   // failure stops the loop.
   for (size_t i = 0; res >= 0 && names[i] != NULL; i++) {
      char elem[VMDB_PATH_SIZE], v[VMDB_PATH_SIZE];
      Str_Snprintf(p, sizeof p, "%sval/path/#", req);
      res = Vmdb_NewArrayIndex(ctx, p, rel);
      if (res >= 0) {
         res = Vmdb_GetAbsPath(ctx, rel, elem);
      }
      if (res >= 0) {
         Str_Snprintf(p, sizeof p, "%slocal", elem);
         Str_Snprintf(v, sizeof v, "%s%s/", localPrefix, names[i]);
         res = Vmdb_Set(ctx, p, v);
      }
      if (res >= 0) {
         Str_Snprintf(p, sizeof p, "%sremote", elem);
         Str_Snprintf(v, sizeof v, "%s%s/", remotePrefix, names[i]);
         res = Vmdb_Set(ctx, p, v);
      }
   }
   // Only the failure path ends the transaction here, because PostMountRequest ends it otherwise.
   if (res < 0) {
      Vmdb_EndTransaction(ctx, false);
   } else {
      res = PostMountRequest(client, ctx, cnxPath, req);
   }
   Vmdb_FreeCtx(ctx);
   return res;
}

/*
 * Clears the connection's mounts whose local path begins with `prefix`.
 * 0 when something was cleared, 1 when nothing matched.
 */
VmdbResult
VMClientClearMounts(VMClient *client, const char *cnxPath, const char *prefix, bool unsetLocal)
{
   VmdbCtx *ctx = CloneAt(client, cnxPath);
   if (ctx == NULL) {
      return VMDB_E_MEMORY;
   }
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   bool any = false;
   char rel[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE] = "", p[VMDB_PATH_SIZE];
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, "type/sub/mountState/req/#", rel);
      if (res >= 0) {
         res = Vmdb_GetAbsPath(ctx, rel, req);
      }
   }
   if (res >= 0) {
      char elem[VMDB_PATH_SIZE];
      // This is a plain text prefix, so its trailing slash matters: "/vm/#1/" leaves the mounts of
      // "/vm/#12/" alone, while "/vm/#1" would match them too.
      size_t len = strlen(prefix);
      for (VmdbResult r = Vmdb_GetFirstChild(ctx, "type/sub/mountState/val/path/", elem);
           res >= 0 && r == VMDB_S_OK; r = Vmdb_GetNextSibling(ctx, elem, elem)) {
         char local[VMDB_PATH_SIZE] = "", name[VMDB_PATH_SIZE];
         if (!IsElement(elem)) {
            continue;
         }
         Str_Snprintf(p, sizeof p, "%slocal", elem);
         Vmdb_Get(ctx, p, local, sizeof local);
         if (strncmp(local, prefix, len) != 0) {
            continue;
         }
         any = true;
         // The request addresses a mount by the name it has in the current list: the mount at
         // "val/path/#3/" is cleared through "val/path/#3/present" under the request. A freshly
         // allocated index would not point at it.
         VmdbPath_GetName(elem, name);
         Str_Snprintf(p, sizeof p, "%sval/path/%s/present", req, name);
         res = Vmdb_SetBool(ctx, p, false);
         if (res >= 0) {
            Str_Snprintf(p, sizeof p, "%sval/path/%s/doUnset", req, name);
            res = Vmdb_SetBool(ctx, p, false);
         }
      }
   }
   // With no match there is nothing to ask the peer for, so the prepared request is dropped along
   // with the transaction.
   if (res < 0 || !any) {
      Vmdb_EndTransaction(ctx, false);
   } else {
      res = PostMountRequest(client, ctx, cnxPath, req);
   }
   // The local subtree is removed even when no mount matched or the request failed, so callers
   // that give up on a machine do not leave stale nodes in the tree.
   if (unsetLocal) {
      Vmdb_Unset(ctx, prefix);
   }
   Vmdb_FreeCtx(ctx);
   return res < 0 ? res : any ? VMDB_S_OK : VMDB_S_FALSE;
}

/* A new "/rmtDb/#" element with the host's "/db/info/" mounted at "info". */
VmdbResult
VMClientMountInfo(VMClient *client, const char *cnxPath)
{
   VmdbCtx *ctx = CloneAt(client, "/");
   if (ctx == NULL) {
      return VMDB_E_MEMORY;
   }
   char rel[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE], local[VMDB_PATH_SIZE], p[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_NewArrayIndex(ctx, "/rmtDb/#", rel);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, elem);
   }
   if (res >= 0) {
      // With the element "/rmtDb/#1/" the host's information appears at "/rmtDb/#1/info/".
      Str_Snprintf(local, sizeof local, "%sinfo/", elem);
      res = VmdbMnt_Mount(ctx, cnxPath, "/db/info/", local,
                          Preference_GetLong(180000, "vmdb.cnx.timeout"));
      // A host without "/db/info/" is not rejected at this point. VMClient_ConnectHost decides
      // afterwards, when it reads "cmdEnabled" and queries the host list.
      if (res == VMDB_E_NOT_FOUND) {
         res = VMDB_S_OK;
      }
   }
   if (res >= 0) {
      // Records the element's path on the connection. VMClientQuery finds the mounted information
      // through this leaf, and VMClientDropHost uses it to find the element to remove.
      Str_Snprintf(p, sizeof p, "%srmtDb", cnxPath);
      res = Vmdb_Set(ctx, p, elem);
   }
   Vmdb_FreeCtx(ctx);
   return res;
}

/* ---------------------------------------------------------------------
 * Hosts.
 */

VMClientHostRec *
VMClientFindHost(VMClient *client, const char *cnxPath)
{
   if (cnxPath == NULL) {
      return NULL;
   }
   // The client keeps ownership of the record, and the pointer becomes invalid once
   // VMClientDropHost has removed that connection.
   auto it = client->hosts.find(cnxPath);
   return it == client->hosts.end() ? NULL : it->second;
}

/* The registered machines of one host path, replacing the old entries. */
static VmdbResult
ReadRegisteredVMs(VMClient *client, VMClientHostRec *host, const std::string &hostPath)
{
   // Entries of a legacy host are not read from this subtree, so they are left exactly as they
   // are.
   if (host->legacy) {
      return VMDB_S_OK;
   }
   VmdbCtx *ctx = CloneAt(client, hostPath.c_str());
   if (ctx == NULL) {
      return VMDB_E_MEMORY;
   }
   char hostName[VMDB_PATH_SIZE] = "";
   Vmdb_Get(ctx, "info/hostname", hostName, sizeof hostName);
   // New entries are collected apart from host->vms, which is changed only at the end. If no
   // context can be had, the earlier list survives intact.
   std::vector<VMClientVMEntry> fresh;
   char elem[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, "vms/registeredvms/", elem); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, elem, elem)) {
      if (!IsElement(elem)) {
         continue;
      }
      VMClientVMEntry e;
      e.hostPath = hostPath;
      e.hostName = hostName;
      // The two arrays are matched by position and the loop bound is their length, so a new leaf
      // needs a new field in the same place and a higher bound.
      const char *leaves[] = {"vm", "name", "canonicalCfgPath", "execState"};
      std::string *fields[] = {&e.vmPath, &e.displayName, &e.cfgPath, &e.execState};
      for (int i = 0; i < 4; i++) {
         char p[VMDB_PATH_SIZE], v[VMDB_PATH_SIZE] = "";
         Str_Snprintf(p, sizeof p, "%s%s", elem, leaves[i]);
         Vmdb_Get(ctx, p, v, sizeof v);
         *fields[i] = v;
      }
      fresh.push_back(e);
   }
   Vmdb_FreeCtx(ctx);
   std::vector<VMClientVMEntry> kept;
   // Entries of other host paths are kept, and those of this path are replaced as a whole. A
   // machine that is no longer registered disappears this way. The swap also invalidates pointers
   // that FindVM returned earlier.
   for (auto &e : host->vms) {
      if (e.hostPath != hostPath) {
         kept.push_back(e);
      }
   }
   kept.insert(kept.end(), fresh.begin(), fresh.end());
   host->vms.swap(kept);
   return VMDB_S_OK;
}

static VmdbResult
QueryHostList(VMClient *client, VMClientHostRec *host)
{
   std::vector<std::vector<std::string>> matches;
   VmdbResult errCode = VMDB_S_OK;
   VmdbResult res = VMClientQuery(client, host->cnxPath.c_str(), "/host2/#", {"info/hostname"},
                                  &matches, &errCode);
   if (res == VMDB_S_FALSE) {
      // The host accepted the command but does not know "/host2/". The caller reads this result as
      // a host with the older schema.
      if (errCode == VMDB_E_NOT_FOUND) {
         return VMDB_S_FALSE;
      }
      VMClientSetError(client, "Failed to query for the list of hosts. errCode = %s",
                       Vmdb_GetErrorText(errCode));
      return VMDB_E_MESSAGE;
   }
   if (res < 0) {
      return res;
   }
   for (auto &m : matches) {
      // One tuple path was asked for, so a row has exactly two columns: the host path and its
      // name. Inserting at the front reverses the order: matches A, B are stored as B, A.
      host->hosts.insert(host->hosts.begin(), {m[0], m[1]});
   }
   return VMDB_S_OK;
}

// The result is a truth value despite its type: 1 when the connection is alive and 0 when it is
// not. It must not be tested like other results, where 0 stands for success.
static VmdbResult
ConnectionAlive(VMClient *client, const std::string &cnxPath)
{
   char p[VMDB_PATH_SIZE];
   // Starting from -1 makes an unreadable "lastError" count as dead; only a value of 0 that was
   // really read counts as alive.
   int32_t lastError = -1;
   Str_Snprintf(p, sizeof p, "%slastError", cnxPath.c_str());
   if (Vmdb_GetInt(client->ctx, p, &lastError) < 0) {
      lastError = -1;
   }
   return lastError == 0 && Vmdb_IsSet(client->ctx, cnxPath.c_str()) == VMDB_S_OK;
}

/* Removes a host's rmtDb element and connection; the record goes too. */
void
VMClientDropHost(VMClient *client, const char *cnxPathIn)
{
   // The argument is copied because it may point into the record that is deleted further down.
   std::string cnxPath = cnxPathIn;
   // Machines first, then the hosts mounted through this connection.
   std::vector<std::string> vms;
   // Paths are gathered first because VMClient_CloseVM erases from client->vms, which would upset
   // a loop running over that same map.
   for (auto &v : client->vms) {
      if (v.second.hostCnxPath == cnxPath) {
         vms.push_back(v.first);
      }
   }
   for (auto &vm : vms) {
      VMClient_CloseVM(client, vm.c_str(), true);
   }
   // These unmounts go through the connection, so they have to happen before Vmdb_Disconnect. The
   // paths are collected first for the same reason as above.
   std::vector<std::string> mounts;
   for (auto &m : client->mounted) {
      if (m.second.cnxPath == cnxPath) {
         mounts.push_back(m.first);
      }
   }
   for (auto &m : mounts) {
      VMClient_UnmountHost(client, m.c_str());
   }
   char p[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE] = "";
   Str_Snprintf(p, sizeof p, "%srmtDb", cnxPath.c_str());
   VmdbSchemaInfo info;
   (void)info;
   // The connection's "rmtDb" names the element its information is mounted at.
   char target[VMDB_PATH_SIZE] = "";
   // Read while the connection still exists, since the leaf lies beneath the connection that is
   // about to be disconnected.
   Vmdb_Get(client->ctx, p, target, sizeof target);
   Str_Strcpy(elem, target, sizeof elem);
   auto it = client->hosts.find(cnxPath);
   if (it != client->hosts.end()) {
      // Deleting the record also wipes its password. Pointers to it from VMClientFindHost are dead
      // from here on.
      delete it->second;
      client->hosts.erase(it);
   }
   Vmdb_Disconnect(Vmdb_GetDb(client->ctx), cnxPath.c_str());
   // The leaf's content is checked before it is used for removal, so an empty or unexpected value
   // cannot cause some other part of the tree to be unset. The eight compared characters are
   // exactly "/rmtDb/#".
   if (elem[0] == '/' && strncmp(elem, "/rmtDb/#", 8) == 0) {
      Vmdb_Unset(client->ctx, elem);
   }
}

// Connects in stages: reuse a live connection, otherwise connect, mount the information, record
// the host, check that commands are enabled and query its hosts. A failure after the connection
// exists undoes it through VMClientDropHost. cnxPath receives a path only on success, or from the
// compatibility route when that is taken.
VmdbResult
VMClient_ConnectHost(VMClient *client, const char *hostSpec, const char *user,
                     const char *password, char *cnxPath)
{
   if (client == NULL || cnxPath == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientClearError(client);
   cnxPath[0] = '\0';
   // Empty texts are treated like missing ones, so both "" and NULL select the local service or no
   // user name.
   if (hostSpec != NULL && hostSpec[0] == '\0') {
      hostSpec = NULL;
   }
   if (user != NULL && user[0] == '\0') {
      user = NULL;
   }
   std::string url, host;
   int port = 0;
   if (hostSpec != NULL) {
      VmdbResult res = VMClientNormalizeAddress(client, hostSpec, &url, &host, &port);
      if (res < 0) {
         return res;
      }
   }

   // An existing live connection for the same URL and user is reused.
   for (auto it = client->hosts.begin(); it != client->hosts.end(); ++it) {
      VMClientHostRec *h = it->second;
      // An empty URL marks the local connection, and it matches only another local one. URLs and
      // user names are compared without regard to case.
      bool sameUrl = url.empty() ? h->url.empty()
                                 : !h->url.empty() && strcasecmp(h->url.c_str(), url.c_str()) == 0;
      bool sameUser = strcasecmp(h->user.c_str(), user != NULL ? user : "") == 0;
      if (!sameUrl || !sameUser) {
         continue;
      }
      // The path is copied because VMClientDropHost deletes the record it belongs to.
      std::string path = h->cnxPath;
      if (ConnectionAlive(client, path)) {
         Str_Strcpy(cnxPath, path.c_str(), VMDB_PATH_SIZE);
         return VMDB_S_OK;
      }
      VMClientDropHost(client, path.c_str());
      // The loop has to stop here: the drop erased the element that the iterator refers to. A new
      // connection is made below in its place.
      break;
   }

   char path[VMDB_PATH_SIZE] = "";
   bool useSSL = false;
   char *err = NULL;
   VmdbResult res = VMClient_ConnectVmdb(client->ctx, client->poll, hostSpec, user, password,
                                         path, &useSSL, &err);
   if (res < 0) {
      VMClientTakeError(client, err);
      // The remote side does not speak this protocol, so the error text from the failed attempt is
      // discarded and the compatibility route reports its own outcome. The local service has no
      // such fallback.
      if (res == VMDB_E_NO_PEER && hostSpec != NULL) {
         VMClientClearError(client);
         return VMClientCompatConnectHost(client, hostSpec, user, password, cnxPath);
      }
      return res;
   }
   free(err);

   res = VMClientMountInfo(client, path);
   VMClientHostRec *rec = NULL;
   if (res >= 0) {
      rec = new VMClientHostRec;
      rec->cnxPath = path;
      rec->url = url;
      rec->address = hostSpec != NULL ? hostSpec : "";
      rec->user = user != NULL ? user : "";
      rec->password = password != NULL ? password : "";
      rec->ssl = useSSL;
      // From here on the map owns the record and VMClientDropHost is what frees it. It is entered
      // before the remaining checks so that a failing check can clean up through that one call.
      client->hosts[path] = rec;

      VmdbCtx *ctx = CloneAt(client, path);
      bool enabled = false;
      // This reads through the connection's "rmtDb" leaf into the mounted information. An
      // unreadable flag fails with the read's own code, while a flag that reads false gets the
      // message below.
      res = ctx != NULL ? Vmdb_GetBool(ctx, "rmtDb/info/cmdEnabled", &enabled) : VMDB_E_MEMORY;
      if (ctx != NULL) {
         Vmdb_FreeCtx(ctx);
      }
      if (res >= 0 && !enabled) {
         VMClientSetError(client,
                          "The remote server is not properly configured or is in a bad state");
         res = VMDB_E_MESSAGE;
      }
   }
   if (res >= 0) {
      res = QueryHostList(client, rec);
      if (res == VMDB_S_FALSE) {
         Log("VMClient: The remote host supports VMDB connections, but uses legacy "
             "schema.Switching to IPC connection...\n");
         // The database connection must be gone before the compatibility route is tried. rec is
         // deleted by this call and must not be used afterwards.
         VMClientDropHost(client, path);
         if (hostSpec == NULL) {
            return VMDB_E_NO_PEER;
         }
         return VMClientCompatConnectHost(client, hostSpec, user, password, cnxPath);
      }
   }
   if (res < 0) {
      // Also reached when mounting the information failed and no record was made; VMClientDropHost
      // then still disconnects the connection.
      VMClientDropHost(client, path);
      return res;
   }
   Str_Strcpy(cnxPath, path, VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

VmdbResult
VMClient_DisconnectHost(VMClient *client, const char *cnxPath)
{
   if (client == NULL || cnxPath == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientClearError(client);
   if (VMClientFindHost(client, cnxPath) == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   VMClientDropHost(client, cnxPath);
   return VMDB_S_OK;
}

// Returns 0 for a connection with SSL, 1 for one without, and a negative code for an unknown
// connection. A plain truth test would therefore read an unknown connection as unencrypted.
int
VMClient_IsHostUnencrypted(VMClient *client, const char *cnxPath)
{
   VMClientHostRec *h = VMClientFindHost(client, cnxPath);
   return h == NULL ? VMDB_E_INVALID_ARG : h->ssl ? 0 : 1;
}

VmdbResult
VMClient_GetHostName(VMClient *client, const char *cnxPath, bool url, char *buf, size_t size)
{
   VMClientClearError(client);
   VMClientHostRec *h = VMClientFindHost(client, cnxPath);
   if (h == NULL || buf == NULL || size == 0) {
      return VMDB_E_INVALID_ARG;
   }
   // The normalized URL or the address as the user typed it; both are empty for the local
   // connection.
   Str_Strcpy(buf, (url ? h->url : h->address).c_str(), size);
   return VMDB_S_OK;
}

// Returns 0 for the local host and 1 otherwise. The connection's "host" leaf is compared with the
// root path of the host services. If the root cannot be had, the answer is 1, because two empty
// strings would otherwise compare equal.
int
VMClient_IsRemoteHost(VMClient *client, const char *cnxPath)
{
   char root[VMDB_PATH_SIZE] = "", host[VMDB_PATH_SIZE] = "", p[VMDB_PATH_SIZE];
   VMHS_GetRootPath(client->hs, root);
   Str_Snprintf(p, sizeof p, "%shost", cnxPath != NULL ? cnxPath : "");
   Vmdb_Get(client->ctx, p, host, sizeof host);
   return root[0] != '\0' && strcmp(root, host) == 0 ? 0 : 1;
}

// Hands out a copy of the hosts found when connecting, without asking the remote side again. An
// unknown connection gives VMDB_S_FALSE and a known one without hosts gives VMDB_S_OK, both with a
// NULL list. The caller releases a list with VMClient_FreeHostList and the same count.
VmdbResult
VMClient_GetHostList(VMClient *client, const char *cnxPath, VMClientHost **list, size_t *count)
{
   *list = NULL;
   *count = 0;
   VMClientHostRec *h = VMClientFindHost(client, cnxPath);
   if (h == NULL) {
      return VMDB_S_FALSE;
   }
   if (h->hosts.empty()) {
      return VMDB_S_OK;
   }
   VMClientHost *out = static_cast<VMClientHost *>(calloc(h->hosts.size(), sizeof *out));
   if (out == NULL) {
      return VMDB_E_MEMORY;
   }
   for (size_t i = 0; i < h->hosts.size(); i++) {
      out[i].hostPath = UTIL_STRDUP(h->hosts[i].first.c_str());
      out[i].hostName = UTIL_STRDUP(h->hosts[i].second.c_str());
   }
   *list = out;
   *count = h->hosts.size();
   return VMDB_S_OK;
}

// The count must be the one returned with the list. A NULL list is accepted.
void
VMClient_FreeHostList(VMClientHost *list, size_t count)
{
   for (size_t i = 0; list != NULL && i < count; i++) {
      free(list[i].hostPath);
      free(list[i].hostName);
   }
   free(list);
}

VmdbResult
VMClient_GetVMList(VMClient *client, const char *cnxPath, VMClientVM **list, size_t *count)
{
   *list = NULL;
   *count = 0;
   VMClientHostRec *h = VMClientFindHost(client, cnxPath);
   if (h == NULL) {
      return VMDB_S_FALSE;
   }
   // The entries are re-read from the tree on each call, so the list follows changes in
   // registration. A failed read is not reported; that host's previous entries are used instead.
   for (auto &hp : h->hosts) {
      ReadRegisteredVMs(client, h, hp.first);
   }
   if (h->vms.empty()) {
      return VMDB_S_OK;
   }
   VMClientVM *out = static_cast<VMClientVM *>(calloc(h->vms.size(), sizeof *out));
   if (out == NULL) {
      return VMDB_E_MEMORY;
   }
   // The texts are duplicated, so the list stays valid when host->vms is replaced or the host is
   // dropped. VMClient_FreeVMList releases them.
   for (size_t i = 0; i < h->vms.size(); i++) {
      const VMClientVMEntry &e = h->vms[i];
      out[i].hostPath = UTIL_STRDUP(e.hostPath.c_str());
      out[i].hostName = UTIL_STRDUP(e.hostName.c_str());
      out[i].vmPath = UTIL_STRDUP(e.vmPath.c_str());
      out[i].displayName = UTIL_STRDUP(e.displayName.c_str());
      out[i].cfgPath = UTIL_STRDUP(e.cfgPath.c_str());
      out[i].execState = UTIL_STRDUP(e.execState.c_str());
   }
   *list = out;
   *count = h->vms.size();
   return VMDB_S_OK;
}

void
VMClient_FreeVMList(VMClientVM *list, size_t count)
{
   for (size_t i = 0; list != NULL && i < count; i++) {
      free(list[i].hostPath);
      free(list[i].hostName);
      free(list[i].vmPath);
      free(list[i].displayName);
      free(list[i].cfgPath);
      free(list[i].execState);
   }
   free(list);
}

VmdbResult
VMClient_MountHost(VMClient *client, const char *cnxPath, const char *hostPath)
{
   if (client == NULL || hostPath == NULL) {
      return VMDB_E_POINTER;
   }
   auto it = client->mounted.find(hostPath);
   // A path that is already mounted is not mounted again, whichever connection was named. An entry
   // that is not open yet, or is closing, gives VMDB_E_IN_PROGRESS.
   if (it != client->mounted.end()) {
      return it->second.state == VMC_STATE_OPEN ? VMDB_S_OK : VMDB_E_IN_PROGRESS;
   }
   VMClientHostRec *h = VMClientFindHost(client, cnxPath);
   if (h == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   // The entry is made before the mount is requested, which is what a second request for the same
   // path runs into. A failed mount removes it again so that a later attempt can start afresh.
   VMClientMount &m = client->mounted[hostPath];
   m.cnxPath = cnxPath;
   // The host's subtree appears locally under the same path it has on the remote side, so paths
   // read from one are usable on the other.
   VmdbResult res = VmdbMnt_Mount(client->ctx, cnxPath, hostPath, hostPath,
                                  Preference_GetLong(180000, "vmdb.cnx.timeout"));
   if (res < 0) {
      client->mounted.erase(hostPath);
      return res;
   }
   client->mounted[hostPath].state = VMC_STATE_OPEN;
   // The host's machines become readable with the mount. VMClient_OpenRemoteVM looks machines up
   // in this list.
   ReadRegisteredVMs(client, h, hostPath);
   return VMDB_S_OK;
}

VmdbResult
VMClient_UnmountHost(VMClient *client, const char *hostPath)
{
   auto it = client->mounted.find(hostPath);
   if (it == client->mounted.end() || it->second.state != VMC_STATE_OPEN) {
      return VMDB_S_FALSE;
   }
   // A second call made while the unmount is running sees this state and returns VMDB_S_FALSE.
   it->second.state = VMC_STATE_CLOSING;
   // Both paths are copied because the map entry is erased before their last use, and the argument
   // may itself point into that entry.
   std::string cnxPath = it->second.cnxPath;
   std::string path = hostPath;
   VmdbResult res = VmdbMnt_Unmount(client->ctx, cnxPath.c_str(), path.c_str(), true);
   // Local nodes, the map entry and the machine list are cleaned up even if the unmount failed.
   // The failure code is still returned at the end.
   Vmdb_Unset(client->ctx, path.c_str());
   client->mounted.erase(path);
   VMClientHostRec *h = VMClientFindHost(client, cnxPath.c_str());
   if (h != NULL) {
      std::vector<VMClientVMEntry> kept;
      for (auto &e : h->vms) {
         if (e.hostPath != path) {
            kept.push_back(e);
         }
      }
      h->vms.swap(kept);
   }
   return res < 0 ? res : VMDB_S_OK;
}

VmdbResult
VMClient_GetHostConnection(VMClient *client, const char *hostPath, char *buf)
{
   auto it = client->mounted.find(hostPath != NULL ? hostPath : "");
   if (it == client->mounted.end()) {
      return VMDB_S_FALSE;
   }
   Str_Strcpy(buf, it->second.cnxPath.c_str(), VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

// Finds an entry by machine path or configuration path, whichever is given, and within one host
// name when hostName is not NULL. The result points into h->vms, so it is valid only until that
// list is rebuilt by ReadRegisteredVMs or by an unmount.
static const VMClientVMEntry *
FindVM(VMClientHostRec *h, const char *hostName, const char *vmPath, const char *cfgPath)
{
   if (h == NULL) {
      return NULL;
   }
   for (auto &e : h->vms) {
      if (hostName != NULL && e.hostName != hostName) {
         continue;
      }
      if ((vmPath != NULL && e.vmPath == vmPath) || (cfgPath != NULL && e.cfgPath == cfgPath)) {
         return &e;
      }
   }
   return NULL;
}

// Only finds machines already in the cached list. buf is left untouched when there is no match.
VmdbResult
VMClient_FindVMPath(VMClient *client, const char *cnxPath, const char *hostName,
                    const char *cfgPath, char *buf)
{
   const VMClientVMEntry *e = FindVM(VMClientFindHost(client, cnxPath), hostName, NULL, cfgPath);
   if (e == NULL) {
      return VMDB_S_FALSE;
   }
   Str_Strcpy(buf, e->vmPath.c_str(), VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

// The output is set on both outcomes, to a copy that the caller frees or to NULL.
VmdbResult
VMClient_GetVMCfgFile(VMClient *client, const char *cnxPath, const char *hostName,
                      const char *vmPath, char **cfgPath)
{
   const VMClientVMEntry *e = FindVM(VMClientFindHost(client, cnxPath), hostName, vmPath, NULL);
   *cfgPath = e != NULL ? UTIL_STRDUP(e->cfgPath.c_str()) : NULL;
   return e != NULL ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult
VMClient_GetVMName(VMClient *client, const char *cnxPath, const char *hostName,
                   const char *vmPath, char **name)
{
   const VMClientVMEntry *e = FindVM(VMClientFindHost(client, cnxPath), hostName, vmPath, NULL);
   *name = e != NULL ? UTIL_STRDUP(e->displayName.c_str()) : NULL;
   return e != NULL ? VMDB_S_OK : VMDB_S_FALSE;
}

// Returns 0 when the machine is in the connection's list and 1 when it is not or the connection is
// unknown, so zero is the positive answer.
int
VMCCbIsVMCOnnected(VMClient *client, const char *cnxPath, const char *vmPath)
{
   return FindVM(VMClientFindHost(client, cnxPath), NULL, vmPath, NULL) != NULL ? 0 : 1;
}

/* ---------------------------------------------------------------------
 * Machines.
 */

VmdbResult
VMClient_OpenVM(VMClient *client, const char *cfgPath, uint32_t flags, int option,
                char *vmPath)
{
   if (client == NULL || cfgPath == NULL || vmPath == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientClearError(client);
   // Only these two flag bits are passed on to the host services; the full set is kept in the
   // client's own entry.
   VmdbResult res = VMHS_ManageVM(client->hs, cfgPath, flags & (VMHS_VM_START | VMHS_VM_NO_DUZ),
                                  (uint32_t)option, vmPath);
   if (res < 0) {
      KeepHostServicesError(client);
      return res;
   }
   // Opening a machine twice keeps the first entry and its flags. hostCnxPath is left unset here,
   // and VMClient_CloseVM takes an empty one as the sign of a local machine.
   if (client->vms.find(vmPath) == client->vms.end()) {
      VMClientOpenVM &e = client->vms[vmPath];
      e.state = VMC_STATE_OPEN;
      e.flags = flags;
   }
   return res;
}

// Opens a machine that the connection already lists: its host is mounted first, then the machine's
// subtrees, and finally "host" and "present" are set locally. Legacy hosts go through
// VMClientCompatOpenVM instead of the subtree mounts.
VmdbResult
VMClient_OpenRemoteVM(VMClient *client, const char *cnxPath, const char *vmPath)
{
   if (client == NULL || vmPath == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientClearError(client);
   auto it = client->vms.find(vmPath);
   if (it != client->vms.end()) {
      return it->second.state == VMC_STATE_OPEN ? VMDB_S_OK : VMDB_E_IN_PROGRESS;
   }
   VMClientHostRec *h = VMClientFindHost(client, cnxPath);
   const VMClientVMEntry *vm = FindVM(h, NULL, vmPath, NULL);
   // Also covers an unknown connection, because FindVM returns NULL for a NULL host. After this
   // check h is known to be valid.
   if (vm == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   // The entry is copied because VMClient_MountHost may re-read the machine list, and that would
   // leave vm dangling.
   VMClientVMEntry entry = *vm;
   VMClientOpenVM &e = client->vms[vmPath];
   e.hostCnxPath = cnxPath;
   VmdbResult res = VMClient_MountHost(client, cnxPath, entry.hostPath.c_str());
   if (res >= 0 && h->legacy) {
      res = VMClientCompatOpenVM(client, h, &entry);
   } else if (res >= 0) {
      res = VMClientMountPaths(client, cnxPath, vmPath, vmPath, kVMSubtrees);
      if (res >= 0) {
         // The state is set only after the mounts succeeded. Until then a second open of the same
         // machine gets VMDB_E_IN_PROGRESS.
         client->vms[vmPath].state = VMC_STATE_OPEN;
         VmdbCtx *ctx = CloneAt(client, vmPath);
         if (ctx == NULL) {
            res = VMDB_E_MEMORY;
         } else {
            res = Vmdb_Set(ctx, "host", entry.hostPath.c_str());
            if (res >= 0) {
               res = Vmdb_SetBool(ctx, "present", true);
            }
            Vmdb_FreeCtx(ctx);
         }
      }
   }
   // Undoes the machine's own mounts and local nodes. The host mount made above stays;
   // VMClient_UnmountHost or VMClientDropHost removes it.
   if (res < 0) {
      client->vms.erase(vmPath);
      VMClientClearMounts(client, cnxPath, vmPath, true);
   }
   return res;
}

VmdbResult
VMClient_CloseVM(VMClient *client, const char *vmPathIn, bool keep)
{
   if (client == NULL || vmPathIn == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientClearError(client);
   std::string vmPath = vmPathIn;
   auto it = client->vms.find(vmPath);
   if (it == client->vms.end() || it->second.state != VMC_STATE_OPEN) {
      return VMDB_S_FALSE;
   }
   // Marks the entry before anything else is called, so a nested close of the same machine returns
   // VMDB_S_FALSE instead of running twice.
   it->second.state = VMC_STATE_CLOSING;
   // Works from a copy, so the connection paths used below do not depend on the map entry.
   VMClientOpenVM entry = it->second;
   // The display is disconnected while the machine's entry and nodes still exist; the steps after
   // this one remove them.
   VMClient_DisconnectDUZ(client, vmPath.c_str());
   VmdbResult res = VMDB_S_OK;
   // A non-empty hostCnxPath means the machine was opened remotely. Its mounts belong to the
   // legacy connection when it has one, and to the host's connection otherwise. The keep argument
   // has no effect on this branch.
   if (!entry.hostCnxPath.empty()) {
      const std::string &cnx =
         entry.legacyCnxPath.empty() ? entry.hostCnxPath : entry.legacyCnxPath;
      VMClientClearMounts(client, cnx.c_str(), vmPath.c_str(), true);
      // A connection that belongs to this machine alone is closed with it. One that is also the
      // host's connection is left alone, because other machines may use it and VMClientDropHost
      // closes it.
      if (!entry.legacyCnxPath.empty() && entry.legacyCnxPath != entry.hostCnxPath) {
         VMClientHostRec *h = VMClientFindHost(client, entry.hostCnxPath.c_str());
         if (h == NULL || h->cnxPath != entry.legacyCnxPath) {
            Vmdb_Disconnect(Vmdb_GetDb(client->ctx), entry.legacyCnxPath.c_str());
         }
      }
   } else {
      /* The host services read the flag as "remove the subtree": without it
       * the machine stays in the tree as "unmanaged", which is what
       * VMClient_CloseVMAndWait waits for. */
      res = VMHS_UnmanageVM(client->hs, vmPath.c_str(), keep);
   }
   client->vms.erase(vmPath);
   return res;
}

VmdbResult
VMClient_CloseVMAndWait(VMClient *client, const char *vmPath)
{
   if (client == NULL || vmPath == NULL) {
      return VMDB_E_POINTER;
   }
   // The context is placed on the machine before the close, so a path that cannot be entered fails
   // while the machine is still open.
   VmdbCtx *ctx = CloneAt(client, vmPath);
   if (ctx == NULL) {
      return VMDB_E_MEMORY;
   }
   VmdbResult res = VMClient_CloseVM(client, vmPath, false);
   // Waits only when the close itself was done. VMDB_S_FALSE, for a machine that was not open, is
   // returned at once.
   if (res == VMDB_S_OK) {
      int64_t limit = TimeUtil_MonotonicMs() + Preference_GetLong(180000, "vmdb.cnx.timeout");
      for (;;) {
         char status[64] = "";
         Vmdb_Get(ctx, "cfgStatus", status, sizeof status);
         if (strcmp(status, "unmanaged") == 0) {
            break;
         }
         // Without a wait function the status could not change, so that case ends as a timeout
         // too. The status is checked first, so a machine already "unmanaged" succeeds either way.
         if (TimeUtil_MonotonicMs() >= limit || client->waitFn == NULL) {
            res = VMDB_E_TIMEOUT;
            break;
         }
         client->waitFn(ctx);
      }
   }
   Vmdb_FreeCtx(ctx);
   return res;
}

VmdbResult
VMClient_IsVMCfgLocked(VMClient *client, const char *vmPath, bool *locked)
{
   VMClientClearError(client);
   return VMHS_IsVMCfgLocked(client->hs, vmPath, locked);
}

// A machine opened locally is found as well and gives VMDB_S_OK with an empty path; VMDB_S_FALSE
// means the machine is not open in this client.
VmdbResult
VMClient_GetVMConnection(VMClient *client, const char *vmPath, char *buf)
{
   auto it = client->vms.find(vmPath != NULL ? vmPath : "");
   if (it == client->vms.end()) {
      return VMDB_S_FALSE;
   }
   Str_Strcpy(buf, it->second.hostCnxPath.c_str(), VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

VmdbResult
VMClient_OpenProject(VMClient *client, const char *projFile, uint32_t flags, char *projPath)
{
   if (client == NULL || projFile == NULL || projPath == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientClearError(client);
   // The host services get 0 for the flags; the caller's flags are only kept in the client's
   // entry, and only from the first open.
   VmdbResult res = VMHS_ManageProj(client->hs, projFile, 0, projPath);
   if (res < 0) {
      KeepHostServicesError(client);
      return res;
   }
   if (client->projects.find(projPath) == client->projects.end()) {
      VMClientProject &p = client->projects[projPath];
      p.state = VMC_STATE_OPEN;
      p.flags = flags;
   }
   return res;
}

VmdbResult
VMClient_CloseProject(VMClient *client, const char *projPath)
{
   VMClientClearError(client);
   auto it = client->projects.find(projPath != NULL ? projPath : "");
   if (it == client->projects.end() || it->second.state != VMC_STATE_OPEN) {
      return VMDB_S_FALSE;
   }
   // The entry is marked as closing for the length of the host-services call and is erased
   // whatever that call returns.
   it->second.state = VMC_STATE_CLOSING;
   VmdbResult res = VMHS_UnmanageProj(client->hs, projPath);
   client->projects.erase(it);
   return res;
}

VmdbResult
VMClient_GetRootPath(VMClient *client, char *buf)
{
   return VMHS_GetRootPath(client->hs, buf);
}

VmdbResult
VMClient_GetVMKey(VMClient *client, const char *cfgPath, char **key)
{
   if (key == NULL) {
      return VMDB_E_POINTER;
   }
   *key = NULL;
   /* The host services name the machine's root, "/vm/#<key>/"; the client
    * hands out the key alone. */
   char root[VMDB_PATH_SIZE];
   // The root is read only after VMDB_S_OK. Any other result, including VMDB_S_FALSE, leaves *key
   // at NULL, so callers should check the key as well as the sign of the result.
   VmdbResult res = VMHS_GetVMKey(client->hs, cfgPath, root);
   const char *hash = res == VMDB_S_OK ? strrchr(root, '#') : NULL;
   // For example, "/vm/#00ab/" gives "00ab": the copy starts after the last "#" and stops at the
   // next slash. The caller frees it.
   if (hash != NULL) {
      *key = Util_SafeStrndup(hash + 1, strcspn(hash + 1, "/"));
   }
   return res;
}

VmdbResult
VMClient_SetLocale(VMClient *client, const char *locale)
{
   return VMHS_SetLocale(client->hs, locale);
}

VmdbResult
VMClient_SetRukArgs(VMClient *client, const char *const *args)
{
   return VMHS_SetRukArgs(client->hs, args);
}

// Returns 0 when a local connection can be made and 1 when it cannot.
int
VMClient_CheckLocalAuthd(VMClient *)
{
   return Cnx_ConnectLocal() ? 0 : 1;
}

/* ---------------------------------------------------------------------
 * Lifecycle.
 */

VmdbResult
VMClient_AllocVMClient(VmdbCtx *ctx, VmdbPoll *poll, uint32_t flags, char **errorText,
                       VMClient **clientOut)
{
   if (errorText != NULL) {
      *errorText = NULL;
   }
   if (clientOut != NULL) {
      *clientOut = NULL;
   }
   if (ctx == NULL || poll == NULL || clientOut == NULL) {
      return VMDB_E_POINTER;
   }
   uintptr_t waitFn = 0;
   // The waits in this client run the caller's poll loop through this function, so a context
   // without one is refused before anything is allocated.
   if (Vmdb_GetCtxParam(ctx, VMDB_P_WAIT_FN, &waitFn) < 0 || waitFn == 0) {
      return VMDB_E_CALLBACK;
   }
   VMClient *client = new VMClient;
   client->flags = flags;
   client->poll = poll;
   client->waitFn = reinterpret_cast<VmdbWaitFn>(waitFn);
   // These pointers are cleared before the first step that can fail, because the failure path
   // hands the half-built client to VMClient_FreeVMClient, which tests ctx and hs and frees
   // lastError.
   client->ctx = NULL;
   client->hs = NULL;
   client->lastError = NULL;
   // Matched by the release in VMClient_FreeVMClient, which runs on the failure path as well.
   VmdbPoll_AddRef(poll);

   char *hsText = NULL;
   char base[VMDB_PATH_SIZE] = "/";
   Vmdb_GetCurrentPath(ctx, base);
   VmdbResult res = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_POLL,
                                  &client->ctx);
   if (res >= 0) {
      // Together these route callbacks on the clone to VMClientDispatch with this client as their
      // data. The wait function is set on the clone explicitly as well.
      Vmdb_SetCtxParam(client->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)VMClientDispatch);
      Vmdb_SetCtxParam(client->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)client);
      Vmdb_SetCtxParam(client->ctx, VMDB_P_WAIT_FN, waitFn);
      uint32_t options = VMHS_SINGLE_USER;
      options |= (flags & VMCLIENT_FLAG_HS_2) ? VMHS_USE_SELINUX : 0;
      options |= (flags & VMCLIENT_FLAG_HS_16) ? VMHS_NO_EFFECT : 0;
      res = VMHS_InitEx(Vmdb_GetDb(ctx), poll, NULL, base, options, &client->hs, &hsText);
   }
   char root[VMDB_PATH_SIZE] = "";
   if (res >= 0) {
      res = VMHS_GetRootPath(client->hs, root);
   }
   if (res >= 0) {
      // From here on relative paths on client->ctx start at the host-services root. With a root of
      // "/hs/", the "setup/libdirPath" read below is "/hs/setup/libdirPath".
      res = Vmdb_SetCurrentPath(client->ctx, root);
   }
   if (res >= 0) {
      char libdir[VMDB_PATH_SIZE] = "";
      Vmdb_Get(client->ctx, "setup/libdirPath", libdir, sizeof libdir);
      res = VMCNoDuzRegister(client);
      if (res >= 0) {
         // The library directory is known only once the host services have filled their setup
         // nodes, so SSL is initialized this late. An unreadable directory is passed as an empty
         // string.
         SSL_Init(NULL, libdir, NULL);
      }
   }
   if (res < 0) {
      char *text;
      // The host services' own text is used only with VMDB_E_MESSAGE; other failures get the
      // general message. Taking the text sets hsText to NULL, so the free below cannot release
      // what is handed to the caller.
      if (res == VMDB_E_MESSAGE && hsText != NULL) {
         text = hsText;
         hsText = NULL;
      } else {
         text = Msg_GetString("@&!*@*@(msg.vmclient.initFailure)Failed to initialize virtual "
                              "machine.");
      }
      Log("VMClient_AllocVMClient failed: %s, %s\n", Vmdb_GetErrorText(res), text);
      free(hsText);
      // The caller owns the text when it asked for one; otherwise it is freed here after being
      // logged.
      if (errorText != NULL) {
         *errorText = text;
      } else {
         free(text);
      }
      VMClient_FreeVMClient(client);
      return res;
   }
   free(hsText);
   *clientOut = client;
   return VMDB_S_OK;
}

// Takes the client apart in reverse order of use: hosts with their machines and mounts, remaining
// displays, the context, the host services and finally the poll reference. It also accepts a
// client whose creation stopped halfway.
void
VMClient_FreeVMClient(VMClient *client)
{
   if (client == NULL) {
      return;
   }
   // The keys are copied because VMClientDropHost erases from client->hosts. This runs first since
   // dropping a host still needs the context, and closing its machines may need their displays.
   std::vector<std::string> hosts;
   for (auto &h : client->hosts) {
      hosts.push_back(h.first);
   }
   for (auto &h : hosts) {
      VMClientDropHost(client, h.c_str());
   }
   // Collected only after the hosts are gone, so displays already closed along with their machines
   // are not listed again.
   std::vector<std::string> displays;
   for (auto &d : client->displays) {
      displays.push_back(d.first);
   }
   for (auto &d : displays) {
      VMClient_DisconnectDUZ(client, d.c_str());
   }
   if (client->ctx != NULL) {
      Vmdb_FreeCtx(client->ctx);
   }
   if (client->hs != NULL) {
      VMHS_Exit(client->hs);
   }
   VmdbPoll_Release(client->poll);
   free(client->lastError);
   delete client;
}
