/*
 * A whole machine loaded into the editable configuration through the
 * machine model, from the "every device" sample machine as the console's
 * own host services publish it, and written into a local subtree: the
 * options written every time, the guest OS only after a change, stored
 * words the copy cannot hold written back as stored, and every device
 * list filled.
 */

#include "editableFixture.h"

#include <set>

#include "cui/vmDeviceCPU.h"
#include "cui/vmEditableVMDB.h"
#include "runtimeHooks.h"

namespace {

using edtest::Values;

class EditableVMDBTest : public edtest::EditableTest
{
protected:
   /* Stored lines replaced in the sample ("key" -> whole new line). */
   virtual Values Replaced() { return {}; }
   std::string MachineEntries() override
   {
      std::string text = EditableTest::MachineEntries();
      for (const auto &r : Replaced()) {
         size_t at = text.find("\n" + r.first + " = ");
         if (at == std::string::npos) {
            text += r.second + "\n";
            continue;
         }
         size_t end = text.find('\n', at + 1);
         text.replace(at + 1, end - at - 1, r.second);
      }
      return text;
   }
};

TEST_F(EditableVMDBTest, AMachineWithEveryDeviceLoadsAndWritesBackOnlyItsOptions)
{
   LoadCopy();
   EXPECT_EQ("Build host", copy->GetName());
   EXPECT_EQ(8, copy->GetCfgVersion());
   EXPECT_EQ(vm->ReadHWVersion(), copy->GetHWVersion());
   EXPECT_EQ(4, copy->GetHWVersion());
   EXPECT_EQ("winXPHome", copy->GetGuestOSInfo().key);
   EXPECT_EQ(1, copy->GetExecState());
   EXPECT_EQ(1, copy->GetUndopointAction());   // "keep"

   EXPECT_EQ((size_t)copy->ideCtlrList.GetMaxDevices(), copy->ideCtlrList.GetDevices().size());
   EXPECT_EQ(1u, copy->scsiCtlrList.GetDevices().size());
   EXPECT_EQ(1u, copy->cpuList.GetDevices().size());
   EXPECT_EQ(1u, copy->memoryList.GetDevices().size());
   EXPECT_EQ(3u, copy->nicList.GetDevices().size());
   EXPECT_EQ(2u, copy->floppyList.GetDevices().size());
   EXPECT_EQ(2u, copy->serialList.GetDevices().size());
   EXPECT_EQ(1u, copy->parallelList.GetDevices().size());
   EXPECT_EQ(1u, copy->audioList.GetDevices().size());
   EXPECT_EQ(1u, copy->usbCtlrList.GetDevices().size());
   /* Found through the lists, attached devices too. */
   ASSERT_NE(nullptr, copy->FindDevice("scsi0:2"));
   EXPECT_EQ("Generic SCSI", copy->FindDevice("scsi0:2")->GetDisplayName());
   EXPECT_EQ(copy->nicList.GetDevices()[1], copy->FindDevice("ethernet1"));
   EXPECT_EQ(nullptr, copy->FindDevice("ethernet9"));

   WriteCopy();
   std::set<std::string> options = {
      "name/", "cfgVersion/", "hwVersion/", "opt/redoLogDir/", "opt/powerOnAtStartup/",
      "opt/fullScreenAtPowerOn/", "opt/exitAtPowerOff/", "powerType/powerOff/",
      "powerType/suspend/", "powerType/powerOn/", "powerType/reset/", "opt/runWithDebugInfo/",
      "opt/disableAcceleration/", "opt/logVmSample/", "opt/templateVM/", "opt/memTrimRate/",
      "undopoint/action/"};
   if (host->CanEditVMStartupShutdown()) {
      options.insert({"autostart/", "autostop/"});
   }
   std::set<std::string> keys = WrittenKeys();
   keys.erase("opt/redoLogDir/");   // empty values are not listed
   options.erase("opt/redoLogDir/");
   EXPECT_EQ(options, keys);
   Values written = Written();
   EXPECT_EQ("4", written["hwVersion/"]);
   EXPECT_EQ("keep", written["undopoint/action/"]);
}

TEST_F(EditableVMDBTest, TheGuestOSIsWrittenOnceAfterAChange)
{
   LoadCopy();
   WriteCopy();
   EXPECT_EQ(0u, Written().count("guestOS/"));
   copy->SetGuestOSInfo(host->GetGuestOSInfo("other", 8));
   NewLocal();
   WriteCopy();
   EXPECT_EQ("other", Written()["guestOS/"]);
   NewLocal();
   WriteCopy();
   EXPECT_EQ(0u, Written().count("guestOS/"));
}

TEST_F(EditableVMDBTest, TheSnapshotDisabledFlagIsWrittenOnlyWhenChanged)
{
   LoadCopy();
   WriteCopy();
   EXPECT_EQ(0u, Written().count("undopoint/disabled/"));
   copy->SetUndopointDisabled(!copy->IsUndopointDisabled());
   WriteCopy();
   EXPECT_EQ(copy->IsUndopointDisabled() ? "1" : "0", Written()["undopoint/disabled/"]);
}

/* Each stored word survives the load, an edit of something else and a
 * write; a change of that setting writes the model's word. */
class StoredWordsTest : public EditableVMDBTest
{
protected:
   Values Replaced() override
   {
      return {{"autostart", "autostart = \"softpoweron\""},
              {"autostop", "autostop = \"suspend\""},
              {"powerType.powerOff", "powerType.powerOff = \"default\""}};
   }
};

TEST_F(StoredWordsTest, WordsTheCopyCannotHoldAreWrittenBackAsStored)
{
   /* A host that lets the console edit start-up and shut-down. */
   ASSERT_GE(Vmdb_Set(ctx, (kHostPath + "remoteCaps/editVMStartupShutdown").c_str(), "1"), 0);
   ASSERT_TRUE(host->CanEditVMStartupShutdown());
   LoadCopy();
   copy->SetName("Renamed");
   WriteCopy();
   Values written = Written();
   EXPECT_EQ("Renamed", written["name/"]);
   EXPECT_EQ("default", written["powerType/powerOff/"]);
   EXPECT_EQ("softpoweron", written["autostart/"]);
   EXPECT_EQ("suspend", written["autostop/"]);
   copy->SetAutoStartStop(1, 0);
   copy->SetSoftPowerOp(1, 1);
   NewLocal();
   WriteCopy();
   written = Written();
   EXPECT_EQ("soft", written["powerType/powerOff/"]);
   EXPECT_EQ("softpoweron", written["autostart/"]);
   EXPECT_EQ("poweroff", written["autostop/"]);
}

std::string gLog;

void
RecordLog(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

/*
 * Values no setting can read, in a subtree a peer of another version (or
 * a hand-edited tree) may publish; the host services' own mapping never
 * lets such a file value through.  The copy loads from a local subtree
 * that holds them and reads the machine's values everywhere else.
 */
class UnreadableValuesTest : public EditableVMDBTest
{
protected:
   void TearDown() override
   {
      RuntimeHooks_Install(&saved);
      EditableVMDBTest::TearDown();
   }
   RuntimeHooks saved = *RuntimeHooks_Get();
};

/* Each loads as its setting's default with a log line (an index the list
 * cannot read leaves its device as stored); the rest loads, and a write
 * changes none of the devices. */
TEST_F(UnreadableValuesTest, LoadAsTheirDefaultsWithALogLine)
{
   /* The database holds 64-bit numbers; these settings are narrower. */
   const Values unreadable = {
      {"dev/#_vcpu/class/vcpu/num/", "4294967298"},
      {"dev/#_nic1/class/nic/ix/", "-4294967295"},
   };
   SetLocal(unreadable);
   RuntimeHooks hooks = saved;
   hooks.logV = RecordLog;
   RuntimeHooks_Install(&hooks);
   gLog.clear();
   copy = std::make_unique<edtest::CfgCopy>(host.get(), vm.get(),
                                            localRoot.substr(0, localRoot.size() - 4));
   ASSERT_NO_THROW(copy->Load());
   EXPECT_EQ("Build host", copy->GetName());

   using namespace cui::vmdevice;
   ASSERT_EQ(1u, copy->cpuList.GetDevices().size());
   EXPECT_EQ(1, dynamic_cast<CPU &>(*copy->cpuList.GetDevices()[0]).GetCount());
   EXPECT_EQ(1u, copy->memoryList.GetDevices().size());
   EXPECT_EQ(2u, copy->nicList.GetDevices().size());
   EXPECT_NE(nullptr, copy->FindDevice("ethernet2"));
   EXPECT_EQ(nullptr, copy->FindDevice("ethernet1"));
   for (const auto &u : unreadable) {
      EXPECT_NE(std::string::npos, gLog.find("Configuration: \"" + u.second + "\" at "))
         << u.first << "\n" << gLog;
   }

   NewLocal();
   WriteCopy();
   for (const auto &w : Written()) {
      EXPECT_NE(0u, w.first.compare(0, 4, "dev/")) << w.first << " = " << w.second;
   }
}

} // namespace

/* "autoCommit" loads as 3 above configuration version 6 and as 4 up to
 * it; both are written back as "autoCommit". */
class AutoCommitTest : public EditableVMDBTest
{
protected:
   Values Replaced() override
   {
      return {{"snapshot.action", "snapshot.action = \"autoCommit\""},
              {"undopoint.action", "undopoint.action = \"autoCommit\""}};
   }
};

class AutoCommitV6Test : public AutoCommitTest
{
protected:
   std::string Sample() override { return "v6-lab.ruk"; }
};

TEST_F(AutoCommitTest, LoadsAsThreeAboveVersionSix)
{
   LoadCopy();
   EXPECT_EQ(3, copy->GetUndopointAction());
   WriteCopy();
   EXPECT_EQ("autoCommit", Written()["undopoint/action/"]);
}

TEST_F(AutoCommitV6Test, LoadsAsFourUpToVersionSix)
{
   LoadCopy();
   EXPECT_EQ(6, copy->GetCfgVersion());
   EXPECT_EQ(4, copy->GetUndopointAction());
   EXPECT_EQ(copy->ideCtlrList.GetMaxDevices(), (int)copy->ideCtlrList.GetDevices().size());
   WriteCopy();
   EXPECT_EQ("autoCommit", Written()["undopoint/action/"]);
   EXPECT_EQ("6", Written()["cfgVersion/"]);
}

namespace {

/* A powered-on machine: adapters take their connected state from the
 * machine's live list of removable devices, and a write into a
 * "setCfgState" input hands it back in one "remDev/#/" element per
 * adapter, however often the copy is written. */
class PoweredOnTest : public EditableVMDBTest
{
protected:
   bool Started() override { return true; }
};

TEST_F(PoweredOnTest, AdaptersTakeTheirConnectedStateFromTheRunningMachine)
{
   ASSERT_TRUE(Write("ruk/remDev/#r1/key", "ethernet0"));
   ASSERT_TRUE(Write("ruk/remDev/#r1/connectState/val", "connected"));
   ASSERT_TRUE(Write("ruk/remDev/#r2/key", "ethernet1"));
   ASSERT_TRUE(Write("ruk/remDev/#r2/connectState/val", "connected"));
   ASSERT_TRUE(Write("ruk/remDev/#r3/key", "ethernet1"));   // the last one decides
   ASSERT_TRUE(Write("ruk/remDev/#r3/connectState/val", "disconnected"));
   ASSERT_TRUE(Write("ruk/execState/val", "poweredOn"));
   ASSERT_TRUE(RunUntil([&] { return vm->GetExecState() == cui::VM::PoweredOn; }));

   LoadCopy();
   EXPECT_EQ(0, copy->GetExecState());
   auto nic = [&](size_t i) {
      return dynamic_cast<cui::vmdevice::NIC *>(copy->nicList.GetDevices().at(i));
   };
   EXPECT_TRUE(nic(0)->IsConnected());
   EXPECT_FALSE(nic(1)->IsConnected());
   EXPECT_FALSE(nic(2)->IsConnected());   // not in the live list
   EXPECT_TRUE(nic(2)->GetStartConnected());

   /* A command's input that is never submitted. */
   vmdb::Ref<vmdb::Context> cmdCtx = cui::NewVmdbCtx();
   const std::string cmd = cmdCtx->GetAbsPath(cmdCtx->NewArrayIndex(root + "cmd/##"));
   cmdCtx->Set(cmd + "op", vmdb::Value("setCfgState"));
   const std::string in = cmd + "op/setCfgState/in/";
   nic(0)->SetConnected(false);
   for (int i = 0; i < 3; i++) {
      copy->WriteConfig(cmdCtx, in);
   }
   Values written = Dump(in + "remDev/", true);
   ASSERT_EQ(2u, written.size()) << ::testing::PrintToString(written);
   const std::string first = written.begin()->first;
   const std::string element = first.substr(0, first.find('/') + 1);
   EXPECT_EQ("ethernet0", written[element + "key/"]);
   EXPECT_EQ("0", written[element + "connected/"]);
   /* Connecting at power-on is still configuration. */
   EXPECT_EQ("1", Dump(in + "val/", true)["dev/#_nic0/media/removable/startConnected/"]);
}

} // namespace
