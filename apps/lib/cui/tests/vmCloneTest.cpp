/*
 * Missing files and the clone through the machine object, on the console's
 * own host services with real disks: moved disks reported, located in the
 * host's file browser, supplied and checked again; full and linked clones
 * of a snapshot and a linked clone of the current state (through a new
 * snapshot) run to their end, with the new machine's files on disk; a
 * failing clone reaches the completion slot and leaves the source alone.
 */

#include <filesystem>

#include "cui/snapshotTree.h"
#include "vmFixture.h"
#include "vmhsSnapshotDisks.h"

namespace {

using vmtest::Heard;
namespace fs = std::filesystem;

const char kClonePrompt[] = "This file is required to clone this virtual machine.  If this "
                            "file was moved, please provide its new location.";

/* A machine the host services keep themselves, off, on three disks. */
class VMCloneTest : public vmtest::VMTest {
protected:
   vmhstest::DiskLibScope disklib;
   std::unique_ptr<cui::VM> vm;
   int taken = 0;   // snapshot-taken slot calls

   bool Started() override { return false; }

   /* Called once the host services have read their options. */
   std::string MachineEntries() override
   {
      disklib.PlainFiles();
      std::string entries = vmhstest::kMachineCfg + vmhstest::DiskEntries("a.rkdk");
      const char *more[] = {"old.DSK", "nodot"};
      for (int i = 0; i < 2; i++) {
         std::string dev = "scsi0:" + std::to_string(i + 1);
         entries += dev + ".present = \"TRUE\"\n" + dev + ".deviceType = \"scsi-hardDisk\"\n" +
                    dev + ".fileName = \"" + more[i] + "\"\n";
      }
      for (const char *d : {"a.rkdk", "old.DSK", "nodot"}) {
         EXPECT_TRUE(vmhstest::MakeSparseDisk(home / d)) << d;
      }
      return entries;
   }

   void SetUp() override
   {
      ASSERT_TRUE(disklib.ok);
      VMTest::SetUp();
      vm = NewVM();
      vm->SetDlgMgr(&dlgs);
   }
   void TearDown() override
   {
      vm.reset();
      VMTest::TearDown();
   }

   sigc::slot<void> Taken()
   {
      return [this] { taken++; };
   }

   /* Moves each disk into a folder of its own, "moved-<name>/" (the host
    * finds the others of a folder it was told of by itself). */
   static std::string Moved(const std::string &name) { return "moved-" + name + "/" + name; }
   void Move(const std::vector<std::string> &names)
   {
      for (const std::string &n : names) {
         fs::create_directories(home / ("moved-" + n));
         fs::rename(home / n, home / Moved(n));
      }
   }

   /* Waits for the next dialog after `count` of them, or an outcome. */
   cuitest::FakeDlg *NextDialog(size_t count, const Heard &h)
   {
      if (!RunUntil([&] { return dlgs.created.size() > count || h.Any(); }) ||
          dlgs.created.size() <= count) {
         return nullptr;
      }
      return dlgs.created[count].dlg;
   }

   int TakeSnapshot(const std::string &name)
   {
      cui::SnapshotTree *tree = vm->GetSnapshotTree();
      Heard h;
      int done = -1;
      tree->TakeSnapshot(name, "", h.Error(), [&](int v) { done = v; }, sigc::slot<void, int>());
      EXPECT_TRUE(RunUntil([&] { return done >= 0 || h.errors > 0; })) << name;
      EXPECT_EQ(0, done) << h.text;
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

   std::vector<cuitest::Recorded> MachineCmds(const cuitest::CmdRecorder &rec)
   {
      std::vector<cuitest::Recorded> out;
      for (const auto &r : rec.recorded) {
         /* The host services reload the configuration themselves. */
         if (r.kind == "cmd" && r.area == root && r.op != "reloadCfgState") {
            out.push_back(r);
         }
      }
      return out;
   }
};

TEST_F(VMCloneTest, NothingMissingCallsTheContinuationWithoutAsking)
{
   cuitest::CmdRecorder rec(appCtx());
   Heard h;
   vm->CheckMissingFiles("why", false, h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.done) << h.text;
   EXPECT_TRUE(dlgs.created.empty());
   std::vector<cuitest::Recorded> cmds = MachineCmds(rec);
   ASSERT_EQ(1u, cmds.size());
   EXPECT_EQ("checkMissingFiles", cmds[0].op);
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"disksRW", "0"}}),
             cmds[0].inputs);
}

/*
 * Three moved disks: the user is asked once per disk, the browser offers
 * the kind's filters with the name's own extension preselected (byte for
 * byte), each choice is supplied, and once nothing is missing the clone
 * runs.
 */
TEST_F(VMCloneTest, MovedDisksAreAskedForOneByOneThenTheCloneRuns)
{
   Move({"a.rkdk", "old.DSK", "nodot"});
   cuitest::CmdRecorder rec(appCtx());
   const std::string target = home / "copy/copy.ruk";
   Heard h;
   vm->Clone(0, cui::VM::Full, "copy of alpha", target, h.Error(), h.Done(), Taken());

   const struct {
      const char *name;
      int preselected;
   } rows[] = {{"a.rkdk", 0}, {"old.DSK", -1}, {"nodot", -1}};
   std::vector<std::string> asked;
   for (size_t i = 0; i < 3; i++) {
      cuitest::FakeDlg *question = NextDialog(dlgs.created.size(), h);
      ASSERT_NE(nullptr, question) << "question " << i << ": " << h.text;
      const cuitest::Created q = dlgs.created.back();
      ASSERT_EQ("question", q.kind);
      EXPECT_EQ((std::vector<std::string>{"Browse...", "Cancel"}), q.choices);
      EXPECT_EQ(0, q.defaultIndex);
      /* "File not found: <path>", an empty line, then why it is needed. */
      const std::string head = "File not found: ";
      ASSERT_EQ(0u, q.text.find(head)) << q.text;
      size_t end = q.text.find("\n\n");
      ASSERT_NE(std::string::npos, end);
      EXPECT_EQ(kClonePrompt, q.text.substr(end + 2));
      const std::string path = q.text.substr(head.size(), end - head.size());
      const std::string base = fs::path(path).filename().string();
      asked.push_back(base);

      size_t before = dlgs.created.size();
      dlgs.Press(question, 0);
      cuitest::FakeDlg *browser = NextDialog(before, h);
      ASSERT_NE(nullptr, browser);
      const cuitest::Created b = dlgs.created.back();
      EXPECT_EQ("hostFileBrowser", b.kind);
      EXPECT_EQ("Locate missing file: " + base, b.text);
      EXPECT_EQ(home.path, b.secondary) << "the configuration file's folder";
      EXPECT_EQ(base, b.fileName);
      EXPECT_EQ(host.get(), b.host);
      ASSERT_EQ(2u, b.filters.size());
      EXPECT_EQ(cui::DlgFileBrowser::FilterDisks.label, b.filters[0].label);
      EXPECT_EQ(cui::DlgFileBrowser::FilterLegacyDisks.label, b.filters[1].label);
      for (const auto &row : rows) {
         if (base == row.name) {
            EXPECT_EQ(row.preselected, b.filterIndex) << base;
         }
      }
      browser->cancelled = false;
      browser->fileName = home / Moved(base);
      EXPECT_EQ(cui::Dlg::DESTROY, dlgs.Press(browser, 0));
      EXPECT_FALSE(h.Any()) << h.text;
   }
   std::sort(asked.begin(), asked.end());
   EXPECT_EQ((std::vector<std::string>{"a.rkdk", "nodot", "old.DSK"}), asked);

   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.done) << h.text;
   EXPECT_EQ(0, h.errors);
   EXPECT_EQ(0, taken) << "a full clone takes no snapshot";
   EXPECT_TRUE(fs::exists(target));

   /* Each answer was supplied as the host reported it, and the check ran
    * again after each; the clone came last. */
   std::vector<cuitest::Recorded> cmds = MachineCmds(rec);
   std::vector<std::string> ops;
   for (const auto &c : cmds) {
      ops.push_back(c.op);
   }
   EXPECT_EQ((std::vector<std::string>{"checkMissingFiles", "supplyMissingFile",
                                       "checkMissingFiles", "supplyMissingFile",
                                       "checkMissingFiles", "supplyMissingFile",
                                       "checkMissingFiles", "snapshotClone"}),
             ops);
   ASSERT_EQ(8u, cmds.size());
   auto input = [](const cuitest::Recorded &r, const std::string &name) {
      for (const auto &i : r.inputs) {
         if (i.first == name) {
            return i.second;
         }
      }
      return std::string("<none>");
   };
   EXPECT_EQ("disk", input(cmds[1], "fileType"));
   for (int i : {1, 3, 5}) {
      const std::string name = fs::path(input(cmds[i], "filename")).filename().string();
      EXPECT_EQ(home / Moved(name), input(cmds[i], "newFilename")) << name;
   }
   EXPECT_EQ(target, input(cmds[7], "newCfgFilename"));
   EXPECT_EQ("copy of alpha", input(cmds[7], "newDisplayname"));
   EXPECT_EQ("0", input(cmds[7], "linked"));
   EXPECT_EQ("0", input(cmds[7], "snapshotUID"));
}

TEST_F(VMCloneTest, CancelInTheQuestionOrTheBrowserEndsCancelled)
{
   Move({"a.rkdk"});
   const char *const wheres[] = {"question", "question closed", "browser", "browser closed"};
   for (int where = 0; where < 4; where++) {
      SCOPED_TRACE(wheres[where]);
      cuitest::CmdRecorder rec(appCtx());
      Heard h;
      vm->CheckMissingFiles("why", false, h.Error(), h.Done());
      cuitest::FakeDlg *question = NextDialog(dlgs.created.size(), h);
      ASSERT_NE(nullptr, question);
      if (where == 0) {
         dlgs.Press(question, 1);
      } else if (where == 1) {
         dlgs.Close(question);
      } else {
         size_t before = dlgs.created.size();
         dlgs.Press(question, 0);
         cuitest::FakeDlg *browser = NextDialog(before, h);
         ASSERT_NE(nullptr, browser);
         if (where == 2) {
            browser->cancelled = true;
            EXPECT_EQ(cui::Dlg::DESTROY, dlgs.Press(browser, 0));
         } else {
            /* The toolkit deleted it without an answer. */
            dlgs.Close(browser);
         }
      }
      ASSERT_TRUE(Wait(h));
      Drain();
      EXPECT_EQ(1, h.errors) << "ended once";
      EXPECT_TRUE(h.cancelled);
      EXPECT_EQ("Operation cancelled.", h.text);
      Drain();
      EXPECT_EQ(1u, MachineCmds(rec).size()) << "only the check was sent";
   }
}

TEST_F(VMCloneTest, ClonesOfASnapshotAndOfTheCurrentStateRunToTheirEnd)
{
   const int uid = TakeSnapshot("base");
   ASSERT_NE(0, uid);
   const struct {
      const char *what;
      unsigned int uid;
      int type;
      int snapshotsTaken;
   } cases[] = {
      {"full", (unsigned)uid, cui::VM::Full, 0},
      {"linked", (unsigned)uid, cui::VM::Linked, 0},
      {"current", 0, cui::VM::Linked, 1},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      cuitest::CmdRecorder rec(appCtx());
      const size_t before = vm->GetSnapshotTree()->GetCount();
      taken = 0;
      const std::string target = home / (std::string(c.what) + "/" + c.what + ".ruk");
      Heard h;
      vm->Clone(c.uid, c.type, c.what, target, h.Error(), h.Done(), Taken());
      ASSERT_TRUE(Wait(h));
      EXPECT_EQ(1, h.done) << h.text;
      EXPECT_EQ(0, h.errors);
      EXPECT_EQ(c.snapshotsTaken, taken);
      EXPECT_TRUE(fs::exists(target));
      Drain();
      EXPECT_EQ(1, h.done + h.errors) << "exactly one slot, once";

      std::vector<cuitest::Recorded> cmds = MachineCmds(rec);
      ASSERT_FALSE(cmds.empty());
      EXPECT_EQ("checkMissingFiles", cmds.front().op);
      EXPECT_EQ("snapshotClone", cmds.back().op);
      std::string sent;
      for (const auto &i : cmds.back().inputs) {
         if (i.first == "snapshotUID") {
            sent = i.second;
         }
      }
      if (c.snapshotsTaken == 0) {
         EXPECT_EQ(2u, cmds.size());
         EXPECT_EQ(std::to_string(c.uid), sent);
      } else {
         /* A new snapshot first, named as the tree names new ones, and the
          * clone made from it. */
         ASSERT_EQ(3u, cmds.size());
         EXPECT_EQ("createSnapshot", cmds[1].op);
         ASSERT_TRUE(RunUntil([&] { return vm->GetSnapshotTree()->GetCount() == before + 1; }));
         cui::Snapshot *made = vm->GetSnapshotTree()->GetCurrentSnapshot();
         ASSERT_NE(nullptr, made);
         EXPECT_EQ("Snapshot 1", made->GetDisplayName());
         EXPECT_EQ(std::to_string(made->GetUID()), sent);
      }
   }
}

TEST_F(VMCloneTest, AFailedCloneReachesTheCompletionSlotAndLeavesTheSource)
{
   const std::string before = ReadFile(cfg);
   fs::create_directories(home / "taken");
   const std::string target = home / "taken/taken.ruk";
   std::ofstream(target) << "someone else's machine\n";
   Heard h;
   vm->Clone(0, cui::VM::Full, "taken", target, h.Error(), h.Done(), Taken());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.errors);
   EXPECT_FALSE(h.cancelled);
   EXPECT_NE("", h.text);
   EXPECT_EQ(0, h.done);
   EXPECT_EQ(before, ReadFile(cfg));
   EXPECT_EQ("someone else's machine\n", ReadFile(target));
   EXPECT_TRUE(fs::exists(home / "a.rkdk"));
   EXPECT_FALSE(vm->GetSnapshotTree()->HasSnapshots());
}


/*
 * A linked clone of the current state whose snapshot cannot be taken (the
 * host services hold the machine busy with another client's operation):
 * the snapshot's refusal ends the clone at the completion slot, once; no
 * clone is asked for, the snapshot-taken slot is not called and the source
 * stays as it was.
 */
TEST_F(VMCloneTest, ACurrentStateCloneWhoseSnapshotFailsEndsAtTheCompletionSlot)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (root + "vmhsBusy/#other/cmdName").c_str(), "upgrade"));
   const std::string cfgBefore = ReadFile(cfg);
   const std::string diskBefore = ReadFile(home / "a.rkdk");
   cuitest::CmdRecorder rec(appCtx());
   const std::string target = home / "current/current.ruk";
   Heard h;
   vm->Clone(0, cui::VM::Linked, "current", target, h.Error(), h.Done(), Taken());
   ASSERT_TRUE(Wait(h));
   Drain();
   EXPECT_EQ(1, h.errors);
   EXPECT_EQ(0, h.done);
   EXPECT_FALSE(h.cancelled);
   EXPECT_NE("", h.text);
   EXPECT_EQ(0, taken);
   std::vector<std::string> ops;
   for (const auto &c : MachineCmds(rec)) {
      ops.push_back(c.op);
   }
   EXPECT_EQ((std::vector<std::string>{"checkMissingFiles", "createSnapshot"}), ops);
   EXPECT_FALSE(fs::exists(target));
   EXPECT_EQ(cfgBefore, ReadFile(cfg));
   EXPECT_EQ(diskBefore, ReadFile(home / "a.rkdk"));
   EXPECT_FALSE(vm->GetSnapshotTree()->HasSnapshots());
}

/*
 * A clone through CloneAndDeleteSnapshot: the snapshot it was made from
 * goes whether the clone succeeded or failed, and the caller hears the
 * clone's own outcome, once.
 */
TEST_F(VMCloneTest, CloneAndDeleteSnapshotDeletesTheSnapshotAfterSuccessAndFailure)
{
   fs::create_directories(home / "taken");
   std::ofstream(home / "taken/taken.ruk") << "someone else's machine\n";
   const struct {
      const char *what;
      bool succeeds;
   } cases[] = {{"copy", true}, {"taken", false}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const int uid = TakeSnapshot(std::string("base of ") + c.what);
      ASSERT_NE(0, uid);
      cuitest::CmdRecorder rec(appCtx());
      const std::string target = home / (std::string(c.what) + "/" + c.what + ".ruk");
      const size_t asked = dlgs.created.size();
      Heard h;
      vm->CloneAndDeleteSnapshot((unsigned)uid, cui::VM::Full, c.what, target, h.Error(),
                                 h.Done(), Taken());
      ASSERT_TRUE(Wait(h));
      EXPECT_EQ(c.succeeds ? 1 : 0, h.done) << h.text;
      EXPECT_EQ(c.succeeds ? 0 : 1, h.errors);
      EXPECT_FALSE(h.cancelled);
      /* The delete is the snapshot tree's own, asked as any other. */
      ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() > asked; }));
      const cuitest::Created confirm = dlgs.created.back();
      EXPECT_EQ("Are you sure you want to delete your snapshot?", confirm.text);
      dlgs.Press(confirm.dlg, 0);
      ASSERT_TRUE(RunUntil([&] { return !vm->GetSnapshotTree()->HasSnapshots(); }))
         << "the snapshot stayed";
      Drain();
      EXPECT_EQ(1, h.done + h.errors) << "exactly one slot, once";
      std::string cloned, removed;
      for (const auto &r : MachineCmds(rec)) {
         for (const auto &i : r.inputs) {
            const std::string key = "snapshotUID";
            if (r.op == "snapshotClone" && i.first == key) {
               cloned = i.second;
            } else if (r.op == "removeSnapshot" && i.first.size() >= key.size() &&
                       i.first.compare(i.first.size() - key.size(), key.size(), key) == 0) {
               removed = i.second;   // "list/#N/snapshotUID"
            }
         }
      }
      EXPECT_EQ(std::to_string(uid), cloned);
      EXPECT_EQ(std::to_string(uid), removed);
   }
   EXPECT_EQ("someone else's machine\n", ReadFile(home / "taken/taken.ruk"));
}

} // namespace
