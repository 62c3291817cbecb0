/*
 * sparseCheck.cpp --
 *
 *    The check of a hosted sparse extent: header, directories, then every
 *    table entry with its redundant counterpart, the reference counts of
 *    the grains, the claims on grains referenced more than once, and the
 *    orphans.  Nothing here writes to the file.
 *
 *    The tables are walked twice.  The first walk only counts references,
 *    so that the second one knows every grain that is shared before it
 *    classifies the first entry naming it: a damaged entry that happens to
 *    come first never owns a grain that a sound pair also claims.  When the
 *    first walk finds every pair sound and no grain shared, the second has
 *    nothing to find and is skipped.
 */

#include <algorithm>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <vector>

#include "panic.h"
#include "runtimeHooks.h"
#include "sparseCheckInt.h"

namespace {

/* Classes of one entry. */
enum {
   CLS_G = 0,   /* a grain referenced once so far */
   CLS_Z = 1,   /* 0 or 1: unallocated, or a zeroed grain */
   CLS_E = 2,   /* beyond the last whole grain of the file */
   CLS_D = 3,   /* a grain referenced more than once */
   CLS_X = 4,   /* misaligned, or inside the metadata */
};

/* Pair codes that the actions name. */
enum {
   CODE_GG = 0, CODE_GZ = 1, CODE_GE = 2, CODE_GD = 3, CODE_GX = 4, CODE_GG2 = 5,
   CODE_ZG = 6, CODE_ZZ = 7, CODE_ZE = 8, CODE_ZD = 9, CODE_ZX = 10,
   CODE_EG = 12, CODE_EZ = 13, CODE_EE = 14, CODE_ED = 15, CODE_EX = 16, CODE_EE2 = 17,
   CODE_DG = 18, CODE_DZ = 19, CODE_DE = 20, CODE_DD = 21, CODE_DX = 22, CODE_DD2 = 23,
   CODE_XG = 24, CODE_XZ = 25, CODE_XE = 26, CODE_XD = 27, CODE_XX = 28, CODE_XX2 = 29,
};

const char *const kCodeNames[30] = {
   "GG", "GZ", "GE", "GD", "GX", "GG2", "ZG", "ZZ", "ZE", "ZD", "ZX", "INVALID",
   "EG", "EZ", "EE", "ED", "EX", "EE2", "DG", "DZ", "DE", "DD", "DX", "DD2",
   "XG", "XZ", "XE", "XD", "XX", "XX2",
};

/* The first EE of the process writes a note; later ones do not. */
bool eeNoted = false;

uint32_t
GteClass(uint32_t code)
{
   return code / 6;
}

uint32_t
RgteClass(uint32_t code)
{
   return code % 6 == 5 ? code / 6 : code % 6;
}

bool
IsPowerOfTwo(uint64_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

/*
 * The sectors both directories with their tables take, from the header's
 * own fields even where the format refuses them, so that the directory
 * offsets can still be judged: saturated at the largest value, 0 when a
 * size that divides is 0.
 */
uint64_t
RawMetadataSectors(const SparseExtentHeader *h)
{
   if (h->grainSize == 0 || h->numGTEsPerGT == 0) {
      return 0;
   }
   typedef unsigned __int128 Wide;
   Wide perTable = (Wide)h->grainSize * h->numGTEsPerGT;
   Wide numGTs = ((Wide)h->capacity + perTable - 1) / perTable;
   Wide gdSectors = (numGTs * 4 + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
   Wide gtSectors = ((Wide)h->numGTEsPerGT * 4 + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE;
   Wide meta = gdSectors + numGTs * gtSectors;
   return meta > (Wide)UINT64_MAX ? UINT64_MAX : (uint64_t)meta;
}

/* Grains are compared in pieces: a grain may be far larger than one buffer should be. */
const size_t kCompareBytes = 1 << 20;

}  // namespace

/* One claim on a grain referenced more than once. */
struct SparseCheckClaim {
   uint32_t table;
   uint32_t entry;
   uint32_t gte;
   uint32_t rgte;
   uint32_t code;
   bool rgteSide;
   uint32_t rank;
};

struct SparseCheckConflicts {
   std::map<uint32_t, size_t> index;                  /* grain -> position */
   std::vector<uint32_t> grains;
   std::vector<std::vector<SparseCheckClaim>> claims;
};

namespace {

bool StateIsEmpty(const SparseCheckState *st);

template <typename T>
void
Append(T **array, uint32_t *count, const T &value)
{
   T *grown = static_cast<T *>(realloc(*array, ((size_t)*count + 1) * sizeof(T)));
   if (grown == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   grown[(*count)++] = value;
   *array = grown;
}

class Checker {
public:
   Checker(SparseCheckExtent *ext, SparseCheckState *st, DiskLibCheckResult *res)
      : ext(ext), st(st), res(res), name(ext->fileName != NULL ? ext->fileName : ""),
        unclean(ext->header->uncleanShutdown != 0)
   {
   }
   ~Checker()
   {
      if (kept != NULL) {
         Bitmap_Free(&kept);
      }
   }

   bool CheckHeader();
   DiskLibError CheckDirectories(EVP_MD_CTX *ctx);
   DiskLibError CountReferences(EVP_MD_CTX *ctx);
   DiskLibError Classify();
   void FindOrphans();
   void ResolveConflicts();
   void FindReleasedGrains();
   void RefuseWhatNoRepairMends();

   void NeedsRepair()
   {
      res->needsRepair = 1;
      found = true;
   }
   void Damage() { res->damage = 1; }
   void Unrepairable()
   {
      res->unrepairable = 1;
      st->unrepairable = 1;
   }
   void HeaderUnusable()
   {
      NeedsRepair();
      Unrepairable();
      Damage();
      res->headerUnusable = 1;
   }

   SparseCheckExtent *ext;
   SparseCheckState *st;
   DiskLibCheckResult *res;
   const char *name;
   bool unclean;
   SparseCheckLayout layout = {};

private:
   uint32_t Class(uint32_t v, bool useMulti) const;
   uint32_t Code(uint32_t gte, uint32_t rgte, bool useMulti) const;
   uint32_t Grain(uint32_t v) const { return (uint32_t)((v - layout.overHead) / layout.geo.grainSize); }
   uint64_t GrainsInFile() const;
   void Mark(uint32_t v);
   void Keep(uint32_t v);
   bool SameData(uint32_t a, uint32_t b);
   void Act(uint32_t code, uint32_t t, uint32_t e, uint32_t gte, uint32_t rgte);
   void Resolve(uint32_t t, uint32_t e, uint32_t value);
   void Unresolved(uint32_t t, uint32_t e);
   void Claim(uint32_t code, uint32_t t, uint32_t e, uint32_t gte, uint32_t rgte, bool rgteSide,
              uint32_t rank);
   static DiskLibError CountRun(void *data, uint32_t first, uint32_t count, const uint32_t *gt,
                                const uint32_t *rgt);
   static DiskLibError ClassifyRun(void *data, uint32_t first, uint32_t count,
                                   const uint32_t *gt, const uint32_t *rgt);
   DiskLibError Walk(SparseCheckRunFunc fn, const char *pass);

   EVP_MD_CTX *hash = NULL;
   /* Grains that an entry still names once the repair has done what this check records. */
   Bitmap *kept = NULL;
   bool resolving = false;
   bool dumped = false;
   bool found = false;   /* this check asked for a repair */
   bool irregular = false;   /* the first walk met a pair not plainly sound, or a shared grain */
};

bool
Checker::CheckHeader()
{
   const SparseExtentHeader *h = ext->header;
   uint64_t eof = ext->endOfFile;
   if ((h->flags & SPARSEFLAG_VALID_NEWLINE_DETECTOR) &&
       memcmp(h->lineEndCheck, "\n \r\n", 4) != 0) {
      Log("DISKLIB-SPARSECHK: [%s] The file appears to have been copied in text mode, with "
          "newline conversion.\n", name);
      st->headerProblem[SPARSECHK_HDR_LINEENDS] = 1;
      NeedsRepair();
      Unrepairable();
      res->headerUnusable = 1;
      return false;
   }
   if (h->flags & ~(uint32_t)(SPARSEFLAG_VALID_NEWLINE_DETECTOR | SPARSEFLAG_USE_REDUNDANT |
                              SPARSEFLAG_ZEROED_GTE)) {
      NOT_TESTED();
      Log("DISKLIB-SPARSECHK: [%s] Unknown flags: %08x -ok\n", name, h->flags);
   }
   if (h->capacity >= SPARSE_MAX_CAPACITY) {
      Log("DISKLIB-SPARSECHK: [%s] Invalid capacity: %Ld\n", name, (long long)h->capacity);
      NOT_TESTED();
      HeaderUnusable();
   }
   /* Above the format's largest grain one grain would not fit one transfer. */
   if (h->grainSize < 8 || !IsPowerOfTwo(h->grainSize) || h->grainSize > SPARSE_MAX_GRAIN_SIZE) {
      NOT_TESTED();
      Log("DISKLIB-SPARSECHK: [%s] Invalid grainsize: %Ld\n", name, (long long)h->grainSize);
      st->headerProblem[SPARSECHK_HDR_GRAINSIZE] = 1;
      HeaderUnusable();
   }
   uint64_t off = h->descriptorOffset;
   uint64_t size = h->descriptorSize;
   if ((off == 0) != (size == 0) ||
       (off != 0 && !(off < eof && size < eof && off + size < eof))) {
      NOT_TESTED();
      Log("DISKLIB-SPARSECHK: [%s] Invalid descriptor offset (%Ld) or size (%Ld)\n", name,
          (long long)off, (long long)size);
      st->headerProblem[SPARSECHK_HDR_DESCRIPTOR] = 1;
      NeedsRepair();
      Unrepairable();
      Damage();
   }
   /* 0 entries per table would divide by zero below; tables are whole sectors. */
   uint32_t n = h->numGTEsPerGT;
   if (!IsPowerOfTwo(n) || n > SPARSE_MAX_GTES_PER_GT || ((uint64_t)n * 4) % DISKLIB_SECTOR_SIZE) {
      NOT_TESTED();
      Log("DISKLIB-SPARSECHK: [%s] Invalid numGTEsPerGT %d\n", name, n);
      st->headerProblem[SPARSECHK_HDR_GTSIZE] = 1;
      HeaderUnusable();
   }
   /* Judged even in a header already found unusable: every bad field gets its line. */
   uint64_t meta = RawMetadataSectors(h);
   const struct {
      uint64_t at;
      int problem;
      const char *fmt;
   } dirs[] = {
      {h->rgdOffset, SPARSECHK_HDR_RGDOFFSET, "DISKLIB-SPARSECHK: [%s] Invalid rgdOffset %Ld\n"},
      {h->gdOffset, SPARSECHK_HDR_GDOFFSET, "DISKLIB-SPARSECHK: [%s] Invalid gdOffset %Ld\n"},
   };
   for (const auto &d : dirs) {
      if (!(d.at >= 1 && d.at < eof && meta < eof && d.at + meta < eof)) {
         NOT_TESTED();
         Log(d.fmt, name, (long long)d.at);
         st->headerProblem[d.problem] = 1;
         HeaderUnusable();
      }
   }
   if (res->headerUnusable || !SparseCheckLayoutInit(&layout, h)) {
      return false;
   }
   /*
    * The areas must not overlap and the grains must start behind them on a
    * grain boundary: a repair writes directories and tables where the
    * header says, and moves grains into what it takes for free grains.
    */
   /* A descriptor area already found bad is reported as that alone. */
   bool descriptorBad = st->headerProblem[SPARSECHK_HDR_DESCRIPTOR] != 0;
   struct Area {
      uint64_t start, end;
   } areas[4] = {{0, 1}, {descriptorBad ? 0 : off, descriptorBad ? 0 : off + size},
                 {h->rgdOffset, h->rgdOffset + meta}, {h->gdOffset, h->gdOffset + meta}};
   bool bad = h->overHead % h->grainSize != 0;
   for (int i = 0; i < 4; i++) {
      bad = bad || areas[i].end > h->overHead;
      for (int j = i + 1; j < 4; j++) {
         bool empty = areas[i].start == areas[i].end || areas[j].start == areas[j].end;
         bad = bad || (!empty && areas[i].start < areas[j].end && areas[j].start < areas[i].end);
      }
   }
   if (bad) {
      Log("DISKLIB-SPARSECHK: [%s] Overlapping metadata or invalid overHead %Ld\n", name,
          (long long)h->overHead);
      st->headerProblem[SPARSECHK_HDR_LAYOUT] = 1;
      HeaderUnusable();
      return false;
   }
   return true;
}

DiskLibError
Checker::CheckDirectories(EVP_MD_CTX *ctx)
{
   uint32_t *gd = NULL, *rgd = NULL;
   DiskLibError err = SparseCheckReadGD(ext, &layout, false, &gd);
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      Warning("DISKLIB-SPARSECHK: [%s] Couldn't read GD\n", name);
      return err;
   }
   err = SparseCheckReadGD(ext, &layout, true, &rgd);
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      Warning("DISKLIB-SPARSECHK: [%s] Couldn't read RGD\n", name);
      free(gd);
      return err;
   }
   size_t bytes = (size_t)layout.geo.gdSectors * DISKLIB_SECTOR_SIZE;
   SparseCheckHashAdd(ctx, gd, bytes);
   SparseCheckHashAdd(ctx, rgd, bytes);
   for (uint32_t i = 0; i < layout.geo.numGTs; i++) {
      uint32_t expected = (uint32_t)SparseCheckGTSector(&layout, i, false);
      uint32_t rexpected = (uint32_t)SparseCheckGTSector(&layout, i, true);
      if (gd[i] != expected || rgd[i] != rexpected) {
         Log("DISKLIB-SPARSECHK: [%s] Invalid GD or RGD [%d]: %d,%d vs. %d,%d\n", name, i,
             gd[i], rgd[i], expected, rexpected);
         st->gdMismatch = 1;
         NeedsRepair();
         Damage();
      }
   }
   free(gd);
   free(rgd);
   return DISKLIBERR_SUCCESS;
}

uint32_t
Checker::Class(uint32_t v, bool useMulti) const
{
   if (v <= 1) {
      return CLS_Z;
   }
   if (v % layout.geo.grainSize != 0 || v < layout.overHead) {
      return CLS_X;
   }
   if ((uint64_t)v + layout.geo.grainSize > ext->endOfFile) {
      return CLS_E;
   }
   if (useMulti && Bitmap_Test(st->multiplyReferenced, Grain(v))) {
      return CLS_D;
   }
   return CLS_G;
}

uint32_t
Checker::Code(uint32_t gte, uint32_t rgte, bool useMulti) const
{
   uint32_t cg = Class(gte, useMulti);
   uint32_t cr = Class(rgte, useMulti);
   /* 0 against 1 is ZZ: both say the grain holds nothing of its own. */
   return gte != rgte && cg == cr && cg != CLS_Z ? 6 * cg + 5 : 6 * cg + cr;
}

void
Checker::Mark(uint32_t v)
{
   uint32_t g = Grain(v);
   if (Bitmap_Set(st->referenced, g, true) && !Bitmap_Set(st->multiplyReferenced, g, true)) {
      irregular = true;
      Log("DISKLIB-SPARSECHK: [%s] Grain #%d @%d is pointed to by multiple GTEs\n", name, g, v);
   }
}

void
Checker::Keep(uint32_t v)
{
   if (Class(v, false) == CLS_G) {
      Bitmap_Set(kept, Grain(v), true);
   }
}

/*
 * Whether two grains hold the same bytes.  A repair that moves a grain
 * copies it before either table names the copy, so a pair whose two
 * copies name two grains of the same data is a move cut short between
 * the table and its redundant copy.  A failed read answers no.
 */
bool
Checker::SameData(uint32_t a, uint32_t b)
{
   uint64_t left = layout.geo.grainSize * DISKLIB_SECTOR_SIZE;
   size_t piece = left < kCompareBytes ? (size_t)left : kCompareBytes;
   uint8_t *x = static_cast<uint8_t *>(Sparse_AllocAligned(piece));
   uint8_t *y = static_cast<uint8_t *>(Sparse_AllocAligned(piece));
   bool same = true;
   for (uint64_t at = 0; same && at < left; at += piece) {
      same = DISKLIB_SUCCEEDED(Sparse_ReadBytes(ext->handle, (uint64_t)a * DISKLIB_SECTOR_SIZE + at,
                                                x, piece)) &&
             DISKLIB_SUCCEEDED(Sparse_ReadBytes(ext->handle, (uint64_t)b * DISKLIB_SECTOR_SIZE + at,
                                                y, piece)) &&
             memcmp(x, y, piece) == 0;
   }
   free(x);
   free(y);
   return same;
}

void
Checker::Resolve(uint32_t t, uint32_t e, uint32_t value)
{
   Log("DISKLIB-SPARSECHK: [%s] Resolving [%d][%d] = %d\n", name, t, e, value);
   Append(&st->resolve, &st->numResolve, SparseCheckEntry{t, e, value});
   Keep(value);
}

void
Checker::Unresolved(uint32_t t, uint32_t e)
{
   Append(&st->unresolved, &st->numUnresolved, SparseCheckEntry{t, e, 0});
}

void
Checker::Claim(uint32_t code, uint32_t t, uint32_t e, uint32_t gte, uint32_t rgte,
               bool rgteSide, uint32_t rank)
{
   if (resolving) {
      /* A re-coded loser never claims again; should one, no rule decides it. */
      Unresolved(t, e);
      return;
   }
   uint32_t grain = Grain(rgteSide ? rgte : gte);
   SparseCheckConflicts *c = st->conflicts;
   auto it = c->index.find(grain);
   if (it == c->index.end()) {
      it = c->index.emplace(grain, c->grains.size()).first;
      c->grains.push_back(grain);
      c->claims.emplace_back();
   }
   std::vector<SparseCheckClaim> &list = c->claims[it->second];
   size_t at = 0;
   while (at < list.size() && list[at].rank < rank) {
      at++;
   }
   list.insert(list.begin() + (ptrdiff_t)at, SparseCheckClaim{t, e, gte, rgte, code, rgteSide, rank});
}

void
Checker::Act(uint32_t code, uint32_t t, uint32_t e, uint32_t gte, uint32_t rgte)
{
   if (!layout.redundant) {
      /* From the value: a re-coded claim's code no longer tells the copy's class. */
      if (rgte > SPARSE_GTE_ZEROED) {
         Log("DISKLIB-SPARSECHK: [%s] Non-zero RGTE[%d][%d]=%d\n", name, t, e, rgte);
         st->rgteNotZero = 1;
         NeedsRepair();
         Damage();
      }
      code = 7 * GteClass(code);
   }
   /* Each of the two grains is named by this pair alone: either may be kept. */
   bool halfMoved = code == CODE_GG2 && SameData(gte, rgte);
   if (code != CODE_GG && code != CODE_ZZ) {
      Log("DISKLIB-SPARSECHK: [%s] GT Error (%s): [%d][%d] %d/%d\n", name, kCodeNames[code], t,
          e, gte, rgte);
      NeedsRepair();
      bool interrupted = code == CODE_GZ || code == CODE_ZG || code == CODE_ZE ||
                         code == CODE_EZ || code == CODE_EE || halfMoved;
      if (!(unclean && interrupted)) {
         Damage();
      }
   }
   switch (code) {
   case CODE_GG:
      Keep(gte);
      break;
   case CODE_ZZ:
      break;
   case CODE_GZ: case CODE_GE: case CODE_GD: case CODE_GX: case CODE_ZE: case CODE_ZX:
      Resolve(t, e, gte);
      break;
   case CODE_ZG: case CODE_EG: case CODE_EZ: case CODE_DG: case CODE_XG: case CODE_XZ:
      Resolve(t, e, rgte);
      break;
   case CODE_EE:
      if (!eeNoted) {
         eeNoted = true;
         NOT_TESTED();
      }
      Resolve(t, e, 0);
      break;
   case CODE_ZD:
      Claim(code, t, e, gte, rgte, true, 1);
      break;
   case CODE_XD:
      Claim(code, t, e, gte, rgte, true, 2);
      break;
   case CODE_ED:
      NOT_TESTED();
      Claim(code, t, e, gte, rgte, true, 3);
      break;
   case CODE_DD:
      Claim(code, t, e, gte, rgte, false, 0);
      break;
   case CODE_DZ:
      Claim(code, t, e, gte, rgte, false, 1);
      break;
   case CODE_DX:
      Claim(code, t, e, gte, rgte, false, 2);
      break;
   case CODE_DE:
      NOT_TESTED();
      Claim(code, t, e, gte, rgte, false, 3);
      break;
   case CODE_DD2:
      NOT_TESTED();
      Claim(code, t, e, gte, rgte, false, 4);
      Claim(code, t, e, gte, rgte, true, 4);
      break;
   case CODE_GG2:
      if (halfMoved) {
         /* Moves go towards the start of the file: the lower grain finishes the move. */
         Resolve(t, e, gte < rgte ? gte : rgte);
         break;
      }
      /* Two valid grains and no way to tell which holds the data. */
      if (!dumped) {
         dumped = true;
         SparseUtil_DumpExtent(ext);
      }
      Unresolved(t, e);
      break;
   default:   /* EX, EE2, XE, XX, XX2 */
      NOT_TESTED();
      Unresolved(t, e);
      break;
   }
}

/* The first walk: every reference counted, nothing classified yet. */
DiskLibError
Checker::CountRun(void *data, uint32_t first, uint32_t count, const uint32_t *gt,
                  const uint32_t *rgt)
{
   (void)first;
   Checker *c = static_cast<Checker *>(data);
   uint32_t n = c->layout.geo.numGTEsPerGT;
   SparseCheckHashAdd(c->hash, gt, (size_t)count * n * 4);
   SparseCheckHashAdd(c->hash, rgt, (size_t)count * n * 4);
   for (size_t i = 0; i < (size_t)count * n; i++) {
      uint32_t code = c->Code(gt[i], rgt[i], false);
      uint32_t cg = GteClass(code), cr = RgteClass(code);
      bool sound = c->layout.redundant ? code == CODE_GG || code == CODE_ZZ
                                       : (cg == CLS_G || cg == CLS_Z) && rgt[i] <= SPARSE_GTE_ZEROED;
      c->irregular = c->irregular || !sound;
      if (cg == CLS_G || cg == CLS_E) {
         c->Mark(gt[i]);
      }
      /* Without redundant metadata the copy is ignored: it holds no reference. */
      if (c->layout.redundant && (cr == CLS_G || cr == CLS_E) && code != CODE_GG &&
          code != CODE_EE) {
         c->Mark(rgt[i]);
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* The second walk: every reference to a shared grain, the first one too, is of class D. */
DiskLibError
Checker::ClassifyRun(void *data, uint32_t first, uint32_t count, const uint32_t *gt,
                     const uint32_t *rgt)
{
   Checker *c = static_cast<Checker *>(data);
   uint32_t n = c->layout.geo.numGTEsPerGT;
   for (uint32_t k = 0; k < count; k++) {
      for (uint32_t e = 0; e < n; e++) {
         uint32_t gte = gt[(size_t)k * n + e];
         uint32_t rgte = rgt[(size_t)k * n + e];
         c->Act(c->Code(gte, rgte, true), first + k, e, gte, rgte);
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
Checker::Walk(SparseCheckRunFunc fn, const char *pass)
{
   bool redundantFailed = false;
   DiskLibError err = SparseCheckWalkTables(ext, &layout, fn, this, &redundantFailed);
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      Warning(redundantFailed ? "DISKLIB-SPARSECHK: [%s] Couldn't read RGT\n"
                              : "DISKLIB-SPARSECHK: [%s] Couldn't read GT\n", name);
      Warning(pass, name);
   }
   return err;
}

DiskLibError
Checker::CountReferences(EVP_MD_CTX *ctx)
{
   hash = ctx;
   return Walk(CountRun, "DISKLIB-SPARSECHK: [%s] Unable to generate bitmaps\n");
}

/*
 * When the first walk met only sound pairs and no shared grain, the second
 * would find nothing: it is skipped, so a sound extent's metadata is read
 * once, as every writable open checks it.
 */
DiskLibError
Checker::Classify()
{
   if (!irregular) {
      return DISKLIBERR_SUCCESS;
   }
   kept = Bitmap_Alloc();
   return Walk(ClassifyRun, "DISKLIB-SPARSECHK: [%s] Unable to classify errors\n");
}

uint64_t
Checker::GrainsInFile() const
{
   uint64_t eof = ext->endOfFile;
   return eof > layout.overHead ? (eof - layout.overHead) / layout.geo.grainSize : 0;
}

void
Checker::FindOrphans()
{
   uint64_t grains = GrainsInFile();
   for (uint64_t g = 0; g < grains; g++) {
      if (!Bitmap_Test(st->referenced, (uint32_t)g)) {
         Log("DISKLIB-SPARSECHK: [%s] Grain #%d @%Ld is orphaned.\n", name, (int)g,
             (long long)(g * layout.geo.grainSize + layout.overHead));
         NeedsRepair();
         if (!unclean) {
            Damage();
         }
         Append(&st->orphans, &st->numOrphans, (uint32_t)g);
      }
   }
}

void
Checker::ResolveConflicts()
{
   SparseCheckConflicts *c = st->conflicts;
   resolving = true;
   for (size_t i = 0; i < c->grains.size(); i++) {
      std::vector<SparseCheckClaim> &list = c->claims[i];
      uint32_t best = list.front().rank;
      size_t winners = 0;
      for (const SparseCheckClaim &cl : list) {
         if (cl.rank != best) {
            if (cl.code == CODE_DD2) {
               Unresolved(cl.table, cl.entry);
               continue;
            }
            uint32_t code = cl.rgteSide ? 6 * GteClass(cl.code) + CLS_X
                                        : 6 * CLS_X + RgteClass(cl.code);
            Act(code, cl.table, cl.entry, cl.gte, cl.rgte);
         } else {
            winners++;
         }
      }
      const SparseCheckClaim &w = list.front();
      if (winners == 1 && w.code == CODE_DD) {
         Act(CODE_GG, w.table, w.entry, w.gte, w.rgte);
         continue;
      }
      /* Several winners, or one that is not a plain duplicate: no rule picks the owner. */
      Log("DISKLIB-SPARSECHK: [%s] Unable to resolve the claims on grain #%d\n", name,
          c->grains[i]);
      if (winners > 1 && w.code == CODE_DD) {
         /* Reading is safe; writing through one entry would change the others' data. */
         Log("DISKLIB-SPARSECHK: [%s] Grain #%d is shared by %d sound entries; a copy of "
             "the disk gives each its own\n", name, c->grains[i], (int)winners);
      }
      for (size_t k = 0; k < winners; k++) {
         Unresolved(list[k].table, list[k].entry);
      }
   }
   resolving = false;
}

/*
 * Grains that entries name today but none will once the repair has
 * resolved them (a shared grain whose every claim lost, or the old grain
 * of a move cut short): the repair must free them as orphans, or the next
 * check would find them.
 */
void
Checker::FindReleasedGrains()
{
   if (kept == NULL || st->numUnresolved != 0) {
      return;   /* every entry keeps its grain, or no repair runs */
   }
   uint64_t grains = GrainsInFile();
   uint32_t before = st->numOrphans;
   for (uint64_t g = 0; g < grains; g++) {
      if (Bitmap_Test(st->referenced, (uint32_t)g) && !Bitmap_Test(kept, (uint32_t)g)) {
         Log("DISKLIB-SPARSECHK: [%s] Grain #%d @%Ld is named by no entry after the repair.\n",
             name, (int)g, (long long)(g * layout.geo.grainSize + layout.overHead));
         NeedsRepair();
         if (!unclean) {
            Damage();
         }
         Append(&st->orphans, &st->numOrphans, (uint32_t)g);
      }
   }
   if (st->numOrphans != before) {
      std::sort(st->orphans, st->orphans + st->numOrphans);
   }
}

/*
 * A check that asks for a repair and records nothing for it would be
 * answered by a repair that does nothing and says it succeeded, for ever.
 */
void
Checker::RefuseWhatNoRepairMends()
{
   if (found && !st->unrepairable && StateIsEmpty(st)) {
      Log("DISKLIB-SPARSECHK: [%s] Damage found that no repair mends\n", name);
      Unrepairable();
   }
}

void
FreeBitmap(Bitmap **bitmap)
{
   if (*bitmap != NULL) {
      Bitmap_Free(bitmap);
   }
}

bool
StateIsEmpty(const SparseCheckState *st)
{
   bool problems = false;
   for (uint8_t p : st->headerProblem) {
      problems = problems || p != 0;
   }
   return st->excessBytes == 0 && !problems && !st->gdMismatch && st->numResolve == 0 &&
          !st->rgteNotZero && st->orphanCount == 0 && st->numOrphans == 0 &&
          st->numUnresolved == 0;
}

/* Frees what lives only while the check runs and detaches the result. */
void
EndCheck(SparseCheckState *st)
{
   FreeBitmap(&st->referenced);
   FreeBitmap(&st->multiplyReferenced);
   delete st->conflicts;
   st->conflicts = NULL;
   st->result = NULL;
}

}  // namespace

DiskLibError
SparseChecker_Check(SparseCheckExtent *extent, DiskLibCheckResult *result,
                    SparseCheckState **state)
{
   *state = NULL;
   if (DiskLib_Options()->disableSparseChecker) {
      Warning("DISKLIB-SPARSECHK:  Sparse checker has been disabled\n");
      return DISKLIBERR_SUCCESS;
   }
   const SparseExtentHeader *h = extent->header;
   if (h == NULL || h->magicNumber != SPARSE_MAGICNUMBER || h->version > SPARSE_MAX_VERSION) {
      Log("DISKLIB-SPARSECHK: [%s] Not a hosted sparse header\n",
          extent->fileName != NULL ? extent->fileName : "");
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   uint64_t size = 0;
   AIOMgrError aerr = AIOMgr_GetSize(extent->handle, &size);
   if (aerr != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, aerr);
   }
   SparseCheckState *st = static_cast<SparseCheckState *>(calloc(1, sizeof *st));
   if (st == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   st->result = result;
   st->checkedSize = size;
   Checker c(extent, st, result);
   uint64_t savedEof = extent->endOfFile;
   /* Also for a grain size the header checks refuse, as long as its bytes can be counted. */
   if (h->grainSize != 0 && h->grainSize <= UINT64_MAX / DISKLIB_SECTOR_SIZE) {
      st->excessBytes = size % (h->grainSize * DISKLIB_SECTOR_SIZE);
   }
   extent->endOfFile = (size - st->excessBytes) / DISKLIB_SECTOR_SIZE;
   if (st->excessBytes != 0) {
      Log("DISKLIB-SPARSECHK: [%s] %Ld excess bytes at end of file\n", c.name,
          (long long)st->excessBytes);
      c.NeedsRepair();
   }

   DiskLibError err = DISKLIBERR_SUCCESS;
   EVP_MD_CTX *ctx = NULL;
   if (!c.CheckHeader()) {
      NOT_TESTED();
      goto done;
   }
   {
      SparseExtentHeader *onDisk = NULL;
      err = SparseHeader_Read(extent->handle, 0, &onDisk);
      if (DISKLIB_FAILED(err)) {
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, 0);
         goto fail;
      }
      ctx = SparseCheckHashBegin(size, onDisk);
      free(onDisk);
   }
   err = c.CheckDirectories(ctx);
   if (DISKLIB_FAILED(err)) {
      NOT_TESTED();
      goto fail;
   }
   st->referenced = Bitmap_Alloc();
   st->multiplyReferenced = Bitmap_Alloc();
   st->conflicts = new SparseCheckConflicts;
   err = c.CountReferences(ctx);
   if (DISKLIB_FAILED(err)) {
      goto fail;
   }
   SparseCheckHashEnd(ctx, st->fingerprint);
   ctx = NULL;
   c.FindOrphans();
   err = c.Classify();
   if (DISKLIB_FAILED(err)) {
      goto fail;
   }
   if (!st->conflicts->grains.empty()) {
      c.ResolveConflicts();
   }
   c.FindReleasedGrains();
   FreeBitmap(&st->referenced);
   if (st->numOrphans != 0) {
      if (!c.unclean) {
         NOT_TESTED();
      }
      Log("DISKLIB-SPARSECHK: [%s] %d orphan(s) detected\n", c.name, st->numOrphans);
      st->orphanCount = st->numOrphans;
   }
   if (st->numUnresolved != 0) {
      Log("DISKLIB-SPARSECHK:  This is bug 34624.\n");
      c.Unrepairable();
   }

done:
   c.RefuseWhatNoRepairMends();
   EndCheck(st);
   extent->endOfFile = savedEof;
   if (StateIsEmpty(st) && !st->unrepairable) {
      SparseChecker_Free(st);
      return DISKLIBERR_SUCCESS;
   }
   result->needsRepair = 1;
   *state = st;
   return DISKLIBERR_SUCCESS;

fail:
   if (ctx != NULL) {
      uint8_t unused[32];
      SparseCheckHashEnd(ctx, unused);
   }
   EndCheck(st);
   SparseChecker_Free(st);
   extent->endOfFile = savedEof;
   return err;
}

void
SparseChecker_Free(SparseCheckState *state)
{
   if (state != NULL) {
      FreeBitmap(&state->referenced);
      FreeBitmap(&state->multiplyReferenced);
      delete state->conflicts;
      free(state->resolve);
      free(state->orphans);
      free(state->unresolved);
      free(state);
   }
}
