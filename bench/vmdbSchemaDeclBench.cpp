/*
 * Declaring a machine's configuration values 100 times (100 places, 299
 * nodes each) through the declaration tables, beside the same 29900
 * records declared by direct calls from a flat list: the difference is
 * what the table engine costs over the database's own work.
 */

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "vmdbSchemaDecl.h"

namespace {

// Both benchmarks loop over this many places, and NewDbWithPlaces makes the nodes c0 to c99 to
// match, so one iteration declares 100 * 299 = 29900 records.
constexpr int kPlaces = 100;

// Owns copies of all its strings, so a record outlives the database it was read from.
struct Record {
   std::string parent;
   std::string name;
   uint32_t protection, major, minor;
   VmdbSchemaType type;
   bool hasDefault;
   // Empty both for an empty default and for none; hasDefault tells the two apart.
   std::string def;
   std::vector<std::string> values;
};

/* The configuration block's records relative to its start node. */
const std::vector<Record> &
FlatRecords()
{
   // Built on the first call only and kept for the life of the process, so pointers into these
   // strings stay valid across benchmark runs.
   static std::vector<Record> records = [] {
      std::vector<Record> out;
      VmdbDb *db;
      Vmdb_AllocDb(&db);
      VmdbSchema_DeclareNode(db, "/", "cfg", 1, 0, 0, VMDB_TYPE_NONE, nullptr);
      VmdbSchemaDeclCtx ctx;
      VmdbSchemaDecl_InitCtx(&ctx, db, "/cfg/");
      VmdbSchemaDeclCfg(&ctx);
      std::vector<std::string> paths;
      VmdbDb_WalkRange(db, "/cfg/", true,
                       [](void *data, const char *, const char *p, const void *) {
                          ((std::vector<std::string> *)data)->push_back(p);
                          return 0;
                       },
                       &paths);
      // Starts at 1 to leave out the first path of the walk, the start node itself, since
      // NewDbWithPlaces declares that node for each place.
      for (size_t i = 1; i < paths.size(); i++) {
         char parent[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE];
         VmdbPath_Split(paths[i].c_str(), parent, name);
         VmdbSchemaInfo info;
         Vmdb_GetSchema(db, paths[i].c_str(), &info);
         // Cutting the "/cfg/" prefix makes the parent relative: "/cfg/a/" becomes "a/" and
         // "/cfg/" becomes "", ready to be appended to a place such as "/m/c7/".
         Record r{std::string(parent + strlen("/cfg/")), name, info.protection,
                  info.versionMajor, info.versionMinor, info.type,
                  info.defaultValue != nullptr, info.defaultValue ? info.defaultValue : "", {}};
         for (uint32_t k = 0; k < info.numEnumValues; k++) {
            r.values.push_back(info.enumValues[k]);
         }
         // Must come after the default and the enum values have been copied into r.
         VmdbDb_FreeSchemaInfo(db, &info);
         out.push_back(r);
      }
      VmdbDb_Release(db);
      return out;
   }();
   return records;
}

VmdbDb *
NewDbWithPlaces()
{
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbSchema_DeclareNode(db, "/", "m", 1, 0, 0, VMDB_TYPE_NONE, nullptr);
   for (int i = 0; i < kPlaces; i++) {
      char name[16];
      // The names must agree with the "/m/c%d/" paths that both benchmarks format.
      snprintf(name, sizeof name, "c%d", i);
      VmdbSchema_DeclareNode(db, "/m/", name, 1, 0, 0, VMDB_TYPE_NONE, nullptr);
   }
   return db;
}

void
BM_CfgTables(benchmark::State &state)
{
   for (auto _ : state) {
      state.PauseTiming();
      VmdbDb *db = NewDbWithPlaces();
      state.ResumeTiming();
      for (int i = 0; i < kPlaces; i++) {
         char place[32];
         snprintf(place, sizeof place, "/m/c%d/", i);
         VmdbSchemaDeclCtx ctx;
         // Each place gets a fresh context, so the status tested below belongs to this place
         // alone.
         VmdbSchemaDecl_InitCtx(&ctx, db, place);
         VmdbSchemaDeclCfg(&ctx);
         if (ctx.status < 0) {
            state.SkipWithError("declaration failed");
         }
      }
      state.PauseTiming();
      VmdbDb_Release(db);
      state.ResumeTiming();
   }
   state.SetItemsProcessed(state.iterations() * kPlaces * 299);
}
BENCHMARK(BM_CfgTables)->Unit(benchmark::kMillisecond);

/* Baseline: the database's work alone. */
void
BM_CfgDirectCalls(benchmark::State &state)
{
   const std::vector<Record> &records = FlatRecords();
   // The item counts use the literal 299, so a changed table has to be noticed here.
   if (records.size() != 299) {
      state.SkipWithError("unexpected record count");
   }
   std::vector<std::vector<const char *>> enums;
   for (const Record &r : records) {
      std::vector<const char *> v;
      for (const std::string &s : r.values) {
         v.push_back(s.c_str());
      }
      // The list carries no count when it is passed as a type, so a null pointer ends it.
      v.push_back(nullptr);
      enums.push_back(v);
   }
   std::vector<std::string> parents;   // every place's parent paths, made once
   for (int i = 0; i < kPlaces; i++) {
      char place[32];
      snprintf(place, sizeof place, "/m/c%d/", i);
      for (const Record &r : records) {
         // Stored place by place, so record k of place i is at i * 299 + k: place 2, record 5 is
         // entry 603.
         parents.push_back(place + r.parent);
      }
   }
   for (auto _ : state) {
      state.PauseTiming();
      VmdbDb *db = NewDbWithPlaces();
      state.ResumeTiming();
      for (int i = 0; i < kPlaces; i++) {
         for (size_t k = 0; k < records.size(); k++) {
            const Record &r = records[k];
            // The type argument has two forms: the address of the value list for an enum, the
            // plain type code for the rest.
            uintptr_t type = r.type == VMDB_TYPE_ENUM ? (uintptr_t)enums[k].data()
                                                      : (uintptr_t)r.type;
            VmdbSchema_DeclareNode(db, parents[i * records.size() + k].c_str(), r.name.c_str(),
                                   r.protection, r.major, r.minor, type,
                                   r.hasDefault ? r.def.c_str() : nullptr);
         }
      }
      state.PauseTiming();
      VmdbDb_Release(db);
      state.ResumeTiming();
   }
   state.SetItemsProcessed(state.iterations() * kPlaces * 299);
}
BENCHMARK(BM_CfgDirectCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
