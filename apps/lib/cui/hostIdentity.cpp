/*
 * hostIdentity.cpp --
 *
 *    What a host is (product, operating system, UI version, capabilities)
 *    and the path syntax its operating system implies.  Every call reads
 *    the host's nodes anew, so a host that changes is followed.
 */

#include <strings.h>

#include "cui/cui.h"
#include "cui/error.h"
#include "cui/host.h"

namespace cui {

namespace {

const char kWin32Separator = '\\';
const char kPosixSeparator = '/';
/* Hosts of this UI version and older are of the older product line. */
const unsigned int kLastLegacyUIVersion = 5;

struct ProductName {
   const char *text;
   Host::ProductType type;
};

// Searched from the top with an exact, case-sensitive comparison. Two texts share PRODUCT_SERVER,
// so a type cannot be turned back into its text.
const ProductName kProductNames[] = {
   {"atelier", Host::PRODUCT_ATELIER},
   {"calder-server", Host::PRODUCT_SERVER},
   {"tamric-server", Host::PRODUCT_SERVER},
   {"dunmore-server", Host::PRODUCT_DUNMORE},
   {"marlo", Host::PRODUCT_MARLO},
};

} // namespace

std::string
Host::ReadText(const char *node)
{
   return std::string(ctx[node]);
}

bool
Host::ReadBool(const char *node)
{
   return bool(ctx[node]);
}

Host::OSType
Host::GetOSType()
{
   std::string type = ReadText("info/os/type/");
   if (type == "linux") {
      return OSTYPE_LINUX;
   }
   // Any other text, an empty one included, becomes OSTYPE_OTHER, which the path methods below
   // treat like a POSIX system.
   return type == "win32" ? OSTYPE_WIN32 : OSTYPE_OTHER;
}

Host::ProductType
Host::GetProductType()
{
   std::string type = ReadText("setup/product/type/");
   for (const ProductName &p : kProductNames) {
      if (type == p.text) {
         return p.type;
      }
   }
   // A text that is not in the table is not an error; it counts as the table's first type.
   return PRODUCT_ATELIER;
}

std::string
Host::GetProductName()
{
   return ReadText("setup/product/name/");
}

std::string
Host::GetProductVersion(bool full)
{
   return ReadText(full ? "setup/product/versionString/" : "setup/product/versionDotted/");
}

unsigned int
Host::GetUIVersion()
{
   return (unsigned int)ctx["setup/product/uiVersion/"];
}

// Chooses between the flat and the per-version guest tables elsewhere in the class. UI version 5
// is legacy, 6 is not. The node is read at each call, so the answer is not fixed for the object's
// life.
bool
Host::IsLegacyHost()
{
   return GetUIVersion() <= kLastLegacyUIVersion;
}

std::string
Host::GetOSVersionString()
{
   return ReadText("info/os/version/string/");
}

std::string
Host::GetHostname()
{
   return ReadText("info/hostname/");
}

// Either pointer may be null when the caller wants only the other value. UI version 6 gives
// hardware version 8, revision 4; with sixAsFive set it is handled as 5 and gives 7 and 3.
void
Host::GetMaxHWVersion(int *hwVersion, int *revision, bool sixAsFive)
{
   unsigned int v = GetUIVersion();
   if (sixAsFive && v == 6) {
      v = 5;
   }
   if (hwVersion != nullptr) {
      *hwVersion = v == 5 ? 7 : 8;
   }
   if (revision != nullptr) {
      *revision = v == 5 ? 3 : 4;
   }
}

// Each of these capability queries reads its own node when called; nothing is cached, so ask again
// right before acting.
bool Host::CanEditSettings() { return ReadBool("remoteCaps/editSettings/"); }
bool Host::CanCreateVM() { return ReadBool("remoteCaps/newVM/"); }
bool Host::CanUnregisterVM() { return ReadBool("remoteCaps/unregisterVM/"); }
bool Host::CanRegisterVM() { return ReadBool("remoteCaps/registerVM/"); }
bool Host::CanDeleteVM() { return ReadBool("remoteCaps/deleteVM/"); }
bool Host::CanSnapshot() { return ReadBool("remoteCaps/snapshot/"); }
bool Host::CanEditVMRunAsUser() { return ReadBool("remoteCaps/editVMRunAsUser/"); }
bool Host::CanEditVMStartupShutdown() { return ReadBool("remoteCaps/editVMStartupShutdown/"); }

std::string
Host::GetPathSeparator()
{
   return std::string(1, GetOSType() == OSTYPE_WIN32 ? kWin32Separator : kPosixSeparator);
}

std::string
Host::GetRootPath()
{
   return GetOSType() == OSTYPE_WIN32 ? "C:\\" : "/";
}

bool
Host::PathsEqual(const std::string &a, const std::string &b)
{
   if (GetOSType() == OSTYPE_WIN32) {
      // The sizes are compared first, so that a path is not equal to a longer one it begins. Only
      // letter case is forgiven: "C:\VM" equals "c:\vm", but slashes and backslashes stay
      // different.
      return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
   }
   return a == b;
}

bool
Host::IsAbsolutePath(const std::string &p)
{
   const char sep = GetPathSeparator()[0];
   if (GetOSType() == OSTYPE_WIN32) {
      // Both tests below read p[1], so shorter text has to be turned away first.
      if (p.size() < 2) {
         return false;
      }
      // Accepts a drive form such as "C:\vm" and a network form starting with two backslashes. A
      // single leading backslash is not enough.
      return p[1] == ':' || (p[0] == sep && p[1] == sep);
   }
   return !p.empty() && p[0] == sep;
}

// A base that ends in a separator is a folder; otherwise its last component is taken for a file
// and dropped. "disk" against "/vms/a/a.cfg" or "/vms/a/" gives "/vms/a/disk". An absolute p is
// returned before the base is looked at, so only a relative p needs an absolute base. "." and ".."
// are not collapsed.
std::string
Host::ResolvePath(const std::string &base, const std::string &p)
{
   if (IsAbsolutePath(p)) {
      return p;
   }
   if (!IsAbsolutePath(base)) {
      throw Error(Format("Cannot resolve \"%s\" against the relative folder \"%s\"",
                         p.c_str(), base.c_str()));
   }
   const char sep = GetPathSeparator()[0];
   std::string dir = base;
   if (!dir.empty() && dir.back() != sep) {
      size_t last = dir.rfind(sep);
      if (last != std::string::npos) {
         dir.erase(last + 1);
      }
   }
   return dir + p;
}

// Puts one separator between the parts by trimming at most one from each side: "/a/" and "/b" give
// "/a/b", and "/" and "b" give "/b". With an empty name no separator is added, so "/a/" becomes
// "/a". With an empty dir the name comes back without its leading separator.
std::string
Host::JoinPath(const std::string &dir, const std::string &name)
{
   const char sep = GetPathSeparator()[0];
   std::string result = dir;
   if (!dir.empty()) {
      if (result.back() == sep) {
         result.pop_back();
      }
      if (!name.empty()) {
         result += sep;
      }
   }
   if (!name.empty()) {
      result += name[0] == sep ? name.substr(1) : name;
   }
   return result;
}

} // namespace cui
