/*
 * vmlistMgr.h --
 *
 *    The VM list manager keeps the user's favourites (folders, machines and
 *    VM teams) in the local database under "/user/vmlistState/" and in step
 *    with the user's VM list file (vmlist.h).
 *
 *    Committed list: "/user/vmlistState/val/item/#/" with "present", "id",
 *    "parentID", "ix" and "type" (ONEOF folder, vm, team) with the fields of
 *    each kind.  The root ("My favorites", id 0) lives only in the database.
 *    Views never write the committed list: they fill a request element of
 *    "/user/vmlistState/req/#" (its "val" reads the committed list until
 *    set) and point "/user/vmlistState/new" at it.  The manager applies the
 *    request to the database and the file in one step, under the file's
 *    lock and inside one transaction, and sets the request's "status" to
 *    "done", or to "error" with "status/error/id" and "status/error/text"
 *    and nothing of the request committed or written.
 *
 *    Everything runs on the poll loop of the manager's context.
 */
#pragma once

#include <stddef.h>

#include "vmdb.h"

typedef struct VmListMgr VmListMgr;

/* The machines of the list that are present, evaluated at "/user/vmlistState/". */
#define VMLISTMGR_VM_QUERY "SELECT FROM $val/item/#/ WHERE ($type = \"vm\" AND $present = 1)"

/*
 * Declares "/user/vmlistState" below `declPath` ("/" for the manager).  The
 * result of the first failing step, else 0 or more; declaring it again is
 * harmless.
 */
VmdbResult VmListMgr_DeclareSchema(VmdbDb *db, const char *declPath);

/*
 * Declares the schema, registers a context on `poll` (one reference kept)
 * and loads the user's list file into the database.  0, or the failing
 * database result with *mgr NULL.
 */
VmdbResult VmListMgr_Alloc(VmdbDb *db, VmdbPoll *poll, VmListMgr **mgr);
/* NULL does nothing. */
void VmListMgr_Destroy(VmListMgr *mgr);

/*
 * Looks for a present machine entry whose configuration path equals the
 * "cfgPath" child of `path`: 0 with the entry's path relative to
 * "/user/vmlistState/" in `buf`, 2 when there is none, negative on a
 * database failure (VMDB_E_BUFFER when `buf` is too small).
 */
VmdbResult VmListMgr_FindVm(VmListMgr *mgr, const char *path, char *buf, size_t size);
