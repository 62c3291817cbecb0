/*
 * snapshotRecord.cpp --
 *
 *    cui::Snapshot: the values of one published snapshot, and its links.
 */

#include "cui/snapshotRecord.h"

#include "cui/cuiAssert.h"
#include "vmdbxx/childIter.h"

namespace cui {

namespace {

// Gives access to one snapshot's published values and to its place in the tree. A record reads its
// UID once when it is built, and its other values from its context at each call. The special nodes
// have no context or path and serve as links alone. Parent and child links are set separately, so
// whoever builds the tree must keep the two in agreement.
const char kUnit[] = CUI_UNIT("snapshotRecord");
const vmdb::int64 kMicrosecondsPerSecond = 1000000;

} // namespace

Snapshot::Snapshot(const vmdb::Ref<vmdb::Context> &parentCtx, const std::string &p)
   : ctx(parentCtx->NewChild(9)),
     path(p),
     kind(KIND_RECORD)
{
   CUI_ASSERT(kUnit, !path.empty());
   uid = ctx[path + "snapshotUID/"];
   CUI_ASSERT(kUnit, uid != 0);
}

Snapshot::Snapshot(int k)
   : kind(k)
{
   CUI_ASSERT(kUnit, k != KIND_RECORD);
}

Snapshot::~Snapshot() = default;

int
Snapshot::GetUID() const
{
   // The current state passes and returns 0, its UID never being set; the origin is refused.
   CUI_ASSERT(kUnit, IsCurrentState() || IsValid());
   return uid;
}

std::string
Snapshot::GetDisplayName()
{
   CUI_ASSERT(kUnit, IsValid());
   return ctx[path + "displayName/"];
}

std::string
Snapshot::GetDescription()
{
   CUI_ASSERT(kUnit, IsValid());
   return ctx[path + "description/"];
}

time_t
Snapshot::GetCreateTime(struct tm *tm)
{
   vmdb::int64 micro = ctx[path + "createTime/"];
   // The published time is in microseconds, and the division drops the fraction: 2500000 gives 2
   // seconds.
   time_t seconds = (time_t)(micro / kMicrosecondsPerSecond);
   struct tm local;
   if (tm != nullptr && localtime_r(&seconds, &local) != nullptr) {
      *tm = local;
   }
   return seconds;
}

int
Snapshot::GetType()
{
   std::string type = ctx[path + "type/"];
   return type == "poweredOff" ? 1 : type == "poweredOn" ? 2 : type == "suspended" ? 3 : 0;
}

bool
Snapshot::HasClones()
{
   return static_cast<bool>(ctx[path + "clones/#"].Children());
}

std::vector<std::string>
Snapshot::GetClones()
{
   std::vector<std::string> clones;
   for (vmdb::ChildIter it = ctx[path + "clones/#"].Children(); it; ++it) {
      clones.push_back(ctx[*it + "cfgFile/"]);
   }
   return clones;
}

std::string
Snapshot::GetClonesText()
{
   std::string text;
   for (const std::string &c : GetClones()) {
      text += c + "\n";
   }
   return text;
}

bool
Snapshot::HasIndependentDisks()
{
   return ctx[path + "hasIndependentDisks/"];
}

Snapshot *
Snapshot::GetParent() const
{
   // A walk up the tree has to stop at the origin, and a node must be linked before its parent is
   // asked for.
   CUI_ASSERT(kUnit, !IsOrigin());
   CUI_ASSERT(kUnit, parent != nullptr);
   return parent;
}

void
Snapshot::AddChild(Snapshot *child)
{
   CUI_ASSERT(kUnit, IsOrigin() || IsValid());
   children.push_back(child);
}

/* A loop over an explicit stack: the tree comes from a peer, and its depth
 * must not decide the depth of our recursion. */
std::vector<Snapshot *>
Snapshot::GetDescendants() const
{
   std::vector<Snapshot *> out;
   std::vector<const Snapshot *> pending = {this};
   std::vector<size_t> next = {0};
   while (!pending.empty()) {
      const Snapshot *node = pending.back();
      // `i` refers into `next`, so it must be used and advanced before the push_back below, which
      // may move the vector's storage. Both stacks grow and shrink together: next[k] is the index
      // of the child to visit next in pending[k].
      size_t &i = next.back();
      if (i == node->children.size()) {
         pending.pop_back();
         next.pop_back();
         continue;
      }
      Snapshot *child = node->children[i++];
      CUI_ASSERT(kUnit, child != nullptr);
      out.push_back(child);
      pending.push_back(child);
      next.push_back(0);
   }
   return out;
}

} // namespace cui
