/*
 * aiomgr.h --
 *
 *    The asynchronous I/O manager: every file the disk library (and the
 *    CD-ROM and floppy emulation) moves data through is opened here by
 *    naming a back end.  The manager keeps a registry of back ends, each a
 *    constant table of operations (AIOMgrBackEnd); an open handle
 *    dispatches every later call through the table of the back end that
 *    opened it.
 *
 *    Completion.  A request given a callback reports its result only to
 *    the callback and the call answers AIOMGR_ASYNC (kind 1); a request
 *    without one returns its result directly.  The built-in back ends
 *    ("Simple", "Unbuf", "UnbufSAN") complete every request inside the
 *    call that queued it, so the callback has run when AIOMgr_Queue
 *    returns; a back end that completes later keeps the same contract and
 *    completes what it holds in `drain`.
 *
 *    Error codes (AIOMgrError, 32 bits): the low 4 bits are the kind.
 *        0  success; bits 4-31 may carry a value (a device control
 *           request's return value)
 *        1  the request went to its callback
 *        2  system error, errno in bits 8-23
 *        3  file-layer failure, FileIOResult in bits 4-7
 *        4  no enabled back end of that name
 *        5  sector size check failed
 *        7  read beyond the end of the file
 *    AIOMgr_MakeError is the one constructor.
 *
 *    Registry.  A singly linked list, newest registration first; it
 *    changes only in AIOMgr_Init, AIOMgr_RegisterBackEnd and AIOMgr_Exit,
 *    which the disk library calls around every other use.  The manager
 *    takes no locks: a handle is used by one thread at a time.  Each
 *    registration and each handle is one zero-filled block with the back
 *    end's private area behind the record; no memory is allocated per
 *    request.
 *
 *    Misuse by the caller (no handle, an empty vector, lengths that do not
 *    add up, a table without the slot an operation needs) is a programming
 *    error and stops the process.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct iovec;

typedef uint32_t AIOMgrError;

enum {
   AIOMGR_KIND_SUCCESS = 0,
   AIOMGR_KIND_ASYNC = 1,
   AIOMGR_KIND_ERRNO = 2,
   AIOMGR_KIND_FILEIO = 3,
   AIOMGR_KIND_INVALID = 4,
   AIOMGR_KIND_SECTORCHECK = 5,
   AIOMGR_KIND_ENDOFFILE = 7,
   AIOMGR_KIND_MASK = 0xF,
};

#define AIOMGR_SUCCESS ((AIOMgrError)0)
#define AIOMGR_ASYNC ((AIOMgrError)AIOMGR_KIND_ASYNC)
#define AIOMGR_ENDOFFILE ((AIOMgrError)AIOMGR_KIND_ENDOFFILE)
#define AIOMGR_ERROR_KIND(e) ((uint32_t)(e) & AIOMGR_KIND_MASK)
/* The errno of a kind-2 code. */
#define AIOMGR_ERROR_ERRNO(e) ((int)(((uint32_t)(e) >> 8) & 0xFFFF))

/* The name used when AIOMgr_Open is given none. */
#define AIOMGR_DEFAULT_BACKEND "Simple"

typedef struct AIOMgrBackEnd AIOMgrBackEnd;
typedef struct AIOMgrRegistration AIOMgrRegistration;
typedef struct AIOMgrHandle AIOMgrHandle;

/* Completion of a transfer or device control request. */
typedef void (*AIOMgrCallback)(void *clientData, uint32_t tag, uint64_t bytesTransferred,
                               AIOMgrError result);

/*
 * A back end's operations, in this order.  `name`, `getSizes`, `init`,
 * `exit`, `open`, `close`, `queue`, `drain` and `getSize` are mandatory;
 * the others are checked when their operation is called.
 */
struct AIOMgrBackEnd {
   const char *name;   /* matched without regard to case */
   void (*getSizes)(size_t *privateSize, size_t *handleSize);
   bool (*init)(AIOMgrRegistration *registration);
   void (*exit)(AIOMgrRegistration *registration);
   AIOMgrError (*open)(AIOMgrRegistration *registration, AIOMgrHandle *handle,
                       const char *path, int access, int openAction);
   int (*close)(AIOMgrHandle *handle);
   AIOMgrError (*queue)(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries,
                        int isWrite, uint64_t offset, uint64_t length, uint32_t tag,
                        AIOMgrCallback callback, void *clientData);
   void (*reserved)(void);   /* no operation calls it */
   AIOMgrError (*ioctl)(AIOMgrHandle *handle, unsigned long request, void *argument,
                        uint32_t tag, AIOMgrCallback callback, void *clientData);
   bool (*drain)(AIOMgrHandle *handle, int a, int b);
   AIOMgrError (*getSize)(AIOMgrHandle *handle, uint64_t *size);
   AIOMgrError (*setSize)(AIOMgrHandle *handle, uint64_t size);
   AIOMgrError (*sync)(AIOMgrHandle *handle);
   bool (*queryCapability)(AIOMgrHandle *handle);
   void (*setHint)(AIOMgrHandle *handle, bool hint);
   void (*poll)(AIOMgrRegistration *registration);
};

/* One registered back end; its private area follows in the same block. */
struct AIOMgrRegistration {
   const AIOMgrBackEnd *backEnd;
   void *priv;
   size_t handlePrivSize;
   uint8_t enabled;
   AIOMgrRegistration *next;
};

/* One open file; the back end's per-handle area follows in the same block. */
struct AIOMgrHandle {
   const AIOMgrBackEnd *backEnd;
   void *priv;
};

/*
 * Builds a code: kind 2 from an errno, kind 3 from a FileIOResult (whose
 * general error takes the current errno and whose end-of-file becomes kind
 * 7), any other kind as value << 4 | kind.  A value of 0 with kind 2 or 3
 * is success.
 */
AIOMgrError AIOMgr_MakeError(uint32_t kind, uint32_t value);

/* Empties the registry and registers "Simple", "Unbuf" and "UnbufSAN". */
bool AIOMgr_Init(void);
/* Calls every back end's `exit` and frees every registration. */
void AIOMgr_Exit(void);
/* False when the back end's `init` refuses. */
bool AIOMgr_RegisterBackEnd(const AIOMgrBackEnd *backEnd);
/* The registration of `backEnd` with its enabled flag set as asked, or NULL. */
AIOMgrRegistration *AIOMgr_SetBackEndEnabled(bool enabled, const AIOMgrBackEnd *backEnd);

/*
 * Opens `path` with the file layer's access flags and open action through
 * the back end named (NULL: "Simple").  *handle is written only on success.
 */
AIOMgrError AIOMgr_Open(AIOMgrHandle **handle, const char *path, int access, int openAction,
                        const char *backEndName);
/* Every request must have completed (the back end's drain answers false). */
void AIOMgr_Close(AIOMgrHandle *handle);

/*
 * One scatter (read) or gather (write) transfer of `length` bytes at byte
 * `offset`; `length` is below 4 GiB and equals the sum of the entries.
 * With a callback: AIOMGR_ASYNC, the result goes to the callback.
 */
AIOMgrError AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t numEntries,
                         int isWrite, uint64_t offset, uint64_t length, uint32_t tag,
                         AIOMgrCallback callback, void *clientData);
/* A device control request; success carries the call's answer in bits 4-31. */
AIOMgrError AIOMgr_Ioctl(AIOMgrHandle *handle, unsigned long request, void *argument,
                         uint32_t tag, AIOMgrCallback callback, void *clientData);
AIOMgrError AIOMgr_IoctlSimple(AIOMgrHandle *handle, unsigned long request, void *argument);
bool AIOMgr_Drain(AIOMgrHandle *handle, int a, int b);
AIOMgrError AIOMgr_GetSize(AIOMgrHandle *handle, uint64_t *size);
AIOMgrError AIOMgr_SetSize(AIOMgrHandle *handle, uint64_t size);
AIOMgrError AIOMgr_Sync(AIOMgrHandle *handle);
bool AIOMgr_QueryCapability(AIOMgrHandle *handle);
void AIOMgr_SetHint(AIOMgrHandle *handle, bool hint);
void AIOMgr_PollBackEnds(void);

/* The code's text with its message identifier; never freed (a system error's
 * text lives in a per-thread buffer until the thread asks again). */
const char *AIOMgr_Err2MsgString(AIOMgrError error);
/* The same text without the identifier. */
const char *AIOMgr_Err2String(AIOMgrError error);
