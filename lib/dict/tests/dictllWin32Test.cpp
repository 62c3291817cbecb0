/*
 * dictllWin32Test.cpp --
 *
 *    The line reader of dictionary files on Windows, where the C library
 *    has neither memrchr (the reader's search for the end of a line read)
 *    nor fmemopen: lines with both endings, a line without one at the end,
 *    and the end of the file, read from a real file.
 */

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "dictll.h"

namespace {

TEST(DictLLStreamWin32, ReadsLinesOfBothEndingsAndTheEnd)
{
   FILE *f = tmpfile();
   ASSERT_NE(f, nullptr);
   const char text[] = "x = \"1\"\r\nnot one\nlast = \"2\"";
   ASSERT_EQ(fwrite(text, 1, sizeof text - 1, f), sizeof text - 1);
   rewind(f);
   struct Want {
      const char *line;
      const char *name;
      const char *value;
   } want[] = {{"x = \"1\"", "x", "1"}, {"not one", NULL, NULL}, {"last = \"2\"", "last", "2"}};
   for (const Want &w : want) {
      char *line, *name, *value;
      ASSERT_EQ(DictLL_ReadLine(f, &line, &name, &value), DICTLL_LINE) << w.line;
      EXPECT_STREQ(line, w.line);
      EXPECT_STREQ(name, w.name);
      EXPECT_STREQ(value, w.value);
      free(line);
      free(name);
      free(value);
   }
   char *line, *name, *value;
   EXPECT_EQ(DictLL_ReadLine(f, &line, &name, &value), DICTLL_EOF);
   EXPECT_EQ(line, nullptr);
   fclose(f);
}

} // namespace
