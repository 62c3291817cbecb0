/*
 * The dictionary line format: which lines are assignments, what they set,
 * the exact bytes of a written line, and reading lines from streams and
 * buffers with either line end.
 */

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "dictll.h"
#include "dictllReadLines.h"

namespace {

// Checks the line format in both directions: parsing single lines, the exact bytes written, and
// reading from buffers and streams. Parse and Marshal wrap the C interface, copy its results into
// strings and release the allocated memory. Parsed holds one parse result, whose name and value
// stay empty when the line is no assignment. The stream test shares its text and expectations with
// dictllReadLines.h.
struct Parsed {
   bool assignment;
   std::string name;
   std::string value;
};

Parsed
Parse(const std::string &text)
{
   // The parser does not write its outputs on failure, so without these NULLs the frees below
   // would get stray pointers.
   char *name = NULL, *value = NULL;
   Parsed p;
   p.assignment = DictLL_ParseLine(text.data(), text.size(), &name, &value);
   if (p.assignment) {
      p.name = name;
      p.value = value;
   }
   free(name);
   free(value);
   return p;
}

TEST(DictLLParse, LineGrammar)
{
   // For a line that is no assignment, the name and value columns are placeholders and are not
   // compared.
   struct Case {
      const char *line;
      bool assignment;
      const char *name;
      const char *value;
   } cases[] = {
      {"name = \"a b\"  # note", true, "name", "a b"},
      {"name = a b", false, "", ""},          // "b" is neither the end nor "#"
      {"name=", true, "name", ""},
      {"name =   ", true, "name", ""},
      {"= \"x\"", false, "", ""},
      {"name = \"x", false, "", ""},          // quote never closed
      {"  \tname\t=\tvalue\t", true, "name", "value"},
      {"name=x#comment", true, "name", "x"},
      {"name = \"a#b\"", true, "name", "a#b"},
      {"name = \"a\"b", false, "", ""},
      {"name = \"\"", true, "name", ""},
      {"a.b-c:d = \"v\"", true, "a.b-c:d", "v"},
      {"name = \"|41|0a|7C\"", true, "name", "A\n|"},
      {"name = \"|4\"", true, "name", "|4"},  // a short escape stays text
      {"name = x=y", true, "name", "x=y"},
      {"name", false, "", ""},
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"# name = \"x\"", false, "", ""},
      {"na#me = \"x\"", false, "", ""},
      {"name == \"x\"", false, "", ""},
   };
   for (const Case &c : cases) {
      Parsed p = Parse(c.line);
      EXPECT_EQ(p.assignment, c.assignment) << "line: " << c.line;
      if (c.assignment && p.assignment) {
         EXPECT_EQ(p.name, c.name) << "line: " << c.line;
         EXPECT_EQ(p.value, c.value) << "line: " << c.line;
      }
   }
}

TEST(DictLLParse, NulInsideAQuotedValueIsNoAssignment)
{
   // The explicit length is needed because a plain C string would end at the NUL. The second line
   // passes since the parser stops at "#" and never looks at the rest of the comment.
   std::string line("name = \"a\0b\"", 12);
   EXPECT_FALSE(Parse(line).assignment);
   std::string comment("name = \"a\" # x\0y", 16);
   EXPECT_TRUE(Parse(comment).assignment);
}

std::string
Marshal(const char *name, const char *value)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   EXPECT_TRUE(DictLL_MarshalLine(&buf, name, value));
   std::string out(static_cast<char *>(DynBuf_Get(&buf)), DynBuf_GetSize(&buf));
   DynBuf_Destroy(&buf);
   return out;
}

TEST(DictLLMarshal, GoldenBytes)
{
   EXPECT_EQ(Marshal("a", "b c"), "a = \"b c\"\n");
   EXPECT_EQ(Marshal("a", NULL), "a = \"\"\n");
   // The tab stays raw while the other control bytes, the quote, "#", "|" and 7f become "|" and
   // two hex digits.
   EXPECT_EQ(Marshal("a", "x\n\"#|\x7f\t\x01\x1fy"), "a = \"x|0a|22|23|7c|7f\t|01|1fy\"\n");
   EXPECT_EQ(Marshal("a", "caf\xc3\xa9"), "a = \"caf\xc3\xa9\"\n");
   EXPECT_EQ(Marshal(NULL, "# comment"), "# comment\n");
   EXPECT_EQ(Marshal(NULL, NULL), "\n");
}

TEST(DictLLMarshal, EveryByteReadsBackUnchanged)
{
   std::string value;
   // Starts at 1 because the value is passed as a C string, which a 0 byte would end.
   for (int c = 1; c < 256; c++) {
      value += (char)c;
   }
   std::string line = Marshal("all", value.c_str());
   ASSERT_EQ(line.back(), '\n');
   EXPECT_EQ(line.find('\n'), line.size() - 1) << "only the line end is a newline";
   // The line feed is cut off because the parser expects a line without its end; left in, it would
   // count as text after the closing quote and the line would be refused.
   Parsed p = Parse(line.substr(0, line.size() - 1));
   ASSERT_TRUE(p.assignment);
   EXPECT_EQ(p.name, "all");
   EXPECT_EQ(p.value, value);
}

TEST(DictLLName, Validity)
{
   // A quote is allowed in a name. The name with a line feed would otherwise put a second
   // assignment, b = "x", into the written file.
   struct Case {
      const char *name;
      bool valid;
   } cases[] = {
      {"log.append", true}, {"a\"b", true}, {"", false}, {"a b", false}, {"a\tb", false},
      {"a#b", false}, {"a=b", false}, {"a\nb = \"x\"", false}, {"a\rb", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(DictLL_IsValidName(c.name), c.valid) << "name: " << c.name;
   }
   EXPECT_FALSE(DictLL_IsValidName(NULL));
}

TEST(DictLLBuffer, SplitsLinesWithEitherEnding)
{
   const char text[] = "a = \"1\"\r\n# c\n\nb = 2";
   const char *p = text;
   // Leaves out the literal's closing NUL. Counted in, it would follow the unquoted 2 and stop the
   // last line from being an assignment.
   size_t left = sizeof text - 1;
   std::vector<std::string> lines, names;
   while (true) {
      char *line, *name, *value;
      const char *next = DictLL_UnmarshalLine(p, left, &line, &name, &value);
      if (next == NULL) {
         EXPECT_EQ(line, nullptr);
         EXPECT_EQ(name, nullptr);
         EXPECT_EQ(value, nullptr);
         break;
      }
      lines.push_back(line);
      // "-" stands for a line that sets nothing, here the comment and the empty line, keeping both
      // lists in step.
      names.push_back(name != NULL ? std::string(name) + "=" + value : "-");
      free(line);
      free(name);
      free(value);
      // Must come before `p` moves on, as the consumed length is measured from the old position.
      left -= (size_t)(next - p);
      p = next;
   }
   EXPECT_EQ(lines, (std::vector<std::string>{"a = \"1\"", "# c", "", "b = 2"}));
   EXPECT_EQ(names, (std::vector<std::string>{"a=1", "-", "-", "b=2"}));
}

TEST(DictLLStream, ReadsLinesAndEndOfFile)
{
   // fmemopen takes a non-const buffer, so the shared constant is copied. The size passed leaves
   // out the NUL, so the last line ends at the end of the file.
   char text[sizeof dictlltest::kMixedEndings];
   memcpy(text, dictlltest::kMixedEndings, sizeof text);
   FILE *f = fmemopen(text, sizeof text - 1, "r");
   ASSERT_NE(f, nullptr);
   dictlltest::ExpectMixedEndingLines(f);
}

TEST(DictLLStream, WriteLineReportsAFailedWrite)
{
   FILE *f = fopen("/dev/full", "w");
   ASSERT_NE(f, nullptr);
   // Without buffering the write reaches /dev/full, which refuses it, inside fwrite. With a buffer
   // this short line would be accepted and the error would come only at fclose.
   setvbuf(f, NULL, _IONBF, 0);
   EXPECT_FALSE(DictLL_WriteLine(f, "a", "b"));
   fclose(f);
}

} // namespace
