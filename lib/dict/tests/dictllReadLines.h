/*
 * dictllReadLines.h --
 *
 *    One stream both platforms' readers must give the same lines from: an
 *    assignment ending "\r\n", a line that sets nothing ending "\n", and an
 *    assignment with no line end before the end of the file.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "dictll.h"

namespace dictlltest {

const char kMixedEndings[] = "x = \"1\"\r\nnot one\nlast = \"2\"";

/* Reads `f` (holding kMixedEndings, at its start) to its end and closes it. */
inline void
ExpectMixedEndingLines(FILE *f)
{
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

} // namespace dictlltest
