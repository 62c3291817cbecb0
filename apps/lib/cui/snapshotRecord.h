/*
 * snapshotRecord.h --
 *
 *    cui::Snapshot: one node of a machine's snapshot tree (SnapshotTree).
 *    An ordinary record stands for one published element
 *    "snapshot/tree/#/" and reads its values from there on demand; the two
 *    special nodes (the origin from which the first snapshots descend, and
 *    the current-state node, the machine's running state) have no element.
 *    The tree owns every node; parent and children pointers are links
 *    between nodes of the same tree.
 */
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <sigc++/trackable.h>

#include "vmdbxx/context.h"

namespace cui {

class Snapshot : public sigc::trackable
{
public:
   enum Kind { KIND_RECORD = 0, KIND_ORIGIN = 1, KIND_CURRENT_STATE = 2 };

   /* A record at `path` (absolute, ending in "/"); its UID must be set. */
   Snapshot(const vmdb::Ref<vmdb::Context> &ctx, const std::string &path);
   /* A special node. */
   explicit Snapshot(int kind);
   virtual ~Snapshot();

   Snapshot(const Snapshot &) = delete;
   Snapshot &operator=(const Snapshot &) = delete;

   virtual bool IsValid() const { return kind == KIND_RECORD && uid != 0; }
   bool IsOrigin() const { return kind == KIND_ORIGIN; }
   bool IsCurrentState() const { return kind == KIND_CURRENT_STATE; }
   const std::string &GetPath() const { return path; }

   int GetUID() const;
   std::string GetDisplayName();
   std::string GetDescription();
   /* Seconds since 1970; `tm` (may be null) gets the local time. */
   time_t GetCreateTime(struct tm *tm);
   /* 1 powered off, 2 powered on, 3 suspended, 0 anything else. */
   int GetType();
   bool HasClones();
   std::vector<std::string> GetClones();
   std::string GetClonesText();
   bool HasIndependentDisks();

   Snapshot *GetParent() const;
   void SetParent(Snapshot *p) { parent = p; }
   void AddChild(Snapshot *child);
   const std::vector<Snapshot *> &GetChildren() const { return children; }
   size_t GetChildCount() const { return children.size(); }
   /* Every descendant, in pre-order. */
   std::vector<Snapshot *> GetDescendants() const;

private:
   vmdb::Ref<vmdb::Context> ctx;
   std::string path;
   Snapshot *parent = nullptr;
   std::vector<Snapshot *> children;
   int uid = 0;
   int kind;
};

} // namespace cui
