/*
 * vazeGtkVmdb.h --
 *
 *    The console database's side of the GTK loop: the wait step of the
 *    console's contexts, and the saved placement of the main window (the
 *    user preferences "/user/prefState/val/vaze/placement/" "left",
 *    "right", "top", "bottom", which VAZEVmdb_GetWindowPlacement reads).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vmdb.h"

/* One turn of the GTK loop while the database waits: the events pending,
 * or at most a short tick of waiting for one. */
void VAZEGtkVmdb_PumpEvents(VmdbCtx *ctx);
/* Asks the host services to store the rectangle; the request's path in
 * `reqOut` (VMDB_PATH_SIZE bytes, may be NULL).  Negative on failure. */
VmdbResult VAZEGtkVmdb_SaveWindowPlacement(VmdbCtx *ctx, int x, int y, int width, int height,
                                           char *reqOut);

/*
 * Host commands of the pages.  A command is an element of a command array
 * of the current host ("util/file/cmd/##" and the like): its "op", the
 * operation's inputs under "op/<name>/in/", its results under
 * "op/<name>/out/", and "status/" ("inProgress", then "done" or "error"
 * with "status/error/errMsg/").
 *
 * The synchronous forms wait for the final status on a clone of the
 * caller's context whose wait step is VAZEGtkVmdb_PumpEvents, so the
 * windows stay live meanwhile; they remove their element afterwards.
 * Strings given back are allocated (free()).
 */
/* Whether "ls" of `dir` filtered by `name` lists `name`. */
bool VAZEGtkVmdb_FileExists(VmdbCtx *ctx, const char *dir, const char *name);
/* A disk file name not used yet in the directory of `reference`: <base>.rkdk,
 * else <base>-0.rkdk, <base>-1.rkdk ...; NULL in `out` when even -998 is
 * taken.  The database's code. */
VmdbResult VAZEGtkVmdb_CreateDiskName(VmdbCtx *ctx, const char *reference, char **out);
/* 0 when the directory exists, 1 when not, negative on a database error. */
VmdbResult VAZEGtkVmdb_CheckDir(VmdbCtx *ctx, const char *dir);
/* The path itself or its nearest existing ancestor in `out` and 0; the
 * empty string and 1 when none exists. */
VmdbResult VAZEGtkVmdb_FindExistingParent(VmdbCtx *ctx, const char *path, char **out);
/* 0 when the directory can hold a new machine; 1 (machine or disk files
 * there) or -1 (no directory, a character the host cannot take, a
 * database error) with the reason in `error`. */
int VAZEGtkVmdb_CheckVMDir(VmdbCtx *ctx, const char *dir, char **error);
/* Free bytes on the file system of the path's nearest existing directory,
 * -1 when the host does not say; on the host `host`, or the current host. */
VmdbResult VAZEGtkVmdb_HostGetFreeSpace(VmdbCtx *ctx, const char *host, const char *path,
                                        int64_t *bytes);
VmdbResult VAZEGtkVmdb_AppGetFreeSpace(VmdbCtx *ctx, const char *path, int64_t *bytes);

/*
 * The asynchronous commands return once their element is committed; the
 * outcome reaches the caller's slots (each may be NULL) through the page
 * watch, which lives as long as the program and holds only the commands
 * still running.  Each command takes a reference on the caller's slots
 * and drops it at the command's final status (done, canceled, stale,
 * error), so a new slot handed over is the command's to free.
 *
 *    done slot:      f(bound...)
 *    progress slot:  f(percent, bound...)
 *    error slot:     f(text, bound...)   (the text lives for the call)
 */
struct VAZEMsgSignal;
struct VSlot;
/* For the command files: opens a transaction on `ctx` holding a new element
 * of `host` (the current host when NULL) followed by `area`, its absolute
 * path, ending in "/", in `path`.  On a failure no transaction is left
 * open. */
VmdbResult VAZEGtkVmdb_BeginCmdElement(VmdbCtx *ctx, const char *host, const char *area,
                                       char path[VMDB_PATH_SIZE]);
/* The page watch, created from `ctx` on the first call. */
struct VAZEMsgSignal *VAZEGtkVmdb_NewMsgSignal(VmdbCtx *ctx);
/* Frees the page watch (before its database goes: at exit, between
 * tests). */
void VAZEGtkVmdb_FreeMsgSignal(void);
/*
 * A file-backed disk of `size` bytes.  A preallocated (`flat`) disk larger
 * than the free space at its place is refused before any command: -1 and
 * the reason in `error` (allocated, may be NULL on success).  `unused` is
 * not sent.
 */
int VAZEGtkVmdb_CreateDisk(VmdbCtx *ctx, const char *file, const char *ctlrType,
                           const char *scsiAdapterType, int64_t size, bool flat, bool mono,
                           int unused, struct VSlot *done, struct VSlot *progress,
                           struct VSlot *errorSlot, char **error);
VmdbResult VAZEGtkVmdb_CreateBlankFloppyImage(VmdbCtx *ctx, const char *file,
                                              struct VSlot *done, struct VSlot *progress,
                                              struct VSlot *errorSlot);
