/*
 * sparseExtentModelTest.cpp --
 *
 *    Random reads and writes (partial grains, runs across grains and
 *    tables, zeros over the parent's data) on a sparse child over a sparse
 *    parent, against a flat copy of what the disk must hold.  Transfers
 *    complete inside the calls, or are held by the back end and completed
 *    later with several requests in flight; the disk then closes, reopens
 *    and checks clean.
 */

#include <gtest/gtest.h>
#include <random>

#include "sparseExtentFixture.h"

namespace {

const uint64_t kSectors = 3072;   /* three tables */

struct Range {
   uint64_t start, sectors;
   bool Overlaps(const Range &o) const
   {
      return start < o.start + o.sectors && o.start < start + sectors;
   }
};

class SparseExtentModel : public SparseFixture, public ::testing::WithParamInterface<bool> {
protected:
   void SetUp() override
   {
      SparseFixture::SetUp();
      reference.assign(kSectors * 512, 0);
   }

   Range RandomRange(std::mt19937 &rng)
   {
      std::uniform_int_distribution<uint64_t> len(1, 3 * kGrain + 3);
      uint64_t n = len(rng);
      std::uniform_int_distribution<uint64_t> at(0, kSectors - n);
      return Range{at(rng), n};
   }

   Bytes RandomData(std::mt19937 &rng, const Range &r)
   {
      Bytes b(r.sectors * 512);
      if (rng() % 5 == 0) {
         return b;   /* zeros: over the parent they must hide its data */
      }
      uint8_t v = (uint8_t)rng();
      for (size_t i = 0; i < b.size(); i += 64) {
         std::fill(b.begin() + i, b.begin() + i + 64, (uint8_t)(v + i / 64));
      }
      return b;
   }

   void Apply(const Range &r, const Bytes &data)
   {
      std::copy(data.begin(), data.end(), reference.begin() + r.start * 512);
   }

   Bytes Expected(const Range &r)
   {
      return Bytes(reference.begin() + r.start * 512,
                   reference.begin() + (r.start + r.sectors) * 512);
   }

   /* `ops` requests, one at a time or in batches of disjoint ranges held by the back end. */
   void Run(DiskChain *chain, std::mt19937 &rng, int ops, bool deferred)
   {
      int done = 0;
      while (done < ops) {
         size_t batch = deferred ? 1 + rng() % 5 : 1;
         std::vector<Range> ranges;
         std::vector<Pending *> requests;
         std::vector<Bytes> written;
         AIOFault_SetDefer(deferred);
         while (ranges.size() < batch) {
            Range r = RandomRange(rng);
            bool clash = false;
            for (const Range &o : ranges) {
               clash = clash || r.Overlaps(o);
            }
            if (clash) {
               continue;
            }
            ranges.push_back(r);
            bool read = rng() % 3 == 0;
            written.push_back(read ? Bytes() : RandomData(rng, r));
            requests.push_back(Issue(chain, read, r.start, read ? Bytes(r.sectors * 512, 0xEE)
                                                                  : written.back()));
         }
         Settle(requests);
         AIOFault_SetDefer(false);
         for (size_t i = 0; i < requests.size(); i++) {
            EXPECT_EQ(DISKLIBERR_SUCCESS, requests[i]->result.result);
            if (requests[i]->iov.read) {
               EXPECT_EQ(Expected(ranges[i]), requests[i]->pieces[0])
                  << "read of " << ranges[i].sectors << " at " << ranges[i].start << " op "
                  << done;
            } else {
               Apply(ranges[i], written[i]);
            }
            delete requests[i];
         }
         done += (int)batch;
      }
   }

   void ExpectWhole(DiskChain *chain)
   {
      Bytes all;
      EXPECT_EQ(DISKLIBERR_SUCCESS, Read(chain, 0, kSectors, &all).result);
      EXPECT_EQ(reference, all);
   }

   Bytes reference;
};

TEST_P(SparseExtentModel, ChildOverParentMatchesAFlatCopy)
{
   const bool deferred = GetParam();
   for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::string p = "p" + std::to_string(seed), c = "c" + std::to_string(seed);
      reference.assign(kSectors * 512, 0);
      std::mt19937 rng(seed);
      SparseDisk(p, kSectors, 0x100 + seed);
      DiskChain *chain = OpenOK(p + ".rkdk");
      ASSERT_NE(nullptr, chain);
      Run(chain, rng, 30, false);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));

      /* The parent took a new content identifier with its first write. */
      std::string text = TextOf(ReadFileBytes(Path(p + ".rkdk")));
      uint32_t parentCID = (uint32_t)strtoul(text.substr(text.find("CID=") + 4, 8).c_str(),
                                             NULL, 16);
      SparseDisk(c, kSectors, 0x200 + seed, p, parentCID);
      chain = OpenOK(c + ".rkdk");
      ASSERT_NE(nullptr, chain);
      Run(chain, rng, 150, deferred);
      ExpectWhole(chain);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));

      chain = OpenOK(c + ".rkdk");
      ASSERT_NE(nullptr, chain) << "the check at open finds nothing";
      ExpectWhole(chain);
      DiskLibCheckList *list = NULL;
      DiskLibCheckResult result = {};
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskChain_Ops_Chain.check(chain, 0, &result, &list));
      EXPECT_FALSE(result.needsRepair || result.unrepairable || result.damage ||
                   result.headerUnusable);
      DiskChain_Ops_Chain.freeCheckResult(list);
      ASSERT_EQ(DISKLIBERR_SUCCESS, Close(chain));
   }
}

INSTANTIATE_TEST_SUITE_P(Completion, SparseExtentModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                            return info.param ? std::string("Deferred") : std::string("Inline");
                         });

}  // namespace
