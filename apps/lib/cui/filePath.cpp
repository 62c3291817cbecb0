/*
 * Reduces path text to one canonical form for a given separator. Canonicalize cuts the text with
 * ScanSegment, drops empty and "." segments, and resolves ".." by removing what FindSegmentStart
 * locates. Only the text is examined, never a file system.
 */
#include "cui/filePath.h"

#include "cui/cui.h"
#include "cui/cuiAssert.h"
#include "cui/error.h"

namespace cui {

static const char kUnit[] = CUI_UNIT("filePath");

FilePath::FilePath(char separator)
   : mSeparator(separator)
{
}

FilePath::~FilePath() = default;

size_t
FilePath::ScanSegment(const std::string &text, size_t start, SegmentKind *kind) const
{
   size_t end = start;
   while (end < text.size() && text[end] != mSeparator) {
      end++;
   }
   size_t length = end - start;
   if (length == 0) {
      *kind = SEGMENT_EMPTY;
   } else if (length == 1 && text[start] == '.') {
      *kind = SEGMENT_DOT;
   } else if (length == 2 && text[start] == '.' && text[start + 1] == '.') {
      *kind = SEGMENT_DOTDOT;
   } else {
      *kind = SEGMENT_NAME;
   }
   return end;
}

size_t
FilePath::FindSegmentStart(const std::string &text, size_t floor) const
{
   // Every kept segment has at least one character and a separator, hence the minimum of 2. The
   // search skips the final separator: for "a/b/" it finds index 1 and returns 2, which leaves
   // "a/".
   CUI_ASSERT(kUnit, text.size() >= 2 && text.back() == mSeparator);
   size_t sep = text.rfind(mSeparator, text.size() - 2);
   if (sep == std::string::npos || sep + 1 < floor) {
      return floor;
   }
   return sep + 1;
}

std::string
FilePath::Canonicalize(const std::string &text, bool absolute) const
{
   std::string out;
   // Length of the leading "../" run, which a later ".." must not remove.
   size_t floor = 0;
   for (size_t pos = 0; pos < text.size();) {
      SegmentKind kind;
      size_t end = ScanSegment(text, pos, &kind);
      switch (kind) {
      case SEGMENT_EMPTY:
      case SEGMENT_DOT:
         break;
      case SEGMENT_NAME:
         out.append(text, pos, end - pos);
         out += mSeparator;
         break;
      case SEGMENT_DOTDOT:
         // Relative "a/../../b" goes "a/", "", "../", "../b/" and ends as "../b"; as an absolute
         // path the surplus ".." is dropped, giving "b".
         if (out.size() > floor) {
            out.erase(FindSegmentStart(out, floor));
         } else if (!absolute) {
            out += "..";
            out += mSeparator;
            floor += 3;
         }
         break;
      }
      pos = end + 1;
   }
   // The result has no separator at either end, even for an absolute path; the root becomes "".
   if (!out.empty()) {
      CUI_ASSERT(kUnit, out.back() == mSeparator);
      out.pop_back();
   }
   return out;
}

std::string
FilePath::JoinRest(const std::string &rest, const std::string &extra) const
{
   return rest + mSeparator + extra;
}

void
FilePath::ThrowInvalidStructure()
{
   throw Error(GetLocalizedMsg(
      "@&!*@*@(msg.cui.FilePath.invalidPathStructure)The given path does not have a valid "
      "structure."));
}

void
FilePath::ThrowNonAbsolute()
{
   throw Error(
      GetLocalizedMsg("@&!*@*@(msg.cui.FilePath.nonAbsolutePath)The given path is not absolute."));
}

void
FilePath::ThrowNonRelative()
{
   throw Error(
      GetLocalizedMsg("@&!*@*@(msg.cui.FilePath.nonRelativePath)The given path is not relative."));
}

void
FilePath::ThrowNeedFileSystem()
{
   throw Error(GetLocalizedMsg(
      "@&!*@*@(msg.cui.FilePath.needFileSystemKnowledge)Unable to perform the operation without "
      "filesystem knowledge."));
}

} // namespace cui
