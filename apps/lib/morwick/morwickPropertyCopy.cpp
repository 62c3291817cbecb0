/*
 * morwickPropertyCopy.cpp --
 *
 *    Copying properties between handles and property lists
 *    (morwickHandleProperties.h).
 */
#include "morwick/morwickHandleProperties.h"

#include "morwick/morwickPropertyList.h"
#include "runtimeHooks.h"

// Copies property values three ways: a list's entries into a handle, a handle's rows into a new
// list, and a source handle's values into a target's rows. Each value travels as a MorwickValue
// under the type its row declares. Writing from a list is limited to the handles this predicate
// admits; the other two paths leave handle-valued rows out. Both objects stay locked for the whole
// copy, with the list or source locked second.
bool
MorwickHandle_TakesPendingValues(const MorwickHandleState *h)
{
   return h->type == MORWICK_HANDLE_PROPERTY_LIST || h->type == MORWICK_HANDLE_JOB ||
          h->temporary;
}

/* An entry's own value as a value record (nothing copied). */
static void
MorwickValueOfEntry(const MorwickPropertyValue *e, MorwickValue *v)
{
   *v = {};
   // The union member read is the one the entry's type names; other fields stay zero. A string or
   // blob pointer still belongs to the entry, so the record must not be freed or outlive the
   // list's lock.
   switch (e->type) {
   case MORWICK_PROP_INT32:
      v->intValue = e->value.intValue;
      break;
   case MORWICK_PROP_STRING:
      v->strValue = e->value.strValue;
      break;
   case MORWICK_PROP_BOOL:
      v->boolValue = e->value.boolValue;
      break;
   case MORWICK_PROP_HANDLE:
      v->handleValue = e->value.handleValue;
      break;
   case MORWICK_PROP_INT64:
      v->int64Value = e->value.int64Value;
      break;
   case MORWICK_PROP_BLOB:
      v->blobData = e->value.blobValue.data;
      v->blobSize = e->value.blobValue.size;
      break;
   }
}

// Entries are written in list order and the first error stops the walk. Values written before it
// stay, so a failed call can leave the handle partly updated.
OmnelError
Morwick_SetPropertiesFromList(MorwickHandle handle, MorwickHandle listHandle)
{
   MorwickHandleState *h = Morwick_GetHandleState(handle, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   if (h->flags & MORWICK_HF_BUSY) {
      return OMNEL_E_OBJECT_IS_BUSY;
   }
   void *data = nullptr;
   MorwickHandleState *lh = Morwick_GetHandleState(listHandle, MORWICK_HANDLE_PROPERTY_LIST, &data);
   if (lh == nullptr || data == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MORWICK_LOCK(h);
   MORWICK_LOCK(lh);
   OmnelError err = OMNEL_OK;
   // A refused handle sets err instead of returning, so the loop is skipped and both locks are
   // still released below.
   if (!MorwickHandle_TakesPendingValues(h)) {
      Log("MORWICK: property list written into handle %d of type %d\n", h->id, h->type);
      err = OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   }
   for (const MorwickPropertyValue *e = ((MorwickPropertyList *)data)->first;
        e != nullptr && err == OMNEL_OK; e = e->next) {
      const MorwickPropertyRow *row;
      uint32_t type = 0;
      if ((err = MorwickFindPropertyRowAndType(h, e->id, &row, &type)) != OMNEL_OK) {
         break;
      }
      if (type != e->type) {
         /* The entry's value is not of the row's type: reading it as that
          * type would take one union member for another. */
         err = OMNEL_E_TYPE_MISMATCH;
         break;
      }
      MorwickValue v;
      MorwickValueOfEntry(e, &v);
      err = MorwickWriteProperty(h, row, e->id, type, &v);
   }
   MORWICK_UNLOCK(lh);
   MORWICK_UNLOCK(h);
   return err;
}

// Walks the handle's own property table, so entries follow row order. On failure the new list is
// released and the caller gets MORWICK_INVALID_HANDLE; on success the caller owns the returned
// handle.
OmnelError
Morwick_SavePropertiesToList(MorwickHandleState *h, MorwickHandle *listHandle)
{
   *listHandle = MORWICK_INVALID_HANDLE;
   MorwickHandle id;
   OmnelError err = Morwick_CreatePropertyList(&id);
   if (err != OMNEL_OK) {
      return err;
   }
   void *data = nullptr;
   MorwickHandleState *lh = Morwick_GetHandleState(id, MORWICK_HANDLE_PROPERTY_LIST, &data);
   auto *list = (MorwickPropertyList *)data;
   MORWICK_LOCK(h);
   MORWICK_LOCK(lh);
   for (const MorwickPropertyRow *row = h->properties; row && row->id != 0 && err == OMNEL_OK;
        row++) {
      if (row->valueType > MORWICK_PROP_BLOB) {
         err = OMNEL_E_UNRECOGNIZED_PROPERTY;
         break;
      }
      if (row->valueType == MORWICK_PROP_HANDLE) {
         continue;
      }
      MorwickValue v;
      err = MorwickReadProperty(h, row, row->id, row->valueType, &v);
      if (err == OMNEL_E_NOT_FOUND || err == OMNEL_E_UNRECOGNIZED_PROPERTY) {
         /* Not present, or a slot the type does not answer: nothing to save. */
         err = OMNEL_OK;
      } else if (err == OMNEL_OK &&
                 !(row->valueType == MORWICK_PROP_STRING && v.strValue == nullptr)) {
         MorwickPropertyList one;
         MorwickPropertyList_Init(&one);
         err = MorwickPropertyList_WriteValue(&one, row->id, row->valueType, &v);
         // The move runs even after a failed write: an entry made by then joins the result list,
         // which is released as a whole on error.
         MorwickPropertyList_MoveEntries(&one, 0, list);
      }
      MorwickValue_Free(row->valueType, &v);
   }
   MORWICK_UNLOCK(lh);
   MORWICK_UNLOCK(h);
   if (err != OMNEL_OK) {
      MORWICK_RELEASE(id);
      return err;
   }
   *listHandle = id;
   return OMNEL_OK;
}

// The target's table decides what is copied: each row's id is looked up in the source under the
// same value type. Any error but OMNEL_E_UNRECOGNIZED_PROPERTY, OMNEL_E_NOT_FOUND included, ends
// the copy with earlier values kept.
OmnelError
Morwick_LoadPropertiesFromList(MorwickHandleState *source, MorwickHandleState *target)
{
   MORWICK_LOCK(target);
   MORWICK_LOCK(source);
   OmnelError err = OMNEL_OK;
   for (const MorwickPropertyRow *row = target->properties; row && row->id != 0; row++) {
      if (row->valueType == MORWICK_PROP_HANDLE) {
         continue;
      }
      const MorwickPropertyRow *sourceRow;
      // Zeroed because the free below runs even when the lookup failed and nothing was read.
      MorwickValue v = {};
      err = MorwickFindPropertyRow(source, row->id, row->valueType, &sourceRow);
      if (err == OMNEL_OK) {
         err = MorwickReadProperty(source, sourceRow, row->id, row->valueType, &v);
      }
      if (err == OMNEL_OK) {
         err = MorwickWriteProperty(target, row, row->id, row->valueType, &v);
      }
      MorwickValue_Free(row->valueType, &v);
      if (err == OMNEL_E_UNRECOGNIZED_PROPERTY) {
         err = OMNEL_OK; /* one side does not hold it */
      } else if (err != OMNEL_OK) {
         break;
      }
   }
   MORWICK_UNLOCK(source);
   MORWICK_UNLOCK(target);
   return err;
}
