/*
 * One query with one comparison over 10k array elements
 * (SELECT FROM $arr/# WHERE $n < 5000), beside its baseline: the same walk
 * written by hand with the context's next-sibling and get operations.
 * The difference is what the query layer costs on top of the reads.
 */

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "vmdb.h"
#include "vmdbQuery.h"

namespace {

constexpr int kElements = 10000;
// The values run from 1 to 10000 and the comparison is strict, so 1 to 4999 match and both
// benchmarks should count 4999.
constexpr int kLimit = 5000;

struct Tree {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   Tree()
   {
      Vmdb_AllocDb(&db);
      VmdbSchema_DeclareNode(db, "/", "arr", 1, 0, 0, VMDB_TYPE_NONE, nullptr);
      VmdbSchema_DeclareNode(db, "/", "arr/#", 1, 0, 0, VMDB_TYPE_NONE, nullptr);
      VmdbSchema_DeclareNode(db, "/", "arr/#/n", 1, 0, 0, VMDB_TYPE_STR, nullptr);
      VmdbSchema_DeclareNode(db, "/", "arr/#/name", 1, 0, 0, VMDB_TYPE_STR, nullptr);
      Vmdb_AllocCtx(db, &ctx);
      // One transaction covers all 20000 puts, so they are committed together.
      Vmdb_BeginTransaction(ctx);
      for (int e = 1; e <= kElements; e++) {
         char path[VMDB_PATH_SIZE];
         // The index in the path is hex while the stored value is decimal text: element 10 is
         // "/arr/#a/n" holding "10", and the last one is #2710.
         snprintf(path, sizeof path, "/arr/#%x/n", e);
         Vmdb_Set(ctx, path, std::to_string(e).c_str());
         snprintf(path, sizeof path, "/arr/#%x/name", e);
         Vmdb_Set(ctx, path, "element");
      }
      Vmdb_EndTransaction(ctx, true);
   }
   ~Tree()
   {
      // The context belongs to the database, so it is freed before the database is released.
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
   }
};

Tree &
TheTree()
{
   // Built on the first call, which both benchmarks make before their timed loop, and then shared,
   // so filling the tree is not measured.
   static Tree tree;
   return tree;
}

void
BM_Query(benchmark::State &state)
{
   Tree &t = TheTree();
   VmdbQuery *q = VmdbQuery_Alloc();
   // Parsed once outside the loop: only execution and fetching the matches are timed.
   VmdbQuery_Parse(q, ("SELECT FROM $arr/# WHERE $n < " + std::to_string(kLimit)).c_str(),
                   nullptr);
   int matches = 0;
   for (auto _ : state) {
      if (VmdbQuery_Execute(q, t.ctx, nullptr) < 0) {
         state.SkipWithError("query failed");
         break;
      }
      char buf[VMDB_PATH_SIZE];
      // Reset on each pass, so the counter shows the matches of one pass rather than a sum.
      matches = 0;
      while (VmdbQuery_NextMatch(q, buf) == 0) {
         matches++;
      }
   }
   state.counters["matches"] = matches;
   // Scaled by the iteration count and divided by time; it rates the elements walked, not those
   // matched.
   state.counters["elements/s"] =
      benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate);
   VmdbQuery_Free(q);
}
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond);

/* Baseline: the same selection with plain context calls. */
void
BM_HandWalk(benchmark::State &state)
{
   Tree &t = TheTree();
   int matches = 0;
   for (auto _ : state) {
      matches = 0;
      char child[VMDB_PATH_SIZE] = "#";
      char next[VMDB_PATH_SIZE];
      // The names below are relative to this path. The context is shared with BM_Query, so the
      // root is put back after each walk.
      Vmdb_SetCurrentPath(t.ctx, "/arr/");
      while (Vmdb_GetNextSibling(t.ctx, child, next) == VMDB_S_OK) {
         strcpy(child, next);
         char value[VMDB_PATH_SIZE];
         // "n" is appended directly, so the sibling's name has to end in a slash: "#1/" gives
         // "#1/n".
         std::string path = std::string(child) + "n";
         if (Vmdb_Get(t.ctx, path.c_str(), value, sizeof value) >= 0 &&
             atoi(value) < kLimit) {
            char abs[VMDB_PATH_SIZE];
            Vmdb_GetAbsPath(t.ctx, child, abs);
            matches++;
            benchmark::DoNotOptimize(abs);
         }
      }
      Vmdb_SetCurrentPath(t.ctx, "/");
   }
   state.counters["matches"] = matches;
   state.counters["elements/s"] =
      benchmark::Counter(kElements, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HandWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
