/*
 * httpPosix.cpp --
 *
 *    One fetch over a POSIX socket: resolve, connect, send, read the
 *    headers, follow a redirect or copy the body.  The socket stays
 *    non-blocking and every wait goes through poll() with the limit's
 *    time-out, so a server that accepts and then says nothing costs the
 *    caller one read time-out, never its thread.
 */

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "httpInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

// Fetches a URL into a caller's stdio stream, one new connection per hop. Http_Fetch fixes a
// single deadline and loops over HttpFetchOnce, which hands back either a final result or the next
// URL. Inside a hop, an HttpResult is carried from step to step, and a step runs only while it is
// still HTTP_OK. Reading and sending try the socket first and call HttpWait only when it would
// block. The deadline is passed down to each of those waits, so the time one hop uses is lost to
// the next.
#define HTTP_READ_CHUNK 1024

// Returns string literals, which the caller must not free. The switch has no default, so compilers
// that check enum switches can point out a result added without a text; a value outside the enum
// reaches the last return.
const char *
Http_ResultToString(HttpResult result)
{
   switch (result) {
   case HTTP_OK: return "success";
   case HTTP_ERR_BAD_URL: return "the URL is not a valid http URL";
   case HTTP_ERR_BAD_PROXY: return "the HTTP proxy is not a valid http URL";
   case HTTP_ERR_RESOLVE: return "the host name could not be resolved";
   case HTTP_ERR_SOCKET: return "no socket could be created";
   case HTTP_ERR_CONNECT: return "the server could not be reached";
   case HTTP_ERR_SEND: return "the request could not be sent";
   case HTTP_ERR_TIMEOUT: return "the server stopped answering";
   case HTTP_ERR_READ: return "the connection failed while reading";
   case HTTP_ERR_HEADERS_TOO_LARGE: return "the response headers are too large";
   case HTTP_ERR_NO_HEADER_END: return "the response ended inside its headers";
   case HTTP_ERR_BAD_RESPONSE: return "the response's status line does not parse";
   case HTTP_ERR_STATUS: return "the server answered with an error status";
   case HTTP_ERR_TOO_MANY_REDIRECTS: return "too many redirects";
   case HTTP_ERR_BODY_TOO_LARGE: return "the response body is too large";
   case HTTP_ERR_WRITE: return "the body could not be written";
   }
   return "unknown HTTP result";
}

// Only the connect and read time-outs come from the preferences; the other limits are constants.
void
Http_GetLimits(HttpLimits *limits)
{
   limits->connectTimeoutMs =
      Preference_GetLong(HTTP_DEFAULT_CONNECT_TIMEOUT_MS, HTTP_CONNECT_TIMEOUT_SETTING);
   // Zero or a negative number must not reach poll(), where 0 means no wait at all and a negative
   // value means waiting without end.
   if (limits->connectTimeoutMs < 1) {
      limits->connectTimeoutMs = HTTP_DEFAULT_CONNECT_TIMEOUT_MS;
   }
   limits->readTimeoutMs =
      Preference_GetLong(HTTP_DEFAULT_READ_TIMEOUT_MS, HTTP_READ_TIMEOUT_SETTING);
   if (limits->readTimeoutMs < 1) {
      limits->readTimeoutMs = HTTP_DEFAULT_READ_TIMEOUT_MS;
   }
   limits->totalTimeoutMs = HTTP_DEFAULT_TOTAL_TIMEOUT_MS;
   limits->maxRedirects = HTTP_MAX_REDIRECTS;
   limits->maxHeaderBytes = HTTP_MAX_HEADER_BYTES;
   limits->maxBodyBytes = HTTP_MAX_BODY_BYTES;
}

// The monotonic clock keeps deadlines steady when the wall clock is set. Seconds are widened to 64
// bits before the multiplication; 12 s and 345678901 ns give 12345.
int64_t
HttpNowMs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/*
 * Waits for `events` on the socket, at most `timeoutMs` and never past
 * `deadline`: 1 ready, 0 timed out, -1 failed.
 */
static int
HttpWait(int fd, short events, int timeoutMs, int64_t deadline)
{
   struct pollfd p = {fd, events, 0};
   int n;
   do {
      int wait = timeoutMs;
      if (deadline != 0) {
         int64_t left = deadline - HttpNowMs();
         // A spent deadline returns here, before a negative remainder could turn into an endless
         // poll().
         if (left <= 0) {
            return 0;
         }
         // The shorter bound wins: with a time-out of 1000 and 300 ms left to the deadline, poll()
         // waits 300. The remainder is worked out again after each interrupted call.
         if (left < wait) {
            wait = (int)left;
         }
      }
      n = poll(&p, 1, wait);
   } while (n < 0 && errno == EINTR);
   // A result of 1 can also mean an error or hang-up on the socket, so callers learn the real
   // state from their next recv(), send() or SO_ERROR.
   return n;
}

/* Up to `size` bytes: HTTP_OK with *got 0 at the end of the connection. */
static HttpResult
HttpReadSome(int fd, char *buf, size_t size, int timeoutMs, int64_t deadline, size_t *got)
{
   for (;;) {
      ssize_t n = recv(fd, buf, size, 0);
      if (n >= 0) {
         *got = (size_t)n;
         return HTTP_OK;
      }
      if (errno == EINTR) {
         continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
         return HTTP_ERR_READ;
      }
      int ready = HttpWait(fd, POLLIN, timeoutMs, deadline);
      if (ready == 0) {
         return HTTP_ERR_TIMEOUT;
      }
      if (ready < 0) {
         return HTTP_ERR_READ;
      }
   }
}

// Grows one buffer chunk by chunk and searches it after each read. The bytes after the marker stay
// in the buffer too, and HttpFetchOnce relies on that to get the start of the body.
HttpResult
HttpReadUntil(int fd, const char *marker, size_t maxBytes, int timeoutMs, int64_t deadline,
              char **buffer, size_t *length, bool *found)
{
   const size_t markerLength = strlen(marker);
   size_t held = 0;
   char *buf = (char *)Util_SafeMalloc(HTTP_READ_CHUNK);
   buf[0] = '\0';
   HttpResult result = HTTP_OK;
   *found = false;
   for (;;) {
      // The marker is searched for before this check comes round again, so one that ends exactly
      // at maxBytes is still found.
      if (held >= maxBytes) {
         result = HTTP_ERR_HEADERS_TOO_LARGE;
         break;
      }
      size_t room = HTTP_READ_CHUNK - 1;
      if (room > maxBytes - held) {
         room = maxBytes - held;
      }
      // The extra byte is for the terminating NUL, which is not counted in held or maxBytes.
      buf = (char *)Util_SafeRealloc(buf, held + room + 1);
      size_t got = 0;
      result = HttpReadSome(fd, buf + held, room, timeoutMs, deadline, &got);
      if (result != HTTP_OK || got == 0) {
         break;
      }
      /* Only the new bytes, and the marker's length before them, can hold
       * a marker not seen yet. */
      size_t from = held >= markerLength ? held - markerLength + 1 : 0;
      // The search start was worked out from the old count, so held may grow only after it. With a
      // 4-byte marker and 1023 bytes held, the search starts at 1020, which catches a marker split
      // across two reads.
      held += got;
      buf[held] = '\0';
      // memmem() goes by length, so NUL bytes in the answer do not end the search as strstr()
      // would.
      if (memmem(buf + from, held - from, marker, markerLength) != NULL) {
         *found = true;
         break;
      }
   }
   buf[held] = '\0';
   *buffer = buf;
   *length = held;
   return result;
}

/* A connected non-blocking socket to host:port, or -1 with *result set. */
static int
HttpConnect(const char *host, int port, int timeoutMs, int64_t deadline, HttpResult *result)
{
   struct addrinfo hints = {};
   // Asking for IPv4 alone is what lets the address be copied into a sockaddr_in below. Only the
   // first address returned is tried.
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *addrs = NULL;
   if (getaddrinfo(host, NULL, &hints, &addrs) != 0 || addrs == NULL) {
      *result = HTTP_ERR_RESOLVE;
      return -1;
   }
   struct sockaddr_in addr;
   memcpy(&addr, addrs->ai_addr, sizeof addr);
   // getaddrinfo() was given no service, so the port has to be filled in here, in network byte
   // order.
   addr.sin_port = htons((uint16_t)port);
   int fd = socket(addrs->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   freeaddrinfo(addrs);
   if (fd < 0) {
      *result = HTTP_ERR_SOCKET;
      return -1;
   }
   int rc;
   do {
      rc = connect(fd, (struct sockaddr *)&addr, sizeof addr);
   } while (rc != 0 && errno == EINTR);
   if (rc != 0 && errno == EINPROGRESS) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means the attempt is over; SO_ERROR tells whether it succeeded. A time-out,
      // a refusal and a failed query all leave rc nonzero and end as HTTP_ERR_CONNECT.
      if (HttpWait(fd, POLLOUT, timeoutMs, deadline) == 1 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
         rc = 0;
      }
   }
   if (rc != 0) {
      close(fd);
      *result = HTTP_ERR_CONNECT;
      return -1;
   }
   return fd;
}

// Loops because a non-blocking send() may take only part of the text. A wait that times out gives
// HTTP_ERR_SEND here, not HTTP_ERR_TIMEOUT.
static HttpResult
HttpSend(int fd, const char *text, int timeoutMs, int64_t deadline)
{
   size_t left = strlen(text);
   while (left > 0) {
      // MSG_NOSIGNAL makes a connection closed by the peer an EPIPE error instead of a SIGPIPE
      // that could end the process.
      ssize_t n = send(fd, text, left, MSG_NOSIGNAL);
      if (n > 0) {
         text += n;
         left -= (size_t)n;
      } else if (n < 0 && errno == EINTR) {
         continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         if (HttpWait(fd, POLLOUT, timeoutMs, deadline) != 1) {
            return HTTP_ERR_SEND;
         }
      } else {
         return HTTP_ERR_SEND;
      }
   }
   return HTTP_OK;
}

static HttpResult
HttpWriteBody(FILE *stream, const char *data, size_t size, size_t *total, size_t maxBytes)
{
   // *total never exceeds maxBytes, so the subtraction cannot wrap, while adding size first could.
   // With a limit of 10 and 8 written, 3 more bytes are refused whole; the 8 stay in the stream.
   if (size > maxBytes - *total) {
      return HTTP_ERR_BODY_TOO_LARGE;
   }
   *total += size;
   return fwrite(data, 1, size, stream) == size ? HTTP_OK : HTTP_ERR_WRITE;
}

// Writes the body bytes that arrived along with the headers, then reads until the server closes
// the connection, which is what marks the end of the body. An empty start is fine: zero bytes
// written counts as success.
static HttpResult
HttpCopyBody(int fd, FILE *stream, const char *start, size_t size, const HttpLimits *limits,
             int64_t deadline)
{
   size_t total = 0;
   HttpResult result = HttpWriteBody(stream, start, size, &total, limits->maxBodyBytes);
   char buf[HTTP_READ_CHUNK];
   while (result == HTTP_OK) {
      size_t got = 0;
      result = HttpReadSome(fd, buf, sizeof buf, limits->readTimeoutMs, deadline, &got);
      if (result != HTTP_OK || got == 0) {
         break;
      }
      result = HttpWriteBody(stream, buf, got, &total, limits->maxBodyBytes);
   }
   return result;
}

/*
 * One request and its answer.  A redirect leaves HTTP_OK with *location
 * set and nothing written.  *answered is set once the server has sent
 * something or closed the connection.
 */
static HttpResult
HttpFetchOnce(const char *url, FILE *stream, const HttpLimits *limits, int64_t deadline,
              int *answered, char **location)
{
   char *host = NULL;
   char *request = NULL;
   char *headers = NULL;
   int port = 0;
   int fd = -1;
   *location = NULL;
   *answered = 0;

   HttpResult result = HttpBuildRequest(url, &host, &port, &request);
   if (result == HTTP_OK) {
      // On failure HttpConnect returns -1 and sets result, so the steps below are skipped and the
      // cleanup still runs.
      fd = HttpConnect(host, port, limits->connectTimeoutMs, deadline, &result);
   }
   if (fd >= 0) {
      result = HttpSend(fd, request, limits->readTimeoutMs, deadline);
   }
   size_t length = 0;
   bool complete = false;
   if (result == HTTP_OK) {
      result = HttpReadUntil(fd, HTTP_HEADERS_END, limits->maxHeaderBytes,
                             limits->readTimeoutMs, deadline, &headers, &length, &complete);
      /* A server that said nothing at all before going silent was never
       * reached as far as the caller can tell. */
      *answered = result != HTTP_ERR_TIMEOUT || length > 0;
      if (result == HTTP_OK && !complete) {
         Warning("HTTP: reached the end of the answer before the end of its headers\n");
      }
   }
   size_t headersLength = length;
   // The marker was found in these same bytes, so memmem() cannot return NULL here. For "HTTP/1.0
   // 200 OK", the marker and "some", headersLength is 15, the body starts at 19 and 4 of the 23
   // bytes belong to it.
   if (complete) {
      headersLength = (size_t)((char *)memmem(headers, length, HTTP_HEADERS_END,
                                               HTTP_HEADERS_END_LENGTH) - headers);
   }
   int status = 0;
   // Runs even when the header end is absent: an empty answer gives HTTP_ERR_BAD_RESPONSE, while a
   // good status line without that end gives HTTP_ERR_NO_HEADER_END further down.
   if (result == HTTP_OK) {
      result = HttpParseResponse(headers, &status);
   }
   if (result == HTTP_OK && status >= HTTP_FIRST_REDIRECT_STATUS &&
       status <= HTTP_LAST_REDIRECT_STATUS) {
      *location = HttpFindLocation(headers, headersLength);
   }
   // A redirect status without a matching Location line also comes here, and its body is delivered
   // like that of any other answer.
   if (result == HTTP_OK && *location == NULL) {
      if (complete) {
         const size_t bodyStart = headersLength + HTTP_HEADERS_END_LENGTH;
         result = HttpCopyBody(fd, stream, headers + bodyStart, length - bodyStart, limits,
                               deadline);
      } else {
         result = HTTP_ERR_NO_HEADER_END;
      }
   }

   if (fd >= 0) {
      close(fd);
   }
   free(host);
   free(request);
   free(headers);
   return result;
}

// On failure *responseReceived tells whether the last hop tried got an answer, since each hop
// resets it; on success it is left untouched. A failed fetch may leave part of a body in the
// stream, which is then not rewound.
HttpResult
Http_Fetch(const char *url, FILE *stream, const HttpLimits *limits, int *responseReceived)
{
   ASSERT(url != NULL && stream != NULL);
   HttpLimits settings;
   if (limits == NULL) {
      Http_GetLimits(&settings);
      limits = &settings;
   }
   // Set once, before the loop, so that redirects share the total time instead of each starting it
   // afresh.
   const int64_t deadline =
      limits->totalTimeoutMs > 0 ? HttpNowMs() + limits->totalTimeoutMs : 0;
   char *current = UTIL_STRDUP(url);
   int answered = 0;
   HttpResult result;
   for (uint32_t redirects = 0;; redirects++) {
      char *location = NULL;
      result = HttpFetchOnce(current, stream, limits, deadline, &answered, &location);
      if (result != HTTP_OK || location == NULL) {
         break;
      }
      free(current);
      current = location;
      // Tested after the hop, so maxRedirects counts redirects followed, not requests: with a
      // limit of 2, the third request may still deliver a body, but a third redirect fails.
      // current already owns the new location, and the free() after the loop releases it.
      if (redirects == limits->maxRedirects) {
         result = HTTP_ERR_TOO_MANY_REDIRECTS;
         break;
      }
   }
   free(current);

   if (result != HTTP_OK) {
      // The URL may be the very one refused for its control characters, so a cleaned copy is
      // logged.
      char *shown = HttpLoggableURL(url);
      Warning("HTTP: failed to get data for url %s: %s\n", shown, Http_ResultToString(result));
      free(shown);
      if (responseReceived != NULL) {
         *responseReceived = answered;
      }
      return result;
   }
   // Flushing first brings out write errors that stdio's buffering had held back. The rewind goes
   // to the start of the stream, ahead of anything the caller had put there before the body.
   if (fflush(stream) != 0 || fseek(stream, 0, SEEK_SET) != 0) {
      Warning("HTTP: failed to rewind the output for url %s\n", url);
      if (responseReceived != NULL) {
         *responseReceived = 1;
      }
      return HTTP_ERR_WRITE;
   }
   return HTTP_OK;
}

// Passing NULL limits makes Http_Fetch load them through Http_GetLimits. The exact HttpResult is
// reduced to success or failure.
bool
Http_GetData(const char *url, FILE *stream, int *responseReceived)
{
   return Http_Fetch(url, stream, NULL, responseReceived) == HTTP_OK;
}
