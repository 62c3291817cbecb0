/*
 * vmclient.h --
 *
 *    The VM client: the console's session for everything it reaches through
 *    the tree database.  It runs the local host services, connects remote
 *    hosts' database services and mounts their trees, keeps each connected
 *    host's list of hosts and registered machines, opens and closes
 *    machines (local ones through the host services, remote ones by
 *    mounting their subtrees), attaches machine displays, and keeps a
 *    last-error text for the user.
 *
 *    What the client keeps:
 *      - hosts: connection path -> host record (URL "%s://%s:%d/%s", the
 *        address text as given, user, password, host and machine lists,
 *        legacy and SSL flags);
 *      - mounted hosts, opened machines, displays and projects, each keyed
 *        by database path, with a state 0 new, 1 open, 2 closing.
 *    Invariants:
 *      - a host that failed to connect leaves no record, mount or
 *        connection; dropping a host closes its machines and mounts first;
 *      - a host's password is wiped when its record goes;
 *      - every public operation clears the last error first; failures that
 *        carry a reason set it and return -44.
 *
 *    Host address text: [scheme "://"] host [":" port] ["/" path].  Only
 *    the scheme "vmcnx" is accepted (the default); the port defaults to
 *    902.
 *
 *    Waits (command status, mounts) run the context's wait function
 *    (VMDB_P_WAIT_FN) and end when the connection fails or after the
 *    setting "vmdb.cnx.timeout" (milliseconds).  Results are database
 *    result codes (vmdbPath.h); 1 means not found or nothing to do.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vmdb.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

typedef struct VMClient VMClient;

/* Creation flags. */
#define VMCLIENT_FLAG_HS_2 4          /* host-services option 2 */
#define VMCLIENT_FLAG_COMPAT_U 16     /* "-U" for the compatibility program */
#define VMCLIENT_FLAG_DUZ_M 32        /* "-M" for the remote-display program */
#define VMCLIENT_FLAG_HS_16 64        /* host-services option 16 */

#define VMCLIENT_DEFAULT_SCHEME "vmcnx"
#define VMCLIENT_DEFAULT_PORT 902

typedef struct VMClientHost {
   char *hostPath;
   char *hostName;
} VMClientHost;

typedef struct VMClientVM {
   char *hostPath;
   char *hostName;
   char *vmPath;
   char *displayName;
   char *cfgPath;
   char *execState;
} VMClientVM;

typedef void (*VMClientDuzDisconnectFn)(void *data);

/* Lifecycle. */
VmdbResult VMClient_AllocVMClient(VmdbCtx *ctx, VmdbPoll *poll, uint32_t flags,
                                  char **errorText, VMClient **client);
void VMClient_FreeVMClient(VMClient *client);
const char *VMClient_GetLastError(VMClient *client);

/* Hosts.  Connection paths are VMDB_PATH_SIZE buffers. */
VmdbResult VMClient_ConnectHost(VMClient *client, const char *hostSpec, const char *user,
                                const char *password, char *cnxPath);
VmdbResult VMClient_DisconnectHost(VMClient *client, const char *cnxPath);
VmdbResult VMClient_ConnectVmdb(VmdbCtx *ctx, VmdbPoll *poll, const char *hostSpec,
                                const char *user, const char *password, char *cnxPath,
                                bool *useSSL, char **errorText);
/* Splits only: every output is optional, absent parts give NULL (port 0);
 * the texts are allocated for the caller. */
void VMClient_ParseHostSpec(const char *address, char **scheme, char **host, int *port,
                            char **path);
int VMClient_IsHostUnencrypted(VMClient *client, const char *cnxPath);
VmdbResult VMClient_GetHostName(VMClient *client, const char *cnxPath, bool url, char *buf,
                                size_t size);
int VMClient_IsRemoteHost(VMClient *client, const char *cnxPath);
VmdbResult VMClient_GetHostList(VMClient *client, const char *cnxPath, VMClientHost **list,
                                size_t *count);
void VMClient_FreeHostList(VMClientHost *list, size_t count);
VmdbResult VMClient_GetVMList(VMClient *client, const char *cnxPath, VMClientVM **list,
                              size_t *count);
void VMClient_FreeVMList(VMClientVM *list, size_t count);
VmdbResult VMClient_MountHost(VMClient *client, const char *cnxPath, const char *hostPath);
VmdbResult VMClient_UnmountHost(VMClient *client, const char *hostPath);
VmdbResult VMClient_GetHostConnection(VMClient *client, const char *hostPath, char *buf);
VmdbResult VMClient_FindVMPath(VMClient *client, const char *cnxPath, const char *hostName,
                               const char *cfgPath, char *buf);
VmdbResult VMClient_GetVMCfgFile(VMClient *client, const char *cnxPath, const char *hostName,
                                 const char *vmPath, char **cfgPath);
VmdbResult VMClient_GetVMName(VMClient *client, const char *cnxPath, const char *hostName,
                              const char *vmPath, char **name);
/* 0 when the machine is in the host's list, 1 when not. */
int VMCCbIsVMCOnnected(VMClient *client, const char *cnxPath, const char *vmPath);

/* Machines and projects. */
VmdbResult VMClient_OpenVM(VMClient *client, const char *cfgPath, uint32_t flags, int option,
                           char *vmPath);
VmdbResult VMClient_OpenRemoteVM(VMClient *client, const char *cnxPath, const char *vmPath);
VmdbResult VMClient_CloseVM(VMClient *client, const char *vmPath, bool keep);
VmdbResult VMClient_CloseVMAndWait(VMClient *client, const char *vmPath);
VmdbResult VMClient_IsVMCfgLocked(VMClient *client, const char *vmPath, bool *locked);
VmdbResult VMClient_GetVMConnection(VMClient *client, const char *vmPath, char *buf);
VmdbResult VMClient_OpenProject(VMClient *client, const char *projFile, uint32_t flags,
                                char *projPath);
VmdbResult VMClient_CloseProject(VMClient *client, const char *projPath);
VmdbResult VMClient_GetRootPath(VMClient *client, char *buf);
VmdbResult VMClient_GetVMKey(VMClient *client, const char *cfgPath, char **key);
VmdbResult VMClient_SetLocale(VMClient *client, const char *locale);
VmdbResult VMClient_SetRukArgs(VMClient *client, const char *const *args);
int VMClient_CheckLocalAuthd(VMClient *client);

/* Displays and remote devices. */
VmdbResult VMClient_ConnectDUZ(VMClient *client, const char *vmPath,
                               VMClientDuzDisconnectFn callback, void *data);
VmdbResult VMClient_DisconnectDUZ(VMClient *client, const char *vmPath);
VmdbResult VMClient_ReconnectDUZ(VMClient *client, const char *host, int port,
                                 const char *cfgPath, const char *user, const char *password,
                                 const char *vmPath);
/*
 * Connects the machine's display service and starts the remote-display
 * program on it with a database pipe, attached as a subscriber; the
 * connection's path (absolute, ending in "/") goes to `cnxPath`.  `pipe`
 * and `ctlFd` are given together or not at all (then the control socket is
 * closed after the start and the pipe reference dropped).  On failure
 * *errorText receives an allocated text.
 */
VmdbResult VMClient_ConnectDUZProcess(const char *host, int port, const char *cfgPath,
                                      const char *user, const char *password,
                                      const char *program, const char *vmPath, char *cnxPath,
                                      VmdbPipe **pipe, pid_t *pid, int *ctlFd, bool mFlag,
                                      VmdbCtx *ctx, VmdbPoll *poll, char **errorText);
VmdbResult VMClient_OpenRemoteDevice(VMClient *client, const char *vmPath,
                                     const char *deviceName, const char *deviceDesc,
                                     char **errorText);
VmdbResult VMClient_ConnectRemoteDevice(const char *host, int port, const char *cfgPath,
                                        const char *user, const char *password,
                                        const char *vmPath, const char *deviceName,
                                        const char *deviceDesc, char **errorText);
