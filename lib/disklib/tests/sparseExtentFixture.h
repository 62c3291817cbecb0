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
#include <string.h>
#include <random>
#include <string>
#include <vector>

#include "diskChainFixture.h"
#include "diskLibCheck.h"
#include "diskLibSparse.h"

/* Grains of 8 sectors and tables of 128 entries: one table covers 1024 sectors. */
const uint64_t kGrain = 8;

/* The little-endian word at byte `at` of a file's bytes (0 past the end). */
inline uint32_t
Get32(const Bytes &b, size_t at)
{
   uint32_t v = 0;
   if (at + 4 <= b.size()) {
      memcpy(&v, &b[at], 4);
   }
   return v;
}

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
    * The file `path` as a crash after the first `cut` records of the fault
    * back end's log may leave it: every write and size change up to the
    * file's last sync before the cut, and each later one by a coin.
    */
   Bytes CrashState(const std::string &path, const Bytes &initial, size_t cut, std::mt19937 &rng)
   {
      size_t lastSync = 0;
      for (size_t i = 0; i < cut; i++) {
         const AIOFaultRecord *r = AIOFault_LogEntry(i);
         if (r->op == AIOFAULT_SYNC && path == r->fileName) {
            lastSync = i + 1;
         }
      }
      Bytes file = initial;
      for (size_t i = 0; i < cut; i++) {
         const AIOFaultRecord *r = AIOFault_LogEntry(i);
         if (path != r->fileName || r->result != AIOMGR_SUCCESS) {
            continue;
         }
         if (i >= lastSync && rng() % 2 == 0) {
            continue;
         }
         if (r->op == AIOFAULT_WRITE) {
            if (file.size() < r->offset + r->length) {
               file.resize(r->offset + r->length, 0);
            }
            std::copy(r->data, r->data + r->length, file.begin() + r->offset);
         } else if (r->op == AIOFAULT_SETSIZE) {
            file.resize(r->offset, 0);
         }
      }
      return file;
   }

   /*
    * Opens the disk "<name>.rkdk" (over "<name>-s001.rkdk" of `sectors`
    * sectors) as a chain, repairing the sparse file through a header-only
    * open first when the open asks for it.
    */
   DiskChain *OpenRepaired(const std::string &name, uint64_t sectors, bool *repaired)
   {
      *repaired = false;
      DiskChain *chain = NULL;
      DiskLibError err = Open(name + ".rkdk", DISKLIB_OPEN_CHAIN, &chain);
      if (DISKLIB_ERROR_KIND(err) != DISKLIBERR_NEEDSREPAIR) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, err);
         return chain;
      }
      *repaired = true;
      DiskExtent *extent = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS,
                SparseExtent_Ops.open(DISKLIB_OPEN_INFO_ONLY, 2,
                                      ("\"" + name + "-s001.rkdk\"").c_str(), dir.c_str(), 16, 0,
                                      sectors, NULL, &extent));
      if (extent == NULL) {
         return NULL;
      }
      DiskLibCheckResult result = {};
      DiskLibCheckData *data = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.check(extent, &result, &data));
      EXPECT_FALSE(result.unrepairable);
      if (data != NULL) {
         EXPECT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.repair(extent, data));
         SparseExtent_Ops.freeCheckResult(data);
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, SparseExtent_Ops.close(extent));
      EXPECT_EQ(DISKLIBERR_SUCCESS, Open(name + ".rkdk", DISKLIB_OPEN_CHAIN, &chain));
      return chain;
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
