/*
 * vmdbCnx.cpp --
 *
 *    Connections: the object, connecting with the version exchange, the
 *    processing loop on the poll hooks, closing, disconnecting and the
 *    requests other threads make of a connection (transactions, flush,
 *    shutdown).  What each side does with the sections is in vmdbCnxSub.cpp.
 *
 *    Poll callbacks carry the connection's handle; a handle that is gone
 *    makes them return at once, and every callback holds the connection
 *    while it works, so a connection is never freed under one.
 */

#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbCnxInt.h"

/* ---------------------------------------------------------------------
 * Settings.
 */

uint32_t
VmdbCnxTimeoutMs(void)
{
   int32_t ms = Preference_GetLong(180000, "vmdb.cnx.timeout");
   return ms > 0 ? (uint32_t)ms : 180000;
}

static uint64_t
StallPeriodUs(void)
{
   int32_t us = Preference_GetLong(120000000, "vmdb.cnx.stallPeriod");
   return us > 0 ? (uint64_t)us : 120000000;
}

/* ---------------------------------------------------------------------
 * Handles.
 */

static std::mutex gHandleLock;
static std::map<int32_t, VmdbCnx *> gHandles;
static int32_t gHandleCounter;

static bool
TryHold(VmdbCnxShared *sh)
{
   int32_t n = __atomic_load_n(&sh->holds, __ATOMIC_SEQ_CST);
   while (n > 0) {
      if (__atomic_compare_exchange_n(&sh->holds, &n, n + 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
         return true;
      }
   }
   return false;
}

static int32_t
HandlesAdd(VmdbCnx *cnx)
{
   std::lock_guard<std::mutex> g(gHandleLock);
   int32_t start = gHandleCounter;
   for (;;) {
      gHandleCounter = gHandleCounter == INT32_MAX ? 1 : gHandleCounter + 1;
      if (gHandles.find(gHandleCounter) == gHandles.end()) {
         gHandles[gHandleCounter] = cnx;
         return gHandleCounter;
      }
      VERIFY(gHandleCounter != start);
   }
}

static void
HandlesRemove(int32_t handle)
{
   std::lock_guard<std::mutex> g(gHandleLock);
   gHandles.erase(handle);
}

static VmdbCnx *
HandlesLookup(int32_t handle)
{
   std::lock_guard<std::mutex> g(gHandleLock);
   auto it = gHandles.find(handle);
   if (it == gHandles.end() || !TryHold(it->second->sh)) {
      return NULL;
   }
   return it->second;
}

/* ---------------------------------------------------------------------
 * Holds and the record.
 */

VmdbCnx *
VmdbCnxFromTable(VmdbDb *db, MemValue value)
{
   VmdbCnxShared *sh = VmdbCnxOfValue(db, value);
   return sh != NULL && sh->ownerPid == getpid() ? (VmdbCnx *)(uintptr_t)sh->local : NULL;
}

MemValue
VmdbCnxTableValue(VmdbCnx *cnx)
{
   return (MemValue)VmdbOff(cnx->db, cnx->sh);
}

static void
HoldShared(VmdbDb *db, VmdbCnxShared *sh)
{
   (void)db;
   __atomic_add_fetch(&sh->holds, 1, __ATOMIC_SEQ_CST);
}

/* The last hold goes from a connection out of the table: shut it down, in
 * the process serving it. */
static void
ReleaseShared(VmdbDb *db, VmdbCnxShared *sh)
{
   if (__atomic_sub_fetch(&sh->holds, 1, __ATOMIC_SEQ_CST) == 0) {
      ASSERT(!sh->inTable);
      VmdbCnxRequest(db, sh, 2, NULL, NULL);
   }
}

static void
Hold(VmdbCnx *cnx)
{
   HoldShared(cnx->db, cnx->sh);
}

static void
Unhold(VmdbCnx *cnx)
{
   ReleaseShared(cnx->db, cnx->sh);
}

void
VmdbCnxLock(VmdbCnx *cnx)
{
   VERIFY(SyncRecMutex_Lock(&cnx->lock));
}

void
VmdbCnxUnlock(VmdbCnx *cnx)
{
   VERIFY(SyncRecMutex_Unlock(&cnx->lock));
}

void
VmdbCnxDestroy(VmdbCnx *cnx, bool keepShared)
{
   VmdbDb *db = cnx->db;
   VmdbCnxShared *sh = cnx->sh;
   if (sh != NULL) {
      ASSERT(__atomic_load_n(&sh->holds, __ATOMIC_SEQ_CST) == 0);
      VmdbDb_Lock(db);
      RbtStrNode *n = RbtStr_Find(&db->cnxs, cnx->nodePath);
      if (n != NULL && VmdbCnxOfValue(db, n->value) == sh) {
         RbtStr_Remove(&db->cnxs, n);
      }
      VmdbDb_Unlock(db);
      VmdbCnxShared_UnregisterServer(cnx);
   }
   for (uint32_t i = 0; i < cnx->count; i++) {
      free(cnx->local[i]);
      free(cnx->remote[i]);
   }
   free(cnx->local);
   free(cnx->remote);
   free(cnx->user);
   VmdbCnxFreePendingSchema(cnx);
   if (cnx->adapter != NULL) {
      VmdbPipe2_Release(cnx->adapter);
      cnx->adapter = NULL;
   }
   if (cnx->ctx != NULL) {
      Vmdb_PollUnregister(cnx->ctx);
      Vmdb_FreeCtx(cnx->ctx);
   }
   if (cnx->poll != NULL) {
      VmdbPoll_Release(cnx->poll);
   }
   int pending = 0;
   while (cnx->asyncHead != NULL) {
      VmdbCnxAsync *a = cnx->asyncHead;
      cnx->asyncHead = a->next;
      VmdbCnxFreeAsync(a);
      pending++;
   }
   if (pending > 0) {
      Warning("Destroyed VmdbCnx object with %d pending, async transactions.\n", pending);
   }
   /* A forwarded shutdown's requester frees the shared record after reading its result. */
   if (sh != NULL && !keepShared) {
      VmdbCnxShared_Free(db, sh);
   }
   SyncRecMutex_Destroy(&cnx->lock);
   free(cnx);
}

static VmdbCnx *
Alloc(VmdbDb *db, VmdbCnxType type, VmdbCtx *ctx, const char *nodePath, VmdbPipe2 *adapter,
      VmdbPoll *poll)
{
   VmdbCnx *cnx = (VmdbCnx *)calloc(1, sizeof *cnx);
   if (cnx == NULL) {
      return NULL;
   }
   cnx->db = db;
   cnx->type = type;
   cnx->ctx = ctx;
   cnx->peerMajor = -1;
   cnx->peerMinor = -1;
   if (!SyncRecMutex_Init(&cnx->lock, NULL)) {
      free(cnx);
      return NULL;
   }
   cnx->adapter = VmdbPipe2_AddRef(adapter);
   VmdbPoll_AddRef(poll);
   cnx->poll = poll;
   char *user = NULL;
   if (Vmdb_AllocGetCtxUser(ctx, NULL, &user) >= 0 && user != NULL) {
      cnx->user = user;
   }
   Str_Strcpy(cnx->nodePath, nodePath, sizeof cnx->nodePath);
   Str_Snprintf(cnx->typePath, sizeof cnx->typePath, "%stype/%s/", nodePath,
                type == VMDB_CNX_PUB ? "pub" : "sub");
   /* The index after the last "#", its "/" turned into "_": #3/ gives 3_. */
   const char *hash = strrchr(nodePath, '#');
   VERIFY(hash != NULL);
   Str_Strcpy(cnx->prefix, hash + 1, sizeof cnx->prefix);
   size_t len = strlen(cnx->prefix);
   if (len > 0 && cnx->prefix[len - 1] == '/') {
      cnx->prefix[len - 1] = '_';
   }
   cnx->sh = VmdbCnxShared_Alloc(db, cnx);
   if (cnx->sh == NULL) {
      cnx->ctx = NULL;   // the caller's still
      VmdbCnxDestroy(cnx, false);
      return NULL;
   }
   return cnx;
}

/* ---------------------------------------------------------------------
 * Output and input.
 */

bool
VmdbCnxWriteArmed(VmdbCnx *cnx)
{
   return cnx->adapter != NULL &&
          (VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE2_WRITE_ARMED) != 0;
}

static bool
ReadArmed(VmdbCnx *cnx)
{
   return (VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE2_READ_ARMED) != 0;
}

static void OnWritable(void *data);
static void OnReadable(void *data);

VmdbResult
VmdbCnxSendAsync(VmdbCnx *cnx)
{
   if (cnx->adapter == NULL) {
      return VMDB_E_PIPE;
   }
   VmdbResult res = VmdbPipe2_SendAsync(cnx->adapter, OnWritable,
                                        (void *)(intptr_t)cnx->handle);
   if (res == VMDB_S_OK) {
      cnx->stallTicks = 0;   // the output went: the peer is keeping up
   }
   return res < 0 ? res : VMDB_S_OK;
}

VmdbResult
VmdbCnxRecvSection(VmdbCnx *cnx, uint32_t accepted, uint32_t *kind)
{
   if (cnx->adapter == NULL) {
      return VMDB_E_PIPE;
   }
   return VmdbMsg_RecvSection(cnx->adapter, accepted, &vmdbCnxHandlers, cnx, kind);
}

/*
 * Blocking: waits for messages and reads sections of the accepted kinds
 * until one of kind `untilKind` has been read.  The result is that
 * section's (for STATUS, the code it carried).
 */
VmdbResult
VmdbCnxWaitAndRecv(VmdbCnx *cnx, uint32_t accepted, uint32_t untilKind)
{
   for (;;) {
      if (cnx->adapter == NULL) {
         return VMDB_E_PIPE;
      }
      while (!(VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE_READABLE)) {
         VmdbResult res = VmdbPipe2_WaitMessage(cnx->adapter, VmdbCnxTimeoutMs());
         if (res < 0) {
            return res;
         }
      }
      uint32_t kind = 0;
      cnx->gotStatus = false;
      VmdbResult res = VmdbCnxRecvSection(cnx, accepted, &kind);
      if (kind == untilKind) {
         if (kind == VMDB_SECTION_STATUS && cnx->gotStatus) {
            return cnx->status;
         }
         return res;
      }
      if (res < 0) {
         return res;
      }
   }
}

void
VmdbCnxRunCallbacks(VmdbCnx *cnx)
{
   if (cnx->callbacksRunning || cnx->ctx == NULL) {
      return;
   }
   cnx->callbacksRunning = true;
   Vmdb_FireCallbacks(cnx->ctx);
   cnx->callbacksRunning = false;
}

VmdbResult
VmdbCnxProcess(VmdbCnx *cnx)
{
   static const uint32_t kPub = VMDB_SECTION_VERSION | VMDB_SECTION_SUBSCRIBE |
                                VMDB_SECTION_TUPLES | VMDB_SECTION_END;
   static const uint32_t kSub = VMDB_SECTION_SCHEMA | VMDB_SECTION_TUPLES |
                                VMDB_SECTION_STATUS | VMDB_SECTION_END;
   VmdbResult res = VMDB_S_OK;
   for (;;) {
      if (cnx->adapter == NULL) {
         return VMDB_E_PIPE;
      }
      while ((VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE_READABLE) &&
             !VmdbCnxWriteArmed(cnx)) {
         uint32_t kind;
         res = VmdbCnxRecvSection(cnx, cnx->type == VMDB_CNX_PUB ? kPub : kSub, &kind);
         if (res < 0) {
            goto fail;
         }
         if (cnx->adapter == NULL) {
            return VMDB_E_PIPE;
         }
      }
      if (!VmdbCnxWriteArmed(cnx)) {
         VmdbCnxRunCallbacks(cnx);
         if (cnx->adapter == NULL) {
            return VMDB_E_PIPE;
         }
      }
      if (cnx->type == VMDB_CNX_SUB && !VmdbCnxWriteArmed(cnx) && cnx->asyncHead != NULL &&
          !cnx->inFlight) {
         res = VmdbCnxWriteOldestAsync(cnx);
         if (res < 0) {
            goto fail;
         }
      }
      if (!VmdbCnxWriteArmed(cnx) &&
          (VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE2_UNSENT)) {
         res = VmdbCnxSendAsync(cnx);
         if (res < 0) {
            goto fail;
         }
      }
      if (ReadArmed(cnx)) {
         return VMDB_S_OK;
      }
      res = VmdbPipe2_RecvAsync(cnx->adapter, OnReadable, (void *)(intptr_t)cnx->handle);
      if (res < 0) {
         goto fail;
      }
      if (res == 1 || VmdbCnxWriteArmed(cnx)) {
         return VMDB_S_OK;
      }
   }
fail:
   VmdbCnxClose(cnx, res);
   return res;
}

/* ---------------------------------------------------------------------
 * Poll callbacks.
 */

static void OnTimer(void *data);

static void
OnReadable(void *data)
{
   VmdbCnx *cnx = HandlesLookup((int32_t)(intptr_t)data);
   if (cnx == NULL) {
      return;
   }
   VmdbCnxLock(cnx);
   if (cnx->adapter != NULL) {
      VmdbResult res = VmdbPipe2_Check(cnx->adapter, VMDB_PIPE2_CHECK_READ);
      if (res < 0) {
         VmdbCnxClose(cnx, res);
      } else {
         VmdbCnxProcess(cnx);
      }
   }
   VmdbCnxUnlock(cnx);
   Unhold(cnx);
}

static void
OnWritable(void *data)
{
   VmdbCnx *cnx = HandlesLookup((int32_t)(intptr_t)data);
   if (cnx == NULL) {
      return;
   }
   VmdbCnxLock(cnx);
   if (cnx->adapter != NULL) {
      VmdbResult res = VmdbPipe2_Check(cnx->adapter, VMDB_PIPE2_CHECK_WRITE);
      if (res < 0) {
         VmdbCnxClose(cnx, res);
      } else {
         /*
          * The watch only fires once the peer has made room, and Check has
          * just written into it: output moved even when a large message is
          * not through yet.  A slow subscriber that keeps reading is not a
          * stalled one, so only stall periods in a row with nothing taken
          * count towards closing.
          */
         cnx->stallTicks = 0;
         VmdbCnxProcess(cnx);
      }
   }
   VmdbCnxUnlock(cnx);
   Unhold(cnx);
}

static void
DbChanged(void *data)
{
   VmdbCnx *cnx = HandlesLookup((int32_t)(intptr_t)data);
   if (cnx == NULL) {
      return;
   }
   VmdbCnxLock(cnx);
   if (!VmdbCnxWriteArmed(cnx)) {
      VmdbCnxRunCallbacks(cnx);
      if (cnx->adapter != NULL && !VmdbCnxWriteArmed(cnx) &&
          (VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE2_UNSENT)) {
         VmdbResult res = VmdbCnxSendAsync(cnx);
         if (res < 0) {
            VmdbCnxClose(cnx, res);
         }
      }
   }
   VmdbCnxUnlock(cnx);
   Unhold(cnx);
}

static void
OnTimer(void *data)
{
   VmdbCnx *cnx = HandlesLookup((int32_t)(intptr_t)data);
   if (cnx == NULL) {
      return;
   }
   VmdbCnxLock(cnx);
   if (VmdbCnxWriteArmed(cnx)) {
      if (cnx->stallTicks >= 2) {
         VmdbCnxClose(cnx, VMDB_E_TIMEOUT);
      } else {
         cnx->stallTicks++;
      }
   }
   VmdbCnxUnlock(cnx);
   Unhold(cnx);
}

/* ---------------------------------------------------------------------
 * The connection's own change callback.
 */

static VmdbResult
RelPath(const VmdbCnx *cnx, const char *rel, char *out)
{
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", cnx->typePath, rel) < 0
             ? VMDB_E_INVALID_PATH
             : VMDB_S_OK;
}

static void
SetUser(VmdbCnx *cnx)
{
   if (cnx->user == NULL || Vmdb_PathExists(cnx->ctx, cnx->nodePath) != VMDB_S_OK) {
      return;
   }
   char path[VMDB_PATH_SIZE];
   char cur[VMDB_PATH_SIZE] = "";
   if (Str_Snprintf(path, sizeof path, "%suser", cnx->nodePath) < 0) {
      return;
   }
   /* The connection's own node is the database's business: a connection
    * serving a user whom the policy keeps out of "/db/" still records it. */
   Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, 1);
   if (!(Vmdb_Get(cnx->ctx, path, cur, sizeof cur) >= 0 && strcmp(cur, cnx->user) == 0)) {
      Vmdb_Set(cnx->ctx, path, cnx->user);
   }
   Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, 0);
}

static void
MountRequest(VmdbCnx *cnx)
{
   char newPath[VMDB_PATH_SIZE];
   char req[VMDB_PATH_SIZE] = "";
   VmdbCtx *ctx = cnx->ctx;
   if (RelPath(cnx, "mountState/new", newPath) < 0 ||
       Vmdb_Get(ctx, newPath, req, sizeof req) < 0 || req[0] == '\0') {
      return;
   }
   Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 0);
   VmdbResult code = VmdbCnxApplyMountState(cnx);
   Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 1);

   char status[VMDB_PATH_SIZE];
   char error[VMDB_PATH_SIZE];
   RelPath(cnx, "mountState/new/status", status);
   RelPath(cnx, "mountState/new/status/error", error);
   Vmdb_BeginTransaction(ctx);
   if (code < 0) {
      Vmdb_Set(ctx, status, "error");
      Vmdb_SetInt(ctx, error, code);
   } else {
      Vmdb_Set(ctx, status, "done");
   }
   Vmdb_Unset(ctx, newPath);
   Vmdb_EndTransaction(ctx, true);
   VmdbCnxUpdateMountStateVal(cnx);
   if (cnx->adapter != NULL && (VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE_ERROR)) {
      VmdbCnxClose(cnx, code);
   }
}

void
VmdbCnxCallback(uintptr_t data, uintptr_t regData, VmdbTuple *changes)
{
   VmdbCnx *cnx = (VmdbCnx *)data;
   if (regData != 0) {
      /* A published path changed: forward it. */
      if (cnx->adapter == NULL) {
         return;
      }
      VmdbResult res = VmdbCnxSendTuples(cnx, (const char *)regData, changes);
      if (res < 0) {
         VmdbCnxClose(cnx, res);
         return;
      }
      SetUser(cnx);
      return;
   }
   Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, 1);
   if (Vmdb_PathExists(cnx->ctx, cnx->nodePath) != VMDB_S_OK) {
      Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, 0);
      Vmdb_Disconnect(cnx->db, cnx->nodePath);
      return;
   }
   MountRequest(cnx);
   Vmdb_SetCtxParam(cnx->ctx, VMDB_P_TRUSTED, 0);
}

/* ---------------------------------------------------------------------
 * Closing, disconnecting, shutting down.
 */

void
VmdbCnxClose(VmdbCnx *cnx, VmdbResult code)
{
   if (cnx->adapter == NULL) {
      return;
   }
   if (cnx->timer) {
      VmdbPoll_RemoveTimer(cnx->poll, OnTimer, (void *)(intptr_t)cnx->handle);
      cnx->timer = false;
   }
   VmdbPipe2_Release(cnx->adapter);
   cnx->adapter = NULL;
   if (code < 0) {
      VmdbCnxRunCallbacks(cnx);
   }
   VmdbCtx *ctx = cnx->ctx;
   Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 1);
   if (Vmdb_PathExists(ctx, cnx->nodePath) == VMDB_S_OK) {
      Vmdb_BeginTransaction(ctx);
      if (code < 0) {
         char path[VMDB_PATH_SIZE];
         Str_Snprintf(path, sizeof path, "%slastError", cnx->nodePath);
         Vmdb_SetInt(ctx, path, code);
      }
      if (cnx->type == VMDB_CNX_PUB) {
         Vmdb_Unset(ctx, cnx->nodePath);
      }
      Vmdb_EndTransaction(ctx, true);
   }
   Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 0);
}

/* Takes the connection and its mounts out of the database's tables. */
static bool
TableRemove(VmdbDb *db, const char *nodePath, VmdbCnxShared **out)
{
   VmdbDb_Lock(db);
   RbtStrNode *n = RbtStr_Find(&db->cnxs, nodePath);
   if (n == NULL) {
      VmdbDb_Unlock(db);
      return false;
   }
   VmdbCnxShared *sh = VmdbCnxOfValue(db, n->value);
   RbtStr_Remove(&db->cnxs, n);
   for (RbtPathNode *m = RbtPath_First(&db->mounts); m != NULL;) {
      RbtPathNode *next = RbtPath_Next(&db->mounts, m);
      if (VmdbCnxOfValue(db, m->value) == sh) {
         RbtPath_Remove(&db->mounts, m);
      }
      m = next;
   }
   sh->inTable = 0;
   VmdbDb_Unlock(db);
   *out = sh;
   return true;
}

VmdbResult
Vmdb_Disconnect(VmdbDb *db, const char *nodePath)
{
   if (nodePath != NULL) {
      VmdbCnxShared *sh;
      if (TableRemove(db, nodePath, &sh)) {
         ReleaseShared(db, sh);
      }
      return VMDB_S_OK;
   }
   VmdbCtx *ctx;
   if (Vmdb_AllocCtx(db, &ctx) < 0) {
      return VMDB_S_OK;
   }
   Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 1);
   /* The elements listed now; each is disconnected (or its leftover node dropped). */
   std::vector<std::string> nodes;
   char child[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, "/db/connection/", child); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, child, child)) {
      if (Vmdb_GetAbsPath(ctx, child, abs) >= 0 && VmdbPath_HasNoPattern(abs)) {
         nodes.push_back(abs);
      }
   }
   VmdbDb_Lock(db);
   for (RbtStrNode *n = RbtStr_First(&db->cnxs); n != NULL; n = RbtStr_Next(&db->cnxs, n)) {
      nodes.push_back(RbtStr_Key(&db->cnxs, n));
   }
   VmdbDb_Unlock(db);
   for (const auto &node : nodes) {
      VmdbCnxShared *sh;
      if (TableRemove(db, node.c_str(), &sh)) {
         ReleaseShared(db, sh);
      }
      if (Vmdb_PathExists(ctx, node.c_str()) == VMDB_S_OK) {
         Vmdb_Unset(ctx, node.c_str());
      }
   }
   Vmdb_FreeCtx(ctx);
   return VMDB_S_OK;
}

static VmdbResult
DoShutdown(VmdbCnx *cnx)
{
   HandlesRemove(cnx->handle);
   VmdbCtx *clone = NULL;
   if (Vmdb_CloneCtx(cnx->ctx, VMDB_CLONE_CALLBACKS, &clone) >= 0) {
      Vmdb_SetCtxParam(clone, VMDB_P_TRUSTED, 1);
   }
   VmdbCnxClose(cnx, 0);
   char **paths = cnx->local;
   uint32_t count = cnx->count;
   char **copy = (char **)calloc(count > 0 ? count : 1, sizeof *copy);
   if (copy != NULL) {
      for (uint32_t i = 0; i < count; i++) {
         copy[i] = strdup(paths[i]);
      }
      VmdbCnxRemovePaths(cnx, copy, count, true);
      for (uint32_t i = 0; i < count; i++) {
         free(copy[i]);
      }
      free(copy);
   }
   Vmdb_UnregisterCallback(cnx->ctx, cnx->nodePath, 0);
   if (clone != NULL) {
      if (Vmdb_PathExists(clone, cnx->nodePath) == VMDB_S_OK) {
         Vmdb_Unset(clone, cnx->nodePath);
      }
      Vmdb_FreeCtx(clone);
   }
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Requests.
 */

static VmdbResult
DoFlush(VmdbCnx *cnx)
{
   if (cnx->type != VMDB_CNX_PUB || cnx->adapter == NULL) {
      return VMDB_S_OK;
   }
   VmdbResult res = VmdbPipe2_Flush(cnx->adapter, VmdbCnxTimeoutMs());
   if (res >= 0) {
      if (!(VmdbPipe2_GetState(cnx->adapter) & VMDB_PIPE_WRITABLE)) {
         res = VMDB_E_FAIL;
      } else {
         res = VmdbCnxProcess(cnx);
         if (res >= 0 && cnx->adapter != NULL) {
            res = VmdbPipe2_Flush(cnx->adapter, VmdbCnxTimeoutMs());
            if (res >= 0) {
               res = VmdbCnxProcess(cnx);
            }
         }
      }
   }
   if (res < 0) {
      VmdbCnxClose(cnx, res);
   }
   return res < 0 ? res : VMDB_S_OK;
}

VmdbResult
VmdbCnxDoRequest(VmdbCnx *cnx, int op, const char *root, VmdbTuple *list)
{
   switch (op) {
   case 1:
      return VmdbCnxCommitSync(cnx, root, list);
   case 2:
      return DoShutdown(cnx);
   case 3:
      return DoFlush(cnx);
   case 4:
      return VmdbCnxCommitAsync(cnx, root, list);
   default:
      NOT_REACHED();
   }
}

static VmdbResult
Submit(VmdbDb *db, VmdbCnxShared *sh, VmdbTuple *list, bool async)
{
   if (list == NULL) {
      return VMDB_S_OK;
   }
   char root[VMDB_PATH_SIZE] = "";
   VmdbDb_Lock(db);
   RbtPathNode *n = RbtPath_Find(&db->mounts, list->path);
   if (n != NULL) {
      Str_Strcpy(root, RbtStr_Key(&db->mounts, n), sizeof root);
   }
   VmdbDb_Unlock(db);
   if (root[0] == '\0') {
      return VMDB_E_SUB;
   }
   return VmdbCnxRequest(db, sh, async ? 4 : 1, root, list);
}

/* ---------------------------------------------------------------------
 * Hooks for the core.
 */

static bool
HookIsPublisher(VmdbDb *db, VmdbCnxShared *sh)
{
   (void)db;
   return sh->type == VMDB_CNX_PUB;
}

static void
HookPeerVersion(VmdbDb *db, VmdbCnxShared *sh, uint32_t *major, uint32_t *minor)
{
   (void)db;
   *major = sh->peerMajor < 0 ? 0 : (uint32_t)sh->peerMajor;
   *minor = sh->peerMinor < 0 ? 0 : (uint32_t)sh->peerMinor;
}

static VmdbCnxShared *
HookFindMount(VmdbDb *db, const char *path, char *cnxPath)
{
   VmdbCnxShared *sh = NULL;
   VmdbDb_Lock(db);
   RbtPathNode *n = RbtPath_Find(&db->mounts, path);
   if (n != NULL && VmdbPath_IsPrefix(RbtStr_Key(&db->mounts, n), path)) {
      sh = VmdbCnxOfValue(db, n->value);
      if (cnxPath != NULL) {
         Str_Strcpy(cnxPath, sh->nodePath, VMDB_PATH_SIZE);
      }
   }
   VmdbDb_Unlock(db);
   return sh;
}

/* The user a connection acts for: commands it creates are served as that user. */
static const char *
HookGetUser(VmdbDb *db, VmdbCnxShared *sh)
{
   return VmdbStr(db, sh->user);
}

/*
 * A new user for a connection (a peer that proved who it is): the
 * connection's context takes it too, so the installed policy judges what the
 * peer reads and writes as that user and never as the one before.  Only the
 * serving process has the context.
 */
static VmdbResult
HookSetUser(VmdbDb *db, VmdbCnxShared *sh, const char *user)
{
   VmdbCnx *cnx = VmdbCnxFromTable(db, (MemValue)VmdbOff(db, sh));
   if (cnx == NULL) {
      return VMDB_E_WRONG_PROCESS;
   }
   char *copy = NULL;
   if (user != NULL && (copy = strdup(user)) == NULL) {
      return VMDB_E_MEMORY;
   }
   if (cnx->ctx != NULL && !VmdbCtxSetUser(cnx->ctx, user)) {
      free(copy);
      return VMDB_E_MEMORY;
   }
   free(cnx->user);
   cnx->user = copy;
   VmdbCnxShared_Update(cnx);
   return VMDB_S_OK;
}

/*
 * Installed with the core's defaults: a process that only attaches to a
 * shared database, and never connects itself, still commits on the mounts
 * another process serves.
 */
const VmdbHooks *
VmdbCnxHooksTable(void)
{
   static const VmdbHooks table = [] {
      VmdbHooks h;
      memset(&h, 0, sizeof h);
      h.cnxIsPublisher = HookIsPublisher;
      h.cnxPeerVersion = HookPeerVersion;
      h.cnxHold = HoldShared;
      h.cnxRelease = ReleaseShared;
      h.cnxSubmit = Submit;
      h.findMountForPath = HookFindMount;
      h.cnxGetUser = HookGetUser;
      h.cnxSetUser = HookSetUser;
      h.cnxSchemaDeclared = VmdbCnxSchemaDeclared;
      return h;
   }();
   return &table;
}

/* ---------------------------------------------------------------------
 * Public operations.
 */

VmdbResult
Vmdb_FindMountForPath(VmdbDb *db, const char *path, char *nodePath)
{
   nodePath[0] = '\0';
   return HookFindMount(db, path, nodePath) != NULL ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult
Vmdb_GetPeerVersion(VmdbDb *db, const char *path, uint32_t *major, uint32_t *minor)
{
   *major = 0;
   *minor = 0;
   VmdbCnxShared *sh = NULL;
   VmdbDb_Lock(db);
   RbtPathNode *n = RbtPath_Find(&db->mounts, path);
   if (n != NULL && VmdbPath_IsPrefix(RbtStr_Key(&db->mounts, n), path)) {
      sh = VmdbCnxOfValue(db, n->value);
      HookPeerVersion(db, sh, major, minor);
   }
   VmdbDb_Unlock(db);
   return sh != NULL ? VMDB_S_OK : VMDB_S_FALSE;
}

static VmdbResult
VersionExchange(VmdbCnx *cnx)
{
   VmdbResult res = VMDB_E_PIPE_BAD_VERSION;
   for (size_t i = 0; i < VMDB_MSG_NUM_VERSIONS; i++) {
      if (cnx->adapter == NULL) {
         return VMDB_E_PIPE;
      }
      const VmdbMsgVersion *v = &VMDB_MSG_VERSIONS[i];
      res = VmdbMsg_WriteVersion(cnx->adapter, v->major, v->minor);
      if (res >= 0) {
         res = VmdbPipe2_Send(cnx->adapter, VmdbCnxTimeoutMs());
      }
      if (res >= 0) {
         res = VmdbCnxWaitAndRecv(cnx, VMDB_SECTION_VERSION | VMDB_SECTION_STATUS,
                                  VMDB_SECTION_STATUS);
      }
      if (res >= 0) {
         return VMDB_S_OK;
      }
   }
   return res;
}

VmdbResult
Vmdb_Connect(VmdbDb *db, VmdbCnxType type, VmdbPipe *pipe, VmdbPoll *poll,
             const char *subject, char *nodePath)
{
   nodePath[0] = '\0';
   VmdbPipe2 *adapter = VmdbPipe2_AllocOnPipe(pipe, poll);
   if (adapter == NULL) {
      return VMDB_E_MEMORY;
   }
   VmdbPipe2_AddRef(adapter);
   VmdbCtx *ctx = NULL;
   VmdbCnx *cnx = NULL;
   bool inTx = false;
   char elem[VMDB_PATH_SIZE];
   char path[VMDB_PATH_SIZE] = "";
   VmdbResult res = Vmdb_AllocCtxEx(db, subject, &ctx);
   if (res < 0) {
      VmdbPipe2_Release(adapter);
      return res;
   }
   Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 1);
   res = Vmdb_BeginTransaction(ctx);
   inTx = res >= 0;
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, "/db/connection/#", elem);
   }
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, elem, path);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, path);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "type", type == VMDB_CNX_PUB ? "pub" : "sub");
   }
   if (res >= 0) {
      cnx = Alloc(db, type, ctx, path, adapter, poll);
      if (cnx == NULL) {
         res = VMDB_E_MEMORY;
      }
   }
   if (res >= 0) {
      Hold(cnx);
      VmdbDb_Lock(db);
      if (RbtStr_Insert(&db->cnxs, path, VmdbCnxTableValue(cnx)) == NULL) {
         res = VMDB_E_MEMORY;
      } else {
         cnx->sh->inTable = 1;
      }
      VmdbDb_Unlock(db);
      if (res < 0) {
         __atomic_store_n(&cnx->sh->holds, 0, __ATOMIC_SEQ_CST);
         cnx->ctx = NULL;   // still ours to free below
         VmdbCnxDestroy(cnx, false);
         cnx = NULL;
      }
   }
   if (res >= 0) {
      VmdbCnxLock(cnx);
      cnx->handle = HandlesAdd(cnx);
      Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (uintptr_t)VmdbCnxCallback);
      Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)cnx);
      res = Vmdb_EndTransaction(ctx, true);
      inTx = false;
      Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 0);
   }
   if (res >= 0) {
      res = VmdbCnxShared_RegisterServer(cnx);
   }
   if (res >= 0) {
      res = Vmdb_PollRegisterEx(ctx, poll, DbChanged, (void *)(intptr_t)cnx->handle);
   }
   if (res >= 0) {
      res = Vmdb_RegisterCallback(ctx, path, VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, 0);
   }
   if (res >= 0) {
      char rel[VMDB_PATH_SIZE];
      RelPath(cnx, "mountState/new", rel);
      res = Vmdb_RegisterCallback(ctx, rel, 0, 0);
   }
   if (res >= 0 && type == VMDB_CNX_PUB && VmdbPoll_HasTimers(poll)) {
      res = VmdbPoll_AddTimer(poll, OnTimer, (void *)(intptr_t)cnx->handle, StallPeriodUs());
      cnx->timer = res >= 0;
   }
   if (res >= 0 && type == VMDB_CNX_SUB) {
      res = VersionExchange(cnx);
      VmdbCnxShared_Update(cnx);
   }
   if (res >= 0) {
      res = VmdbCnxProcess(cnx);
   }
   VmdbPipe2_Release(adapter);
   if (res >= 0) {
      VmdbCnxUnlock(cnx);
      Str_Strcpy(nodePath, path, VMDB_PATH_SIZE);
      return VMDB_S_OK;
   }

   if (inTx) {
      Vmdb_EndTransaction(ctx, false);
   } else if (cnx != NULL && path[0] != '\0') {
      Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 1);
      Vmdb_Unset(ctx, path);
      Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 0);
   }
   if (cnx != NULL) {
      VmdbCnxUnlock(cnx);
      Vmdb_Disconnect(db, path);
   } else {
      Vmdb_FreeCtx(ctx);
   }
   return res;
}

VmdbResult
Vmdb_ConnectSimple(VmdbDb *db, VmdbCnxType type, VmdbPipe *pipe, VmdbPoll *poll,
                   char *nodePath)
{
   return Vmdb_Connect(db, type, pipe, poll, NULL, nodePath);
}

static VmdbResult
FlushOne(VmdbDb *db, const char *nodePath)
{
   VmdbDb_Lock(db);
   RbtStrNode *n = RbtStr_Find(&db->cnxs, nodePath);
   VmdbCnxShared *sh = n != NULL ? VmdbCnxOfValue(db, n->value) : NULL;
   if (sh != NULL && (sh->type != VMDB_CNX_PUB || !TryHold(sh))) {
      sh = NULL;
   }
   VmdbDb_Unlock(db);
   if (sh == NULL) {
      return VMDB_S_FALSE;
   }
   VmdbResult res = VmdbCnxRequest(db, sh, 3, NULL, NULL);
   ReleaseShared(db, sh);
   return res < 0 ? res : VMDB_S_OK;
}

VmdbResult
Vmdb_Flush(VmdbDb *db, const char *nodePath)
{
   if (nodePath != NULL) {
      return FlushOne(db, nodePath);
   }
   VmdbDb_Lock(db);
   std::vector<std::string> paths;
   for (RbtStrNode *n = RbtStr_First(&db->cnxs); n != NULL; n = RbtStr_Next(&db->cnxs, n)) {
      paths.push_back(RbtStr_Key(&db->cnxs, n));
   }
   VmdbDb_Unlock(db);
   for (const auto &p : paths) {
      FlushOne(db, p.c_str());
   }
   return VMDB_S_OK;
}
