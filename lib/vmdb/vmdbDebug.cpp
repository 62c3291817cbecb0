/*
 * vmdbDebug.cpp --
 *
 *    Diagnostics of the tree database and the path pattern test.
 */

#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmdbDebug.h"
#include "vmdbInt.h"
#include "vmdbWalk.h"

// Answers two questions about paths, whether one matches a pattern and whether one names a
// readable node, and prints the database's contents for diagnosis. The match is exact and not by
// prefix: each path component starting with # is first cut down to its one or two hash signs, so
// "/a/#12/b/" matches "/a/#/b/" but not "/a/". Raw dumps go over the value tree or a tuple list,
// the subtree log goes through the tree walker, and the tree dump recurses by itself, describing
// each node before its children. Values are masked by the database's secrecy test before they are
// printed. Log lines share one stream, opened by the first of them.
bool
Vmdb_PathIsWithin(VmdbCtx *ctx, const char *path, const char *pattern)
{
   size_t plen = pattern != NULL ? strlen(pattern) : 0;
   if (plen == 0 || pattern[plen - 1] != '/' || path == NULL) {
      return false;
   }
   size_t len = strlen(path);
   // An empty path can only be resolved against a context's current path, so without a context it
   // is refused.
   bool emptyOk = ctx != NULL && len == 0;
   if (!emptyOk && (len == 0 || path[len - 1] != '/')) {
      return false;
   }
   char abs[VMDB_PATH_SIZE];
   if (ctx != NULL) {
      VERIFY(Vmdb_GetAbsPath(ctx, path, abs) >= 0);
   } else {
      VERIFY(Str_Snprintf(abs, sizeof abs, "%s", path) >= 0);
   }
   char rewritten[VMDB_PATH_SIZE];
   size_t o = 0;
   for (const char *p = abs; *p != '\0';) {
      if (p[0] == '/' && p[1] == '#') {
         size_t hashes = p[2] == '#' ? 2 : 1;
         ASSERT(o + hashes + 1 < sizeof rewritten);
         rewritten[o++] = '/';
         for (size_t i = 0; i < hashes; i++) {
            rewritten[o++] = '#';
         }
         p++;
         while (*p != '\0' && *p != '/') {
            p++;
         }
         continue;
      }
      ASSERT(o + 1 < sizeof rewritten);
      rewritten[o++] = *p++;
   }
   rewritten[o] = '\0';
   return strcmp(rewritten, pattern) == 0;
}

// True when the path is empty or ends in a slash, resolves, and has a schema node. An XREF must
// also read with exactly VMDB_S_OK, so a declared reference alone is not enough. Schema errors
// other than an invalid or unknown path stop the program at the VERIFY.
bool
VmdbDebug_PathIsValid(VmdbCtx *ctx, const char *path)
{
   size_t len = strlen(path);
   if (len != 0 && path[len - 1] != '/') {
      return false;
   }
   char abs[VMDB_PATH_SIZE];
   if (Vmdb_GetAbsPath(ctx, path, abs) < 0) {
      return false;
   }
   VmdbSchemaInfo info;
   VmdbResult res = Vmdb_GetSchema(Vmdb_GetDb(ctx), abs, &info);
   if (res == VMDB_E_INVALID_PATH || res == VMDB_E_NOT_FOUND) {
      return false;
   }
   VERIFY(res >= 0);
   // The type is copied out first because the schema info is released before the value is read.
   bool xref = info.type == VMDB_TYPE_XREF;
   VmdbDb_FreeSchemaInfo(Vmdb_GetDb(ctx), &info);
   if (!xref) {
      return true;
   }
   char value[VMDB_PATH_SIZE];
   res = Vmdb_Get(ctx, abs, value, sizeof value);
   return res == VMDB_S_OK;
}

/* The debug log. */

static FILE *gLog;

void
VmdbDebug_LogFileName(const char *prefix, int threadId, char *out, size_t size)
{
   Str_Snprintf(out, size, "%svmdb-%d.log", prefix, threadId);
}

// Never returns NULL: when there is no directory or the file cannot be opened, the log falls back
// to stderr. The file name carries the id of the thread that logs first, and lines from other
// threads then go to the same file. A file already there under that name is emptied.
static FILE *
OpenLog(void)
{
   char *dir = Util_GetSafeTmpDir(false);
   char name[4096];
   FILE *f = NULL;
   if (dir != NULL) {
      // With at most 3999 characters here, the 96 bytes left in name hold "vmdb-", an int of up to
      // 11 characters and ".log", 20 in all.
      char prefix[4000];
      Str_Snprintf(prefix, sizeof prefix, "%s/", dir);
      VmdbDebug_LogFileName(prefix, (int)Util_GetCurrentThreadId(), name, sizeof name);
      free(dir);
#ifdef _WIN32
      /* The directory is private; the log is not inherited by children. */
      int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOINHERIT, 0600);
#else
      /* The directory is private; still never follow a link planted there. */
      int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
#endif
      if (fd >= 0) {
         f = fdopen(fd, "w+");
         if (f == NULL) {
            // A failed fdopen does not take over the descriptor, so it is closed here.
            close(fd);
         }
      }
   } else {
      Str_Strcpy(name, "(no private temporary directory)", sizeof name);
   }
   if (f != NULL) {
      Warning("VMDB Log file: %s\n", name);
      return f;
   }
   Warning("Failed to open VMDB Log file: %s\n", name);
   return stderr;
}

void
VmdbDebug_Log(const char *fmt, ...)
{
   // The stream is kept once chosen, stderr included, so a failed open is not tried again on later
   // lines.
   if (gLog == NULL) {
      gLog = OpenLog();
   }
   va_list args;
   va_start(args, fmt);
   vfprintf(gLog, fmt, args);
   va_end(args);
   // Flushed after each line, so that what was logged survives a crash of the process.
   fflush(gLog);
}

void
VmdbDebug_LogMessage(const char *cnxName, bool outgoing, const char *text)
{
   VmdbDebug_Log("%c %s %s \n", outgoing ? '>' : '<', text, cnxName != NULL ? cnxName : "");
}

/* Value and tuple dumps. */

void
VmdbDebug_DumpValues(FILE *stream, VmdbDb *db, const char *path)
{
   char end[VMDB_PATH_SIZE];
   // The range runs from path up to, but not including, this end key. If no end can be formed,
   // nothing is printed.
   if (VmdbPath_SubtreeEnd(path, end) != VMDB_S_OK) {
      return;
   }
   // Held for the whole loop, because the nodes and strings are read in place in the shared memory
   // and another attachment could free them.
   VmdbDb_Lock(db);
   RbtStr *t = &db->values;
   for (RbtStrNode *n = RbtStr_LowerBound(t, path);
        n != NULL && strcmp(RbtStr_Key(t, n), end) < 0; n = RbtStr_Next(t, n)) {
      VmdbValueNode *v = (VmdbValueNode *)VmdbPtr(db, (MemOffset)n->value);
      const char *value = VmdbStr(db, v->value);
      const char *key = RbtStr_Key(t, n);
      fprintf(stream, "%s = %s (%" PRId64 ")%s\n", key != NULL ? key : "(null)",
              VmdbDbLogValue(db, key, value), (int64_t)v->generation, v->set ? "" : " not set");
   }
   VmdbDb_Unlock(db);
}

void
VmdbDebug_DumpTuples(FILE *stream, const VmdbTuple *first, VmdbDb *db)
{
   // Tuples are chained by offset, while their strings may be either process pointers or offsets;
   // a pointer wins when both are there.
   for (const VmdbTuple *t = first; t != NULL;
        t = (const VmdbTuple *)VmdbPtr(db, t->nextOff)) {
      // The local flag is tested first, so such a tuple prints as LOCAL_UNSET whatever its action.
      const char *word = t->local                            ? "LOCAL_UNSET"
                         : t->action == VMDB_ACTION_GET ? "GET"
                         : t->action == VMDB_ACTION_SET ? "SET"
                                                        : "UNSET";
      const char *path = t->path != NULL ? t->path : VmdbStr(db, t->pathOff);
      const char *value = t->value != NULL ? t->value : VmdbStr(db, t->valueOff);
      fprintf(stream, "%s %s -> %s (%" PRId64 ") (%d)\n", word, path ? path : "(null)",
              path != NULL ? VmdbDbLogValue(db, path, value) : VMDB_HIDDEN_VALUE,
              (int64_t)t->generation, (int)t->skip);
   }
}

typedef struct LogState {
   int unused;
} LogState;

// Logs one node of the walk. Nodes without a type or a readable schema are skipped with VMDB_S_OK,
// so one of them does not report an error to the walker.
static VmdbResult
LogVisitor(VmdbCtx *ctx, const char *abs, void *)
{
   VmdbSchemaInfo info;
   if (Vmdb_GetSchema(Vmdb_GetDb(ctx), abs, &info) < 0) {
      return VMDB_S_OK;
   }
   bool typed = info.type != VMDB_TYPE_NONE;
   VmdbDb_FreeSchemaInfo(Vmdb_GetDb(ctx), &info);
   if (!typed) {
      return VMDB_S_OK;
   }
   // Starts as NULL so that a read that yields nothing is logged as an empty string and the free
   // below still holds.
   char *value = NULL;
   Vmdb_AllocGet(ctx, NULL, abs, &value);
   const char *shown = VmdbDbIsSecretPath(Vmdb_GetDb(ctx), abs) ? VMDB_HIDDEN_VALUE
                       : value != NULL                         ? value
                                                               : "";
   if (Vmdb_IsSet(ctx, abs) == VMDB_S_OK) {
      Warning("  SET(%s, %s)\n", abs, shown);
   } else {
      Warning("UNSET(%s, %s)\n", abs, shown);
   }
   free(value);
   return VMDB_S_OK;
}

VmdbResult
VmdbDebug_LogSubtree(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetAbsPath(ctx, path, abs);
   if (res < 0) {
      return res;
   }
   return Vmdb_WalkTree(ctx, abs, LogVisitor, NULL, VMDB_WALK_PREORDER);
}

/* The tree dump. */

static const char *
TypeWord(int type)
{
   static const char *const words[] = {"STR", "INT", "BOOL", "ENUM", "XREF", "ONEOF"};
   return type >= 1 && type <= 6 ? words[type - 1] : "<Unknown>";
}

// Round brackets mean read only, square ones read, set and unset, and angle ones any other mix,
// such as read and set without unset. Other protection bits are masked out first.
static void
Brackets(uint32_t prot, char *open, char *close)
{
   uint32_t all = VMDB_PROT_READ | VMDB_PROT_SET | VMDB_PROT_UNSET;
   if ((prot & all) == VMDB_PROT_READ) {
      *open = '(';
      *close = ')';
   } else if ((prot & all) == all) {
      *open = '[';
      *close = ']';
   } else {
      *open = '<';
      *close = '>';
   }
}

// With schema set, value is the declared default, and one that says nothing is left out: an INT
// default of "5" prints ", 5" but "0" prints nothing. Otherwise it is the node's current value.
static void
ValueText(int type, const char *value, bool schema, FILE *out)
{
   switch (type) {
   case VMDB_TYPE_STR:
      if (!schema || value != NULL) {
         fprintf(out, ", \"%s\"", value != NULL ? value : "");
      }
      break;
   case VMDB_TYPE_INT:
      if (!schema || (value != NULL && strcmp(value, "0") != 0)) {
         fprintf(out, ", %s", value != NULL ? value : "");
      }
      break;
   case VMDB_TYPE_BOOL:
      fprintf(out, value != NULL && strcmp(value, "0") == 0 ? ", false" : ", true");
      break;
   case VMDB_TYPE_ENUM: fprintf(out, ", %s", value != NULL ? value : ""); break;
   case VMDB_TYPE_XREF:
   case VMDB_TYPE_ONEOF:
      if (!schema || value != NULL) {
         fprintf(out, ", %s", value != NULL ? value : "");
      }
      break;
   default: fprintf(out, "<unknown type>)"); break;
   }
}

static void
Describe(VmdbCtx *ctx, const char *path, bool schema, FILE *out)
{
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetAbsPath(ctx, path, abs);
   if (res < 0) {
      fprintf(out, "error = %d\n", res);
      return;
   }
   char parent[VMDB_PATH_SIZE];
   char name[VMDB_PATH_SIZE] = "";
   // The root has no last component, so it is not split and its name stays empty.
   if (strcmp(abs, "/") != 0) {
      VmdbPath_Split(abs, parent, name);
      size_t n = strlen(name);
      if (n > 0 && name[n - 1] == '/') {
         name[n - 1] = '\0';
      }
   }
   VmdbSchemaInfo info;
   res = Vmdb_GetSchema(Vmdb_GetDb(ctx), abs, &info);
   if (res < 0) {
      fprintf(out, "(%s:error=%d[%s])", name, res, Vmdb_GetErrorText(res));
      return;
   }
   char open, close;
   Brackets(info.protection, &open, &close);
   if (info.type == VMDB_TYPE_NONE) {
      char child[VMDB_PATH_SIZE];
      char childAbs[VMDB_PATH_SIZE];
      // An array is recognised by its first child and printed as one line, "name/#" or "name/##",
      // in the brackets of that child rather than its own.
      if (Vmdb_GetFirstChild(ctx, abs, child) == VMDB_S_OK &&
          Vmdb_GetAbsPath(ctx, child, childAbs) >= 0 && VmdbPath_IsArrayElement(childAbs)) {
         VmdbSchemaInfo ci;
         char co = open, cc = close;
         if (Vmdb_GetSchema(Vmdb_GetDb(ctx), childAbs, &ci) >= 0) {
            Brackets(ci.protection, &co, &cc);
            VmdbDb_FreeSchemaInfo(Vmdb_GetDb(ctx), &ci);
         }
         // Only the part after abs is searched, since an ancestor may be a "##" array itself: for
         // "/a/##/b/" with child "/a/##/b/#/", the search sees "#/" and prints "#".
         fprintf(out, "%c%s/%s%c", co, name, strstr(childAbs + strlen(abs), "##") ? "##" : "#",
                 cc);
      } else {
         fprintf(out, "%c%s%c", open, name, close);
      }
   } else {
      fprintf(out, "%c%s, %s", open, name, TypeWord(info.type));
      if (schema) {
         if (info.type == VMDB_TYPE_ENUM) {
            fprintf(out, ":{");
            for (uint32_t i = 0; i < info.numEnumValues; i++) {
               fprintf(out, "%s%s", i > 0 ? ", " : "", info.enumValues[i]);
            }
            fprintf(out, "}");
         } else if (info.type == VMDB_TYPE_XREF) {
            fprintf(out, ":%s", info.xrefTarget != NULL ? info.xrefTarget : "");
         }
         ValueText(info.type, info.defaultValue, true, out);
      } else {
         char value[128];
         res = Vmdb_Get(ctx, abs, value, sizeof value);
         if (res < 0) {
            fprintf(out, ", error=%d[%s]", res, Vmdb_GetErrorText(res));
         } else {
            // The marker @@ tells a value that is not set from one that is.
            if (Vmdb_IsSet(ctx, abs) == VMDB_S_FALSE) {
               fprintf(out, "@@");
            }
            ValueText(info.type,
                      VmdbDbIsSecretPath(Vmdb_GetDb(ctx), abs) ? VMDB_HIDDEN_VALUE : value,
                      false, out);
         }
      }
      fprintf(out, "%c", close);
   }
   // The enum names, target and default printed above belong to info, so it is released last; the
   // early returns come where no info was obtained.
   VmdbDb_FreeSchemaInfo(Vmdb_GetDb(ctx), &info);
}

// Settings shared by the whole recursion, which passes them down by pointer and does not change
// them.
typedef struct DumpState {
   VmdbCtx *ctx;
   bool schema;
   FILE *out;
   char start[VMDB_PATH_SIZE];
} DumpState;

/* Children to print below `abs`, in the dump's rules; first into `out`. */
static bool
DumpFirstChild(DumpState *ds, const char *abs, char *out)
{
   char rel[VMDB_PATH_SIZE];
   if (Vmdb_GetFirstChild(ds->ctx, abs, rel) != VMDB_S_OK) {
      return false;
   }
   Vmdb_GetAbsPath(ds->ctx, rel, out);
   // A value dump passes over the first array element and begins with its sibling; an array with
   // no second one counts as having no children.
   if (!ds->schema && VmdbPath_IsArrayElement(out)) {
      if (Vmdb_GetNextSibling(ds->ctx, out, rel) != VMDB_S_OK) {
         return false;
      }
      Vmdb_GetAbsPath(ds->ctx, rel, out);
   }
   return true;
}

// depth counts real tree levels and level the printed ones, which set the indent. A schema dump
// does not print array elements, as the parent's line already shows the "#": for "/a/#/b/" dumped
// from "/a/", b appears as (02/01). The starting node is printed even if it is an element.
static void
DumpNode(DumpState *ds, const char *abs, int depth, int level)
{
   VmdbSchemaInfo info;
   bool oneof = false;
   if (Vmdb_GetSchema(Vmdb_GetDb(ds->ctx), abs, &info) >= 0) {
      oneof = info.type == VMDB_TYPE_ONEOF;
      VmdbDb_FreeSchemaInfo(Vmdb_GetDb(ds->ctx), &info);
   }
   bool element = VmdbPath_IsArrayElement(abs) && depth > 0;
   bool print = !(ds->schema && element);
   int childLevel = print ? level + 1 : level;
   char child[VMDB_PATH_SIZE];
   bool hasChild;
   bool onlyOne = false;
   // In a value dump a ONEOF shows just the child its value names: "x" at "/a/" leads to "/a/x/".
   // An empty or unreadable value means no children, and siblings are not visited.
   if (!ds->schema && oneof) {
      char value[128];
      hasChild = Vmdb_Get(ds->ctx, abs, value, sizeof value) >= 0 && value[0] != '\0' &&
                 Str_Snprintf(child, sizeof child, "%s%s/", abs, value) >= 0;
      onlyOne = true;
   } else {
      hasChild = DumpFirstChild(ds, abs, child);
   }
   if (print) {
      fprintf(ds->out, "(%02d/%02d)%*s", depth, level, level * 2, "");
      Describe(ds->ctx, abs, ds->schema, ds->out);
      fprintf(ds->out, hasChild ? " {\n" : ";\n");
   }
   if (!hasChild) {
      return;
   }
   for (;;) {
      DumpNode(ds, child, depth + 1, childLevel);
      char rel[VMDB_PATH_SIZE];
      if (onlyOne || Vmdb_GetNextSibling(ds->ctx, child, rel) != VMDB_S_OK) {
         break;
      }
      Vmdb_GetAbsPath(ds->ctx, rel, child);
   }
   if (print) {
      fprintf(ds->out, "(%02d/%02d)%*s}\n", depth, level, level * 2, "");
   }
}

void
VmdbDebug_DumpTree(VmdbCtx *ctx, const char *start, bool schema)
{
   DumpState ds = {ctx, schema, stdout, ""};
   if (Vmdb_GetAbsPath(ctx, start, ds.start) < 0) {
      return;
   }
   // Done after start is resolved, because a relative start depends on the caller's current path.
   // The context stays at the root afterwards.
   Vmdb_SetCurrentPath(ctx, "/");
   fprintf(stdout, schema ? "====================VMDB=SCHEMA=BEGIN======================\n"
                          : "=======================VMDB=BEGIN==========================\n");
   DumpNode(&ds, ds.start, 0, 0);
   fprintf(stdout, "========================VMDB=END===========================\n");
   fflush(stdout);
}
