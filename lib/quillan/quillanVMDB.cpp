/*
 * quillanVMDB.cpp --
 *
 *    The operations the server daemon's tree database serves rather than
 *    the VM process: snapshots and the user a machine runs as.  Each call
 *    opens its own connection: a small local database with the schema of
 *    the two mount points (/host2 and /vm/#), a database pipe to the
 *    daemon's "server-vmdb" service through the authentication service
 *    (TLS when the service says so), the host's subtree and the machine's
 *    subtree mounted at their own paths, the machine found among the
 *    host's registered ones by its configuration path; then a command node
 *    is posted (or a value read), its status waited on, and everything is
 *    closed again.  From the first mount to the end of the wait the call
 *    has one budget, the object's time-out.
 *
 *    The database's result codes have texts of this library's own (the
 *    list the API documents), and a table of 52 entries turns each into an
 *    API code.  A command's arguments travel only inside the connection;
 *    the run-as user's password is never logged.
 */

#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "netSocket.h"
#include "poll.h"
#include "quillanInt.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPath.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"
#include "vmdbSchema.h"

#define QUILLAN_FILE_TAG "F(2119)"

namespace {

/* The poll classes the connection's wait handles are registered in. */
const PollClassSet kVMDBPollClasses = 0x80000003u;
const int kDefaultPort = 902;
const char kServiceName[] = "server-vmdb";
const char kServerProduct[] = "Tamric Server";
/* One pass of the loop waits at most this long (or what is left). */
const int64_t kPassMs = 50;

struct ErrorText {
   int code;
   const char *text;
};

const ErrorText kErrorTexts[] = {
   {-59, "Incompatible config/hw version"},
   {-52, "VMDB_E_SUB"},
   {-51, "VMDB_E_NO_PEER"},
   {-50, "VMDB_E_IN_PROGRESS"},
   {-49, "VMDB_E_WRONG_PROCESS"},
   {-48, "Operation cancelled"},
   {-47, "VMDB_E_POLICY_NOT_FOUND"},
   {-46, "VMDB_E_LAUNCH_PEER_FAILED"},
   {-45, "VMDB_E_CANNOT_CONNECT_TO_PEER"},
   {-44, "Message"},
   {-43, "Bad state"},
   {-42, "Format"},
   {-41, "Operation timed out"},
   {-40, "Callback"},
   {-39, "Invalid object SID"},
   {-38, "Invalid subject SID"},
   {-37, "Permission denied"},
   {-36, "Not null"},
   {-35, "Null"},
   {-34, "Null poll"},
   {-33, "Pipe: Read error"},
   {-32, "Pipe: Read failed"},
   {-31, "Pipe: Write failed"},
   {-30, "Cannot commit across distributed paths"},
   {-29, "Pipe: Bad token"},
   {-28, "Pipe: Bad version"},
   {-27, "Pipe: End of message"},
   {-26, "Pipe: Would block"},
   {-24, "Not in transaction"},
   {-23, "Buffer"},
   {-22, "Circular cross reference"},
   {-21, "Already in transaction"},
   {-20, "Stale data"},
   {-19, "One of"},
   {-18, "Null cross reference"},
   {-17, "Nested cross reference"},
   {-16, "Invalid Path"},
   {-15, "Path not local"},
   {-14, "Pipe"},
   {-13, "Schema mismatch"},
   {-12, "Master changed"},
   {-11, "Type mismatch"},
   {-10, "Invalid type"},
   {-9, "Pointer"},
   {-8, "Already subscribed"},
   {-7, "Memory"},
   {-6, "Invalid argument"},
   {-5, "File or directory already exists"},
   {-4, "Root"},
   {-3, "Not implemented"},
   {-2, "Not found"},
   {-1, "Fail"},
   {0, "OK"},
   {1, "False"},
   {2, "Not found"},
   {3, "Master changed"},
};

/*
 * API codes of database codes -1 to -52, by magnitude minus one.  -25 has
 * no text and no meaning of its own: a failure, never success.
 */
const int kApiCodes[52] = {
   vmErr_UNSPECIFIED,   vmErr_UNSPECIFIED, vmErr_NOTSUPPORTED, vmErr_UNSPECIFIED,   // -1..-4
   vmErr_UNSPECIFIED,   vmErr_INVALIDARGS, vmErr_NOMEM,        vmErr_UNSPECIFIED,   // -5..-8
   vmErr_UNSPECIFIED,   vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -9..-12
   vmErr_UNSPECIFIED,   vmErr_DISCONNECT,  vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -13..-16
   vmErr_UNSPECIFIED,   vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -17..-20
   vmErr_UNSPECIFIED,   vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -21..-24
   vmErr_UNSPECIFIED,   vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -25..-28
   vmErr_UNSPECIFIED,   vmErr_UNSPECIFIED, vmErr_DISCONNECT,   vmErr_DISCONNECT,    // -29..-32
   vmErr_DISCONNECT,    vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -33..-36
   vmErr_NOACCESS,      vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -37..-40
   vmErr_TIMEOUT,       vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -41..-44
   vmErr_UNSPECIFIED,   vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -45..-48
   vmErr_UNSPECIFIED,   vmErr_UNSPECIFIED, vmErr_UNSPECIFIED,  vmErr_UNSPECIFIED,   // -49..-52
};
static_assert(sizeof kApiCodes / sizeof kApiCodes[0] == 52, "one entry per code -1 to -52");

/* The call whose database the waits of this thread serve. */
thread_local QuillanVMDB *tWaiting;

int64_t
NowMs(void)
{
   return (int64_t)GetTickCount64();
}

/* What is left of the call's budget, never below 0. */
int64_t
RemainingMs(const QuillanVMDB *r)
{
   int64_t left = r->deadlineMs - NowMs();
   return left > 0 ? left : 0;
}

/* The database waits' step: one pass of the poll loop, within the budget. */
void
QuillanVMDBPollOnce(VmdbCtx *ctx)
{
   QuillanVMDB *r = tWaiting;
   int64_t ms = r != NULL ? RemainingMs(r) : kPassMs;
   ms = ms < kPassMs ? ms : kPassMs;
   Poll_LoopTimeout(false, NULL, 0, (int32_t)(ms * 1000));
}

/* Records a database failure on the object: the mapped code, the text. */
void
SetVmdbError(QuillanVM *vm, VmdbResult res)
{
   Quillan_VMSetError(vm, QuillanVmdbErrorToQuillan(res), QuillanVmdbErrorText(res));
}

bool
InitLocal(QuillanVMDB *r)
{
   if (Vmdb_AllocDb(&r->db) < 0) {
      return false;
   }
   r->poll = VmdbPoll_AllocOnPoll(kVMDBPollClasses);
   if (r->poll == NULL || Vmdb_AllocCtx(r->db, &r->ctx) < 0) {
      return false;
   }
   Vmdb_SetCtxParam(r->ctx, VMDB_P_WAIT_FN, (uintptr_t)QuillanVMDBPollOnce);
   return VmdbSchema_DeclareNode(r->db, "/", "host2", 7, 0, 0, VMDB_TYPE_NONE, NULL) >= 0 &&
          VmdbSchema_DeclareNode(r->db, "/", "vm", 7, 0, 0, VMDB_TYPE_NONE, NULL) >= 0 &&
          VmdbSchema_DeclareNode(r->db, "/", "vm/#", 7, 0, 0, VMDB_TYPE_NONE, NULL) >= 0;
}

void
FreeLocal(QuillanVMDB *r)
{
   if (r->db != NULL) {
      Vmdb_Disconnect(r->db, NULL);
   }
   if (r->ctx != NULL) {
      Vmdb_FreeCtx(r->ctx);
   }
   if (r->poll != NULL) {
      VmdbPoll_Release(r->poll);
   }
   if (r->db != NULL) {
      VmdbDb_Release(r->db);
   }
   if (tWaiting == r) {
      tWaiting = NULL;
   }
   free(r);
}

/*
 * The daemon's service through the authentication service, in the SSL
 * layer's stream (its handshake run when the service says so): the stream,
 * or NULL with the connection error recorded.
 */
SSLSock
CnxConnect(const QuillanConnectParams *params, QuillanLastError *record)
{
   QuillanConnectParams p = *params;
   if (p.port == 0) {
      p.port = kDefaultPort;
   }
   CnxParams *cnxParams = QuillanCnxParamsFromConnectParams(&p, NULL, kServiceName, true);
   CnxConnection *cnx = cnxParams != NULL ? Cnx_NewConnection() : NULL;
   if (cnx == NULL) {
      Cnx_FreeParams(cnxParams);
      QuillanSetLastError(record, vmErr_NOMEM, NULL);
      return NULL;
   }
   SSLSock sock = NULL;
   if (!Cnx_Connect(cnxParams, cnx)) {
      char *text = NULL;
      Cnx_DupLastError(cnx, &text);
      Log("Cnx connect failed: %s\n", text != NULL ? text : "");
      free(text);
      QuillanSetCnxError(record, cnx);
   } else {
      int fd = Cnx_GetFd(cnx, true);
      sock = SSL_New(fd, true);
      if (Cnx_UseSSL(cnx)) {
         SSL_SetPeerName(sock, p.host != NULL ? p.host : "localhost");
         /* The handshake on a blocking socket, bounded by the SSL layer. */
         NetSocket_SetNonBlocking(fd, false);
         bool ok = SSL_Connect(sock);
         NetSocket_SetNonBlocking(fd, true);
         if (!ok) {
            Log("SSL connect failed: %s\n", SSL_VerifyResultText(SSL_GetVerifyResult(sock)));
            SSL_Shutdown(sock);
            sock = NULL;
            QuillanSetLastError(record, QuillanCnxErrorCode(CNXERR_CONNECT),
                                "Failed to perform an SSL connect\n");
         }
      }
   }
   Cnx_FreeParams(cnxParams);
   Cnx_FreeConnection(cnx);
   if (sock == NULL && record->code != 0) {
      Log("Quillan: %s (%s)\n", Quillan_GetErrorMessage(record->code),
          record->detail != NULL ? record->detail : "");
   }
   return sock;
}

/* A connected record in *out, or false with the object's error set. */
bool
QuillanVMDBConnect(QuillanVM *vm, QuillanVMDB **out)
{
   *out = NULL;
   QuillanVMDB *r = (QuillanVMDB *)calloc(1, sizeof *r);
   QUILLAN_MEM_ALLOC(r);
   r->deadlineMs = NowMs() + (int64_t)(vm->timeoutUs / 1000);
   if (!InitLocal(r)) {
      Log("Connect to DB failed\n");
      FreeLocal(r);
      Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
      return false;
   }
   SSLSock sock = CnxConnect(vm->params, &vm->error);
   if (sock == NULL) {
      Log("Connect to DB failed\n");
      FreeLocal(r);
      return false;
   }
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams(sock, true);
   if (pipe == NULL) {
      SSL_Shutdown(sock);
      Log("Connect to DB failed\n");
      FreeLocal(r);
      Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
      return false;
   }
   VmdbPipe_AddRef(pipe);
   tWaiting = r;
   VmdbResult res = Vmdb_Connect(r->db, VMDB_CNX_SUB, pipe, r->poll, NULL, r->cnxPath);
   VmdbPipe_Release(pipe);
   if (res < 0) {
      SetVmdbError(vm, res);
      Log("Quillan: %s (%s)\n", Quillan_GetErrorMessage(vm->error.code), QuillanVmdbErrorText(res));
      Log("Connect to DB failed\n");
      FreeLocal(r);
      return false;
   }
   *out = r;
   return true;
}

/*
 * Finds the machine among the host's registered ones: 0 with its database
 * path in `out` (VMDB_PATH_SIZE bytes), 1 when it is not registered, or a
 * database failure.
 */
VmdbResult
QuillanLocateVM(QuillanVMDB *r, const char *cfgPath, const char *canonicalPath, char *out)
{
   VmdbCtx *ctx = r->ctx;
   char host[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE], value[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetFirstChild(ctx, "/host2/", host);
   while (res == VMDB_S_OK && !VmdbPath_HasNoPattern(host)) {
      res = Vmdb_GetNextSibling(ctx, host, host);
   }
   if (res == VMDB_S_OK) {
      res = Vmdb_GetAbsPath(ctx, host, host);
   }
   if (res == VMDB_S_OK) {
      res = Vmdb_SetCurrentPath(ctx, host);
   }
   if (res < 0) {
      Log("Error locating VM: %s, %s\n", canonicalPath, QuillanVmdbErrorText(res));
      return res;
   }
   if (res != VMDB_S_OK) {
      return 1;
   }
   for (res = Vmdb_GetFirstChild(ctx, "vms/registeredvms/", elem); res == VMDB_S_OK;
        res = Vmdb_GetNextSibling(ctx, elem, elem)) {
      if (!VmdbPath_HasNoPattern(elem)) {
         continue;
      }
      char abs[VMDB_PATH_SIZE];
      res = Vmdb_GetAbsPath(ctx, elem, abs);
      char path[VMDB_PATH_SIZE];
      snprintf(path, sizeof path, "%scanonicalCfgPath", abs);
      value[0] = '\0';
      if (res >= 0) {
         res = Vmdb_Get(ctx, path, value, sizeof value);
      }
      if (res < 0) {
         Log("Error locating VM: %s, %s\n", canonicalPath, QuillanVmdbErrorText(res));
         return res;
      }
      if ((canonicalPath != NULL && strcmp(value, canonicalPath) == 0) ||
          (cfgPath != NULL && strcmp(value, cfgPath) == 0)) {
         snprintf(path, sizeof path, "%svm", abs);
         res = Vmdb_Get(ctx, path, out, VMDB_PATH_SIZE - 1);
         if (res < 0) {
            Log("Error locating VM: %s, %s\n", canonicalPath, QuillanVmdbErrorText(res));
         }
         return res < 0 ? res : 0;
      }
   }
   return 1;
}

/* A VMDB path names a subtree with its trailing "/". */
void
AsSubtree(char *path, size_t size)
{
   size_t n = strlen(path);
   if (n > 0 && path[n - 1] != '/' && n + 1 < size) {
      path[n] = '/';
      path[n + 1] = '\0';
   }
}

/* The connected, mounted record of the object's machine in vm->vmdb, or
 * false with the error recorded and nothing left open. */
bool
QuillanConnectVMDBToVM(QuillanVM *vm)
{
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_NOTCONNECTED, NULL);
      return false;
   }
   char *product, *version, *build;
   int32_t platform;
   if (!QuillanVMGetVersionInfo(vm, &product, &version, &build, &platform)) {
      return false;
   }
   bool server = strcmp(product, kServerProduct) == 0;
   if (!server) {
      char detail[512];
      snprintf(detail, sizeof detail,
               "The requested operation could not be completed because it is not supported "
               "for %s %s\n",
               product, version);
      Quillan_VMSetError(vm, vmErr_BADVERSION, detail);
   }
   free(product);
   free(version);
   free(build);
   if (!server) {
      return false;
   }
   QUILLAN_ASSERT(vm->vmdb == NULL);
   QuillanVMDB *r;
   if (!QuillanVMDBConnect(vm, &r)) {
      return false;
   }
   vm->vmdb = r;
   tWaiting = r;
   VmdbResult res = VmdbMnt_Mount(r->ctx, r->cnxPath, "/host2/", "/host2/", (int32_t)RemainingMs(r));
   char vmPath[VMDB_PATH_SIZE] = "";
   if (res >= 0) {
      res = QuillanLocateVM(r, vm->configPath, vm->canonicalPath, vmPath);
      if (res == 1) {
         Quillan_VMSetError(vm, vmErr_NOSUCHVM, "VM is not registered");
         Log("ConnectVMDBToVM: VM is not registered\n");
         QuillanVMDBDisconnect(vm);
         return false;
      }
   }
   if (res >= 0) {
      AsSubtree(vmPath, sizeof vmPath);
      res = VmdbMnt_Mount(r->ctx, r->cnxPath, vmPath, vmPath, (int32_t)RemainingMs(r));
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(r->ctx, vmPath);
   }
   if (res < 0) {
      SetVmdbError(vm, res);
      Log("QuillanConnectVMDBToVM: Failed to connect to serverd: %s\n",
          QuillanVmdbErrorText(res));
      QuillanVMDBDisconnect(vm);
      return false;
   }
   return true;
}

/* A copy of "Internal error: <text>\n". */
char *
InternalError(VmdbResult res)
{
   char text[256];
   snprintf(text, sizeof text, "Internal error: %s\n", QuillanVmdbErrorText(res));
   char *copy = strdup(text);
   QUILLAN_MEM_ALLOC(copy);
   return copy;
}

/* The command's status (empty while it has none). */
VmdbResult
ReadStatus(VmdbCtx *ctx, char *status, size_t size)
{
   status[0] = '\0';
   VmdbResult res = Vmdb_Get(ctx, "status", status, size);
   return res == VMDB_E_NOT_FOUND ? VMDB_S_OK : res;
}

/*
 * Waits for the command at the context's current path: 0 done, -2 failed
 * (the command's own error, or a database failure), -1 past the budget.
 * The message (library memory) goes to *message when asked for.
 */
int
QuillanWaitForCommand(VmdbCtx *ctx, int64_t budgetMs, int32_t *errCodeOut, char **messageOut)
{
   int64_t deadline = NowMs() + budgetMs;
   char status[33];
   int32_t errCode = -1;
   char *message = NULL;
   int result;
   VmdbResult res = ReadStatus(ctx, status, sizeof status);
   for (;;) {
      if (res < 0) {
         message = InternalError(res);
         result = -2;
         break;
      }
      if (strcmp(status, "done") == 0) {
         result = 0;
         break;
      }
      if (strcmp(status, "error") == 0) {
         if (Vmdb_GetInt(ctx, "status/error/errCode", &errCode) < 0) {
            errCode = -1;
         }
         if (Vmdb_AllocGet(ctx, NULL, "status/error/errMsg", &message) < 0 || message == NULL) {
            free(message);
            message = strdup("Failed to retrieve error.");
            QUILLAN_MEM_ALLOC(message);
         }
         Log("Command completion failed: command error %d: %s\n", errCode, message);
         result = -2;
         break;
      }
      if (NowMs() >= deadline) {
         message = strdup("Timeout waiting for command to complete\n");
         QUILLAN_MEM_ALLOC(message);
         result = -1;
         break;
      }
      /* One step of waiting for "status/" to differ from what was read. */
      res = Vmdb_WaitForValue(ctx, "status/", status, false, false);
      if (res >= 0) {
         res = ReadStatus(ctx, status, sizeof status);
      }
   }
   if (errCodeOut != NULL) {
      *errCodeOut = errCode;
   }
   if (messageOut != NULL) {
      *messageOut = message;
   } else {
      free(message);
   }
   return result;
}

/*
 * Posts a command under `array` ("cmd/##" or "user/cmd/##") with the
 * values of `sets` (relative to the command's node, "op" first), waits for
 * it and closes the connection.  `what` names the operation in the log.
 */
bool
RunCommand(QuillanVM *vm, const char *array, const char *const (*sets)[2], size_t count,
           const char *what)
{
   QuillanVMDB *r = vm->vmdb;
   VmdbCtx *ctx = r->ctx;
   char rel[VMDB_PATH_SIZE], cmd[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, array, rel);
   }
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, cmd);
   }
   if (res >= 0) {
      AsSubtree(cmd, sizeof cmd);
      res = Vmdb_SetCurrentPath(ctx, cmd);
   }
   for (size_t i = 0; res >= 0 && i < count; i++) {
      res = Vmdb_Set(ctx, sets[i][0], sets[i][1]);
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(ctx, true);
   }
   if (res < 0) {
      if (!Vmdb_IsOutsideTransaction(ctx)) {
         Vmdb_EndTransaction(ctx, false);
      }
      Log("%s failed: %s\n", what, QuillanVmdbErrorText(res));
      SetVmdbError(vm, res);
      QuillanVMDBDisconnect(vm);
      return false;
   }
   char *message = NULL;
   int waited = QuillanWaitForCommand(ctx, RemainingMs(r), NULL, &message);
   if (waited == 0) {
      Log("%s succeeded\n", what);
   } else {
      Quillan_VMSetError(vm, waited == -1 ? vmErr_TIMEOUT : vmErr_UNSPECIFIED, message);
   }
   free(message);
   QuillanVMDBDisconnect(vm);
   return waited == 0;
}

bool
SnapshotCommand(QuillanVM *vm, const char *op, const char *what)
{
   if (!QuillanConnectVMDBToVM(vm)) {
      Log("Failed to create VMDB connection to serverd\n");
      return false;
   }
   const char *const sets[][2] = {{"op", op}};
   return RunCommand(vm, "cmd/##", sets, 1, what);
}

} // namespace

const char *
QuillanVmdbErrorText(int code)
{
   for (const ErrorText &e : kErrorTexts) {
      if (e.code == code) {
         return e.text;
      }
   }
   return "Unrecognized VMDB error code";
}

int
QuillanVmdbErrorToQuillan(int code)
{
   if (code >= -52 && code <= -1) {
      return kApiCodes[-code - 1];
   }
   return vmErr_UNSPECIFIED;
}

void
QuillanVMDBDisconnect(QuillanVM *vm)
{
   if (vm->vmdb != NULL) {
      FreeLocal(vm->vmdb);
      vm->vmdb = NULL;
   }
}

bool
Quillan_VMCreateSnapshot(QuillanVM *vm)
{
   return SnapshotCommand(vm, "createSnapshot", "Create snapshot");
}

bool
Quillan_VMRevertSnapshot(QuillanVM *vm)
{
   return SnapshotCommand(vm, "revertToSnapshot", "Revert to snapshot");
}

bool
Quillan_VMDeleteSnapshot(QuillanVM *vm)
{
   return SnapshotCommand(vm, "removeSnapshot", "Delete snapshot");
}

bool
Quillan_VMHasSnapshot(QuillanVM *vm, uint8_t *hasSnapshot)
{
   if (hasSnapshot == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   if (!QuillanConnectVMDBToVM(vm)) {
      Log("Failed to create VMDB connection to serverd\n");
      return false;
   }
   uint32_t count = 0;
   VmdbResult res = Vmdb_CountArrayElements(vm->vmdb->ctx, "ruk/chkptState/val/item/#", &count);
   QuillanVMDBDisconnect(vm);
   if (res < 0) {
      Log("Has snapshot failed: %s\n", QuillanVmdbErrorText(res));
      SetVmdbError(vm, res);
      return false;
   }
   *hasSnapshot = count > 0 ? 1 : 0;
   Log("Has snapshot succeeded\n");
   return true;
}

bool
Quillan_VMGetRunAsUser(QuillanVM *vm, char **user)
{
   if (user == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   *user = NULL;
   if (!QuillanConnectVMDBToVM(vm)) {
      Log("Failed to create VMDB connection to serverd\n");
      return false;
   }
   char *name = NULL;
   VmdbResult res = Vmdb_AllocGet(vm->vmdb->ctx, NULL, "user/username/", &name);
   QuillanVMDBDisconnect(vm);
   if (res < 0) {
      Log("Error getting runas user: %s\n", QuillanVmdbErrorText(res));
      SetVmdbError(vm, res);
      free(name);
      return false;
   }
   if (name == NULL) {
      name = strdup("");
      QUILLAN_MEM_ALLOC(name);
   }
   Log("Run as user obtained: %s\n", name);
   *user = QuillanHandOverString(name, &vm->error);
   return *user != NULL;
}

bool
Quillan_VMSetRunAsUser(QuillanVM *vm, const char *user, const char *password, bool check)
{
   if (!QuillanConnectVMDBToVM(vm)) {
      Log("Failed to create VMDB connection to serverd\n");
      return false;
   }
   if (user == NULL) {
      const char *const sets[][2] = {{"op", "unset"}};
      return RunCommand(vm, "user/cmd/##", sets, 1, "Set runas user");
   }
   const char *const sets[][2] = {
      {"op", "set"},
      {"op/set/in/username", user},
      {"op/set/in/password", password != NULL ? password : ""},
      {"op/set/in/check", check ? "1" : "0"},
   };
   return RunCommand(vm, "user/cmd/##", sets, 4, "Set runas user");
}
