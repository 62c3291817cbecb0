/*
 * vmdbWalk.cpp --
 *
 *    Subtree walks, copies and comparisons over the first-child and
 *    next-sibling steps, and command origins.  The lock is held for each
 *    step, never across a visitor, so visitors may use the database.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "str.h"
#include "vmdbInt.h"

static VmdbResult
Resolve(VmdbCtx *ctx, const char *path, char *out)
{
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   if (path == NULL || VmdbPath_Join(cur, path, out) == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   VmdbDb_Lock(ctx->db);
   VmdbResult res = VmdbCtxResolve(ctx, out, out);
   VmdbDb_Unlock(ctx->db);
   return res;
}

static VmdbResult
FirstChild(VmdbCtx *ctx, const char *abs, char *out)
{
   VmdbDb_Lock(ctx->db);
   VmdbResult res = VmdbTreeFirstChild(ctx, abs, out);
   VmdbDb_Unlock(ctx->db);
   return res;
}

static VmdbResult
NextSibling(VmdbCtx *ctx, const char *abs, char *out)
{
   VmdbDb_Lock(ctx->db);
   VmdbResult res = VmdbTreeNextSibling(ctx, abs, out);
   VmdbDb_Unlock(ctx->db);
   return res;
}

static VmdbSchemaType
SchemaType(VmdbCtx *ctx, const char *abs)
{
   VmdbSchemaNode *n;
   VmdbDb_Lock(ctx->db);
   VmdbSchemaType t = VmdbDbFindSchema(ctx->db, abs, &n) == VMDB_S_OK
                         ? (VmdbSchemaType)n->type
                         : VMDB_TYPE_NONE;
   VmdbDb_Unlock(ctx->db);
   return t;
}

static bool
IsPatternPath(const char *abs)
{
   size_t len = strlen(abs);
   return (len >= 3 && strcmp(abs + len - 3, "/#/") == 0) ||
          (len >= 4 && strcmp(abs + len - 4, "/##/") == 0);
}

/* Array patterns, and children of a one-of node other than the selected. */
static bool
Skipped(VmdbCtx *ctx, const char *abs)
{
   if (IsPatternPath(abs)) {
      return true;
   }
   char parent[VMDB_PATH_SIZE];
   char name[VMDB_PATH_SIZE];
   if (strcmp(abs, "/") == 0 || VmdbPath_Split(abs, parent, name) != VMDB_S_OK) {
      return false;
   }
   if (SchemaType(ctx, parent) != VMDB_TYPE_ONEOF) {
      return false;
   }
   char *value = NULL;
   VmdbResult res = Vmdb_AllocGet(ctx, NULL, parent, &value);
   size_t nlen = strlen(name);
   if (nlen > 0 && name[nlen - 1] == '/') {
      name[nlen - 1] = '\0';
   }
   bool skip = res < 0 || value == NULL || strcmp(value, name) != 0;
   free(value);
   return skip;
}

VmdbResult
Vmdb_WalkTree(VmdbCtx *ctx, const char *path, VmdbWalkFn visitor, void *data, int order)
{
   if (ctx == NULL || path == NULL || visitor == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   char node[VMDB_PATH_SIZE];
   VmdbResult res = Resolve(ctx, path, node);
   if (res < 0) {
      return res;
   }
   VmdbSchemaNode *schema;
   VmdbDb_Lock(ctx->db);
   res = VmdbDbFindSchema(ctx->db, node, &schema);
   VmdbDb_Unlock(ctx->db);
   if (res < 0) {
      return VMDB_E_INVALID_ARG;
   }
   int depth = 0;
   char next[VMDB_PATH_SIZE];
   for (;;) {
      bool skip = depth > 0 && Skipped(ctx, node);
      if (!skip && order == VMDB_WALK_PREORDER && (res = visitor(ctx, node, data)) < 0) {
         return res;
      }
      if (!skip && FirstChild(ctx, node, next) == VMDB_S_OK) {
         Str_Strcpy(node, next, sizeof node);
         depth++;
         continue;
      }
      for (;;) {
         if (!skip && order == VMDB_WALK_POSTORDER && (res = visitor(ctx, node, data)) < 0) {
            return res;
         }
         if (depth == 0) {
            return VMDB_S_OK;
         }
         if (NextSibling(ctx, node, next) == VMDB_S_OK) {
            Str_Strcpy(node, next, sizeof node);
            break;
         }
         if (VmdbPath_GetParent(node, next) != VMDB_S_OK) {
            return VMDB_E_INVALID_PATH;
         }
         Str_Strcpy(node, next, sizeof node);
         depth--;
         skip = depth > 0 && Skipped(ctx, node);
      }
   }
}

VmdbResult
Vmdb_IsLastElement(VmdbCtx *ctx, const char *elemPath, bool *last)
{
   char abs[VMDB_PATH_SIZE];
   char next[VMDB_PATH_SIZE];
   VmdbResult res = Resolve(ctx, elemPath, abs);
   if (res < 0) {
      return res;
   }
   if (!VmdbPath_IsArrayElement(abs)) {
      return VMDB_E_INVALID_ARG;
   }
   res = NextSibling(ctx, abs, next);
   if (res < 0) {
      return res;
   }
   *last = res == VMDB_S_FALSE;
   return VMDB_S_OK;
}

VmdbResult
Vmdb_CountArrayElements(VmdbCtx *ctx, const char *elemPath, uint32_t *count)
{
   char abs[VMDB_PATH_SIZE];
   char next[VMDB_PATH_SIZE];
   VmdbResult res = Resolve(ctx, elemPath, abs);
   if (res < 0) {
      return res;
   }
   if (!VmdbPath_IsArrayElement(abs)) {
      return VMDB_E_INVALID_ARG;
   }
   *count = 0;
   while ((res = NextSibling(ctx, abs, next)) == VMDB_S_OK) {
      if (VmdbPath_IsArrayElement(next)) {
         (*count)++;
      }
      Str_Strcpy(abs, next, sizeof abs);
   }
   return res < 0 ? res : VMDB_S_OK;
}

typedef struct CopyState {
   VmdbCtx *dst;
   const char *src;
   size_t srcLen;
   const char *dstPath;
   bool compare;
   bool differs;
} CopyState;

static VmdbResult
CopyVisitor(VmdbCtx *ctx, const char *abs, void *data)
{
   CopyState *cs = (CopyState *)data;
   ASSERT(strncmp(abs, cs->src, cs->srcLen) == 0);
   if (SchemaType(ctx, abs) == VMDB_TYPE_NONE) {
      return VMDB_S_OK;
   }
   char *value = NULL;
   VmdbResult res = Vmdb_AllocGet(ctx, NULL, abs, &value);
   if (res < 0) {
      return res;
   }
   if (value == NULL) {
      return VMDB_S_OK;
   }
   char target[VMDB_PATH_SIZE];
   if (Str_Snprintf(target, sizeof target, "%s%s", cs->dstPath, abs + cs->srcLen) < 0) {
      free(value);
      return VMDB_E_INVALID_PATH;
   }
   if (cs->compare) {
      res = Vmdb_TestEqual(cs->dst, target, value);
      if (res == VMDB_S_FALSE) {
         cs->differs = true;
         res = VMDB_S_OK;
      }
   } else {
      bool changed;
      res = Vmdb_SetIfChanged(cs->dst, target, value, &changed);
   }
   free(value);
   return res;
}

static VmdbResult
CopyOrCompare(VmdbCtx *srcCtx, VmdbCtx *dstCtx, const char *src, const char *dst, bool compare)
{
   char s[VMDB_PATH_SIZE];
   char d[VMDB_PATH_SIZE];
   VmdbResult res = Resolve(srcCtx, src, s);
   if (res >= 0) {
      res = Resolve(dstCtx, dst, d);
   }
   if (res < 0) {
      return res;
   }
   CopyState cs = {dstCtx, s, strlen(s), d, compare, false};
   res = Vmdb_WalkTree(srcCtx, s, CopyVisitor, &cs, VMDB_WALK_PREORDER);
   if (res < 0) {
      return res;
   }
   return compare && cs.differs ? VMDB_S_FALSE : VMDB_S_OK;
}

VmdbResult
Vmdb_CopyTree(VmdbCtx *srcCtx, VmdbCtx *dstCtx, const char *src, const char *dst)
{
   return CopyOrCompare(srcCtx, dstCtx, src, dst, false);
}

VmdbResult
Vmdb_CompareTrees(VmdbCtx *ctx1, VmdbCtx *ctx2, const char *path1, const char *path2)
{
   return CopyOrCompare(ctx1, ctx2, path1, path2, true);
}

VmdbResult
Vmdb_CopyValuesIntoTransaction(VmdbCtx *srcCtx, VmdbCtx *dstCtx, const char *src,
                               const char *dst)
{
   ASSERT(dstCtx->state->inTransaction);
   char s[VMDB_PATH_SIZE];
   char d[VMDB_PATH_SIZE];
   char end[VMDB_PATH_SIZE];
   VmdbResult res = Resolve(srcCtx, src, s);
   if (res >= 0) {
      res = Resolve(dstCtx, dst, d);
   }
   if (res >= 0 && VmdbPath_SubtreeEnd(s, end) != VMDB_S_OK) {
      res = VMDB_E_INVALID_PATH;
   }
   if (res < 0) {
      return res;
   }
   VmdbDb *db = dstCtx->db;
   ASSERT(srcCtx->db == db);
   size_t sLen = strlen(s);
   VmdbDb_Lock(db);
   RbtStr *values = &db->values;
   for (RbtStrNode *n = RbtStr_LowerBound(values, s);
        n != NULL && strcmp(RbtStr_Key(values, n), end) < 0; n = RbtStr_Next(values, n)) {
      VmdbValueNode *v = (VmdbValueNode *)VmdbPtr(db, (MemOffset)n->value);
      if (!v->set) {
         continue;
      }
      char target[VMDB_PATH_SIZE];
      if (Str_Snprintf(target, sizeof target, "%s%s", d, RbtStr_Key(values, n) + sLen) < 0) {
         res = VMDB_E_INVALID_PATH;
         break;
      }
      VmdbTxEntry *e = (VmdbTxEntry *)db->alloc.zalloc(&db->alloc, 1, sizeof *e);
      if (e == NULL) {
         res = VMDB_E_MEMORY;
         break;
      }
      VmdbCtxTxChanged(dstCtx);
      e->action = VMDB_ACTION_SET;
      e->generation = 1;
      e->set = 1;
      e->value = VmdbOff(db, VmdbMem_StrDup(db, VmdbStr(db, v->value)));
      if ((v->value != 0 && e->value == 0) ||
          RbtStr_Insert(&dstCtx->state->tx, target, (MemValue)VmdbOff(db, e)) == NULL) {
         VmdbMem_FreeOffset(db, e->value);
         VmdbMem_Free(db, e);
         res = VMDB_E_MEMORY;
         break;
      }
   }
   VmdbDb_Unlock(db);
   return res;
}

VmdbResult
Vmdb_CopySubtreeDirect(VmdbCtx *ctx, const char *src, const char *dst)
{
   if (!Vmdb_IsOutsideTransaction(ctx)) {
      return VMDB_E_IN_TRANSACTION;
   }
   char s[VMDB_PATH_SIZE];
   char d[VMDB_PATH_SIZE];
   char end[VMDB_PATH_SIZE];
   VmdbResult res = Resolve(ctx, src, s);
   if (res >= 0) {
      res = Resolve(ctx, dst, d);
   }
   if (res >= 0 && VmdbPath_SubtreeEnd(s, end) != VMDB_S_OK) {
      res = VMDB_E_INVALID_PATH;
   }
   if (res < 0) {
      return res;
   }
   /* One transaction: each set carries the destination's generation + 1. */
   VmdbDb *db = ctx->db;
   size_t sLen = strlen(s);
   VmdbDb_Lock(db);
   res = Vmdb_BeginTransaction(ctx);
   RbtStr *values = &db->values;
   for (RbtStrNode *n = RbtStr_LowerBound(values, s);
        res >= 0 && n != NULL && strcmp(RbtStr_Key(values, n), end) < 0;
        n = RbtStr_Next(values, n)) {
      VmdbValueNode *v = (VmdbValueNode *)VmdbPtr(db, (MemOffset)n->value);
      if (!v->set) {
         continue;
      }
      char target[VMDB_PATH_SIZE];
      if (Str_Snprintf(target, sizeof target, "%s%s", d, RbtStr_Key(values, n) + sLen) < 0) {
         res = VMDB_E_INVALID_PATH;
         break;
      }
      res = Vmdb_Set(ctx, target, VmdbStr(db, v->value));
   }
   VmdbResult end2 = Vmdb_EndTransaction(ctx, res >= 0);
   VmdbDb_Unlock(db);
   return res < 0 ? res : end2;
}

VmdbResult
VmdbCmdIsLocal(const char *cmdPath)
{
   const char *p = cmdPath != NULL ? strstr(cmdPath, "/##") : NULL;
   if (p == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   for (p += 3; *p != '\0' && *p != '/'; p++) {
      if (*p == '_') {
         return 0;
      }
   }
   return 1;
}

/* "/db/connection/#<id>/tag/" for the connection that issued cmdPath. */
static VmdbResult
CmdTagPath(const char *cmdPath, char *out)
{
   const char *p = cmdPath != NULL ? strstr(cmdPath, "/##") : NULL;
   if (p == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   p += 3;
   const char *us = p;
   while (*us != '\0' && *us != '/' && *us != '_') {
      us++;
   }
   if (*us != '_') {
      return VMDB_E_NOT_FOUND;   // a local command has no connection
   }
   if (Str_Snprintf(out, VMDB_PATH_SIZE, "/db/connection/#%.*s/tag/", (int)(us - p), p) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   return VMDB_S_OK;
}

VmdbResult
Vmdb_GetCmdTag(VmdbCtx *ctx, const char *cmdPath, char *out)
{
   char tag[VMDB_PATH_SIZE];
   VmdbResult res = CmdTagPath(cmdPath, tag);
   return res < 0 ? res : Vmdb_Get(ctx, tag, out, VMDB_PATH_SIZE);
}

VmdbResult
Vmdb_SetCmdTag(VmdbCtx *ctx, const char *cmdPath, const char *value)
{
   char tag[VMDB_PATH_SIZE];
   VmdbResult res = CmdTagPath(cmdPath, tag);
   return res < 0 ? res : Vmdb_Set(ctx, tag, value);
}

/* "/db/connection/#<id>/" of the connection that issued cmdPath, or "" for a
 * local command; *instanceEnd points past the instance component. */
static VmdbResult
CmdConnection(const char *cmdPath, char *cnxNode, const char **instanceEnd)
{
   const char *p = cmdPath != NULL ? strstr(cmdPath, "/##") : NULL;
   if (p == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   const char *id = p + 3;
   const char *end = id;
   while (*end != '\0' && *end != '/') {
      end++;
   }
   if (*end != '/') {
      return VMDB_E_INVALID_ARG;
   }
   *instanceEnd = end + 1;
   const char *us = (const char *)memchr(id, '_', (size_t)(end - id));
   cnxNode[0] = '\0';
   if (us != NULL &&
       Str_Snprintf(cnxNode, VMDB_PATH_SIZE, "/db/connection/#%.*s/", (int)(us - id), id) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   return VMDB_S_OK;
}

static VmdbCnxShared *
FindCnx(VmdbDb *db, const char *node)
{
   if (node[0] == '\0') {
      return NULL;
   }
   RbtStrNode *n = RbtStr_Find(&db->cnxs, node);
   return n != NULL ? VmdbCnxOfValue(db, n->value) : NULL;
}

VmdbResult
Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, MemAllocator *alloc, const char *cmdPath,
                    VmdbCmdAuthInfo *info)
{
   info->cnxUser = NULL;
   info->cmdUser = NULL;
   char cnxNode[VMDB_PATH_SIZE];
   const char *instanceEnd;
   VmdbResult res = CmdConnection(cmdPath, cnxNode, &instanceEnd);
   if (res < 0) {
      return res;
   }
   char userPath[VMDB_PATH_SIZE];
   if (Str_Snprintf(userPath, sizeof userPath, "%.*suser/", (int)(instanceEnd - cmdPath),
                    cmdPath) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   res = Vmdb_AllocGet(ctx, alloc, userPath, &info->cmdUser);
   if (res == VMDB_E_MEMORY) {
      return res;
   }
   VmdbDb *db = ctx->db;
   const VmdbHooks *hk = VmdbHooks_Get();
   VmdbDb_Lock(db);
   VmdbCnxShared *cnx = FindCnx(db, cnxNode);
   if (cnx == NULL) {
      VmdbDb_Unlock(db);
      Log("[Vmdb_GetCmdAuthInfo] No connection\n");
      return VMDB_S_NOT_FOUND;
   }
   res = VMDB_S_OK;
   const char *user = hk->cnxGetUser != NULL ? hk->cnxGetUser(db, cnx) : NULL;
   if (hk->cnxGetUser == NULL) {
      res = VMDB_E_NOT_IMPLEMENTED;
   } else if (user != NULL) {
      size_t len = strlen(user) + 1;
      info->cnxUser = alloc != NULL ? (char *)alloc->alloc(alloc, len) : (char *)malloc(len);
      if (info->cnxUser == NULL) {
         res = VMDB_E_MEMORY;
      } else {
         memcpy(info->cnxUser, user, len);
      }
   }
   VmdbDb_Unlock(db);
   return res;
}

VmdbResult
Vmdb_SetCmdAuthInfo(VmdbCtx *ctx, const char *cmdPath, const char *user)
{
   char cnxNode[VMDB_PATH_SIZE];
   const char *instanceEnd;
   VmdbResult res = CmdConnection(cmdPath, cnxNode, &instanceEnd);
   if (res < 0) {
      return res;
   }
   VmdbDb *db = ctx->db;
   const VmdbHooks *hk = VmdbHooks_Get();
   VmdbDb_Lock(db);
   VmdbCnxShared *cnx = FindCnx(db, cnxNode);
   if (cnx == NULL) {
      res = VMDB_E_NOT_FOUND;
   } else if (hk->cnxSetUser == NULL) {
      res = VMDB_E_NOT_IMPLEMENTED;
   } else {
      res = hk->cnxSetUser(db, cnx, user);
   }
   VmdbDb_Unlock(db);
   if (res == VMDB_E_NOT_FOUND) {
      Log("[Vmdb_SetCmdAuthInfo] No connection\n");
   }
   return res;
}
