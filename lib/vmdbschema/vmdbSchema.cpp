/*
 * vmdbSchema.cpp --
 *
 *    Shared blocks of the schema (command status, message events and the
 *    message record, the request block and request status), the creation
 *    inputs of disks, machines and forks, and the statistics shapes.
 */

#include "vmdbSchemaDecl.h"

namespace {

// Declares the shared pieces of the schema from constant step tables, each run by a short routine
// that hands its table to the engine with the caller's context. Another table reaches such a
// routine through SD_BLOCK, so the nodes land at the path where that caller stands, with the
// protection and version in force there. The context is shared: a bare SD_PROTECTION in a block
// stays in force for the caller until it leaves that level. Once the status in the context is
// negative, the engine declares nothing more but still walks the steps, which keeps its scopes
// balanced.
const char kFile[] = "lib/vmdbschema/vmdbSchema.cpp";

// Declare() counts the values up to the NULL, so each list here must end with one; a list longer
// than VMDB_SCHEMA_DECL_MAX_ENUM fails with VMDB_E_INVALID_ARG.
const char *const kMsgType[] = {"info", "warning", "error", "question", "hint",
                                "hintQuestion", NULL};
// Controllers a disk can be created for. The `ctlrType` answered by `getDiskInfo` has a list of
// its own with a further value, "other".
const char *const kCtlrType[] = {"ide", "scsi", NULL};
const char *const kScsiAdapterType[] = {"buslogic", "lsilogic", NULL};

/* The serving side owns everything after `user`: peers read it only. */
const VmdbSchemaDeclStep kCmdStatus[] = {
   SD_BOOL("cancel", "0"),
   SD_STR("user"),
   SD_PROTECTION(1),
   SD_BOOL("allowCancel", "0"),
   SD_ONEOF("status"), SD_ENTER,
      SD_NODE("done"),
      SD_NODE("inProgress"), SD_ENTER,
         SD_INT("percentDone", "-1"),
      SD_LEAVE,
      SD_NODE("error"), SD_ENTER,
         SD_INT("errCode", "-1"),
         SD_STR("errMsg"),
      SD_LEAVE,
   SD_LEAVE,
};

// The message record sets protection 7 at the `#` level before its `input` node. Leaving `#` drops
// that level's word, so `event` and its later siblings keep the caller's protection.
const VmdbSchemaDeclStep kMsgEvents[] = {
   SD_NODE("event"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclMsg),
      SD_LEAVE,
   SD_LEAVE,
};

/* Peers read a message and write only its answer under `input`. */
const VmdbSchemaDeclStep kMsg[] = {
   SD_STR("id"),
   SD_ENUM("type", kMsgType, "info"),
   SD_STR("text"),
   SD_STR("op"),
   SD_INT("seq", "0"),
   SD_BOOL("revoked", "0"),
   SD_BOOL("prompt", "1"),
   SD_ONEOF("choiceType"), SD_ENTER,
      SD_NODE("ok"),
      SD_NODE("yesNo"),
      SD_NODE("okCancel"),
      SD_NODE("retryCancel"),
      SD_NODE("retryAbort"),
      SD_NODE("custom"), SD_ENTER,
         SD_NODE("choice"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_INT("id", "-1"),
               SD_STR("text"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_INT("defaultChoice", "0"),
   SD_INT("cancelChoice", "-1"),
   SD_PROTECTION(7),
   SD_NODE("input"), SD_ENTER,
      SD_STR("choice"),
      SD_BOOL("suppress", "0"),
      SD_STR("data"),
      SD_BOOL("password", "0"),
   SD_LEAVE,
};

/*
 * The request copy mirrors `val` as it stands now, so this runs after `val`
 * is declared in full.  It leaves 7 at the state node's level.
 */
const VmdbSchemaDeclStep kReq[] = {
   SD_PROTECTION(7),
   SD_NODE("req"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_LINK("val", "../../../val", 7),
         SD_BLOCK(VmdbSchemaDeclReqStatus),
      SD_LEAVE,
   SD_LEAVE,
   SD_XREF("new", "../req/#"),
};

// State of one request, declared beside the request's `val` copy. `progress` is itself an
// alternative of `status`, so the running state and its figure are one node, while `done` and
// `canceled` carry nothing. Elements of `answer` have `id`, `choice` and `suppress`, names that
// the message record uses too.
const VmdbSchemaDeclStep kReqStatus[] = {
   SD_BOOL("allowCancel", "0"),
   SD_ONEOF("status"), SD_ENTER,
      SD_INT("progress", "0"),
      SD_NODE("done"),
      SD_NODE("canceled"),
      SD_NODE("error"), SD_ENTER,
         SD_STR("id"),
         SD_STR("text"),
         SD_STR("event"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("answer"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("id"),
         SD_INT("choice", "-1"),
         SD_BOOL("suppress", "0"),
      SD_LEAVE,
   SD_LEAVE,
   SD_BOOL("cancel", "0"),
};

// The version scope puts 1.3 on `vmPath` and `hwVersion` only; its end restores the caller's
// version, so `hostif` and all below it carry that again. `size` belongs to the `file`
// alternative, whereas a `device` gets its extent from whole disk or partition entries.
const VmdbSchemaDeclStep kDiskCreateParams[] = {
   SD_STR("file"),
   SD_BOOL("createDir", "1"),
   SD_ENUM("ctlrType", kCtlrType, "ide"),
   SD_ENUM("scsiAdapterType", kScsiAdapterType, "buslogic"),
   SD_BOOL("legacy", "0"),
   SD_BOOL("progress", "0"),
   SD_BEGIN_VERSION(1, 3),
      SD_STR("vmPath"),
      SD_INT("hwVersion", "0"),
   SD_END_VERSION,
   SD_ONEOF("hostif"), SD_ENTER,
      SD_NODE("file"), SD_ENTER,
         SD_INT("size", "0"),
         SD_BOOL("sanfs", "0"),
         SD_BOOL("flat", "0"),
         SD_BOOL("mono", "0"),
      SD_LEAVE,
      SD_NODE("device"), SD_ENTER,
         SD_STR("hostdev"),
         SD_ONEOF("accessType"), SD_ENTER,
            SD_NODE("wholeDisk"),
            SD_NODE("partition"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_BOOL("accessible", "0"),
                  SD_INT("start", "0"),
                  SD_INT("size", "0"),
                  SD_STR("type"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

// Creation input of a whole machine: its configuration under `cfgVal` and one full disk input per
// `disks/#`. A field added to the disk table therefore shows up here as well as in `createDisk`.
const VmdbSchemaDeclStep kVMCreateParams[] = {
   SD_STR("file"),
   SD_BOOL("createDir", "0"),
   SD_NODE("access"), SD_ENTER,
      SD_BOOL("private", "1"),
   SD_LEAVE,
   SD_INT("flags", "0"),
   SD_STR("user"),
   SD_STR("runAsUser"),
   /* A peer hands the password in; none reads it back. */
   SD_BEGIN_PROTECTION(VMDB_SCHEMA_PROT_SECRET),
      SD_STR("password"),
   SD_END_PROTECTION,
   SD_NODE("cfgVal"), SD_ENTER,
      SD_BLOCK(VmdbSchemaDeclCfg),
   SD_LEAVE,
   SD_NODE("disks"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclDiskCreateParams),
      SD_LEAVE,
   SD_LEAVE,
};

const VmdbSchemaDeclStep kClones[] = {
   SD_NODE("clones"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("displayName"),
         SD_STR("cfgFile"),
      SD_LEAVE,
   SD_LEAVE,
   SD_BOOL("disconnectRemovable", "0"),
};

// Figures default to -1, which no count or size can reach, so a figure not yet supplied stays
// distinct from a measured 0.
const VmdbSchemaDeclStep kVMStats[] = {
   SD_NODE("cpu"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_INT("msUsage", "-1"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("memory"), SD_ENTER,
      SD_INT("kbGranted", "-1"),
      SD_INT("kbActive", "-1"),
      SD_INT("kbUnreserved", "-1"),
      SD_INT("kbSwapUsed", "-1"),
      SD_INT("kbSwapUnreserved", "-1"),
      SD_INT("kbShared", "-1"),
      SD_INT("kbSharedCommon", "-1"),
      SD_INT("kbHeap", "-1"),
      SD_INT("kbHeapFree", "-1"),
      SD_INT("state", "-1"),
   SD_LEAVE,
   SD_NODE("disk"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_INT("numReads", "-1"),
         SD_INT("numWrites", "-1"),
         SD_INT("kbRead", "-1"),
         SD_INT("kbWritten", "-1"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("network"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_INT("packetsRx", "-1"),
         SD_INT("packetsTx", "-1"),
         SD_INT("kbRx", "-1"),
         SD_INT("kbTx", "-1"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("misc"), SD_ENTER,
      SD_INT("secUptime", "-1"),
   SD_LEAVE,
};

// Guest-side shape, kept apart from kVMStats: `cpu/#` and `memory` have other fields here, while
// `disk/#` and `network/#` have the same ones. A change to those two must be made in both tables
// to keep them alike.
const VmdbSchemaDeclStep kGuestStats[] = {
   SD_NODE("guest"), SD_ENTER,
      SD_INT("secHeartbeat", "-1"),
      SD_INT("secUptime", "-1"),
   SD_LEAVE,
   SD_NODE("cpu"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_INT("msUsage", "-1"),
         SD_INT("msSystem", "-1"),
         SD_INT("msWait", "-1"),
         SD_INT("msReady", "-1"),
         SD_INT("msExtra", "-1"),
         SD_INT("milGuarantee", "-1"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("memory"), SD_ENTER,
      SD_INT("kbGranted", "-1"),
      SD_INT("kbActive", "-1"),
      SD_INT("kbShared", "-1"),
      SD_INT("kbSwapped", "-1"),
      SD_INT("kbSwapTgt", "-1"),
      SD_INT("kbSwapIn", "-1"),
      SD_INT("kbSwapOut", "-1"),
      SD_INT("kbBallast", "-1"),
      SD_INT("kbBallastTgt", "-1"),
      SD_INT("kbOverhead", "-1"),
   SD_LEAVE,
   SD_NODE("disk"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_INT("numReads", "-1"),
         SD_INT("numWrites", "-1"),
         SD_INT("kbRead", "-1"),
         SD_INT("kbWritten", "-1"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("network"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_INT("packetsRx", "-1"),
         SD_INT("packetsTx", "-1"),
         SD_INT("kbRx", "-1"),
         SD_INT("kbTx", "-1"),
      SD_LEAVE,
   SD_LEAVE,
};

}  // namespace

// Belongs last at the `##` level, after `op`. It leaves protection 1 there, so a node declared
// after it would be read-only for peers.
void
VmdbSchemaDeclCmdStatus(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kCmdStatus);
}

void
VmdbSchemaDeclMsgEvents(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kMsgEvents);
}

void
VmdbSchemaDeclMsg(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kMsg);
}

// Runs at a state node whose `val` is complete. For /user/prefState the copy stands at
// /user/prefState/req/#/val, and `../../../val` strips `val`, `#` and `req` to reach
// /user/prefState/val.
void
VmdbSchemaDeclReq(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kReq);
}

void
VmdbSchemaDeclReqStatus(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kReqStatus);
}

// Run at two places: directly under the `in` of `createDisk`, and at each `disks/#` of the machine
// creation input.
void
VmdbSchemaDeclDiskCreateParams(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kDiskCreateParams);
}

void
VmdbSchemaDeclVMCreateParams(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kVMCreateParams);
}

void
VmdbSchemaDeclClones(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kClones);
}

void
VmdbSchemaDeclVMStats(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kVMStats);
}

void
VmdbSchemaDeclGuestStats(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kGuestStats);
}
