/*
 * morwickPropertyTables.h --
 *
 *    Where each handle type's numbered properties live.  A row names the
 *    property's value type and its storage:
 *      - file (1): a key of the handle's settings file group;
 *      - database (2): a path under the handle's value path, and the path
 *        under its request path where a change is asked for;
 *      - type (4): the type's own slots (property 1 is the client value);
 *      - none (8): ids that only travel in property lists;
 *      - local (16, 32, or any kind in the handle's local mask): the
 *        handle's local property list.
 *    A table ends at the first row whose id is 0.
 */
#pragma once

#include <stdint.h>

#include "morwickMsg.h"

enum MorwickStorageKind {
   MORWICK_STORE_FILE = 1,
   MORWICK_STORE_DB = 2,
   MORWICK_STORE_TYPE = 4,
   MORWICK_STORE_NONE = 8,
   MORWICK_STORE_LOCAL16 = 16,
   MORWICK_STORE_LOCAL32 = 32,
};

struct MorwickPropertyRow {
   int32_t id;
   uint32_t valueType;
   uint32_t kind;
   uint32_t flags;
   const char *valuePath;
   const char *requestPath;
};
typedef struct MorwickPropertyRow MorwickPropertyRow;

extern const MorwickPropertyRow morwickCommonProperties[];
extern const MorwickPropertyRow morwickVMProperties[];
extern const MorwickPropertyRow morwickTeamProperties[];
extern const MorwickPropertyRow morwickLanSegmentProperties[];
extern const MorwickPropertyRow morwickJobProperties[];
extern const MorwickPropertyRow morwickSnapshotProperties[];
extern const MorwickPropertyRow morwickBatchProperties[];
extern const MorwickPropertyRow morwickScriptProperties[];
extern const MorwickPropertyRow morwickClientMetadataProperties[];
extern const MorwickPropertyRow morwickScreenImageProperties[];
extern const MorwickPropertyRow morwickListOnlyProperties[];
extern const MorwickPropertyRow morwickHostDiskProperties[];
extern const MorwickPropertyRow morwickHostFloppyProperties[];

/* The row with the id in one table, or null. */
const MorwickPropertyRow *MorwickPropertyTable_Find(const MorwickPropertyRow *table, int32_t id);
/* The row for an id in a PropertyList handle: every table in the fixed
 * lookup order, the first holding the id decides. */
const MorwickPropertyRow *MorwickPropertyTable_FindAny(int32_t id);
