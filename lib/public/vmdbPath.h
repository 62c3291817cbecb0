/*
 * vmdbPath.h --
 *
 *    Paths and result codes of the tree database.
 *
 *    A path names a node: components separated by "/", absolute from "/"
 *    (the root).  Every path these functions produce ends with "/"; they
 *    accept input with or without it.  Component kinds:
 *      - a plain name (cfgState, val);
 *      - "#" followed by lower-case hex digits: an array element (#1, #2f);
 *      - "##" followed by an id: a command instance (##1, or ##3_1a for one
 *        that arrived over connection #3);
 *      - exactly "#" or "##": a pattern standing for any element / instance.
 *    A schema path cuts every element down to its marker (/vm/#1a/x/ has the
 *    schema path /vm/#/x/).
 *
 *    Limit: a path and its NUL fit in VMDB_PATH_SIZE (254) bytes.  All path
 *    buffers are that size; an input and an output buffer may be the same.
 *
 *    Ordering: the subtree of P (ending in "/") is exactly the key range
 *    [P, P with its last "/" replaced by "0"), because "/" sorts just before
 *    "0".  Ordered containers keyed by full paths walk subtrees that way.
 *
 *    Result codes: negative is a failure, 0 success, positive an informative
 *    success (1 no / not present / default used, 2 optional object missing).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define VMDB_PATH_SIZE 254
#define VMDB_INDEX_SIZE 17

typedef int VmdbResult;

enum {
   VMDB_S_MASTER_CHANGED = 3,
   VMDB_S_NOT_FOUND = 2,
   VMDB_S_FALSE = 1,
   VMDB_S_OK = 0,
   VMDB_E_FAIL = -1,
   VMDB_E_NOT_FOUND = -2,
   VMDB_E_NOT_IMPLEMENTED = -3,
   VMDB_E_ROOT = -4,
   VMDB_E_EXISTS = -5,
   VMDB_E_INVALID_ARG = -6,
   VMDB_E_MEMORY = -7,
   VMDB_E_ALREADY_SUBSCRIBED = -8,
   VMDB_E_POINTER = -9,
   VMDB_E_INVALID_TYPE = -10,
   VMDB_E_TYPE_MISMATCH = -11,
   VMDB_E_MASTER_CHANGED = -12,
   VMDB_E_SCHEMA_MISMATCH = -13,
   VMDB_E_PIPE = -14,
   VMDB_E_NOT_LOCAL = -15,
   VMDB_E_INVALID_PATH = -16,
   VMDB_E_NESTED_XREF = -17,
   VMDB_E_NULL_XREF = -18,
   VMDB_E_ONE_OF = -19,
   VMDB_E_STALE = -20,
   VMDB_E_IN_TRANSACTION = -21,
   VMDB_E_CIRCULAR_XREF = -22,
   VMDB_E_BUFFER = -23,
   VMDB_E_NOT_IN_TRANSACTION = -24,
   /* -25 is unassigned */
   VMDB_E_PIPE_WOULD_BLOCK = -26,
   VMDB_E_PIPE_EOM = -27,
   VMDB_E_PIPE_BAD_VERSION = -28,
   VMDB_E_PIPE_BAD_TOKEN = -29,
   VMDB_E_DISTRIBUTED = -30,
   VMDB_E_PIPE_WRITE_FAILED = -31,
   VMDB_E_PIPE_READ_FAILED = -32,
   VMDB_E_PIPE_READ_ERROR = -33,
   VMDB_E_NULL_POLL = -34,
   VMDB_E_NULL = -35,
   VMDB_E_NOT_NULL = -36,
   VMDB_E_ACCESS = -37,
   VMDB_E_INVALID_SUBJECT_SID = -38,
   VMDB_E_INVALID_OBJECT_SID = -39,
   VMDB_E_CALLBACK = -40,
   VMDB_E_TIMEOUT = -41,
   VMDB_E_FORMAT = -42,
   VMDB_E_BAD_STATE = -43,
   VMDB_E_MESSAGE = -44,
   VMDB_E_CANNOT_CONNECT_TO_PEER = -45,
   VMDB_E_LAUNCH_PEER_FAILED = -46,
   VMDB_E_POLICY_NOT_FOUND = -47,
   VMDB_E_CANCELLED = -48,
   VMDB_E_WRONG_PROCESS = -49,
   VMDB_E_IN_PROGRESS = -50,
   VMDB_E_NO_PEER = -51,
   VMDB_E_SUB = -52,
   VMDB_E_HOST_ONLY = -53,
   VMDB_E_KEY_NEEDED = -54,
   VMDB_E_FILE_NOT_FOUND = -55,
   VMDB_E_ASYNC_PENDING = -56,
   VMDB_E_MSG_DISPLAYED = -57,
   VMDB_E_FILE_CORRUPT = -58,
};

/* The English text of a result code; never NULL. */
const char *Vmdb_GetErrorText(VmdbResult code);

/*
 * Joining and relativising.  Join returns `out` holding the absolute result
 * (ending in "/"), or NULL when a ".." climbs above the root or the result
 * would not fit; the others turn such failures into VMDB_E_INVALID_PATH.
 */
VmdbResult VmdbPath_GetAbsPath(const char *base, const char *path, char *out);
char *VmdbPath_Join(const char *base, const char *path, char *out);
VmdbResult VmdbPath_GetRelPath(const char *path, const char *base, char *out);
VmdbResult VmdbPath_MakeRelative(const char *path, const char *base, char *out, bool keepLast);

VmdbResult VmdbPath_GetParent(const char *path, char *out);
/* Parent (ending in "/") and last component (without "/"). */
VmdbResult VmdbPath_Split(const char *path, char *parent, char *name);
VmdbResult VmdbPath_GetName(const char *path, char *name);

VmdbResult VmdbPath_ToSchemaPath(const char *path, char *out);
VmdbResult VmdbPath_GetSchemaPath(const char *path, char *out);   /* same */
VmdbResult VmdbPath_Normalize(const char *path, char *out);

/* The prefix of `path` that `pattern` ("#", "##" wildcards) covers. */
VmdbResult VmdbPath_MatchPrefix(const char *path, const char *pattern, char *out);
bool VmdbPath_MatchPattern(const char *path, const char *pattern, bool *exact);

bool VmdbPath_IsArrayElement(const char *path);
bool VmdbPath_IsCmdInstance(const char *path);
/* Just after the first "/##" of `path`, or NULL. */
const char *VmdbPath_FindCmdInstance(const char *path);
bool VmdbPath_HasNoElement(const char *path);
bool VmdbPath_HasNoPattern(const char *path);
/* `path` (ending in "/") with its last character replaced by "0". */
VmdbResult VmdbPath_SubtreeEnd(const char *path, char *out);

/* The path inside a template subtree that corresponds to `path` (a node of
 * a template copy carrying the source and copy links). */
VmdbResult VmdbPath_MapToTemplate(const char *srcLink, const char *copyLink,
                                  const char *path, char *out);

bool VmdbPath_IsPrefix(const char *a, const char *b);
bool VmdbPath_HasSuffix(const char *suffix, const char *path);
bool VmdbPath_Equal(const char *a, const char *b);

void VmdbPath_FormatIndex(char out[VMDB_INDEX_SIZE], uint64_t value);
uint64_t VmdbPath_ParseIndex(const char *text);
