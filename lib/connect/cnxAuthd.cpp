/*
 * cnxAuthd.cpp --
 *
 *    The socket to the authentication service: TCP directly or through an
 *    HTTP proxy tunnel, CR LF line reading and writing through an SSL
 *    socket record, the connection's error slot, and the opening of a
 *    conversation (connect, banner, SSL).
 */

#include <algorithm>

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "cnxInt.h"
#include "netSocket.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "timeutil.h"

namespace {

/* Quiet time allowed between two bytes from the service, and the log pace. */
int64_t gReadLimitMs = 600 * 1000;
int64_t gReadLogEveryMs = 58 * 1000;

} // namespace

void
CnxSetReadLimitsForTest(int64_t totalMs, int64_t logEveryMs)
{
   gReadLimitMs = totalMs;
   gReadLogEveryMs = logEveryMs;
}

/* The error slot. */

void
CnxSetErrorV(CnxConnection *cnx, int code, const char *fmt, va_list args)
{
   if (cnx == NULL) {
      return;
   }
   char text[1024] = "";
   if (fmt != NULL) {
      Str_Vsnprintf(text, sizeof text, fmt, args);
   }
   free(cnx->errorText);
   cnx->errorText = text[0] != '\0' ? UTIL_STRDUP(text) : NULL;
   cnx->error = code;
}

void
CnxSetError(CnxConnection *cnx, int code, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   CnxSetErrorV(cnx, code, fmt, args);
   va_end(args);
}

bool
CnxIsOpen(const CnxConnection *cnx)
{
   return cnx->cnxFd >= 0 || cnx->fd >= 0;
}

void
CnxAuthdClose(CnxConnection *cnx, int code, const char *text)
{
   ASSERT(CnxIsOpen(cnx));
   if (cnx->ssl != NULL) {
      SSL_Shutdown(cnx->ssl);
      cnx->ssl = NULL;
   }
   if (cnx->cnxFd >= 0) {
      NetSocket_Close(cnx->cnxFd);
      cnx->cnxFd = -1;
   }
   if (text != NULL) {
      CnxSetError(cnx, code, "%s", text);
   }
}

void
CnxAuthdRelease(CnxConnection *cnx, bool keep)
{
   ASSERT(CnxIsOpen(cnx));
   if (cnx->ssl != NULL) {
      SSL_Shutdown(cnx->ssl);   // the record does not own the descriptor
      cnx->ssl = NULL;
   }
   if (!keep) {
      cnx->fd = cnx->cnxFd;
      cnx->cnxFd = -1;
   }
}

bool
CnxAuthdWrapSocket(CnxConnection *cnx)
{
   ASSERT(cnx->cnxFd >= 0 && cnx->ssl == NULL);
   cnx->ssl = SSL_New(cnx->cnxFd, false);
   return cnx->ssl != NULL;
}

/* TCP. */

namespace {

#ifdef _WIN32
/*
 * Host lookup.  No thread may be started for it (the libraries drive
 * everything from the caller's thread) and Winsock has no cancellable
 * lookup on every system served, so the lookup is the plain call, bounded
 * by the system resolver's own retries.
 */
int
LookUp(const char *host, int port, struct addrinfo **result, int32_t timeoutMs)
{
   char service[16];
   Str_Snprintf(service, sizeof service, "%d", port);
   struct addrinfo hints = {};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   return getaddrinfo(host, service, &hints, result);
}

/* connect() bounded in time; 0 or an errno value. */
int
ConnectWithin(int fd, const struct sockaddr *addr, socklen_t len, int32_t timeoutMs)
{
   bool wasNonBlocking = NetSocket_IsNonBlocking(fd);
   if (!NetSocket_SetNonBlocking(fd, true)) {
      return errno;
   }
   int err = 0;
   if (connect((SOCKET)fd, addr, len) != 0) {
      err = WSAGetLastError() == WSAEWOULDBLOCK ? EINPROGRESS : ECONNREFUSED;
   }
   if (err == EINPROGRESS) {
      // select() reports a refused connect in its exception set, which
      // WSAPoll does not do on every system.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET((SOCKET)fd, &writable);
      FD_SET((SOCKET)fd, &failed);
      struct timeval tv = {(long)(timeoutMs / 1000), (long)(timeoutMs % 1000) * 1000};
      int n = select(0, NULL, &writable, &failed, &tv);
      if (n == 0) {
         err = ETIMEDOUT;
      } else if (n < 0 || FD_ISSET((SOCKET)fd, &failed)) {
         err = ECONNREFUSED;
      } else {
         err = 0;
      }
   }
   if (!wasNonBlocking) {
      NetSocket_SetNonBlocking(fd, false);
   }
   return err;
}
#else
/* Host lookup bounded in time: getaddrinfo_a, cancelled when it runs out. */
int
LookUp(const char *host, int port, struct addrinfo **result, int32_t timeoutMs)
{
   char service[16];
   Str_Snprintf(service, sizeof service, "%d", port);
   struct addrinfo hints = {};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;

   struct gaicb *req = static_cast<struct gaicb *>(Util_SafeCalloc(1, sizeof *req));
   req->ar_name = UTIL_STRDUP(host);
   req->ar_service = UTIL_STRDUP(service);
   struct addrinfo *hintsCopy = static_cast<struct addrinfo *>(Util_SafeMalloc(sizeof hints));
   *hintsCopy = hints;
   req->ar_request = hintsCopy;

   int rc = getaddrinfo_a(GAI_NOWAIT, &req, 1, NULL);
   if (rc == 0) {
      int64_t deadline = TimeUtil_MonotonicMs() + timeoutMs;
      for (;;) {
         int64_t left = deadline - TimeUtil_MonotonicMs();
         if (left <= 0) {
            rc = EAI_AGAIN;
            break;
         }
         struct timespec ts = {(time_t)(left / 1000), (long)(left % 1000) * 1000000};
         const struct gaicb *list[1] = {req};
         gai_suspend(list, 1, &ts);
         rc = gai_error(req);
         if (rc != EAI_INPROGRESS) {
            break;
         }
      }
      if (rc == EAI_AGAIN && gai_error(req) == EAI_INPROGRESS &&
          gai_cancel(req) != EAI_CANCELED) {
         // The resolver still owns the request: leave it to finish alone.
         Log("CNX: host lookup for %s timed out\n", host);
         return EAI_AGAIN;
      }
   }
   if (rc == 0) {
      *result = req->ar_result;
   } else if (req->ar_result != NULL) {
      freeaddrinfo(req->ar_result);
   }
   free((void *)req->ar_name);
   free((void *)req->ar_service);
   free(hintsCopy);
   free(req);
   return rc;
}

/* connect() bounded in time; 0 or an errno value. */
int
ConnectWithin(int fd, const struct sockaddr *addr, socklen_t len, int32_t timeoutMs)
{
   int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      return errno;
   }
   int err = 0;
   if (connect(fd, addr, len) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
         int64_t deadline = TimeUtil_MonotonicMs() + timeoutMs;
         for (;;) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            int64_t left = deadline - TimeUtil_MonotonicMs();
            if (left <= 0) {
               err = ETIMEDOUT;
               break;
            }
            int n = poll(&pfd, 1, (int)left);
            if (n < 0 && errno == EINTR) {
               continue;
            }
            if (n <= 0) {
               err = n == 0 ? ETIMEDOUT : errno;
               break;
            }
            socklen_t errLen = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
               err = errno;
            }
            break;
         }
      }
   }
   fcntl(fd, F_SETFL, flags);
   return err;
}
#endif

} // namespace

bool
CnxAuthdConnectTCP(CnxConnection *cnx, const char *host, int port)
{
#ifdef _WIN32
   if (!NetSocket_Init()) {
      CnxSetError(cnx, CNXERR_CONNECT, "Cannot start Windows Sockets");
      return false;
   }
   const int protocol = IPPROTO_TCP;
   const int socketType = SOCK_STREAM;
#else
   struct protoent *proto = getprotobyname("tcp");
   if (proto == NULL) {
      CnxSetError(cnx, CNXERR_CONNECT, "Cannot find TCP protocol: %s", strerror(errno));
      return false;
   }
   const int protocol = proto->p_proto;
   const int socketType = SOCK_STREAM | SOCK_CLOEXEC;
#endif
   if (port < 1 || port > 65535) {
      CnxSetError(cnx, CNXERR_CONNECT, "Cannot connect to host %s: invalid port %d", host,
                  port);
      return false;
   }
   struct addrinfo *addrs = NULL;
   int rc = LookUp(host, port, &addrs, CnxConnectTimeoutMs());
   if (rc != 0) {
      CnxSetError(cnx, CNXERR_CONNECT, "Host address lookup for server %s failed: %s", host,
                  gai_strerror(rc));
      return false;
   }
#ifdef _WIN32
   SOCKET s = socket(addrs->ai_family, socketType, protocol);
   int fd = s == INVALID_SOCKET ? -1 : (int)s;
   if (fd < 0) {
      errno = EIO;
#else
   int fd = socket(addrs->ai_family, socketType, protocol);
   if (fd < 0) {
#endif
      CnxSetError(cnx, CNXERR_CONNECT, "Cannot open TCP socket: %s", strerror(errno));
      freeaddrinfo(addrs);
      return false;
   }
   int err = ConnectWithin(fd, addrs->ai_addr, addrs->ai_addrlen, CnxConnectTimeoutMs());
   freeaddrinfo(addrs);
   /*
    * The conversation and the database stream after it are small requests
    * each waiting for its answer: held back for coalescing, every round
    * trip would wait out the peer's delayed acknowledgement.
    */
   int noDelay = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, (const char *)&noDelay, sizeof noDelay);
   if (err != 0) {
      NetSocket_Close(fd);
      CnxSetError(cnx, CNXERR_CONNECT, "Cannot connect to host %s: %s", host, strerror(err));
      return false;
   }
   cnx->cnxFd = fd;
   return true;
}

bool
CnxAuthdConnectDirect(CnxParams *params, CnxConnection *cnx)
{
   if (params->user == NULL && params->command != CNX_CMD_BANNER &&
       params->credKind != CNX_CRED_PROXY) {
      CnxSetError(cnx, CNXERR_PARAMS, "Must specify username and password");
      return false;
   }
   return CnxAuthdConnectTCP(cnx, params->host, params->port);
}

/* Proxy. */

char *
EnumStrings(const char *list, char delimiter, const char **next)
{
   *next = NULL;
   if (list == NULL || *list == '\0') {
      return NULL;
   }
   const char *end = strchr(list, delimiter);
   if (end != NULL) {
      *next = end + 1;
   } else {
      end = list + strlen(list);
   }
   const char *start = list;
   while (start < end && isspace((unsigned char)*start)) {
      start++;
   }
   while (end > start && isspace((unsigned char)end[-1])) {
      end--;
   }
   char *token = strndup(start, end - start);
   if (token == NULL) {
      Warning("EnumStrings: Out of memory while enumerating string.\n");
      *next = NULL;
   }
   return token;
}

bool
CnxUseProxyForHost(const CnxParams *params)
{
   if (!params->useProxy) {
      return false;
   }
   if (params->bypassList == NULL) {
      return true;
   }
   const char *host = params->host != NULL ? params->host : "";
   size_t hostLen = strlen(host);
   const char *pos = params->bypassList;
   while (pos != NULL) {
      const char *next;
      char *token = EnumStrings(pos, ',', &next);
      if (token == NULL) {
         break;
      }
      /*
       * A token names a domain: it matches the host itself or the host's
       * names below it, label by label, so "example.com" never covers
       * "evilexample.com".  A leading dot (".example.com") means the same.
       */
      const char *suffix = token[0] == '.' ? token + 1 : token;
      size_t len = strlen(suffix);
      bool bypass = false;
      if (len > 0 && len <= hostLen && strcasecmp(host + hostLen - len, suffix) == 0) {
         bypass = len == hostLen || host[hostLen - len - 1] == '.';
      }
      free(token);
      if (bypass) {
         return false;
      }
      pos = next;
   }
   return true;
}

int
CnxParseHttpStatusLine(const char *line, char **version, int *code, char **reason,
                       char **errorText)
{
   const char *err = NULL;
   char *ver = NULL;
   char *why = NULL;
   int value = 0;
   char msg[128];

   if (strncmp(line, "HTTP/", 5) != 0) {
      Str_Snprintf(msg, sizeof msg, "Response status line did not begin with '%s'.", "HTTP/");
      err = msg;
   } else {
      const char *space = strchr(line + 5, ' ');
      if (space == NULL) {
         err = "Premature end of status line while getting version number.";
      } else {
         ver = strndup(line + 5, space - (line + 5));
         const char *p = space + 1;
         if (strlen(p) < 4) {
            err = "Premature end of status line while getting status code.";
         } else if (!isdigit((unsigned char)p[0]) || !isdigit((unsigned char)p[1]) ||
                    !isdigit((unsigned char)p[2]) || p[3] != ' ') {
            err = "Invalid data read while getting status code.";
         } else {
            value = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
            const char *r = p + 4;
            size_t len = strlen(r);
            while (len > 0 && (r[len - 1] == '\r' || r[len - 1] == '\n')) {
               len--;
            }
            why = strndup(r, len);
            if (ver == NULL || why == NULL) {
               free(ver);
               free(why);
               return 1;
            }
         }
      }
   }
   if (err != NULL) {
      free(ver);
      free(why);
      if (version != NULL) {
         *version = NULL;
      }
      if (reason != NULL) {
         *reason = NULL;
      }
      if (errorText != NULL) {
         *errorText = UTIL_STRDUP(err);
      }
      return 11;
   }
   if (version != NULL) {
      *version = ver;
   } else {
      free(ver);
   }
   if (reason != NULL) {
      *reason = why;
   } else {
      free(why);
   }
   if (code != NULL) {
      *code = value;
   }
   return 0;
}

bool
CnxAuthdConnectProxy(CnxParams *params, CnxConnection *cnx)
{
   if (params->proxyHost == NULL) {
      CnxSetError(cnx, CNXERR_PROXY, "Proxy host not specified.");
      return false;
   }
   if (params->proxyPort == 0) {
      CnxSetError(cnx, CNXERR_PROXY, "Proxy port not specified.");
      return false;
   }
   if (!CnxIsLineSafe(params->host)) {
      CnxSetError(cnx, CNXERR_PARAMS, "Invalid character in host name");
      return false;
   }
   if (!CnxAuthdConnectTCP(cnx, params->proxyHost, params->proxyPort)) {
      CnxSetError(cnx, CNXERR_PROXY, "Could not establish a connection to the proxy.");
      return false;
   }
   if (!CnxAuthdWrapSocket(cnx)) {
      CnxAuthdClose(cnx, CNXERR_NO_MEMORY, "Out of memory");
      return false;
   }

   char line[CNX_PROXY_LINE_SIZE];
   if (Str_Snprintf(line, sizeof line - 2, "CONNECT %s:%d HTTP/1.1%sHost: %s%s", params->host,
                    params->port, "\r\n", params->host, "\r\n") < 0) {
      CnxAuthdClose(cnx, CNXERR_PARAMS, "Host name too long");
      return false;
   }
   if (!CnxAuthdWriteStringCRLF(cnx, line, sizeof line)) {
      CnxSetError(cnx, CNXERR_PROXY, "Could not establish a tunnel through proxy.");
      if (CnxIsOpen(cnx)) {
         CnxAuthdClose(cnx, 0, NULL);
      }
      return false;
   }
   if (!CnxAuthdReadProxyAnswer(params, cnx)) {
      return false;
   }
   SSL_Shutdown(cnx->ssl);
   cnx->ssl = NULL;
   return cnx->cnxFd >= 0;
}

bool
CnxAuthdReadProxyAnswer(CnxParams *params, CnxConnection *cnx)
{
   char line[CNX_PROXY_LINE_SIZE];
   CnxAnswerBudget budget;
   CnxAnswerBudgetInit(&budget);
   if (!CnxAuthdReadLine(cnx, line, sizeof line, &budget)) {
      CnxSetError(cnx, CNXERR_PROXY, "Invalid response from proxy while requesting tunnel.");
      return false;
   }
   int code = 0;
   char *reason = NULL;
   char *errText = NULL;
   if (CnxParseHttpStatusLine(line, NULL, &code, &reason, &errText) != 0) {
      CnxAuthdClose(cnx, CNXERR_PROXY, errText != NULL ? errText : "Out of memory");
      free(errText);
      return false;
   }
   Log("Proxy response: '%s' code: %d reason: '%s'\n", line, code, reason);
   if (code < 200 || code > 299) {
      char text[1024];
      Str_Snprintf(text, sizeof text, "Failed to connect to proxy %s:%d.  Error %d: %s.",
                   params->proxyHost, params->proxyPort, code, reason);
      CnxAuthdClose(cnx, CNXERR_PROXY, text);
      free(reason);
      return false;
   }
   free(reason);
   /* The headers end with an empty line; a proxy that never ends them is cut off. */
   for (int headers = 0;; headers++) {
      if (headers == CNX_PROXY_MAX_HEADERS) {
         CnxAuthdClose(cnx, CNXERR_PROXY, "Too many header lines from proxy.");
         return false;
      }
      if (!CnxAuthdReadLine(cnx, line, sizeof line, &budget)) {
         CnxSetError(cnx, CNXERR_PROXY, "Tunnel connection was closed unexpectedly.");
         return false;
      }
      if (line[0] == '\0') {
         return true;
      }
   }
}

/* Lines. */

void
CnxAnswerBudgetInit(CnxAnswerBudget *budget)
{
   budget->limitMs = CnxConnectTimeoutMs();
   budget->deadlineMs = 0;
}

bool
CnxAuthdReadStringCRLF(CnxConnection *cnx, char *buf, size_t size)
{
   return CnxAuthdReadLine(cnx, buf, size, NULL);
}

bool
CnxAuthdReadLine(CnxConnection *cnx, char *buf, size_t size, CnxAnswerBudget *budget)
{
   ASSERT(size >= 2);
   if (cnx->cnxFd < 0 || cnx->ssl == NULL) {
      CnxSetError(cnx, CNXERR_NOT_OPEN, NULL);
      return false;
   }
   size_t len = 0;
   int64_t lastByte = TimeUtil_MonotonicMs();
   int64_t nextLog = lastByte + gReadLogEveryMs;
   for (;;) {
      if (SSL_Pending(cnx->ssl) == 0) {
         int64_t now = TimeUtil_MonotonicMs();
         /* Said before the limit is judged, so that a wait that overran
          * both on a busy machine still leaves its trace in the log. */
         if (now >= nextLog) {
            Log("CnxAuthdReadStringCRLF: Have not been able to read a single character for "
                "the last %ld seconds\n", (long)((now - lastByte) / 1000));
            nextLog += gReadLogEveryMs;
         }
         if (now - lastByte > gReadLimitMs) {
            CnxAuthdClose(cnx, CNXERR_IO, "Connection terminated by server");
            return false;
         }
         int64_t deadline = budget != NULL ? budget->deadlineMs : 0;
         if (deadline != 0 && now >= deadline) {
            // A peer that sends an answer a byte at a time still has to finish it.
            Log("CnxAuthdReadStringCRLF: No complete answer within %ld seconds\n",
                (long)(budget->limitMs / 1000));
            CnxAuthdClose(cnx, CNXERR_IO, "Timed out reading a response from the server");
            return false;
         }
         int64_t wake = std::min(nextLog, lastByte + gReadLimitMs + 1);
         if (deadline != 0) {
            wake = std::min(wake, deadline);
         }
         int64_t wait = wake - now;
         int n = NetSocket_Wait(cnx->cnxFd, false,
                                wait < 0 ? 0 : (int)std::min<int64_t>(wait, INT32_MAX));
         if (n == 0 || (n < 0 && errno == EINTR)) {
            continue;
         }
      }
      char c;
      ssize_t n = SSL_Read(cnx->ssl, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
         continue;
      }
      if (n == 0) {
         // End of stream: the service has gone, waiting longer changes nothing.
         CnxAuthdClose(cnx, CNXERR_IO, "Connection terminated by server");
         return false;
      }
      if (n < 0) {
         char text[1024];
         Str_Snprintf(text, sizeof text, "Error reading from tamric-authd socket. Reason: %s",
                      strerror(errno));
         CnxAuthdClose(cnx, CNXERR_IO, text);
         return false;
      }
      lastByte = TimeUtil_MonotonicMs();
      nextLog = lastByte + gReadLogEveryMs;
      if (budget != NULL && budget->deadlineMs == 0) {
         budget->deadlineMs = lastByte + budget->limitMs;
      }
      buf[len++] = c;
      if (len >= size) {
         // The byte took the last place: no room is left for the terminator.
         buf[size - 1] = '\0';
         CnxAuthdClose(cnx, CNXERR_MALFORMED,
                       "Buffer overrun while reading from network connection");
         return false;
      }
      if (c == '\n') {
         if (len >= 2 && buf[len - 2] == '\r') {
            buf[len - 2] = '\0';
            CnxSetError(cnx, 0, NULL);
            return true;
         }
         buf[len] = '\0';
         CnxAuthdClose(cnx, CNXERR_MALFORMED, "Malformed response from server");
         return false;
      }
   }
}

bool
CnxAuthdWriteStringCRLF(CnxConnection *cnx, char *buf, size_t size)
{
   if (cnx->cnxFd < 0 || cnx->ssl == NULL) {
      CnxSetError(cnx, CNXERR_NOT_OPEN, NULL);
      return false;
   }
   size_t len = strlen(buf);
   ASSERT(len + 3 <= size);
   buf[len++] = '\r';
   buf[len++] = '\n';
   buf[len] = '\0';
   size_t done = 0;
   while (done < len) {
      ssize_t n = SSL_Write(cnx->ssl, buf + done, len - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         char text[1024];
         Str_Snprintf(text, sizeof text, "Error writing to tamric-authd socket. Reason: %s",
                      n == 0 ? "connection closed" : strerror(errno));
         CnxAuthdClose(cnx, CNXERR_IO, text);
         return false;
      }
      if ((size_t)n < len - done) {
         NOT_TESTED();
      }
      done += (size_t)n;
   }
   CnxSetError(cnx, 0, NULL);
   return true;
}

/* Opening a conversation. */

bool
CnxAuthdConnect(CnxParams *params, CnxConnection *cnx)
{
   ASSERT(!CnxIsOpen(cnx));
   cnx->remote = params->method == CNX_METHOD_REMOTE;
   if (params->method == CNX_METHOD_REMOTE) {
      if (params->command != CNX_CMD_BANNER && params->credKind != CNX_CRED_PROXY &&
          (params->user == NULL || params->password == NULL)) {
         CnxSetError(cnx, CNXERR_PARAMS, "Must specify username and password");
         return false;
      }
      bool ok = CnxUseProxyForHost(params) ? CnxAuthdConnectProxy(params, cnx)
                                           : CnxAuthdConnectDirect(params, cnx);
      if (!ok) {
         return false;
      }
      free(cnx->peerName);
      cnx->peerName = UTIL_STRDUP(params->host);
   } else {
      if (!CnxConnectLocalAuthd(params, cnx)) {
         return false;
      }
      free(cnx->peerName);
      cnx->peerName = UTIL_STRDUP("localhost");
   }
   if (params->command == CNX_CMD_RAW || params->command == CNX_CMD_RAW2) {
      return true;
   }
   if (!CnxAuthdWrapSocket(cnx)) {
      CnxAuthdClose(cnx, CNXERR_NO_MEMORY, "Out of memory");
      return false;
   }
   char banner[CNX_LINE_SIZE];
   if (CnxAuthdReadReply(cnx, banner, sizeof banner) == 0) {
      return false;
   }
   if (!CnxAuthdCheckBanner(cnx, banner)) {
      CnxAuthdClose(cnx, 0, NULL);
      return false;
   }
   if (strstr(banner, "SSL") != NULL) {
      cnx->useSSL = 1;
      SSL_SetPeerName(cnx->ssl, cnx->peerName);
      // A failed handshake leaves the record failed: the next line reports it.
      SSL_Connect(cnx->ssl);
   }
   cnx->displayProtocols = Cnx_ParseDisplayProtocols(banner);
   cnx->soap = Cnx_HasSoapProtocol(banner);
   return true;
}
