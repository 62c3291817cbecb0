/*
 * vmuserSecPolicyInt.h --
 *
 *    The per-user policy's records.  Everything below VmuSPState lives in
 *    the state's allocator and links by offsets only; checks name their
 *    extra test by number, so no process pointer sits in a shared pool.
 */
#pragma once

#include "secTables.h"
#include "sync.h"
#include "vmuserSecPolicy.h"

// Declares the records of the per-user policy and the helpers its sources share. A path leads
// through VmuSPState.objects to a VmuSPObject, whose rightsTable leads to a VmuSPRights row; the
// row is tested against the host rights in a VmuSPSession or the VmuSPVmRights it holds for the
// machine. VmuSPState can be shared by several handles and is guarded by its lock, while a VmuSP
// carries one handle's context, allocator and callbacks.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

enum {
   VMUSP_TABLE_MACHINE = 0,
   VMUSP_TABLE_REGISTERED = 1,
   VMUSP_TABLE_LIST = 2,
   VMUSP_TABLE_STATS = 3,
   VMUSP_TABLE_HOST = 4,
   VMUSP_NUM_TABLES = 5,
};

enum { VMUSP_OBJ_HOST = 0, VMUSP_OBJ_MACHINE = 1 };
enum { VMUSP_CHECK_NONE = 0, VMUSP_CHECK_CFG = 1, VMUSP_CHECK_VMCMD = 2 };

// The three masks are ANDed with a rights word; 0 grants the operation to nobody.
typedef struct VmuSPRights {
   uint32_t read;
   uint32_t write;
   uint32_t unset;
   uint8_t check[3];   // per operation: VMUSP_CHECK_*
} VmuSPRights;

typedef struct VmuSPObject {
   // A position in VmuSPState.machines, or -1 for the host object.
   int32_t machine;
   int32_t kind;
   MemOffset rightsTable;
} VmuSPObject;

typedef struct VmuSPMachine {
   MemOffset cfg;
   MemOffset privateUser;
   MemOffset vmPath;
   MemOffset regIndex;
   MemOffset listIndex;
} VmuSPMachine;

typedef struct VmuSPVmRights {
   int32_t machine;
   // Filled when the session or the machine is added, or loaded from the published tree; checks
   // read this stored value.
   uint32_t rights;
   uint8_t getsAdmin;
} VmuSPVmRights;

typedef struct VmuSPSession {
   int32_t id;
   MemOffset user;
   uint32_t hostRights;
   uint8_t local;
   LookupTable vmRights;
} VmuSPSession;

// A private user named before its machine was added. VmuSP_AddVM finds it by cfg and takes over
// the user string.
typedef struct VmuSPPending {
   MemOffset user;
   MemOffset cfg;
} VmuSPPending;

typedef struct VmuSPState {
   int32_t refCount;
   SyncRecMutex lock;
   // 0 until an id is set, and session access is refused until then.
   MemOffset hostId;
   MemOffset mgmtUser;
   uint8_t mgmtEnabled;
   // Non-zero where the tree is written, 0 where it is only mirrored.
   uint8_t publisher;
   PathInfoTable objects;
   PathInfoTable rights[VMUSP_NUM_TABLES];
   LookupTable machines;
   LookupTable sessions;
   LookupTable pending;
   MemOffset hostRightsFile;
} VmuSPState;

typedef struct VmuSP {
   VmdbSecPolicy base;
   VmdbCtx *ctx;
   VmdbDb *db;
   VmdbPoll *poll;
   // Allocated in alloc rather than inside the handle, so that VmuSP_Attach can point a further
   // handle at it.
   VmuSPState *state;
   MemAllocator alloc;
   /* Process-local: notifications and the wait step. */
   VmuSPSessionFn createdFn;
   void *createdData;
   VmuSPSessionFn destroyedFn;
   void *destroyedData;
   VmdbWaitFn waitFn;
} VmuSP;

VmuSPHostOps VmuSPHostOpsGet(void);
char *VmuSPStr(VmuSP *h, MemOffset off);
MemOffset VmuSPStrDup(VmuSP *h, const char *s);
void VmuSPFree(VmuSP *h, MemOffset off);
void *VmuSPAlloc(VmuSP *h, size_t size);
bool VmuSPParseId(const char *text, int32_t *id);
VmuSPSession *VmuSPFindSession(VmuSP *h, int32_t id);
VmuSPMachine *VmuSPFindMachine(VmuSP *h, const char *cfgPath, int32_t *index);
VmuSPVmRights *VmuSPFindVmRights(VmuSP *h, VmuSPSession *sess, int32_t machine);
uint32_t VmuSPUserClass(VmuSP *h, const char *user);
uint32_t VmuSPHostRights(VmuSP *h, const char *user);
uint32_t VmuSPMachineRights(VmuSP *h, const char *user, uint32_t hostRights,
                            const char *cfgPath, const char *privateUser);
void VmuSPBuildRightsTables(VmuSP *h);
void VmuSPDestroyRightsTable(VmuSP *h, PathInfoTable *t);
