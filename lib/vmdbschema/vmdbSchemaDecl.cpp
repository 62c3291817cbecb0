/*
 * vmdbSchemaDecl.cpp --
 *
 *    The engine that carries out declaration tables against a context.
 *    Every routine of the schema is a table; this is the only code that
 *    talks to the database's declaration interface for them.
 */

#include <string.h>

#include <string>
#include <vector>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbSchemaDecl.h"

namespace {

/* The scoped attribute changes open in one table run. */
struct Scope {
   VmdbSchemaDeclOp op;
   int32_t depth;
   uint32_t protection;
   VmdbSchemaDeclVersion version;
};

constexpr int kMaxScopes = 16;

/*
 * The source node's own record becomes the link node: the database copies
 * only what lies below the source, so the node is declared here with the
 * source's type, default, values, target, protection and version.  As with
 * every record the link adds, a failure is the database's to log and does
 * not change the status.
 */
void
DeclareLinkNode(VmdbDb *db, const char *declPath, const char *name, const char *srcAbs)
{
   VmdbSchemaInfo info;
   if (Vmdb_GetSchema(db, srcAbs, &info) != VMDB_S_OK) {
      Warning("VMDBSCHEMA: link source %s is not declared\n", srcAbs);
      return;
   }
   if (info.type == VMDB_TYPE_XREF) {
      char target[VMDB_PATH_SIZE];
      if (info.xrefTarget != NULL && VmdbPath_Join(srcAbs, info.xrefTarget, target) != NULL) {
         VmdbSchema_DeclareXref(db, declPath, name, info.protection, info.versionMajor,
                                info.versionMinor, target);
      }
   } else if (info.type == VMDB_TYPE_ENUM) {
      std::vector<const char *> values(info.enumValues, info.enumValues + info.numEnumValues);
      values.push_back(NULL);
      VmdbSchema_DeclareNode(db, declPath, name, info.protection, info.versionMajor,
                             info.versionMinor, (uintptr_t)values.data(), info.defaultValue);
   } else {
      VmdbSchema_DeclareNode(db, declPath, name, info.protection, info.versionMajor,
                             info.versionMinor, info.type, info.defaultValue);
   }
   VmdbDb_FreeSchemaInfo(db, &info);
}

struct WalkedNode {
   std::string path;
   uint32_t protection;
};

int
CollectNode(void *data, const char *base, const char *nodePath, const void *node)
{
   ((std::vector<WalkedNode> *)data)->push_back({nodePath, VmdbSchema_WalkedProtection(node)});
   return 0;
}

/*
 * After the whole copy got the link's protection: a node that peers cannot
 * read in the source (a key kept at 0) keeps its source's word in the copy,
 * or the copy and the template read behind an unset copy would hand it out.
 * Sources are visited parents first, so a deeper readable node is put back
 * to the link's protection below a hidden parent.
 */
void
KeepHiddenNodesHidden(VmdbDb *db, const char *linkAbs, const char *srcAbs, uint32_t linkProt)
{
   std::vector<WalkedNode> sources;
   VmdbDb_WalkRange(db, srcAbs, true, CollectNode, &sources);
   size_t srcLen = strlen(srcAbs);
   /* A copy inside its own source changes words the walk has read. */
   bool copyInSource = strncmp(linkAbs, srcAbs, srcLen) == 0;
   std::vector<std::pair<std::string, uint32_t>> applied;   // copy prefix, its word

   for (WalkedNode &src : sources) {
      VmdbSchemaInfo info;
      if (copyInSource) {
         if (Vmdb_GetSchema(db, src.path.c_str(), &info) != VMDB_S_OK) {
            continue;
         }
         src.protection = info.protection;
         VmdbDb_FreeSchemaInfo(db, &info);
      }
      uint32_t want = (src.protection & VMDB_PROT_READ) != 0 ? linkProt : src.protection;
      if (applied.empty() && want == linkProt) {
         continue;   // the common case: nothing hidden above or here
      }
      std::string copy = std::string(linkAbs) + src.path.substr(srcLen);
      while (!applied.empty() && copy.compare(0, applied.back().first.size(),
                                              applied.back().first) != 0) {
         applied.pop_back();
      }
      uint32_t has = applied.empty() ? linkProt : applied.back().second;
      if (want == has) {
         continue;
      }
      char parent[VMDB_PATH_SIZE];
      char last[VMDB_PATH_SIZE];
      if (VmdbPath_Split(copy.c_str(), parent, last) == VMDB_S_OK) {
         VmdbSchema_SetProtection(db, parent, last, want);
         applied.emplace_back(copy, want);
      }
   }
}

void
Link(VmdbSchemaDeclCtx *ctx, const char *file, const VmdbSchemaDeclStep *step)
{
   char linkAbs[VMDB_PATH_SIZE];
   char srcAbs[VMDB_PATH_SIZE];
   if (VmdbPath_Join(ctx->path, step->name, linkAbs) == NULL ||
       VmdbPath_Join(linkAbs, step->arg, srcAbs) == NULL) {
      ctx->status = VmdbSchema_Check(file, step->line, VMDB_E_INVALID_PATH);
      return;
   }
   DeclareLinkNode(ctx->db, ctx->path, step->name, srcAbs);
   ctx->status = VmdbSchema_Check(file, step->line,
                                  VmdbSchema_DeclareLink(ctx->db, ctx->path, step->name,
                                                         step->arg));
   VmdbSchema_SetProtection(ctx->db, ctx->path, step->name, step->value);
   KeepHiddenNodesHidden(ctx->db, linkAbs, srcAbs, step->value);
   ctx->status = VmdbSchema_Check(file, step->line, ctx->status);
}

void
Declare(VmdbSchemaDeclCtx *ctx, const char *file, const VmdbSchemaDeclStep *step)
{
   uintptr_t typeOrEnum = step->type;
   ctx->name = step->name;
   if (step->op == VMDB_SD_DECLARE_ENUM) {
      size_t n = 0;
      while (step->values[n] != NULL) {
         if (n == VMDB_SCHEMA_DECL_MAX_ENUM) {
            ctx->status = VmdbSchema_Check(file, step->line, VMDB_E_INVALID_ARG);
            return;
         }
         ctx->enumValues[n] = step->values[n];
         n++;
      }
      ctx->enumValues[n] = NULL;
      typeOrEnum = (uintptr_t)ctx->enumValues;
   }
   const VmdbSchemaDeclVersion &v = ctx->version[ctx->depth];
   VmdbResult res;
   if (step->op == VMDB_SD_DECLARE_XREF) {
      res = VmdbSchema_DeclareXref(ctx->db, ctx->path, ctx->name, ctx->protection[ctx->depth],
                                   v.major, v.minor, step->arg);
   } else {
      res = VmdbSchema_DeclareNode(ctx->db, ctx->path, ctx->name, ctx->protection[ctx->depth],
                                   v.major, v.minor, typeOrEnum, step->arg);
   }
   ctx->status = VmdbSchema_Check(file, step->line, res);
}

}  // namespace

VmdbResult
VmdbSchemaDecl_InitCtx(VmdbSchemaDeclCtx *ctx, VmdbDb *db, const char *startPath)
{
   memset(ctx, 0, sizeof *ctx);
   ctx->db = db;
   ctx->protection[0] = VMDB_PROT_READ;
   Str_Strcpy(ctx->path, "/", sizeof ctx->path);
   if (startPath == NULL || startPath[0] != '/' ||
       VmdbSchema_ChangePath(ctx->path, startPath) != VMDB_S_OK) {
      ctx->status = VMDB_E_INVALID_PATH;
   }
   return ctx->status;
}

void
VmdbSchemaDecl_Run(VmdbSchemaDeclCtx *ctx, const char *file, const VmdbSchemaDeclStep *steps,
                   size_t count)
{
   Scope scopes[kMaxScopes];
   int open = 0;

   for (size_t i = 0; i < count; i++) {
      const VmdbSchemaDeclStep *step = &steps[i];
      bool ok = ctx->status >= 0;

      switch (step->op) {
      case VMDB_SD_DECLARE:
      case VMDB_SD_DECLARE_ENUM:
      case VMDB_SD_DECLARE_XREF:
         if (ok) {
            Declare(ctx, file, step);
         }
         break;
      case VMDB_SD_ENTER:
         if (ok) {
            ASSERT(ctx->name != NULL);
            ctx->status = VmdbSchema_Check(file, step->line,
                                           VmdbSchema_Enter(ctx->path, ctx->name));
            if (ctx->depth + 1 >= VMDB_SCHEMA_DECL_LEVELS) {
               Panic("ASSERT %s:%d\n", file, step->line);
            }
            ctx->depth++;
            ctx->protection[ctx->depth] = ctx->protection[ctx->depth - 1];
            ctx->version[ctx->depth] = ctx->version[ctx->depth - 1];
         }
         break;
      case VMDB_SD_LEAVE:
         if (ok) {
            ctx->status = VmdbSchema_Check(file, step->line, VmdbSchema_Leave(ctx->path));
            ctx->name = NULL;
            if (--ctx->depth < 0) {
               Panic("ASSERT %s:%d\n", file, step->line);
            }
         }
         break;
      case VMDB_SD_CHANGE_PATH:
         if (ok) {
            ctx->status = VmdbSchema_Check(file, step->line,
                                           VmdbSchema_ChangePath(ctx->path, step->arg));
            ctx->name = NULL;
         }
         break;
      case VMDB_SD_LINK:
         if (ok) {
            Link(ctx, file, step);
         }
         break;
      case VMDB_SD_BLOCK:
         step->block(ctx);
         break;
      case VMDB_SD_PROTECTION:
         ctx->protection[ctx->depth] = step->value;
         break;
      case VMDB_SD_BEGIN_PROTECTION:
      case VMDB_SD_BEGIN_VERSION:
         if (open == kMaxScopes) {
            Panic("ASSERT %s:%d\n", file, step->line);
         }
         scopes[open].op = step->op;
         scopes[open].depth = ctx->depth;
         scopes[open].protection = ctx->protection[ctx->depth];
         scopes[open].version = ctx->version[ctx->depth];
         open++;
         if (step->op == VMDB_SD_BEGIN_PROTECTION) {
            ctx->protection[ctx->depth] = step->value;
         } else {
            ctx->version[ctx->depth] = {step->value, step->value2};
         }
         break;
      case VMDB_SD_END_PROTECTION:
      case VMDB_SD_END_VERSION: {
         VmdbSchemaDeclOp begin = step->op == VMDB_SD_END_PROTECTION
                                     ? VMDB_SD_BEGIN_PROTECTION : VMDB_SD_BEGIN_VERSION;
         if (open == 0 || scopes[open - 1].op != begin) {
            Panic("ASSERT %s:%d\n", file, step->line);
         }
         /* Put back where it was saved, also when a failure left the depth
          * elsewhere. */
         const Scope &s = scopes[--open];
         if (begin == VMDB_SD_BEGIN_PROTECTION) {
            ctx->protection[s.depth] = s.protection;
         } else {
            ctx->version[s.depth] = s.version;
         }
         break;
      }
      default:
         NOT_REACHED();
      }
   }
   if (open != 0) {
      Panic("ASSERT %s:%d\n", file, count > 0 ? steps[count - 1].line : 0);
   }
}
