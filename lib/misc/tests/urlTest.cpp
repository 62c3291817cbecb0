/*
 * Information-page addresses: the known pages, the parameters a page
 * carries, and the escaping of parameter values.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "url.h"

namespace {

std::string
InfoURL(uint32_t page, bool withParameters)
{
   char *url = URL_GetInfoURL(page, withParameters);
   std::string r = url != NULL ? url : "<null>";
   free(url);
   return r;
}

class URL : public ::testing::Test {
protected:
   void TearDown() override { URL_Destroy(); }
};

const std::string kBase = "http://" URL_INFO_HOST "/info?id=";

}  // namespace

TEST_F(URL, OnlyListedPagesHaveAddresses)
{
   struct Case {
      uint32_t page;
      bool known;
   } cases[] = {
      {0, false}, {1, true},  {8, true},   {12, true},   {13, false}, {14, true},
      {15, false}, {195, true}, {196, false}, {0xFFFFFFFF, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.known ? kBase + std::to_string(c.page) : "<null>", InfoURL(c.page, false))
         << c.page;
   }
}

TEST_F(URL, PageEightCarriesTheSetParametersInTableOrder)
{
   EXPECT_EQ(kBase + "8", InfoURL(8, true)) << "no parameter set yet";

   const char *stored = URL_SetParameter(URL_PARAM_LOG_FILE, "/tmp/vaze-root/ui 1.log");
   EXPECT_STREQ("/tmp/vaze-root/ui 1.log", stored);
   EXPECT_EQ(kBase + "8&logFile=%2Ftmp%2Fvaze%2Droot%2Fui%201%2Elog", InfoURL(8, true));
   EXPECT_EQ(kBase + "8", InfoURL(8, false));
   EXPECT_EQ(kBase + "1", InfoURL(1, true)) << "page 1 carries no parameters";

   URL_SetParameter(URL_PARAM_CORE_LOCATION, "/var/core");
   EXPECT_EQ(kBase + "8&logFile=%2Ftmp%2Fvaze%2Droot%2Fui%201%2Elog&coreLocation=%2Fvar%2Fcore",
             InfoURL(8, true));

   EXPECT_EQ(nullptr, URL_SetParameter(URL_PARAM_LOG_FILE, NULL));
   EXPECT_EQ(kBase + "8&coreLocation=%2Fvar%2Fcore", InfoURL(8, true));
}

TEST_F(URL, EscapeIsCutToTheBuffer)
{
   char buf[16];
   URL_Escape("aZ9 /\xC3\xA9", buf, sizeof buf);
   EXPECT_STREQ("aZ9%20%2F%C3%A9", buf);
   char small[6];
   URL_Escape("a b c", small, sizeof small);
   EXPECT_STREQ("a%20b", small);
   URL_Escape("", small, sizeof small);
   EXPECT_STREQ("", small);
}
