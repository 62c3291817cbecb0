/*
 * http.h --
 *
 *    A small blocking HTTP/1.0 client: one GET of one "http" URL, directly
 *    or through the proxy named by the `http_proxy` environment variable
 *    (given as "http://host:port" with or without a trailing "/"), following
 *    "Location: " redirects, with the response body appended to a stream
 *    the caller opened for reading and writing.  There is no TLS.
 *
 *    The request line carries the caller's complete URL and no header lines
 *    follow it, with or without a proxy.
 *
 *    Everything a server controls is bounded (HttpLimits): the time to
 *    connect, to wait for each read and for the whole fetch, the size of
 *    the header block and of the body, the number of redirects of one
 *    fetch.  A URL, a redirect
 *    target or a proxy holding a control character or a blank is refused
 *    before any request is built, so no outside text can add lines to the
 *    request.  Ports are 1-65535.
 *
 *    No state outlives a call: several fetches may run at once on different
 *    threads.  The limits' settings are read by Http_GetLimits on the
 *    calling thread; a worker thread takes limits read on the main thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

typedef enum HttpResult {
   HTTP_OK = 0,
   HTTP_ERR_BAD_URL,             /* does not split, not "http", bad port or bytes */
   HTTP_ERR_BAD_PROXY,           /* `http_proxy` is not "http://host[:port][/]" */
   HTTP_ERR_RESOLVE,             /* the host name has no IPv4 address */
   HTTP_ERR_SOCKET,              /* no socket */
   HTTP_ERR_CONNECT,             /* refused, unreachable or timed out */
   HTTP_ERR_SEND,                /* the request could not be written */
   HTTP_ERR_TIMEOUT,             /* the server went silent while answering */
   HTTP_ERR_READ,                /* the connection failed while answering */
   HTTP_ERR_HEADERS_TOO_LARGE,   /* no end of headers within the limit */
   HTTP_ERR_NO_HEADER_END,       /* the connection closed inside the headers */
   HTTP_ERR_BAD_RESPONSE,        /* the status line does not parse */
   HTTP_ERR_STATUS,              /* the server answered 400 or above */
   HTTP_ERR_TOO_MANY_REDIRECTS,  /* more redirects than the limit */
   HTTP_ERR_BODY_TOO_LARGE,      /* the body outgrew the limit */
   HTTP_ERR_WRITE,               /* the caller's stream refused the body */
} HttpResult;

const char *Http_ResultToString(HttpResult result);

/* Settings, with their defaults. */
#define HTTP_CONNECT_TIMEOUT_SETTING "http.connectTimeoutMs"
#define HTTP_READ_TIMEOUT_SETTING "http.readTimeoutMs"
#define HTTP_DEFAULT_CONNECT_TIMEOUT_MS 30000
#define HTTP_DEFAULT_READ_TIMEOUT_MS 30000
/* A whole fetch, redirects included: a server that answers a byte at a
 * time still lets the caller go. */
#define HTTP_DEFAULT_TOTAL_TIMEOUT_MS (5 * 60 * 1000)

#define HTTP_MAX_REDIRECTS 5
#define HTTP_MAX_HEADER_BYTES (64 * 1024)
#define HTTP_MAX_BODY_BYTES (1024 * 1024)

typedef struct HttpLimits {
   int32_t connectTimeoutMs;   /* name lookup excluded; at least 1 */
   int32_t readTimeoutMs;      /* each wait for more of the answer; at least 1 */
   int32_t totalTimeoutMs;     /* the whole fetch, name lookups excluded; 0: none */
   uint32_t maxRedirects;
   uint32_t maxHeaderBytes;
   uint32_t maxBodyBytes;
} HttpLimits;

/* The built-in bounds with the two time-outs from the settings (values
 * below 1 read as the default).  Reads the preferences: main thread. */
void Http_GetLimits(HttpLimits *limits);

/*
 * Fetches `url` and appends its body to `stream`.  HTTP_OK leaves the
 * stream rewound to its start; a failure leaves whatever body was written.
 * `responseReceived` (optional) is set on failure only: 1 when the server
 * had answered before the failure, 0 when it came earlier (the URL, the
 * proxy, name lookup, socket, connect, send).  `limits` NULL: Http_GetLimits
 * on the calling thread.  Each failure is logged with the "HTTP:" prefix.
 */
HttpResult Http_Fetch(const char *url, FILE *stream, const HttpLimits *limits,
                      int *responseReceived);

/* Http_Fetch with the settings' limits; true for HTTP_OK. */
bool Http_GetData(const char *url, FILE *stream, int *responseReceived);
