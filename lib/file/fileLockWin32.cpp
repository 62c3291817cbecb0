/*
 * fileLockWin32.cpp --
 *
 *    Lock files on Windows: a byte-range lock over the lock file beside the
 *    shared file (its full path plus ".lck"; a physical drive's in the
 *    temporary directory).  Windows drops a byte-range lock when the handle
 *    that holds it closes, so a lock held by a process that died is free
 *    again without any cleanup.  The locks this process holds are kept on
 *    one list, newest first, guarded by one mutex.
 */

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <windows.h>

#include "file.h"
#include "fileLock.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

static const char kPhysicalDrive[] = "PhysicalDrive";
static const char kLockSuffix[] = ".lck";
/* The whole range a lock covers; no file reaches it. */
static const DWORD kLockRange = 0x7FFFFFFF;

typedef struct FileLockRecord {
   char *path;              /* as the caller gave it */
   std::string lockName;
   HANDLE handle;
   struct FileLockRecord *next;
} FileLockRecord;

static FileLockRecord *gLocks;
static std::atomic<HANDLE> gListMutex{NULL};

/* The list's mutex, made on first use; a thread that loses the race to
 * install its own closes it. */
static HANDLE
ListMutex(void)
{
   HANDLE mutex = gListMutex.load(std::memory_order_acquire);
   if (mutex != NULL) {
      return mutex;
   }
   HANDLE mine = CreateMutexA(NULL, FALSE, NULL);
   VERIFY(mine != NULL);
   if (gListMutex.compare_exchange_strong(mutex, mine, std::memory_order_acq_rel)) {
      return mine;
   }
   CloseHandle(mine);
   return mutex;
}

/* The list is never left to a thread that could not take or give back its
 * mutex: either is fatal. */
static HANDLE
ListLock(void)
{
   HANDLE mutex = ListMutex();
   DWORD r = WaitForSingleObject(mutex, INFINITE);
   VERIFY(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
   return mutex;
}

static void
ListUnlock(HANDLE mutex)
{
   VERIFY(ReleaseMutex(mutex));
}

/* The temporary directory (the preference's when it is usable). */
static bool
TempDirectory(std::string *dir)
{
   char *tmp = File_GetTmpDir(true);
   if (tmp == NULL) {
      return false;
   }
   *dir = tmp;
   free(tmp);
   return true;
}

/* The lock file of `path`; false when its full path cannot be made. */
static bool
LockFileName(const char *path, std::string *name)
{
   size_t prefix = sizeof kPhysicalDrive - 1;
   if (_strnicmp(path, kPhysicalDrive, prefix) == 0) {
      std::string dir;
      if (!TempDirectory(&dir)) {
         return false;
      }
      *name = dir + "\\pd" + (path + prefix) + kLockSuffix;
      return true;
   }
   char full[MAX_PATH + 1];
   DWORD n = GetFullPathNameA(path, sizeof full, full, NULL);
   if (n == 0 || n >= sizeof full) {
      return false;
   }
   *name = std::string(full) + kLockSuffix;
   return true;
}

/* The directory of a lock file, when a reader cannot create the file
 * there: a reader of a read-only medium needs no lock, as no writer can
 * change the file under it. */
static bool
ImplicitLock(const std::string &lockName, bool shared, std::string *dir)
{
   size_t slash = lockName.find_last_of('\\');
   *dir = slash == std::string::npos ? std::string(".") : lockName.substr(0, slash + 1);
   return shared && File_IsWritableDir(dir->c_str()) == 0;
}

int
FileLock_Lock(const char *path, bool shared)
{
   ASSERT(path != NULL);
   std::string name, dir;
   if (!LockFileName(path, &name)) {
      Log("FileLock_Lock: cannot name the lock file of %s\n", path);
      return -1;
   }
   if (ImplicitLock(name, shared, &dir)) {
      Warning("Implicit lock succeeded for file %s on readonly file system %s.\n", path,
              dir.c_str());
      return 1;
   }
   HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
   if (handle == INVALID_HANDLE_VALUE) {
      Warning("Error opening lock file %s (%lu)\n", name.c_str(), GetLastError());
      return -1;
   }
   OVERLAPPED from = {};
   DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
   if (!LockFileEx(handle, flags, 0, kLockRange, 0, &from)) {
      Warning("FileLock_Lock: LockFileEx(%s) fail. error: %lu\n", name.c_str(), GetLastError());
      CloseHandle(handle);
      return 0;
   }
   FileLockRecord *record = new FileLockRecord{UTIL_STRDUP(path), name, handle, NULL};
   HANDLE mutex = ListLock();
   record->next = gLocks;
   gLocks = record;
   ListUnlock(mutex);
   return 1;
}

int
FileLock_Unlock(const char *path, bool shared)
{
   ASSERT(path != NULL);
   std::string name, dir;
   if (LockFileName(path, &name) && ImplicitLock(name, shared, &dir)) {
      Warning("Implicit unlock succeeded for file %s on readonly file system %s.\n", path,
              dir.c_str());
      return 1;
   }
   HANDLE mutex = ListLock();
   FileLockRecord *record = NULL;
   for (FileLockRecord **link = &gLocks; *link != NULL; link = &(*link)->next) {
      if (strcmp((*link)->path, path) == 0) {
         record = *link;
         *link = record->next;
         break;
      }
   }
   ListUnlock(mutex);
   if (record == NULL) {
      return 0;
   }
   OVERLAPPED from = {};
   bool unlocked = UnlockFileEx(record->handle, 0, kLockRange, 0, &from);
   CloseHandle(record->handle);
   // Fails harmlessly while another process still has the lock file open.
   DeleteFileA(record->lockName.c_str());
   free(record->path);
   delete record;
   return unlocked ? 1 : 0;
}
