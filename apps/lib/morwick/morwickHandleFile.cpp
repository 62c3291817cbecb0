/*
 * morwickHandleFile.cpp --
 *
 *    A handle's settings file: finding the handle that has a file open,
 *    and locking the file through its handle (morwickHandles.h).
 *
 *    The search takes the candidates under the table lock and compares
 *    each under its own lock afterwards, since a handle's lock comes
 *    before the table lock.
 */
#include "morwick/morwickHandles.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "file.h"
#include "morwick/morwickFile.h"
#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickWorkingCopy.h"
#include "runtimeHooks.h"

/* The settings file name of VM handles (a string row). */
static const int32_t kVMConfigProperty = 103;

namespace {

struct Candidates {
   int32_t type;
   std::vector<MorwickHandle> ids;
};

void
CollectCandidate(MorwickHandleState *h, void *data)
{
   auto *c = (Candidates *)data;
   if (h->type == c->type && __atomic_load_n(&h->refCount, __ATOMIC_ACQUIRE) > 0) {
      c->ids.push_back(h->id);
   }
}

/* The candidate under its lock again: the id may have gone or been
 * handed to another handle since it was collected. */
MorwickHandleState *
LockCandidate(MorwickHandle id, int32_t type)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, type, nullptr);
   if (h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(h);
   if (h->type != type || h->temporary || h->file == nullptr ||
       (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & MORWICK_HF_DELETED)) {
      MORWICK_UNLOCK(h);
      return nullptr;
   }
   return h;
}

/* The same file: the same name, or the same file system entry. */
bool
SameFile(const char *key, const struct stat *keyStat, const char *path)
{
   if (path == nullptr) {
      return false;
   }
   if (strcmp(key, path) == 0) {
      return true;
   }
   struct stat st;
   return keyStat != nullptr && stat(path, &st) == 0 && st.st_dev == keyStat->st_dev &&
          st.st_ino == keyStat->st_ino;
}

} // namespace

bool
Morwick_FindHandleByPath(const char *key, int32_t mode, int32_t type, MorwickHandle *out)
{
   if (out != nullptr) {
      *out = MORWICK_INVALID_HANDLE;
   }
   if (key == nullptr || out == nullptr ||
       (mode == MORWICK_FIND_BY_PROPERTY_103 && type != MORWICK_HANDLE_VM)) {
      return false;
   }
   Candidates candidates = {type, {}};
   MorwickHandleTable_ForEach(CollectCandidate, &candidates);
   struct stat keyStat;
   bool keyExists = mode == MORWICK_FIND_BY_FILE && stat(key, &keyStat) == 0;

   for (MorwickHandle id : candidates.ids) {
      bool match = false;
      if (mode == MORWICK_FIND_BY_PROPERTY_103) {
         MorwickHandleState *h = LockCandidate(id, type);
         if (h == nullptr) {
            continue;
         }
         char *config = nullptr;
         OmnelError err = Morwick_GetPathProperty(id, kVMConfigProperty, &config);
         match = err == OMNEL_OK && config != nullptr && strcmp(config, key) == 0;
         free(config);
         if (match) {
            MORWICK_ADDREF(id);
         }
         MORWICK_UNLOCK(h);
         if (err != OMNEL_OK) {
            return false;
         }
      } else {
         MorwickHandleState *h = LockCandidate(id, type);
         if (h == nullptr) {
            continue;
         }
         if (mode == MORWICK_FIND_BY_FILE) {
            match = SameFile(key, keyExists ? &keyStat : nullptr, MorwickFile_GetPath(h->file));
         } else {
            match = h->valuePath != nullptr && strcmp(h->valuePath, key) == 0;
         }
         if (match && (mode != MORWICK_FIND_BY_FILE || File_Exists(key))) {
            MORWICK_ADDREF(id);
         } else if (match) {
            /* Its file went from under it: nobody finds it any more. */
            MORWICK_UNLOCK(h);
            Log("MORWICK: the handle %d of %s, whose file is gone, is marked deleted\n", id,
                key);
            Morwick_MarkHandleDeleted(id);
            return false;
         }
         MORWICK_UNLOCK(h);
      }
      if (match) {
         *out = id;
         return true;
      }
   }
   return false;
}

MorwickHandle
Morwick_FindHandleByPath(int32_t type, const char *path)
{
   MorwickHandle found = MORWICK_INVALID_HANDLE;
   Morwick_FindHandleByPath(path, MORWICK_FIND_BY_FILE, type, &found);
   return found;
}

/* The live handle with its lock held, and its file (null when none). */
static MorwickHandleState *
MorwickLockFileHandle(MorwickHandle id)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   if (h != nullptr) {
      MORWICK_LOCK(h);
   }
   return h;
}

OmnelError
Morwick_LockHandleFile(MorwickHandle id, bool write)
{
   MorwickHandleState *h = MorwickLockFileHandle(id);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   OmnelError err = h->file != nullptr ? MorwickFile_Lock(h->file, write) : OMNEL_OK;
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
Morwick_UnlockHandleFile(MorwickHandle id, bool write)
{
   MorwickHandleState *h = MorwickLockFileHandle(id);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   bool failed = h->file != nullptr && MorwickFile_Unlock(h->file, write);
   MORWICK_UNLOCK(h);
   return failed ? OMNEL_E_FAIL : OMNEL_OK;
}

bool
Morwick_IsHandleFileLocked(MorwickHandle id, bool write)
{
   MorwickHandleState *h = MorwickLockFileHandle(id);
   if (h == nullptr) {
      return false;
   }
   bool locked = h->file != nullptr && MorwickFile_IsLocked(h->file, write);
   MORWICK_UNLOCK(h);
   return locked;
}
