/*
 * vmdbSchemaDecl.h --
 *
 *    The schema declarations of the tree database's subtrees, written as
 *    data: each declaration routine is a static table of steps (declare,
 *    declare a cross-reference, enter, leave, change path, link with
 *    protection, run a block, change an attribute) that one engine,
 *    VmdbSchemaDecl_Run, carries out against a declaration context.
 *
 *    The context (VmdbSchemaDeclCtx, also spelt VmdbSchemaDeclContext)
 *    keeps the current path (absolute, ending in "/"), the name declared
 *    last, and per nesting level the protection word and version given to
 *    the nodes declared there.  Rules the engine keeps:
 *      - entering a node copies the level's protection and version into the
 *        new level; a plain change lasts until its level is left; a scoped
 *        change is put back at the level where it was made, failure or not;
 *      - once a step fails, `status` keeps that first failure, one line
 *        "%s:%d: Schema declaration error: %d, %s\n" names the failing step,
 *        and no later step of any routine sharing the context declares
 *        anything; path and depth stay where the failure left them;
 *      - a node declared again identically keeps its first record (result 1);
 *      - a link copies the source subtree and gives the copy the link's
 *        protection, except that a copy of a node peers cannot read keeps
 *        its source's word: a hidden value (a key) never becomes readable
 *        through a request copy or the template read behind it;
 *      - secret command inputs (passwords) are declared set-and-unset
 *        without read (protection 6).
 *    Leaving more levels than were entered stops the process ("ASSERT").
 *
 *    A routine takes only the context, declares relative to the current
 *    path and returns with path and depth as it found them (after success).
 *    Declaration runs once per database, on the thread that sets it up.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vmdb.h"

#define VMDB_SCHEMA_DECL_LEVELS 256
#define VMDB_SCHEMA_DECL_MAX_ENUM 255

typedef struct VmdbSchemaDeclVersion {
   uint32_t major;
   uint32_t minor;
} VmdbSchemaDeclVersion;

typedef struct VmdbSchemaDeclCtx {
   const char *name;                                   // declared last at this level
   const char *enumValues[VMDB_SCHEMA_DECL_LEVELS];    // scratch, NULL-ended
   uint32_t protection[VMDB_SCHEMA_DECL_LEVELS];
   VmdbSchemaDeclVersion version[VMDB_SCHEMA_DECL_LEVELS];
   char path[VMDB_SCHEMA_DECL_LEVELS];
   VmdbDb *db;
   int32_t status;                                     // first failure, or last result
   int32_t depth;
} VmdbSchemaDeclCtx;

typedef VmdbSchemaDeclCtx VmdbSchemaDeclContext;

typedef void (*VmdbSchemaDeclFn)(VmdbSchemaDeclCtx *ctx);

/*
 * Sets a context up for `db` at `startPath` with protection 1 and version
 * 0.0 at level 0.  VMDB_E_INVALID_PATH when the path is not absolute or
 * does not fit; the context is then left failed, so routines do nothing.
 */
VmdbResult VmdbSchemaDecl_InitCtx(VmdbSchemaDeclCtx *ctx, VmdbDb *db, const char *startPath);

/* Step kinds. */
typedef enum VmdbSchemaDeclOp {
   VMDB_SD_DECLARE,          // name, type, default
   VMDB_SD_DECLARE_ENUM,     // name, values, default
   VMDB_SD_DECLARE_XREF,     // name, target
   VMDB_SD_ENTER,            // into the node declared last
   VMDB_SD_LEAVE,
   VMDB_SD_CHANGE_PATH,      // arg: relative or absolute path
   VMDB_SD_LINK,             // name, arg: source relative to the node, value: protection
   VMDB_SD_BLOCK,            // block
   VMDB_SD_PROTECTION,       // plain: the current level from here on
   VMDB_SD_BEGIN_PROTECTION, // scoped, until the matching END
   VMDB_SD_END_PROTECTION,
   VMDB_SD_BEGIN_VERSION,    // scoped: value major, value2 minor
   VMDB_SD_END_VERSION,
} VmdbSchemaDeclOp;

typedef struct VmdbSchemaDeclStep {
   VmdbSchemaDeclOp op;
   int line;
   const char *name;
   const char *arg;                  // default, target, path or link source
   uint32_t type;
   const char *const *values;        // NULL-ended enumeration texts
   uint32_t value;
   uint32_t value2;
   VmdbSchemaDeclFn block;
} VmdbSchemaDeclStep;

/* Carries out `count` steps; `file` is what the error line names. */
void VmdbSchemaDecl_Run(VmdbSchemaDeclCtx *ctx, const char *file,
                        const VmdbSchemaDeclStep *steps, size_t count);

#define VMDB_SCHEMA_DECL_RUN(ctx, file, steps) \
   VmdbSchemaDecl_Run((ctx), (file), (steps), sizeof(steps) / sizeof((steps)[0]))

/*
 * Table rows.  Each carries its source line for the error log.  A row that
 * has rows below it is followed by SD_ENTER; its level ends with SD_LEAVE.
 */
#define SD_ROW_(op_, name_, arg_, type_, values_, v_, v2_, block_) \
   {(op_), __LINE__, (name_), (arg_), (type_), (values_), (v_), (v2_), (block_)}
#define SD_NODE(n)        SD_ROW_(VMDB_SD_DECLARE, n, NULL, VMDB_TYPE_NONE, NULL, 0, 0, NULL)
#define SD_STR(n)         SD_ROW_(VMDB_SD_DECLARE, n, NULL, VMDB_TYPE_STR, NULL, 0, 0, NULL)
#define SD_INT(n, d)      SD_ROW_(VMDB_SD_DECLARE, n, d, VMDB_TYPE_INT, NULL, 0, 0, NULL)
#define SD_BOOL(n, d)     SD_ROW_(VMDB_SD_DECLARE, n, d, VMDB_TYPE_BOOL, NULL, 0, 0, NULL)
#define SD_ONEOF(n)       SD_ROW_(VMDB_SD_DECLARE, n, NULL, VMDB_TYPE_ONEOF, NULL, 0, 0, NULL)
#define SD_BIN(n)         SD_ROW_(VMDB_SD_DECLARE, n, NULL, VMDB_TYPE_BINARY, NULL, 0, 0, NULL)
#define SD_TYPED(n, t, d) SD_ROW_(VMDB_SD_DECLARE, n, d, t, NULL, 0, 0, NULL)
#define SD_ENUM(n, vals, d) \
   SD_ROW_(VMDB_SD_DECLARE_ENUM, n, d, VMDB_TYPE_ENUM, vals, 0, 0, NULL)
#define SD_XREF(n, target) \
   SD_ROW_(VMDB_SD_DECLARE_XREF, n, target, VMDB_TYPE_XREF, NULL, 0, 0, NULL)
#define SD_ENTER          SD_ROW_(VMDB_SD_ENTER, NULL, NULL, 0, NULL, 0, 0, NULL)
#define SD_LEAVE          SD_ROW_(VMDB_SD_LEAVE, NULL, NULL, 0, NULL, 0, 0, NULL)
#define SD_CHANGE_PATH(p) SD_ROW_(VMDB_SD_CHANGE_PATH, NULL, p, 0, NULL, 0, 0, NULL)
#define SD_LINK(n, src, prot) SD_ROW_(VMDB_SD_LINK, n, src, 0, NULL, prot, 0, NULL)
#define SD_BLOCK(fn)      SD_ROW_(VMDB_SD_BLOCK, NULL, NULL, 0, NULL, 0, 0, fn)
#define SD_PROTECTION(p)  SD_ROW_(VMDB_SD_PROTECTION, NULL, NULL, 0, NULL, p, 0, NULL)
#define SD_BEGIN_PROTECTION(p) \
   SD_ROW_(VMDB_SD_BEGIN_PROTECTION, NULL, NULL, 0, NULL, p, 0, NULL)
#define SD_END_PROTECTION SD_ROW_(VMDB_SD_END_PROTECTION, NULL, NULL, 0, NULL, 0, 0, NULL)
#define SD_BEGIN_VERSION(maj, min) \
   SD_ROW_(VMDB_SD_BEGIN_VERSION, NULL, NULL, 0, NULL, maj, min, NULL)
#define SD_END_VERSION    SD_ROW_(VMDB_SD_END_VERSION, NULL, NULL, 0, NULL, 0, 0, NULL)

/* Protection of secret command inputs: peers may set and unset, never read. */
#define VMDB_SCHEMA_PROT_SECRET (VMDB_PROT_SET | VMDB_PROT_UNSET)

/*
 * Shared blocks.  Start paths: a command element (`cmd/##/`) for the
 * command status, leaving protection 1 at that level; a message area
 * (`msg/`) for the message events; one message element (`event/#/`) for
 * the message record, leaving 7; a state node whose `val` is declared in
 * full for the request block, leaving 7; a request or job element for the
 * request status.
 */
void VmdbSchemaDeclCmdStatus(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclMsgEvents(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclMsg(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclReq(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclReqStatus(VmdbSchemaDeclCtx *ctx);

/* Creation inputs: `createDisk`'s `in/` (or `disks/#/`), `createVM`'s
 * `in/`, `snapshotFork`'s `in/`.  The machine's `password` is secret. */
void VmdbSchemaDeclDiskCreateParams(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclVMCreateParams(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclClones(VmdbSchemaDeclCtx *ctx);

/* Statistics: every counter an INT reading "-1"; no installation runs them. */
void VmdbSchemaDeclVMStats(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclGuestStats(VmdbSchemaDeclCtx *ctx);

/* A machine's configuration values: 299 nodes below an already declared
 * node; attribute changes are undone before it returns. */
void VmdbSchemaDeclCfg(VmdbSchemaDeclCtx *ctx);

/* Raw configuration pairs `all/#`; the snapshot command area with its
 * values; the run-as account commands with `username`. */
void VmdbSchemaDeclRawCfg(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclSnapshotCmds(VmdbSchemaDeclCtx *ctx);
void VmdbSchemaDeclUserCmds(VmdbSchemaDeclCtx *ctx);
