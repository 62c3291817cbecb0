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

OmnelError Morwick_GetProperties(MorwickHandle handle, int32_t firstId, ...);
OmnelError Morwick_SetProperties(MorwickHandle handle, int32_t firstId, ...);
OmnelError Morwick_GetPropertyType(MorwickHandle handle, int32_t id, uint32_t *type);
OmnelError Morwick_GetPathProperty(MorwickHandle handle, int32_t id, char **path);

/* The row of an id for a handle: 0 with *row (null for a PropertyList
 * handle), 6000 when no table has it, 2001 when its type is not the
 * expected one (0 accepts any). */
OmnelError MorwickFindPropertyRow(MorwickHandleState *h, int32_t id, uint32_t expectedType,
                                  const MorwickPropertyRow **row);
/* Typed reads and writes with the handle locked by the caller. */
OmnelError MorwickReadProperty(MorwickHandleState *h, const MorwickPropertyRow *row, int32_t id,
                               uint32_t type, MorwickValue *value);
OmnelError MorwickWriteProperty(MorwickHandleState *h, const MorwickPropertyRow *row, int32_t id,
                                uint32_t type, const MorwickValue *value);
