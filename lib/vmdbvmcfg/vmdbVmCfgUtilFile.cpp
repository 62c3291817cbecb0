/*
 * vmdbVmCfgUtilFile.cpp --
 *
 *    Schema-driven mapping of a whole dictionary file onto a subtree: the
 *    entry list.a.item.b.name is the node list/#a/item/#b/name/ when `list`
 *    and `item` are arrays, and type.vm.name selects `vm` in the one-of
 *    node `type`.  Used for files without section tables (projects and
 *    their policies).
 */

#include <stdlib.h>
#include <string.h>

#include "file.h"
#include "fileLock.h"
#include "msg.h"
#include "panic.h"
#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"
#include "vmdbWalk.h"

// Converts between a dictionary file and a vmdb subtree, with the schema deciding how each dotted
// key maps to a path. Reading iterates the loaded dictionary and walks each key against the
// schema, one component at a time, before setting the node it ends on. Writing goes the other way:
// a preorder walk collects the set nodes into an emptied dictionary, which goes to disk once the
// walk has succeeded. Each direction passes its root and shared state to its callback through a
// small struct.
#define LGPFX "VmdbVmCfgUtil"

/* True when `path` (absolute, ending in "/") is declared with elements. */
static bool
IsArrayNode(VmdbDb *db, const char *path)
{
   // For "/x/list/" this asks the schema about "/x/list/#/". A path too long for the buffer counts
   // as no array.
   char elem[VMDB_PATH_SIZE];
   return Str_Snprintf(elem, sizeof elem, "%s#/", path) >= 0 && VmdbDb_IsSchemaPath(db, elem);
}

typedef struct ReadFileData {
   VmdbCtx *ctx;
   const char *root;    // absolute, ends in "/"
   // Worked out once for the root, so that the first component of each key already knows whether
   // it names an element.
   bool rootArray;
   VmdbResult result;
} ReadFileData;

// Each pass extends `path` by one component. What the schema says of the node just reached, kept
// in `array` and `prevOneOf`, decides how the next component is read. A key that does not fit the
// schema is logged and skipped with success.
static VmdbResult
ReadEntry(ReadFileData *data, const char *name, const char *value)
{
   VmdbDb *db = Vmdb_GetDb(data->ctx);
   char path[VMDB_PATH_SIZE];
   Str_Strcpy(path, data->root, sizeof path);
   bool array = data->rootArray;
   bool prevOneOf = false;
   VmdbSchemaType type = VMDB_TYPE_NONE;
   const char *comp = name;
   while (comp != NULL) {
      const char *dot = strchr(comp, '.');
      size_t len = dot != NULL ? (size_t)(dot - comp) : strlen(comp);
      char part[VMDBVMCFG_NAME_SIZE];
      // An empty component comes from a leading, trailing or doubled dot, as in "a..b". It is
      // refused like one too long for `part`.
      if (len == 0 || len >= sizeof part) {
         Warning(LGPFX "ReadFileCb: No schema for \"%s\". Skipped.\n", name);
         return VMDB_S_OK;
      }
      memcpy(part, comp, len);
      part[len] = '\0';
      // This has to precede the extension of `path`, which still ends at the one-of node here. For
      // type.vm.name, ".../type/" is set to "vm" and only then does the path become
      // ".../type/vm/".
      if (prevOneOf) {
         /* The component names the one-of node's active child. */
         VmdbResult res = VmdbVmCfgUtil_SetString(data->ctx, path, part);
         if (res < 0) {
            return res;
         }
      }
      size_t used = strlen(path);
      if (Str_Snprintf(path + used, sizeof path - used, array ? "#%s/" : "%s/", part) < 0) {
         Warning(LGPFX "ReadFileCb: No schema for \"%s\". Skipped.\n", name);
         return VMDB_S_OK;
      }
      VmdbSchemaInfo info;
      if (Vmdb_GetSchema(db, path, &info) != VMDB_S_OK) {
         Warning(LGPFX "ReadFileCb: No schema for \"%s\". Skipped.\n", name);
         return VMDB_S_OK;
      }
      type = info.type;
      VmdbDb_FreeSchemaInfo(db, &info);
      array = IsArrayNode(db, path);
      prevOneOf = type == VMDB_TYPE_ONEOF;
      comp = dot != NULL ? dot + 1 : NULL;
   }
   // Only a typed node can take the value. A key that stops at an untyped node is dropped without
   // a warning.
   if (type != VMDB_TYPE_NONE) {
      return VmdbVmCfgUtil_SetString(data->ctx, path, value);
   }
   return VMDB_S_OK;
}

static void
ReadFileCb(const char *name, const char *value, int index, void *clientData)
{
   (void)index;
   ReadFileData *data = (ReadFileData *)clientData;
   // Once memory has run out the remaining entries are passed over, so that this result is the one
   // VmdbVmCfgUtil_ReadFile sees.
   if (data->result == VMDB_E_MEMORY) {
      return;
   }
   data->result = ReadEntry(data, name, value);
}

VmdbResult
VmdbVmCfgUtil_ReadFile(VmdbCtx *ctx, const char *vmdbPath, const char *filePath,
                       KeyLocatorState *locatorState, KeySafeUserRing *userRing,
                       bool clearFirst)
{
   ASSERT(ctx != NULL);
   if (vmdbPath == NULL || *vmdbPath == '\0' || filePath == NULL || *filePath == '\0') {
      return VMDB_E_INVALID_ARG;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == NULL) {
      return VMDB_E_MEMORY;
   }
   if (!Dictionary_Load(dict, filePath, 0)) {
      Dictionary_Free(dict);
      return VMDB_E_FILE_NOT_FOUND;
   }
   // A failed unlock does not stop the read: the entries that can be iterated are still imported,
   // and the caller gets VMDB_E_KEY_NEEDED at the end.
   bool unlocked = Dictionary_Unlock(dict, userRing, locatorState, 0);

   char saved[VMDB_PATH_SIZE];
   char root[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, vmdbPath, root);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, root);
   }
   if (res >= 0 && clearFirst) {
      res = Vmdb_Unset(ctx, root);
   }
   VmdbSchemaInfo info;
   // Only the existence of the schema matters here, so the info is released at once. A root
   // without schema ends the read before any entry is set.
   if (res >= 0) {
      res = Vmdb_GetSchema(Vmdb_GetDb(ctx), root, &info);
      if (res >= 0) {
         VmdbDb_FreeSchemaInfo(Vmdb_GetDb(ctx), &info);
      }
   }
   if (res >= 0) {
      ReadFileData data = {ctx, root, IsArrayNode(Vmdb_GetDb(ctx), root), VMDB_S_OK};
      Dictionary_Iterate(dict, ReadFileCb, &data, false);
      res = unlocked ? data.result : VMDB_E_KEY_NEEDED;
      Vmdb_SetCurrentPath(ctx, saved);
   }
   Dictionary_Free(dict);
   return res;
}

/* ---------------------------------------------------------------------
 * Writing.
 */

typedef struct WriteFileData {
   Dictionary *dict;
   const char *root;
   size_t rootLen;
   // Ends with a NULL entry; the list itself may be NULL to exclude nothing.
   const char *const *excludeList;
} WriteFileData;

/* The relative path with every element reduced to "#". */
static void
SchemaForm(const char *rel, char *out, size_t size)
{
   // A '#' counts only at the start of a component, and the name after it is skipped:
   // "list/#a/item/#b/name/" becomes "list/#/item/#/name/".
   size_t o = 0;
   for (const char *p = rel; *p != '\0' && o + 1 < size;) {
      if (*p == '#' && (p == rel || p[-1] == '/')) {
         out[o++] = '#';
         while (*p != '\0' && *p != '/') {
            p++;
         }
      } else {
         out[o++] = *p++;
      }
   }
   out[o] = '\0';
}

// Reverses the path building of ReadEntry: "list/#a/item/#b/name/" gives "list.a.item.b.name". The
// final slash first becomes a dot, which is then taken off.
void
VmdbVmCfgUtilPathToKey(const char *rel, char *out, size_t size)
{
   size_t o = 0;
   for (const char *p = rel; *p != '\0' && o + 1 < size; p++) {
      if (*p == '#') {
         continue;
      }
      out[o++] = *p == '/' ? '.' : *p;
   }
   if (o > 0 && out[o - 1] == '.') {
      o--;
   }
   out[o] = '\0';
}

static VmdbResult
WriteFileCb(VmdbCtx *ctx, const char *absPath, void *clientData)
{
   WriteFileData *data = (WriteFileData *)clientData;
   // The root itself leaves an empty relative path and has no key. Success is returned so that the
   // walk goes on.
   if (strncmp(absPath, data->root, data->rootLen) != 0 || absPath[data->rootLen] == '\0') {
      return VMDB_S_OK;
   }
   const char *rel = absPath + data->rootLen;
   if (data->excludeList != NULL) {
      char form[VMDB_PATH_SIZE];
      SchemaForm(rel, form, sizeof form);
      for (const char *const *ex = data->excludeList; *ex != NULL; ex++) {
         // The match is by prefix on the schema form, so "list/#/item/" excludes that whole
         // subtree in each element of `list`.
         if (strncmp(form, *ex, strlen(*ex)) == 0) {
            return VMDB_S_OK;
         }
      }
   }
   VmdbDb *db = Vmdb_GetDb(ctx);
   VmdbSchemaInfo info;
   VmdbResult res = Vmdb_GetSchema(db, absPath, &info);
   if (res < 0) {
      return res;
   }
   VmdbSchemaType type = info.type;
   VmdbDb_FreeSchemaInfo(db, &info);
   // Untyped nodes only group others, and unset ones leave no key in the file.
   if (type == VMDB_TYPE_NONE || Vmdb_IsSet(ctx, absPath) != VMDB_S_OK) {
      return VMDB_S_OK;
   }
   // Starts as NULL so that the free below is harmless when the get fails.
   char *value = NULL;
   res = Vmdb_AllocGet(ctx, NULL, absPath, &value);
   if (res >= 0) {
      char name[VMDB_PATH_SIZE];
      VmdbVmCfgUtilPathToKey(rel, name, sizeof name);
      Dict_SetString(data->dict, value != NULL ? value : "", "%s", name);
   }
   free(value);
   return res;
}

VmdbResult
VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *vmdbPath, const char *filePath,
                        bool mustLoad, KeyLocatorState *locatorState,
                        KeySafeUserRing *userRing, bool lock, const char *const *excludeList)
{
   ASSERT(ctx != NULL);
   if (vmdbPath == NULL || *vmdbPath == '\0' || filePath == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == NULL) {
      return VMDB_E_MEMORY;
   }
   VmdbResult res = VMDB_S_OK;
   // An existing file must load before it may be replaced, although its entries are dropped
   // afterwards. With `mustLoad`, a missing file is an error too.
   if (File_Exists(filePath) || mustLoad) {
      res = VmdbVmCfgLoad(dict, filePath, locatorState, userRing);
      if (res == VMDB_E_FILE_NOT_FOUND) {
         Log(LGPFX "_WriteFile: Could not load dictionary file %s: %s\n", filePath,
             Msg_GetMessages());
         if (!mustLoad && File_Exists(filePath)) {
            /* Written over, the rest of a file that failed to load would be
             * lost: the reason stays pending for the caller. */
            res = VMDB_E_MESSAGE;
         } else {
            Msg_Reset(false);
         }
      }
   }
   if (res < 0) {
      Dictionary_Free(dict);
      return res;
   }
   // What is written comes from the walk alone, so keys for nodes no longer set do not linger.
   Dictionary_Clear(dict);

   char saved[VMDB_PATH_SIZE];
   char root[VMDB_PATH_SIZE];
   res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, vmdbPath, root);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, root);
   }
   if (res >= 0) {
      WriteFileData data = {dict, root, strlen(root), excludeList};
      res = Vmdb_WalkTree(ctx, root, WriteFileCb, &data, VMDB_WALK_PREORDER);
      Vmdb_SetCurrentPath(ctx, saved);
   }
   if (res >= 0) {
      // The lock covers just the write. If it can't be had the file is left alone, and it is
      // released whether or not the write succeeds.
      if (lock && !VmdbVmCfgLockFile(filePath)) {
         Msg_Append(VMDBVMCFG_MSG_CANT_LOCK, filePath);
         res = VMDB_E_MESSAGE;
      } else {
         if (!Dictionary_Write(dict, filePath)) {
            Log("VmdbCfgUtil_WriteFile: Could not write to dictionary file %s: %s\n", filePath,
                Msg_GetMessages());
            res = VMDB_E_MESSAGE;
         }
         if (lock) {
            VmdbVmCfgUnlockFile(filePath);
         }
      }
   }
   Dictionary_Free(dict);
   return res;
}
