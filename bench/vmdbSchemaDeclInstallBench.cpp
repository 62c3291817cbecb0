/*
 * The whole schema of a host services database installed on a fresh
 * database (user, host element, machine root, projects, the staging copy
 * of the machine root), beside the same records declared by direct calls
 * from a flat list: the difference is what the tables, the request copies
 * and the protection passes cost over the database's own work.  The
 * records counter is the number of schema records the installation adds.
 */

#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vmdbSchemaInstall.h"

namespace {

struct Record {
   std::string parent;
   std::string name;
   VmdbSchemaInfo info;   // strings point into the fields below
   std::string def, xref;
   bool hasDefault;
   std::vector<std::string> values;
};

size_t
CountRecords(VmdbDb *db)
{
   size_t n = 0;
   VmdbDb_WalkRange(db, "/", true,
                    [](void *data, const char *, const char *, const void *) {
                       (*(size_t *)data)++;
                       return 0;
                    },
                    &n);
   return n;
}

/* The records the installation adds, parents before children. */
std::vector<Record>
FlatRecords()
{
   VmdbDb *empty;
   Vmdb_AllocDb(&empty);
   std::vector<std::string> builtIn;
   auto collect = [](void *data, const char *, const char *p, const void *) {
      ((std::vector<std::string> *)data)->push_back(p);
      return 0;
   };
   VmdbDb_WalkRange(empty, "/", true, collect, &builtIn);
   VmdbDb_Release(empty);

   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbSchemaDecl_InstallAll(db, nullptr);
   std::vector<std::string> paths;
   VmdbDb_WalkRange(db, "/", true, collect, &paths);
   std::vector<Record> out;
   for (const std::string &p : paths) {
      if (std::find(builtIn.begin(), builtIn.end(), p) != builtIn.end()) {
         continue;
      }
      char parent[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE];
      VmdbPath_Split(p.c_str(), parent, name);
      VmdbSchemaInfo info;
      Vmdb_GetSchema(db, p.c_str(), &info);
      Record r{parent, name, info, info.defaultValue ? info.defaultValue : "",
               info.xrefTarget ? info.xrefTarget : "", info.defaultValue != nullptr, {}};
      for (uint32_t k = 0; k < info.numEnumValues; k++) {
         r.values.push_back(info.enumValues[k]);
      }
      if (info.type == VMDB_TYPE_XREF) {   // the declaration takes it from the node
         char target[VMDB_PATH_SIZE];
         VmdbPath_Join(p.c_str(), r.xref.c_str(), target);
         r.xref = target;
      }
      VmdbDb_FreeSchemaInfo(db, &info);
      out.push_back(r);
   }
   VmdbDb_Release(db);
   return out;
}

void
BM_InstallAll(benchmark::State &state)
{
   size_t records = 0;
   for (auto _ : state) {
      state.PauseTiming();
      VmdbDb *db;
      Vmdb_AllocDb(&db);
      size_t before = CountRecords(db);
      state.ResumeTiming();
      if (VmdbSchemaDecl_InstallAll(db, nullptr) != VMDB_S_OK) {
         state.SkipWithError("installation failed");
      }
      state.PauseTiming();
      records = CountRecords(db) - before;
      VmdbDb_Release(db);
      state.ResumeTiming();
   }
   state.counters["records"] = (double)records;
   state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_InstallAll)->Unit(benchmark::kMillisecond);

/* Baseline: the database's work alone for the same records. */
void
BM_SameRecordsByDirectCalls(benchmark::State &state)
{
   std::vector<Record> records = FlatRecords();
   std::vector<std::vector<const char *>> enums;
   for (const Record &r : records) {
      std::vector<const char *> v;
      for (const std::string &s : r.values) {
         v.push_back(s.c_str());
      }
      v.push_back(nullptr);
      enums.push_back(v);
   }
   size_t failed = 0;
   for (auto _ : state) {
      state.PauseTiming();
      VmdbDb *db;
      Vmdb_AllocDb(&db);
      state.ResumeTiming();
      for (size_t k = 0; k < records.size(); k++) {
         const Record &r = records[k];
         VmdbResult res;
         if (r.info.type == VMDB_TYPE_XREF) {
            res = VmdbSchema_DeclareXref(db, r.parent.c_str(), r.name.c_str(),
                                         r.info.protection, r.info.versionMajor,
                                         r.info.versionMinor, r.xref.c_str());
         } else {
            uintptr_t type = r.info.type == VMDB_TYPE_ENUM ? (uintptr_t)enums[k].data()
                                                           : (uintptr_t)r.info.type;
            res = VmdbSchema_DeclareNode(db, r.parent.c_str(), r.name.c_str(),
                                         r.info.protection, r.info.versionMajor,
                                         r.info.versionMinor, type,
                                         r.hasDefault ? r.def.c_str() : nullptr);
         }
         failed += res < 0;
      }
      state.PauseTiming();
      VmdbDb_Release(db);
      state.ResumeTiming();
   }
   if (failed != 0) {
      state.SkipWithError("a record was refused");
   }
   state.counters["records"] = (double)records.size();
   state.SetItemsProcessed(state.iterations() * records.size());
}
BENCHMARK(BM_SameRecordsByDirectCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
