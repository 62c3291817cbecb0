/*
 * vazeVmdbInt.h --
 *
 *    What the files of the page glue share: formatting a path with the
 *    length check, the warnings, the walk over an array, and reading the
 *    current host.
 */
#pragma once

#include <stdarg.h>

#include <glib.h>

#include "log.h"

#include "vazeVmdb.h"

/* Formats into `out` (VMDB_PATH_SIZE bytes).  A path that does not fit
 * is refused with a warning naming `fn`: the cut path names another node. */
VmdbResult VAZEVmdbFormatV(const char *fn, char *out, const char *fmt, va_list args);
VmdbResult VAZEVmdbFormat(const char *fn, char *out, const char *fmt, ...)
   VAZEVMDB_PRINTF(3, 4);

/* The warning "<fn>: <database text>\n"; returns `res`. */
VmdbResult VAZEVmdbWarn(const char *fn, VmdbResult res);
/* The warning "<fn>: <own text>\n"; returns VMDB_E_MESSAGE. */
VmdbResult VAZEVmdbWarnMsg(const char *fn, const char *fmt, ...) VAZEVMDB_PRINTF(2, 3);

/*
 * Walks the elements of "<list>#/": `elem` is "" before the first step and
 * then the current element's absolute path.  0 with the next element, 1 at
 * the end, negative on error.
 */
VmdbResult VAZEVmdbNextElem(VmdbCtx *ctx, const char *list, char *elem);

/* A clone of `ctx` with every setting (for reads outside the caller's
 * transaction); NULL with a warning naming `fn` on failure. */
VmdbCtx *VAZEVmdbClone(const char *fn, VmdbCtx *ctx, VmdbResult *res);

/* The current host's path into `host` (VMDB_PATH_SIZE), with a warning
 * naming `fn` on failure. */
VmdbResult VAZEVmdbCurrentHost(const char *fn, VmdbCtx *ctx, char *host);

/* Copies a found path into the caller's buffer; false with a warning
 * naming `fn` when it does not fit. */
bool VAZEVmdbCopyOut(const char *fn, char *out, size_t size, const char *path);

/* Bus <-> class word, subclass <-> word; NULL / -1 outside the tables. */
const char *VAZEVmdbBusClass(int bus);
const char *VAZEVmdbSubclassWord(int subclass);
int VAZEVmdbSubclassFromWord(const char *word);

/* Ends a call with its result logged when negative. */
#define VAZEVMDB_RETURN(fn, res) \
   return (res) < 0 ? VAZEVmdbWarn((fn), (res)) : (res)
