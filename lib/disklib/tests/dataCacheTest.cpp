/*
 * dataCacheTest.cpp --
 *
 *    The data cache over a real chain of flat files.  The cache talks to a
 *    thin stand-in chain that forwards every call to the real one and
 *    records the reads and writes it passes on, so a test sees which runs
 *    the cache issues; the fault back end holds requests when a test wants
 *    them in flight.
 */

#include <memory>
#include <random>

#include "diskChainFixture.h"
#include "diskLibDataCache.h"

namespace {

struct ChainCall {
   bool read;
   uint64_t start;
   uint64_t sectors;
};

// Shared by the forwarding functions, which are plain function pointers and so have no fixture to
// look in. SetUp assigns a fresh value, and MakeDisk must set `real` before the cache is started.
struct Forward {
   DiskChain *real = NULL;
   std::vector<ChainCall> calls;
   uint64_t grain = 0;              /* reported as the top link's grain when not 0 */
   uint32_t createType = 0;         /* reported as the top link's create type when not 0 */
   DiskLibError infoError = DISKLIBERR_SUCCESS;
};

Forward gForward;

DiskLibError
ForwardAsyncIO(DiskChain *, IOVector *iov, DiskLibCompletion *completion)
{
   gForward.calls.push_back({iov->read, iov->startSector, iov->numSectors});
   return DiskChain_Ops_Chain.asyncIO(gForward.real, iov, completion);
}

// Changes the reported layout of a disk that is still one flat file. With grain 64, for example,
// the first extent of link 0 is reported as sparse with kindValue 64. An injected infoError
// returns before *info is written, so the caller gets no record to use or free.
DiskLibError
ForwardGetInfo(DiskChain *, DiskLibChainInfo **info)
{
   if (gForward.infoError != DISKLIBERR_SUCCESS) {
      return gForward.infoError;
   }
   DiskLibError err = DiskChain_Ops_Chain.getInfo(gForward.real, info);
   if (err == DISKLIBERR_SUCCESS && gForward.grain != 0) {
      (*info)->links[0]->extents[0]->type = DISK_EXTENT_SPARSE;
      (*info)->links[0]->extents[0]->kindValue = gForward.grain;
   }
   if (err == DISKLIBERR_SUCCESS && gForward.createType != 0) {
      (*info)->links[0]->createType = gForward.createType;
   }
   return err;
}

void
ForwardDrain(DiskChain *)
{
   DiskChain_Ops_Chain.drain(gForward.real);
}

/* One request in flight: its buffer, vector and completion stay put. */
struct Request {
   // The iov points at `entry`, `entry` points into `data`, and the completion carries the
   // request's address. A request must therefore not be moved or have its buffer resized once it
   // is issued; the fixture keeps each one behind a unique_ptr for this reason.
   Bytes data;
   struct iovec entry;
   IOVector iov;
   DiskLibCompletion completion;
   IOResult r;
   uint64_t issued = 0;             /* event counter when issued and when completed */
   uint64_t completed = 0;
};

// One counter for both issues and completions, so any two events can be put in order. It is
// incremented before use, so the first event is 1 and a `completed` of 0 means the request is
// still waiting.
uint64_t gEvents = 0;

// Counts the calls instead of setting a flag, so that a test can tell a request completed twice
// from one completed once.
void
RequestDone(void *data, DiskLibError result)
{
   Request *req = static_cast<Request *>(data);
   req->r.calls++;
   req->r.result = result;
   req->completed = ++gEvents;
}

// Starts from the library's own default options, so a test changes just the parameters it is
// about.
DataCacheParams
Defaults()
{
   DataCacheParams p;
   DataCache_ParamsFromOptions(&DiskLib_DefaultOptions, &p);
   return p;
}

// A test calls MakeDisk, then Start, then issues requests through Issue or its wrappers. Requests
// that go to `real` directly, as in ChainBytes, bypass both the cache and the record in
// gForward.calls.
class DataCacheTest : public DiskChainFixture {
protected:
   // The table is a copy of the real chain's operations with three entries replaced, so the
   // remaining operations behave as before. Since the copy is a member, what is registered here
   // points into the fixture.
   void SetUp() override
   {
      DiskChainFixture::SetUp();
      gForward = Forward();
      gEvents = 0;
      ops = DiskChain_Ops_Chain;
      ops.asyncIO = ForwardAsyncIO;
      ops.getInfo = ForwardGetInfo;
      ops.drain = ForwardDrain;
      DiskLevel_RegisterOps(DISKLEVEL_CHAIN, &ops);
   }
   // The cache goes first, while the chain, the handle and the requests still exist. A NULL
   // dataCache means that Start failed, was not called or that the test has already called
   // DataCache_Exit. Deferral is a setting of the fault back end and not of the fixture, so it is
   // switched off and held requests are released before the base class cleans up.
   void TearDown() override
   {
      if (handle.dataCache != NULL) {
         DataCache_Exit(&handle);
      }
      AIOFault_SetDefer(false);
      AIOFault_Complete(SIZE_MAX);
      DiskChainFixture::TearDown();
   }

   /* A disk of `sectors` sectors, each filled with its own number plus `seed`. */
   void MakeDisk(uint64_t sectors, const std::string &createType = "custom")
   {
      ASSERT_TRUE(WriteFileBytes(Path("d-f.rkdk"), Pattern(sectors, 0x30)));
      Descriptor("d.rkdk", "RW " + std::to_string(sectors) + " FLAT \"d-f.rkdk\" 0\n", 0x51, 0xFFFFFFFFu,
                 "", createType);
      real = OpenOK("d.rkdk");
      ASSERT_NE(nullptr, real);
      gForward.real = real;
      // A shallow copy whose header alone is changed to use the forwarding table. `real` keeps its
      // own table, which lets ForwardAsyncIO call down without coming back to itself.
      stand = *real;
      stand.header.ops = &ops;
      handle = DiskLibHandleStruct();
      handle.chain = &stand;
      /* The first write of an open gives the link a new content identifier. */
      std::vector<Bytes> warm{Pattern(1, 0x30)};
      // Sector 0 is written with the bytes it already holds, so the contents stay equal to the
      // pattern. The write goes to `real`, so gForward.calls stays empty.
      EXPECT_EQ(DISKLIBERR_SUCCESS, Transfer(real, false, 0, warm).result);
   }

   // DataCache_Init gets the fixture's copy of the parameters and may correct it. A test can then
   // compare `params` with the values it asked for, which its own variable still holds.
   DiskLibError Start(DataCacheParams p)
   {
      params = p;
      return DataCache_Init(&handle, &params);
   }

   DataCacheStats Stats()
   {
      DataCacheStats s;
      DataCache_GetStats(&handle, &s);
      return s;
   }

   // Without `answer` the call must return DISKLIBERR_ASYNC, which is also the answer when the
   // request has already completed inside the call; the outcome arrives through RequestDone.
   // `data` replaces the filled buffer and must be exactly `sectors` * 512 bytes long, because
   // numBytes is computed from `sectors`. The fill byte makes parts of a buffer that a read left
   // alone stand out.
   Request *Issue(bool read, uint64_t sector, uint64_t sectors, uint8_t fill = 0xEE,
                  DiskLibError *answer = NULL, const Bytes *data = NULL)
   {
      auto req = std::make_unique<Request>();
      req->data.assign(sectors * 512, fill);
      if (data != NULL) {
         req->data = *data;
      }
      req->iov = {};
      req->iov.read = read;
      req->iov.startSector = sector;
      req->iov.numSectors = sectors;
      req->iov.numBytes = sectors * 512;
      req->iov.numEntries = 1;
      req->entry = {req->data.data(), req->data.size()};
      req->iov.entries = &req->entry;
      // The completion has to be ready and the issue event taken before DataCache_RWv, since a
      // cache hit can run RequestDone before that call returns. This keeps `completed` greater
      // than `issued` even then.
      DiskLibCompletion_Init(&req->completion, req->iov.numBytes, RequestDone, req.get());
      req->issued = ++gEvents;
      DiskLibError a = DataCache_RWv(&handle, &req->iov, &req->completion);
      if (answer != NULL) {
         *answer = a;
      } else {
         EXPECT_EQ(DISKLIBERR_ASYNC, a);
      }
      requests.push_back(std::move(req));
      return requests.back().get();
   }

   // The length comes from the data, so 2048 bytes make a write of 4 sectors. The answer is left
   // in lastAnswer for the test to check; nothing is expected of it here.
   Request *IssueWrite(uint64_t sector, const Bytes &data)
   {
      return Issue(false, sector, data.size() / 512, 0, &lastAnswer, &data);
   }

   /* A read completed before the call returned; its bytes. */
   Bytes ReadNow(uint64_t sector, uint64_t sectors)
   {
      // Suits reads that need no held I/O: either deferral is off or the pages are already in the
      // cache. Otherwise the call count is still 0 and the first check fails.
      Request *req = Issue(true, sector, sectors);
      EXPECT_EQ(1, req->r.calls);
      EXPECT_EQ(DISKLIBERR_SUCCESS, req->r.result);
      return req->data;
   }

   /* The disk's bytes as the chain reads them, bypassing the cache. */
   Bytes ChainBytes(uint64_t sector, uint64_t sectors)
   {
      Bytes out;
      EXPECT_EQ(DISKLIBERR_SUCCESS, Read(real, sector, sectors, &out).result);
      return out;
   }

   // Writes are recorded in the same list, so they have to be left out. Tests compare two of these
   // counts to see whether the cache went to the disk.
   size_t ChainReads() const
   {
      size_t n = 0;
      for (const ChainCall &c : gForward.calls) {
         n += c.read ? 1 : 0;
      }
      return n;
   }

   DiskChainOps ops;
   DiskChain *real = NULL;
   DiskChain stand = {};
   DiskLibHandleStruct handle = {};
   DataCacheParams params = {};
   DiskLibError lastAnswer = DISKLIBERR_SUCCESS;
   // Owns each issued request until the test ends or clears the list. The raw pointers that Issue
   // returns, and those the model keeps, are good for that long.
   std::vector<std::unique_ptr<Request>> requests;
};

// The sector number counts from the start of `b`, not of the disk, and the range has to lie inside
// `b`, as nothing checks it here.
Bytes
Slice(const Bytes &b, uint64_t sector, uint64_t sectors)
{
   return Bytes(b.begin() + sector * 512, b.begin() + (sector + sectors) * 512);
}

// The page figures follow from 8-sector pages: 8 is 2 to the power 3, the 2048-sector cache holds
// 256 pages, 512 sectors of read-ahead are 64 pages and the 4096-sector disk has 512 pages.
// grainPages is 0 because a flat extent reports no grain.
TEST_F(DataCacheTest, DefaultsGiveTheDocumentedSizes)
{
   MakeDisk(4096);
   DataCacheParams p = Defaults();
   EXPECT_EQ(2048u, p.maxSize);
   EXPECT_EQ(8u, p.pageSize);
   EXPECT_EQ(512u, p.maxReadAhead);
   EXPECT_EQ(4u, p.maxReadAheadBusy);
   EXPECT_EQ(10000u, p.updateFrequency);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(p));
   ASSERT_NE(nullptr, handle.dataCache);
   DataCacheStats s = Stats();
   EXPECT_EQ(3u, s.pageShift);
   EXPECT_EQ(256u, s.demandLimit);
   EXPECT_EQ(513u, s.numBuckets);
   EXPECT_EQ(64u, s.maxRAPages);
   EXPECT_EQ(16u, s.runPages);
   EXPECT_EQ(4u, s.params.maxReadAheadBusy);
   EXPECT_EQ(64u, s.readAheadLimit);
   EXPECT_EQ(64u, s.quarter);
   EXPECT_EQ(256u, s.queueCeiling);
   EXPECT_EQ(512u, s.numPages);
   EXPECT_EQ(0u, s.grainPages);

   /* Sequential reading grows the read-ahead queue's limit by a quarter up to the ceiling. */
   for (uint64_t sector = 0; sector < 64 * 12; sector += 64) {
      ReadNow(sector, 64);
   }
   EXPECT_EQ(256u, Stats().readAheadLimit);

   DataCache_Exit(&handle);
   EXPECT_EQ(nullptr, handle.dataCache);
}

TEST_F(DataCacheTest, UnusableParametersLeaveTheDiskWithoutACache)
{
   MakeDisk(64);
   struct Case {
      const char *name;
      uint32_t pageSize;
      uint64_t maxSize;
      uint32_t minReadAhead;
      uint32_t maxReadAhead;
      const char *line;
   } cases[] = {
      {"page 256", 256, 2048, 0, 512, "DISKLIB-CACHE :Init: invalid page size 256\n"},
      {"page 3", 3, 2048, 0, 512, "DISKLIB-CACHE :Init: invalid page size 3\n"},
      {"page 1", 1, 2048, 0, 512, "DISKLIB-CACHE :Init: invalid page size 1\n"},
      {"cache below a page", 8, 4, 0, 0,
       "DISKLIB-CACHE :Init: max cache size 4 must be at least page size 8 or 0\n"},
      {"read-ahead below a page", 8, 2048, 0, 4,
       "DISKLIB-CACHE :Init: max read ahead size 4 must be at least page size 8, at most cache "
       "size 2048 - or 0\n"},
      {"read-ahead above the cache", 8, 64, 0, 128,
       "DISKLIB-CACHE :Init: max read ahead size 128 must be at least page size 8, at most cache "
       "size 64 - or 0\n"},
      {"min read-ahead without read-ahead", 8, 2048, 16, 0,
       "DISKLIB-CACHE :Init: min read ahead size 16 must be between page size 8 and max read "
       "ahead size 0 - or 0\n"},
      {"min read-ahead above max", 8, 2048, 64, 32,
       "DISKLIB-CACHE :Init: min read ahead size 64 must be between page size 8 and max read "
       "ahead size 32 - or 0\n"},
   };
   // Each row overrides four values on top of the defaults. The log is compared as a whole, so a
   // refused start must write its one line and nothing else, and must leave the handle without a
   // cache.
   for (const Case &c : cases) {
      capture.Clear();
      DataCacheParams p = Defaults();
      p.pageSize = c.pageSize;
      p.maxSize = c.maxSize;
      p.minReadAhead = c.minReadAhead;
      p.maxReadAhead = c.maxReadAhead;
      EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_KIND(Start(p))) << c.name;
      EXPECT_EQ(nullptr, handle.dataCache) << c.name;
      EXPECT_EQ(c.line, capture.Log()) << c.name;
   }

   capture.Clear();
   // An error from getInfo has to come back unchanged, which is why the whole code is compared
   // here and not just its kind.
   gForward.infoError = DiskLib_MakeError(DISKLIBERR_NOIO, 0);
   EXPECT_EQ(gForward.infoError, Start(Defaults()));
   EXPECT_EQ(nullptr, handle.dataCache);
   EXPECT_NE(std::string::npos, capture.Log().find("DISKLIB-CACHE :Init: GetInfo error 4\n"));
}

// Covers four layouts in turn: a default grain, a grain that is refused, one smaller than the page
// and one larger. DataCache_Exit between them is needed because the handle holds one cache at a
// time.
TEST_F(DataCacheTest, GrainsBoundPagesAndReadAheadRuns)
{
   MakeDisk(2048);

   /* A sparse create type without a grain of its own takes its default grain. */
   gForward.createType = DISK_CREATETYPE_LEGACY_SPARSE;
   DataCacheParams p = Defaults();
   p.pageSize = 128;
   p.maxReadAheadBusy = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(p));
   // The request for 128-sector pages is cut to 64, which leaves one page to a grain, and a busy
   // limit of 0 is raised to 1.
   EXPECT_EQ(64u, params.pageSize) << "the caller's record is corrected too";
   EXPECT_EQ(1u, params.maxReadAheadBusy);
   EXPECT_EQ(1u, Stats().grainPages);
   DataCacheParams kept;
   // The record kept inside the cache must show the same correction as the caller's, while values
   // that needed none, such as maxSize, come through as given.
   DataCache_GetParams(&handle, &kept);
   EXPECT_EQ(64u, kept.pageSize);
   EXPECT_EQ(p.maxSize, kept.maxSize);
   DataCache_Exit(&handle);

   gForward.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   // A 24-sector grain would hold three whole 8-sector pages and is refused all the same; 24 is
   // not a power of two.
   gForward.grain = 24;
   EXPECT_EQ(DISKLIBERR_INVAL, DISKLIB_ERROR_KIND(Start(Defaults())));
   EXPECT_EQ(nullptr, handle.dataCache);

   /* 16-sector grains make 32-sector pages 16 sectors long. */
   gForward.grain = 16;
   p = Defaults();
   p.pageSize = 32;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(p));
   EXPECT_EQ(16u, params.pageSize);
   EXPECT_EQ(1u, Stats().grainPages);
   DataCache_Exit(&handle);

   /* 64-sector grains over 8-sector pages: read-ahead runs of several pages, none across a grain. */
   gForward.grain = 64;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   EXPECT_EQ(8u, Stats().grainPages);
   Bytes whole = ChainBytes(0, 2048);
   // Drops what earlier caches recorded, so the checks below see the runs of this cache alone. The
   // reference bytes were read through the real chain and are not in the list.
   gForward.calls.clear();
   for (uint64_t sector = 0; sector < 16 * 40; sector += 16) {
      EXPECT_EQ(Slice(whole, sector, 16), ReadNow(sector, 16));
   }
   size_t longRuns = 0;
   for (const ChainCall &c : gForward.calls) {
      // The first and last sector of a run must divide to the same grain. A run of 16 from sector
      // 48 ends at 63 and stays in grain 0; one from 56 would end at 71, in grain 1, and fail.
      EXPECT_EQ(c.start / 64, (c.start + c.sectors - 1) / 64) << c.start << "+" << c.sectors;
      longRuns += c.sectors > 16 ? 1 : 0;
   }
   // The reads themselves are 16 sectors long, so a longer run shows that read-ahead joined pages.
   // Without this check the loop above would also pass with no read-ahead at work.
   EXPECT_GT(longRuns, 0u);
}

// 1001 sectors are 125 full pages and a 126th that holds just sector 1000. A 16-sector cache has
// room for two pages, and read-ahead is off so that the queue counts depend on the demanded pages
// alone.
TEST_F(DataCacheTest, ShortLastPageAndTheEndOfTheDisk)
{
   MakeDisk(1001);
   DataCacheParams p = Defaults();
   p.maxSize = 16;
   p.maxReadAhead = 0;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(p));
   EXPECT_EQ(126u, Stats().numPages);
   Bytes whole = ChainBytes(0, 1001);

   /* Two pages fit: the short page leaves first and is freed, the next one is kept for reuse. */
   EXPECT_EQ(Slice(whole, 1000, 1), ReadNow(1000, 1));
   ReadNow(0, 8);
   ReadNow(80, 8);
   EXPECT_EQ(2u, Stats().demandPages);
   EXPECT_EQ(0u, Stats().freePages);
   // Now the page of sector 0 is the oldest and leaves. It is full-sized, so it goes to the free
   // list, unlike the short page before it.
   ReadNow(160, 8);
   EXPECT_EQ(2u, Stats().demandPages);
   EXPECT_EQ(1u, Stats().freePages);

   EXPECT_EQ(Slice(whole, 992, 9), ReadNow(992, 9)) << "a request that ends at the last sector";
   // Sectors 1000 and 1001 are asked for and 1001 does not exist. The call still answers
   // DISKLIBERR_ASYNC and the error arrives through the completion, once, with the vector's byte
   // count intact.
   Request *past = Issue(true, 1000, 2);
   EXPECT_EQ(1, past->r.calls);
   EXPECT_EQ(DISKLIBERR_OUTOFRANGE, DISKLIB_ERROR_KIND(past->r.result));
   EXPECT_EQ(2u * 512, past->iov.numBytes);
   Request *pastWrite = Issue(false, 1001, 1, 0, &lastAnswer);
   EXPECT_EQ(DISKLIBERR_ASYNC, lastAnswer);
   EXPECT_EQ(DISKLIBERR_OUTOFRANGE, DISKLIB_ERROR_KIND(pastWrite->r.result));
}

TEST_F(DataCacheTest, RepeatedReadIsServedFromTheCacheAtOnce)
{
   MakeDisk(1024);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   Bytes first = ReadNow(100, 20);
   DataCacheStats before = Stats();
   size_t reads = ChainReads();

   // From here a request that went down to the disk would be held. A completion inside the call
   // therefore proves that pages 12 to 14, which cover sectors 100 to 119, came from memory.
   AIOFault_SetDefer(true);
   Request *again = Issue(true, 100, 20);
   EXPECT_EQ(1, again->r.calls) << "completed before the call returned";
   EXPECT_EQ(DISKLIBERR_SUCCESS, again->r.result);
   EXPECT_EQ(first, again->data);
   EXPECT_EQ(20u * 512, again->iov.numBytes) << "the caller's vector comes back whole";
   EXPECT_EQ(reads, ChainReads());
   DataCacheStats after = Stats();
   // A full hit must leave the read-ahead size and window alone, or rereading old data would
   // disturb a sequential reader. It does count as a read.
   EXPECT_EQ(before.raSize, after.raSize);
   EXPECT_EQ(before.windowStart, after.windowStart);
   EXPECT_EQ(before.windowEnd, after.windowEnd);
   EXPECT_EQ(before.numReads + 1, after.numReads);
}

TEST_F(DataCacheTest, ReadAheadGrowsOnSequentialReadsAndResetsOnARandomOne)
{
   MakeDisk(8192);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   Bytes whole = ChainBytes(0, 8192);
   // Read-ahead size in pages after each 64-sector read. The first read has no predecessor and
   // gives 0, the second gives 1, the third 8, and then the size doubles until it meets the
   // maximum of 512 / 8 = 64 pages.
   const uint32_t expected[] = {0, 1, 8, 16, 32, 64, 64, 64};
   uint64_t sector = 0;
   for (uint32_t want : expected) {
      EXPECT_EQ(Slice(whole, sector, 64), ReadNow(sector, 64));
      EXPECT_EQ(want, Stats().raSize) << "read at " << sector;
      sector += 64;
   }
   for (const ChainCall &c : gForward.calls) {
      EXPECT_LE(c.sectors, 16u * 8) << "runs of at most 16 pages";
   }

   // The sequence ended at sector 512, so this read breaks it. The size drops to 0 and the window
   // restarts right behind the request: page 800 plus its 8 pages is 808.
   EXPECT_EQ(Slice(whole, 6400, 64), ReadNow(6400, 64));
   EXPECT_EQ(0u, Stats().raSize);
   EXPECT_EQ(6400u / 8 + 8, Stats().windowStart);
}

TEST_F(DataCacheTest, RandomReadDropsPendingReadAheadOutsideItsWindow)
{
   MakeDisk(8192);
   DataCacheParams p = Defaults();
   // With a single read-ahead run allowed in flight, the rest of a large window has to wait on the
   // pending list, which is what this test needs.
   p.maxReadAheadBusy = 1;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(p));
   Bytes whole = ChainBytes(0, 8192);
   AIOFault_SetDefer(true);
   for (uint64_t sector = 0; sector < 64 * 6; sector += 64) {
      Request *r = Issue(true, sector, 64);
      // Releases held requests one by one and stops as soon as this read is done, so read-ahead
      // issued behind it stays in flight. It also ends when nothing is left to release, so it
      // cannot spin.
      while (r->r.calls == 0 && AIOFault_Complete(1) == 1) {
      }
      EXPECT_EQ(DISKLIBERR_SUCCESS, r->r.result);
   }
   ASSERT_EQ(64u, Stats().raSize);
   // A run has at most 16 pages, so more than 16 pending pages means that more than one run is
   // still to be issued.
   ASSERT_GT(Stats().pendingPages, 16u);

   // Page 500 lies far outside the window, which is near page 48. The pending pages must be gone
   // when the call returns, before any more I/O completes.
   Request *far = Issue(true, 4000, 8);
   EXPECT_EQ(0u, Stats().raSize);
   EXPECT_EQ(0u, Stats().pendingPages);
   AIOFault_Complete(SIZE_MAX);
   EXPECT_EQ(1, far->r.calls);
   EXPECT_EQ(Slice(whole, 4000, 8), far->data);
}

TEST_F(DataCacheTest, WriteOverAPageBeingReadReachesLaterReads)
{
   MakeDisk(256);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   Bytes old = ChainBytes(0, 256);
   ReadNow(200, 8);   /* something on the demand queue, so writes involve the cache */

   AIOFault_SetDefer(true);
   // Sectors 16 to 31 are pages 2 and 3, and the write to sectors 20 to 23 falls inside page 2
   // while that page is still being read. The second read must not be given the page without the
   // new data.
   Request *before = Issue(true, 16, 16);
   Bytes data = Pattern(4, 0x90);
   Request *write = IssueWrite(20, data);
   EXPECT_EQ(DISKLIBERR_ASYNC, lastAnswer);
   Request *after = Issue(true, 16, 16);
   EXPECT_EQ(0, after->r.calls);
   AIOFault_Complete(SIZE_MAX);
   for (Request *r : {before, write, after}) {
      EXPECT_EQ(1, r->r.calls);
      EXPECT_EQ(DISKLIBERR_SUCCESS, r->r.result);
   }
   Bytes expect = Slice(old, 16, 16);
   EXPECT_EQ(expect, before->data) << "a read issued first sees the disk as it was";
   // The slice starts at sector 16, so sector 20 is its fifth sector, at byte offset 4 * 512.
   std::copy(data.begin(), data.end(), expect.begin() + 4 * 512);
   EXPECT_EQ(expect, after->data);
   AIOFault_SetDefer(false);
   // Once through the cache and once past it: the merged page in memory and the disk have to
   // agree.
   EXPECT_EQ(expect, ReadNow(16, 16));
   EXPECT_EQ(expect, ChainBytes(16, 16));
}

TEST_F(DataCacheTest, ReadOfAPageUnderAWriteWaitsForIt)
{
   MakeDisk(256);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   // Puts page 0 on the demand queue, so that the write below takes the path through the cache.
   ReadNow(0, 8);
   AIOFault_SetDefer(true);
   Bytes data = Pattern(8, 0x70);
   Request *write = IssueWrite(0, data);
   // Cleared after the write is issued, so the line looked for must come from the read that finds
   // the write active.
   capture.Clear();
   Request *read = Issue(true, 0, 8);
   EXPECT_EQ(0, read->r.calls) << "held until the write lands";
   std::string line = "DISKLIB-CACHE :1: Write active: " + Path("d.rkdk") + ": 0:CHV[ W:0:8 R*:0:8 ]\n";
   EXPECT_NE(std::string::npos, capture.Log().find(line)) << capture.Log();
   AIOFault_Complete(SIZE_MAX);
   EXPECT_EQ(DISKLIBERR_SUCCESS, write->r.result);
   EXPECT_EQ(1, read->r.calls);
   EXPECT_EQ(data, read->data);
}

TEST_F(DataCacheTest, FailedIOReleasesThePagesItTouched)
{
   MakeDisk(256);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   Bytes old = ChainBytes(0, 256);

   /* A failed read fails every read waiting on its pages; a later read goes to the disk again. */
   AIOFault_SetDefer(true);
   // One failure is armed and it hits the read issued for the first request. That covers pages 5
   // and 6; sectors 44 to 47 lie in page 5, so the second request waits on the same I/O and has to
   // share its error.
   AIOFault_FailNth(AIOFAULT_READ, 1, AIOMGR_ENDOFFILE);
   Request *a = Issue(true, 40, 16);
   Request *b = Issue(true, 44, 4);
   AIOFault_Complete(SIZE_MAX);
   EXPECT_NE(DISKLIBERR_SUCCESS, a->r.result);
   EXPECT_EQ(1, b->r.calls);
   EXPECT_NE(DISKLIBERR_SUCCESS, b->r.result);
   AIOFault_SetDefer(false);
   EXPECT_EQ(Slice(old, 40, 16), ReadNow(40, 16));

   /* A failed write drops the cached page it had updated; the disk's data is read back. */
   size_t reads = ChainReads();
   AIOFault_FailNth(AIOFAULT_WRITE, 1, AIOMGR_ENDOFFILE);
   Request *w = IssueWrite(40, Pattern(8, 0x11));
   EXPECT_EQ(1, w->r.calls);
   EXPECT_NE(DISKLIBERR_SUCCESS, w->r.result);
   // The write had already put its bytes into page 5. If the page stayed after the failure, this
   // read would return data the disk does not hold; the larger read count below shows that the
   // disk was asked.
   EXPECT_EQ(Slice(old, 40, 16), ReadNow(40, 16));
   EXPECT_GT(ChainReads(), reads);
}

TEST_F(DataCacheTest, WriteDropsIdleReadAheadAndPassesByAnEmptyCache)
{
   MakeDisk(1024);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));

   /* Nothing on the demand queue: the write is the chain's, untouched. */
   gForward.calls.clear();
   // The chain must see exactly one call, and the write must not bring a page into the empty
   // cache.
   Request *w = IssueWrite(0, Pattern(8, 0x21));
   EXPECT_EQ(DISKLIBERR_ASYNC, lastAnswer);
   EXPECT_EQ(DISKLIBERR_SUCCESS, w->r.result);
   ASSERT_EQ(1u, gForward.calls.size());
   EXPECT_EQ(0u, Stats().demandPages);

   /* Three sequential reads leave pages read ahead; writing one drops it. */
   for (uint64_t sector = 0; sector < 3 * 64; sector += 64) {
      ReadNow(sector, 64);
   }
   ASSERT_GT(Stats().readAheadPages, 0u);
   uint64_t ahead = Stats().readAheadPages;
   Bytes data = Pattern(8, 0x44);
   IssueWrite(3 * 64, data);
   // The three reads end at sector 191, so sectors 192 to 199 are page 24, the first one read
   // ahead. The write covers that page alone, and the count falls by one.
   EXPECT_EQ(ahead - 1, Stats().readAheadPages);
   gForward.calls.clear();
   EXPECT_EQ(data, ReadNow(3 * 64, 8));
   bool reread = false;
   for (const ChainCall &c : gForward.calls) {
      // True for a read run that contains sector 192. The run may start earlier or be longer than
      // the request, so an exact match would be too strict.
      reread = reread || (c.read && c.start <= 3 * 64 && 3 * 64 < c.start + c.sectors);
   }
   EXPECT_TRUE(reread) << "read from the disk again";
}

TEST_F(DataCacheTest, WriteAfterAFailureEmptiedTheDemandQueueKeepsReadAheadCoherent)
{
   MakeDisk(1024);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   for (uint64_t sector = 0; sector < 3 * 64; sector += 64) {
      ReadNow(sector, 64);
   }
   ASSERT_GT(Stats().readAheadPages, 0u);
   AIOFault_FailNth(AIOFAULT_WRITE, 1, AIOMGR_ENDOFFILE);
   // The write covers sectors 0 to 191, which is each page the three reads demanded. Its failure
   // drops those 24 pages and leaves the cache with read-ahead pages alone.
   EXPECT_NE(DISKLIBERR_SUCCESS, IssueWrite(0, Pattern(3 * 64, 0x66))->r.result);
   ASSERT_EQ(0u, Stats().demandPages);
   ASSERT_GT(Stats().readAheadPages, 0u);

   Bytes data = Pattern(8, 0x77);
   // An empty demand queue lets a write go by the cache, but here page 24 is still held as
   // read-ahead. If the write skipped it, the next read would return the old bytes.
   EXPECT_EQ(DISKLIBERR_SUCCESS, IssueWrite(3 * 64, data)->r.result);
   EXPECT_EQ(data, ReadNow(3 * 64, 8));
}

TEST_F(DataCacheTest, ExitDrainsRequestsInFlight)
{
   MakeDisk(512);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   Bytes old = ChainBytes(0, 512);
   ReadNow(0, 64);
   ReadNow(64, 64);
   // Nothing in this test releases the held requests, so DataCache_Exit itself has to see them
   // through. The read must still deliver its data, and each completion must run once.
   AIOFault_SetDefer(true);
   Request *r = Issue(true, 128, 64);
   Request *w = IssueWrite(8, Pattern(8, 0x55));
   DataCache_Exit(&handle);
   EXPECT_EQ(nullptr, handle.dataCache);
   EXPECT_EQ(0u, AIOFault_Pending());
   EXPECT_EQ(1, r->r.calls);
   EXPECT_EQ(Slice(old, 128, 64), r->data);
   EXPECT_EQ(1, w->r.calls);
   EXPECT_EQ(DISKLIBERR_SUCCESS, w->r.result);
}

/*
 * The model: every write is remembered with the events at which it was
 * issued and completed.  A read may return, per sector, the data of the
 * newest write issued before it that did not fail (the disk's first data
 * when there is none), or of any write issued while it was in flight.
 */
struct ModelWrite {
   Request *req;
   // Decided by the test when it arms the fault, so it is known before the request completes,
   // unlike the result in `req`.
   bool fail;
};

class Model {
public:
   explicit Model(const Bytes &initial) : initial_(initial) {}

   // Writes must be added in the order they are issued; Acceptable and Final both let a later
   // entry override an earlier one.
   void Add(Request *req, bool fail) { writes_.push_back({req, fail}); }

   // For a read issued at event 5 and completed at 9, with covering writes issued at 2, at 3
   // (failed) and at 7, the data of 2 and of 7 are accepted. It relies on the completion events
   // and results, so it is called once everything has finished.
   bool Acceptable(const Request *read, uint64_t sector, const uint8_t *got) const
   {
      const uint8_t *base = &initial_[sector * 512];
      for (const ModelWrite &w : writes_) {
         if (!Covers(w.req, sector)) {
            continue;
         }
         const uint8_t *data = &w.req->data[(sector - w.req->iov.startSector) * 512];
         if (w.req->issued < read->issued) {
            if (!(w.req->r.calls == 1 && w.req->r.result != DISKLIBERR_SUCCESS)) {
               base = data;
            }
         } else if (w.req->issued < read->completed && memcmp(data, got, 512) == 0) {
            return true;
         }
      }
      return memcmp(base, got, 512) == 0;
   }

   /*
    * Whether a write that failed while the read was in flight may have
    * failed it: the write dropped a page of `pageSize` sectors that the
    * read waited on.
    */
   bool MayFail(const Request *read, uint64_t pageSize) const
   {
      // A read can fail this way just when the write's completion lies between the read's two
      // events and both touch a common page. The page size must be the one the cache really uses,
      // which is why the test takes it from the statistics.
      for (const ModelWrite &w : writes_) {
         if (w.fail && w.req->completed > read->issued && w.req->completed <= read->completed &&
             SharePage(w.req, read, pageSize)) {
            return true;
         }
      }
      return false;
   }

   // Applies the writes that were not made to fail in issue order, so where two overlap the later
   // one wins, as it must on the disk.
   Bytes Final(uint64_t sectors) const
   {
      Bytes out(initial_.begin(), initial_.begin() + sectors * 512);
      for (const ModelWrite &w : writes_) {
         if (!w.fail) {
            std::copy(w.req->data.begin(), w.req->data.end(),
                      out.begin() + w.req->iov.startSector * 512);
         }
      }
      return out;
   }

private:
   static bool Covers(const Request *r, uint64_t sector)
   {
      return sector >= r->iov.startSector && sector < r->iov.startSector + r->iov.numSectors;
   }
   // Compares closed ranges of page numbers, so both requests need at least one sector. With
   // 8-sector pages, 20+4 is page 2 and 16+16 is pages 2 to 3, and they share page 2 although
   // their sectors need not overlap.
   static bool SharePage(const Request *a, const Request *b, uint64_t pageSize)
   {
      uint64_t aFirst = a->iov.startSector / pageSize;
      uint64_t aLast = (a->iov.startSector + a->iov.numSectors - 1) / pageSize;
      uint64_t bFirst = b->iov.startSector / pageSize;
      uint64_t bLast = (b->iov.startSector + b->iov.numSectors - 1) / pageSize;
      return aFirst <= bLast && bFirst <= aLast;
   }
   Bytes initial_;
   std::vector<ModelWrite> writes_;
};

TEST_F(DataCacheTest, InterleavedReadsAndWritesReadWhatWasLastWritten)
{
   struct Case {
      const char *name;
      uint32_t pageSize;
      uint64_t maxSize;
      uint32_t maxReadAhead;
      uint32_t busy;
      unsigned seed;
   } cases[] = {
      {"defaults", 8, 2048, 512, 4, 1},
      {"small cache", 8, 32, 16, 2, 2},
      {"tiny pages", 2, 24, 8, 1, 3},
      {"no read-ahead", 16, 64, 0, 4, 4},
   };
   const uint64_t sectors = 300;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // From the second case on, the previous cache and disk are still open. They are closed
      // before the requests they worked on are released and before MakeDisk writes the file again.
      if (real != NULL) {
         DataCache_Exit(&handle);
         Close(real);
      }
      requests.clear();
      MakeDisk(sectors);
      DataCacheParams p = Defaults();
      p.pageSize = c.pageSize;
      p.maxSize = c.maxSize;
      p.maxReadAhead = c.maxReadAhead;
      p.maxReadAheadBusy = c.busy;
      ASSERT_EQ(DISKLIBERR_SUCCESS, Start(p));
      Model model(ChainBytes(0, sectors));
      // A fixed seed for each case makes a failing sequence repeatable.
      std::mt19937 rng(c.seed);
      auto pick = [&rng](uint64_t n) { return (uint64_t)(rng() % n); };

      AIOFault_SetDefer(true);
      uint64_t cursor = 0;
      std::vector<Request *> reads;
      for (int step = 0; step < 600; step++) {
         // Of 20 values, 10 read, 6 write and 4 release between one and four held requests, so a
         // backlog builds up and requests overlap.
         uint64_t kind = pick(20);
         uint64_t len = 1 + pick(24);
         // A third of the requests continue at the cursor, which keeps read-ahead busy; the others
         // land anywhere. A request that would pass the end is moved back: start 295 with length
         // 10 becomes 290.
         uint64_t start = pick(3) == 0 ? cursor : pick(sectors);
         if (start + len > sectors) {
            start = sectors - len;
         }
         if (kind < 10) {
            reads.push_back(Issue(true, start, len));
            cursor = start + len < sectors ? start + len : 0;
         } else if (kind < 16) {
            Bytes data(len * 512);
            for (auto &b : data) {
               b = (uint8_t)rng();
            }
            bool fail = pick(8) == 0;
            // Armed directly before the write is issued, so the failure is meant for this write
            // and the model can be told at once.
            if (fail) {
               AIOFault_FailNth(AIOFAULT_WRITE, 1,
                                AIOMGR_ENDOFFILE);
            }
            Request *w = IssueWrite(start, data);
            EXPECT_EQ(DISKLIBERR_ASYNC, lastAnswer);
            model.Add(w, fail);
         } else {
            AIOFault_Complete(1 + pick(4));
         }
         DataCacheStats s = Stats();
         // Checked after each step, because a limit exceeded for a moment would not show at the
         // end.
         ASSERT_LE(s.readAheadInFlight, c.busy);
         ASSERT_LE(s.demandPages + s.readAheadPages, s.numPages);
      }
      // Deferral ends before the release, so that I/O started by a completion is not held in its
      // turn.
      AIOFault_SetDefer(false);
      AIOFault_Complete(SIZE_MAX);
      ASSERT_EQ(0u, AIOFault_Pending());

      int failedReads = 0;
      for (const auto &req : requests) {
         ASSERT_EQ(1, req->r.calls) << "completed exactly once";
         EXPECT_EQ(req->iov.numSectors * 512, req->iov.numBytes);
      }
      // No read faults are injected, so a failed read has to be explained by a failed write on a
      // page it waited on.
      for (Request *r : reads) {
         if (r->r.result != DISKLIBERR_SUCCESS) {
            failedReads++;
            EXPECT_TRUE(model.MayFail(r, Stats().params.pageSize))
               << "read at " << r->iov.startSector << "+" << r->iov.numSectors;
            continue;
         }
         for (uint64_t s = 0; s < r->iov.numSectors; s++) {
            EXPECT_TRUE(model.Acceptable(r, r->iov.startSector + s, &r->data[s * 512]))
               << "read of " << r->iov.startSector << "+" << r->iov.numSectors << " issued at "
               << r->issued << ", sector " << r->iov.startSector + s;
         }
      }
      // Keeps the allowance for failed reads from hiding a cache that fails most of them.
      EXPECT_LT(failedReads, (int)reads.size() / 4);
      Bytes final = model.Final(sectors);
      EXPECT_EQ(final, ChainBytes(0, sectors));
      EXPECT_EQ(final, ReadNow(0, sectors));
   }
}

TEST_F(DataCacheTest, CacheOnAndOffReadTheSameData)
{
   const uint64_t sectors = 600;
   std::vector<Bytes> seen[2];
   // The first pass works on the bare chain, the second through the cache. Both use seed 7 and
   // draw the same numbers, so they perform the same operations on the same starting data.
   for (int on = 0; on < 2; on++) {
      if (real != NULL) {
         Close(real);
      }
      MakeDisk(sectors);
      if (on) {
         ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
      }
      std::mt19937 rng(7);
      uint64_t cursor = 0;
      for (int step = 0; step < 300; step++) {
         uint64_t len = 1 + rng() % 40;
         // The random choice cannot pass the end, as its largest value is 599 - len. Continuing at
         // the cursor can, and then starts over at sector 0.
         uint64_t start = rng() % 2 ? cursor : rng() % (sectors - len);
         if (start + len > sectors) {
            start = 0;
         }
         cursor = start + len;
         if (rng() % 3 == 0) {
            Bytes data(len * 512);
            for (auto &b : data) {
               b = (uint8_t)rng();
            }
            if (on) {
               EXPECT_EQ(DISKLIBERR_SUCCESS, IssueWrite(start, data)->r.result);
            } else {
               EXPECT_EQ(DISKLIBERR_SUCCESS, Write(real, start, data).result);
            }
         } else {
            seen[on].push_back(on ? ReadNow(start, len) : ChainBytes(start, len));
         }
      }
      if (on) {
         DataCache_Exit(&handle);
      }
   }
   // The counts must match first, or the loop would pair different reads or run past the shorter
   // list.
   ASSERT_EQ(seen[0].size(), seen[1].size());
   for (size_t i = 0; i < seen[0].size(); i++) {
      EXPECT_EQ(seen[0][i], seen[1][i]) << "read " << i;
   }
}

/*
 * A reader that issues faster than the disk completes: pages that requests
 * wait on stay, everything else keeps to its limits.
 */
TEST_F(DataCacheTest, QueuesStayBoundedUnderABacklog)
{
   // 400 reads are issued and at most 200 single completions are allowed in between, so the number
   // of waiting requests keeps growing.
   MakeDisk(16384);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Start(Defaults()));
   AIOFault_SetDefer(true);
   std::mt19937 rng(11);
   uint64_t sector = 0;
   for (int i = 0; i < 400; i++) {
      if (rng() % 10 == 0) {
         sector = rng() % (16384 - 64);
      }
      Issue(true, sector, 64);
      // The next read covers sector + 64 up to sector + 128, so the position wraps to 0 before
      // that would reach the end of the disk.
      sector = sector + 128 < 16384 ? sector + 64 : 0;
      if (i % 2 == 0) {
         AIOFault_Complete(1);
      }
      uint64_t waiting = 0;
      for (const auto &r : requests) {
         waiting += r->r.calls == 0 ? 1 : 0;
      }
      DataCacheStats s = Stats();
      ASSERT_LE(s.readAheadInFlight, 4u);
      // With the defaults this is 64 + 16 = 80 pending pages, and the next line allows 256 + 64 =
      // 320 pages of read-ahead.
      ASSERT_LE(s.pendingPages, (uint64_t)s.maxRAPages + s.runPages);
      ASSERT_LE(s.readAheadPages, s.queueCeiling + s.maxRAPages);
      // A waiting request can hold 8 pages, its 64 sectors, which cannot be evicted. They come on
      // top of the fixed 256 + 64, so the bound moves with the backlog.
      ASSERT_LE(s.demandPages, s.demandLimit + s.maxRAPages + 8 * waiting);
   }
   AIOFault_SetDefer(false);
   AIOFault_Complete(SIZE_MAX);
   // With nothing waiting any more, one further read gives the cache the chance to trim its queue,
   // and the bound falls back to the fixed 320 pages.
   ReadNow(0, 64);
   EXPECT_LE(Stats().demandPages, Stats().demandLimit + Stats().maxRAPages);
   for (const auto &r : requests) {
      EXPECT_EQ(1, r->r.calls);
      EXPECT_EQ(DISKLIBERR_SUCCESS, r->r.result);
   }
}

}  // namespace
