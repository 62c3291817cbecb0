/*
 * snapshotLayout.cpp --
 *
 *    cui::SnapshotLayout: placing the tree's nodes and line pieces,
 *    moving through the grid, and the paths between snapshots.
 */

#include "cui/snapshotLayout.h"

#include <string>

#include "cui/cui.h"
#include "cui/cuiAssert.h"
#include "cui/snapshotRecord.h"
#include "cui/snapshotTree.h"
#include "runtimeHooks.h"

namespace cui {

namespace {

// Turns a snapshot tree into a grid of nodes and line pieces, then answers navigation and
// selection questions from that grid. The constructor runs Build, whose recursive Place fills the
// grid and the map from snapshot to position together, and then logs both dumps. Move, FindLeft
// and FindRight work on cells alone, while GetAncestors and GetPath follow parent links in the
// tree and stop at its origin.
const char kUnit[] = CUI_UNIT("snapshotLayout");
/* The dump character of each kind, by kind. */
const char kKindChars[] = " -+L|*0#";

} // namespace

SnapshotLayout::SnapshotLayout(SnapshotTree *t)
   : tree(t)
{
   CUI_ASSERT(kUnit, tree != nullptr);
   Build();
   DumpList();
   DumpMatrix();
}

SnapshotLayout::~SnapshotLayout()
{
}

void
SnapshotLayout::Build()
{
   Snapshot *origin = tree->GetOrigin();
   if (origin == nullptr) {
      /* Nothing hangs anywhere, and the current state would have to
       * stand in the origin's column: there is nothing to draw. */
      Log("SnapshotLayout: the tree has no origin; the layout is empty\n");
      return;
   }
   Place(origin, 0, 0);
   // Place has just marked this cell as an ordinary node, so the origin's kind has to be written
   // afterwards. From then on IsNodeAt is false here and the cell holds no snapshot, which keeps
   // navigation from landing on the origin, though its entry in the position map stays.
   SetNode(0, 0, Origin, nullptr);
}

void
SnapshotLayout::SetNode(unsigned int row, unsigned int column, int kind, Snapshot *snapshot)
{
   grid.Grow(row, column);
   Node &cell = grid.At(row, column);
   cell.kind = kind;
   cell.snapshot = snapshot;
}

int
SnapshotLayout::KindAt(unsigned int row, unsigned int column) const
{
   return grid.At(row, column).kind;
}

/*
 * The depth of the recursion is bounded by the tree, which reads at most a
 * few thousand records of a peer's.
 */
unsigned int
SnapshotLayout::Place(Snapshot *node, unsigned int row, unsigned int column)
{
   // The current state is a leaf one row high. It always hangs below another node, so it can never
   // stand in column 0.
   if (node == tree->GetCurrentState()) {
      CUI_ASSERT(kUnit, column != 0);
      SetNode(row, column, CurrentState, node);
      positions[node] = Position(row, column);
      return 1;
   }
   SetNode(row, column, SnapshotNode, node);
   positions[node] = Position(row, column);

   std::vector<Snapshot *> children = node->GetChildren();
   Snapshot *current = tree->GetCurrentSnapshot();
   // The current state is appended to the local copy of the children, not to the record, which
   // makes it the last child drawn. Without a current snapshot the origin takes it.
   if (tree->GetCurrentState() != nullptr &&
       (node == current || (current == nullptr && node == tree->GetOrigin()))) {
      children.push_back(tree->GetCurrentState());
   }
   if (children.empty()) {
      return 1;
   }

   SetNode(row, column + 1, Horizontal, nullptr);
   // Returns the rows used by the subtree. Say the origin has children A and B, and A is current
   // with one child A1. A goes to (0, 2), A1 to (0, 4) and the current state to (1, 4), so A's
   // height is 2. B then starts at row 0 + 2 = 2, at (2, 2), and the origin's height is 2 + 1 = 3.
   unsigned int height = Place(children[0], row, column + 2);
   unsigned int r = row;
   unsigned int h = height;
   for (size_t i = 1; i < children.size(); i++) {
      // The line now continues past the previous child, so its corner becomes a tee. On the first
      // pass r is the node's own row, whose cell is no corner and must stay a node.
      if (KindAt(r, column) == Corner) {
         SetNode(r, column, Tee, nullptr);
      }
      unsigned int next = r + h;
      // Bridges the rows that the previous child's subtree takes below its first one. With r = 0
      // and h = 2 this is row 1 alone.
      for (unsigned int v = r + 1; v < next; v++) {
         SetNode(v, column, Vertical, nullptr);
      }
      SetNode(next, column, Corner, nullptr);
      SetNode(next, column + 1, Horizontal, nullptr);
      // h is the height of this child alone and sets where the next one starts; height adds up the
      // whole subtree.
      h = Place(children[i], next, column + 2);
      height += h;
      r = next;
   }
   return height;
}

/* -------------------------------------------------------------------------
 * Questions.
 */

SnapshotLayout::Position
SnapshotLayout::GetPosition(Snapshot *snapshot) const
{
   CUI_ASSERT(kUnit, snapshot != nullptr);
   auto it = positions.find(snapshot);
   CUI_ASSERT(kUnit, it != positions.end());
   return it->second;
}

SnapshotLayout::Position
SnapshotLayout::GetCurrentStatePosition() const
{
   return GetPosition(tree->GetCurrentState());
}

bool
SnapshotLayout::IsNodeAt(const Position &position) const
{
   int kind = KindAt(position.first, position.second);
   return kind == CurrentState || kind == SnapshotNode;
}

Snapshot *
SnapshotLayout::GetSnapshotAt(const Position &position) const
{
   return grid.At(position.first, position.second).snapshot;
}

bool
SnapshotLayout::FindLeft(Position *position) const
{
   CUI_ASSERT(kUnit, position != nullptr);
   CUI_ASSERT(kUnit, position->second % 2 == 0);
   // The test for c >= 2 comes before the subtraction, so the unsigned column cannot wrap. From
   // column 4 the loop looks at 2 and 0; from column 0 it looks at nothing.
   for (unsigned int c = position->second; c >= 2;) {
      c -= 2;
      if (IsNodeAt(Position(position->first, c))) {
         position->second = c;
         return true;
      }
   }
   return false;
}

bool
SnapshotLayout::FindRight(Position *position) const
{
   CUI_ASSERT(kUnit, position != nullptr);
   CUI_ASSERT(kUnit, position->second % 2 == 0);
   const unsigned int columns = grid.GetColumnCount();
   for (unsigned int c = position->second + 2; c < columns; c += 2) {
      if (IsNodeAt(Position(position->first, c))) {
         position->second = c;
         return true;
      }
   }
   return false;
}

SnapshotLayout::Position
SnapshotLayout::Move(const Position &position, int direction) const
{
   // The origin is accepted as a starting point although IsNodeAt does not count it as a node.
   CUI_ASSERT(kUnit, IsNodeAt(position) || position == Position(0, 0));
   CUI_ASSERT(kUnit, position.second % 2 == 0);
   const unsigned int row = position.first;
   const unsigned int column = position.second;
   const unsigned int lastRow = grid.GetRowCount() - 1;
   const unsigned int lastColumn = grid.GetColumnCount() - 1;

   // Picks the node in the target row at the same column, else the nearest to the left, else the
   // nearest to the right. In the example at Place, Up from B at (2, 2) meets a corner at (1, 2)
   // and a vertical at (1, 0), and so lands on (1, 4).
   auto inRow = [&](unsigned int target) {
      Position p(target, column);
      if (IsNodeAt(p) || FindLeft(&p)) {
         return p;
      }
      p = Position(target, column);
      if (!FindRight(&p)) {
         CUI_NOT_IMPLEMENTED(kUnit);
      }
      return p;
   };
   auto lastInRow = [&](unsigned int target) {
      Position p(target, lastColumn);
      if (!IsNodeAt(p)) {
         // The asserted call also does the work: FindLeft moves p to the row's last node, so the
         // argument must be evaluated. FindLeft needs an even column, which holds because a
         // horizontal piece is followed by a node.
         CUI_ASSERT(kUnit, FindLeft(&p));
      }
      return p;
   };

   switch (direction) {
   case Up:
      return row == 0 ? position : inRow(row - 1);
   case Down:
      return row == lastRow ? position : inRow(row + 1);
   case Left: {
      // At column 0 the subtraction wraps, so the column is tested before p is used to look up a
      // cell.
      Position p(row, column - 2);
      return column != 0 && IsNodeAt(p) ? p : position;
   }
   case Right: {
      Position p(row, column + 2);
      return column + 2 < grid.GetColumnCount() && IsNodeAt(p) ? p : position;
   }
   case RowStart: {
      Position p(row, 0);
      CUI_ASSERT(kUnit, FindRight(&p));
      return p;
   }
   case RowEnd:
      return lastInRow(row);
   case FirstNode: {
      Position p(0, 2);
      CUI_ASSERT(kUnit, IsNodeAt(p));
      return p;
   }
   case LastNode:
      return lastInRow(lastRow);
   default:
      CUI_NOT_IMPLEMENTED(kUnit);
   }
}

int
SnapshotLayout::GetSelectionAfterDelete(Snapshot *snapshot, bool withChildren) const
{
   Snapshot *origin = tree->GetOrigin();
   Snapshot *current = tree->GetCurrentSnapshot();
   if (withChildren && current != nullptr) {
      /* Deleting a branch that holds the current snapshot takes the
       * selection's neighbours with it. */
      for (Snapshot *s = current; s != origin; s = s->GetParent()) {
         if (s == snapshot) {
            return 0;
         }
      }
   }
   Position p = GetPosition(snapshot);
   // The nearest node to the right is the first child, which survives when only this snapshot is
   // deleted. When the children go too, the search starts on the left.
   bool found = !withChildren && FindRight(&p);
   if (!found) {
      found = FindLeft(&p);
   }
   if (!found) {
      // With no neighbour in the row, the next row is tried, or the previous one from the last
      // row. A grid of a single row leaves nothing to select.
      if (p.first + 1 < grid.GetRowCount()) {
         p = Move(p, Down);
      } else if (p.first == 0) {
         return 0;
      } else {
         p = Move(p, Up);
      }
   }
   Snapshot *s = GetSnapshotAt(p);
   return s != nullptr ? s->GetUID() : 0;
}

std::list<Snapshot *>
SnapshotLayout::GetAncestors(Snapshot *snapshot) const
{
   Snapshot *origin = tree->GetOrigin();
   CUI_ASSERT(kUnit, snapshot != nullptr && snapshot != origin);
   std::list<Snapshot *> ancestors;
   for (Snapshot *p = snapshot->GetParent(); p != origin; p = p->GetParent()) {
      ancestors.push_front(p);
   }
   return ancestors;
}

std::list<Snapshot *>
SnapshotLayout::GetPath(Snapshot *a, Snapshot *b) const
{
   Snapshot *origin = tree->GetOrigin();
   CUI_ASSERT(kUnit, a != nullptr && b != nullptr && a != origin && b != origin);
   std::list<Snapshot *> first = GetAncestors(a);
   first.push_back(a);
   std::list<Snapshot *> second = GetAncestors(b);
   second.push_back(b);
   Snapshot *common = nullptr;
   // Strips the shared start of both chains; the last node removed is the lowest common ancestor.
   // For chains X, Y, P and X, Y, Q the result is P, Q, Y. If the chains share nothing below the
   // origin, common stays null and the origin is not added.
   while (!first.empty() && !second.empty() && first.front() == second.front()) {
      common = first.front();
      first.pop_front();
      second.pop_front();
   }
   first.splice(first.end(), second);
   if (common != nullptr) {
      first.push_back(common);
   }
   return first;
}

/* -------------------------------------------------------------------------
 * Debug output.
 */

/*
 * Each dump goes to the log as one text: a tree of a thousand snapshots
 * would otherwise cost a thousand writes on every redraw.
 */
void
SnapshotLayout::DumpList() const
{
   std::string text = "SnapshotLayout::DumpList\n";
   for (unsigned int r = 0; r < grid.GetRowCount(); r++) {
      for (unsigned int c = 0; c < grid.GetColumnCount(); c++) {
         Snapshot *s = grid.At(r, c).snapshot;
         if (s != nullptr) {
            text += Format("Node[%u][%u]: %d\n", r, c, s->GetUID());
         }
      }
   }
   Log("%s", text.c_str());
}

void
SnapshotLayout::DumpMatrix() const
{
   std::string text = "SnapshotLayout::DumpMatrix\n         ";
   for (unsigned int c = 0; c < grid.GetColumnCount(); c++) {
      text += (char)('0' + c % 10);
   }
   text += "\n";
   for (unsigned int r = 0; r < grid.GetRowCount(); r++) {
      text += Format("Row %2d: [", (int)r);
      for (unsigned int c = 0; c < grid.GetColumnCount(); c++) {
         int kind = grid.At(r, c).kind;
         // The size less one leaves out the terminating zero, so kinds 0 to 7 have a character and
         // other values print as '?'.
         text += kind >= 0 && kind < (int)sizeof kKindChars - 1 ? kKindChars[kind] : '?';
      }
      text += "]\n";
   }
   Log("%s", text.c_str());
}

} // namespace cui
