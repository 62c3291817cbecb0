/*
 * The new-object and disk wizards on the stand-in host, over TLS as alice:
 * the default-name search ("ls"), the location check ("stat" or
 * "getWritablePath", by the host's edition: the stand-in is a server and
 * refuses alice a change of edition), the default disk name
 * ("parse" and "ls"), the disk's creation ("createDisk") and an existing
 * disk read back ("getDiskInfo"), all in the host's own directories.
 */

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "cui/hostSettings.h"
#include "cui/vmEditableCreate.h"
#include "cui/wizard/disk.h"
#include "cui/wizard/new.h"
#include "diskLib.h"
#include "standinHostTest.h"
#include "wizardView.h"

namespace {

using wiztest::Answer;

class WizardStandinTest : public standintest::StandinHostTest {
protected:
   std::string dir;   // the host's machines' folder

   void BeforeHostStart() override
   {
      standin.AddMachine("first");
      dir = standin.Path("vms");
      ASSERT_EQ(0, mkdir((dir + "/Other").c_str(), 0755));
      standintest::GiveToHost(dir + "/Other");
   }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      StandinHostTest::SetUp();
   }
   void TearDown() override
   {
      StandinHostTest::TearDown();
      DiskLib_Exit();
   }
   template <class W>
   Answer Run(W &wizard, void (W::*step)(const cui::wizard::DoneSlot &))
   {
      Answer a;
      (wizard.*step)(a.Slot());
      EXPECT_TRUE(RunUntil([&] { return a.calls > 0; }));
      return a;
   }
};

TEST_F(WizardStandinTest, TheNewObjectWizardsNameSearchAndLocationCheck)
{
   host->GetSettings()->SetDefaultVMPath(dir);
   wiztest::NewWizard wizard(host);
   wizard.SetFileInfo(".ruk", "", "That machine exists already");
   wizard.Init();
   wizard.SetDefaultName("Other", "Other %d");
   ASSERT_TRUE(RunUntil([&] { return !wizard.GetName().empty(); }));
   EXPECT_EQ("Other 2", wizard.GetName());
   EXPECT_EQ(dir + "/Other 2", wizard.GetLocation());
   EXPECT_TRUE(wizard.Errors().empty());

   Answer fresh = Run<cui::wizard::New>(wizard, &cui::wizard::New::Validate);
   EXPECT_TRUE(fresh.ok) << fresh.message;
   ASSERT_EQ(0, mkdir((dir + "/Other 2").c_str(), 0755));
   std::ofstream(dir + "/Other 2/Other 2.ruk") << "x";
   standintest::GiveToHost(dir + "/Other 2");
   Answer taken = Run<cui::wizard::New>(wizard, &cui::wizard::New::Validate);
   EXPECT_FALSE(taken.ok);
   const std::string expected =
      host->GetProductType() == cui::Host::PRODUCT_ATELIER
         ? "The path \"" + dir + "/Other 2/Other 2.ruk\" already exists. Please enter another "
                                 "path and try again"
         : "That machine exists already";
   EXPECT_EQ(expected, taken.message);

}

TEST_F(WizardStandinTest, TheDiskWizardMakesADiskAndReadsItBack)
{
   cui::VMEditableCreate cfg(host);
   cfg.Load();
   cfg.SetCfgPath(dir + "/first/first.ruk");
   wiztest::DiskWizard wizard(&cfg);
   wizard.Init();
   ASSERT_TRUE(RunUntil([&] { return !wizard.GetFileName().empty(); }));
   EXPECT_EQ("first.rkdk", wizard.GetFileName());
   wizard.SetBusType(cui::Host::DISK_BUS_SCSI);
   wizard.SetAllocateAll(false);
   wizard.SetCapacity(0.5);
   Answer made = Run<cui::wizard::Disk>(wizard, &cui::wizard::Disk::Finish);
   ASSERT_TRUE(made.ok) << made.message;
   struct stat st;
   EXPECT_EQ(0, stat((dir + "/first/first.rkdk").c_str(), &st));

   /* The same disk chosen as an existing one: its description from the host. */
   wiztest::DiskWizard again(&cfg);
   again.Init();
   again.SetMode(1);
   again.SetSource(cui::wizard::Disk::SourceExisting);
   again.SetBusType(cui::Host::DISK_BUS_IDE);
   again.SetFileName("first.rkdk");
   Answer read = Run<cui::wizard::Disk>(again, &cui::wizard::Disk::ValidateFile);
   ASSERT_TRUE(read.ok) << read.message;
   EXPECT_EQ(cui::Host::DISK_BUS_SCSI, again.GetBusType());   // the disk's own
   EXPECT_FALSE(again.GetAllocateAll());
}

} // namespace
