/*
 * What the host publishes about itself, from small fixture trees that
 * stand in for the machine's /proc and /sys under the root prefix: the
 * processors, memory, kernel release and adapters of several machines,
 * garbled and missing files, a refresh, the adapter count following its
 * list, and the fixed virtual networks.
 */

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostinfo.h"
#include "logCapture.h"
#include "vmhsHostInfo.h"
#include "vmhsInt.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Get;
using vmhstest::Host;

/* A /proc and /sys of our own, read instead of the machine's. */
class HostInfoTest : public vmhstest::HomeTest {
protected:
   // Paths of the fixture files start with a slash and are appended to this directory:
   // "/proc/cpuinfo" becomes root.path + "/proc/cpuinfo".
   vmhstest::TempDir root;

   void SetUp() override
   {
      HomeTest::SetUp();
      // Set before any test starts a host, since the figures are published during the start.
      Hostinfo_SetRootPrefix(root.path.c_str());
   }
   void TearDown() override
   {
      // The prefix is process-wide, so it is taken back here, while the directory it names still
      // exists; later tests then read the real files again.
      Hostinfo_SetRootPrefix(nullptr);
      HomeTest::TearDown();
   }

   // Creates the missing parent directories and replaces an earlier file of the same name. The
   // stream closes with the statement, so the text is complete on return. Binary mode keeps
   // garbled bytes as given.
   void File(const std::string &rel, const std::string &text)
   {
      std::string path = root.path + rel;
      VMHSUtilFileMakeParentDirs(path.c_str());
      std::ofstream(path, std::ios::binary) << text;
   }
   // An adapter counts as hardware when it has a "device" entry under /sys/class/net; an empty
   // directory is enough. Adapters that appear in the network list without this call, such as lo
   // or tun0, are left out of the count.
   void Device(const std::string &adapter)
   {
      std::string dir = root.path + "/sys/class/net/" + adapter + "/device";
      VMHSUtilFileMakeDirs(dir.c_str());
   }
   /* Forgets the processor count learnt from the files before. */
   void Reread() { Hostinfo_SetRootPrefix(root.path.c_str()); }
};

// Numbers the blocks from 0 and gives each its "processor" line: {"cpu MHz : 100"} becomes
// "processor\t: 0", then "cpu MHz : 100". No blank line divides the blocks, so the "processor"
// line alone marks where the next one begins.
std::string
CpuInfo(const std::vector<const char *> &blocks)
{
   std::string text;
   for (size_t i = 0; i < blocks.size(); i++) {
      text += "processor\t: " + std::to_string(i) + "\n" + blocks[i] + "\n";
   }
   return text;
}

// Two heading lines come first, as in the kernel's table, so a reader must pass over them before
// it takes the text before a colon as an adapter's name.
std::string
NetDev(const std::vector<const char *> &names)
{
   std::string text = "Inter-|   Receive                |  Transmit\n"
                      " face |bytes    packets errs drop|bytes    packets errs drop\n";
   for (const char *n : names) {
      text += std::string("  ") + n + ":  1234  12 0 0  5678  34 0 0\n";
   }
   return text;
}

// In megabytes this is 1048576 / 1024 = 1024 in total and 524288 / 1024 = 512 free.
const char kLoad[] = "MemTotal:        1048576 kB\nMemFree:          524288 kB\n";

TEST_F(HostInfoTest, MachinesArePublishedAtStart)
{
   // A line longer than the reader's limit whose tail looks like a figure.
   std::string longLine = "Comment:" + std::string(119, ' ') + "MemTotal: 99999999 kB\n";
   struct Case {
      const char *machine;
      std::string cpuinfo, meminfo, netdev;
      // The adapters that get a device entry; their number is the expected nics, here 2, 3 and 0.
      std::vector<const char *> devices;
      const char *release;
      int32_t cpus;
      // One entry for each processor. Speeds are rounded to the nearest whole number: 2399.5 gives
      // 2400, 2399.4 gives 2399, 0.5 gives 1. A processor without a line of its own takes the
      // value of the one before, as in "A", "B", "B", "B". Text that is no finite number, "fast"
      // or "nan", counts as 0.
      std::vector<std::string> mhz, desc;
      // Kilobytes are divided by 1024 and rounded down, so 1023 kB free is "0". Figures that are
      // negative or not numeric are also published as "0".
      std::string sizeMb, availMb, nics;
      // The release is split after its three leading numbers: "2.6.9-22.ELsmp" gives 2, 6, 9 and
      // the rest, "-22.ELsmp", as service pack. A release that does not start with a number gives
      // three zeros and an empty rest.
      std::string major, minor, build, servicePack;
      // The expected limits agree with the smaller of nine tenths of the memory and the memory
      // less 128 MB: for 1024 that is 896 rather than 921, and for 4096 it is 3686 rather than
      // 3968.
      std::string allVMMb;
   } cases[] = {
      {"two processors, one speed line, lo and eth0 and eth1",
       CpuInfo({"model name\t:   Tamric Test CPU @ 2.40GHz  \ncpu MHz\t\t: 2399.5",
                "model name\t: Second Model"}),
       kLoad, NetDev({"lo", "eth0", "eth1"}), {"eth0", "eth1"}, "2.6.9-22.ELsmp",
       2, {"2400", "2400"}, {"Tamric Test CPU @ 2.40GHz", "Second Model"},
       "1024", "512", "2", "2", "6", "9", "-22.ELsmp", "896"},
      {"four processors, adapters of today's names, an over-long line",
       CpuInfo({"cpu MHz : 2399.4\nmodel name : A", "cpu MHz : 1000.0\nmodel name : B",
                "cpu MHz : 0.5", "cpu MHz : 3000.49"}),
       longLine + "MemTotal:        4194304 kB\nMemFree: 1023 kB\n",
       NetDev({"lo", "enp0s3", "eno1", "wlp2s0", "virbr0", "tun0"}),
       {"enp0s3", "eno1", "wlp2s0"}, "6.1.0-18-amd64",
       4, {"2399", "1000", "1", "3000"}, {"A", "B", "B", "B"},
       "4096", "0", "3", "6", "1", "0", "-18-amd64", "3686"},
      {"garbled files",
       CpuInfo({"cpu MHz : fast\nmodel name without a colon", "cpu MHz : nan"}),
       "MemTotal: lots kB\nMemFree: -5 kB\n\x01\x02\xff\n",
       "eth0 without a colon\n: nameless\n  ../x: 1 2\n  a/b: 1 2\n", {},
       "linux-release",
       2, {"0", "0"}, {"", ""},
       "0", "0", "0", "0", "0", "0", "", "0"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.machine);
      // Adapters are recognised by directories, which writing new files would not remove, so the
      // previous machine's trees go first.
      File_DeleteDirectoryTree((root.path + "/proc").c_str());
      File_DeleteDirectoryTree((root.path + "/sys").c_str());
      File("/proc/cpuinfo", c.cpuinfo);
      File("/proc/meminfo", c.meminfo);
      File("/proc/net/dev", c.netdev);
      File("/proc/sys/kernel/osrelease", std::string(c.release) + "\n");
      for (const char *d : c.devices) {
         Device(d);
      }
      // Without this the second machine would be read with the processor count of the first, 2
      // instead of 4.
      Reread();
      // A new host for each machine, started only once its files are in place.
      Host host;
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
      std::string info = host.Root() + "info/";

      // The fixture files give no expected value for these two, so only their presence is checked.
      EXPECT_NE("", Get(host.ctx, info + "hostname"));
      EXPECT_NE("", Get(host.ctx, info + "system/uuid"));
      EXPECT_EQ("linux", Get(host.ctx, info + "os/type"));
      EXPECT_EQ("Linux", Get(host.ctx, info + "os/name"));
      EXPECT_EQ(c.release, Get(host.ctx, info + "os/version/string"));
      EXPECT_EQ(c.major, Get(host.ctx, info + "os/version/major"));
      EXPECT_EQ(c.minor, Get(host.ctx, info + "os/version/minor"));
      EXPECT_EQ(c.build, Get(host.ctx, info + "os/version/build"));
      EXPECT_EQ(c.servicePack, Get(host.ctx, info + "os/servicePack"));

      EXPECT_EQ(c.sizeMb, Get(host.ctx, info + "memory/sizeMb"));
      EXPECT_EQ(c.availMb, Get(host.ctx, info + "memory/sizeAvailMb"));
      EXPECT_EQ(c.nics, Get(host.ctx, info + "nic/nicHardwareCount"));
      EXPECT_EQ(c.allVMMb, Get(host.ctx, host.Root() + "cfgLimits/allVMMemoryLimit/maxMb"));

      EXPECT_EQ(std::to_string(c.cpus), Get(host.ctx, info + "logCpuNum"));
      for (int32_t i = 0; i < c.cpus; i++) {
         char elem[32];
         // List elements are named by their index in eight hex digits: processor 3 is
         // "cpu/#00000003/".
         snprintf(elem, sizeof elem, "cpu/#%.8x/", (unsigned)i);
         EXPECT_EQ(std::to_string(i), Get(host.ctx, info + elem + "id"));
         EXPECT_EQ(c.mhz[i], Get(host.ctx, info + elem + "mhz")) << i;
         EXPECT_EQ(c.desc[i], Get(host.ctx, info + elem + "desc")) << i;
         EXPECT_NE("", Get(host.ctx, info + elem + "vendor"));
      }
      char past[32];
      snprintf(past, sizeof past, "cpu/#%.8x", (unsigned)c.cpus);
      // The list must end at the count: with 2 processors, "cpu/#00000002" must not exist.
      EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(host.ctx, (info + past).c_str()));
   }
}

TEST_F(HostInfoTest, MissingFilesLeaveTheDefaultsAndWarn)
{
   // Capturing starts before the host does, because the warnings are written during its start.
   LogCapture log;
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   std::string info = host.Root() + "info/";
   EXPECT_EQ("0", Get(host.ctx, info + "cpuNum"));
   EXPECT_EQ("-1", Get(host.ctx, info + "logCpuNum"));
   EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(host.ctx, (info + "cpu/#00000000").c_str()));
   // A missing file leaves the memory size unset, unlike a garbled one, for which "0" is
   // published.
   EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(host.ctx, (info + "memory/sizeMb").c_str()));
   EXPECT_EQ("0", Get(host.ctx, info + "nic/nicHardwareCount"));
   EXPECT_NE("", Get(host.ctx, info + "os/version/string")) << "uname stands in";
   EXPECT_NE(std::string::npos, log.Warnings().find("Failed to get information about CPUs.\n"));
   EXPECT_NE(std::string::npos, log.Warnings().find("Could not open a memory info file.\n"));
   EXPECT_NE(std::string::npos,
             log.Warnings().find("Could not open " + root.path + "/proc/net/dev\n"));
   // The direct queries have nothing to report without a processor list: speed 0 and no
   // description.
   EXPECT_EQ(0, VmhsHostInfoCpuMhz(0));
   EXPECT_EQ(nullptr, VmhsHostInfoCpuDesc(0));
}

// No host is needed: the two functions read the processor file under the prefix themselves.
TEST_F(HostInfoTest, ProcessorDetailsByIndex)
{
   File("/proc/cpuinfo", CpuInfo({"cpu MHz : 1999.5\nmodel name : \t first \t",
                                  "cpu MHz : 2500\nmodel name : second"}));
   // An index past the end answers for the last processor, so 7 gives the second one's values; a
   // negative index gives 0 and no description. Spaces and tabs around a description are trimmed.
   const struct {
      int32_t index;
      int32_t mhz;
      const char *desc;
   } cases[] = {{0, 2000, "first"}, {1, 2500, "second"}, {7, 2500, "second"}, {-1, 0, nullptr}};
   for (const auto &c : cases) {
      EXPECT_EQ(c.mhz, VmhsHostInfoCpuMhz(c.index)) << c.index;
      char *desc = VmhsHostInfoCpuDesc(c.index);
      // EXPECT_STREQ takes two null pointers as equal, which the row for index -1 needs. The
      // string belongs to the caller, and free accepts null.
      EXPECT_STREQ(c.desc, desc) << c.index;
      free(desc);
   }
}

TEST_F(HostInfoTest, RefreshReplacesTheProcessorList)
{
   File("/proc/cpuinfo", CpuInfo({"cpu MHz : 100", "cpu MHz : 200", "cpu MHz : 300"}));
   File("/proc/meminfo", kLoad);
   Reread();
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   std::string info = host.Root() + "info/";
   ASSERT_EQ("3", Get(host.ctx, info + "logCpuNum"));

   // Fewer processors than before, so a refresh that only overwrote elements would leave the
   // second and third of the old list behind.
   File("/proc/cpuinfo", CpuInfo({"cpu MHz : 400"}));
   File("/proc/meminfo", "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n");
   // The processor count is remembered between reads and has to be forgotten before the refresh.
   Reread();
   ASSERT_EQ(VMDB_S_OK, VMHS_RefreshHostInfo(host.hs));
   EXPECT_EQ("1", Get(host.ctx, info + "logCpuNum"));
   EXPECT_EQ("400", Get(host.ctx, info + "cpu/#00000000/mhz"));
   EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(host.ctx, (info + "cpu/#00000001").c_str()));
   EXPECT_EQ("2048", Get(host.ctx, info + "memory/sizeMb"));
   // A null handle is reported as an error, not followed.
   EXPECT_EQ(VMDB_E_POINTER, VMHS_RefreshHostInfo(nullptr));
}

TEST_F(HostInfoTest, AdapterCountFollowsTheAdapterList)
{
   File("/proc/net/dev", NetDev({"lo", "eth0", "eth1"}));
   Device("eth0");
   Device("eth1");
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   std::string count = host.Root() + "info/nic/nicHardwareCount";
   std::string list = host.Root() + "lanxState/val/nic/";
   ASSERT_EQ("2", Get(host.ctx, count));

   char elem[VMDB_PATH_SIZE];
   // Vmdb_NewArrayIndex picks a free element of the list and writes its path to elem.
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(host.ctx, (list + "#").c_str(), elem));
   std::string added = elem;
   // Made absolute, so that the path does not depend on the context's current path.
   if (added[0] != '/') {
      added = "/" + added;
   }
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (added + "type").c_str(), "physical"));
   // The count may lag behind the change, so the poll loop runs until it is right. The new
   // physical adapter makes it 2 + 1 = 3.
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] { return Get(host.ctx, count) == "3"; }));

   // The element stays in the list, but only physical adapters count, so the figure falls back to
   // 2.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(host.ctx, (added + "type").c_str(), "virtual"));
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] { return Get(host.ctx, count) == "2"; }));
   // Removing the whole list takes eth0 and eth1 with it, leaving 0.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(host.ctx, list.c_str()));
   EXPECT_TRUE(vmhstest::RunUntil(host.poll, [&] { return Get(host.ctx, count) == "0"; }));
}

TEST_F(HostInfoTest, VirtualNetworksAreTheSameTenEveryTime)
{
   File("/proc/net/dev", NetDev({"eth0"}));
   Device("eth0");
   Host host;
   ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
   std::string val = host.Root() + "lanxState/val/";
   // The first round looks at what the start published. The second fills the same state again,
   // which must neither add networks nor repeat the adapter.
   for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      if (round == 1) {
         ASSERT_EQ(VMDB_S_OK, VmhsHostDevPopulateLanxState(host.ctx, host.Root().c_str()));
      }
      std::vector<std::string> nets = vmhstest::Elements(host.ctx, val + "lanx/");
      ASSERT_EQ(10u, nets.size());
      for (int n = 0; n < 10; n++) {
         const std::string &e = nets[n];
         EXPECT_EQ("1", Get(host.ctx, e + "present"));
         EXPECT_EQ(std::to_string(n), Get(host.ctx, e + "vnet"));
         EXPECT_EQ("/dev/lanx" + std::to_string(n), Get(host.ctx, e + "name"));
         // Of the ten networks only number 1 has a host adapter and only number 8 has address
         // translation.
         EXPECT_EQ(n == 1 ? "1" : "0", Get(host.ctx, e + "adapter/present")) << n;
         EXPECT_EQ(n == 8 ? "1" : "0", Get(host.ctx, e + "nat/present")) << n;
      }
      EXPECT_EQ("start", Get(host.ctx, val + "services/nat"));
      std::vector<std::string> adapters = vmhstest::Elements(host.ctx, val + "nic/");
      for (const std::string &a : adapters) {
         EXPECT_EQ("eth0", Get(host.ctx, a + "name"));
         EXPECT_EQ("physical", Get(host.ctx, a + "type"));
      }
      // The loop above passes on an empty list, so the number of adapters is checked separately.
      EXPECT_EQ(1u, adapters.size());
   }
}

}  // namespace
