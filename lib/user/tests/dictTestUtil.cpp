/*
 * The shared helpers of the dictionary, preference and catalog tests.
 */

#include "dictTestUtil.h"

#include <algorithm>
#include <dirent.h>
#include <stdarg.h>

namespace dicttest {

namespace {

// Supplies the recording message backend, the log capture and the temporary directory for the
// tests. The Rec functions and CaptureLogV are plain callbacks, so what they gather sits in these
// globals, and InstallRecordingBackend or the LogCapture constructor clears it. TempDirTest::SetUp
// runs the former for each test.
std::vector<Post> gPosts;
int gAnswer = 0;
int gQuestions = 0;
std::string gLogText;
RuntimeHooks gSavedHooks;

void
RecPost(int severity, const char *text, const char *)
{
   gPosts.push_back({severity, text});
}

int
RecQuestion(int, const char *const *, const char *, const char *)
{
   gQuestions++;
   return gAnswer;
}

int
RecProgress(const char *, int, bool)
{
   return 0;
}

int
RecHint(const char *, const char *, int, bool *)
{
   return 0;
}

char *
RecFileName(const char *, const char *)
{
   return NULL;
}

void
CaptureLogV(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLogText += buf;
}

} // namespace

std::vector<std::string>
ListDir(const std::string &path)
{
   std::vector<std::string> names;
   DIR *d = opendir(path.c_str());
   if (d == NULL) {
      return names;
   }
   while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
         names.push_back(n);
      }
   }
   closedir(d);
   std::sort(names.begin(), names.end());
   return names;
}

std::vector<Post> &Posts() { return gPosts; }
int &Answer() { return gAnswer; }
int &Questions() { return gQuestions; }

void
InstallRecordingBackend()
{
   static const MsgCallbackTable table = {
      RecPost, RecFileName, RecQuestion, RecProgress, RecHint,
      RecPost, RecQuestion, RecHint,     NULL,        NULL, NULL,
   };
   Msg_SetCallback(&table);
   gPosts.clear();
   gAnswer = 0;
   gQuestions = 0;
}

LogCapture::LogCapture()
{
   // One global holds the saved table, so only one LogCapture may be alive at a time; a second
   // would save the first one's capture function.
   gSavedHooks = *RuntimeHooks_Get();
   gLogText.clear();
   RuntimeHooks hooks = {};
   hooks.logV = CaptureLogV;
   // Log and Warning text end up in the same string, in call order.
   hooks.warningV = CaptureLogV;
   RuntimeHooks_Install(&hooks);
}

LogCapture::~LogCapture()
{
   // RuntimeHooks_Install skips null slots, but the snapshot of a live table has none, so this
   // restores both functions.
   RuntimeHooks_Install(&gSavedHooks);
}

const std::string &
LogCapture::Text() const
{
   return gLogText;
}

void
TempDirTest::SetUp()
{
   if (CommonState_Get() == NULL) {
      CommonState_Init();
   }
   char tmpl[] = "/tmp/dicttestXXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   dir = tmpl;
   InstallRecordingBackend();
   Msg_Reset(false);
}

void
TempDirTest::TearDown()
{
   Msg_Reset(false);
   std::string cmd = "rm -rf '" + dir + "'";
   EXPECT_EQ(0, system(cmd.c_str()));
}

} // namespace dicttest
