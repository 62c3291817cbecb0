/*
 * Localizable messages through a recording callback table: what reaches the
 * user, what reaches the log, and how preferences suppress or answer in
 * advance.  Fatal misuse and the text-mode backend's input handling are
 * watched in forked children.
 */

#include <gtest/gtest.h>
#include <map>
#include <stdio.h>
#include <string>
#include <vector>

#include "childProcess.h"
#include "msg.h"
#include "panic.h"

namespace {

// One call to the recording callbacks. Fields that a kind of call does not use keep their
// defaults, and a progress call stores its percentage in severity.
struct Call {
   std::string kind;
   int severity = -1;
   std::string text;
   std::string id;
   std::vector<std::string> labels;
   int defaultIndex = -1;
};

// Filled by the recorders in the order of the calls. gAnswer is what questions and hints return,
// and gNeverAgain makes a hint decline to be shown again.
std::vector<Call> gCalls;
int gAnswer = 0;
bool gNeverAgain = false;
std::string gLog;
std::map<std::string, std::string> gPrefs;

// Text and id are copied because the pointers need not outlive the call. A NULL id becomes "",
// since a std::string cannot be built from NULL.
void RecPost(int severity, const char *text, const char *id)
{
   Call c;
   c.kind = "post";
   c.severity = severity;
   c.text = text;
   c.id = id ? id : "";
   gCalls.push_back(c);
}

void RecPostSecondary(int severity, const char *text, const char *id)
{
   RecPost(severity, text, id);
   // Relabels the entry RecPost has just added, so a test can tell which of the two post callbacks
   // ran.
   gCalls.back().kind = "post2";
}

int RecQuestion(int defaultIndex, const char *const *labels, const char *text, const char *id)
{
   Call c;
   c.kind = "question";
   c.text = text;
   c.id = id ? id : "";
   c.defaultIndex = defaultIndex;
   // The label list ends with NULL and carries no count.
   for (int i = 0; labels[i] != NULL; i++) {
      c.labels.push_back(labels[i]);
   }
   gCalls.push_back(c);
   return gAnswer;
}

// The percentage goes into severity and the cancel flag is not recorded. The result 0 is what
// Msg_ProgressScaled is expected to hand back.
int RecProgress(const char *text, int percent, bool cancellable)
{
   Call c;
   c.kind = "progress";
   c.text = text;
   c.severity = percent;
   gCalls.push_back(c);
   return 0;
}

// The preference key is stored as the id. keepShowing is written only to refuse further hints and
// is otherwise left as the caller set it.
int RecHint(const char *key, const char *text, int hintType, bool *keepShowing)
{
   Call c;
   c.kind = "hint";
   c.text = text;
   c.id = key ? key : "";
   gCalls.push_back(c);
   if (gNeverAgain) {
      *keepShowing = false;
   }
   return gAnswer;
}

char *RecFileName(const char *title, const char *suggestion)
{
   return NULL;
}

// The entries are matched by position, so their order must follow the structure. Questions and
// hints use the same recorder for the primary and the secondary form, so only posts can be told
// apart by kind.
const MsgCallbackTable kRecording = {
   RecPost, RecFileName, RecQuestion, RecProgress, RecHint,
   RecPostSecondary, RecQuestion, RecHint, NULL, NULL, NULL,
};

// Collects log output in one string across calls, so tests can compare it whole. A single call is
// cut at 8191 bytes.
void RecLogV(const char *fmt, va_list args)
{
   char buf[8192];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

std::string gWarnings;
void RecWarningV(const char *fmt, va_list args)
{
   char buf[8192];
   vsnprintf(buf, sizeof buf, fmt, args);
   gWarnings += buf;
}

bool PrefBool(bool def, const char *name)
{
   auto it = gPrefs.find(name);
   return it == gPrefs.end() ? def : it->second == "TRUE";
}

// Stored values and defaults are both returned as heap copies; a NULL default stays NULL.
char *PrefString(const char *def, const char *name)
{
   auto it = gPrefs.find(name);
   if (it != gPrefs.end()) {
      return strdup(it->second.c_str());
   }
   return def ? strdup(def) : NULL;
}

// Writes to the same map the other hooks read, so a choice the message code saves is seen by its
// next lookup.
void PrefSetBool(bool value, const char *name)
{
   gPrefs[name] = value ? "TRUE" : "FALSE";
}

// Runs the message code with recorded callbacks, log, warnings and preferences, all emptied before
// each test.
class MsgTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A common state of the test's own, so the message state starts empty.
      saved = CommonState_Get();
      CommonState_Set(&common);
      gCalls.clear();
      gLog.clear();
      gWarnings.clear();
      gPrefs.clear();
      gAnswer = 0;
      gNeverAgain = false;
      RuntimeHooks hooks = {};
      hooks.logV = RecLogV;
      hooks.warningV = RecWarningV;
      hooks.prefGetBool = PrefBool;
      hooks.prefGetString = PrefString;
      hooks.prefSetBool = PrefSetBool;
      RuntimeHooks_Install(&hooks);
      Msg_SetCallback(&kRecording);
   }
   void TearDown() override
   {
      // The message state is released while the test's hooks and common state are still installed.
      Msg_Exit();
      RuntimeHooks_Reset();
      // With none before, ours stays: it lives as long as the program.
      if (saved != nullptr) {
         CommonState_Set(saved);
      }
   }

   static inline CommonState common = {};
   CommonState *saved = nullptr;
};

// Index 0 is Yes and 1 is No; the final NULL ends the list.
const char *const kYesNo[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No", NULL};

} // namespace

TEST_F(MsgTest, AppendsThenPostAreShownTogetherAndTheListIsEmptied)
{
   Msg_Append("@&!*@*@(msg.test.first)First %d.\n", 1);
   Msg_Append("@&!*@*@(msg.test.second)Second %s.\n", "two");
   EXPECT_TRUE(Msg_Present());
   EXPECT_STREQ("First 1.\nSecond two.\n", Msg_GetMessages());
   Msg_Post(MSG_WARNING, "@&!*@*@(msg.test.post)Posted.\n");

   ASSERT_EQ(1u, gCalls.size());
   EXPECT_EQ("post", gCalls[0].kind);
   EXPECT_EQ(MSG_WARNING, gCalls[0].severity);
   // The pending texts come first, in the order they were added, followed by the posted one. The
   // user gets a single message, and its id is that of the post, not of an appended text.
   EXPECT_EQ("First 1.\nSecond two.\nPosted.\n", gCalls[0].text);
   EXPECT_EQ("msg.test.post", gCalls[0].id);
   EXPECT_FALSE(Msg_Present());
   EXPECT_STREQ("", Msg_GetMessages());
   // The log has one heading, then each message on its own line with its identifier, then a ruler.
   EXPECT_EQ("Msg_Post: Warning\n"
             "[msg.test.first] First 1.\n"
             "[msg.test.second] Second two.\n"
             "[msg.test.post] Posted.\n"
             "----------------------------------------\n",
             gLog);

   Msg_PostSecondary(MSG_INFO, "@&!*@*@(msg.test.other)Other.\n");
   ASSERT_EQ(2u, gCalls.size());
   EXPECT_EQ("post2", gCalls[1].kind);
   EXPECT_EQ("Other.\n", gCalls[1].text);
}

TEST_F(MsgTest, ResetLogsWhatWasPendingOnlyWhenAsked)
{
   Msg_Append("@&!*@*@(msg.test.a)A\n");
   Msg_Reset(false);
   EXPECT_EQ("", gLog);
   Msg_Append("@&!*@*@(msg.test.b)B\n");
   // The returned text can still be read although the list is already empty.
   EXPECT_STREQ("B\n", Msg_GetMessagesAndReset());
   EXPECT_FALSE(Msg_Present());
   Msg_Append("@&!*@*@(msg.test.c)C\n");
   Msg_Reset(true);
   EXPECT_EQ("Msg_Reset:\n[msg.test.c] C\n----------------------------------------\n", gLog);
   Msg_Reset(true);  // nothing pending: nothing logged
   // gLog begins with the heading at position 0, so a search from 1 finds only a second one, which
   // the empty reset must not write.
   EXPECT_EQ(std::string::npos, gLog.find("Msg_Reset:", 1));
}

TEST_F(MsgTest, IdentifierOf127BytesIsAcceptedAnd128Stops)
{
   // Four bytes of "msg." and 123 letters make 127, the longest identifier accepted.
   std::string id127 = "msg." + std::string(123, 'a');
   std::string id128 = id127 + "b";
   ASSERT_EQ(127u, id127.size());
   std::string text = MSG_MAGIC + id127 + ")ok";
   // The text has no conversions, so the 0 is an argument it never reads.
   Msg_Append(text.c_str(), 0);
   Msg_Reset(true);
   EXPECT_NE(std::string::npos, gLog.find("[" + id127 + "] ok")) << gLog;
   // The longer identifier stops the process, so it is tried in a child, where the exit status and
   // the error output can be examined.
   ChildResult bad = RunInChild([&] {
      std::string fmt = MSG_MAGIC + id128 + ")too long";
      Msg_Append(fmt.c_str(), 0);
   });
   ASSERT_TRUE(bad.exited);
   EXPECT_EQ(255, bad.status);
   EXPECT_NE(std::string::npos, bad.err.find("NOT_IMPLEMENTED")) << bad.err;
}

TEST_F(MsgTest, UnmarkedFormatIsAProgrammingError)
{
   // The text lacks the marker and identifier that a localizable message must begin with, which
   // ends the process with an assertion.
   ChildResult r = RunInChild([] { Msg_Append("plain text\n"); });
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(255, r.status);
   EXPECT_NE(std::string::npos, r.err.find("ASSERT")) << r.err;
}

TEST_F(MsgTest, NoOkSuppressesAllButErrors)
{
   // "msg.noOK" holds back everything below an error and warns instead, unless "msg.noOKnoWarning"
   // is set as well. "msg.autoAnswer" holds back errors too.
   struct Case {
      const char *name;
      std::map<std::string, std::string> prefs;
      int severity;
      bool shown;
      bool warned;
   } cases[] = {
      {"plain", {}, MSG_WARNING, true, false},
      {"noOK warning", {{"msg.noOK", "TRUE"}}, MSG_WARNING, false, true},
      {"noOK error", {{"msg.noOK", "TRUE"}}, MSG_ERROR, true, false},
      {"noOK quietly", {{"msg.noOK", "TRUE"}, {"msg.noOKnoWarning", "TRUE"}}, MSG_INFO, false,
       false},
      {"autoAnswer error", {{"msg.autoAnswer", "TRUE"}}, MSG_ERROR, false, true},
   };
   for (const Case &c : cases) {
      gPrefs = c.prefs;
      gCalls.clear();
      gWarnings.clear();
      Msg_Post(c.severity, "@&!*@*@(msg.test.x)Text %s\n", c.name);
      EXPECT_EQ(c.shown, gCalls.size() == 1) << c.name;
      // The warning puts "MSG: " before the text and a newline after it. The text brings its own
      // newline, hence two at the end.
      EXPECT_EQ(c.warned ? "MSG: Text " + std::string(c.name) + "\n\n" : "", gWarnings) << c.name;
      // A message that was held back must be cleared as well, or it would turn up in front of the
      // next one.
      EXPECT_FALSE(Msg_Present()) << c.name;
   }
}

TEST_F(MsgTest, QuestionsAskTheBackendOrTakeAPresetAnswer)
{
   // The primary form: asked, with localized labels; the answer is returned.
   gAnswer = 1;
   Msg_Append("@&!*@*@(msg.test.before)Before.\n");
   // The default is 0 and the recorder answers 1, so a result of 1 proves that the answer came
   // from the callback.
   EXPECT_EQ(1, Msg_Question(kYesNo, 0, "@&!*@*@(msg.test.q)Go on?\n"));
   ASSERT_EQ(1u, gCalls.size());
   EXPECT_EQ("Before.\nGo on?\n", gCalls[0].text);
   EXPECT_EQ((std::vector<std::string>{"Yes", "No"}), gCalls[0].labels);
   EXPECT_EQ(0, gCalls[0].defaultIndex);
   EXPECT_FALSE(Msg_Present());
   EXPECT_NE(std::string::npos, gLog.find("Msg_Question: msg.test.q reply=1\n"));

   // With default 1 and a callback that answers 0, a result of 1 can only be the automatic
   // default. "yEs" matches the label "Yes" regardless of case and gives index 0 without asking. A
   // preset that matches no label is ignored and the question is asked.
   struct Case {
      const char *name;
      std::map<std::string, std::string> prefs;
      int expected;
      bool asked;
   } cases[] = {
      {"no preset", {}, 0, true},
      {"autoAnswer", {{"msg.autoAnswer", "TRUE"}}, 1, false},
      {"answer in any case", {{"answer.msg.test.q2", "yEs"}}, 0, false},
      {"answer that is no label", {{"answer.msg.test.q2", "maybe"}}, 0, true},
   };
   for (const Case &c : cases) {
      gPrefs = c.prefs;
      gCalls.clear();
      gAnswer = 0;
      EXPECT_EQ(c.expected, Msg_QuestionSecondary(kYesNo, 1, "@&!*@*@(msg.test.q2)Sure?\n"))
         << c.name;
      EXPECT_EQ(c.asked, gCalls.size() == 1) << c.name;
      EXPECT_FALSE(Msg_Present()) << c.name;
   }
}

TEST_F(MsgTest, HintNeverShownAgainOnceRefused)
{
   // Has to be set explicitly, because hints are hidden when this preference is missing.
   gPrefs["hints.hideAll"] = "FALSE";
   gNeverAgain = true;
   EXPECT_EQ(0, Msg_Hint(true, 0, "@&!*@*@(msg.test.hint)Did you know %d?\n", 7));
   ASSERT_EQ(1u, gCalls.size());
   // The preference key is the message identifier with its leading "msg." replaced by "hint.".
   EXPECT_EQ("hint.test.hint", gCalls[0].id);
   EXPECT_EQ("Did you know 7?\n", gCalls[0].text);
   EXPECT_EQ("FALSE", gPrefs["hint.test.hint"]);
   // The refusal was saved under that key, so the callback is not called again. The result 2 lies
   // outside the answers and means that the hint was not shown.
   EXPECT_EQ(2, Msg_Hint(true, 0, "@&!*@*@(msg.test.hint)Did you know %d?\n", 7));
   EXPECT_EQ(1u, gCalls.size());
   EXPECT_NE(std::string::npos, gLog.find("Msg_Hint: msg.test.hint (not shown)\n"));

   // Hidden by default ("hints.hideAll" unset is true).
   gPrefs.clear();
   EXPECT_EQ(2, Msg_Hint(true, 1, "@&!*@*@(msg.test.other)Other\n"));
   EXPECT_EQ(1u, gCalls.size());
}

TEST_F(MsgTest, ProgressScaledMapsAStepsShare)
{
   // The shown value is (100 * index + percent) / count, rounded down: 50 in step 1 of 4 gives 150
   // / 4 = 37, and 50 in step 2 of 3 gives 250 / 3 = 83. With a count of 0 the percentage passes
   // through unscaled, even -1. Otherwise values outside 0 to 100 show nothing.
   struct Case {
      int percent, index, count;
      int shown;  // -2: nothing shown
   } cases[] = {
      {50, 1, 4, 37}, {0, 1, 4, 25}, {100, 1, 4, 50}, {100, 3, 4, 100},
      {0, 0, 3, 0},   {50, 2, 3, 83}, {-1, 1, 4, -2}, {101, 1, 4, -2},
      {42, 0, 0, 42}, {-1, 0, 0, -1},
   };
   for (const Case &c : cases) {
      gCalls.clear();
      EXPECT_EQ(0, Msg_ProgressScaled(c.percent, c.index, c.count, false));
      if (c.shown == -2) {
         EXPECT_TRUE(gCalls.empty()) << c.percent << " " << c.index << "/" << c.count;
      } else {
         ASSERT_EQ(1u, gCalls.size());
         EXPECT_EQ(c.shown, gCalls[0].severity) << c.percent << " " << c.index << "/" << c.count;
         EXPECT_EQ("", gCalls[0].text);
      }
   }
}

TEST(MsgText, PromptsReadUntilAValidAnswerAndStopAtEndOfInput)
{
   // In the first case "x" is not a number and 7 is out of range, so both are asked again, and " 1
   // " is accepted despite the blanks and the carriage return. The others run out of input and
   // fall back to the default, 2.
   struct Case {
      const char *name;
      const char *input;
      int expected;
   } cases[] = {
      {"valid after junk", "x\n7\n 1 \r\n", 1},
      {"end of input takes the default", "9\n", 2},
      {"empty input takes the default", "", 2},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild([&] {
         FILE *in = tmpfile();
         fputs(c.input, in);
         // Needed before the descriptor is shared: it writes out the buffered text and moves the
         // file position, which dup2 shares, back to the start.
         rewind(in);
         dup2(fileno(in), 0);
         const char *const labels[] = {"a", "b", "c", NULL};
         // The chosen index travels back to the parent as the exit status.
         _exit(MsgTextQuestion(2, labels, "Pick", NULL));
      });
      ASSERT_TRUE(r.exited) << c.name;
      EXPECT_EQ(c.expected, r.status) << c.name;
      EXPECT_NE(std::string::npos, r.out.find("0) a\n1) b\n2) c\n")) << c.name;
      EXPECT_NE(std::string::npos, r.out.find("Please choose a number [0-2]: ")) << c.name;
   }

   ChildResult r = RunInChild([] {
      FILE *in = tmpfile();
      // The blank lines are skipped, and only the first word of the next line is taken as the
      // name.
      fputs("\n  \nname.cfg rest\n", in);
      rewind(in);
      dup2(fileno(in), 0);
      char *name = MsgTextGetFileName("Save", "x.cfg");
      printf("[%s]", name);
      // _exit does not flush stdio buffers, so without this the bracketed name could be lost.
      fflush(stdout);
      // The input is used up by now: the " rest" left on the earlier line must not be taken as a
      // second name, and end of input gives NULL.
      char *none = MsgTextGetFileName(NULL, NULL);
      _exit(none == NULL ? 0 : 1);
   });
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(0, r.status);
   EXPECT_NE(std::string::npos, r.out.find("-- Save --\nEnter a file name (suggestion: x.cfg) > "));
   EXPECT_NE(std::string::npos, r.out.find("[name.cfg]"));
}
