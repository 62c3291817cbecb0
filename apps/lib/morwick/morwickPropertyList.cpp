/*
 * morwickPropertyList.cpp --
 *
 *    Handle-level property lists (morwickPropertyList.h).
 */
#include "morwick/morwickPropertyList.h"

#include <stdlib.h>
#include <string.h>

#include "util.h"

// Implements lists in which a handle-valued entry owns a reference, taken when the value is stored
// or copied and given back when it is overwritten, removed or cleared. A PropertyList handle keeps
// its list in typeData, and this table names the function that clears and frees it. Calls that
// take a handle id lock that handle while they work; calls that take a bare list leave locking to
// the caller.
static const MorwickTypeOps kPropertyListOps = {
   .freeTypeData = MorwickPropertyListHandle_Destroy,
};

void
MorwickPropertyList_RegisterType(void)
{
   MorwickHandleTypes_Set(MORWICK_HANDLE_PROPERTY_LIST, &kPropertyListOps, nullptr);
}

OmnelError
Morwick_CreatePropertyList(MorwickHandle *id)
{
   if (id == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = Morwick_AllocHandle(MORWICK_HANDLE_PROPERTY_LIST, nullptr, nullptr, id);
   if (h == nullptr) {
      return OMNEL_E_TOO_MANY_HANDLES;
   }
   MorwickPropertyList *list = (MorwickPropertyList *)Util_SafeCalloc(1, sizeof *list);
   MorwickPropertyList_Init(list);
   MORWICK_LOCK(h);
   h->typeData = list;
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

static void
MorwickPropertyListReleaseHandles(MorwickPropertyList *list)
{
   // References must go before RemoveAll frees the entries, since the common list code does not
   // release handles. Each value is reset so that no later pass releases it again.
   for (MorwickPropertyValue *e = list->first; e != nullptr; e = e->next) {
      if (e->type == MORWICK_PROP_HANDLE && e->value.handleValue != MORWICK_INVALID_HANDLE) {
         MORWICK_RELEASE(e->value.handleValue);
         e->value.handleValue = MORWICK_INVALID_HANDLE;
      }
   }
}

void
MorwickPropertyList_Clear(MorwickPropertyList *list)
{
   if (list == nullptr) {
      return;
   }
   MorwickPropertyListReleaseHandles(list);
   MorwickPropertyList_RemoveAll(list);
}

void
MorwickPropertyListHandle_Destroy(void *list)
{
   MorwickPropertyList_Clear((MorwickPropertyList *)list);
   free(list);
}

/* The locked PropertyList handle and its list, or null. */
static MorwickHandleState *
MorwickPropertyListLock(MorwickHandle id, MorwickPropertyList **list)
{
   void *data = nullptr;
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_HANDLE_PROPERTY_LIST, &data);
   if (h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(h);
   *list = (MorwickPropertyList *)data;
   return h;
}

OmnelError
Morwick_ClearPropertyList(MorwickHandle id)
{
   MorwickPropertyList *list;
   MorwickHandleState *h = MorwickPropertyListLock(id, &list);
   if (h == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickPropertyList_Clear(list);
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

// The index picks among entries with the same id. The caller receives a reference of its own and
// must release it; on error value is not written.
OmnelError
MorwickPropertyList_GetHandle(MorwickPropertyList *list, int32_t id, int32_t index,
                              MorwickHandle *value)
{
   if (list == nullptr || value == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickPropertyValue *entry;
   OmnelError err =
      MorwickPropertyList_FindProperty(list, id, MORWICK_PROP_HANDLE, index, false, &entry);
   if (err == OMNEL_OK) {
      *value = entry->value.handleValue;
      MORWICK_ADDREF(*value);
   }
   return err;
}

OmnelError
MorwickPropertyList_SetHandle(MorwickPropertyList *list, int32_t id, MorwickHandle value)
{
   if (list == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickPropertyValue *entry;
   OmnelError err = MorwickPropertyList_FindProperty(list, id, MORWICK_PROP_HANDLE, 0, true, &entry);
   if (err != OMNEL_OK) {
      return err;
   }
   MorwickHandle old = entry->value.handleValue;
   // The new reference is taken before the old one is dropped: storing the handle already held
   // could otherwise let its count reach zero in between.
   MORWICK_ADDREF(value);
   entry->value.handleValue = value;
   entry->dirty = true;
   if (old != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(old);
   }
   return OMNEL_OK;
}

// Unlinks the first entry with the id and answers OMNEL_OK even when there is none. Later
// duplicates stay: removing 4000 from 4000, 4001, 4000 leaves 4001, 4000.
OmnelError
Morwick_RemoveProperty(MorwickHandle handle, int32_t id)
{
   MorwickPropertyList *list;
   MorwickHandleState *h = MorwickPropertyListLock(handle, &list);
   if (h == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   // The walk holds the address of the pointer leading to each entry, so the head is unlinked the
   // same way as an inner entry.
   for (MorwickPropertyValue **link = &list->first; *link != nullptr; link = &(*link)->next) {
      MorwickPropertyValue *entry = *link;
      if (entry->id == id) {
         *link = entry->next;
         if (entry->type == MORWICK_PROP_HANDLE) {
            MORWICK_RELEASE(entry->value.handleValue);
         }
         MorwickPropertyList_FreeEntry(entry);
         break;
      }
   }
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

// A bad handle also answers 0, so the result alone cannot tell it from an absent id.
int32_t
Morwick_CountProperty(MorwickHandle handle, int32_t id)
{
   MorwickPropertyList *list;
   MorwickHandleState *h = MorwickPropertyListLock(handle, &list);
   if (h == nullptr) {
      return 0;
   }
   int32_t count = MorwickPropertyList_CountId(list, id);
   MORWICK_UNLOCK(h);
   return count;
}

void
MorwickPropertyList_CopyInto(const MorwickPropertyList *source, MorwickPropertyList *dest,
                             bool clearDirty)
{
   // Writing through the tail pointer keeps the source order. It starts at dest->first, so entries
   // already in dest would be lost.
   MorwickPropertyValue **tail = &dest->first;
   for (const MorwickPropertyValue *e = source->first; e != nullptr; e = e->next) {
      MorwickPropertyValue *copy = (MorwickPropertyValue *)Util_SafeCalloc(1, sizeof *copy);
      *copy = *e;
      copy->next = nullptr;
      copy->dirty = clearDirty ? false : e->dirty;
      // The struct assignment copied the source's pointers, so string and blob buffers get
      // separate copies here; otherwise both lists would free the same memory. A handle keeps its
      // value and gains a reference.
      if (e->type == MORWICK_PROP_STRING && e->value.strValue != nullptr) {
         copy->value.strValue = UTIL_STRDUP(e->value.strValue);
      } else if (e->type == MORWICK_PROP_BLOB && e->value.blobValue.data != nullptr) {
         copy->value.blobValue.data = (uint8_t *)Util_SafeMalloc((size_t)e->value.blobValue.size);
         memcpy(copy->value.blobValue.data, e->value.blobValue.data,
                (size_t)e->value.blobValue.size);
      } else if (e->type == MORWICK_PROP_HANDLE) {
         MORWICK_ADDREF(e->value.handleValue);
      }
      *tail = copy;
      tail = &copy->next;
   }
}
