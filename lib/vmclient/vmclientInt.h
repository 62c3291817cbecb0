/*
 * vmclientInt.h --
 *
 *    The VM client's records and the helpers its files share.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vmclient.h"
#include "vmhs.h"

// Holds the state of one client as maps of plain records, together with the helpers that work on
// them. VMClient owns the maps; vms and displays are both looked up by machine path, and an open
// machine's hostCnxPath leads on to its host record. Most records carry a state that starts as new
// and guards against overlapping operations. The helpers take the client as their context and
// report through VmdbResult, with error texts passed separately.
#define VMCLIENT_ERROR_SIZE 4096

// Only VMC_STATE_OPEN entries may be used or detached. The other two mark work under way, and the
// display functions answer them with VMDB_E_IN_PROGRESS.
enum { VMC_STATE_NEW = 0, VMC_STATE_OPEN = 1, VMC_STATE_CLOSING = 2 };

struct VMClientVMEntry {
   std::string hostPath, hostName, vmPath, displayName, cfgPath, execState;
};

// Holds a clear-text password for as long as the record lives, so code that copies it out has to
// wipe its copy with VMClientWipe.
struct VMClientHostRec {
   std::string cnxPath;
   std::string url;           // empty: no URL (local host)
   std::string address;
   std::string user;
   std::string password;      // wiped when the record goes
   std::vector<std::pair<std::string, std::string>> hosts;   // host path, host name
   std::vector<VMClientVMEntry> vms;
   bool legacy = false;
   bool ssl = false;
   std::string legacyCnxPath;
   ~VMClientHostRec();
};

struct VMClientMount {
   int state = VMC_STATE_NEW;
   std::string cnxPath;
};

struct VMClientOpenVM {
   int state = VMC_STATE_NEW;
   // Attach reads this as a signed number, so the top bit decides whether a local attachment is
   // allowed.
   uint32_t flags = 0;
   std::string hostCnxPath;     // empty: local host
   std::string legacyCnxPath;
};

// Has no destructor: erasing an entry neither closes ctlFd nor waits for pid. One of the detach
// functions must run first.
struct VMClientDisplay {
   int state = VMC_STATE_NEW;
   std::string cnxPath;         // empty: local attachment
   pid_t pid = 0;
   int ctlFd = -1;
   // Called when the connection is lost, after the entry has been erased. A detach requested
   // through VMClient_DisconnectDUZ does not call it.
   VMClientDuzDisconnectFn callback = nullptr;
   void *data = nullptr;
   std::string token;           // local owner token
   std::string hostCnxPath;     // local attachment: mounted through this
};

struct VMClientProject {
   int state = VMC_STATE_NEW;
   uint32_t flags = 0;
};

struct VMClient {
   uint32_t flags;
   VmdbPoll *poll;
   VmdbWaitFn waitFn;
   VmdbCtx *ctx;
   VMHSState *hs;
   char *lastError;
   // The map holds raw pointers, so erasing an entry does not free the record; it has to be
   // deleted for its destructor to run.
   std::map<std::string, VMClientHostRec *> hosts;
   std::map<std::string, VMClientMount> mounted;
   std::map<std::string, VMClientOpenVM> vms;
   std::map<std::string, VMClientDisplay> displays;
   std::map<std::string, VMClientProject> projects;
};

/* A result of an authentication-service connection. */
struct VMClientService {
   // A plain descriptor that nothing closes automatically. Whoever receives the record closes it
   // or hands it on, as the remote-device session does.
   int fd = -1;
   bool ssl = false;
   int displayProtocols = 0;
};

typedef void (*VMClientCbFn)(VMClient *client, VmdbTuple *changes);

/* vmclient.cpp */
void VMClientClearError(VMClient *client);
void VMClientSetError(VMClient *client, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Takes over the heap text on failure: AttachProcess frees its error text itself only on the
// success path.
void VMClientTakeError(VMClient *client, char *text);
VmdbResult VMClientNormalizeAddress(VMClient *client, const char *address, std::string *url,
                                 std::string *host, int *port);
bool VMClientParseUrl(const std::string &url, std::string *host, int *port);
VmdbResult VMClientMountInfo(VMClient *client, const char *cnxPath);
VmdbResult VMClientQuery(VMClient *client, const char *cnxPath, const char *searchPath,
                         const std::vector<std::string> &tuplePaths,
                         std::vector<std::vector<std::string>> *matches, VmdbResult *errCode);
VmdbResult VMClientMountPaths(VMClient *client, const char *cnxPath, const char *localPrefix,
                              const char *remotePrefix, const char *const *names);
VmdbResult VMClientClearMounts(VMClient *client, const char *cnxPath, const char *prefix,
                               bool unsetLocal);
VmdbResult VMClientWaitNotEmpty(VMClient *client, VmdbCtx *ctx, const char *path,
                                const char *cnxPath);
void VMClientDropHost(VMClient *client, const char *cnxPath);
VMClientHostRec *VMClientFindHost(VMClient *client, const char *cnxPath);
VmdbResult VMClientRegisterCb(VMClient *client, const char *path, uint32_t flags,
                              VMClientCbFn fn);
// Needs the same path and function as the registration. VMClientDetachRemoteDUZ therefore rebuilds
// "<connection>lastError" before it clears cnxPath.
VmdbResult VMClientUnregisterCb(VMClient *client, const char *path, VMClientCbFn fn);
bool VMClientVMKey(const char *vmPath, std::string *key);
/* Texts that go into a program's option string must not carry separators. */
bool VMClientOptionValueOk(const char *value);
// On success the descriptor in out belongs to the caller. An error text is heap memory to be
// released with free().
VmdbResult Cnx_ConnectToService(const char *host, int port, const char *service,
                                const char *cfgPath, const char *user, const char *password,
                                VMClientService *out, char **errorText);
void VMClientWipe(std::string *s);

/* vmclientCompat.cpp */
void VMClientHostId(const char *url, char out[17]);
VmdbResult VMClientCompatConnectHost(VMClient *client, const char *hostSpec, const char *user,
                                     const char *password, char *cnxPath);
VmdbResult VMClientCompatOpenVM(VMClient *client, VMClientHostRec *host,
                                const VMClientVMEntry *vm);
VmdbResult VMClientCompatConnect(VMClient *client, const char *url, const char *user,
                                 const char *password, const VMClientVMEntry *vm,
                                 char *cnxPath, bool *useSSL);
VmdbResult VMClientExecDUZClient(VMClient *client, const char *program, const char *hostId,
                                 const char *hostName, const char *vmKey, const char *cfgPath,
                                 const VMClientService *service, VmdbPipe **pipe);
bool VMClientCompatProgramPath(VMClient *client, std::string *path);
VmdbResult VMCNoDuzRegister(VMClient *client);
void VMCNoDuzOpCb(VMClient *client, VmdbTuple *changes);

/* vmclientDuz.cpp */
VmdbResult VMClientExecDUZClientEx(const char *program, const char *vmPath, int serviceFd,
                                   bool ssl, int displayProtocols, bool mFlag,
                                   VmdbPipe **pipe, pid_t *pid, int *ctlFd, char **errorText);
// Both detach functions leave the entry in client->displays; removing it is the caller's job.
void VMClientDetachRemoteDUZ(VMClient *client, const std::string &vmPath,
                             VMClientDisplay *display, int newState);
void VMClientDetachLocalDUZ(VMClient *client, const std::string &vmPath,
                            VMClientDisplay *display, int newState);
void VMCCbDUZDisconnect(VMClient *client, VmdbTuple *changes);
/* Waits for a child for up to `ms` milliseconds; kills it only while it is
 * known to be ours and unreaped.  True when it ended within the time. */
bool VMClientReapChild(pid_t pid, int ms);
/* The next local owner token: "<pid hex>.<counter hex>". */
std::string VMClientNewOwnerToken(void);
