/*
 * sparseDiskBench.cpp --
 *
 *    Sequential 64 KiB and random 4 KiB reads and writes on a 1 GiB
 *    sparse disk (grains of 64 KiB, every grain allocated), beside the
 *    same requests on a 1 GiB raw file opened as a flat disk: both go
 *    through the same chain, link and I/O manager, so the difference is
 *    the sparse extent's own cost.  More rows write 64 KiB runs into a
 *    new sparse disk, where every request allocates a grain: with the
 *    default table policy ("noDelay": a sync before its table is written,
 *    both before the request finishes) and as a big job (batches of
 *    grains, one sync, then their tables); and the floor of the first: a
 *    raw file written 64 KiB at a time with an fsync after each write.
 *
 *    The files live in $TMPDIR (or /tmp); the disks are filled once per
 *    run, before the first benchmark.
 */

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

#include "diskLibChain.h"
#include "diskLibSparse.h"

namespace {

const uint64_t kDiskSectors = 2097152;   /* 1 GiB */
const uint64_t kGrainSectors = 128;      /* 64 KiB */
const size_t kSeqBytes = 65536;
const size_t kRandBytes = 4096;

struct Disks {
   std::string dir;
   DiskChain *sparse = NULL;
   DiskChain *raw = NULL;
   uint8_t *buffer = NULL;
   int freshCount = 0;
};

Disks *gDisks;

void
Done(void *data, DiskLibError result)
{
   *static_cast<DiskLibError *>(data) = result;
}

/* One request, completed inside the call by the built-in back ends. */
bool
Transfer(DiskChain *chain, bool read, uint64_t sector, void *buffer, size_t bytes)
{
   struct iovec entry;
   IOVector iov;
   IOV_Init(&iov, &entry, sector, bytes / 512, 512, buffer, read);
   DiskLibError result = DISKLIBERR_ASYNC;
   DiskLibCompletion completion;
   DiskLibCompletion_Init(&completion, bytes, Done, &result);
   DiskChain_Ops_Chain.asyncIO(chain, &iov, &completion);
   return result == DISKLIBERR_SUCCESS;
}

void
WriteText(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   if (f == NULL || fwrite(text.data(), 1, text.size(), f) != text.size()) {
      abort();
   }
   fclose(f);
}

void
Descriptor(const std::string &path, const std::string &line)
{
   WriteText(path, "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
                   "createType=\"custom\"\n\n# Extent description\n" +
                      line + "\n\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n");
}

std::string
NewSparse(const std::string &dir, const std::string &name)
{
   std::string file = dir + "/" + name + "-s001.rkdk";
   DiskLibExtentCreateParam p = {};
   p.backingFile = file.c_str();
   p.type = DISK_EXTENT_SPARSE;
   p.length = kDiskSectors;
   p.sparse.grainSize = kGrainSectors;
   p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
   if (DISKLIB_FAILED(SparseExtent_Ops.create(&p, NULL, 0, NULL))) {
      abort();
   }
   std::string desc = dir + "/" + name + ".rkdk";
   Descriptor(desc, "RW " + std::to_string(kDiskSectors) + " SPARSE \"" + name + "-s001.rkdk\"");
   return desc;
}

DiskChain *
OpenDisk(const std::string &path)
{
   DiskChain *chain = NULL;
   if (DISKLIB_FAILED(DiskChain_Ops_Chain.open(path.c_str(), DISKLIB_OPEN_CHAIN, 16, NULL,
                                               &chain))) {
      abort();
   }
   return chain;
}

Disks *
Setup()
{
   if (gDisks != NULL) {
      return gDisks;
   }
   gDisks = new Disks;
   const char *tmp = getenv("TMPDIR");
   std::string tmpl = std::string(tmp != NULL ? tmp : "/tmp") + "/sparsebench.XXXXXX";
   if (mkdtemp(&tmpl[0]) == NULL || !DiskLib_Init()) {
      abort();
   }
   gDisks->dir = tmpl;
   gDisks->buffer = static_cast<uint8_t *>(aligned_alloc(4096, kSeqBytes));
   memset(gDisks->buffer, 0x5A, kSeqBytes);

   std::string rawFile = gDisks->dir + "/raw-f001.rkdk";
   int fd = open(rawFile.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
   if (fd < 0 || ftruncate(fd, (off_t)(kDiskSectors * 512)) != 0) {
      abort();
   }
   close(fd);
   Descriptor(gDisks->dir + "/raw.rkdk",
              "RW " + std::to_string(kDiskSectors) + " FLAT \"raw-f001.rkdk\" 0");
   gDisks->raw = OpenDisk(gDisks->dir + "/raw.rkdk");

   /* Filling allocates every grain; tables go out in batches meanwhile. */
   DiskLibOptions *options = DiskLib_Options();
   DiskLibOptions saved = *options;
   options->gtWritePolicy = 1;
   options->rgtWritePolicy = 1;
   gDisks->sparse = OpenDisk(NewSparse(gDisks->dir, "sparse"));
   for (uint64_t s = 0; s < kDiskSectors; s += kSeqBytes / 512) {
      if (!Transfer(gDisks->sparse, false, s, gDisks->buffer, kSeqBytes) ||
          !Transfer(gDisks->raw, false, s, gDisks->buffer, kSeqBytes)) {
         abort();
      }
   }
   DiskChain_Ops_Chain.close(gDisks->sparse);
   *options = saved;
   gDisks->sparse = OpenDisk(gDisks->dir + "/sparse.rkdk");
   return gDisks;
}

DiskChain *
ChainOf(const benchmark::State &state)
{
   Disks *d = Setup();
   return state.range(0) == 0 ? d->sparse : d->raw;
}

void
SequentialIO(benchmark::State &state, bool read)
{
   DiskChain *chain = ChainOf(state);
   uint64_t sector = 0;
   for (auto _ : state) {
      if (!Transfer(chain, read, sector, gDisks->buffer, kSeqBytes)) {
         state.SkipWithError("transfer failed");
         break;
      }
      sector = (sector + kSeqBytes / 512) % kDiskSectors;
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSeqBytes);
   state.SetLabel(state.range(0) == 0 ? "sparse (allocated)" : "raw file");
}

void
RandomIO(benchmark::State &state, bool read)
{
   DiskChain *chain = ChainOf(state);
   std::mt19937_64 rng(42);
   std::uniform_int_distribution<uint64_t> pick(0, kDiskSectors / (kRandBytes / 512) - 1);
   for (auto _ : state) {
      uint64_t sector = pick(rng) * (kRandBytes / 512);
      if (!Transfer(chain, read, sector, gDisks->buffer, kRandBytes)) {
         state.SkipWithError("transfer failed");
         break;
      }
   }
   state.counters["IOPS"] = benchmark::Counter((double)state.iterations(),
                                               benchmark::Counter::kIsRate);
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kRandBytes);
   state.SetLabel(state.range(0) == 0 ? "sparse (allocated)" : "raw file");
}

void
BM_SequentialRead64K(benchmark::State &state)
{
   SequentialIO(state, true);
}

void
BM_SequentialWrite64K(benchmark::State &state)
{
   SequentialIO(state, false);
}

void
BM_RandomRead4K(benchmark::State &state)
{
   RandomIO(state, true);
}

void
BM_RandomWrite4K(benchmark::State &state)
{
   RandomIO(state, false);
}

/*
 * Every request lands in a new grain of a new disk; range(0): 0 the
 * default table policy, 1 a big job.
 */
void
BM_SequentialWrite64KAllocating(benchmark::State &state)
{
   Disks *d = Setup();
   DiskChain *chain = OpenDisk(NewSparse(d->dir, "fresh" + std::to_string(d->freshCount++)));
   const bool bigJob = state.range(0) != 0;
   if (bigJob && DISKLIB_FAILED(DiskChain_Ops_Chain.setMode(chain, 1))) {
      state.SkipWithError("no big job");
   }
   uint64_t sector = 0;
   for (auto _ : state) {
      if (sector >= kDiskSectors || !Transfer(chain, false, sector, d->buffer, kSeqBytes)) {
         state.SkipWithError("transfer failed or disk full");
         break;
      }
      sector += kSeqBytes / 512;
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSeqBytes);
   state.SetLabel(bigJob ? "sparse (allocating, big job)" : "sparse (allocating)");
   DiskChain_Ops_Chain.close(chain);
}

/* The floor of the default policy's allocating writes: 64 KiB raw writes, an fsync after each. */
void
BM_SequentialWrite64KRawSynced(benchmark::State &state)
{
   Disks *d = Setup();
   std::string file = d->dir + "/synced.raw";
   int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
   off_t offset = 0;
   for (auto _ : state) {
      if (fd < 0 || offset >= (off_t)(kDiskSectors * 512) ||
          pwrite(fd, d->buffer, kSeqBytes, offset) != (ssize_t)kSeqBytes || fsync(fd) != 0) {
         state.SkipWithError("raw write failed or file full");
         break;
      }
      offset += (off_t)kSeqBytes;
   }
   if (fd >= 0) {
      close(fd);
   }
   unlink(file.c_str());
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSeqBytes);
   state.SetLabel("raw file, fsync per write");
}

}  // namespace

BENCHMARK(BM_SequentialRead64K)->Arg(0)->Arg(1);
BENCHMARK(BM_SequentialWrite64K)->Arg(0)->Arg(1);
BENCHMARK(BM_RandomRead4K)->Arg(0)->Arg(1);
BENCHMARK(BM_RandomWrite4K)->Arg(0)->Arg(1);
BENCHMARK(BM_SequentialWrite64KAllocating)->Arg(0);
/* Fast enough to fill the disk within the default time: 16000 of its 16384 grains. */
BENCHMARK(BM_SequentialWrite64KAllocating)->Arg(1)->Iterations(16000);
BENCHMARK(BM_SequentialWrite64KRawSynced);

int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   if (gDisks != NULL) {
      DiskChain_Ops_Chain.close(gDisks->sparse);
      DiskChain_Ops_Chain.close(gDisks->raw);
      std::string cmd = "rm -rf '" + gDisks->dir + "'";
      (void)!system(cmd.c_str());
      free(gDisks->buffer);
      DiskLib_Exit();
   }
   benchmark::Shutdown();
   return 0;
}
