/*
 * wordsDb.h --
 *
 *    A small database of the test's own whose schema takes any word at the
 *    leaves it declares, for the stored words the configuration's schema
 *    keeps out (a remote host of another version may still publish them).
 */
#pragma once

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vmdb.h>
#include <vmdbSchema.h>

#include "vmdbxx/context.h"

namespace edtest {

class WordsDb
{
public:
   explicit WordsDb(const std::vector<std::string> &leaves)
   {
      EXPECT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      std::set<std::string> declared;
      for (const std::string &leaf : leaves) {
         for (size_t slash = leaf.find('/'); slash != std::string::npos;
              slash = leaf.find('/', slash + 1)) {
            Declare(leaf.substr(0, slash), VMDB_TYPE_NONE, declared);
         }
         Declare(leaf, VMDB_TYPE_STR, declared);
      }
      EXPECT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &base));
      ctx = vmdb::Ref<vmdb::Context>(base, 9);
   }
   ~WordsDb()
   {
      ctx = nullptr;
      Vmdb_FreeCtx(base);
      VmdbDb_Release(db);
   }

   vmdb::Ref<vmdb::Context> ctx;

private:
   void Declare(const std::string &node, uintptr_t type, std::set<std::string> &declared)
   {
      if (declared.insert(node).second) {
         char p[VMDB_PATH_SIZE] = "/";
         EXPECT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, node.c_str(), 7, 0, 0, type, nullptr))
            << node;
      }
   }

   VmdbDb *db = nullptr;
   VmdbCtx *base = nullptr;
};

} // namespace edtest
