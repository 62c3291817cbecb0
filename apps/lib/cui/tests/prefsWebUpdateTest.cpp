/*
 * The update check's preferences on the console's own host services: the
 * outcome of a check travels as one request into the preferences file,
 * the period writes its days only when they count, and a time that the
 * file brings in malformed reads as no check at all.
 */

#include <time.h>

#include <string>

#include "cmdRecorder.h"
#include "cuiHarness.h"
#include "logCapture.h"

namespace {

using P = cui::Prefs;

class PrefsWebUpdateTest : public cuitest::ConsoleTest {
protected:
   /* Sets the stored time as another client of the preferences would. */
   void StoreTime(const std::string &value)
   {
      // Writing the raw node goes round SetWebUpdateLastCheck, which takes only a number, so
      // malformed text can reach the getter. The idle wait then lets the next read see the stored
      // value.
      ASSERT_NE("", PostStateRequest("/user/prefState/",
                                     {{"val/vaze/webUpdate/lastCheck/time", value}}));
      ASSERT_TRUE(WaitStatesIdle());
   }
};

TEST_F(PrefsWebUpdateTest, NoCheckBeforeTheFirstAndTheDefaults)
{
   // Both start values are markers: -1 has to be overwritten with 0, while the text has to come
   // back untouched.
   int64_t time = -1;
   std::string text = "Never";
   prefs().GetWebUpdateLastCheck(&time, &text);
   EXPECT_EQ(0, time);
   EXPECT_EQ("Never", text) << "the caller's text stays";
   EXPECT_EQ(P::DoneNone, prefs().GetWebUpdateStatus());
   P::WebUpdatePeriod period = P::Manual;
   // 99 is a marker too: the default period is Weekly, which has no days to report, so the getter
   // must leave it alone.
   uint32_t days = 99;
   prefs().GetWebUpdateCheckPeriod(&period, &days);
   EXPECT_EQ(P::Weekly, period);
   EXPECT_EQ(99u, days);
}

TEST_F(PrefsWebUpdateTest, TimeAndStatusTravelInOneRequestIntoTheFile)
{
   cuitest::CmdRecorder rec(appCtx());
   rec.Baseline("/user/prefState/");
   int signals = 0;
   prefs().webUpdateLastCheckChanged.connect([&] { signals++; });
   /* Past 2038: the time is not narrowed to 32 bits anywhere. */
   const int64_t when = 4102444800;   // 2100-01-01
   prefs().SetWebUpdateLastCheck(when, P::DoneUpdates);
   // The setter's value is not relied on at once: the test polls the getter, then waits for idle
   // before it counts requests and reads the file.
   ASSERT_TRUE(RunUntil([&] { return prefs().GetWebUpdateStatus() == P::DoneUpdates; }));
   ASSERT_TRUE(WaitStatesIdle());
   // Exactly one entry proves that status and time went together; two separate writes would give
   // 2.
   ASSERT_EQ(1u, rec.recorded.size());
   EXPECT_EQ((cuitest::Recorded{"req", "/user/prefState/", "",
                                {{"val/vaze/webUpdate/lastCheck/status", "done_updates"},
                                 {"val/vaze/webUpdate/lastCheck/time", "4102444800"}}}),
             rec.recorded[0]);
   EXPECT_TRUE(RunUntil([&] { return signals >= 1; }));

   int64_t time = 0;
   std::string text;
   prefs().GetWebUpdateLastCheck(&time, &text);
   EXPECT_EQ(when, time);
   // The expected text is formatted here instead of written out because ctime_r uses the local
   // time zone. It also ends its text with a newline, which the preference's text lacks, so that
   // is cut off.
   time_t t = (time_t)when;
   char expected[64];
   ASSERT_NE(nullptr, ctime_r(&t, expected));
   expected[strcspn(expected, "\n")] = '\0';
   EXPECT_EQ(expected, text);

   std::string file = ReadFile(PrefsFile());
   // The names in the file differ from the node paths: lastCheck/time is kept as
   // webUpdate.checkLast, while the status keeps lastCheck in its name.
   EXPECT_NE(std::string::npos, file.find("webUpdate.checkLast = \"4102444800\"")) << file;
   EXPECT_NE(std::string::npos, file.find("webUpdate.lastCheck.status = \"done_updates\""))
      << file;

   EXPECT_THROW(prefs().SetWebUpdateLastCheck(1, (P::WebUpdateStatus)4), cui::Error);
}

TEST_F(PrefsWebUpdateTest, CustomWritesItsDaysOtherPeriodsOnlyTheWord)
{
   cuitest::CmdRecorder rec(appCtx());
   // The rows run in order on the same preferences. The 14 days of the first row are still stored
   // while Weekly and Manual run, so those rows also show that a stored day count is not handed
   // out.
   const struct {
      P::WebUpdatePeriod period;
      int32_t days;
      vmhstest::Args request;
      uint32_t daysRead;   // what a later read gives a caller holding 777
      const char *fileLine;
   } cases[] = {
      {P::Custom, 14,
       {{"val/vaze/webUpdate/checkPeriod", "custom"}, {"val/vaze/webUpdate/checkValue", "14"}},
       14, "webUpdate.checkValue = \"14\""},
      {P::Weekly, 30, {{"val/vaze/webUpdate/checkPeriod", "weekly"}}, 777,
       "webUpdate.checkPeriod = \"weekly\""},
      {P::Manual, 3, {{"val/vaze/webUpdate/checkPeriod", "manual"}}, 777,
       "webUpdate.checkPeriod = \"manual\""},
      {P::Custom, 0,
       {{"val/vaze/webUpdate/checkPeriod", "custom"}, {"val/vaze/webUpdate/checkValue", "0"}},
       0, "webUpdate.checkValue = \"0\""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.fileLine);
      // Cleared for each row, so that the count of one below covers this row's request alone.
      rec.recorded.clear();
      rec.Baseline("/user/prefState/");
      prefs().SetWebUpdateCheckPeriod(c.period, c.days);
      // For Weekly with 30 days, d must stay 777: a getter that returned the stored 14 would never
      // meet the condition. For Custom, d must change to the row's days.
      ASSERT_TRUE(RunUntil([&] {
         P::WebUpdatePeriod p;
         uint32_t d = 777;
         prefs().GetWebUpdateCheckPeriod(&p, &d);
         return p == c.period && d == c.daysRead;
      }));
      ASSERT_TRUE(WaitStatesIdle());
      ASSERT_EQ(1u, rec.recorded.size());
      EXPECT_EQ(c.request, rec.recorded[0].inputs);
      EXPECT_NE(std::string::npos, ReadFile(PrefsFile()).find(c.fileLine));
   }
   /* Weekly left the 14 days of the first case in place. */
   EXPECT_EQ("0", Get("/user/prefState/val/vaze/webUpdate/checkValue"));
   // Days are refused only below zero, as the last row had 0 accepted.
   EXPECT_THROW(prefs().SetWebUpdateCheckPeriod((P::WebUpdatePeriod)5, 1), cui::Error);
   EXPECT_THROW(prefs().SetWebUpdateCheckPeriod(P::Custom, -1), cui::Error);
}

TEST_F(PrefsWebUpdateTest, AStoredTimeThatIsNoNumberReadsAsNoCheck)
{
   LogCapture logs;
   // A sign, trailing letters, an exponent, a leading blank and a number beyond 64 bits. A lenient
   // parse such as strtoll would take "12abc" as 12 and " 100" as 100.
   for (const char *bad : {"-5", "12abc", "1e9", " 100", "99999999999999999999999"}) {
      StoreTime(bad);
      int64_t time = -1;
      std::string text = "unchanged";
      // Cleared after the store and just before the read, so the message found below comes from
      // this read and not from an earlier value.
      logs.Clear();
      prefs().GetWebUpdateLastCheck(&time, &text);
      EXPECT_EQ(0, time) << bad;
      EXPECT_EQ("unchanged", text) << bad;
      EXPECT_NE(std::string::npos, LogCapture::Log().find("no number of seconds")) << bad;
   }
   // A good value after the bad ones is read normally again. Its text is only checked for not
   // being empty, since the wording depends on the time zone.
   StoreTime("86400");
   int64_t time = 0;
   std::string text;
   prefs().GetWebUpdateLastCheck(&time, &text);
   EXPECT_EQ(86400, time);
   EXPECT_NE("", text);
}

TEST_F(PrefsWebUpdateTest, StatusTexts)
{
   const struct {
      P::WebUpdateStatus status;
      const char *text;
   } cases[] = {
      {P::DoneNone, "No updates were available"},
      {P::DoneUpdates, "Updates are available"},
      {P::ErrGeneral, "An error occurred"},
      {P::ErrConnect, "Unable to contact the update web server. Please check your system's "
                      "Internet connection settings"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.text, P::GetWebUpdateStatusText(c.status));
   }
   EXPECT_THROW(P::GetWebUpdateStatusText((P::WebUpdateStatus)-1), cui::Error);
}

} // namespace
