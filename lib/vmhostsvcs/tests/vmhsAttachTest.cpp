/*
 * A managed machine's process attached and detached, with the process's
 * side played by a database published from a child process over a real
 * socket: a power-on launches, mounts and forwards the request; the
 * process's outcome ends the command; a machine that stops is detached and
 * rebuilt; a process killed while attached leaves the machine detached with
 * "rukDisconnectError" set, and the next power-on starts another.
 */

#include <gtest/gtest.h>

#include <errno.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fileBytes.h"
#include "vmdbCnx.h"
#include "vmdbSchemaInstall.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Args;
using vmhstest::Get;
using vmhstest::Host;
using vmhstest::RunUntil;

using vmhstest::kMachineCfg;

/* How the process answers a power request. */
struct Answer {
   // Ends with a slash, because relative paths such as "ruk/execState/val" are appended to it
   // directly.
   std::string vmRoot;
   std::string status;   // "done", "error", "canceled"
   std::string id;       // of an error ("" for none)
   std::string text;
};

/* The process's own context (in the child). */
VmdbCtx *gProcCtx;

/* The process side: serves "ruk/execState" requests as `Answer` says. */
void
ServeExecState(uintptr_t data, uintptr_t, VmdbTuple *changes)
{
   const Answer *a = (const Answer *)data;
   VmdbCtx *ctx = nullptr;
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      // Only a set with a value announces a request. This also passes over a change that merely
      // clears the node, as the Vmdb_Unset below does.
      if (t->action != VMDB_ACTION_SET || t->value == nullptr || t->value[0] == '\0') {
         continue;
      }
      char req[VMDB_PATH_SIZE], want[64] = "", soft[64] = "";
      // The value of "new" names the request's own node; it is made absolute so that "val",
      // "param/softOption" and "status" can be appended to it.
      VmdbPath_GetAbsPath(t->path, t->value, req);
      std::string r = req;
      ctx = gProcCtx;
      Vmdb_Get(ctx, (r + "val").c_str(), want, sizeof want);
      Vmdb_Get(ctx, (r + "param/softOption").c_str(), soft, sizeof soft);
      // Progress is committed in a transaction of its own, so it is published as a step before the
      // outcome and not folded into it.
      Vmdb_BeginTransaction(ctx);
      Vmdb_Set(ctx, (r + "status").c_str(), "progress");
      Vmdb_SetInt(ctx, (r + "status/progress").c_str(), 50);
      Vmdb_EndTransaction(ctx, true);
      // The new power state, the outcome, its error details and the clearing of "new" are
      // committed together, so a reader that sees "done" also finds the new state in place.
      Vmdb_BeginTransaction(ctx);
      if (a->status == "done") {
         // Only success changes the power state. Copying softOption into logFilename gives the
         // tests a visible sign that the request's parameters reached the process.
         Vmdb_Set(ctx, (a->vmRoot + "ruk/execState/val").c_str(), want);
         Vmdb_Set(ctx, (a->vmRoot + "ruk/logFilename").c_str(), soft);
      }
      Vmdb_Set(ctx, (r + "status").c_str(), a->status.c_str());
      if (!a->id.empty()) {
         Vmdb_Set(ctx, (r + "status/error/id").c_str(), a->id.c_str());
      }
      if (!a->text.empty()) {
         Vmdb_Set(ctx, (r + "status/error/text").c_str(), a->text.c_str());
      }
      Vmdb_Unset(ctx, (a->vmRoot + "ruk/execState/new").c_str());
      Vmdb_EndTransaction(ctx, true);
   }
}

// Returns the function that fills the child's database and registers its request handler. The
// answer is captured by value, so a test may change its own copy without affecting a process
// already started.
pubproc::Publisher::BuildFn
ProcessBuild(const Answer &answer)
{
   return [answer](VmdbDb *db, VmdbCtx *ctx, VmdbPoll *poll) {
      if (VmdbSchemaDecl_InstallAll(db, nullptr) < 0) {
         return false;
      }
      const std::string &root = answer.vmRoot;
      // Starting values for the tests to look up through the host: generation 3 and the event text
      // show that the process's data has been mounted.
      Vmdb_Set(ctx, (root + "ruk/execState/val").c_str(), "poweredOff");
      Vmdb_Set(ctx, (root + "ruk/cfgState/val/generationNo").c_str(), "3");
      Vmdb_Set(ctx, (root + "msg/event/#1/text").c_str(), "hello from the process");
      gProcCtx = ctx;
      VmdbCtx *serve = nullptr;
      return Vmdb_AllocCtx(db, &serve) >= 0 &&
             Vmdb_SetCtxParam(serve, VMDB_P_CALLBACK_FN,
                              (uintptr_t)(VmdbCallbackFn)ServeExecState) >= 0 &&
             Vmdb_SetCtxParam(serve, VMDB_P_CALLBACK_CTX, (uintptr_t) new Answer(answer)) >= 0 &&
             Vmdb_PollRegister(serve, poll) >= 0 &&
             Vmdb_RegisterCallback(serve, (root + "ruk/execState/new/").c_str(),
                                   VMDB_CB_CHANGES, 0) >= 0;
   };
}

class VMHSAttachTest;
// Launch is a static function without a fixture argument, so it finds the running test through
// this pointer, set in SetUp.
VMHSAttachTest *gTest;

// A host with one managed machine whose process is a child publisher. Tests set answer, run
// commands on root and then check the host's database, the machine's record and the number of
// launches.
class VMHSAttachTest : public vmhstest::HomeTest {
public:
   Host host;
   std::string cfg;
   std::string root;
   Answer answer;
   // One entry for each launch, so its size tells whether a command started a new process or used
   // the present one.
   std::vector<std::unique_ptr<pubproc::Publisher>> procs;
   std::vector<VmdbPipe *> pipes;

   // Plays the host's launch function: starts a child with the current answer, connects to its
   // socket and attaches the resulting connection to the machine. The connection must come first
   // because it yields the node that VMHS_AttachVM needs. A negative result reports a failed
   // launch.
   static VmdbResult Launch(VMHSState *state, const char *vmRoot, const char *, uint32_t)
   {
      auto &procs = gTest->procs;
      procs.push_back(std::make_unique<pubproc::Publisher>());
      int fd = procs.back()->Start(ProcessBuild(gTest->answer));
      if (fd < 0) {
         return VMDB_E_LAUNCH_PEER_FAILED;
      }
      VmdbPipe *pipe = pubproc::PipeOnFd(fd);
      gTest->pipes.push_back(pipe);
      char node[VMDB_PATH_SIZE];
      VmdbResult res = Vmdb_ConnectSimple(gTest->host.db, VMDB_CNX_SUB, pipe, gTest->host.poll,
                                          node);
      if (res < 0) {
         return res;
      }
      const char *names[] = {"msg", nullptr};
      return VMHS_AttachVM(state, vmRoot, node, names);
   }

protected:
   void SetUp() override
   {
      HomeTest::SetUp();
      gTest = this;
      ASSERT_EQ(VMDB_S_OK, VMHS_Init(host.db, host.poll, Launch, VMHS_SINGLE_USER, &host.hs));
      cfg = home / "a.ruk";
      std::ofstream(cfg) << kMachineCfg;
      char vmRoot[VMDB_PATH_SIZE];
      // No start flag is given, so the machine begins without a process and the first power-on has
      // to launch one.
      ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, cfg.c_str(), 0, 0, vmRoot));
      root = vmRoot;
      answer = {root, "done", "", ""};
   }

   void TearDown() override
   {
      // The host goes first, while its connections still have their peers; then the children are
      // stopped, and the pipes are released last.
      host.Stop();
      for (auto &p : procs) {
         p->Stop();
      }
      for (VmdbPipe *p : pipes) {
         VmdbPipe_Release(p);
      }
      HomeTest::TearDown();
   }

   // A flag that is missing or cannot be read counts as false.
   bool Flag(const std::string &rel)
   {
      bool b = false;
      return Vmdb_GetBool(host.ctx, (root + rel).c_str(), &b) >= 0 && b;
   }

   VMHSVM *Record() { return VMHSFindVM(host.hs, root.c_str()); }

   /* Detached again, with the subtree built from the file. */
   bool Detached()
   {
      // Detaching completes on the poll loop and not within the command, so the conditions are
      // awaited together. Checking cfgStatus and the power state as well as the record makes sure
      // the rebuild has finished too.
      return RunUntil(host.poll, [&] {
         return Record()->attachState == VMHS_VM_DETACHED && !Flag("rukMounted") &&
                Get(host.ctx, root + "cfgStatus") == "ok" &&
                Get(host.ctx, root + "ruk/execState/val") == "poweredOff";
      });
   }
};

}  // namespace

// Follows one whole cycle and checks after each command that the machine's subtree shows the right
// source: the process while attached, the file once detached.
TEST_F(VMHSAttachTest, PowerOnLaunchesMountsAndForwardsAndPowerOffDetaches)
{
   EXPECT_EQ("done", host.Run(root, "powerOn", {{"in/softOption", "soft"}}));
   EXPECT_EQ(1u, procs.size());
   EXPECT_EQ(VMHS_VM_ATTACHED, Record()->attachState);
   EXPECT_TRUE(Flag("rukMounted"));
   EXPECT_EQ("poweredOn", Get(host.ctx, root + "ruk/execState/val"));
   // The option travelled from the command into the forwarded request, and the process copied it
   // back here.
   EXPECT_EQ("soft", Get(host.ctx, root + "ruk/logFilename"));
   EXPECT_EQ("hello from the process", Get(host.ctx, root + "msg/event/#1/text"));
   EXPECT_EQ("3", Get(host.ctx, root + "ruk/cfgState/val/generationNo"));
   EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, root.c_str()));

   const char *names[] = {"msg", nullptr};
   // An attached machine refuses a second mount, while a root that names no machine is reported as
   // not found.
   EXPECT_EQ(VMDB_E_BAD_STATE, VMHS_MountVMProcess(host.hs, root.c_str(), "/db/connection/#1/",
                                                   names));
   EXPECT_EQ(-ENOENT, VMHS_MountVMProcess(host.hs, "/vm/#0000000000000000/",
                                          "/db/connection/#1/", names));

   EXPECT_EQ("done", host.Run(root, "powerOff", {}));
   EXPECT_TRUE(Detached());
   EXPECT_EQ("stopped", Get(host.ctx, root + "status"));
   EXPECT_EQ("alice's machine", Get(host.ctx, root + "ruk/cfgState/val/name"));
   EXPECT_EQ("3", Get(host.ctx, root + "ruk/cfgState/val/generationNo"));
   // An orderly power-off must not be noted as a lost connection.
   EXPECT_FALSE(Flag("rukDisconnectError"));
   EXPECT_FALSE(Record()->held);
}

/* The process's answer to the forwarded power-on ends the command; a
 * machine that did not come on is detached again. */
TEST_F(VMHSAttachTest, TheProcessAnswerEndsTheCommand)
{
   // An error's id is passed on when it is a number, as with -5. An empty or non-numeric id
   // becomes -1; the text is kept if there is one and otherwise taken from VMDB_E_FAIL. A canceled
   // request ends the command as "done".
   struct Case {
      Answer answer;
      std::string want;
   } cases[] = {
      {{root, "error", "-5", "the guest would not start"}, "error -5 the guest would not start"},
      {{root, "error", "", ""}, std::string("error -1 ") + Vmdb_GetErrorText(VMDB_E_FAIL)},
      {{root, "error", "zero", "a peer's own code"}, "error -1 a peer's own code"},
      {{root, "canceled", "", ""}, "done"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.want);
      // Must be set before the power-on, since Launch copies it into the process it starts.
      answer = c.answer;
      EXPECT_EQ(c.want, host.Run(root, "powerOn", {}));
      EXPECT_TRUE(Detached());
      EXPECT_EQ(VMDB_S_FALSE, VMHSIsBusy(host.ctx, root.c_str()));
      EXPECT_TRUE(vmhstest::Elements(host.ctx, root + "ruk/execState/req/").empty());
   }
   // Each failed or canceled power-on left the machine detached, so each of the four cases had to
   // launch its own process.
   EXPECT_EQ(4u, procs.size());
}

/* A process that dies while attached: the machine is detached with the
 * disconnect noted, its file untouched, and it can be powered on again. */
TEST_F(VMHSAttachTest, AProcessKilledWhileAttachedLeavesTheMachineDetached)
{
   const std::vector<uint8_t> before = ReadFileBytes(cfg);
   ASSERT_EQ("done", host.Run(root, "powerOn", {}));
   ASSERT_EQ("poweredOn", Get(host.ctx, root + "ruk/execState/val"));
   procs.back()->Stop();   // SIGKILL
   // The host learns of the death only while its loop runs, so the flag is waited for.
   EXPECT_TRUE(RunUntil(host.poll, [&] { return Flag("rukDisconnectError"); }));
   EXPECT_TRUE(Detached());
   EXPECT_EQ(before, ReadFileBytes(cfg));

   EXPECT_EQ("done", host.Run(root, "powerOn", {}));
   EXPECT_EQ(2u, procs.size());
   // The new process clears the note left by the one that died.
   EXPECT_FALSE(Flag("rukDisconnectError"));
   EXPECT_EQ("poweredOn", Get(host.ctx, root + "ruk/execState/val"));
}

/* A machine managed to run stays attached when its guest is off. */
TEST_F(VMHSAttachTest, AMachineManagedToRunStaysAttached)
{
   // A second machine is needed because SetUp already manages the first without the start flag.
   const std::string other = home / "b.ruk";
   std::ofstream(other) << kMachineCfg;
   char vmRoot[VMDB_PATH_SIZE];
   // The answer holds the machine's root, and managing with VMHS_VM_START may launch the process
   // at once, so the root is obtained beforehand.
   ASSERT_EQ(VMDB_S_OK, VMHS_GetVMKey(host.hs, other.c_str(), vmRoot));
   answer = {vmRoot, "done", "", ""};
   ASSERT_EQ(VMDB_S_OK, VMHS_ManageVM(host.hs, other.c_str(), VMHS_VM_START, 0, vmRoot));
   root = vmRoot;
   // The process must be mounted before the power-on, which then goes to it; the count of one
   // launch at the end confirms that no other was started.
   ASSERT_TRUE(RunUntil(host.poll, [&] { return Flag("rukMounted"); }));
   EXPECT_EQ("done", host.Run(root, "powerOn", {}));
   EXPECT_EQ("done", host.Run(root, "powerOff", {}));
   EXPECT_EQ("poweredOff", Get(host.ctx, root + "ruk/execState/val"));
   // Unlike in the first test, the power-off leaves the process attached, so the "poweredOff"
   // above is read while it is still mounted.
   EXPECT_EQ(VMHS_VM_ATTACHED, Record()->attachState);
   EXPECT_EQ(1u, procs.size());
}
