/*
 * filePath.h --
 *
 *    cui::FilePath: the path grammar of a host's operating system.  It
 *    answers purely from the text (it never touches a file system) whether
 *    a path is absolute, relative or malformed, whether it names a root,
 *    and what its normalised form, parent, root and last component are; it
 *    joins paths.  Where an answer would need a file system (the current
 *    directory of another drive) it refuses.  Every refusal is a thrown
 *    cui::Error with a localized message; GetType and IsRoot never throw.
 *
 *    Two grammars derive from it: FilePathWin32 (separator "\") and
 *    FilePathPosix (separator "/"); each treats the other's separator as
 *    an ordinary character.  Grammars are immutable and reentrant.
 */
#pragma once

#include <cstddef>
#include <string>

namespace cui {

class FilePath
{
public:
   enum Type { TYPE_INVALID = 0, TYPE_RELATIVE = 1, TYPE_ABSOLUTE = 2 };
   enum SegmentKind { SEGMENT_EMPTY = 0, SEGMENT_DOT = 1, SEGMENT_DOTDOT = 2, SEGMENT_NAME = 3 };

   explicit FilePath(char separator);
   virtual ~FilePath();

   virtual Type GetType(const std::string &path) const = 0;
   virtual bool IsRoot(const std::string &path) const = 0;
   /* The normalised path with `name` (split at the separator, not parsed)
    * added below it. */
   virtual std::string Append(const std::string &path, const std::string &name) const = 0;
   virtual std::string Normalize(const std::string &path) const = 0;
   virtual std::string GetParent(const std::string &path) const = 0;
   /* `relative` resolved against the absolute `base`; the base is checked
    * first. */
   virtual std::string MakeAbsolute(const std::string &base,
                                    const std::string &relative) const = 0;
   virtual std::string GetRoot(const std::string &path) const = 0;
   /* The last segment of the normalised path; "" for a root, "." or "..". */
   virtual std::string GetBaseName(const std::string &path) const = 0;

   char GetSeparator() const { return mSeparator; }

protected:
   /* The end (separator or end of text) of the segment at `start`. */
   size_t ScanSegment(const std::string &text, size_t start, SegmentKind *kind) const;
   /* The start of the last segment of `text` (which ends in a separator),
    * never below `floor`. */
   size_t FindSegmentStart(const std::string &text, size_t floor) const;
   /* Drops empty and "." segments and resolves "..": above a root (absolute
    * set) it is dropped, otherwise kept as a leading run.  The result
    * neither begins nor ends with a separator. */
   std::string Canonicalize(const std::string &text, bool absolute) const;
   std::string JoinRest(const std::string &rest, const std::string &extra) const;

   /* The refusals, each with its localized message. */
   [[noreturn]] static void ThrowInvalidStructure();
   [[noreturn]] static void ThrowNonAbsolute();
   [[noreturn]] static void ThrowNonRelative();
   [[noreturn]] static void ThrowNeedFileSystem();

private:
   char mSeparator;
};

} // namespace cui
