/*
 * sparseExtentCrashTest.cpp --
 *
 *    What a crash can leave of a sparse child over a flat parent.  Two
 *    sessions of random writes run on the fault back end, whose log holds
 *    every write and sync that reached the child's file.  Each crash state
 *    is the file as it was, plus every logged write up to the last sync
 *    before the crash point, plus a random part of the writes after that
 *    sync.  Every state must open (after a repair when the open asks for
 *    one), and every sector must read its last durable value or a value
 *    written after it: never zeros over the parent's data, never a grain
 *    of another sector.
 *
 *    Durable: a write whose request finished before a sync (under
 *    "noDelay" the tables are written before the request finishes), or
 *    before two syncs in a big job (the sync that ends its batch comes
 *    before the batch's tables, the next one after them), or any write of
 *    a session that closed.  Crash points are sampled so that the suite
 *    stays fast in a sanitizer build.
 */

#include <gtest/gtest.h>

#include "sparseExtentFixture.h"

namespace {

const uint64_t kSectors = 1024;

struct DiskWrite {
   uint64_t start, sectors;
   Bytes data;
   size_t finished;   /* log length when the request had finished */
   size_t durable;    /* log length from which it survives any crash */
};

class SparseExtentCrash : public SparseFixture {
protected:
   std::string Child() { return Path(name + "-s001.rkdk"); }
   std::string Disk() { return name + ".rkdk"; }

   /* Sector `s` may read `got` after a crash at `cut`. */
   bool Allowed(uint64_t s, const uint8_t *got, size_t cut)
   {
      /* The newest write that is durable at the cut, and everything written after it. */
      size_t from = 0;
      for (size_t k = 0; k < writes.size(); k++) {
         const DiskWrite &w = writes[k];
         if (s >= w.start && s < w.start + w.sectors && w.durable <= cut) {
            from = k + 1;
         }
      }
      bool parentAllowed = true;
      for (size_t k = 0; k < writes.size(); k++) {
         const DiskWrite &w = writes[k];
         if (s < w.start || s >= w.start + w.sectors) {
            continue;
         }
         if (k + 1 == from) {
            parentAllowed = false;
         }
         if (k + 1 >= from && memcmp(got, &w.data[(s - w.start) * 512], 512) == 0) {
            return true;
         }
      }
      return parentAllowed && memcmp(got, &parent[s * 512], 512) == 0;
   }

   /*
    * Two sessions of random writes, recorded with where they stand in the
    * log.  A write is durable after `syncsToDurable` syncs of the child
    * once its request finished (0: only once its session closed).
    */
   void Workload(std::mt19937 &rng, int syncsToDurable, bool bigJob)
   {
      for (int session = 0; session < 2; session++) {
         DiskChain *chain = OpenOK(Disk());
         ASSERT_NE(nullptr, chain);
         if (bigJob) {
            ASSERT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.setMode(chain, 1));
         }
         size_t first = writes.size();
         for (int i = 0; i < 14; i++) {
            uint64_t n = 1 + rng() % (2 * kGrain + 2);
            uint64_t start = rng() % (kSectors / 4 - n);   /* a quarter: grains get rewritten */
            Bytes data = Pattern(n, (uint8_t)(0x80 + writes.size() * 7));
            if (rng() % 6 == 0) {
               data.assign(n * 512, 0);
            }
            EXPECT_EQ(DISKLIBERR_SUCCESS, Write(chain, start, data).result);
            writes.push_back(DiskWrite{start, n, data, AIOFault_LogLength(), SIZE_MAX});
         }
         ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
         for (size_t k = first; k < writes.size(); k++) {
            writes[k].durable = AIOFault_LogLength();
            int syncs = 0;
            for (size_t i = writes[k].finished; syncsToDurable > 0 && i < AIOFault_LogLength();
                 i++) {
               const AIOFaultRecord *r = AIOFault_LogEntry(i);
               if (r->op == AIOFAULT_SYNC && Child() == r->fileName &&
                   ++syncs == syncsToDurable) {
                  writes[k].durable = i + 1;
                  break;
               }
            }
         }
      }
   }

   std::vector<DiskWrite> writes;
   Bytes parent;
   std::string name;
};

TEST_F(SparseExtentCrash, EveryStateOpensAndReadsOnlyWhatWasWritten)
{
   struct Case {
      const char *name;
      uint32_t policy;
      uint32_t maxUnsynced;
      int syncsToDurable;
      bool bigJob;   /* batches of maxUnsynced grains, then their tables */
   } cases[] = {
      {"noDelay", 0, 64, 1, false},
      {"delayToFlush", 1, 2, 0, false},
      {"delayToGTChange", 2, 3, 0, false},
      {"big job", 1, 3, 2, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskLib_Options()->gtWritePolicy = c.policy;
      DiskLib_Options()->rgtWritePolicy = c.policy;
      DiskLib_Options()->bigJobGTWritePolicy = c.policy;
      DiskLib_Options()->bigJobRGTWritePolicy = c.policy;
      DiskLib_Options()->maxUnsyncedWrites = c.maxUnsynced;
      DiskLib_Options()->bigJobMaxDirtyGTEs = c.maxUnsynced;
      writes.clear();
      name = std::string("c-") + c.name;
      FlatDisk("p", kSectors, 0x11, 1);
      parent = Pattern(kSectors, 1);
      SparseDisk(name, kSectors, 0x22, "p", 0x11);
      Bytes initial = ReadFileBytes(Child());
      Bytes descriptor = ReadFileBytes(Path(Disk()));

      std::mt19937 rng(c.policy + 7);
      AIOFault_Reset();
      Workload(rng, c.syncsToDurable, c.bigJob);
      ASSERT_FALSE(HasFailure());

      /* Opening the states adds to the log; the workload's part stays as it was. */
      size_t length = AIOFault_LogLength();
      size_t step = length / 40 + 1;
      int repairs = 0, states = 0;
      for (size_t cut = 0; cut <= length; cut += step) {
         for (int variant = 0; variant < 2; variant++) {
            std::mt19937 pick((uint32_t)(cut * 2 + variant));
            Bytes state = CrashState(Child(), initial, cut, pick);
            ASSERT_TRUE(WriteFileBytes(Child(), state));
            ASSERT_TRUE(WriteFileBytes(Path(Disk()), descriptor));
            bool repaired = false;
            DiskChain *chain = OpenRepaired(name, kSectors, &repaired);
            ASSERT_NE(nullptr, chain) << "cut " << cut;
            repairs += repaired;
            states++;
            Bytes all;
            ASSERT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, kSectors, &all).result);
            for (uint64_t s = 0; s < kSectors; s++) {
               ASSERT_TRUE(Allowed(s, &all[s * 512], cut))
                  << "sector " << s << " after a crash at log entry " << cut << " of " << length;
            }
            Close(chain);
         }
      }
      EXPECT_LT(0, repairs) << "no state needed a repair: the crash points miss the writes";
      EXPECT_LT(repairs, states);
   }
}

}  // namespace
