/*
 * util.h --
 *
 *    Allocation that never returns NULL: running out of memory is fatal and
 *    reported with the source location of the call.  Then the path and
 *    process utilities: expansion of "~" and "$VAR" in configured paths, the
 *    private per-user temporary directory, derived and canonical names,
 *    checksums, the backtrace of the panic path and thread ids.
 *
 *    Strings handed out are heap blocks the caller frees.  Functions that fail
 *    for a reason the user should see append it to the pending message and
 *    return NULL / false / -1; the caller posts or discards it.
 *
 *    The private temporary directory is "<tmp>/tamric-<user>", or
 *    "<tmp>/tamric-<user>-<random>" when the first is taken: a directory that
 *    is not a link, is owned by the effective user and has exactly mode 0700.
 *    A process settles on one such directory and keeps it.
 */
#pragma once

#include <signal.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct iovec;

void *UtilSafeMalloc0(size_t size, const char *file, int line);
void *UtilSafeCalloc0(size_t count, size_t size, const char *file, int line);
void *UtilSafeRealloc0(void *ptr, size_t size, const char *file, int line);
/* A copy of `s` (NULL for NULL); out of memory panics with file, line and,
 * unless it is -1, the bug number. */
char *Util_SafeStrdup(int bugNumber, const char *s, const char *file, int line);
char *UtilSafeStrndup0(const char *s, size_t n, const char *file, int line);

#define Util_SafeMalloc(size) UtilSafeMalloc0((size), __FILE__, __LINE__)
#define Util_SafeCalloc(count, size) UtilSafeCalloc0((count), (size), __FILE__, __LINE__)
#define Util_SafeRealloc(ptr, size) UtilSafeRealloc0((ptr), (size), __FILE__, __LINE__)
#define UTIL_STRDUP(s) Util_SafeStrdup(-1, (s), __FILE__, __LINE__)
#define Util_SafeStrndup(s, n) UtilSafeStrndup0((s), (n), __FILE__, __LINE__)

/* Paths and names. */

/* `path` with a leading "~" or "~user" and each "$NAME" expanded; NULL on
 * failure (pending message).  An undefined variable expands to nothing with a
 * warning, except $PID and $USER, which have built-in values. */
char *Util_ExpandString(const char *path);
/* The home directory of `user` (NULL or "" for the caller's $HOME), or NULL. */
char *UtilGetHomeDirectory(const char *user);
/* Creates the (expanded) directory when missing and checks read, write and
 * search access; false with a pending message otherwise. */
bool Util_MakeSureDirExists(const char *path, int mode);
/* The absolute path with every link and dot component resolved, or NULL. */
char *Util_GetCanonicalPath(const char *path);
bool Util_IsAbsolutePath(const char *path);
bool Util_StrEqual(const char *a, const char *b);
/* A name beside `path`: `newBase` (in path's directory unless absolute), or
 * path's own base with its extension replaced; ".extension" appended when
 * given.  NULL on misuse. */
char *Util_DeriveFileName(const char *path, const char *newBase, const char *extension);
/* Joins `count` strings into one text ('#' escapes NUL and '#'), and back. */
char *Util_CombineStrings(char *const *strings, int count);
char **Util_SeparateStrings(const char *combined, int *count);
/* Copies `src`, or "..." and its last size - 4 characters when it does not
 * fit; `size` is at least 4. */
void Util_CopyWithEllipsis(char *dst, const char *src, size_t size);
/* " %02X" per byte, as many as fit; returns the number of bytes written out. */
size_t Util_FormatHex(char *dst, size_t size, const uint8_t *bytes, size_t count);

/* Checksums and numbers. */

/* CRC-32 of IEEE 802.3 (the zip/PNG one); 0 for length 0 or less. */
uint32_t Util_Crc32(const void *bytes, int length);
/* XOR of the bytes taken as little-endian 32-bit words (tail folded in). */
uint32_t Util_Checksum(const void *bytes, int length);
uint32_t Util_ChecksumIov(const struct iovec *entries, int count);
bool Util_IsRoundNumber(uint64_t n);
/* The smallest prime not below n (2 for n below 3). */
uint32_t Util_GetPrime(uint32_t n);

/* Process. */

typedef void (*Util_OutputFunc)(void *data, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));

/* Writes the calling thread's stack to the log, innermost frame first, one
 * "Backtrace[n] <frame> eip <return address>" line per frame.  The panic
 * path calls it through the runtime hooks' backtrace slot. */
void Util_Backtrace(int bugNumber);
void Util_BacktraceWithFunc(int bugNumber, Util_OutputFunc func, void *data);
/* As above, leaving out the frames that lie below `frame` on the stack. */
void Util_BacktraceFromPointerWithFunc(const void *frame, Util_OutputFunc func, void *data);

/* The kernel's id of the calling thread. */
pid_t Util_GetCurrentThreadId(void);

/*
 * For a forked child before it execs or ends, and for a signal handler,
 * where another thread may have held the log's or the allocator's lock at
 * the fork: writes the strings (a NULL ends the list; a NULL-valued
 * argument cannot stand inside it) to standard error with write(2) alone,
 * taking no lock and allocating nothing.
 */
void Util_WriteStderrSafe(const char *first, ...);
/* The decimal text of `n` in `buf` of at least 21 bytes, the same way; returns buf. */
char *Util_FormatDecimalSafe(uint64_t n, char *buf);
/* The text of an errno value without a lock or allocation ("Unknown error" for others). */
const char *Util_ErrnoTextSafe(int err);
bool Util_HasAdminPriv(void);
[[noreturn]] void Util_ExitProcess(int status);
char *UtilGetUserName(uid_t uid);
/* The private temporary directory (see above), or NULL. */
char *Util_GetSafeTmpDir(bool usePreference);
/* A new private file (mode 0600): beside an absolute `name`, else in the
 * private temporary directory; its descriptor and allocated name, or -1. */
int Util_MakeSafeTemp(const char *name, char **tempName);
#ifdef _WIN32
/* Drops the process's chosen safe temporary directory (tests). */
void Util_ForgetSafeTmpDirForTest(void);
#endif
bool Util_GetProcessName(pid_t pid, char *buffer, size_t size);
/*
 * A process id alone does not name a process for long: once it ends, the
 * id is handed to the next one.  The pair (id, start time) does.  The start
 * time is in clock ticks after boot (field 22 of /proc/<pid>/stat); 0 when
 * the process is gone, has ended (a zombie) or cannot be read.
 */
uint64_t Util_GetProcessStartTime(pid_t pid);
/* True while the process `pid` that started at `startTime` runs: a reused
 * id (another start time) and an ended process that is not yet reaped are
 * not it.  A start time of 0 (not known) matches any; without /proc to
 * read, the id alone decides. */
bool Util_ProcessLives(pid_t pid, uint64_t startTime);
int UtilPosix_DeviceControl(int fd, uint32_t a, uint32_t b);

#ifndef _WIN32
/*
 * Around a write to a pipe or an SSL session whose peer may have hung up
 * (sockets pass MSG_NOSIGNAL instead): SIGPIPE is held back on this thread
 * between the two calls, and one the write raised is taken off again, so
 * the write fails with EPIPE and the process goes on.  errno survives the
 * release.
 */
typedef struct UtilSigpipeHold {
   sigset_t oldMask;
   bool wasPending;
} UtilSigpipeHold;
void Util_HoldSigpipe(UtilSigpipeHold *hold);
void Util_ReleaseSigpipe(UtilSigpipeHold *hold);
/* write(2) that fails with EPIPE, never raising SIGPIPE, on a socket or a pipe. */
ssize_t Util_WriteNoSigpipe(int fd, const void *buf, size_t len);
#endif /* !_WIN32: Windows raises no SIGPIPE */
