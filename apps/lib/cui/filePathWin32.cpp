/*
 * Parses Windows path text into a form plus offsets, then rebuilds a normalised path from them.
 * Parse decides the form from the first characters; TypeOf folds the forms into absolute, relative
 * or invalid; Build writes the root back in the style of its form and canonicalises what follows.
 * The offsets index the very string that was parsed, so Build needs that same string beside its
 * ParseInfo. Callers refuse invalid forms before they reach Build.
 */
#include "cui/filePathWin32.h"

#include "cui/cuiAssert.h"

namespace cui {

static const char kUnit[] = CUI_UNIT("filePathWin32");

static char
UpperAscii(char c)
{
   return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

FilePathWin32::FilePathWin32()
   : FilePath('\\')
{
}

FilePathWin32::~FilePathWin32() = default;

FilePathWin32::ParseInfo
FilePathWin32::Parse(const std::string &path) const
{
   const char sep = GetSeparator();
   ParseInfo info;
   if (path.empty()) {
      return info;
   }
   if (path[0] != sep) {
      if (path.size() >= 2 && path[1] == ':') {
         bool absolute = path.size() >= 3 && path[2] == sep;
         // "C:\a" is absolute with its rest at 3; "C:a" and a bare "C:" are drive-relative with
         // the rest at 2.
         info.form = absolute ? FORM_DRIVE_ABSOLUTE : FORM_DRIVE_RELATIVE;
         info.restStart = absolute ? 3 : 2;
      } else {
         info.form = FORM_RELATIVE;
      }
      return info;
   }
   if (path.size() == 1 || path[1] != sep) {
      info.form = FORM_ROOTED;
      info.restStart = 1;
      return info;
   }

   /* Two separators: a UNC path needs a server and a share. */
   SegmentKind kind;
   size_t serverEnd = ScanSegment(path, 2, &kind);
   // The server must be an ordinary name followed by a separator, so "\\server", "\\.\x" and
   // "\\?\x" all stay invalid.
   if (serverEnd >= path.size() || kind != SEGMENT_NAME ||
       path.compare(2, serverEnd - 2, "?") == 0) {
      return info;
   }
   info.shareStart = serverEnd + 1;
   // Extra separators before the share are skipped, but a share of "." or ".." ends the scan as
   // invalid. In "\\server\share\a" the share starts at 9 and restStart is 14, so the rest is "\a"
   // with its separator.
   for (size_t pos = info.shareStart; pos < path.size();) {
      size_t end = ScanSegment(path, pos, &kind);
      if (kind == SEGMENT_EMPTY) {
         pos = end + 1;
         continue;
      }
      if (kind == SEGMENT_NAME) {
         info.form = FORM_UNC;
         info.shareNameStart = pos;
         info.restStart = end;
      }
      return info;
   }
   return info;
}

FilePath::Type
FilePathWin32::TypeOf(Form form)
{
   switch (form) {
   case FORM_RELATIVE:
   case FORM_DRIVE_RELATIVE:
   case FORM_ROOTED:
      return TYPE_RELATIVE;
   case FORM_DRIVE_ABSOLUTE:
   case FORM_UNC:
      return TYPE_ABSOLUTE;
   case FORM_INVALID:
      break;
   }
   return TYPE_INVALID;
}

std::string
FilePathWin32::Build(const std::string &path, const ParseInfo &info, const std::string &rest,
                     const std::string &extra) const
{
   const char sep = GetSeparator();
   const std::string combined = JoinRest(rest, extra);
   switch (info.form) {
   case FORM_RELATIVE: {
      std::string canonical = Canonicalize(combined, false);
      if (canonical.empty()) {
         return ".";
      }
      /* A first segment such as "c:x" would read back as a drive: keep the
       * path relative to the current directory. */
      if (canonical.size() >= 2 && canonical[1] == ':') {
         // For example "a\..\c:x" shrinks to "c:x" and is returned as ".\c:x".
         return std::string(".") + sep + canonical;
      }
      return canonical;
   }
   case FORM_DRIVE_RELATIVE:
      // No separator may follow the colon, or the path would turn absolute; "c:a\.." gives "C:".
      return std::string(1, UpperAscii(path[0])) + ":" + Canonicalize(combined, false);
   case FORM_ROOTED:
      return sep + Canonicalize(combined, true);
   case FORM_DRIVE_ABSOLUTE:
      return std::string(1, UpperAscii(path[0])) + ":" + sep + Canonicalize(combined, true);
   case FORM_UNC: {
      CUI_ASSERT(kUnit, info.shareStart >= 1 && path[info.shareStart - 1] == sep);
      // Leaves out surplus separators between server and share: "\\server\\share" becomes
      // "\\server\share".
      std::string root = path.substr(0, info.shareStart) +
                         path.substr(info.shareNameStart, info.restStart - info.shareNameStart);
      std::string canonical = Canonicalize(combined, true);
      // A UNC root carries no trailing separator, unlike the drive root "C:\".
      return canonical.empty() ? root : root + sep + canonical;
   }
   case FORM_INVALID:
      break;
   }
   CUI_NOT_IMPLEMENTED(kUnit);
}

FilePath::Type
FilePathWin32::GetType(const std::string &path) const
{
   return TypeOf(Parse(path).form);
}

bool
FilePathWin32::IsRoot(const std::string &path) const
{
   ParseInfo info = Parse(path);
   return TypeOf(info.form) == TYPE_ABSOLUTE &&
          Canonicalize(path.substr(info.restStart), true).empty();
}

std::string
FilePathWin32::Append(const std::string &path, const std::string &name) const
{
   ParseInfo info = Parse(path);
   if (info.form == FORM_INVALID) {
      ThrowInvalidStructure();
   }
   return Build(path, info, path.substr(info.restStart), name);
}

std::string
FilePathWin32::Normalize(const std::string &path) const
{
   return Append(path, "");
}

std::string
FilePathWin32::GetParent(const std::string &path) const
{
   return Append(path, "..");
}

std::string
FilePathWin32::MakeAbsolute(const std::string &base, const std::string &relative) const
{
   ParseInfo baseInfo = Parse(base);
   if (TypeOf(baseInfo.form) != TYPE_ABSOLUTE) {
      ThrowNonAbsolute();
   }
   ParseInfo relInfo = Parse(relative);
   if (TypeOf(relInfo.form) != TYPE_RELATIVE) {
      ThrowNonRelative();
   }
   const std::string baseRest = base.substr(baseInfo.restStart);
   const std::string relRest = relative.substr(relInfo.restStart);
   switch (relInfo.form) {
   case FORM_ROOTED:
      // A rooted path replaces everything below the base's root: "\b" against "C:\a" gives "C:\b",
      // and against a UNC base it stays on that share.
      return Build(base, baseInfo, "", relRest);
   case FORM_DRIVE_RELATIVE:
      // "c:x" against "C:\a" gives "C:\a\x"; with another drive or a UNC base, the answer would
      // depend on that drive's current directory.
      if (baseInfo.form != FORM_DRIVE_ABSOLUTE ||
          UpperAscii(base[0]) != UpperAscii(relative[0])) {
         ThrowNeedFileSystem();
      }
      return Build(base, baseInfo, baseRest, relRest);
   default:
      return Build(base, baseInfo, baseRest, relRest);
   }
}

std::string
FilePathWin32::GetRoot(const std::string &path) const
{
   ParseInfo info = Parse(path);
   if (TypeOf(info.form) != TYPE_ABSOLUTE) {
      ThrowNonAbsolute();
   }
   return Build(path, info, "", "");
}

std::string
FilePathWin32::GetBaseName(const std::string &path) const
{
   ParseInfo info = Parse(path);
   if (info.form == FORM_INVALID) {
      ThrowInvalidStructure();
   }
   // The rest excludes the root, so neither a drive nor a share is returned as a name; passing
   // true also drops leading ".." segments of relative forms.
   std::string canonical = Canonicalize(path.substr(info.restStart), true);
   size_t sep = canonical.rfind(GetSeparator());
   return sep == std::string::npos ? canonical : canonical.substr(sep + 1);
}

} // namespace cui
