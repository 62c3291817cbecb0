/*
 * vmdbSchemaInstall.cpp --
 *
 *    The order in which a host services database gets its schema.  The
 *    host element's settings and the user subtree come before the machine
 *    root; the staging containers come after the host-services root, which
 *    declared `/appdata/Tamric` first.
 */

#include "vmSchema.h"
#include "vmdbSchemaDeclHost.h"
#include "vmdbSchemaInstall.h"

namespace {

const char kFile[] = "lib/vmdbschema/vmdbSchemaInstall.cpp";

const VmdbSchemaDeclStep kBeforeProjects[] = {
   SD_BLOCK(VmdbSchemaDeclUser),
   SD_BLOCK(VmdbSchemaDeclHostServices),
   SD_BLOCK(VmdbSchemaDeclVMRoot),
};

const VmdbSchemaDeclStep kProjects[] = {
   SD_BLOCK(VmdbSchemaDeclProj),
};

const VmdbSchemaDeclStep kStaging[] = {
   SD_NODE("appdata"), SD_ENTER,
      SD_NODE("Tamric"), SD_ENTER,
         SD_NODE("vmhs"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclVMRoot),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

}  // namespace

VmdbResult
VmdbSchemaDecl_InstallAll(VmdbDb *db, const VmdbSchemaInstallOptions *options)
{
   VmdbSchemaDeclCtx ctx;
   if (VmdbSchemaDecl_InitCtx(&ctx, db, "/") < 0) {
      return ctx.status;
   }
   VMDB_SCHEMA_DECL_RUN(&ctx, kFile, kBeforeProjects);
   if (options == NULL || !options->projectsDisabled) {
      VMDB_SCHEMA_DECL_RUN(&ctx, kFile, kProjects);
   }
   VMDB_SCHEMA_DECL_RUN(&ctx, kFile, kStaging);
   return ctx.status < 0 ? ctx.status : VMDB_S_OK;
}
