/*
 * The logger on a clock the test sets: date stamps and relative headers,
 * the threshold and level names, child loggers, the trace writer, entries
 * that never interleave, and the panic entry that aborts once its line is
 * out.
 */

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "classlib/exceptions.h"
#include "classlib/IO/files.h"
#include "classlib/IO/stringWriter.h"
#include "classlib/SystemEventLib/logFile.h"
#include "classlib/SystemEventLib/logger.h"
#include "classlib/SystemEventLib/rolloverWriter.h"
#include "classlib/SystemEventLib/traceWriter.h"
#include "classlibTestUtil.h"

using namespace zel;
using namespace zel::SystemEventLib;
using classlibtest::Text;

namespace {

/* 2026-12-16 00:24:13 UTC. */
const int64_t kStamp = 1797380653000;

// Pins the time zone to UTC, because the expected date stamps below are written out as UTC text.
class ClasslibLogger : public ::testing::Test
{
protected:
   void SetUp() override
   {
      setenv("TZ", "UTC", 1);
      tzset();
   }
};

TEST_F(ClasslibLogger, DateStampThenRelativeHeaders)
{
   classlibtest::FakeClock clock(kStamp);
   classlibtest::CapturedLog log;
   // The first entry carries the full date, and later headers count from its time: 59 minutes on,
   // the header reads 00:59:00.000.
   LogAt(LevelInfo, "started ", 1);
   clock.Set(kStamp + 59 * 60000);
   LogAt(LevelWarning, "late");
   // Exactly one hour after the stamp is still a relative header. One millisecond more writes a
   // new date and restarts the count, which is why the last entry, 5 ms later, reads 00:00:00.005.
   clock.Set(kStamp + 3600000);
   LogAt(LevelError, "an hour");
   clock.Set(kStamp + 3600001);
   LogAt(LevelInfo, "restamped");
   clock.Set(kStamp + 3600001 + 5);
   LogAt(LevelInfo, "after");
   EXPECT_EQ("[DATE 2026-12-16 00:24:13 info] started 1\n"
             "[00:59:00.000 warning] late\n"
             "[01:00:00.000 error] an hour\n"
             "[DATE 2026-12-16 01:24:13 info] restamped\n"
             "[00:00:00.005 info] after\n",
             log.Text());
}

TEST_F(ClasslibLogger, ThresholdAndLevelNames)
{
   classlibtest::FakeClock clock(kStamp);
   classlibtest::CapturedLog log;
   Logger *logger = log.Get();
   EXPECT_EQ(LevelInfo, logger->GetThreshold());
   EXPECT_STREQ("info", logger->GetLevelName());
   // A dropped entry must not use up the date stamp: the next one that is kept still gets it.
   LogAt(LevelVerbose, "dropped");
   LogAt(LevelError, "kept");
   EXPECT_EQ("[DATE 2026-12-16 00:24:13 error] kept\n", log.Text());

   // The rows depend on their order, as they share one logger. A name that isn't found leaves the
   // threshold as the row before set it, so "trivi" still finds LevelTrivia. Names must match in
   // full and in case.
   struct Case {
      const char *name;
      bool found;
      int32_t threshold;
   } cases[] = {
      {"Trivia", false, LevelInfo},
      {"trivia", true, LevelTrivia},
      {"trivi", false, LevelTrivia},
      {"none", true, LevelNone},
      {"", false, LevelNone},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.found, logger->SetLevelByName(String(String::Borrowed, c.name))) << c.name;
      EXPECT_EQ(c.threshold, logger->GetThreshold()) << c.name;
   }
   // SetThreshold takes a number that has no level name; the error comes only when the name is
   // asked for.
   logger->SetThreshold(8);
   try {
      logger->GetLevelName();
      ADD_FAILURE();
   } catch (RuntimeException *e) {
      EXPECT_STREQ("Unknown log level", e->GetMessage());
      delete e;
   }
   try {
      // Ending an entry that was never begun is an error, so BeginEntry has to come first.
      logger->EndEntry();
      ADD_FAILURE();
   } catch (RuntimeException *e) {
      EXPECT_STREQ("Missing log level", e->GetMessage());
      delete e;
   }
}

TEST_F(ClasslibLogger, ChildrenShareTheOutputAndHoldTheParent)
{
   classlibtest::FakeClock clock(kStamp);
   IO::StringWriter *target = IO::CreateStringWriter();
   // The logger takes over the writer, so the test never releases it and may read it only while a
   // logger that uses it is alive.
   Logger *root = CreateLogger(target);
   root->SetThreshold(LevelTrivia);
   Logger *child = root->CreateChild();
   // A new child starts with its parent's threshold and can then be given its own.
   EXPECT_EQ(LevelTrivia, child->GetThreshold());
   child->SetThreshold(LevelError);
   root->BeginEntry(LevelTrivia);
   LogItems(root, "root");
   // The child's header is relative to the date the root wrote, so the two share the stamp as well
   // as the output.
   child->BeginEntry(LevelError);
   LogItems(child, "child");
   root->Release();   // the child still holds it
   clock.Set(kStamp + 1);
   child->BeginEntry(LevelQuiet);
   LogItems(child, "still here");
   String text;
   target->GetString(String::Copy, text);
   EXPECT_EQ("[DATE 2026-12-16 00:24:13 trivia] root\n"
             "[00:00:00.000 error] child\n"
             "[00:00:00.001 quiet] still here\n",
             Text(text));
   child->Release();   // frees both, and the target
}

TEST_F(ClasslibLogger, TraceWriterAndRolloverWriter)
{
   classlibtest::FakeClock clock(kStamp);
   classlibtest::CapturedLog log(LevelVerbose);
   IO::StringWriter *inner = IO::CreateStringWriter();
   // The trace writer wraps the inner one, and only the outer is released here. The text that
   // passed through is therefore read before that release.
   IO::Writer *trace = CreateTraceWriter(log.Get(), LevelVerbose, inner);
   trace->Write("abc", 3);
   trace->Flush();
   String passed;
   inner->GetString(String::Copy, passed);
   EXPECT_EQ("abc", Text(passed));
   trace->Close();
   Release(trace);
   // With the threshold below the trace level, the write that follows adds nothing to the log, so
   // the expected text ends at Close.
   log.Get()->SetThreshold(LevelInfo);
   IO::Writer *quiet = CreateTraceWriter(log.Get(), LevelVerbose, IO::CreateStringWriter());
   quiet->Write("unseen", 6);
   Release(quiet);
   EXPECT_EQ("[DATE 2026-12-16 00:24:13 verbose] TraceWriter: \"abc\"\n"
             "[00:00:00.000 verbose] TraceWriter::Flush\n"
             "[00:00:00.000 verbose] TraceWriter::Close\n",
             log.Text());

   IO::Writer *rollover = CreateRolloverWriter("/var/log/host1", "host1", 7, 3);
   EXPECT_STREQ("host1", rollover->GetName());
   EXPECT_EQ(5, rollover->Write("lost.", 5));
   rollover->Flush();
   rollover->Close();
   EXPECT_EQ(-1, static_cast<RolloverWriter *>(rollover)->GetCurrentFile());
   Release(rollover);
}

TEST_F(ClasslibLogger, EntriesNeverInterleave)
{
   classlibtest::CapturedLog log;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      // Takes t by value, since the loop goes on changing it while the thread runs.
      threads.emplace_back([t] {
         for (int i = 0; i < 50; i++) {
            // Six separate items form one entry, so a logger that locked for each item and not for
            // the whole entry could let another thread in between them.
            LogAt(LevelInfo, "thread ", t, " entry ", i, " ", "end");
         }
      });
   }
   for (auto &thread : threads) {
      thread.join();
   }
   std::string text = log.Text();
   size_t lines = 0;
   for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      // Has to stop the test here: npos + 1 wraps to 0, and the loop would start over from the
      // beginning without end.
      ASSERT_NE(std::string::npos, end);
      std::string line = text.substr(start, end - start);
      EXPECT_NE(std::string::npos, line.find(" info] thread ")) << line;
      // The line must finish with "end", and the next check wants "thread" only once. Together
      // they rule out both a cut entry and two entries run together.
      EXPECT_EQ(line.size() - 3, line.rfind("end")) << line;
      EXPECT_EQ(line.find("thread"), line.rfind("thread")) << line;
      start = end + 1;
      lines++;
   }
   EXPECT_EQ(200u, lines);
}

TEST_F(ClasslibLogger, PanicEntryAbortsAfterItsLine)
{
   char pattern[] = "/tmp/classlibLogXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(pattern));
   std::string base = std::string(pattern) + "/host1";
   // The panic entry ends the process that logs it, so it runs in a child and the parent reads the
   // file afterwards.
   ChildResult child = RunInChild([&] {
      // Restores the default action, so that abort ends the child with SIGABRT even if a handler
      // was inherited.
      signal(SIGABRT, SIG_DFL);
      Logger *logger = CreateLogger(OpenLogFile(base.c_str(), false));
      SetLogger(logger);
      LogAt(LevelPanic, "disk.rkdk is gone");
      // If the entry did return, the child would exit normally and the parent's check of exited
      // would fail.
      _exit(0);   // not reached
   });
   ASSERT_FALSE(child.timedOut);
   EXPECT_FALSE(child.exited);
   EXPECT_EQ(SIGABRT, child.signal);
   // OpenLogFile was given the bare base name; the file it wrote carries ".log".
   IO::Reader *reader = IO::OpenFileReader((base + ".log").c_str());
   char buffer[256];
   int32_t n = reader->Read(buffer, sizeof buffer);
   Release(reader);
   ASSERT_GT(n, 0);
   std::string line(buffer, (size_t)n);
   EXPECT_EQ(0u, line.rfind("[DATE ", 0)) << line;
   // This test uses the real clock, so the date is skipped and only the text from the level name
   // on is compared.
   EXPECT_EQ(" panic] disk.rkdk is gone\n", line.substr(line.find(" panic]")));

   /* Appending keeps what the file held. */
   Logger *again = CreateLogger(OpenLogFile(base.c_str(), true));
   again->BeginEntry(LevelError);
   LogItems(again, "second");
   again->Release();
   // n is the size left by the first logger, so a larger file means the second entry was added
   // behind it.
   EXPECT_GT(IO::GetFileSize((base + ".log").c_str()), (int64_t)n);
   std::string command = std::string("rm -rf '") + pattern + "'";
   ASSERT_EQ(0, system(command.c_str()));
}

} // namespace
