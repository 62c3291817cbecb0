/*
 * vmhsTestArea.h --
 *
 *    A command area of the tests' own, "/test/", with two operations:
 *    "slow" (a handler that waits for the test, then notes that it ended)
 *    and "whoami" (a handler that writes the user the command came from).
 *    "/test/finished" counts slow handlers that have ended, with the result
 *    of their status write.
 */
#pragma once

#include <stdlib.h>

#include "vmdbSchemaDecl.h"
#include "vmhs.h"

namespace vmhstest {

const char kTestAreaFile[] = "lib/vmhostsvcs/tests/vmhsTestArea.h";
#define VMHS_TEST_AREA "/test/"

const VmdbSchemaDeclStep kTestArea[] = {
   SD_NODE("test"), SD_ENTER,
      SD_STR("finished"),
      SD_NODE("cmd"), SD_ENTER, SD_PROTECTION(7), SD_NODE("##"), SD_ENTER,
         SD_ONEOF("op"), SD_ENTER,
            SD_NODE("slow"), SD_ENTER,
               SD_NODE("out"), SD_ENTER, SD_STR("note"), SD_LEAVE,
            SD_LEAVE,
            SD_NODE("whoami"), SD_ENTER,
               SD_NODE("out"), SD_ENTER, SD_STR("user"), SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclCmdStatus),
      SD_LEAVE, SD_LEAVE,
   SD_LEAVE,
};

inline VmdbResult
DeclareTestArea(VmdbDb *db)
{
   VmdbSchemaDeclCtx ctx;
   if (VmdbSchemaDecl_InitCtx(&ctx, db, "/") < 0) {
      return ctx.status;
   }
   VMDB_SCHEMA_DECL_RUN(&ctx, kTestAreaFile, kTestArea);
   return ctx.status < 0 ? ctx.status : VMDB_S_OK;
}

/* The whoami handler: answers the user, or fails the command. */
inline VmdbResult
WhoAmI(VmdbCtx *ctx, const char *cmdPath)
{
   char *user = nullptr;
   VmdbResult res = VMHSGetCmdUser(ctx, cmdPath, &user, nullptr);
   if (res >= 0) {
      res = Vmdb_Set(ctx, "out/user", user);
   }
   free(user);
   if (res < 0) {
      return VMHSCmd_Error(ctx, cmdPath, res, "%s", Vmdb_GetErrorText(res));
   }
   return VMHSCmd_Done(ctx, cmdPath);
}

}  // namespace vmhstest
