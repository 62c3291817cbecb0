/*
 * vmuserSecPolicy.h --
 *
 *    The per-user security policy of a host database.  A context's user is
 *    the decimal number of a session (digits only; anything else is
 *    refused); a context without a user is the process's own and passes.
 *    Each session carries host rights (1 ordinary user, 2 may create
 *    machines, 4 administrator) and rights on every registered machine
 *    (1 read, 2 execute, 4 write: what the user may do with the machine's
 *    configuration file); tables of path prefixes give, per object (the
 *    host, or one machine's subtree and list entries), the masks an
 *    operation needs.  "/access/" is for administrators only.
 *
 *    One instance, the publisher, owns the host database: it creates
 *    sessions, registers machines and writes everything below
 *    "/access/vmuser/"; subscribers mirror that subtree into their own
 *    tables.  Clients ask the publisher for a session with a command under
 *    "/access/vmuser/cmd/##/"; its password is unset as soon as the
 *    publisher has read it and never logged, and a command that fails ends
 *    with status "error".
 *
 *    State: one record that may sit in a memory pool shared by several
 *    processes (all references are offsets); each process works through
 *    its own handle, which is the policy (VmdbSecPolicy) itself.
 *
 *    Host access goes through VmuSPHostOps: the user's entry in the
 *    password database, file access acting as the user, and password
 *    checks.  The built-in operations fail closed: a file probe that cannot
 *    act as the user grants nothing, and a password that cannot be checked
 *    against the system's shadow entry is refused.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "vmdb.h"

#define VMUSP_HOST_USER 1
#define VMUSP_HOST_CREATE 2
#define VMUSP_HOST_ADMIN 4

#define VMUSP_VM_READ 1
#define VMUSP_VM_EXECUTE 2
#define VMUSP_VM_WRITE 4

typedef struct VmuSPHostOps {
   /* The user's id: true, else false with an errno value in *error (0 when
    * there is no such user). */
   bool (*LookupUser)(void *data, const char *user, uid_t *uid, int *error);
   /* Acting as the user: whether path opens for reading, its status can be
    * read, and it opens for writing.  False when acting as the user failed. */
   bool (*ProbeFile)(void *data, const char *user, const char *path, bool *canRead,
                     bool *canStat, bool *canWrite);
   /* True only when the password authenticates the user on this host. */
   bool (*Authenticate)(void *data, const char *user, const char *password);
   void *data;
} VmuSPHostOps;

/* Process-wide; copied.  NULL restores the built-in operations. */
void VmuSP_SetHostOps(const VmuSPHostOps *ops);
/* The host operations' Authenticate: whether `password` is the user's. */
bool VmuSP_Authenticate(const char *user, const char *password);
/* The built-in file probe for given ids: in a child that takes `uid` and
 * `gid` (and the groups of the user `groupsOf`, or none), whether `path`
 * opens for reading, its status reads, and it opens for writing.  False
 * when the child could not become them. */
bool VmuSP_ProbeFileAs(uid_t uid, gid_t gid, const char *groupsOf, const char *path,
                       bool *canRead, bool *canStat, bool *canWrite);

typedef void (*VmuSPSessionFn)(int32_t sessionId, void *data);

/* Handles.  `mutexName` names the state's mutex for a shared pool (NULL:
 * anonymous).  The handle's context holds no reference on the database. */
/* Whether `policy` is a per-user policy (a handle of this module). */
bool VmuSP_IsUserPolicy(const VmdbSecPolicy *policy);
VmdbSecPolicy *VmuSP_Create(VmdbDb *db, MemAllocator *alloc, const char *mutexName);
VmdbSecPolicy *VmuSP_Attach(VmdbDb *db, MemAllocator *alloc, MemOffset stateOffset);
void VmuSP_Detach(VmdbSecPolicy *handle);
MemOffset VmuSP_GetStateOffset(VmdbSecPolicy *handle);

VmdbResult VmuSP_CheckAccess(VmdbSecPolicy *handle, const char *session, const char *path,
                             VmdbAction action, const char *value);
VmdbResult VmuSP_CheckCmd(VmdbSecPolicy *handle, const char *session, uint64_t *userCache,
                          VmdbTuple *list);
/* Whether the session may change the machine of `cfgPath` (canonical):
 * its configuration, its access or its files.  -37 when it may not; a
 * NULL session is the process's own and may. */
VmdbResult VmuSP_CheckChangeVM(VmdbSecPolicy *handle, const char *session, const char *cfgPath);

/* Copies the caller frees, or NULL. */
char *VmuSP_GetUserName(VmdbSecPolicy *handle, int32_t sessionId);
char *VmuSP_GetPrivateUser(VmdbSecPolicy *handle, const char *cfgPath);
char *VmuSP_GetMgmtUser(VmdbSecPolicy *handle);
bool VmuSP_IsAdminUser(VmdbSecPolicy *handle, const char *user);

void VmuSP_SetHostRightsFile(VmdbSecPolicy *handle, const char *path);
void VmuSP_SetHostId(VmdbSecPolicy *handle, const char *hostId);
void VmuSP_SetMgmtUser(VmdbSecPolicy *handle, const char *name);
void VmuSP_EnableMgmtUser(VmdbSecPolicy *handle, bool enable);
void VmuSP_SetInstanceLocation(VmdbSecPolicy *handle, bool publisher);

/* Machines and sessions.  Paths of machines: cfgPath the configuration
 * file, vmPath its subtree (ending in its "#" element), regIndex and
 * listIndex its elements in the host's lists (regIndex may be NULL). */
VmdbResult VmuSP_AddVM(VmdbSecPolicy *handle, const char *cfgPath, const char *vmPath,
                       const char *regIndex, const char *listIndex);
void VmuSP_RemoveVM(VmdbSecPolicy *handle, const char *cfgPath);
/* The new session's id, or -1 when it could not be published. */
int32_t VmuSP_CreateSession(VmdbSecPolicy *handle, const char *user, bool local);
void VmuSP_DestroySession(VmdbSecPolicy *handle, int32_t sessionId);
int VmuSP_SetPrivateUser(VmdbSecPolicy *handle, const char *cfgPath, const char *user);
void VmuSP_SetSessionCreatedCb(VmdbSecPolicy *handle, VmuSPSessionFn fn, void *data);
void VmuSP_SetSessionDestroyedCb(VmdbSecPolicy *handle, VmuSPSessionFn fn, void *data);
/* Session ids that may read the machine (administrators last); NULL for
 * an unregistered machine.  free() the array. */
int32_t *VmuSP_ListVMReaders(VmdbSecPolicy *handle, const char *cfgPath, int32_t *count);
/* Configuration paths the session may read, by machine index; free each
 * and the array. */
char **VmuSP_ListUserVMs(VmdbSecPolicy *handle, int32_t sessionId, int32_t *count);

/* Subscribers. */
void VmuSP_LoadAccessRules(VmdbSecPolicy *handle);
int32_t VmuSP_CreateRemoteSession(VmdbSecPolicy *handle, const char *user,
                                  const char *password);
bool VmuSP_DestroyRemoteSession(VmdbSecPolicy *handle, int32_t sessionId);
/* Between the tests of a wait for a remote command (default: one-second
 * sleeps); the wait gives up after 300 seconds. */
void VmuSP_SetWaitFn(VmdbSecPolicy *handle, VmdbWaitFn fn);

VmdbResult VmuSP_PollRegister(VmdbSecPolicy *handle, VmdbPoll *poll);
void VmuSP_PollUnregister(VmdbSecPolicy *handle);
/* Delivers the handle's pending change callbacks now. */
void VmuSP_FireCallbacks(VmdbSecPolicy *handle);
