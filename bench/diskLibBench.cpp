/*
 * The disk library beside qemu-img (run as a child process, Debian package
 * qemu-utils) in the same run:
 *   - creating a 10 GiB and a 1 TiB sparse disk against "qemu-img create -f qcow2";
 *   - checking a filled 1 GiB and 16 GiB disk against "qemu-img check";
 *   - 4 KiB reads of a filled 1 GiB disk against "qemu-img bench -d 1" on
 *     qcow2 with an L2 cache covering the image, ours with the data cache
 *     off and on.  qemu-img bench reads at a fixed step; ours read both at
 *     the same step and at random sector offsets.  qemu-img's own figure
 *     (its "Run completed in" time) is the iteration time, so its process
 *     start and image open are not counted;
 *   - sequential 1 MiB reads and writes of a 2 GiB disk against the same
 *     I/O on a raw file (and the reads at the offsets where the sparse
 *     disk's grains lie in its file), and the same writes filling a new sparse disk
 *     (open to close) with the default table policy and as a big job,
 *     beside a new raw file written with the same fsync calls;
 *   - cloning 2 GiB of raw data (a monolithicFlat disk, whose data file
 *     is the raw file) into a new monolithicSparse disk against
 *     "qemu-img convert -f raw -O qcow2" of that same file (its default
 *     cache mode never waits for the data to reach the disk; "-t
 *     writeback" does, as our copy does), and against the floor a
 *     crash-safe copy cannot go below: the raw file copied with the same
 *     fsync calls (and, for reference, with none).
 * The disk kind is the last argument: 2 monolithicSparse (the figures the
 * comparison is about), 3 monolithicFlat (for reference).  A kind this
 * build cannot create reports the benchmark as skipped.
 */

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCheck.h"
#include "diskLibCreate.h"
#include "diskLibMaintain.h"
#include "diskLibSparse.h"
#include "runtimeHooks.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kSector = 512;
constexpr uint64_t kReadCount = 16384;
constexpr uint64_t kStep = 61440;   /* 60 KiB: 16384 steps stay inside 1 GiB */
constexpr uint64_t kSeqChunk = 1 << 20;

/* The scratch directory of the run, removed at exit. */
const std::string &
Scratch()
{
   static std::string dir = [] {
      const char *base = getenv("TMPDIR");
      std::string tmpl = std::string(base != NULL ? base : "/tmp") + "/disklibbench.XXXXXX";
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      if (mkdtemp(buf.data()) == NULL) {
         abort();
      }
      /* The removal at exit runs after static strings are gone: it keeps its own copy. */
      static char removeCommand[4200];
      snprintf(removeCommand, sizeof removeCommand, "rm -rf '%s'", buf.data());
      atexit([] { (void)!system(removeCommand); });
      return std::string(buf.data());
   }();
   return dir;
}

std::string
Path(const std::string &name)
{
   return Scratch() + "/" + name;
}

bool
LibUp()
{
   static bool up = [] {
      /* The library's log lines would be timed with the I/O. */
      RuntimeHooks hooks = {};
      hooks.logV = [](const char *, va_list) {};
      hooks.warningV = [](const char *, va_list) {};
      RuntimeHooks_Install(&hooks);
      if (!DiskLib_Init()) {
         return false;
      }
      /* Buffered transfers on both sides: qemu-img's default cache mode uses the page cache. */
      DiskLib_Options()->unbufferedAioMgr = "Simple";
      return true;
   }();
   return up;
}

bool
HaveQemuImg()
{
   static bool have = system("command -v qemu-img >/dev/null 2>&1") == 0;
   return have;
}

DiskLibError
CreateDisk(uint32_t type, const std::string &file, uint64_t bytes)
{
   DiskLibCreateParam params = {};
   params.createType = type;
   params.adapterType = DISK_ADAPTER_LSILOGIC;
   params.fileName = file.c_str();
   params.capacity = bytes / kSector;
   if (type == DISK_CREATETYPE_MONOLITHIC_SPARSE) {
      params.grainSize = 128;
   }
   return DiskLib_Create(&params, NULL, NULL);
}

void
RemoveDisk(const std::string &file)
{
   if (DISKLIB_FAILED(DiskLib_Unlink(file.c_str(), NULL))) {
      unlink(file.c_str());
   }
}

/* One byte pattern that is never zero, so every sector is allocated. */
std::vector<uint8_t>
Filler(size_t bytes, uint8_t seed)
{
   std::vector<uint8_t> b(bytes);
   for (size_t i = 0; i < bytes; i++) {
      b[i] = (uint8_t)(seed + i * 31 + 1) | 1;
   }
   return b;
}

/*
 * Punches the grains' data out of a monolithic sparse file, keeping its
 * size and every table: the bytes past the header's "overHead" sectors.
 */
void
PunchGrainData(const std::string &file)
{
   int fd = open(file.c_str(), O_RDWR);
   uint8_t header[512];
   uint64_t overHead = 0;
   struct stat st;
   if (fd >= 0 && pread(fd, header, sizeof header, 0) == (ssize_t)sizeof header &&
       fstat(fd, &st) == 0) {
      memcpy(&overHead, header + offsetof(SparseExtentHeader, overHead), sizeof overHead);
      off_t from = (off_t)(overHead * kSector);
      if (from > 0 && from < st.st_size) {
         (void)!fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, st.st_size - from);
      }
   }
   if (fd >= 0) {
      close(fd);
   }
}

/* One pass of 1 MiB writes over `sectors` of an open disk. */
bool
FillDisk(DiskLibHandle h, uint64_t sectors)
{
   std::vector<uint8_t> data = Filler(kSeqChunk, 3);
   for (uint64_t s = 0; s < sectors; s += kSeqChunk / kSector) {
      if (DISKLIB_FAILED(DiskLib_Write(h, s, kSeqChunk / kSector, data.data(), NULL, NULL))) {
         return false;
      }
   }
   return true;
}

/*
 * A filled disk of `type` and `gib` GiB (made once per run); "" when this
 * build cannot make it.  Larger disks serve only the check, which reads
 * the tables and no grain: their grains' data is punched out of the file
 * afterwards so the run does not hold 16 GiB of scratch space.
 */
const std::string &
FilledDisk(uint32_t type, uint32_t gib = 1)
{
   static std::string made[4][17];
   static bool tried[4][17];
   if (!tried[type][gib]) {
      tried[type][gib] = true;
      std::string file = Path("filled" + std::to_string(type) + "-" + std::to_string(gib) + ".rkdk");
      if (DISKLIB_SUCCEEDED(CreateDisk(type, file, gib * kGiB))) {
         DiskLibHandle h = NULL;
         DiskLib_Open(file.c_str(), 0, NULL, &h);
         bool ok = h != NULL && DISKLIB_SUCCEEDED(DiskLib_SetMode(h, 1)) &&
                   FillDisk(h, gib * kGiB / kSector);
         ok = DISKLIB_SUCCEEDED(DiskLib_Close(h)) && ok;
         if (ok && gib > 1) {
            PunchGrainData(file);
         }
         made[type][gib] = ok ? file : std::string();
      }
   }
   return made[type][gib];
}

/*
 * The same bytes in a qcow2 image (converted from a raw file once per
 * run).  The 16 GiB one has every cluster allocated in its tables with
 * no data written ("preallocation=metadata"), as our large disk has its
 * grains' data punched out.
 */
const std::string &
FilledQcow2(uint32_t gib = 1)
{
   static std::string files[17];
   static bool tried[17];
   if (tried[gib]) {
      return files[gib];
   }
   tried[gib] = true;
   std::string out = Path("filled-" + std::to_string(gib) + ".qcow2");
   std::string cmd;
   if (gib == 1) {
      std::string raw = Path("filled.raw");
      int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<uint8_t> data = Filler(kSeqChunk, 3);
      for (uint64_t off = 0; fd >= 0 && off < kGiB; off += kSeqChunk) {
         (void)!pwrite(fd, data.data(), data.size(), (off_t)off);
      }
      close(fd);
      cmd = "qemu-img convert -q -f raw -O qcow2 '" + raw + "' '" + out + "'";
      bool ok = system(cmd.c_str()) == 0;
      unlink(raw.c_str());
      files[gib] = ok ? out : std::string();
   } else {
      cmd = "qemu-img create -q -f qcow2 -o preallocation=metadata '" + out + "' " +
            std::to_string(gib) + "G";
      files[gib] = system(cmd.c_str()) == 0 ? out : std::string();
   }
   return files[gib];
}

/* Marks the run skipped when qemu-img (or, when asked, its filled image of `gib` GiB) is missing. */
bool
SkippedWithoutQemuImg(benchmark::State &state, bool needFilledQcow2, uint32_t gib = 1)
{
   if (!HaveQemuImg() || (needFilledQcow2 && FilledQcow2(gib).empty())) {
      state.SkipWithError("qemu-img is not installed (scripts/install-deps installs it)");
      return true;
   }
   return false;
}

/* Runs a command; its standard output, or none when it failed. */
bool
RunCommand(const std::string &cmd, std::string *out)
{
   FILE *p = popen(cmd.c_str(), "r");
   if (p == NULL) {
      return false;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      if (out != NULL) {
         out->append(buf, n);
      }
   }
   return pclose(p) == 0;
}

/* Opens `file` with the data cache on or off; NULL (and the error in *err) on failure. */
DiskLibHandle
OpenDisk(const std::string &file, uint32_t flags, bool cache, DiskLibError *err)
{
   uint64_t savedCache = DiskLib_Options()->dataCacheMaxSize;
   DiskLib_Options()->dataCacheMaxSize = cache ? savedCache : 0;
   DiskLibHandle h = NULL;
   *err = DiskLib_Open(file.c_str(), flags, NULL, &h);
   DiskLib_Options()->dataCacheMaxSize = savedCache;
   return h;
}

const char *
TypeLabel(int64_t type)
{
   return type == DISK_CREATETYPE_MONOLITHIC_SPARSE ? "monolithicSparse" : "monolithicFlat";
}

void
BM_CreateOurs(benchmark::State &state)
{
   uint32_t type = (uint32_t)state.range(1);
   uint64_t bytes = (uint64_t)state.range(0) * kGiB;
   if (!LibUp()) {
      state.SkipWithError("the disk library did not start");
      return;
   }
   std::string file = Path("create.rkdk");
   for (auto _ : state) {
      DiskLibError err = CreateDisk(type, file, bytes);
      if (DISKLIB_FAILED(err)) {
         state.SkipWithError((std::string(TypeLabel(type)) + ": " + DiskLib_Err2String(err)).c_str());
         break;
      }
      state.PauseTiming();
      RemoveDisk(file);
      state.ResumeTiming();
   }
   state.SetLabel(TypeLabel(type));
}
BENCHMARK(BM_CreateOurs)
   ->Args({10, DISK_CREATETYPE_MONOLITHIC_SPARSE})
   ->Args({1024, DISK_CREATETYPE_MONOLITHIC_SPARSE})
   ->Args({10, DISK_CREATETYPE_MONOLITHIC_FLAT})
   ->Args({1024, DISK_CREATETYPE_MONOLITHIC_FLAT})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

void
BM_CreateQemuQcow2(benchmark::State &state)
{
   if (SkippedWithoutQemuImg(state, false)) {
      return;
   }
   std::string file = Path("create.qcow2");
   std::string cmd = "qemu-img create -q -f qcow2 '" + file + "' " + std::to_string(state.range(0)) + "G";
   for (auto _ : state) {
      if (!RunCommand(cmd, NULL)) {
         state.SkipWithError("qemu-img create failed");
         break;
      }
      state.PauseTiming();
      unlink(file.c_str());
      state.ResumeTiming();
   }
}
BENCHMARK(BM_CreateQemuQcow2)->Arg(10)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

/* range(0): the disk kind; range(1): GiB. */
void
BM_CheckOurs(benchmark::State &state)
{
   uint32_t type = (uint32_t)state.range(0);
   uint32_t gib = (uint32_t)state.range(1);
   if (!LibUp()) {
      state.SkipWithError("the disk library did not start");
      return;
   }
   const std::string &file = FilledDisk(type, gib);
   if (file.empty()) {
      state.SkipWithError((std::string(TypeLabel(type)) + ": not in this build").c_str());
      return;
   }
   for (auto _ : state) {
      DiskLibCheckResult *result = NULL;
      DiskLibError err = DiskLib_Check(file.c_str(), NULL, &result);
      if (DISKLIB_FAILED(err) || result->needsRepair || result->unrepairable) {
         state.SkipWithError("the filled disk does not check clean");
         DiskLib_FreeCheckResult(result);
         break;
      }
      DiskLib_FreeCheckResult(result);
   }
   state.SetLabel(std::string(TypeLabel(type)) + " " + std::to_string(gib) + " GiB");
}
BENCHMARK(BM_CheckOurs)
   ->Args({DISK_CREATETYPE_MONOLITHIC_SPARSE, 1})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

/* range(0): GiB. */
void
BM_CheckQemuQcow2(benchmark::State &state)
{
   uint32_t gib = (uint32_t)state.range(0);
   if (SkippedWithoutQemuImg(state, true, gib)) {
      return;
   }
   std::string cmd = "qemu-img check -q '" + FilledQcow2(gib) + "'";
   for (auto _ : state) {
      if (!RunCommand(cmd, NULL)) {
         state.SkipWithError("qemu-img check failed");
         break;
      }
   }
}
BENCHMARK(BM_CheckQemuQcow2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/* kReadCount reads of 4 KiB; range(1): 0 the qemu-img step, 1 random; range(2): cache. */
void
BM_ReadsOurs(benchmark::State &state)
{
   uint32_t type = (uint32_t)state.range(0);
   bool random = state.range(1) != 0;
   bool cache = state.range(2) != 0;
   if (!LibUp()) {
      state.SkipWithError("the disk library did not start");
      return;
   }
   const std::string &file = FilledDisk(type);
   if (file.empty()) {
      state.SkipWithError((std::string(TypeLabel(type)) + ": not in this build").c_str());
      return;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskLibHandle h = OpenDisk(file, DISKLIB_OPEN_READ_ONLY, cache, &err);
   if (DISKLIB_FAILED(err)) {
      state.SkipWithError(DiskLib_Err2String(err));
      return;
   }
   std::vector<uint64_t> sectors(kReadCount);
   std::mt19937_64 rng(17);
   for (uint64_t i = 0; i < kReadCount; i++) {
      sectors[i] = random ? (rng() % (kGiB / 4096)) * 8 : i * kStep / kSector;
   }
   std::vector<uint8_t> buf(4096);
   for (auto _ : state) {
      for (uint64_t s : sectors) {
         if (DISKLIB_FAILED(DiskLib_Read(h, s, 8, buf.data(), NULL, NULL))) {
            state.SkipWithError("a read failed");
            break;
         }
      }
   }
   DiskLib_Close(h);
   state.SetItemsProcessed((int64_t)(state.iterations() * kReadCount));
   state.SetLabel(std::string(TypeLabel(type)) + (random ? " random" : " step") +
                  (cache ? " cache on" : " cache off"));
}
BENCHMARK(BM_ReadsOurs)
   ->Args({DISK_CREATETYPE_MONOLITHIC_SPARSE, 0, 0})
   ->Args({DISK_CREATETYPE_MONOLITHIC_SPARSE, 0, 1})
   ->Args({DISK_CREATETYPE_MONOLITHIC_SPARSE, 1, 0})
   ->Args({DISK_CREATETYPE_MONOLITHIC_SPARSE, 1, 1})
   ->Args({DISK_CREATETYPE_MONOLITHIC_FLAT, 0, 0})
   ->Args({DISK_CREATETYPE_MONOLITHIC_FLAT, 1, 0})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

void
BM_ReadsQemuBench(benchmark::State &state)
{
   if (SkippedWithoutQemuImg(state, true)) {
      return;
   }
   /* 1 GiB in 64 KiB clusters needs 128 KiB of L2 tables; 4 MiB covers them. */
   std::string cmd = "qemu-img bench -d 1 -c " + std::to_string(kReadCount) +
                     " -s 4096 -S " + std::to_string(kStep) +
                     " --image-opts driver=qcow2,file.filename=" + FilledQcow2() +
                     ",l2-cache-size=4M";
   for (auto _ : state) {
      std::string out;
      double seconds = 0;
      size_t at = std::string::npos;
      if (RunCommand(cmd, &out)) {
         at = out.find("Run completed in ");
      }
      if (at == std::string::npos ||
          sscanf(out.c_str() + at, "Run completed in %lf seconds", &seconds) != 1) {
         state.SkipWithError("qemu-img bench failed");
         break;
      }
      state.SetIterationTime(seconds);
   }
   state.SetItemsProcessed((int64_t)(state.iterations() * kReadCount));
}
BENCHMARK(BM_ReadsQemuBench)->Unit(benchmark::kMillisecond)->UseManualTime();

/* Sequential 1 MiB transfers over a 2 GiB disk; range(1): 1 write, 0 read. */
void
BM_SequentialOurs(benchmark::State &state)
{
   uint32_t type = (uint32_t)state.range(0);
   bool write = state.range(1) != 0;
   if (!LibUp()) {
      state.SkipWithError("the disk library did not start");
      return;
   }
   std::string file = Path("seq" + std::to_string(type) + ".rkdk");
   static bool made[4];
   if (!made[type]) {
      DiskLibError err = CreateDisk(type, file, 2 * kGiB);
      if (DISKLIB_FAILED(err)) {
         state.SkipWithError((std::string(TypeLabel(type)) + ": " + DiskLib_Err2String(err)).c_str());
         return;
      }
      made[type] = true;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskLibHandle h = OpenDisk(file, write ? 0 : DISKLIB_OPEN_READ_ONLY, false, &err);
   if (DISKLIB_FAILED(err)) {
      state.SkipWithError(DiskLib_Err2String(err));
      return;
   }
   std::vector<uint8_t> buf = Filler(kSeqChunk, 5);
   const uint64_t n = kSeqChunk / kSector;
   for (auto _ : state) {
      for (uint64_t s = 0; s < 2 * kGiB / kSector; s += n) {
         err = write ? DiskLib_Write(h, s, n, buf.data(), NULL, NULL)
                     : DiskLib_Read(h, s, n, buf.data(), NULL, NULL);
         if (DISKLIB_FAILED(err)) {
            state.SkipWithError(DiskLib_Err2String(err));
            break;
         }
      }
   }
   DiskLib_Close(h);
   state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kGiB));
   state.SetLabel(std::string(TypeLabel(type)) + (write ? " write" : " read"));
}
BENCHMARK(BM_SequentialOurs)
   ->Args({DISK_CREATETYPE_MONOLITHIC_SPARSE, 1})
   ->Args({DISK_CREATETYPE_MONOLITHIC_SPARSE, 0})
   ->Args({DISK_CREATETYPE_MONOLITHIC_FLAT, 1})
   ->Args({DISK_CREATETYPE_MONOLITHIC_FLAT, 0})
   ->Iterations(3)
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

/*
 * Where the grains of BM_SequentialOurs's sparse disk start: its overhead
 * (header, descriptor, both tables, 640 sectors), so each of its 1 MiB
 * reads lies this far past a MiB boundary of the file.
 */
constexpr uint64_t kSparseDataStart = 640 * kSector;

/*
 * range(0): 1 write, 0 read, 2 read at kSparseDataStart past each MiB of
 * a file written (untimed) at those offsets: the floor of a read of the
 * sparse disk's data, whose page cache the kernel lays out by where the
 * grains lie in the file.  One request fewer: the data stops a MiB short.
 */
void
BM_SequentialRaw(benchmark::State &state)
{
   bool write = state.range(0) == 1;
   uint64_t shift = state.range(0) == 2 ? kSparseDataStart : 0;
   uint64_t span = shift != 0 ? 2 * kGiB - kSeqChunk : 2 * kGiB;
   if (shift != 0) {
      /* The overhead the sparse row's disk has, when it ran (header byte 64). */
      uint32_t overHead = 0;
      int sparse = open(Path("seq2.rkdk").c_str(), O_RDONLY);
      if (sparse >= 0 && pread(sparse, &overHead, sizeof overHead, 64) == sizeof overHead &&
          overHead * kSector != kSparseDataStart) {
         close(sparse);
         state.SkipWithError("the sparse disk's grains start elsewhere");
         return;
      }
      if (sparse >= 0) {
         close(sparse);
      }
   }
   std::string file = Path(shift != 0 ? "seqshifted.raw" : "seq.raw");
   int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
   if (fd < 0) {
      state.SkipWithError("cannot make the raw file");
      return;
   }
   std::vector<uint8_t> buf = Filler(kSeqChunk, 5);
   if (shift != 0) {
      /* Written untimed as the sparse row's data was: whole MiBs at its offsets, then synced. */
      for (uint64_t off = 0; off < span; off += kSeqChunk) {
         if (pwrite(fd, buf.data(), kSeqChunk, (off_t)(off + shift)) != (ssize_t)kSeqChunk) {
            state.SkipWithError("cannot fill the raw file");
            close(fd);
            return;
         }
      }
      fsync(fd);
   }
   for (auto _ : state) {
      for (uint64_t off = 0; off < span; off += kSeqChunk) {
         ssize_t done = write ? pwrite(fd, buf.data(), kSeqChunk, (off_t)off)
                              : pread(fd, buf.data(), kSeqChunk, (off_t)(off + shift));
         if (done != (ssize_t)kSeqChunk) {
            state.SkipWithError("raw I/O failed");
            break;
         }
      }
   }
   close(fd);
   state.SetBytesProcessed((int64_t)(state.iterations() * span));
   state.SetLabel(write ? "raw write" : shift != 0 ? "raw read, sparse offsets" : "raw read");
}
BENCHMARK(BM_SequentialRaw)->Arg(1)->Arg(0)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/*
 * Sequential 1 MiB writes filling a new 2 GiB sparse disk, from its open
 * to its close (which writes what the write policy left): every request
 * allocates 16 grains.  range(0): 0 the default table policy ("noDelay":
 * a sync and the tables before each request finishes), 1 a big job
 * (batches of "disklib.sparse.bigJobMaxDirtyGTEs" grains, one sync, then
 * their tables).
 */
void
BM_SequentialNewSparse(benchmark::State &state)
{
   const bool bigJob = state.range(0) != 0;
   if (!LibUp()) {
      state.SkipWithError("the disk library did not start");
      return;
   }
   std::string file = Path("seqnew.rkdk");
   for (auto _ : state) {
      state.PauseTiming();
      RemoveDisk(file);
      DiskLibError err = CreateDisk(DISK_CREATETYPE_MONOLITHIC_SPARSE, file, 2 * kGiB);
      state.ResumeTiming();
      DiskLibHandle h = NULL;
      if (DISKLIB_SUCCEEDED(err)) {
         h = OpenDisk(file, 0, false, &err);
      }
      if (DISKLIB_SUCCEEDED(err) && bigJob) {
         err = DiskLib_SetMode(h, 1);
      }
      if (DISKLIB_SUCCEEDED(err) && !FillDisk(h, 2 * kGiB / kSector)) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, 0);
      }
      DiskLibError closeErr = h != NULL ? DiskLib_Close(h) : DISKLIBERR_SUCCESS;
      if (DISKLIB_FAILED(err) || DISKLIB_FAILED(closeErr)) {
         state.SkipWithError(DiskLib_Err2String(DISKLIB_FAILED(err) ? err : closeErr));
         break;
      }
   }
   RemoveDisk(file);
   state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kGiB));
   state.SetLabel(bigJob ? "new monolithicSparse, big job" : "new monolithicSparse, noDelay");
}
BENCHMARK(BM_SequentialNewSparse)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/*
 * Writes 2 GiB into a new file `out` in pieces of buf.size() bytes, each
 * first read from `in` at the same offset unless `in` is -1 (then the
 * buffer as it is), with an fsync after every `syncEvery` pieces and one
 * at the end (0: none at all); the fsyncs are added to *syncs.
 */
bool
WriteRawSynced(const std::string &out, int in, std::vector<uint8_t> &buf, uint64_t syncEvery,
               uint64_t *syncs)
{
   const uint64_t piece = buf.size();
   int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   bool ok = fd >= 0;
   for (uint64_t off = 0, n = 1; ok && off < 2 * kGiB; off += piece, n++) {
      ok = (in < 0 || pread(in, buf.data(), piece, (off_t)off) == (ssize_t)piece) &&
           pwrite(fd, buf.data(), piece, (off_t)off) == (ssize_t)piece;
      if (ok && syncEvery != 0 && n % syncEvery == 0) {
         ok = fsync(fd) == 0;
         (*syncs)++;
      }
   }
   if (ok && syncEvery != 0) {
      ok = fsync(fd) == 0;
      (*syncs)++;
   }
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

/*
 * The floors of those: 1 MiB writes filling a new 2 GiB raw file, from
 * its open to its close, with an fsync after every range(0) writes and
 * one at the end (0: none at all, the plain raw write).  1 is what the
 * default policy syncs; 63 what a big job does (63 writes of 16 grains
 * fill a batch of 1000).
 */
void
BM_SequentialRawNew(benchmark::State &state)
{
   const uint64_t syncEvery = (uint64_t)state.range(0);
   std::string file = Path("seqnew.raw");
   std::vector<uint8_t> buf = Filler(kSeqChunk, 5);
   uint64_t syncs = 0;
   for (auto _ : state) {
      state.PauseTiming();
      unlink(file.c_str());
      state.ResumeTiming();
      if (!WriteRawSynced(file, -1, buf, syncEvery, &syncs)) {
         state.SkipWithError("the raw write failed");
         break;
      }
   }
   unlink(file.c_str());
   state.counters["fsyncs"] = benchmark::Counter((double)syncs, benchmark::Counter::kAvgIterations);
   state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kGiB));
   state.SetLabel(syncEvery != 0 ? "new raw file, fsync every " + std::to_string(syncEvery) + " MiB"
                                 : "new raw file, no fsync");
}
BENCHMARK(BM_SequentialRawNew)->Arg(0)->Arg(1)->Arg(63)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/* A 2 GiB monolithicFlat disk filled with data, made once per run; "" when that fails. */
const std::string &
RawSource()
{
   static std::string file = [] {
      std::string name = Path("clonesrc.rkdk");
      if (DISKLIB_FAILED(CreateDisk(DISK_CREATETYPE_MONOLITHIC_FLAT, name, 2 * kGiB))) {
         return std::string();
      }
      DiskLibHandle h = NULL;
      if (DISKLIB_FAILED(DiskLib_Open(name.c_str(), 0, NULL, &h))) {
         return std::string();
      }
      std::vector<uint8_t> data = Filler(kSeqChunk, 9);
      for (uint64_t s = 0; s < 2 * kGiB / kSector; s += kSeqChunk / kSector) {
         DiskLib_Write(h, s, kSeqChunk / kSector, data.data(), NULL, NULL);
      }
      DiskLib_Close(h);
      return name;
   }();
   return file;
}

void
BM_CloneOurs(benchmark::State &state)
{
   if (!LibUp() || RawSource().empty()) {
      state.SkipWithError("the 2 GiB source disk could not be made");
      return;
   }
   DiskLibHandle source = NULL;
   DiskLibError err = DiskLib_Open(RawSource().c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &source);
   if (DISKLIB_FAILED(err)) {
      state.SkipWithError(DiskLib_Err2String(err));
      return;
   }
   std::string dest = Path("clone.rkdk");
   for (auto _ : state) {
      DiskLibCreateParam params = {};
      params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
      params.fileName = dest.c_str();
      params.grainSize = 128;
      err = DiskLib_Clone(source, &params, NULL, NULL);
      state.PauseTiming();
      RemoveDisk(dest);
      state.ResumeTiming();
      if (DISKLIB_FAILED(err)) {
         state.SkipWithError(DiskLib_Err2String(err));
         break;
      }
   }
   DiskLib_Close(source);
   state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kGiB));
   state.SetLabel("raw -> monolithicSparse");
}
BENCHMARK(BM_CloneOurs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void
BM_CloneQemuQcow2(benchmark::State &state)
{
   if (SkippedWithoutQemuImg(state, false)) {
      return;
   }
   if (!LibUp() || RawSource().empty()) {
      state.SkipWithError("the 2 GiB source disk could not be made");
      return;
   }
   /* range(0): 0 qemu-img's default cache mode for the output, 1 "-t writeback". */
   const bool writeback = state.range(0) != 0;
   std::string raw = Path("clonesrc-flat.rkdk");
   std::string out = Path("clone.qcow2");
   std::string cmd = std::string("qemu-img convert -q ") + (writeback ? "-t writeback " : "") +
                     "-f raw -O qcow2 '" + raw + "' '" + out + "'";
   for (auto _ : state) {
      bool ok = system(cmd.c_str()) == 0;
      state.PauseTiming();
      unlink(out.c_str());
      state.ResumeTiming();
      if (!ok) {
         state.SkipWithError("qemu-img convert failed");
         break;
      }
   }
   state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kGiB));
   state.SetLabel(writeback ? "raw -> qcow2, -t writeback" : "raw -> qcow2");
}
BENCHMARK(BM_CloneQemuQcow2)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/*
 * The floor of a crash-safe clone: the same 2 GiB copied from the raw file
 * into a new raw file in pieces of 64 KiB (the library's copy chunk), with
 * one fsync per range(0) pieces and one at the end, as the sparse copy
 * syncs its grains before their tables: a big job every
 * "disklib.sparse.bigJobMaxDirtyGTEs" = 1000 grains (every
 * "diskLib.maxUnsyncedWrites" = 64 before it wrote in batches).
 * range(0) == 0: no sync at all, the plain copy.
 */
void
BM_CloneFloorRaw(benchmark::State &state)
{
   const uint64_t syncEvery = (uint64_t)state.range(0);
   const uint64_t piece = 64 * 1024;
   if (!LibUp() || RawSource().empty()) {
      state.SkipWithError("the 2 GiB source disk could not be made");
      return;
   }
   int in = open(Path("clonesrc-flat.rkdk").c_str(), O_RDONLY);
   std::string out = Path("floor.raw");
   std::vector<uint8_t> buf(piece);
   uint64_t syncs = 0;
   for (auto _ : state) {
      bool ok = in >= 0 && WriteRawSynced(out, in, buf, syncEvery, &syncs);
      state.PauseTiming();
      unlink(out.c_str());
      state.ResumeTiming();
      if (!ok) {
         state.SkipWithError("the raw copy failed");
         break;
      }
   }
   if (in >= 0) {
      close(in);
   }
   state.counters["fsyncs"] = benchmark::Counter((double)syncs, benchmark::Counter::kAvgIterations);
   state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kGiB));
   state.SetLabel(syncEvery == 0 ? "raw -> raw, no fsync"
                  : "raw -> raw, fsync every " + std::to_string(syncEvery) + " pieces");
}
BENCHMARK(BM_CloneFloorRaw)->Arg(1000)->Arg(64)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/*
 * The check at 16 GiB runs last: filling that disk pushes the smaller
 * disks the read rows time out of the page cache.
 */
BENCHMARK(BM_CheckOurs)
   ->Args({DISK_CREATETYPE_MONOLITHIC_SPARSE, 16})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();
BENCHMARK(BM_CheckQemuQcow2)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
