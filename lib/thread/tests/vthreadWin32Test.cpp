/*
 * vthreadWin32Test.cpp --
 *
 *    The Windows thread table: names kept to 31 characters, the current
 *    number, misuse stopping the process.
 */

#include <windows.h>

#include <gtest/gtest.h>
#include <string>

#include "vthread.h"

namespace {

// The panic path ends the process with exit(-1): Windows reports all bits.
constexpr int kPanicStatus = -1;

TEST(VThreadWin32Test, RecordsNameIdAndCurrentNumber)
{
   std::string forty(40, 'n');
   VThread_InitThread(3, forty.c_str());
   EXPECT_EQ(forty.substr(0, 31), VThreadWin32_Name(3));
   EXPECT_EQ(3, VThread_CurrentID());
   EXPECT_EQ((int32_t)GetCurrentThreadId(), VThread_GetSystemId(3));

   VThread_InitThread(1, "short");
   EXPECT_EQ(1, VThread_CurrentID());
   EXPECT_STREQ("short", VThreadWin32_Name(1));
}

TEST(VThreadWin32DeathTest, MisuseStopsTheProcess)
{
   EXPECT_EXIT(VThread_InitThread(VTHREAD_MAX_THREADS, "x"), ::testing::ExitedWithCode(kPanicStatus),
               "ASSERT");
   EXPECT_EXIT(VThread_InitThread(0, NULL), ::testing::ExitedWithCode(kPanicStatus), "ASSERT");
}

} // namespace
