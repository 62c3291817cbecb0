/*
 * quillanInt.h --
 *
 *    What the files of the VM control library share: the last-error
 *    record carried by every API object, the objects' records as far as
 *    they are built, the hand-over of results into caller memory, the
 *    mapping of the connection library's errors, and the library's fatal
 *    error routine with its consistency checks.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "cnx.h"
#include "ipc.h"
#include "quillan.h"

/* An error code and what it does not say itself (owned, or NULL). */
typedef struct QuillanLastError {
   int32_t code;
   char *detail;
} QuillanLastError;

/*
 * The result of a connect: the service's socket (a Winsock SOCKET is
 * pointer-wide on 64-bit Windows, so the record holds it so), -1 when
 * closed, and the error that ended it.
 */
typedef struct QuillanConnectResult {
   intptr_t socket;
   QuillanLastError error;
   int channelKind;   /* IPC_CONN_SSL_CLIENT when TLS wraps the stream, else IPC_CONN_SOCKET */
   int flags;         /* the display protocols offered (CNX_DISPLAY_IPC, CNX_DISPLAY_VNC) */
} QuillanConnectResult;

/* The "quillan-temp" interface version this library speaks. */
#define QUILLAN_INTERFACE_MAJOR 11
#define QUILLAN_INTERFACE_MINOR 4

struct QuillanConnectParams {
   char *host;        /* NULL: the local host */
   int32_t port;      /* at least 1 */
   char *user;
   char *password;    /* wiped before it is freed */
};

struct QuillanServer {
   QuillanConnectParams *params;   /* the object's own copy; NULL until set */
   IPCThread *ipcThread;           /* the server daemon's connection; NULL when lost */
   QuillanLastError error;
   uint64_t timeoutUs;             /* of each request on the connection */
};

/* A question the VM process posted and has not revoked. */
typedef struct QuillanPendingQuestion {
   QuillanQuestionRecord *question;
   bool answered;
   bool answerPending;
   struct QuillanPendingQuestion *next;
} QuillanPendingQuestion;

typedef struct QuillanDevice {
   char *name;
   char *backing;      /* NULL: not connected to anything */
   int32_t connected;
} QuillanDevice;

typedef struct QuillanDeviceNode {
   QuillanDevice *device;
   struct QuillanDeviceNode *next;
} QuillanDeviceNode;

/* The VM process's application-state words and the values the library reads. */
enum {
   QUILLAN_APPSTATE_WORDS = 4,
   QUILLAN_POWER_OFF = 1870,
   QUILLAN_POWER_BETWEEN = 1871,
   QUILLAN_POWER_ON = 1872,
   QUILLAN_NO_SUSPEND_STATE = 1873,
   QUILLAN_READINESS_UNKNOWN = 1877,
   QUILLAN_WAITS_FOR_INPUT = 0x1000000,   /* bit of word 0 */
   QUILLAN_COMMIT_RUNNING = 1880,         /* word 3 */
   QUILLAN_COMMIT_IDLE = 1881,
   QUILLAN_GUEST_RUNNING = 1,             /* guest phase */
   QUILLAN_GUEST_HALTING = 2,
};

struct QuillanVM {
   QuillanConnectParams *params;   /* the object's own copy; NULL until set */
   char *configPath;
   char *canonicalPath;            /* the VM process's full path of the configuration */
   uint64_t timeoutUs;
   IPCThread *ipcThread;           /* the VM process's connection; NULL when lost */
   QuillanLastError error;
   int32_t appState[QUILLAN_APPSTATE_WORDS];
   bool suspended;
   bool appStateReceived;
   int32_t guestOsPhase;
   int32_t toolsRunningState;
   bool toolsStateChangesSupported;
   QuillanPendingQuestion *questions;   /* newest first */
   bool waiting;                   /* an operation waits for a state change */
   bool nonInteractive;
   QuillanDeviceNode *devices;     /* newest first */
   bool resumedSessionPending;
   bool resumedSession;
   int32_t platform;
   bool connectDisplay;
   bool useVNC;
   QuillanDevice *awaitedDevice;   /* a device operation waits for its report */
   /*
    * Passing states an operation waits for, kept because the VM process
    * may send a whole change at once: the power word was "off", the guest
    * was halting, the commit word was "running".
    */
   bool offSeen;
   bool guestHaltSeen;
   bool commitSeen;
   struct QuillanVMDB *vmdb;       /* the database connection of the call under way */
   int64_t configGeneration;       /* the last configuration generation reported, -1 none */
   QuillanVM *nextVM;              /* the process-wide list of connected objects */
};

/*
 * The server daemon's database as one call of quillanVMDB.cpp sees it: a
 * local database and context, the poll adapter its connection's handles
 * are registered with, the connection's node path, and when the call's
 * budget ends.
 */
typedef struct VmdbDb VmdbDb;
typedef struct VmdbCtx VmdbCtx;
typedef struct VmdbPoll VmdbPoll;
typedef struct QuillanVMDB {
   VmdbDb *db;
   VmdbCtx *ctx;
   VmdbPoll *poll;
   char cnxPath[255];      /* the connection's node path (VMDB_PATH_SIZE fits) */
   int64_t deadlineMs;     /* GetTickCount64 */
} QuillanVMDB;

/* quillanError.cpp */
/* Frees the old detail, stores code and a copy of detail; logs when both are set. */
void QuillanSetLastError(QuillanLastError *record, int code, const char *detail);
void QuillanClearLastError(QuillanLastError *record);
void QuillanSetServerError(QuillanServer *server, int code, const char *detail);
void QuillanConnectResultSetError(QuillanConnectResult *result, int code, const char *detail);
/* Closes the socket (which must be open), sets it to -1, then the error. */
void QuillanConnectResultClose(QuillanConnectResult *result, int code, const char *detail);
int QuillanGetLastError(QuillanLastError *record, char **text);
/* The API code of a connection-library error 0 to 15; any other is fatal. */
int QuillanCnxErrorCode(int cnxError);
/* The failed connection's error into the record (the text copy is freed). */
void QuillanSetCnxError(QuillanLastError *record, CnxConnection *cnx);

/* quillanMemory.cpp */
/* `s` (library memory) in caller memory; NULL, with -1 recorded, when that fails. */
char *QuillanHandOverString(char *s, QuillanLastError *record);
/*
 * An array of `count` strings (-1: up to the first NULL) in caller memory.
 * The library builds every result array with one entry more, NULL, so that
 * it is NULL-terminated whether it is handed over as it is or copied.
 */
char **QuillanHandOverArray(char **a, int count, QuillanLastError *record);
const QuillanMemoryRoutines *QuillanGetMemoryRoutines(void);

/* quillanParams.cpp */
QuillanConnectParams *QuillanConnectParamsCopy(const QuillanConnectParams *params);
/*
 * The connection library's parameters for `params` (which must be given):
 * remote with a host, else local through the service's default pipe;
 * the proxy preferences; the service for a configuration path (with the
 * start flag) or the named service.  NULL when memory is short.
 */
CnxParams *QuillanCnxParamsFromConnectParams(const QuillanConnectParams *params,
                                             const char *cfgPath, const char *service,
                                             bool start);

/* quillanServer.cpp */
bool QuillanServerIsConnected(const QuillanServer *server);

/* quillanConnect.cpp */
/* The service's socket for the configuration path, or -1 with the result's error. */
intptr_t QuillanConnectService(QuillanConnectParams *params, QuillanConnectResult *result,
                               const char *cfgPath, const char *service, bool start);
bool QuillanServerConnectWorker(QuillanServer *server, const char *service);
bool QuillanServerIPCConnect(QuillanServer *server, QuillanConnectResult *result);
/*
 * The -6 detail when the "quillan-temp" interface was not agreed: with the
 * peer's version (not 0.0) the interface mismatch, its sentence ended by
 * `interfaceEnd`; else the protocol mismatch.
 */
void QuillanMismatchText(int major, int minor, const char *interfaceEnd, char *text,
                         size_t size);
/* The IPC connection over a connected service's socket (which it then owns). */
IPCConnection *QuillanNewIPCConnection(const QuillanConnectParams *params,
                                       const QuillanConnectResult *result);

/* quillanServerOps.cpp */
/* What a register or unregister result says, by the daemon's interface version. */
bool QuillanRegisterResultOk(int major, int32_t result, QuillanLastError *record);
bool QuillanServerAccessResource(QuillanServer *server, const char *key, const char *value,
                                 const char *prefix, char **result);
/*
 * A VM process's product facts as numbers (type 1 product, 2 platform, 3
 * build, 4 to 6 version parts); `version` is cut in place.
 */
int QuillanCheckServerProduct(int type, const char *product, char *version, const char *build,
                              int platform, int *result);

/* quillanVMDB.cpp */
/* This library's text of a database result ("Unrecognized VMDB error code" beyond the list). */
const char *QuillanVmdbErrorText(int code);
/* The API code of a database result: the 52-entry table, -999 beyond it. */
int QuillanVmdbErrorToQuillan(int code);
/* Closes the call's database connection (nothing when there is none). */
void QuillanVMDBDisconnect(QuillanVM *vm);

/* quillanVM.cpp */
bool QuillanVMConnectWorker(QuillanVM *vm, bool serverSide, bool start, bool connectDisplay);
/*
 * "on", "off", "suspended", "stuck" (static texts), or NULL with the error
 * set (a word outside the table gives NULL with no error).  Waits once
 * while the readiness word is unknown.
 */
const char *QuillanVMGetAppState(QuillanVM *vm, bool checkBlocked);
void QuillanVMPermissionError(QuillanVM *vm, int accessKind, const char *action);
/*
 * The steps VM operations share.  Connection: -5 before anything was sent,
 * -13 after.  Access (1 execute, 2 write): asks the VM process; a refusal
 * is the permission error for `action`.  State: -8 with the long text
 * when the state is not `needed`; an unknown state is -8 "The virtual
 * machine reported an unknown state", a VM process gone meanwhile -13.
 */
bool QuillanVMCheckConnected(QuillanVM *vm, bool sent);
bool QuillanVMAccessCheck(QuillanVM *vm, int accessKind, const char *action);
bool QuillanVMCheckState(QuillanVM *vm, const char *needed, const char *operation);
void QuillanVMLostConnection(IPCThread *thread, void *data, bool unexpected);
/* Product, version and build (library memory) and the platform code. */
bool QuillanVMGetVersionInfo(QuillanVM *vm, char **product, char **version, char **build,
                             int32_t *platform);

/* quillanVMIPC.cpp */
/* The IPC connection over the result's socket, checked and set up. */
bool QuillanVMIPCConnect(QuillanVM *vm, QuillanConnectResult *result);
bool QuillanVMIsUp(const QuillanVM *vm);
void QuillanVMComputeSuspended(QuillanVM *vm);
QuillanVM *QuillanVMFind(IPCThread *thread);
void QuillanVMRemoveFromList(QuillanVM *vm);
/* Handles the IPC traffic already there, without blocking. */
void QuillanProcessPending(void);
/* True when `word` (or `word2`) changed within `timeoutUs`; else -7 or -13. */
bool QuillanVMWaitForChange(QuillanVM *vm, const int32_t *word, const int32_t *word2,
                            uint64_t timeoutUs);
/* Runs the poll loop until `done` says so: true (error cleared), else -7 or -13. */
typedef bool (*QuillanVMCondition)(QuillanVM *vm, void *data);
bool QuillanVMWaitUntil(QuillanVM *vm, QuillanVMCondition done, void *data, uint64_t timeoutUs);
/* The same for a list head or record pointer of the object. */
bool QuillanVMWaitForPointerChange(QuillanVM *vm, void *const *pointer, uint64_t timeoutUs);

/* quillanVMHandlers.cpp */
void QuillanRegisterVMHandlers(void);
void QuillanVMFreeQuestions(QuillanVM *vm);
void QuillanVMFreeDevices(QuillanVM *vm);

/* quillanVMVars.cpp */
/* A decimal integer: leading blanks and a sign, up to the first other character. */
int32_t QuillanParseDecimal(const char *text);
/*
 * Reading (`value` NULL, result in *result) or writing a variable under
 * `prefix`: "Resource." (any case) through the server daemon, any other
 * prefix as a one-line configuration change.
 */
bool QuillanVMAccessVariable(QuillanVM *vm, const char *name, const char *value,
                             const char *prefix, char **result);

/* quillanVMServerd.cpp */
bool QuillanVMSetServerdVariable(QuillanVM *vm, const char *name, const char *value);

/* quillanVMDevices.cpp */
/*
 * What the device is connected to (library memory; NULL with true when it
 * is not connected), once the VM process has reported its devices.
 */
bool QuillanVMGetDeviceBacking(QuillanVM *vm, const char *name, char **backing);
/* The library's own device-report callback; registered once per process. */
void QuillanVMDeviceReport(QuillanVM *vm, void *record);

/* quillanCallbacks.cpp */
void QuillanRunCallbacks(int type, QuillanVM *vm, void *record);

/* quillanPanic.cpp */
/* "Quillan Panic: " and the message on standard error, then exit code 255. */
[[noreturn]] void QuillanPanic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * The library's consistency checks, each naming its file by a short tag
 * (QUILLAN_FILE_TAG, defined by every file before it checks anything).
 */
#define QUILLAN_ASSERT(cond)                                                  \
   do {                                                                       \
      if (!(cond)) {                                                          \
         QuillanPanic("ASSERT %s:%d\n", QUILLAN_FILE_TAG, __LINE__);          \
      }                                                                       \
   } while (0)
#define QUILLAN_NOT_REACHED() QuillanPanic("NOT_REACHED %s:%d\n", QUILLAN_FILE_TAG, __LINE__)
#define QUILLAN_MEM_ALLOC(p)                                                  \
   do {                                                                       \
      if ((p) == NULL) {                                                      \
         QuillanPanic("MEM_ALLOC %s:%d\n", QUILLAN_FILE_TAG, __LINE__);       \
      }                                                                       \
   } while (0)
