/*
 * util.cpp --
 *
 *    Path expansion, names, checksums and small process helpers.
 */

#include <atomic>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "crc.h"
#include "err.h"
#include "file.h"
#include "panic.h"
#include "str.h"
#include "util.h"

/*
 *----------------------------------------------------------------------
 * Expansion of "~" and environment variables.
 *----------------------------------------------------------------------
 */

#define UTIL_MAX_CHUNKS 100

// Resolves the home folder of `user`, or $HOME when the name is NULL or empty. The caller frees
// the result; NULL means the lookup or the copy failed.
char *
UtilGetHomeDirectory(const char *user)
{
   const char *dir;
   std::vector<char> buf;
   struct passwd pw, *result = NULL;

   if (user == NULL || *user == '\0') {
      dir = getenv("HOME");
      if (dir == NULL) {
         Log("Could not expand environment variable HOME.\n");
         return NULL;
      }
   } else {
      long size = sysconf(_SC_GETPW_R_SIZE_MAX);
      buf.resize(size > 0 ? (size_t)size : 16384);
      // An unknown user makes getpwnam_r return 0 with a NULL result, so both must be tested.
      // pw.pw_dir points into buf, which is why the path is copied before buf goes out of scope.
      if (getpwnam_r(user, &pw, buf.data(), buf.size(), &result) != 0 || result == NULL) {
         Log("Could not get information for user '%s'.\n", user);
         return NULL;
      }
      dir = pw.pw_dir;
   }

   char *copy = strdup(dir);
   if (copy == NULL) {
      Msg_Post(3, "@&!*@*@(msg.msg.noMem)Cannot allocate memory.\n");
   }
   return copy;
}

static bool
IsVarChar(char c)
{
   return isalnum((unsigned char)c) || c == '_';
}

/* The value a "$NAME" chunk stands for (`name` without the "$"). */
static std::string
ExpandVariable(const std::string &name, const char *path)
{
   // The environment wins over the built-in names, so a PID or USER set there replaces the
   // computed value. The built-ins match in any case ("$pid" works), while getenv is
   // case-sensitive. An undefined name expands to nothing: "/a/$NOPE/b" becomes "/a//b".
   const char *value = getenv(name.c_str());
   if (value != NULL) {
      return value;
   }
   if (strcasecmp(name.c_str(), "PID") == 0) {
      return std::to_string((long)getpid());
   }
   if (strcasecmp(name.c_str(), "USER") == 0) {
      char *user = UtilGetUserName(getuid());
      std::string result = user != NULL ? user : "unknown";
      free(user);
      return result;
   }
   Warning("Environment variable '%s' not defined in '%s'.\n", name.c_str(), path);
   return "";
}

// Cuts the path into chunks, then joins what each one stands for. "~bob/$X.log" gives "~bob", "/",
// "$X" and ".log". Only a "~" at the very start is special. The caller frees the result; NULL
// means too many chunks or no memory, with a message appended.
char *
Util_ExpandString(const char *path)
{
   ASSERT(path != NULL);

   if (path[0] != '~' && strchr(path, '$') == NULL) {
      char *copy = strdup(path);
      if (copy == NULL) {
         Msg_Append("@&!*@*@(msg.util.ExpandStringNoMemForCopy)"
                    "Cannot allocate memory to expand \"%s\".\n", path);
      }
      return copy;
   }

   // Split first, so that a path that is too long to expand fails before
   // any lookup is made.
   std::vector<std::string> chunks;
   const char *p = path;
   if (*p == '~') {
      size_t len = strcspn(p, "/");
      chunks.emplace_back(p, len);
      p += len;
   }
   while (*p != '\0') {
      size_t len;
      if (*p == '$') {
         // Starting at 1 guarantees progress: a "$" with no name after it becomes a chunk of its
         // own, which the loop below copies literally.
         len = 1;
         while (IsVarChar(p[len])) {
            len++;
         }
      } else {
         len = strcspn(p, "$");
      }
      // Tested before the chunk is added, so exactly UTIL_MAX_CHUNKS chunks still pass and the
      // next one fails.
      if (chunks.size() == UTIL_MAX_CHUNKS) {
         Msg_Append("@&!*@*@(msg.util.expandStringTooManyChunks)"
                    "Filename \"%s\" has too many chunks.\n", path);
         return NULL;
      }
      chunks.emplace_back(p, len);
      p += len;
   }

   std::string result;
   for (size_t i = 0; i < chunks.size(); i++) {
      const std::string &chunk = chunks[i];
      if (i == 0 && path[0] == '~') {
         // Skipping the "~" leaves the user name, and a bare "~" leaves an empty one, which
         // selects $HOME. If no home is found the chunk stays as written, so the expansion itself
         // does not fail.
         char *home = UtilGetHomeDirectory(chunk.c_str() + 1);
         result += home != NULL ? home : chunk;
         free(home);
      } else if (chunk[0] == '$' && chunk.size() > 1) {
         result += ExpandVariable(chunk.substr(1), path);
      } else {
         result += chunk;
      }
   }

   char *copy = strdup(result.c_str());
   if (copy == NULL) {
      Msg_Append("@&!*@*@(msg.util.expandStringNoMemForResult)"
                 "Cannot allocate memory for the expansion of \"%s\".\n", path);
   }
   return copy;
}

/*
 *----------------------------------------------------------------------
 * Names.
 *----------------------------------------------------------------------
 */

char *
Util_GetCanonicalPath(const char *path)
{
   // With a NULL buffer realpath allocates the result, which the caller frees. It resolves
   // symbolic links and fails if a component does not exist, so this cannot be used for a file
   // still to be created.
   char *resolved = realpath(path, NULL);
   if (resolved == NULL) {
      Log("Could not get canonical path for %s: %s\n", path, Err_ErrString());
   }
   return resolved;
}

bool
Util_IsAbsolutePath(const char *path)
{
   return path != NULL && path[0] == '/';
}

bool
Util_StrEqual(const char *a, const char *b)
{
   ASSERT(a != NULL && b != NULL);
   return strcmp(a, b) == 0;
}

// Builds a sibling of `path` with another base name, another extension or both. With folder "/d"
// and base "a.b.c", extension "log" alone gives "/d/a.b.log", as only the last suffix is replaced.
// A newBase is used whole: "x.txt" with "log" gives "x.txt.log". The caller frees the result.
char *
Util_DeriveFileName(const char *path, const char *newBase, const char *extension)
{
   if (path == NULL || (newBase == NULL && extension == NULL)) {
      Warning("invalid use of function\n");
      return NULL;
   }

   char *dir = NULL, *base = NULL;
   File_GetPathName(path, &dir, &base);
   if (dir == NULL || base == NULL) {
      Warning("Util_DeriveFileName couldn't get path/base\n");
      free(dir);
      free(base);
      return NULL;
   }

   bool noDir = *dir == '\0' || strcmp(dir, ".") == 0;
   char *result;
   if (newBase != NULL) {
      // An absolute newBase replaces the folder as well. An empty or "." folder is left out, so a
      // plain name does not gain a "./" prefix.
      if (newBase[0] == '/' || noDir) {
         result = extension != NULL ? Str_Asprintf(NULL, "%s.%s", newBase, extension)
                                    : Str_Asprintf(NULL, "%s", newBase);
      } else {
         result = extension != NULL
                     ? Str_Asprintf(NULL, "%s%s%s.%s", dir, "/", newBase, extension)
                     : Str_Asprintf(NULL, "%s%s%s", dir, "/", newBase);
      }
   } else {
      // The check at the top guarantees a non-NULL extension here, since newBase is NULL. Cutting
      // at the dot in place is fine because base is this function's own copy to free.
      char *dot = strrchr(base, '.');
      if (dot != NULL) {
         *dot = '\0';
      }
      result = noDir ? Str_Asprintf(NULL, "%s.%s", base, extension)
                     : Str_Asprintf(NULL, "%s%s%s.%s", dir, "/", base, extension);
   }
   free(dir);
   free(base);
   ASSERT_MEM_ALLOC(result);
   return result;
}

// Packs a list into one printable-safe string that Util_SeparateStrings undoes. Terminators become
// "#00" and a literal "#" becomes "#23", so "a" and "b#" give "a#00b#23#00". The caller frees the
// result.
char *
Util_CombineStrings(char *const *strings, int count)
{
   static const char hex[] = "0123456789abcdef";
   std::string out;
   for (int i = 0; i < count; i++) {
      // Each string with its terminator: the NULs separate them.
      const char *s = strings[i];
      size_t len = strlen(s) + 1;
      for (size_t j = 0; j < len; j++) {
         unsigned char c = (unsigned char)s[j];
         if (c == '\0' || c == '#') {
            out += '#';
            out += hex[c >> 4];
            out += hex[c & 0xf];
         } else {
            out += (char)c;
         }
      }
   }
   return UTIL_STRDUP(out.c_str());
}

static int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   c = (char)tolower((unsigned char)c);
   return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Undoes Util_CombineStrings: decodes the escapes, counts the terminators and copies out that many
// strings. The decoded text must end in a zero byte, so a combination of no strings trips the
// assertion. The caller frees each string and the list.
char **
Util_SeparateStrings(const char *combined, int *count)
{
   std::string raw;
   for (const char *p = combined; *p != '\0'; p++) {
      int hi, lo;
      // HexValue gives -1 for the terminating zero, and && stops there, so p[2] is not read past
      // the end of the text. A "#" without two hex digits is kept as it is.
      if (*p == '#' && (hi = HexValue(p[1])) >= 0 && (lo = HexValue(p[2])) >= 0) {
         raw += (char)(hi << 4 | lo);
         p += 2;
      } else {
         raw += *p;
      }
   }
   ASSERT(!raw.empty() && raw.back() == '\0');

   int n = 0;
   for (char c : raw) {
      n += c == '\0';
   }
   char **list = (char **)Util_SafeCalloc((size_t)n, sizeof *list);
   size_t pos = 0;
   for (int i = 0; i < n; i++) {
      list[i] = UTIL_STRDUP(raw.c_str() + pos);
      pos += strlen(list[i]) + 1;
   }
   *count = n;
   return list;
}

// Keeps the end of a long string, not its beginning. With size 10 and a 12-character source, "..."
// and the last 6 characters make 9, plus the terminator. The assertion on size keeps size - 4 from
// wrapping around.
void
Util_CopyWithEllipsis(char *dst, const char *src, size_t size)
{
   ASSERT(size >= 4);
   size_t len = strlen(src);
   if (len < size - 4) {
      Str_Strcpy(dst, src, size);
   } else {
      Str_Strcpy(dst, "...", size);
      Str_Strcat(dst, src + len - (size - 4), size);
   }
}

size_t
Util_FormatHex(char *dst, size_t size, const uint8_t *bytes, size_t count)
{
   if (size == 0) {
      return 0;
   }
   // Each byte takes three characters and one place is kept for the terminator: size 10 fits (10 -
   // 1) / 3 = 3 bytes. The return value counts bytes formatted, not characters, so a caller can
   // tell when the dump was cut.
   size_t fit = (size - 1) / 3;
   size_t n = count < fit ? count : fit;
   for (size_t i = 0; i < n; i++) {
      snprintf(dst + 3 * i, 4, " %02X", bytes[i]);
   }
   dst[3 * n] = '\0';
   return n;
}

/*
 *----------------------------------------------------------------------
 * Checksums and numbers.
 *----------------------------------------------------------------------
 */

uint32_t
Util_Crc32(const void *bytes, int length)
{
   // The length is signed; without this test a negative one would turn into a huge size_t.
   return length <= 0 ? 0 : CRC_Compute(bytes, (size_t)length);
}

uint32_t
Util_Checksum(const void *bytes, int length)
{
   const uint8_t *p = (const uint8_t *)bytes;
   uint32_t sum = 0;
   int words = length > 0 ? length / 4 : 0;
   for (int i = 0; i < words; i++, p += 4) {
      // Words are assembled byte by byte as little-endian, so the sum does not depend on the
      // host's byte order or on the buffer's alignment. 01 00 00 00 02 00 00 00 gives 1 ^ 2 = 3.
      sum ^= (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
   }
   switch (length > 0 ? length % 4 : 0) {
   case 1:
      sum ^= (uint32_t)p[0] << 24;
      break;
   case 2:
      sum ^= (uint32_t)p[0] << 16 | (uint32_t)p[1] << 24;
      break;
   case 3:
      sum ^= (uint32_t)p[0] << 24 | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
      break;
   }
   return sum;
}

// Each entry is summed from its own first byte, so the result is sure to match the checksum of the
// joined data only if every entry but the last has a length divisible by 4.
uint32_t
Util_ChecksumIov(const struct iovec *entries, int count)
{
   ASSERT(count >= 1);
   uint32_t sum = 0;
   for (int i = 0; i < count; i++) {
      sum ^= Util_Checksum(entries[i].iov_base, (int)entries[i].iov_len);
   }
   return sum;
}

// The larger the number, the more trailing zeros it needs: 2500 is round (a multiple of 100), but
// 12000 is not, since from 10000 on it must be a multiple of 10000.
bool
Util_IsRoundNumber(uint64_t n)
{
   if (n <= 99) {
      return true;
   }
   if (n <= 9999) {
      return n % 100 == 0;
   }
   if (n <= 999999) {
      return n % 10000 == 0;
   }
   return n % 1000000 == 0;
}

// Returns the smallest prime not below n, or 2 for n below 3. For 8 the search starts at 9, which
// 3 divides, and ends at 11.
uint32_t
Util_GetPrime(uint32_t n)
{
   if (n < 3) {
      return 2;
   }
   // 0xFFFFFFFB is the largest 32-bit prime. Past it the search would find nothing before
   // candidate wrapped around.
   if (n > 0xFFFFFFFBu) {
      NOT_IMPLEMENTED();
   }
   for (uint32_t candidate = n | 1;; candidate += 2) {
      bool prime = true;
      // 65521 is the largest prime whose square fits in 32 bits.
      for (uint32_t d = 3; d <= 65521 && (uint64_t)d * d <= candidate; d += 2) {
         if (candidate % d == 0) {
            prime = false;
            break;
         }
      }
      if (prime) {
         return candidate;
      }
   }
}

/*
 *----------------------------------------------------------------------
 * Process.
 *----------------------------------------------------------------------
 */

/*
 * A thread's id never changes while it runs, but every recursive lock asks
 * for it, so it is kept per thread after the first system call.  A fork
 * gives the child's one thread a new id: the fork counter tells a copy
 * inherited from the parent from the child's own.
 */
static std::atomic<uint32_t> gForks{0};
static thread_local pid_t tCachedTid;
static thread_local uint32_t tCachedForks;

static void
UtilCountFork(void)
{
   // Runs in the child after a fork, which makes the id cached by the forking thread stale there.
   gForks.fetch_add(1, std::memory_order_relaxed);
}

pid_t
Util_GetCurrentThreadId(void)
{
   static std::atomic<bool> noGettid{false};
   // Registered during the first call, before any id is cached, so no later fork goes uncounted.
   static const int atForkSet = pthread_atfork(NULL, NULL, UtilCountFork);
   (void)atForkSet;

   uint32_t forks = gForks.load(std::memory_order_relaxed);
   if (tCachedTid != 0 && tCachedForks == forks) {
      return tCachedTid;
   }
   pid_t tid = -1;
   if (!noGettid.load(std::memory_order_relaxed)) {
      tid = (pid_t)syscall(SYS_gettid);
      if (tid == -1) {
         ASSERT(errno == ENOSYS);
         noGettid = true;
      }
   }
   if (tid == -1) {
      // Without the system call the process id stands in, so threads of one process are then not
      // told apart.
      tid = getpid();
   }
   tCachedTid = tid;
   tCachedForks = forks;
   return tid;
}

bool
Util_HasAdminPriv(void)
{
   return geteuid() == 0;
}

void
Util_ExitProcess(int status)
{
   exit(status);
}

char *
UtilGetUserName(uid_t uid)
{
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   if (size <= 0) {
      Warning("UtilGetUserName: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n");
      return NULL;
   }
   char *buf = (char *)malloc((size_t)size);
   if (buf == NULL) {
      Warning("UtilGetUserName: Not enough memory.\n");
      return NULL;
   }
   struct passwd pw, *result = NULL;
   char *name = NULL;
   if (getpwuid_r(uid, &pw, buf, (size_t)size, &result) != 0 || result == NULL) {
      Warning("UtilGetUserName: Unable to retrieve the username associated with "
              "user ID %u.\n", (unsigned)uid);
   } else {
      name = strdup(pw.pw_name);
      if (name == NULL) {
         Warning("UtilGetUserName: Not enough memory.\n");
      }
   }
   free(buf);
   return name;
}

/*
 * Reads the state and start time of `pid` from /proc/<pid>/stat.  The
 * command name (field 2) is in parentheses and may itself hold spaces and
 * parentheses, so the fields are counted from the last ')'.  -1 with errno
 * set when the file cannot be read, 0 when it does not parse.
 */
static int
UtilReadProcessStat(pid_t pid, char *state, uint64_t *startTime)
{
   char path[64];
   Str_Sprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return -1;
   }
   char buf[1024];
   ssize_t n;
   do {
      n = read(fd, buf, sizeof buf - 1);
   } while (n < 0 && errno == EINTR);
   // close may change errno, so the read's error is saved for the caller.
   int err = errno;
   close(fd);
   if (n < 0) {
      errno = err;
      return -1;
   }
   buf[n] = '\0';
   char *p = strrchr(buf, ')');
   if (p == NULL || p[1] != ' ') {
      return 0;
   }
   *state = p[2];
   p += 2;
   /* Field 3 (the state) starts here; the start time is field 22. */
   for (int field = 3; field < 22; field++) {
      p = strchr(p, ' ');
      if (p == NULL) {
         return 0;
      }
      p++;
   }
   char *end;
   errno = 0;
   unsigned long long v = strtoull(p, &end, 10);
   if (end == p || errno != 0) {
      return 0;
   }
   *startTime = v;
   return 1;
}

// Returns 0 when the process is a zombie, dead, or cannot be read. Util_ProcessLives takes 0 as
// "start time not known".
uint64_t
Util_GetProcessStartTime(pid_t pid)
{
   char state;
   uint64_t start;
   if (pid <= 0 || UtilReadProcessStat(pid, &state, &start) != 1 ||
       state == 'Z' || state == 'X') {
      return 0;
   }
   return start;
}

// The start time tells a process from a later one that was given the same pid; passing 0 accepts
// whichever process holds it now. A zombie counts as gone.
bool
Util_ProcessLives(pid_t pid, uint64_t startTime)
{
   if (pid <= 0) {
      return false;
   }
   char state;
   uint64_t start;
   int r = UtilReadProcessStat(pid, &state, &start);
   if (r == 1) {
      return state != 'Z' && state != 'X' && (startTime == 0 || start == startTime);
   }
   if (r < 0 && errno == ENOENT) {
      return false;
   }
   // /proc gave no clear answer, so signal 0 probes without delivering anything. EPERM still
   // proves the process exists.
   return kill(pid, 0) == 0 || errno == EPERM;
}

bool
Util_GetProcessName(pid_t pid, char *buffer, size_t size)
{
   ASSERT(buffer != NULL);

   char path[64];
   Str_Sprintf(path, sizeof path, "/proc/%d/status", (int)pid);
   int fd = open(path, O_RDONLY);
   if (fd < 0) {
      Log("Util_GetProcessName: Error: cannot open %s\n", path);
      return false;
   }
   char contents[4096];
   ssize_t n = read(fd, contents, sizeof contents - 1);
   close(fd);
   if (n <= 0) {
      Log("Util_GetProcessName: Error: could not read %s\n", path);
      return false;
   }
   contents[n] = '\0';

   char name[129];
   if (sscanf(contents, "Name:   %128s\n", name) != 1) {
      Log("Util_GetProcessName: Error, could not parse contents of %s\n", path);
      return false;
   }
   size_t len = strlen(name);
   // A name that does not fit is refused rather than cut, and the buffer is left untouched.
   if (len + 1 > size) {
      Log("Util_GetProcessName: Error, process name (%d bytes) is larger than output buffer\n",
          (int)len);
      return false;
   }
   memcpy(buffer, name, len + 1);
   return true;
}

int
UtilPosix_DeviceControl(int fd, uint32_t a, uint32_t b)
{
   uint32_t arg[4] = {b, a, 0, 0};
   return ioctl(fd, 0x40109980, arg);
}

// Writes its arguments in turn with plain write calls, without stdio or allocation. The list must
// end with a NULL of pointer type, or va_arg runs past the arguments.
void
Util_WriteStderrSafe(const char *first, ...)
{
   va_list args;
   va_start(args, first);
   for (const char *text = first; text != NULL; text = va_arg(args, const char *)) {
      size_t len = strlen(text);
      while (len > 0) {
         ssize_t n = write(STDERR_FILENO, text, len);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            va_end(args);
            return;
         }
         text += n;
         len -= (size_t)n;
      }
   }
   va_end(args);
}

// buf must hold 21 bytes: up to 20 digits for a 64-bit value and the terminator. Digits come out
// lowest first, so 305 is collected as "503" and then reversed.
char *
Util_FormatDecimalSafe(uint64_t n, char *buf)
{
   char digits[21];
   size_t count = 0;
   do {
      digits[count++] = (char)('0' + n % 10);
      n /= 10;
   } while (n != 0);
   for (size_t i = 0; i < count; i++) {
      buf[i] = digits[count - 1 - i];
   }
   buf[count] = '\0';
   return buf;
}

const char *
Util_ErrnoTextSafe(int err)
{
   const char *text = strerrordesc_np(err);   // a constant table: no locale, no lock
   return text != NULL ? text : "Unknown error";
}
