/*
 * hostinfoPosix.cpp --
 *
 *    Host information on Linux, and the start of other programs.
 */

#include <atomic>
#include <errno.h>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include "err.h"
#include "hostinfo.h"
#include "hostinfoInt.h"
#include "id.h"
#include "panic.h"
#include "str.h"
#include "util.h"

// Answers questions about a Linux host from uname, sysinfo, the password database and /proc, and
// starts other programs. The host name, processor count and kernel version are kept after the
// first successful lookup, while a failed name or count lookup is tried again on the next call.
// The paths of cpuinfo and meminfo pass through Hostinfo_RootedPath, so a prefix set with
// Hostinfo_SetRootPrefix redirects them. Parsing and arithmetic sit in functions that take plain
// values, with thin wrappers supplying the live ones. Hostinfo_Execute forks, and the child cleans
// itself with Hostinfo_ResetProcessState before it executes the program.
#define MB (1024ULL * 1024ULL)
#define HOSTINFO_PAGE 4096

/*
 *----------------------------------------------------------------------
 * Host name.
 *----------------------------------------------------------------------
 */

static std::atomic<char *> gHostName{NULL};

// The returned text belongs to the cache and must not be freed by the caller. NULL means the
// lookup failed.
const char *
Hostinfo_NameGet(void)
{
   char *known = gHostName.load();
   if (known != NULL) {
      return known;
   }

   struct utsname un;
   if (uname(&un) != 0) {
      return NULL;
   }
   struct hostent he, *result = NULL;
   std::vector<char> work(8192);
   int herr = 0;
   if (gethostbyname_r(un.nodename, &he, work.data(), work.size(), &result, &herr) != 0 ||
       result == NULL || he.h_name == NULL) {
      return NULL;
   }
   // The resolver's result points into the work buffer, which goes away on return, so the name
   // needs its own copy.
   char *name = strdup(he.h_name);
   if (name == NULL) {
      return NULL;
   }
   char *expected = NULL;
   // Two threads may both get here. The first to store wins; the other frees its copy and returns
   // the stored one, which the failed exchange has put in expected, so both hand out the same
   // pointer.
   if (!gHostName.compare_exchange_strong(expected, name)) {
      free(name);
      return expected;
   }
   return name;
}

// Pointers handed out earlier by Hostinfo_NameGet dangle after this call.
void
HostinfoForgetNameForTest(void)
{
   free(gHostName.exchange(NULL));
}

/*
 *----------------------------------------------------------------------
 * Where the system's files are read.
 *----------------------------------------------------------------------
 */

static std::mutex gRootLock;
static std::string gRootPrefix;   // under gRootLock
// Zero means not counted yet.
static std::atomic<int> gCachedCPUs{0};

// NULL and the empty string both mean the real root. Trailing slashes go because the paths
// appended later begin with one: "/tmp/root/" becomes "/tmp/root", and "/" becomes empty.
void
Hostinfo_SetRootPrefix(const char *prefix)
{
   std::lock_guard<std::mutex> guard(gRootLock);
   gRootPrefix = prefix != NULL ? prefix : "";
   while (!gRootPrefix.empty() && gRootPrefix.back() == '/') {
      gRootPrefix.pop_back();
   }
   // The count came from the old root's cpuinfo, so the next call must read the file again.
   gCachedCPUs.store(0, std::memory_order_relaxed);
}

// The path is joined to the prefix as it stands, so it should begin with a slash. The result is a
// fresh copy that the caller frees.
char *
Hostinfo_RootedPath(const char *path)
{
   std::lock_guard<std::mutex> guard(gRootLock);
   std::string rooted = gRootPrefix + path;
   return UTIL_STRDUP(rooted.c_str());
}

/*
 *----------------------------------------------------------------------
 * Processors and memory.
 *----------------------------------------------------------------------
 */

int
HostinfoCountProcessors(const char *path)
{
   FILE *f = fopen(path, "r");
   if (f == NULL) {
      return -1;
   }
   char *line = NULL;
   size_t cap = 0;
   int count = 0;
   while (getline(&line, &cap, f) >= 0) {
      count += strncmp(line, "processor", 9) == 0;
   }
   // getline allocates and grows this buffer, and it has to be freed even when no line was read.
   free(line);
   fclose(f);
   return count;
}

// Returns -1, after posting a message, both when the file cannot be opened and when it has no
// processor lines. Neither outcome is cached.
int
Hostinfo_NumCPUs(void)
{
   int n = gCachedCPUs.load(std::memory_order_relaxed);
   if (n > 0) {
      return n;
   }
   char *path = Hostinfo_RootedPath("/proc/cpuinfo");
   n = HostinfoCountProcessors(path);
   free(path);
   if (n < 0) {
      Msg_Post(3, "@&!*@*@(msg.hostlinux.opencpuinfo)Could not open /proc/cpuinfo.\n");
      return -1;
   }
   if (n == 0) {
      Msg_Post(3, "@&!*@*@(msg.hostlinux.readcpuinfo)"
                  "Could not determine the number of processors from /proc/cpuinfo.\n");
      return -1;
   }
   // Relaxed order is enough because the number stands alone and guards no other data.
   gCachedCPUs.store(n, std::memory_order_relaxed);
   return n;
}

unsigned
HostinfoMaxMemoryPages(uint64_t total)
{
   // Rounds up to a multiple of 32 MB from 128 MB on, and of 8 MB below that. A total of 1000 MB
   // becomes 1024 MB, or 262144 pages; 100 MB becomes 104 MB, or 26624 pages.
   uint64_t unit = total >= 128 * MB ? 32 * MB : 8 * MB;
   uint64_t rounded = (total + unit - 1) / unit * unit;
   return (unsigned)(rounded / HOSTINFO_PAGE);
}

// On a false return the value is left untouched, so a caller can preset a default.
bool
HostinfoMeminfoValueIn(const char *path, const char *key, unsigned *value)
{
   int fd = open(path, O_RDONLY);
   if (fd < 0) {
      Warning("HOSTINFO: Hostinfo_HasBigMem: Unable to open /proc/meminfo\n");
      return false;
   }
   char buf[4096];
   // A single read fills at most 4095 bytes, so the key has to appear within that first part of
   // the file.
   ssize_t n = read(fd, buf, sizeof buf - 1);
   close(fd);
   if (n <= 0) {
      return false;
   }
   buf[n] = '\0';

   // The search is not tied to the start of a line: the first occurrence wins, so the key must be
   // one whose first occurrence is the wanted line.
   const char *p = strstr(buf, key);
   if (p == NULL) {
      return false;
   }
   p += strlen(key);
   p += strspn(p, " \t");
   // strtoull would accept a sign, so a digit is required first.
   if (*p < '0' || *p > '9') {
      return false;
   }
   // strtoull reports overflow through errno but does not clear it on success.
   errno = 0;
   unsigned long long v = strtoull(p, NULL, 10);
   if (errno == ERANGE || v > UINT_MAX) {
      return false;
   }
   *value = (unsigned)v;
   return true;
}

bool
HostinfoGetMeminfoValue(const char *key, unsigned *value)
{
   char *path = Hostinfo_RootedPath("/proc/meminfo");
   bool found = HostinfoMeminfoValueIn(path, key, value);
   free(path);
   return found;
}

bool
Hostinfo_GetMemoryInfoInPages(unsigned *minimum, unsigned *maximum, unsigned *current)
{
   struct sysinfo si;
   if (sysinfo(&si) != 0) {
      return false;
   }
   // A unit of zero is taken to mean that the sizes are already in bytes.
   uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   *minimum = 128;
   *maximum = HostinfoMaxMemoryPages((uint64_t)si.totalram * unit);
   if (current != NULL) {
      unsigned cachedKB = 0;
      // The result may be ignored: on failure the cached amount stays 0 and free memory alone is
      // reported. The figure is in kilobytes, so dividing by 4 gives 4096-byte pages.
      HostinfoGetMeminfoValue("Cached:", &cachedKB);
      *current = (unsigned)((uint64_t)si.freeram * unit / HOSTINFO_PAGE) + cachedKB / 4;
   }
   return true;
}

/*
 *----------------------------------------------------------------------
 * Kernel version.
 *----------------------------------------------------------------------
 */

bool
HostinfoParseOSVersion(const char *release, const char *version, HostinfoOSVersionInfo *out)
{
   snprintf(out->release, sizeof out->release, "%s", release);
   char rest[65] = "";
   // The fourth field takes whatever follows the numbers and may be absent. "2.6.9-11.ELsmp"
   // yields 2, 6, 9 and "-11.ELsmp", while "6.1" yields two numbers and fails.
   if (sscanf(out->release, "%d.%d.%d%64s", &out->major, &out->minor, &out->patch, rest) < 3) {
      return false;
   }
   char first[65] = "", second[65] = "";
   // SMP must be exactly the second word, as in "#1 SMP ...".
   out->smp = sscanf(version, "%64s %64s ", first, second) == 2 && strcmp(second, "SMP") == 0;
   return true;
}

static const HostinfoOSVersionInfo *
OSVersion(void)
{
   // Filled on first use; two first calls at once fill in the same values.
   static HostinfoOSVersionInfo info;
   static std::atomic<bool> ready{false};

   if (!ready.load(std::memory_order_acquire)) {
      struct utsname un;
      if (uname(&un) != 0) {
         Warning("HOSTINFO: Unable to get host OS version (uname): %s\n", Err_ErrString());
         NOT_IMPLEMENTED();
      }
      HostinfoOSVersionInfo parsed;
      if (!HostinfoParseOSVersion(un.release, un.version, &parsed)) {
         Warning("HOSTINFO: Unable to parse host OS version string: %s\n", un.release);
         NOT_IMPLEMENTED();
      }
      info = parsed;
      // The release store pairs with the acquire load above, so a thread that sees the flag set
      // also sees the filled structure.
      ready.store(true, std::memory_order_release);
   }
   return &info;
}

// Parts 0, 1 and 2 are major, minor and patch; other values give 0.
int
Hostinfo_OSVersion(int part)
{
   const HostinfoOSVersionInfo *v = OSVersion();
   switch (part) {
   case 0:
      return v->major;
   case 1:
      return v->minor;
   case 2:
      return v->patch;
   default:
      return 0;
   }
}

bool
Hostinfo_OSIsSMP(void)
{
   return OSVersion()->smp;
}

/*
 *----------------------------------------------------------------------
 * User and executable.
 *----------------------------------------------------------------------
 */

char *
Hostinfo_GetUserName(void)
{
   struct passwd pw, *result = NULL;
   std::vector<char> work(8192);
   // Looks up the real user rather than the effective one; the environment is consulted only when
   // the password database gives no entry.
   if (getpwuid_r(getuid(), &pw, work.data(), work.size(), &result) == 0 && result != NULL) {
      return UTIL_STRDUP(pw.pw_name);
   }
   return UTIL_STRDUP(getenv("USER"));
}

char *
Hostinfo_GetModulePath(void)
{
   // /proc/self/exe is readable since 2.2.
   ASSERT(Hostinfo_OSVersion(0) > 2 || (Hostinfo_OSVersion(0) == 2 && Hostinfo_OSVersion(1) >= 2));

   char path[4096];
   bool wasSuperUser = Id_BeginSuperUser();
   // readlink adds no terminator, so one byte is kept back for it.
   ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
   // Giving up the privilege may change errno before the message is built.
   int saved = errno;
   Id_EndSuperUser(wasSuperUser);
   if (n < 0) {
      Warning("HOSTINFO: GetModulePath: readlink failed: %s\n", Err_Errno2String(saved));
      return UTIL_STRDUP("");
   }
   path[n] = '\0';
   return UTIL_STRDUP(path);
}

/*
 *----------------------------------------------------------------------
 * Clocks.
 *----------------------------------------------------------------------
 */

void
Hostinfo_GetTimeOfDay(VmTimeType *time)
{
   struct timeval tv;
   gettimeofday(&tv, NULL);
   *time = (VmTimeType)tv.tv_sec * 1000000 + tv.tv_usec;
}

// Adds the time elapsed since the last correction to the value set then, so results never
// decrease. From a zeroed clock, a reading of 1000 gives 1000. If the next reading is 400, the
// clock returns 1001 and remembers that 400 maps to 1001; a reading of 450 then gives 1051.
int64_t
HostinfoClockAdvance(HostinfoClock *clock, int64_t now)
{
   int64_t candidate = now - clock->correctionReading + clock->correctionValue;
   if (candidate >= clock->last) {
      clock->last = candidate;
      return candidate;
   }
   // The wall clock went back: continue from where we were, at its pace.
   clock->correctionReading = now;
   clock->correctionValue = clock->last + 1;
   clock->last = clock->last + 1;
   return clock->last;
}

VmTimeType
Hostinfo_RealTimeUS(void)
{
   // Starts zeroed, so the clock equals the wall clock until that first steps back.
   static HostinfoClock clock;
   struct timeval tv;
   if (gettimeofday(&tv, NULL) != 0) {
      Panic("gettimeofday failed!\n");
   }
   return HostinfoClockAdvance(&clock, (int64_t)tv.tv_sec * 1000000 + tv.tv_usec);
}

/*
 *----------------------------------------------------------------------
 * Starting programs.
 *----------------------------------------------------------------------
 */

int
Hostinfo_ResetProcessState(void)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = SIG_DFL;
   sigfillset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   for (int sig = 1; sig <= 64; sig++) {
      // SIGKILL, SIGSTOP and the C library's own signals refuse; that is fine.
      sigaction(sig, &sa, NULL);
   }

   long maxFd = sysconf(_SC_OPEN_MAX);
   // Descriptors 0 to 2 stay open for the new program. The loop covers kernels that lack
   // close_range.
   if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      for (long fd = maxFd - 1; fd >= 3; fd--) {
         close((int)fd);
      }
   }

   struct rlimit rl;
   if (getrlimit(RLIMIT_AS, &rl) == 0) {
      // Raises the soft address-space limit to the hard one, which needs no privilege.
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_AS, &rl);
   }

   uid_t euid = geteuid();
   uid_t ruid = getuid();
   ASSERT(!(euid == 0 && ruid != 0));

   // Tries for effective root, which iopl may need. An ordinary user's failure here is harmless,
   // since the EPERM that follows is accepted below.
   Id_SetRESUid((uid_t)-1, 0, (uid_t)-1);
#if defined(__x86_64__) || defined(__i386__)
   // Kernels built without I/O port privileges answer ENOSYS, and an ordinary
   // user gets EPERM: either way the level is already 0, which is all we want.
   if (iopl(0) != 0 && errno != ENOSYS && errno != EPERM) {
      NOT_IMPLEMENTED();
   }
#endif
   // Leaves the effective user equal to the real one: the assertion above has ruled out effective
   // root with another real user.
   return Id_SetRESUid((uid_t)-1, euid == 0 ? 0 : ruid, (uid_t)-1);
}

// Returns 1 for a missing file name and -1 when the fork fails. With wait set, the result is the
// raw waitpid status, not the exit code: a child that could not execute the file exits with 127,
// which appears as 127 * 256 = 32512.
int
Hostinfo_Execute(const char *file, char *const *args, bool wait)
{
   if (file == NULL) {
      return 1;
   }
   pid_t pid = fork();
   if (pid == -1) {
      return -1;
   }
   if (pid == 0) {
      char *const defaultArgs[] = {(char *)file, NULL};
      Hostinfo_ResetProcessState();
      execvp(file, args != NULL ? args : defaultArgs);
      // Leave at once: the parent's atexit handlers and buffers are not ours.
      _exit(127);
   }
   if (!wait) {
      return 0;
   }
   for (;;) {
      int status;
      if (waitpid(pid, &status, 0) != -1) {
         return status;
      }
      if (errno == EINTR) {
         continue;
      }
      // ECHILD means that the child's status is no longer there to collect, for instance because
      // SIGCHLD is ignored, and counts as success.
      return errno == ECHILD ? 0 : -1;
   }
}

void
Hostinfo_LogMemoryUsage(void)
{
   FILE *f = fopen("/proc/self/statm", "r");
   if (f == NULL) {
      return;
   }
   int v[7];
   // The sizes are in pages. Unless all seven fields are read, nothing is logged.
   if (fscanf(f, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7) {
      Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n",
          v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
   }
   fclose(f);
}
