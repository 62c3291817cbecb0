/*
 * HAL's hot-plug notices reaching the host's "dev/#" array: the stand-in
 * HAL 0.4 library reports a CD-ROM drive at start, and later one added and
 * removed, with the notices arriving on lib/pollGtk's GLib main loop.  HAL
 * starts once per process, so the host runs in a child that reports a
 * transcript.
 */

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "childProcess.h"
#include "halStubControl.h"
#include "hostDeviceFixture.h"
#include "vmhsDev.h"
#include "vmhsTestEnv.h"

namespace {

using halstubtest::RunLoopUntil;
using halstubtest::Stubs;
using vmhstest::Get;
using vmhstest::Host;

/* "class subclass name" per element of the host's array, one a line. */
std::string
Devices(Host &host)
{
   std::string out;
   for (const std::string &e : vmhstest::Elements(host.ctx, host.Root() + "dev")) {
      std::string cls = Get(host.ctx, VmhsDevJoin(e, "class"));
      out += cls + " " + Get(host.ctx, VmhsDevJoin(e, "class/" + cls + "/subclass")) + " " +
             Get(host.ctx, VmhsDevJoin(e, "name")) + "\n";
   }
   return out;
}

size_t
Count(Host &host)
{
   return vmhstest::Elements(host.ctx, host.Root() + "dev").size();
}

class DevHalTest : public vmhstest::HomeTest {};

TEST_F(DevHalTest, CdromNoticesAddAndRemoveElements)
{
   hostdevfixture::Root root;   // no scanned devices beside HAL's
   ChildResult r = RunInChild([] {
      // The child ends with _exit: whatever it printed must be flushed.
      struct Flush {
         ~Flush() { fflush(stdout); }
      } flush;
      Stubs v4(4);
      v4.Set({{"/org/hal/ide0", "info.bus", "ide"},
              {"/org/hal/scsi0", "info.bus", "scsi"},
              {"/org/hal/cd0", "storage.drive_type", "cdrom"},
              {"/org/hal/cd0", "block.device", "/dev/hdc"},
              {"/org/hal/cd0", "info.parent", "/org/hal/ide0"}});
      halstubtest::StartLoop();
      if (!HostDeviceInfo_Init(2)) {
         printf("HAL did not start\n");
         return;
      }
      Host host;
      if (host.Start(VMHS_SINGLE_USER) != VMDB_S_OK) {
         printf("no host services\n");
         return;
      }
      printf("%s--\n", Devices(host).c_str());

      v4.Set({{"/org/hal/cd1", "storage.drive_type", "cdrom"},
              {"/org/hal/cd1", "block.device", "/dev/sr1"},
              {"/org/hal/cd1", "info.parent", "/org/hal/scsi0"}});
      v4.notifyAdded("/org/hal/cd1");
      RunLoopUntil([&] { return Count(host) == 2; });
      printf("%s--\n", Devices(host).c_str());

      // A removal HAL sends for a device nobody listed changes nothing; the
      // one after it, queued behind it, shows that it has run.
      v4.notifyRemoved("/org/hal/cd7");
      v4.notifyRemoved("/org/hal/cd0");
      RunLoopUntil([&] { return Count(host) == 1; });
      printf("%s", Devices(host).c_str());
      host.Stop();
   });
   ASSERT_TRUE(r.exited && r.status == 0) << r.err;
   EXPECT_EQ(r.out, "ideDev cdrom /dev/hdc\n--\n"
                    "ideDev cdrom /dev/hdc\nscsiDev cdrom /dev/sr1\n--\n"
                    "scsiDev cdrom /dev/sr1\n");
}

} // namespace
