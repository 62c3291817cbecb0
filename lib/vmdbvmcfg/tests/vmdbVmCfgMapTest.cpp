/*
 * vmdbVmCfgMapTest.cpp --
 *
 *    A machine file mapped into `ruk/cfgState/val` and written back from a
 *    request: hand-written files in written form come back byte for byte,
 *    files in older forms are brought to written form, single edits change
 *    single lines, and bad files change nothing.
 */

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "logCapture.h"
#include "vmdbWalk.h"
#include "vmdbVmCfgTestEnv.h"

using cfgtest::ReadAll;
using cfgtest::WriteAll;

namespace {

class VmdbVmCfgMap : public cfgtest::Env {
protected:
   const std::string kRoot = "/vm/#1/";
   std::string val = kRoot + "ruk/cfgState/val/";
   std::string req;   // the request's `val`, once made

   VmdbResult Load(const std::string &path, char **err = nullptr)
   {
      return VmdbVmCfg_LoadVM(ctx, kRoot.c_str(), path.c_str(), nullptr, nullptr, err);
   }
   /* A change request as a client makes it: `val` copied whole into the
    * request's `val`. */
   void Request()
   {
      std::string state = kRoot + "ruk/cfgState/";
      char elem[VMDB_PATH_SIZE];
      Vmdb_SetCurrentPath(ctx, "/");
      ASSERT_GE(Vmdb_NewArrayIndex(ctx, (state.substr(1) + "req/#").c_str(), elem), 0);
      ASSERT_GE(Vmdb_Set(ctx, (state + "new").c_str(), (std::string("/") + elem).c_str()), 0);
      req = std::string("/") + elem + "val/";
      ASSERT_GE(Vmdb_CopySubtreeDirect(ctx, val.c_str(), req.c_str()), 0);
   }
   VmdbResult Update(const std::string &path, char **err = nullptr)
   {
      std::string changed = kRoot + "ruk/cfgState/new";
      return VmdbVmCfg_UpdateVM(ctx, kRoot.c_str(), path.c_str(), true, nullptr, nullptr,
                                changed.c_str(), err);
   }
   /* Loads `text`, writes the unchanged request back and returns the file. */
   std::string RoundTrip(const std::string &text, const std::string &name = "m.ruk")
   {
      const std::string path = Path(name);
      WriteAll(path, text);
      EXPECT_EQ(Load(path), 0) << text;
      Request();
      EXPECT_EQ(Update(path), 0) << text;
      return ReadAll(path);
   }
   int SetsDuring(const std::function<void()> &fn)
   {
      cfgtest::CountingPolicy policy = {{&cfgtest::kCountingOps}, 0};
      VmdbDb_SetSecPolicy(db, &policy.base);
      fn();
      VmdbDb_ClearSecPolicy(db);
      return policy.sets;
   }
};

std::vector<std::string>
CorpusFiles()
{
   std::vector<std::string> names;
   DIR *dir = opendir(VMDBVMCFG_CORPUS_DIR);
   EXPECT_NE(dir, nullptr);
   for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ruk") == 0) {
         names.push_back(name);
      }
   }
   if (dir != nullptr) {
      closedir(dir);
   }
   std::sort(names.begin(), names.end());
   return names;
}

TEST_F(VmdbVmCfgMap, CorpusComesBackByteForByteAndRereadsQuietly)
{
   std::vector<std::string> names = CorpusFiles();
   ASSERT_GE(names.size(), 3u);
   for (const std::string &name : names) {
      const std::string text = ReadAll(std::string(VMDBVMCFG_CORPUS_DIR "/") + name);
      EXPECT_EQ(RoundTrip(text, name), text) << name;
      EXPECT_EQ(SetsDuring([&] { EXPECT_EQ(Load(Path(name)), 0) << name; }), 0) << name;
      Vmdb_Unset(ctx, kRoot.c_str());
   }
}
}  // namespace
