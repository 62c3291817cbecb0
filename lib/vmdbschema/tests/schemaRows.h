/*
 * schemaRows.h --
 *
 *    Documented rows (path, type, default) of a value subtree, and the
 *    check that a declared subtree holds exactly those rows: no node
 *    missing, none extra, each with its type and default.
 */
#pragma once

#include <set>
#include <string>
#include <vector>

#include "schemaTestSupport.h"

constexpr uint32_t kAtLevel = 0xffffffff;   // the protection where the rows stand

struct Row {
   std::string path;           // relative, no trailing "/"
   VmdbSchemaType type;
   const char *def;            // nullptr: no default
   uint32_t protection = kAtLevel;
};

inline std::vector<Row>
Prefixed(const std::string &prefix, const std::vector<Row> &rows)
{
   std::vector<Row> out;
   for (const Row &r : rows) {
      out.push_back({prefix + r.path, r.type, r.def, r.protection});
   }
   return out;
}

inline void
Append(std::vector<Row> &to, const std::vector<Row> &rows)
{
   to.insert(to.end(), rows.begin(), rows.end());
}

class RowTest : public SchemaTest {
protected:
   /*
    * The subtree at `base` (absolute, ending in "/") holds exactly `rows`
    * below it, plus whatever lies under one of `skip` (relative prefixes
    * such as "req/"), with every node at `protection` unless listed in
    * `otherProt` or fixed by the row itself.
    */
   void ExpectExactly(const std::string &base, const std::vector<Row> &rows,
                      uint32_t protection,
                      const std::vector<std::pair<std::string, uint32_t>> &otherProt = {},
                      const std::vector<std::string> &skip = {})
   {
      std::set<std::string> want;
      for (const Row &r : rows) {
         std::string p = base + r.path + "/";
         want.insert(p);
         SchemaNode n = Node(p);
         ASSERT_TRUE(n.found) << p;
         EXPECT_EQ(r.type, n.type) << p;
         EXPECT_EQ(r.def != nullptr, n.hasDefault) << p;
         if (r.def != nullptr) {
            EXPECT_EQ(r.def, n.def) << p;
         }
         EXPECT_EQ(0u, n.major) << p;
         EXPECT_EQ(0u, n.minor) << p;
         uint32_t prot = r.protection != kAtLevel ? r.protection : protection;
         for (const auto &o : otherProt) {
            if (o.first == r.path) {
               prot = o.second;
            }
         }
         EXPECT_EQ(prot, n.protection) << p;
      }
      for (const std::string &p : SchemaPaths(base)) {
         if (p == base) {
            continue;
         }
         bool skipped = false;
         for (const std::string &s : skip) {
            skipped = skipped || p.compare(base.size(), s.size(), s) == 0;
         }
         EXPECT_TRUE(skipped || want.count(p) == 1) << "undocumented node " << p;
      }
   }

   /* Enumeration values in order. */
   void ExpectEnum(const std::string &path, const std::vector<std::string> &values)
   {
      SchemaNode n = Node(path);
      ASSERT_TRUE(n.found) << path;
      EXPECT_EQ(VMDB_TYPE_ENUM, n.type) << path;
      EXPECT_EQ(values, n.values) << path;
   }

   /* Names of the direct children of a schema node, in path order. */
   std::set<std::string> Children(const std::string &path)
   {
      std::set<std::string> out;
      for (const std::string &p : SchemaPaths(path)) {
         if (p.size() > path.size()) {
            std::string rest = p.substr(path.size());
            out.insert(rest.substr(0, rest.find('/')));
         }
      }
      return out;
   }
};
