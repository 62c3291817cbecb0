/*
 * Fatal path: what reaches standard error, the log and the user, and how
 * the process ends, watched from outside in a forked child.
 */

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include <thread>
#include <unistd.h>

#include "childProcess.h"
#include "panic.h"
#include "util.h"

namespace {

// In the child, log lines go to stdout tagged "LOG:" and the user message
// tagged "USER:", so the parent can tell the three outputs apart.
void RecordLogV(const char *fmt, va_list args)
{
   fputs("LOG:", stdout);
   vfprintf(stdout, fmt, args);
   // Flushed at once because stdout is not line-buffered when it goes to a pipe or file. A child
   // that ends without stdio's cleanup would otherwise lose the line.
   fflush(stdout);
}

// Collects the appended parts of a user message until RecordPostV prints and clears them. Each
// forked child works on its own copy, so nothing one child appends reaches the parent or the next
// child.
std::string gUserText;

void RecordAppendV(const char *fmt, va_list args)
{
   // Longer text would be cut at 8191 bytes, far above the 1023 a panic message may have. The
   // message id in front of the format is stripped, so only the English text is recorded.
   char buf[8192];
   vsnprintf(buf, sizeof buf, Msg_StripMSGID(fmt), args);
   gUserText += buf;
}

// Appends the posted text to what is already waiting and then prints the whole, so appended parts
// come out in order under a single "USER(severity):" tag.
void RecordPostV(int severity, const char *fmt, va_list args)
{
   RecordAppendV(fmt, args);
   printf("USER(%d):%s", severity, gUserText.c_str());
   fflush(stdout);
   gUserText.clear();
}

bool RecordPresent(void) { return !gUserText.empty(); }
const char *LogName(void) { return "/tmp/ui-1234.log"; }

// Hooks not named here stay null from the empty initializer. Without withLogFile that includes
// logFileName, which is how a test says that there is no log file.
void InstallRecorders(bool withLogFile)
{
   RuntimeHooks hooks = {};
   hooks.logV = RecordLogV;
   hooks.msgAppendV = RecordAppendV;
   hooks.msgPostV = RecordPostV;
   hooks.msgPresent = RecordPresent;
   if (withLogFile) {
      hooks.logFileName = LogName;
   }
   RuntimeHooks_Install(&hooks);
}

// The search moves on by one character and not by the needle's length, so overlapping matches
// count too: "aa" occurs twice in "aaa".
size_t Count(const std::string &hay, const std::string &needle)
{
   size_t n = 0;
   for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
      n++;
   }
   return n;
}

} // namespace

TEST(Panic, FirstPanicWithDefaultsPrintsMessageAndExits255)
{
   // Nothing installed yet: the defaults must carry a first panic through.
   ChildResult r = RunInChild([] { Panic("early failure %d\n", 42); });
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(255, r.status);
   EXPECT_NE(std::string::npos, r.err.find("early failure 42\n"));
   EXPECT_EQ(std::string::npos, r.err.find("Panic loop"));
   EXPECT_NE(std::string::npos, r.err.find("unknown thread"));
   EXPECT_NE(std::string::npos, r.err.find("Please request support.  "));
}

TEST(Panic, LongMessageIsCutTo1023EverywhereAndPercentSignsPass)
{
   std::string longText(3000, 'x');
   ChildResult r = RunInChild([&] {
      InstallRecorders(true);
      // The percent signs arrive as an argument, so the first formatting leaves them in the text.
      // If that text were later used as a format itself, "%d %s" would be expanded again and the
      // comparisons below would fail.
      Panic("%s%s", "100% done %d %s ", longText.c_str());
   });
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(255, r.status);
   // The text before the x's is 16 bytes long, so 1007 of the 3000 x's remain and the whole is
   // 1023 bytes.
   std::string cut = "100% done %d %s " + longText.substr(0, 1023 - 16);
   ASSERT_EQ(1023u, cut.size());
   EXPECT_EQ(cut, r.err.substr(0, 1023));
   // The first 1023 bytes would match even if nothing had been cut. That no further x follows them
   // shows where the cut lies.
   EXPECT_EQ(std::string::npos, r.err.find(cut + "x"));
   size_t logged = r.out.find("LOG:" + cut);
   ASSERT_NE(std::string::npos, logged) << "log line";
   // The 4 skips "LOG:", which leads to the character just behind the cut text in the log line.
   EXPECT_NE('x', r.out[logged + 4 + cut.size()]) << "log line not cut";
   EXPECT_NE(std::string::npos, r.out.find("unrecoverable error: (unknown thread)\n" + cut));
   EXPECT_EQ(std::string::npos, r.out.find(cut + "x"));
}

TEST(Panic, UserMessageNamesTheLogAndAsksForSupport)
{
   // A null core means no core file, an empty one means a core file whose place is unknown, and
   // any other value is its path. The expected texts follow from the combination with logFile.
   struct Case {
      bool logFile;
      const char *core;     // core file name, or NULL
      std::vector<std::string> expected;
   } cases[] = {
      {false, NULL, {"Please request support.  "}},
      {true, NULL, {"A log file is available in \"/tmp/ui-1234.log\".  ",
                    "include the contents of the log file.  "}},
      {true, "", {"A core file is available somewhere.  ",
                  "include the contents of the log file and core file.  "}},
      {false, "/tmp/core.7", {"A core file is available in \"/tmp/core.7\".  ",
                              "include the contents of the core file.  "}},
   };
   for (const Case &c : cases) {
      // Hooks and core file name are set inside the child, so the settings of one case cannot
      // carry over into the next.
      ChildResult r = RunInChild([&] {
         InstallRecorders(c.logFile);
         Panic_SetCoreFileName(c.core);
         Panic("boom\n");
      });
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(255, r.status);
      EXPECT_EQ(1u, Count(r.out, "USER(3):")) << r.out;
      EXPECT_NE(std::string::npos,
                r.out.find(PRODUCT_DISPLAY_NAME " unrecoverable error: (unknown thread)\nboom\n"));
      for (const std::string &text : c.expected) {
         EXPECT_NE(std::string::npos, r.out.find(text)) << text << "\n" << r.out;
      }
      EXPECT_NE(std::string::npos, r.out.find("run tamric-support.\nWe will respond on the basis"));
      // Compares both ways: the log sentence must appear when there is a log file and must be
      // absent when there is none.
      EXPECT_EQ(c.logFile, r.out.find("A log file") != std::string::npos);
   }
}

namespace {
// Stands in for a message backend that fails while it shows the first panic, so Panic is entered
// again before the first call has finished.
void PanickingPostV(int severity, const char *fmt, va_list args)
{
   Panic("backend failed\n");
}
} // namespace

TEST(Panic, PanicInsideTheMessageBackendEndsInPanicLoop)
{
   ChildResult r = RunInChild([] {
      InstallRecorders(false);
      // Only msgPostV is set in this second set of hooks. The "LOG:" lines expected below can come
      // only from RecordLogV, so the test relies on the install leaving hooks alone where the new
      // member is null.
      RuntimeHooks hooks = {};
      hooks.msgPostV = PanickingPostV;
      RuntimeHooks_Install(&hooks);
      Panic("first\n");
   });
   ASSERT_TRUE(r.exited);
   // A panic loop ends with status 1, which tells it apart from the 255 of an ordinary panic.
   EXPECT_EQ(1, r.status);
   // Compares all of standard error, so the nested message and the loop notice must each appear
   // once, with nothing else between or after them.
   EXPECT_EQ("first\nbackend failed\nPanic loop\n", r.err);
   EXPECT_NE(std::string::npos, r.out.find("LOG:first\n"));
   EXPECT_NE(std::string::npos, r.out.find("LOG:backend failed\nLOG:Panic loop\n"));
}

TEST(Panic, LoopSettingParksTheProcessUntilCleared)
{
   ChildResult r = RunInChild([] {
      Panic_SetLoopOnPanic(true);
      // Plays the debugger: reads what the process says on standard error,
      // passes it on, and clears the setting once the process says it is
      // parked.
      int said[2];
      if (pipe(said) != 0) {
         // A status of its own, so that a failed pipe is not mistaken for an ordinary panic (255)
         // or a panic loop (1).
         _exit(3);
      }
      // Keeps the real standard error before descriptor 2 is pointed at the pipe. The thread
      // writes to it, so the parent still sees all the output.
      int err = dup(2);
      dup2(said[1], 2);
      close(said[1]);
      // Detached because Panic does not return here to join it. The descriptors are captured by
      // value, so the thread does not depend on this frame's variables.
      std::thread([in = said[0], err] {
         std::string seen;
         char buf[256];
         ssize_t n;
         while ((n = read(in, buf, sizeof buf)) > 0) {
            (void)!write(err, buf, (size_t)n);
            // One read may end in the middle of the marker, so the search runs over everything
            // read so far. The text was passed on before the setting is cleared, while the process
            // is still parked.
            seen.append(buf, (size_t)n);
            if (seen.find("Looping pid=") != std::string::npos) {
               Panic_SetLoopOnPanic(false);
            }
         }
      }).detach();
      Panic("parked\n");
   });
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(255, r.status);
   size_t parked = r.err.find("parked\n");
   ASSERT_EQ(0u, parked);
   EXPECT_NE(std::string::npos, r.err.find("Looping pid=", parked));
}

TEST(Panic, ChecksUseTheirFixedFormats)
{
   struct Case {
      void (*fire)();
      const char *prefix;
   } cases[] = {
      {[] { ASSERT(1 == 2); }, "ASSERT "},
      {[] { ASSERT_BUG(77, false); }, "ASSERT "},
      {[] { NOT_IMPLEMENTED(); }, "NOT_IMPLEMENTED "},
      {[] { NOT_REACHED(); }, "NOT_REACHED "},
      {[] { ASSERT_MEM_ALLOC((void *)NULL); }, "MEM_ALLOC "},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild(c.fire);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(255, r.status);
      // Position 0 means that the message starts with the prefix. The macros expand in this file,
      // so its name follows directly.
      EXPECT_EQ(0u, r.err.find(std::string(c.prefix) + __FILE__ + ":")) << r.err;
   }
   // ASSERT_BUG shares its prefix with ASSERT, so the table cannot tell them apart. Only the bug
   // number at the end of the line does.
   ChildResult r = RunInChild([] { ASSERT_BUG(77, false); });
   EXPECT_NE(std::string::npos, r.err.find(" bugNr=77\n"));
}

TEST(Panic, SettersAndCommonState)
{
   Panic_SetBreakOnPanic(true);
   EXPECT_TRUE(Panic_GetBreakOnPanic());
   Panic_SetBreakOnPanic(false);
   EXPECT_FALSE(Panic_GetBreakOnPanic());

   // The record other tests of this process hang their state on stays
   // reachable: it is put back at the end.
   CommonState *previous = CommonState_Get();
   CommonState *made = CommonState_Set(NULL);
   ASSERT_NE(nullptr, made);
   EXPECT_EQ(made, CommonState_Get());
   for (void *slot : made->slot) {
      EXPECT_EQ(nullptr, slot);
   }
   // This record lives on the stack, so it must be replaced before the test returns, or
   // CommonState_Get would hand out a dangling pointer.
   CommonState mine = {};
   EXPECT_EQ(&mine, CommonState_Set(&mine));
   EXPECT_EQ(&mine, CommonState_Get());
   if (previous != NULL) {
      CommonState_Set(previous);
      // Freed only when the previous record is back in place. In the other branch this record
      // stays installed and must live on.
      free(made);
   } else {
      CommonState_Set(made);
   }
}

TEST(Panic, SafeStrdupAndDefaultsOfTheEarlyInterface)
{
   EXPECT_EQ(nullptr, UTIL_STRDUP(NULL));
   char *copy = UTIL_STRDUP("abc");
   EXPECT_STREQ("abc", copy);
   free(copy);

   // Drops any installed hooks, so the calls below show the built-in answers: the caller's default
   // for a preference, and the default button's index, here 1 for "No", for a question.
   RuntimeHooks_Reset();
   EXPECT_TRUE(Preference_GetBool(true, "any.key"));
   EXPECT_EQ(17, Preference_GetLong(17, "any.key"));
   char *s = Preference_GetString("dflt", "any.key");
   EXPECT_STREQ("dflt", s);
   free(s);
   EXPECT_EQ(nullptr, Preference_GetString(NULL, "any.key"));
   EXPECT_STREQ("unknown thread", VThread_CurName());
   const char *buttons[] = {"Yes", "No", NULL};
   EXPECT_EQ(1, Msg_Question(buttons, 1, "@&!*@*@(msg.q)Sure?"));
   EXPECT_STREQ("English", Msg_StripMSGID("@&!*@*@(msg.x.y)English"));
   EXPECT_STREQ("plain", Msg_StripMSGID("plain"));
}
