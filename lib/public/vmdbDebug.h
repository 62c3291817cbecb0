/*
 * vmdbDebug.h --
 *
 *    Diagnostics of the tree database, and the path pattern test that the
 *    host services and the security policy apply to every command they
 *    serve (Vmdb_PathIsWithin).  The dumps are for developers and read a
 *    quiet database through its public operations.
 *
 *    The debug log file lives in the user's private temporary directory
 *    (mode 0700), named "vmdb-<thread id>.log", created 0600 without
 *    following links; it is never opened under a predictable name in a
 *    shared directory.
 */
#pragma once

#include <stdio.h>

#include "vmdb.h"

/*
 * True when `path` (resolved against ctx when one is given; empty means the
 * current path) is an instance of `pattern`: every array element "#…" and
 * command instance "##…" replaced by "#" / "##" gives the pattern exactly.
 * Both must end in "/".
 */
bool Vmdb_PathIsWithin(VmdbCtx *ctx, const char *path, const char *pattern);
bool VmdbDebug_PathIsValid(VmdbCtx *ctx, const char *path);
void VmdbDebug_DumpTree(VmdbCtx *ctx, const char *start, bool schema);
void VmdbDebug_Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void VmdbDebug_LogMessage(const char *cnxName, bool outgoing, const char *text);
int VmdbDebug_CountCallbacks(VmdbDb *db);
void VmdbDebug_LogCallbacks(VmdbDb *db);
void VmdbDebug_DumpValues(FILE *stream, VmdbDb *db, const char *path);
void VmdbDebug_DumpTuples(FILE *stream, const VmdbTuple *first, VmdbDb *db);
VmdbResult VmdbDebug_LogSubtree(VmdbCtx *ctx, const char *path);
/* The debug log's file name for a directory prefix (ending in "/"). */
void VmdbDebug_LogFileName(const char *prefix, int threadId, char *out, size_t size);
