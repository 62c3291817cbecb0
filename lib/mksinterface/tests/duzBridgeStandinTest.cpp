/*
 * duzBridgeStandinTest.cpp --
 *
 *    The bridge on a machine the machine stand-in serves: the stand-in
 *    process (with its display, "-G") publishes "/vm/#m/" over its host
 *    pipe, this process mounts it and runs the bridge on the mount, and
 *    what a real machine process would answer to the bridge's requests and
 *    jobs goes through the stand-in's control channel.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "duzInterface.h"
#include "standinControl.h"
#include "vmdbPubProcess.h"
#include "vmdbSchema.h"

extern char **environ;

namespace {

const char kVm[] = "/vm/#m/";

struct Calls {
   std::vector<std::string> calls;
};

class StandinBridgeTest : public testing::Test
{
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/duzBridgeXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
      const std::string cfg = dir + "/alpha.ruk";
      std::ofstream(cfg) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                            "displayName = \"alpha\"\nmemsize = \"256\"\n";
      setenv("TAMRIC_RUK_STANDIN_CONTROL", dir.c_str(), 1);
      const std::string pipeArg = "pipe=" + dir + "/host-pipe;vm=m";
      const char *argv[] = {MKSIF_RUK_STANDIN, "-G", "-@", pipeArg.c_str(), cfg.c_str(), nullptr};
      ASSERT_EQ(0, posix_spawn(&pid, MKSIF_RUK_STANDIN, nullptr, nullptr,
                               const_cast<char *const *>(argv), environ));
      unsetenv("TAMRIC_RUK_STANDIN_CONTROL");

      /* The host's end of the process's pipe, once it listens. */
      int fd = -1;
      ASSERT_TRUE(Eventually([&] { return (fd = standintest::ConnectControl(dir, "host-pipe")) >= 0; }));
      ASSERT_TRUE(sub.Init());
      ASSERT_GE(VmdbSchema_DeclareNode(sub.db, "/", "vm", 7, 0, 0, VMDB_TYPE_NONE, nullptr), 0);
      ASSERT_EQ(VMDB_S_OK, sub.Connect(fd));
      ASSERT_EQ(VMDB_S_OK,
                VmdbMnt_Mount(sub.ctx, sub.node.c_str(), kVm, kVm, pubproc::kWaitMs));
      ASSERT_TRUE(Eventually([&] {
         return (control = standintest::ConnectControl(dir, "m")) >= 0;
      }));

      ASSERT_TRUE(DUZInterface_Init(sub.db, sub.poll));
      DUZInterfaceCallbacks cb = {};
      cb.grabStateCb = [](DUZInterface *, void *d, int v) {
         ((Calls *)d)->calls.push_back("grab " + std::to_string(v));
      };
      cb.windowStateCb = [](DUZInterface *, void *d, int v) {
         ((Calls *)d)->calls.push_back("window " + std::to_string(v));
      };
      cb.resolutionSetDoneCb = [](DUZInterface *, void *d, int id, bool ok) {
         ((Calls *)d)->calls.push_back("resolution " + std::to_string(id) +
                                       (ok ? " ok" : " failed"));
      };
      cb.resolutionSetCapCb = [](DUZInterface *, void *d, bool on) {
         ((Calls *)d)->calls.push_back(std::string("capable ") + (on ? "1" : "0"));
      };
      bridge = DUZInterface_Create(kVm, &cb, &heard);
      ASSERT_NE(nullptr, bridge);
      ASSERT_TRUE(DUZInterface_IsPresent(bridge)) << "the process has its display";
   }

   void TearDown() override
   {
      DUZInterface_Destroy(bridge);
      if (DUZInterface_GetDb() != nullptr) {
         DUZInterface_Exit();
      }
      if (control >= 0) {
         close(control);
      }
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
      if (idle != nullptr) {
         VmdbPoll_Release(idle);
      }
      if (!dir.empty()) {
         std::string rm = "rm -rf '" + dir + "'";
         EXPECT_EQ(0, system(rm.c_str()));
      }
   }

   /* Runs the bridge's loop until `done` (bounded). */
   bool Eventually(const std::function<bool()> &done)
   {
      return pubproc::RunUntil(sub.poll != nullptr ? sub.poll : Idle(), done);
   }
   /* A loop to wait on before the subscriber has one. */
   VmdbPoll *Idle()
   {
      if (idle == nullptr) {
         idle = VmdbPollPlain_Alloc();
      }
      return idle;
   }
   bool Heard(const std::string &call)
   {
      return Eventually([&] {
         for (const std::string &c : heard.calls) {
            if (c == call) {
               return true;
            }
         }
         return false;
      });
   }
   /* A statement on the process's control channel: what the process
    * itself writes. */
   bool Process(const std::string &statement)
   {
      return standintest::ControlStatement(control, statement) == "ok\n";
   }
   /* The process's own values below `node` of the machine, "path value"
    * lines. */
   std::string InProcess(const std::string &node)
   {
      std::string dump = standintest::ControlStatement(control, "dump " + std::string(kVm) + node);
      return dump.substr(0, dump.rfind("ok\n"));
   }
   /* The elements of an array in the process's tree, the templates left
    * out. */
   std::vector<std::string> ProcessElements(const std::string &array)
   {
      std::vector<std::string> out;
      std::istringstream lines(InProcess(array));
      std::string line;
      const std::string prefix = kVm + array;
      while (std::getline(lines, line)) {
         std::string path = line.substr(0, line.find(' '));
         std::string el = path.substr(0, path.find('/', prefix.size()) + 1);
         if (path.compare(0, prefix.size(), prefix) == 0 &&
             (out.empty() || out.back() != el)) {
            out.push_back(el);
         }
      }
      return out;
   }
   /* A value of the process's tree ("" when unset); its dump names each
    * node with a final '/'. */
   std::string ProcessValue(const std::string &path)
   {
      const std::string node = path.back() == '/' ? path : path + "/";
      const std::string parent = node.substr(0, node.rfind('/', node.size() - 2) + 1);
      std::istringstream lines(standintest::ControlStatement(control, "dump " + parent));
      std::string line;
      while (std::getline(lines, line)) {
         if (line.compare(0, node.size() + 1, node + " ") == 0) {
            return line.substr(node.size() + 1);
         }
      }
      return "";
   }

   std::string dir;
   pid_t pid = -1;
   int control = -1;
   VmdbPoll *idle = nullptr;
   pubproc::Subscriber sub;
   DUZInterface *bridge = nullptr;
   Calls heard;
};

/*
 * Full screen and a grab, each a state request the process takes: the
 * request reaches it, one at a time, and its answer (the new state, "new"
 * cleared) is the bridge's state and callback, the request element gone
 * from the process's tree.
 */
TEST_F(StandinBridgeTest, FullScreenAndGrabRequestsReachTheProcessAndItsAnswersTheBridge)
{
   const struct {
      const char *state;      // "windowState" or "grabState"
      const char *wanted;     // the request's "val"
      const char *call;
      std::function<bool()> ask, askAgain;
      std::function<bool()> after;
   } cases[] = {
      {"windowState", "fullScreen", "window 2",
       [&] { return DUZInterface_SetFullScreen(bridge, true); },
       [&] { return DUZInterface_SetFullScreen(bridge, false); },
       [&] { return DUZInterface_IsFullScreen(bridge); }},
      {"grabState", "grabbed", "grab 2", [&] { return DUZInterface_Grab(bridge, 1); },
       [&] { return DUZInterface_Grab(bridge, 2); },
       [&] { return DUZInterface_IsGrabbed(bridge); }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.state);
      const std::string state = std::string(kVm) + "duz/" + c.state + "/";
      ASSERT_TRUE(c.ask());
      std::string request;
      ASSERT_TRUE(Eventually([&] {
         request = ProcessValue(state + "new");
         return !request.empty();
      })) << "the request never reached the process";
      EXPECT_EQ(c.wanted, ProcessValue(request + "val"));
      EXPECT_EQ(std::vector<std::string>{request},
                ProcessElements(std::string("duz/") + c.state + "/req/"));
      EXPECT_FALSE(c.askAgain()) << "one pending request of a state";

      ASSERT_TRUE(Process("value " + state + "val " + c.wanted));
      ASSERT_TRUE(Process("unset " + state + "new"));
      EXPECT_TRUE(Heard(c.call));
      EXPECT_TRUE(c.after());
      EXPECT_TRUE(Eventually([&] {
         return ProcessElements(std::string("duz/") + c.state + "/req/").empty();
      })) << "the bridge removes its request once it is taken";
   }
}

/*
 * Resolution jobs: none without the guest's capability or while the
 * machine is off; then each job reaches the process with its size, and the
 * process's "done" or "error" is the bridge's callback for that job, which
 * then removes the job.
 */
TEST_F(StandinBridgeTest, ResolutionJobsReachTheProcessAndEndOnItsStatus)
{
   EXPECT_EQ(0, DUZInterface_SetGuestResolution(bridge, 800, 600)) << "no capability";
   ASSERT_TRUE(Process("value " + std::string(kVm) + "guest/caps/resolutionSet 1"));
   EXPECT_TRUE(Heard("capable 1"));
   EXPECT_EQ(-1, DUZInterface_SetGuestResolution(bridge, 800, 600)) << "powered off";
   EXPECT_TRUE(ProcessElements("guest/resolutionSetJob/").empty());
   ASSERT_TRUE(Process("value " + std::string(kVm) + "ruk/execState/val poweredOn"));
   ASSERT_TRUE(sub.WaitFor(std::string(kVm) + "ruk/execState/val", "poweredOn"));

   const struct {
      int width, height;
      const char *status;
      const char *outcome;
   } jobs[] = {{800, 600, "done", " ok"}, {1024, 768, "error", " failed"}};
   for (const auto &j : jobs) {
      SCOPED_TRACE(j.status);
      const int id = DUZInterface_SetGuestResolution(bridge, j.width, j.height);
      ASSERT_GT(id, 0);
      std::vector<std::string> elements;
      ASSERT_TRUE(Eventually([&] {
         elements = ProcessElements("guest/resolutionSetJob/");
         return !elements.empty() && !ProcessValue(elements[0] + "in/height").empty();
      })) << "the job never reached the process";
      ASSERT_EQ(1u, elements.size());
      EXPECT_EQ(id, DUZInterface_JobIdOf(elements[0].c_str()));
      EXPECT_EQ(std::to_string(j.width), ProcessValue(elements[0] + "in/width"));
      EXPECT_EQ(std::to_string(j.height), ProcessValue(elements[0] + "in/height"));

      ASSERT_TRUE(Process("value " + elements[0] + "status " + j.status));
      EXPECT_TRUE(Heard("resolution " + std::to_string(id) + j.outcome));
      EXPECT_TRUE(Eventually([&] { return ProcessElements("guest/resolutionSetJob/").empty(); }))
         << "the bridge removes the job it ended";
   }
}

} // namespace
