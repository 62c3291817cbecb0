/*
 * duzInterface.h --
 *
 *    The remote-display bridge for clients without the console's class
 *    layers.  The module keeps one database and one poll implementation on
 *    which every bridge runs: DUZInterface_Init takes a reference on the
 *    database and starts the poll implementation (its first entry);
 *    DUZInterface_Exit stops the poll implementation (its second entry) and
 *    drops the database reference.  Both are null before Init and after
 *    Exit.  The bridges themselves are not built yet.
 */
#pragma once

#include <stdbool.h>

#include "vmdb.h"

bool DUZInterface_Init(VmdbDb *db, VmdbPoll *poll);
bool DUZInterface_Exit(void);

/* The module state, for callers that create bridges and for tests. */
VmdbDb *DUZInterface_GetDb(void);
VmdbPoll *DUZInterface_GetPoll(void);
