/*
 * vmdbVmCfgTestEnv.h --
 *
 *    A scratch directory that is also $HOME and holds the host defaults, a
 *    database with the whole host schema, and file helpers.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "file.h"
#include "msg.h"
#include "preference.h"
#include "vmdb.h"
#include "vmdbSchemaInstall.h"
#include "vmdbVmCfg.h"

namespace cfgtest {

inline std::string
ReadAll(const std::string &path)
{
   // A file that can't be opened gives an empty string, so a test that must tell a missing file
   // from an empty one has to ask File_Exists.
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

inline void
WriteAll(const std::string &path, const std::string &text)
{
   // The temporary stream is flushed and closed at the end of this statement, so the text can be
   // read back by path as soon as the call returns.
   std::ofstream(path, std::ios::binary) << text;
}

/* A policy that allows everything and counts the sets that reach a commit. */
struct CountingPolicy {
   // Must stay the first member: the policy callbacks get a pointer to it and cast that to
   // CountingPolicy to reach the counter.
   VmdbSecPolicy base;
   int sets;
};

inline const VmdbSecPolicyOps kCountingOps = {
   [](VmdbSecPolicy *) { return 1; },
   [](VmdbSecPolicy *) { return 1; },
   [](VmdbSecPolicy *, bool) {},
   [](VmdbSecPolicy *policy, const char *, const char *, VmdbAction action, const char *,
      uint64_t *, uint64_t *) -> VmdbResult {
      ((CountingPolicy *)policy)->sets += action == VMDB_ACTION_SET;
      return VMDB_S_OK;
   },
   nullptr,
};

class Env : public ::testing::Test {
protected:
   std::string dir;
   std::string savedHome;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   void SetUp() override
   {
      // A writable array, not a literal pointer, because mkdtemp replaces the X characters in
      // place.
      char tmpl[] = "/tmp/vmdbVmCfgTestXXXXXX";
      dir = mkdtemp(tmpl);
      const char *home = getenv("HOME");
      // Copied before setenv, which may invalidate the pointer getenv returned.
      savedHome = home != nullptr ? home : "";
      setenv("HOME", dir.c_str(), 1);
      mkdir((dir + "/.tamric").c_str(), 0755);
      mkdir((dir + "/lib").c_str(), 0755);
      // With this entry LibDir() finds the install files under the scratch directory and not under
      // its built-in default.
      WriteAll(dir + "/site.cfg", "libdir = \"" + dir + "/lib\"\n");
      PreferenceSetHostDefaultsPath((dir + "/site.cfg").c_str());
      ASSERT_GE(Vmdb_AllocDb(&db), 0);
      ASSERT_GE(VmdbSchemaDecl_InstallAll(db, nullptr), 0);
      ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
      Msg_Reset(false);
   }
   void TearDown() override
   {
      // The context was allocated from the database, so it goes first.
      Vmdb_FreeCtx(ctx);
      VmdbDb_Free(db);
      PreferenceSetHostDefaultsPath(nullptr);
      setenv("HOME", savedHome.c_str(), 1);
      File_DeleteDirectoryTree(dir.c_str());
      Msg_Reset(false);
   }
   std::string Path(const std::string &name) const { return dir + "/" + name; }
   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      VmdbResult r = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &value);
      // A failed get becomes its code in angle brackets, -5 giving "<-5>", so a failing EXPECT_EQ
      // shows the error. A node without a value gives "".
      std::string s = r < 0 ? "<" + std::to_string(r) + ">" : value != nullptr ? value : "";
      free(value);
      return s;
   }
};

}  // namespace cfgtest
