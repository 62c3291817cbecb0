/*
 * asyncio.h --
 *
 *    Reads and writes on a socket or pipe that never hang on a silent peer.
 *    Every call waits with poll() against an absolute deadline taken from the
 *    monotonic clock when it starts, so interruptions by signals and partial
 *    transfers never stretch the total time.  Time-outs are milliseconds; a
 *    negative one has already passed (the call fails without touching the
 *    descriptor) and 0 polls once.
 *
 *    Waiting succeeds for reading on POLLIN or POLLHUP (a closed peer reads
 *    as end of stream) and for writing on POLLOUT or POLLHUP; POLLERR and
 *    POLLNVAL fail.  The byte-count calls report what was moved even when
 *    they fail, and succeed only when every byte was moved.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

bool AsyncIO_WaitReadable(int fd, int32_t timeoutMs);
bool AsyncIO_WaitWritable(int fd, int32_t timeoutMs);

/* One read() once readable; true when it gave at least one byte.  `count`
 * receives read()'s result (0 at end of stream, -1 on error). */
bool AsyncIO_ReadOnce(int fd, void *buf, size_t len, ssize_t *count, int32_t timeoutMs);
/* Reads exactly `len` bytes within the time; `count` (required) gets the
 * bytes read in either case. */
bool AsyncIO_ReadTimeout(int fd, void *buf, size_t len, size_t *count, int32_t timeoutMs);

/* One write() once writable; `count` may be NULL. */
bool AsyncIO_WriteOnce(int fd, const void *buf, size_t len, ssize_t *count, int32_t timeoutMs);
/* Writes all `len` bytes within the time; `count` may be NULL. */
bool AsyncIO_WriteTimeout(int fd, const void *buf, size_t len, size_t *count, int32_t timeoutMs);

/* Adds O_NONBLOCK to the descriptor's status flags. */
bool AsyncIO_SetNonBlocking(int fd);
