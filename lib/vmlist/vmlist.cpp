/*
 * vmlist.cpp --
 *
 *    The user's VM list files (see vmlist.h for the format and the locks).
 */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dictionary.h"
#include "dictll.h"
#include "dynbuf.h"
#include "file.h"
#include "fileLock.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmlist.h"
#include "vmlistInt.h"

#define VMLIST_DEFAULT_FILE "~/.tamric/favorites.vmls"
#define VMLIST_LEGACY_FILE "~/.tamric/vmlist"
#define VMLIST_NAME_MAX 255

struct VMListHandle {
   int slot;
   VMListItem *items;
   int count;
   VMListItem *added;
   int addedCount;
   int addedCapacity;
};

namespace {

struct {
   bool initialized;
   char *slots[VMLIST_NUM_SLOTS];
} gVMList;

void
DefaultSleep(uint32_t milliseconds)
{
   usleep((useconds_t)milliseconds * 1000);
}

VMListSleepFn gSleep = DefaultSleep;

/* The expanded default or older file name, or NULL. */
char *
ExpandedPath(const char *name)
{
   char *path = Util_ExpandString(name);
   if (path == NULL) {
      Msg_Reset(false);
      return NULL;
   }
   if (path[0] == '\0') {
      free(path);
      return NULL;
   }
   return path;
}

char *
Canonical(const char *path)
{
   char *resolved = realpath(path, NULL);
   return resolved != NULL ? resolved : UTIL_STRDUP(path);
}

bool
Usable(const char *path)
{
   return access(path, R_OK | W_OK) == 0;
}

bool
Lock(const char *path, bool forReading)
{
   /* 10 ms steps up to 100 ms, 100 ms steps up to 1 s, then 1 s steps:
    * about ten seconds, 28 tries, for a writer that is slow to finish. */
   uint32_t slept = 0;
   for (;;) {
      if (FileLock_Lock(path, forReading) == 1) {
         return true;
      }
      uint32_t step = slept < 100 ? 10 : slept < 1000 ? 100 : 1000;
      gSleep(step);
      slept += step;
      if (slept >= 10000) {
         break;
      }
   }
   Msg_Reset(false);
   Warning("Unable to lock virtual machine list file for %s.\n",
           forReading ? "reading" : "writing");
   return false;
}

void
Unlock(const char *path, bool forReading)
{
   if (FileLock_Unlock(path, forReading) <= 0) {
      Msg_Reset(false);
      Warning("Unable to unlock virtual machine list file for %s.\n",
              forReading ? "reading" : "writing");
   }
}

void
FreeProperties(VMListItem *item)
{
   for (int i = 0; i < item->propertyCount; i++) {
      free(item->properties[i].name);
      free(item->properties[i].value);
   }
   free(item->properties);
   item->properties = NULL;
   item->propertyCount = 0;
}

void
ClearItem(VMListItem *item)
{
   free(item->configPath);
   free(item->canonicalPath);
   item->configPath = NULL;
   item->canonicalPath = NULL;
   FreeProperties(item);
}

VMListProperty *
NewProperties(void)
{
   return (VMListProperty *)Util_SafeCalloc(VMLIST_MAX_PROPERTIES, sizeof(VMListProperty));
}

void
AppendProperty(VMListItem *item, const char *name, const char *value)
{
   VERIFY(item->propertyCount < VMLIST_MAX_PROPERTIES);
   if (item->properties == NULL) {
      item->properties = NewProperties();
   }
   item->properties[item->propertyCount].name = UTIL_STRDUP(name);
   item->properties[item->propertyCount].value = UTIL_STRDUP(value != NULL ? value : "");
   item->propertyCount++;
}

/*
 * "vmlist<digits>.config" or "vmlist<digits>.<letters>", each as a whole
 * key.  A key with anything after the pattern, a property name with other
 * characters, or a number that does not fit is not the list's.
 */
bool
ParseKey(const char *key, int32_t *number, char *property, bool *isConfig)
{
   if (strncmp(key, "vmlist", 6) != 0) {
      return false;
   }
   const char *p = key + 6;
   if (*p < '0' || *p > '9') {
      return false;
   }
   int64_t n = 0;
   for (; *p >= '0' && *p <= '9'; p++) {
      n = n * 10 + (*p - '0');
      if (n > INT32_MAX) {
         return false;
      }
   }
   if (*p != '.') {
      return false;
   }
   p++;
   *number = (int32_t)n;
   if (strcmp(p, "config") == 0) {
      *isConfig = true;
      return true;
   }
   size_t len = 0;
   for (const char *q = p; *q != '\0'; q++, len++) {
      if (!((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z'))) {
         return false;
      }
   }
   if (len == 0 || len > VMLIST_NAME_MAX) {
      return false;
   }
   memcpy(property, p, len + 1);
   *isConfig = false;
   return true;
}

struct ReadState {
   VMListItem *items;
   int count;
   int capacity;
   bool canonical;
};

void
ReadEntry(const char *name, const char *value, int, void *data)
{
   ReadState *st = (ReadState *)data;
   int32_t number;
   char property[VMLIST_NAME_MAX + 1];
   bool isConfig;
   if (!ParseKey(name, &number, property, &isConfig)) {
      return;
   }
   if (isConfig) {
      if (st->count + 1 >= st->capacity) {
         st->capacity *= 2;
         st->items = (VMListItem *)Util_SafeRealloc(st->items,
                                                    st->capacity * sizeof(VMListItem));
      }
      VMListItem *item = &st->items[st->count++];
      memset(item, 0, sizeof *item);
      item->listNumber = number;
      item->configPath = UTIL_STRDUP(value != NULL ? value : "");
      if (st->canonical) {
         item->canonicalPath = Canonical(item->configPath);
      }
      return;
   }
   for (int i = 0; i < st->count; i++) {
      VMListItem *item = &st->items[i];
      if (item->listNumber != number) {
         continue;
      }
      if (item->propertyCount >= VMLIST_MAX_PROPERTIES) {
         Warning("Cannot handle more than %d properties per VM\n", VMLIST_MAX_PROPERTIES);
         return;
      }
      AppendProperty(item, property, value);
      return;
   }
}

void
Terminate(VMListItem *item)
{
   memset(item, 0, sizeof *item);
   item->listNumber = -1;
   item->propertyCount = -1;
}

/* The entries of the file, terminated; false when it cannot be loaded. */
bool
ReadFile(const char *path, bool canonical, VMListItem **items, int *count)
{
   *items = NULL;
   *count = 0;
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_Load(dict, path, 2)) {
      Dictionary_Free(dict);
      Msg_Reset(false);
      Warning("Could not open virtual machine list file %s\n", path);
      return false;
   }
   ReadState st = {(VMListItem *)Util_SafeCalloc(8, sizeof(VMListItem)), 0, 8, canonical};
   Dictionary_Iterate(dict, ReadEntry, &st, false);
   Dictionary_Free(dict);
   st.items = (VMListItem *)Util_SafeRealloc(st.items, (st.count + 1) * sizeof(VMListItem));
   Terminate(&st.items[st.count]);
   *items = st.items;
   *count = st.count;
   return true;
}

void
AppendEntry(DynBuf *buf, int number, const VMListItem *item)
{
   char key[VMLIST_NAME_MAX + 32];
   Str_Sprintf(key, sizeof key, "vmlist%d.config", number);
   VERIFY(DictLL_MarshalLine(buf, key, item->configPath));
   for (int i = 0; i < item->propertyCount; i++) {
      Str_Sprintf(key, sizeof key, "vmlist%d.%s", number, item->properties[i].name);
      VERIFY(DictLL_MarshalLine(buf, key, item->properties[i].value));
   }
}

/*
 * Replaces the file (the file a link names) by a new file written beside
 * it and renamed over it, keeping its mode: a failed write leaves the old
 * list in place.
 */
bool
ReplaceFile(const char *path, const DynBuf *buf)
{
   char *target = realpath(path, NULL);
   if (target == NULL) {
      target = UTIL_STRDUP(path);
   }
   char *temp = Str_Asprintf(NULL, "%s.newXXXXXX", target);
   ASSERT_MEM_ALLOC(temp);
   bool ok = false;
   int fd = mkstemp(temp);
   if (fd >= 0) {
      struct stat st;
      if (stat(target, &st) == 0) {
         (void)fchmod(fd, st.st_mode & 07777);
      }
      const char *data = (const char *)buf->data;
      size_t left = buf->size;
      ok = true;
      while (left > 0) {
         ssize_t n = write(fd, data, left);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            ok = false;
            break;
         }
         data += n;
         left -= (size_t)n;
      }
      ok = ok && fsync(fd) == 0;
      ok = close(fd) == 0 && ok;
      ok = ok && rename(temp, target) == 0;
      if (!ok) {
         unlink(temp);
      }
   }
   free(temp);
   free(target);
   return ok;
}

bool
WriteFile(const char *path, const VMListItem *items, int count, const VMListItem *added,
          int addedCount)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   VERIFY(DictLL_MarshalLine(&buf, NULL, "# This file is automatically generated."));
   VERIFY(DictLL_MarshalLine(&buf, NULL, "# Please do not edit it by hand."));
   int number = 1;
   for (int i = 0; i < count; i++) {
      if (items[i].configPath != NULL) {
         AppendEntry(&buf, number++, &items[i]);
      }
   }
   for (int i = 0; i < addedCount; i++) {
      AppendEntry(&buf, number++, &added[i]);
   }
   bool ok = ReplaceFile(path, &buf);
   DynBuf_Destroy(&buf);
   if (!ok) {
      Msg_Reset(false);
      Warning("Could not write to the virtual machine list file\n");
   }
   return ok;
}

/* Creates or empties the file and writes an empty list under its lock. */
bool
CreateEmpty(const char *path)
{
   FILE *f = fopen(path, "w");
   if (f == NULL) {
      Warning("Could not create virtual machine list file %s: %s\n", path, strerror(errno));
      return false;
   }
   fclose(f);
   if (!Lock(path, false)) {
      return false;
   }
   WriteFile(path, NULL, 0, NULL, 0);
   Unlock(path, false);
   return true;
}

/* The path of a slot whose file is there (made empty when it was not). */
const char *
CheckSlot(int slot)
{
   VERIFY(gVMList.initialized);
   if (slot < 0 || slot >= VMLIST_NUM_SLOTS) {
      return NULL;
   }
   const char *path = gVMList.slots[slot];
   if (path == NULL) {
      Warning("VMLIST: slot %d holds no list file\n", slot);
      return NULL;
   }
   if (Usable(path)) {
      return path;
   }
   return CreateEmpty(path) ? path : NULL;
}

/* The item with this whole key, among the read and the added ones. */
VMListItem *
FindItem(VMListHandle *handle, const char *canonical)
{
   VMListItem *lists[2] = {handle->items, handle->added};
   int counts[2] = {handle->count, handle->addedCount};
   for (int l = 0; l < 2; l++) {
      for (int i = 0; i < counts[l]; i++) {
         VMListItem *item = &lists[l][i];
         if (item->configPath == NULL) {
            continue;
         }
         if (item->canonicalPath == NULL) {
            item->canonicalPath = Canonical(item->configPath);
         }
         if (strcmp(item->canonicalPath, canonical) == 0) {
            return item;
         }
      }
   }
   return NULL;
}

VMListItem *
AppendAdded(VMListHandle *handle, const char *path, char *canonical)
{
   if (handle->addedCount + 1 >= handle->addedCapacity) {
      handle->addedCapacity *= 2;
      handle->added = (VMListItem *)Util_SafeRealloc(
         handle->added, handle->addedCapacity * sizeof(VMListItem));
   }
   VMListItem *item = &handle->added[handle->addedCount++];
   memset(item, 0, sizeof *item);
   item->listNumber = -1;
   item->configPath = UTIL_STRDUP(path);
   item->canonicalPath = canonical;
   Terminate(&handle->added[handle->addedCount]);
   return item;
}

void
FreeItems(VMListItem *items, int count)
{
   if (items == NULL) {
      return;
   }
   for (int i = 0; i < count; i++) {
      ClearItem(&items[i]);
   }
   free(items);
}

}  // namespace

void
VMListSetSleepFn(VMListSleepFn fn)
{
   gSleep = fn != NULL ? fn : DefaultSleep;
}

bool
VMList_Init(void)
{
   if (!gVMList.initialized) {
      for (int i = 0; i < VMLIST_NUM_SLOTS; i++) {
         gVMList.slots[i] = NULL;
      }
      gVMList.initialized = true;
   }
   return true;
}

bool
VMList_CanWrite(const char *path)
{
   VERIFY(gVMList.initialized);
   if (path != NULL) {
      return Usable(path);
   }
   char *def = ExpandedPath(VMLIST_DEFAULT_FILE);
   bool ok = def != NULL && Usable(def);
   free(def);
   return ok;
}

bool
VMList_MigrateLegacy(const char *path)
{
   VERIFY(gVMList.initialized);
   if (path != NULL) {
      return CreateEmpty(path);
   }
   char *def = ExpandedPath(VMLIST_DEFAULT_FILE);
   if (def == NULL) {
      return false;
   }
   bool ok;
   char *legacy = ExpandedPath(VMLIST_LEGACY_FILE);
   if (legacy != NULL && Usable(legacy)) {
      if (File_Exists(def)) {
         ok = true;   // the user's current list wins over the old one
      } else {
         ok = File_CopyFromNameToName(legacy, def, FILE_PROMPT_CANCEL);
         if (!ok) {
            Msg_Reset(false);
         }
      }
   } else {
      ok = CreateEmpty(def);
   }
   free(legacy);
   free(def);
   return ok;
}

int
VMList_Register(const char *path, bool create)
{
   VERIFY(gVMList.initialized);
   int slot = -1;
   for (int i = 0; i < VMLIST_NUM_SLOTS; i++) {
      if (gVMList.slots[i] == NULL) {
         slot = i;
         break;
      }
   }
   if (slot < 0) {
      NOT_REACHED();
   }
   char *full = path != NULL ? UTIL_STRDUP(path) : ExpandedPath(VMLIST_DEFAULT_FILE);
   if (full == NULL) {
      return -1;
   }
   if (!Usable(full) && (!create || !CreateEmpty(full))) {
      free(full);
      return -1;
   }
   gVMList.slots[slot] = full;
   return slot;
}

void
VMList_Unregister(int slot)
{
   if (slot < 0 || slot >= VMLIST_NUM_SLOTS) {
      return;
   }
   free(gVMList.slots[slot]);
   gVMList.slots[slot] = NULL;
}

VMListHandle *
VMList_Open(int slot)
{
   const char *path = CheckSlot(slot);
   if (path == NULL || !Lock(path, false)) {
      return NULL;
   }
   VMListItem *items;
   int count;
   if (!ReadFile(path, false, &items, &count)) {
      Unlock(path, false);
      return NULL;
   }
   VMListHandle *handle = (VMListHandle *)Util_SafeCalloc(1, sizeof *handle);
   handle->slot = slot;
   handle->items = items;
   handle->count = count;
   handle->addedCapacity = 2;
   handle->added = (VMListItem *)Util_SafeCalloc(2, sizeof(VMListItem));
   Terminate(&handle->added[0]);
   return handle;
}

void
VMList_FreeHandle(VMListHandle *handle)
{
   if (handle == NULL) {
      return;
   }
   FreeItems(handle->items, handle->count);
   FreeItems(handle->added, handle->addedCount);
   free(handle);
}

void
VMList_Discard(VMListHandle *handle)
{
   if (handle == NULL) {
      return;
   }
   VERIFY(gVMList.initialized);
   const char *path = gVMList.slots[handle->slot];
   if (path != NULL) {
      Unlock(path, false);
   }
   VMList_FreeHandle(handle);
}

void
VMList_Close(VMListHandle *handle)
{
   VERIFY(gVMList.initialized);
   VERIFY(handle != NULL);
   const char *path = gVMList.slots[handle->slot];
   if (path == NULL) {
      Warning("Could not write to the virtual machine list file\n");
   } else {
      WriteFile(path, handle->items, handle->count, handle->added, handle->addedCount);
      Unlock(path, false);
   }
   VMList_FreeHandle(handle);
}

int
VMList_SetItem(VMListHandle *handle, const char *path, const VMListProperty *properties,
               int count)
{
   VERIFY(handle != NULL);
   if (path == NULL || path[0] == '\0') {
      return 0;
   }
   VERIFY(count <= VMLIST_MAX_PROPERTIES);
   char *canonical = Canonical(path);
   VMListItem *item = FindItem(handle, canonical);
   if (item != NULL) {
      free(canonical);
      FreeProperties(item);
   } else {
      item = AppendAdded(handle, path, canonical);
   }
   for (int i = 0; i < count; i++) {
      AppendProperty(item, properties[i].name, properties[i].value);
   }
   return 1;
}

bool
VMList_AddItem(VMListHandle *handle, const char *path, const VMListProperty *properties,
               int count)
{
   VERIFY(handle != NULL);
   if (path == NULL || path[0] == '\0') {
      return false;
   }
   char *canonical = Canonical(path);
   VMListItem *item = FindItem(handle, canonical);
   if (item != NULL) {
      free(canonical);
   } else {
      item = AppendAdded(handle, path, canonical);
   }
   for (int i = 0; i < count; i++) {
      int j = 0;
      while (j < item->propertyCount &&
             strcasecmp(item->properties[j].name, properties[i].name) != 0) {
         j++;
      }
      if (j < item->propertyCount) {
         free(item->properties[j].value);
         item->properties[j].value = UTIL_STRDUP(properties[i].value != NULL ?
                                                 properties[i].value : "");
      } else {
         AppendProperty(item, properties[i].name, properties[i].value);
      }
   }
   return true;
}

bool
VMList_RemoveItem(VMListHandle *handle, const char *path)
{
   VERIFY(handle != NULL);
   VERIFY(path != NULL && path[0] != '\0');
   bool empty = handle->count == 0 && handle->addedCount == 0;
   bool removed = false;
   char *canonical = Canonical(path);
   VMListItem *item;
   while ((item = FindItem(handle, canonical)) != NULL) {
      removed = true;
      if (item >= handle->items && item < handle->items + handle->count) {
         ClearItem(item);   // stays in place as a removed item
         continue;
      }
      ClearItem(item);
      int index = (int)(item - handle->added);
      memmove(item, item + 1, (handle->addedCount - index) * sizeof *item);
      handle->addedCount--;
   }
   free(canonical);
   return empty || removed;
}

int
VMList_ReadAll(int slot, VMListItem **items)
{
   VERIFY(items != NULL);
   *items = NULL;
   const char *path = CheckSlot(slot);
   if (path == NULL || !Lock(path, true)) {
      return 0;
   }
   int count;
   bool ok = ReadFile(path, true, items, &count);
   Unlock(path, true);
   if (!ok) {
      return 0;
   }
   if (count == 0) {
      FreeItems(*items, 0);
      *items = NULL;
   }
   return count;
}

void
VMList_FreeAll(VMListItem *items, int count)
{
   FreeItems(items, count);
}

namespace {

/* Index of the item whose canonical path is that of `path`, or -1. */
int
FindRead(const VMListItem *items, int count, const char *path)
{
   char *canonical = Canonical(path);
   int found = -1;
   for (int i = 0; i < count && found < 0; i++) {
      if (items[i].canonicalPath != NULL && strcmp(items[i].canonicalPath, canonical) == 0) {
         found = i;
      }
   }
   free(canonical);
   return found;
}

}  // namespace

bool
VMList_Contains(int slot, const char *path)
{
   VMListItem *items;
   int count = VMList_ReadAll(slot, &items);
   bool found = path != NULL && FindRead(items, count, path) >= 0;
   VMList_FreeAll(items, count);
   return found;
}

VMListItem *
VMList_GetItem(int slot, const char *path)
{
   VMListItem *items;
   int count = VMList_ReadAll(slot, &items);
   int index = path != NULL ? FindRead(items, count, path) : -1;
   VMListItem *result = NULL;
   if (index >= 0) {
      result = (VMListItem *)Util_SafeCalloc(2, sizeof(VMListItem));
      result[0] = items[index];   // moves the strings
      memset(&items[index], 0, sizeof items[index]);
      Terminate(&result[1]);
   }
   VMList_FreeAll(items, count);
   return result;
}
