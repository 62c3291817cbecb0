/*
 * diskLibLevel.cpp --
 *
 *    The check every call through a level's table starts with: the object
 *    has its level's kind and one of the tables registered for that level.
 */

#include "diskLibLevels.h"
#include "panic.h"

namespace {

/* More tables than any level has kinds of objects. */
const int kMaxTables = 16;

struct LevelTables {
   const void *tables[kMaxTables];
   int count;
};

LevelTables gLevels[DISKLEVEL_EXTENT + 1];

}  // namespace

void
DiskLevel_RegisterOps(DiskLevelKind kind, const void *ops)
{
   ASSERT(kind <= DISKLEVEL_EXTENT && ops != NULL);
   LevelTables &level = gLevels[kind];
   for (int i = 0; i < level.count; i++) {
      if (level.tables[i] == ops) {
         return;
      }
   }
   ASSERT(level.count < kMaxTables);
   level.tables[level.count++] = ops;
}

void
DiskLevel_ResetOps(void)
{
   for (LevelTables &level : gLevels) {
      level.count = 0;
   }
}

bool
DiskLevel_IsValid(const void *object, DiskLevelKind kind)
{
   if (object == NULL || kind > DISKLEVEL_EXTENT) {
      return false;
   }
   const DiskLevelHeader *hdr = static_cast<const DiskLevelHeader *>(object);
   if (hdr->kind != (uint32_t)kind) {
      return false;
   }
   const LevelTables &level = gLevels[kind];
   for (int i = 0; i < level.count; i++) {
      if (level.tables[i] == hdr->ops) {
         return true;
      }
   }
   return false;
}

void
DiskLevel_Check(const void *object, DiskLevelKind kind)
{
   ASSERT(DiskLevel_IsValid(object, kind));
}
