/*
 * A machine's background jobs as its process publishes them, written
 * through a running machine stand-in's control channel and followed
 * through the host services' mount of its tree.
 */

#include <string>

#include "cui/vmBackgroundJobMgr.h"
#include "cuiHarness.h"
#include "standinControl.h"
#include "vmhs.h"

namespace {

class VMBackgroundJobMgrTest : public cuitest::ControlledConsoleTest {
protected:
   std::string root;   // "/vm/#<key>/"
   int fd = -1;

   void OpenMachine()
   {
      const std::string cfg = home / "alpha.ruk";
      std::ofstream(cfg) << vmhstest::kMachineCfg;
      char vmPath[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, VMClient_OpenVM(client, cfg.c_str(), VMHS_VM_START, 0, vmPath));
      root = vmPath;
      const std::string key = root.substr(5, root.size() - 6);
      ASSERT_TRUE(RunUntil([&] {
         return (fd = standintest::ConnectControl(controlDir, key)) >= 0;
      }));
   }

   void TearDown() override
   {
      if (fd >= 0) {
         close(fd);
         EXPECT_EQ(VMDB_S_OK, VMClient_CloseVMAndWait(client, root.c_str()));
      }
      cuitest::ControlledConsoleTest::TearDown();
   }

   /* Writes a job's value in the machine's process and waits until the
    * console's tree holds it.  Change notices arrive in order, so a later
    * awaited change shows that no earlier one was missed or misreported. */
   void Job(const std::string &element, const std::string &field, const std::string &value)
   {
      const std::string path = root + "ruk/backgroundJob/" + element + "/" + field;
      ASSERT_EQ("ok\n", standintest::ControlStatement(fd, "value " + path + " " + value));
      ASSERT_TRUE(RunUntil([&] { return Get(path) == value; })) << path;
      Drain();
   }

   static bool Shows(cui::VMBackgroundJobMgr &mgr, int progress, const std::string &text)
   {
      return RunUntil([&] { return mgr.GetProgress() == progress && mgr.GetText() == text; });
   }
};

TEST_F(VMBackgroundJobMgrTest, JobsCondenseIntoOneProgressAndOneText)
{
   ASSERT_NO_FATAL_FAILURE(OpenMachine());
   cui::VMBackgroundJobMgr mgr(root);
   int signals = 0;
   mgr.changed.connect([&] { signals++; });
   EXPECT_EQ(-1, mgr.GetProgress());
   EXPECT_EQ("", mgr.GetText());

   /* A job that reports nothing yet: no change at all. */
   Job("#1", "text", "Copying disk");
   Job("#1", "progress", "-1");
   EXPECT_EQ(-1, mgr.GetProgress());
   EXPECT_EQ("", mgr.GetText());
   EXPECT_EQ(0, signals);

   /* -1 and 50: only the reporting job counts. */
   Job("#2", "text", "Shrinking disk");
   Job("#2", "progress", "50");
   ASSERT_TRUE(Shows(mgr, 50, "Shrinking disk"));
   EXPECT_EQ(1, signals);

   /* 30 and 45: the truncated mean, the texts in the database's order. */
   Job("#1", "progress", "30");
   Job("#2", "progress", "45");
   ASSERT_TRUE(Shows(mgr, 37, "Copying disk\nShrinking disk"));
   EXPECT_EQ(3, signals);

   /* The text alone changes: told. */
   Job("#2", "text", "Shrinking disk 2 of 3");
   ASSERT_TRUE(Shows(mgr, 37, "Copying disk\nShrinking disk 2 of 3"));
   EXPECT_EQ(4, signals);

   /* Changes that alter neither value: silent (the change after them
    * counts one signal). */
   Job("#3", "progress", "-5");
   Job("#3", "text", "Waiting");
   Job("#1", "progress", "-1");
   ASSERT_TRUE(Shows(mgr, 45, "Shrinking disk 2 of 3"));
   EXPECT_EQ(5, signals);

   /* The last reporting job stops reporting: back to none. */
   Job("#2", "progress", "-1");
   ASSERT_TRUE(Shows(mgr, -1, ""));
   EXPECT_EQ(6, signals);
}

TEST_F(VMBackgroundJobMgrTest, ValuesAreCurrentAtConstruction)
{
   ASSERT_NO_FATAL_FAILURE(OpenMachine());
   Job("#1", "text", "Copying disk");
   Job("#1", "progress", "80");
   cui::VMBackgroundJobMgr mgr(root);
   /* Read in the constructor, before any loop turn. */
   EXPECT_EQ(80, mgr.GetProgress());
   EXPECT_EQ("Copying disk", mgr.GetText());
}

} // namespace
