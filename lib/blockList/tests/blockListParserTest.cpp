/*
 * The lines of map text, each read by hand: what a line gives, and how
 * many values a broken extent line still gives (the mapper logs that
 * count).
 */

#include <gtest/gtest.h>
#include <string>

#include "blockListInt.h"

namespace {

// Feeds single lines of map text to the parsers and a piped text to the line reader, without a
// client or a map. An extent line yields up to six values in the order disk offset, length,
// device, LUN, first and last, and the return value says how many were good before the line broke.
// Only 6 means a usable extent. The other parsers answer true or false.
TEST(BlockListParser, ExtentLines)
{
   struct Case {
      const char *line;
      // The count stops at the first bad part: an empty device name leaves 2, a LUN that is no
      // number or too large for an int leaves 3. Without the closing brackets the last number is
      // not counted, which gives 5. The device name ends at the slash and may hold colons, as in
      // "sanA:0:1/3".
      int values;
      uint64_t diskOffset, length;
      const char *device;
      int lun;
      uint64_t first;
   } cases[] = {
      {"[0:4096] --> [sanA:0:1/3:(8192 --> 12287)]", 6, 0, 4096, "sanA:0:1", 3, 8192},
      /* Leading blanks and tabs of the device name go; blanks around
       * numbers are scanf's. */
      {"[ 512: 1024] --> [ \t dev/0:( 7 --> 8)]", 6, 512, 1024, "dev", 0, 7},
      {"[0:512] --> [<ZERO>/0:(0 --> 511)]", 6, 0, 512, "<ZERO>", 0, 0},
      {"", 0},
      {"[x:1]", 0},
      {"[0:1]", 2},
      {"[0:1] --> [/0:(0 --> 0)]", 2},
      {"[0:1] --> [dev/x:(0 --> 0)]", 3},
      {"[0:1] --> [dev/0:(0 --> 0", 5},
      {"[-1:1] --> [dev/0:(0 --> 0)]", 1},
      {"[99999999999999999999:1] --> [dev/0:(0 --> 0)]", 0},
      {"[0:1] --> [dev/99999999999:(0 --> 0)]", 3},
   };
   for (const Case &c : cases) {
      uint64_t diskOffset = 0, length = 0, first = 0, last = 0;
      char device[BLOCKLIST_MAX_DEVICE_NAME + 1] = "";
      int lun = -1;
      EXPECT_EQ(BlockListParseExtentLine(c.line, &diskOffset, &length, device, &lun, &first, &last),
                c.values)
         << c.line;
      // Broken rows leave the remaining fields of the case at zero, so they are compared for
      // complete lines only.
      if (c.values == 6) {
         EXPECT_EQ(diskOffset, c.diskOffset) << c.line;
         EXPECT_EQ(length, c.length) << c.line;
         EXPECT_STREQ(device, c.device) << c.line;
         EXPECT_EQ(lun, c.lun) << c.line;
         EXPECT_EQ(first, c.first) << c.line;
      }
   }
   /* A device name of 108 bytes is refused, 107 taken. */
   uint64_t a, b, d, e;
   int lun;
   char device[BLOCKLIST_MAX_DEVICE_NAME + 1];
   std::string longest = "[0:1] --> [" + std::string(107, 'd') + "/0:(0 --> 0)]";
   EXPECT_EQ(BlockListParseExtentLine(longest.c_str(), &a, &b, device, &lun, &d, &e), 6);
   std::string tooLong = "[0:1] --> [" + std::string(108, 'd') + "/0:(0 --> 0)]";
   // Offset and length come before the name, so 2 values were good when the name was refused.
   EXPECT_EQ(BlockListParseExtentLine(tooLong.c_str(), &a, &b, device, &lun, &d, &e), 2);
}

TEST(BlockListParser, HeaderResultAndPropertyLines)
{
   char name[64];
   uint64_t size = 0;
   EXPECT_TRUE(BlockListParseMappingLine("Mapping for file /vol/a.rkdk (1048576 bytes in Size):", name,
                                         sizeof name, &size));
   EXPECT_STREQ(name, "/vol/a.rkdk");
   EXPECT_EQ(size, 1048576u);
   // A negative size must not turn into a huge unsigned one.
   EXPECT_FALSE(BlockListParseMappingLine("Mapping for file a (-1 bytes in Size):", name, sizeof name, &size));
   EXPECT_FALSE(BlockListParseMappingLine("Mapping for file a (12 bytes):", name, sizeof name, &size));

   int code = 0;
   EXPECT_TRUE(BlockListParseResultLine("*RESULT* 5", &code));
   EXPECT_EQ(code, 5);
   EXPECT_FALSE(BlockListParseResultLine("RESULT 5", &code));
   uint64_t handle = 0;
   // The second number is the handle and may use all 64 bits. The first has to be there and fit
   // into 32 bits, so 0x100000000 is refused below.
   EXPECT_TRUE(BlockListParseHandleLine("Handle: 0x1 0xfedcba9876543210", &handle));
   EXPECT_EQ(handle, 0xfedcba9876543210ull);
   EXPECT_FALSE(BlockListParseHandleLine("Handle: 0x100000000 0x1", &handle));
   EXPECT_FALSE(BlockListParseHandleLine("Handle: 0x1", &handle));

   int count = -1;
   EXPECT_TRUE(BlockListParseCountLine("NUM_PROPERTIES: 2", &count));
   EXPECT_EQ(count, 2);
   // Each buffer can hold a whole line, so neither part of a property can outgrow its own.
   char pname[BLOCKLIST_MAX_LINE + 1], value[BLOCKLIST_MAX_LINE + 1];
   EXPECT_TRUE(BlockListParsePropertyLine("PROPERTY: ddb.geometry.heads --- 16", pname, value));
   EXPECT_STREQ(pname, "ddb.geometry.heads");
   EXPECT_STREQ(value, "16");
   EXPECT_FALSE(BlockListParsePropertyLine("PROPERTY: lonely", pname, value));
}

// The whole text is written before the first read, so it has to fit into the pipe's buffer or the
// write would block.
TEST(BlockListParser, LinesAreBoundedAndTheLastNeedsNoNewline)
{
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   std::string text = "short\n" + std::string(BLOCKLIST_MAX_LINE + 5, 'x') + "\nafter\nlast";
   ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size());
   // Closing the write end gives the reader its end of file, which is what completes the
   // unterminated "last".
   close(fds[1]);
   LineSource source;
   LineSource_Init(&source, fds[0], 1000, 1 << 20);
   char line[BLOCKLIST_MAX_LINE + 1];
   EXPECT_EQ(LineSource_Next(&source, line), 1);
   EXPECT_STREQ(line, "short");
   // A line that is too long is reported once and its remainder thrown away, so the next call
   // starts cleanly at "after".
   EXPECT_EQ(LineSource_Next(&source, line), -1);
   EXPECT_EQ(LineSource_Next(&source, line), 1);
   EXPECT_STREQ(line, "after");
   EXPECT_EQ(LineSource_Next(&source, line), 1);
   EXPECT_STREQ(line, "last");
   // 1 is a line, -1 a refused line and 0 the end of the text.
   EXPECT_EQ(LineSource_Next(&source, line), 0);
   close(fds[0]);
}

} // namespace
