/*
 * schemaTestSupport.h --
 *
 *    A database with its warnings captured, a declaration context on it,
 *    and short readers of what the declarations left: protection, version,
 *    type and default of a schema node, values through a local context.
 */
#pragma once

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "vmdbSchemaDecl.h"

/* The fixture gives each test its own database, value context and declaration context, and routes
   the runtime's warnings into this one string. Tests build a starting tree with Container, aim
   `decl` with StartAt, run declarations, and read the outcome back through Node, SchemaPaths and
   Get. The string grows over the whole test and is emptied only in SetUp or by the test itself, so
   a count covers everything logged since then. */
inline std::string gSchemaWarnings;

/* Warnings are appended as formatted, with no separator added, and text beyond 2047 characters is
   cut off. */
inline void
SchemaTestCaptureWarning(const char *fmt, va_list args)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, args);
   gSchemaWarnings += buf;
}

inline size_t
CountOccurrences(const std::string &text, const std::string &what)
{
   size_t n = 0;
   /* The search resumes one character after each match, so overlapping matches count too: "aa"
      occurs twice in "aaa". */
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
   }
   return n;
}

struct SchemaNode {
   /* Stays false when the lookup fails, and the other fields then keep their initial values; a
      protection of 0 alone does not prove that the node exists. */
   bool found = false;
   uint32_t protection = 0;
   uint32_t major = 0;
   uint32_t minor = 0;
   VmdbSchemaType type = VMDB_TYPE_NONE;
   /* Tells an empty default from none at all, since `def` is "" in both cases. */
   bool hasDefault = false;
   std::string def;
   std::string xref;
   std::vector<std::string> values;
   std::string srcLink;
   std::string copyLink;
};

class SchemaTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *vctx = nullptr;
   VmdbSchemaDeclCtx decl;

   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.warningV = SchemaTestCaptureWarning;
      /* Installed before the database is allocated, so that warnings from the allocations are
         captured as well. */
      RuntimeHooks_Install(&hooks);
      gSchemaWarnings.clear();
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &vctx));
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
   }

   void TearDown() override
   {
      Vmdb_FreeCtx(vctx);
      VmdbDb_Release(db);
   }

   /* Declares the containers of `path` ("/a/b/") at `protection`, 0.0. */
   void Container(const char *path, uint32_t protection)
   {
      /* Holds the parent of the next name and grows in place. For "/a/b/", "a" is declared under
         "/", then "b" under "/a/". The path must end in "/", because each name is cut at the slash
         after it. */
      char parent[VMDB_PATH_SIZE] = "/";
      std::string p(path);
      size_t start = 1;
      while (start < p.size()) {
         size_t slash = p.find('/', start);
         std::string name = p.substr(start, slash - start);
         VmdbResult r = VmdbSchema_DeclareNode(db, parent, name.c_str(), protection, 0, 0,
                                               VMDB_TYPE_NONE, nullptr);
         /* A container that already stands is accepted, so calls may share leading parts. */
         ASSERT_GE(r, 0) << path;
         VmdbSchema_Enter(parent, name.c_str());
         start = slash + 1;
      }
   }

   /* A fresh context at `path` with `protection` and `major.minor` at level 0. */
   void StartAt(const char *path, uint32_t protection, uint32_t major = 0, uint32_t minor = 0)
   {
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, path));
      /* Only level 0 is set; deeper levels get their values by copying when they are entered. */
      decl.protection[0] = protection;
      decl.version[0] = {major, minor};
   }

   SchemaNode Node(const std::string &path)
   {
      SchemaNode n;
      VmdbSchemaInfo info;
      if (Vmdb_GetSchema(db, path.c_str(), &info) != VMDB_S_OK) {
         return n;
      }
      n.found = true;
      n.protection = info.protection;
      n.major = info.versionMajor;
      n.minor = info.versionMinor;
      n.type = info.type;
      n.hasDefault = info.defaultValue != nullptr;
      n.def = info.defaultValue != nullptr ? info.defaultValue : "";
      n.xref = info.xrefTarget != nullptr ? info.xrefTarget : "";
      for (uint32_t i = 0; i < info.numEnumValues; i++) {
         n.values.push_back(info.enumValues[i]);
      }
      n.srcLink = info.tmplSrcLink != nullptr ? info.tmplSrcLink : "";
      n.copyLink = info.tmplCopyLink != nullptr ? info.tmplCopyLink : "";
      /* Comes last because the strings in `info` are read up to here; the returned node holds its
         own copies. */
      VmdbDb_FreeSchemaInfo(db, &info);
      return n;
   }

   /* Every schema path of the subtree at `path`, the node itself included. */
   std::vector<std::string> SchemaPaths(const std::string &path)
   {
      std::vector<std::string> out;
      /* The callback captures nothing, so that it can be passed as a plain function pointer, and
         reaches the vector through `data`. */
      VmdbDb_WalkRange(db, path.c_str(), true,
                       [](void *data, const char *, const char *nodePath, const void *) {
                          ((std::vector<std::string> *)data)->push_back(nodePath);
                          return 0;
                       },
                       &out);
      return out;
   }

   std::string Get(const std::string &path)
   {
      char buf[1024] = "";
      VmdbResult r = Vmdb_Get(vctx, path.c_str(), buf, sizeof buf);
      /* An error becomes text such as "<-16>", so a failed read shows its code in the comparison. */
      return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buf);
   }

   VmdbResult Set(const std::string &path, const std::string &value)
   {
      return Vmdb_Set(vctx, path.c_str(), value.c_str());
   }
};
