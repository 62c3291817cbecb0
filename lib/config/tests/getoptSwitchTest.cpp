/*
 * getoptSwitchTest.cpp --
 *
 *    The option parser over whole command lines: each case lists the words
 *    and what successive calls answer.
 */

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "getoptSwitch.h"

namespace {

struct Parsed {
   std::vector<std::string> answers;   // option characters, with "=arg" when one came
   int indexAtEnd;
};

Parsed
ParseAll(std::vector<std::string> words, const char *dash, const char *slash, int questionMark = 1)
{
   words.insert(words.begin(), "prog");
   std::vector<char *> argv;
   for (auto &w : words) {
      argv.push_back(w.data());
   }
   Getopt_Reset();
   Getopt_QuestionMark = questionMark;
   Parsed parsed;
   for (int guard = 0; guard < 20; guard++) {
      int c = Getopt_GetEx((int)argv.size(), argv.data(), dash, slash);
      if (c == -1) {
         break;
      }
      std::string answer(1, (char)c);
      if (Getopt_Argument != NULL) {
         answer += std::string("=") + Getopt_Argument;
      }
      parsed.answers.push_back(answer);
   }
   parsed.indexAtEnd = Getopt_Index;
   return parsed;
}

TEST(GetoptSwitchTest, CommandLines)
{
   struct {
      std::vector<std::string> words;
      const char *dash, *slash;
      int questionMark;
      std::vector<std::string> answers;
      int indexAtEnd;
   } cases[] = {
      // Grouped options, an argument in the next word, the operands left.
      {{"-ab", "-c", "value", "file"}, "abc:", "abc:", 1, {"a", "b", "c=value"}, 4},
      // The argument joined to its option.
      {{"-cvalue", "file"}, "c:", "c:", 1, {"c=value"}, 2},
      // Each switch character has its own list.
      {{"/b", "-a", "/a"}, "a", "b", 1, {"b", "a", "?"}, 4},
      {{"/a"}, "a", "b", 0, {"a"}, 2},
      // "--" and "-" end the options and are consumed; an operand is not.
      {{"-a", "--", "-b"}, "ab", "ab", 1, {"a"}, 3},
      {{"-", "-a"}, "a", "a", 1, {}, 2},
      {{"file", "-a"}, "a", "a", 1, {}, 1},
      // A missing argument and a ':' as option.
      {{"-c"}, "c:", "c:", 1, {"?"}, 2},
      {{"-c"}, "c:", "c:", 0, {"c"}, 2},
      {{"-:"}, "a", "a", 1, {"?"}, 2},
      {{"-:"}, "a", "a", 0, {":"}, 2},
   };
   for (const auto &c : cases) {
      Parsed parsed = ParseAll(c.words, c.dash, c.slash, c.questionMark);
      std::string line;
      for (const auto &w : c.words) {
         line += w + " ";
      }
      EXPECT_EQ(c.answers, parsed.answers) << line;
      EXPECT_EQ(c.indexAtEnd, parsed.indexAtEnd) << line;
   }
}

TEST(GetoptSwitchTest, TheLastSwitchIsRecorded)
{
   ParseAll({"/x"}, "a", "b");
   EXPECT_EQ('/', Getopt_LastSwitch()[0]);
   EXPECT_EQ('x', Getopt_LastSwitch()[1]);
}

} // namespace
