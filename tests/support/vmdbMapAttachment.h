/*
 * vmdbMapAttachment.h --
 *
 *    One attachment of a database shared through a memory map, as tests in
 *    several processes hold it: the map, the database, a context.
 */
#pragma once

#include <string>

#include "vmdb.h"
#include "vmdbMemMap.h"

struct VmdbMapAttachment {
   VmdbSimpleMemMap *map = nullptr;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   /* `size` makes a new map file (0: only attach to an existing one). */
   VmdbResult Open(const std::string &file, size_t size)
   {
      if (Vmdb_AllocSimpleMemMap(file.c_str(), size, &map) != 0) {
         return VMDB_E_FAIL;
      }
      VmdbResult r = Vmdb_AllocDbOnMemMap(map, &db);
      if (r < 0) {
         return r;
      }
      return Vmdb_AllocCtx(db, &ctx);
   }

   void Close()
   {
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         Vmdb_FreeDbOnMemMap(db);
      }
      if (map != nullptr) {
         Vmdb_FreeSimpleMemMap(map);
      }
      map = nullptr;
      db = nullptr;
      ctx = nullptr;
   }
};
