/*
 * Line reading: line endings, NUL bytes inside a line, lines longer than
 * one read, the length limit, and a stream that fails.
 */

#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "vmstdio.h"

namespace {

/* Reads every line of `data`; the last element is the final status. */
struct Read {
   std::vector<std::string> lines;
   int last = -1;
   int error = 0;
};

Read
ReadAll(const std::string &data, size_t max = 0)
{
   Read r;
   std::string copy = data;
   FILE *f = fmemopen(copy.empty() ? (void *)"" : copy.data(), copy.size(), "r");
   EXPECT_NE(nullptr, f);
   if (f == NULL) {
      return r;
   }
   for (int guard = 0; guard < 100; guard++) {
      char *line = NULL;
      size_t len = 0;
      errno = 0;
      r.last = StdIO_ReadNextLine(f, &line, max, &len);
      if (r.last != StdIO_Success) {
         r.error = errno;
         break;
      }
      EXPECT_EQ('\0', line[len]);
      r.lines.emplace_back(line, len);
      free(line);
   }
   fclose(f);
   return r;
}

}  // namespace

TEST(StdIO, LineEndings)
{
   struct Case {
      const char *what;
      std::string data;
      std::vector<std::string> lines;
   } cases[] = {
      {"CR LF, last line unended", "ab\r\ncd", {"ab", "cd"}},
      {"LF", "ab\ncd\n", {"ab", "cd"}},
      {"lone CR stays", "a\rb\n\r", {"a\rb", "\r"}},
      {"CR CR LF loses one CR", "a\r\r\n", {"a\r"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"empty stream", "", {}},
      {"NUL inside a line", std::string("a\0b\n\0\n", 6), {std::string("a\0b", 3), std::string(1, '\0')}},
   };
   for (const Case &c : cases) {
      Read r = ReadAll(c.data);
      EXPECT_EQ(c.lines, r.lines) << c.what;
      EXPECT_EQ(StdIO_EOF, r.last) << c.what;
   }
}

TEST(StdIO, LongLines)
{
   std::string line3000(3000, 'x');
   line3000[1500] = '\0';
   Read r = ReadAll(line3000 + "\n" + "tail\n");
   EXPECT_EQ((std::vector<std::string>{line3000, "tail"}), r.lines);

   // A CR LF split across two reads: the first read takes 1023 bytes, the
   // CR being the last of them.
   std::string crAtEdge = std::string(1022, 'y') + "\r\nnext\n";
   r = ReadAll(crAtEdge);
   EXPECT_EQ((std::vector<std::string>{std::string(1022, 'y'), "next"}), r.lines);
}

TEST(StdIO, LengthLimitIsCheckedBetweenReads)
{
   Read r = ReadAll(std::string(3000, 'x') + "\n", 1024);
   EXPECT_TRUE(r.lines.empty());
   EXPECT_EQ(StdIO_Error, r.last);
   EXPECT_EQ(E2BIG, r.error);

   // 1023 bytes arrive in the first read, no more than the limit: the next
   // read happens and brings the rest.
   r = ReadAll(std::string(1500, 'x') + "\n", 1024);
   EXPECT_EQ((std::vector<std::string>{std::string(1500, 'x')}), r.lines);

   // A line that comes whole in the first read is returned past the limit.
   r = ReadAll(std::string(500, 'x') + "\nok\n", 100);
   EXPECT_EQ((std::vector<std::string>{std::string(500, 'x'), "ok"}), r.lines);
   EXPECT_EQ(StdIO_EOF, r.last);
}

TEST(StdIO, StreamErrorIsReported)
{
   FILE *f = fopen("/", "r");   // a directory opens but cannot be read
   ASSERT_NE(nullptr, f);
   char *line = (char *)0x1;
   EXPECT_EQ(StdIO_Error, StdIO_ReadNextLine(f, &line, 0, NULL));
   EXPECT_EQ(EISDIR, errno);
   EXPECT_EQ((char *)0x1, line);
   fclose(f);
}
