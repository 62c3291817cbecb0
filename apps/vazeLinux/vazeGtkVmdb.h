/*
 * vazeGtkVmdb.h --
 *
 *    The console database's side of the GTK loop: the wait step of the
 *    console's contexts, and the saved placement of the main window (the
 *    user preferences "/user/prefState/val/vaze/placement/" "left",
 *    "right", "top", "bottom", which VAZEVmdb_GetWindowPlacement reads).
 */
#pragma once

#include "vmdb.h"

/* One turn of the GTK loop while the database waits: the events pending,
 * or at most a short tick of waiting for one. */
void VAZEGtkVmdb_PumpEvents(VmdbCtx *ctx);
/* Asks the host services to store the rectangle; the request's path in
 * `reqOut` (VMDB_PATH_SIZE bytes, may be NULL).  Negative on failure. */
VmdbResult VAZEGtkVmdb_SaveWindowPlacement(VmdbCtx *ctx, int x, int y, int width, int height,
                                           char *reqOut);
