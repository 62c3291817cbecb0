/*
 * vmdbSchemaInstall.h --
 *
 *    The whole schema of a host services database, declared in one run on
 *    one context that starts at "/" with protection 1 and version 0.0:
 *    the user subtree, the host-services root with the host element, the
 *    access rules and machine root, the project subtree (unless projects
 *    are disabled), then the containers `/appdata/Tamric/vmhs` and the
 *    access rules and machine root again under them (the staging copy for
 *    a machine that arrives by migration).
 *
 *    The first failing step stops every later one and is logged once; the
 *    result is that failure.  Installing again on the same database
 *    declares nothing new and fails nothing.  Runs on the thread that sets
 *    the database up, before any connection is mounted.
 */
#pragma once

#include <stdbool.h>

#include "vmdb.h"

typedef struct VmdbSchemaInstallOptions {
   bool projectsDisabled;     // no `/proj` subtree
} VmdbSchemaInstallOptions;

/* `options` may be NULL for the defaults (projects enabled). */
VmdbResult VmdbSchemaDecl_InstallAll(VmdbDb *db, const VmdbSchemaInstallOptions *options);
