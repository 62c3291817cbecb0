/*
 * The timer service and the clock: identifiers, ordering of equal due
 * times, timers already due, cancelling, timers far away, failures inside
 * Fire, pool timers handed to a dispatcher, local dates in a zone with
 * daylight saving, and identifier texts of the 8-4-4-4-12 shape.
 */

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/IO/dispatcher.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/TimeLib/clock.h"
#include "classlib/TimeLib/timerService.h"
#include "classlib/TimeLib/uniqueId.h"
#include "classlibTestUtil.h"

using namespace zel;
using namespace zel::TimeLib;
using classlibtest::Text;
using classlibtest::WaitUntil;

namespace {

// Where the fake clock starts. Due times in the ordering test are offsets from it, so real time
// does not decide what is due.
const int64_t kStart = 1797000000000;

/* Firing order across timers. */
struct Journal {
   // Timers add their names on the thread that fires them while the test polls from its own, so
   // both sides take this lock.
   std::mutex lock;
   std::vector<std::string> fired;

   void Add(const std::string &name)
   {
      std::lock_guard<std::mutex> hold(lock);
      fired.push_back(name);
   }
   // Returns a copy made under the lock, so the caller can compare it while more timers fire.
   std::vector<std::string> Get()
   {
      std::lock_guard<std::mutex> hold(lock);
      return fired;
   }
};

// Adds its name to the journal before it may throw, so a failing timer still counts as fired. The
// tests keep these timers on the stack, so one that has not fired must be cancelled before its
// test returns.
struct NamedTimer : Timer {
   NamedTimer(Journal *journal, std::string name, bool fail = false)
      : journal(journal), name(std::move(name)), fail(fail)
   {
   }
   void Fire() override
   {
      journal->Add(name);
      if (fail) {
         throw NewRuntimeException(("failed " + name).c_str());
      }
   }
   Journal *journal;
   std::string name;
   bool fail;
};

/* Runs scheduled calls inline, on the thread that hands them over. */
class InlineDispatcher : public IO::Dispatcher
{
public:
   void ToString(String &out) const override { StringLib::IdentityString(out, this, "Inline"); }
   IO::Acceptor *Listen(int, IO::AcceptHandler *) override { return nullptr; }
   IO::SocketStream *Connect(const char *, int, IO::StreamHandler *) override { return nullptr; }
   IO::SocketStream *Attach(int, IO::StreamHandler *) override { return nullptr; }
   void Run() override {}
   // The call has finished by the time Schedule returns, so a pool timer fires on the handing
   // thread. The count tells the test how many timers took this way.
   void Schedule(void (*function)(void *), void *argument) override
   {
      scheduled++;
      function(argument);
   }
   void Shutdown() override {}

   std::atomic<int> scheduled{0};
};

TEST(ClasslibTimers, IdentifiersStartAt1000)
{
   // Identifiers are counted for the whole process. The exact values below hold only if no earlier
   // test has started the service and scheduled timers.
   if (IsTimerServiceStarted()) {
      GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
   }
   classlibtest::StartTimers();
   Journal journal;
   NamedTimer a(&journal, "a"), b(&journal, "b");
   // An hour ahead, so neither timer can fire before it is cancelled below.
   EXPECT_EQ(1000u, ScheduleIn(&a, 3600000, false));
   EXPECT_EQ(1001u, ScheduleIn(&b, 3600000, false));
   EXPECT_EQ(1000u, a.GetId());
   EXPECT_TRUE(CancelTimer(1000));
   EXPECT_TRUE(CancelTimer(1001));
   // A timer can be cancelled once: the identifier is no longer known after the first success.
   EXPECT_FALSE(CancelTimer(1001));
}

TEST(ClasslibTimers, OrderDueNowAndCancel)
{
   classlibtest::FakeClock clock(kStart);
   classlibtest::StartTimers();
   Journal journal;
   NamedTimer early(&journal, "early"), first(&journal, "first"), second(&journal, "second"),
      late(&journal, "late"), cancelled(&journal, "cancelled");
   ScheduleAt(&first, kStart + 10, false);
   ScheduleAt(&second, kStart + 10, false);
   ScheduleAt(&early, kStart + 5, false);
   ScheduleAt(&late, kStart + 20, false);
   // Shares its due time with three timers that do fire, so a cancel that failed to remove it
   // would show up in the journal.
   uint64_t cancelledId = ScheduleAt(&cancelled, kStart + 10, false);
   EXPECT_TRUE(CancelTimer(cancelledId));
   EXPECT_TRUE(journal.Get().empty());

   NamedTimer marker(&journal, "marker");
   ScheduleAt(&marker, kStart + 10, false);
   clock.Set(kStart + 10);   // everything due by then comes due in one run
   // Four names are due: early at +5, then marker, second and first at +10. The timer at +20 stays
   // queued, because the clock stops at +10.
   ASSERT_TRUE(WaitUntil([&] { return journal.Get().size() == 4; }));
   std::vector<std::string> expected = {"early", "marker", "second", "first"};
   EXPECT_EQ(expected, journal.Get()) << "due order; equal due times newest first";
   EXPECT_FALSE(CancelTimer(first.GetId())) << "already fired";

   /* A timer already due fires without the clock moving. */
   NamedTimer overdue(&journal, "overdue");
   ScheduleAt(&overdue, kStart - 100000, false);
   ASSERT_TRUE(WaitUntil([&] { return journal.Get().size() == 5; }));
   EXPECT_EQ("overdue", journal.Get().back());
   // The clock never reached +20, so this timer is still pending and the cancel succeeds. It also
   // takes the timer out of the queue before the local object goes away.
   EXPECT_TRUE(CancelTimer(late.GetId()));
}

TEST(ClasslibTimers, FarTimersNeitherFireNorSpin)
{
   struct Case {
      int64_t due, now;
      int32_t wait;
   } cases[] = {
      {1000, 1000, 0},
      {900, 1000, 0},
      {1250, 1000, 250},
      {30LL * 86400000, 0, 3600000},     // 30 days: a bounded wait, not a wrapped count
      {INT64_MAX, INT64_MIN, 3600000},
   };
   // The wait is the distance to the due time held between 0 and 3600000 ms. Thirty days are
   // 2592000000 ms, more than an int32_t can hold, and the last row's distance does not even fit
   // an int64_t, so the limit must apply before any narrowing.
   for (const Case &c : cases) {
      EXPECT_EQ(c.wait, WaitMillis(c.due, c.now)) << c.due << " at " << c.now;
   }

   classlibtest::StartTimers();
   Journal journal;
   NamedTimer far(&journal, "far"), never(&journal, "never"), now(&journal, "now");
   uint64_t farId = ScheduleIn(&far, 30ULL * 86400000, false);
   // The delay is unsigned and the due time signed. Adding the largest delay to the current time
   // would overflow, so the due time stops at INT64_MAX.
   uint64_t neverId = ScheduleIn(&never, UINT64_MAX, false);
   EXPECT_EQ(INT64_MAX, never.GetDueTime()) << "the due time saturates";
   ScheduleIn(&now, 0, false);
   ASSERT_TRUE(WaitUntil([&] { return !journal.Get().empty(); }));
   // Only the timer with no delay has fired. A wrapped due time would have put one of the other
   // two in the past and made it fire as well.
   EXPECT_EQ(std::vector<std::string>{"now"}, journal.Get());
   EXPECT_TRUE(CancelTimer(farId));
   EXPECT_TRUE(CancelTimer(neverId));
}

TEST(ClasslibTimers, FailuresAreLoggedAndPoolTimersGoToTheDispatcher)
{
   classlibtest::CapturedLog log;
   InlineDispatcher dispatcher;
   // Timers scheduled with true as the last argument go through this dispatcher, those with false
   // fire on the service's own thread. Both timers here throw, so each path has to catch for
   // itself.
   ASSERT_TRUE(StartTimerService(&dispatcher));
   Journal journal;
   NamedTimer onService(&journal, "service", true), onPool(&journal, "pool", true),
      after(&journal, "after");
   ScheduleIn(&onService, 0, false);
   ScheduleIn(&onPool, 0, true);
   ASSERT_TRUE(WaitUntil([&] { return journal.Get().size() == 2; }));
   /* Fired after the two above have been logged: the service finishes one
    * run before it takes up the next. */
   ScheduleIn(&after, 0, false);
   ASSERT_TRUE(WaitUntil([&] { return journal.Get().size() == 3; }));
   // Only onPool asked for the pool, so exactly one call came through the dispatcher.
   EXPECT_EQ(1, dispatcher.scheduled.load());
   // Takes the dispatcher away from the service again, since it is a local of this test and the
   // service outlives it.
   StartTimerService(nullptr);
   std::string text = log.Text();
   // The two log texts differ in wording, which tells which path caught the exception: this one is
   // the service thread's, the next one the pool call's.
   EXPECT_NE(std::string::npos, text.find(" info] Unhandled timer exception: failed service\n"))
      << text;
   EXPECT_NE(std::string::npos, text.find(" info] Unhandled exception in timer: failed pool\n"))
      << text;
}

TEST(ClasslibClock, BreakDownAndBack)
{
   /* Central European time with daylight saving, as a rule: no zone files
    * needed. */
   setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
   // Makes the C library read the TZ value just set.
   tzset();
   DateRecord epoch;
   // A negative time is taken as 0. The result is 01:00:00 on 1 January 1970 in this zone, where
   // -5 taken literally would give 00:59:55.
   BreakDown(-5, epoch);
   EXPECT_EQ(19, epoch.century);
   EXPECT_EQ(70, epoch.yearOfCentury);
   EXPECT_EQ(1, epoch.month);
   EXPECT_EQ(1, epoch.day);
   EXPECT_EQ(1, epoch.hour);
   EXPECT_EQ(0, epoch.second);
   // Minutes to add to local time to reach UTC: 01:00 in winter minus 60 gives 00:00. Summer time
   // is two hours ahead, hence -120 further down.
   EXPECT_EQ(-60, epoch.offset);
   EXPECT_STREQ("CET", epoch.zoneName);
   EXPECT_EQ(0, ToSeconds(epoch));

   const int64_t times[] = {
      0,
      1797380653,      // winter
      1782000000,      // summer
      1774745999,      // the last second before the spring change
      1774746000,      // the first after it
      1792889999,      // the last summer second before the autumn change
      1792890000,
   };
   // Local time alone is not enough for the way back. In autumn 02:59:59 summer time is followed
   // by 02:00:00 winter time, so that hour occurs twice and the record must also carry which of
   // the two is meant.
   for (int64_t t : times) {
      DateRecord r;
      BreakDown(t, r);
      EXPECT_EQ(t, ToSeconds(r)) << t << (r.daylightSaving ? " summer" : " winter");
   }
   DateRecord summer;
   BreakDown(1782000000, summer);
   EXPECT_TRUE(summer.daylightSaving);
   EXPECT_EQ(-120, summer.offset);
   EXPECT_STREQ("CEST", summer.zoneName);
   // Takes the zone out again and has the library reread it, so that later tests in this process
   // do not run under this rule.
   unsetenv("TZ");
   tzset();
}

TEST(ClasslibClock, UniqueIdShape)
{
   // The last group of 12 is checked as three fields of 4. The widths add up to 32, and four
   // hyphens make the 36 characters expected below.
   const int widths[] = {8, 4, 4, 4, 4, 4, 4};
   String previous;
   for (int i = 0; i < 20; i++) {
      String id;
      NewUniqueId(id);
      std::string text = Text(id);
      ASSERT_EQ(36u, text.size()) << text;
      /* Field by field: spaces only before the digits. */
      size_t at = 0;
      // The fields start at 0, 9, 14, 19, 24, 28 and 32. A hyphen follows only the first four; the
      // last three touch each other.
      for (int f = 0; f < 7; f++) {
         std::string field = text.substr(at, (size_t)widths[f]);
         // A field may be padded with spaces on the left but needs at least one digit. A space
         // after the first digit fails, as it is not among the hex digits.
         size_t firstDigit = field.find_first_not_of(' ');
         ASSERT_NE(std::string::npos, firstDigit) << text;
         EXPECT_EQ(std::string::npos, field.find_first_not_of("0123456789abcdef", firstDigit))
            << text;
         at += (size_t)widths[f];
         if (f < 4) {
            EXPECT_EQ('-', text[at]) << text;
            at++;
         }
      }
      EXPECT_NE(Text(previous), text);
      previous = static_cast<String &&>(id);
   }
   String session;
   GetSessionDirectory(session);
   EXPECT_EQ("/var/tmp/session", Text(session));
}

} // namespace
