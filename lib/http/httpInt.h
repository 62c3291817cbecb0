/*
 * httpInt.h --
 *
 *    The steps of a fetch, apart so that tests and fuzz targets can drive
 *    each one with texts of their own.  Allocated results are the caller's
 *    to free() (also on failure, where they are set).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "http.h"

/* The default scheme and port of a URL without them. */
#define HTTP_SCHEME "http"
#define HTTP_DEFAULT_PORT 80

/* What ends the header block, and the line end inside it. */
#define HTTP_HEADERS_END "\r\n\r\n"
#define HTTP_HEADERS_END_LENGTH (sizeof HTTP_HEADERS_END - 1)
#define HTTP_LINE_END "\r\n"
#define HTTP_LINE_END_LENGTH (sizeof HTTP_LINE_END - 1)

/* Statuses whose "Location: " header is followed. */
#define HTTP_FIRST_REDIRECT_STATUS 300
#define HTTP_LAST_REDIRECT_STATUS 399

/* The redirect header, compared without regard to letter case. */
#define HTTP_LOCATION_HEADER "Location: "

/* The request: the target URL, no header lines. */
#define HTTP_REQUEST_FORMAT "GET %s HTTP/1.0\r\n\r\n"

/* The proxy's environment variable. */
#define HTTP_PROXY_VARIABLE "http_proxy"

/*
 * False for a URL that holds a blank, a control character or DEL: such
 * bytes could end the request line early or add lines of their own.
 */
bool HttpIsSafeURL(const char *url);

/* A copy of `url` for log lines, its unsafe bytes shown as '?' (free()). */
char *HttpLoggableURL(const char *url);

/*
 * Splits "[scheme://]host[:port][/path]".  Without "://" the scheme is
 * "http"; without a port the scheme must be exactly "http" and the port is
 * 80.  A port is a number in decimal, "0x" hexadecimal or leading-zero
 * octal, nothing after it, 1-65535.  The path is "/" when the URL ends
 * after the host or port.  Each output is optional.
 */
bool HttpParseURL(const char *url, char **scheme, char **host, int *port, char **path);

/*
 * The connection target (the proxy when `http_proxy` is set, else the URL's
 * host and port) and the request text.  HTTP_ERR_BAD_URL or
 * HTTP_ERR_BAD_PROXY when either does not split as "http" or holds unsafe
 * bytes; a proxy must have the path "/".
 */
HttpResult HttpBuildRequest(const char *url, char **host, int *port, char **request);

/*
 * The status code of the first line of `headers` ("HTTP/x.y NNN ..."):
 * HTTP_OK below 400, HTTP_ERR_STATUS from 400 on, HTTP_ERR_BAD_RESPONSE
 * when the line holds no three-digit code after its first blank.  *status
 * is 0 when none was read.
 */
HttpResult HttpParseResponse(const char *headers, int *status);

/*
 * The value of the first "Location: " line of the header block (`length`
 * bytes, the status line first) up to its carriage return, allocated, or
 * NULL when no line matches.
 */
char *HttpFindLocation(const char *headers, size_t length);

/*
 * Reads from the socket until `marker` occurs in what was read, the
 * connection ends, `maxBytes` have been read without it, or a wait for more
 * exceeds `timeoutMs` or passes `deadline` (HttpNowMs time, 0: none).  HTTP_OK with *found set or clear (end of
 * connection); else HTTP_ERR_HEADERS_TOO_LARGE, HTTP_ERR_TIMEOUT or
 * HTTP_ERR_READ.  The buffer (NUL-terminated, `*length` bytes) is returned
 * in every case.
 */
HttpResult HttpReadUntil(int fd, const char *marker, size_t maxBytes, int timeoutMs,
                         int64_t deadline, char **buffer, size_t *length, bool *found);

/* Now on the monotonic clock, in milliseconds; a deadline of 0 is none. */
int64_t HttpNowMs(void);
