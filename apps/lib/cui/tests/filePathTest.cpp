/*
 * The host path grammars: the worked examples of both grammars, joining
 * against a base, roots, and the refusals with their messages.
 */

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cui/error.h"
#include "cui/filePathPosix.h"
#include "cui/filePathWin32.h"

namespace {

// Runs tables of paths through the Win32 and POSIX grammars and compares each answer with a
// literal. Outcome turns a thrown cui::Error into one of these short markers, so a single table
// column can hold either a path or the refusal expected in its place. CheckExamples applies this
// to the operations on one path, and the join tables apply it to MakeAbsolute.
const char kInvalid[] = "<invalid structure>";
const char kNotAbsolute[] = "<not absolute>";
const char kNotRelative[] = "<not relative>";
const char kNeedFs[] = "<needs file system>";

/* The result, or the refusal named by its message. */
std::string
Outcome(const std::function<std::string()> &op)
{
   // The refusals are told apart by the exact message text, so rewording a message in the model
   // makes the rows that expect its marker fail.
   try {
      return op();
   } catch (const cui::Error &e) {
      std::string m = e.what();
      if (m == "The given path does not have a valid structure.") {
         return kInvalid;
      }
      if (m == "The given path is not absolute.") {
         return kNotAbsolute;
      }
      if (m == "The given path is not relative.") {
         return kNotRelative;
      }
      if (m == "Unable to perform the operation without filesystem knowledge.") {
         return kNeedFs;
      }
      // An unlisted message is kept in brackets, so the failed comparison prints what was really
      // thrown.
      return "<" + m + ">";
   }
}

// The string columns other than input may hold a refusal marker. The type and isRoot columns are
// plain answers, because those two calls have to give one even for an invalid path.
struct Example {
   const char *input;
   cui::FilePath::Type type;
   const char *normalized;
   const char *parent;
   bool isRoot;
   const char *root;
   const char *baseName;
};

void
CheckExamples(const cui::FilePath &grammar, const Example *examples, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      const Example &e = examples[i];
      SCOPED_TRACE(std::string("input '") + e.input + "'");
      EXPECT_EQ(e.type, grammar.GetType(e.input));
      EXPECT_EQ(e.normalized, Outcome([&] { return grammar.Normalize(e.input); }));
      EXPECT_EQ(e.parent, Outcome([&] { return grammar.GetParent(e.input); }));
      EXPECT_EQ(e.isRoot, grammar.IsRoot(e.input));
      EXPECT_EQ(e.root, Outcome([&] { return grammar.GetRoot(e.input); }));
      EXPECT_EQ(e.baseName, Outcome([&] { return grammar.GetBaseName(e.input); }));
   }
}

const cui::FilePath::Type R = cui::FilePath::TYPE_RELATIVE;
const cui::FilePath::Type A = cui::FilePath::TYPE_ABSOLUTE;
const cui::FilePath::Type I = cui::FilePath::TYPE_INVALID;

TEST(CuiFilePathWin32, WorkedExamples)
{
   // In the first row ".." cancels Windows and "." drops out, leaving C:\Temp\x. A surplus ".."
   // stops at a root, but a drive-relative path keeps it: in c:foo\..\..\bar the first ".."
   // cancels foo and the second stays, giving C:..\bar. Drive letters become upper case, while
   // server and share names keep their case. A slash is an ordinary character here, so C:/x has
   // the base name /x.
   const Example examples[] = {
      {"C:\\Windows\\..\\Temp\\.\\x", A, "C:\\Temp\\x", "C:\\Temp", false, "C:\\", "x"},
      {"c:\\\\", A, "C:\\", "C:\\", true, "C:\\", ""},
      {"C:\\..", A, "C:\\", "C:\\", true, "C:\\", ""},
      {"c:foo\\..\\..\\bar", R, "C:..\\bar", "C:..", false, kNotAbsolute, "bar"},
      {"C:", R, "C:", "C:..", false, kNotAbsolute, ""},
      {"a:b", R, "A:b", "A:", false, kNotAbsolute, "b"},
      {"C:/x", R, "C:/x", "C:", false, kNotAbsolute, "/x"},
      {"\\foo\\\\bar\\\\", R, "\\foo\\bar", "\\foo", false, kNotAbsolute, "bar"},
      {"\\..", R, "\\", "\\", false, kNotAbsolute, ""},
      {"foo", R, "foo", ".", false, kNotAbsolute, "foo"},
      {".", R, ".", "..", false, kNotAbsolute, ""},
      {"..\\..\\a", R, "..\\..\\a", "..\\..", false, kNotAbsolute, "a"},
      {"\\\\server\\share\\dir\\..\\x", A, "\\\\server\\share\\x", "\\\\server\\share", false,
       "\\\\server\\share", "x"},
      {"\\\\server\\\\\\share", A, "\\\\server\\share", "\\\\server\\share", true,
       "\\\\server\\share", ""},
      {"\\\\Srv\\Sh\\", A, "\\\\Srv\\Sh", "\\\\Srv\\Sh", true, "\\\\Srv\\Sh", ""},
      {"\\\\server", I, kInvalid, kInvalid, false, kNotAbsolute, kInvalid},
      {"\\\\server\\", I, kInvalid, kInvalid, false, kNotAbsolute, kInvalid},
      {"\\\\server\\.", I, kInvalid, kInvalid, false, kNotAbsolute, kInvalid},
      {"\\\\?\\C:\\x", I, kInvalid, kInvalid, false, kNotAbsolute, kInvalid},
      {"\\\\", I, kInvalid, kInvalid, false, kNotAbsolute, kInvalid},
      {"", I, kInvalid, kInvalid, false, kNotAbsolute, kInvalid},
      /* A relative name that would read back as a drive stays relative. */
      {"foo\\..\\c:x", R, ".\\c:x", ".", false, kNotAbsolute, "c:x"},
   };
   CheckExamples(cui::FilePathWin32(), examples, sizeof examples / sizeof examples[0]);
}

TEST(CuiFilePathPosix, WorkedExamples)
{
   // In a/../.. the first ".." cancels a and the second stays, so the result is ".." and its
   // parent is ../.. one level higher. A backslash is an ordinary character in this grammar.
   const Example examples[] = {
      {"/a/b/../c", A, "/a/c", "/a", false, "/", "c"},
      {"//x", A, "/x", "/", false, "/", "x"},
      {"/..", A, "/", "/", true, "/", ""},
      {"/", A, "/", "/", true, "/", ""},
      {"a/../..", R, "..", "../..", false, kNotAbsolute, ""},
      {"a", R, "a", ".", false, kNotAbsolute, "a"},
      {".", R, ".", "..", false, kNotAbsolute, ""},
      {"..", R, "..", "../..", false, kNotAbsolute, ""},
      {"/a/b/", A, "/a/b", "/a", false, "/", "b"},
      {"a\\b", R, "a\\b", ".", false, kNotAbsolute, "a\\b"},
      {"", I, kInvalid, kInvalid, false, kNotAbsolute, kInvalid},
   };
   CheckExamples(cui::FilePathPosix(), examples, sizeof examples / sizeof examples[0]);
}

struct Join {
   const char *base;
   const char *relative;
   const char *result;
};

TEST(CuiFilePath, MakeAbsoluteAndAppendTables)
{
   // C:\a joined with c:x works because the drives match, giving C:\a\x, while D:x would need that
   // drive's current directory and is refused. A leading backslash replaces everything below the
   // root, whether that is a drive or a share. The empty string counts as not relative.
   const Join win32[] = {
      {"C:\\a\\b", "..\\c", "C:\\a\\c"},
      {"C:\\a", "\\x", "C:\\x"},
      {"C:\\a", "c:x", "C:\\a\\x"},
      {"C:\\a", "D:x", kNeedFs},
      {"\\\\s\\sh\\a", "c:x", kNeedFs},
      {"\\\\s\\sh\\a", "..\\..", "\\\\s\\sh"},
      {"\\\\s\\sh\\a", "\\y", "\\\\s\\sh\\y"},
      {"C:\\a", "..\\..\\..", "C:\\"},
      {"C:\\a", "D:\\x", kNotRelative},
      {"C:\\a", "", kNotRelative},
      {"a", "b", kNotAbsolute},
      {"a", "D:\\x", kNotAbsolute},   // the base is checked first
   };
   cui::FilePathWin32 w;
   for (const Join &j : win32) {
      EXPECT_EQ(j.result, Outcome([&] { return w.MakeAbsolute(j.base, j.relative); }))
         << j.base << " + " << j.relative;
   }
   const Join posix[] = {
      {"/a/b", "../c", "/a/c"},
      {"/a", "../../..", "/"},
      {"/a", "/x", kNotRelative},
      {"/a", "", kNotRelative},
      {"a", "b", kNotAbsolute},
   };
   cui::FilePathPosix p;
   for (const Join &j : posix) {
      EXPECT_EQ(j.result, Outcome([&] { return p.MakeAbsolute(j.base, j.relative); }))
         << j.base << " + " << j.relative;
   }
   // Unlike MakeAbsolute, Append accepts an absolute second part and places it below the base. The
   // result is still normalized, so b/../c adds just c.
   EXPECT_EQ("C:\\a\\D:\\x", w.Append("C:\\a", "D:\\x"));
   EXPECT_EQ("/a/x", p.Append("/a", "/x"));
   EXPECT_EQ("/a/c", p.Append("/a", "b/../c"));
}

TEST(CuiFilePath, IsRootTable)
{
   cui::FilePathWin32 w;
   // The test is on the normalized path, so C:\x\.. counts as a root.
   for (const char *root : {"C:\\", "C:\\.", "C:\\x\\..", "\\\\server\\share\\"}) {
      EXPECT_TRUE(w.IsRoot(root)) << root;
   }
   // C: and a lone backslash are relative, and the last two are invalid; all of them must answer
   // false without throwing.
   for (const char *notRoot : {"C:", "\\", "C:\\x", "\\\\server", ""}) {
      EXPECT_FALSE(w.IsRoot(notRoot)) << notRoot;
   }
   cui::FilePathPosix p;
   EXPECT_TRUE(p.IsRoot("/"));
   EXPECT_TRUE(p.IsRoot("/.."));
   EXPECT_FALSE(p.IsRoot("/x"));
   EXPECT_FALSE(p.IsRoot("."));
}

} // namespace
