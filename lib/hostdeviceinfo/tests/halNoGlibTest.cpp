/*
 * HAL without the GLib binding of D-Bus: these tests run with a library
 * path that holds the stand-in HAL and D-Bus libraries but no binding.
 * Either version then starts with its lists but attaches nothing to the
 * main loop, so no notice reaches a listener.
 */

#include <stdio.h>

#include <functional>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "halTestHost.h"
#include "logCapture.h"

namespace {

using namespace haltesthost;

struct NoGlibCase {
   int version;
   std::function<void(Stubs &v4, Stubs &v5)> setup;
   std::string expected;   // started, notices heard, lists, what each version holds
   std::string log;
};

const NoGlibCase kCases[] = {
   {4, [](Stubs &v4, Stubs &) { v4.Set(kHalHost); },
    std::string("1 heard 0\n") + kFrom04 + "1 1 0 / 0 0 0\n",
    "HAL04LoadGlibLibrary: Could not dlopen libdbus-glib-1.so.0.\n"},
   {5, Only05,
    std::string("1 heard 0\n") + kFrom05 + "0 0 0 / 1 1 0\n",
    "HAL05LoadGlibLibrary: Could not dlopen libdbus-glib-1.so.1.\n"},
};

TEST(HalWithoutGlibBinding, KeepsTheListsWithoutNotices)
{
   for (const NoGlibCase &c : kCases) {
      SCOPED_TRACE(c.version);
      ChildResult r = WithListener([&] {
         Stubs v4(4), v5(5);
         LogCapture capture;
         c.setup(v4, v5);
         bool started = HostDeviceInfo_Init(2);
         gHeard.clear();
         (c.version == 4 ? v4 : v5).notifyRemoved("/org/hal/cd0");
         for (int i = 0; i < 10 && g_main_context_iteration(NULL, FALSE); i++) {
         }
         printf("%d heard %zu\n%s%s / %s\n--log--\n%s", started, gHeard.size(), Lists().c_str(),
                v4.Held().c_str(), v5.Held().c_str(), LogCapture::Log().c_str());
      });
      ASSERT_TRUE(r.exited && r.status == 0) << r.err;
      EXPECT_EQ(r.out.substr(0, r.out.find("--log--")), c.expected);
      EXPECT_NE(r.out.find(c.log), std::string::npos) << r.out;
   }
}

} // namespace
