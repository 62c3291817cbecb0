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
#include "dictllReadLines.h"

namespace {

TEST(DictLLStreamWin32, ReadsLinesOfBothEndingsAndTheEnd)
{
   FILE *f = tmpfile();
   ASSERT_NE(f, nullptr);
   const char *text = dictlltest::kMixedEndings;
   const size_t size = sizeof dictlltest::kMixedEndings - 1;
   ASSERT_EQ(fwrite(text, 1, size, f), size);
   rewind(f);
   dictlltest::ExpectMixedEndingLines(f);
}

} // namespace
