/*
 * The automation library's codes as the model's exceptions: the library's
 * text, the whole code kept, and one handler for every model failure.
 */

#include <gtest/gtest.h>

#include "cui/nullPointerError.h"
#include "morwickxx/morwick.h"

namespace {

TEST(MorwickError, CarriesTheLibrarysTextAndTheWholeCode)
{
   const struct {
      OmnelError code;
      const char *text;
   } cases[] = {
      {RUKI_NEED_DIFFERENT_REPAIR, "This handle requires a different repair"},
      /* Unknown to the library: its internal error's text, the code kept. */
      {(OmnelError)424242, "Internal error"},
      {((OmnelError)1 << 40) | RUKI_NEED_DIFFERENT_REPAIR, "Internal error"},
   };
   for (const auto &c : cases) {
      morwick::Error e(c.code);
      EXPECT_STREQ(c.text, e.what()) << c.code;
      EXPECT_EQ(c.code, e.GetCode());
      EXPECT_EQ(c.text, morwick::GetErrorText(c.code));
   }
}

TEST(MorwickError, OneHandlerSeesEveryFamilyWithItsOwnText)
{
   auto shown = [](auto thrower) {
      try {
         thrower();
      } catch (const cui::Error &e) {
         return std::string(e.what());
      }
      return std::string("<nothing>");
   };
   EXPECT_EQ("Null pointer dereference", shown([] { throw cui::NullPointerError(); }));
   EXPECT_EQ("This handle requires a different repair",
             shown([] { throw morwick::Error(RUKI_NEED_DIFFERENT_REPAIR); }));
}

} // namespace
