/*
 * morwickPropertyList.h --
 *
 *    Property lists owned by handles: the value of a PropertyList handle
 *    (type 9) and every handle's local list.  Unlike the common list
 *    operations (morwickMsg.h), these hold a reference on every handle
 *    value they store and release it when the entry goes.
 */
#pragma once

#include "morwick/morwickHandles.h"
#include "morwickMsg.h"

void MorwickPropertyList_RegisterType(void);

OmnelError Morwick_CreatePropertyList(MorwickHandle *id);
/* Slot 16 of type 9: clears and frees the list. */
void MorwickPropertyListHandle_Destroy(void *list);
/* Frees every entry, releasing handle values. */
void MorwickPropertyList_Clear(MorwickPropertyList *list);
OmnelError Morwick_ClearPropertyList(MorwickHandle id);

OmnelError MorwickPropertyList_GetHandle(MorwickPropertyList *list, int32_t id, int32_t index,
                                         MorwickHandle *value);
OmnelError MorwickPropertyList_SetHandle(MorwickPropertyList *list, int32_t id,
                                         MorwickHandle value);
OmnelError Morwick_RemoveProperty(MorwickHandle handle, int32_t id);
int32_t Morwick_CountProperty(MorwickHandle handle, int32_t id);
/* A deep copy of source becomes dest's content (dest is empty). */
void MorwickPropertyList_CopyInto(const MorwickPropertyList *source, MorwickPropertyList *dest,
                                  bool clearDirty);

/*
 * Variadic calls on PropertyList handles; an id's value type is the one the
 * property tables give it, an id no table knows ends the call with 6000.
 *   Get:     (handle, id, out..., ..., 0); a missing entry is passed over.
 *   Indexed: (handle, unused, id, index, out..., ..., 0); a missing entry
 *            ends the call with its error.
 *   Set:     (handle, id, value..., ..., 0) appends a new entry per id (a
 *            blob as data, then size; the list keeps its own copy).
 *   CreateWith: a new PropertyList handle with the entries appended; the
 *            handle is returned even when appending stopped part-way.
 */
OmnelError Morwick_GetPropertyListProperties(MorwickHandle handle, int32_t firstId, ...);
OmnelError Morwick_GetIndexedProperties(MorwickHandle handle, int32_t unused, int32_t firstId,
                                        ...);
OmnelError Morwick_SetPropertyListProperties(MorwickHandle handle, int32_t firstId, ...);
OmnelError Morwick_CreatePropertyListWith(MorwickHandle *id, int32_t firstId, ...);
