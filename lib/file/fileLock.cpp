/*
 * fileLock.cpp --
 *
 *    Lock files beside shared files (see fileLock.h for the files and the
 *    lines in them).
 *
 *    Every change of the reader list, and every writer's check of it, runs
 *    under the guard file P.MULTILOCK.  Lock files appear atomically: a
 *    hard link of a complete temporary file where the file system links
 *    reliably, an exclusive create elsewhere.  Whether a lock's owner is gone
 *    is only ever decided for owners of this host: on a file system that may
 *    be shared (anything not known to be local) every line carries the host
 *    name, and a line of another host makes the lock busy, never stale.
 */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "err.h"
#include "file.h"
#include "fileInt.h"
#include "fileLock.h"
#include "hostinfo.h"
#include "id.h"
#include "panic.h"
#include "str.h"
#include "util.h"

#define LOCK_NAME_SIZE 1000
#define LOCK_PATH_MAX 989
#define LOCK_LIST_MAX 1998
#define LOCK_GUARD_TRIES 20

#define WRITELOCK ".WRITELOCK"
#define READLOCK ".READLOCK"
#define MULTILOCK ".MULTILOCK"
#define LOCKTMP ".TMP"

/* The word of a lock line that says when its process started. */
#define START_WORD "start="
#define BOOT_ID_PATH "/proc/sys/kernel/random/boot_id"
/* Hex digits of the boot id a start word keeps: enough to tell boots apart. */
#define BOOT_ID_DIGITS 8

namespace {

/* Who we are in lock lines: the process id, for shared file systems the
 * host's name ("" on local ones), and when the process started ("" when
 * not known, as in lines written before start times were recorded). */
struct Owner {
   int pid;
   std::string host;
   std::string start;
};

std::string
LockLine(const Owner &o)
{
   char pid[16];
   Str_Sprintf(pid, sizeof pid, "%10d", o.pid);
   std::string line = pid;
   if (!o.host.empty()) {
      line += " " + o.host;
   }
   if (!o.start.empty()) {
      line += " " START_WORD + o.start;
   }
   return line + "\n";
}

/* This boot's id, shortened; "" without one. */
const std::string &
BootId()
{
   static std::string id;
   static bool read = false;
   if (!read) {
      read = true;
      FILE *f = fopen(BOOT_ID_PATH, "r");
      char buf[64] = "";
      if (f != NULL && fgets(buf, sizeof buf, f) != NULL &&
          strspn(buf, "0123456789abcdef") >= BOOT_ID_DIGITS) {
         id.assign(buf, BOOT_ID_DIGITS);
      }
      if (f != NULL) {
         fclose(f);
      }
   }
   return id;
}

/*
 * When process `pid` of this host started: the boot and the clock ticks
 * after boot, "<boot>:<ticks>".  A process id is reused after the process
 * ends and restarts from the bottom after a reboot; the pair is not.  ""
 * when it cannot be read.
 */
std::string
StartOf(int pid)
{
   uint64_t ticks = Util_GetProcessStartTime((pid_t)pid);
   if (ticks == 0 || BootId().empty()) {
      return "";
   }
   return BootId() + ":" + std::to_string(ticks);
}

/* The same holder: a start on both sides must match too. */
bool
SameOwner(const Owner &a, const Owner &b)
{
   return a.pid == b.pid && a.host == b.host &&
          (a.start.empty() || b.start.empty() || a.start == b.start);
}

std::string
DirOf(const char *path)
{
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   std::string d = *dir != '\0' ? dir : (path[0] == '/' ? "/" : ".");
   free(dir);
   return d;
}

/*
 * This process's owner for a file in `dir`; false when the file system may be
 * shared and this host has no resolvable name to put in the line.
 */
bool
OwnerFor(const std::string &dir, bool forceRemote, Owner *owner)
{
   owner->pid = (int)getpid();
   owner->host.clear();
   owner->start = StartOf(owner->pid);
   if (!forceRemote && !File_IsRemote(dir.c_str())) {
      return true;
   }
   const char *name = Hostinfo_NameGet();
   if (name == NULL || *name == '\0') {
      return false;
   }
   owner->host = name;
   return true;
}

/*
 * A lock line: "%d", an optional host word and an optional start word
 * ("start=..."; a host name never holds '=').  False for a line without a
 * process id.  An id out of range reads as -1, a bad id.
 */
bool
ParseLine(const char *line, Owner *o)
{
   const char *p = line + strspn(line, " \t");
   char *end;
   errno = 0;
   long pid = strtol(p, &end, 10);
   if (end == p) {
      return false;
   }
   o->pid = errno == ERANGE || pid > INT32_MAX || pid < INT32_MIN ? -1 : (int)pid;
   o->host.clear();
   o->start.clear();
   p = end;
   for (int words = 0; words < 2; words++) {
      p += strspn(p, " \t\n");
      size_t len = strcspn(p, " \t\n");
      if (len == 0) {
         break;
      }
      std::string word(p, len < 999 ? len : 999);
      if (word.compare(0, strlen(START_WORD), START_WORD) == 0) {
         o->start = word.substr(strlen(START_WORD));
      } else if (o->host.empty() && o->start.empty()) {
         o->host = word;
      }
      p += len;
   }
   return true;
}

/* 1 when the process exists, 0 when it does not, -1 when we cannot tell. */
int
ProcessAlive(int pid)
{
   bool wasSuperUser = Id_BeginSuperUser();
   int r = kill((pid_t)pid, 0);
   int error = errno;
   Id_EndSuperUser(wasSuperUser);
   errno = error;
   if (r == 0) {
      return 1;
   }
   return error == ESRCH ? 0 : -1;
}

/*
 * ProcessAlive for the owner of a lock line of this host: a live process
 * whose start differs from the one the line records has only inherited
 * the id (the holder ended, or the host restarted since).
 */
int
OwnerAlive(const Owner &o)
{
   int alive = ProcessAlive(o.pid);
   if (alive == 1 && !o.start.empty()) {
      std::string now = StartOf(o.pid);
      if (!now.empty() && now != o.start) {
         Log("FILEIO: Process %d started at %s, not at %s as its lock line says: the holder "
             "is gone.\n",
             o.pid, now.c_str(), o.start.c_str());
         return 0;
      }
   }
   return alive;
}

bool
UseLinking(const std::string &dir)
{
   int64_t type;
   if (!FileGetFsType(dir.c_str(), &type)) {
      Log("FILEIO: Bad statfs for directory %s (%s).\n", dir.c_str(), Err_ErrString());
      return false;
   }
   switch ((uint32_t)type) {
   case 0x6969:     // NFS
   case 0xEF53:     // second extended and its successors
   case 0xEF51:
   case 0x137D:     // first extended
   case 0x58465342: // XFS
   case 0x3153464A: // JFS
   case 0x52654973: // ReiserFS
   case 0x1021994:  // tmpfs
   case 0x11954:    // UFS
   case 0xADFF:     // AFFS
   case 0x12FF7B4:  // System V family
   case 0x12FF7B5:
   case 0x12FF7B6:
   case 0x12FF7B7:
      return true;
   case 0x4D44:     // FAT
   case 0x517B:     // SMB
   case 0x2FABF15E:
      return false;
   default:
      Warning("FILEIO: Unknown filesystem 0x%x for directory %s. Using non-linking locking.\n",
              (unsigned)type, dir.c_str());
      return false;
   }
}

/* Writes all of `line`; false on a short write. */
bool
WriteAll(int fd, const std::string &line)
{
   size_t done = 0;
   while (done < line.size()) {
      ssize_t n = write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

/* 1 created, 0 it exists already, -1 error. */
int
CreateLockFile(const std::string &lockName, const std::string &line, const std::string &full)
{
   std::string dir = DirOf(full.c_str());
   if (!UseLinking(dir)) {
      int fd = open(lockName.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) {
         int error = errno;
         Log("FILEIO: Failed to create new lock file %s (%s).\n", lockName.c_str(),
             Err_Errno2String(error));
         return error == EEXIST ? 0 : -1;
      }
      if (!WriteAll(fd, line)) {
         Warning("FILEIO: Failed to write to new lock file %s (%s).\n", lockName.c_str(),
                 Err_ErrString());
         close(fd);
         unlink(lockName.c_str());
         return -1;
      }
      close(fd);
      return 1;
   }

   char temp[LOCK_NAME_SIZE + 32];
   Str_Sprintf(temp, sizeof temp, "%s.t%05d", full.c_str(), (int)getpid());
   int fd = open(temp, O_CREAT | O_EXCL | O_WRONLY, 0444);
   if (fd < 0 && errno == EEXIST) {
      // The name carries our process id: it is left over from an earlier
      // process that had our id and died half-way.  Left there it would
      // keep every attempt of ours failing.
      unlink(temp);
      fd = open(temp, O_CREAT | O_EXCL | O_WRONLY, 0444);
   }
   if (fd < 0) {
      Log("FILEIO: Failed to create new lock file %s (%s).\n", temp, Err_ErrString());
      return -1;
   }
   if (!WriteAll(fd, line)) {
      Warning("FILEIO: Failed to write to new lock file %s (%s).\n", temp, Err_ErrString());
      close(fd);
      unlink(temp);
      return -1;
   }
   close(fd);

   int result = 1;
   if (link(temp, lockName.c_str()) != 0) {
      result = errno == EEXIST ? 0 : -1;
      if (result < 0) {
         Log("FILEIO: Failed to create new lock file %s (%s).\n", lockName.c_str(),
             Err_ErrString());
      }
   }
   if (unlink(temp) != 0) {
      Warning("FILEIO: Failed to remove temporary lock file %s (%s).\n", temp, Err_ErrString());
   }
   return result;
}

/* False when a stale lock file could not be removed. */
bool
RemoveStale(const std::string &lockName)
{
   Log("FILEIO: Found a previous instance of lock file '%s'. It will be removed "
       "automatically.\n", lockName.c_str());
   if (unlink(lockName.c_str()) != 0 && errno != ENOENT) {
      Warning("FILEIO: Failed to remove stale lock file %s (%s).\n", lockName.c_str(),
              Err_ErrString());
      return false;
   }
   return true;
}

/*
 * 1 with the owner of the lock file; 0 when it is gone (or was a broken one,
 * now removed); -1 error.
 */
int
ReadLockFile(const std::string &lockName, Owner *owner)
{
   FILE *f = fopen(lockName.c_str(), "r");
   if (f == NULL) {
      int error = errno;
      Warning("FILEIO: Failed to open existing lock file %s (%s).\n", lockName.c_str(),
              Err_Errno2String(error));
      return error == ENOENT ? 0 : -1;
   }
   char line[LOCK_NAME_SIZE];
   bool haveLine = fgets(line, sizeof line, f) != NULL;
   int error = errno;
   fclose(f);
   if (!haveLine) {
      Log("FILEIO: Failed to read line from lock file %s (%s).\n", lockName.c_str(),
          Err_Errno2String(error));
      return RemoveStale(lockName) ? 0 : -1;
   }
   if (!ParseLine(line, owner)) {
      Log("FILEIO: Badly formatted lock file %s.\n", lockName.c_str());
      return RemoveStale(lockName) ? 0 : -1;
   }
   return 1;
}

/* Takes full + suffix, breaking it when its owner is a dead process of this
 * host.  1 taken, 0 busy, -1 error. */
int
TakeLockFile(const std::string &full, const char *suffix, const Owner &me)
{
   std::string lockName = full + suffix;
   std::string line = LockLine(me);
   for (;;) {
      int r = CreateLockFile(lockName, line, full);
      if (r != 0) {
         return r;
      }
      Owner holder;
      r = ReadLockFile(lockName, &holder);
      if (r == 0) {
         continue;
      }
      if (r < 0) {
         return -1;
      }
      // Process id 0 would probe our own process group: no holder has it.
      if (holder.pid <= 0) {
         Warning("FILEIO: Bad process ID in lock file %s.\n", lockName.c_str());
      } else if (holder.host != me.host) {
         return 0;
      } else {
         int alive = OwnerAlive(holder);
         if (alive == 1) {
            return 0;
         }
         if (alive < 0) {
            Warning("FILEIO: Failed to kill(0) process %d (%s).\n", holder.pid,
                    Err_ErrString());
            return -1;
         }
      }
      if (!RemoveStale(lockName)) {
         return -1;
      }
   }
}

bool
RemoveLockFile(const std::string &full, const char *suffix)
{
   if (full.size() + strlen(suffix) >= 4095) {
      Warning("FILEIO: Lock filename too long: %s%s.\n", full.c_str(), suffix);
      return false;
   }
   std::string name = full + suffix;
   if (unlink(name.c_str()) != 0) {
      Log("FILEIO: Cannot remove lock file %s (%s).\n", name.c_str(), Err_ErrString());
      return false;
   }
   return true;
}

int
TakeGuard(const std::string &full, const Owner &me)
{
   for (int i = 0; i < LOCK_GUARD_TRIES; i++) {
      int r = TakeLockFile(full, MULTILOCK, me);
      if (r != 0) {
         return r;
      }
      struct timespec pause = {0, 100 * 1000 * 1000};
      nanosleep(&pause, NULL);
   }
   Warning("FILEIO: Cannot obtain temporary lock on %s%s\n", full.c_str(), MULTILOCK);
   return -1;
}

/* Writer, under the guard: 1 when no live reader is registered (the list
 * is gone then), 0 when one is, -1 error. */
int
CheckReaders(const std::string &full, const Owner &me)
{
   std::string listName = full + READLOCK;
   FILE *f = fopen(listName.c_str(), "r");
   if (f == NULL) {
      if (errno == ENOENT) {
         return 1;
      }
      Warning("FILEIO: Cannot open lock file %s (%s).\n", listName.c_str(), Err_ErrString());
      return -1;
   }
   char line[LOCK_NAME_SIZE];
   int result = 1;
   while (result == 1 && fgets(line, sizeof line, f) != NULL) {
      Owner reader;
      if (!ParseLine(line, &reader) || reader.pid <= 0) {
         continue;
      }
      // A process we may not signal still exists.
      if (reader.host != me.host || OwnerAlive(reader) != 0) {
         result = 0;
      }
   }
   fclose(f);
   if (result == 1 && !RemoveStale(listName)) {
      return -1;
   }
   return result;
}

/*
 * Writes `contents` to full.TMP and renames it over the reader list.  The
 * messages differ between adding and removing a reader.
 */
bool
ReplaceReaderList(const std::string &full, const std::string &prefixFrom,
                  const std::string &contents, const char *writeError)
{
   std::string tmp = full + LOCKTMP;
   std::string listName = full + READLOCK;
   unlink(tmp.c_str());
   int fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0444);
   if (fd < 0) {
      Warning("FILEIO: Cannot create new lock file %s (%s).\n", tmp.c_str(), Err_ErrString());
      return false;
   }
   bool ok = true;
   if (!prefixFrom.empty()) {
      int src = open(prefixFrom.c_str(), O_RDONLY);
      if (src < 0 && errno != ENOENT) {
         Warning("FILEIO: Cannot open existing lock file %s (%s).\n", prefixFrom.c_str(),
                 Err_ErrString());
         ok = false;
      } else if (src >= 0) {
         char buf[4096];
         ssize_t n;
         while (ok && (n = read(src, buf, sizeof buf)) > 0) {
            if (!WriteAll(fd, std::string(buf, (size_t)n))) {
               Warning(writeError, tmp.c_str(), Err_ErrString());
               ok = false;
            }
         }
         close(src);
      }
   }
   // A reader whose line did not make it into the list is not registered:
   // granting it the lock would let a writer in beside it.
   if (ok && !WriteAll(fd, contents)) {
      Warning(writeError, tmp.c_str(), Err_ErrString());
      ok = false;
   }
   if (close(fd) != 0 && ok) {
      Warning(writeError, tmp.c_str(), Err_ErrString());
      ok = false;
   }
   if (ok && rename(tmp.c_str(), listName.c_str()) != 0) {
      Warning("FILEIO: Cannot rename lock file %s to %s (%s).\n", tmp.c_str(),
              listName.c_str(), Err_ErrString());
      ok = false;
   }
   if (!ok) {
      unlink(tmp.c_str());
   }
   return ok;
}

/* Reader, under the guard: 1 registered, 0 busy, -1 error. */
int
AddReader(const std::string &full, const Owner &me)
{
   int r = TakeLockFile(full, WRITELOCK, me);
   if (r < 0) {
      return -1;
   }
   if (r == 0) {
      // A writer may read its own file: no reader line is added.
      Owner holder;
      r = ReadLockFile(full + WRITELOCK, &holder);
      if (r < 0) {
         return -1;
      }
      return r == 1 && SameOwner(holder, me) ? 1 : 0;
   }
   if (!RemoveLockFile(full, WRITELOCK)) {
      return -1;
   }
   return ReplaceReaderList(full, full + READLOCK, LockLine(me),
                            "FILEIO: Error writing to new lock file %s (%s).\n")
             ? 1
             : -1;
}

/* Reader, under the guard: 1 when our line is gone from the list, else 0. */
int
RemoveReader(const std::string &full, const char *path, const Owner &me)
{
   std::string listName = full + READLOCK;
   FILE *f = fopen(listName.c_str(), "r");
   if (f == NULL) {
      Log("FILEIO: Cannot open lock file %s for reading (%s).\n", listName.c_str(),
          Err_ErrString());
      return 0;
   }
   std::string kept;
   bool foundOwn = false;
   char line[LOCK_NAME_SIZE];
   while (fgets(line, sizeof line, f) != NULL) {
      Owner reader;
      if (!ParseLine(line, &reader)) {
         continue;
      }
      if (!foundOwn && SameOwner(reader, me)) {
         // One line per lock: a second open of the file by this process
         // keeps its own registration.
         foundOwn = true;
         continue;
      }
      if (reader.host == me.host && reader.pid > 0 && OwnerAlive(reader) == 0) {
         Log("FILEIO: Lock file %s lists process %d as a reader. Since this process no "
             "longer exists, it will be removed from the list.\n", listName.c_str(),
             reader.pid);
         continue;
      }
      kept += LockLine(reader);
      if (kept.size() > LOCK_LIST_MAX) {
         Warning("FILEIO: Too many lockers of file %s in lock file %s.\n", path,
                 listName.c_str());
         fclose(f);
         return 0;
      }
   }
   fclose(f);

   if (!foundOwn) {
      Log("FILEIO: Trying to unlock file %s, but this process (PID %d) is not a registered "
          "reader in lock file %s.\n", path, me.pid, listName.c_str());
      return 0;
   }
   if (!kept.empty()) {
      return ReplaceReaderList(full, "", kept, "FILEIO: Error writing to lock file %s (%s).\n")
                ? 1
                : 0;
   }
   if (unlink(listName.c_str()) != 0) {
      Warning("FILEIO: Cannot unlink lock file %s (%s).\n", listName.c_str(), Err_ErrString());
      return 0;
   }
   return 1;
}

/* The full path of a file to lock; empty (with a warning) when it has none
 * or it is too long for the lock file names. */
std::string
FullPathFor(const char *path)
{
   char *full = File_FullPath(path);
   if (full == NULL) {
      Warning("FILEIO: Cannot resolve full path for %s.\n", path);
      return "";
   }
   std::string f = full;
   free(full);
   if (f.size() > LOCK_PATH_MAX) {
      Warning("FILEIO: Lock filename too long: %s%s.\n", f.c_str(), WRITELOCK);
      return "";
   }
   return f;
}

} // namespace

int
FileLock_Lock(const char *path, bool readOnly)
{
   ASSERT(path != NULL);
   Owner me;
   if (!OwnerFor(DirOf(path), false, &me)) {
      Warning("FILEIO: This computer does not have a valid host name so it cannot lock "
              "remote file %s.\n", path);
      return -1;
   }
   std::string full = FullPathFor(path);
   if (full.empty()) {
      return -1;
   }

   if (TakeGuard(full, me) != 1) {
      std::string dir = DirOf(full.c_str());
      if (readOnly && FileIO_Access(dir.c_str(), FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
         Warning("FILEIO: Implicit lock succeeded for file %s on readonly file system %s.\n",
                 path, dir.c_str());
         return 1;
      }
      return -1;
   }

   int result;
   if (readOnly) {
      result = AddReader(full, me);
   } else {
      result = CheckReaders(full, me);
      if (result == 1) {
         result = TakeLockFile(full, WRITELOCK, me);
      }
   }
   if (!RemoveLockFile(full, MULTILOCK)) {
      result = -1;
   }
   return result;
}

int
FileLock_LockWait(const char *path)
{
   /* 10 ms steps up to 100 ms in all, then 100 ms steps: about a second. */
   unsigned total = 0;
   for (;;) {
      int got = FileLock_Lock(path, false);
      if (got != 0) {
         return got;   // taken, or no lock can be made here at all
      }
      unsigned delay = total <= 99 ? 10 : 100;
      total += delay;
      if (total > 999) {
         return 0;
      }
      usleep(delay * 1000);
   }
}

int
FileLock_Unlock(const char *path, bool readOnly)
{
   ASSERT(path != NULL);
   std::string full = FullPathFor(path);
   if (full.empty()) {
      return -1;
   }
   if (!readOnly) {
      if (!RemoveLockFile(full, WRITELOCK)) {
         Log("FILEIO: Failed to unlock %s.\n", path);
         return 0;
      }
      return 1;
   }

   Owner me;
   if (!OwnerFor(DirOf(path), Preference_GetBool(false, "fake.diskremote"), &me)) {
      Warning("FILEIO: This computer does not have a valid host name so it cannot lock "
              "remote file %s.\n", path);
      return 0;
   }
   if (TakeGuard(full, me) != 1) {
      std::string dir = DirOf(full.c_str());
      if (FileIO_Access(dir.c_str(), FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
         Warning("FILEIO: Implicit unlock succeeded for file %s on readonly file system %s.\n",
                 path, dir.c_str());
         return 1;
      }
      return 0;
   }
   int result = RemoveReader(full, path, me);
   if (!RemoveLockFile(full, MULTILOCK)) {
      result = 0;
   }
   return result;
}

void
FileLock_CleanupRedoFiles(const char *dir)
{
   static const char kRedo[] = ".TMPREDO_";
   const size_t endLen = strlen(WRITELOCK);

   char **names = NULL;
   int n = File_ListDirectory(dir, &names);
   if (n < 0) {
      return;
   }
   Owner me;
   bool haveOwner = OwnerFor(dir, false, &me);
   for (int i = 0; i < n; i++) {
      std::string name = names[i];
      free(names[i]);
      if (!haveOwner || name.size() < endLen + 15 ||
          name.compare(name.size() - endLen, endLen, WRITELOCK) != 0 ||
          name.compare(name.size() - endLen - 15, strlen(kRedo), kRedo) != 0) {
         continue;
      }
      std::string lockPath = std::string(dir) + "/" + name;
      std::string tempPath = lockPath.substr(0, lockPath.size() - endLen);
      Owner holder;
      // Only an owner of this host can be known to be gone.
      if (ReadLockFile(lockPath, &holder) == 1 && holder.pid > 0 && holder.host == me.host &&
          OwnerAlive(holder) == 0) {
         File_Unlink(tempPath.c_str());
         File_Unlink(lockPath.c_str());
      }
   }
   free(names);
}
