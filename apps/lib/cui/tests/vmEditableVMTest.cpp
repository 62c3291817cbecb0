/*
 * The live machine's configuration committed with "setCfgState", on the
 * console's own host services: powered off (the host services change the
 * file) and powered on (the machine stand-in does).  The recorder shows
 * each command element; the machine's file shows the outcome.  A machine
 * of the fixture publisher, which its host drops while a copy is open.
 */

#include "cfgCommitFixture.h"

#include <dirent.h>

#include "cui/vmDeviceNIC.h"
#include "cui/vmEditableVM.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"
#include "vmdbLayout/cnx.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/childIter.h"

namespace {

using committest::Changed;
using committest::Commands;
using committest::Input;
using vmtest::Heard;

// The recorder works on the console's context, so it is made after the base has set up and dropped
// before the base tears down.
class EditableVMTest : public edtest::EditableTest
{
protected:
   std::unique_ptr<cuitest::CmdRecorder> rec;

   void SetUp() override
   {
      EditableTest::SetUp();
      rec = std::make_unique<cuitest::CmdRecorder>(appCtx());
   }
   void TearDown() override
   {
      rec.reset();
      EditableTest::TearDown();
   }
   // Reads the number from the console's tree rather than from a copy, so a test can compare what
   // a copy holds with what the machine has now.
   std::string Generation() { return Get(root + "ruk/cfgState/val/generationNo"); }
   /* The command elements standing in the machine's command area. */
   int CmdElements()
   {
      int n = 0;
      char child[VMDB_PATH_SIZE];
      // The same buffer serves as start and result, so each step overwrites the path with its next
      // sibling. With no child at all the loop does not run and the count is 0.
      for (VmdbResult r = Vmdb_GetFirstChild(ctx, (root + "cmd/").c_str(), child);
           r == VMDB_S_OK; r = Vmdb_GetNextSibling(ctx, child, child)) {
         // An element counts when a digit follows "/##": a path ending in "cmd/##12/" adds 1, one
         // without "/##" adds 0. The npos test has to come first, as the index is taken from the
         // same search. The cast keeps isdigit() within the range it is defined for.
         const std::string name = child;
         n += name.find("/##") != std::string::npos &&
              isdigit((unsigned char)name[name.find("/##") + 3]);
      }
      return n;
   }
};

TEST_F(EditableVMTest, StaleBeforeLoadCurrentAfterAndStaleAgainAfterAnotherClientsChange)
{
   cui::VMEditableVM cfg(vm.get());
   // The machine's own number must differ from the -1 of an unloaded copy, or the two checks below
   // would prove nothing.
   ASSERT_NE("-1", Generation());
   EXPECT_EQ(-1, cfg.GetGenerationNo());
   EXPECT_TRUE(cfg.IsStale());

   cfg.Load();
   EXPECT_EQ(Generation(), std::to_string(cfg.GetGenerationNo()));
   EXPECT_FALSE(cfg.IsStale());

   // ChangeCfg() returns once the console's tree holds the new annotation, so staleness can be
   // asked right away without turning the loop.
   ASSERT_TRUE(ChangeCfg({{"annotation", "changed by another console"}}));
   EXPECT_TRUE(cfg.IsStale());
   cfg.Load();
   EXPECT_FALSE(cfg.IsStale());
}

TEST_F(EditableVMTest, ACommitSendsTheLoadedGenerationAndChangesOnlyItsLinesInTheFile)
{
   cui::VMEditableVM cfg(vm.get());
   cfg.Load();
   const std::string generation = Generation();
   // The local copy hides the fixture's member of the same name; "this->cfg" is the path of the
   // machine file.
   const std::string before = edtest::ReadFile(this->cfg);
   cfg.SetName("Release host");
   cfg.SetMemTrimRate(12);

   Heard h;
   cfg.Commit(h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.done) << h.text;
   EXPECT_EQ(0, h.errors);

   auto cmds = Commands(*rec, "setCfgState");
   ASSERT_EQ(1u, cmds.size());
   EXPECT_EQ(root, cmds[0].area);
   EXPECT_EQ(generation, Input(cmds[0], "val/generationNo"));
   EXPECT_EQ("Release host", Input(cmds[0], "val/name"));
   EXPECT_EQ("12", Input(cmds[0], "val/opt/memTrimRate"));
   // The configuration version goes along although nothing here set it.
   EXPECT_EQ("8", Input(cmds[0], "val/cfgVersion"));
   /* Unchanged devices are not sent, nor an unchanged guest. */
   EXPECT_EQ("<none>", Input(cmds[0], "val/guestOS"));
   // 8 is the length of "val/dev/", so a result of 0 would mean an input below the device tree.
   for (const auto &i : cmds[0].inputs) {
      EXPECT_NE(0u, i.first.compare(0, 8, "val/dev/")) << i.first;
   }

   // The done slot may be heard before the file is written, so the comparison waits for the
   // contents to differ.
   ASSERT_TRUE(RunUntil([&] { return edtest::ReadFile(this->cfg) != before; }));
   // A changed value shows as its old line with "-" and its new one with "+". MemTrimRate has just
   // a "+" because the file had no such line before.
   EXPECT_EQ((std::vector<std::string>{"-displayName = \"Build host\"", "+MemTrimRate = \"12\"",
                                       "+displayName = \"Release host\""}),
             Changed(before, edtest::ReadFile(this->cfg)));
   /* The copy keeps what it loaded. */
   EXPECT_EQ(generation, std::to_string(cfg.GetGenerationNo()));
   // The command's element may outlast the done slot too, so its removal is waited for.
   EXPECT_TRUE(RunUntil([&] { return CmdElements() == 0; }));
}

TEST_F(EditableVMTest, AStaleCommitIsRefusedAndTheFileStaysAsItWas)
{
   cui::VMEditableVM cfg(vm.get());
   cfg.Load();
   ASSERT_TRUE(ChangeCfg({{"annotation", "changed by another console"}}));
   // A fresh recorder starts with an empty list, so the count below covers this copy's commit and
   // not the change made above.
   rec = std::make_unique<cuitest::CmdRecorder>(appCtx());
   const std::string before = edtest::ReadFile(this->cfg);
   cfg.SetName("Lost change");

   Heard h;
   cfg.Commit(h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(0, h.done);
   // Heard sets a code other than 0 just for a vmdb::Error, so -20 also tells the error's type.
   EXPECT_EQ(-20, h.code) << h.text;
   EXPECT_FALSE(h.cancelled);
   // The command did go out: the refusal is the answer to it, unlike that of a copy never loaded,
   // which sends nothing.
   EXPECT_EQ(1u, Commands(*rec, "setCfgState").size());
   EXPECT_EQ(before, edtest::ReadFile(this->cfg));
   EXPECT_EQ("Build host", Get(root + "ruk/cfgState/val/name"));
}

// An unloaded copy is at -1, which as an unsigned 32-bit number is 4294967295, the very value
// ChangeCfg() sends to have no check made. Commit() therefore has to refuse by itself.
TEST_F(EditableVMTest, ACommitWithoutALoadIsRefusedBeforeAnythingIsSent)
{
   /* Its generation would read as "no check" and overwrite whatever
    * another client changed. */
   cui::VMEditableVM cfg(vm.get());
   const std::string before = edtest::ReadFile(this->cfg);
   cfg.SetName("Never loaded");
   Heard h;
   cfg.Commit(h.Error(), h.Done());
   EXPECT_EQ(1, h.errors);   // before the return
   EXPECT_EQ(-20, h.code);
   EXPECT_FALSE(h.text.empty());
   // Lets the loop deliver whatever is pending, so that a command sent late would still be
   // recorded.
   Drain();
   EXPECT_TRUE(Commands(*rec, "setCfgState").empty());
   EXPECT_EQ(0, CmdElements());
   EXPECT_EQ(before, edtest::ReadFile(this->cfg));
}

TEST_F(EditableVMTest, TwoCommitsAfterOneLoadAreTwoElementsWithTheSameGeneration)
{
   cui::VMEditableVM cfg(vm.get());
   cfg.Load();
   Heard first, second;
   cfg.SetName("First");
   cfg.Commit(first.Error(), first.Done());
   // The first commit has to be through before the second is sent, or the second might not meet
   // the moved generation.
   ASSERT_TRUE(Wait(first));
   cfg.SetName("Second");
   cfg.Commit(second.Error(), second.Done());
   ASSERT_TRUE(Wait(second));
   EXPECT_EQ(1, first.done) << first.text;
   /* The second was made against the generation the first moved on. */
   EXPECT_EQ(-20, second.code) << second.text;
   auto cmds = Commands(*rec, "setCfgState");
   ASSERT_EQ(2u, cmds.size());
   // A successful commit does not bring the copy up to date; it takes another Load() to commit
   // again.
   EXPECT_EQ(Input(cmds[0], "val/generationNo"), Input(cmds[1], "val/generationNo"));
   EXPECT_EQ("Second", Input(cmds[1], "val/name"));
}

/* A copy whose writing fails half-way, after the command's element was
 * made and some inputs written. */
class FailingCopy : public cui::VMEditableVM
{
public:
   using VMEditableVM::VMEditableVM;
   void WriteConfig(vmdb::Ref<vmdb::Context> ctx, const std::string &prefix) override
   {
      // The real inputs are written first, so the failing write meets an element that is already
      // partly filled.
      VMEditableVM::WriteConfig(ctx, prefix);
      ctx[prefix + "val/no such node/"] = vmdb::Value("x");
   }
};

TEST_F(EditableVMTest, AFailedBuildReachesTheAbortSlotBeforeTheReturnAndLeavesNoElement)
{
   FailingCopy cfg(vm.get());
   cfg.Load();
   Heard h;
   cfg.Commit(h.Error(), h.Done());
   // The loop has not turned since Commit(), so the slot ran inside the call, and the element
   // counted below was removed there as well.
   EXPECT_EQ(1, h.errors);
   EXPECT_EQ(0, h.done);
   EXPECT_FALSE(h.cancelled);
   EXPECT_NE(0, h.code);
   EXPECT_EQ(0, CmdElements());
   Drain();
   EXPECT_TRUE(Commands(*rec, "setCfgState").empty());
   // Asked again after the loop has run: a failed build must not be followed by a late success.
   EXPECT_EQ(0, h.done);
   EXPECT_EQ("Build host", Get(root + "ruk/cfgState/val/name"));
}

/* The same machine with its process running. */
class RunningEditableVMTest : public committest::RunningSampleTest
{
};

TEST_F(RunningEditableVMTest, APoweredOnCommitCarriesTheAdaptersConnectionRequest)
{
   ASSERT_TRUE(PowerOn());
   // Made after the power-on, so the commands of that operation are not in its list.
   cuitest::CmdRecorder rec(appCtx());
   cui::VMEditableVM cfg(vm.get());
   cfg.Load();
   EXPECT_EQ(0, cfg.GetExecState());
   // The cast gives null both for a missing device and for one of another kind; either ends the
   // test here.
   auto *nic = dynamic_cast<cui::vmdevice::NIC *>(cfg.FindDevice("ethernet1"));
   ASSERT_NE(nullptr, nic);
   nic->SetConnected(true);
   const std::string before = edtest::ReadFile(this->cfg);
   cfg.SetName("Running host");

   Heard h;
   cfg.Commit(h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.done) << h.text;
   auto cmds = Commands(rec, "setCfgState");
   ASSERT_EQ(1u, cmds.size());
   std::string remDev;
   for (const auto &i : cmds[0].inputs) {
      if (i.first.compare(0, 7, "remDev/") == 0) {
         // Drops the list element's own name, which the test does not rely on: "remDev/", a name
         // and "/key" with the value ethernet1 become "key=ethernet1 ". The search starts at 7,
         // just past the prefix.
         remDev += i.first.substr(i.first.find('/', 7) + 1) + "=" + i.second + " ";
      }
   }
   EXPECT_EQ("connected=1 key=ethernet1 ", remDev);
   ASSERT_TRUE(RunUntil([&] { return edtest::ReadFile(this->cfg) != before; }));
   // The connection request leaves no line in the file; the new name alone does.
   EXPECT_EQ((std::vector<std::string>{"-displayName = \"Build host\"",
                                       "+displayName = \"Running host\""}),
             Changed(before, edtest::ReadFile(this->cfg)));
}

TEST_F(RunningEditableVMTest, RemovableDevicesAreTheRuntimeEntriesWithAConfiguredRemovableDevice)
{
   ASSERT_TRUE(PowerOn());
   const std::string r = "ruk/remDev/";
   for (const auto &n : std::vector<std::pair<std::string, std::string>>{
           {r + "#r1/key", "ethernet1"},
           {r + "#r1/connectState/val", "connected"},
           {r + "#r2/key", "ethernet9"},   // no such device configured
           {r + "#r2/connectState/val", "connected"},
           {r + "#r3/key", "scsi0:0"},     // a disk: not removable
           {r + "#r3/connectState/val", "connected"},
           {r + "#r4/key", "floppy1"},
           {r + "#r4/connectState/val", "disconnected"},
        }) {
      ASSERT_TRUE(Write(n.first, n.second));
   }
   std::vector<std::string> seen;
   int calls = 0;
   // The slot fills locals by reference and is expected to run once, before the call returns: the
   // loop is not turned before the count is checked.
   vm->GetRemovableDevices([&](const std::vector<cui::vmdevice::RemovableDevice *> &list) {
      calls++;
      for (auto *d : list) {
         // The key is read through the Device side of the object, which the removable interface is
         // cast across to.
         auto *dev = dynamic_cast<cui::vmdevice::Device *>(d);
         seen.push_back(dev->GetKey() + (d->IsConnected() ? "+" : "-"));
      }
   });
   EXPECT_EQ(1, calls);
   EXPECT_EQ((std::vector<std::string>{"ethernet1+", "floppy1-"}), seen);
}

// Kept at namespace scope because the log hook is a plain function and can capture nothing.
std::string gLog;

// Appends, so messages add up until the test clears them. One longer than 4095 characters is cut,
// still terminated.
void
RecordLog(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

/* A machine of the fixture publisher at generation 0, which the host can
 * drop while a copy of its configuration is open. */
class PublisherEditableVMTest : public remotehost::PublisherHostTest
{
protected:
   const std::string root = "/vm/#ed/";
   cuitest::RecordingDlgMgr dlgs;
   cui::VM *vm = nullptr;   // gone with its machine

   void TearDown() override
   {
      // Null when the machine went first, and then this does nothing. Otherwise the object has to
      // go before the base takes down the host it was built with.
      delete vm;
      PublisherHostTest::TearDown();
   }
   void OpenMachine()
   {
      cui::Host *host =
         Open("linuxHost.fixture", {"--fixture", CUI_FIXTURE_DIR "/editableMachine.fixture"});
      ASSERT_NE(nullptr, host);
      bool mounted = false, failed = false;
      host->GetConnection()->MountVMPaths(root, [&] { mounted = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      // Either slot ends the wait, so a failed mount is reported at once instead of after the
      // time-out.
      ASSERT_TRUE(RunUntil([&] { return mounted || failed; }));
      ASSERT_TRUE(mounted);
      vm = new cui::VM(appCtx(), root, &dlgs, host);
      // Without this the pointer would dangle once the machine is dropped, and TearDown() would
      // delete it a second time.
      vm->destroyed.connect([this] { vm = nullptr; });
   }
};

TEST_F(PublisherEditableVMTest, ACopyWhoseMachineHasGoneIsStaleThoughItsGenerationWasTheDefault)
{
   ASSERT_NO_FATAL_FAILURE(OpenMachine());
   cui::VMEditableVM cfg(vm);
   cfg.Load();
   ASSERT_EQ(0, cfg.GetGenerationNo());
   ASSERT_FALSE(cfg.IsStale());

   /* The host drops the machine: its generation reads as the schema's
    * default, 0, the very number the copy was loaded at. */
   ASSERT_EQ("ok\n", standintest::ControlStatement(controls.back(), "unset " + root));
   // From here on the copy outlives the cui::VM it was made from, and IsStale() has to answer
   // without it.
   ASSERT_TRUE(RunUntil([&] { return vm == nullptr; }));
   ASSERT_EQ("0", Get(root + "ruk/cfgState/val/generationNo"));
   // Starts from the hooks in force and replaces the log function alone, so the others keep
   // working.
   RuntimeHooks hooks = *RuntimeHooks_Get();
   hooks.logV = RecordLog;
   Hook(hooks);
   // Leaves just what IsStale() logs to be searched.
   gLog.clear();
   bool stale = false;
   EXPECT_NO_THROW(stale = cfg.IsStale());
   EXPECT_TRUE(stale);
   EXPECT_NE(std::string::npos, gLog.find(root + "ruk/cfgState/ has no generation")) << gLog;
   EXPECT_EQ(0, cfg.GetGenerationNo());
}

} // namespace
