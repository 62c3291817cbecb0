/*
 * Turns Linux path text into answers and normalised paths, keeping no state between calls. Parse
 * splits a path into its form and the offset where the part after the root begins; Build puts the
 * root back in front of the canonicalised rest. Normalize and GetParent are special cases of
 * Append. Callers of Build must refuse an empty path first, because it has no form to rebuild.
 */
#include "cui/filePathPosix.h"

#include "cui/cuiAssert.h"

namespace cui {

static const char kUnit[] = CUI_UNIT("filePathPosix");

FilePathPosix::FilePathPosix()
   : FilePath('/')
{
}

FilePathPosix::~FilePathPosix() = default;

FilePathPosix::ParseInfo
FilePathPosix::Parse(const std::string &path) const
{
   ParseInfo info;
   if (!path.empty()) {
      bool absolute = path[0] == GetSeparator();
      info.form = absolute ? TYPE_ABSOLUTE : TYPE_RELATIVE;
      // Only the first slash is the root: "//a" leaves "/a" as the rest, whose empty first segment
      // Canonicalize drops.
      info.restStart = absolute ? 1 : 0;
   }
   return info;
}

std::string
FilePathPosix::Build(const ParseInfo &info, const std::string &rest,
                     const std::string &extra) const
{
   const std::string combined = JoinRest(rest, extra);
   if (info.form == TYPE_RELATIVE) {
      std::string canonical = Canonicalize(combined, false);
      // "a" joined with ".." cancels to nothing; an empty result would read back as invalid, so it
      // becomes ".".
      return canonical.empty() ? "." : canonical;
   }
   CUI_ASSERT(kUnit, info.form == TYPE_ABSOLUTE);
   return GetSeparator() + Canonicalize(combined, true);
}

FilePath::Type
FilePathPosix::GetType(const std::string &path) const
{
   return Parse(path).form;
}

bool
FilePathPosix::IsRoot(const std::string &path) const
{
   ParseInfo info = Parse(path);
   return info.form == TYPE_ABSOLUTE && Canonicalize(path.substr(info.restStart), true).empty();
}

std::string
FilePathPosix::Append(const std::string &path, const std::string &name) const
{
   ParseInfo info = Parse(path);
   if (info.form == TYPE_INVALID) {
      ThrowInvalidStructure();
   }
   return Build(info, path.substr(info.restStart), name);
}

std::string
FilePathPosix::Normalize(const std::string &path) const
{
   return Append(path, "");
}

std::string
FilePathPosix::GetParent(const std::string &path) const
{
   return Append(path, "..");
}

std::string
FilePathPosix::MakeAbsolute(const std::string &base, const std::string &relative) const
{
   ParseInfo baseInfo = Parse(base);
   if (baseInfo.form != TYPE_ABSOLUTE) {
      ThrowNonAbsolute();
   }
   // An empty `relative` parses as invalid, so it is refused here as well.
   if (Parse(relative).form != TYPE_RELATIVE) {
      ThrowNonRelative();
   }
   return Build(baseInfo, base.substr(baseInfo.restStart), relative);
}

std::string
FilePathPosix::GetRoot(const std::string &path) const
{
   ParseInfo info = Parse(path);
   if (info.form != TYPE_ABSOLUTE) {
      ThrowNonAbsolute();
   }
   return Build(info, "", "");
}

std::string
FilePathPosix::GetBaseName(const std::string &path) const
{
   ParseInfo info = Parse(path);
   if (info.form == TYPE_INVALID) {
      ThrowInvalidStructure();
   }
   // Passing true even for a relative path drops leading ".." segments: "../.." gives "" and
   // "../a" gives "a".
   std::string canonical = Canonicalize(path.substr(info.restStart), true);
   size_t sep = canonical.rfind(GetSeparator());
   return sep == std::string::npos ? canonical : canonical.substr(sep + 1);
}

} // namespace cui
