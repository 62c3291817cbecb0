/*
 * prefsMru.cpp --
 *
 *    The recently used connection destinations: elements of
 *    "val/vaze/mruDest/item/#/" with present, index (0 the most recent),
 *    destString and user.  Elements are never removed; one not present is
 *    ignored everywhere.  Every change is one preference request that edits
 *    the request's copy of the list, so a change never works on stale data.
 */

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cui.h"
#include "cui/prefs.h"
#include "cui/stateReq.h"
#include "runtimeHooks.h"
#include "vmdbLayout/req.h"

namespace cui {

static const char kPrefState[] = "/user/prefState/";
static const char kItems[] = "val/vaze/mruDest/item/#";
static const char kMaxItems[] = "val/vaze/mruDest/maxItems/";

/* No stored index, whatever "maxItems" says, makes the list longer. */
static const int kIndexLimit = 256;

namespace {

/* An integer of the user's file, or `fallback` (logged) when it does not
 * convert. */
int
ReadInt(const vmdb::ProxyContext &node, int fallback)
{
   try {
      return (int)node;
   } catch (const vmdb::Error &e) {
      Log("Prefs: %s does not read as a number (%s)\n", node.GetAbsPath().c_str(), e.what());
      return fallback;
   }
}

// An unreadable flag counts as not present and, unlike in ReadInt, is not logged.
bool
IsPresent(const vmdb::ProxyContext &node)
{
   try {
      return (bool)node;
   } catch (const vmdb::Error &) {
      return false;
   }
}

} // namespace

std::vector<Prefs::MruDestination>
Prefs::GetMruDestinations()
{
   // The limit is the stored maximum, or 8 if unreadable, but never above 256. This bounds the
   // resize below however large a stored index is; a limit of zero or less leaves the result
   // empty.
   int bound = std::min(ReadInt(mCtx[kMaxItems], 8), kIndexLimit);
   std::vector<MruDestination> list;
   for (vmdb::ChildIter it = mCtx[kItems].Children(); it; ++it) {
      if (!IsPresent(mCtx[*it + "present/"])) {
         continue;
      }
      // The fallback of -1 fails the range test, so an element with an unreadable index is
      // skipped.
      int index = ReadInt(mCtx[*it + "index/"], -1);
      if (index < 0 || index >= bound) {
         Log("Prefs: ignoring recent destination %s%s with index %d (limit %d)\n", kPrefState,
             (*it).c_str(), index, bound);
         continue;
      }
      // The list grows to reach the index, whatever order the elements come in. Stored indexes 0
      // and 2 give three entries with an empty one at position 1, and of two elements with the
      // same index the later one read wins.
      if (list.size() <= (size_t)index) {
         list.resize(index + 1);
      }
      list[index].destString = (std::string)mCtx[*it + "destString/"];
      list[index].user = (std::string)mCtx[*it + "user/"];
   }
   return list;
}

void
Prefs::AddMruDestination(const std::string &destString, const std::string &user)
{
   const int maxItems = ReadInt(mCtx[kMaxItems], 8);
   // With no room allowed and nothing present, no request is made. If an element is present, the
   // code goes on and reuses one instead of adding to the list.
   if (maxItems <= 0) {
      bool anyPresent = false;
      for (vmdb::ChildIter it = mCtx[kItems].Children(); it && !anyPresent; ++it) {
         anyPresent = IsPresent(mCtx[*it + "present/"]);
      }
      if (!anyPresent) {
         Log("Prefs: not remembering destination %s: the list may hold %d entries\n",
             destString.c_str(), maxItems);
         return;
      }
   }

   vmdbLayout::rpc::Req req = NewStateReq(kPrefState);
   std::string target;
   int targetIndex = -1;
   std::string last;
   int greatest = -1;
   for (vmdb::ChildIter it = req[kItems].Children(); it; ++it) {
      if (!IsPresent(req[*it + "present/"])) {
         continue;
      }
      int index = ReadInt(req[*it + "index/"], -1);
      // Both strings must match, so the same destination with another user is a separate entry.
      // Until a match is found the loop tracks the element with the greatest index, the least
      // recent one, as the candidate for reuse.
      if (req[*it + "destString/"] == destString && req[*it + "user/"] == user) {
         target = *it;
         targetIndex = index;
         break;
      }
      if (index > greatest) {
         greatest = index;
         last = *it;
      }
   }
   if (target.empty()) {
      // With a maximum of 8, a greatest index of 4 gives count 5, so a new element is made with
      // starting index 5. A greatest index of 7 gives 8, which is not below the maximum, so the
      // least recent element is overwritten.
      int count = greatest + 1;
      if (count < maxItems) {
         target = req[kItems].NewArrayIndex();
         targetIndex = count;
      } else {
         target = last;
         targetIndex = greatest;
      }
   }

   // Only entries ahead of the target's old place move back by one. With A at 0, B at 1 and C at
   // 2, adding B again moves A to 1, leaves C at 2, and B gets 0 below.
   for (vmdb::ChildIter it = req[kItems].Children(); it; ++it) {
      if (*it == target || !IsPresent(req[*it + "present/"])) {
         continue;
      }
      int index = ReadInt(req[*it + "index/"], -1);
      if (index < targetIndex) {
         req[*it + "index/"] = index + 1;
      }
   }
   req[target + "present/"] = true;
   req[target + "index/"] = 0;
   req[target + "destString/"] = destString;
   req[target + "user/"] = user;
   // A retry runs the whole method again with the same pair, so the target and the shifts are
   // worked out afresh from a new request.
   req->retrySignal.connect(
      sigc::bind(sigc::mem_fun(*this, &Prefs::AddMruDestination), destString, user));
   req->Submit();
}

void
Prefs::ClearMruDestinations()
{
   vmdbLayout::rpc::Req req = NewStateReq(kPrefState);
   // Elements are only marked as not present; the paths found in the committed list are used to
   // address the same nodes in the request.
   for (vmdb::ChildIter it = mCtx[kItems].Children(); it; ++it) {
      req[*it + "present/"] = false;
   }
   req->retrySignal.connect(sigc::mem_fun(*this, &Prefs::ClearMruDestinations));
   req->Submit();
}

void
Prefs::ClearMruDestinationUsers()
{
   vmdbLayout::rpc::Req req = NewStateReq(kPrefState);
   // Destinations, indexes and present flags are left alone, so the list keeps its length and
   // order. Elements that are not present have their user emptied too.
   for (vmdb::ChildIter it = mCtx[kItems].Children(); it; ++it) {
      req[*it + "user/"] = "";
   }
   req->retrySignal.connect(sigc::mem_fun(*this, &Prefs::ClearMruDestinationUsers));
   req->Submit();
}

} // namespace cui
