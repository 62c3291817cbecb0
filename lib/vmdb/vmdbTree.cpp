/*
 * vmdbTree.cpp --
 *
 *    First child and next sibling of a node.  Named children come from the
 *    schema (every declared child exists for iteration); array elements come
 *    from the data (committed value nodes, plus what the open transaction
 *    sets, minus the elements it unsets), in byte order of the full paths,
 *    the pattern "#" first.
 */

#include <string.h>

#include "str.h"
#include "vmdbInt.h"

/* Length of the component that starts at s (up to "/" or the end). */
static size_t
ComponentLen(const char *s)
{
   const char *e = strchr(s, '/');
   return e != NULL ? (size_t)(e - s) : strlen(s);
}

/* out = base + the component of `key` that starts at `from` + "/". */
static VmdbResult
AppendComponent(const char *base, const char *from, char *out)
{
   size_t bl = strlen(base);
   size_t cl = ComponentLen(from);
   if (cl == 0 || bl + cl + 1 >= VMDB_PATH_SIZE) {
      return VMDB_E_INVALID_PATH;
   }
   char res[VMDB_PATH_SIZE];
   memcpy(res, base, bl);
   memcpy(res + bl, from, cl);
   res[bl + cl] = '/';
   res[bl + cl + 1] = '\0';
   strcpy(out, res);
   return VMDB_S_OK;
}

VmdbResult
VmdbTreeFirstChild(VmdbCtx *ctx, const char *path, char *out)
{
   VmdbDb *db = ctx->db;
   char sp[VMDB_PATH_SIZE];
   if (VmdbPath_ToSchemaPath(path, sp) != VMDB_S_OK) {
      return VMDB_E_INVALID_PATH;
   }
   RbtStr *schema = &db->schema;
   RbtStrNode *n = RbtStr_UpperBound(schema, sp);
   if (n == NULL) {
      return VMDB_S_FALSE;
   }
   const char *key = RbtStr_Key(schema, n);
   size_t sl = strlen(sp);
   if (strncmp(key, sp, sl) != 0) {
      return VMDB_S_FALSE;
   }
   return AppendComponent(path, key + sl, out);
}

/* The first entry at or after `from` in the subtree range of `parent`, of
 * the committed values or of the transaction's sets, skipping elements that
 * the transaction unsets; `cand` gets its key. */
static bool
FirstElementAfter(VmdbCtx *ctx, const char *parent, const char *from, char *cand)
{
   VmdbDb *db = ctx->db;
   size_t pl = strlen(parent);
   const char *best = NULL;
   char txBest[VMDB_PATH_SIZE];

   if (ctx->state->inTransaction) {
      RbtStr *tx = &ctx->state->tx;
      for (RbtStrNode *n = RbtStr_LowerBound(tx, from); n != NULL; n = RbtStr_Next(tx, n)) {
         const char *k = RbtStr_Key(tx, n);
         if (strncmp(k, parent, pl) != 0) {
            break;
         }
         if (((VmdbTxEntry *)VmdbPtr(db, (MemOffset)n->value))->action == VMDB_ACTION_SET) {
            Str_Strcpy(txBest, k, sizeof txBest);
            best = txBest;
            break;
         }
      }
   }

   RbtStr *values = &db->values;
   char seek[VMDB_PATH_SIZE];
   Str_Strcpy(seek, from, sizeof seek);
   for (;;) {
      RbtStrNode *n = RbtStr_LowerBound(values, seek);
      if (n == NULL) {
         break;
      }
      const char *k = RbtStr_Key(values, n);
      if (strncmp(k, parent, pl) != 0) {
         break;
      }
      char elem[VMDB_PATH_SIZE];
      if (AppendComponent(parent, k + pl, elem) != VMDB_S_OK) {
         break;
      }
      VmdbTxEntry *e = VmdbCtxFindEntry(ctx, elem);
      if (e != NULL && e->action == VMDB_ACTION_UNSET) {
         VmdbPath_SubtreeEnd(elem, seek);   // hidden: skip the whole element
         continue;
      }
      if (best == NULL || strcmp(k, best) < 0) {
         best = k;
      }
      break;
   }
   if (best == NULL) {
      return false;
   }
   Str_Strcpy(cand, best, VMDB_PATH_SIZE);
   return true;
}

VmdbResult
VmdbTreeNextSibling(VmdbCtx *ctx, const char *path, char *out)
{
   VmdbDb *db = ctx->db;
   char parent[VMDB_PATH_SIZE];
   char name[VMDB_PATH_SIZE];
   char end[VMDB_PATH_SIZE];
   if (VmdbPath_Split(path, parent, name) != VMDB_S_OK) {
      return VMDB_S_FALSE;   // the root has no sibling
   }

   if (name[0] != '#') {
      /* A named child: the next child of the parent in the schema. */
      char sp[VMDB_PATH_SIZE];
      char spParent[VMDB_PATH_SIZE];
      if (VmdbPath_ToSchemaPath(path, sp) != VMDB_S_OK ||
          VmdbPath_ToSchemaPath(parent, spParent) != VMDB_S_OK ||
          VmdbPath_SubtreeEnd(sp, end) != VMDB_S_OK) {
         return VMDB_E_INVALID_PATH;
      }
      RbtStr *schema = &db->schema;
      RbtStrNode *n = RbtStr_LowerBound(schema, end);
      size_t pl = strlen(spParent);
      if (n == NULL || strncmp(RbtStr_Key(schema, n), spParent, pl) != 0) {
         return VMDB_S_FALSE;
      }
      return AppendComponent(parent, RbtStr_Key(schema, n) + pl, out);
   }

   /* An array element (or the pattern): the next element in data order. */
   if (VmdbPath_SubtreeEnd(path, end) != VMDB_S_OK) {
      return VMDB_E_INVALID_PATH;
   }
   char cand[VMDB_PATH_SIZE];
   bool found = FirstElementAfter(ctx, parent, end, cand);
   char best[VMDB_PATH_SIZE];
   if (found && AppendComponent(parent, cand + strlen(parent), best) != VMDB_S_OK) {
      return VMDB_E_INVALID_PATH;
   }

   /* A requested-state copy also shows the elements of its template. */
   VmdbSchemaNode *schema;
   if (VmdbDbFindSchema(db, path, &schema) == VMDB_S_OK && schema->tmplSrcLink != 0) {
      char tpath[VMDB_PATH_SIZE];
      char tnext[VMDB_PATH_SIZE];
      char tparent[VMDB_PATH_SIZE];
      char tname[VMDB_PATH_SIZE];
      if (VmdbPath_MapToTemplate(VmdbStr(db, schema->tmplSrcLink),
                                 VmdbStr(db, schema->tmplCopyLink), path, tpath) == VMDB_S_OK &&
          VmdbTreeNextSibling(ctx, tpath, tnext) == VMDB_S_OK &&
          VmdbPath_Split(tnext, tparent, tname) == VMDB_S_OK) {
         char mapped[VMDB_PATH_SIZE];
         if (Str_Snprintf(mapped, sizeof mapped, "%s%s/", parent, tname) >= 0 &&
             (!found || strcmp(mapped, best) < 0)) {
            Str_Strcpy(best, mapped, sizeof best);
            found = true;
         }
      }
   }
   if (!found) {
      return VMDB_S_FALSE;
   }
   Str_Strcpy(out, best, VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

/* Whether `tree` has a key strictly below `path`, before `end` (its subtree's end). */
static bool
KeyBelow(const RbtStr *tree, const char *path, const char *end)
{
   RbtStrNode *n = RbtStr_UpperBound(tree, path);
   return n != NULL && strcmp(RbtStr_Key(tree, n), end) < 0;
}

/* Whether `link`, on a node `levels` below the node whose link is `top`,
 * names the same place: the same absolute path, or "../" once per level
 * followed by the same relative one. */
static bool
SameLinkBelow(const char *link, const char *top, size_t levels)
{
   link = link != NULL ? link : "";
   top = top != NULL ? top : "";
   if (top[0] != '/') {
      for (size_t i = 0; i < levels; i++, link += 3) {
         if (strncmp(link, "../", 3) != 0) {
            return false;
         }
      }
   }
   return strcmp(link, top) == 0;
}

enum LinksBelow { LINKS_NONE, LINKS_FOLLOW_TOP, LINKS_OTHER };

/*
 * The template links of the schema nodes strictly below schema path `sp`,
 * against `top`, the node at `sp`: none; all leading into the template of
 * `top` (then every path below maps to the same place below the template of
 * the path at `sp`, as a copy of a subtree declares them); or any other.
 */
static LinksBelow
SchemaLinksBelow(VmdbDb *db, const char *sp, const VmdbSchemaNode *top)
{
   char end[VMDB_PATH_SIZE];
   if (VmdbPath_SubtreeEnd(sp, end) != VMDB_S_OK) {
      return LINKS_OTHER;
   }
   size_t topLevels = 0;
   for (const char *c = sp; *c != '\0'; c++) {
      topLevels += *c == '/';
   }
   LinksBelow found = LINKS_NONE;
   RbtStr *schema = &db->schema;
   RbtStrNode *stop = RbtStr_LowerBound(schema, end);   // the first node past the subtree
   for (RbtStrNode *n = RbtStr_UpperBound(schema, sp); n != NULL && n != stop;
        n = RbtStr_Next(schema, n)) {
      const VmdbSchemaNode *s = (const VmdbSchemaNode *)VmdbPtr(db, (MemOffset)n->value);
      if (s->tmplSrcLink == 0) {
         continue;
      }
      if (top->tmplSrcLink == 0) {
         return LINKS_OTHER;
      }
      size_t levels = 0;
      for (const char *c = RbtStr_Key(schema, n); *c != '\0'; c++) {
         levels += *c == '/';
      }
      levels -= topLevels;
      if (!SameLinkBelow(VmdbStr(db, s->tmplSrcLink), VmdbStr(db, top->tmplSrcLink), levels) ||
          !SameLinkBelow(VmdbStr(db, s->tmplCopyLink), VmdbStr(db, top->tmplCopyLink),
                         levels)) {
         return LINKS_OTHER;
      }
      found = LINKS_FOLLOW_TOP;
   }
   return found;
}

bool
VmdbTreeNothingBelow(VmdbCtx *ctx, const char *path, VmdbSchemaNode *pathSchema)
{
   VmdbDb *db = ctx->db;
   char cur[VMDB_PATH_SIZE];
   char end[VMDB_PATH_SIZE];
   char sp[VMDB_PATH_SIZE];
   Str_Strcpy(cur, path, sizeof cur);
   for (int hop = 0; hop < VMDB_TREE_MAX_TEMPLATE_HOPS; hop++) {
      if (VmdbPath_SubtreeEnd(cur, end) != VMDB_S_OK) {
         return false;
      }
      if ((ctx->state->inTransaction && KeyBelow(&ctx->state->tx, cur, end)) ||
          KeyBelow(&db->values, cur, end)) {
         return false;
      }
      VmdbSchemaNode *schema;
      if (VmdbPath_ToSchemaPath(cur, sp) != VMDB_S_OK ||
          (schema = hop == 0 && pathSchema != NULL ? pathSchema
                                                   : VmdbDbFindSchemaNode(db, sp)) == NULL) {
         return false;
      }
      switch (SchemaLinksBelow(db, sp, schema)) {
      case LINKS_NONE:
         return true;
      case LINKS_OTHER:
         return false;
      case LINKS_FOLLOW_TOP:
         break;
      }
      /* Elements below show those below the template's place: look there. */
      char next[VMDB_PATH_SIZE];
      if (VmdbPath_MapToTemplate(VmdbStr(db, schema->tmplSrcLink),
                                 VmdbStr(db, schema->tmplCopyLink), cur, next) != VMDB_S_OK) {
         return false;
      }
      Str_Strcpy(cur, next, sizeof cur);
   }
   return false;
}

/* One step of a walk, from `path` relative to the current path, answered relative to it. */
static VmdbResult
Step(VmdbCtx *ctx, const char *path, char *out,
     VmdbResult (*step)(VmdbCtx *ctx, const char *abs, char *found))
{
   char abs[VMDB_PATH_SIZE];
   char found[VMDB_PATH_SIZE];
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   if (VmdbPath_Join(cur, path, abs) == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   VmdbDb_Lock(ctx->db);
   VmdbResult res = VmdbCtxResolve(ctx, abs, abs);
   if (res >= 0) {
      res = step(ctx, abs, found);
   }
   VmdbDb_Unlock(ctx->db);
   if (res == VMDB_S_OK) {
      res = VmdbPath_GetRelPath(found, cur, out);
   }
   return res;
}

VmdbResult
Vmdb_GetFirstChild(VmdbCtx *ctx, const char *path, char *out)
{
   return Step(ctx, path, out, VmdbTreeFirstChild);
}

VmdbResult
Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out)
{
   return Step(ctx, path, out, VmdbTreeNextSibling);
}
