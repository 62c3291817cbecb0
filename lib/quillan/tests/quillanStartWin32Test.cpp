/*
 * quillanStartWin32Test.cpp --
 *
 *    The VM control library's ground floor: start-up, error texts, the
 *    last-error records, the hand-over of results into the caller's
 *    allocator (the C runtime's own, and a counting one), the connection
 *    library's errors in API terms and the fatal error.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "cnx.h"
#include "ipc.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

namespace {

std::vector<std::string> gLog;

void
CaptureLog(const char *fmt, va_list args)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog.push_back(buf);
}

/* A caller's allocator that counts, and can be made to fail. */
struct Counting {
   static int mallocs, frees;
   static bool fail;
   static void *Malloc(size_t size)
   {
      if (fail) {
         return NULL;
      }
      mallocs++;
      return malloc(size);
   }
   static void *Calloc(size_t count, size_t size)
   {
      mallocs++;
      return calloc(count, size);
   }
   static void Free(void *p)
   {
      frees++;
      free(p);
   }
};
int Counting::mallocs, Counting::frees;
bool Counting::fail;

const QuillanMemoryRoutines kRuntime = {malloc, calloc, free};
const QuillanMemoryRoutines kCounting = {Counting::Malloc, Counting::Calloc, Counting::Free};

class QuillanStartTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gLog.clear();
      RuntimeHooks hooks = {};
      hooks.logV = CaptureLog;
      hooks.warningV = CaptureLog;
      RuntimeHooks_Install(&hooks);
      Counting::mallocs = Counting::frees = 0;
      Counting::fail = false;
   }
   void TearDown() override
   {
      Quillan_SetMemoryRoutines(&kRuntime);
      QuillanClearLastError(&record);
      RuntimeHooks_Reset();
   }

   QuillanLastError record = {};
};

TEST_F(QuillanStartTest, ErrorTexts)
{
   struct Case {
      int code;
      const char *text;
   } cases[] = {
      {0, "Success"},
      {-1, "Out of memory"},
      {-3, "Invalid arguments"},
      {-9, "Could not exec tamric-authd"},
      {-13, "Connection lost"},
      {-23, "Proxy failure"},
      {-24, "Unknown error"},
      {-999, "Unknown error"},
      {1, "Unknown error"},
      {INT32_MIN, "Unknown error"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.text, Quillan_GetErrorMessage(c.code)) << c.code;
   }
   EXPECT_STREQ("1.01", Quillan_Version());
}

TEST_F(QuillanStartTest, LastErrorWithAndWithoutDetail)
{
   QuillanVM vm = {};
   Quillan_SetMemoryRoutines(&kCounting);

   Quillan_VMSetError(&vm, vmErr_INVALIDARGS, "Config file not specified.");
   EXPECT_EQ(-3, Quillan_VMGetLastError(&vm, NULL));
   EXPECT_EQ(0, Counting::mallocs) << "no text asked for, none made";
   char *text = NULL;
   EXPECT_EQ(-3, Quillan_VMGetLastError(&vm, &text));
   ASSERT_NE(nullptr, text);
   EXPECT_STREQ("Invalid arguments: Config file not specified.", text);
   Quillan_Free(text);
   EXPECT_EQ(1, Counting::frees);
   ASSERT_EQ(1u, gLog.size());
   EXPECT_EQ("Quillan: Invalid arguments (Config file not specified.)\n", gLog[0]);

   Quillan_VMSetError(&vm, vmErr_INVALIDARGS, NULL);
   EXPECT_EQ(-3, Quillan_VMGetLastError(&vm, &text));
   EXPECT_STREQ("Invalid arguments", text);
   Quillan_Free(text);

   // Success with a detail keeps the detail and logs nothing.
   gLog.clear();
   Quillan_VMSetError(&vm, 0, "kept");
   EXPECT_EQ(0, Quillan_VMGetLastError(&vm, &text));
   EXPECT_STREQ("Success: kept", text);
   Quillan_Free(text);
   EXPECT_TRUE(gLog.empty());

   // The caller's allocator failing: no text, and the code says so.
   Counting::fail = true;
   Quillan_VMSetError(&vm, vmErr_TIMEOUT, NULL);
   text = (char *)"untouched";
   EXPECT_EQ(-1, Quillan_VMGetLastError(&vm, &text));
   EXPECT_EQ(nullptr, text);
   QuillanClearLastError(&vm.error);
}

TEST_F(QuillanStartTest, HandOverWithTheRuntimesAllocatorIsNoCopy)
{
   char *s = strdup("alpha");
   EXPECT_EQ(s, QuillanHandOverString(s, &record));
   Quillan_Free(s);

   char **a = (char **)calloc(3, sizeof *a);
   a[0] = strdup("one");
   a[1] = strdup("two");
   EXPECT_EQ(a, QuillanHandOverArray(a, 2, &record));
   EXPECT_EQ(nullptr, a[2]);
   free(a[0]);
   free(a[1]);
   Quillan_Free(a);
   EXPECT_EQ(nullptr, QuillanHandOverString(NULL, &record));
   EXPECT_EQ(nullptr, QuillanHandOverArray(NULL, 3, &record));
   EXPECT_EQ(0, record.code);
}

TEST_F(QuillanStartTest, HandOverWithAnotherAllocatorCopies)
{
   Quillan_SetMemoryRoutines(&kCounting);
   char *s = strdup("alpha");
   char *got = QuillanHandOverString(s, &record);
   ASSERT_NE(nullptr, got);
   EXPECT_STREQ("alpha", got);
   EXPECT_EQ(1, Counting::mallocs);
   Quillan_Free(got);
   EXPECT_EQ(1, Counting::frees);

   // Counted (explicit count) and NULL-ended (-1) arrays both end NULL.
   for (int count : {2, -1}) {
      Counting::mallocs = Counting::frees = 0;
      char **a = (char **)calloc(3, sizeof *a);
      a[0] = strdup("one");
      a[1] = strdup("two");
      char **copy = QuillanHandOverArray(a, count, &record);
      ASSERT_NE(nullptr, copy) << count;
      EXPECT_STREQ("one", copy[0]);
      EXPECT_STREQ("two", copy[1]);
      EXPECT_EQ(nullptr, copy[2]) << count;
      EXPECT_EQ(3, Counting::mallocs) << count;
      for (char **p = copy; *p != NULL; p++) {
         Quillan_Free(*p);
      }
      Quillan_Free(copy);
      EXPECT_EQ(3, Counting::frees) << count;
   }

   // No memory for the array: NULL, -1, and everything handed in freed
   // (the sanitizer-free Windows build shows a double free as a crash).
   Counting::fail = true;
   char **a = (char **)calloc(2, sizeof *a);
   a[0] = strdup("one");
   EXPECT_EQ(nullptr, QuillanHandOverArray(a, 1, &record));
   EXPECT_EQ(-1, record.code);
   EXPECT_EQ(nullptr, record.detail);
}

TEST_F(QuillanStartTest, ConnectionErrorsInApiTerms)
{
   const int expected[] = {0, -1, -2, -3, -4, -5, -6, -7, -9, -11, -13, -14, -15, -21, -23, -999};
   for (int i = 0; i < 16; i++) {
      EXPECT_EQ(expected[i], QuillanCnxErrorCode(i)) << i;
   }
   // A real failed connection: its code and text become the record's.
   CnxParams *params = Cnx_CreateParams(NULL, 0, "alice", "secret", NULL, "server");
   CnxConnection *cnx = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   QuillanSetCnxError(&record, cnx);
   EXPECT_EQ(vmErr_NOEXECVMAUTHD, record.code);
   ASSERT_NE(nullptr, record.detail);
   EXPECT_STREQ(Cnx_GetLastError(cnx), record.detail);
   Cnx_FreeConnection(cnx);
   Cnx_FreeParams(params);
}

TEST(QuillanStartDeathTest, ConnectionErrorSixteenAndPanicEndTheProcess)
{
   EXPECT_EXIT(QuillanCnxErrorCode(16), ::testing::ExitedWithCode(255),
               "Quillan Panic: ASSERT F\\(2101\\):\\d+");
   EXPECT_EXIT(QuillanPanic("Quillan should not use barriers."), ::testing::ExitedWithCode(255),
               "Quillan Panic: Quillan should not use barriers.");
   QuillanConnectResult result = {-1, {}};
   EXPECT_EXIT(QuillanConnectResultClose(&result, -13, NULL), ::testing::ExitedWithCode(255),
               "Quillan Panic: ASSERT");
}

bool
LogEnabled(bool defaultValue, const char *name)
{
   return strcmp(name, "quillan.logEnabled") == 0 ? true : defaultValue;
}

char *
LogFileName(const char *defaultValue, const char *name)
{
   return strdup(strcmp(name, "log.quillanFileName") == 0 ? "C:\\logs\\quillan.log"
                                                          : defaultValue != NULL ? defaultValue : "");
}

// Process-wide: the IPC layer, the message table and the handlers are set
// up once, and a second call registers nothing (which would be fatal).  A
// host whose preferences ask for the library's log file is told that the
// library keeps none; its lines go to the host's log.
TEST(QuillanInitTest, SetsUpOnceAsTheQuillanModule)
{
   gLog.clear();
   RuntimeHooks hooks = {};
   hooks.logV = CaptureLog;
   hooks.prefGetBool = LogEnabled;
   hooks.prefGetString = LogFileName;
   RuntimeHooks_Install(&hooks);
   EXPECT_STREQ("", IPC_GetCurrentThreadName());
   EXPECT_TRUE(Quillan_Init());
   EXPECT_STREQ("Quillan", IPC_GetCurrentThreadName());
   EXPECT_EQ(2u, IPC_GetCurrentModule());
   auto told = [] {
      int n = 0;
      for (const std::string &line : gLog) {
         n += line.find("quillan.logEnabled is set, but this library opens no log file of its "
                        "own (C:\\logs\\quillan.log)") != std::string::npos;
      }
      return n;
   };
   EXPECT_EQ(1, told());
   EXPECT_TRUE(Quillan_Init());
   EXPECT_EQ(1, told()) << "said once, at the set-up";
   EXPECT_TRUE(Quillan_ServerInit());
   EXPECT_TRUE(Quillan_ServerTest());
   RuntimeHooks_Reset();
}

} // namespace
