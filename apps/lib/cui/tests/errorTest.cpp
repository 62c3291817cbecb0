/*
 * The model's base error and its null-pointer family.
 */

#include <gtest/gtest.h>

#include "cui/error.h"
#include "cui/nullPointerError.h"

namespace {

// Throws, copies and reassigns the two exception types and checks what() after each step, down to
// the accented bytes of the text, for handlers that catch by base class.
TEST(CuiError, MessageSurvivesThrowCopyAndBaseCatch)
{
   try {
      throw cui::Error("Cannot open the file \xc3\xa9t\xc3\xa9.ruk");
   } catch (const std::exception &e) {
      EXPECT_STREQ("Cannot open the file \xc3\xa9t\xc3\xa9.ruk", e.what());
   }
   cui::Error original("first");
   cui::Error copy(original);
   // Reassigning the source after copying shows that the copy keeps its own text.
   original = cui::Error("second");
   EXPECT_STREQ("first", copy.what());
   EXPECT_STREQ("second", original.what());
}

TEST(CuiError, NullPointerErrorIsCaughtAsTheBaseWithItsFixedText)
{
   try {
      throw cui::NullPointerError();
   } catch (const cui::Error &e) {
      EXPECT_STREQ("Null pointer dereference", e.what());
      EXPECT_NE(nullptr, dynamic_cast<const cui::NullPointerError *>(&e));
   }
}

} // namespace
