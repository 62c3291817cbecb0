/*
 * objectTable.h --
 *
 *    Small nonzero integer handles for process-local objects, so that records
 *    in shared database memory and callbacks on the poll loop can name an
 *    object without a pointer that another process could not use or that
 *    could dangle: a callback whose handle is no longer in the table does
 *    nothing.
 *
 *    Handles are 32-bit, never 0, given out in increasing order with
 *    wrap-around; a handle comes back only after the counter has wrapped and
 *    the handle is free again.
 *
 *    Add, Remove and Lookup take no lock: callers bracket each of them, and
 *    any use of the object found, with ObjectTable_Lock/Unlock.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct ObjectTable ObjectTable;

/* NULL when memory runs out. */
ObjectTable *ObjectTable_Create(void);
void ObjectTable_Destroy(ObjectTable *table);   // NULL accepted
void ObjectTable_Lock(ObjectTable *table);
void ObjectTable_Unlock(ObjectTable *table);
/* False when the table is missing or memory runs out; all handles in use
 * stops the process. */
bool ObjectTable_Add(ObjectTable *table, void *object, uint32_t *handle);
void ObjectTable_Remove(ObjectTable *table, uint32_t handle);
/* NULL for 0, an unknown handle or a missing table. */
void *ObjectTable_Lookup(ObjectTable *table, uint32_t handle);

/* The process's table of database objects (wait-queue entries), made on
 * first use. */
ObjectTable *VmdbObjectTable_Get(void);
