/*
 * A small real database for the binding's tests:
 *
 *    /t/s, /t/s2      strings            /t/i   integer     /t/b  boolean
 *    /t/bin           binary (Base64)    /t/arr/#/name      an array
 *    /t/sub/x, /t/sub/deep/y             a subtree
 *    /t/subx          a sibling whose name starts with "sub"
 *
 * `root` is a context at "/" over the database's own VmdbCtx.
 */
#pragma once

#include <gtest/gtest.h>

#include "vmdb.h"
#include "vmdbxx/context.h"

class VmdbxxDbTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *base = nullptr;
   vmdb::Ref<vmdb::Context> root;

   void SetUp() override
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      char p[VMDB_PATH_SIZE] = "/";
      const struct {
         const char *name;
         uintptr_t type;
      } nodes[] = {
         {"t", VMDB_TYPE_NONE},        {"t/s", VMDB_TYPE_STR},
         {"t/s2", VMDB_TYPE_STR},      {"t/i", VMDB_TYPE_INT},
         {"t/b", VMDB_TYPE_BOOL},      {"t/bin", VMDB_TYPE_BINARY},
         {"t/arr", VMDB_TYPE_NONE},    {"t/arr/#", VMDB_TYPE_NONE},
         {"t/arr/#/name", VMDB_TYPE_STR},
         {"t/sub", VMDB_TYPE_NONE},    {"t/sub/x", VMDB_TYPE_STR},
         {"t/sub/deep", VMDB_TYPE_NONE}, {"t/sub/deep/y", VMDB_TYPE_STR},
         {"t/subx", VMDB_TYPE_STR},
      };
      for (const auto &n : nodes) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, n.name, 7, 0, 0, n.type, nullptr))
            << n.name;
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &base));
      root = vmdb::Ref<vmdb::Context>(base, 9);
   }

   void TearDown() override
   {
      root = nullptr;
      Vmdb_FreeCtx(base);
      VmdbDb_Release(db);
   }

   /* The committed value as another context sees it. */
   std::string Committed(const char *path)
   {
      char buf[VMDB_PATH_SIZE] = "<error>";
      Vmdb_Get(base, path, buf, sizeof buf);
      return buf;
   }
};
