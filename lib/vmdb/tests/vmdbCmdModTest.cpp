/*
 * The database command module and the command area it serves.
 */

#include <gtest/gtest.h>

#include <string>

#include "runtimeHooks.h"
#include "vmdb.h"

namespace {

/* A peer may create a query command and write its inputs, never its answer. */
TEST(VmdbCmdArea, PeerMayWriteInputsOnly)
{
   VmdbDb *db;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
   const uint32_t rsu = VMDB_PROT_READ | VMDB_PROT_SET | VMDB_PROT_UNSET;
   const struct {
      const char *path;
      uint32_t bits;
   } cases[] = {
      {"/db/info/cmdEnabled/", VMDB_PROT_READ},
      {"/db/info/cmd/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/", rsu},
      {"/db/info/cmd/##1/op/", rsu},
      {"/db/info/cmd/##1/op/query/in/searchPath/", rsu},
      {"/db/info/cmd/##1/op/query/in/filter/", rsu},
      {"/db/info/cmd/##1/op/query/in/tuplePath/#3/", rsu},
      {"/db/info/cmd/##1/op/query/out/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/op/query/out/match/#2/path/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/op/query/out/match/#2/tupleValue/#1/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/user/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/status/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/status/error/errCode/", VMDB_PROT_READ},
      {"/rmtDb/#1/info/cmd/##1/op/query/in/filter/", rsu},
      {"/rmtDb/#1/info/cmd/##1/status/", VMDB_PROT_READ},
      {"/db/connection/#1/user/", VMDB_PROT_READ},
   };
   for (const auto &c : cases) {
      VmdbSchemaInfo info;
      ASSERT_EQ(VMDB_S_OK, Vmdb_GetSchema(db, c.path, &info)) << c.path;
      EXPECT_EQ(c.bits, info.protection) << c.path;
      VmdbDb_FreeSchemaInfo(db, &info);
   }
   VmdbDb_Release(db);
}

}  // namespace
