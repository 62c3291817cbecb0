/*
 * diskDB.h --
 *
 *    The disk database: the named text values a link of a disk carries
 *    (adapter type, geometry, and whatever the host or the guest tools
 *    record), read from and written to its descriptor's "ddb." lines.
 *
 *    A singly linked list; keys are unique and compared exactly.  A new
 *    key goes to the head, so the list runs from the newest key to the
 *    oldest, and a changed value keeps its entry's place: a descriptor
 *    read as a, b, c is written back as c, b, a.  Every change of a value
 *    to a different one is logged with the old and the new value.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>

typedef struct DiskDBEntry DiskDBEntry;

typedef struct DiskDB {
   DiskDBEntry *head;
} DiskDB;

DiskDB *DDB_Create(void);
void DDB_Free(DiskDB *db);
void DDB_Set(DiskDB *db, const char *key, const char *value);
void DDB_SetFormatted(DiskDB *db, const char *key, const char *format, ...)
   __attribute__((format(printf, 3, 4)));
/* A new copy of the value, or NULL. */
char *DDB_Get(const DiskDB *db, const char *key);
/* True when the key exists and its whole value is one decimal integer. */
bool DDB_GetInt(const DiskDB *db, const char *key, int *number);
/* New copies of the keys in list order, then NULL; free each and the array. */
char **DDB_GetKeys(const DiskDB *db);
void DDB_Dump(const DiskDB *db);
