/*
 * Time text in local time.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <time.h>

#include "timeutil.h"

TEST(TimeUtil, CtimeTextWithoutNewline)
{
   const char *old = getenv("TZ");
   std::string saved = old != NULL ? old : "";
   setenv("TZ", "UTC", 1);
   tzset();

   struct Case {
      time_t t;
      const char *text;
   } cases[] = {
      {0, "Thu Jan  1 00:00:00 1970"},
      {951782400, "Tue Feb 29 00:00:00 2000"},
      {2147483648LL, "Tue Jan 19 03:14:08 2038"},
   };
   for (const Case &c : cases) {
      char *s = TimeUtil_GetTimeString(c.t);
      ASSERT_NE(nullptr, s);
      EXPECT_STREQ(c.text, s);
      free(s);
   }
   // A time whose year the C library cannot print gives no text.
   EXPECT_EQ(nullptr, TimeUtil_GetTimeString((time_t)1 << 62));

   if (old != NULL) {
      setenv("TZ", saved.c_str(), 1);
   } else {
      unsetenv("TZ");
   }
   tzset();
}
