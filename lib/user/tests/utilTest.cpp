/*
 * Path and process utilities: expansion of configured paths, derived names,
 * checksums against known values, and the backtrace's line shape.
 */

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* Records what the utilities say through the early hooks. */
std::string gWarnings;
std::string gMessages;

void RecordWarningV(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gWarnings += buf;
}

void RecordAppendV(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gMessages += buf;
}

void QuietLogV(const char *, va_list) {}

// Gives each test empty records and recording hooks, and takes the hooks away afterwards, so that
// the tests outside this fixture do not write into these strings.
class UtilTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gWarnings.clear();
      gMessages.clear();
      RuntimeHooks hooks = {};
      hooks.logV = QuietLogV;
      hooks.warningV = RecordWarningV;
      hooks.msgAppendV = RecordAppendV;
      RuntimeHooks_Install(&hooks);
   }
   void TearDown() override { RuntimeHooks_Reset(); }

   static std::string Expand(const char *path)
   {
      char *s = Util_ExpandString(path);
      std::string r = s != NULL ? s : "<none>";
      free(s);
      return r;
   }
};

} // namespace

TEST_F(UtilTest, ExpandStringTable)
{
   setenv("HOME", "/home/tester", 1);
   // A PID variable in the environment wins over the built-in process id, so it must be gone for
   // the "$PID" rows to hold.
   unsetenv("PID");
   setenv("TAMRIC_TEST_VAR", "v", 1);
   unsetenv("TAMRIC_NOT_DEFINED");
   std::string pid = std::to_string(getpid());

   // An undefined variable expands to nothing and warns, while an unknown user, a "$" without a
   // name and a "~" that is not at the start stay as they are.
   struct Case {
      const char *path;
      std::string expected;
      bool warns;
   } cases[] = {
      {"plain/path", "plain/path", false},
      {"~", "/home/tester", false},
      {"~/x", "/home/tester/x", false},
      {"~no-such-user-tamric/x", "~no-such-user-tamric/x", false},
      {"$PID.log", pid + ".log", false},
      {"$pid.log", pid + ".log", false},
      {"/a/$TAMRIC_TEST_VAR-$TAMRIC_TEST_VAR/b", "/a/v-v/b", false},
      {"$TAMRIC_NOT_DEFINED/x", "/x", true},
      {"/tmp/a$", "/tmp/a$", false},
      {"/tmp/$/b", "/tmp/$/b", false},
      {"a~b", "a~b", false},
   };
   for (const Case &c : cases) {
      // Cleared for each case because the warning is compared as a whole, and an earlier one would
      // still be in it.
      gWarnings.clear();
      EXPECT_EQ(c.expected, Expand(c.path)) << c.path;
      if (c.warns) {
         EXPECT_EQ("Environment variable 'TAMRIC_NOT_DEFINED' not defined in '" +
                      std::string(c.path) + "'.\n",
                   gWarnings)
            << c.path;
      } else {
         EXPECT_EQ("", gWarnings) << c.path;
      }
   }

   setenv("PID", "fromEnv", 1);
   EXPECT_EQ("fromEnv.log", Expand("$PID.log")) << "the environment wins over the built-in";
   unsetenv("PID");
}

TEST_F(UtilTest, ExpandStringRefusesMoreThanAHundredChunks)
{
   setenv("TAMRIC_TEST_VAR", "v", 1);
   std::string hundred;
   for (int i = 0; i < 50; i++) {
      hundred += "$TAMRIC_TEST_VAR/";   // a variable and a literal: two chunks
   }
   std::string expanded;
   for (int i = 0; i < 50; i++) {
      expanded += "v/";
   }
   EXPECT_EQ(expanded, Expand(hundred.c_str())) << "a hundred chunks are allowed";
   EXPECT_EQ("", gMessages);

   // One more variable makes 101 chunks, one over the limit, so the result is NULL and not a
   // partly expanded path.
   std::string tooMany = hundred + "$TAMRIC_TEST_VAR";
   EXPECT_EQ("<none>", Expand(tooMany.c_str()));
   // The message id can be found because this file's RecordAppendV formats the text without
   // stripping the id.
   EXPECT_NE(std::string::npos, gMessages.find("msg.util.expandStringTooManyChunks"));
   EXPECT_NE(std::string::npos, gMessages.find("has too many chunks."));
}

TEST_F(UtilTest, DeriveFileNameTable)
{
   // A new base without a folder goes into the old path's folder, and one with a folder keeps its
   // own. Only the last extension is replaced, so "/vm/a.b.cfg" becomes "/vm/a.b.log". A null
   // path, or neither base nor extension, yields NULL.
   struct Case {
      const char *path, *newBase, *extension, *expected;
   } cases[] = {
      {"/vm/a.cfg", NULL, "log", "/vm/a.log"},
      {"a.cfg", "b", "log", "b.log"},
      {"/vm/a.cfg", "b", "log", "/vm/b.log"},
      {"/vm/a.cfg", "b", NULL, "/vm/b"},
      {"/vm/a.cfg", "/other/b", "log", "/other/b.log"},
      {"./a.cfg", "b", "log", "b.log"},
      {"/vm/a", NULL, "log", "/vm/a.log"},
      {"/vm/a.b.cfg", NULL, "log", "/vm/a.b.log"},
      {NULL, "b", "log", NULL},
      {"/vm/a.cfg", NULL, NULL, NULL},
   };
   for (const Case &c : cases) {
      char *r = Util_DeriveFileName(c.path, c.newBase, c.extension);
      // EXPECT_STREQ takes two null pointers as equal, so the rows that expect NULL need no branch
      // of their own.
      EXPECT_STREQ(c.expected, r) << (c.path ? c.path : "(null)") << " "
                                  << (c.newBase ? c.newBase : "(null)");
      free(r);
   }
   EXPECT_NE(std::string::npos, gWarnings.find("invalid use of function\n"));
}

TEST(Util, ChecksumsMatchKnownValues)
{
   EXPECT_EQ(0x352441C2u, Util_Crc32("abc", 3));
   EXPECT_EQ(0xCBF43926u, Util_Crc32("123456789", 9));  // the CRC-32 check value
   EXPECT_EQ(0u, Util_Crc32("abc", 0));
   EXPECT_EQ(0u, Util_Crc32("abc", -1));

   // Little-endian words; the tail bytes fold in at their odd positions.
   const uint8_t b[] = {1, 2, 3, 4, 5, 6, 7};
   // The place of a tail byte depends on how many there are: 5 alone goes to the top byte, while 5
   // and 6 give 0x06050000. This differs from padding the last word with zeros, which would give
   // 0x00000005 for a single 5.
   struct Case {
      int length;
      uint32_t expected;
   } cases[] = {
      {0, 0},
      {4, 0x04030201},
      {5, 0x04030201 ^ 0x05000000},
      {6, 0x04030201 ^ 0x06050000},
      {7, 0x04030201 ^ 0x05070600},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.expected, Util_Checksum(b, c.length)) << c.length;
   }
   // The same seven bytes split after the first word. The result must equal that of the single
   // buffer of length 7 above.
   struct iovec iov[2] = {{(void *)b, 4}, {(void *)(b + 4), 3}};
   EXPECT_EQ(0x04030201u ^ (5u << 24 | 6u << 8 | 7u << 16), Util_ChecksumIov(iov, 2));
}

TEST(Util, CombinedStringsSurviveNulsAndEscapes)
{
   char a[] = "a#b", empty[] = "", c[] = "c";
   char *in[] = {a, empty, c};
   char *combined = Util_CombineStrings(in, 3);
   // "#00" ends each string and a "#" inside one is written as "#23", its ASCII code. So "a#b"
   // becomes "a#23b#00", and the empty string is a bare "#00" that still counts when separated.
   EXPECT_STREQ("a#23b#00#00c#00", combined);

   int count = 0;
   char **out = Util_SeparateStrings(combined, &count);
   ASSERT_EQ(3, count);
   EXPECT_STREQ("a#b", out[0]);
   EXPECT_STREQ("", out[1]);
   EXPECT_STREQ("c", out[2]);
   // The strings and the array that holds them are separate allocations, so each string is freed
   // before the array.
   for (int i = 0; i < count; i++) {
      free(out[i]);
   }
   free(out);
   free(combined);
}

TEST(Util, SmallTextHelpers)
{
   struct Case {
      const char *src, *expected;
   } ellipsis[] = {
      {"abc", "abc"},
      {"abcd", "...abcd"},
      {"abcdefghij", "...ghij"},
   };
   for (const Case &c : ellipsis) {
      // Room for seven characters and the terminator. The longest source therefore keeps its last
      // four characters behind the three dots.
      char dst[8];
      Util_CopyWithEllipsis(dst, c.src, sizeof dst);
      EXPECT_STREQ(c.expected, dst) << c.src;
   }

   const uint8_t bytes[] = {0x0a, 0xff, 0x42};
   // Each byte takes three characters, a space and two digits. Two bytes and the terminator fill
   // the seven exactly, and a third byte would need ten.
   char hex[7];
   EXPECT_EQ(2u, Util_FormatHex(hex, sizeof hex, bytes, 3)) << "room for two bytes only";
   EXPECT_STREQ(" 0A FF", hex);
}

TEST(Util, NumbersTable)
{
   // The expected values follow from dividing by 100 until the number is below 100, with no
   // remainder on the way: 990000 gives 9900 and then 99, while 10100 gives 101, which leaves 1.
   struct Round {
      uint64_t n;
      bool round;
   } rounds[] = {
      {0, true},        {99, true},       {100, true},    {150, false},  {9900, true},
      {10000, true},    {10100, false},   {990000, true}, {1000000, true},
      {1010000, false}, {3000000, true},
   };
   for (const Round &r : rounds) {
      EXPECT_EQ(r.round, Util_IsRoundNumber(r.n)) << r.n;
   }

   // The expected prime is the smallest one not below n, so a prime is its own answer. 4294967291
   // is the largest prime that fits in 32 bits.
   struct Prime {
      uint32_t n, prime;
   } primes[] = {
      {0, 2},         {2, 2},         {3, 3},         {4, 5},
      {24, 29},       {65521, 65521}, {65522, 65537}, {4294967290u, 4294967291u},
      {4294967291u, 4294967291u},
   };
   for (const Prime &p : primes) {
      EXPECT_EQ(p.prime, Util_GetPrime(p.n)) << p.n;
   }

   // 0xFFFFFFFC is 4294967292, one above the largest 32-bit prime, so no answer fits. The call
   // ends the process, which is why it runs in a child.
   ChildResult r = RunInChild([] { Util_GetPrime(0xFFFFFFFCu); });
   EXPECT_EQ(255, r.status);
   EXPECT_NE(std::string::npos, r.err.find("NOT_IMPLEMENTED"));
}

TEST(Util, ThreadIdsAreTheKernels)
{
   EXPECT_EQ(getpid(), Util_GetCurrentThreadId()) << "the main thread's id is the process id";
   pid_t other = 0, kernel = 0;
   std::thread t([&] {
      other = Util_GetCurrentThreadId();
      // Asked in the same thread as the call under test, as the kernel's answer differs from
      // thread to thread.
      kernel = (pid_t)syscall(SYS_gettid);
   });
   t.join();
   EXPECT_EQ(kernel, other);
   EXPECT_NE(getpid(), other);

   /* The id is kept per thread; a forked child, whose thread inherits the
    * parent's copy, still answers with its own. */
   pid_t parent = Util_GetCurrentThreadId();
   ChildResult r = RunInChild([parent] {
      pid_t own = Util_GetCurrentThreadId();
      // The child's result travels in its exit status. Its only thread is its main thread, so the
      // id must equal its own process id.
      exit(own == getpid() && own != parent ? 0 : 1);
   });
   EXPECT_EQ(0, r.status) << r.err;
}

TEST(Util, ProcessNameFromProc)
{
   char comm[64] = "";
   FILE *f = fopen("/proc/self/comm", "r");
   ASSERT_NE(nullptr, f);
   ASSERT_NE(nullptr, fgets(comm, sizeof comm, f));
   fclose(f);
   // The kernel ends the name with a newline, which Util_GetProcessName does not return.
   comm[strcspn(comm, "\n")] = '\0';

   char name[129];
   ASSERT_TRUE(Util_GetProcessName(getpid(), name, sizeof name));
   EXPECT_STREQ(comm, name);

   // Holds two characters and the terminator, so the test program's name must be longer than that.
   // A name that does not fit is refused, not shortened.
   char small[3];
   EXPECT_FALSE(Util_GetProcessName(getpid(), small, sizeof small));
   EXPECT_FALSE(Util_GetProcessName(-5, name, sizeof name));
}

namespace {

// Matches the callback form that Util_BacktraceWithFunc calls for each line. The data pointer must
// be the vector that was passed along with it.
void CollectLine(void *data, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char buf[512];
   vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   ((std::vector<std::string> *)data)->push_back(buf);
}

} // namespace

TEST(Util, BacktraceLinesCarryFullWidthAddresses)
{
   std::vector<std::string> lines;
   Util_BacktraceWithFunc(0, CollectLine, &lines);
   ASSERT_GE(lines.size(), 4u) << "the test runner's frames are below us";
   EXPECT_EQ("Backtrace:\n", lines[0]);

   // "Backtrace[n] 0x<16 digits> eip 0x<16 digits> \n"
   for (size_t i = 1; i < lines.size(); i++) {
      const std::string &l = lines[i];
      std::string prefix = "Backtrace[" + std::to_string(i - 1) + "] ";
      ASSERT_EQ(0u, l.rfind(prefix, 0)) << l;
      std::string rest = l.substr(prefix.size());
      // Two addresses of 18 characters, " eip " and the closing " \n" make 43. The second address
      // therefore starts at 18 + 5 = 23 and the ending at 41.
      ASSERT_EQ(18 + 5 + 18 + 2, rest.size()) << l;
      EXPECT_EQ(" eip ", rest.substr(18, 5)) << l;
      EXPECT_EQ(" \n", rest.substr(41)) << l;
      for (size_t at : {0, 23}) {
         EXPECT_EQ("0x", rest.substr(at, 2)) << l;
         EXPECT_EQ(std::string::npos,
                   rest.substr(at + 2, 16).find_first_not_of("0123456789abcdef")) << l;
      }
   }

   lines.clear();
   // A bug number other than 0 changes only the heading checked here, while 0 above gives the
   // plain one.
   Util_BacktraceWithFunc(42, CollectLine, &lines);
   EXPECT_EQ("Backtrace for bugNr=42\n", lines[0]);
}
