/*
 * consoleHostFixture.h --
 *
 *    A host object on the console's own host services, a scratch directory
 *    of real files for its commands, and what one completion slot heard.
 */
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cuiHarness.h"
#include "cui/host.h"
#include "preference.h"
#include "vmdbxx/error.h"

namespace hostfixture {

/* What the completion slot of one operation heard. */
struct Failure {
   int calls = 0;
   bool cancelled = false;
   int code = 0;
   std::string text;

   cui::CompletionSlot Slot()
   {
      return [this](bool c, const cui::Error &e) {
         calls++;
         cancelled = c;
         text = e.what();
         auto *v = dynamic_cast<const vmdb::Error *>(&e);
         code = v != nullptr ? v->GetCode() : 0;
      };
   }
};

class ConsoleHostFixture : public cuitest::ConsoleTest {
protected:
   const std::string kPath = "/host2/#_client/";
   std::unique_ptr<cui::Host> host;
   std::string dir;

   void BeforeStart() override { PreferenceSetHostDefaultsPath((home / "host-config").c_str()); }
   void SetUp() override
   {
      ConsoleTest::SetUp();
      ASSERT_TRUE(RunUntil([&] { return !Get(kPath + "cfgLimits/allVMMemoryLimit/defaultMb").empty(); }));
      host = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kPath);
      dir = (home / "vms");
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
   }
   void TearDown() override
   {
      host.reset();
      ConsoleTest::TearDown();
      PreferenceSetHostDefaultsPath(nullptr);
   }

   void Touch(const std::string &name) { std::ofstream(dir + "/" + name) << "x"; }
   void MakeDir(const std::string &name) { ASSERT_EQ(0, mkdir((dir + "/" + name).c_str(), 0755)); }

   /* The names of a listing, in the host's order. */
   std::vector<std::string> List(const std::string &d, Failure *fail)
   {
      std::vector<std::string> names;
      bool done = false;
      host->ListDirectory(d, "", [&](const cui::Host::DirList &l) {
         for (const auto &e : l) {
            names.push_back((e.type == cui::Host::DirEntry::TYPE_DIR ? "d:" : "f:") + e.path);
         }
         done = true;
      }, fail->Slot());
      EXPECT_TRUE(RunUntil([&] { return done || fail->calls > 0; }));
      return names;
   }
};

} // namespace hostfixture
