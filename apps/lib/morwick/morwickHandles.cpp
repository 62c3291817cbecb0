/*
 * morwickHandles.cpp --
 *
 *    The handle table, reference counting with its history, the per-handle
 *    locks and destruction (morwickHandles.h).
 */
#include "morwick/morwickHandles.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickCallback.h"
#include "morwick/morwickFile.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmdb.h"

static const char kOpAddRef[] = "AddRef";
static const char kOpRelease[] = "Release";
static const char kOpRemoved[] = "Removed";
static const char kPublicRelease[] = "Public Omnel_ReleaseHandle";

static pthread_mutex_t tableLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static MorwickHandleState **tableBlocks;
static int32_t tableBlockCount;
static int32_t tableIdLimit;
static MorwickHandleState *tableFreeList;
static int32_t tableLiveCount;

static void *currentHost;

void
MorwickHandles_SetCurrentHost(void *host)
{
   __atomic_store_n(&currentHost, host, __ATOMIC_RELEASE);
}

void *
MorwickHandles_GetCurrentHost(void)
{
   return __atomic_load_n(&currentHost, __ATOMIC_ACQUIRE);
}


static uint32_t
MorwickHandleFlags(const MorwickHandleState *h)
{
   return __atomic_load_n(&h->flags, __ATOMIC_ACQUIRE);
}

static void
MorwickHandleSetFlags(MorwickHandleState *h, uint32_t bits)
{
   __atomic_fetch_or(&h->flags, bits, __ATOMIC_ACQ_REL);
}

static void
MorwickHandleClearFlags(MorwickHandleState *h, uint32_t bits)
{
   __atomic_fetch_and(&h->flags, ~bits, __ATOMIC_ACQ_REL);
}

static int32_t
MorwickHandleRefs(const MorwickHandleState *h)
{
   return __atomic_load_n(&h->refCount, __ATOMIC_ACQUIRE);
}

static bool
MorwickInitRecursiveMutex(pthread_mutex_t *mutex)
{
   pthread_mutexattr_t attr;
   bool ok = pthread_mutexattr_init(&attr) == 0 &&
             pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(mutex, &attr) == 0;
   pthread_mutexattr_destroy(&attr);
   return ok;
}

/* ---- The table ---- */

/* Adds one block and pushes its records so that the highest id comes first. */
static void
MorwickHandleTable_Grow(void)
{
   int32_t block = tableBlockCount;
   tableBlocks = (MorwickHandleState **)Util_SafeRealloc(tableBlocks,
                                                          sizeof *tableBlocks * (block + 1));
   MorwickHandleState *records =
      (MorwickHandleState *)Util_SafeCalloc(MORWICK_HANDLES_PER_BLOCK, sizeof *records);
   tableBlocks[block] = records;
   tableBlockCount++;
   for (int32_t i = 0; i < MORWICK_HANDLES_PER_BLOCK; i++) {
      MorwickHandleState *h = &records[i];
      h->id = block * MORWICK_HANDLES_PER_BLOCK + i;
      if (h->id == MORWICK_INVALID_HANDLE) {
         continue;
      }
      h->nextFree = tableFreeList;
      tableFreeList = h;
   }
   tableIdLimit += MORWICK_HANDLES_PER_BLOCK;
}

/* The record at an id, or null outside the table (a caller's mistake). */
static MorwickHandleState *
MorwickHandleTableAt(MorwickHandle id)
{
   if (id < 1 || id >= tableIdLimit) {
      return nullptr;
   }
   MorwickHandleState *h =
      &tableBlocks[id / MORWICK_HANDLES_PER_BLOCK][id % MORWICK_HANDLES_PER_BLOCK];
   VERIFY(h->id == id);
   return h;
}

void
MorwickHandleTable_Check(void)
{
   pthread_mutex_lock(&tableLock);
   for (int32_t b = 0; b < tableBlockCount; b++) {
      for (int32_t i = 0; i < MORWICK_HANDLES_PER_BLOCK; i++) {
         VERIFY(tableBlocks[b][i].id == b * MORWICK_HANDLES_PER_BLOCK + i);
      }
   }
   pthread_mutex_unlock(&tableLock);
}

int32_t
MorwickHandleTable_LiveCount(void)
{
   pthread_mutex_lock(&tableLock);
   int32_t count = tableLiveCount;
   pthread_mutex_unlock(&tableLock);
   return count;
}

/*
 * Starts over with an empty table.  Records of an earlier run are only
 * memory by now (their handles leaked past the teardown), so their blocks
 * go and their ids become unknown.
 */
static void
MorwickHandleTableReset(void)
{
   pthread_mutex_lock(&tableLock);
   /* Leaked past the last teardown: their resources go with them, working
    * copies first, since they reach their source. */
   for (int pass = 0; pass < 2; pass++) {
      for (int32_t b = 0; b < tableBlockCount; b++) {
         for (int32_t i = 0; i < MORWICK_HANDLES_PER_BLOCK; i++) {
            MorwickHandleState *h = &tableBlocks[b][i];
            if (h->type != 0 && (pass == 1 || h->temporary)) {
               MorwickDestroyHandle(h, true);
            }
         }
      }
   }
   for (int32_t b = 0; b < tableBlockCount; b++) {
      free(tableBlocks[b]);
   }
   free(tableBlocks);
   tableBlocks = nullptr;
   tableBlockCount = 0;
   tableIdLimit = 0;
   tableFreeList = nullptr;
   tableLiveCount = 0;
   pthread_mutex_unlock(&tableLock);
}

OmnelError
Morwick_InitHandleTypes(void)
{
   MorwickHandleTableReset();
   return MorwickHandleTypes_Init();
}

/* ---- Allocation and lookup ---- */

MorwickHandleState *
Morwick_AllocHandle(int32_t type, struct MorwickFile *file, MorwickHandleState *parent,
                    MorwickHandle *outId)
{
   VERIFY(type >= 1 && type < MORWICK_HANDLE_TYPE_COUNT);
   VERIFY(HandleTypeTable[type].flags & MORWICK_TF_ALLOCATABLE);

   pthread_mutex_lock(&tableLock);
   if (tableFreeList == nullptr) {
      MorwickHandleTable_Grow();
   }
   MorwickHandleState *h = tableFreeList;
   MorwickHandle id = h->id;
   MorwickHandleState *nextFree = h->nextFree;
   memset(h, 0, sizeof *h);
   h->id = id;
   h->nextFree = nextFree;
   if (!MorwickInitRecursiveMutex(&h->historyMutex)) {
      pthread_mutex_unlock(&tableLock);
      return nullptr;
   }
   if (parent == nullptr) {
      MorwickHandleLock *lock = (MorwickHandleLock *)Util_SafeCalloc(1, sizeof *lock);
      if (!MorwickInitRecursiveMutex(&lock->mutex)) {
         free(lock);
         pthread_mutex_destroy(&h->historyMutex);
         pthread_mutex_unlock(&tableLock);
         return nullptr;
      }
      h->lock = lock;
      h->flags = MORWICK_HF_OWNS_LOCK;
   } else {
      h->lock = parent->lock;
   }
   __atomic_add_fetch(&h->lock->users, 1, __ATOMIC_ACQ_REL);
   tableFreeList = nextFree;
   h->nextFree = nullptr;
   h->refCount = 1;
   h->file = file;
   h->ops = HandleTypeTable[type].ops;
   h->properties = HandleTypeTable[type].properties;
   h->localMask = 0x30;
   MorwickPropertyList_Init(&h->localList);
   h->type = type;
   tableLiveCount++;
   pthread_mutex_unlock(&tableLock);

   if (file != nullptr) {
      MorwickFile_AddRef(file);
   }
   if (parent != nullptr) {
      MORWICK_LOCK(h);
      h->parent = parent;
      MORWICK_UNLOCK(h);
   }
   if (outId != nullptr) {
      *outId = id;
   }
   return h;
}

static bool
MorwickHandleMatches(const MorwickHandleState *h, int32_t filter)
{
   if (h->type == 0 || MorwickHandleRefs(h) == 0) {
      return false;
   }
   if (filter == MORWICK_FIND_ANY) {
      return true;
   }
   if (MorwickHandleFlags(h) & MORWICK_HF_DELETED) {
      return false;
   }
   return filter == MORWICK_FIND_LIVE || h->type == filter;
}

MorwickHandleState *
Morwick_GetHandleState(MorwickHandle id, int32_t filter, void **typeData)
{
   pthread_mutex_lock(&tableLock);
   MorwickHandleState *h = MorwickHandleTableAt(id);
   if (h != nullptr && !MorwickHandleMatches(h, filter)) {
      h = nullptr;
   }
   if (h != nullptr && typeData != nullptr) {
      if (h->typeData == nullptr) {
         h = nullptr;
      } else {
         *typeData = h->typeData;
      }
   }
   pthread_mutex_unlock(&tableLock);
   return h;
}

MorwickHandleState *
Morwick_GetSourceHandleState(MorwickHandle id, int32_t filter, void **typeData)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, filter, nullptr);
   if (h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(h);
   MorwickHandleState *chosen = h->temporary && h->source != nullptr ? h->source : h;
   MORWICK_UNLOCK(h);
   if (typeData != nullptr) {
      if (chosen->typeData == nullptr) {
         return nullptr;
      }
      *typeData = chosen->typeData;
   }
   return chosen;
}

int32_t
Morwick_GetHandleType(MorwickHandle id)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr);
   if (h == nullptr) {
      return 0;
   }
   MORWICK_LOCK(h);
   int32_t type = h->type;
   MORWICK_UNLOCK(h);
   return type;
}

bool
Morwick_IsValidHandle(MorwickHandle id)
{
   return Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr) != nullptr;
}

int32_t
Morwick_GetHandleRefCount(MorwickHandle id)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr);
   return h ? MorwickHandleRefs(h) : 0;
}

void
Morwick_SetHandleMark(MorwickHandle id, bool mark)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      return;
   }
   if (mark) {
      MorwickHandleSetFlags(h, MORWICK_HF_MARK);
   } else {
      MorwickHandleClearFlags(h, MORWICK_HF_MARK);
   }
}

bool
Morwick_GetHandleMark(MorwickHandle id)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   return h != nullptr && (MorwickHandleFlags(h) & MORWICK_HF_MARK) != 0;
}

OmnelError
Morwick_GetHandleOpFlags(MorwickHandle id, uint32_t *flags)
{
   if (flags == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   MORWICK_LOCK(h);
   *flags = h->opFlags;
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

OmnelError
Morwick_GetHandleDatabase(MorwickHandle id, VmdbCtx **ctx, char **valuePath, char **requestPath)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   MORWICK_LOCK(h);
   if (ctx != nullptr) {
      *ctx = h->dbCtx;
      MorwickHandleSetFlags(h, MORWICK_HF_DB_HANDED_OUT);
   }
   if (valuePath != nullptr) {
      *valuePath = h->valuePath != nullptr ? UTIL_STRDUP(h->valuePath) : nullptr;
   }
   if (requestPath != nullptr) {
      *requestPath = h->requestPath != nullptr ? UTIL_STRDUP(h->requestPath) : nullptr;
   }
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

OmnelError
Morwick_GetMetadataHandle(MorwickHandle id, MorwickHandle *metadata)
{
   if (metadata == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   if (h->ops == nullptr || h->ops->getMetadataHandle == nullptr) {
      return OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   }
   MORWICK_LOCK(h);
   OmnelError err = h->ops->getMetadataHandle(h, metadata);
   MORWICK_UNLOCK(h);
   return err;
}

/* ---- History ---- */

static bool
MorwickSameSource(const MorwickHandleOpRecord *a, const MorwickHandleOpRecord *b)
{
   return a->line == b->line &&
          strcmp(a->file ? a->file : "", b->file ? b->file : "") == 0;
}

static void
MorwickRecordHandleOp(MorwickHandleState *h, const char *op, const char *file, int32_t line,
                      int32_t refCount)
{
   pthread_mutex_lock(&h->historyMutex);
   int32_t index = h->opCount++;
   if (index < MORWICK_HANDLE_HISTORY) {
      MorwickHandleOpRecord *e = h->history;
      e[index] = {op, file, line, 1, refCount};
      /* A Release right after an AddRef from the same two lines as an
       * earlier pair only counts once more on that pair. */
      if (index >= 1 && strcasecmp(op, kOpRelease) == 0 &&
          strcasecmp(e[index - 1].op, kOpAddRef) == 0) {
         for (int32_t k = 1; k <= index - 2; k++) {
            if (MorwickSameSource(&e[k - 1], &e[index - 1]) &&
                MorwickSameSource(&e[k], &e[index])) {
               e[k - 1].repeat++;
               e[k].repeat++;
               e[index - 1].op = kOpRemoved;
               e[index].op = kOpRemoved;
               h->opCount = index - 1;
               break;
            }
         }
      }
   }
   pthread_mutex_unlock(&h->historyMutex);
}

/* ---- References ---- */

void
Morwick_AddRefHandle(MorwickHandle id, const char *file, int32_t line)
{
   if (id == MORWICK_INVALID_HANDLE) {
      return;
   }
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr);
   if (h == nullptr) {
      Log("MORWICK: AddRef of handle %d, which is not live (%s:%d)\n", id, file ? file : "",
          line);
      return;
   }
   /* Not under the handle's lock: a caller holds a reference already, so
    * the handle cannot go meanwhile, and callers add references to jobs
    * and machines while holding the locks of others. */
   MorwickRecordHandleOp(h, kOpAddRef, file, line, MorwickHandleRefs(h));
   __atomic_fetch_add(&h->refCount, 1, __ATOMIC_ACQ_REL);
}

void
Morwick_ReleaseHandle(MorwickHandle id, const char *file, int32_t line)
{
   if (MorwickHandles_GetCurrentHost() == nullptr || id == MORWICK_INVALID_HANDLE) {
      return;
   }
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr);
   if (h == nullptr) {
      Log("MORWICK: Release of handle %d, which is not live (%s:%d)\n", id, file ? file : "",
          line);
      return;
   }
   if (MorwickHandleFlags(h) & MORWICK_HF_NOT_COUNTED) {
      return;
   }
   /* Under the lock, so that the unlock below is the one that destroys
    * when no other holder of the lock remains. */
   MORWICK_LOCK(h);
   int32_t count = __atomic_sub_fetch(&h->refCount, 1, __ATOMIC_ACQ_REL);
   MorwickRecordHandleOp(h, kOpRelease, file, line, count);
   MORWICK_UNLOCK(h);
}

void
Omnel_ReleaseHandle(MorwickHandle id)
{
   Morwick_ReleaseHandle(id, kPublicRelease, 0);
}

/* ---- Locks ---- */

void
Morwick_LockHandle(MorwickHandleState *h, const char *file, int32_t line)
{
   VERIFY(h != nullptr);
   pthread_mutex_lock(&h->lock->mutex);
   if (h->lockDepth > MORWICK_HANDLE_MAX_LOCK_DEPTH) {
      Panic("MORWICK: handle %d locked more than %d deep (%s:%d)\n", h->id,
            MORWICK_HANDLE_MAX_LOCK_DEPTH + 1, file ? file : "", line);
   }
   h->lockDepth++;
   h->lock->owner = pthread_self();
}

void
Morwick_UnlockHandle(MorwickHandleState *h, const char *file, int32_t line)
{
   VERIFY(h != nullptr && h->id != MORWICK_INVALID_HANDLE);
   if (!pthread_equal(h->lock->owner, pthread_self()) || h->lockDepth < 1) {
      Panic("MORWICK: handle %d unlocked by a thread that does not hold it (%s:%d)\n", h->id,
            file ? file : "", line);
   }
   h->lockDepth--;
   bool destroy = h->lockDepth == 0 && MorwickHandleRefs(h) == 0;
   pthread_mutex_unlock(&h->lock->mutex);
   if (destroy) {
      MorwickDestroyHandle(h, false);
   }
}

/* ---- Destruction ---- */

static void
MorwickHandleFreeTypeData(MorwickHandleState *h)
{
   if (h->typeData != nullptr && h->ops != nullptr && h->ops->freeTypeData != nullptr) {
      h->ops->freeTypeData(h->typeData);
   }
   h->typeData = nullptr;
}

/* A destroy deferred to the queue runner. */
static void
MorwickDestroyHandleOp(MorwickAsyncOp *op)
{
   MorwickDestroyHandle((MorwickHandleState *)op->words[0], true);
   Morwick_AsyncOpFinish(OMNEL_OK, op);
}

static void
MorwickDestroyHandleOpDone(OmnelError, MorwickAsyncOp *, MorwickHandle)
{
}

void
MorwickDestroyHandle(MorwickHandleState *h, bool forced)
{
   uint32_t before = __atomic_fetch_or(&h->flags, MORWICK_HF_DESTROYING, __ATOMIC_ACQ_REL);
   if (!forced && (before & MORWICK_HF_DESTROYING)) {
      return;
   }
   if (before & MORWICK_HF_DESTROY_ON_QUEUE) {
      MorwickHandleClearFlags(h, MORWICK_HF_DESTROY_ON_QUEUE);
      MorwickAsyncOpQueue *queue = MorwickAsyncOps_GetCurrent();
      if (queue != nullptr) {
         MorwickAsyncOp *op = Morwick_AllocAsyncOp(MORWICK_OP_DEFERRED, MorwickDestroyHandleOp,
                                                   MorwickDestroyHandleOpDone, queue,
                                                   MORWICK_INVALID_HANDLE, MORWICK_INVALID_HANDLE);
         op->words[0] = (intptr_t)h;
         Morwick_StartAsyncOp(op);
         return;
      }
   }
   MorwickPropertyList_RemoveAll(&h->localList);
   if (h->repairJob != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(h->repairJob);
   }
   MorwickHandleFreeTypeData(h);
   if (h->file != nullptr) {
      MorwickFile_Release(h->file);
      h->file = nullptr;
   }
   if (h->eventJob != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(h->eventJob);
   }
   if (h->commitJob != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(h->commitJob);
   }
   if ((h->flags & MORWICK_HF_OWNS_LOCK) && h->dbCtx != nullptr) {
      Vmdb_FreeCtx(h->dbCtx);
   }
   if (__atomic_sub_fetch(&h->lock->users, 1, __ATOMIC_ACQ_REL) == 0) {
      pthread_mutex_destroy(&h->lock->mutex);
      free(h->lock);
   }
   h->lock = nullptr;
   h->dbCtx = nullptr;
   free(h->valuePath);
   free(h->requestPath);
   h->valuePath = h->requestPath = nullptr;
   MorwickCallback_FreeAll(h);
   if (h->source != nullptr) {
      MorwickHandleState *source = h->source;
      MORWICK_LOCK(source);
      if (source->workingCopy == h) {
         source->workingCopy = nullptr;
      }
      MORWICK_UNLOCK(source);
   }
   if (h->workingCopy != nullptr) {
      MorwickHandleSetFlags(h->workingCopy, MORWICK_HF_DELETED);
   }
   pthread_mutex_destroy(&h->historyMutex);

   pthread_mutex_lock(&tableLock);
   h->type = 0;
   h->nextFree = tableFreeList;
   tableFreeList = h;
   if (tableLiveCount > 0) {
      tableLiveCount--;
   }
   pthread_mutex_unlock(&tableLock);
}

void
Morwick_MarkHandleDeleted(MorwickHandle id)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr);
   if (h == nullptr) {
      return;
   }
   MorwickHandleState *copy = nullptr;
   MorwickHandleState *source = nullptr;
   MORWICK_LOCK(h);
   MorwickHandleFreeTypeData(h);
   MorwickHandleSetFlags(h, MORWICK_HF_DELETED);
   h->proxyData = nullptr;
   h->parent = nullptr;
   if (h->workingCopy != nullptr) {
      copy = h->workingCopy;
      copy->source = nullptr;
      h->workingCopy = nullptr;
   } else if (h->temporary && h->source != nullptr) {
      source = h->source;
      source->workingCopy = nullptr;
      h->source = nullptr;
   }
   MORWICK_UNLOCK(h);
   if (copy != nullptr) {
      MORWICK_RELEASE(copy->id);
      MORWICK_RELEASE(id);
   } else if (source != nullptr) {
      MORWICK_RELEASE(source->id);
      MORWICK_RELEASE(id);
   }
}

void
MorwickHandleTable_ForEach(void (*visit)(MorwickHandleState *h, void *data), void *data)
{
   pthread_mutex_lock(&tableLock);
   for (int32_t b = 0; b < tableBlockCount; b++) {
      for (int32_t i = 0; i < MORWICK_HANDLES_PER_BLOCK; i++) {
         visit(&tableBlocks[b][i], data);
      }
   }
   pthread_mutex_unlock(&tableLock);
}

void
MorwickHandles_WaitIdle(void)
{
   MorwickAsyncOps_WaitIdle(MorwickAsyncOps_GetCurrent());
}
