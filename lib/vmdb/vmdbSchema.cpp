/*
 * vmdbSchema.cpp --
 *
 *    The declaration interface that schema code uses at start-up: a
 *    declaration path it moves through, node and cross-reference
 *    declarations, template copies and subtree protection.
 */

#include <stdio.h>
#include <string.h>

#include "runtimeHooks.h"
#include "vmdbInt.h"

// declPath is both the base and the output of the join, so it is rewritten in place. The join is
// given no size; the other callers here hand it buffers of VMDB_PATH_SIZE bytes.
VmdbResult
VmdbSchema_ChangePath(char *declPath, const char *path)
{
   return VmdbPath_Join(declPath, path, declPath) != NULL ? VMDB_S_OK : VMDB_E_INVALID_PATH;
}

VmdbResult
VmdbSchema_Enter(char *declPath, const char *name)
{
   return VmdbSchema_ChangePath(declPath, name);
}

// No stack of entered names is kept: this goes up one component, so a name of two components
// passed to VmdbSchema_Enter needs two calls to undo.
VmdbResult
VmdbSchema_Leave(char *declPath)
{
   return VmdbSchema_ChangePath(declPath, "../");
}

// typeOrEnum carries either a type number or the address of a NULL-terminated list of strings;
// values from VMDB_SCHEMA_ENUM_MIN up are taken as addresses.
VmdbResult
VmdbSchema_DeclareNode(VmdbDb *db, const char *declPath, const char *name, uint32_t protection,
                       uint32_t versionMajor, uint32_t versionMinor, uintptr_t typeOrEnum,
                       const char *defaultValue)
{
   char path[VMDB_PATH_SIZE];
   if (VmdbPath_Join(declPath, name, path) == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   // Zeroed first, so that the fields a declaration does not set, such as the enum list of a plain
   // type, reach VmdbAddSchema as null or 0.
   VmdbSchemaInfo info = {};
   info.protection = protection;
   info.versionMajor = versionMajor;
   info.versionMinor = versionMinor;
   info.defaultValue = (char *)defaultValue;
   if (typeOrEnum >= VMDB_SCHEMA_ENUM_MIN) {
      char **list = (char **)typeOrEnum;
      uint32_t count = 0;
      // The closing NULL is not counted: { "on", "off", NULL } gives 2. A list without it would be
      // read past its end.
      while (list[count] != NULL) {
         count++;
      }
      info.type = VMDB_TYPE_ENUM;
      info.enumValues = list;
      info.numEnumValues = count;
   } else {
      info.type = (VmdbSchemaType)typeOrEnum;
   }
   return VmdbAddSchema(db, path, &info, false);
}

VmdbResult
VmdbSchema_DeclareXref(VmdbDb *db, const char *declPath, const char *name, uint32_t protection,
                       uint32_t versionMajor, uint32_t versionMinor, const char *target)
{
   char path[VMDB_PATH_SIZE];
   if (VmdbPath_Join(declPath, name, path) == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   VmdbSchemaInfo info = {};
   info.protection = protection;
   info.versionMajor = versionMajor;
   info.versionMinor = versionMinor;
   info.type = VMDB_TYPE_XREF;
   // The target is handed on as written, not joined with declPath as the name is.
   info.xrefTarget = (char *)target;
   return VmdbAddSchema(db, path, &info, false);
}

// The result tells only whether the path could be formed; the outcome of the copy does not reach
// the caller.
VmdbResult
VmdbSchema_DeclareDefault(VmdbDb *db, const char *declPath, const char *name, const char *source)
{
   char path[VMDB_PATH_SIZE];
   if (VmdbPath_Join(declPath, name, path) == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   /* A node that cannot be copied has logged its own failure. */
   VmdbDbCopySchema(db, path, source);
   return VMDB_S_OK;
}

VmdbResult
VmdbSchema_DeclareLink(VmdbDb *db, const char *declPath, const char *name, const char *source)
{
   return VmdbSchema_DeclareDefault(db, declPath, name, source);
}

// Protection is applied to the whole subtree at the joined path, not just to the named node.
VmdbResult
VmdbSchema_DeclareOption(VmdbDb *db, const char *declPath, const char *name, uint32_t protection)
{
   char path[VMDB_PATH_SIZE];
   if (VmdbPath_Join(declPath, name, path) == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   VmdbDbSetSubtreeProtection(db, path, protection);
   return VMDB_S_OK;
}

VmdbResult
VmdbSchema_SetProtection(VmdbDb *db, const char *declPath, const char *name, uint32_t protection)
{
   return VmdbSchema_DeclareOption(db, declPath, name, protection);
}

// The node comes untyped, so it must really point to a VmdbSchemaNode; the cast checks nothing.
uint32_t
VmdbSchema_WalkedProtection(const void *node)
{
   return ((const VmdbSchemaNode *)node)->protection;
}

// Logs a negative result with the caller's file and line and returns it unchanged, so it can wrap
// a declaration call without altering its outcome. Results of 0 and above pass without a message.
VmdbResult
VmdbSchema_Check(const char *file, int line, VmdbResult result)
{
   if (result < 0) {
      Warning("%s:%d: Schema declaration error: %d, %s\n", file, line, result,
              Vmdb_GetErrorText(result));
   }
   return result;
}
