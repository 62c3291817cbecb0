/*
 * The snapshot tree model over a machine with five real snapshots (taken
 * by the host services through the snapshot library, the tree published
 * after each): the records and their links, the origin and current-state
 * nodes, take, revert and delete with their commands and done slots, the
 * clone checks on snapshots, naming and validation.
 */

#include "cui/snapshotTree.h"
#include "vmFixture.h"

namespace {

using vmtest::Heard;

/* A machine the host services keep themselves, powered off. */
class SnapshotTreeTest : public vmtest::VMTest {
protected:
   std::unique_ptr<cui::VM> vm;
   // Obtained from `vm` in SetUp and never deleted here; the tests use it only while `vm` is
   // alive.
   cui::SnapshotTree *tree = nullptr;
   // Filled by Remember as each take succeeds. Entries outlive their records, so a test can still
   // look up the UID of a snapshot it has deleted.
   std::map<std::string, int> uids;   // by display name

   bool Started() override { return false; }

   void SetUp() override
   {
      VMTest::SetUp();
      vm = NewVM();
      vm->SetDlgMgr(&dlgs);
      tree = vm->GetSnapshotTree();
   }
   void TearDown() override
   {
      // The machine goes before the base fixture tears down what it was built on; SetUp runs in
      // the opposite order.
      vm.reset();
      VMTest::TearDown();
   }

   /* Takes a snapshot named `name`; true once the tree holds it. */
   bool Take(const std::string &name)
   {
      // Starts at -1 because the done slot reports 0 for success: a take that fails or times out
      // leaves -1 and is told apart from one that finished.
      int done = -1;
      Heard h;
      tree->TakeSnapshot(name, "about " + name, h.Error(), [&](int v) { done = v; },
                         sigc::slot<void, int>());
      if (!RunUntil([&] { return done >= 0 || h.errors > 0; }) || done != 0) {
         ADD_FAILURE() << "take " << name << ": " << h.text;
         return false;
      }
      // The done slot may run before the tree shows the new record, so the record is waited for
      // separately. Remember must come second, since it dereferences what Find returns.
      return RunUntil([&] { return Find(name) != nullptr; }) && Remember(name);
   }
   bool Remember(const std::string &name)
   {
      uids[name] = Find(name)->GetUID();
      return true;
   }
   cui::Snapshot *Find(const std::string &name)
   {
      // The first record with the name wins, so tests give each snapshot its own name. Callers
      // that poll must expect null while the record is not there.
      for (cui::SnapshotTree::FlatIterator it(tree); it; ++it) {
         if ((*it)->GetDisplayName() == name) {
            return *it;
         }
      }
      return nullptr;
   }
   /* The names of a node's children, in order. */
   std::vector<std::string> Children(cui::Snapshot *node)
   {
      std::vector<std::string> names;
      for (cui::Snapshot *c : node->GetChildren()) {
         names.push_back(c->GetDisplayName());
      }
      return names;
   }
   /* Reverts without asking; true once the tree stands on `name`. */
   bool Revert(const std::string &name)
   {
      Heard h;
      // The name must have been taken earlier: indexing the map with an unknown one inserts 0, and
      // UID 0 asks for the current snapshot instead of failing.
      tree->RevertToSnapshot(uids[name], false, false, h.Error(), h.Done(),
                             sigc::slot<void, int>());
      // Two waits: first for the command to finish, then for the tree to name the new current
      // snapshot, which a following take will use as its parent.
      return Wait(h) && h.done == 1 && RunUntil([&] {
         return tree->GetCurrentSnapshot() != nullptr &&
                tree->GetCurrentSnapshot()->GetDisplayName() == name;
      });
   }
   /* A: B (C), D (E): two branches, standing on E. */
   void MakeFive()
   {
      ASSERT_TRUE(Take("A"));
      ASSERT_TRUE(Take("B"));
      ASSERT_TRUE(Take("C"));
      // Each take hangs its record below the current snapshot. Going back from C to A makes D a
      // second child of A; without this step D would land below C and there would be a single
      // chain.
      ASSERT_TRUE(Revert("A"));
      ASSERT_TRUE(Take("D"));
      ASSERT_TRUE(Take("E"));
   }
};

TEST_F(SnapshotTreeTest, RecordsLinkedBelowTheOriginWithTheCurrentState)
{
   // With nothing taken yet there is no current snapshot, and the current state hangs directly
   // below the origin.
   EXPECT_TRUE(tree->IsTreeMode());
   EXPECT_FALSE(tree->HasSnapshots());
   EXPECT_EQ(nullptr, tree->GetCurrentSnapshot());
   EXPECT_EQ(tree->GetOrigin(), tree->GetCurrentState()->GetParent());
   ASSERT_NO_FATAL_FAILURE(MakeFive());

   EXPECT_EQ(5u, tree->GetCount());
   EXPECT_TRUE(tree->HasSnapshots());
   cui::Snapshot *origin = tree->GetOrigin();
   ASSERT_TRUE(origin->IsOrigin());
   EXPECT_EQ((std::vector<std::string>{"A"}), Children(origin));
   EXPECT_EQ((std::vector<std::string>{"B", "D"}), Children(Find("A")));
   EXPECT_EQ((std::vector<std::string>{"C"}), Children(Find("B")));
   EXPECT_EQ((std::vector<std::string>{"E"}), Children(Find("D")));
   EXPECT_EQ(Find("A"), Find("D")->GetParent());
   EXPECT_EQ(origin, Find("A")->GetParent());
   // Five descendants are A to E alone: the current state names E as its parent but is not counted
   // among the nodes below the origin.
   EXPECT_EQ(5u, origin->GetDescendants().size());

   cui::Snapshot *current = tree->GetCurrentSnapshot();
   ASSERT_NE(nullptr, current);
   EXPECT_EQ("E", current->GetDisplayName());
   EXPECT_TRUE(tree->GetCurrentState()->IsCurrentState());
   EXPECT_EQ(current, tree->GetCurrentState()->GetParent());
   EXPECT_TRUE(current->GetChildren().empty()) << "the layout adds the current state itself";

   EXPECT_EQ(current, tree->FindSnapshot(uids["E"]));
   EXPECT_EQ(current, tree->FindByPath(current->GetPath()));
   EXPECT_EQ(nullptr, tree->FindSnapshot(987654));
   EXPECT_EQ("about C", Find("C")->GetDescription());
   EXPECT_EQ(1, Find("C")->GetType());
   EXPECT_GT(Find("C")->GetCreateTime(nullptr), 0);
}

TEST_F(SnapshotTreeTest, TakeRevertAndDeleteSendWhatWasAskedAndCallTheDoneSlots)
{
   // Created before the snapshots are made, so that their commands are recorded too.
   cuitest::CmdRecorder rec(appCtx());
   ASSERT_NO_FATAL_FAILURE(MakeFive());
   // Returns this machine's commands since the last call and empties the recorder, so each later
   // check sees only what its own step sent.
   auto snapshotCmds = [&] {
      std::vector<cuitest::Recorded> out;
      for (const auto &r : rec.recorded) {
         if (r.kind == "cmd" && r.area == root) {
            out.push_back(r);
         }
      }
      rec.recorded.clear();
      return out;
   };
   std::vector<cuitest::Recorded> made = snapshotCmds();
   // Five takes and one revert. The revert to A follows the takes of A, B and C, which puts it at
   // index 3.
   ASSERT_EQ(6u, made.size());
   EXPECT_EQ((cuitest::Recorded{"cmd", root, "createSnapshot",
                                {{"description", "about A"}, {"displayName", "A"}}}),
             made[0]);
   EXPECT_EQ((cuitest::Recorded{"cmd", root, "revertToSnapshot",
                                {{"snapshotUID", std::to_string(uids["A"])}}}),
             made[3]);

   /* A revert that names none goes to the current snapshot; asked first. */
   Heard back;
   // The third argument turns the question on; the Revert helper passes false there. UID 0 is
   // resolved before sending: the machine stands on E, so the command carries E's UID.
   tree->RevertToSnapshot(0, false, true, back.Error(), back.Done(), sigc::slot<void, int>());
   ASSERT_NE(nullptr, dlgs.Last());
   EXPECT_EQ("By reverting to this snapshot, the current state will be lost.\nDo you want to "
             "continue?",
             dlgs.created.back().text);
   dlgs.Press(dlgs.Last(), 0);
   ASSERT_TRUE(Wait(back));
   EXPECT_EQ(1, back.done) << back.text;
   EXPECT_EQ((std::vector<cuitest::Recorded>{{"cmd", root, "revertToSnapshot",
                                              {{"snapshotUID", std::to_string(uids["E"])}}}}),
             snapshotCmds());

   /* Declined: nothing sent, a cancellation reported. */
   Heard no;
   tree->RevertToSnapshot(uids["B"], false, true, no.Error(), no.Done(), sigc::slot<void, int>());
   dlgs.Press(dlgs.Last(), 1);
   // Checked without waiting, so the cancellation must have been reported by the time the button
   // press returns.
   EXPECT_TRUE(no.cancelled);
   EXPECT_TRUE(snapshotCmds().empty());

   /* Two records deleted in one command; the tree is read again. */
   int changes = 0;
   tree->changed.connect([&] { changes++; });
   Heard gone;
   // The records are looked up just for this call; after the delete the test goes by UID and name
   // again instead of keeping pointers to them.
   tree->DeleteSnapshots({Find("C"), Find("E")}, false, false, gone.Error(), gone.Done(),
                         sigc::slot<void, int>());
   ASSERT_NE(nullptr, dlgs.Last());
   EXPECT_EQ("Are you sure you want to delete your snapshot?", dlgs.created.back().text);
   EXPECT_EQ((std::vector<std::string>{"Delete", "Cancel"}), dlgs.created.back().choices);
   dlgs.Press(dlgs.Last(), 0);
   ASSERT_TRUE(Wait(gone));
   EXPECT_EQ(1, gone.done) << gone.text;
   std::vector<cuitest::Recorded> removed = snapshotCmds();
   ASSERT_EQ(1u, removed.size());
   EXPECT_EQ("removeSnapshot", removed[0].op);
   std::vector<std::string> listed;
   for (const auto &in : removed[0].inputs) {
      // The inputs of a list carry longer names that contain "snapshotUID", hence the substring
      // match. The values must come in the order the records were passed: C, then E.
      if (in.first.find("snapshotUID") != std::string::npos) {
         listed.push_back(in.second);
      }
   }
   EXPECT_EQ((std::vector<std::string>{std::to_string(uids["C"]), std::to_string(uids["E"])}),
             listed);
   // Five less two. The count is polled because completion of the command does not by itself show
   // that the tree has been read again.
   ASSERT_TRUE(RunUntil([&] { return tree->GetCount() == 3u; }));
   EXPECT_GT(changes, 0);
   EXPECT_EQ(nullptr, tree->FindSnapshot(uids["C"]));
   EXPECT_EQ((std::vector<std::string>{}), Children(Find("B")));
}

/* Links that point nowhere or go round in a circle hang their records
 * below the origin; nothing loops. */
TEST_F(SnapshotTreeTest, BrokenLinksAreReadAsNone)
{
   ASSERT_TRUE(Take("A"));
   ASSERT_TRUE(Take("B"));
   // Paths are kept rather than record pointers, as the links are rewritten below and the records
   // looked up afresh. Each path ends in a slash, so "parent" can be appended directly.
   const std::string a = Find("A")->GetPath(), b = Find("B")->GetPath();
   const std::string nowhere = root + "snapshot/tree/#nowhere";
   // Written straight into the database, bypassing the tree model, which has to notice the change
   // itself.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (b + "parent").c_str(), nowhere.c_str()));
   ASSERT_TRUE(RunUntil([&] {
      return Find("B") != nullptr && Find("B")->GetParent()->IsOrigin();
   }));
   EXPECT_EQ((std::vector<std::string>{"A", "B"}), Children(tree->GetOrigin()));

   /* A below B below A. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (b + "parent").c_str(), a.c_str()));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (a + "parent").c_str(), b.c_str()));
   // A circle can be cut at either link, so both results pass: B below the origin with A under it,
   // or A below the origin with B under it.
   ASSERT_TRUE(RunUntil([&] {
      return Find("A") != nullptr && Find("A")->GetParent() == Find("B") &&
             Find("B")->GetParent()->IsOrigin();
   }) || RunUntil([&] {
      return Find("B") != nullptr && Find("B")->GetParent() == Find("A") &&
             Find("A")->GetParent()->IsOrigin();
   }));
   // Two descendants show that the cut neither loses a record nor lists one twice.
   EXPECT_EQ(2u, tree->GetOrigin()->GetDescendants().size());
}

TEST_F(SnapshotTreeTest, AnIteratorMadeBeforeAChangeIsInvalid)
{
   ASSERT_TRUE(Take("A"));
   cui::SnapshotTree::FlatIterator it(tree);
   ASSERT_TRUE(static_cast<bool>(it));
   ASSERT_TRUE(Take("B"));
   // An outdated iterator tests false just like one at its end, so a loop over it stops quietly;
   // only dereferencing or advancing it throws.
   EXPECT_FALSE(static_cast<bool>(it));
   EXPECT_THROW(*it, cui::SnapshotTree::FlatIterator::InvalidatedError);
   EXPECT_THROW(++it, cui::SnapshotTree::FlatIterator::InvalidatedError);
   cui::SnapshotTree::MRUIterator mru(tree);
   EXPECT_FALSE(static_cast<bool>(mru));
}

TEST_F(SnapshotTreeTest, ClonesOfSnapshots)
{
   ASSERT_TRUE(Take("A"));
   int error = -1;
   EXPECT_TRUE(vm->CanClone(uids["A"], cui::VM::Linked, &error));
   EXPECT_EQ(0, error);
   EXPECT_FALSE(vm->CanClone(4242, cui::VM::Full, &error));
   // The UID was never taken, and the error tells this apart from the other reasons for refusing a
   // clone.
   EXPECT_EQ(cui::VM::SnapshotNotFound, error);
}

TEST_F(SnapshotTreeTest, NamesAndTheirValidation)
{
   EXPECT_EQ("Snapshot 1", tree->NewSnapshotName());
   ASSERT_TRUE(Take("Snapshot 3"));
   ASSERT_TRUE(Take("my own"));
   // The number follows the 3 already in use, not the count: with two snapshots, count plus one
   // would suggest "Snapshot 3" again. A name of another form, such as "my own", does not matter.
   EXPECT_EQ("Snapshot 4", tree->NewSnapshotName());

   // Expected results: 0 is valid, 1 is an empty name, 2 is too long. A name may have 80
   // characters and a description 1024. The second row is 84 characters long yet valid as a name,
   // because outer blanks are not counted; blanks alone therefore make an empty name, while an
   // empty description is fine.
   const struct {
      std::string text;
      int name, description;
   } cases[] = {
      {std::string(80, 'n'), 0, 0},
      {"  " + std::string(80, 'n') + "  ", 0, 0},
      {std::string(81, 'n'), 2, 0},
      {"   ", 1, 0},
      {"", 1, 0},
      {std::string(1024, 'd'), 2, 0},
      {std::string(1025, 'd'), 2, 2},
   };
   for (const auto &c : cases) {
      // A value no validation produces, so that a valid name is seen to clear the text and not
      // merely leave it alone.
      std::string error = "unset";
      EXPECT_EQ(c.name, cui::SnapshotTree::ValidateName(c.text, &error)) << c.text.size();
      EXPECT_EQ(c.name == 1   ? "Please enter a name for the snapshot."
                : c.name == 2 ? "The snapshot name is too long."
                              : "",
                error);
      EXPECT_EQ(c.description, cui::SnapshotTree::ValidateDescription(c.text, nullptr))
         << c.text.size();
   }
}

/* A machine running: a snapshot of its running state. */
class RunningSnapshotTest : public SnapshotTreeTest {
protected:
   bool Started() override { return true; }
};

TEST_F(RunningSnapshotTest, ATakeWhilePoweredOn)
{
   Heard on;
   vm->SetPowerState(cui::VM::PowerOn, cui::VM::Hard, on.Error(), on.Done());
   ASSERT_TRUE(Wait(on));
   // The power operation's completion and the published state are waited for separately, so that
   // the take surely happens on a running machine.
   ASSERT_TRUE(RunUntil([&] { return vm->GetExecState() == cui::VM::PoweredOn; }));
   ASSERT_TRUE(Take("running"));
   // Type 2 marks a snapshot taken while running; the powered-off takes above give 1.
   EXPECT_EQ(2, Find("running")->GetType());
   int error = -1;
   // Only the reason is checked: cloning is refused for the power state held in the snapshot,
   // although its UID exists.
   vm->CanClone(uids["running"], cui::VM::Full, &error);
   EXPECT_EQ(cui::VM::ClonePower, error);
}

} // namespace
