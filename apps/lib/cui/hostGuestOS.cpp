/*
 * hostGuestOS.cpp --
 *
 *    The host's guest-OS tables.  Current hosts publish one table per
 *    hardware version with families holding their guests; older hosts one
 *    flat array of guests, each naming its family, whose families come
 *    from the host object's built-in table.  Every call reads afresh.
 */

#include <set>

#include "cui/cui.h"
#include "cui/error.h"
#include "cui/host.h"
#include "log.h"

namespace cui {

namespace {

/* The oldest table a host publishes; 0 and below count back from 8. */
const int kOldestGuestTable = 7;
const int kVersionWrap = 8;
const char kNoFamily[] = "No info found for guest family: ";

// Only the ASCII letters A to Z are changed, whatever the locale, so the bytes of UTF-8 text pass
// through untouched. Both sides of a comparison must go through it.
std::string
Lower(std::string text)
{
   for (char &c : text) {
      if (c >= 'A' && c <= 'Z') {
         c = c - 'A' + 'a';
      }
   }
   return text;
}

} // namespace

// The result is at least 7 and has no upper bound here, so a version newer than the host's tables
// is passed on as it is.
int
Host::NormalizeHWVersion(int hwVersion)
{
   // Worked through: 0 becomes 8 and -1 becomes 7; -3 becomes 5 and is then raised to 7 by the
   // floor below, as is a plain 4. 10 stays 10.
   if (hwVersion <= 0) {
      hwVersion += kVersionWrap;
   }
   return hwVersion < kOldestGuestTable ? kOldestGuestTable : hwVersion;
}

// The version must already be normalized, as it goes straight into the path: 8 gives
// "cfgLimits/gosinfos/#8/". An older host has a single table, so there the version is ignored.
// Both forms end in a slash because callers append node names directly.
std::string
Host::GetGuestOSTablePath(int normalizedVersion)
{
   return IsLegacyHost() ? "cfgLimits/guest/"
                         : Format("cfgLimits/gosinfos/#%d/", normalizedVersion);
}

// Returns the paths of the family entries, not their contents; callers append "key/", "name/" or
// "guests/#/" to them. Only the per-version layout has families, so each caller rules out a legacy
// host first.
std::vector<std::string>
Host::GetFamilyEntries(int hwVersion)
{
   std::vector<std::string> out;
   std::string root = GetGuestOSTablePath(NormalizeHWVersion(hwVersion));
   for (vmdb::ChildIter it = ctx[root + "families/#/"].Children(); it; ++it) {
      out.push_back(*it);
   }
   return out;
}

// Hides the two table layouts from the lookups and lists below. Guests are visited in table order
// until the visitor returns true, and that entry is the result; nullopt means that no visitor call
// accepted one. On a legacy host hwVersion has no effect.
std::optional<Host::GuestEntry>
Host::FindGuestEntry(int hwVersion, const std::function<bool(const GuestEntry &)> &visit)
{
   if (IsLegacyHost()) {
      for (vmdb::ChildIter it = ctx["cfgLimits/guest/#/"].Children(); it; ++it) {
         // The flat table has no family node to point at, so the family path stays empty. Code
         // that appends to it must first know that the host is not a legacy one.
         GuestEntry e{"", *it};
         if (visit(e)) {
            return e;
         }
      }
      return std::nullopt;
   }
   for (const std::string &family : GetFamilyEntries(hwVersion)) {
      for (vmdb::ChildIter it = ctx[family + "guests/#/"].Children(); it; ++it) {
         GuestEntry e{family, *it};
         if (visit(e)) {
            return e;
         }
      }
   }
   return std::nullopt;
}

// The visitor collects each entry and answers false, which keeps the walk going to the end; the
// nullopt that FindGuestEntry then returns carries nothing and is dropped.
std::vector<Host::GuestEntry>
Host::GetGuestEntries(int hwVersion)
{
   std::vector<GuestEntry> out;
   FindGuestEntry(hwVersion, [&](const GuestEntry &e) {
      out.push_back(e);
      return false;
   });
   return out;
}

/* A lookup stops at the entry it looks for: the table holds every guest of
 * the machine's version, and a machine's load looks its own guest up. */
Host::GuestOSInfo
Host::GetGuestOSInfo(const std::string &key, int hwVersion)
{
   // Lowered once, outside the walk; each entry's key is lowered as it is compared, so case does
   // not matter. With duplicate keys the first in table order wins.
   const std::string wanted = Lower(key);
   if (std::optional<GuestEntry> e = FindGuestEntry(hwVersion, [&](const GuestEntry &g) {
          return Lower(ctx[g.guest + "key/"]) == wanted;
       })) {
      return GuestOSInfo(this, e->family, e->guest);
   }
   throw Error(Format(GetLocalizedMsg("@&!*@*@(msg.cui.Host.unknownGOSKey)No info found for "
                                      "guest Operating System key: '%s'").c_str(),
                      key.c_str()));
}

// Unlike the lookup by key, this one compares the name exactly, case included. The first match in
// table order is taken, and no match throws.
Host::GuestOSInfo
Host::GetGuestOSInfoByName(const std::string &name, int hwVersion)
{
   if (std::optional<GuestEntry> e = FindGuestEntry(hwVersion, [&](const GuestEntry &g) {
          return ctx[g.guest + "name/"] == name;
       })) {
      return GuestOSInfo(this, e->family, e->guest);
   }
   throw Error(Format(GetLocalizedMsg("@&!*@*@(msg.cui.Host.unknownGOSName)No info found for "
                                      "guest Operating System name: '%s'").c_str(),
                      name.c_str()));
}

std::vector<Host::GuestOSInfo>
Host::GetAllGuestOSes(bool supportedOnly, int hwVersion)
{
   std::vector<GuestOSInfo> out;
   for (const GuestEntry &e : GetGuestEntries(hwVersion)) {
      // The supported node is read only when the caller asked for the filter.
      if (!supportedOnly || bool(ctx[e.guest + "supported/"])) {
         out.push_back(GuestOSInfo(this, e.family, e.guest));
      }
   }
   return out;
}

// An unknown family gives an empty list, not an error. The family key is compared with its case,
// unlike a guest key.
std::vector<Host::GuestOSInfo>
Host::GetGuestOSList(const std::string &family, bool supportedOnly, int hwVersion)
{
   std::vector<GuestOSInfo> out;
   const bool flat = IsLegacyHost();
   for (const GuestEntry &e : GetGuestEntries(hwVersion)) {
      // In the flat table the guest names its own family; otherwise the key is read from the
      // family entry that holds the guest. Reading e.family on a flat host would start from an
      // empty path.
      std::string key = flat ? ctx[e.guest + "family/"] : ctx[e.family + "key/"];
      if (key == family && (!supportedOnly || bool(ctx[e.guest + "supported/"]))) {
         out.push_back(GuestOSInfo(this, e.family, e.guest));
      }
   }
   return out;
}

Host::FamilyInfo
Host::ReadFamily(const std::string &entry)
{
   // The values are matched to FamilyInfo's fields by position: key, displayed name, default
   // guest.
   return {ctx[entry + "key/"], ctx[entry + "name/"], ctx[entry + "defaultGuest/"]};
}

// A legacy host is answered from the built-in table, where hwVersion plays no part; others are
// searched entry by entry. Either way a family that is not found reaches the throw at the end.
Host::FamilyInfo
Host::GetGuestFamilyInfo(const std::string &family, int hwVersion)
{
   if (IsLegacyHost()) {
      auto found = families.find(family);
      if (found != families.end()) {
         return found->second;
      }
   } else {
      for (const std::string &entry : GetFamilyEntries(hwVersion)) {
         if (ctx[entry + "key/"] == family) {
            return ReadFamily(entry);
         }
      }
   }
   throw Error(kNoFamily + family);
}

Host::FamilyInfo
Host::GetGuestFamilyInfoByName(const std::string &name, int hwVersion)
{
   if (IsLegacyHost()) {
      // The built-in table is keyed by family key, so a search by name has to go through its
      // values.
      for (const auto &f : families) {
         if (f.second.displayName == name) {
            return f.second;
         }
      }
   } else {
      for (const std::string &entry : GetFamilyEntries(hwVersion)) {
         if (ctx[entry + "name/"] == name) {
            return ReadFamily(entry);
         }
      }
   }
   throw Error(kNoFamily + name);
}

std::vector<Host::FamilyInfo>
Host::GetGuestFamilies(int hwVersion)
{
   std::vector<FamilyInfo> out;
   if (!IsLegacyHost()) {
      for (const std::string &entry : GetFamilyEntries(hwVersion)) {
         out.push_back(ReadFamily(entry));
      }
      return out;
   }
   /* A family is listed once, where its first supported guest is. */
   std::set<std::string> listed;
   for (const GuestEntry &e : GetGuestEntries(hwVersion)) {
      std::string key = ctx[e.guest + "family/"];
      // An unsupported guest is skipped without recording its family, so a later supported guest
      // can still list it. For guests A (unsupported), B, A, B, the last three supported, the
      // result is B, then A.
      if (listed.count(key) != 0 || !bool(ctx[e.guest + "supported/"])) {
         continue;
      }
      auto found = families.find(key);
      if (found != families.end()) {
         out.push_back(found->second);
      } else {
         /* A family the built-in table lacks: listed under its bare key,
          * without growing the table, so lookups of it still fail. */
         Log("Host: guest family \"%s\" of %s is not a known one\n", key.c_str(), path.c_str());
         out.push_back({key, key, ""});
      }
      // Recorded for known and unknown families alike, which also limits the log line above to one
      // per unknown family in each call.
      listed.insert(key);
   }
   return out;
}

// Legacy hosts get a fixed key, while others name their default in the table of the normalized
// version, so the answer can differ between versions.
std::string
Host::GetDefaultFamily(int hwVersion)
{
   if (IsLegacyHost()) {
      return "windows";
   }
   return ctx[GetGuestOSTablePath(NormalizeHWVersion(hwVersion)) + "defaultFamily/"];
}

} // namespace cui
