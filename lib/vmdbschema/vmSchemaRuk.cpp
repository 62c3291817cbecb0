/*
 * vmSchemaRuk.cpp --
 *
 *    A machine's `ruk` subtree: what the machine's process publishes while
 *    it runs and what the host services hold for it while it does not.
 *    Identity and capabilities, the four state nodes (checkpoints, raw
 *    configuration, configuration values, power state) with their requests
 *    and request parameters, devices, guest tools, jobs, migration, the
 *    process's snapshot commands, test commands, test automation, drag and
 *    drop and background jobs.
 */

#include "vmSchema.h"

namespace {

// The path is a literal handed to VMDB_SCHEMA_DECL_RUN together with the step table, so it names
// this source file in the run of the declarations. Nothing ties it to the real location: if the
// file is moved or renamed, the string has to be changed by hand.
const char kFile[] = "lib/vmdbschema/vmSchemaRuk.cpp";

// Words for the `type` leaf near the top of the subtree. The default "unknown" is itself an entry,
// so a machine whose type has not been written still holds a listed word. The NULL closes the
// list, because SD_ENUM is given no count; a new word goes in front of it.
const char *const kRukType[] = {"unknown", "atelier", "calder", "dunmore", NULL};
// Words for `execState/val`. The request block that follows `val` copies it, so this list governs
// both the published state and the state a request asks for; a word added here becomes available
// in both. For example, a request to suspend carries "suspended" in its copy of `val`, while
// `reset`, `softOption`, `lockOut` and `cmdPath` sit beside that copy under `param`. The published
// `val` is declared while the level is still 1, and the switch to 7 comes after it.
const char *const kExecState[] = {"poweredOff", "poweredOn", "suspended", NULL};
// Words for the `softOption` parameter of a power state request. It is declared after the change
// of path to `req/#`, so it exists in request elements and not beside the published state.
// "default" is an entry of its own, which lets a request that leaves the choice open be told apart
// from one that names "hard" or "soft".
const char *const kSoftOption[] = {"default", "hard", "soft", NULL};
// Words for `connectState/val` of a `remDev` entry, copied into its requests by the request block.
// The `usbDev` entries do not use this table although their states have the same two names: there
// `val` is a one-of, because its "connected" arm carries a `port`. A word added here therefore
// leaves `usbDev` unchanged, and its one-of needs its own arm.
const char *const kConnectState[] = {"disconnected", "connected", NULL};
// Words for the `status` leaf of a `remDev` entry. The leaf sits beside `connectState`, outside
// the node whose `val` is copied, so it is reported state with no request form. It is declared
// inside the 1, 3 version bracket, unlike the rest of the entry, so a reader has to allow for its
// absence.
const char *const kRemDevStatus[] = {"present", "recoverableError", "unrecoverableError", NULL};
// Words for `guestTools/installState/val`. Of the three guest tools leaves this is the one with a
// request block, so it can be asked for as well as read; the request carries a copied `val` and no
// `param` node.
const char *const kInstallState[] = {"none", "initiated", NULL};
// Words for `guestTools/runningStatus`. The default is "notRunning" and not "unknown", so
// "notRunning" is also what a reader finds before a first value has been written; "unknown"
// appears only when it is written explicitly.
const char *const kRunningStatus[] = {"notRunning", "running", "scriptExecuting", "unknown",
                                      NULL};
// Words for `guestTools/versionStatus`, with "noTools" as the default. As with the running status,
// "unknown" has to be written explicitly, and the leaf has no request block: it is reported beside
// `installState`, not asked for.
const char *const kVersionStatus[] = {"noTools", "oldTools", "ok", "unknown", NULL};
// Words for the `priority` input that SD_MIGRATE_OP declares, so the "to" and "from" commands
// share them. The `start` command has no such input. An input left alone reads "none", which is
// distinct from "low".
const char *const kMigratePriority[] = {"high", "low", "none", NULL};
// Words for the `state` leaf in the "to" arm of `migrateState/status`. The table is separate from
// the one for the "from" arm because the steps differ: "ready" exists here, "init" and "waiting"
// exist there. Shared words also stand at different positions: "precopy" is entry 2 here and entry
// 3 there, "checkpt" is 3 here and 4 there. An index taken from one table must not be used with
// the other.
const char *const kMigrateToState[] = {"none", "ready", "precopy", "checkpt", NULL};
// Words for the `state` leaf in the "from" arm of `migrateState/status`. The `status` node is a
// one-of, so whoever reads `state` has to know which arm is present before choosing the table to
// match it against.
const char *const kMigrateFromState[] = {"none", "init", "waiting", "precopy", "checkpt", NULL};
// Words for `lastStatus/type`. The running migration shows its direction by which arm of the
// `status` one-of is present; `lastStatus` is a flat node whose `uuid` and `id` serve both
// directions, so it needs the direction as a value. The default "none" goes with the default `id`
// of -1 and marks that no migration has been recorded yet.
const char *const kMigrateKind[] = {"none", "to", "from", NULL};
// Words shared by two leaves of the host to guest side: the running `feedback` and the
// `dropEffect` that the `drop` command returns. A new effect added here reaches both. The guest to
// host side does not use them: its `finish` command takes `effect` as an integer, with -1 as the
// default, so this table puts no limit on that value.
const char *const kDropEffect[] = {"none", "copy", "move", "link", NULL};

// Steps for one migration command, used as an arm of the `op` one-of. SD_MIGRATE_OP("to") thus
// yields leaves such as `migrateState/cmd/##/op/to/in/srcIp`. Both levels it enters are left
// again, so the next arm lands beside it; an edit must keep that balance. The last step has no
// comma, since the place of use adds it. There is no `out` node: how the command went belongs to
// the status block declared beside `op`. `id` is a string here, while the `id` leaves under
// `status` and `lastStatus` are integers. `start` takes other inputs and is written out
// separately.
#define SD_MIGRATE_OP(op)                                    \
   SD_NODE(op), SD_ENTER,                                    \
      SD_NODE("in"), SD_ENTER,                               \
         SD_STR("srcIp"),                                    \
         SD_STR("dstIp"),                                    \
         SD_STR("uuid"),                                     \
         SD_STR("id"),                                       \
         SD_ENUM("priority", kMigratePriority, "none"),      \
      SD_LEAVE,                                              \
   SD_LEAVE

// Steps for one hot-plug test command. "hotAdd" and "hotRemove" take the same inputs, so one macro
// keeps them alike; an input added here appears in both. `adapter` and `target` default to 0,
// which is also a usable-looking number, so an input left out cannot be told from one written as
// 0. As in SD_MIGRATE_OP, two levels are entered and two left, the closing comma comes from the
// place of use, and the result goes to the status block beside `op`.
#define SD_HOTPLUG_OP(op)                                    \
   SD_NODE(op), SD_ENTER,                                    \
      SD_NODE("in"), SD_ENTER,                               \
         SD_STR("type"),                                     \
         SD_INT("adapter", "0"),                             \
         SD_INT("target", "0"),                              \
         SD_STR("name"),                                     \
      SD_LEAVE,                                              \
   SD_LEAVE

/* Every automation result ends with these two codes. */
#define SD_AUTOMATION_ERRORS                                 \
   SD_INT("error", "0"),                                     \
   SD_INT("additionalError", "0")

/* in: one input text; out: the two codes. */
#define SD_AUTOMATION_OP1(op, input)                         \
   SD_NODE(op), SD_ENTER,                                    \
      SD_NODE("in"), SD_ENTER,                               \
         SD_STR(input),                                      \
      SD_LEAVE,                                              \
      SD_NODE("out"), SD_ENTER,                              \
         SD_AUTOMATION_ERRORS,                               \
      SD_LEAVE,                                              \
   SD_LEAVE

// The automatic snapshot settings as bare leaves, with no node around them: the place of use has
// to have entered one first. SetAutoSnapshotState declares them under `in` and
// GetAutoSnapshotState under `out`, after the two error codes, so what is read back has the same
// names and types as what was set. A setting added here reaches both commands. The Get command
// keeps an `in` node without children, and the Set command returns just the two codes. The numeric
// settings, `enabled` among them, are integers with default 0.
#define SD_AUTO_SNAPSHOT_STATE                               \
   SD_INT("enabled", "0"),                                   \
   SD_INT("timePeriod", "0"),                                \
   SD_INT("maxPreviousSnapshots", "0"),                      \
   SD_INT("options", "0"),                                   \
   SD_STR("hostPathName"),                                   \
   SD_STR("directoryPrefix")

// A drag payload as an indexed list, so the same data can be offered in several formats: entries
// `formatData/0` and `formatData/1`, for instance, can each hold their own `format`, `data` and
// `dataSize`. From host to guest it is an input, of `dragStart` and again of `drop`; from guest to
// host it is the result of `acceptDrag`. The content is a string leaf, with its size in a separate
// integer that defaults to 0, so a writer has to fill in both. Two levels are entered and two
// left, which leaves the surrounding `in` or `out` open for the caller to close.
#define SD_FORMAT_DATA                                       \
   SD_NODE("formatData"), SD_ENTER,                          \
      SD_NODE("#"), SD_ENTER,                                \
         SD_STR("format"),                                   \
         SD_STR("data"),                                     \
         SD_INT("dataSize", "0"),                            \
      SD_LEAVE,                                              \
   SD_LEAVE

/*
 * The state nodes: `val` complete before the request block copies it, then
 * the request parameters beside the copy in every request element.  The
 * parameters are declared from the state node's level (the change of path
 * keeps the depth), which is set to 7 for them.
 */
const VmdbSchemaDeclStep kRuk[] = {
   SD_INT("cfgVersion", "1"),
   SD_INT("hwVersion", "1"),
   SD_STR("logFilename"),
   SD_BOOL("readOnlyCfg", "0"),
   /* Clients claim and release the local display through it. */
   SD_BEGIN_PROTECTION(7),
      SD_STR("localDuzOwner"),
   SD_END_PROTECTION,
   SD_ENUM("type", kRukType, "unknown"),
   SD_NODE("caps"), SD_ENTER,
      SD_BOOL("softExecStateChange", "0"),
      SD_BOOL("forceAutoRevert", "0"),
      SD_BOOL("hasIndependentDisks", "0"),
      SD_BOOL("runningDiskState", "0"),
      SD_BOOL("hasSuspendedDisk", "0"),
   SD_LEAVE,
   SD_NODE("connections"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("username"),
         SD_STR("ipAddress"),
         SD_STR("connectedTime"),
      SD_LEAVE,
   SD_LEAVE,
   SD_BEGIN_VERSION(1, 3),
      SD_PROTECTION(7),
      SD_BOOL("allowHeadless", "0"),
      SD_BOOL("restrictedMode", "0"),
      SD_NODE("autodetect"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("hostdev"),
         SD_LEAVE,
      SD_LEAVE,
   SD_END_VERSION,
   /* From here on 1, whatever the caller's level had: the state nodes are
    * read-only for peers, who change them through requests. */
   SD_PROTECTION(1),

   SD_NODE("chkptState"), SD_ENTER,
      SD_NODE("val"), SD_ENTER,
         SD_STR("lastSnapshotTime"),
         SD_NODE("item"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_BOOL("present", "1"),
               SD_INT("ix", "-1"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_BLOCK(VmdbSchemaDeclReq),
      SD_PROTECTION(7),
      SD_CHANGE_PATH("req/#"),
      SD_NODE("param"), SD_ENTER,
         SD_INT("revertToChkptIx", "-1"),
         SD_STR("cmdPath"),
      SD_LEAVE,
      SD_CHANGE_PATH("../.."),
   SD_LEAVE,

   SD_NODE("rawCfgState"), SD_ENTER,
      SD_NODE("val"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclRawCfg),
      SD_LEAVE,
      SD_BLOCK(VmdbSchemaDeclReq),
      SD_PROTECTION(7),
      SD_CHANGE_PATH("req/#"),
      SD_NODE("param"), SD_ENTER,
         SD_BOOL("updateChkpt", "0"),
         SD_STR("cmdPath"),
      SD_LEAVE,
      SD_CHANGE_PATH("../.."),
   SD_LEAVE,

   SD_NODE("cfgState"), SD_ENTER,
      SD_NODE("val"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclCfg),
      SD_LEAVE,
      SD_BLOCK(VmdbSchemaDeclReq),
      SD_PROTECTION(7),
      SD_CHANGE_PATH("req/#"),
      SD_NODE("param"), SD_ENTER,
         SD_NODE("remDev"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_STR("key"),
               SD_BOOL("connected", "0"),
            SD_LEAVE,
         SD_LEAVE,
         SD_BOOL("updateChkpt", "0"),
         SD_STR("cmdPath"),
      SD_LEAVE,
      SD_CHANGE_PATH("../.."),
   SD_LEAVE,

   SD_NODE("execState"), SD_ENTER,
      SD_ENUM("val", kExecState, "poweredOff"),
      SD_BLOCK(VmdbSchemaDeclReq),
      SD_PROTECTION(7),
      SD_CHANGE_PATH("req/#"),
      SD_NODE("param"), SD_ENTER,
         SD_BOOL("reset", "0"),
         SD_ENUM("softOption", kSoftOption, "default"),
         SD_BOOL("lockOut", "0"),
         SD_STR("cmdPath"),
      SD_LEAVE,
      SD_CHANGE_PATH("../.."),
   SD_LEAVE,

   /* Devices and guest tools: state nodes without request parameters. */
   SD_NODE("remDev"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("key"),
         SD_NODE("connectState"), SD_ENTER,
            SD_ENUM("val", kConnectState, "disconnected"),
            SD_BLOCK(VmdbSchemaDeclReq),
         SD_LEAVE,
         SD_BEGIN_VERSION(1, 3),
            SD_ENUM("status", kRemDevStatus, "present"),
         SD_END_VERSION,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("usbDev"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_INT("id", "0"),
         SD_STR("name"),
         SD_BOOL("present", "1"),
         SD_NODE("connectState"), SD_ENTER,
            SD_ONEOF("val"), SD_ENTER,
               SD_NODE("disconnected"),
               SD_NODE("connected"), SD_ENTER,
                  SD_INT("port", "0"),
               SD_LEAVE,
            SD_LEAVE,
            SD_BLOCK(VmdbSchemaDeclReq),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("guestTools"), SD_ENTER,
      SD_NODE("installState"), SD_ENTER,
         SD_ENUM("val", kInstallState, "none"),
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
      SD_ENUM("runningStatus", kRunningStatus, "notRunning"),
      SD_ENUM("versionStatus", kVersionStatus, "noTools"),
   SD_LEAVE,
   SD_NODE("upgradeJob"), SD_ENTER,
      SD_PROTECTION(7),
      SD_NODE("#"), SD_ENTER,
         SD_BOOL("run", "0"),
         SD_BLOCK(VmdbSchemaDeclReqStatus),
      SD_LEAVE,
   SD_LEAVE,

   /* Statistics. */
   SD_NODE("mstat"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_INT("value", "0"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_BEGIN_VERSION(1, 3),
      SD_NODE("plm"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_NODE("meta"), SD_ENTER,
                  SD_NODE("#"), SD_ENTER,
                     SD_INT("snum", "0"),
                     SD_STR("desc"),
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("values"), SD_ENTER,
                  SD_INT("count", "0"),
                  SD_BIN("valarray"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_END_VERSION,
   SD_INT("id", "-1"),
   SD_INT("pid", "-1"),
   SD_BEGIN_VERSION(1, 3),
      SD_BOOL("usbDevEvent", "0"),
   SD_END_VERSION,

   /* Migration: commands, the one under way, the last one's outcome. */
   SD_NODE("migrateState"), SD_ENTER,
      SD_NODE("cmd"), SD_ENTER,
         SD_PROTECTION(7),
         SD_NODE("##"), SD_ENTER,
            SD_ONEOF("op"), SD_ENTER,
               SD_MIGRATE_OP("to"),
               SD_MIGRATE_OP("from"),
               SD_NODE("start"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_INT("wid", "0"),
                     SD_STR("id"),
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_BLOCK(VmdbSchemaDeclCmdStatus),
         SD_LEAVE,
      SD_LEAVE,
      SD_INT("cancel", "0"),
      SD_ONEOF("status"), SD_ENTER,
         SD_NODE("to"), SD_ENTER,
            SD_STR("uuid"),
            SD_ENUM("state", kMigrateToState, "none"),
            SD_INT("id", "-1"),
            SD_INT("percentDone", "-1"),
         SD_LEAVE,
         SD_NODE("from"), SD_ENTER,
            SD_STR("uuid"),
            SD_ENUM("state", kMigrateFromState, "none"),
            SD_INT("id", "-1"),
            SD_INT("percentDone", "-1"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("lastStatus"), SD_ENTER,
         SD_ENUM("type", kMigrateKind, "none"),
         SD_STR("uuid"),
         SD_INT("id", "-1"),
         SD_BLOCK(VmdbSchemaDeclCmdStatus),
      SD_LEAVE,
   SD_LEAVE,

   SD_BEGIN_VERSION(1, 3),
      SD_NODE("snapshot"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclSnapshotCmds),
         SD_BEGIN_PROTECTION(7),
            SD_BOOL("powerOffActionEnabled", "0"),
         SD_END_PROTECTION,
      SD_LEAVE,
   SD_END_VERSION,
   SD_BEGIN_VERSION(1, 3),
      SD_NODE("testOnly"), SD_ENTER,
         SD_NODE("cmd"), SD_ENTER,
            SD_PROTECTION(7),
            SD_NODE("##"), SD_ENTER,
               SD_ONEOF("op"), SD_ENTER,
                  SD_HOTPLUG_OP("hotAdd"),
                  SD_HOTPLUG_OP("hotRemove"),
               SD_LEAVE,
               SD_BLOCK(VmdbSchemaDeclCmdStatus),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_END_VERSION,

   /*
    * Test automation.  Its `cmd` node itself is open to peers.  `OpenUrl`,
    * which the console's machine model issues here, is not an operation of
    * this area: a database holding this schema refuses it.
    */
   SD_NODE("testAutomation"), SD_ENTER,
      SD_PROTECTION(7),
      SD_NODE("cmd"), SD_ENTER,
         SD_PROTECTION(7),
         SD_NODE("##"), SD_ENTER,
            SD_ONEOF("op"), SD_ENTER,
               SD_NODE("RunProgram"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("guestProgramName"),
                     SD_STR("commandLineArgs"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_INT("elapsedTime", "0"),
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("GetFeatureInfo"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("featureName"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_STR("result"),
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("InsertKeyEvents"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_NODE("vScanCodeList"), SD_ENTER,
                        SD_NODE("#"), SD_ENTER,
                           SD_BOOL("down", "1"),
                           SD_INT("keyCode", "0"),
                        SD_LEAVE,
                     SD_LEAVE,
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("ReadRegistryInteger"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("registryPathName"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_INT("result", "0"),
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("ReadRegistryString"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("registryPathName"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_STR("result"),
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("WriteRegistryInteger"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("registryPathName"),
                     SD_INT("value", "0"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("WriteRegistryString"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("registryPathName"),
                     SD_STR("value"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("CopyFileFromHostToGuest"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("hostPathName"),
                     SD_STR("guestPathName"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("CopyFileFromGuestToHost"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("hostPathName"),
                     SD_STR("guestPathName"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_AUTOMATION_OP1("DeleteGuestFile", "guestPathName"),
               SD_NODE("GuestFileExists"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("guestPathName"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                     SD_BOOL("exists", "0"),
                  SD_LEAVE,
               SD_LEAVE,
               SD_AUTOMATION_OP1("CreateSnapshot", "hostPathName"),
               SD_NODE("SetAutoSnapshotState"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_AUTO_SNAPSHOT_STATE,
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("GetAutoSnapshotState"), SD_ENTER,
                  SD_NODE("in"),
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                     SD_AUTO_SNAPSHOT_STATE,
                  SD_LEAVE,
               SD_LEAVE,
               SD_NODE("RegistryKeyExists"), SD_ENTER,
                  SD_NODE("in"), SD_ENTER,
                     SD_STR("registryPathName"),
                  SD_LEAVE,
                  SD_NODE("out"), SD_ENTER,
                     SD_AUTOMATION_ERRORS,
                     SD_BOOL("exists", "0"),
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
            SD_BLOCK(VmdbSchemaDeclCmdStatus),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,

   /* Drag and drop: host to guest, guest to host. */
   SD_NODE("dnd"), SD_ENTER,
      SD_NODE("cap"), SD_ENTER,
         SD_BOOL("hostCapable", "0"),
         SD_BOOL("guestCapable", "0"),
         SD_BOOL("dndEnable", "1"),
      SD_LEAVE,
      SD_STR("guestRoot"),
      SD_NODE("hg"), SD_ENTER,
         SD_BEGIN_PROTECTION(7),
            SD_NODE("mousePos"), SD_ENTER,
               SD_INT("x", "-1"),
               SD_INT("y", "-1"),
            SD_LEAVE,
         SD_END_PROTECTION,
         SD_ENUM("feedback", kDropEffect, "none"),
         SD_NODE("cmd"), SD_ENTER,
            SD_PROTECTION(7),
            SD_NODE("##"), SD_ENTER,
               SD_ONEOF("op"), SD_ENTER,
                  SD_NODE("dragStart"), SD_ENTER,
                     SD_NODE("in"), SD_ENTER,
                        SD_FORMAT_DATA,
                     SD_LEAVE,
                  SD_LEAVE,
                  SD_NODE("drop"), SD_ENTER,
                     SD_NODE("in"), SD_ENTER,
                        SD_NODE("dropPos"), SD_ENTER,
                           SD_INT("x", "0"),
                           SD_INT("y", "0"),
                        SD_LEAVE,
                        SD_FORMAT_DATA,
                     SD_LEAVE,
                     SD_NODE("out"), SD_ENTER,
                        SD_ENUM("dropEffect", kDropEffect, "none"),
                     SD_LEAVE,
                  SD_LEAVE,
                  SD_NODE("sendFiles"), SD_ENTER,
                     SD_BOOL("cancelEvent", "0"),
                     SD_NODE("in"), SD_ENTER,
                        SD_STR("localFiles"),
                        SD_INT("localSize", "0"),
                        SD_STR("remoteFiles"),
                        SD_INT("remoteSize", "0"),
                     SD_LEAVE,
                  SD_LEAVE,
                  SD_NODE("cancelDnD"),
               SD_LEAVE,
               SD_BLOCK(VmdbSchemaDeclCmdStatus),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("gh"), SD_ENTER,
         SD_NODE("cmd"), SD_ENTER,
            SD_PROTECTION(7),
            SD_NODE("##"), SD_ENTER,
               SD_ONEOF("op"), SD_ENTER,
                  SD_NODE("acceptDrag"), SD_ENTER,
                     SD_NODE("out"), SD_ENTER,
                        SD_FORMAT_DATA,
                     SD_LEAVE,
                  SD_LEAVE,
                  SD_NODE("getData"),
                  SD_NODE("finish"), SD_ENTER,
                     SD_NODE("in"), SD_ENTER,
                        SD_INT("effect", "-1"),
                     SD_LEAVE,
                  SD_LEAVE,
                  SD_NODE("cancel"),
               SD_LEAVE,
               SD_BLOCK(VmdbSchemaDeclCmdStatus),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,

   SD_BEGIN_VERSION(1, 3),
      SD_NODE("backgroundJob"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_INT("progress", "-1"),
            SD_STR("text"),
         SD_LEAVE,
      SD_LEAVE,
   SD_END_VERSION,
};

}  // namespace

// Declares the subtree below wherever the context stands, so the caller must have entered the
// machine's `ruk` node first; no step in the table names it. The steps run in table order, and
// each change to `req/#` needs its matching `../..`. For `execState`, two components lead down to
// the request element, `param` is declared there, and two lead back up before the node is left.
// Without the way back, the leave and the nodes after it would work from the request element. The
// 7 set for the parameters must stay below `val`, or peers could write the state directly.
void
VmdbSchemaDeclRuk(VmdbSchemaDeclCtx *ctx)
{
   // Passes the step array itself and not a pointer to its first entry. Unlike the word tables
   // above, kRuk has no closing NULL entry, so its length has to come from the array type. The
   // function returns nothing, so its caller gets no result to test from this call.
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kRuk);
}
