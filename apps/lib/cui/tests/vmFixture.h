/*
 * vmFixture.h --
 *
 *    A machine on the console's own host services for the machine model's
 *    tests: a small machine file in HOME, opened with its process started
 *    (the machine stand-in, whose control channel writes what a real
 *    process would), the host object of those services, a recording dialog
 *    manager, and what the completion slots of one operation heard.
 */
#pragma once

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "cuiHarness.h"
#include "cui/host.h"
#include "cui/vm.h"
#include "recordingDlgMgr.h"
#include "standinControl.h"
#include "vmdbxx/error.h"
#include "vmhs.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

namespace vmtest {

/* What the two slots of one asynchronous operation heard. */
struct Heard {
   int done = 0;
   int errors = 0;
   bool cancelled = false;
   int code = 0;
   std::string text;

   bool Any() const { return done + errors > 0; }
   cui::CompletionSlot Error()
   {
      return [this](bool c, const cui::Error &e) {
         errors++;
         cancelled = c;
         text = e.what();
         auto *v = dynamic_cast<const vmdb::Error *>(&e);
         code = v != nullptr ? v->GetCode() : 0;
      };
   }
   sigc::slot<void> Done()
   {
      return [this] { done++; };
   }
};

/* Every emission of the VM's signals, in order, while the log lives. */
struct SignalLog : public sigc::trackable {
   std::vector<std::string> seen;

   void Note(const std::string &name) { seen.push_back(name); }

   void Watch(cui::VM *vm)
   {
      const std::pair<const char *, sigc::signal<void> cui::VM::*> signals[] = {
         {"nameChanged", &cui::VM::nameChanged},
         {"annotationChanged", &cui::VM::annotationChanged},
         {"hwVersionChanged", &cui::VM::hwVersionChanged},
         {"cfgVersionChanged", &cui::VM::cfgVersionChanged},
         {"powerTypeChanged", &cui::VM::powerTypeChanged},
         {"execStateChanged", &cui::VM::execStateChanged},
         {"snapshotPowerOffAction", &cui::VM::snapshotPowerOffAction},
         {"guestOSChanged", &cui::VM::guestOSChanged},
         {"inTeamChanged", &cui::VM::inTeamChanged},
         {"connectionsChanged", &cui::VM::connectionsChanged},
         {"usbDevicesChanged", &cui::VM::usbDevicesChanged},
         {"stateChanged", &cui::VM::stateChanged},
         {"toolsInstallStateChanged", &cui::VM::toolsInstallStateChanged},
         {"openUrlCapChanged", &cui::VM::openUrlCapChanged},
         {"resolutionSetCapChanged", &cui::VM::resolutionSetCapChanged},
         {"activeChanged", &cui::VM::activeChanged},
         {"destroyed", &cui::VM::destroyed},
         {"diskFlagsChanged", &cui::VM::diskFlagsChanged},
         {"removableDevicesChanged", &cui::VM::removableDevicesChanged},
      };
      for (const auto &s : signals) {
         (vm->*(s.second)).connect(sigc::bind(sigc::mem_fun(*this, &SignalLog::Note),
                                              std::string(s.first)));
      }
   }
   int Count(const std::string &name) const
   {
      int n = 0;
      for (const std::string &s : seen) {
         n += s == name;
      }
      return n;
   }
   /* The emissions in order, for a failure's message. */
   std::string Text() const
   {
      std::string out;
      for (const std::string &s : seen) {
         out += (out.empty() ? "" : " ") + s;
      }
      return out;
   }
   /* The position of the first `name` from `from` on, or -1. */
   int First(const std::string &name, int from = 0) const
   {
      for (size_t i = from; i < seen.size(); i++) {
         if (seen[i] == name) {
            return (int)i;
         }
      }
      return -1;
   }
};

class VMTest : public cuitest::ControlledConsoleTest {
protected:
   const std::string kHostPath = "/host2/#_client/";
   std::unique_ptr<cui::Host> host;
   cuitest::RecordingDlgMgr dlgs;
   std::string cfg;
   std::string root;   // "/vm/#<key>/"
   int control = -1;

   /* The machine file's own entries. */
   virtual std::string MachineEntries() { return vmhstest::kMachineCfg; }
   /* Whether the machine's process is started (else the host services
    * keep the machine themselves, powered off). */
   virtual bool Started() { return true; }

   /* Every question is asked until the user hides it. */
   void BeforeStart() override
   {
      ControlledConsoleTest::BeforeStart();
      std::ofstream(PrefsFile()) << "hints.hideAll = \"FALSE\"\n";
   }

   void SetUp() override
   {
      ControlledConsoleTest::SetUp();
      ASSERT_TRUE(RunUntil([&] { return !Get(kHostPath + "info/hostname").empty(); }));
      host = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kHostPath);
      cfg = home / "alpha.ruk";
      std::ofstream(cfg) << MachineEntries();
      char vmPath[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK,
                VMClient_OpenVM(client, cfg.c_str(), Started() ? VMHS_VM_START : 0, 0, vmPath));
      root = vmPath;
      const std::string key = root.substr(5, root.size() - 6);
      if (Started()) {
         ASSERT_TRUE(RunUntil([&] {
            return (control = standintest::ConnectControl(controlDir, key)) >= 0;
         }));
         /* The process's tree replaces the one the host services loaded
          * from the file, and brings its own values (the display's
          * presence among them): the object is built on it, so that no
          * mount lands in the middle of a test. */
         ASSERT_TRUE(RunUntil([&] { return Get(root + "rukMounted") == "1"; }));
      }
      ASSERT_TRUE(RunUntil([&] { return !Get(root + "ruk/cfgVersion").empty(); }));
   }
   void TearDown() override
   {
      if (control >= 0) {
         close(control);
      }
      if (!root.empty()) {
         VMClient_CloseVMAndWait(client, root.c_str());
      }
      host.reset();
      ControlledConsoleTest::TearDown();
   }

   std::unique_ptr<cui::VM> NewVM()
   {
      return std::make_unique<cui::VM>(appCtx(), root, &dlgs, host.get());
   }

   /* The machine's process writes a value, as a real one would; the
    * console has it once this returns true. */
   bool Write(const std::string &node, const std::string &value)
   {
      std::string answer =
         standintest::ControlStatement(control, "value " + root + node + " " + value);
      if (answer != "ok\n") {
         ADD_FAILURE() << node << ": " << answer;
         return false;
      }
      return RunUntil([&] { return Get(root + node) == value; });
   }
   /* The same, answered without turning the loop: the machine has the
    * value, the console has not heard of it yet. */
   bool WriteUnheard(const std::string &node, const std::string &value)
   {
      std::string line = "value " + root + node + " " + value + "\n";
      if (write(control, line.data(), line.size()) != (ssize_t)line.size()) {
         return false;
      }
      std::string answer;
      while (answer.find('\n') == std::string::npos) {
         struct pollfd p = {control, POLLIN, 0};
         char buf[64];
         ssize_t n;
         if (::poll(&p, 1, cuitest::kWaitMs) != 1 || (n = read(control, buf, sizeof buf)) <= 0) {
            return false;
         }
         answer.append(buf, n);
      }
      return answer == "ok\n";
   }
   bool Unset(const std::string &node)
   {
      std::string answer = standintest::ControlStatement(control, "unset " + root + node);
      if (answer != "ok\n") {
         ADD_FAILURE() << node << ": " << answer;
         return false;
      }
      return RunUntil([&] { return Get(root + node).empty(); });
   }
   /* A command of another console on the machine, run to its end: "done"
    * or "error CODE TEXT". */
   std::string RunCmd(const std::string &op, const vmhstest::Args &in)
   {
      std::string inst = vmhstest::IssueCmd(ctx, root, op, in);
      if (inst.empty()) {
         return "<not issued>";
      }
      RunUntil([&] {
         std::string s = Get(inst + "status");
         return s == "done" || s == "error";
      });
      return vmhstest::Outcome(ctx, inst);
   }
   /* Another console changes configuration values ("annotation", ...)
    * without a generation check; true once the machine has them. */
   bool ChangeCfg(const vmhstest::Args &values)
   {
      vmhstest::Args in = {{"in/val/generationNo", "4294967295"}};
      for (const auto &v : values) {
         in.emplace_back("in/val/" + v.first, v.second);
      }
      std::string outcome = RunCmd("setCfgState", in);
      EXPECT_EQ("done", outcome);
      return outcome == "done" && RunUntil([&] {
         for (const auto &v : values) {
            if (Get(root + "ruk/cfgState/val/" + v.first) != v.second) {
               return false;
            }
         }
         return true;
      });
   }
   /*
    * Runs the loop until `vm` has heard everything its machine wrote before
    * this: a change of the tools' install state, which only
    * toolsInstallStateChanged follows.  The object's callbacks run apart
    * from the test's own reads, but any turn that delivers this change
    * delivers the ones committed before it too.
    */
   bool HeardUpToNow(cui::VM *vm)
   {
      const std::string node = "ruk/guestTools/installState/val";
      const bool initiated = Get(root + node) == "initiated";
      int heard = 0;
      sigc::connection c = vm->toolsInstallStateChanged.connect([&] { heard++; });
      bool ok = Write(node, initiated ? "none" : "initiated") &&
                RunUntil([&] { return heard > 0; });
      c.disconnect();
      return ok;
   }
   /* Runs the loop until the operation heard back. */
   bool Wait(const Heard &h) { return RunUntil([&] { return h.Any(); }); }
};

} // namespace vmtest
