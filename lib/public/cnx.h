/*
 * cnx.h --
 *
 *    Connections to a host's authentication service (tamric-authd) and to
 *    the local server daemon.  A caller describes the target in a parameter
 *    record (where to go, who logs in, which service it wants), hands it
 *    with an empty connection record to Cnx_Connect, and takes the socket
 *    from the connection afterwards, or reads the error code and text.
 *
 *    The conversation with the service is a line protocol: CR LF ended
 *    lines of at most 1015 characters from the client, numbered replies of
 *    at most 1023 bytes a line from the service.  The service greets with
 *    "220 Tamric Authentication Daemon Version <major>.<minor> ..." and may
 *    offer SSL (then every further byte travels inside TLS), display
 *    protocols ("DUZDisplayProtocol:IPC VNC") and SOAP.  The client logs in
 *    with "USER" and "PASS" (or the scrambled "XPAS"), then names its
 *    service ("GLOBAL", "CONNECT", "CONNECT_NOSTART", "CONNECT_ZPRA",
 *    "PROXY", "START", "STARTDEBUG").  A 630 reply hands out a ticket for
 *    another host, which the client follows (at most CNX_MAX_TICKETS times).
 *
 *    Safety rules the module keeps:
 *      - a remote login is sent only inside SSL, unless the setting
 *        "authd.allowClearTextLogin" is true;
 *      - no text from a caller may put a CR or LF into a line, and a line
 *        that does not fit is refused, never cut;
 *      - every wait has a bound: name lookup and connect
 *        ("authd.connectTimeout" seconds, default 60), 600 seconds without
 *        a byte from the service, 20 seconds for the local daemons;
 *      - the local daemons' sockets are trusted only when the run directory
 *        ("authd.runDirectory", default "/var/run/tamric"), the link in it,
 *        the link's target and the socket's peer belong to the expected user
 *        ("authd.socketOwnerUid", default 0) and are not writable by others;
 *      - descriptors are close-on-exec and passwords are wiped after use.
 *
 *    Ownership: parameters belong to their creator (Cnx_FreeParams), a
 *    connection to whoever made it (Cnx_FreeConnection, which also closes
 *    the descriptors it still holds).  Texts handed to setters are copied.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ssl.h"

/* Result codes: the error of a connection and the codes of the wrappers. */
typedef enum CnxResult {
   CNXERR_NONE = 0,
   CNXERR_NO_MEMORY = 1,
   CNXERR_CONNECT = 2,          /* cannot reach the host / daemon; SSL failed */
   CNXERR_PARAMS = 3,           /* parameters missing or unusable */
   CNXERR_ACCESS = 4,           /* login refused, access denied */
   CNXERR_NOT_OPEN = 5,         /* line sent or read on a closed connection */
   CNXERR_VERSION = 6,          /* version mismatch, ticket or agent refusal */
   CNXERR_UNUSED7 = 7,
   CNXERR_AUTHD_START = 8,      /* local service not found or not started */
   CNXERR_CONFIG = 9,           /* configuration file unusable or missing */
   CNXERR_IO = 10,              /* reading or writing the socket failed */
   CNXERR_UNEXPECTED = 11,      /* unexpected reply */
   CNXERR_MALFORMED = 12,       /* malformed reply, line too long */
   CNXERR_IN_USE = 13,          /* VM in use by a local console */
   CNXERR_PROXY = 14,           /* HTTP proxy failure */
   CNXERR_PASS_FD = 15,         /* descriptor hand-over or flags failed */
} CnxResult;

/* A short English text for a code ("unknown error" beyond the list). */
const char *Cnx_ResultToString(int code);

typedef enum CnxCredentialKind {
   CNX_CRED_UNSET = 0,
   CNX_CRED_USER = 1,           /* user name and password given */
   CNX_CRED_NONE = 2,           /* the local user, no login */
   CNX_CRED_PROXY = 3,          /* proxy command, no login */
} CnxCredentialKind;

typedef enum CnxMethod {
   CNX_METHOD_REMOTE = 1,       /* TCP to host and port */
   CNX_METHOD_LOCAL = 2,        /* start the local service */
   CNX_METHOD_SERVERD = 3,      /* pass a socket to the local server daemon */
} CnxMethod;

typedef enum CnxCommandKind {
   CNX_CMD_GLOBAL = 1,
   CNX_CMD_VM = 2,
   CNX_CMD_RAW = 3,
   CNX_CMD_AGENT = 4,
   CNX_CMD_BANNER = 5,
   CNX_CMD_PROXY = 6,
   CNX_CMD_RAW2 = 7,            /* handled as CNX_CMD_RAW */
} CnxCommandKind;

/* Display protocols offered in the banner. */
#define CNX_DISPLAY_IPC 1
#define CNX_DISPLAY_VNC 2

#define CNX_DEFAULT_PORT 902
#define CNX_DEFAULT_RAW_PORT 905
#define CNX_MAX_TICKETS 3
#define CNX_SCRAMBLE_KEY_LEN 8

typedef struct CnxParams {
   int credKind;                /* CnxCredentialKind */
   char *user;
   char *password;              /* zeroed before it is freed */
   uint8_t scramble;            /* send "XPAS"; set whenever a user is given */
   int method;                  /* CnxMethod */
   char *host;                  /* remote */
   int localFd;                 /* local: -1 without a pipe name */
   int port;                    /* remote */
   char *pipeName;              /* local: none on this platform */
   uint8_t useProxy;            /* remote; local: the local flag */
   char *proxyHost;
   int proxyPort;
   char *bypassList;            /* comma-separated host-name suffixes */
   int command;                 /* CnxCommandKind */
   char *cfgPath;               /* CNX_CMD_VM (and START) */
   char *service;               /* service name or command argument */
   uint8_t start;               /* "CONNECT" when set, else "CONNECT_NOSTART" */
   uint8_t debug;               /* "STARTDEBUG" rather than "START" */
} CnxParams;

typedef struct CnxTicket {
   char *ticket;
   char *host;
   int port;
} CnxTicket;

typedef struct CnxConnection CnxConnection;
typedef bool (*CnxCompletionFn)(CnxConnection *cnx, void *clientData);

struct CnxConnection {
   int fd;                      /* the result descriptor, -1 when none */
   int cnxFd;                   /* the conversation socket, -1 when closed */
   int error;                   /* CnxResult */
   char *errorText;
   int displayProtocols;
   uint8_t soap;
   SSLSock ssl;                 /* during the conversation only */
   uint8_t useSSL;              /* the service asked for SSL */
   uint8_t flag2;
   char *text1, *text2, *text3;
   char *host;                  /* copy of the remote host after success */
   CnxCompletionFn pendingStart;
   uint8_t hasTicket;
   CnxTicket ticket;
   /* Kept by the conversation. */
   int ticketsFollowed;
   bool remote;                 /* the conversation runs over the network */
   char *peerName;              /* the name the service's certificate must match */
};

/* Records. */
CnxConnection *Cnx_NewConnection(void);
void Cnx_FreeConnection(CnxConnection *cnx);
CnxParams *Cnx_CreateParams(const char *host, int port, const char *user,
                            const char *password, const char *cfgPath,
                            const char *service);
CnxParams *Cnx_CreateRawParams(const char *host, int port);
CnxParams *Cnx_CreateServerdParams(const char *service);
void Cnx_FreeParams(CnxParams *params);

/* Setters; texts are copied, out of memory stops the program. */
void Cnx_SetRemoteParams(CnxParams *params, const char *host, int port, const char *user,
                         const char *password);
void Cnx_SetLocalParams(CnxParams *params, const char *pipeName, const char *user,
                        const char *password, bool flag);
void Cnx_SetServerdParams(CnxParams *params);
void Cnx_SetVMParams(CnxParams *params, const char *cfgPath, const char *service,
                     bool start, bool debug);
void Cnx_SetBannerParams(CnxParams *params);
void Cnx_SetGlobalParams(CnxParams *params, const char *service);
void Cnx_SetRawParams(CnxParams *params);
void Cnx_SetAgentParams(CnxParams *params, const char *argument);
void Cnx_SetProxyCommandParams(CnxParams *params, const char *argument);
/* The HTTP proxy of remote parameters (NULL host: no proxy). */
void Cnx_SetHttpProxy(CnxParams *params, const char *proxyHost, int proxyPort,
                      const char *bypassList);

/* Connecting. */
bool Cnx_Connect(CnxParams *params, CnxConnection *cnx);
bool Cnx_StartVM(CnxParams *params, bool wait, CnxConnection *cnx);
bool Cnx_CompleteStartVM(CnxConnection *cnx, void *clientData);
bool Cnx_ConnectLocal(void);
int Cnx_ConnectSocket(CnxParams *params, CnxConnection *cnx, SSLSock *sslOut);
int Cnx_OpenConnection(const char *host, int port, const char *user, const char *password,
                       const char *cfgPath, const char *service, SSLSock *sslOut);
int Cnx_OpenRawConnection(const char *host, int port, SSLSock *sslOut);
int Cnx_OpenServerdConnection(const char *service, SSLSock *sslOut);
bool Cnx_Init(void);
bool Cnx_Exit(void);

/* Results. */
int Cnx_GetFd(CnxConnection *cnx, bool take);
int Cnx_TakeConversationFd(CnxConnection *cnx, bool take);
bool Cnx_IsDataWaiting(CnxConnection *cnx);
bool Cnx_UseSSL(CnxConnection *cnx);
void Cnx_SetUseSSL(CnxConnection *cnx, bool useSSL);
int Cnx_GetDisplayProtocols(CnxConnection *cnx);
int Cnx_GetErrorCode(CnxConnection *cnx);
const char *Cnx_GetLastError(CnxConnection *cnx);
int Cnx_DupLastError(CnxConnection *cnx, char **text);

/* Password scramble (reversible: it hides, it does not protect). */
char *Cnx_ScramblePassword(const char *password, const char *key);
char *Cnx_UnscramblePassword(const char *text, const char *key);
/*
 * The scramble key shared with the authentication service: the setting
 * "authd.scrambleKey" when it is 8 printable ASCII characters, else the
 * built-in one.  `key` gets CNX_SCRAMBLE_KEY_LEN characters and a NUL.
 */
void Cnx_GetScrambleKey(char key[CNX_SCRAMBLE_KEY_LEN + 1]);

/* Banner offers. */
int Cnx_ParseDisplayProtocols(const char *text);
bool Cnx_HasSoapProtocol(const char *text);
void Cnx_FormatDisplayProtocols(int flags, char *buf, size_t size);

/* The local service program (a copy; NULL: back to the preference). */
void Cnx_SetAuthdPath(const char *path);

/* UNIX-domain sockets of the local daemons and machine processes. */
char *CnxUnixHashCfg(const char *cfgName);
int CnxUnix_ConnectCfgSocket(const char *cfgName, const char *sockName);
int CnxUnix_ConnectServer(const char *cfgName, const char *sockName, int seconds);
int CnxUnix_ConnectVMSocket(const char *cfgPath, const char *sockName, int seconds);
int CnxUnix_TryVMSocket(const char *cfgPath, const char *sockName);
int CnxUnix_PassFd(int sock, int fdToPass, const char *target, bool ssl, bool proxy,
                   const char *extra);
/* Both ends non-blocking and close-on-exec. */
bool CnxUnix_SocketPair(int *fd0, int *fd1);
/* Both ends blocking and close-on-exec. */
bool CnxUnix_SocketPairCloexec(int *fd0, int *fd1);

/* Per-configuration locks of the service ("authd.lockPrefix" + escaped name). */
char *VMAuthdConfigLockPath(const char *cfgName);
bool VMAuthdLockConfig(const char *cfgName, int seconds);
bool VMAuthdUnlockConfig(const char *cfgName);
