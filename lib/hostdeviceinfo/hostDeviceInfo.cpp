/*
 * hostDeviceInfo.cpp --
 *
 *    The list record of discovered devices and its helpers.
 */

#include <stdlib.h>

#include "hostDeviceInfo.h"
#include "panic.h"
#include "util.h"

namespace {

// Builds, copies, joins, reverses and frees the singly linked device lists that the scans and the
// HAL front end share. HostDeviceInfo_NewEntry puts an entry in front of a list, so a list built
// with it comes out backwards, and HostDeviceInfo_ReverseList restores the order. Each entry owns
// its strings, and HostDeviceInfo_FreeList releases them with it.
char *
CopyOrNull(const char *s)
{
   return s != NULL ? UTIL_STRDUP(s) : NULL;
}

} // namespace

const char *
HostDeviceInfo_GetName(const HostDeviceInfo *entry)
{
   VERIFY(entry != NULL && entry->name != NULL);
   return entry->name;
}

// May return NULL: a new entry has no path until a scan sets one, as the disk scans do.
const char *
HostDeviceInfo_GetPath(const HostDeviceInfo *entry)
{
   VERIFY(entry != NULL);
   return entry->path;
}

const char *
HostDeviceInfo_GetLongName(const HostDeviceInfo *entry)
{
   VERIFY(entry != NULL);
   return entry->longName;
}

bool
HostDeviceInfo_IsSCSI(const HostDeviceInfo *entry)
{
   VERIFY(entry != NULL);
   return entry->isSCSI != 0;
}

HostDeviceInfo *
HostDeviceInfo_GetNext(const HostDeviceInfo *entry)
{
   VERIFY(entry != NULL);
   return entry->next;
}

void
HostDeviceInfo_FreeList(HostDeviceInfo *list)
{
   while (list != NULL) {
      HostDeviceInfo *next = list->next;
      free(list->name);
      free(list->path);
      free(list->longName);
      free(list->halId);
      free(list);
      list = next;
   }
}

// Duplicates the name; the fields other than name and next start as zero or NULL.
HostDeviceInfo *
HostDeviceInfo_NewEntry(const char *name, HostDeviceInfo *next)
{
   VERIFY(name != NULL);
   HostDeviceInfo *entry = (HostDeviceInfo *)Util_SafeCalloc(1, sizeof *entry);
   entry->name = UTIL_STRDUP(name);
   entry->next = next;
   return entry;
}

// The copy comes out in reverse order, since each entry goes in front: a, b, c is copied as c, b,
// a. Strings are duplicated, so both lists can be freed separately.
HostDeviceInfo *
HostDeviceInfo_CopyList(const HostDeviceInfo *list)
{
   HostDeviceInfo *copy = NULL;
   for (; list != NULL; list = list->next) {
      copy = HostDeviceInfo_NewEntry(list->name, copy);
      copy->path = CopyOrNull(list->path);
      copy->longName = CopyOrNull(list->longName);
      copy->halId = CopyOrNull(list->halId);
      copy->isSCSI = list->isSCSI;
      copy->deviceNumber = list->deviceNumber;
      copy->attr1 = list->attr1;
      copy->attr2 = list->attr2;
   }
   return copy;
}

// Copies nothing: second becomes the tail of first, so only the returned head may be freed.
HostDeviceInfo *
HostDeviceInfo_AppendList(HostDeviceInfo *first, HostDeviceInfo *second)
{
   if (first == NULL) {
      return second;
   }
   HostDeviceInfo *last = first;
   while (last->next != NULL) {
      last = last->next;
   }
   last->next = second;
   return first;
}

void
HostDeviceInfo_ReverseList(HostDeviceInfo *list, HostDeviceInfo **head)
{
   HostDeviceInfo *reversed = NULL;
   while (list != NULL) {
      HostDeviceInfo *next = list->next;
      list->next = reversed;
      reversed = list;
      list = next;
   }
   *head = reversed;
}
