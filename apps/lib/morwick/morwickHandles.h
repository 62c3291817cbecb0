/*
 * morwickHandles.h --
 *
 *    Handles: every object of the library is reached through a signed
 *    32-bit id naming a reference-counted MorwickHandleState of one of the
 *    types of the handle-type table.
 *
 *    - The table is an array of blocks of 64 records; id = block * 64 +
 *      position.  Id 0 is never issued.  A new block hands out its highest
 *      id first (63 down to 1, then 127 down to 64, ...), and a destroyed
 *      handle's id is the next one handed out.  Blocks are never freed
 *      while the library runs.
 *    - A record is free (type 0), live (type set, count >= 1), deleted
 *      (flag 0x10: releasable but invisible to ordinary lookups), being
 *      destroyed (0x20), and free again.
 *    - An id that names no live handle is a caller's mistake, never a
 *      reason to stop: lookups answer null (callers answer 1000), AddRef
 *      and Release log and do nothing.
 *    - Each handle has a recursive lock, shared by a parent and its
 *      children.  A handle whose last reference goes while it is locked is
 *      destroyed by the unlock that brings its depth back to 0.
 *    - AddRef and Release record the caller's file and line (100 entries,
 *      adjacent AddRef/Release pairs from the same two lines folded) for
 *      the leak report written at shutdown.
 *
 *    Lock order: a handle's lock before the table lock.
 */
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "morwick/omnelErrors.h"
#include "morwickMsg.h"

typedef int32_t MorwickHandle;

#define MORWICK_INVALID_HANDLE 0
#define MORWICK_HANDLES_PER_BLOCK 64
#define MORWICK_HANDLE_TYPE_COUNT 200
#define MORWICK_HANDLE_HISTORY 100
#define MORWICK_HANDLE_MAX_LOCK_DEPTH 9

enum MorwickHandleType {
   MORWICK_HANDLE_DELETED = 1,
   MORWICK_HANDLE_HOST = 2,
   MORWICK_HANDLE_VM = 3,
   MORWICK_HANDLE_VMTEAM = 4,
   MORWICK_HANDLE_LAN_SEGMENT = 5,
   MORWICK_HANDLE_JOB = 6,
   MORWICK_HANDLE_SNAPSHOT = 7,
   MORWICK_HANDLE_BATCH = 8,
   MORWICK_HANDLE_PROPERTY_LIST = 9,
   MORWICK_HANDLE_SCRIPT = 10,
   MORWICK_HANDLE_CLIENT_METADATA = 11,
   MORWICK_HANDLE_SCREEN_IMAGE = 12,
   MORWICK_HANDLE_BACKING = 30,
   MORWICK_HANDLE_DEVICE = 70,
   MORWICK_HANDLE_HOST_OBJECT = 80,
};

/* Handle flags. */
enum {
   MORWICK_HF_NOT_COUNTED = 0x2,
   MORWICK_HF_BUSY = 0x4,
   MORWICK_HF_DELETED = 0x10,
   MORWICK_HF_DESTROYING = 0x20,
   MORWICK_HF_MARK = 0x40,
   MORWICK_HF_DESTROY_ON_QUEUE = 0x80,
   MORWICK_HF_EVENTS_OFF = 0x100,
   MORWICK_HF_DB_HANDED_OUT = 0x200,
   MORWICK_HF_OWNS_LOCK = 0x400,
};

/* Type flags. */
enum {
   MORWICK_TF_DEFINED = 0x1,
   MORWICK_TF_ALLOCATABLE = 0x2,
   MORWICK_TF_EDITABLE = 0x4,
   MORWICK_TF_FULL_PATHS = 0x8,
};

/* Lookup filters of Morwick_GetHandleState. */
enum {
   MORWICK_FIND_LIVE = 0,
   MORWICK_FIND_ANY = 1,
};

typedef struct MorwickHandleState MorwickHandleState;
typedef struct MorwickPropertyRow MorwickPropertyRow;
struct MorwickFile;
struct VmdbCtx;

typedef struct MorwickHandleLock {
   pthread_mutex_t mutex; /* recursive */
   pthread_t owner;       /* the thread that last locked it */
   /* The handles that take it: its owner and the children sharing it.  The
    * last of them to be destroyed frees it, so that a child outliving its
    * parent (a machine past its host's disconnect) still has its lock. */
   int32_t users;
} MorwickHandleLock;

typedef struct MorwickHandleOpRecord {
   const char *op; /* "AddRef", "Release" or "Removed" */
   const char *file;
   int32_t line;
   int32_t repeat;
   int32_t refCount;
} MorwickHandleOpRecord;

/* The twenty per-type slots; a null slot means the type lacks it. */
typedef struct MorwickTypeOps {
   OmnelError (*getString)(MorwickHandleState *h, int32_t id, char **value);
   OmnelError (*setString)(MorwickHandleState *h, int32_t id, const char *value);
   OmnelError (*getInt)(MorwickHandleState *h, int32_t id, int32_t *value);
   OmnelError (*setInt)(MorwickHandleState *h, int32_t id, int32_t value);
   OmnelError (*getBool)(MorwickHandleState *h, int32_t id, bool *value);
   OmnelError (*setBool)(MorwickHandleState *h, int32_t id, bool value);
   OmnelError (*getHandle)(MorwickHandleState *h, int32_t id, MorwickHandle *value);
   OmnelError (*setHandle)(MorwickHandleState *h, int32_t id, MorwickHandle value);
   OmnelError (*getInt64)(MorwickHandleState *h, int32_t id, int64_t *value);
   OmnelError (*setInt64)(MorwickHandleState *h, int32_t id, int64_t value);
   OmnelError (*getBlob)(MorwickHandleState *h, int32_t id, int32_t *size, uint8_t **data);
   OmnelError (*setBlob)(MorwickHandleState *h, int32_t id, int32_t size, const uint8_t *data);
   OmnelError (*applyWorkingCopy)(MorwickHandleState *source, MorwickHandle *result,
                                  bool *pending);
   OmnelError (*initWorkingCopy)(MorwickHandleState *source, MorwickHandleState *copy,
                                 int32_t options);
   OmnelError (*commitDone)(MorwickHandleState *h);
   OmnelError (*beforeSaveAs)(MorwickHandleState *h);
   void (*freeTypeData)(void *typeData);
   OmnelError (*prepareCommit)(MorwickHandleState *h, int32_t step, bool *pending);
   OmnelError (*afterSourceWritten)(MorwickHandleState *h);
   OmnelError (*getMetadataHandle)(MorwickHandleState *h, MorwickHandle *metadata);
} MorwickTypeOps;

typedef struct MorwickHandleTypeEntry {
   const char *name;
   int32_t typeId;
   uint32_t flags;
   const MorwickTypeOps *ops;
   const MorwickPropertyRow *properties;
} MorwickHandleTypeEntry;

struct MorwickHandleState {
   MorwickHandle id;
   int32_t type; /* 0 while free; written under the table lock */
   int32_t refCount; /* atomic */
   void *typeData;
   uint32_t flags;
   uint32_t opFlags;
   MorwickHandleLock *lock;
   int32_t lockDepth;
   pthread_mutex_t historyMutex;
   MorwickHandleOpRecord history[MORWICK_HANDLE_HISTORY];
   int32_t opCount;
   struct MorwickFile *file;
   void *fileGroup;
   char *valuePath;
   struct VmdbCtx *dbCtx;
   char *requestPath;
   const MorwickTypeOps *ops;
   const MorwickPropertyRow *properties;
   int64_t clientValue;
   MorwickHandleState *parent;
   bool temporary;
   int32_t editState;
   bool commitFlag;
   MorwickHandle eventJob;
   MorwickHandle commitJob;
   MorwickHandleState *source;
   MorwickHandleState *workingCopy;
   void *callbacks; /* the event callbacks (morwickCallback.h) */
   uint32_t needsRepair;
   MorwickHandle repairJob;
   int32_t checkCount;
   uint32_t localMask;
   MorwickPropertyList localList;
   const void *hostOps;
   void *proxyData;
   MorwickHandleState *nextFree;
};

extern MorwickHandleTypeEntry HandleTypeTable[MORWICK_HANDLE_TYPE_COUNT];

/* Resets the handle table to empty and fills the type table. */
OmnelError Morwick_InitHandleTypes(void);
OmnelError MorwickHandleTypes_Init(void);
/* Lets an area fill its type's slots and property table. */
void MorwickHandleTypes_Set(int32_t type, const MorwickTypeOps *ops,
                            const MorwickPropertyRow *properties);

MorwickHandleState *Morwick_AllocHandle(int32_t type, struct MorwickFile *file,
                                        MorwickHandleState *parent, MorwickHandle *id);
MorwickHandleState *Morwick_GetHandleState(MorwickHandle id, int32_t filter, void **typeData);
MorwickHandleState *Morwick_GetSourceHandleState(MorwickHandle id, int32_t filter,
                                                 void **typeData);
int32_t Morwick_GetHandleType(MorwickHandle id);
bool Morwick_IsValidHandle(MorwickHandle id);
int32_t Morwick_GetHandleRefCount(MorwickHandle id);
void Morwick_SetHandleMark(MorwickHandle id, bool mark);
bool Morwick_GetHandleMark(MorwickHandle id);
OmnelError Morwick_GetHandleOpFlags(MorwickHandle id, uint32_t *flags);
/* Under the handle's lock: its database context (the handle is then
 * flagged 0x200), and copies of its value and request paths that the
 * caller frees; each out may be null.  1000 for a dead id. */
OmnelError Morwick_GetHandleDatabase(MorwickHandle id, struct VmdbCtx **ctx, char **valuePath,
                                     char **requestPath);
OmnelError Morwick_GetMetadataHandle(MorwickHandle id, MorwickHandle *metadata);
OmnelError Morwick_CreateHandle(int32_t type, MorwickHandle *id);
int32_t MorwickHandleTable_LiveCount(void);
void MorwickHandleTable_Check(void);
/* Visits every record, free ones included, in id order under the table lock. */
void MorwickHandleTable_ForEach(void (*visit)(MorwickHandleState *h, void *data), void *data);

void Morwick_AddRefHandle(MorwickHandle id, const char *file, int32_t line);
void Morwick_ReleaseHandle(MorwickHandle id, const char *file, int32_t line);
void Omnel_ReleaseHandle(MorwickHandle id);

void Morwick_LockHandle(MorwickHandleState *h, const char *file, int32_t line);
void Morwick_UnlockHandle(MorwickHandleState *h, const char *file, int32_t line);

void Morwick_MarkHandleDeleted(MorwickHandle id);

/*
 * Releases do nothing while no host is connected: the connect code sets
 * the current host (any non-null record) and clears it at disconnect.
 */
void MorwickHandles_SetCurrentHost(void *host);
void *MorwickHandles_GetCurrentHost(void);

/*
 * Handles flagged 0x80 are destroyed by the runner of the current
 * operation queue; without one they are destroyed at once.
 */
void MorwickHandles_WaitIdle(void);
void MorwickDestroyHandle(MorwickHandleState *h, bool forced);

void Morwick_WriteLeakReport(const char *path);

/* ---- A handle's settings file (morwickHandleFile.cpp) ---- */

/* How Morwick_FindHandleByPath compares the key. */
enum {
   /* The same file as the handle's; a handle whose file is gone is marked
    * deleted and not found. */
   MORWICK_FIND_BY_FILE = 0,
   /* The handle's value path, byte for byte. */
   MORWICK_FIND_BY_VALUE_PATH = 1,
   /* VM handles only: property 103 resolved against the handle's file's
    * folder; a handle whose property cannot be read ends the search. */
   MORWICK_FIND_BY_PROPERTY_103 = 2,
};

/* The first live, non-temporary handle of the type that has a file and
 * matches the key, with a reference added to *out. */
bool Morwick_FindHandleByPath(const char *key, int32_t mode, int32_t type, MorwickHandle *out);
/* 1000 for a dead id, 0 for a handle without a file, else the file's own
 * answer (the unlock: 1 when the lock could not be given back). */
OmnelError Morwick_LockHandleFile(MorwickHandle id, bool write);
OmnelError Morwick_UnlockHandleFile(MorwickHandle id, bool write);
/* False for a dead id or a handle without a file. */
bool Morwick_IsHandleFileLocked(MorwickHandle id, bool write);

#define MORWICK_ADDREF(id) Morwick_AddRefHandle((id), __FILE__, __LINE__)
#define MORWICK_RELEASE(id) Morwick_ReleaseHandle((id), __FILE__, __LINE__)
#define MORWICK_LOCK(h) Morwick_LockHandle((h), __FILE__, __LINE__)
#define MORWICK_UNLOCK(h) Morwick_UnlockHandle((h), __FILE__, __LINE__)
