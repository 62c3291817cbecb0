/*
 * diskLibCopyTest.cpp --
 *
 *    Merging a child into its parent, copying disks into new ones, the
 *    space both need, and a one-file disk replaced by a larger copy of it
 *    with the I/O failing at every step along the way.
 */

#include <errno.h>

#include "aiomgrFault.h"
#include "diskLibApiTest.h"
#include "diskLibMaintain.h"
#include "diskLibSparse.h"
#include "fileLock.h"
#include "lockHolder.h"

namespace {

const uint64_t kCapacity = 4096;
// In sectors: 128 × 512 bytes make a grain of 64 KiB, and kCapacity holds 32 of them. Sector s
// belongs to grain s / 128.
const uint64_t kGrain = 128;
/* What a device that died answers. */
const AIOMgrError kDeviceGone = (AIOMgrError)(AIOMGR_KIND_ERRNO | (EIO << 8));

// A progress function that returns false asks the operation to stop, so this one cancels at its
// first report.
bool
Cancel(void *, uint64_t, uint64_t)
{
   return false;
}

// Filled by Record. The tests check that progress never falls and that the last report has done
// equal to total.
struct Reports {
   uint64_t calls = 0;
   uint64_t lastDone = 0;
   uint64_t lastTotal = 0;
   bool backwards = false;
};

bool
Record(void *data, uint64_t done, uint64_t total)
{
   Reports *r = static_cast<Reports *>(data);
   // The first report has nothing before it to compare with. Once set the flag stays set: 100
   // followed by 50 marks it for good, while a repeated 100 does not.
   r->backwards = r->backwards || (r->calls > 0 && done < r->lastDone);
   r->calls++;
   r->lastDone = done;
   r->lastTotal = total;
   // Lets the operation go on; false would cancel it.
   return true;
}

// Completion callback for the asynchronous form. The data pointer must stay valid until the
// operation has been drained.
void
StoreResult(void *data, DiskLibError result)
{
   *static_cast<DiskLibError *>(data) = result;
}

/*
 * A base "base.rkdk" holding P in 64-255 and Q in 256-383, with a child
 * "child.rkdk" over it that holds C in 0-127 and knows 256-383 to be zero.
 * Both are opened for writing and joined.
 */
class CopyDisks : public DiskLibApi {
protected:
   void SetUp() override
   {
      DiskLibApi::SetUp();
      // Without the margin the space estimates are exact numbers of bytes, which the tests compare
      // with whole grains.
      DiskLib_Options()->createSpaceSafetyMargin = 0;
      ASSERT_EQ(DISKLIBERR_SUCCESS,
                Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "base.rkdk", kCapacity));
      DiskLibHandle h = Open("base.rkdk");
      ASSERT_NE(nullptr, h);
      // Starts in the middle of grain 0 and fills grain 1; the next write fills grain 2. The base
      // therefore stores grains 0, 1 and 2.
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 64, Pattern(192, 0x50)));
      ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 256, Pattern(128, 0x51)));
      // The child later sets this key too and "parent.only" not at all, so a merge or a copy shows
      // both which value wins and whether a key known only to the parent survives.
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "shared.key", "parent"));
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "parent.only", "p"));
      DiskLib_Close(h);
   }

   /* The joined chain, child on top; the child's writes are made. */
   DiskLibHandle Joined()
   {
      DiskLibHandle parent = Open("base.rkdk");
      std::string child = Path("child.rkdk");
      DiskLibCreateParam params = {};
      params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
      params.fileName = child.c_str();
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_CreateChild(parent, &params));
      /* A child that marks zeroed grains instead of storing their zeros. */
      Bytes header = ReadFileBytes(child);
      header[4] = 2;
      // Added to the flags already in that byte. The file is changed before the child is opened,
      // so the open finds the new header.
      header[8] |= SPARSEFLAG_ZEROED_GTE;
      EXPECT_TRUE(WriteFileBytes(child, header));
      DiskLibHandle h = Open("child.rkdk");
      // This uses up the parent's handle, so the caller gets one handle back and closes only that.
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Attach(parent, h));
      EXPECT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, Pattern(128, 0xC0)));
      // Exactly grain 2, all zeros. The child marks it as zeroed, and the mark must hide the
      // base's Q instead of letting the read fall through to it.
      EXPECT_EQ(DISKLIBERR_SUCCESS, Write(h, 256, Bytes(128 * 512, 0)));
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_DBSet(h, "shared.key", "child"));
      return h;
   }

   /* What the joined chain shows in 0-383. */
   Bytes Merged()
   {
      // Built in the order of the sectors: C covers 0-127. P starts at sector 64, so its first 64
      // sectors are hidden under C and the remaining 128 give 128-255. Growing the buffer from 256
      // to 384 sectors adds the zeros of 256-383.
      Bytes b = Pattern(128, 0xC0);
      Bytes p = Pattern(192, 0x50);
      b.insert(b.end(), p.begin() + 64 * 512, p.end());
      b.resize(384 * 512, 0);
      return b;
   }

   // Opens, asks and closes again. If the estimate fails, the failure is recorded and 0 comes
   // back.
   uint64_t SpaceForClone(const std::string &name, uint32_t flags)
   {
      DiskLibHandle h = Open(name, flags);
      uint64_t bytes = 0;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_SpaceForClone(h, &bytes));
      DiskLib_Close(h);
      return bytes;
   }
};

TEST_F(CopyDisks, CombineMergesTheChildIntoItsParent)
{
   DiskLibHandle h = Joined();
   ASSERT_NE(nullptr, h);
   // Noted before the merge, to be found in the base afterwards.
   uint32_t childCID = DiskLib_GetCID(h);
   ASSERT_EQ(Merged(), Read(h, 0, 384));
   Reports reports;
   // With no completion callback the call returns when the merge is done, so the reads below can
   // follow at once.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Combine(h, 0, 2, Record, &reports, NULL, NULL));
   // Progress runs over the disk's 4096 sectors, not just over the grains the child holds.
   EXPECT_EQ(kCapacity, reports.lastDone);
   EXPECT_EQ(kCapacity, reports.lastTotal);
   EXPECT_FALSE(reports.backwards);
   EXPECT_EQ(Merged(), Read(h, 0, 384)) << "the chain still shows the same";
   DiskLib_Close(h);

   DiskLibHandle base = Open("base.rkdk", DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(nullptr, base);
   /* The child's zeros in 256-383 hide the parent's old data there. */
   EXPECT_EQ(Merged(), Read(base, 0, 384));
   // Neither link ever held anything from sector 384 on, so the merge must not have put anything
   // there.
   EXPECT_EQ(Bytes((kCapacity - 384) * 512, 0), Read(base, 384, kCapacity - 384));
   // The merged database takes the child's value where both have the key and keeps what only the
   // parent had.
   EXPECT_EQ("child", DBGet(base, "shared.key"));
   EXPECT_EQ("p", DBGet(base, "parent.only"));
   EXPECT_EQ(childCID, DiskLib_GetCID(base)) << "children of the child fit the parent";
   DiskLib_Close(base);
}

TEST_F(CopyDisks, CombineCancelledAndRefused)
{
   DiskLibHandle h = Joined();
   ASSERT_NE(nullptr, h);
   // Joined is called here only to make the two files; the disks are then opened again in a
   // different way.
   DiskLib_Close(h);
   /* Parents opened through the child are read only. */
   h = Open("child.rkdk", DISKLIB_OPEN_CHAIN);
   ASSERT_NE(nullptr, h);
   EXPECT_EQ(DISKLIBERR_RDONLY,
             DISKLIB_ERROR_KIND(DiskLib_Combine(h, 0, 2, NULL, NULL, NULL, NULL)));
   EXPECT_EQ(Merged(), Read(h, 0, 384));
   DiskLib_Close(h);

   // Opening each disk by itself for writing and attaching them gives a chain whose parent can be
   // merged into.
   DiskLibHandle parent = Open("base.rkdk");
   h = Open("child.rkdk");
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Attach(parent, h));
   // Starts as a value that is not the expected one, so a callback that never ran cannot pass for
   // a cancelled merge.
   DiskLibError result = DISKLIBERR_ASYNC;
   DiskLibError r = DiskLib_Combine(h, 0, 2, Cancel, NULL, StoreResult, &result);
   // Giving a callback makes the call return DISKLIBERR_ASYNC, and the outcome arrives through the
   // callback. It may be read only after DiskLib_Drain.
   EXPECT_EQ(DISKLIBERR_ASYNC, r);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Drain(h));
   EXPECT_EQ(DISKLIBERR_CANCELLED, DISKLIB_ERROR_KIND(result));
   // The same cancellation without a callback comes back as the return value.
   EXPECT_EQ(DISKLIBERR_CANCELLED,
             DISKLIB_ERROR_KIND(DiskLib_Combine(h, 0, 2, Cancel, NULL, NULL, NULL)));
   /* Still usable, and what was not cancelled still merges. */
   EXPECT_EQ(Merged(), Read(h, 0, 384));
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Combine(h, 0, 2, NULL, NULL, NULL, NULL));

   // The chain has two links. A merge needs at least two, and offset plus count must stay within
   // the chain: 1 + 2 asks for a third. A count of 0 is refused here, though
   // DiskLib_SpaceForCombine takes it as every link.
   struct Case {
      const char *what;
      uint32_t offset, count;
   } cases[] = {{"one link", 0, 1}, {"past the chain", 1, 2}, {"no links", 0, 0}};
   for (const Case &c : cases) {
      EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_Combine(h, c.offset, c.count, NULL, NULL, NULL, NULL))
         << c.what;
   }
   DiskLib_Close(h);
}

TEST_F(CopyDisks, CloneCopiesWhatTheChainShows)
{
   DiskLibHandle h = Joined();
   ASSERT_NE(nullptr, h);
   uint32_t cid = DiskLib_GetCID(h);
   DiskLib_Close(h);
   // In sectors: 4096 / 1024 makes each split copy four extents, so the copy has to cross from one
   // extent into the next.
   DiskLib_Options()->twoGBSparseExtentSize = 1024;
   DiskLib_Options()->twoGBFlatExtentSize = 1024;

   for (uint32_t type : {DISK_CREATETYPE_MONOLITHIC_SPARSE, DISK_CREATETYPE_SPLIT_SPARSE,
                         DISK_CREATETYPE_MONOLITHIC_FLAT, DISK_CREATETYPE_SPLIT_FLAT}) {
      SCOPED_TRACE(type);
      std::string name = "copy" + std::to_string(type) + ".rkdk";
      std::string file = Path(name);
      // Opened anew for each type; read only is enough, as a clone only reads its source.
      DiskLibHandle source = Open("child.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
      ASSERT_NE(nullptr, source);
      DiskLibCreateParam params = {};
      params.createType = type;
      params.fileName = file.c_str();
      params.grainSize = kGrain;
      params.capacity = 1;  /* replaced by the source's */
      Reports reports;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Clone(source, &params, Record, &reports));
      EXPECT_FALSE(reports.backwards);
      EXPECT_EQ(reports.lastTotal, reports.lastDone) << "the bar ends full";
      DiskLib_Close(source);

      DiskLibHandle copy = Open(name);
      ASSERT_NE(nullptr, copy);
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(copy, &info));
      EXPECT_EQ(kCapacity, info->capacity);
      // The two links of the source have become one disk that needs no parent, yet it keeps the
      // source's identifier.
      EXPECT_EQ(1u, info->numLinks);
      EXPECT_EQ(cid, info->CID);
      DiskLib_FreeInfo(info);
      EXPECT_EQ(Merged(), Read(copy, 0, 384));
      EXPECT_EQ(Bytes((kCapacity - 384) * 512, 0), Read(copy, 384, kCapacity - 384));
      EXPECT_EQ("child", DBGet(copy, "shared.key"));
      EXPECT_EQ("p", DBGet(copy, "parent.only"));
      EXPECT_EQ("buslogic", DBGet(copy, "adapterType"));
      DiskLib_Close(copy);
   }
   /* Only grains that hold data were written: two of them (0-127 and 128-255). */
   DiskLib_Options()->createSpaceSafetyMargin = 0;
   // Taking two grains, 131072 bytes, off the copy's estimate must leave that of a blank split
   // disk. Had the zeros of grain 2 been stored as well, the result would be 65536 bytes too high.
   uint64_t empty = SpaceForClone("copy7.rkdk", 0) - 2 * kGrain * 512;
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             Create(DISK_CREATETYPE_SPLIT_SPARSE, "blank.rkdk", kCapacity));
   EXPECT_EQ(empty, SpaceForClone("blank.rkdk", 0));
}

TEST_F(CopyDisks, CloneOfAnEmptyDiskWritesNoData)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "e.rkdk", kCapacity));
   DiskLibHandle source = Open("e.rkdk", DISKLIB_OPEN_READ_ONLY);
   std::string file = Path("e-copy.rkdk");
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.fileName = file.c_str();
   // Has to match the grain size of the source made by Create, because the size of the tables, and
   // so of the file, depends on it.
   params.grainSize = kGrain;
   Reports reports;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Clone(source, &params, Record, &reports));
   EXPECT_EQ(reports.lastTotal, reports.lastDone);
   DiskLib_Close(source);
   // Equal sizes mean the copy holds its metadata and not one grain of data.
   EXPECT_EQ(File_GetSize(Path("e.rkdk").c_str()), File_GetSize(file.c_str()));
}

/*
 * Pieces of the source that read as zeros are not written into a new
 * sparse copy: with pieces of a grain, exactly the grains holding data are
 * stored; with pieces across grains, a grain is stored only where a piece
 * holding data reaches into it.  The copy shows every byte of the source.
 */
TEST_F(CopyDisks, CloneWritesNoGrainThatReadsAsZeros)
{
   // A flat disk has no tables to tell which parts are unused, so the clone can only find the
   // zeros by looking at the data.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_FLAT, "z.rkdk", kCapacity));
   DiskLibHandle h = Open("z.rkdk");
   ASSERT_NE(nullptr, h);
   Bytes last(512, 0);
   last[511] = 0x7E;   /* one byte at a grain's very end keeps the grain */
   // Fills grain 0; the next write fills grain 5, sectors 640-767.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 0, Pattern(kGrain, 0x21)));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 5 * kGrain, Pattern(kGrain, 0x22)));
   // Sector 1023, the last of grain 7. With the two writes above, three grains hold data: 0, 5 and
   // 7.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 8 * kGrain - 1, last));
   // Grain 9 is written, but with zeros. What counts is the content, so it must not appear in the
   // copy.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 9 * kGrain, Bytes(kGrain * 512, 0)));
   Bytes whole = Read(h, 0, kCapacity);
   DiskLib_Close(h);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "blank.rkdk",
                                        kCapacity));
   // The size of a sparse disk of the same capacity with no grain stored, from which the copies'
   // sizes are counted.
   const int64_t blank = File_GetSize(Path("blank.rkdk").c_str());

   /* Pieces of 48 holding data reach into grains 4 and 8 as well. */
   const struct {
      uint64_t chunk;
      int64_t grains;
   } cases[] = {{kGrain, 3}, {48, 5}};
   for (const auto &c : cases) {
      const uint64_t chunk = c.chunk;
      SCOPED_TRACE("pieces of " + std::to_string(chunk) + " sectors");
      // Sets how many sectors the clone handles at a time.
      DiskLib_Options()->copyChunk = (uint32_t)chunk;
      std::string file = Path("z-copy" + std::to_string(chunk) + ".rkdk");
      DiskLibHandle source = Open("z.rkdk", DISKLIB_OPEN_READ_ONLY);
      ASSERT_NE(nullptr, source);
      DiskLibCreateParam params = {};
      params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
      params.fileName = file.c_str();
      params.grainSize = kGrain;
      Reports reports;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Clone(source, &params, Record, &reports));
      // Pieces that are skipped count as progress too, or the bar would stop short of its end.
      EXPECT_EQ(reports.lastTotal, reports.lastDone) << "the bar ends full";
      DiskLib_Close(source);
      // With pieces of 128 sectors, for example, the copy must be 3 × 65536 = 196608 bytes larger
      // than the blank disk.
      EXPECT_EQ(blank + c.grains * (int64_t)kGrain * 512, File_GetSize(file.c_str()));
      DiskLibHandle copy = Open("z-copy" + std::to_string(chunk) + ".rkdk");
      ASSERT_NE(nullptr, copy);
      EXPECT_TRUE(whole == Read(copy, 0, kCapacity));
      DiskLib_Close(copy);
   }
}

TEST_F(CopyDisks, CloneFailuresLeaveNoDestination)
{
   DiskLibHandle h = Joined();
   ASSERT_NE(nullptr, h);
   DiskLib_Close(h);
   DiskLibHandle child = Open("child.rkdk");   /* without its parents */
   DiskLibHandle whole = Open("child.rkdk", DISKLIB_OPEN_CHAIN | DISKLIB_OPEN_READ_ONLY);
   ASSERT_TRUE(child != nullptr && whole != nullptr);
   std::string file = Path("dest.rkdk");
   DiskLibExtentCreateParam shortExtent = {};
   std::string flat = Path("dest-flat.rkdk");
   shortExtent.backingFile = flat.c_str();
   shortExtent.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   // One sector less than the source: 4095 against 4096. The strings behind this extent and the
   // file name must live until the last case has run.
   shortExtent.length = kCapacity - 1;
   shortExtent.type = DISK_EXTENT_FLAT;
   shortExtent.flat.create = 1;

   // Each case must fail with its own kind of error, leave its own message in the log and leave no
   // file behind.
   struct Case {
      const char *what;
      DiskLibHandle source;
      uint32_t type;
      DiskLibProgressFunc progress;
      uint32_t kind;
      const char *logged;
   } cases[] = {
      {"a partial chain", child, DISK_CREATETYPE_MONOLITHIC_SPARSE, NULL,
       DISKLIBERR_PARTIALCHAIN, "Failed to clone"},
      {"custom one sector short", whole, DISK_CREATETYPE_CUSTOM, NULL, DISKLIBERR_INVAL,
       "The total capacity of your disk is different than the source."},
      {"legacyPlain", whole, DISK_CREATETYPE_LEGACY_PLAIN, NULL, DISKLIBERR_NOTSUPPORTED,
       "Cannot clone into a disk of type legacyPlain."},
      {"legacySafeRaw", whole, DISK_CREATETYPE_LEGACY_SAFE_RAW, NULL, DISKLIBERR_NOTSUPPORTED,
       "Cannot clone into a disk of type"},
      {"fullDevice", whole, DISK_CREATETYPE_FULL_DEVICE, NULL, DISKLIBERR_NOTSUPPORTED,
       "Cannot clone into a disk of type fullDevice."},
      {"partitionedDevice", whole, DISK_CREATETYPE_PARTITIONED_DEVICE, NULL,
       DISKLIBERR_NOTSUPPORTED, "Cannot clone into a disk of type partitionedDevice."},
      {"out of the table", whole, 14, NULL, DISKLIBERR_INVAL, "Invalid type (14)"},
      {"cancelled during the copy", whole, DISK_CREATETYPE_MONOLITHIC_SPARSE, Cancel,
       DISKLIBERR_CANCELLED, "Failed to clone : "},
      {"cancelled, split", whole, DISK_CREATETYPE_SPLIT_SPARSE, Cancel, DISKLIBERR_CANCELLED,
       "Failed to clone : "},
   };
   for (const Case &c : cases) {
      LogCapture log;
      DiskLibCreateParam params = {};
      params.createType = c.type;
      params.fileName = file.c_str();
      params.grainSize = kGrain;
      if (c.type == DISK_CREATETYPE_CUSTOM) {
         params.custom.numExtents = 1;
         params.custom.extents = &shortExtent;
      }
      EXPECT_EQ(c.kind, DISKLIB_ERROR_KIND(DiskLib_Clone(c.source, &params, c.progress, NULL)))
         << c.what;
      EXPECT_NE(std::string::npos, log.Log().find(c.logged)) << c.what << "\n" << log.Log();
      // The three names a clone could leave here: the disk itself, the flat extent of the custom
      // case and the first extent of a split copy.
      EXPECT_FALSE(Exists("dest.rkdk")) << c.what;
      EXPECT_FALSE(Exists("dest-flat.rkdk")) << c.what;
      EXPECT_FALSE(Exists("dest-s001.rkdk")) << c.what;
   }

   /* A name already taken is never overwritten, nor deleted. */
   ASSERT_TRUE(WriteFileBytes(file, Bytes(512, 0x7A)));
   DiskLibCreateParam params = {};
   params.createType = DISK_CREATETYPE_MONOLITHIC_SPARSE;
   params.fileName = file.c_str();
   params.grainSize = kGrain;
   // Any failure will do; what matters is that the cleanup after it does not take the file for one
   // of its own and delete it.
   EXPECT_NE(DISKLIBERR_SUCCESS, DiskLib_Clone(whole, &params, NULL, NULL));
   EXPECT_EQ(Bytes(512, 0x7A), ReadFileBytes(file));
   DiskLib_Close(child);
   DiskLib_Close(whole);
}

TEST_F(CopyDisks, SpaceEstimatesCountHeldGrains)
{
   DiskLibHandle h = Joined();
   ASSERT_NE(nullptr, h);
   /* The child adds a grain the parent lacks (512) and one it has (128). */
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 512 + 3, Pattern(1, 0x61)));
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 128, Pattern(2, 0x62)));
   uint64_t bytes = 0;
   /*
    * Child grains 0, 1, 2 (zeroed: no room) and 4; parent grains 0-2.
    * Only grain 4 is new to the parent.
    */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SpaceForCombine(h, 0, 2, &bytes));
   // Grain 1 is new to the child as well, but the parent already has room for it. That leaves one
   // grain: 128 × 512 = 65536 bytes.
   EXPECT_EQ(kGrain * 512, bytes);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SpaceForCombine(h, 0, 0, &bytes)) << "0: every link";
   EXPECT_EQ(kGrain * 512, bytes);
   DiskLib_Options()->createSpaceSafetyMargin = 10;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SpaceForCombine(h, 0, 2, &bytes));
   // The margin is counted in sectors: (128 + 10) × 512 = 70656 bytes.
   EXPECT_EQ((kGrain + 10) * 512, bytes);
   DiskLib_Options()->createSpaceSafetyMargin = 0;
   uint64_t chain = 0;
   // Asked while the joined chain is open; it is compared further down, once the size of the
   // metadata is known.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_SpaceForClone(h, &chain));
   DiskLib_Close(h);

   /* A copy needs the grains of the union (0, 1, 2, 4) and the metadata. */
   ASSERT_EQ(DISKLIBERR_SUCCESS,
             Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "blank.rkdk", kCapacity));
   // A blank disk holds no grains, so its estimate is the metadata alone.
   uint64_t metadata = SpaceForClone("blank.rkdk", 0);
   // Grain 2 is counted because the base holds it, though the chain shows it as zeros. The
   // estimate can thus be higher than what a clone writes.
   EXPECT_EQ(metadata + 4 * kGrain * 512, chain);
   EXPECT_EQ(metadata + 3 * kGrain * 512, SpaceForClone("base.rkdk", 0));

   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_FLAT, "flat.rkdk", kCapacity));
   // With no grains to count, the estimate is the full 4096 × 512 = 2097152 bytes, even though
   // nothing was written.
   EXPECT_EQ(kCapacity * 512, SpaceForClone("flat.rkdk", 0)) << "flat: the whole disk";
   DiskLibHandle flat = Open("flat.rkdk");
   // The only link has offset 0, so a range that starts at 1 is already outside the chain.
   EXPECT_EQ(DISKLIBERR_INVAL, DiskLib_SpaceForCombine(flat, 1, 1, &bytes));
   DiskLib_Close(flat);
}

TEST_F(CopyDisks, DefaultCloneParamsFollowTheSource)
{
   DiskLib_Options()->twoGBSparseExtentSize = 1024;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_SPLIT_SPARSE, "split.rkdk", kCapacity));
   struct Case {
      const char *name;
      uint32_t expect;
   } cases[] = {
      {"base.rkdk", DISK_CREATETYPE_MONOLITHIC_SPARSE},
      {"split.rkdk", DISK_CREATETYPE_SPLIT_SPARSE},
   };
   for (const Case &c : cases) {
      DiskLibHandle h = Open(c.name, DISKLIB_OPEN_READ_ONLY);
      DiskLibCreateParam params;
      // Filled with junk first, so that a field the call leaves unset cannot pass by happening to
      // be zero.
      memset(&params, 0xAB, sizeof params);
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_DefaultCloneParams(h, "x.rkdk", &params));
      EXPECT_EQ(c.expect, params.createType) << c.name;
      EXPECT_EQ(128u, params.grainSize) << c.name;
      EXPECT_STREQ("x.rkdk", params.fileName);
      EXPECT_EQ(nullptr, params.encryption);
      DiskLib_Close(h);
   }
}

/* The grow of a one-file disk with the I/O failing from each of its operations on. */
class CopyReplaceFaults : public DiskLibApi {
protected:
   void SetUp() override
   {
      DiskLibApi::SetUp();
      // The fault manager must be registered before the options can refer to it by name.
      ASSERT_TRUE(AIOFault_Register());
      // Both kinds of I/O go through it, so it sees the operations whichever way a disk is opened.
      DiskLib_Options()->bufferedAioMgr = AIOFAULT_NAME;
      DiskLib_Options()->unbufferedAioMgr = AIOFAULT_NAME;
   }
   void TearDown() override
   {
      // Ends the failures before the rest of the teardown runs.
      AIOFault_Reset();
      DiskLibApi::TearDown();
   }
};

TEST_F(CopyReplaceFaults, EveryFailureLeavesTheOldOrTheNewDisk)
{
   const uint64_t from = 2048;
   const uint64_t to = 4096;
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "a.rkdk", from));
   DiskLibHandle h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   Bytes data = Pattern(300, 0x33);
   // Sectors 500-799, which start and end inside a grain. The checks below look at the zeros on
   // both sides as well.
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 500, data));
   DiskLib_Close(h);
   const std::string file = Path("a.rkdk");
   // The untouched disk, put back at the start of each round.
   const Bytes original = ReadFileBytes(file);

   AIOFault_Reset();
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Grow(file.c_str(), NULL, to, NULL, NULL));
   // How many operations a grow takes when nothing fails. It sets the length of the loop below.
   const uint64_t steps = AIOFault_Count(AIOFAULT_ANY);
   ASSERT_LT(10u, steps);
   EXPECT_FALSE(Exists("a.rkdk.dfgshkgrw-tmp"));
   Bytes grown = ReadFileBytes(file);
   EXPECT_EQ(std::string::npos, std::string(grown.begin(), grown.end()).find("dfgshkgrw"))
      << "the copy's descriptor names the disk's own file";

   uint32_t oldSeen = 0, newSeen = 0;
   // n is the first operation to fail. The last round goes one past the count of the undisturbed
   // grow, so that a grow gets the chance to finish.
   for (uint64_t n = 1; n <= steps + 1; n++) {
      SCOPED_TRACE(n);
      // The round before may have left the larger disk, so each one starts again from the same
      // bytes.
      ASSERT_TRUE(WriteFileBytes(file, original));
      AIOFault_Reset();
      // Everything from operation n on fails, not just one call, so whatever the grow does to
      // recover meets the dead device too.
      AIOFault_FailFrom(AIOFAULT_WRITE | AIOFAULT_SYNC | AIOFAULT_SETSIZE | AIOFAULT_READ, n,
                        kDeviceGone);
      {
         // The grow's result is ignored because it may fail or succeed; the state of the disk
         // afterwards is what is checked.
         LogCapture quiet;
         (void)DiskLib_Grow(file.c_str(), NULL, to, NULL, NULL);
      }
      // The checks that follow read through the same manager and need it to work again.
      AIOFault_Reset();
      EXPECT_FALSE(Exists("a.rkdk.dfgshkgrw-tmp"));
      DiskLibHandle after = NULL;
      {
         LogCapture quiet;
         // The disk must open after every failure; a half-written one would stop the test here.
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(file.c_str(), 0, NULL, &after));
      }
      DiskLibInfo *info = NULL;
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(after, &info));
      uint64_t capacity = info->capacity;
      DiskLib_FreeInfo(info);
      // Nothing between the old size and the new one is allowed.
      ASSERT_TRUE(capacity == from || capacity == to) << capacity;
      (capacity == from ? oldSeen : newSeen)++;
      EXPECT_EQ(data, Read(after, 500, 300));
      EXPECT_EQ(Bytes(500 * 512, 0), Read(after, 0, 500));
      // From sector 800 to the end: 1248 sectors of zeros on the old disk, 3296 on the new one.
      EXPECT_EQ(Bytes((capacity - 800) * 512, 0), Read(after, 800, capacity - 800));
      DiskLib_Close(after);
   }
   // Both outcomes must have come up, or the failures never fell on both sides of the moment when
   // the new disk takes the old one's place.
   EXPECT_LT(0u, oldSeen);
   EXPECT_LT(0u, newSeen);
}

/*
 * A grow or shrink that died leaves its copy beside the disk, and its hold
 * on the disk's lock.  While the holder lives the copy is its work: the
 * grow is refused and the copy left alone.  Once it is dead the next grow
 * takes the lock over, removes the copy and grows the disk.
 */
TEST_F(CopyDisks, GrowRemovesTheCopyOfARunThatDied)
{
   ASSERT_EQ(DISKLIBERR_SUCCESS, Create(DISK_CREATETYPE_MONOLITHIC_SPARSE, "a.rkdk", kCapacity));
   DiskLibHandle h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   const Bytes data = Pattern(300, 0x33);
   ASSERT_EQ(DISKLIBERR_SUCCESS, Write(h, 500, data));
   DiskLib_Close(h);
   const std::string file = Path("a.rkdk");
   // The same name the grow gives its own working copy; with any other, the leftover would not be
   // recognised.
   const std::string copy = file + ".dfgshkgrw-tmp";
   const Bytes original = ReadFileBytes(file);
   // Not a disk at all, so it can only be left alone or removed, never taken up and finished.
   const Bytes stale(4096, 0x5A);
   ASSERT_TRUE(WriteFileBytes(copy, stale));

   // Stands in for the run that is still alive: it holds the disk's lock until Die is called.
   LockHolder holder(file);
   ASSERT_TRUE(holder.Holding());
   {
      LogCapture quiet;
      EXPECT_TRUE(DISKLIB_FAILED(DiskLib_Grow(file.c_str(), NULL, 2 * kCapacity, NULL, NULL)));
      EXPECT_NE(std::string::npos, quiet.Log().find("is in use"));
   }
   EXPECT_EQ(stale, ReadFileBytes(copy)) << "a live run's copy is left alone";
   // The refused grow must not have touched the disk either.
   EXPECT_EQ(original, ReadFileBytes(file));

   ASSERT_EQ(0, holder.Die());

   // Nobody released the dead holder's lock, so success here means the grow took it over by
   // itself.
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Grow(file.c_str(), NULL, 2 * kCapacity, NULL, NULL));
   EXPECT_FALSE(Exists("a.rkdk.dfgshkgrw-tmp"));
   h = Open("a.rkdk");
   ASSERT_NE(nullptr, h);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_GetInfo(h, &info));
   EXPECT_EQ(2 * kCapacity, info->capacity);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(data, Read(h, 500, 300));
   DiskLib_Close(h);
   // Asked after the last handle is closed, so a lock still held could only be one left behind.
   // The 1 means it was obtained, and the unlock gives it back.
   EXPECT_EQ(1, FileLock_Lock(file.c_str(), false)) << "the grow lets the lock go";
   FileLock_Unlock(file.c_str(), false);
}

}  // namespace
