/*
 * log.cpp --
 *
 *    The process's log file: naming, opening, the header, line prefixes,
 *    rotation, throttling, moving to a new name, and removal at exit.
 *
 *    One recursive lock guards the state: the header of a rotated file and
 *    the warnings of a switch are log lines themselves, written while the
 *    lock is held.
 */

#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "config.h"
#include "hostinfo.h"
#include "log.h"
#include "logInt.h"
#include "msg.h"
#include "panic.h"
#include "str.h"
#include "url.h"
#include "util.h"
#include "timeutil.h"

#ifndef TAMRIC_BUILD_STRING
// Fallback used when the build does not define its own string; WriteHeader prints it in the first
// line of a log.
#define TAMRIC_BUILD_STRING "build-23869"
#endif
#define TAMRIC_BUILD_OPTION "BETA"

namespace {

// Size of the stack buffer that one formatted message must fit, terminator included.
const size_t kFormatSize = 4096;
const size_t kPrefixSize = 64;
const size_t kCopyChunk = 16384;
// Starts with a newline so that the marker stands apart even when the previous text stopped in the
// middle of a line.
const char kThrottled[] = "\n<<< Log Throttled >>>\n";

// Settings and running state of the one log. LogUpdateState and Log_InitEx fill in the settings,
// LogSwitchFile and Rotate change the file, and Write keeps the counters.
struct LogState {
   std::recursive_mutex lock;
   // -1 means that no file is open, and Write then drops its text. Later switches and rotations
   // put the new file behind this same number with dup2.
   int fd = -1;
   char *fileName = nullptr;
   char *appName = nullptr;
   char *version = nullptr;
   bool initialized = false;
   bool enabled = false;
   bool append = false;
   bool timeStamp = true;
   bool threadName = true;
   // Three-way choice read by Log_RemoveFile: 1 or more keeps the file, 0 lets it be removed, and
   // -1 keeps it unless it lies in the temporary directory.
   int keep = -1;
   // Number of old files kept beside the log. With 0, a rotation empties the log instead of
   // renaming it.
   int keepOld = 0;
   // Size in bytes above which Write rotates the file; 0 turns rotation off.
   uint64_t rotateSize = 0;
   // Bytes that may be logged before the rate is looked at, so that a burst at startup is not
   // throttled.
   int32_t throttleThreshold = 0;
   // Highest accepted average rate; 0 turns throttling off.
   int32_t throttleBytesPerSec = 0;
   uint64_t bytesLogged = 0;
   int64_t lastCheckTime = 0;
   uint64_t bytesAtLastCheck = 0;
   bool throttled = false;
   // Running size of the current file. It is taken from fstat after a switch and then counted up
   // by Write, which saves a stat for each line.
   uint64_t fileSize = 0;
   // Set while Rotate runs, so that the lines it logs itself cannot start another rotation.
   bool rotating = false;
   bool inTmpDir = false;
   bool alwaysKeep = false;
   // True when the last text written did not end in a newline; the next text then continues that
   // line without a prefix.
   bool midLine = false;
   bool quietWarnings = false;
   char *directory = nullptr;
};

LogState gLog;
LogIpcPeerQuery gIpcPeerQuery = nullptr;

int64_t
WallClockUS(void)
{
   VmTimeType now;
   Hostinfo_GetTimeOfDay(&now);
   return now;
}

// Time source for throttling, in microseconds. LogSetClock can replace it; the time stamps in the
// prefix do not use it.
int64_t (*gClock)(void) = WallClockUS;

// Replaces an owned string with a copy of value, or with null. The old string is freed first, so
// value must not point into *slot.
void
SetString(char **slot, const char *value)
{
   free(*slot);
   *slot = nullptr;
   if (value != NULL) {
      *slot = strdup(value);
      ASSERT_MEM_ALLOC(*slot);
   }
}

// WRITE_MARKER means that the throttle notice is written in place of the text, which is itself
// lost.
enum ThrottleVerdict { WRITE_TEXT, WRITE_MARKER, DROP };

// Decides what happens to one text and updates the throttle state. The rate is averaged over a
// window that restarts at each check, and between checks the last decision stands. The caller must
// hold the lock.
ThrottleVerdict
IsThrottled(const char *text)
{
   if (gLog.throttleBytesPerSec == 0) {
      return WRITE_TEXT;
   }
   // Text is counted before the decision, so dropped text counts too: logging resumes once the
   // callers slow down, not merely because nothing reaches the file.
   gLog.bytesLogged += strlen(text);
   if (gLog.bytesLogged < (uint64_t)gLog.throttleThreshold) {
      return WRITE_TEXT;
   }
   int64_t now = gClock();
   ThrottleVerdict present = gLog.throttled ? DROP : WRITE_TEXT;
   if (now < gLog.lastCheckTime) {
      // The clock went back: start a new window from here.
      gLog.lastCheckTime = now;
      gLog.bytesAtLastCheck = gLog.bytesLogged;
      return present;
   }
   int64_t elapsed = now - gLog.lastCheckTime;
   // The window must exceed 5 seconds in the normal state and 60 seconds while throttled, so a
   // throttled log stays silent for at least a minute. At the first check lastCheckTime is still
   // 0; with the wall clock the window is then huge, the rate comes out near 0, and the check just
   // starts a real window.
   if (elapsed <= (gLog.throttled ? 60000000 : 5000000)) {
      return present;
   }
   // The window is longer than 5 seconds here, so the divisor is at least 5. For example, 50000
   // bytes in 10000000 us give 50000 / 10 = 5000 bytes per second; with a limit of 1000 that
   // starts throttling.
   uint64_t rate = (gLog.bytesLogged - gLog.bytesAtLastCheck) / (uint64_t)(elapsed / 1000000);
   ThrottleVerdict verdict;
   if (rate > (uint64_t)gLog.throttleBytesPerSec) {
      // The marker is written once, on the change to throttled; further checks above the limit
      // drop silently.
      verdict = gLog.throttled ? DROP : WRITE_MARKER;
      gLog.throttled = true;
   } else {
      gLog.throttled = false;
      verdict = WRITE_TEXT;
   }
   gLog.lastCheckTime = now;
   gLog.bytesAtLastCheck = gLog.bytesLogged;
   return verdict;
}

// Fills prefix, which must hold kPrefixSize bytes, and returns its length without the terminator.
// With both options off the length is 0 and Write leaves the prefix out.
size_t
BuildPrefix(char *prefix)
{
   size_t len = 0;
   prefix[0] = '\0';
   if (gLog.timeStamp) {
      time_t now = time(NULL);
      struct tm tm;
      localtime_r(&now, &tm);
      // In the C locale this gives 17 characters, such as "Mar 05 14:02:09: ". The limit of 59
      // leaves space for at least a short piece of the thread name and the separator.
      len = strftime(prefix, 59, "%b %d %H:%M:%S: ", &tm);
   }
   if (gLog.threadName) {
      const char *name = VThread_CurName();
      if (name == NULL) {
         name = "";
      }
      // Name and "| " stay within the buffer, terminator included.
      size_t room = kPrefixSize - 1 - 2 - len;
      // A long thread name is cut. With a 17-character time stamp the room is 64 - 1 - 2 - 17 = 44
      // characters.
      size_t nameLen = strnlen(name, room);
      memcpy(prefix + len, name, nameLen);
      len += nameLen;
      // Copies three bytes to include the terminator, but the length grows by two.
      memcpy(prefix + len, "| ", 3);
      len += 2;
   }
   return len;
}

bool Rotate(void);

// The single path by which text reaches the file: it applies throttling, puts the prefix before
// each line and rotates when the file has grown too large. Without an open file, or with logging
// disabled, the text is dropped.
void
Write(const char *text)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   if (!gLog.enabled || gLog.fd < 0) {
      return;
   }
   switch (IsThrottled(text)) {
   case DROP:
      return;
   case WRITE_MARKER:
      text = kThrottled;
      break;
   case WRITE_TEXT:
      break;
   }

   char prefix[kPrefixSize];
   size_t prefixLen = BuildPrefix(prefix);
   const char *p = text;
   // Handles one line per pass, newline included. "a\nb" becomes two prefixed pieces and leaves
   // midLine set, so a following "c\n" completes the line as "bc" without a second prefix. Empty
   // text writes nothing.
   while (*p != '\0') {
      const char *nl = strchr(p, '\n');
      size_t segLen = nl != NULL ? (size_t)(nl + 1 - p) : strlen(p);
      if (!gLog.midLine && prefixLen > 0) {
         // Prefix and text go out in one call, which keeps them together when another process
         // appends to the same file.
         struct iovec iov[2] = {{prefix, prefixLen}, {(void *)p, segLen}};
         (void)!writev(gLog.fd, iov, 2);
         gLog.fileSize += prefixLen + segLen;
      } else {
         (void)!write(gLog.fd, p, segLen);
         gLog.fileSize += segLen;
      }
      gLog.midLine = p[segLen - 1] != '\n';
      p += segLen;
   }

   // Checked after the whole text is written, so a message of several lines is not split across
   // two files and the file may exceed the limit by one message.
   if (gLog.rotateSize != 0 && gLog.fileSize > gLog.rotateSize && !gLog.rotating) {
      Rotate();
   }
}

void
VWrite(const char *fmt, va_list args)
{
   char buf[kFormatSize];
   Str_Vsnprintf(buf, sizeof buf, fmt, args);
   Write(buf);
}

void
Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void
Printf(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   VWrite(fmt, args);
   va_end(args);
}

void
WriteHeader(void)
{
   Printf("Log for %s pid=%d version=%s build=%s option=%s\n",
          gLog.appName != nullptr ? gLog.appName : "", (int)getpid(),
          gLog.version != nullptr ? gLog.version : "", TAMRIC_BUILD_STRING, TAMRIC_BUILD_OPTION);
}

// Looks at enabled first to spare the formatting when logging is off; Write tests it again under
// the lock.
void
LogHook(const char *fmt, va_list args)
{
   if (gLog.enabled) {
      VWrite(fmt, args);
   }
}

// Sends a warning to the log and, unless quiet is set, to stderr. The stderr copy does not depend
// on logging being enabled or on the throttle.
void
WarningHook(const char *fmt, va_list args)
{
   char buf[kFormatSize];
   Str_Vsnprintf(buf, sizeof buf, fmt, args);
   Write(buf);
   if (!gLog.quietWarnings) {
      fputs(buf, stderr);
   }
}

// Opens or creates the log and returns its descriptor, or -1 after appending the reason to the
// message list. Reading is needed as well because CopyFile later reads the log back through this
// descriptor, and O_APPEND keeps each write at the end even after a seek or a truncation.
int
OpenFile(const char *path)
{
   // Never follow a link: a link in a shared directory could point the log
   // at someone else's file.
   int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_LARGEFILE | O_NOFOLLOW | O_CLOEXEC, 0644);
   if (fd < 0) {
      if (errno == ELOOP) {
         Msg_Append("@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", path);
      } else {
         Msg_Append("@&!*@*@(msg.log.openFailed)Cannot open/create log file '%s': %s\n", path,
                    strerror(errno));
      }
      return -1;
   }
   // Compares the file that was opened with the one the name refers to now. If the name was
   // replaced in between, device or inode differ and the open is refused.
   struct stat opened, named;
   if (fstat(fd, &opened) != 0) {
      Msg_Append("@&!*@*@(msg.log.openFstatFailed)Cannot fstat file %s: '%s'\n", path,
                 strerror(errno));
   } else if (lstat(path, &named) != 0) {
      Msg_Append("@&!*@*@(msg.log.openLstatFailed)Cannot stat file %s: '%s'\n", path,
                 strerror(errno));
   } else if (S_ISLNK(named.st_mode)) {
      Msg_Append("@&!*@*@(msg.log.openIsLink)Log file '%s' is a symbolic link.\n", path);
   } else if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      Msg_Append("@&!*@*@(msg.log.openChanged)Log file '%s' has changed.\n", path);
   } else {
      return fd;
   }
   close(fd);
   return -1;
}

// Shifts the old files up by one number and frees the plain name. With keepOld 3 and "a.log" it
// removes a-2.log, then renames a-1.log to a-2.log, a-0.log to a-1.log and a.log to a-0.log.
// keepOld must be at least 1.
void
BackupOldFiles(const char *name, int keepOld)
{
   std::string full(name);
   size_t slash = full.rfind('/');
   size_t dot = full.rfind('.');
   // Only a dot in the last component starts the extension.
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      dot = full.size();
   }
   std::string stem = full.substr(0, dot);
   std::string ext = full.substr(dot);

   std::string previous;
   // Runs from the highest number down, so that each rename finds its target already vacated.
   // previous holds the source of the last pass, which is the target of this one.
   for (int n = keepOld; n >= 0; n--) {
      std::string source = n > 0 ? stem + "-" + std::to_string(n - 1) + ext : full;
      if (n == keepOld) {
         if (unlink(source.c_str()) != 0) {
            Printf("LOG failed to remove %s failed: %s\n", source.c_str(), strerror(errno));
         }
      } else if (rename(source.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
         Printf("LOG failed to rename %s -> %s failed: %s\n", source.c_str(), previous.c_str(),
                strerror(errno));
      }
      previous = source;
   }
}

// Copies the whole current log into newFd, replacing its content, or adding to it in append mode.
// The two descriptors must refer to different files. On failure the reason is in the message list
// and the caller cleans up.
bool
CopyFile(int newFd, int oldFd, const char *newName)
{
   if (!gLog.append && ftruncate(newFd, 0) != 0) {
      Msg_Append("@&!*@*@(msg.log.copyFtruncateFailed)Cannot truncate log file '%s': %s\n",
                 newName, strerror(errno));
      return false;
   }
   if (lseek(oldFd, 0, SEEK_SET) != 0) {
      Msg_Append("@&!*@*@(msg.log.copyLseekFailed)Cannot seek to start of file '%s': %s\n",
                 gLog.fileName, strerror(errno));
      return false;
   }
   char *buf = static_cast<char *>(Util_SafeMalloc(kCopyChunk));
   bool ok = true;
   for (;;) {
      ssize_t n = read(oldFd, buf, kCopyChunk);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         Msg_Append("@&!*@*@(msg.log.copyReadFailed)Read error copying data from '%s': %s\n",
                    gLog.fileName, strerror(errno));
         ok = false;
         break;
      }
      if (n == 0) {
         break;
      }
      if (write(newFd, buf, (size_t)n) != n) {
         Msg_Append("@&!*@*@(msg.log.copyWriteFailed)Write error copying data to '%s': %s\n",
                    newName, strerror(errno));
         ok = false;
         break;
      }
   }
   free(buf);
   return ok;
}

/* Unlinks the old file whose content went into the new one. */
void
UnlinkMoved(const char *oldName, bool *moved)
{
   // If the unlink fails, *moved stays true, which tells the caller that the old file still exists
   // beside its copy.
   if (unlink(oldName) != 0) {
      Warning("Failed to unlink log file '%s': %s\n", oldName, strerror(errno));
   } else {
      *moved = false;
   }
}

// Starts a fresh file under the same name. The caller holds the lock and a file must be open. If
// the reopen fails, the log is closed and later text is dropped.
bool
Rotate(void)
{
   ASSERT(gLog.fileName != nullptr && gLog.fd >= 0);
   gLog.rotating = true;
   if (gLog.keepOld >= 1) {
      // The open descriptor follows the renamed file, so problems logged during the renaming land
      // in the old log.
      BackupOldFiles(gLog.fileName, gLog.keepOld);
   }
   int fd = OpenFile(gLog.fileName);
   if (fd < 0) {
      Msg_Append("@&!*@*@(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
                 "configuration to make sure that the path specified for the log file is "
                 "valid, and that you have write privileges in this directory.\n",
                 gLog.fileName);
      close(gLog.fd);
      gLog.fd = -1;
      gLog.rotating = false;
      return false;
   }
   if (gLog.keepOld == 0) {
      // No old file is kept: the reopened file starts empty instead of
      // growing for ever.
      (void)!ftruncate(fd, 0);
   }
   gLog.fileSize = 0;
   gLog.midLine = false;
   // Puts the new file behind the existing descriptor number, so gLog.fd stays valid and the old
   // file is closed in the same step.
   dup2(fd, gLog.fd);
   close(fd);
   WriteHeader();
   gLog.rotating = false;
   return true;
}

// Chooses a log name in this order: the configured path, the directory set by Log_SetDirectory,
// the temporary directory. The result is heap memory owned by the caller, and *inTmpDir is true
// just for the last choice. Failure to build a name ends in Panic.
char *
MakeFileName(const char *preferenceKey, const char *baseName, bool *inTmpDir)
{
   *inTmpDir = false;
   if (preferenceKey != NULL) {
      // A peer query that answers true moves the lookup from the preferences to the configuration.
      char *name = gIpcPeerQuery != nullptr && gIpcPeerQuery(1)
                      ? Config_GetPathName(NULL, preferenceKey)
                      : Preference_GetPathName(NULL, preferenceKey);
      if (name != NULL) {
         return name;
      }
   }
   if (baseName == NULL) {
      baseName = "";
   }
   const char *dash = *baseName != '\0' ? "-" : "";
   char buf[4097];
   if (gLog.directory != nullptr) {
      // With directory "/var/log" and base name "ui" this gives "/var/log/tamric-ui.log"; an empty
      // base name drops the dash as well.
      Str_Sprintf(buf, sizeof buf, "%s%s%s%s.log", gLog.directory, "/tamric", dash, baseName);
   } else {
      char *tmp = Util_GetSafeTmpDir(true);
      if (tmp == NULL) {
         Panic("Cannot get temporary directory for log file.\n");
      }
      Str_Sprintf(buf, sizeof buf, "%s/%s%s$PID.log", tmp, baseName, dash);
      free(tmp);
      *inTmpDir = true;
   }
   char *name = Util_ExpandString(buf);
   if (name == NULL) {
      Msg_Reset(true);
      Panic("Cannot get log file name.\n");
   }
   return name;
}

} // namespace

// Null restores the wall clock.
void
LogSetClock(int64_t (*now)(void))
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   gClock = now != nullptr ? now : WallClockUS;
}

void
Log_SetIpcPeerQuery(LogIpcPeerQuery query)
{
   gIpcPeerQuery = query;
}

// Makes name the log file and takes ownership of it: the string is kept or freed on every path.
// With takeOver the log moves along, by rename if possible and otherwise by copy and unlink;
// without it, logging simply continues in the new file. *moved reports a copied log whose old file
// could not be removed. On false an already open log stays in use.
bool
LogSwitchFile(char *name, bool inTmpDir, bool takeOver, bool *moved)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   ASSERT(name != NULL && moved != NULL);
   ASSERT(!*moved || (!takeOver && gLog.fd >= 0));

   // A disabled log needs no file, so this counts as success and Log_InitEx does not give up.
   if (!gLog.enabled) {
      free(name);
      return true;
   }
   if (gLog.fileName == nullptr || strcmp(name, gLog.fileName) != 0) {
      bool renamed = false;
      if (gLog.keepOld >= 1 && !inTmpDir && takeOver && !gLog.append) {
         // Must come before the rename below, which would overwrite a file already at that name.
         BackupOldFiles(name, gLog.keepOld);
      }
      // Append mode skips the rename because that would replace the target's content instead of
      // adding to it. When the rename fails, for example across file systems, the copy below takes
      // over.
      if (takeOver && !gLog.append && gLog.fd >= 0) {
         // The open descriptor follows the renamed file.
         renamed = rename(gLog.fileName, name) == 0;
      }
      if (!renamed) {
         int fd = OpenFile(name);
         if (fd < 0) {
            goto failure;
         }
         if (gLog.fd < 0) {
            gLog.fd = fd;
            // First open. A file that is not taken over keeps its content, and the header is added
            // after it.
            if (takeOver && !gLog.append) {
               (void)!ftruncate(fd, 0);
            }
            gLog.midLine = false;
            WriteHeader();
         } else if (!takeOver) {
            dup2(fd, gLog.fd);
            close(fd);
            // On entry *moved says that an earlier switch left two copies; going to the other name
            // then removes the file being left.
            if (*moved) {
               UnlinkMoved(gLog.fileName, moved);
            }
         } else {
            struct stat oldStat, newStat;
            // Two different paths can lead to one file. Copying it onto itself would first
            // truncate the log, or in append mode keep reading what it had just written.
            bool sameFile = fstat(gLog.fd, &oldStat) == 0 && fstat(fd, &newStat) == 0 &&
                            oldStat.st_dev == newStat.st_dev && oldStat.st_ino == newStat.st_ino;
            if (sameFile) {
               close(fd);
            } else {
               if (!CopyFile(fd, gLog.fd, name)) {
                  close(fd);
                  if (unlink(name) != 0) {
                     Msg_Append("@&!*@*@(msg.log.switchUnlinkFailed)Failed to remove log file "
                                "'%s': %s\n", name, strerror(errno));
                  }
                  goto failure;
               }
               *moved = true;
               dup2(fd, gLog.fd);
               close(fd);
               UnlinkMoved(gLog.fileName, moved);
            }
         }
      }
   }

   // The caller may pass the stored pointer itself; freeing it then would leave fileName dangling.
   if (gLog.fileName != name) {
      free(gLog.fileName);
      gLog.fileName = name;
   }
   URL_SetParameter(URL_PARAM_LOG_FILE, gLog.fileName);
   gLog.inTmpDir = inTmpDir;
   {
      struct stat st;
      if (fstat(gLog.fd, &st) != 0) {
         Printf("LOG fstat failed: %s\n", strerror(errno));
         gLog.fileSize = 0;
      } else {
         // A renamed, copied or appended log already has content, and this makes it count towards
         // rotateSize.
         gLog.fileSize = (uint64_t)st.st_size;
      }
   }
   return true;

failure:
   Msg_Append("@&!*@*@(msg.log.switchFailed)Unable to open log file \"%s\". Check your "
              "configuration to make sure that the path specified for the log file is valid, "
              "and that you have write privileges in this directory.\n", name);
   if (gLog.fd >= 0) {
      Msg_Append("@&!*@*@(msg.log.switchFailedHasOldFile)The current log file is still '%s'.\n",
                 gLog.fileName);
   }
   free(name);
   return false;
}

// Sets the switches and rereads the prefix preferences. It does not open or close the file;
// LogSwitchFile depends on the values set here.
void
LogUpdateState(bool enabled, bool append)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   gLog.enabled = enabled;
   gLog.append = append;
   gLog.timeStamp = Preference_GetBool(true, "log.timeStamp");
   gLog.threadName = Preference_GetBool(true, "log.threadName");
}

void
Log_InitForApp(const char *fileName, const char *preferenceKey, const char *baseName)
{
   Log_Init(fileName, preferenceKey, baseName, PRODUCT_DISPLAY_NAME, "e.x.p");
}

void
Log_Init(const char *fileName, const char *preferenceKey, const char *baseName,
         const char *applicationName, const char *version)
{
   // A name given by the caller is not taken over, so an existing file is neither emptied nor
   // numbered away; a name chosen here is. A negative log.rotateSize becomes a huge unsigned
   // value, which in practice means no rotation.
   Log_InitEx(fileName, preferenceKey, baseName, applicationName, version,
              Preference_GetBool(true, "logging"), Preference_GetBool(false, "log.append"),
              Preference_GetLong(3, "log.keepold"),
              Preference_GetLong(1000000, "log.throttleThreshold"),
              Preference_GetLong(0, "log.throttleBytesPerSec"), fileName == NULL,
              (uint64_t)(int64_t)Preference_GetLong(0, "log.rotateSize"));
}

// Sets up the module once; a second call needs Log_Exit first. The settings are stored before
// LogSwitchFile runs because it reads enabled, append and keepOld. If logging is enabled and the
// file cannot be opened, the process exits.
void
Log_InitEx(const char *fileName, const char *preferenceKey, const char *baseName,
           const char *applicationName, const char *version, bool enabled, bool append,
           int keepOld, int32_t throttleThreshold, int32_t throttleBytesPerSec, bool takeOver,
           uint64_t rotateSize)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   ASSERT(!gLog.initialized);

   // From here on every Log, Warning and message goes through the modules.
   RuntimeHooks hooks = {};
   hooks.logV = LogHook;
   hooks.warningV = WarningHook;
   hooks.logFileName = Log_GetFileName;
   hooks.logSetAlwaysKeep = Log_SetAlwaysKeep;
   hooks.logDisableThrottling = Log_DisableThrottling;
   RuntimeHooks_Install(&hooks);
   (void)Msg_GetMessages();

   SetString(&gLog.appName, applicationName);
   SetString(&gLog.version, version);
   gLog.keep = Preference_GetTriState(-1, "log.keep");
   LogUpdateState(enabled, append);
   gLog.keepOld = keepOld;
   gLog.throttleThreshold = throttleThreshold;
   gLog.throttleBytesPerSec = throttleBytesPerSec;
   gLog.rotateSize = rotateSize;

   // With neither a name nor a key the module runs without a file: log text is dropped, while
   // warnings can still reach stderr.
   if (fileName == NULL && preferenceKey == NULL) {
      gLog.initialized = true;
      return;
   }
   bool inTmpDir = false;
   char *name = fileName != NULL ? UTIL_STRDUP(fileName)
                                 : MakeFileName(preferenceKey, baseName, &inTmpDir);
   bool moved = false;
   if (!LogSwitchFile(name, inTmpDir, takeOver, &moved)) {
      Msg_Post(MSG_ERROR, "@&!*@*@(msg.log.initFailed)Unable to proceed without a log file.\n");
      exit(1);
   }
   // No file was open before this call, so the switch had nothing to copy.
   ASSERT(!moved);
   gLog.initialized = true;
}

// Closes the log, leaves the file on disk and clears names and throttle counters, so that
// Log_InitEx can run again.
void
Log_Exit(void)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   // The descriptor goes with the name: nothing may write to a file the
   // module no longer knows.
   if (gLog.fd >= 0) {
      close(gLog.fd);
      gLog.fd = -1;
   }
   SetString(&gLog.fileName, NULL);
   SetString(&gLog.directory, NULL);
   SetString(&gLog.appName, NULL);
   SetString(&gLog.version, NULL);
   gLog.midLine = false;
   gLog.throttled = false;
   gLog.bytesLogged = 0;
   gLog.lastCheckTime = 0;
   gLog.bytesAtLastCheck = 0;
   gLog.initialized = false;
}

bool
Log_IsInitialized(void)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   return gLog.initialized;
}

void
Log_SetDirectory(const char *directory)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   SetString(&gLog.directory, directory);
}

// Returns the module's own string, or null without a file. A switch, Log_RemoveFile or Log_Exit
// can free it, so copy it for longer use.
const char *
Log_GetFileName(void)
{
   return gLog.fileName;
}

void
Log_DisableThrottling(void)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   // A zero rate makes IsThrottled return before it looks at the throttled flag, so a log that is
   // silent now resumes at once.
   gLog.throttleBytesPerSec = 0;
}

void
Log_SetAlwaysKeep(bool keep)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   gLog.alwaysKeep = keep;
}

// Removes the log at exit if the keep rules allow it. True also covers the cases where the file is
// kept or there is none; false means that unlink failed. After a removal the module stays
// initialized but drops its text.
bool
Log_RemoveFile(bool force)
{
   std::lock_guard<std::recursive_mutex> guard(gLog.lock);
   if (!gLog.initialized) {
      Printf("LOG trying to remove log file when not initialized.\n");
      return true;
   }
   // With keep at -1, a log in the temporary directory is removed and one elsewhere stays. force
   // overrides both keep settings.
   if (!force && (gLog.alwaysKeep || gLog.keep >= 1 || (gLog.keep == -1 && !gLog.inTmpDir))) {
      return true;
   }
   if (gLog.fileName == nullptr) {
      // Initialised without a file: there is nothing to remove.
      return true;
   }
   // Logged before the descriptor closes, since Write would drop it afterwards.
   Printf("LOG removing %s.\n", gLog.fileName);
   if (gLog.fd >= 0) {
      close(gLog.fd);
      gLog.fd = -1;
   }
   bool ok = unlink(gLog.fileName) == 0;
   SetString(&gLog.fileName, NULL);
   return ok;
}

void
Log_SetQuietWarnings(bool quiet)
{
   gLog.quietWarnings = quiet;
}

bool
Log_GetQuietWarnings(void)
{
   return gLog.quietWarnings;
}

// Logs the time since *timer and restarts the timer. count 0 marks the start, and a larger count
// adds the average: 1000 us over 4 gives 250.00us. A null label just restarts the timer.
void
Log_Timing(uint64_t *timer, int count, const char *label)
{
   uint64_t now = TimeUtil_MonotonicUs();
   // Unsigned 32-bit subtraction stays right when the low half wraps, provided the interval is
   // below 2^32 us, about 71 minutes.
   uint32_t elapsed = (uint32_t)now - (uint32_t)*timer;
   *timer = now;
   if (label == NULL) {
      return;
   }
   if (count == 0) {
      Log("%s: start timing\n", label);
   } else if (count == 1) {
      Log("%s: elapsed time %uus\n", label, elapsed);
   } else {
      Log("%s: elapsed time %uus / %d = %.2fus\n", label, elapsed, count,
          (double)elapsed / count);
   }
}

// Counts values in power-of-two buckets and logs the table once limit samples are in. The caller
// keeps buckets and *counter between calls; a counter of 0 clears the buckets on the next call.
// bucketCount must be at least 1.
void
Log_Histogram(uint32_t value, uint32_t *buckets, int bucketCount, const char *label,
              int *counter, int limit)
{
   if (*counter == 0) {
      memset(buckets, 0, sizeof *buckets * (size_t)bucketCount);
   }
   // The index is the position of the highest set bit: 5 is binary 101 and goes to bucket 2, which
   // covers 4 to 7. Zero is handled apart because __builtin_clz(0) is undefined, and it shares
   // bucket 0 with 1.
   int bucket = value == 0 ? 0 : 31 - __builtin_clz(value);
   // The last bucket also collects the values too large for the table.
   if (bucket > bucketCount - 1) {
      bucket = bucketCount - 1;
   }
   buckets[bucket]++;
   if (++*counter < limit) {
      return;
   }
   // Prints four buckets per line, each as its lower bound and count. Six buckets give one line of
   // four and one of two; the unused arguments of a short line are zeros that the format ignores.
   for (int i = 0; i < bucketCount; i += 4) {
      int n = bucketCount - i < 4 ? bucketCount - i : 4;
      std::string line = "%s:";
      for (int k = 0; k < n; k++) {
         line += " %8u,%-5d";
      }
      line += "\n";
      unsigned b[4] = {};
      int c[4] = {};
      for (int k = 0; k < n; k++) {
         // A shift by 32 or more would be undefined, so such buckets show a bound of 0.
         b[k] = i + k < 32 ? 1u << (i + k) : 0;
         c[k] = (int)buckets[i + k];
      }
      // The format is built here from fixed pieces; the label is an argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
      Log(line.c_str(), label, b[0], c[0], b[1], c[1], b[2], c[2], b[3], c[3]);
#pragma GCC diagnostic pop
   }
   *counter = 0;
}
