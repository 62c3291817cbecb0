/*
 * Host information: kernel version parsing, the monotonic clock across a
 * wall clock set back, memory rounding, /proc parsing on small fixtures, and
 * program start in a clean process state.
 */

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../hostinfoInt.h"
#include "hostinfo.h"

namespace {

/* A small file in a private directory, removed with the fixture. */
class HostinfoFiles : public ::testing::Test {
protected:
   // A failed assertion here is fatal, so gtest skips the test body; TearDown still runs.
   void SetUp() override
   {
      // mkdtemp replaces the X's in place, so the template has to be a writable array. The
      // finished path is copied into dir before the array goes out of scope.
      char tmpl[] = "/tmp/hostinfoTest.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
   }
   void TearDown() override { system(("rm -rf " + dir).c_str()); }

   // Creates or truncates the file, so a second call with the same name replaces the fixture's
   // content. The name may contain a subdirectory, but that directory has to exist already because
   // fopen does not create it.
   std::string Write(const char *name, const std::string &text)
   {
      std::string path = dir + "/" + name;
      FILE *f = fopen(path.c_str(), "w");
      fputs(text.c_str(), f);
      fclose(f);
      return path;
   }

   std::string dir;
};

} // namespace

TEST(Hostinfo, KernelVersionParsing)
{
   // When ok is false the numbers are placeholders and are not compared. The smp flag is expected
   // only where "SMP" directly follows the build number: "#1 SMP PREEMPT_DYNAMIC" counts, "#1
   // PREEMPT SMP" does not.
   struct Case {
      const char *release, *version;
      bool ok;
      int major, minor, patch;
      bool smp;
   } cases[] = {
      {"2.6.9-11.ELsmp", "#1 SMP Fri May 20 18:26:27 EDT 2005", true, 2, 6, 9, true},
      {"2.4.21", "#2 Thu Jan 1 2004", true, 2, 4, 21, false},
      {"6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian", true, 6, 1, 0, true},
      {"5.15.0", "#1 PREEMPT SMP", true, 5, 15, 0, false},
      {"2.6", "#1 SMP", false, 0, 0, 0, false},
      {"linux", "#1 SMP", false, 0, 0, 0, false},
   };
   for (const Case &c : cases) {
      HostinfoOSVersionInfo v = {};
      ASSERT_EQ(c.ok, HostinfoParseOSVersion(c.release, c.version, &v)) << c.release;
      if (c.ok) {
         EXPECT_EQ(c.major, v.major) << c.release;
         EXPECT_EQ(c.minor, v.minor) << c.release;
         EXPECT_EQ(c.patch, v.patch) << c.release;
         EXPECT_EQ(c.smp, v.smp) << c.release;
      }
   }

   // The running kernel's own strings go through the same parser and must agree with the indexed
   // accessor: 0, 1 and 2 select major, minor and patch, and index 3, past the last part, gives 0.
   struct utsname un;
   ASSERT_EQ(0, uname(&un));
   HostinfoOSVersionInfo running = {};
   ASSERT_TRUE(HostinfoParseOSVersion(un.release, un.version, &running));
   EXPECT_EQ(running.major, Hostinfo_OSVersion(0));
   EXPECT_EQ(running.minor, Hostinfo_OSVersion(1));
   EXPECT_EQ(running.patch, Hostinfo_OSVersion(2));
   EXPECT_EQ(0, Hostinfo_OSVersion(3));
}

TEST(Hostinfo, RealTimeStaysMonotonicWhenTheWallClockGoesBack)
{
   // An hour in microseconds is 3,600,000,000, more than a 32-bit int holds, hence the LL.
   const int64_t hour = 3600LL * 1000000;
   HostinfoClock clock = {};
   EXPECT_EQ(1000, HostinfoClockAdvance(&clock, 1000));
   EXPECT_EQ(5000, HostinfoClockAdvance(&clock, 5000));

   // Set back by an hour: one microsecond on, then the wall clock's pace.
   EXPECT_EQ(5001, HostinfoClockAdvance(&clock, 5000 - hour));
   // The reading is 500 past the previous one, 5000 - hour, so the result moves by the same 500,
   // from 5001 to 5501. Only differences between readings count once the clock has been set back.
   EXPECT_EQ(5501, HostinfoClockAdvance(&clock, 5500 - hour));
   EXPECT_EQ(5501, HostinfoClockAdvance(&clock, 5500 - hour)) << "a stalled reading repeats";
   EXPECT_EQ(6001, HostinfoClockAdvance(&clock, 6000 - hour));

   // Forward jumps are followed.
   EXPECT_EQ(6001 + hour, HostinfoClockAdvance(&clock, 6000));

   // Equal neighbours are accepted, since two calls can fall within the same microsecond.
   VmTimeType last = Hostinfo_RealTimeUS();
   for (int i = 0; i < 1000; i++) {
      VmTimeType now = Hostinfo_RealTimeUS();
      ASSERT_GE(now, last);
      last = now;
   }
}

TEST(Hostinfo, MemoryRoundsUpToMachineSizes)
{
   const uint64_t MB = 1024 * 1024;
   // Pages are 4 KB, so 1 MB is 256 pages. 100 MB rounds up to 13 * 8 = 104 MB, or 26624 pages;
   // from 128 MB on the expected sizes are multiples of 32 MB, so 129 MB becomes 160 MB, or 40960
   // pages. An exact size such as 128 MB stays as it is.
   struct Case {
      uint64_t bytes;
      unsigned pages;
   } cases[] = {
      {1000 * MB, 262144},   // 1024 MB
      {100 * MB, 26624},     // 104 MB
      {128 * MB, 32768},
      {127 * MB, 32768},     // below 128 MB: multiples of 8 MB
      {129 * MB, 40960},     // 160 MB
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.pages, HostinfoMaxMemoryPages(c.bytes)) << c.bytes / MB << " MB";
   }

   unsigned minimum = 0, maximum = 0, current = 0;
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minimum, &maximum, &current));
   EXPECT_EQ(128u, minimum);
   EXPECT_GT(maximum, 0u);
   EXPECT_GT(current, 0u);
}

TEST_F(HostinfoFiles, ProcFileParsing)
{
   // Four lines start with "processor". The flags line carries the word only as its value and must
   // not be counted, and the blank line between entries must not end the count.
   std::string cpuinfo = Write("cpuinfo",
                               "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n"
                               "processor\t: 2\nflags\t: processor\nprocessor\t: 3\n");
   EXPECT_EQ(4, HostinfoCountProcessors(cpuinfo.c_str()));
   // A file that cannot be opened gives -1, which keeps it apart from a file with no processors.
   EXPECT_EQ(-1, HostinfoCountProcessors((dir + "/missing").c_str()));
   EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF), Hostinfo_NumCPUs());

   // The values cover the parser's edges: mixed tabs and spaces before the number, a line with no
   // digits, and 99999999999, which exceeds the 4294967295 a 32-bit unsigned can hold and must be
   // reported as not found instead of being cut short.
   std::string meminfo = Write("meminfo",
                               "MemTotal:        2048 kB\nCached:\t \t 512 kB\n"
                               "Bad:      kB\nHuge:   99999999999 kB\n");
   struct Case {
      const char *key;
      bool found;
      unsigned value;
   } cases[] = {
      {"MemTotal:", true, 2048},
      {"Cached:", true, 512},
      {"Bad:", false, 0},
      {"Huge:", false, 0},
      {"Missing:", false, 0},
   };
   for (const Case &c : cases) {
      unsigned value = 0;
      EXPECT_EQ(c.found, HostinfoMeminfoValueIn(meminfo.c_str(), c.key, &value)) << c.key;
      if (c.found) {
         EXPECT_EQ(c.value, value) << c.key;
      }
   }
}

TEST_F(HostinfoFiles, SystemFilesAreReadUnderTheRootPrefix)
{
   // The directory has to come first, as Write only creates files.
   mkdir((dir + "/proc").c_str(), 0755);
   Write("proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n");
   Write("proc/meminfo", "MemTotal:        4096 kB\n");
   // The prefix ends in a slash and the path begins with one, yet the rooted path below is
   // expected to have a single slash between them.
   Hostinfo_SetRootPrefix((dir + "/").c_str());
   char *rooted = Hostinfo_RootedPath("/proc/net/dev");
   EXPECT_EQ(dir + "/proc/net/dev", rooted);
   free(rooted);
   EXPECT_EQ(3, Hostinfo_NumCPUs());
   unsigned total = 0;
   EXPECT_TRUE(HostinfoGetMeminfoValue("MemTotal:", &total));
   EXPECT_EQ(4096u, total);

   // A new prefix forgets the count learnt from the old files.
   Write("proc/cpuinfo", "processor\t: 0\n");
   EXPECT_EQ(3, Hostinfo_NumCPUs()) << "kept while the prefix stays";
   // This names the same directory as before, only without the slash. Setting the prefix is itself
   // what drops the cached count, so the rewritten file is read and 3 becomes 1.
   Hostinfo_SetRootPrefix(dir.c_str());
   EXPECT_EQ(1, Hostinfo_NumCPUs());

   // The prefix is process-wide state. NULL brings back the real system paths, without which later
   // tests in this process would read the fixture after it is deleted.
   Hostinfo_SetRootPrefix(NULL);
   rooted = Hostinfo_RootedPath("/proc/cpuinfo");
   EXPECT_STREQ("/proc/cpuinfo", rooted);
   free(rooted);
   EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF), Hostinfo_NumCPUs());
}

TEST(Hostinfo, NamesOfHostUserAndExecutable)
{
   // The host name may be unavailable, so NULL is tolerated. Comparing pointers, not text, shows
   // that both calls return the same kept buffer, which the caller does not free.
   const char *name = Hostinfo_NameGet();
   if (name != NULL) {
      EXPECT_EQ(name, Hostinfo_NameGet()) << "kept after the first lookup";
   }

   // Unlike the host name, the user name and the module path below belong to the caller and are
   // released with free.
   char *user = Hostinfo_GetUserName();
   struct passwd *pw = getpwuid(getuid());
   ASSERT_NE(nullptr, pw);
   EXPECT_STREQ(pw->pw_name, user);
   free(user);

   char exe[4096];
   // readlink does not terminate its result, so one byte is held back for the terminator added
   // below.
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   ASSERT_GT(n, 0);
   exe[n] = '\0';
   char *module = Hostinfo_GetModulePath();
   EXPECT_STREQ(exe, module);
   free(module);
}

TEST(Hostinfo, ExecuteTable)
{
   char sh[] = "sh", c[] = "-c", exit3[] = "exit 3", argv0[] = "tamric-no-such-program";
   char *const exits3[] = {sh, c, exit3, NULL};
   char *const missing[] = {argv0, NULL};

   // Starting any program resets the I/O privilege level first; on kernels
   // without I/O port privileges that answers ENOSYS and must not be fatal.
   int status = Hostinfo_Execute("true", NULL, true);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(0, WEXITSTATUS(status));

   // The first argument picks the program, while the array becomes its argv and so starts with a
   // name of its own and ends in NULL. The result is a wait status and needs the W macros to yield
   // the 3.
   status = Hostinfo_Execute("sh", exits3, true);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(3, WEXITSTATUS(status));

   // A program that cannot be started shows up as exit code 127, the shell's convention, and not
   // as a separate error return.
   status = Hostinfo_Execute("tamric-no-such-program", missing, true);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(127, WEXITSTATUS(status));

   EXPECT_EQ(1, Hostinfo_Execute(NULL, NULL, true));
}

TEST(Hostinfo, ExecuteStartsWithACleanProcessState)
{
   // A descriptor without close-on-exec and an ignored signal must not reach
   // the program.
   int fds[2];
   // pipe leaves close-on-exec off, so the write end would stay open in the program unless it is
   // closed before the start.
   ASSERT_EQ(0, pipe(fds));
   // Ignored signals stay ignored across exec, which makes SIGUSR1 a fair probe. The old action is
   // saved to be put back afterwards.
   struct sigaction ignore = {}, old;
   ignore.sa_handler = SIG_IGN;
   ASSERT_EQ(0, sigaction(SIGUSR1, &ignore, &old));

   // Both checks must hold for exit code 0: the write end's number is absent from the program's
   // descriptors, and the mask of ignored signals is all zeros.
   std::string script = "test ! -e /proc/self/fd/" + std::to_string(fds[1]) +
                        " && grep -q '^SigIgn:\t0*$' /proc/self/status";
   char sh[] = "sh", c[] = "-c";
   char *const args[] = {sh, c, script.data(), NULL};
   int status = Hostinfo_Execute("sh", args, true);
   // Signal action and descriptors are restored before the assertions, because a fatal one would
   // return early and leave them changed for later tests.
   sigaction(SIGUSR1, &old, NULL);
   close(fds[0]);
   close(fds[1]);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(0, WEXITSTATUS(status));

   // Without waiting the child is the caller's to reap.
   char *const quick[] = {sh, c, (char *)"exit 0", NULL};
   // Here 0 only says that the child was started; its exit status is not known yet.
   EXPECT_EQ(0, Hostinfo_Execute("sh", quick, false));
   int reaped = 0;
   // wait returns the child's pid only if nobody has collected it already; otherwise it would fail
   // with -1.
   EXPECT_GT(wait(&reaped), 0);
}

TEST(HostinfoCpu, CountsAddUp)
{
   HostCpuInfo info;
   ASSERT_TRUE(Hostinfo_GetCpuPackageInfo(&info));
   // The counts nest: each package has at least one core and each core at least one logical
   // processor.
   EXPECT_EQ(info.numLogCPUs, (uint32_t)Hostinfo_NumCPUs());
   EXPECT_GE(info.numPhysCPUs, 1u);
   EXPECT_GE(info.numCores, info.numPhysCPUs);
   EXPECT_LE(info.numCores, info.numLogCPUs);
   EXPECT_LE(info.vendor, HOSTCPU_VENDOR_OTHER);
}
