/*
 * The new-machine wizard's model on the console's own host services (a
 * Linux host of the desktop product): the default machine Setup builds,
 * the guest's defaults, the typical and custom sequences, the format, the
 * network type, the adapter warnings, the question before a location that
 * holds a disk file, and the machine made to the end on the host: its
 * file and disk on disk, the commands in order, and a disk already in the
 * way deleting the machine without a question.  On the stand-in host, in
 * console mode, a machine made to the end: its file, its access, its
 * registration and its disk, in that order.
 */

#include "consoleHostFixture.h"
#include "vmMgrFixture.h"
#include "wizardView.h"

#include <strings.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmdRecorder.h"
#include "cui/hostSettings.h"
#include "cui/vmDeviceAudio.h"
#include "cui/vmDeviceCDROM.h"
#include "cui/vmDeviceController.h"
#include "cui/vmDeviceFloppy.h"
#include "cui/vmDeviceHardDisk.h"
#include "cui/vmDeviceNIC.h"
#include "cui/vmDeviceSCSICtlr.h"
#include "cui/vmDeviceVideo.h"
#include "vmdbxx/childIter.h"
#include "cui/wizard/vm.h"
#include "diskLib.h"
#include "standinHostTest.h"

namespace {

namespace fs = std::filesystem;
using cui::wizard::Wizard;
using wiztest::Answer;

// The wizard model under test, joined to the recording view: the model decides the pages and their
// links, and the view owns the pages and records the dialogs. Pages come from NewPage, so they
// carry a name that Sequence can read back.
class VMWizard : public cui::wizard::VM, public wiztest::View
{
public:
   explicit VMWizard(cui::Host *host) : VM(host) {}
   cui::wizard::Page *CreatePage(int index, const std::string &, const std::string &) override
   {
      // Indexed by the model's own page numbers, so the order is fixed: PageWelcome has to land on
      // "welcome" at index 6. The first six names are in the same order as in DiskWizard. A page
      // added to the model needs its name here at its index.
      static const char *const kNames[] = {
         "source", "bus", "capacity", "device", "partitions", "file", "welcome", "mode",
         "format", "guest", "name", "cpu", "access", "startup", "memory", "network", "adapter"};
      return NewPage(kNames[index]);
   }
   /* The pages from the welcome page on, by their links. */
   std::string Sequence()
   {
      std::string out;
      int n = 0;
      // The limit of 20 ends the walk if the links form a loop. It is above the 17 names, so a
      // chain that visits each page once is not cut short.
      for (cui::wizard::Page *p = GetPage(PageWelcome); p != nullptr && n < 20;
           p = p->GetNext(), n++) {
         // Page is a virtual base of NamedPage, so only dynamic_cast can go down to it. The result
         // is used unchecked because CreatePage makes named pages only.
         out += std::string(out.empty() ? "" : " ") + dynamic_cast<wiztest::NamedPage *>(p)->name;
      }
      return out;
   }
   // The guest is looked up for the current configuration version, so the same key can give other
   // details after SetFormat.
   void Guest(const std::string &key) { SetGuestOSInfo(GetHost()->GetGuestOSInfo(key, GetCfgVersion())); }
};

/* The manager is there for the deletion of an unfinished machine. */
class WizardVMTest : public vmmgrtest::VMMgrTest<hostfixture::ConsoleHostFixture>
{
protected:
   std::unique_ptr<VMWizard> wizard;

   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      VMMgrTest::SetUp();
      // Done before the wizard opens, because its default location is built from this folder and
      // the machine's name.
      host->GetSettings()->SetDefaultVMPath(dir);
      /* The host services call themselves the server product; the desktop
       * product is what offers the format and sound. */
      Product("atelier");
      wizard = Open();
   }
   void TearDown() override
   {
      // The wizard was built on the fixture's host pointer, so it has to go before the base class
      // takes the host down.
      wizard.reset();
      VMMgrTest::TearDown();
      DiskLib_Exit();
   }
   void Product(const std::string &type)
   {
      // Setting the value is not enough: the wait makes sure the new type can be read back before
      // a wizard is opened that depends on it.
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (kPath + "setup/product/type").c_str(), type.c_str()));
      ASSERT_TRUE(RunUntil([&] { return Get(kPath + "setup/product/type") == type; }));
   }
   std::unique_ptr<VMWizard> Open()
   {
      auto w = std::make_unique<VMWizard>(host.get());
      w->Init();
      // The name is filled in some time after Init, so a name that is no longer empty is the sign
      // that the wizard is ready. EXPECT is used since ASSERT cannot leave a function that returns
      // a value.
      EXPECT_TRUE(RunUntil([&] { return !w->GetName().empty(); }));
      return w;
   }
   // Starts one asynchronous step, such as Validate or Finish, and runs the event loop until it
   // answers. The slot holds the address of the local Answer, so the step must not call it again
   // once Run has returned.
   Answer Run(void (cui::wizard::VM::*step)(const cui::wizard::DoneSlot &))
   {
      Answer a;
      (wizard.get()->*step)(a.Slot());
      EXPECT_TRUE(RunUntil([&] { return a.calls > 0; }));
      return a;
   }
};

TEST_F(WizardVMTest, SetupBuildsTheDefaultMachineOfALinuxHost)
{
   ASSERT_EQ(cui::Host::OSTYPE_LINUX, host->GetOSType());
   auto *floppy = dynamic_cast<cui::vmdevice::Floppy *>(wizard->floppyList.GetDevices().at(0));
   ASSERT_NE(nullptr, floppy);
   EXPECT_TRUE(floppy->IsPhysical());
   EXPECT_EQ("/dev/fd0", floppy->GetHostDevice());
   // The device path is /dev/fd0 either way, but the drive starts connected only if the host lists
   // a device. The test therefore holds on hosts with and without one.
   EXPECT_EQ(!host->ListHostDevices(7).empty(), floppy->GetStartConnected());
   EXPECT_EQ(1u, wizard->usbCtlrList.GetDevices().size());
   EXPECT_EQ(2u, wizard->ideCtlrList.GetDevices().size());
   EXPECT_EQ(1u, wizard->scsiCtlrList.GetDevices().size());
   ASSERT_NE(nullptr, wizard->GetCDROM());
   EXPECT_TRUE(wizard->GetCDROM()->IsPhysical());
   const std::vector<cui::Host::HostDevice> drives = host->ListHostDevices(16);
   // The first listed drive wins, and /dev/cdrom stands in when the host lists none.
   EXPECT_EQ(drives.empty() ? "/dev/cdrom" : drives[0].path, wizard->GetCDROM()->GetHostDevice());
   EXPECT_EQ(0, wizard->GetConfigMode());
   EXPECT_FALSE(wizard->IsLegacyFormat());
   EXPECT_EQ(0, wizard->GetNetworkType());
   EXPECT_TRUE(wizard->GetMakePrivate());
   // Which adapter the guest prefers is left open. The test only requires that the controller and
   // the flag agree: BusLogic exactly when LSI Logic is off.
   EXPECT_EQ(cui::vmdevice::SCSICtlr::VIRTUAL_DEV_BUSLOGIC ==
                wizard->GetSCSIController()->GetVirtualDev(),
             !wizard->GetLsiLogic());
   /* The default name is the guest's, the location follows it. */
   EXPECT_EQ(wizard->GetGuestOSInfo().name, wizard->GetName());
   // The wizard has a GetName of its own beside the one of the edited machine. The qualified call
   // reads the latter, and both must hold the same name.
   EXPECT_EQ(wizard->GetName(), wizard->cui::VMEditable::GetName());
   EXPECT_EQ(dir + "/" + wizard->GetName(), wizard->GetLocation());

   /* That name's folder exists: the next wizard numbers it. */
   MakeDir(wizard->GetName());
   // The first wizard is still open and has made nothing on disk; the folder alone makes the name
   // count as taken.
   std::unique_ptr<VMWizard> again = Open();
   EXPECT_EQ(wizard->GetName() + " 2", again->GetName());
}

TEST_F(WizardVMTest, TypicalAndCustomSequences)
{
   // The sequences below are those of a host with UI version 6 or later.
   ASSERT_GE(host->GetUIVersion(), 6u);
   EXPECT_EQ("welcome mode guest name network capacity", wizard->Sequence());
   wizard->SetConfigMode(1);
   wizard->Guest("otherlinux");
   ASSERT_FALSE(wizard->GetGuestOSInfo().is64Bit);
   /* Desktop mode: no access-rights page. */
   EXPECT_EQ("welcome mode format guest name cpu memory network adapter source bus capacity file",
             wizard->Sequence());
   // Only the guest changes here, from 32-bit to 64-bit, and that alone drops the adapter page
   // between network and source.
   wizard->Guest("otherlinux-64");
   ASSERT_TRUE(wizard->GetGuestOSInfo().is64Bit);
   EXPECT_EQ("welcome mode format guest name cpu memory network source bus capacity file",
             wizard->Sequence());
   /* The legacy format: no processors page (the guest is re-read for it). */
   wizard->SetFormat(true);
   // Finding the text at position 0 is a prefix check: the pages after network are left open.
   EXPECT_EQ(0u, wizard->Sequence().find("welcome mode format guest name memory network"))
      << wizard->Sequence();
   // Withdrawing the permission also undoes the legacy choice made above, without a
   // SetFormat(false), so the processors page comes back.
   wizard->SetFormatAllowed(false);
   EXPECT_FALSE(wizard->IsLegacyFormat());
   EXPECT_EQ(0u, wizard->Sequence().find("welcome mode guest name cpu memory network"))
      << wizard->Sequence();
   wizard->SetConfigMode(0);
   EXPECT_EQ("welcome mode guest name network capacity", wizard->Sequence());

   /* The server product never offers the format. */
   Product("tamric-server");
   // A new wizard is opened after the product has changed, so that it starts out under the server
   // type.
   std::unique_ptr<VMWizard> server = Open();
   EXPECT_FALSE(server->GetFormatAllowed());
   server->SetConfigMode(1);
   EXPECT_EQ(0u, server->Sequence().find("welcome mode guest name cpu memory network"))
      << server->Sequence();
}

TEST_F(WizardVMTest, TheFormatSetsBothVersions)
{
   wizard->SetConfigMode(1);
   wizard->SetFormat(true);
   EXPECT_EQ(7, wizard->GetCfgVersion());
   EXPECT_EQ(3, wizard->GetHWVersion());
   EXPECT_TRUE(wizard->IsLegacyFormat());
   // Going back must restore both versions: a configuration version of 8 with hardware still at 3
   // would be a mixed machine.
   wizard->SetFormat(false);
   EXPECT_EQ(8, wizard->GetCfgVersion());
   EXPECT_EQ(4, wizard->GetHWVersion());
   EXPECT_FALSE(wizard->IsLegacyFormat());
}

TEST_F(WizardVMTest, GuestChangesBringTheirDefaults)
{
   // One wizard goes through all the guests, so each change must also clear what the guest before
   // it brought, such as a sound device the next one does not want.
   for (const char *key : {"winnetstandard", "otherlinux", "darwin", "otherlinux-64", "other"}) {
      SCOPED_TRACE(key);
      wizard->Guest(key);
      const cui::Host::GuestOSInfo &g = wizard->GetGuestOSInfo();
      EXPECT_EQ(g.defaultColorDepth, wizard->GetVideo()->GetDepth());
      EXPECT_EQ(g.defaultAudio, wizard->GetSound() != nullptr);
      // The count catches a second sound device added beside an old one, which GetSound alone
      // would not show.
      EXPECT_EQ(g.defaultAudio ? 1u : 0u, wizard->audioList.GetDevices().size());
      if (wizard->GetSound() != nullptr) {
         EXPECT_EQ("/dev/dsp", wizard->GetSound()->GetHostDevice());
      }
      ASSERT_NE(nullptr, wizard->GetNIC());
      // 64-bit guests get the E1000 card and so does darwin, whatever its word size; the others
      // get the VLANCE one.
      EXPECT_EQ(g.is64Bit || strcasecmp(g.key.c_str(), "darwin") == 0 ? cui::vmdevice::NIC::EMULATION_E1000
                                               : cui::vmdevice::NIC::EMULATION_VLANCE,
                wizard->GetNIC()->GetEmulation());
      // The devices change at once, but the name follows later and has to be waited for.
      EXPECT_TRUE(RunUntil([&] { return wizard->GetName() == g.name; })) << wizard->GetName();
   }
}

TEST_F(WizardVMTest, NetworkTypeThreeRemovesTheAdapterAndOneAddsANewOne)
{
   wizard->SetNetworkType(3);
   EXPECT_EQ(nullptr, wizard->GetNIC());
   EXPECT_TRUE(wizard->nicList.GetDevices().empty());
   EXPECT_EQ(3, wizard->GetNetworkType());
   wizard->SetNetworkType(1);
   ASSERT_NE(nullptr, wizard->GetNIC());
   EXPECT_EQ(cui::vmdevice::NIC::CONNECTION_NAT, wizard->GetNIC()->GetConnectionType());
   EXPECT_EQ(1, wizard->GetNetworkType());
   // Exactly one adapter: the new one replaces the removed one and is not added to a leftover.
   EXPECT_EQ(1u, wizard->nicList.GetDevices().size());
}

TEST_F(WizardVMTest, TheAdapterWarnings)
{
   int heard = 0;
   wizard->warningChanged.connect([&] { heard++; });
   wizard->Guest("winnetstandard");
   wizard->SetLsiLogic(false);
   EXPECT_EQ(0u, wizard->GetWarning().find("Your guest operating system is \"" +
                                           wizard->GetGuestOSInfo().name +
                                           "\". This guest operating system does not support "
                                           "the BusLogic adapter."))
      << wizard->GetWarning();
   wizard->SetLsiLogic(true);
   EXPECT_EQ("", wizard->GetWarning()) << "LSI Logic on a current machine";
   wizard->SetConfigMode(1);
   wizard->SetFormat(true);
   // Selected again after the format change, so the warning is tested for LSI Logic whatever
   // adapter the change left in place.
   wizard->SetLsiLogic(true);
   EXPECT_EQ(0u, wizard->GetWarning().find("You have selected an LSI Logic adapter for a legacy "
                                           "virtual machine."))
      << wizard->GetWarning();
   wizard->Guest("otherlinux");
   wizard->SetLsiLogic(false);
   EXPECT_EQ("", wizard->GetWarning()) << "BusLogic for a guest that has its driver";
   // A lower bound, since one call may announce the warning more than once.
   EXPECT_GE(heard, 5);
}

TEST_F(WizardVMTest, ALocationWithADiskFileAsksAndContinueHoldsUntilAChange)
{
   wizard->SetName("web");
   MakeDir("web");
   Touch("web/old.rkdk");
   Answer a;
   wizard->Validate(a.Slot());
   // Waits for an answer or a dialog, so a validation that passes without asking fails at the next
   // check instead of running out the wait.
   ASSERT_TRUE(RunUntil([&] { return a.calls > 0 || !wizard->dlgs.created.empty(); }));
   ASSERT_EQ(1u, wizard->dlgs.created.size());
   const cuitest::Created q = wizard->dlgs.created[0];
   EXPECT_EQ("question", q.kind);
   EXPECT_EQ(0u, q.text.find("The specified location appears to contain an existing virtual "
                             "machine."));
   EXPECT_EQ((std::vector<std::string>{"Continue", "Cancel"}), q.choices);
   // The number is the position in the choices: 1 is Cancel, 0 is Continue.
   wizard->dlgs.Press(q.dlg, 1);
   ASSERT_TRUE(RunUntil([&] { return a.calls > 0; }));
   EXPECT_FALSE(a.ok);
   // A refusal by the user is no error, so there is no message to show, and the configuration path
   // stays unset.
   EXPECT_EQ("", a.message);
   EXPECT_EQ("", wizard->cui::VMEditable::GetCfgPath());

   Answer b;
   // The refusal is not remembered: validating the same location asks a second time.
   wizard->Validate(b.Slot());
   ASSERT_TRUE(RunUntil([&] { return wizard->dlgs.created.size() == 2; }));
   wizard->dlgs.Press(wizard->dlgs.created[1].dlg, 0);
   ASSERT_TRUE(RunUntil([&] { return b.calls > 0; }));
   EXPECT_TRUE(b.ok) << b.message;
   EXPECT_TRUE(wizard->IsLocationConfirmed());
   EXPECT_EQ(dir + "/web/web.ruk", wizard->cui::VMEditable::GetCfgPath());
   Answer c = Run(&cui::wizard::VM::Validate);
   EXPECT_TRUE(c.ok);
   EXPECT_EQ(2u, wizard->dlgs.created.size()) << "not asked again";

   // A trailing slash names the same folder, yet the changed text is enough to drop the
   // confirmation. Setting the old text again does not bring it back.
   wizard->SetLocation(dir + "/web/");
   EXPECT_FALSE(wizard->IsLocationConfirmed());
   wizard->SetLocation(dir + "/web");
   Answer d;
   wizard->Validate(d.Slot());
   ASSERT_TRUE(RunUntil([&] { return wizard->dlgs.created.size() == 3; })) << "asked again";
   // Closed without a choice, the question must still answer the done slot, or the validation
   // would hang.
   wizard->dlgs.Close(wizard->dlgs.created[2].dlg);
   ASSERT_TRUE(RunUntil([&] { return d.calls > 0; })) << "a closed question refuses";
   EXPECT_FALSE(d.ok);
}

/*
 * The console's own host services keep no per-user access policy, so
 * their "setVmAccess" fails once the machine's file exists: the creation
 * message, the disk out of the configuration, the machine's file deleted
 * without a question, nothing registered, no disk made; and Finish runs
 * again from the start.
 */
TEST_F(WizardVMTest, AFailedAccessDeletesTheCreatedMachineWithoutAQuestion)
{
   wizard->SetName("web");
   Answer v = Run(&cui::wizard::VM::Validate);
   ASSERT_TRUE(v.ok) << v.message;
   // The disk's file name arrives after validation has answered, and the checks below need it.
   ASSERT_TRUE(RunUntil([&] { return !wizard->GetFileName().empty(); }));
   // The second round shows that the first left nothing behind: it must send the same commands and
   // fail in the same way.
   for (int attempt = 0; attempt < 2; attempt++) {
      SCOPED_TRACE(attempt);
      cuitest::CmdRecorder rec(appCtx());
      // Counted before Finish, so that an equal count afterwards proves the new disk was taken off
      // the controller again.
      const size_t disksBefore = dynamic_cast<cui::vmdevice::Controller *>(wizard->scsiCtlrList.GetDevices().at(0))->GetDevices().size();
      Answer f = Run(&cui::wizard::VM::Finish);
      EXPECT_EQ(1, f.calls);
      EXPECT_FALSE(f.ok);
      const std::string head = "Unable to create a new virtual machine: ";
      EXPECT_EQ(head, f.message.substr(0, head.size())) << f.message;
      EXPECT_EQ('\n', f.message.back());
      EXPECT_EQ(nullptr, wizard->GetNewDisk());
      EXPECT_EQ(disksBefore, dynamic_cast<cui::vmdevice::Controller *>(wizard->scsiCtlrList.GetDevices().at(0))->GetDevices().size());
      // The deletion may end after Finish has answered, so the file's absence is waited for.
      ASSERT_TRUE(RunUntil([&] { return !fs::exists(dir + "/web/web.ruk"); }));
      EXPECT_FALSE(fs::exists(dir + "/web/" + wizard->GetFileName()));
      EXPECT_TRUE(wizard->dlgs.created.empty()) << "no question";
      std::vector<std::string> ops;
      // Other commands and records are skipped and the order is kept, so the comparison below
      // checks the sequence of these five commands alone.
      for (const auto &r : rec.recorded) {
         if (r.kind == "cmd" && (r.op == "createVMCfg" || r.op == "setVmAccess" ||
                                 r.op == "register" || r.op == "createDisk" ||
                                 r.op == "deleteVM")) {
            ops.push_back(r.op);
         }
      }
      EXPECT_EQ((std::vector<std::string>{"createVMCfg", "setVmAccess", "deleteVM"}), ops);
   }
}

/*
 * The stand-in host keeps a per-user policy, so there the whole creation
 * runs in console mode: the file, alice's private access, the
 * registration, then the disk; the host lists the machine and reads its
 * access back as private.
 */
class WizardVMStandinTest : public standintest::StandinHostTest
{
protected:
   std::string dir;   // the host's machines' folder

   void BeforeHostStart() override
   {
      // The folder is made and handed over before the host starts, because the host itself has to
      // create the machine's files in it.
      dir = standin.Path("vms");
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
      standintest::GiveToHost(dir);
   }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      StandinHostTest::SetUp();
      prefs().InitProductMode(1);
   }
   void TearDown() override
   {
      StandinHostTest::TearDown();
      DiskLib_Exit();
   }
};

TEST_F(WizardVMStandinTest, AMachineMadeToTheEndInConsoleMode)
{
   VMWizard wizard(host);
   wizard.Init();
   ASSERT_TRUE(RunUntil([&] { return !wizard.GetName().empty(); }));
   wizard.SetConfigMode(1);
   wizard.Guest("otherlinux");
   EXPECT_EQ(0u, wizard.Sequence().find("welcome mode guest name cpu access memory network"))
      << wizard.Sequence();
   // The guest's name arrives late. Without this wait it could overwrite the "web" set next.
   ASSERT_TRUE(RunUntil([&] { return wizard.GetName() == wizard.GetGuestOSInfo().name; }));
   wizard.SetName("web");
   wizard.SetLocation(dir + "/web");
   wizard.SetAllocateAll(false);
   wizard.SetCapacity(0.5);
   // A precondition for the end of the test, where the host must report the access as private.
   ASSERT_TRUE(wizard.GetMakePrivate());
   Answer v;
   wizard.Validate(v.Slot());
   ASSERT_TRUE(RunUntil([&] { return v.calls > 0; }));
   ASSERT_TRUE(v.ok) << v.message;
   ASSERT_TRUE(RunUntil([&] { return !wizard.GetFileName().empty(); }));
   const std::string cfgPath = dir + "/web/web.ruk";
   ASSERT_EQ(cfgPath, wizard.cui::VMEditable::GetCfgPath());

   // Recording starts after validation, so the list holds only what Finish sends.
   cuitest::CmdRecorder rec(appCtx());
   Answer f;
   wizard.Finish(f.Slot());
   ASSERT_TRUE(RunUntil([&] { return f.calls > 0; }));
   EXPECT_EQ(1, f.calls);
   ASSERT_TRUE(f.ok) << f.message;
   std::vector<std::string> ops;
   for (const auto &r : rec.recorded) {
      if (r.kind == "cmd" && (r.op == "createVMCfg" || r.op == "setVmAccess" ||
                              r.op == "register" || r.op == "createDisk" ||
                              r.op == "deleteVM")) {
         ops.push_back(r.op);
      }
   }
   EXPECT_EQ((std::vector<std::string>{"createVMCfg", "setVmAccess", "register", "createDisk"}),
             ops);
   EXPECT_TRUE(fs::exists(cfgPath));
   EXPECT_TRUE(fs::exists(dir + "/web/" + wizard.GetFileName())) << wizard.GetFileName();
   /* A long disk creation may show its progress; nothing else is asked. */
   for (const cuitest::Created &c : wizard.dlgs.created) {
      EXPECT_EQ("progress", c.kind) << c.text;
   }

   vmdb::Ref<vmdb::Context> list = cui::NewVmdbCtx();
   // The paths read below are relative, so the fresh context is first placed at the host's own
   // node.
   list->SetCurrentPath(host->GetVmdbPath());
   EXPECT_TRUE(RunUntil([&] {
      // The "#" stands for the index of each registered machine, and each child found is a path
      // prefix to which the leaf's name is added. The list is read anew on each poll until the
      // path turns up.
      for (vmdb::ChildIter it = list["vms/registeredvms/#"].Children(); it; ++it) {
         if (list[*it + "cfgPath/"] == cfgPath) {
            return true;
         }
      }
      return false;
   })) << "registered";
   bool heard = false, isPrivate = false;
   std::string error;
   // Both slots set heard, so the wait ends on failure too, and the error text tells the outcomes
   // apart. As isPrivate starts false, a failed query cannot pass as private.
   host->GetVmAccess(cfgPath, [&](bool, const cui::Error &e) { error = e.what(); heard = true; },
                     [&](bool p) { isPrivate = p; heard = true; });
   ASSERT_TRUE(RunUntil([&] { return heard; }));
   EXPECT_EQ("", error);
   EXPECT_TRUE(isPrivate);
}

} // namespace
