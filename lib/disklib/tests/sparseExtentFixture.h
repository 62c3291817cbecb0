/*
 * sparseExtentFixture.h --
 *
 *    Small sparse disks in a scratch directory: a hosted sparse file made
 *    by the extent's own create, a descriptor naming it (optionally as the
 *    child of another disk), and requests that may complete later: with
 *    the fault back end holding transfers, a request is finished by
 *    completing held transfers until its callback has run.
 */
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "diskChainFixture.h"
#include "diskLibCheck.h"
#include "diskLibSparse.h"

/* Grains of 8 sectors and tables of 128 entries: one table covers 1024 sectors. */
const uint64_t kGrain = 8;

class SparseFixture : public DiskChainFixture {
protected:
   void SetUp() override
   {
      DiskChainFixture::SetUp();
      DiskLib_Options()->defaultGTEsPerGT = 128;
   }

   /* A new hosted sparse file of `sectors` sectors. */
   void MakeSparse(const std::string &file, uint64_t sectors, uint64_t grain = kGrain)
   {
      std::string path = Path(file);
      DiskLibExtentCreateParam p = {};
      p.backingFile = path.c_str();
      p.type = DISK_EXTENT_SPARSE;
      p.length = sectors;
      p.sparse.grainSize = grain;
      p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
      ASSERT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.create(&p, NULL, 0, NULL));
   }

   /* "<name>.rkdk" over "<name>-s001.rkdk"; a parent name makes it that disk's child. */
   void SparseDisk(const std::string &name, uint64_t sectors, uint32_t cid,
                   const std::string &parent = "", uint32_t parentCID = 0xFFFFFFFFu)
   {
      MakeSparse(name + "-s001.rkdk", sectors);
      Descriptor(name + ".rkdk",
                 "RW " + std::to_string(sectors) + " SPARSE \"" + name + "-s001.rkdk\"", cid,
                 parent.empty() ? 0xFFFFFFFFu : parentCID,
                 parent.empty() ? "" : parent + ".rkdk");
   }

   /* A flat base disk "<name>.rkdk" whose sectors hold Pattern(sectors, seed). */
   void FlatDisk(const std::string &name, uint64_t sectors, uint32_t cid, uint8_t seed)
   {
      ASSERT_TRUE(WriteFileBytes(Path(name + "-f001.rkdk"), Pattern(sectors, seed)));
      Descriptor(name + ".rkdk",
                 "RW " + std::to_string(sectors) + " FLAT \"" + name + "-f001.rkdk\" 0", cid);
   }

   /*
    * Requests in flight at once: each is issued, then held transfers are
    * completed until every callback has run (bounded by the transfers
    * the requests can cause).
    */
   struct Pending {
      std::vector<Bytes> pieces;
      std::vector<struct iovec> entries;
      IOVector iov;
      DiskLibCompletion completion;
      IOResult result;
   };

   Pending *Issue(DiskChain *chain, bool read, uint64_t sector, const Bytes &data)
   {
      Pending *p = new Pending;
      p->pieces.push_back(data);
      p->iov = PiecesVector(read, sector, p->pieces, p->entries);
      DiskLibCompletion_Init(&p->completion, p->iov.numBytes, RecordIO, &p->result);
      EXPECT_EQ(DISKLIBERR_ASYNC, DiskChain_Ops_Chain.asyncIO(chain, &p->iov, &p->completion));
      return p;
   }

   /* Completes held transfers until every request has finished. */
   void Settle(const std::vector<Pending *> &requests)
   {
      for (int rounds = 0; rounds < 100000; rounds++) {
         bool all = true;
         for (Pending *p : requests) {
            all = all && p->result.calls == 1;
         }
         if (all) {
            return;
         }
         ASSERT_EQ(1u, AIOFault_Complete(1)) << "a request waits on nothing";
      }
      FAIL() << "requests did not finish";
   }
};
