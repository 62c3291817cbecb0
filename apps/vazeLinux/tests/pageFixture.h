/*
 * pageFixture.h --
 *
 *    The console's side for tests of the page glue: the harness's console
 *    on its own host services, the console's nodes under
 *    "/appdata/Tamric/vaze/" (which the shell declares once it exists)
 *    pointing at that host, and a machine opened from a configuration file
 *    with a device of every class.
 */
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "cuiHarness.h"
#include "logCapture.h"
#include "standinControl.h"
#include "vazeVmdb.h"
#include "vmhs.h"

namespace pagetest {

const char kLocalHost[] = "/host2/#_client/";

/* The console's own nodes beside the harness's "mode". */
inline const VmdbSchemaDeclStep kVazeNodes[] = {
   SD_NODE("appdata"), SD_ENTER,
      SD_NODE("Tamric"), SD_ENTER,
         SD_NODE("vaze"), SD_ENTER,
            SD_STR("currentHost"),
            SD_STR("localHost"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

/*
 * A machine of every device class.  IDE is full (two controllers of two
 * units), SCSI has one disk at 0:0 and a pass-through at 0:2, serial ports
 * 0, 1 and 2 are present, parallel 0 and 2.
 */
const char kEveryDevice[] =
   "config.version = \"8\"\n"
   "virtualHW.version = \"4\"\n"
   "displayName = \"Every device\"\n"
   "guestOS = \"other\"\n"
   "memsize = \"256\"\n"
   "ide0:0.present = \"TRUE\"\n"
   "ide0:0.fileName = \"ide00.rkdk\"\n"
   "ide0:0.deviceType = \"disk\"\n"
   "ide0:1.present = \"TRUE\"\n"
   "ide0:1.fileName = \"ide01.rkdk\"\n"
   "ide0:1.deviceType = \"disk\"\n"
   "ide0:1.mode = \"nonpersistent\"\n"
   "ide1:0.present = \"TRUE\"\n"
   "ide1:0.fileName = \"/dev/hdc\"\n"
   "ide1:0.deviceType = \"cdrom-raw\"\n"
   "ide1:0.startConnected = \"FALSE\"\n"
   "ide1:1.present = \"TRUE\"\n"
   "ide1:1.fileName = \"install.iso\"\n"
   "ide1:1.deviceType = \"cdrom-image\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0:0.present = \"TRUE\"\n"
   "scsi0:0.fileName = \"scsi00.rkdk\"\n"
   "scsi0:0.deviceType = \"scsi-hardDisk\"\n"
   "scsi0:2.present = \"TRUE\"\n"
   "scsi0:2.fileName = \"/dev/sg1\"\n"
   "scsi0:2.deviceType = \"scsi-passthru\"\n"
   "floppy0.present = \"TRUE\"\n"
   "floppy0.fileName = \"/dev/fd0\"\n"
   "ethernet0.present = \"TRUE\"\n"
   "serial0.present = \"TRUE\"\n"
   "serial1.present = \"TRUE\"\n"
   "serial2.present = \"TRUE\"\n"
   "parallel0.present = \"TRUE\"\n"
   "parallel2.present = \"TRUE\"\n"
   "sound.present = \"TRUE\"\n"
   "usb.present = \"TRUE\"\n";

/*
 * A machine whose devices hold no one-of below their class (memory,
 * processors, mouse): what the host services can take back whole through
 * "setCfgState" today.
 */
const char kPlainDevices[] =
   "config.version = \"8\"\n"
   "virtualHW.version = \"4\"\n"
   "displayName = \"Plain devices\"\n"
   "guestOS = \"other\"\n"
   "memsize = \"256\"\n"
   "floppy0.present = \"FALSE\"\n";

class PageTest : public cuitest::ControlledConsoleTest {
protected:
   std::string cfgPath;
   std::string vm;     // "/vm/#<key>/"
   std::string root;   // its committed configuration
   int control = -1;

   void SetUp() override
   {
      ControlledConsoleTest::SetUp();
      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VMDB_SCHEMA_DECL_RUN(&decl, "pageFixture", kVazeNodes);
      ASSERT_GE(decl.status, 0);
      ASSERT_TRUE(RunUntil([&] { return !Get(std::string(kLocalHost) + "info/os/type").empty(); }));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, VAZEVMDB_LOCAL_HOST, kLocalHost));
      ASSERT_EQ(VMDB_S_OK, VAZEVmdb_AppSetCurrentHost(ctx, kLocalHost));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, VAZEVMDB_MODE, "console"));
   }

   void TearDown() override
   {
      if (control >= 0) {
         close(control);
      }
      if (!vm.empty()) {
         VMClient_CloseVMAndWait(client, vm.c_str());
      }
      ControlledConsoleTest::TearDown();
   }

   /* Opens the machine of `text` (its process started) and waits for its
    * configuration. */
   void OpenMachine(const std::string &text = kEveryDevice, const char *firstDev = "ideDev0:0",
                    uint32_t flags = VMHS_VM_START)
   {
      const std::string dir = home / "every";
      mkdir(dir.c_str(), 0755);
      cfgPath = dir + "/every.ruk";
      std::ofstream(cfgPath) << text;
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, VMClient_OpenVM(client, cfgPath.c_str(), flags, 0, path));
      vm = path;
      root = vm + "ruk/cfgState/val/";
      ASSERT_TRUE(RunUntil([&] { return Get(vm + "ruk/execState/val") == "poweredOff"; }));
      ASSERT_TRUE(RunUntil([&] { return !Get(Dev(firstDev) + "class").empty(); }))
         << Get(root + "name");
   }

   /* The machine process's control channel. */
   std::string Control(const std::string &statement)
   {
      if (control < 0) {
         const std::string key = vm.substr(5, vm.size() - 6);
         EXPECT_TRUE(RunUntil([&] {
            return (control = standintest::ConnectControl(controlDir, key)) >= 0;
         }));
      }
      return standintest::ControlStatement(control, statement);
   }

   /* Publishes `value` at `node` (below the machine) and waits for it. */
   bool Publish(const std::string &node, const std::string &value)
   {
      if (Control("value " + vm + node + " " + value) != "ok\n") {
         return false;
      }
      return RunUntil([&] { return Get(vm + node) == value; });
   }

   std::string Dev(const std::string &unit) const { return root + "dev/#_" + unit + "/"; }
};

} // namespace pagetest
