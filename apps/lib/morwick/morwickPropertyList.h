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
