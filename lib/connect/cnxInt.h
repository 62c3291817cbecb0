/*
 * cnxInt.h --
 *
 *    Inside the connection module: the conversation with the
 *    authentication service (transport, line protocol, login), the local
 *    ways of getting its socket, and the settings they read.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "cnx.h"

/* Line sizes of the conversation. */
#define CNX_LINE_SIZE 1024            /* received line, CR LF included, plus NUL */
#define CNX_SEND_TEXT_MAX 1015        /* sent text before the CR LF */
/* What one answer may hold, whatever the caller's buffer keeps of it. */
#define CNX_REPLY_MAX_LINES 256
#define CNX_REPLY_MAX_BYTES 65536     /* CR LF included */
#define CNX_PROXY_LINE_SIZE 4096
#define CNX_PROXY_MAX_HEADERS 100

/* Settings (with their defaults). */
bool CnxAllowClearTextLogin(void);
int32_t CnxConnectTimeoutMs(void);
char *CnxRunDirectory(void);          /* allocated */
char *CnxLockPrefix(void);            /* allocated */
uid_t CnxSocketOwnerUid(void);

/* Error slot and transport. */
void CnxSetError(CnxConnection *cnx, int code, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
void CnxSetErrorV(CnxConnection *cnx, int code, const char *fmt, va_list args);
bool CnxIsOpen(const CnxConnection *cnx);
void CnxAuthdClose(CnxConnection *cnx, int code, const char *text);
void CnxAuthdRelease(CnxConnection *cnx, bool keep);
bool CnxAuthdWrapSocket(CnxConnection *cnx);
bool CnxAuthdConnectTCP(CnxConnection *cnx, const char *host, int port);
bool CnxAuthdConnectDirect(CnxParams *params, CnxConnection *cnx);
bool CnxUseProxyForHost(const CnxParams *params);
char *EnumStrings(const char *list, char delimiter, const char **next);
bool CnxAuthdConnectProxy(CnxParams *params, CnxConnection *cnx);
int CnxParseHttpStatusLine(const char *line, char **version, int *code, char **reason,
                           char **errorText);
bool CnxAuthdReadStringCRLF(CnxConnection *cnx, char *buf, size_t size);
/*
 * What one answer of a peer (a reply of the service, the proxy's status
 * and headers) may take once its first byte has come: the quiet time
 * before that first byte stays the line reader's own.
 */
typedef struct CnxAnswerBudget {
   int64_t limitMs;        /* from the first byte to the last */
   int64_t deadlineMs;     /* 0 until the first byte */
} CnxAnswerBudget;
void CnxAnswerBudgetInit(CnxAnswerBudget *budget);
/* CnxAuthdReadStringCRLF within a budget shared by the lines of one answer. */
bool CnxAuthdReadLine(CnxConnection *cnx, char *buf, size_t size, CnxAnswerBudget *budget);
/* The proxy's answer to CONNECT on the open, wrapped socket: status and headers. */
bool CnxAuthdReadProxyAnswer(CnxParams *params, CnxConnection *cnx);
bool CnxAuthdWriteStringCRLF(CnxConnection *cnx, char *buf, size_t size);
bool CnxAuthdConnect(CnxParams *params, CnxConnection *cnx);
/* The quiet time before a read gives up, and between its log lines. */
void CnxSetReadLimitsForTest(int64_t totalMs, int64_t logEveryMs);

/* Line protocol. */
bool CnxAuthdSendLine(CnxConnection *cnx, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));
int CnxAuthdReadReply(CnxConnection *cnx, char *buf, size_t size);
bool CnxAuthdCheckBanner(CnxConnection *cnx, const char *banner);
bool CnxAuthdLogin(CnxParams *params, CnxConnection *cnx);
bool CnxAuthdSendCommand(CnxParams *params, CnxConnection *cnx);
bool CnxAuthdStartVM(CnxParams *params, bool wait, CnxConnection *cnx);
bool CnxAuthdWaitStart(CnxConnection *cnx, void *clientData);
void CnxAuthdStripCodes(char *text);
void CnxFreeTicket(CnxTicket *ticket);
/* True when a caller's text may go into a line (no CR, LF). */
bool CnxIsLineSafe(const char *text);

/* Connection sequence. */
bool CnxAuthdConnectAndLogin(CnxParams *params, CnxConnection *cnx);
void CnxClearParams(CnxParams *params);

/* Local ways. */
bool CnxFindAuthd(char *buf, size_t size);
bool CnxStartAuthd(CnxConnection *cnx, const char *path, ...);
bool CnxStartAuthdArgv(CnxConnection *cnx, const char *path, const char *const *args);
bool CnxConnectLocalAuthd(CnxParams *params, CnxConnection *cnx);
bool CnxConnectServerd(CnxParams *params, CnxConnection *cnx);
/* Forgets the resolved service path (tests that change the preference). */
void CnxForgetAuthdPathForTest(void);
