/*
 * disktoolTest.cpp --
 *
 *    Images made, filled, read back, checked, repaired and grown from
 *    outside the library, through tamric-disktool.
 */

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileBytes.h"
#include "sfdiskImage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one run of the tool gave: its exit status and all it wrote to stdout. Status stays -1 if
// the tool could not be started or did not exit normally.
struct Answer {
   int status = -1;
   std::string out;
};

/* Raw contents with runs of data and of zeros: sectors 0-9, 100-101 and the last one. */
Bytes
RawImage(uint64_t sectors)
{
   Bytes raw(sectors * 512, 0);
   for (uint64_t s = 0; s < sectors; s++) {
      if (s < 10 || s == 100 || s == 101 || s == sectors - 1) {
         // The byte depends on the sector, so misplaced data shows up: sector 0 holds 1, sector 9
         // holds 64, and sector 100 holds 701 % 256 = 189. A last sector s with s % 256 == 73
         // would come out as zeros (73 * 7 + 1 = 512), so avoid such sizes.
         std::fill(raw.begin() + s * 512, raw.begin() + (s + 1) * 512, (uint8_t)(s * 7 + 1));
      }
   }
   return raw;
}

// Gives each test a new directory under /tmp and runs the tool there as a separate process. Tests
// therefore share no files, and what passes from one run to the next is only what lies on disk.
class Disktool : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/disktool.XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
   }
   // Also runs after a failed test, so images and logs of a failure are removed too; copy them
   // before this point when they are needed.
   void TearDown() override
   {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   std::string Path(const std::string &name) const { return dir + "/" + name; }

   /* The tool with `args` (words quoted by the caller where needed); its log goes to tool.log. */
   Answer Run(const std::string &args)
   {
      // --log comes first, so args may begin with further options ahead of the command. The string
      // goes through the shell, hence the quotes around paths. The tool appends to its log, so
      // tool.log holds all the runs of a test.
      std::string cmd = std::string("'") + DISKTOOL + "' --log '" + Path("tool.log") + "' " + args;
      Answer a;
      FILE *p = popen(cmd.c_str(), "r");
      if (p == nullptr) {
         return a;
      }
      char buf[4096];
      size_t n;
      // Reads to the end of the output before pclose, so the tool cannot block on a full pipe.
      // stderr is not captured.
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
         a.out.append(buf, n);
      }
      int raw = pclose(p);
      // pclose gives a wait status and not an exit code: an exit with 1 has to be unpacked to 1,
      // and a death by signal becomes -1.
      a.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return a;
   }

   // Requires both the exit status 0 and "ok" as the only output. It uses EXPECT, so a test goes
   // on after a failure and later messages may only be its consequences.
   void ExpectOk(const std::string &args)
   {
      Answer a = Run(args);
      EXPECT_EQ(0, a.status) << args << ": " << a.out;
      EXPECT_EQ("ok\n", a.out) << args;
   }

   std::string dir;
};

struct TypeCase {
   const char *type;
   const char *extra;        /* "--device": the create maps dev.img */
   uint64_t capacity;        /* what the disk holds */
   const char *options;      /* tool options */
};

// Joins the directory and Run helpers of the fixture with a parameter, so the one test body below
// runs for each disk type.
class DisktoolTypes : public Disktool, public ::testing::WithParamInterface<TypeCase> {};

// Takes one disk type through its whole life: create, info, fill, read back and a writable open.
// Each step is a new process, so the contents must have reached the files.
TEST_P(DisktoolTypes, CreateWriteReadBackAndInfo)
{
   const TypeCase &c = GetParam();
   std::string image = Path("a.rkdk");
   // The full device disk maps this file, so it must exist before the create and be of the
   // expected size: the tool does not pass on CAPACITY for this type.
   if (std::string(c.type) == "fullDevice") {
      ASSERT_TRUE(WriteFileBytes(Path("dev.img"), Bytes(c.capacity * 512, 0)));
   }
   std::string extra = c.extra[0] != '\0' ? std::string(c.extra) + " '" + Path("dev.img") + "'" : "";
   // The options are repeated for each run because the tool keeps no settings between processes.
   Answer made = Run(std::string(c.options) + " create " + c.type + " '" + image + "' " +
                     std::to_string(c.capacity) + " 128 lsilogic " + extra);
   ASSERT_EQ(0, made.status) << made.out;
   ASSERT_EQ("ok\n", made.out);

   Answer info = Run(std::string(c.options) + " info '" + image + "'");
   EXPECT_EQ(0, info.status);
   // Position 0 means the output begins with this text; the cid that follows differs between
   // images and is not compared.
   EXPECT_EQ(0u, info.out.find("capacity " + std::to_string(c.capacity) + "\ncid "));
   // A parentCID of ffffffff goes with a disk that has no parent, which agrees with a single link.
   EXPECT_NE(std::string::npos, info.out.find("\nparentCID ffffffff\nlinks 1\ncreateType " +
                                              std::string(c.type) + "\n"))
      << info.out;

   Bytes raw = RawImage(c.capacity);
   ASSERT_TRUE(WriteFileBytes(Path("in.raw"), raw));
   ExpectOk(std::string(c.options) + " write '" + image + "' '" + Path("in.raw") + "'");
   ExpectOk(std::string(c.options) + " read '" + image + "' '" + Path("out.raw") + "'");
   // Compares the full capacity, so the zero sectors that the tool skips when writing must read
   // back as zeros as well.
   EXPECT_EQ(raw, ReadFileBytes(Path("out.raw")));
   ExpectOk(std::string(c.options) + " open '" + image + "' --writable");
}

// The type names also become the test names, so they must be unique and made of letters, digits
// and underscores, as gtest requires. The full device case needs --device-seam because its device
// is a regular file.
INSTANTIATE_TEST_SUITE_P(
   Types, DisktoolTypes,
   ::testing::Values(
      TypeCase{"monolithicFlat", "", 4096, ""},
      TypeCase{"twoGbMaxExtentFlat", "", 4096, "--option diskLib.twoGBFlatExtentSize=1000"},
      TypeCase{"monolithicSparse", "", 4096, ""},
      TypeCase{"twoGbMaxExtentSparse", "", 4096, "--option diskLib.twoGBSparseExtentSize=1024"},
      TypeCase{"fullDevice", "--device", 4096, "--device-seam"}),
   [](const ::testing::TestParamInfo<TypeCase> &info) { return info.param.type; });

// Fills a disk of 4096 sectors, grows it and expects the old data in place with zeros behind it.
// The sparse cases ask for 8000 sectors and get 8064, the next multiple of their 128-sector grain
// (63 * 128).
TEST_F(Disktool, GrowKeepsTheData)
{
   struct Case {
      const char *type;
      const char *options;
      uint64_t to;
      uint64_t expect;
   } cases[] = {
      {"monolithicFlat", "", 8192, 8192},
      {"monolithicSparse", "", 8000, 8064},
      {"twoGbMaxExtentFlat", "--option diskLib.twoGBFlatExtentSize=3000", 8192, 8192},
      {"twoGbMaxExtentSparse", "--option diskLib.twoGBSparseExtentSize=2048", 8000, 8064},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      std::string image = Path(std::string(c.type) + ".rkdk");
      Answer made = Run(std::string(c.options) + " create " + c.type + " '" + image +
                        "' 4096 128 buslogic");
      // Checked before the assertion below so that a type the library does not support is passed
      // over without failing the others.
      if (made.out == "error NOTSUPPORTED\n") {
         continue;   /* no extent of that kind in this build yet */
      }
      ASSERT_EQ("ok\n", made.out);
      Bytes raw = RawImage(4096);
      ASSERT_TRUE(WriteFileBytes(Path("in.raw"), raw));
      ExpectOk(std::string(c.options) + " write '" + image + "' '" + Path("in.raw") + "'");
      ExpectOk(std::string(c.options) + " grow '" + image + "' " + std::to_string(c.to));
      // Run without the case's options: opening a disk must not depend on the extent size it was
      // made with.
      Answer info = Run("info '" + image + "'");
      EXPECT_EQ(0u, info.out.find("capacity " + std::to_string(c.expect) + "\n")) << info.out;
      ExpectOk("read '" + image + "' '" + Path("out.raw") + "'");
      // The expected contents grow by zeros only. The pattern's last sector stays at 4095, now in
      // the middle of the disk, where a mistake at the old end would show.
      raw.resize(c.expect * 512, 0);
      EXPECT_EQ(raw, ReadFileBytes(Path("out.raw")));
   }
}

// Runs both ways of shrinking and the defragmentation on filled sparse disks. Capacity and
// contents must stay the same, and the check afterwards must find nothing to repair.
TEST_F(Disktool, ShrinkAndDefragmentKeepTheData)
{
   struct Case {
      const char *type;
      const char *options;
      const char *command;
   } cases[] = {
      {"monolithicSparse", "", "shrink '%s' 1"},
      {"monolithicSparse", "", "shrink '%s' 0"},
      {"monolithicSparse", "", "defragment '%s'"},
      {"twoGbMaxExtentSparse", "--option diskLib.twoGBSparseExtentSize=1024 ", "shrink '%s' 2"},
      {"twoGbMaxExtentSparse", "--option diskLib.twoGBSparseExtentSize=1024 ", "defragment '%s'"},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.command);
      // A new image for each case, s0 to s4, so that no case works on a disk already shrunk by
      // another. s0 is used again after the loop.
      std::string image = Path("s" + std::to_string(n++) + ".rkdk");
      // No space is added after the options here, so the non-empty ones in the table end with one.
      ExpectOk(std::string(c.options) + "create " + c.type + " '" + image + "' 4096 128 ide");
      Bytes raw = RawImage(4096);
      ASSERT_TRUE(WriteFileBytes(Path("in.raw"), raw));
      ExpectOk(std::string(c.options) + "write '" + image + "' '" + Path("in.raw") + "'");
      char command[512];
      // The table's command is itself the format, with one %s for the image path; a new entry must
      // keep exactly one.
      snprintf(command, sizeof command, c.command, image.c_str());
      ExpectOk(command);
      Answer info = Run("info '" + image + "'");
      EXPECT_EQ(0u, info.out.find("capacity 4096\n")) << info.out;
      ExpectOk("read '" + image + "' '" + Path("out.raw") + "'");
      EXPECT_EQ(raw, ReadFileBytes(Path("out.raw")));
      Answer check = Run("check '" + image + "'");
      // Only the beginning of the line is compared, so the remaining fields may hold any value.
      EXPECT_EQ(0u, check.out.find("needsRepair=0 unrepairable=0")) << check.out;
   }
   std::string image = Path("s0.rkdk");
   // Three ways to be refused: 7 is a number and passes the tool, so the library rejects it; x
   // fails as a number; the empty one leaves the mode out and fails on the argument count.
   for (const char *bad : {" 7", " x", ""}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ("error INVAL\n", Run("shrink '" + image + "'" + bad).out);
   }
}

// Builds a chain of three disks, writes to the top, merges the top into the middle and then copies
// the result into a flat disk without parents. raw follows along as the contents expected at each
// stage.
TEST_F(Disktool, ChildCombineAndClone)
{
   std::string base = Path("base.rkdk");
   std::string mid = Path("mid.rkdk");
   std::string top = Path("top.rkdk");
   ExpectOk("create monolithicSparse '" + base + "' 4096 128 buslogic");
   Bytes raw = RawImage(4096);
   ASSERT_TRUE(WriteFileBytes(Path("in.raw"), raw));
   ExpectOk("write '" + base + "' '" + Path("in.raw") + "'");
   ExpectOk("child '" + base + "' '" + mid + "' monolithicSparse");
   // The top has another type than its parent, so the chain is mixed.
   ExpectOk("child '" + mid + "' '" + top + "' twoGbMaxExtentSparse");
   Answer info = Run("info '" + top + "'");
   EXPECT_NE(std::string::npos, info.out.find("\nlinks 3\n")) << info.out;

   /* New data in the top link over the base's. */
   Bytes more(4096 * 512, 0);
   // Sectors 5 and 6 only. The rest of the file is zeros, which the tool does not write, so the
   // base shows through everywhere else in the chain.
   std::fill(more.begin() + 5 * 512, more.begin() + 7 * 512, 0xEE);
   ASSERT_TRUE(WriteFileBytes(Path("more.raw"), more));
   ExpectOk("write '" + top + "' '" + Path("more.raw") + "'");
   // The same change made to the expected contents: bytes 2560 to 3583 are now 0xEE.
   std::fill(raw.begin() + 5 * 512, raw.begin() + 7 * 512, 0xEE);

   // Offset 0 and count 2 take the top and the middle link; the middle one, as the last of the
   // two, receives the data. The base is not part of the merge.
   ExpectOk("combine '" + top + "' 0 2");
   ExpectOk("read '" + mid + "' '" + Path("out.raw") + "'");
   EXPECT_EQ(raw, ReadFileBytes(Path("out.raw"))) << "the middle link holds the merge";

   // Cloning the middle link copies what its whole chain shows, so the copy has a single link and
   // needs no parent.
   ExpectOk("clone '" + mid + "' '" + Path("copy.rkdk") + "' monolithicFlat");
   info = Run("info '" + Path("copy.rkdk") + "'");
   EXPECT_NE(std::string::npos, info.out.find("\nlinks 1\ncreateType monolithicFlat\n"))
      << info.out;
   ExpectOk("read '" + Path("copy.rkdk") + "' '" + Path("out.raw") + "'");
   EXPECT_EQ(raw, ReadFileBytes(Path("out.raw")));

   // The two combine cases are refused by the tool's own range test: a count of 1 merges nothing,
   // and the chain of mid has 2 links, so offset 1 leaves room for only 1. The last clone names an
   // existing file as its target.
   struct Case {
      std::string args;
      const char *out;
   } cases[] = {
      {"child '" + base + "' '" + Path("c.rkdk") + "' monolithicFlat", "error INVAL\n"},
      {"combine '" + mid + "' 0 1", "error INVAL\n"},
      {"combine '" + mid + "' 1 2", "error INVAL\n"},
      {"clone '" + mid + "' '" + Path("d.rkdk") + "' fullDevice", "error NOTSUPPORTED\n"},
      {"clone '" + mid + "' '" + base + "' monolithicSparse", "error FILEEXISTS\n"},
   };
   // The error text must match in full, so a command that printed anything before failing would be
   // noticed.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.args);
      Answer a = Run(c.args);
      EXPECT_EQ(1, a.status);
      EXPECT_EQ(c.out, a.out);
   }
}

TEST_F(Disktool, CheckAndRepair)
{
   std::string image = Path("a.rkdk");
   ExpectOk("create monolithicFlat '" + image + "' 4096 0 ide");
   Answer check = Run("check '" + image + "'");
   EXPECT_EQ(0, check.status);
   // The whole line is compared, which also fixes the order and the names of the fields.
   EXPECT_EQ("needsRepair=0 unrepairable=0 damage=0 headerUnusable=0 lostSectors=0 checkData=0\n",
             check.out);
   // A repair of a disk with nothing wrong must succeed too.
   ExpectOk("repair '" + image + "'");

   /* A sparse image with bytes behind its last grain: found, mended, then clean. */
   std::string sparse = Path("s.rkdk");
   ExpectOk("create monolithicSparse '" + sparse + "' 4096 128 ide");
   ASSERT_TRUE(WriteFileBytes(Path("in.raw"), RawImage(4096)));
   ExpectOk("write '" + sparse + "' '" + Path("in.raw") + "'");
   Bytes file = ReadFileBytes(sparse);
   // 100 bytes is less than a sector, so even a partial sector of excess must be noticed.
   file.resize(file.size() + 100, 0x5A);
   ASSERT_TRUE(WriteFileBytes(sparse, file));
   check = Run("check '" + sparse + "'");
   EXPECT_EQ(0u, check.out.find("needsRepair=1 unrepairable=0")) << check.out;
   ExpectOk("repair '" + sparse + "'");
   check = Run("check '" + sparse + "'");
   EXPECT_EQ(0u, check.out.find("needsRepair=0 unrepairable=0")) << check.out;
   // A sound check is not enough: the repair must not have touched the data either.
   ExpectOk("read '" + sparse + "' '" + Path("out.raw") + "'");
   EXPECT_EQ(RawImage(4096), ReadFileBytes(Path("out.raw")));
}

// Each failure must give exit status 1 and one "error NAME" line. The cases fail at different
// depths: a missing command in main's parsing, an unknown one at the dispatch, "12x" in the tool's
// number parsing and the others in the library.
TEST_F(Disktool, FailuresPrintTheErrorName)
{
   struct Case {
      std::string args;
      const char *out;
   } cases[] = {
      {"info '" + Path("missing.rkdk") + "'", "error FILENOTFOUND\n"},
      {"create legacyPlain '" + Path("a.rkdk") + "' 4096 0 ide", "error INVAL\n"},
      {"create sanfsLegacy '" + Path("a.rkdk") + "' 4096 0 ide", "error INVAL\n"},
      {"create sanfs '" + Path("a.rkdk") + "' 4096 0 ide", "error NOTSUPPORTED\n"},
      {"create monolithicFlat '" + Path("a.rkdk") + "' 12x 0 ide", "error INVAL\n"},
      {"--option diskLib.noSuchThing=1 info '" + Path("a.rkdk") + "'", "error INVAL\n"},
      {"frobnicate", "error INVAL\n"},
      {"", "error INVAL\n"},
   };
   // a.rkdk never exists here. The unknown option must therefore be reported before the image is
   // looked for, or the answer would be FILENOTFOUND.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.args);
      Answer a = Run(c.args);
      EXPECT_EQ(1, a.status);
      EXPECT_EQ(c.out, a.out);
   }
   /* A raw file larger than the disk is refused before anything is written. */
   ExpectOk("create monolithicFlat '" + Path("small.rkdk") + "' 1008 0 ide");
   ASSERT_TRUE(WriteFileBytes(Path("big.raw"), RawImage(2000)));
   Answer a = Run("write '" + Path("small.rkdk") + "' '" + Path("big.raw") + "'");
   EXPECT_EQ("error OUTOFRANGE\n", a.out);
   ExpectOk("read '" + Path("small.rkdk") + "' '" + Path("out.raw") + "'");
   // The raw file has data in its first sectors, so even one request sent before the refusal would
   // leave something other than zeros.
   EXPECT_EQ(Bytes(1008 * 512, 0), ReadFileBytes(Path("out.raw")));
}

// Proves through the log that an option changes what the library does: no trace lines without it,
// and one for the write with it.
TEST_F(Disktool, OptionsReachTheLibrary)
{
   std::string image = Path("a.rkdk");
   ExpectOk("create monolithicFlat '" + image + "' 4096 0 ide");
   // With 16 sectors the pattern fills 0-9 and 15, so the tool's first request is 10 sectors from
   // sector 0. The trace line looked for below shows exactly that.
   ASSERT_TRUE(WriteFileBytes(Path("in.raw"), RawImage(16)));
   // Reads the file anew on each call, since every run of the tool adds to it.
   auto log = [&]() {
      Bytes bytes = ReadFileBytes(Path("tool.log"));
      return std::string(bytes.begin(), bytes.end());
   };
   ExpectOk("write '" + image + "' '" + Path("in.raw") + "'");
   // The logged flags are those of the write command, which passes DISKLIB_OPEN_CHAIN alone.
   EXPECT_NE(std::string::npos, log().find("DISKLIB-LIB   : Opened \"" + image + "\" (flags 0x2)."));
   // Must stand before the traced run: the log is never emptied, so afterwards the word would be
   // found.
   EXPECT_EQ(std::string::npos, log().find("TRACE"));
   ExpectOk("--option diskLib.traceLevel=1 --option diskLib.dataCacheMaxSize=0 write '" + image +
            "' '" + Path("in.raw") + "'");
   EXPECT_NE(std::string::npos, log().find("DISKLIB-LIB   : TRACE: write s: 0    n: 10 : 1\n"))
      << log();
}

// Takes a legacy sparse disk through reading, checking and repair, then migrates it under the same
// name and expects the same contents from the new format.
TEST_F(Disktool, LegacyDiskIsReadCheckedRepairedAndMigrated)
{
   const uint64_t capacity = 1008 * 4;
   std::string image = Path("old.rkdk");
   ExpectOk("create legacySparse '" + image + "' " + std::to_string(capacity) + " 0 ide");
   Bytes raw = RawImage(capacity);
   ASSERT_TRUE(WriteFileBytes(Path("in.raw"), raw));
   ExpectOk("write '" + image + "' '" + Path("in.raw") + "'");
   Answer info = Run("info '" + image + "'");
   EXPECT_EQ(0u, info.out.find("capacity " + std::to_string(capacity) + "\n")) << info.out;
   EXPECT_NE(std::string::npos, info.out.find("createType legacySparse\n")) << info.out;
   ExpectOk("read '" + image + "' '" + Path("out.raw") + "'");
   EXPECT_EQ(raw, ReadFileBytes(Path("out.raw")));
   Answer check = Run("check '" + image + "'");
   EXPECT_EQ(0u, check.out.find("needsRepair=0 unrepairable=0")) << check.out;

   /* Eight sectors behind the last grain: found, cut off, then clean. */
   Bytes file = ReadFileBytes(image);
   file.resize(file.size() + 8 * 512, 0x5A);
   ASSERT_TRUE(WriteFileBytes(image, file));
   check = Run("check '" + image + "'");
   // The 8 sectors added above are reported as lost, and checkData=1 shows that the check returned
   // a list this time.
   EXPECT_EQ("needsRepair=1 unrepairable=0 damage=0 headerUnusable=0 lostSectors=8 checkData=1\n",
             check.out);
   ExpectOk("repair '" + image + "'");
   check = Run("check '" + image + "'");
   EXPECT_EQ(0u, check.out.find("needsRepair=0 unrepairable=0")) << check.out;

   // Refused by the tool before the library is called, so the image is still the old one for the
   // migration that follows.
   EXPECT_EQ("error INVAL\n", Run("migrate '" + image + "' 2").out);
   ExpectOk("migrate '" + image + "' 1");
   info = Run("info '" + image + "'");
   // Mode 1 asks for one file, which is why the result is monolithicSparse.
   EXPECT_NE(std::string::npos, info.out.find("createType monolithicSparse\n")) << info.out;
   ExpectOk("read '" + image + "' '" + Path("out.raw") + "'");
   EXPECT_EQ(raw, ReadFileBytes(Path("out.raw")));
}

/* A partitioned-device image over a regular file presented as a device. */
TEST_F(Disktool, PartitionedDeviceThroughTheSeam)
{
   if (!sfdisk::Available()) {
      GTEST_SKIP() << "sfdisk is not installed (scripts/install-deps installs it)";
   }
   // The name must not end in .rkdk, or the tool's seam would not present the file as a device.
   std::string device = Path("dev.img");
   // 4 << 20 bytes are 8192 sectors. The two partitions cover 2048-4095 and 4096-6143.
   ASSERT_TRUE(sfdisk::Make(device, 4 << 20, "start=2048, size=2048, type=83\n"
                                             "start=4096, size=2048, type=83\n"));
   std::string image = Path("p.rkdk");
   // The capacity and grain are given as 0 because the tool does not read them for this type. Only
   // the second partition is made accessible.
   ExpectOk("--device-seam create partitionedDevice '" + image + "' 0 0 lsilogic --device '" +
            device + "' --partitions 2");
   Answer info = Run("--device-seam info '" + image + "'");
   // The capacity is that of the whole device and not of the chosen partition.
   EXPECT_EQ(0u, info.out.find("capacity 8192\n")) << info.out;
   ExpectOk("--device-seam read '" + image + "' '" + Path("out.raw") + "'");
   Bytes out = ReadFileBytes(Path("out.raw"));
   // Asserted, because the ranges and offsets below would run past a shorter buffer.
   ASSERT_EQ(8192u * 512, out.size());
   /* The unchosen partition reads as zeros however the device is filled. */
   EXPECT_EQ(Bytes(2048 * 512, 0), Bytes(out.begin() + 2048 * 512, out.begin() + 4096 * 512));
   // In a master boot record the partition table starts at byte 446 with entries of 16 bytes, and
   // the type is byte 4 of an entry. The unchosen partition shows 0x2D here in place of the 83 it
   // was made with, and the chosen one keeps 0x83.
   EXPECT_EQ(0x2D, out[446 + 4]);
   EXPECT_EQ(0x83, out[446 + 16 + 4]);

   /* A device whose partitions moved is refused. */
   ASSERT_TRUE(sfdisk::Patch(device, sfdisk::EntryOffset(0, 1, 8), sfdisk::LE32(4097)));
   // The second partition now starts at 4097 where the image was made for 4096. A plain open must
   // already notice this, before any data is read.
   Answer moved = Run("--device-seam open '" + image + "'");
   EXPECT_EQ("error PARTMISMATCH\n", moved.out);
}

// Takes a plain disk to an encrypted one and back, with an aborted attempt first. The final
// comparison covers both copies, since any loss in the first would carry over into the second.
TEST_F(Disktool, ReencryptUnderAKeyAndBackToPlain)
{
   std::string image = Path("vm.rkdk");
   /* A key's text, written by hand: AES-128, bytes 0x00..0x0f. */
   const std::string keyText = "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw==\n";
   ASSERT_TRUE(WriteFileBytes(Path("k.key"), Bytes(keyText.begin(), keyText.end())));
   ExpectOk("create monolithicSparse '" + image + "' 4096 128 lsilogic");
   Bytes raw = RawImage(4096);
   ASSERT_TRUE(WriteFileBytes(Path("in.raw"), raw));
   ExpectOk("write '" + image + "' '" + Path("in.raw") + "'");

   /* Aborted: the disk stays plain and nothing is left beside it. */
   ExpectOk("reencrypt '" + image + "' --new-key '" + Path("k.key") + "' --abort");
   // Read without a key, which works only if the aborted run left the disk unencrypted.
   ExpectOk("read '" + image + "' '" + Path("out.raw") + "'");
   EXPECT_NE(0, access((image + "-reencrypttmp").c_str(), F_OK));

   ExpectOk("reencrypt '" + image + "' --new-key '" + Path("k.key") + "'");
   // The read command has no way to pass a key, so the library's refusal shows that the disk is
   // now encrypted.
   Answer sealed = Run("read '" + image + "' '" + Path("out.raw") + "'");
   EXPECT_EQ(1, sealed.status) << sealed.out;
   EXPECT_EQ("error NEEDKEY\n", sealed.out);
   EXPECT_EQ("error INVAL\n", Run("reencrypt '" + image + "' --bogus").out);
   // Fails while loading the key file, before the image is opened. Only the status is compared,
   // not the error name.
   EXPECT_EQ(1, Run("reencrypt '" + image + "' --old-key '" + Path("missing.key") + "'").status);

   // No --new-key means a plain result, so the read after it needs no key.
   ExpectOk("reencrypt '" + image + "' --old-key '" + Path("k.key") + "'");
   ExpectOk("read '" + image + "' '" + Path("out.raw") + "'");
   EXPECT_EQ(raw, ReadFileBytes(Path("out.raw")));
}

}  // namespace

namespace {

// Opens images that were made by qemu-img and not by this library. They count as type custom,
// without a parent, and must read back correctly and pass a check.
TEST_F(Disktool, ForeignImagesOpenForInfoReadAndCheck)
{
   if (system("qemu-img --version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "qemu-img is not installed: no foreign images to open";
   }
   Bytes raw = RawImage(8192);
   ASSERT_TRUE(WriteFileBytes(Path("in.raw"), raw));
   struct Case {
      const char *name;
      const char *options;
   } cases[] = {{"dynamic.rkdk", ""}, {"fixed.rkdk", "-o subformat=fixed -o force_size=on"}};
   // One dynamic and one fixed image are made from the same raw file.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string image = Path(c.name);
      std::string cmd = std::string("qemu-img convert -q -f raw -O vpc ") + c.options + " '" +
                        Path("in.raw") + "' '" + image + "'";
      ASSERT_EQ(0, system(cmd.c_str())) << cmd;
      Answer info = Run("info '" + image + "'");
      EXPECT_EQ(0, info.status) << info.out;
      EXPECT_NE(std::string::npos, info.out.find("createType custom\n")) << info.out;
      EXPECT_NE(std::string::npos, info.out.find("parentCID ffffffff\n")) << info.out;
      ExpectOk("read '" + image + "' '" + Path("out.raw") + "'");
      Bytes out = ReadFileBytes(Path("out.raw"));
      // The image may be larger than the raw file, as qemu-img can round the size of a vpc image
      // up to a disk geometry. It may not be smaller, and the two slices below rely on that.
      ASSERT_GE(out.size(), raw.size());
      EXPECT_TRUE(Bytes(out.begin(), out.begin() + raw.size()) == raw);
      // Anything added by such rounding must read as zeros; with no rounding both sides are empty
      // and equal.
      EXPECT_TRUE(Bytes(out.begin() + raw.size(), out.end()) == Bytes(out.size() - raw.size(), 0));
      Answer check = Run("check '" + image + "'");
      EXPECT_EQ(0, check.status);
      EXPECT_EQ(0u, check.out.find("needsRepair=0 unrepairable=0")) << check.out;
   }
}

}  // namespace
