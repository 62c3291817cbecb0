/*
 * vmMgrFixture.h --
 *
 *    The VM manager over real peers: one manager per test, registered with
 *    the model's registry at one address per process (as the console
 *    registers its own at start-up), the local host of the console's own
 *    host services, and what the slots of one lookup or release heard.
 *    A test ends holding nothing: the manager's destructor stops the
 *    program on a machine still held.  StandinVMMgrTest adds the stand-in
 *    host, connected, with its one machine's database path.
 */
#pragma once

#include <stdarg.h>

#include <optional>
#include <string>
#include <vector>

#include "cuiHarness.h"
#include "remoteHostFixture.h"
#include "cui/localHost.h"
#include "cui/vm.h"
#include "cui/vmMgr.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbLayout/cnx.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace vmmgrtest {

const char kLocalHost[] = "/host2/#_client/";

/* What the slots of one LookupVM heard. */
struct Lookup {
   cui::VM *vm = nullptr;
   int done = 0;
   bool made = false;
   int errors = 0;
   bool cancelled = true;
   std::string text;

   bool Heard() const { return done + errors > 0; }
   cui::VMMgr::LookupSlot Done()
   {
      return [this](cui::VM *v, bool m) {
         vm = v;
         made = m;
         done++;
      };
   }
   cui::CompletionSlot Error()
   {
      return [this](bool c, const cui::Error &e) {
         cancelled = c;
         text = e.what();
         errors++;
      };
   }
};

/* Warning lines while the capture lives. */
struct WarningCapture {
   static std::vector<std::string> &Lines()
   {
      static std::vector<std::string> lines;
      return lines;
   }
   static void Note(const char *fmt, va_list args)
   {
      char buf[1024];
      Str_Vsnprintf(buf, sizeof buf, fmt, args);
      Lines().push_back(buf);
   }

   RuntimeHooks saved;
   WarningCapture()
   {
      Lines().clear();
      saved = *RuntimeHooks_Get();
      RuntimeHooks hooks = saved;
      hooks.warningV = Note;
      RuntimeHooks_Install(&hooks);
   }
   ~WarningCapture() { RuntimeHooks_Install(&saved); }
};

/* The process's one manager and local host, rebuilt for every test. */
struct Registered {
   std::optional<cui::VMMgr> mgr;
   bool registered = false;

   static Registered &Get()
   {
      static Registered r;
      return r;
   }
};

/* Adds the manager to a console test. */
template <class Base>
class VMMgrTest : public Base {
protected:
   cui::LocalHost *localHost = nullptr;
   int added = 0;

   void SetUp() override
   {
      Base::SetUp();
      if (::testing::Test::HasFatalFailure()) {
         return;
      }
      ASSERT_TRUE(
         this->RunUntil([&] { return !this->Get(std::string(kLocalHost) + "info/hostname").empty(); }));
      localHost = new cui::LocalHost(nullptr, cui::NewVmdbCtx(), kLocalHost);
      cui::SetLocalHost(localHost);
      Registered &r = Registered::Get();
      r.mgr.emplace(this->client, nullptr);
      if (!r.registered) {
         cui::SetVMMgr(&*r.mgr);
         r.registered = true;
      }
      vms().vmAddedSignal.connect([this](cui::VM *) { added++; });
   }
   void TearDown() override
   {
      Registered::Get().mgr.reset();
      cui::SetLocalHost(nullptr);
      delete localHost;
      Base::TearDown();
   }

   cui::VMMgr &vms() { return *Registered::Get().mgr; }

   bool Wait(const Lookup &l) { return this->RunUntil([&] { return l.Heard(); }); }

   /* Releases `vm` and waits for the release's end; "" or the error. */
   std::string Release(cui::VM *vm)
   {
      bool done = false;
      std::string error;
      bool failed = false;
      vms().ReleaseVM(vm, [&] { done = true; },
                      [&](bool, const cui::Error &e) {
                         error = e.what();
                         failed = true;
                      });
      if (!this->RunUntil([&] { return done || failed; })) {
         return "<no answer>";
      }
      return error;
   }

   /* The committed mounts of `cnx` whose local path lies under `root`. */
   int MountCount(vmdbLayout::Cnx *cnx, const std::string &root)
   {
      int n = 0;
      vmdb::Ref<vmdb::Context> c = cui::NewVmdbCtx();
      for (vmdb::ChildIter it =
              c[cnx->GetCnxPath() + "type/sub/mountState/val/path/#"].Children();
           it; ++it) {
         std::string local = c[*it + "local/"];
         n += local.compare(0, root.size(), root) == 0;
      }
      return n;
   }
};

/* The stand-in host connected, and the database path of its machine. */
class StandinVMMgrTest : public VMMgrTest<remotehost::StandinHostMgrTest> {
protected:
   cui::Host *host = nullptr;
   std::string root;

   void SetUp() override
   {
      VMMgrTest::SetUp();
      if (HasFatalFailure()) {
         return;
      }
      remotehost::Outcome out;
      ASSERT_TRUE(ConnectStandin(&out));
      ASSERT_NE(nullptr, out.host) << out.text;
      host = out.host;
      host->destroyed.connect([this] { host = nullptr; });
      vmdb::Ref<vmdb::Context> list = cui::NewVmdbCtx();
      list->SetCurrentPath(host->GetVmdbPath());
      ASSERT_TRUE(RunUntil([&] {
         for (vmdb::ChildIter it = list["vms/list/#"].Children(); it; ++it) {
            if (list[*it + "cfgPath/"] == machine) {
               root = static_cast<std::string>(list[*it + "vm/"]);
            }
         }
         return !root.empty();
      }));
      if (root.back() != '/') {
         root += '/';
      }
   }
   void TearDown() override
   {
      if (host != nullptr) {
         mgr.ReleaseHost(host);
      }
      VMMgrTest::TearDown();
   }

   cui::VM *Open()
   {
      Lookup l;
      vms().LookupVM(host, root, l.Done(), l.Error());
      EXPECT_TRUE(Wait(l));
      EXPECT_EQ(1, l.done) << l.text;
      return l.vm;
   }
};

} // namespace vmmgrtest
