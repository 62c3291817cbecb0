/*
 * HAL through the stand-in client libraries: which version starts and what
 * its lists hold, how a failing library, daemon or bus leaves HAL off, and
 * hot-plug notices arriving on the GLib main loop.  HAL starts once per
 * process, so every case runs in a child and reports a transcript.
 */

#include <ctype.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "childProcess.h"
#include "halStubControl.h"
#include "halTestHost.h"
#include "hostDeviceFixture.h"
#include "hostDeviceInfo.h"
#include "logCapture.h"

namespace {

using halstubtest::Property;
using halstubtest::RunLoopUntil;
using halstubtest::Stubs;
using namespace haltesthost;

// Both groups of tests follow one pattern: a child prepares the stubs, starts HAL and prints what
// it sees, and the parent compares the text. A row of kStarts feeds HalStart: setup arranges the
// stubs, mode goes to HostDeviceInfo_Init, started, lists and held must match the printed text
// exactly, and each string in logs must occur somewhere in the captured log. The HalNotices tests
// go on after the start: they post notices, turn the main loop and compare what reached gHeard and
// what the lists then hold.
struct StartCase {
   const char *what;
   int mode;
   std::function<void(Stubs &v4, Stubs &v5)> setup;
   bool started;
   std::string lists;
   std::string held;   // per version: contexts, connections, connections on the loop
   std::vector<std::string> logs;
};

// GoogleTest finds this by argument-dependent lookup and shows the case by name in a failure,
// where it would otherwise dump the struct's bytes.
void
PrintTo(const StartCase &c, std::ostream *os)
{
   *os << c.what;
}

// This and kNotFunctioning05 must stay above kStarts: the table copies them while it is built, and
// objects at namespace scope in one file are initialised in the order of their definitions.
const std::string kNotFunctioning04 =
   "HAL04Init: HAL loaded succesfully, but not functioning, hald may not be running.\n";
const std::string kNotFunctioning05 =
   "HAL05Init: HAL loaded succesfully, but not functioning, hald may not be running.\n";

const StartCase kStarts[] = {
   {"0.4 with notices", 2, [](Stubs &v4, Stubs &) { v4.Set(kHalHost); }, true, kFrom04,
    "1 1 1 / 0 0 0",
    {"HAL04Init: HAL04 Initialized successfully.\n",
     "HAL: /dev/sdb is on neither the IDE nor the SCSI bus; listed as SCSI.\n"}},
   {"0.4 without notices", 1, [](Stubs &v4, Stubs &) { v4.Set(kHalHost); }, true, kFrom04,
    "1 1 0 / 0 0 0", {"HAL04Init: HAL04 Initialized successfully.\n"}},
   {"0.5 when 0.4's daemon is absent", 2, Only05, true, kFrom05, "0 0 0 / 1 1 1",
    {"HAL04ClassifyAllDevices: Problem classifying devices. No devices detected.\n",
     kNotFunctioning04, "HAL05Init: HAL05 Initialized successfully.\n"}},
   {"neither version starts", 2,
    [](Stubs &v4, Stubs &v5) {
       // Makes hal_initialize return null before it creates a context or opens a connection, which
       // is why 0.4 holds "0 0 0".
       v4.fail("init");
       v5.failBus("no system bus");
    },
    false, kScanned, "0 0 0 / 0 0 0",
    {"HAL04Init: HAL 0.4.x loaded, but call to HALInitialize failed.\n",
     "HAL05Init: Error getting DBus connection: no system bus.\n"}},
   {"0.5 context refuses to start", 2,
    [](Stubs &v4, Stubs &v5) {
       Only05(v4, v5);
       // Here the context already exists when libhal_ctx_init fails, so the expected "0 0 0" also
       // checks that the start freed the context and let go of its connection.
       v5.fail("init");
    },
    false, kScanned, "0 0 0 / 0 0 0",
    {"HAL05Init: HAL context initialization failed.\n",
     "HAL05Init: Error initializing HAL conext: stub failure: init.\n"}},
   {"0.5 device list fails", 2,
    [](Stubs &v4, Stubs &v5) {
       Only05(v4, v5);
       // Unlike "list", this failure fills in the D-Bus error, whose text the expected log line
       // repeats.
       v5.fail("list-error");
    },
    false, kScanned, "0 0 0 / 0 0 0",
    {"HAL05ClassifyAllDevices: Cannot classify devices. DBus Error: stub failure: list-error.\n",
     kNotFunctioning05}},
   {"0.5 cannot ask for the drive type", 2,
    [](Stubs &v4, Stubs &v5) {
       Only05(v4, v5);
       // The failure goes by key, not by device, so no device can be classified. The start still
       // counts as successful: the disc, disk and floppy lists stay empty rather than falling back
       // to the scan (no /dev/sr5), while SCSI and serial show the scanned nodes.
       v5.fail("exists:storage.drive_type");
    },
    true, "cdrom:\ndisk:\nfloppy:\nscsi: /dev/sg1*\nserial: /dev/ttyS0\n", "0 0 0 / 1 1 1",
    {"HAL05DeviceAdded: Error checking for 'storage.drive_type' property: stub failure: "
     "exists:storage.drive_type.\nHAL05DeviceAdded: DBus Error getting device information: "
     "stub failure: exists:storage.drive_type\n"}},
   {"0.5 cannot read the block device", 2,
    [](Stubs &v4, Stubs &v5) {
       Only05(v4, v5);
       v5.fail("get:block.device");
    },
    true, "cdrom:\ndisk:\nfloppy:\nscsi: /dev/sg1*\nserial: /dev/ttyS0\n", "0 0 0 / 1 1 1",
    {"HAL05DeviceAdded: Error getting 'block.device' property: stub failure: get:block.device.\n"
     "HAL05DeviceAdded: DBus Error getting device information: stub failure: "
     "get:block.device\n"}},
   {"0.5 cannot read the parent's bus", 2,
    [](Stubs &v4, Stubs &v5) {
       Only05(v4, v5);
       // Without the parent's bus a drive is listed as SCSI: /dev/hdc, plain in kFrom05 because
       // its parent is on "ide", is expected here as "/dev/hdc*".
       v5.fail("get:info.bus");
    },
    true,
    "cdrom: /dev/hdc* /dev/sr0*\ndisk: /dev/sda* /dev/sdb*\nfloppy: /dev/fd0\n"
    "scsi: /dev/sg1*\nserial: /dev/ttyS0\n",
    "0 0 0 / 1 1 1",
    {"HAL05CheckParentBus: Error getting 'info.bus' property: stub failure: get:info.bus.\n"}},
};

class HalStart : public ::testing::TestWithParam<StartCase> {};

// The child prints the start's result, the five lists and the held counts, then a "--log--" marker
// and the log. Splitting at the marker lets the first part be compared exactly and the log be
// searched loosely.
TEST_P(HalStart, PicksAVersionOrLeavesTheScans)
{
   const StartCase &c = GetParam();
   hostdevfixture::Root root;
   PutScannedNodes(root);
   ChildResult r = RunInChild([&] {
      // Both versions are opened even where a case uses one, so that the held counts can show that
      // the other was left with nothing.
      Stubs v4(4), v5(5);
      c.setup(v4, v5);
      LogCapture capture;
      bool started = HostDeviceInfo_Init(c.mode);
      printf("%d\n%s%s / %s\n", started, Lists().c_str(), v4.Held().c_str(),
             v5.Held().c_str());
      printf("--log--\n%s", LogCapture::Log().c_str());
      // Pushes out the buffered transcript here, so that it does not depend on how the child ends.
      fflush(stdout);
   });
   // Stops the case with the child's error output; a transcript cut short by a crash would only
   // give a misleading mismatch below.
   ASSERT_TRUE(r.exited && r.status == 0) << r.err;
   EXPECT_EQ(r.out.substr(0, r.out.find("--log--")),
             std::to_string(c.started) + "\n" + c.lists + c.held + "\n");
   std::string log = r.out.substr(r.out.find("--log--"));
   for (const std::string &line : c.logs) {
      // A substring search: other log lines may stand between the expected ones, and their order
      // is not checked.
      EXPECT_NE(log.find(line), std::string::npos) << line << "in\n" << log;
   }
}

INSTANTIATE_TEST_SUITE_P(HostDeviceInfo, HalStart, ::testing::ValuesIn(kStarts),
                         [](const auto &info) {
                            // GoogleTest accepts only letters, digits and underscores in these
                            // names, so "0.4 with notices" becomes "0_4_with_notices". Two cases
                            // whose texts differ only in punctuation would collide.
                            std::string name;
                            for (const char *p = info.param.what; *p != '\0'; p++) {
                               name += isalnum((unsigned char)*p) ? *p : '_';
                            }
                            return name;
                         });


TEST(HalNotices, Version04NoticesArriveOnTheMainLoop)
{
   ChildResult r = WithListener([] {
      Stubs v4(4);
      v4.Set(kHalHost);
      if (!HostDeviceInfo_Init(2)) {
         // Returning without printing is enough to fail the test, since the parent then compares
         // an empty transcript.
         return;
      }
      // The SCSI host has no generic node yet, so the start is expected to have put a property
      // watch on it.
      printf("watched %d\n", v4.watched("/org/hal/scsi0"));
      gHeard.clear();   // the start's own classification
      v4.Set({{"/org/hal/cd9", "storage.drive_type", "cdrom"},
              {"/org/hal/cd9", "block.device", "/dev/sr9"},
              {"/org/hal/cd9", "info.parent", "/org/hal/scsi0"}});
      v4.notifyAdded("/org/hal/cd9");
      // No properties were set under this spelling, and the transcript must show a single added
      // line for the two notices.
      v4.notifyAdded("/org/hal/CD9");
      // Zero shows that posting only queues; no handler runs inside notifyAdded.
      printf("before the loop runs: %zu\n", gHeard.size());
      RunLoopUntil([] { return gHeard.size() >= 1; });
      // A removal for a device that was never listed must leave no line in the transcript.
      v4.notifyRemoved("/org/hal/unknown");
      // The stub drops the device before it sends the notice, so the "/dev/sr9*" in the removal
      // line has to come from what was recorded when the device was added.
      v4.notifyRemoved("/org/hal/cd9");
      RunLoopUntil([] { return gHeard.size() >= 2; });
      // The SCSI host gets its generic node late: the watch classifies it.
      v4.set("/org/hal/scsi0", "scsi.generic_device", "/dev/sg4");
      // Setting a new key on the watched host posted a property-added notice. Once it is handled
      // the watch is expected to be gone, hence "watched 0" below.
      RunLoopUntil([] { return gHeard.size() >= 3; });
      printf("%swatched %d\n%s", Transcript().c_str(), v4.watched("/org/hal/scsi0"),
             Lists().c_str());
   });
   ASSERT_TRUE(r.exited && r.status == 0) << r.err;
   EXPECT_EQ(r.out, "watched 1\nbefore the loop runs: 0\n"
                    "+cdrom /dev/sr9* /org/hal/cd9\n"
                    "-cdrom /dev/sr9* /org/hal/cd9\n"
                    "+scsi /dev/sg4* /org/hal/scsi0\n"
                    "watched 0\n"
                    "cdrom: /dev/hdc /dev/sr0*\ndisk: /dev/sda* /dev/sdb*\nfloppy: /dev/fd0\n"
                    "scsi: /dev/sg0* /dev/sg4*\nserial: /dev/ttyS0\n");
}

TEST(HalNotices, Version05DeliversSerialNoticesButListsScannedPorts)
{
   ChildResult r = WithListener([] {
      Stubs v4(4), v5(5);
      Only05(v4, v5);
      if (!HostDeviceInfo_Init(2)) {
         return;
      }
      gHeard.clear();
      v5.set("/org/hal/tty1", "serial.device", "/dev/ttyUSB1");
      v5.notifyAdded("/org/hal/tty1");
      v5.notifyRemoved("/org/hal/cd1");
      v5.notifyRemoved("/org/hal/tty0");
      // Waits for one addition and two removals. The serial ones are heard, yet the serial list
      // still shows only the scanned /dev/ttyS0.
      RunLoopUntil([] { return gHeard.size() >= 3; });
      printf("%s%s", Transcript().c_str(), Lists().c_str());
   });
   ASSERT_TRUE(r.exited && r.status == 0) << r.err;
   EXPECT_EQ(r.out, "+serial /dev/ttyUSB1 /org/hal/tty1\n"
                    "-cdrom /dev/sr0* /org/hal/cd1\n"
                    "-serial /dev/ttyUSB0 /org/hal/tty0\n"
                    "cdrom: /dev/hdc\ndisk: /dev/sda* /dev/sdb*\nfloppy: /dev/fd0\n"
                    "scsi: /dev/sg1*\nserial: /dev/ttyS0\n");
}

/* Mode 1 attaches nothing to the loop, and a later mode 2 does not either. */
TEST(HalNotices, StartWithoutNoticesKeepsTheStartsLists)
{
   ChildResult r = WithListener([] {
      Stubs v4(4);
      v4.Set(kHalHost);
      bool first = HostDeviceInfo_Init(1);
      bool second = HostDeviceInfo_Init(2);
      gHeard.clear();
      v4.notifyRemoved("/org/hal/cd0");
      // Nothing is expected to arrive, so RunLoopUntil would sit out its whole bound. These turns
      // do not block, and the loop ends at the first one that dispatches nothing, or after ten.
      for (int i = 0; i < 10 && g_main_context_iteration(NULL, FALSE); i++) {
      }
      printf("%d %d %s heard %zu\n%s", first, second, v4.Held().c_str(), gHeard.size(),
             Lists().c_str());
   });
   ASSERT_TRUE(r.exited && r.status == 0) << r.err;
   // Reads as both starts returning true, one context, one connection, none attached to the loop,
   // and nothing heard. /dev/hdc stays listed although its removal was posted.
   EXPECT_EQ(r.out, std::string("1 1 1 1 0 heard 0\n") + kFrom04);
}

} // namespace
