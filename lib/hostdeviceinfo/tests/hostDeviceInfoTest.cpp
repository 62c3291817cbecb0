/*
 * Checks the host device scans, the raw CD-ROM check, the list helpers and the add and remove
 * notices. Most scan tests build a temporary host tree with Root, which redirects device and /proc
 * lookups for as long as it lives, and compare the resulting list with expected names. The tests
 * on this host use no Root, so they look at the real machine and skip or narrow themselves where
 * it lacks what they need. The notice tests drive the HAL entry points directly and record what
 * each listener hears in a global list.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hostDeviceFixture.h"
#include "hostDeviceInfo.h"
#include "hostDeviceInfoInt.h"
#include "logCapture.h"

using hostdevfixture::Root;

namespace {

// The signature the host scans share, which lets one table drive them all.
typedef bool (*FindFn)(bool unique, HostDeviceInfo **list);

/* "name" or "name*" (SCSI) per entry, in list order. */
std::vector<std::string>
Names(HostDeviceInfo *list)
{
   std::vector<std::string> out;
   for (HostDeviceInfo *e = list; e != NULL; e = HostDeviceInfo_GetNext(e)) {
      out.push_back(std::string(HostDeviceInfo_GetName(e)) + (HostDeviceInfo_IsSCSI(e) ? "*" : ""));
   }
   return out;
}

// One fixture tree and the list a scan must return for it. A file text of "/" makes a directory,
// and a trailing "*" on an expected name means the entry must be marked SCSI.
struct ScanCase {
   const char *what;
   FindFn find;
   bool unique;
   std::vector<std::pair<std::string, std::string>> files;   // "->x" makes a link to x
   std::vector<std::string> expected;
};

// googletest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void
PrintTo(const ScanCase &c, std::ostream *os)
{
   *os << c.what;
}

class Scan : public ::testing::TestWithParam<ScanCase> {};

// Builds the tree, runs the scan once and compares names in list order, so the cases also pin down
// the order of results.
TEST_P(Scan, ListsTheDevicesTheFixtureHolds)
{
   const ScanCase &c = GetParam();
   Root root;
   for (const auto &[name, text] : c.files) {
      // Link targets in the table are relative, such as "->sr0", so they resolve beside the link
      // and stay inside the temporary root.
      if (text.rfind("->", 0) == 0) {
         root.Link(name, text.substr(2));
      } else if (text == "/") {
         root.Dir(name);
      } else {
         root.Put(name, text);
      }
   }
   HostDeviceInfo *list = NULL;
   EXPECT_TRUE(c.find(c.unique, &list));
   EXPECT_EQ(Names(list), c.expected);
   HostDeviceInfo_FreeList(list);
}

// A node's text is kind, major, minor and answer, so "b 11 0 0" is block device 11:0 whose request
// succeeds with 0. In the first case /dev/scd0 and /dev/sr0 are both 11:0 and both stay, while sr1
// (request fails), sr2 (character device), sr3 (not a node) and sr4 (major 12) drop out. With
// unique set, the first name found for a device number wins, so only /dev/scd0 is left of that
// pair. An answer of 0 is fine for a CD-ROM but drops a floppy, a serial port or a SCSI disk.
const ScanCase kScans[] = {
   {"scsiCdromDuplicatesKept", HostDeviceInfo_FindHostCDROMs, false,
    {{"/dev/scd0", "b 11 0 0"}, {"/dev/sr0", "b 11 0 0"}, {"/dev/sr1", "b 11 1 -"},
     {"/dev/sr2", "c 11 2 0"}, {"/dev/sr3", "garbled"}, {"/dev/sr4", "b 12 4 0"}},
    {"/dev/scd0*", "/dev/sr0*"}},
   {"scsiCdromUnique", HostDeviceInfo_FindHostCDROMs, true,
    {{"/dev/scd0", "b 11 0 0"}, {"/dev/sr0", "b 11 0 0"}, {"/dev/sr15", "b 11 15 0"}},
    {"/dev/scd0*", "/dev/sr15*"}},
   {"devCdromOnScsi", HostDeviceInfo_FindHostCDROMs, false,
    {{"/dev/sr0", "b 11 0 0"}, {"/dev/cdrom", "->sr0"}},
    {"/dev/sr0*", "/dev/cdrom*"}},
   {"devCdromOnScsiUnique", HostDeviceInfo_FindHostCDROMs, true,
    {{"/dev/sr0", "b 11 0 0"}, {"/dev/cdrom", "->sr0"}},
    {"/dev/sr0*"}},
   {"devCdromOnIde", HostDeviceInfo_FindHostCDROMs, false,
    {{"/proc/ide/hdc/media", "cdrom\n"}, {"/proc/ide/hda/media", "disk\n"},
     {"/dev/hdc", "b 22 0 0"}, {"/dev/cdrom", "->hdc"}},
    {"/dev/hdc", "/dev/cdrom"}},
   {"devCdromOnIdeUnique", HostDeviceInfo_FindHostCDROMs, true,
    {{"/proc/ide/hdc/media", "cdrom\n"}, {"/dev/hdc", "b 22 0 0"}, {"/dev/cdrom", "->hdc"}},
    {"/dev/hdc"}},
   {"devCdromOfUnknownMajor", HostDeviceInfo_FindHostCDROMs, false,
    {{"/dev/cdrom", "b 7 0 0"}}, {}},
   {"ideBadMediaAndVanishedNode", HostDeviceInfo_FindHostCDROMs, false,
    {{"/proc/ide/hda/media", ""}, {"/proc/ide/hdb/", "/"}, {"/proc/ide/hdd/media", "cdrom"},
     {"/proc/ide/hde/media", "cdrom"}, {"/dev/hde", "b 33 0 0"}},
    {"/dev/hde"}},
   {"floppy", HostDeviceInfo_FindHostFloppies, false,
    {{"/dev/fd0", "b 2 0 4"}, {"/dev/fd1", "b 2 1 0"}, {"/dev/fd6", "b 2 6 1"},
     {"/dev/fd7", "b 2 7 1"}},
    {"/dev/fd0", "/dev/fd6"}},
   {"serial", HostDeviceInfo_FindHostSerialPorts, true,
    {{"/dev/ttyS0", "c 4 64 4"}, {"/dev/ttyS1", "c 4 65 0"}, {"/dev/ttyS3", "c 4 64 4"},
     {"/dev/ttyS7", "c 4 71 -"}},
    {"/dev/ttyS0"}},
   {"parallelSkipsOtherNamesAndVanishedNodes", HostDeviceInfo_FindHostParallelPorts, false,
    {{"/proc/sys/dev/parport/parport0", "/"}, {"/proc/sys/dev/parport/default", "/"},
     {"/proc/sys/dev/parport/parport1", "/"}, {"/dev/parport0", "c 99 0 0"},
     {"/dev/default", "c 99 5 0"}},
    {"/dev/parport0"}},
   {"sound", HostDeviceInfo_FindHostSoundCards, false,
    {{"/dev/dsp", "c 14 3 0"}, {"/dev/dsp0", "c 14 3 0"}, {"/dev/dsp3", "c 14 51 -"}},
    {"/dev/dsp", "/dev/dsp0"}},
   {"soundUnique", HostDeviceInfo_FindHostSoundCards, true,
    {{"/dev/dsp", "c 14 3 0"}, {"/dev/dsp0", "c 14 3 0"}}, {"/dev/dsp"}},
   {"genericScsi", HostDeviceInfo_FindHostGenericSCSI, false,
    {{"/dev/sg10", "c 21 10 2"}, {"/dev/sg1", "c 21 1 0"}, {"/dev/sg0", "c 21 0 -1"},
     {"/dev/sg2", "->gone"}, {"/dev/sda", "c 21 7 0"}},
    {"/dev/sg1*", "/dev/sg10*"}},
   {"disks", HostDeviceInfo_FindHostDisks, false,
    {{"/dev/sda", "b 8 0 100"}, {"/dev/sdb", "b 65 16 0"}, {"/dev/sdc", "b 71 32 5"},
     {"/dev/sdz", "b 8 240 5"}, {"/proc/ide/hda/media", "disk\n"},
     {"/proc/ide/hdc/media", "cdrom\n"}},
    {"/dev/hda", "/dev/sda*", "/dev/sdc*"}},
};

// The case name becomes part of the test name, so `what` must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(HostDeviceInfo, Scan, ::testing::ValuesIn(kScans),
                         [](const auto &info) { return std::string(info.param.what); });

// One SCSI and one IDE disk, so entries from both scans are checked for a path.
TEST(HostDeviceInfo, DisksCarryTheirNameAsPath)
{
   Root root;
   root.Put("/dev/sda", "b 8 0 100");
   root.Put("/proc/ide/hda/media", "disk");
   HostDeviceInfo *list = NULL;
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(false, &list));
   for (HostDeviceInfo *e = list; e != NULL; e = e->next) {
      ASSERT_NE(HostDeviceInfo_GetPath(e), nullptr);
      EXPECT_STREQ(HostDeviceInfo_GetPath(e), HostDeviceInfo_GetName(e));
   }
   HostDeviceInfo_FreeList(list);
}

// A missing parport directory and an empty one must both report failure and leave the list empty.
TEST(HostDeviceInfo, ParallelPortsFailWithoutAnyPortDirectory)
{
   Root root;
   HostDeviceInfo *list = NULL;
   EXPECT_FALSE(HostDeviceInfo_FindHostParallelPorts(false, &list));
   EXPECT_EQ(list, nullptr);
   root.Dir("/proc/sys/dev/parport");
   EXPECT_FALSE(HostDeviceInfo_FindHostParallelPorts(false, &list));
   EXPECT_EQ(list, nullptr);
}

/* What the raw check opened, possibly as root, and how. */
std::vector<std::string> gOpened;

// Notes each open before doing it. An open without O_NOFOLLOW gets a suffix, so it can't match an
// expected path and the test fails.
int
RecordingOpen(const char *path, int flags)
{
   gOpened.push_back(std::string(path) + ((flags & O_NOFOLLOW) ? "" : " (following a link)"));
   return open(path, flags);
}

TEST(HostDeviceInfo, RawVerifyAsksOnlyBlockDevicesThatAnswer)
{
   Root root;
   // A copy of the fixture table in which only the open is replaced; the other calls still see the
   // fixture's nodes.
   DeviceOps recording = hostdevfixture::kOps;
   recording.open = RecordingOpen;
   const DeviceOps *fixture = Device_SetOps(&recording);
   root.Put("/dev/sr0", "b 11 0 0");
   root.Link("/dev/cdrom", "sr0");
   root.Put("/dev/sr1", "b 11 1 -");
   root.Put("/dev/sg0", "c 21 0 0");
   root.Put("/dev/plain", "not a device");
   root.Link("/dev/dangling", "sr9");
   // The check opens resolved paths, so the expected ones must start from the resolved root too,
   // in case the temporary directory is itself reached through a link.
   char *real = realpath(root.path.c_str(), NULL);
   std::string at = real;
   free(real);
   struct {
      const char *device;
      bool answers;
      const char *opened;   // "" when nothing is opened
   } cases[] = {
      {"Auto Detect", true, "/dev/sr0"},   // /dev/cdrom, resolved as the caller
      {"/dev/cdrom", true, "/dev/sr0"},
      {"/dev/sr0", true, "/dev/sr0"},
      {"/dev/sr1", false, "/dev/sr1"},     // the request fails
      {"/dev/sg0", false, "/dev/sg0"},     // a character device
      {"/dev/plain", false, "/dev/plain"},
      {"/dev/sr9", false, ""},
      {"/dev/dangling", false, ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.device);
      gOpened.clear();
      EXPECT_EQ(CDROM_RawVerify(c.device), c.answers);
      std::vector<std::string> opened;
      // An empty `opened` leaves the expected list empty, which proves that no open took place;
      // otherwise exactly one open is expected.
      if (*c.opened != '\0') {
         opened.push_back(at + c.opened);
      }
      EXPECT_EQ(gOpened, opened);
   }
   // `recording` is a local, so the table that points to it must be replaced before the test
   // returns.
   Device_SetOps(fixture);
}

TEST(HostDeviceInfo, ListHelpersCopyReverseAndAppend)
{
   HostDeviceInfo *b = HostDeviceInfo_NewEntry("b", NULL);
   b->path = strdup("pb");
   b->isSCSI = 1;
   b->deviceNumber = 7;
   // The list is now a, b: the second argument becomes the rest of the list.
   HostDeviceInfo *list = HostDeviceInfo_NewEntry("a", b);
   HostDeviceInfo *copy = HostDeviceInfo_CopyList(list);
   // Copying turns the order round: a, b comes back as b, a. HostDeviceInfo_ReverseList below
   // restores it.
   EXPECT_EQ(Names(copy), (std::vector<std::string>{"b*", "a"}));
   EXPECT_STREQ(copy->path, "pb");
   // The path must be a separate string, as each list frees its own.
   EXPECT_NE(copy->path, b->path);
   EXPECT_EQ(copy->deviceNumber, 7u);
   HostDeviceInfo *reversed = NULL;
   HostDeviceInfo_ReverseList(copy, &reversed);
   list = HostDeviceInfo_AppendList(list, reversed);
   EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b*", "a", "b*"}));
   EXPECT_EQ(HostDeviceInfo_AppendList(NULL, list), list);
   // This one call covers all four entries, since the reversed copy was appended to `list`.
   HostDeviceInfo_FreeList(list);
}

TEST(HostDeviceInfoDeathTest, RemovingAnUnknownListenerIsFatal)
{
   HostDeviceInfoCallbacks known = {}, unknown = {};
   HostDeviceInfo_AddCallbacks(&known);
   // The statement runs in a child process and the empty pattern accepts any message. The parent's
   // listener list is untouched, so `known`, a local, still has to be removed below.
   EXPECT_DEATH(HostDeviceInfo_RemoveCallbacks(&unknown), "");
   HostDeviceInfo_RemoveCallbacks(&known);
}

/*
 * This machine as it is.  Without LD_LIBRARY_PATH naming the stand-in
 * libraries there is no HAL client library, so the scans serve.
 */
TEST(HostDeviceInfoOnThisHost, WithoutHALTheScansServe)
{
   LogCapture capture;
   // 2 must be refused, while 0 must succeed even though neither library loads. The log must then
   // name both attempts, libhal.so.0 and libhal.so.1.
   EXPECT_FALSE(HostDeviceInfo_Init(2));
   EXPECT_TRUE(HostDeviceInfo_Init(0));
   const std::string &log = LogCapture::Log();
   EXPECT_NE(log.find("HAL04LoadHALLibraries: Could not dlopen libhal.so.0.\n"), std::string::npos)
      << log;
   EXPECT_NE(log.find("HAL05LoadHALLibraries: Could not dlopen libhal.so.1.\n"), std::string::npos)
      << log;
}

TEST(HostDeviceInfoOnThisHost, SerialPortZeroIsListed)
{
   // O_NONBLOCK keeps the open from waiting for a carrier on the line.
   int fd = open("/dev/ttyS0", O_RDONLY | O_NONBLOCK);
   if (fd < 0) {
      GTEST_SKIP() << "/dev/ttyS0 cannot be opened here: " << strerror(errno);
   }
   struct serial_struct serial = {};
   // The driver can answer this request for a port with no hardware, giving type 0, so success
   // alone doesn't prove a UART.
   bool uart = ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.type != 0;
   close(fd);
   if (!uart) {
      GTEST_SKIP() << "/dev/ttyS0 has no UART behind it on this host";
   }
   HostDeviceInfo *list = NULL;
   ASSERT_TRUE(HostDeviceInfo_FindHostSerialPorts(true, &list));
   ASSERT_NE(list, nullptr);
   EXPECT_STREQ(HostDeviceInfo_GetName(list), "/dev/ttyS0");
   HostDeviceInfo_FreeList(list);
}

/* A host without IDE drivers or parallel ports still lists the rest. */
TEST(HostDeviceInfoOnThisHost, MissingIdeAndParportDirectories)
{
   LogCapture capture;
   HostDeviceInfo *list = NULL;
   // The real /proc can't be hidden here, so each half runs only where its directory is absent.
   if (access("/proc/ide", F_OK) == 0) {
      std::cout << "this host has /proc/ide; its absence is not shown here\n";
   } else {
      // Without /proc/ide the CD-ROM and disk scans still succeed, with a log line for the missing
      // part; the parallel port scan below has no other source and fails.
      EXPECT_TRUE(HostDeviceInfo_FindHostCDROMs(false, &list));
      HostDeviceInfo_FreeList(list);
      // Reset after the free so that the next scan starts from an empty list, not a stale pointer.
      list = NULL;
      EXPECT_TRUE(HostDeviceInfo_FindHostDisks(false, &list));
      for (HostDeviceInfo *e = list; e != NULL; e = e->next) {
         EXPECT_TRUE(e->isSCSI) << e->name << " is not from the SCSI scan";
      }
      HostDeviceInfo_FreeList(list);
      list = NULL;
      EXPECT_NE(LogCapture::Log().find("HostDeviceInfoFindHostIDECDROMs: /proc/ide could not be "
                                       "explored. Unable to enumerate host IDE cdroms.\n"),
                std::string::npos);
   }
   if (access("/proc/sys/dev/parport", F_OK) == 0) {
      std::cout << "this host has parallel ports; their absence is not shown here\n";
   } else {
      EXPECT_FALSE(HostDeviceInfo_FindHostParallelPorts(false, &list));
      EXPECT_EQ(list, nullptr);
      EXPECT_NE(LogCapture::Log().find("HostDeviceInfo_FindHostParallelPorts: "
                                       "/proc/sys/dev/parport could not be explored. Unable "
                                       "to enumerate host parallel ports.\n"),
                std::string::npos);
   }
}

} // namespace

namespace {

// One line per notice heard, in order: client data, event, device name and HAL id.
std::vector<std::string> gHeard;

void
Heard(void *clientData, HostDeviceInfo *entry, const char *what)
{
   gHeard.push_back(std::string((const char *)clientData) + " " + what + " " +
                    HostDeviceInfo_GetName(entry) + " " + entry->halId);
   // The listener owns the entry it is handed. Two listeners to one notice each free theirs, so
   // they must be given separate entries.
   HostDeviceInfo_FreeList(entry);
}

void CdAdded(void *d, HostDeviceInfo *e) { Heard(d, e, "+cd"); }
void CdRemoved(void *d, HostDeviceInfo *e) { Heard(d, e, "-cd"); }
void SerialAdded(void *d, HostDeviceInfo *e) { Heard(d, e, "+serial"); }

// Six calls give four lines. Both listeners hear the first CD-ROM, the later registered one first;
// the same id in capitals is a duplicate and stays silent. Only "second" has a serial slot and
// only "first" a CD-ROM removal slot, so those notices give one line each. Removing an unknown id,
// or the same device again, gives none.
TEST(HostDeviceInfoNotices, ReachListenersNewestFirstOncePerDevice)
{
   gHeard.clear();
   HostDeviceInfoCallbacks first = {}, second = {};
   first.cdromAdded = CdAdded;
   first.cdromRemoved = CdRemoved;
   first.clientData = (void *)"first";
   second.cdromAdded = CdAdded;
   second.serialAdded = SerialAdded;   // no removal slot: not called
   second.clientData = (void *)"second";
   HostDeviceInfo_AddCallbacks(&first);
   HostDeviceInfo_AddCallbacks(&second);

   HALDeviceAdded(HOSTDEVICEINFO_CDROM, "/dev/sr0", "/org/hal/cd0", true);
   HALDeviceAdded(HOSTDEVICEINFO_CDROM, "/dev/sr0", "/ORG/HAL/CD0", true);
   HALDeviceAdded(HOSTDEVICEINFO_SERIAL, "/dev/ttyUSB0", "/org/hal/tty0", false);
   HALDeviceRemoved("/org/hal/unknown");
   // Ids match without regard to case, and the notice still carries the id as first added.
   HALDeviceRemoved("/Org/Hal/Cd0");
   HALDeviceRemoved("/org/hal/cd0");
   EXPECT_EQ(gHeard, (std::vector<std::string>{"second +cd /dev/sr0 /org/hal/cd0",
                                               "first +cd /dev/sr0 /org/hal/cd0",
                                               "second +serial /dev/ttyUSB0 /org/hal/tty0",
                                               "first -cd /dev/sr0 /org/hal/cd0"}));
   // Takes the serial device out again so that it doesn't linger for later tests; no listener has
   // a slot for it.
   HALDeviceRemoved("/org/hal/tty0");
   // The listeners are locals, so they must be unregistered before the test returns.
   HostDeviceInfo_RemoveCallbacks(&first);
   HostDeviceInfo_RemoveCallbacks(&second);
}

} // namespace
