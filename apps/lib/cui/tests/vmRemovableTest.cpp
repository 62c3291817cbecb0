/*
 * The devices of a running machine through the machine object on the
 * console's own host services: USB and removable devices as the process
 * publishes them (written through its control channel) and the requests
 * that toggle them, a client CD-ROM drive named by the configuration,
 * the configured devices of the two drive kinds, and LAN-segment adapters
 * put back on bridged networking.
 */

#include <sstream>

#include "vmRunningFixture.h"

namespace {

using vmtest::Heard;

typedef std::vector<std::pair<std::string, std::string>> Nodes;

class VMRemovableTest : public vmtest::RunningVMTest {
protected:
   bool WriteAll(const Nodes &nodes)
   {
      for (const auto &n : nodes) {
         if (!Write(n.first, n.second)) {
            return false;
         }
      }
      return true;
   }
   /* A configured IDE or SCSI device `id` ("#d1") keyed `key`. */
   static Nodes Device(const std::string &id, const std::string &key, const std::string &cls,
                       const Nodes &kind)
   {
      const std::string el = "ruk/cfgState/val/dev/" + id + "/";
      Nodes out = {{el + "present", "1"}, {el + "key", key}, {el + "class", cls}};
      for (const auto &k : kind) {
         out.emplace_back(el + "class/" + cls + "/" + k.first, k.second);
      }
      return out;
   }
   static Nodes ClientDrive(const std::string &id, const std::string &key,
                            const std::string &hostdev)
   {
      return Device(id, key, "ideDev",
                    {{"subclass", "cdrom"},
                     {"subclass/cdrom/hostif", "device"},
                     {"subclass/cdrom/hostif/device/clientDevice", "1"},
                     {"subclass/cdrom/hostif/device/hostdev", hostdev}});
   }
   /* The errors shown since `from`. */
   std::vector<std::string> Shown(size_t from = 0)
   {
      std::vector<std::string> out;
      for (size_t i = from; i < dlgs.created.size(); i++) {
         out.push_back(dlgs.created[i].text);
      }
      return out;
   }
};

TEST_F(VMRemovableTest, USBDevicesAreListedAsTheProcessPublishesThem)
{
   ASSERT_TRUE(PowerOn());
   unsigned int connected = 7;
   EXPECT_TRUE(vm->GetUSBDevices(&connected).empty());
   EXPECT_EQ(0u, connected);

   const std::string usb = "ruk/usbDev/";
   ASSERT_TRUE(WriteAll({
      {usb + "#u1/name", "alice's stick"},
      {usb + "#u1/present", "1"},
      {usb + "#u1/connectState/val", "disconnected"},
      {usb + "#u2/name", "gone"},
      {usb + "#u2/present", "0"},
      {usb + "#u3/name", "camera"},
      {usb + "#u3/connectState/val", "connected"},
      {usb + "#u3/connectState/val/connected/port", "3"},
      /* A connected device without a port is no device to offer. */
      {usb + "#u4/name", "half there"},
      {usb + "#u4/connectState/val", "connected"},
   }));
   std::vector<cui::VM::USBDeviceInfo> list = vm->GetUSBDevices(&connected);
   ASSERT_EQ(2u, list.size());
   EXPECT_EQ(root + usb + "#u1/", list[0].path);
   EXPECT_EQ("alice's stick", list[0].name);
   EXPECT_EQ(0u, list[0].port);
   EXPECT_EQ(root + usb + "#u3/", list[1].path);
   EXPECT_EQ("camera", list[1].name);
   EXPECT_EQ(3u, list[1].port);
   EXPECT_EQ(1u, connected);

   /* Connecting asks for port 1 in the same request; disconnecting asks
    * for the state alone. */
   const struct {
      const char *device;
      std::map<std::string, std::string> asked;
   } cases[] = {
      {"#u1/", {{"val", "connected"}, {"val/connected/port", "1"}}},
      {"#u3/", {{"val", "disconnected"}}},
   };
   for (const auto &c : cases) {
      const std::string path = root + usb + c.device;
      vmtest::ArrayWatch written(appCtx(), path + "connectState/req/");
      vm->ToggleUSBDevice(path);
      ASSERT_TRUE(RunUntil([&] { return !written.seen.empty(); })) << c.device;
      ASSERT_EQ(1u, written.seen.size()) << c.device;
      std::map<std::string, std::string> asked;
      for (const auto &v : written.seen.begin()->second) {
         if (v.first.compare(0, 3, "val") == 0) {
            asked.insert(v);
         }
      }
      EXPECT_EQ(c.asked, asked) << c.device;
   }
   EXPECT_TRUE(dlgs.created.empty());
}

TEST_F(VMRemovableTest, ToggleAsksForTheOppositeStateAndOpensOnlyAfterConnecting)
{
   ASSERT_TRUE(PowerOn());
   /* Both are client drives that may not be opened: an attempt shows. */
   ASSERT_TRUE(WriteAll(ClientDrive("#d1", "ide1:0", "/etc/passwd")));
   ASSERT_TRUE(WriteAll(ClientDrive("#d2", "ide1:1", "/etc/passwd")));
   ASSERT_TRUE(WriteAll({{"ruk/remDev/#r1/key", "ide1:0"},
                         {"ruk/remDev/#r1/connectState/val", "connected"},
                         {"ruk/remDev/#r2/key", "ide1:1"},
                         {"ruk/remDev/#r2/connectState/val", "disconnected"}}));
   EXPECT_EQ(root + "ruk/remDev/#r2/", vm->FindRemovableDevice("ide1:1"));
   EXPECT_EQ(root + "ruk/cfgState/val/dev/#d2/", vm->FindConfiguredDevice("ide1:1"));
   EXPECT_EQ("", vm->FindRemovableDevice("ide0:0"));

   const struct {
      const char *key, *element, *asked;
      size_t shown;   // after the process answered done
   } cases[] = {
      {"ide1:0", "#r1/", "disconnected", 0},
      {"ide1:1", "#r2/", "connected", 1},
   };
   for (const auto &c : cases) {
      const std::string reqs = "ruk/remDev/" + std::string(c.element) + "connectState/req/";
      vmtest::ArrayWatch written(appCtx(), root + reqs);
      vm->ToggleRemovableDevice(c.key);
      ASSERT_TRUE(RunUntil([&] { return !written.seen.empty(); })) << c.key;
      ASSERT_EQ(1u, written.seen.size());
      EXPECT_EQ(c.asked, written.seen.begin()->second["val"]) << c.key;
      ASSERT_TRUE(Settle());
      EXPECT_TRUE(dlgs.created.empty()) << c.key;
      ASSERT_TRUE(WriteUnheard(reqs + written.seen.begin()->first + "status", "done"));
      ASSERT_TRUE(Settle());
      ASSERT_EQ(c.shown, dlgs.created.size()) << c.key;
   }
   EXPECT_EQ("Error toggling removable device: \"/etc/passwd\" is not a device of this "
             "machine.",
             dlgs.created.back().text);

   /* A key the process no longer lists is reported, not asserted. */
   vm->ToggleRemovableDevice("ide0:0");
   ASSERT_EQ(2u, dlgs.created.size());
   EXPECT_EQ("Failure connecting removable device ide0:0: The machine lists no such device.", dlgs.created.back().text);
}

/* Only a client CD-ROM drive that is a block device below /dev of this
 * machine is ever opened; everything else opens nothing. */
TEST_F(VMRemovableTest, OnlyALocalClientDriveIsOpened)
{
   ASSERT_TRUE(PowerOn());
   const std::string notOurs = "Error toggling removable device: \"%s\" is not a CD-ROM drive "
                               "of this machine.";
   const struct {
      const char *name;
      Nodes nodes;
      std::string shown;   // empty: nothing opened, nothing shown
   } cases[] = {
      {"image-backed CD-ROM",
       Device("#c1", "k", "ideDev",
              {{"subclass", "cdrom"}, {"subclass/cdrom/hostif", "image"}}), ""},
      {"host drive",
       Device("#c1", "k", "scsiDev",
              {{"subclass", "cdrom"},
               {"subclass/cdrom/hostif", "device"},
               {"subclass/cdrom/hostif/device/clientDevice", "0"},
               {"subclass/cdrom/hostif/device/hostdev", "/etc/passwd"}}), ""},
      {"disk", Device("#c1", "k", "ideDev", {{"subclass", "disk"}}), ""},
      {"network adapter", Device("#c1", "k", "nic", {}), ""},
      {"a file", ClientDrive("#c1", "k", "/etc/passwd"),
       "Error toggling removable device: \"/etc/passwd\" is not a device of this machine."},
      {"a way out of /dev", ClientDrive("#c1", "k", "/dev/../etc/passwd"),
       cui::Format(notOurs.c_str(), "/dev/../etc/passwd")},
      {"a character device", ClientDrive("#c1", "k", "/dev/null"),
       cui::Format(notOurs.c_str(), "/dev/null")},
      {"nothing there", ClientDrive("#c1", "k", "/dev/alpha-cdrom"),
       cui::Format(notOurs.c_str(), "/dev/alpha-cdrom")},
   };
   for (const auto &c : cases) {
      ASSERT_TRUE(Unset("ruk/cfgState/val/dev/#c1")) << c.name;
      ASSERT_TRUE(WriteAll(c.nodes)) << c.name;
      const size_t before = dlgs.created.size();
      vm->ConnectClientDevice("k");
      if (c.shown.empty()) {
         EXPECT_EQ(before, dlgs.created.size()) << c.name;
      } else {
         ASSERT_EQ(before + 1, dlgs.created.size()) << c.name;
         EXPECT_EQ(c.shown, dlgs.created.back().text) << c.name;
      }
   }
   /* A key with no configured device. */
   vm->ConnectClientDevice("none");
   EXPECT_EQ("Error toggling removable device: The machine has no such device configured.", dlgs.created.back().text);
}

TEST_F(VMRemovableTest, DriveKindsSeparateCdromsFromDisks)
{
   ASSERT_TRUE(WriteAll(Device("#d1", "ide0:0", "ideDev", {{"subclass", "disk"}})));
   ASSERT_TRUE(WriteAll(Device("#d2", "ide1:0", "ideDev", {{"subclass", "cdrom"}})));
   ASSERT_TRUE(WriteAll(Device("#d3", "scsi0:0", "scsiDev", {{"subclass", "cdrom"}})));
   ASSERT_TRUE(WriteAll(Device("#d4", "scsi0:1", "scsiDev", {{"subclass", "disk"}})));
   ASSERT_TRUE(WriteAll(Device("#d5", "floppy0", "floppy", {})));
   /* No class: never listed. */
   ASSERT_TRUE(WriteAll({{"ruk/cfgState/val/dev/#d6/present", "1"},
                         {"ruk/cfgState/val/dev/#d6/key", "ide1:1"}}));
   EXPECT_EQ((std::vector<std::string>{"dev/#d1/class/ideDev/", "dev/#d4/class/scsiDev/"}),
             vm->GetDevicesOfKind(cui::VM::DevDisk));
   EXPECT_EQ((std::vector<std::string>{"dev/#d2/class/ideDev/", "dev/#d3/class/scsiDev/"}),
             vm->GetDevicesOfKind(cui::VM::DevCdrom));
}

/* A machine file with two adapters on LAN segments and one host-only. */
class VMLanSegmentTest : public VMRemovableTest {
protected:
   std::string MachineEntries() override
   {
      return vmhstest::kMachineCfg + std::string("ethernet0.present = \"TRUE\"\n"
                                                 "ethernet0.connectionType = \"pvn\"\n"
                                                 "ethernet0.pvnID = \"seg-a\"\n"
                                                 "ethernet1.present = \"TRUE\"\n"
                                                 "ethernet1.connectionType = \"pvn\"\n"
                                                 "ethernet1.pvnID = \"seg-b\"\n"
                                                 "ethernet2.present = \"TRUE\"\n"
                                                 "ethernet2.connectionType = \"hostonly\"\n");
   }
};

/* The command's inputs change only the adapter on the segment outside
 * the list, in one "setCfgState" of the current generation; the host
 * services pass the change on as one request and the file takes it. */
TEST_F(VMLanSegmentTest, AdaptersOnSegmentsOutsideTheListGoBackToBridged)
{
   /* The adapter on "seg-a", as the configuration names it. */
   std::string kind;
   const std::string cfgState = root + "ruk/cfgState/";
   const std::string cfgVal = cfgState + "val/";
   for (const std::string &k : vm->GetDevicesOfKind(cui::VM::DevNic)) {
      if (Get(cfgVal + k + "hostif/pvn/pvnID") == "seg-a") {
         kind = k;
      }
   }
   ASSERT_FALSE(kind.empty());
   const std::string d = kind.substr(0, kind.rfind("class/"));
   const std::string generation = Get(cfgVal + "generationNo");

   cuitest::CmdRecorder rec(appCtx());
   std::vector<std::string> keep = {"seg-b"};
   Heard h;
   vm->ResetLanSegmentAdapters(keep, h.Error(), h.Done());
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(1, h.done);
   EXPECT_EQ(0, h.errors) << h.code << ": " << h.text;
   /* The command in one commit (the recorder sees its values in the
    * database's order), passed on as one request on the configuration. */
   const cuitest::Recorded cmd = {"cmd", root, "setCfgState",
                                  {{"val/" + d + "class", "nic"},
                                   {"val/" + kind + "hostif", "bridged"},
                                   {"val/" + d + "media", "removable"},
                                   {"val/" + d + "media/removable/startConnected", "0"},
                                   {"val/generationNo", generation}}};
   ASSERT_EQ(2u, rec.recorded.size());
   EXPECT_EQ(cmd, rec.recorded[0]);
   EXPECT_EQ("req", rec.recorded[1].kind);
   EXPECT_EQ(cfgState, rec.recorded[1].area);

   /* The file: "seg-a"'s adapter bridged and no longer connected at power
    * on; the kept segment and the host-only adapter as they were. */
   std::vector<std::string> adapters;
   std::istringstream file(ReadFile(cfg));
   for (std::string line; std::getline(file, line);) {
      if (line.compare(0, 8, "ethernet") == 0) {
         adapters.push_back(line);
      }
   }
   EXPECT_EQ((std::vector<std::string>{"ethernet0.present = \"TRUE\"",
                                       "ethernet0.connectionType = \"bridged\"",
                                       "ethernet0.pvnID = \"seg-a\"",
                                       "ethernet1.present = \"TRUE\"",
                                       "ethernet1.connectionType = \"pvn\"",
                                       "ethernet1.pvnID = \"seg-b\"",
                                       "ethernet2.present = \"TRUE\"",
                                       "ethernet2.connectionType = \"hostonly\"",
                                       "ethernet0.startConnected = \"FALSE\""}),
             adapters);
   /* Nothing is shown: failures are the caller's to report. */
   EXPECT_TRUE(dlgs.created.empty());
}

} // namespace
