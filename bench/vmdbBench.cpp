/*
 * Get and set on a tree of 100k values (10k array elements x 10 leaves),
 * one at a time and in batches of 1000 inside one transaction, beside a
 * std::map<std::string, std::string> keyed by the same paths.
 */

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "vmdb.h"

namespace {

constexpr int kElements = 10000;
constexpr int kLeaves = 10;
constexpr int kBatch = 1000;

std::vector<std::string> &
Paths()
{
   static std::vector<std::string> paths = [] {
      std::vector<std::string> p;
      for (int e = 1; e <= kElements; e++) {
         char hex[32];
         snprintf(hex, sizeof hex, "%x", e);
         for (int l = 0; l < kLeaves; l++) {
            p.push_back(std::string("/arr/#") + hex + "/leaf" + std::to_string(l) + "/");
         }
      }
      /* Visit in a scattered order so that neither side gets cache luck. */
      for (size_t i = 0; i < p.size(); i++) {
         std::swap(p[i], p[(i * 7919) % p.size()]);
      }
      return p;
   }();
   return paths;
}

struct Tree {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   Tree()
   {
      Vmdb_AllocDb(&db);
      char p[VMDB_PATH_SIZE] = "/";
      VmdbSchema_DeclareNode(db, p, "arr", 1, 0, 0, VMDB_TYPE_NONE, nullptr);
      VmdbSchema_DeclareNode(db, p, "arr/#", 1, 0, 0, VMDB_TYPE_NONE, nullptr);
      for (int l = 0; l < kLeaves; l++) {
         VmdbSchema_DeclareNode(db, p, ("arr/#/leaf" + std::to_string(l)).c_str(), 1, 0, 0,
                                VMDB_TYPE_STR, nullptr);
      }
      Vmdb_AllocCtx(db, &ctx);
      Vmdb_BeginTransaction(ctx);
      for (const std::string &path : Paths()) {
         Vmdb_Set(ctx, path.c_str(), "initial value");
      }
      Vmdb_EndTransaction(ctx, true);
   }
   ~Tree()
   {
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
   }
};

Tree &
TheTree()
{
   static Tree tree;
   return tree;
}

std::map<std::string, std::string> &
TheMap()
{
   static std::map<std::string, std::string> m = [] {
      std::map<std::string, std::string> m;
      for (const std::string &path : Paths()) {
         m[path] = "initial value";
      }
      return m;
   }();
   return m;
}

void
BM_VmdbGet(benchmark::State &state)
{
   Tree &t = TheTree();
   const auto &paths = Paths();
   size_t i = 0;
   char buf[64];
   for (auto _ : state) {
      Vmdb_Get(t.ctx, paths[i].c_str(), buf, sizeof buf);
      benchmark::DoNotOptimize(buf);
      i = (i + 1) % paths.size();
   }
   state.SetItemsProcessed(state.iterations());
}

void
BM_MapGet(benchmark::State &state)
{
   auto &m = TheMap();
   const auto &paths = Paths();
   size_t i = 0;
   char buf[64];
   for (auto _ : state) {
      auto it = m.find(paths[i]);
      snprintf(buf, sizeof buf, "%s", it->second.c_str());
      benchmark::DoNotOptimize(buf);
      i = (i + 1) % paths.size();
   }
   state.SetItemsProcessed(state.iterations());
}

void
BM_VmdbSet(benchmark::State &state)
{
   Tree &t = TheTree();
   const auto &paths = Paths();
   size_t i = 0;
   unsigned n = 0;
   char val[32];
   for (auto _ : state) {
      snprintf(val, sizeof val, "value %u", n++);
      Vmdb_Set(t.ctx, paths[i].c_str(), val);
      i = (i + 1) % paths.size();
   }
   state.SetItemsProcessed(state.iterations());
}

void
BM_MapSet(benchmark::State &state)
{
   auto &m = TheMap();
   const auto &paths = Paths();
   size_t i = 0;
   unsigned n = 0;
   char val[32];
   for (auto _ : state) {
      snprintf(val, sizeof val, "value %u", n++);
      m[paths[i]] = val;
      i = (i + 1) % paths.size();
   }
   state.SetItemsProcessed(state.iterations());
}

/* Batches: 1000 operations per iteration, gets in one read transaction,
 * sets in one committed transaction. */
void
BM_VmdbGetBatch(benchmark::State &state)
{
   Tree &t = TheTree();
   const auto &paths = Paths();
   size_t i = 0;
   char buf[64];
   for (auto _ : state) {
      Vmdb_BeginTransaction(t.ctx);
      for (int k = 0; k < kBatch; k++) {
         Vmdb_Get(t.ctx, paths[i].c_str(), buf, sizeof buf);
         benchmark::DoNotOptimize(buf);
         i = (i + 1) % paths.size();
      }
      Vmdb_EndTransaction(t.ctx, true);
   }
   state.SetItemsProcessed(state.iterations() * kBatch);
}

void
BM_MapGetBatch(benchmark::State &state)
{
   auto &m = TheMap();
   const auto &paths = Paths();
   size_t i = 0;
   char buf[64];
   for (auto _ : state) {
      for (int k = 0; k < kBatch; k++) {
         auto it = m.find(paths[i]);
         snprintf(buf, sizeof buf, "%s", it->second.c_str());
         benchmark::DoNotOptimize(buf);
         i = (i + 1) % paths.size();
      }
   }
   state.SetItemsProcessed(state.iterations() * kBatch);
}

void
BM_VmdbSetBatch(benchmark::State &state)
{
   Tree &t = TheTree();
   const auto &paths = Paths();
   size_t i = 0;
   unsigned n = 0;
   char val[32];
   for (auto _ : state) {
      Vmdb_BeginTransaction(t.ctx);
      for (int k = 0; k < kBatch; k++) {
         snprintf(val, sizeof val, "value %u", n++);
         Vmdb_Set(t.ctx, paths[i].c_str(), val);
         i = (i + 1) % paths.size();
      }
      if (Vmdb_EndTransaction(t.ctx, true) < 0) {
         state.SkipWithError("commit failed");
      }
   }
   state.SetItemsProcessed(state.iterations() * kBatch);
}

void
BM_MapSetBatch(benchmark::State &state)
{
   auto &m = TheMap();
   const auto &paths = Paths();
   size_t i = 0;
   unsigned n = 0;
   char val[32];
   for (auto _ : state) {
      for (int k = 0; k < kBatch; k++) {
         snprintf(val, sizeof val, "value %u", n++);
         m[paths[i]] = val;
         i = (i + 1) % paths.size();
      }
   }
   state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_MapGet);
BENCHMARK(BM_VmdbGet);
BENCHMARK(BM_MapGetBatch);
BENCHMARK(BM_VmdbGetBatch);
BENCHMARK(BM_MapSet);
BENCHMARK(BM_VmdbSet);
BENCHMARK(BM_MapSetBatch);
BENCHMARK(BM_VmdbSetBatch);

BENCHMARK_MAIN();
