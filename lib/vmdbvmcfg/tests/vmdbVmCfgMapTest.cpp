/*
 * vmdbVmCfgMapTest.cpp --
 *
 *    A machine file mapped into `ruk/cfgState/val` and written back from a
 *    request: hand-written files in written form come back byte for byte,
 *    files in older forms are brought to written form, single edits change
 *    single lines, and bad files change nothing.
 */

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "logCapture.h"
#include "vmdbWalk.h"
#include "vmdbVmCfgTestEnv.h"

using cfgtest::ReadAll;
using cfgtest::WriteAll;

namespace {

// Fixture for the mapped configuration. Tests run the same chain: Load fills `val` from a file,
// Request makes a change request from it, a test may edit nodes below `req`, and Update writes the
// difference back.
class VmdbVmCfgMap : public cfgtest::Env {
protected:
   const std::string kRoot = "/vm/#1/";
   // Built from kRoot, so it has to stay declared after it: members are initialized in the order
   // of their declaration.
   std::string val = kRoot + "ruk/cfgState/val/";
   std::string req;   // the request's `val`, once made

   VmdbResult Load(const std::string &path, char **err = nullptr)
   {
      return VmdbVmCfg_LoadVM(ctx, kRoot.c_str(), path.c_str(), nullptr, nullptr, err);
   }
   /* A change request as a client makes it: `val` copied whole into the
    * request's `val`; or, as the host services leave it, holding only what
    * differs, the rest read through the committed values. */
   void Request(bool whole = true)
   {
      std::string state = kRoot + "ruk/cfgState/";
      char elem[VMDB_PATH_SIZE];
      Vmdb_SetCurrentPath(ctx, "/");
      ASSERT_GE(Vmdb_NewArrayIndex(ctx, (state.substr(1) + "req/#").c_str(), elem), 0);
      // `new` is pointed at the fresh element. Edits go to the element's own `val` through `req`,
      // while Update hands over the path of `new`.
      ASSERT_GE(Vmdb_Set(ctx, (state + "new").c_str(), (std::string("/") + elem).c_str()), 0);
      req = std::string("/") + elem + "val/";
      if (whole) {
         // Without this copy the request's `val` stays empty, and a node that is absent from it
         // must then be taken as unchanged and not as deleted.
         ASSERT_GE(Vmdb_CopySubtreeDirect(ctx, val.c_str(), req.c_str()), 0);
      }
   }
   VmdbResult Update(const std::string &path, char **err = nullptr)
   {
      std::string changed = kRoot + "ruk/cfgState/new";
      return VmdbVmCfg_UpdateVM(ctx, kRoot.c_str(), path.c_str(), true, nullptr, nullptr,
                                changed.c_str(), err);
   }
   /* Loads `text`, writes the unchanged request back and returns the file. */
   std::string RoundTrip(const std::string &text, const std::string &name = "m.ruk")
   {
      const std::string path = Path(name);
      WriteAll(path, text);
      EXPECT_EQ(Load(path), 0) << text;
      Request();
      // Request copies what Load has just read, so whatever differs in the file afterwards comes
      // from the writer and not from an edit.
      EXPECT_EQ(Update(path), 0) << text;
      return ReadAll(path);
   }
   // Counts the tree writes made while fn runs, by way of a security policy that sees them. The
   // policy lives on the stack, so it must be taken off the database before this returns.
   int SetsDuring(const std::function<void()> &fn)
   {
      cfgtest::CountingPolicy policy = {{&cfgtest::kCountingOps}, 0};
      VmdbDb_SetSecPolicy(db, &policy.base);
      fn();
      VmdbDb_ClearSecPolicy(db);
      return policy.sets;
   }
};

std::vector<std::string>
CorpusFiles()
{
   std::vector<std::string> names;
   DIR *dir = opendir(VMDBVMCFG_CORPUS_DIR);
   EXPECT_NE(dir, nullptr);
   // EXPECT does not stop the function when the directory fails to open, so the loop and the close
   // test for null; the result is then an empty list.
   for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ruk") == 0) {
         names.push_back(name);
      }
   }
   if (dir != nullptr) {
      closedir(dir);
   }
   // readdir gives no particular order; sorting makes runs and their failure output repeatable.
   std::sort(names.begin(), names.end());
   return names;
}

TEST_F(VmdbVmCfgMap, CorpusComesBackByteForByteAndRereadsQuietly)
{
   std::vector<std::string> names = CorpusFiles();
   // Without a minimum, an empty or wrong corpus directory would let the loop pass with nothing
   // tested.
   ASSERT_GE(names.size(), 3u);
   for (const std::string &name : names) {
      const std::string text = ReadAll(std::string(VMDBVMCFG_CORPUS_DIR "/") + name);
      EXPECT_EQ(RoundTrip(text, name), text) << name;
      // The tree still holds what RoundTrip loaded and the file has not changed, so a second load
      // must not set a single node. Clients watching the tree then see no false changes.
      EXPECT_EQ(SetsDuring([&] { EXPECT_EQ(Load(Path(name)), 0) << name; }), 0) << name;
      // Empties the machine's subtree, so that devices of one corpus file cannot turn up in the
      // checks of the next.
      Vmdb_Unset(ctx, kRoot.c_str());
   }
}
}  // namespace

namespace {

/* What the readers publish from the corpus: one row per device class and
 * backing, and the general sections. */
TEST_F(VmdbVmCfgMap, CorpusReadsIntoTheNodesOfEachClass)
{
   // Names and ix values follow a count over the whole machine, not the slot alone. SCSI disks are
   // counted before IDE ones, so scsi0:0 is Hard Disk 1 and ide0:0 is Hard Disk 3 with ix 20003.
   // In the same way ide1:0, coming after CD-ROM 1 at scsi0:3, has ix 30002.
   struct Case {
      const char *file;
      const char *node;   // below `val`
      const char *value;
   } cases[] = {
      {"v8-every-device.ruk", "name", "Build host"},
      {"v8-every-device.ruk", "guestOS", "winxphome"},
      {"v8-every-device.ruk", "autostartOrder", "2"},
      {"v8-every-device.ruk", "dev/#_vcpu/class/vcpu/num", "2"},
      {"v8-every-device.ruk", "dev/#_memory/class/memory/sizeMb", "512"},
      {"v8-every-device.ruk", "dev/#_memory/class/memory/allowAutoScaleDown", "0"},
      {"v8-every-device.ruk", "dev/#_scsiCtlr0/ix", "150001"},
      {"v8-every-device.ruk", "dev/#_scsiCtlr0/class/scsiCtlr/virtualDev", "lsilogic"},
      {"v8-every-device.ruk", "dev/#_scsiDev0:0/name", "Hard Disk 1"},
      {"v8-every-device.ruk", "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/mode",
       "independent-persistent"},
      {"v8-every-device.ruk", "dev/#_scsiDev0:1/class/scsiDev/subclass/disk/hostif/device/type",
       "rawDisk"},
      {"v8-every-device.ruk", "dev/#_scsiDev0:2/name", "Generic SCSI"},
      {"v8-every-device.ruk", "dev/#_scsiDev0:2/ix", "100001"},
      {"v8-every-device.ruk", "dev/#_scsiDev0:2/media/removable/startConnected", "0"},
      {"v8-every-device.ruk", "dev/#_scsiDev0:2/class/scsiDev/subclass/passthru/hostdev",
       "/dev/sg1"},
      {"v8-every-device.ruk", "dev/#_scsiDev0:3/name", "CD-ROM 1"},
      {"v8-every-device.ruk",
       "dev/#_scsiDev0:3/class/scsiDev/subclass/cdrom/hostif/image/filePath", "tools.iso"},
      {"v8-every-device.ruk", "dev/#_ideDev0:0/name", "Hard Disk 3"},   // SCSI counted first
      {"v8-every-device.ruk", "dev/#_ideDev0:0/ix", "20003"},
      {"v8-every-device.ruk", "dev/#_ideDev0:0/class/ideDev/subclass/disk/writethru", "1"},
      {"v8-every-device.ruk", "dev/#_ideDev1:0/ix", "30002"},
      {"v8-every-device.ruk", "dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/raw",
       "1"},
      {"v8-every-device.ruk",
       "dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/hostdev", "/dev/hdc"},
      {"v8-every-device.ruk", "dev/#_floppy0/class/floppy/hostif/image/filePath", "boot.flp"},
      {"v8-every-device.ruk", "dev/#_floppy1/name", "Floppy 2"},
      {"v8-every-device.ruk", "dev/#_floppy1/class/floppy/hostif/device/hostdev", "/dev/fd1"},
      {"v8-every-device.ruk", "dev/#_nic0/class/nic/emulation", "e1000"},
      {"v8-every-device.ruk", "dev/#_nic0/class/nic/hostif/custom/lanx", "/dev/lanx2"},
      {"v8-every-device.ruk", "dev/#_nic0/class/nic/addressType", "generated"},
      {"v8-every-device.ruk", "dev/#_nic0/class/nic/address", "00:0c:29:aa:bb:cc"},
      {"v8-every-device.ruk", "dev/#_nic1/class/nic/hostif", "nat"},
      {"v8-every-device.ruk", "dev/#_nic1/class/nic/address", "00:50:56:00:00:01"},
      {"v8-every-device.ruk", "dev/#_nic2/class/nic/hostif/pvn/pvnID", "52 aa 01"},
      {"v8-every-device.ruk", "dev/#_nic2/name", "Ethernet 3"},
      {"v8-every-device.ruk", "dev/#_usbCtlr/class/usbCtlr/autoconnectDevices", "0"},
      {"v8-every-device.ruk", "dev/#_audio/class/audio/emulation/es1371/hostdev", "-1"},
      {"v8-every-device.ruk", "dev/#_serial0/class/serial/hostif/pipe/endPoint", "client"},
      {"v8-every-device.ruk", "dev/#_serial1/class/serial/hostif/file/filePath", "serial.log"},
      {"v8-every-device.ruk", "dev/#_parallel0/class/parallel/hostif/device/bidirectional",
       "0"},
      {"v8-every-device.ruk", "dev/#_mouse/class/mouse/hostType", "imps2"},
      {"v8-every-device.ruk", "priority/ungrabbed", "low"},
      {"v8-every-device.ruk", "undopoint/action", "keep"},
      {"v8-every-device.ruk", "opt/redoLogDir", "/var/tmp/alice"},
      {"v8-every-device.ruk", "powerType/powerOff", "hard"},
      {"v8-every-device.ruk", "toolScripts/afterPowerOn", "1"},
      {"v8-every-device.ruk", "sharedFolder/#0/hostPath", "/home/alice/src"},
      {"v8-every-device.ruk", "guestIsolation/setGuiOptionsDisable", "1"},
      {"v8-every-device.ruk", "guestIsolation/ACPIDDisable", "1"},
      {"v8-every-device.ruk", "guestIsolation/monitorControlDisable", "1"},
      {"v7-old-disks.ruk", "dev/#_ideDev0:0/class/ideDev/subclass/disk/hostif/file/flat", "1"},
      {"v7-old-disks.ruk", "dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/raw",
       "0"},
      {"v7-old-disks.ruk", "dev/#_audio/class/audio/emulation/sb16/hostdev", "/dev/dsp1"},
      {"v7-old-disks.ruk", "dev/#_nic0/class/nic/hostif", "hostOnly"},
      {"v7-old-disks.ruk", "dev/#_serial0/class/serial/hostif/device/hostdev", "/dev/ttyS0"},
      {"v7-old-disks.ruk", "undopoint/action", "autoCommit"},
      {"v7-old-disks.ruk", "undopoint/protected", "1"},
      {"v7-old-disks.ruk", "opt/redoLogDir", "/var/tmp"},
      {"v7-old-disks.ruk", "autostop", "softsuspend"},
      {"v6-lab.ruk", "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/hostif/device/type",
       "scsi-passthru-rdm"},
      {"v6-lab.ruk", "dev/#_scsiDev1:4/class/scsiDev/subclass/disk/shared", "1"},
      {"v6-lab.ruk", "dev/#_scsiCtlr1/name", "SCSI Controller 1"},
      {"v6-lab.ruk", "dev/#_scsiCtlr1/ix", "150002"},
      {"v6-lab.ruk", "dev/#_ideDev0:0/class/ideDev/subclass/disk/hostif", "device"},
      {"v6-lab.ruk", "dev/#_floppy0/class/floppy/hostif/device/autodetect", "1"},
      {"v6-lab.ruk", "dev/#_nic0/class/nic/hostif", "monitor_dev"},
      {"v6-lab.ruk", "dev/#_nic3/class/nic/networkName", "lab"},
      {"v6-lab.ruk", "dev/#_nic3/class/nic/emulation", "vlance"},
      {"v6-lab.ruk", "dev/#_parallel2/class/parallel/hostif/file/filePath", "print.out"},
      {"v6-lab.ruk", "dev/#_serial3/class/serial/hostif/device/autodetect", "1"},
      {"v6-lab.ruk", "dev/#_audio/class/audio/emulation", "sb16"},
      {"v6-lab.ruk", "dev/#_mouse/class/mouse/hostType", "mmanplusps2"},
      {"v6-lab.ruk", "extendedConfigFile", "lab.rkx"},
      {"v6-lab.ruk", "undopoint/disabled", "1"},
      {"v6-lab.ruk", "sharedFolder/#1/expiration", "session"},
      {"v6-lab.ruk", "opt/exitAtPowerOff", "1"},
   };
   std::string loaded;
   for (const Case &c : cases) {
      // A file is loaded when its name differs from the row before, so rows of one file should
      // stay together. Each file starts from an empty subtree.
      if (loaded != c.file) {
         Vmdb_Unset(ctx, kRoot.c_str());
         // The corpus file is copied to the test's own directory, so loading never works on the
         // original.
         WriteAll(Path(c.file), ReadAll(std::string(VMDBVMCFG_CORPUS_DIR "/") + c.file));
         ASSERT_EQ(Load(Path(c.file)), 0) << c.file;
         loaded = c.file;
      }
      EXPECT_EQ(Get(val + c.node), c.value) << c.file << " " << c.node;
   }
   /* Absent units make no element. */
   EXPECT_EQ(Vmdb_IsSet(ctx, (val + "dev/#_floppy1/").c_str()), VMDB_S_FALSE);
   // Both checks look at v6-lab.ruk, the last file loaded by the table. Rows for another file
   // added at the end would change what they test.
   EXPECT_EQ(Vmdb_IsSet(ctx, (val + "dev/#_nic1/").c_str()), VMDB_S_FALSE);
}

}  // namespace

namespace {

/* The smallest files in written form, for versions 8 and 7. */
const std::string kHead8 = "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                           "displayName = \"m\"\n";
// Differs from kHead8 in config.version alone, which decides how disk types are spelled: version 7
// writes ata-hardDisk or scsi-hardDisk where version 8 writes disk.
const std::string kHead7 = "config.version = \"7\"\nvirtualHW.version = \"4\"\n"
                           "displayName = \"m\"\n";
// These lines keep the writer from adding anything. Without the floppy line it would append
// floppy0.fileName = "/dev/fd0", and without the priorities their "normal" values. The floppy line
// must stay first and 26 characters long, newline included, because a later test cuts it off by
// length.
const std::string kTail = "floppy0.present = \"FALSE\"\npriority.grabbed = \"normal\"\n"
                          "priority.ungrabbed = \"normal\"\n";

/* Files not in written form, each brought to it by one write. */
TEST_F(VmdbVmCfgMap, OlderFormsAreRewrittenToWrittenForm)
{
   // Includes scsi0.present, as the writer would otherwise append it for a controller that is
   // known through its disks alone.
   const std::string scsiDisk = "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                "scsi0:0.fileName = \"a.rkdk\"\n";
   const std::string ideDisk = "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.rkdk\"\n";
   // An entry that is already in the file is changed in place, while a new one goes to the end
   // after one empty line. The shared folder row shows both: folders 0 and 2 become 0 and 1, so
   // maxNum drops from 3 to 2 in place and sharedFolder1 is appended with the values of folder 2.
   // The old sharedFolder2 lines stay, but lie beyond the new count.
   struct Case {
      const char *what;
      std::string before;
      std::string after;
   } cases[] = {
      {"autostart resume", kHead8 + kTail + "autostart = \"resume\"\n",
       kHead8 + kTail + "autostart = \"poweron\"\n"},
      {"autostart true", kHead8 + kTail + "autostart = \"true\"\n",
       kHead8 + kTail + "autostart = \"poweron\"\n"},
      {"mouse PS/2", kHead8 + kTail + "mouse.hostType = \"PS/2\"\n",
       kHead8 + kTail + "mouse.hostType = \"ps2\"\n"},
      {"missing priority", kHead8 + "floppy0.present = \"FALSE\"\n",
       kHead8 + "floppy0.present = \"FALSE\"\n\npriority.grabbed = \"normal\"\n"
                "priority.ungrabbed = \"normal\"\n"},
      {"default floppy file", kHead8 + "priority.grabbed = \"normal\"\n"
                                       "priority.ungrabbed = \"normal\"\n",
       kHead8 + "priority.grabbed = \"normal\"\npriority.ungrabbed = \"normal\"\n"
                "\nfloppy0.fileName = \"/dev/fd0\"\n"},
      {"usb in hardware version 3",
       "config.version = \"8\"\nvirtualHW.version = \"3\"\ndisplayName = \"m\"\n" + kTail,
       "config.version = \"8\"\nvirtualHW.version = \"3\"\ndisplayName = \"m\"\n" + kTail +
          "\nusb.present = \"TRUE\"\n"},
      {"controller present through its disks", kHead8 + kTail +
          "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.rkdk\"\n",
       kHead8 + kTail + "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.rkdk\"\n"
                        "\nscsi0.present = \"TRUE\"\n"},
      {"virtualDev copied from scsi0", kHead8 + kTail + scsiDisk +
          "scsi0.virtualDev = \"lsilogic\"\nscsi1:3.present = \"TRUE\"\n"
          "scsi1:3.fileName = \"b.rkdk\"\n",
       kHead8 + kTail + scsiDisk + "scsi0.virtualDev = \"lsilogic\"\n"
          "scsi1:3.present = \"TRUE\"\nscsi1:3.fileName = \"b.rkdk\"\n"
          "\nscsi1.present = \"TRUE\"\nscsi1.virtualDev = \"lsilogic\"\n"},
      {"IDE disk type in version 7", kHead7 + kTail + ideDisk,
       kHead7 + kTail + ideDisk + "\nide0:0.deviceType = \"ata-hardDisk\"\n"},
      {"SCSI disk type in version 7", kHead7 + kTail + scsiDisk,
       kHead7 + kTail + scsiDisk + "\nscsi0:0.deviceType = \"scsi-hardDisk\"\n"},
      {"disk type in version 8", kHead8 + kTail + ideDisk + "ide0:0.deviceType = \"ata-hardDisk\"\n",
       kHead8 + kTail + ideDisk + "ide0:0.deviceType = \"disk\"\n"},
      {"missing displayName", "config.version = \"8\"\nvirtualHW.version = \"4\"\n" + kTail,
       "config.version = \"8\"\nvirtualHW.version = \"4\"\n" + kTail + "\ndisplayName = \"" +
          Path("m.ruk") + "\"\n"},
      {"morwickFile", kHead8 + kTail + "morwickFile = \"m.rkx\"\n",
       kHead8 + kTail + "morwickFile = \"m.rkx\"\n\nextendedConfigFile = \"m.rkx\"\n"},
      {"sound.virtualDev", kHead8 + kTail + "sound.present = \"TRUE\"\n",
       kHead8 + kTail + "sound.present = \"TRUE\"\n\nsound.virtualDev = \"es1371\"\n"},
      {"CD-ROM autodetect", kHead8 + kTail +
          "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n",
       kHead8 + kTail + "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
                        "\nide1:0.fileName = \"auto detect\"\nide1:0.autodetect = \"TRUE\"\n"},
      {"shared folders renumbered", kHead8 + kTail +
          "sharedFolder.maxNum = \"3\"\nsharedFolder0.present = \"TRUE\"\n"
          "sharedFolder0.hostPath = \"/a\"\nsharedFolder0.expiration = \"never\"\n"
          "sharedFolder2.present = \"TRUE\"\nsharedFolder2.hostPath = \"/c\"\n"
          "sharedFolder2.expiration = \"never\"\n",
       kHead8 + kTail +
          "sharedFolder.maxNum = \"2\"\nsharedFolder0.present = \"TRUE\"\n"
          "sharedFolder0.hostPath = \"/a\"\nsharedFolder0.expiration = \"never\"\n"
          "sharedFolder2.present = \"TRUE\"\nsharedFolder2.hostPath = \"/c\"\n"
          "sharedFolder2.expiration = \"never\"\n"
          "\nsharedFolder1.present = \"TRUE\"\nsharedFolder1.hostPath = \"/c\"\n"
          "sharedFolder1.expiration = \"never\"\n"},
      {"version raised by the snapshot version", kHead7 + kTail + ideDisk +
          "ide0:0.deviceType = \"ata-hardDisk\"\nsnapshot.version = \"2\"\n",
       kHead8 + kTail + ideDisk + "ide0:0.deviceType = \"disk\"\nsnapshot.version = \"2\"\n"},
   };
   for (const Case &c : cases) {
      // RoundTrip writes to m.ruk unless told otherwise, the same name the row without a
      // displayName expects to see as the machine's name.
      EXPECT_EQ(RoundTrip(c.before), c.after) << c.what;
      /* Written form is a fixed point. */
      EXPECT_EQ(RoundTrip(c.after), c.after) << c.what;
      // Takes the case's devices out of the tree, so that the next row starts from nothing.
      Vmdb_Unset(ctx, kRoot.c_str());
   }
}

}  // namespace

namespace {

std::string
Corpus(const char *name)
{
   return ReadAll(std::string(VMDBVMCFG_CORPUS_DIR "/") + name);
}

/* One node changed in the request changes its lines and no other, whether
 * the request holds the whole configuration or only the edit. */
TEST_F(VmdbVmCfgMap, OneNodeEditsChangeTheirLinesOnly)
{
   // Some nodes are spelled differently in the file. Priority "low" is written as "idle", and a
   // NIC address goes to generatedAddress here because nic0's address type is generated. Moving
   // floppy1 to an image changes its file name in place and adds a fileType line. devName has no
   // line at all, so that row expects the file to stay as it was.
   struct Case {
      std::vector<std::pair<const char *, const char *>> nodes;   // below the request's val
      const char *from;      // a line replaced in place, or NULL
      const char *to;
      const char *appended;  // lines added after one empty line, or NULL
   } cases[] = {
      {{{"dev/#_memory/class/memory/sizeMb", "1024"}}, "memsize = \"512\"",
       "memsize = \"1024\"", NULL},
      {{{"dev/#_nic1/present", "0"}}, "ethernet1.present = \"TRUE\"",
       "ethernet1.present = \"FALSE\"", NULL},
      {{{"priority/grabbed", "low"}}, "priority.grabbed = \"high\"",
       "priority.grabbed = \"idle\"", NULL},
      {{{"dev/#_scsiDev0:0/class/scsiDev/subclass/disk/mode", "nonpersistent"}},
       "scsi0:0.mode = \"independent-persistent\"", "scsi0:0.mode = \"nonpersistent\"", NULL},
      {{{"dev/#_floppy1/class/floppy/hostif", "image"},
        {"dev/#_floppy1/class/floppy/hostif/image/filePath", "a.flp"}},
       "floppy1.fileName = \"/dev/fd1\"", "floppy1.fileName = \"a.flp\"",
       "floppy1.fileType = \"file\"\n"},
      {{{"guestIsolation/pasteDisable", "1"}}, NULL, NULL,
       "isolation.tools.paste.disable = \"TRUE\"\n"},
      {{{"name", "Build host 2"}}, "displayName = \"Build host\"",
       "displayName = \"Build host 2\"", NULL},
      {{{"dev/#_nic0/class/nic/address", "00:0c:29:aa:bb:dd"}},
       "ethernet0.generatedAddress = \"00:0c:29:aa:bb:cc\"",
       "ethernet0.generatedAddress = \"00:0c:29:aa:bb:dd\"", NULL},
      {{{"dev/#_nic2/class/nic/devName", "eth7"}}, NULL, NULL, NULL},   // never written
      {{{"dev/#_audio/class/audio/emulation/es1371/autodetect", "0"},
        {"dev/#_audio/class/audio/emulation/es1371/hostdev", "/dev/dsp2"}},
       "sound.fileName = \"-1\"\nsound.autodetect = \"TRUE\"",
       "sound.fileName = \"/dev/dsp2\"\nsound.autodetect = \"FALSE\"", NULL},
   };
   const std::string base = Corpus("v8-every-device.ruk");
   // A whole request has a value for each node and must not cause extra lines; a request of the
   // edit alone must not lose the lines it says nothing about. Both have to give the same bytes.
   for (bool whole : {true, false}) {
      for (const Case &c : cases) {
         SCOPED_TRACE(whole ? "whole request" : "request of the edit alone");
         const std::string path = Path("e.ruk");
         // Each case starts from the original text, since the case before has written to this
         // file.
         WriteAll(path, base);
         ASSERT_EQ(Load(path), 0);
         Request(whole);
         for (const auto &n : c.nodes) {
            ASSERT_GE(Vmdb_Set(ctx, (req + n.first).c_str(), n.second), 0) << n.first;
         }
         ASSERT_EQ(Update(path), 0) << c.nodes[0].first;
         std::string expected = base;
         if (c.from != NULL) {
            size_t at = expected.find(c.from);
            // Stops if the corpus no longer has the line. Replacing at npos would throw and hide
            // which row was at fault.
            ASSERT_NE(at, std::string::npos) << c.from;
            expected.replace(at, strlen(c.from), c.to);
         }
         if (c.appended != NULL) {
            // The corpus text ends with a newline, so one more makes the single empty line the
            // writer puts before its additions.
            expected += std::string("\n") + c.appended;
         }
         EXPECT_EQ(ReadAll(path), expected) << c.nodes[0].first;
         Vmdb_Unset(ctx, kRoot.c_str());
      }
   }
}

/* A bad machine file changes neither the tree nor the file. */
TEST_F(VmdbVmCfgMap, BadFilesChangeNothing)
{
   struct Case {
      const char *what;
      std::string text;
      VmdbResult result;
      const char *errPart;
   } cases[] = {
      {"stray line", kHead8 + kTail + "memsize 512\n", VMDB_E_FILE_CORRUPT, "line 7"},
      {"missing config.version", "virtualHW.version = \"4\"\n" + kTail, VMDB_E_FILE_CORRUPT,
       "is not a valid virtual machine configuration file"},
   };
   const std::string good = Path("good.ruk");
   WriteAll(good, Corpus("v8-every-device.ruk"));
   // Fills the tree first, so that a bad load has something to damage.
   ASSERT_EQ(Load(good), 0);
   for (const Case &c : cases) {
      const std::string path = Path("bad.ruk");
      WriteAll(path, c.text);
      char *err = nullptr;
      // Zero writes is stricter than comparing the tree afterwards: the file has to be judged
      // before the first node is touched, not undone after a failure.
      EXPECT_EQ(SetsDuring([&] { EXPECT_EQ(Load(path, &err), c.result) << c.what; }), 0)
         << c.what;
      ASSERT_NE(err, nullptr) << c.what;
      EXPECT_NE(std::string(err).find(c.errPart), std::string::npos) << err;
      free(err);
      EXPECT_EQ(ReadAll(path), c.text) << c.what;
   }
   // The failed loads used the same root, and the good machine's name is still there.
   EXPECT_EQ(Get(val + "name"), "Build host");
}

/* The dictionary reads a value its type refuses as what it could read and
 * posts its text; nothing fails, and the line is never rewritten unless
 * its node is changed. */
TEST_F(VmdbVmCfgMap, MistypedValueIsLoggedAndKept)
{
   // memsize is an integer entry, so "lots" reads with a complaint while the load itself succeeds.
   const std::string text = kHead8 + kTail + "memsize = \"lots\"\n";
   const std::string path = Path("typo.ruk");
   WriteAll(path, text);
   {
      LogCapture log;
      ASSERT_EQ(Load(path), 0);
      EXPECT_NE(LogCapture::Log().find("Value `lots' for variable `memsize' is not a valid "
                                       "integer value."),
                std::string::npos)
         << LogCapture::Log();
      // The whole `val` is copied, including the memsize node made from the bad text. Changing the
      // priority alone shows that this node counts as unchanged and does not overwrite "lots" with
      // a number.
      Request();
      ASSERT_GE(Vmdb_Set(ctx, (req + "priority/grabbed").c_str(), "high"), 0);
      ASSERT_EQ(Update(path), 0);
   }
   std::string expected = text;
   // The pattern is 18 characters long and its first match is in priority.grabbed. It also fits
   // inside priority.ungrabbed, but that line comes later and keeps its value.
   expected.replace(expected.find("grabbed = \"normal\""), 18, "grabbed = \"high\"");
   EXPECT_EQ(ReadAll(path), expected);
}

/* A device the file no longer declares leaves the tree on the next read. */
TEST_F(VmdbVmCfgMap, RereadRemovesUndeclaredDevices)
{
   const std::string path = Path("d.ruk");
   // Carries nothing but the presence of the adapter, which is enough for the reader to make the
   // element and name it: unit 0 becomes Ethernet 1.
   const std::string withNic = kHead8 + kTail + "ethernet0.present = \"TRUE\"\n";
   WriteAll(path, withNic);
   ASSERT_EQ(Load(path), 0);
   ASSERT_EQ(Get(val + "dev/#_nic0/name"), "Ethernet 1");
   WriteAll(path, kHead8 + kTail);
   // No clearing in between: this load must itself find the element that the file no longer backs
   // and remove it.
   ASSERT_EQ(Load(path), 0);
   EXPECT_EQ(Vmdb_IsSet(ctx, (val + "dev/#_nic0/").c_str()), VMDB_S_FALSE);
   // The mouse has no line in either file. Its element does not hang on an entry, so the removal
   // must leave it alone.
   EXPECT_EQ(Get(val + "dev/#_mouse/name"), "Mouse");
}

/* Writers find a unit by class and number whatever its element is called:
 * the present one first, else the last absent one. */
TEST_F(VmdbVmCfgMap, DeviceLookupPrefersThePresentElement)
{
   const std::string path = Path("f.ruk");
   // substr(26) drops the floppy0.present line from the tail. The floppy then counts as present,
   // and its file name is given so that the writer has nothing to add.
   WriteAll(path, kHead8 + "floppy0.fileName = \"/dev/fd0\"\n" + kTail.substr(26));
   ASSERT_EQ(Load(path), 0);
   Request();
   /* A second element for floppy 0, absent, named to sort first. */
   std::string other = req + "dev/#_aFloppy/";
   ASSERT_GE(Vmdb_Set(ctx, (other + "class").c_str(), "floppy"), 0);
   // The unit is recognized by this number below its class. The name #_aFloppy plays no part
   // except to place the element ahead of #_floppy0.
   ASSERT_GE(Vmdb_SetInt(ctx, (other + "class/floppy/ix").c_str(), 0), 0);
   ASSERT_GE(Vmdb_SetBool(ctx, (other + "present").c_str(), false), 0);
   ASSERT_EQ(Update(path), 0);
   // Had the absent element been taken for the unit, the writer would have added floppy0.present =
   // "FALSE".
   EXPECT_EQ(ReadAll(path).find("floppy0.present"), std::string::npos);
   /* Both absent: the later one is the unit, and it is written absent. */
   ASSERT_GE(Vmdb_SetBool(ctx, (req + "dev/#_floppy0/present").c_str(), false), 0);
   // The same request is used again after one more edit, so the two updates differ in nothing but
   // the presence of #_floppy0.
   ASSERT_EQ(Update(path), 0);
   EXPECT_NE(ReadAll(path).find("floppy0.present = \"FALSE\""), std::string::npos);
   // The file name survives because #_floppy0, the later of the two, was chosen; #_aFloppy has no
   // path.
   EXPECT_NE(ReadAll(path).find("floppy0.fileName = \"/dev/fd0\""), std::string::npos);
}

/* Older configuration versions spell some guests as the host's limits
 * give them; a request below the host root carries its version. */
TEST_F(VmdbVmCfgMap, GuestOSOfAVersion7RequestTakesTheRawKey)
{
   const std::string host = "/host2/#1/";
   // The list of guests for configuration version 7. Two are entered, and the wanted one is
   // second, so a writer that just took the first would be caught.
   const std::string guests = host + "cfgLimits/gosinfos/#7/families/#1/guests/";
   ASSERT_GE(Vmdb_Set(ctx, (guests + "#1/rawKey").c_str(), "winNetStandard"), 0);
   ASSERT_GE(Vmdb_Set(ctx, (guests + "#2/rawKey").c_str(), "winXPPro"), 0);
   const std::string cmd = host + "util/vm/cmd/##1/op";
   ASSERT_GE(Vmdb_Set(ctx, cmd.c_str(), "createVMCfg"), 0);
   // The request lies below /host2/#1/, from which the writer can reach that host's limits. It has
   // its own cfgVersion, and that 7 is what calls for the raw key.
   const std::string cfgVal = cmd + "/createVMCfg/in/cfgVal/";
   ASSERT_GE(Vmdb_SetInt(ctx, (cfgVal + "cfgVersion").c_str(), 7), 0);
   ASSERT_GE(Vmdb_Set(ctx, (cfgVal + "guestOS").c_str(), "winxppro"), 0);

   const std::string path = Path("g.ruk");
   WriteAll(path, kHead7 + kTail + "guestOS = \"winnt\"\n");
   ASSERT_EQ(VmdbVmCfg_UpdateVMConfig(ctx, path.c_str(), true, nullptr, nullptr, cfgVal.c_str(),
                                      nullptr, 7, 4, nullptr),
             0);
   // "winxppro" from the request matches the raw key "winXPPro" without regard to case, and the
   // file gets the raw key's spelling.
   EXPECT_NE(ReadAll(path).find("guestOS = \"winXPPro\"\n"), std::string::npos) << ReadAll(path);

   /* Through a machine's own request the writer sees version 8 (its `val`
    * carries no version) and keeps the tree's spelling. */
   const std::string text = kHead7 + kTail + "guestOS = \"winnt\"\n";
   WriteAll(path, text);
   // The load reads config.version 7, yet this does not reach the request: `val` is copied and the
   // version lies beside it, so the writer leaves the guest name as it stands in the tree.
   ASSERT_EQ(Load(path), 0);
   Request();
   ASSERT_GE(Vmdb_Set(ctx, (req + "guestOS").c_str(), "winxppro"), 0);
   ASSERT_EQ(Update(path), 0);
   EXPECT_NE(ReadAll(path).find("guestOS = \"winxppro\"\n"), std::string::npos);

   /* A version-7 request outside a host root cannot be spelled: refused,
    * file untouched. */
   const std::string before = ReadAll(path);
   // Putting the version into the request's own `val` turns the respelling on, but from /vm/#1/ no
   // host root leads to a list of guests. The write has to fail as a whole instead of storing a
   // guess.
   ASSERT_GE(Vmdb_SetInt(ctx, (req + "cfgVersion").c_str(), 7), 0);
   ASSERT_GE(Vmdb_Set(ctx, (req + "guestOS").c_str(), "winnetstandard"), 0);
   EXPECT_LT(Update(path), 0);
   EXPECT_EQ(ReadAll(path), before);
}

}  // namespace

namespace {

/* What a reader makes of entries a file leaves out or spells its own way. */
TEST_F(VmdbVmCfgMap, ReadsDefaultsAndOtherSpellings)
{
   // Starts each text with version 8 and a chosen hardware version, because several defaults
   // depend on the latter: the sound device is sb16 for version 2 and es1371 for version 3.
   auto hw = [](int v) {
      return "config.version = \"8\"\nvirtualHW.version = \"" + std::to_string(v) + "\"\n";
   };
   // The rows cover several ways of falling back. Guest names are lowercased even when unknown, a
   // bad disk mode reads as persistent, and an IDE unit with a SCSI disk type reads as a CD-ROM.
   // Controllers use two numbers: with scsi0 and scsi2 present, scsi2 is named after its unit,
   // SCSI Controller 2, but its ix 150002 counts it as the second one found.
   struct Case {
      std::string text;
      const char *node;    // below `val`
      const char *value;   // "<unset>": the node holds nothing
   } cases[] = {
      {hw(4) + "guestOS = \"WinXP\"\n", "guestOS", "winxphome"},
      {hw(4) + "guestOS = \"MyOwnOS\"\n", "guestOS", "myownos"},
      {hw(3) + "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n",
       "dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/autodetect", "0"},
      {hw(3) + "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n",
       "dev/#_ideDev1:0/class/ideDev/subclass/cdrom/hostif/device/hostdev", "<unset>"},
      {hw(4) + "ide0:0.present = \"TRUE\"\nide0:0.mode = \"sometimes\"\n",
       "dev/#_ideDev0:0/class/ideDev/subclass/disk/mode", "persistent"},
      {hw(4) + "ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"scsi-hardDisk\"\n",
       "dev/#_ideDev0:0/name", "CD-ROM 1"},   // not an IDE disk type
      {hw(4) + "serial0.present = \"TRUE\"\nserial0.fileType = \"pipe\"\n",
       "dev/#_serial0/class/serial/hostif/pipe/endPoint", "server"},
      {hw(2) + "sound.present = \"TRUE\"\n", "dev/#_audio/class/audio/emulation", "sb16"},
      {hw(3) + "sound.present = \"TRUE\"\n", "dev/#_audio/class/audio/emulation", "es1371"},
      {hw(4) + "parallel3.present = \"TRUE\"\n", "dev/#_parallel3/name", "<unset>"},
      {hw(4) + "scsi0.present = \"TRUE\"\nscsi2.present = \"TRUE\"\n",
       "dev/#_scsiCtlr2/name", "SCSI Controller 2"},
      {hw(4) + "scsi0.present = \"TRUE\"\nscsi2.present = \"TRUE\"\n", "dev/#_scsiCtlr2/ix",
       "150002"},
      {hw(4) + "ethernet0.present = \"TRUE\"\nethernet0.connectionType = \"HostOnly\"\n",
       "dev/#_nic0/class/nic/hostif", "hostOnly"},
      {hw(4) + "mouse.hostType = \"Intellimouse PS/2\"\n", "dev/#_mouse/class/mouse/hostType",
       "imps2"},
      /* A huge folder count from the file is cut to a bound before reading. */
      {hw(4) + "sharedFolder.maxNum = \"2147483647\"\nsharedFolder0.present = \"TRUE\"\n"
               "sharedFolder0.hostPath = \"/a\"\n",
       "sharedFolder/#0/hostPath", "/a"},
   };
   for (const Case &c : cases) {
      // Clearing matters most for the rows that expect nothing: a value left by an earlier case
      // would make them fail, or let another row pass wrongly.
      Vmdb_Unset(ctx, kRoot.c_str());
      WriteAll(Path("r.ruk"), c.text);
      ASSERT_EQ(Load(Path("r.ruk")), 0) << c.text;
      std::string node = val + c.node;
      // An unset node is turned into the marker before the comparison, so it cannot be confused
      // with text that a node holds.
      std::string got = Vmdb_IsSet(ctx, node.c_str()) == VMDB_S_OK ? Get(node) : "<unset>";
      EXPECT_EQ(got, c.value) << c.text;
   }
}

}  // namespace
