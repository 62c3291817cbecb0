/*
 * Dictionaries against real files in a temporary directory: byte-exact
 * round trips, in-place rewrites, appended entries, the load errors with
 * their line numbers, typed conversions and defaults, names that cannot
 * stand in a line, and writes that never leave a half-written file.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../dictionaryInt.h"
#include "childProcess.h"
#include "dictTestUtil.h"
#include "dictionary.h"
#include "msg.h"

using namespace dicttest;

namespace {

// Runs the Dictionary calls on files in a fresh temporary directory and compares the bytes that
// come out. Many tests follow one path: LoadText writes a file and loads it into dict, the test
// reads or changes entries, and Written saves dict to out.cfg and returns the text. A load
// replaces the earlier content, so a test can loop over cases with one dictionary. Errors are seen
// through the pending messages, the recorded posts or the log. TearDown also resets the rename
// function, because that setting outlives the test.
class DictionaryTest : public TempDirTest {
protected:
   void TearDown() override
   {
      Dictionary_Free(dict);
      DictionarySetRenameForTest(NULL);
      TempDirTest::TearDown();
   }

   /* Writes `text` to a file and loads it into `dict`. */
   bool LoadText(const std::string &text, const std::string &name = "in.cfg")
   {
      WriteFile(Path(name), text);
      return Dictionary_Load(dict, Path(name).c_str(), 0);
   }

   /* Writes `dict` to a new file and returns the file's bytes. */
   std::string Written()
   {
      std::string out = Path("out.cfg");
      unlink(out.c_str());
      EXPECT_TRUE(Dictionary_Write(dict, out.c_str())) << Msg_GetMessages();
      return ReadFile(out);
   }

   Dictionary *dict = Dictionary_Create();
};

// These lines hold forms that a writer could normalize by mistake: tabs and extra spaces, a
// trailing comment, an unquoted value, a value left out, and the escapes |0a and |22, which read
// back as a newline and a quote.
const char kCommented[] =
   "# A configuration file\n"
   "#   with a header\n"
   "\n"
   "config.version = \"8\"\n"
   "  spaced\t=  \"a b\"   # trailing comment\n"
   "bare=value\n"
   "\n"
   "# a comment in the middle\n"
   "escaped = \"x|0ay|22\"\n"
   "empty =\n";

TEST_F(DictionaryTest, UntouchedFileWritesBackByteForByte)
{
   ASSERT_TRUE(LoadText(kCommented)) << Msg_GetMessages();
   EXPECT_EQ(Written(), kCommented);

   // Reading values (and so typing them) changes no line either.
   EXPECT_EQ(Dict_GetLong(dict, 0, "config.version"), 8);
   // Lookup ignores case: the file spells the name in lower case.
   char *spaced = Dict_GetString(dict, NULL, "SPACED");
   EXPECT_STREQ(spaced, "a b");
   free(spaced);
   char *escaped = Dict_GetString(dict, NULL, "escaped");
   EXPECT_STREQ(escaped, "x\ny\"");
   free(escaped);
   EXPECT_FALSE(Dictionary_IsModified(dict));
   EXPECT_EQ(Written(), kCommented);
}

// Only the line of the changed entry takes the standard form: spaced loses its indent, tab and
// trailing comment, while the unquoted bare line and the escapes stay as they were.
TEST_F(DictionaryTest, ChangedEntryIsRewrittenInItsOwnLine)
{
   ASSERT_TRUE(LoadText(kCommented));
   ASSERT_TRUE(Dict_SetString(dict, "c d", "spaced"));
   EXPECT_EQ(Written(),
             "# A configuration file\n"
             "#   with a header\n"
             "\n"
             "config.version = \"8\"\n"
             "spaced = \"c d\"\n"
             "bare=value\n"
             "\n"
             "# a comment in the middle\n"
             "escaped = \"x|0ay|22\"\n"
             "empty =\n");
}

// A set marks the entry modified even when the value is the same, so a="x" comes out with the
// standard spacing.
TEST_F(DictionaryTest, SettingTheSameValueStillRewritesTheLine)
{
   ASSERT_TRUE(LoadText("a=\"x\"\n"));
   ASSERT_TRUE(Dict_SetString(dict, "x", "a"));
   EXPECT_TRUE(Dictionary_IsModified(dict));
   EXPECT_EQ(Written(), "a = \"x\"\n");
}

// Entries new to the file go to its end, set off by one empty line. That line is added after a =
// "1" or a lone comment, not doubled where the file already ends in one, and left out for an empty
// file.
TEST_F(DictionaryTest, NewEntriesFollowOneEmptyLine)
{
   struct Case {
      const char *file;
      const char *want;
   } cases[] = {
      {"a = \"1\"\n", "a = \"1\"\n\nb = \"TRUE\"\nc = \"7\"\n"},
      {"a = \"1\"\n\n", "a = \"1\"\n\nb = \"TRUE\"\nc = \"7\"\n"},
      {"# only a comment\n", "# only a comment\n\nb = \"TRUE\"\nc = \"7\"\n"},
      {"", "b = \"TRUE\"\nc = \"7\"\n"},
   };
   for (const Case &c : cases) {
      ASSERT_TRUE(LoadText(c.file)) << c.file;
      Dict_SetBool(dict, true, "b");
      Dict_SetLong(dict, 7, "c");
      EXPECT_EQ(Written(), c.want) << "file: " << c.file;
   }
}

TEST_F(DictionaryTest, EmptyDictionaryWritesOneNewline)
{
   EXPECT_EQ(Written(), "\n");
}

// The carriage return is dropped on load, so it becomes no part of a value and the file is written
// with plain newlines; b stays unquoted because its entry was not changed.
TEST_F(DictionaryTest, WindowsLineEndsLoadLikeNewlines)
{
   ASSERT_TRUE(LoadText("# c\r\na = \"1\"\r\nb = two\r\n"));
   EXPECT_STREQ(Dict_GetAny(dict, NULL, "a"), "1");
   EXPECT_STREQ(Dict_GetAny(dict, NULL, "b"), "two");
   EXPECT_EQ(Written(), "# c\na = \"1\"\nb = two\n");
}

TEST_F(DictionaryTest, LoadErrorsNameFileAndLine)
{
   struct Case {
      const char *text;
      const char *message;       // expected in the pending message
      const char *kept;          // entries present afterwards, "name=value;..."
   } cases[] = {
      {"a = \"1\"\nname = a b\nc = \"3\"\n", "line 2: Syntax error.", "a=1;"},
      {"= \"x\"\n", "line 1: Syntax error.", ""},
      {"a = \"1\"\n\nname = \"x\n", "line 3: Syntax error.", "a=1;"},
      {"a = \"1\"\nb = \"2\"\nA = \"3\"\nc = \"4\"\n",
       "line 3: Variable `A' is already defined.", "a=1;b=2;c=4;"},
   };
   for (const Case &c : cases) {
      Msg_Reset(false);
      EXPECT_FALSE(LoadText(c.text)) << c.text;
      std::string pending = Msg_GetMessages();
      EXPECT_NE(pending.find("File \"" + Path("in.cfg") + "\" " + c.message), std::string::npos)
         << pending;
      std::string kept;
      // The callback is a plain function pointer, so the lambda captures nothing and reaches kept
      // through the data argument; the final false leaves default entries out.
      Dictionary_Iterate(
         dict,
         [](const char *name, const char *value, int, void *data) {
            *static_cast<std::string *>(data) += std::string(name) + "=" + value + ";";
         },
         &kept, false);
      EXPECT_EQ(kept, c.kept) << c.text;
   }
}

// The second line defines nothing but is not lost: setting a rewrites the first line, and the
// duplicate is written back as it was read.
TEST_F(DictionaryTest, DuplicateLineIsKeptAsText)
{
   const char text[] = "a = \"1\"\na = \"2\"\n";
   EXPECT_FALSE(LoadText(text));
   Dict_SetString(dict, "3", "a");
   EXPECT_EQ(Written(), "a = \"3\"\na = \"2\"\n");
}

// A path that is missing or is a directory fails and leaves the old content in place, so keep is
// still defined. A NULL path counts as success.
TEST_F(DictionaryTest, UnusableFileLeavesTheDictionaryAlone)
{
   ASSERT_TRUE(LoadText("keep = \"1\"\n"));
   struct Case {
      std::string path;
      const char *message;
   } cases[] = {
      {Path("missing"), "Unable to get information about file"},
      {dir, "is a directory."},
   };
   for (const Case &c : cases) {
      Msg_Reset(false);
      EXPECT_FALSE(Dictionary_Load(dict, c.path.c_str(), 0));
      EXPECT_NE(std::string(Msg_GetMessages()).find(c.message), std::string::npos)
         << Msg_GetMessages();
      EXPECT_TRUE(Dictionary_IsDefined(dict, "keep")) << c.path;
   }
   EXPECT_TRUE(Dictionary_Load(dict, NULL, 0));
}

// Each text is stored untyped and converted by the typed read. Whole numbers may have a 0x or 0
// prefix, so 010 is 8, and a value that fits 32 bits is taken as a bit pattern: 4294967295 gives
// -1. One more, 4294967296, still gives -1 but posts an error, and -4294967296 stops at INT32_MIN.
// With trailing letters the leading part counts, as 12 from 12abc, again with an error. The empty
// text is true as a boolean.
TEST_F(DictionaryTest, TypedConversions)
{
   struct Case {
      const char *text;
      int type;
      double want;
      bool posted;
   } cases[] = {
      {"", DICT_BOOL, 1, false},
      {"On", DICT_BOOL, 1, false},
      {"NO", DICT_BOOL, 0, false},
      {"maybe", DICT_BOOL, 0, true},
      {"512", DICT_LONG, 512, false},
      {"0x10", DICT_LONG, 16, false},
      {"010", DICT_LONG, 8, false},
      {"-7", DICT_LONG, -7, false},
      {"0xFFFFFFFF", DICT_LONG, -1, false},   // all bits set
      {"4294967295", DICT_LONG, -1, false},
      {"4294967296", DICT_LONG, -1, true},    // too large
      {"-4294967296", DICT_LONG, INT32_MIN, true},
      {"12abc", DICT_LONG, 12, true},
      {"1.5", DICT_DOUBLE, 1.5, false},
      {"1.5x", DICT_DOUBLE, 1.5, true},
      {"Auto", DICT_TRISTATE, -1, false},
      {"dontcare", DICT_TRISTATE, -1, false},
      {"TRUE", DICT_TRISTATE, 1, false},
      {"off", DICT_TRISTATE, 0, false},
      {"perhaps", DICT_TRISTATE, 0, true},
   };
   for (const Case &c : cases) {
      Dictionary_Clear(dict);
      Posts().clear();
      const char *text = c.text;
      ASSERT_TRUE(Dictionary_Set(dict, &text, DICT_ANY, "v"));
      double got = 0;
      switch (c.type) {
      case DICT_BOOL:
         got = Dict_GetBool(dict, false, "v");
         break;
      case DICT_LONG:
         got = Dict_GetLong(dict, 0, "v");
         break;
      case DICT_DOUBLE:
         got = Dict_GetDouble(dict, 0, "v");
         break;
      case DICT_TRISTATE:
         got = *static_cast<int *>(Dictionary_Get(dict, &c.type, DICT_TRISTATE, "v"));
         break;
      }
      EXPECT_EQ(got, c.want) << "text: " << c.text;
      EXPECT_EQ(!Posts().empty(), c.posted) << "text: " << c.text;
      if (!Posts().empty()) {
         EXPECT_EQ(Posts()[0].severity, MSG_ERROR);
         EXPECT_NE(Posts()[0].text.find(std::string("`") + c.text + "' for variable `v'"),
                   std::string::npos) << Posts()[0].text;
      }
   }
}

// The word from the file is not kept once the value is set: Auto reads as -1, and setting -1
// writes DEFAULT.
TEST_F(DictionaryTest, TriStateAutoIsWrittenBackAsDefault)
{
   ASSERT_TRUE(LoadText("t = \"Auto\"\n"));
   int dflt = 0;
   int value = *static_cast<int *>(Dictionary_Get(dict, &dflt, DICT_TRISTATE, "t"));
   EXPECT_EQ(value, -1);
   ASSERT_TRUE(Dictionary_Set(dict, &value, DICT_TRISTATE, "t"));
   EXPECT_EQ(Written(), "t = \"DEFAULT\"\n");
}

// Reading a missing name stores the default as an entry, so absent is defined yet flagged as
// default. Iterating finds 1 entry without defaults and 3 with them: a, absent and none.
TEST_F(DictionaryTest, DefaultsAreNeverWritten)
{
   ASSERT_TRUE(LoadText("a = \"1\"\n"));
   EXPECT_EQ(Dict_GetLong(dict, 7, "absent"), 7);
   char *s = Dict_GetString(dict, NULL, "none");
   EXPECT_EQ(s, nullptr);
   EXPECT_TRUE(Dictionary_IsDefault(dict, "absent"));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "absent"));
   EXPECT_FALSE(Dictionary_IsModified(dict));
   EXPECT_EQ(Written(), "a = \"1\"\n");

   int count = Dictionary_Iterate(dict, [](const char *, const char *, int, void *) {}, NULL,
                                  false);
   EXPECT_EQ(count, 1);
   EXPECT_EQ(Dictionary_Iterate(dict, [](const char *, const char *, int, void *) {}, NULL,
                                true), 3);

   // Setting a default entry makes it a real one.
   Dict_SetLong(dict, 7, "absent");
   EXPECT_FALSE(Dictionary_IsDefault(dict, "absent"));
   EXPECT_EQ(Written(), "a = \"1\"\n\nabsent = \"7\"\n");
}

TEST_F(DictionaryTest, TypedAccessOfAnotherTypeStopsTheProgram)
{
   ASSERT_TRUE(LoadText("n = \"512\"\n"));
   EXPECT_EQ(Dict_GetLong(dict, 0, "n"), 512);
   // The wrong typed read ends the process, so it runs in a child and the test looks at the exit
   // status and standard error.
   ChildResult r = RunInChild([&] {
      Msg_SetInteractive(false);
      char *s = Dict_GetString(dict, NULL, "n");
      free(s);
   });
   ASSERT_TRUE(r.exited);
   EXPECT_NE(r.status, 0);
   EXPECT_NE(r.err.find("ASSERT"), std::string::npos) << r.err;

   // Setting raw text converts it to the entry's type instead.
   ASSERT_TRUE(Dict_SetAny(dict, "0x20", "n"));
   EXPECT_EQ(Dict_GetLong(dict, 0, "n"), 32);
}

TEST_F(DictionaryTest, UnsetRemovesTheEntryAndItsLineInAnyCase)
{
   ASSERT_TRUE(LoadText("# c\nfoo = \"1\"\nbar = \"2\"\n"));
   Dictionary_Unset(dict, "Foo");
   EXPECT_FALSE(Dictionary_IsDefined(dict, "foo"));
   EXPECT_EQ(Written(), "# c\nbar = \"2\"\n");
}

TEST_F(DictionaryTest, NamesThatWouldInjectLinesAreRefused)
{
   ASSERT_TRUE(LoadText("a = \"1\"\n"));
   // Each of these would break the name = "value" line: a line end could add an entry, a space or
   // tab splits the name, # starts a comment, = ends the name early, and an empty name leaves
   // nothing to look up.
   const char *bad[] = {"", "x\ninjected = \"1\"", "x\r", "two words", "tab\there",
                        "hash#", "eq=ual"};
   for (const char *name : bad) {
      Msg_Reset(false);
      const char *v = "v";
      EXPECT_FALSE(Dictionary_Set(dict, &v, DICT_STRING, name)) << name;
      EXPECT_FALSE(Dictionary_IsDefined(dict, name)) << name;
      EXPECT_TRUE(Msg_Present()) << name;
   }
   Msg_Reset(false);
   EXPECT_FALSE(Dictionary_SetFromString(dict, "bad name=1"));
   EXPECT_FALSE(Dictionary_AddFromString(dict, "bad\nname=1"));
   EXPECT_FALSE(Dictionary_IsModified(dict));
   EXPECT_EQ(Written(), "a = \"1\"\n");
}

// The text splits at the first equals sign, so a=x=y sets a to x=y, and b without a sign gets an
// empty value. Dictionary_SetFromString overwrites, while Dictionary_AddFromString refuses a name
// that exists, whatever its case.
TEST_F(DictionaryTest, SetAndAddFromString)
{
   ASSERT_TRUE(LoadText("a = \"1\"\n"));
   EXPECT_TRUE(Dictionary_SetFromString(dict, "a=x=y"));
   EXPECT_STREQ(Dict_GetAny(dict, NULL, "a"), "x=y");
   EXPECT_TRUE(Dictionary_SetFromString(dict, "b"));
   EXPECT_STREQ(Dict_GetAny(dict, NULL, "b"), "");

   EXPECT_FALSE(Dictionary_AddFromString(dict, "A=2"));
   ASSERT_EQ(Posts().size(), 1u);
   EXPECT_NE(Posts()[0].text.find("Variable `A' is already defined."), std::string::npos);
   EXPECT_TRUE(Dictionary_AddFromString(dict, "c=3"));
   EXPECT_FALSE(Dictionary_IsDefault(dict, "c"));
   // Added entries belong to a load: kept in memory, not written as new.
   EXPECT_EQ(Written(), "a = \"x=y\"\n\nb = \"\"\n");
}

int
FailingRename(const char *, const char *)
{
   errno = EIO;
   return -1;
}

// A write goes to a temporary file first and replaces the target by rename. When that step fails
// the old bytes must remain, the temporary file must be gone, and dict must still hold its change,
// so that the second write succeeds.
TEST_F(DictionaryTest, FailedRenameLeavesTheOldFileWhole)
{
   const std::string path = Path("in.cfg");
   ASSERT_TRUE(LoadText(kCommented));
   Dict_SetString(dict, "changed", "spaced");
   DictionarySetRenameForTest(FailingRename);
   EXPECT_FALSE(Dictionary_Write(dict, path.c_str()));
   EXPECT_NE(std::string(Msg_GetMessages()).find("Error writing to configuration file"),
             std::string::npos);
   EXPECT_EQ(ReadFile(path), kCommented);
   EXPECT_EQ(ListDir(dir), std::vector<std::string>{"in.cfg"}) << "no temporary file left";

   DictionarySetRenameForTest(NULL);
   EXPECT_TRUE(Dictionary_Write(dict, path.c_str()));
   EXPECT_NE(ReadFile(path).find("spaced = \"changed\"\n"), std::string::npos);
   EXPECT_EQ(ListDir(dir), std::vector<std::string>{"in.cfg"});
}

// Replacing a file by rename could turn the link into a plain file and lose the mode; the write
// has to follow the link, replace real.cfg and carry 0640 over.
TEST_F(DictionaryTest, WriteKeepsModeAndWritesThroughLinks)
{
   const std::string target = Path("real.cfg");
   const std::string link = Path("link.cfg");
   WriteFile(target, "a = \"1\"\n");
   ASSERT_EQ(chmod(target.c_str(), 0640), 0);
   ASSERT_EQ(symlink("real.cfg", link.c_str()), 0);

   ASSERT_TRUE(Dictionary_Load(dict, link.c_str(), 0));
   Dict_SetLong(dict, 2, "a");
   ASSERT_TRUE(Dictionary_Write(dict, link.c_str())) << Msg_GetMessages();

   struct stat st;
   ASSERT_EQ(lstat(link.c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
   ASSERT_EQ(stat(target.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0640u);
   EXPECT_EQ(ReadFile(target), "a = \"2\"\n");
   EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"link.cfg", "real.cfg"}));
}

TEST_F(DictionaryTest, UnwritableDirectoryFailsWithAMessage)
{
   Dict_SetLong(dict, 1, "a");
   EXPECT_FALSE(Dictionary_Write(dict, Path("no/such/dir.cfg").c_str()));
   EXPECT_NE(std::string(Msg_GetMessages()).find("Cannot open configuration file"),
             std::string::npos);
}

TEST_F(DictionaryTest, MergeCopiesValuesAndKeepsTypes)
{
   Dictionary *source = Dictionary_Create();
   ASSERT_TRUE(LoadText("n = \"1\"\ns = \"x\"\nkeep = \"5\"\n"));
   // These reads fix the types: n becomes a whole number and s a string. The merge then converts
   // the untyped 0x2 to 2, which is why n is written as 2.
   Dict_GetLong(dict, 0, "n");
   free(Dict_GetString(dict, NULL, "s"));
   ASSERT_TRUE(Dictionary_LoadFromBuffer(source, "n = \"0x2\"\ns = \"y\"\nnew = \"z\"\n", 2,
                                         false));
   // Here keep is a boolean in source and, after the next line, a whole number in dict. The merge
   // logs the mismatch and leaves 5 in place.
   Dict_SetBool(source, true, "keep");
   Dict_GetLong(dict, 0, "keep");
   {
      LogCapture log;
      Dictionary_Merge(dict, source);
      EXPECT_NE(log.Text().find("type mismatch updating keep -- not changing"),
                std::string::npos) << log.Text();
   }
   EXPECT_EQ(Dict_GetLong(dict, 0, "n"), 2);
   char *s = Dict_GetString(dict, NULL, "s");
   EXPECT_STREQ(s, "y");
   free(s);
   EXPECT_STREQ(Dict_GetAny(dict, NULL, "new"), "z");
   EXPECT_EQ(Written(), "n = \"2\"\ns = \"y\"\nkeep = \"5\"\n\nnew = \"z\"\n");
   Dictionary_Free(source);
}

// The last line needs no newline. Unlike in a file load, a broken line does not stop the rest: d
// is still read, though the call returns false. The second call adds to the first, so a keeps 1
// and the 9 is reported as a duplicate.
TEST_F(DictionaryTest, BufferLoadSkipsLinesThatSetNothing)
{
   EXPECT_TRUE(Dictionary_LoadFromBuffer(dict, "a = \"1\"\r\nb = 2", 0, false));
   EXPECT_FALSE(Dictionary_LoadFromBuffer(dict, "c = \"3\"\nbroken line\nd = \"4\"\na = \"9\"",
                                          0, true));
   EXPECT_STREQ(Dict_GetAny(dict, NULL, "a"), "1");
   EXPECT_STREQ(Dict_GetAny(dict, NULL, "d"), "4");
   EXPECT_NE(std::string(Msg_GetMessages()).find("Variable `a' is already defined."),
             std::string::npos);
}

// The name decides what is hidden: entries named like a key or a password do not show their
// values, while ui.width does. Entries that exist only as defaults are not dumped.
TEST_F(DictionaryTest, DumpNeverLogsSecrets)
{
   ASSERT_TRUE(LoadText("ui.width = \"640\"\n"
                        "ide0:0.key = \"wrapped\"\n"
                        "encryption.keySafe = \"safe\"\n"
                        "proxy.password = \"hunter2\"\n"
                        "vnc.Passwd = \"abc\"\n"));
   Dict_GetLong(dict, 5, "default.only");
   LogCapture log;
   Dictionary_Dump(dict);
   EXPECT_NE(log.Text().find("ui.width = 640"), std::string::npos) << log.Text();
   for (const char *secret : {"wrapped", "safe\n", "hunter2", "abc"}) {
      EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret << "\n" << log.Text();
   }
   EXPECT_NE(log.Text().find("proxy.password = <not printed>"), std::string::npos);
   EXPECT_EQ(log.Text().find("default.only"), std::string::npos);
}

TEST_F(DictionaryTest, MarshallGoldenBytes)
{
   char *buf;
   size_t size;
   Dictionary_Marshall(dict, &buf, &size);
   EXPECT_EQ(buf, nullptr);
   EXPECT_EQ(size, 0u);

   Dict_SetString(dict, NULL, "none");
   Dict_SetLong(dict, -3, "n");
   Dict_SetBool(dict, true, "b");
   Dict_GetLong(dict, 9, "dflt");
   Dictionary_Marshall(dict, &buf, &size);
   // Each entry is its name, a NUL and a marker byte. Marker 0 is followed by the value and a NUL,
   // so n = -3 takes 6 bytes; marker 1 stands for a NULL string and has nothing after it. An octal
   // escape ends after three digits, so \0009 is a NUL and the digit 9, and sizeof counts the
   // closing NUL of the last value.
   const char want[] = "none\0\1n\0\0-3\0b\0\0true\0dflt\0\0009";
   EXPECT_EQ(std::string(buf, size), std::string(want, sizeof want));
   free(buf);
   Dictionary_MarshallNonDefault(dict, &buf, &size);
   const char nonDefault[] = "none\0\1n\0\0-3\0b\0\0true";
   EXPECT_EQ(std::string(buf, size), std::string(nonDefault, sizeof nonDefault));
   free(buf);
}

TEST_F(DictionaryTest, HeaderLinesArePrependedOnce)
{
   const char *const header[] = {"# one", "# two", NULL};
   ASSERT_TRUE(LoadText("a = \"1\"\n"));
   Dictionary_PrependLines(header, dict);
   // The header is already in place, so this call adds nothing.
   Dictionary_CompareNameOrder(header, dict);
   EXPECT_EQ(Written(), "# one\n# two\na = \"1\"\n");
}

// The line names a program that does not exist, so the user is asked: No returns false, Yes
// returns true and leaves the dictionary modified. Dictionary_AddExecLine then puts in the new
// path, keeps the argument -x, and returns false when the path is already there. A dictionary
// marked not patchable gets a posted message in place of the question.
TEST_F(DictionaryTest, ExecLineOfAMissingProgram)
{
   ASSERT_TRUE(LoadText("#!/no/such/program -x\na = \"1\"\n"));
   Answer() = 1;   // No
   EXPECT_FALSE(Dictionary_CheckExecLine(dict, "in.cfg"));
   EXPECT_EQ(Questions(), 1);
   Answer() = 0;   // Yes
   EXPECT_TRUE(Dictionary_CheckExecLine(dict, "in.cfg"));
   EXPECT_TRUE(Dictionary_IsModified(dict));
   EXPECT_TRUE(Dictionary_AddExecLine(dict, "/usr/bin/tamric"));
   EXPECT_FALSE(Dictionary_AddExecLine(dict, "/usr/bin/tamric"));
   EXPECT_EQ(Written(), "#!/usr/bin/tamric -x\n\na = \"1\"\n");

   ASSERT_TRUE(LoadText("#! /bin/sh\n"));
   Questions() = 0;
   EXPECT_FALSE(Dictionary_CheckExecLine(dict, "in.cfg"));
   EXPECT_EQ(Questions(), 0) << "an existing program is not asked about";

   ASSERT_TRUE(LoadText("#!/no/such/program\n"));
   Dictionary_SetNotPatchable(dict, true);
   EXPECT_TRUE(Dictionary_CheckExecLine(dict, "in.cfg"));
   ASSERT_EQ(Posts().size(), 1u);
   EXPECT_NE(Posts()[0].text.find("You must manually edit the file"), std::string::npos);
}

TEST_F(DictionaryTest, LockedFileStaysLockedAndWritesBackUnchanged)
{
   const char text[] = "# encrypted\n.encoding = \"UTF-8\"\n"
                       "encryption.keySafe = \"sealed-key-text\"\n"
                       "encryption.data = \"AAAA\"\n";
   ASSERT_TRUE(LoadText(text));
   EXPECT_TRUE(Dictionary_IsEncrypted(dict));
   EXPECT_FALSE(Dictionary_Unlock(dict, NULL, NULL, 0));
   // Any ring will do: the key store is not there to look at it.
   int token = 0;
   KeySafeUserRing *ring = reinterpret_cast<KeySafeUserRing *>(&token);
   Msg_Reset(false);
   EXPECT_FALSE(Dictionary_Unlock(dict, ring, NULL, 0));
   EXPECT_NE(std::string(Msg_GetMessages()).find("not supported yet"), std::string::npos);
   EXPECT_EQ(Dictionary_GetKeySafe(dict), nullptr);
   EXPECT_TRUE(Dictionary_IsDefined(dict, "encryption.keySafe"));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "encryption.data"));
   EXPECT_EQ(Written(), text);

   EXPECT_FALSE(Dictionary_Rekey(dict, ring));
   EXPECT_FALSE(Dictionary_IsEncrypted(dict));
   EXPECT_TRUE(Dictionary_Rekey(dict, NULL));
   EXPECT_EQ(Written(), "# encrypted\n.encoding = \"UTF-8\"\n");

   // A plain file needs no keys at all.
   EXPECT_TRUE(Dictionary_LoadAndUnlock(dict, Path("out.cfg").c_str(), NULL, NULL, 18));
   EXPECT_FALSE(Dictionary_IsEncrypted(dict));
}

// The entry is looked up as scsi0:0.fileName, and its relative value is placed in the directory of
// the file given: /vms/a/a.ruk and disk.rkdk make /vms/a/disk.rkdk. A missing entry gives NULL,
// and the caller frees the result.
TEST_F(DictionaryTest, DerivedFileName)
{
   Dict_SetString(dict, "disk.rkdk", "scsi0:0.fileName");
   char *name = Dictionary_DeriveFileName(dict, "/vms/a/a.ruk", "scsi0:0", "fileName");
   EXPECT_STREQ(name, "/vms/a/disk.rkdk");
   free(name);
   EXPECT_EQ(Dictionary_DeriveFileName(dict, "/vms/a/a.ruk", "ide0:0", "fileName"), nullptr);
}

} // namespace
