/*
 * morwickPropertyListArgs.cpp --
 *
 *    The variadic calls on PropertyList handles (morwickPropertyList.h).
 *    An id's value type comes from the property tables: a PropertyList
 *    accepts every id any table knows, and the first table holding it
 *    decides its type.
 */
#include "morwick/morwickPropertyList.h"

#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickPropertyTables.h"

/* The locked PropertyList handle and its list, or null. */
static MorwickHandleState *
MorwickListArgsLock(MorwickHandle handle, MorwickPropertyList **list)
{
   void *data = nullptr;
   MorwickHandleState *h = Morwick_GetHandleState(handle, MORWICK_HANDLE_PROPERTY_LIST, &data);
   if (h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(h);
   *list = (MorwickPropertyList *)data;
   if (*list == nullptr) {
      MORWICK_UNLOCK(h);
      return nullptr;
   }
   return h;
}

/*
 * Reads (id, [index,] out..., ..., 0) from the list.  A missing entry is
 * passed over when skipMissing is set (its outs untouched), else it ends
 * the walk with its error.
 */
static OmnelError
MorwickListArgsRead(MorwickPropertyList *list, int32_t firstId, bool indexed, bool skipMissing,
                    va_list *args)
{
   OmnelError err = OMNEL_OK;
   for (int32_t id = firstId; id > 0; id = va_arg(*args, int32_t)) {
      int32_t index = indexed ? va_arg(*args, int32_t) : 0;
      const MorwickPropertyRow *row = MorwickPropertyTable_FindAny(id);
      if (row == nullptr) {
         return OMNEL_E_UNRECOGNIZED_PROPERTY;
      }
      MorwickValue v = {};
      err = MorwickPropertyList_ReadValue(list, id, index, row->valueType, &v);
      if (err == OMNEL_E_UNRECOGNIZED_PROPERTY && skipMissing) {
         MorwickValue_SkipArg(row->valueType, args);
         continue;
      }
      if (err != OMNEL_OK) {
         return err;
      }
      MorwickValue_PutArg(row->valueType, &v, args);
   }
   return err;
}

/*
 * Appends (id, value..., ..., 0) to the list, a new entry each, even when
 * the id is there already.  Entries appended before an error stay.
 */
static OmnelError
MorwickListArgsAppend(MorwickPropertyList *list, int32_t firstId, va_list *args)
{
   for (int32_t id = firstId; id > 0; id = va_arg(*args, int32_t)) {
      const MorwickPropertyRow *row = MorwickPropertyTable_FindAny(id);
      if (row == nullptr) {
         return OMNEL_E_UNRECOGNIZED_PROPERTY;
      }
      MorwickValue v = {};
      MorwickValue_TakeArg(row->valueType, true, args, &v);
      if (row->valueType == MORWICK_PROP_STRING && v.strValue == nullptr) {
         return OMNEL_E_INVALID_ARG;
      }
      /* The setters work on the first entry of an id: set it in a list of
       * its own and move that entry to the end. */
      MorwickPropertyList one;
      MorwickPropertyList_Init(&one);
      OmnelError err = MorwickPropertyList_WriteValue(&one, id, row->valueType, &v);
      if (err != OMNEL_OK) {
         MorwickPropertyList_Clear(&one);
         return err;
      }
      MorwickPropertyList_MoveEntries(&one, 0, list);
   }
   return OMNEL_OK;
}

OmnelError
Morwick_GetPropertyListProperties(MorwickHandle handle, int32_t firstId, ...)
{
   MorwickPropertyList *list;
   MorwickHandleState *h = MorwickListArgsLock(handle, &list);
   if (h == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   va_list args;
   va_start(args, firstId);
   OmnelError err = MorwickListArgsRead(list, firstId, false, true, &args);
   va_end(args);
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
Morwick_GetIndexedProperties(MorwickHandle handle, int32_t unused, int32_t firstId, ...)
{
   (void)unused;
   MorwickPropertyList *list;
   MorwickHandleState *h = MorwickListArgsLock(handle, &list);
   if (h == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   va_list args;
   va_start(args, firstId);
   OmnelError err = MorwickListArgsRead(list, firstId, true, false, &args);
   va_end(args);
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
Morwick_SetPropertyListProperties(MorwickHandle handle, int32_t firstId, ...)
{
   MorwickPropertyList *list;
   MorwickHandleState *h = MorwickListArgsLock(handle, &list);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   va_list args;
   va_start(args, firstId);
   OmnelError err = MorwickListArgsAppend(list, firstId, &args);
   va_end(args);
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
Morwick_CreatePropertyListWith(MorwickHandle *id, int32_t firstId, ...)
{
   OmnelError err = Morwick_CreatePropertyList(id);
   if (err != OMNEL_OK) {
      return err;
   }
   MorwickPropertyList *list;
   MorwickHandleState *h = MorwickListArgsLock(*id, &list);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   va_list args;
   va_start(args, firstId);
   err = MorwickListArgsAppend(list, firstId, &args);
   va_end(args);
   MORWICK_UNLOCK(h);
   return err;
}
