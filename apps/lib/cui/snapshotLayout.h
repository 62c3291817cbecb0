/*
 * snapshotLayout.h --
 *
 *    cui::SnapshotLayout: a machine's snapshot tree laid out as a grid of
 *    cells, the way a tree is drawn as text.  Each snapshot takes one cell
 *    in an even column; its first child sits two columns to its right in
 *    the same row, later children below the whole subtree of their previous
 *    sibling, and the cells between hold line pieces.  The origin stands at
 *    (0, 0); the current-state node hangs below the current snapshot (or
 *    the origin when there is none) as its last child.
 *
 *    A layout is built by its constructor and never follows the tree: its
 *    user builds a new one when the tree changes, and it must not outlive
 *    the tree's records, whose pointers its cells hold.  A tree without an
 *    origin gives an empty grid.
 *
 *    Positions are (row, column) pairs counted from 0.  Handing the
 *    navigation a position outside the grid, in an odd column, or not on a
 *    node, or asking for a snapshot that is not laid out, stops the
 *    program: those are the caller's faults.
 */
#pragma once

#include <list>
#include <map>
#include <utility>

#include "cui/matrix.h"

namespace cui {

class Snapshot;
class SnapshotTree;

class SnapshotLayout
{
public:
   enum Kind {
      Empty = 0,
      Horizontal = 1,
      Tee = 2,
      Corner = 3,
      Vertical = 4,
      CurrentState = 5,
      SnapshotNode = 6,
      Origin = 7,
   };
   enum Direction {
      Up = 0,
      Down = 1,
      Left = 2,
      Right = 3,
      RowStart = 4,
      RowEnd = 5,
      FirstNode = 6,
      LastNode = 7,
   };

   class Node
   {
   public:
      virtual ~Node() {}

      int kind = Empty;
      Snapshot *snapshot = nullptr;
   };

   typedef std::pair<unsigned int, unsigned int> Position;
   typedef Matrix<Node> Grid;

   explicit SnapshotLayout(SnapshotTree *tree);
   virtual ~SnapshotLayout();

   SnapshotLayout(const SnapshotLayout &) = delete;
   SnapshotLayout &operator=(const SnapshotLayout &) = delete;

   const Grid &GetGrid() const { return grid; }
   Position GetPosition(Snapshot *snapshot) const;
   Position GetCurrentStatePosition() const;
   bool IsNodeAt(const Position &position) const;
   Snapshot *GetSnapshotAt(const Position &position) const;
   /* The nearest node two, four, ... columns to the left (right) in the
    * same row, written back; false (and the position unchanged) if none. */
   bool FindLeft(Position *position) const;
   bool FindRight(Position *position) const;
   Position Move(const Position &position, int direction) const;
   /* The UID to select once `snapshot` is deleted, or 0. */
   int GetSelectionAfterDelete(Snapshot *snapshot, bool withChildren) const;
   /* From the ancestor just below the origin down to the parent. */
   std::list<Snapshot *> GetAncestors(Snapshot *snapshot) const;
   /* The snapshots on the tree path from `a` to `b`, both included, their
    * lowest common ancestor last. */
   std::list<Snapshot *> GetPath(Snapshot *a, Snapshot *b) const;

   void DumpList() const;
   void DumpMatrix() const;

private:
   void Build();
   unsigned int Place(Snapshot *node, unsigned int row, unsigned int column);
   void SetNode(unsigned int row, unsigned int column, int kind, Snapshot *snapshot);
   int KindAt(unsigned int row, unsigned int column) const;

   SnapshotTree *tree;
   Grid grid;
   std::map<Snapshot *, Position> positions;
};

} // namespace cui
