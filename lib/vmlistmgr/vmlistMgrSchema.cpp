/*
 * vmlistMgrSchema.cpp --
 *
 *    The subtree of the user's VM list: the committed list and its request
 *    block.
 */

#include "vmdbSchemaDecl.h"
#include "vmlistMgr.h"

namespace {

// Declares the database nodes that the list manager works on: an array of committed entries and,
// beside it, a request block supplied by the schema library. The layout is a flat table of steps,
// and one function runs it against a database below a given path. The manager does this before it
// allocates its context.
const char kFile[] = "lib/vmlistmgr/vmlistMgrSchema";

// Every SD_ENTER needs its SD_LEAVE, or the nodes after it land at the wrong depth. Names must
// match the paths the manager builds, such as "type/vm/cfgVersion".
const VmdbSchemaDeclStep kVmListState[] = {
   SD_NODE("user"), SD_ENTER,
      SD_NODE("vmlistState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_NODE("item"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_BOOL("present", "0"),
                  SD_INT("id", "-1"),
                  SD_INT("parentID", "-1"),
                  SD_INT("ix", "-1"),
                  SD_ONEOF("type"), SD_ENTER,
                     SD_NODE("folder"), SD_ENTER,
                        SD_STR("name"),
                        SD_BOOL("expanded", "0"),
                     SD_LEAVE,
                     SD_NODE("vm"), SD_ENTER,
                        SD_STR("name"),
                        SD_STR("cfgPath"),
                        SD_STR("dest"),
                        SD_STR("user"),
                        SD_STR("vmPath"),
                        SD_BOOL("isClone", "0"),
                        SD_BOOL("isMissing", "0"),
                        SD_INT("cfgVersion", "-1"),
                     SD_LEAVE,
                     SD_NODE("team"), SD_ENTER,
                        SD_STR("name"),
                        SD_STR("cfgPath"),
                        SD_STR("dest"),
                        SD_STR("user"),
                        SD_BOOL("isClone", "0"),
                        SD_BOOL("isMissing", "0"),
                     SD_LEAVE,
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
   SD_LEAVE,
};

}  // namespace

VmdbResult
VmListMgr_DeclareSchema(VmdbDb *db, const char *declPath)
{
   VmdbSchemaDeclCtx ctx;
   VmdbResult res = VmdbSchemaDecl_InitCtx(&ctx, db, declPath);
   // If the setup fails, no step of the table is run.
   if (res < 0) {
      return res;
   }
   VMDB_SCHEMA_DECL_RUN(&ctx, kFile, kVmListState);
   return ctx.status;
}
