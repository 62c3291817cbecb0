/*
 * Network adapters, floppy drives, serial and parallel ports, sound,
 * memory, video and USB, read through the configuration's own lists from
 * the "every device" sample machine as the console's own host services
 * publish it, and written into a local subtree: unchanged devices write
 * nothing, one edit per device writes exactly that device's keys, and
 * words this model does not know survive as stored.
 */

#include "editableFixture.h"

#include <functional>
#include <set>

#include "cui/vmDeviceAudio.h"
#include "cui/vmDeviceFloppy.h"
#include "cui/vmDeviceMemory.h"
#include "cui/vmDeviceNIC.h"
#include "cui/vmDeviceParallel.h"
#include "cui/vmDeviceSerial.h"
#include "cui/vmDeviceUSBCtlr.h"
#include "cui/vmDeviceVideo.h"
#include "wordsDb.h"

namespace {

using namespace cui::vmdevice;
using edtest::Values;

// Fixture for devices read through the configuration's own lists. A test loads the lists from the
// published machine, picks devices out with Dev, edits them, writes the lists to the local subtree
// and compares what Written returns. The helpers are public because the lambdas of the edit table
// call them through a pointer to this class, which C++ would refuse for protected members even
// inside a test derived from it.
class MoreDeviceTest : public edtest::EditableTest
{
public:
   /* The whole copy the edit table works on. */
   cui::VMEditable *E() { return copy.get(); }
   /* The lists of the devices of this file, in the configuration's order. */
   std::vector<DeviceListBase *> Lists()
   {
      // Base pointers let one loop handle lists of different device types. They point into the
      // edit object, so they are good only as long as it lives. The IDE, SCSI and CPU lists are
      // not among them, so LoadFrom and WriteAll never touch those.
      return {&edit->audioList,  &edit->floppyList, &edit->memoryList,  &edit->nicList,
              &edit->parallelList, &edit->serialList, &edit->usbCtlrList, &edit->videoList};
   }
   void LoadFrom(vmdb::Ref<vmdb::Context> from)
   {
      for (DeviceListBase *list : Lists()) {
         list->Load(from, vm.get());
      }
   }
   // Writes each list whether or not anything changed. Leaving out unmodified devices is the
   // lists' own work, which is what the tests measure.
   void WriteAll()
   {
      for (DeviceListBase *list : Lists()) {
         list->Write(local);
      }
   }
   // An index past the end makes at() throw std::out_of_range, and a device of another type comes
   // back as null from the cast. Callers therefore assert the list's size before they use the
   // result.
   template <class T>
   T *Dev(DeviceListBase &list, size_t i)
   {
      return dynamic_cast<T *>(list.GetDevices().at(i));
   }
};

TEST_F(MoreDeviceTest, EveryDeviceIsReadAndAnUnchangedOneWritesNothing)
{
   LoadFrom(cfgCtx);
   // A fatal assertion, here and before the other lists, because the lookups that follow index
   // into the list and use the device straight away.
   ASSERT_EQ(2u, edit->floppyList.GetDevices().size());
   auto *image = Dev<Floppy>(edit->floppyList, 0);
   EXPECT_TRUE(image->IsFile());
   EXPECT_EQ("boot.flp", image->GetFilePath());
   // Display numbers count from one while list positions count from zero, so position 0 is "Floppy
   // 1" and position 1 is "Floppy 2".
   EXPECT_EQ("Floppy 1", image->GetDisplayName());
   auto *drive = Dev<Floppy>(edit->floppyList, 1);
   EXPECT_TRUE(drive->IsPhysical());
   EXPECT_EQ("/dev/fd1", drive->GetHostDevice());
   EXPECT_EQ("Floppy 2", drive->GetDisplayName());

   ASSERT_EQ(2u, edit->serialList.GetDevices().size());
   auto *pipe = Dev<Serial>(edit->serialList, 0);
   EXPECT_TRUE(pipe->IsPipe());
   EXPECT_TRUE(pipe->IsClientEnd());
   EXPECT_EQ("/tmp/com1", pipe->GetPipePath());
   EXPECT_EQ("Serial Port 1", pipe->GetDisplayName());
   EXPECT_TRUE(Dev<Serial>(edit->serialList, 1)->IsFile());

   ASSERT_EQ(1u, edit->parallelList.GetDevices().size());
   auto *port = Dev<Parallel>(edit->parallelList, 0);
   EXPECT_TRUE(port->IsPhysical());
   EXPECT_EQ("/dev/parport0", port->GetHostDevice());
   EXPECT_EQ("Parallel Port 1", port->GetDisplayName());

   ASSERT_EQ(1u, edit->audioList.GetDevices().size());
   auto *sound = Dev<Audio>(edit->audioList, 0);
   EXPECT_EQ(Audio::EMULATION_ES1371, sound->GetEmulation());
   EXPECT_TRUE(sound->GetAutoDetect());
   // Sound and USB names carry no number, unlike those of floppies, ports and network adapters.
   EXPECT_EQ("Sound Adapter", sound->GetDisplayName());

   ASSERT_EQ(3u, edit->nicList.GetDevices().size());
   auto *custom = Dev<NIC>(edit->nicList, 0);
   EXPECT_EQ(NIC::CONNECTION_CUSTOM, custom->GetConnectionType());
   EXPECT_EQ("/dev/lanx2", custom->GetCustomNetwork());
   EXPECT_EQ(NIC::EMULATION_E1000, custom->GetEmulation());
   EXPECT_EQ(NIC::CONNECTION_NAT, Dev<NIC>(edit->nicList, 1)->GetConnectionType());
   auto *pvn = Dev<NIC>(edit->nicList, 2);
   EXPECT_EQ(NIC::CONNECTION_PVN, pvn->GetConnectionType());
   EXPECT_EQ("52 aa 01", pvn->GetPvnID());
   // The custom network belongs to the custom connection type alone: an adapter on a private
   // network reports an empty string here, not a leftover value.
   EXPECT_EQ("", pvn->GetCustomNetwork());
   EXPECT_EQ(NIC::EMULATION_VLANCE, pvn->GetEmulation());
   EXPECT_EQ("Ethernet 3", pvn->GetDisplayName());
   /* Powered off: connected as at power-on. */
   EXPECT_EQ(pvn->GetStartConnected(), pvn->IsConnected());

   ASSERT_EQ(1u, edit->usbCtlrList.GetDevices().size());
   EXPECT_FALSE(Dev<USBCtlr>(edit->usbCtlrList, 0)->GetAutoconnectDevices());
   EXPECT_EQ("USB Controller", edit->usbCtlrList.GetDevices()[0]->GetDisplayName());
   ASSERT_EQ(1u, edit->memoryList.GetDevices().size());
   EXPECT_EQ(512, Dev<Memory>(edit->memoryList, 0)->GetSizeMb());

   // Checked after all the getters above, so this also shows that neither loading nor asking for
   // values marks a device as modified. A flag set by mistake would make the write below produce
   // keys.
   for (DeviceListBase *list : Lists()) {
      for (Device *d : list->GetDevices()) {
         EXPECT_FALSE(d->IsModified()) << d->GetDisplayName();
      }
   }
   WriteAll();
   EXPECT_EQ(Values(), Written());
}

/*
 * No key of the machine file feeds a video element: the host publishes one
 * only as its database holds it (the console's video page writes it
 * there).  Published beside the file's devices, it is read through the
 * list from "depth/" alone, and an edit writes the element with the depth
 * in both keys.
 */
TEST_F(MoreDeviceTest, APublishedVideoElementReadsItsDepthAndWritesBothKeys)
{
   // The first load shows that the list is empty before the element is published, so the device
   // found later can only come from the values set below.
   LoadFrom(cfgCtx);
   EXPECT_TRUE(edit->videoList.GetDevices().empty());

   // The element is put straight into the database below the machine's published state, since
   // cfgCtx is only read from in this test.
   const std::string element = root + "ruk/cfgState/val/dev/#_video/";
   // The two depths differ on purpose. With 24 in "depth" and 8 in "bpp", a getter that returns 24
   // proves which key was read; equal numbers would hide a mix-up.
   for (const auto &v : Values{{"present", "1"},
                               {"class", "video"},
                               {"class/video/depth", "24"},
                               {"class/video/bpp", "8"}}) {
      ASSERT_GE(Vmdb_Set(ctx, (element + v.first).c_str(), v.second.c_str()), 0) << v.first;
   }
   // The list is loaded a second time to pick up what was published since. It was empty until now,
   // so exactly one device is expected.
   edit->videoList.Load(cfgCtx, vm.get());
   ASSERT_EQ(1u, edit->videoList.GetDevices().size());
   auto *video = Dev<Video>(edit->videoList, 0);
   ASSERT_NE(nullptr, video);
   EXPECT_EQ(24, video->GetDepth());
   EXPECT_EQ("Video", video->GetDisplayName());
   EXPECT_FALSE(video->IsModified());
   // Written once before the edit: although "depth" and "bpp" disagree in the store, reading them
   // does not count as a change and nothing is written.
   edit->videoList.Write(local);
   EXPECT_EQ(Values(), Written());

   video->SetDepth(16);
   edit->videoList.Write(local);
   // One changed number rewrites the whole element, with "present", "class" and "media" included,
   // and brings "bpp" from 8 to 16 along with the depth. "media" is written as "fixed" although it
   // was never stored above.
   EXPECT_EQ((Values{{"dev/#_video/present/", "1"},
                     {"dev/#_video/class/", "video"},
                     {"dev/#_video/media/", "fixed"},
                     {"dev/#_video/class/video/depth/", "16"},
                     {"dev/#_video/class/video/bpp/", "16"}}),
             Written());
}

// These devices are built directly on the edit object, with no list and no read, so each value
// seen comes from construction.
TEST_F(MoreDeviceTest, FreshDevicesHoldTheirInitialValues)
{
   NIC nic(edit.get());
   EXPECT_EQ(NIC::CONNECTION_BRIDGED, nic.GetConnectionType());
   EXPECT_EQ(NIC::EMULATION_VLANCE, nic.GetEmulation());
   EXPECT_TRUE(nic.GetStartConnected());
   // A fresh adapter is set to connect at power-on but does not count as connected yet, whereas
   // the loaded adapter of the first test reports the same value for both.
   EXPECT_FALSE(nic.IsConnected());
   // A device starts out modified, so a newly added one is written even if no setter is called.
   // Code that reads a device by hand must clear the flag itself, as the test of unknown words
   // does.
   EXPECT_TRUE(nic.IsModified());
   Floppy floppy(edit.get());
   EXPECT_TRUE(floppy.GetStartConnected());
   Serial serial(edit.get());
   EXPECT_FALSE(serial.IsClientEnd());
   EXPECT_FALSE(serial.GetTryNoRxLoss());
   EXPECT_EQ(Audio::EMULATION_ES1371, Audio(edit.get()).GetEmulation());
   EXPECT_EQ(0, Memory(edit.get()).GetSizeMb());
   EXPECT_EQ(0, Video(edit.get()).GetDepth());
   EXPECT_TRUE(USBCtlr(edit.get()).GetAutoconnectDevices());
}

/* Each edit, written through the whole copy, writes its device's node
 * besides the options and nothing else. */
TEST_F(MoreDeviceTest, OneEditWritesExactlyTheKeysOfItsDevice)
{
   // Builds the full set of keys expected for one device node. "n" ends in a slash, and the
   // entries of "below" are relative to the class node. For the floppy image this gives seven
   // keys: three common ones, startConnected, the index, "hostif/" and "hostif/image/filePath/".
   auto node = [](const std::string &n, const std::string &cls, bool removable, bool indexed,
                  const std::vector<std::string> &below) {
      std::set<std::string> keys = {n + "present/", n + "class/", n + "media/"};
      if (removable) {
         keys.insert(n + "media/removable/startConnected/");
      }
      // Only classes that can hold several devices store an index; the sound, USB and memory cases
      // pass false.
      if (indexed) {
         keys.insert(n + "class/" + cls + "/ix/");
      }
      for (const std::string &b : below) {
         keys.insert(n + "class/" + cls + "/" + b);
      }
      return keys;
   };
   // "keys" must match the written set exactly, so an extra key fails as surely as a missing one,
   // while "values" checks only selected contents. Each edit has to go through E(), the whole
   // copy, to be picked up by the write.
   struct Case {
      const char *what;
      std::function<void(MoreDeviceTest *)> edit;
      std::set<std::string> keys;
      Values values;   // some of the written values
   } cases[] = {
      {"floppy image",
       [](MoreDeviceTest *t) { t->Dev<Floppy>(t->E()->floppyList, 0)->SetFilePath("b.flp"); },
       node("dev/#_floppy0/", "floppy", true, true, {"hostif/", "hostif/image/filePath/"}),
       {{"dev/#_floppy0/class/floppy/hostif/", "image"},
        {"dev/#_floppy0/class/floppy/hostif/image/filePath/", "b.flp"},
        {"dev/#_floppy0/media/", "removable"}}},
      {"floppy drive not connected at power-on",
       [](MoreDeviceTest *t) { t->Dev<Floppy>(t->E()->floppyList, 1)->SetStartConnected(false); },
       node("dev/#_floppy1/", "floppy", true, true,
            {"hostif/", "hostif/device/hostdev/", "hostif/device/autodetect/"}),
       {{"dev/#_floppy1/media/removable/startConnected/", "0"},
        {"dev/#_floppy1/class/floppy/ix/", "1"},
        {"dev/#_floppy1/class/floppy/hostif/device/hostdev/", "/dev/fd1"}}},
      {"serial pipe's server end",
       [](MoreDeviceTest *t) { t->Dev<Serial>(t->E()->serialList, 0)->SetClientEnd(false); },
       node("dev/#_serial0/", "serial", true, true,
            {"hostif/", "hostif/pipe/filePath/", "hostif/pipe/endPoint/",
             "hostif/pipe/tryNoRxLoss/"}),
       {{"dev/#_serial0/class/serial/hostif/pipe/endPoint/", "server"},
        {"dev/#_serial0/class/serial/hostif/pipe/tryNoRxLoss/", "1"}}},
      {"parallel port's host device",
       [](MoreDeviceTest *t) {
          t->Dev<Parallel>(t->E()->parallelList, 0)->SetHostDevice("/dev/parport1");
       },
       node("dev/#_parallel0/", "parallel", true, true,
            {"hostif/", "hostif/device/hostdev/", "hostif/device/autodetect/"}),
       {{"dev/#_parallel0/class/parallel/hostif/device/hostdev/", "/dev/parport1"}}},
      {"sound switched to sb16 (auto-detected: no host device)",
       [](MoreDeviceTest *t) {
          // The auto-detect setting read under es1371 moves with the device: it is written as "1"
          // below sb16. No key below es1371 is expected, and no "hostdev" while auto-detect is on.
          t->Dev<Audio>(t->E()->audioList, 0)->SetEmulation(Audio::EMULATION_SB16);
       },
       node("dev/#_audio/", "audio", true, false,
            {"emulation/", "emulation/sb16/autodetect/"}),
       {{"dev/#_audio/class/audio/emulation/", "sb16"},
        {"dev/#_audio/class/audio/emulation/sb16/autodetect/", "1"}}},
      {"sound with a named host device",
       [](MoreDeviceTest *t) {
          Audio *a = t->Dev<Audio>(t->E()->audioList, 0);
          // The sample's sound adapter auto-detects, and in that state the case above expects no
          // host device key. With auto-detect off, "hostdev" joins the written keys and
          // "autodetect" becomes "0".
          a->SetAutoDetect(false);
          a->SetHostDevice("/dev/dsp1");
       },
       node("dev/#_audio/", "audio", true, false,
            {"emulation/", "emulation/es1371/autodetect/", "emulation/es1371/hostdev/"}),
       {{"dev/#_audio/class/audio/emulation/es1371/hostdev/", "/dev/dsp1"},
        {"dev/#_audio/class/audio/emulation/es1371/autodetect/", "0"}}},
      {"NIC on a custom network",
       [](MoreDeviceTest *t) { t->Dev<NIC>(t->E()->nicList, 0)->SetCustomNetwork("/dev/lanx3"); },
       node("dev/#_nic0/", "nic", true, true, {"hostif/", "hostif/custom/lanx/", "emulation/"}),
       {{"dev/#_nic0/class/nic/hostif/custom/lanx/", "/dev/lanx3"},
        {"dev/#_nic0/class/nic/emulation/", "e1000"}}},
      {"NIC on a private network",
       [](MoreDeviceTest *t) { t->Dev<NIC>(t->E()->nicList, 2)->SetPvnID("52 aa 02"); },
       node("dev/#_nic2/", "nic", true, true, {"hostif/", "hostif/pvn/pvnID/", "emulation/"}),
       {{"dev/#_nic2/class/nic/hostif/pvn/pvnID/", "52 aa 02"},
        {"dev/#_nic2/class/nic/ix/", "2"}}},
      {"NIC switched to host-only",
       [](MoreDeviceTest *t) {
          // Host-only needs no further node, so only "hostif/" and "emulation/" are expected
          // besides the index, unlike the custom and private networks, which each add a key below
          // "hostif/".
          t->Dev<NIC>(t->E()->nicList, 1)->SetConnectionType(NIC::CONNECTION_HOST_ONLY);
       },
       node("dev/#_nic1/", "nic", true, true, {"hostif/", "emulation/"}),
       {{"dev/#_nic1/class/nic/hostif/", "hostOnly"}}},
      {"USB",
       [](MoreDeviceTest *t) {
          // The sample stores false here, so true is a real change; setting the value already held
          // would prove nothing.
          t->Dev<USBCtlr>(t->E()->usbCtlrList, 0)->SetAutoconnectDevices(true);
       },
       node("dev/#_usbCtlr/", "usbCtlr", false, false, {"autoconnectDevices/"}),
       {{"dev/#_usbCtlr/class/usbCtlr/autoconnectDevices/", "1"}}},
      {"memory",
       [](MoreDeviceTest *t) { t->Dev<Memory>(t->E()->memoryList, 0)->SetSizeMb(1024); },
       node("dev/#_memory/", "memory", false, false, {"sizeMb/"}),
       {{"dev/#_memory/class/memory/sizeMb/", "1024"}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Runs the edit and collects the keys it wrote. The cases do not build on each other: the
      // second sound case expects es1371 although the one before it switched to sb16.
      EXPECT_EQ(c.keys, KeysOfOneEdit([&] { c.edit(this); }));
      // Written() is kept in a local map because operator[] inserts an empty string for a missing
      // key. An absent key thus shows up as a failed comparison and not as a crash.
      Values written = Written();
      for (const auto &v : c.values) {
         EXPECT_EQ(v.second, written[v.first]) << v.first;
      }
      // Gives the next case a new local subtree, so that its written values are not mixed with
      // those of this one.
      NewLocal();
   }
}

} // namespace

namespace {

/* Words a remote host of another version may publish, which the
 * configuration's schema keeps out: each survives the read, an edit of
 * another setting and a write, and a change of that setting writes the
 * model's word. */
TEST_F(MoreDeviceTest, UnknownWordsAreWrittenBackAsStored)
{
   const std::string nic = "n/class/nic/";
   const std::string audio = "n/class/audio/";
   const std::vector<std::string> nicLeaves = {nic + "ix", nic + "hostif", nic + "emulation",
                                               "n/media", "n/media/removable/startConnected"};
   // Index and power-on state stay the same for all adapters; only the two words under test vary.
   auto nicStored = [&](const char *hostif, const char *emulation) {
      return Values{{nic + "ix", "0"},
                    {"n/media/removable/startConnected", "1"},
                    {nic + "hostif", hostif},
                    {nic + "emulation", emulation}};
   };
   // Each case runs in a fixed order: "stored" is read, "other" edits a different setting, the
   // write must leave "kept", then "change" edits the setting itself and a second write must leave
   // "changed". For the first case "hostif" stays "vde" while the emulation becomes "e1000", and
   // turns into "nat" only after the connection type is set.
   struct Case {
      const char *what;
      std::vector<std::string> leaves;
      Values stored;
      std::function<Device *(cui::VMEditable *)> make;
      std::function<void(Device *)> other, change;
      std::string classPath;
      Values kept, changed;
   } cases[] = {
      {"NIC connection",
       nicLeaves,
       nicStored("vde", "vlance"),
       [](cui::VMEditable *o) -> Device * { return new NIC(o); },
       [](Device *d) { dynamic_cast<NIC *>(d)->SetEmulation(NIC::EMULATION_E1000); },
       [](Device *d) { dynamic_cast<NIC *>(d)->SetConnectionType(NIC::CONNECTION_NAT); },
       nic,
       {{nic + "hostif", "vde"}, {nic + "emulation", "e1000"}},
       {{nic + "hostif", "nat"}}},
      {"NIC adapter kind",
       nicLeaves,
       nicStored("nat", "pcnet"),
       [](cui::VMEditable *o) -> Device * { return new NIC(o); },
       [](Device *d) { dynamic_cast<NIC *>(d)->SetStartConnected(false); },
       [](Device *d) { dynamic_cast<NIC *>(d)->SetEmulation(NIC::EMULATION_RUKNET); },
       nic,
       {{nic + "emulation", "pcnet"}, {"n/media/removable/startConnected", "0"}},
       {{nic + "emulation", "ruknet"}}},
      {"NIC \"hostonly\", written in the model's spelling",
       nicLeaves,
       nicStored("hostonly", "vlance"),
       [](cui::VMEditable *o) -> Device * { return new NIC(o); },
       [](Device *d) {
          // This step edits nothing; it only checks that the lower-case word was recognized. The
          // write that follows is still expected to store "hostOnly", so the known type's own
          // spelling replaces the stored one without any edit.
          EXPECT_EQ(NIC::CONNECTION_HOST_ONLY, dynamic_cast<NIC *>(d)->GetConnectionType());
       },
       [](Device *) {},
       nic,
       {{nic + "hostif", "hostOnly"}},
       {{nic + "hostif", "hostOnly"}}},
      {"sound emulation",
       {audio + "emulation", audio + "emulation/ac97/hostdev",
        audio + "emulation/sb16/autodetect", audio + "emulation/sb16/hostdev",
        "n/media", "n/media/removable/startConnected"},
       {{audio + "emulation", "ac97"}, {audio + "emulation/ac97/hostdev", "/dev/snd0"}},
       [](cui::VMEditable *o) -> Device * { return new Audio(o); },
       [](Device *d) { dynamic_cast<Audio *>(d)->SetStartConnected(false); },
       [](Device *d) { dynamic_cast<Audio *>(d)->SetEmulation(Audio::EMULATION_SB16); },
       audio,
       {{audio + "emulation", "ac97"}, {audio + "emulation/ac97/hostdev", "/dev/snd0"}},
       {{audio + "emulation", "sb16"}, {audio + "emulation/sb16/autodetect", "0"}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A new database for each case, holding only the listed leaves, so no word stored by one
      // case can satisfy the checks of the next.
      edtest::WordsDb words(c.leaves);
      for (const auto &v : c.stored) {
         words.ctx->Set("/" + v.first, vmdb::Value(v.second));
      }
      // No list takes this device, so the test owns and frees it.
      std::unique_ptr<Device> d(c.make(edit.get()));
      // Must come before Read. Read is handed only the class path, while startConnected lies
      // beside it under "n/media/", which the device can find only through its node path.
      d->SetNodePath("/n/");
      d->Read(words.ctx, "/" + c.classPath);
      // A new device begins as modified; clearing the flag puts it in the state of one loaded by a
      // list. The direct Write below does not depend on the flag, as the "hostonly" case shows: it
      // expects a written word without any edit.
      d->SetModified(false);
      c.other(d.get());
      d->Write(words.ctx, "/" + c.classPath);
      for (const auto &v : c.kept) {
         EXPECT_EQ(v.second, std::string(words.ctx->Get("/" + v.first))) << v.first;
      }
      // Applied to the same device after the first write, so this also shows that a kept unknown
      // word gives way once its setting is really changed.
      c.change(d.get());
      d->Write(words.ctx, "/" + c.classPath);
      for (const auto &v : c.changed) {
         EXPECT_EQ(v.second, std::string(words.ctx->Get("/" + v.first))) << v.first;
      }
   }
}

/* Monitor-device and kernel networks never connect; other adapters of a
 * powered-off machine are connected as at power-on, and a type without a
 * further node keeps the other types' names. */
TEST_F(MoreDeviceTest, MonitorAndKernelNetworksNeverConnect)
{
   const std::string nic = "n/class/nic/";
   // The first two types must refuse to connect; "nat" goes through the same steps as the
   // counter-example, so the checks cannot pass merely because nothing ever connects.
   for (const char *type : {"monitor_dev", "zorkernel", "nat"}) {
      SCOPED_TRACE(type);
      edtest::WordsDb words({nic + "ix", nic + "hostif", nic + "emulation", "n/media",
                             "n/media/removable/startConnected"});
      // startConnected is stored as "1" for each type. When the getter returns false for the first
      // two, that comes from the connection type and not from the stored value.
      for (const auto &v : Values{{nic + "ix", "2"}, {nic + "hostif", type},
                                  {nic + "emulation", "e1000"},
                                  {"n/media/removable/startConnected", "1"}}) {
         words.ctx->Set("/" + v.first, vmdb::Value(v.second));
      }
      NIC n(edit.get());
      n.SetNodePath("/n/");
      n.Read(words.ctx, "/" + nic);
      // One side has to be a std::string: comparing two character pointers would compare addresses
      // and not text.
      const bool connects = type == std::string("nat");
      EXPECT_EQ(connects, n.GetStartConnected());
      EXPECT_EQ(connects, n.IsConnected());
      EXPECT_EQ(2, n.GetIndex());
      EXPECT_EQ("", n.GetCustomNetwork());
      EXPECT_EQ("", n.GetPvnID());
      // The name is built from the index just read: the stored 2 gives "Ethernet 3".
      n.UpdateDisplayName();
      EXPECT_EQ("Ethernet 3", n.GetDisplayName());
   }
   /* Sound read from the sub-key of its emulation, and video depth to
    * both keys. */
   Video video(edit.get());
   video.SetDepth(16);
   // The element is written through its own Write with an explicit class path and not through a
   // list, so the test stores the class word itself first.
   local->Set("dev/#_v/class", vmdb::Value("video"));
   video.Write(local, "dev/#_v/class/video/");
   EXPECT_EQ("16", Written()["dev/#_v/class/video/depth/"]);
   EXPECT_EQ("16", Written()["dev/#_v/class/video/bpp/"]);
   const std::string audio = "n/class/audio/";
   edtest::WordsDb words({audio + "emulation", audio + "emulation/sb16/hostdev",
                          audio + "emulation/sb16/autodetect", audio + "emulation/es1371/hostdev",
                          audio + "emulation/es1371/autodetect"});
   // Both emulations have values, and they differ. A read from the wrong sub-key would return
   // "/dev/dsp9" with auto-detect on, where "/dev/dsp2" with auto-detect off is expected.
   for (const auto &v : Values{{audio + "emulation", "sb16"},
                               {audio + "emulation/sb16/hostdev", "/dev/dsp2"},
                               {audio + "emulation/sb16/autodetect", "0"},
                               {audio + "emulation/es1371/hostdev", "/dev/dsp9"},
                               {audio + "emulation/es1371/autodetect", "1"}}) {
      words.ctx->Set("/" + v.first, vmdb::Value(v.second));
   }
   Audio read(edit.get());
   // No node path is set here, as the values checked below all lie under the class path that is
   // passed in.
   read.Read(words.ctx, "/" + audio);
   Audio *sound = &read;

   EXPECT_EQ(Audio::EMULATION_SB16, sound->GetEmulation());
   EXPECT_EQ("/dev/dsp2", sound->GetHostDevice());
   EXPECT_FALSE(sound->GetAutoDetect());
}

TEST_F(MoreDeviceTest, TheConfigurationHoldsElevenListsWithTheHostsLimits)
{
   EXPECT_EQ(&edit->nicList, edit->GetDeviceList(DEVICE_NIC));
   EXPECT_EQ(&edit->ideCtlrList, edit->GetDeviceList(DEVICE_IDE_CTLR));
   // Class numbers 4, 5 and 6 lie inside the range but have no list, while -1, 14 and 15 lie
   // outside it. Both kinds give null, so a caller has to check the result.
   for (int none : {-1, 4, 5, 6, 14, 15}) {
      EXPECT_EQ(nullptr, edit->GetDeviceList(none)) << none;
   }
   int lists = 0;
   // Classes 0 to 13 are fourteen numbers; without the three that have no list, eleven remain. A
   // new list changes this count and the size of AllLists() below.
   for (int cls = 0; cls <= 13; cls++) {
      lists += edit->GetDeviceList(cls) != nullptr;
   }
   EXPECT_EQ(11, lists);
   EXPECT_EQ(11u, edit->AllLists().size());
   // Nothing has been loaded in this test, so building the configuration must not fill a list by
   // itself.
   for (DeviceListBase *list : edit->AllLists()) {
      EXPECT_TRUE(list->GetDevices().empty());
   }
   EXPECT_EQ(1, edit->cpuList.GetMaxDevices());
   EXPECT_EQ(1, edit->memoryList.GetMaxDevices());
   EXPECT_EQ(1, edit->videoList.GetMaxDevices());
   // The number of IDE controllers is asked for under the class of the IDE devices, not under
   // DEVICE_IDE_CTLR.
   EXPECT_EQ(host->GetDeviceLimits(DEVICE_IDE_DEV), edit->ideCtlrList.GetMaxDevices());
   EXPECT_EQ(host->GetDeviceLimits(DEVICE_NIC), edit->nicList.GetMaxDevices());

   /* A host that allows no controllers, or reports a negative number. */
   for (const char *limit : {"0", "-3"}) {
      ASSERT_GE(Vmdb_Set(ctx, (kHostPath + "cfgLimits/dev/ideDev/maxCtlr").c_str(), limit), 0);
      ASSERT_GE(Vmdb_Set(ctx, (kHostPath + "cfgLimits/dev/scsiDev/maxCtlr").c_str(), limit), 0);
      // Built only after the limits are set, because a list receives its maximum when it is
      // constructed. The negative limit must come out as 0, so that CanAdd compares against a
      // sensible number.
      edtest::Editable none(host.get(), vm.get());
      EXPECT_EQ(0, none.ideCtlrList.GetMaxDevices()) << limit;
      EXPECT_FALSE(none.ideCtlrList.CanAdd());
      EXPECT_FALSE(none.scsiCtlrList.CanAdd());
      // A full list reports itself by throwing, not by returning null, so callers either ask
      // CanAdd first or handle cui::Error.
      EXPECT_THROW(none.scsiCtlrList.AddNew(), cui::Error);
   }
}

} // namespace
