/*
 * Query text from a peer (the filter of a query command), parsed and, when
 * it parses, evaluated on a small tree.  Nothing may crash, leak or read
 * outside a buffer; a failed parse reports an offset within the text, and
 * every match fits a path buffer.  The work budget is kept small, as a host
 * would set it, so that no input runs long.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtimeHooks.h"
#include "vmdbQuery.h"

static void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

static void
Quiet(const char *, va_list)
{
}

static int32_t
SmallBudget(int32_t def, const char *name)
{
   return strcmp(name, VMDB_QUERY_MAX_STEPS_KEY) == 0 ? 20000 : def;
}

/* /a/#1../a/#4 with x, n and a nested array b/#/y. */
static VmdbCtx *
Tree()
{
   static VmdbCtx *ctx = [] {
      RuntimeHooks hooks = {};
      hooks.warningV = Quiet;
      hooks.logV = Quiet;
      hooks.prefGetLong = SmallBudget;
      RuntimeHooks_Install(&hooks);
      VmdbDb *db;
      VmdbCtx *c;
      Vmdb_AllocDb(&db);
      for (const char *p : {"a", "a/#", "a/#/x", "a/#/n", "a/#/b", "a/#/b/#", "a/#/b/#/y"}) {
         bool leaf = p[strlen(p) - 1] == 'x' || p[strlen(p) - 1] == 'n' ||
                     p[strlen(p) - 1] == 'y';
         VmdbSchema_DeclareNode(db, "/", p, 7, 0, 0, leaf ? VMDB_TYPE_STR : VMDB_TYPE_NONE,
                                nullptr);
      }
      Vmdb_AllocCtx(db, &c);
      Vmdb_BeginTransaction(c);
      for (int i = 1; i <= 4; i++) {
         std::string e = "/a/#" + std::to_string(i) + "/";
         Vmdb_Set(c, (e + "x").c_str(), i % 2 ? "vm" : "team");
         Vmdb_Set(c, (e + "n").c_str(), std::to_string(i * 7).c_str());
         Vmdb_Set(c, (e + "b/#1/y").c_str(), "cd");
      }
      Vmdb_EndTransaction(c, true);
      return c;
   }();
   return ctx;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   VmdbCtx *ctx = Tree();
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.c_str();   // the text ends at its first NUL, as a C string would
   VmdbQuery *q = VmdbQuery_Alloc();
   Check(q != nullptr);
   VmdbQueryParseError perr;
   if (VmdbQuery_Parse(q, text.c_str(), &perr) < 0) {
      Check(perr.offset <= text.size());
      Check(VmdbQuery_GetExpr(q) == nullptr);
   } else {
      char cur[VMDB_PATH_SIZE];
      char after[VMDB_PATH_SIZE];
      Vmdb_SetCurrentPath(ctx, "/");
      Vmdb_GetCurrentPath(ctx, cur);
      VmdbQueryEvalError eerr;
      if (VmdbQuery_Execute(q, ctx, &eerr) >= 0) {
         Vmdb_GetCurrentPath(ctx, after);
         Check(strcmp(cur, after) == 0);
         char match[VMDB_PATH_SIZE];
         while (VmdbQuery_NextMatch(q, match) == 0) {
            Check(strlen(match) < VMDB_PATH_SIZE && match[0] == '/');
         }
      } else {
         Check(strlen(eerr.path) < VMDB_PATH_SIZE);
      }
   }
   VmdbQuery_Free(q);
   return 0;
}
