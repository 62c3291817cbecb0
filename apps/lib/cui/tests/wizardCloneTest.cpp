/*
 * The clone wizard's model on the console's own host services, over a
 * machine on a real disk: the default name and its numbered form from a
 * real listing, the pages and their links, and clones run from the summary
 * page to the end of the progress page, its stages as the view shows them;
 * a clone the machine refuses fails the first stage with the machine's
 * text.
 */

#include <filesystem>

#include "cui/hostSettings.h"
#include "cui/snapshotTree.h"
#include "cui/wizard/clone.h"
#include "vmFixture.h"
#include "vmhsSnapshotDisks.h"
#include "wizardView.h"

namespace {

namespace fs = std::filesystem;
using cui::wizard::Wizard;

class CloneWizard : public cui::wizard::Clone, public wiztest::View
{
public:
   CloneWizard(cui::VM *vm, cui::Host *host, int32_t source) : Clone(vm, host, source) {}
   cui::wizard::Page *CreatePage(int index, const std::string &title,
                                 const std::string &subtitle) override
   {
      static const char *const kNames[] = {"welcome", "source", "type", "name", "summary"};
      texts.push_back(title + "|" + subtitle);
      return NewPage(kNames[index]);
   }
   cui::wizard::ProgressPage *CreateProgressPage(const std::string &title,
                                                 const std::string &subtitle) override
   {
      texts.push_back(title + "|" + subtitle);
      auto *p = new wiztest::StagesPage("progress");
      owned.emplace_back(p);
      stages = p;
      return p;
   }
   std::vector<std::string> texts;
   wiztest::StagesPage *stages = nullptr;
};

/* A machine the host services keep themselves, off, on one disk. */
class WizardCloneTest : public vmtest::VMTest
{
protected:
   vmhstest::DiskLibScope disklib;
   std::unique_ptr<cui::VM> vm;
   std::string vmsDir;

   bool Started() override { return false; }
   virtual std::string ExtraEntries() { return ""; }
   std::string MachineEntries() override
   {
      disklib.PlainFiles();
      EXPECT_TRUE(vmhstest::MakeSparseDisk(home / "a.rkdk"));
      return vmhstest::kMachineCfg + vmhstest::DiskEntries("a.rkdk") + ExtraEntries();
   }
   void SetUp() override
   {
      ASSERT_TRUE(disklib.ok);
      VMTest::SetUp();
      vm = NewVM();
      vm->SetDlgMgr(&dlgs);
      vmsDir = home / "vms";
      fs::create_directories(vmsDir);
      host->GetSettings()->SetDefaultVMPath(vmsDir);
      ASSERT_TRUE(RunUntil([&] { return !vm->GetName().empty(); }));
   }
   void TearDown() override
   {
      vm.reset();
      VMTest::TearDown();
   }

   std::unique_ptr<CloneWizard> Open(int32_t source)
   {
      auto w = std::make_unique<CloneWizard>(vm.get(), host.get(), source);
      w->Init();
      return w;
   }
   /* Next through the pages up to the summary, then Finish. */
   void RunToProgress(CloneWizard *w)
   {
      while (w->Current() != "summary") {
         const std::string from = w->Current();
         w->Press(Wizard::ButtonNext);
         ASSERT_TRUE(RunUntil([&] { return w->Current() != from; }))
            << "stuck on " << from << ": " << (w->Errors().empty() ? "" : w->Errors().back());
      }
      EXPECT_EQ("Cancel+ Back+ Next=hidden Finish+ Close=hidden", w->Buttons());
      w->Press(Wizard::ButtonFinish);
      ASSERT_EQ("progress", w->Current());
   }
   int TakeSnapshot(const std::string &name)
   {
      cui::SnapshotTree *tree = vm->GetSnapshotTree();
      vmtest::Heard h;
      int done = -1;
      tree->TakeSnapshot(name, "", h.Error(), [&](int v) { done = v; }, sigc::slot<void, int>());
      EXPECT_TRUE(RunUntil([&] { return done >= 0 || h.errors > 0; })) << name;
      int uid = 0;
      RunUntil([&] {
         for (cui::SnapshotTree::FlatIterator it(tree); it; ++it) {
            if ((*it)->GetDisplayName() == name) {
               uid = (*it)->GetUID();
            }
         }
         return uid != 0;
      });
      return uid;
   }
};

TEST_F(WizardCloneTest, PagesTextsAndTheDefaultNameFromTheListing)
{
   std::unique_ptr<CloneWizard> w = Open(0);
   EXPECT_EQ((std::vector<std::string>{
                "@&!*@*@(msg.cui.wizard.clone.welcome.title)Welcome to the Clone Virtual "
                "Machine Wizard|",
                "@&!*@*@(msg.cui.wizard.clone.src.title)Clone Source|@&!*@*@(msg.cui.wizard."
                "clone.src.subtitle)From what do you want to clone this virtual machine?",
                "@&!*@*@(msg.cui.wizard.clone.type.title)Clone Type|@&!*@*@(msg.cui.wizard."
                "clone.type.subtitle)How do you want to clone this virtual machine?",
                "@&!*@*@(msg.cui.wizard.clone.name.title)Name the Clone|@&!*@*@(msg.cui.wizard."
                "clone.name.subtitle)What name would you like to use for this virtual machine?",
                "@&!*@*@(msg.cui.wizard.clone.confirm.title)Summary|@&!*@*@(msg.cui.wizard."
                "clone.confirm.subtitle)Are you ready to clone?",
                "@&!*@*@(msg.cui.wizard.clone.progress.title)Cloning Virtual Machine|"}),
             w->texts);
   ASSERT_EQ(6u, w->GetPageCount());
   EXPECT_EQ(w->GetProgressPage(), w->GetPage(5));
   EXPECT_EQ(w->GetProgressPage(), w->GetFinalPage());
   EXPECT_EQ(nullptr, w->GetPage(4)->GetNext()) << "the summary's button is Finish";
   EXPECT_EQ("welcome", w->Current());
   ASSERT_TRUE(RunUntil([&] { return !w->GetName().empty(); }));
   EXPECT_EQ("Clone of alice's machine", w->GetName());
   EXPECT_EQ(vmsDir + "/Clone of alice's machine", w->GetLocation());

   /* A folder of that name exists: the numbered form is next. */
   fs::create_directories(vmsDir + "/Clone of alice's machine");
   std::unique_ptr<CloneWizard> again = Open(0);
   ASSERT_TRUE(RunUntil([&] { return !again->GetName().empty(); }));
   EXPECT_EQ("Clone (2) of alice's machine", again->GetName());

   /* The name page validates on the host with the clone's own text. */
   fs::create_directories(vmsDir + "/taken");
   std::ofstream(vmsDir + "/taken/taken.ruk") << "x";
   again->SetName("taken");
   wiztest::Answer a;
   again->Validate(a.Slot());
   ASSERT_TRUE(RunUntil([&] { return a.calls > 0; }));
   EXPECT_FALSE(a.ok);
   EXPECT_EQ("Unable to create clone: the specified path already exists", a.message);
}

TEST_F(WizardCloneTest, SourceAndTypeOutsideTheirValuesStopTheProgram)
{
   std::unique_ptr<CloneWizard> w = Open(0);
   EXPECT_DEATH(w->SetType(2), "");
   EXPECT_DEATH(w->SetSource(-1), "");
   EXPECT_DEATH(CloneWizard(vm.get(), host.get(), -3), "");
}

/*
 * Real clones from the summary page: a linked clone of the current state
 * goes through four stages (its snapshot among them), a full clone and a
 * linked clone of a snapshot through three; each ends complete with Close
 * the only way on, and the new machine's file exists.
 */
TEST_F(WizardCloneTest, RealClonesCompleteEveryStage)
{
   const int uid = TakeSnapshot("base");
   ASSERT_NE(0, uid);
   const struct Case {
      const char *what;
      int32_t source;
      uint32_t type;
      const char *stages;
   } cases[] = {
      {"full of the current state", 0, cui::VM::Full,
       "Preparing clone operation:done Cloning virtual machine:done Done:done"},
      {"linked of a snapshot", uid, cui::VM::Linked,
       "Preparing clone operation:done Cloning virtual machine:done Done:done"},
      {"linked of the current state", 0, cui::VM::Linked,
       "Preparing clone operation:done Snapshotting virtual machine:done Cloning virtual "
       "machine:done Done:done"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<CloneWizard> w = Open(c.source);
      ASSERT_TRUE(RunUntil([&] { return !w->GetName().empty(); }));
      w->SetName(c.what);
      w->SetType(c.type);
      int finished = 0;
      w->GetProgressPage()->finished.connect([&] { finished++; });
      RunToProgress(w.get());
      EXPECT_EQ("Cancel- Back- Next=hidden Finish=hidden Close-", w->Buttons()) << "running";
      ASSERT_TRUE(RunUntil([&] { return finished > 0 || w->stages->Shown().find(":failed") !=
                                                               std::string::npos; }));
      EXPECT_EQ(c.stages, w->stages->Shown());
      EXPECT_EQ(1, finished);
      EXPECT_EQ("Cancel- Back- Next=hidden Finish=hidden Close+", w->Buttons());
      EXPECT_TRUE(fs::exists(vmsDir + "/" + c.what + "/" + c.what + ".ruk"));
      int wizardFinished = 0;
      w->finished.connect([&] { wizardFinished++; });
      w->Press(Wizard::ButtonClose);
      EXPECT_EQ(1, wizardFinished);
   }
}

/* A clone the host refuses fails the stage that runs with the host's text;
 * Cancel closes the wizard. */
TEST_F(WizardCloneTest, AFailingCloneCommandFailsTheRunningStage)
{
   std::unique_ptr<CloneWizard> w = Open(0);
   ASSERT_TRUE(RunUntil([&] { return !w->GetName().empty(); }));
   w->SetName("copy");
   w->SetType(cui::VM::Full);
   RunToProgress(w.get());
   /* Another machine's file lands where the clone goes, after the name
    * page looked. */
   fs::create_directories(vmsDir + "/copy");
   std::ofstream(vmsDir + "/copy/copy.ruk") << "someone else's machine\n";
   ASSERT_TRUE(RunUntil([&] { return w->stages->Shown().find(":failed") != std::string::npos; }));
   const std::string shown = w->stages->Shown();
   EXPECT_EQ(0u, shown.find("Preparing clone operation:done Cloning virtual machine:failed "))
      << shown;
   EXPECT_EQ("Cancel+ Back- Next=hidden Finish=hidden Close-", w->Buttons());
   EXPECT_EQ("someone else's machine\n", ReadFile(vmsDir + "/copy/copy.ruk"));
   int cancelled = 0;
   w->cancelled.connect([&] { cancelled++; });
   w->Press(Wizard::ButtonCancel);
   EXPECT_EQ(1, cancelled);
}

/* A machine whose snapshots are turned off. */
class WizardCloneDisabledTest : public WizardCloneTest
{
protected:
   std::string ExtraEntries() override { return "snapshot.disabled = \"TRUE\"\n"; }
};

TEST_F(WizardCloneDisabledTest, ALinkedCloneTheMachineRefusesFailsStageZero)
{
   cuitest::CmdRecorder rec(appCtx());
   std::unique_ptr<CloneWizard> w = Open(0);
   ASSERT_TRUE(RunUntil([&] { return !w->GetName().empty(); }));
   w->SetName("linked");   // the default's apostrophe is not allowed
   w->SetType(cui::VM::Linked);
   RunToProgress(w.get());
   EXPECT_EQ("Preparing clone operation:failed Snapshots must be enabled to create a linked "
             "clone. Snapshotting virtual machine:pending Cloning virtual machine:pending "
             "Done:pending",
             w->stages->Shown());
   EXPECT_EQ("Cancel+ Back- Next=hidden Finish=hidden Close-", w->Buttons());
   Drain();
   for (const auto &r : rec.recorded) {
      EXPECT_FALSE(r.kind == "cmd" && r.area == root) << "no machine command: " << r.op;
   }
}

} // namespace
