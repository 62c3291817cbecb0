/*
 * snapshotTree.cpp --
 *
 *    cui::SnapshotTree: the published snapshot records and their links,
 *    the questions the machine's snapshot actions ask, and naming.
 */

#include "cui/snapshotTree.h"

#include <stdio.h>

#include <set>

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>
#include <sigc++/functors/ptr_fun.h>

#include "cui/textUtil.h"
#include "cui/vm.h"
#include "runtimeHooks.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

// Holds a machine's snapshot records, rebuilt from the published values whenever these change.
// Reload picks the mode and calls Load, which drops the old nodes, reads the records and lets Link
// join them to the origin and the current state. Once that is done, the changed signal tells
// listeners and invalidates flat iterators. Snapshot pointers do not survive a reload, so users
// must fetch them again afterwards. The remaining methods answer which actions are possible,
// propose and check names, and iterate over the records.
const char kTree[] = "snapshot/tree/";
/* A peer's tree is read up to this many records; the rest is logged. */
const size_t kMaxRecords = 4096;

} // namespace

SnapshotTree::SnapshotTree(VM *owner)
   : ctx(NewVmdbCtx()),
     vm(owner)
{
   ctx->SetCurrentPath(vm->vmdbPath);
   try {
      ctx->RegisterCallback("snapshot/", sigc::mem_fun(*this, &SnapshotTree::OnPublished), true);
   } catch (const vmdb::Error &e) {
      /* A peer too old for snapshot trees publishes none. */
      Log("SnapshotTree: no snapshot tree for %s: %s\n", vm->vmdbPath.c_str(), e.what());
   }
   ctx->RegisterCallback("present/", sigc::mem_fun(*this, &SnapshotTree::OnPresent), false);
   // The first load emits no signal, so whoever creates the tree reads it directly.
   Reload();
}

SnapshotTree::~SnapshotTree()
{
   Clear();
}

/* -------------------------------------------------------------------------
 * Records.
 */

void
SnapshotTree::OnPublished()
{
   // The old records are already deleted when changed is emitted, so a handler sees the new tree
   // but must not touch snapshot pointers it kept.
   Reload();
   changed.emit();
}

void
SnapshotTree::Reload()
{
   bool published = false;
   try {
      // Whether this value is set decides the mode; if the question itself fails, the machine is
      // treated as having no tree.
      published = ctx->IsSet("snapshot/mru/maxItems/");
   } catch (const vmdb::Error &) {
   }
   mode = published ? MODE_TREE : MODE_SINGLE;
   Load();
}

void
SnapshotTree::Clear()
{
   // Both maps hold the same pointers, and the records are deleted through byPath alone, so that
   // each is freed once.
   byUid.clear();
   for (auto &entry : byPath) {
      delete entry.second;
   }
   byPath.clear();
   current = nullptr;
   delete origin;
   delete currentState;
   origin = currentState = nullptr;
}

void
SnapshotTree::Load()
{
   Clear();
   // The two special nodes exist after Load in either mode and also after a failed read, so the
   // current state has a parent even without records.
   origin = new Snapshot(Snapshot::KIND_ORIGIN);
   currentState = new Snapshot(Snapshot::KIND_CURRENT_STATE);
   if (mode != MODE_TREE) {
      currentState->SetParent(origin);
      return;
   }
   try {
      for (vmdb::ChildIter it = ctx[std::string(kTree) + "#"].Children(); it; ++it) {
         if (byPath.size() == kMaxRecords) {
            Log("SnapshotTree: more than %u snapshots in %s; the rest are not shown\n",
                (unsigned int)kMaxRecords, vm->vmdbPath.c_str());
            break;
         }
         std::string path = ctx->GetAbsPath(*it);
         int uid = ctx[path + "snapshotUID/"];
         // A zero UID would trip the check in the record's constructor, and a repeated one would
         // replace the earlier record in byUid. The first record with a UID wins.
         if (uid == 0 || byUid.count(uid) != 0) {
            Log("SnapshotTree: record %s with UID %d skipped\n", path.c_str(), uid);
            continue;
         }
         Snapshot *record = new Snapshot(ctx, path);
         byPath[path] = record;
         byUid[uid] = record;
      }
      // Linking waits until the records are read, since a link may name an element that comes
      // later in the list.
      Link();
   } catch (const vmdb::Error &e) {
      Log("SnapshotTree: cannot read the snapshots of %s: %s\n", vm->vmdbPath.c_str(), e.what());
      // A failure halfway may leave records without links, so they are dropped and the tree starts
      // again as an empty one.
      Clear();
      origin = new Snapshot(Snapshot::KIND_ORIGIN);
      currentState = new Snapshot(Snapshot::KIND_CURRENT_STATE);
      currentState->SetParent(origin);
   }
}

/* The record a published link names, or null.  A link holds the element's
 * path as its publisher sees it; only the part below "snapshot/tree/" is
 * ours to read, whatever the mount in front of it. */
Snapshot *
SnapshotTree::ResolveLink(const std::string &node, const Snapshot *from)
{
   std::string value = ctx[node];
   if (value.empty()) {
      return nullptr;
   }
   // The last occurrence is taken, so a mount path in front may itself contain the same text. For
   // a value ending in "snapshot/tree/#3" the element is "#3", completed to "#3/" and made
   // absolute to match the keys of byPath.
   size_t at = value.rfind(kTree);
   std::string element = at == std::string::npos ? value : value.substr(at + sizeof kTree - 1);
   if (!element.empty() && element.back() != '/') {
      element += '/';
   }
   auto it = byPath.find(ctx->GetAbsPath(kTree + element));
   // A record that names itself is treated like a link to nothing. Callers without a record of
   // their own pass null, which matches no entry.
   if (it == byPath.end() || it->second == from) {
      Log("SnapshotTree: %s names no other snapshot (%s); taken as none\n", node.c_str(),
          value.c_str());
      return nullptr;
   }
   return it->second;
}

/*
 * Parents first: a record whose parent link points nowhere, or whose
 * parents go round in a circle, hangs below the origin.  Children follow
 * the published first-child and sibling chain where it agrees with the
 * parents, and any the chain misses come after it in path order.
 */
void
SnapshotTree::Link()
{
   std::map<Snapshot *, Snapshot *> parentOf;
   for (auto &entry : byPath) {
      Snapshot *p = ResolveLink(entry.first + "parent/", entry.second);
      parentOf[entry.second] = p != nullptr ? p : origin;
   }
   for (auto &entry : byPath) {
      Snapshot *up = parentOf[entry.second];
      for (size_t steps = 0; up != origin; steps++) {
         // A chain without a circle has at most as many steps as there are records. With A and B
         // as each other's parents, the third step exceeds the count of 2 and A is moved below the
         // origin; B then reaches the origin through A and keeps its parent, so one link is cut.
         if (steps > byPath.size()) {
            Log("SnapshotTree: the parents of %s go round in a circle\n", entry.first.c_str());
            parentOf[entry.second] = origin;
            break;
         }
         up = parentOf[up];
      }
   }

   std::map<Snapshot *, std::vector<Snapshot *>> childrenOf;
   for (auto &entry : byPath) {
      childrenOf[parentOf[entry.second]].push_back(entry.second);
      entry.second->SetParent(parentOf[entry.second]);
   }
   std::set<Snapshot *> placed;
   auto addChildren = [&](Snapshot *node, Snapshot *first) {
      // Follows the sibling chain until it ends, reaches a record with another parent, or meets
      // one already placed, which also stops a circular chain. The insertion is tested last, so a
      // record of another parent is not marked as placed.
      for (Snapshot *c = first; c != nullptr && parentOf[c] == node && placed.insert(c).second;
           c = ResolveLink(c->GetPath() + "sibling/", c)) {
         node->AddChild(c);
      }
      // Picks up the children that the chain missed. childrenOf was filled in the order of byPath,
      // hence the path order.
      for (Snapshot *c : childrenOf[node]) {
         if (placed.insert(c).second) {
            node->AddChild(c);
         }
      }
   };
   addChildren(origin, ResolveLink("snapshot/top/", nullptr));
   for (auto &entry : byPath) {
      addChildren(entry.second, ResolveLink(entry.first + "firstChild/", entry.second));
   }
   current = ResolveLink("snapshot/current/", nullptr);
   // The parent link alone is set: the current state is not among its parent's children, and code
   // that draws the tree has to add it.
   currentState->SetParent(current != nullptr ? current : origin);
}

Snapshot *
SnapshotTree::FindSnapshot(int uid) const
{
   auto it = byUid.find(uid);
   return it != byUid.end() ? it->second : nullptr;
}

Snapshot *
SnapshotTree::FindByPath(const std::string &path) const
{
   auto it = byPath.find(path);
   return it != byPath.end() ? it->second : nullptr;
}

void
SnapshotTree::OnPresent()
{
   if (!(bool)ctx["present/"]) {
      return;
   }
   Reload();
   changed.emit();
   vm->stateChanged.emit();
}

/* -------------------------------------------------------------------------
 * Questions.
 */

bool
SnapshotTree::HasSnapshots()
{
   // Without tree mode there are no records, so the answer then comes from the checkpoint items.
   return !byPath.empty() ||
          static_cast<bool>(ctx["ruk/chkptState/val/item/#"].Children());
}

bool
SnapshotTree::IsEnabled()
{
   if (mode == MODE_UNKNOWN || !vm->host->CanSnapshot() || vm->CanUpgradeHardware()) {
      return false;
   }
   return !(bool)ctx["ruk/cfgState/val/undopoint/disabled/"];
}

bool
SnapshotTree::IsLocked()
{
   // Protection applies in single mode alone; in tree mode the flag is not read.
   if (!IsEnabled() || IsTreeMode()) {
      return false;
   }
   return ctx["ruk/cfgState/val/undopoint/protected/"];
}

bool
SnapshotTree::CanDo(int op)
{
   if (!IsEnabled() || vm->IsOpPending(7)) {
      return false;
   }
   switch (op) {
   case 0:
      return vm->CanTakeSnapshot(nullptr);
   case 1:
      // In tree mode this needs a current snapshot. In single mode `current` is always null, and
      // having a snapshot is enough.
      return !vm->IsReadOnly() && ((!IsTreeMode() && HasSnapshots()) || current != nullptr);
   case 2:
   case 4:
      return IsTreeMode() && HasSnapshots();
   case 3:
      return HasSnapshots();
   case 6:
   case 7:
      return IsTreeMode();
   default:
      return false;
   }
}

/* -------------------------------------------------------------------------
 * Naming.
 */

std::string
SnapshotTree::NewSnapshotName()
{
   const std::string format =
      GetLocalizedMsg("@&!*@*@(msg.cui.SnapshotTree.NewName)Snapshot %d");
   int highest = 0;
   for (FlatIterator it(this); it; ++it) {
      int n = 0;
      std::string name = (*it)->GetDisplayName();
      // The localized format serves both to read old numbers and to write the new one, so a
      // translation must keep its single %d. "Snapshot 2", "Snapshot 7" and "Base" give "Snapshot
      // 8": gaps are not filled and names that do not match are passed over.
      if (sscanf(name.c_str(), format.c_str(), &n) == 1 && n > highest) {
         highest = n;
      }
   }
   return Format(format.c_str(), highest + 1);
}

namespace {

int
Validate(const std::string &text, size_t limit, bool mayBeEmpty, const char *emptyMsg,
         const char *longMsg, std::string *error)
{
   // Returns 0 for acceptable text, 1 for empty and 2 for too long. Surrounding space is not
   // counted, but the caller's text is left as it was. The limit is in bytes, and a text of
   // exactly that size passes.
   std::string trimmed = TrimSpace(text);
   int result = 0;
   const char *msg = nullptr;
   if (trimmed.empty() && !mayBeEmpty) {
      result = 1;
      msg = emptyMsg;
   } else if (trimmed.size() > limit) {
      result = 2;
      msg = longMsg;
   }
   // On success *error is cleared, so an old message does not linger.
   if (error != nullptr) {
      *error = msg != nullptr ? GetLocalizedMsg(msg) : std::string();
   }
   return result;
}

} // namespace

int
SnapshotTree::ValidateName(const std::string &text, std::string *error)
{
   return Validate(text, kMaxNameBytes, false,
                   "@&!*@*@(msg.cui.SnapshotTree.NameEmpty)Please enter a name for the snapshot.",
                   "@&!*@*@(msg.cui.SnapshotTree.NameTooLong)The snapshot name is too long.",
                   error);
}

int
SnapshotTree::ValidateDescription(const std::string &text, std::string *error)
{
   // The null message is never used, because an empty description is allowed.
   return Validate(text, kMaxDescriptionBytes, true, nullptr,
                   "@&!*@*@(msg.cui.SnapshotTree.DescriptionTooLong)The snapshot description "
                   "is too long.",
                   error);
}

/* -------------------------------------------------------------------------
 * Iterators.
 */

SnapshotTree::FlatIterator::FlatIterator(SnapshotTree *t)
   : tree(t),
     pos(t->byPath.begin())
{
   tree->changed.connect(sigc::mem_fun(*this, &FlatIterator::Invalidate));
}

void
SnapshotTree::FlatIterator::Check() const
{
   if (!valid) {
      throw InvalidatedError();
   }
}

SnapshotTree::FlatIterator::operator bool() const
{
   // After a change the test is false, so a loop that checks it ends quietly, while dereferencing
   // or advancing throws. `valid` is tested first because pos may refer to a deleted entry.
   return valid && pos != tree->byPath.end();
}

Snapshot *
SnapshotTree::FlatIterator::operator*() const
{
   Check();
   return pos->second;
}

SnapshotTree::FlatIterator &
SnapshotTree::FlatIterator::operator++()
{
   Check();
   ++pos;
   return *this;
}

SnapshotTree::FlatIterator
SnapshotTree::FlatIterator::operator++(int)
{
   Check();
   FlatIterator before(*this);
   ++pos;
   return before;
}

/* The recent list has no length in this console (GetMRUCount is 0), so the
 * iterator yields nothing, in tree mode too. */
SnapshotTree::MRUIterator::MRUIterator(SnapshotTree *t)
   : tree(t),
     ctx(t->ctx->NewChild(9))
{
   const size_t count = 0;
   entries.assign(count, std::string());
   if (!tree->IsTreeMode()) {
      return;
   }
   ctx->SetCurrentPath(tree->ctx->GetAbsPath("snapshot/mru/"));
   for (vmdb::ChildIter it = ctx["item/#"].Children(); it; ++it) {
      unsigned int i = ctx[*it + "index/"];
      // The published index, not the order of reading, decides the slot; an index past the end is
      // dropped.
      if (i < entries.size()) {
         entries[i] = *it;
      }
   }
}

SnapshotTree::MRUIterator::operator bool() const
{
   // An unfilled slot ends the iteration just as the end of the list does.
   return pos < entries.size() && !entries[pos].empty();
}

SnapshotTree::MRUIterator &
SnapshotTree::MRUIterator::operator++()
{
   pos++;
   return *this;
}

SnapshotTree::MRUIterator
SnapshotTree::MRUIterator::operator++(int)
{
   MRUIterator before(*this);
   pos++;
   return before;
}

int
SnapshotTree::MRUIterator::GetUID()
{
   // The iterator must test true first, since the slot is read without a check.
   return ctx[entries[pos] + "snapshotUID/"];
}

std::string
SnapshotTree::MRUIterator::GetPath()
{
   return ctx->GetCurrentPath() + entries[pos];
}

} // namespace cui
