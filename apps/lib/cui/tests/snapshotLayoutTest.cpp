/*
 * The snapshot tree laid out as a grid: trees published by the fixture
 * publisher (the worked example with its dumps; a parent with three
 * children, one of them with a subtree, for the line pieces, moving
 * through the grid, paths and the selection after a deletion), a real tree
 * made by take and revert on the console's own host services, and a tree
 * without an origin.
 */

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cui/snapshotLayout.h"
#include "cui/snapshotTree.h"
#include "cui/vm.h"
#include "logCapture.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"
#include "vmFixture.h"
#include "vmdbLayout/cnx.h"

namespace {

// Row first, then column, both counted from 0 at the top left.
typedef cui::SnapshotLayout::Position Pos;

/* The grid as the dumps draw it, one text per row. */
std::vector<std::string>
Shape(const cui::SnapshotLayout &layout)
{
   // The cell's kind is used directly as an index: 0 gives the blank, 5 the current state's star,
   // 7 the origin's hash. The string must follow the order of the kind values, and a kind above 7
   // would need a character of its own here.
   static const char kChars[] = " -+L|*0#";
   const cui::SnapshotLayout::Grid &grid = layout.GetGrid();
   std::vector<std::string> rows;
   for (unsigned int r = 0; r < grid.GetRowCount(); r++) {
      std::string row;
      for (unsigned int c = 0; c < grid.GetColumnCount(); c++) {
         row += kChars[grid.At(r, c).kind];
      }
      rows.push_back(row);
   }
   return rows;
}

/* The records of a tree by display name. */
std::map<std::string, cui::Snapshot *>
ByName(cui::SnapshotTree *tree)
{
   // The map needs distinct names: of two snapshots with the same name, the one visited later
   // would replace the other. The origin and the current state do not appear, which is why the
   // worked example counts 3.
   std::map<std::string, cui::Snapshot *> out;
   for (cui::SnapshotTree::FlatIterator it(tree); it; ++it) {
      out[(*it)->GetDisplayName()] = *it;
   }
   return out;
}

/* A machine of the fixture publisher, its subtrees mounted over the
 * host's connection. */
class PublishedLayoutTest : public remotehost::PublisherHostTest {
protected:
   cuitest::RecordingDlgMgr dlgs;
   std::unique_ptr<cui::VM> vm;
   cui::SnapshotTree *tree = nullptr;
   std::map<std::string, cui::Snapshot *> named;

   void TearDown() override
   {
      // The VM was built on the host and its connection, so it goes before the base class closes
      // the control channels and takes the console down.
      vm.reset();
      PublisherHostTest::TearDown();
   }

   // A failed assertion leaves only this function, so callers wrap the call in
   // ASSERT_NO_FATAL_FAILURE to stop before they use a null tree.
   void OpenMachine(const std::string &root)
   {
      cui::Host *host = Open("linuxHost.fixture",
                             {"--fixture", std::string(CUI_FIXTURE_DIR "/snapshotLayout.fixture")});
      ASSERT_NE(nullptr, host);
      // Two flags let the wait end on either answer; a refused mount then fails at the next
      // assertion instead of using up the whole wait.
      bool mounted = false, failed = false;
      host->GetConnection()->MountVMPaths(root, [&] { mounted = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return mounted || failed; }));
      ASSERT_TRUE(mounted);
      // Built only after the mount is reported, so that the snapshot tree has its nodes to read.
      // The names are collected once, from the tree as it is now.
      vm = std::make_unique<cui::VM>(appCtx(), root, &dlgs, host);
      tree = vm->GetSnapshotTree();
      named = ByName(tree);
   }
   // at() throws on a misspelt name, where operator[] would insert a null pointer and then call
   // through it.
   int Uid(const char *name) { return named.at(name)->GetUID(); }
};

TEST_F(PublishedLayoutTest, TheWorkedExampleAndItsDumps)
{
   ASSERT_NO_FATAL_FAILURE(OpenMachine("/vm/#ex/"));
   ASSERT_EQ(3u, named.size());
   LogCapture log;
   cui::SnapshotLayout layout(tree);

   // Nodes stand in even columns, twice their depth, with line pieces between them. A is at depth
   // 1 (column 2), its children B and C at depth 2 (column 4), and the current state below C at
   // depth 3 (column 6), which makes 7 columns. The first child shares its parent's row; the
   // second opens a new one.
   EXPECT_EQ((std::vector<std::string>{"#-0-0  ", "  L-0-*"}), Shape(layout));
   const cui::SnapshotLayout::Grid &grid = layout.GetGrid();
   EXPECT_EQ(2u, grid.GetRowCount());
   EXPECT_EQ(7u, grid.GetColumnCount());
   EXPECT_EQ(named["A"], grid.At(0, 2).snapshot);
   EXPECT_EQ(named["B"], grid.At(0, 4).snapshot);
   EXPECT_EQ(named["C"], grid.At(1, 4).snapshot);
   EXPECT_EQ(nullptr, grid.At(0, 0).snapshot) << "the origin's cell holds no snapshot";
   EXPECT_EQ(Pos(0, 0), layout.GetPosition(tree->GetOrigin()));
   EXPECT_EQ(Pos(1, 6), layout.GetCurrentStatePosition());

   // The whole log is compared, so the capture has to start before the layout is built, and
   // building may log nothing else. The list gives each node's UID by row and column, with 0 for
   // the current state; the origin is left out.
   EXPECT_EQ("SnapshotLayout::DumpList\n"
             "Node[0][2]: 11\n"
             "Node[0][4]: 12\n"
             "Node[1][4]: 13\n"
             "Node[1][6]: 0\n"
             "SnapshotLayout::DumpMatrix\n"
             "         0123456\n"
             "Row  0: [#-0-0  ]\n"
             "Row  1: [  L-0-*]\n",
             LogCapture::Log());
}

/* P: X (X1, X2), Y (Y1, the current state), Z. */
TEST_F(PublishedLayoutTest, LinePiecesOfThreeChildrenWithASubtree)
{
   ASSERT_NO_FATAL_FAILURE(OpenMachine("/vm/#br/"));
   ASSERT_EQ(7u, named.size());
   cui::SnapshotLayout layout(tree);

   // X2 needs row 1, which pushes Y to row 2 and Z to row 3. Below P in column 2, the bar passes
   // row 1 where no child starts, the plus branches to Y with another child to come, and the L
   // ends at Z, the last child.
   EXPECT_EQ((std::vector<std::string>{"#-0-0-0  ",
                                       "  | L-0  ",
                                       "  +-0-0-*",
                                       "  L-0    "}),
             Shape(layout));
   const std::pair<const char *, Pos> at[] = {
      {"P", {0, 2}}, {"X", {0, 4}}, {"X1", {0, 6}}, {"X2", {1, 6}},
      {"Y", {2, 4}}, {"Y1", {2, 6}}, {"Z", {3, 4}},
   };
   for (const auto &a : at) {
      EXPECT_EQ(a.second, layout.GetPosition(named[a.first])) << a.first;
      EXPECT_EQ(named[a.first], layout.GetSnapshotAt(a.second)) << a.first;
      EXPECT_TRUE(layout.IsNodeAt(a.second)) << a.first;
   }
   EXPECT_EQ(Pos(2, 8), layout.GetCurrentStatePosition());
   EXPECT_TRUE(layout.IsNodeAt(Pos(2, 8)));
   EXPECT_FALSE(layout.IsNodeAt(Pos(0, 0))) << "the origin is no node to move to";
   // This cell holds the plus that leads to Y; line pieces are not nodes either.
   EXPECT_FALSE(layout.IsNodeAt(Pos(2, 2)));
}

TEST_F(PublishedLayoutTest, MovingThroughTheGrid)
{
   ASSERT_NO_FATAL_FAILURE(OpenMachine("/vm/#br/"));
   cui::SnapshotLayout layout(tree);
   using L = cui::SnapshotLayout;
   // Positions refer to the grid drawn in the test above. Up and down try the same column first,
   // then the row to the right, then to the left. Down from (0, 4) meets the corner at (1, 4) and
   // goes right to (1, 6); down from (2, 8) finds nothing at or right of (3, 8) and goes left to
   // (3, 4).
   struct Case {
      const char *what;
      Pos from;
      int direction;
      Pos to;
   } cases[] = {
      {"up from row 0 stays", {0, 4}, L::Up, {0, 4}},
      {"up to the node above", {3, 4}, L::Up, {2, 4}},
      {"down to the node below", {0, 6}, L::Down, {1, 6}},
      {"down onto a corner: the node to the right", {0, 4}, L::Down, {1, 6}},
      {"down past the row's end: the node to the left", {2, 8}, L::Down, {3, 4}},
      {"down from the last row stays", {3, 4}, L::Down, {3, 4}},
      {"down from the origin", {0, 0}, L::Down, {1, 6}},
      {"up from the origin stays", {0, 0}, L::Up, {0, 0}},
      {"left to the parent", {0, 4}, L::Left, {0, 2}},
      {"left onto the origin stays", {0, 2}, L::Left, {0, 2}},
      {"left onto a line piece stays", {1, 6}, L::Left, {1, 6}},
      {"right to the first child", {2, 6}, L::Right, {2, 8}},
      {"right without a node stays", {1, 6}, L::Right, {1, 6}},
      {"right from the last column stays", {2, 8}, L::Right, {2, 8}},
      {"row start", {2, 8}, L::RowStart, {2, 4}},
      {"row end on a node", {2, 4}, L::RowEnd, {2, 8}},
      {"row end before empty cells", {3, 4}, L::RowEnd, {3, 4}},
      {"first node", {3, 4}, L::FirstNode, {0, 2}},
      {"last node", {0, 2}, L::LastNode, {3, 4}},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.to, layout.Move(c.from, c.direction)) << c.what;
   }

   // The search leaves out the starting cell: (1, 6) is a node itself, yet nothing is found to its
   // left but line pieces and blanks. The start may also be an empty cell, as (3, 8) is.
   Pos p(1, 6);
   EXPECT_FALSE(layout.FindLeft(&p));
   EXPECT_EQ(Pos(1, 6), p) << "unchanged when nothing is found";
   p = Pos(3, 8);
   EXPECT_TRUE(layout.FindLeft(&p));
   EXPECT_EQ(Pos(3, 4), p);
   p = Pos(2, 0);
   EXPECT_TRUE(layout.FindRight(&p));
   EXPECT_EQ(Pos(2, 4), p);
   p = Pos(2, 8);
   EXPECT_FALSE(layout.FindRight(&p));
}

TEST_F(PublishedLayoutTest, PathsAndTheSelectionAfterADeletion)
{
   ASSERT_NO_FATAL_FAILURE(OpenMachine("/vm/#br/"));
   cui::SnapshotLayout layout(tree);
   auto names = [&](const std::list<cui::Snapshot *> &l) {
      std::vector<std::string> out;
      for (cui::Snapshot *s : l) {
         out.push_back(s->GetDisplayName());
      }
      return out;
   };
   // A path lists the branch down to a, then the branch down to b, each from the top, and the
   // nearest common ancestor once at the end. For X1 and Z that is X, X1, then Z, then P. If a is
   // itself the ancestor, as with P and Y1, its branch is empty.
   struct PathCase {
      const char *a, *b;
      std::vector<std::string> path;
   } paths[] = {
      {"X1", "X2", {"X1", "X2", "X"}},
      {"X1", "X1", {"X1"}},
      {"P", "Y1", {"Y", "Y1", "P"}},
      {"X1", "Z", {"X", "X1", "Z", "P"}},
      {"Y1", "X", {"Y", "Y1", "X", "P"}},
   };
   for (const PathCase &c : paths) {
      EXPECT_EQ(c.path, names(layout.GetPath(named[c.a], named[c.b]))) << c.a << " " << c.b;
   }
   // Ancestors run from the top down, without the snapshot itself and without the origin, so P has
   // none.
   EXPECT_EQ((std::vector<std::string>{"P", "X"}), names(layout.GetAncestors(named["X2"])));
   EXPECT_TRUE(layout.GetAncestors(named["P"]).empty());

   // The value is the UID to select, with 0 for the current state. The call only computes an
   // answer and deletes nothing, so all rows work on the same unchanged tree. Removing Y or P with
   // children takes Y1 along, and the current state hangs below it, hence 0.
   struct DeleteCase {
      const char *name;
      bool withChildren;
      int select;
   } deletions[] = {
      {"X", false, Uid("X1")},   // its first child takes its place
      {"X", true, Uid("P")},     // the branch goes: the node to the left
      {"Y", true, 0},            // the current branch goes
      {"P", true, 0},
      {"P", false, Uid("X")},
      {"X2", false, Uid("Y1")},  // nothing beside it: the row below
      {"Z", false, Uid("Y")},    // the last row: the row above
   };
   for (const DeleteCase &c : deletions) {
      EXPECT_EQ(c.select, layout.GetSelectionAfterDelete(named[c.name], c.withChildren))
         << c.name << (c.withChildren ? " with children" : "");
   }
}

/* A tree that has lost its special nodes draws nothing and stops nothing. */
TEST_F(PublishedLayoutTest, ATreeWithoutAnOriginGivesAnEmptyGrid)
{
   ASSERT_NO_FATAL_FAILURE(OpenMachine("/vm/#ex/"));
   tree->Clear();
   ASSERT_EQ(nullptr, tree->GetOrigin());
   // Started after the Clear, so the log searched below holds what building the layout wrote.
   LogCapture log;
   cui::SnapshotLayout layout(tree);
   EXPECT_EQ(0u, layout.GetGrid().GetRowCount());
   EXPECT_EQ(0u, layout.GetGrid().GetColumnCount());
   EXPECT_NE(std::string::npos, LogCapture::Log().find("no origin")) << LogCapture::Log();
   tree->Reload();
}

/* A machine the host services keep, with snapshots taken and reverted by
 * the snapshot library. */
class RealTreeLayoutTest : public vmtest::VMTest {
protected:
   bool Started() override { return false; }
};

TEST_F(RealTreeLayoutTest, ATreeMadeByTakeAndRevert)
{
   std::unique_ptr<cui::VM> vm = NewVM();
   cui::SnapshotTree *tree = vm->GetSnapshotTree();
   {
      // The inner scope ends this layout before the tree changes; a layout for the later shape is
      // built anew.
      cui::SnapshotLayout empty(tree);
      EXPECT_EQ((std::vector<std::string>{"#-*"}), Shape(empty))
         << "no snapshot: the current state is the origin's only child";
   }
   std::map<std::string, int> uids;
   // Success needs three steps in order: the request reports 0, the name shows up in the tree, and
   // its UID is noted. Starting done at -1 keeps "not answered yet" apart from the 0 of success. A
   // UID of 0 is refused because it stands for the current state.
   auto take = [&](const std::string &name) {
      int done = -1;
      vmtest::Heard h;
      tree->TakeSnapshot(name, "", h.Error(), [&](int v) { done = v; }, sigc::slot<void, int>());
      return RunUntil([&] { return done >= 0 || h.errors > 0; }) && done == 0 &&
             RunUntil([&] { return ByName(tree).count(name) == 1; }) &&
             (uids[name] = ByName(tree)[name]->GetUID()) != 0;
   };
   auto revert = [&](const std::string &name) {
      vmtest::Heard h;
      tree->RevertToSnapshot(uids[name], false, false, h.Error(), h.Done(),
                             sigc::slot<void, int>());
      // The request's completion alone is not enough: the next take must branch from the reverted
      // snapshot, so the tree has to name it as current first. The null check covers a moment
      // without a current snapshot.
      return Wait(h) && h.done == 1 && RunUntil([&] {
         return tree->GetCurrentSnapshot() != nullptr &&
                tree->GetCurrentSnapshot()->GetDisplayName() == name;
      });
   };
   // A, B and C form a chain. After going back to A, D becomes A's second child and opens row 1,
   // with the current state behind it.
   ASSERT_TRUE(take("A"));
   ASSERT_TRUE(take("B"));
   ASSERT_TRUE(take("C"));
   ASSERT_TRUE(revert("A"));
   ASSERT_TRUE(take("D"));

   cui::SnapshotLayout layout(tree);
   EXPECT_EQ((std::vector<std::string>{"#-0-0-0", "  L-0-*"}), Shape(layout));
   std::map<std::string, cui::Snapshot *> named = ByName(tree);
   EXPECT_EQ(Pos(0, 2), layout.GetPosition(named["A"]));
   EXPECT_EQ(Pos(0, 6), layout.GetPosition(named["C"]));
   EXPECT_EQ(Pos(1, 4), layout.GetPosition(named["D"]));
   EXPECT_EQ(Pos(1, 6), layout.GetCurrentStatePosition());
   // D carries the current state, so deleting its branch selects 0. C is a leaf away from it, so
   // the selection moves left to B.
   EXPECT_EQ(0, layout.GetSelectionAfterDelete(named["D"], true));
   EXPECT_EQ(uids["B"], layout.GetSelectionAfterDelete(named["C"], true));
}

} // namespace
