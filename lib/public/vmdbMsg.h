/*
 * vmdbMsg.h --
 *
 *    The sections two trees exchange over a pipe adapter, and their records.
 *
 *    A message holds one or more sections back to back, each made of framed
 *    strings (vmdbPipe.h).  LF below is the one-character string "\n", the
 *    separator.  A section is its tag, then an argument string and LF, or LF
 *    alone; then its items; list sections end with one more LF:
 *
 *      VERSION    "VERSION" LF major minor LF LF
 *      SUBSCRIBE  "SUBSCRIBE" LF {path LF} LF
 *      PUBLISH    "PUBLISH" LF LF
 *      SCHEMA     "SCHEMA" root LF {schema record} LF
 *      TUPLES     "TUPLES" root LF {tuple record} LF
 *      STATUS     "STATUS" code LF LF
 *      END        "END" LF {path LF} LF
 *
 *    Schema record: "0", path (compressed), protection, type, default,
 *    first link path, second link path, cross-reference target, number of
 *    enumeration values, each value, LF.
 *    Tuple record: action (0 test, 1 set, 2 unset), path (compressed),
 *    sequence number, value, LF.
 *
 *    Numbers are decimal ("%d"); the sequence number is lower-case hex
 *    without leading zeros (64 bits).  Paths in SCHEMA and TUPLES sections
 *    are relative to the section's root and compressed against the previous
 *    path of the same section (empty at the section's start): the count of
 *    leading characters shared with it (decimal), then the rest of the path.
 *    A tag is at most 63 characters, an argument at most 255; longer strings
 *    fail with VMDB_E_BUFFER.  Bad counts, numbers and unknown or unaccepted
 *    tags fail with VMDB_E_PIPE_BAD_TOKEN.  A failure inside a section
 *    leaves the rest of the message unread; the connection then closes.
 *
 *    Writers only write strings into the adapter; the caller sends.  Readers
 *    read from an adapter that holds a complete message.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vmdbPipe2.h"

/* Section kinds, as bits of an accepted set. */
#define VMDB_SECTION_PUBLISH 1
#define VMDB_SECTION_SUBSCRIBE 2
#define VMDB_SECTION_SCHEMA 4
#define VMDB_SECTION_TUPLES 8
#define VMDB_SECTION_STATUS 16
#define VMDB_SECTION_END 32
#define VMDB_SECTION_VERSION 128

/* Buffer sizes of the reader's fields (characters + NUL). */
#define VMDB_MSG_TAG_SIZE 64
#define VMDB_MSG_ARG_SIZE 256
#define VMDB_MSG_PATH_SIZE 256
#define VMDB_MSG_NUMBER_SIZE 64
#define VMDB_MSG_SHORT_SIZE 16

extern const char VMDB_MSG_LF[];   // "\n"

/* The protocol versions this side speaks, in order of preference. */
typedef struct VmdbMsgVersion {
   int32_t major;
   int32_t minor;
} VmdbMsgVersion;

extern const VmdbMsgVersion VMDB_MSG_VERSIONS[];
extern const size_t VMDB_MSG_NUM_VERSIONS;
bool VmdbMsg_IsKnownVersion(int32_t major, int32_t minor);

/*
 * One node of a schema.  Read records own their strings: the default and
 * the enumeration values come from the allocator passed to the reader (NULL
 * when empty); the array of values from malloc.  VmdbMsg_FreeSchemaRecord
 * gives them back.
 */
typedef struct VmdbMsgSchemaRecord {
   char path[VMDB_MSG_PATH_SIZE];   // relative to the section's root
   int32_t protection;
   int32_t type;
   char *defaultValue;
   char tmplSrcLink[VMDB_MSG_PATH_SIZE];
   char tmplCopyLink[VMDB_MSG_PATH_SIZE];
   char xrefTarget[VMDB_MSG_PATH_SIZE];
   int32_t numEnumValues;   // as sent; a negative count means none
   char **enumValues;       // max(numEnumValues, 0) entries
} VmdbMsgSchemaRecord;

/*
 * The reader holds a record's enumeration values in an array no larger
 * than the bytes they took on the wire plus this many slots; a record
 * whose values are too short for that is refused with VMDB_E_BUFFER.
 */
#define VMDB_MSG_ENUM_ALLOWANCE 1024

/* One change or current value; the value comes from the reader's allocator. */
typedef struct VmdbMsgTupleRecord {
   int32_t action;
   char path[VMDB_MSG_PATH_SIZE];
   uint64_t sequence;
   char *value;   // NULL when empty
} VmdbMsgTupleRecord;

/* ---------------------------------------------------------------------
 * Writers.
 */
VmdbResult VmdbMsg_WriteVersion(VmdbPipe2 *p, int32_t major, int32_t minor);
VmdbResult VmdbMsg_WriteSubscribe(VmdbPipe2 *p, const char *const *paths, size_t count);
VmdbResult VmdbMsg_WritePublish(VmdbPipe2 *p);
VmdbResult VmdbMsg_WriteStatus(VmdbPipe2 *p, VmdbResult code);
VmdbResult VmdbMsg_WriteEnd(VmdbPipe2 *p, const char *const *paths1, size_t count1,
                            const char *const *paths2, size_t count2);
/* The head of a SCHEMA or TUPLES section: tag, root, LF. */
VmdbResult VmdbMsg_WriteSectionStart(VmdbPipe2 *p, const char *tag, const char *root);
/* The LF that closes a list section. */
VmdbResult VmdbMsg_WriteSectionEnd(VmdbPipe2 *p);
/*
 * Records.  `prevPath` is the section's previous path: a buffer of
 * VMDB_MSG_PATH_SIZE that the caller empties at the section's start and
 * that each call updates.
 */
VmdbResult VmdbMsg_WriteSchemaRecord(VmdbPipe2 *p, char *prevPath,
                                     const VmdbMsgSchemaRecord *rec);
VmdbResult VmdbMsg_WriteTupleRecord(VmdbPipe2 *p, char *prevPath, int32_t action,
                                    const char *path, uint64_t sequence, const char *value);
/*
 * The publisher's answer to a VERSION offer: a VERSION section with the
 * pair when this side speaks it (0 0 otherwise), then STATUS 0 or
 * VMDB_E_PIPE_BAD_VERSION.  Returns what the STATUS says, or a write failure.
 */
VmdbResult VmdbMsg_WriteVersionAnswer(VmdbPipe2 *p, int32_t major, int32_t minor);

/* Compressed path: without a previous path, the path as one plain string. */
VmdbResult VmdbCnxWritePath(VmdbPipe2 *p, const char *prevPath, const char *path);
/* Rebuilds into `out` (size bytes) from the previous path. */
VmdbResult VmdbCnxReadPath(VmdbPipe2 *p, const char *prevPath, char *out, size_t size);

/* ---------------------------------------------------------------------
 * Readers.
 */

/* The next string must be LF (read into a 16-byte field). */
VmdbResult VmdbCnxExpectEnd(VmdbPipe2 *p);
/* Reads strings until LF; an empty string on the way is a bad token. */
VmdbResult VmdbCnxSkipToEnd(VmdbPipe2 *p);

/* Strict decimal (optional "-"); false for anything else or overflow. */
bool VmdbMsg_ParseInt(const char *text, int32_t *value);

/* VERSION body: major and minor (-1 when not a number), then LF LF. */
VmdbResult VmdbMsg_ReadVersion(VmdbPipe2 *p, int32_t *major, int32_t *minor);
/* STATUS body: the code from the section's argument, then LF. */
VmdbResult VmdbMsg_ReadStatus(VmdbPipe2 *p, const char *arg, VmdbResult *code);
/* PUBLISH body: LF. */
VmdbResult VmdbMsg_ReadPublish(VmdbPipe2 *p);
/*
 * One entry of a SUBSCRIBE or END list: 0 with the path in `out` (its LF
 * consumed), 1 at the LF that ends the list, or a failure.
 */
VmdbResult VmdbMsg_ReadListPath(VmdbPipe2 *p, char *out, size_t size);
/* One record: 0 read, 1 the LF that ends the section, or a failure (the
 * record then holds nothing to free). */
VmdbResult VmdbMsg_ReadSchemaRecord(VmdbPipe2 *p, char *prevPath, MemAllocator *alloc,
                                    VmdbMsgSchemaRecord *rec);
void VmdbMsg_FreeSchemaRecord(MemAllocator *alloc, VmdbMsgSchemaRecord *rec);
VmdbResult VmdbMsg_ReadTupleRecord(VmdbPipe2 *p, char *prevPath, MemAllocator *alloc,
                                   VmdbMsgTupleRecord *rec);
void VmdbMsg_FreeTupleRecord(MemAllocator *alloc, VmdbMsgTupleRecord *rec);

/*
 * What a side does with each kind of section; `data` is the caller's (the
 * connection).  A handler reads the section's body from the adapter.
 */
typedef struct VmdbMsgHandlers {
   VmdbResult (*publish)(void *data, VmdbPipe2 *p);
   VmdbResult (*subscribe)(void *data, VmdbPipe2 *p);
   VmdbResult (*schema)(void *data, VmdbPipe2 *p, const char *root);
   VmdbResult (*tuples)(void *data, VmdbPipe2 *p, const char *root);
   VmdbResult (*status)(void *data, VmdbPipe2 *p, const char *arg);
   VmdbResult (*end)(void *data, VmdbPipe2 *p);
   VmdbResult (*version)(void *data, VmdbPipe2 *p);
} VmdbMsgHandlers;

/*
 * Reads one section's head and hands the section to the handler of its
 * kind when `accepted` holds it (else VMDB_E_PIPE_BAD_TOKEN); stores the
 * kind.  A failure is logged with the tag, the code and its text.
 */
VmdbResult VmdbMsg_RecvSection(VmdbPipe2 *p, uint32_t accepted, const VmdbMsgHandlers *handlers,
                               void *data, uint32_t *kind);
