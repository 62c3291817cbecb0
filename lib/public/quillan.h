/*
 * quillan.h --
 *
 *    The VM control library's C interface (quillanlib): start-up, the
 *    memory routines through which every string and array handed to the
 *    caller is allocated, and the API's error codes and texts.
 *
 *    Success is a true or non-null result; a failure is false or null with
 *    its reason in the object's last error, which the caller reads with
 *    Quillan_ServerGetLastError or Quillan_VMGetLastError.  Every error code
 *    is negative; 0 is success.  Texts handed out belong to the caller, who
 *    frees them with Quillan_Free (or the free routine it installed); the
 *    texts of Quillan_GetErrorMessage and Quillan_Version are static.
 *
 *    One caller thread drives the library at a time; nothing here locks.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef enum VmErr {
   vmErr_NOERR = 0,
   vmErr_NOMEM = -1,
   vmErr_NETFAIL = -2,
   vmErr_INVALIDARGS = -3,
   vmErr_NOACCESS = -4,
   vmErr_NOTCONNECTED = -5,
   vmErr_BADVERSION = -6,
   vmErr_TIMEOUT = -7,
   vmErr_BADSTATE = -8,
   vmErr_NOEXECVMAUTHD = -9,
   vmErr_NOPROPERTY = -10,
   vmErr_NOSUCHVM = -11,
   vmErr_ALREADYCONNECTED = -12,
   vmErr_DISCONNECT = -13,
   vmErr_BADRESPONSE = -14,
   vmErr_GARBAGE = -15,
   vmErr_NEEDINPUT = -16,
   vmErr_NOTSUPPORTED = -17,
   vmErr_INVALIDVM = -18,
   vmErr_VMINITFAILED = -19,
   vmErr_VMEXISTS = -20,
   vmErr_VMBUSY = -21,
   vmErr_INSUFFICIENT_RESOURCES = -22,
   vmErr_PROXYFAIL = -23,
   vmErr_UNSPECIFIED = -999,
} VmErr;

/* The allocator of everything handed to the caller; the C runtime's at load. */
typedef struct QuillanMemoryRoutines {
   void *(*malloc)(size_t size);
   void *(*calloc)(size_t count, size_t size);
   void (*free)(void *p);
} QuillanMemoryRoutines;

typedef struct QuillanConnectParams QuillanConnectParams;
typedef struct QuillanServer QuillanServer;
typedef struct QuillanVM QuillanVM;
typedef struct IPCThread IPCThread;

/* A question the VM process posted (copied for the question callbacks). */
typedef struct QuillanQuestionRecord {
   int32_t id;
   const char *kind;   /* static: "info", "warning", "error" or "question" */
   char *text;
   char **choices;     /* NULL-terminated, at least one */
   int32_t choiceCount;
} QuillanQuestionRecord;

/* Callback types and their records. */
enum {
   QUILLAN_CALLBACK_STATE = 0,      /* QuillanStateChange */
   QUILLAN_CALLBACK_QUESTION = 1,   /* QuillanQuestionRecord */
   QUILLAN_CALLBACK_REVOKE = 2,     /* QuillanQuestionRevoke */
   QUILLAN_CALLBACK_DEVICE = 3,     /* QuillanDeviceReport */
   QUILLAN_CALLBACK_TYPES = 4,
};
typedef struct QuillanStateChange {
   const char *source;              /* "unknown" */
   const char *previous;
   const char *current;
} QuillanStateChange;
typedef struct QuillanQuestionRevoke {
   const QuillanQuestionRecord *question;
   const char *answeredBy;          /* "LOCAL-GUI" when the VM process names nobody */
   int32_t value;
} QuillanQuestionRevoke;
typedef struct QuillanDeviceReport {
   const char *name;
   const char *backing;             /* NULL: disconnected */
   uint8_t connected;
} QuillanDeviceReport;
typedef void (*QuillanVMCallback)(QuillanVM *vm, void *record);

/* The server object's request time-out at creation: 120 s. */
#define QUILLAN_SERVER_TIMEOUT_US 120000000ull

/* A VM object's time-out at creation: 120 s. */
#define QUILLAN_VM_TIMEOUT_US 120000000ull
/* The one time-out id of Quillan_VMAccessTimeout. */
#define QUILLAN_TIMEOUT_ID_DEFAULT 1

/* Once per process; a later call returns true at once. */
bool Quillan_Init(void);
/* Copies the three entries; NULL is a fatal error. */
bool Quillan_SetMemoryRoutines(const QuillanMemoryRoutines *routines);
void Quillan_Free(void *p);
/* "1.01" (static). */
const char *Quillan_Version(void);
/* The code's static text; "Unknown error" outside 0 to -23. */
const char *Quillan_GetErrorMessage(int code);
/*
 * The object's error code; with `text`, also "<code's text>: <detail>" (or
 * the code's text alone) in caller memory, or NULL when that ran out of
 * memory (the code is then -1).
 */
int Quillan_ServerGetLastError(QuillanServer *server, char **text);
int Quillan_VMGetLastError(QuillanVM *vm, char **text);
void Quillan_VMSetError(QuillanVM *vm, int code, const char *detail);
/* They do nothing else. */
bool Quillan_ServerInit(void);
bool Quillan_ServerTest(void);

/*
 * Connect parameters: empty strings are stored as none, a port below 1
 * becomes the default port; NULL when memory is short.  The record owns
 * copies; destroying it wipes the password before freeing it.
 */
QuillanConnectParams *Quillan_ConnectParamsNew(const char *host, int port, const char *user,
                                               const char *password);
void Quillan_ConnectParamsDestroy(QuillanConnectParams *params);
/* The preference "authd.client.port", or 902 (also when it is 0). */
int Quillan_GetDefaultTCPPort(void);

/*
 * Server objects, unconnected at creation (each holds one Windows Sockets
 * start-up until destroyed); NULL when memory is short or Windows Sockets
 * is not available.
 */
QuillanServer *Quillan_ServerNewEx(void);
QuillanServer *Quillan_ServerNew(const char *host, int port, const char *user,
                                 const char *password);
/* Says farewell and drops the connection; false (the state afterwards). */
bool Quillan_ServerDisconnect(QuillanServer *server);
void Quillan_ServerDestroy(QuillanServer *server);

/*
 * Connecting a server object to the host's server daemon (the service
 * "server"), with the object's parameters or a copy of `params` (which
 * replaces them only when the connect succeeds).  False with the error on
 * the object; the object stays usable.
 */
bool Quillan_ServerConnect(QuillanServer *server);
bool Quillan_ServerConnectEx(QuillanServer *server, const QuillanConnectParams *params);
/* Whether the object holds a connection (the loss of one clears it). */
bool Quillan_ServerIsConnected(QuillanServer *server);
/* The request time-out in ms; a new object waits 120000. */
int Quillan_ServerGetTimeout(QuillanServer *server);
/* The previous time-out in ms; a negative ms counts as 2147483647. */
int Quillan_ServerSetTimeout(QuillanServer *server, int ms);

/*
 * The server daemon's operations on a connected server object (-5 when it
 * is not connected, before or after the request).  Strings and arrays come
 * in caller memory; arrays end with a NULL entry.
 */
char **Quillan_ServerEnumerate(QuillanServer *server);
bool Quillan_ServerIsRegistered(QuillanServer *server, const char *path, bool *registered);
char *Quillan_ServerExec(QuillanServer *server, const char *command);
bool Quillan_ServerShutdown(QuillanServer *server);
bool Quillan_ServerRegister(QuillanServer *server, const char *path);
bool Quillan_ServerUnregister(QuillanServer *server, const char *path);
char *Quillan_ServerGetAsString(QuillanServer *server, const char *name);
bool Quillan_ServerSetAsString(QuillanServer *server, const char *name, const char *value);
/* The daemon variable "Resource." + key. */
char *Quillan_ServerGetResource(QuillanServer *server, const char *key);
bool Quillan_ServerSetResource(QuillanServer *server, const char *key, const char *value);
/* n x m answers, row by machine, in *results (count in *count). */
bool Quillan_ServerVMQuery(QuillanServer *server, const char **names, int n,
                           const char **queries, int m, char ***results, int *count);
bool Quillan_ServerSingleVMQuery(QuillanServer *server, const char *name, const char *query,
                                 char **result);
bool Quillan_ServerMultipleVMQuery(QuillanServer *server, const char **names, int n,
                                   const char *query, char ***results);

/*
 * VM objects, named by their configuration path, unconnected at creation
 * (each holds one Windows Sockets start-up until destroyed).  Every call
 * clears the object's error first; false or NULL leaves the error set.
 */
bool Quillan_VMInit(void);
QuillanVM *Quillan_VMNewEx(void);
/* A copy of the server's connect parameters and of the path; NULL without either. */
QuillanVM *Quillan_VMNew(QuillanServer *server, const char *configPath);
void Quillan_VMDestroy(QuillanVM *vm);
/* Before connecting only; the stored non-interactive flag. */
bool Quillan_VMSetInteractive(QuillanVM *vm, bool interactive);
bool Quillan_VMConnect(QuillanVM *vm, bool connectDisplay);
bool Quillan_VMConnectNoStart(QuillanVM *vm, bool serverSide);
/* A failure keeps the object's previous parameters and path. */
bool Quillan_VMConnectEx(QuillanVM *vm, const QuillanConnectParams *params,
                         const char *configPath, bool connectDisplay);
/* false with -5 when not connected. */
bool Quillan_VMIsConnected(QuillanVM *vm);
int Quillan_VMDisconnect(QuillanVM *vm);
int Quillan_VMGetTimeout(QuillanVM *vm);
/* The previous time-out (ms); a negative one is 2147483647 ms. */
int Quillan_VMSetTimeout(QuillanVM *vm, int ms);
/* The current value first, then the new one; -3 for an id other than 1. */
bool Quillan_VMAccessTimeout(QuillanVM *vm, int id, const int *newValue, int *current);
/* Type 1 product, 2 platform, 3 build, 4 to 6 the version's parts. */
bool Quillan_VMGetProductInfo(QuillanVM *vm, int type, int32_t *result);
/* For a thread declared and reading already; true when checked and set up. */
bool Quillan_VMIPCInitThread(QuillanVM *vm, IPCThread *thread);
/*
 * Events of a host program: logged only ("Event(...)" and "Event
 * (English): ..."; "EventAppend(...)" without a line end).  The unnamed
 * values are not used.
 */
void Gui_EventPost(int event, int severity, int, int, const char *module, const char *user,
                   const char *id, const char *format, int, va_list args);
void Gui_EventAppend(int event, int type, int, const char *id, const char *format, int,
                     va_list args);
/* Process-wide, per type (0 to 3), each function at most once. */
bool Quillan_VMRegisterCallback(int type, QuillanVMCallback fn);
bool Quillan_VMUnregisterCallback(int type, QuillanVMCallback fn);

/*
 * Power operations (the mode: 1 hard, 2 soft, 3 soft with a hard fallback
 * where the operation has one).  They wait, running the library's poll
 * loop, until the VM process reports the new state or the object's
 * time-out passes; the Request calls do not wait.
 */
enum {
   vmPowerOpMode_Hard = 1,
   vmPowerOpMode_Soft = 2,
   vmPowerOpMode_TrySoft = 3,
};
bool Quillan_VMStart(QuillanVM *vm, int mode);
bool Quillan_VMStop(QuillanVM *vm, bool hard);
bool Quillan_VMReset(QuillanVM *vm, bool hard);
bool Quillan_VMRequestStop(QuillanVM *vm, bool hard);
bool Quillan_VMRequestReset(QuillanVM *vm, bool hard);
bool Quillan_VMSuspendToDisk(QuillanVM *vm, int mode);
bool Quillan_VMStopOrReset(QuillanVM *vm, bool stop, int mode);
bool Quillan_VMExit(QuillanVM *vm);

/*
 * Variables of a connected VM ("Config.", "Resource.", "Status." names,
 * case-sensitive); texts in caller memory, NULL with -10 for a name that
 * is not known.  Only "Resource." names can be set.
 */
typedef enum VmExecutionState {
   vmExecutionState_On = 1,
   vmExecutionState_Off = 2,
   vmExecutionState_Suspended = 3,
   vmExecutionState_Stuck = 4,
   vmExecutionState_Unknown = 5,
} VmExecutionState;
char *Quillan_VMGetAsString(QuillanVM *vm, const char *name);
bool Quillan_VMSetAsString(QuillanVM *vm, const char *name, const char *value);
char *Quillan_VMGetConfig(QuillanVM *vm, const char *name);
bool Quillan_VMSetConfig(QuillanVM *vm, const char *name, const char *value);
char *Quillan_VMGetResource(QuillanVM *vm, const char *name);
bool Quillan_VMSetResource(QuillanVM *vm, const char *name, const char *value);
char *Quillan_VMGetGuestInfo(QuillanVM *vm, const char *key);
bool Quillan_VMSetGuestInfo(QuillanVM *vm, const char *key, const char *value);
/* The server daemon's variable for the VM's configuration, or NULL. */
char *Quillan_VMGetAsStringServerd(QuillanVM *vm, const char *name);
bool Quillan_VMGetHeartbeat(QuillanVM *vm, int32_t *result);
bool Quillan_VMGetUptime(QuillanVM *vm, int32_t *result);
bool Quillan_VMGetId(QuillanVM *vm, int32_t *result);
bool Quillan_VMGetPid(QuillanVM *vm, int32_t *result);
bool Quillan_VMGetCapabilities(QuillanVM *vm, int32_t *result);
bool Quillan_VMGetRemoteConnections(QuillanVM *vm, int32_t *result);
bool Quillan_VMGetExecutionState(QuillanVM *vm, VmExecutionState *state);
bool Quillan_GuestToolsLastActive(QuillanVM *vm, int32_t *result);
/* The count in decimal, then the user names, then NULL (library memory). */
char **Quillan_VMWho(QuillanVM *vm);
/* Name and value pairs, ended by a NULL pair (caller memory). */
char **Quillan_VMInfo(QuillanVM *vm);

/* The current question of a VM that waits for input. */
typedef struct QuillanQuestion {
   int32_t id;
   char *text;       /* caller memory */
   char **choices;   /* NULL-terminated; the texts in caller memory */
} QuillanQuestion;
QuillanQuestion *Quillan_VMGetExternalQuestion(QuillanVM *vm);
void Quillan_VMDestroyExternalQuestion(QuillanQuestion *question);
bool Quillan_VMAnswerQuestion(QuillanVM *vm, int32_t id, int32_t choice);

/* Removable devices, tools installation, redo logs, the configuration file. */
bool Quillan_VMDeviceConnect(QuillanVM *vm, const char *device);
bool Quillan_VMDeviceDisconnect(QuillanVM *vm, const char *device);
bool Quillan_VMDeviceIsConnected(QuillanVM *vm, const char *device, uint8_t *connected);
bool Quillan_GuestToolsInstallBegin(QuillanVM *vm);
bool Quillan_GuestToolsInstallEnd(QuillanVM *vm);
/* Freeze and wait count by their low byte only. */
bool Quillan_VMCommit(QuillanVM *vm, const char *disk, int32_t level, int freeze, int wait);
bool Quillan_VMAddRedo(QuillanVM *vm, const char *disk);
/* NULL-terminated lines "name=value"; a name given twice keeps its first value. */
bool Quillan_VMSetConfigChanges(QuillanVM *vm, const char *const *lines);
bool Quillan_VMReloadConfig(QuillanVM *vm);
bool Quillan_VMSaveConfig(QuillanVM *vm);
char *Quillan_VMGetConfigFileName(QuillanVM *vm);

/*
 * Served by the server daemon's tree database: each call connects to it,
 * finds the machine among the host's registered ones, runs its command
 * within the object's time-out and closes the connection again.  They do
 * not clear the object's error first; they set it when they fail.
 */
bool Quillan_VMCreateSnapshot(QuillanVM *vm);
bool Quillan_VMRevertSnapshot(QuillanVM *vm);
bool Quillan_VMDeleteSnapshot(QuillanVM *vm);
/* *hasSnapshot 1 when the machine has its snapshot, else 0. */
bool Quillan_VMHasSnapshot(QuillanVM *vm, uint8_t *hasSnapshot);
/* A copy (the installed allocator's) of the user the machine runs as. */
bool Quillan_VMGetRunAsUser(QuillanVM *vm, char **user);
/* A NULL user removes the setting; the password is never logged. */
bool Quillan_VMSetRunAsUser(QuillanVM *vm, const char *user, const char *password, bool check);
