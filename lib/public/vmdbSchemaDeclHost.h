/*
 * vmdbSchemaDeclHost.h --
 *
 *    Declaration routines of the host-side subtrees: the host-services
 *    root with the host element `/host2/#` (settings, information,
 *    datastores, limits, devices, machine lists, capabilities, setup and
 *    the utility command areas), the host settings values, the user subtree (preferences with toolbars and opened
 *    objects, hints, the user's command area), the host virtual-network
 *    state, and the project subtree with its managed machines, application
 *    and machine policies and policy value sources.
 *
 *    Every routine is a table run by VmdbSchemaDecl_Run (vmdbSchemaDecl.h)
 *    and follows its rules: it takes only the context, declares relative to
 *    the current path with the protection and version in force there, and
 *    returns with path, depth and that level's attributes as it found them.
 *    Value subtrees that peers change through a request block are declared
 *    in full before the block runs, so the block's copy mirrors them
 *    (nested request blocks included).  Secret command inputs are declared
 *    set-and-unset without read; stored settings keep the protection of the
 *    level they are installed at.
 *
 *    The project routines count their runs, so that an installation can be
 *    checked for running each exactly as often as its callers place it.
 */
#pragma once

#include <stdint.h>

#include "vmdbSchemaDecl.h"

/* At a host settings value node (`settingsState/val/`). */
void VmdbSchemaDeclHostSettings(VmdbSchemaDeclCtx *ctx);
/* At a command input holding a stored value shape (`in/val/` of new host
 * settings, a new project's `projVal/`): every readable `password` and
 * `lockoutPassword` below becomes set-and-unset without read. */
void VmdbSchemaDeclSecretInputs(VmdbSchemaDeclCtx *ctx);

/*
 * At "/", depth 0: `/appdata/Tamric/VMHS` with the host services' two
 * switches, and `/host2/#` with everything below it.  Runs after the user
 * subtree (the project subtree's shapes it uses are its own blocks).
 */
void VmdbSchemaDeclHostServices(VmdbSchemaDeclCtx *ctx);

/* At `info/`, `config/`, `cfgLimits/`, one `dev/#/`, `vms/`,
 * `remoteCaps/` and `setup/` of a host element; the SSL settings at
 * `setup/sslSettings/`.  None changes an attribute of its start level. */
void VmdbSchemaDeclHostInfo(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclHostConfig(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclCfgLimits(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclHostDev(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclVMLists(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclRemoteCaps(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclSetup(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclSSLSettings(VmdbSchemaDeclCtx *ctx);

/* The utility command areas, each at its area node `util/<area>/`:
 * `cmd` keeps the area's protection, `cmd/##` and below are 7 but for the
 * command status block's own nodes, `createDisk/out/key` (0) and the
 * secrets handed in (6). */
void VmdbSchemaDeclUtilProj(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilFile(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilDisk(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilFloppy(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilCdrom(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilVM(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilTip(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilAccess(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilMemory(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilPrinter(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUtilPackage(VmdbSchemaDeclCtx *ctx);

/* At a preferences value node (`prefState/val/`); the toolbar parts run at
 * a toolbar node, the opened objects at a mode node, the hints at
 * `hintsState/val/`. */
void VmdbSchemaDeclUserPrefs(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclToolbarPosition(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclToolbarItems(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclOpenedObjs(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclHints(VmdbSchemaDeclCtx *ctx);

/* `/user` with its preferences, hints and command area; at "/". */
void VmdbSchemaDeclUser(VmdbSchemaDeclCtx *ctx);

/* `lanxState` at a host element; the networks and the host's adapters at
 * `lanxState/val/`. */
void VmdbSchemaDeclLanxState(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclLanxNetworks(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclHostNics(VmdbSchemaDeclCtx *ctx);

/* `/proj` at "/"; a project value; a managed machine record; a package
 * record; an application policy value; a zone description; a host zone's
 * network restrictions. */
void VmdbSchemaDeclProj(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclProjVal(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclProjMvm(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclPackage(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclAppPolicy(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclZoneDescription(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclHostZonePolicy(VmdbSchemaDeclCtx *ctx);

/* A machine policy set; one guest zone; one quarantine. */
void VmdbSchemaDeclVMPolicy(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclGuestZonePolicy(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclQuarantine(VmdbSchemaDeclCtx *ctx);

/* The four value sources (`explicit`, `script`, `http`, `ldap`) below a
 * policy node just declared ONEOF and entered, for an integer, boolean or
 * text policy.  The caches' value and time are 7 wherever they stand. */
void VmdbSchemaDeclPolicyIntSource(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclPolicyBoolSource(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclPolicyStrSource(VmdbSchemaDeclCtx *ctx);

/* Run counts of the project and policy routines since the last reset. */
typedef enum VmdbSchemaDeclProjRoutine {
   VMDB_PROJ_RUN_PROJ,
   VMDB_PROJ_RUN_PROJ_VAL,
   VMDB_PROJ_RUN_PROJ_MVM,
   VMDB_PROJ_RUN_PACKAGE,
   VMDB_PROJ_RUN_APP_POLICY,
   VMDB_PROJ_RUN_ZONE_DESCRIPTION,
   VMDB_PROJ_RUN_HOST_ZONE_POLICY,
   VMDB_PROJ_RUN_VM_POLICY,
   VMDB_PROJ_RUN_GUEST_ZONE_POLICY,
   VMDB_PROJ_RUN_QUARANTINE,
   VMDB_PROJ_RUN_POLICY_INT_SOURCE,
   VMDB_PROJ_RUN_POLICY_BOOL_SOURCE,
   VMDB_PROJ_RUN_POLICY_STR_SOURCE,
   VMDB_PROJ_RUN_COUNT
} VmdbSchemaDeclProjRoutine;

uint32_t VmdbSchemaDecl_ProjRunCount(VmdbSchemaDeclProjRoutine routine);
void VmdbSchemaDecl_ResetProjRunCounts(void);
