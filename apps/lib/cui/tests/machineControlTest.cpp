/*
 * The machine stand-in's control channel: a machine started by the
 * console's own host services takes statements on the socket named after
 * its key, and what it writes reaches the console through the host
 * services' mount of its tree, as a real process's writes do.
 */

#include <stdlib.h>

#include <string>

#include "cuiHarness.h"
#include "standinControl.h"
#include "vmhs.h"

namespace {

using MachineControlTest = cuitest::ControlledConsoleTest;

TEST_F(MachineControlTest, WritesReachTheConsoleThroughTheMount)
{
   const std::string cfg = home / "alpha.ruk";
   std::ofstream(cfg) << vmhstest::kMachineCfg;
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VMClient_OpenVM(client, cfg.c_str(), VMHS_VM_START, 0, vmPath));
   const std::string root = vmPath;   // "/vm/#<key>/"
   const std::string key = root.substr(5, root.size() - 6);
   int fd = -1;
   ASSERT_TRUE(RunUntil([&] { return (fd = standintest::ConnectControl(controlDir, key)) >= 0; }));

   EXPECT_EQ("ok\n", standintest::ControlStatement(fd, "value " + root + "ruk/execState/val poweredOn"));
   EXPECT_TRUE(RunUntil([&] { return Get(root + "ruk/execState/val") == "poweredOn"; }));
   EXPECT_EQ(root + "ruk/execState/val/ poweredOn\nok\n",
             standintest::ControlStatement(fd, "dump " + root + "ruk/execState/"));
   close(fd);
   EXPECT_EQ(VMDB_S_OK, VMClient_CloseVMAndWait(client, vmPath));
}

} // namespace
