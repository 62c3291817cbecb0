/*
 * morwickHandleProperties.h --
 *
 *    Reading and writing a handle's numbered properties through its type's
 *    property table (morwickPropertyTables.h), under the handle's lock.
 *    Variadic calls take (id, value or out pointer(s), ..., 0) and stop at
 *    the first error; what came before it keeps its effect.  Value types:
 *    int32, string (char *; out: a copy the caller frees), bool (an int;
 *    out: bool *), handle (out: with a reference for the caller), int64
 *    (one argument), blob (set: size, data; out: int32_t *size, uint8_t **
 *    copy).
 *
 *    Database-stored values are read whole, whatever their length; an
 *    int64 written to the database must fit 32 bits (6001 otherwise).
 */
#pragma once

#include <stdarg.h>

#include "morwick/morwickHandles.h"
#include "morwick/morwickPropertyTables.h"

/* One property value of any type. */
typedef struct MorwickValue {
   int32_t intValue;
   char *strValue; /* owned by whoever read it */
   bool boolValue;
   MorwickHandle handleValue;
   int64_t int64Value;
   int32_t blobSize;
   uint8_t *blobData; /* owned by whoever read it */
} MorwickValue;

/* One value of a variadic argument list: taken from values (a blob as
 * size then data, or data then size), written to out pointers, or passed
 * over.  Free releases what a read gave (copies, a handle reference). */
void MorwickValue_TakeArg(uint32_t type, bool blobDataFirst, va_list *args, MorwickValue *v);
void MorwickValue_PutArg(uint32_t type, const MorwickValue *v, va_list *args);
void MorwickValue_SkipArg(uint32_t type, va_list *args);
void MorwickValue_Free(uint32_t type, MorwickValue *v);

/* The index-th entry of the id in a handle-level list, read as type; the
 * write sets the first entry of the id, creating it. */
OmnelError MorwickPropertyList_ReadValue(MorwickPropertyList *list, int32_t id, int32_t index,
                                         uint32_t type, MorwickValue *v);
OmnelError MorwickPropertyList_WriteValue(MorwickPropertyList *list, int32_t id, uint32_t type,
                                          const MorwickValue *v);

OmnelError Morwick_GetProperties(MorwickHandle handle, int32_t firstId, ...);
OmnelError Morwick_SetProperties(MorwickHandle handle, int32_t firstId, ...);
OmnelError Morwick_GetPropertyType(MorwickHandle handle, int32_t id, uint32_t *type);
OmnelError Morwick_GetPathProperty(MorwickHandle handle, int32_t id, char **path);

/* The row of an id for a handle: 0 with *row (null for a PropertyList
 * handle), 6000 when no table has it, 2001 when its type is not the
 * expected one (0 accepts any). */
OmnelError MorwickFindPropertyRow(MorwickHandleState *h, int32_t id, uint32_t expectedType,
                                  const MorwickPropertyRow **row);
/* The row (null for a PropertyList handle) and value type of an id. */
OmnelError MorwickFindPropertyRowAndType(MorwickHandleState *h, int32_t id,
                                         const MorwickPropertyRow **row, uint32_t *type);
/* Typed reads and writes with the handle locked by the caller. */
OmnelError MorwickReadProperty(MorwickHandleState *h, const MorwickPropertyRow *row, int32_t id,
                               uint32_t type, MorwickValue *value);
OmnelError MorwickWriteProperty(MorwickHandleState *h, const MorwickPropertyRow *row, int32_t id,
                                uint32_t type, const MorwickValue *value);

/*
 * Writes every entry of a PropertyList into the handle, in list order (a
 * property list, a job or a working copy); the first error ends it.  An
 * entry whose type is not its row's answers 2001.
 */
OmnelError Morwick_SetPropertiesFromList(MorwickHandle handle, MorwickHandle listHandle);
/* A new PropertyList with every readable property of the type's own table
 * (handle values and values not present left out). */
OmnelError Morwick_SavePropertiesToList(MorwickHandleState *h, MorwickHandle *listHandle);
/* Copies every property of the target type's table that the source holds. */
OmnelError Morwick_LoadPropertiesFromList(MorwickHandleState *source, MorwickHandleState *target);

/* Lists and key/value arrays are written only into handles that hold their
 * values until a commit: property lists, jobs and working copies. */
bool MorwickHandle_TakesPendingValues(const MorwickHandleState *h);

/*
 * A property whose database value is an array of elements with a "key" and
 * a "value" child.  The read gives two arrays of count new strings (each
 * and the arrays freed by the caller); the write replaces the array with
 * the pairs in order (pairs written before a failure stay).
 */
OmnelError Morwick_GetKeyValueProperty(MorwickHandle handle, int32_t id, char ***keys,
                                       char ***values, int32_t *count);
OmnelError Morwick_SetKeyValueProperty(MorwickHandle handle, int32_t id, const char *const *keys,
                                       const char *const *values, int32_t count);
