/*
 * hostPanelsTest.cpp --
 *
 *    The toolkit's panels that read a host, over the console's own host
 *    services on a real display: the processor-count frame over the
 *    model's processor device, free-standing and of a machine's
 *    configuration loaded through the model, and the About box.
 */
#include <functional>

#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "editableFixture.h"
#include "logCapture.h"
#include "lui/aboutDlg.h"
#include "lui/device/cpu.h"
#include "vmdbSchemaDecl.h"
// After the model's headers: the fixture brings in X's headers, whose
// macros (None among them) clash with the model's names.
#include "luiConsoleFixture.h"

namespace {

/* The configuration being edited: the model's own base, loaded by the test. */
class Editable : public cui::VMEditable
{
public:
   explicit Editable(cui::Host *host)
      : VMEditable(host)
   {
   }
   void Load() override {}
   void Commit(const cui::CompletionSlot &, const sigc::slot<void> &onDone) override { onDone(); }
   bool IsStale() override { return false; }
   cui::VM *GetVM() override { return nullptr; }
};

class HostPanelsTest : public luitest::ConsoleFixture
{
protected:
   void SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(ConsoleFixture::SetUp());
      host = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kHostPath);
   }

   void TearDownAfterOwner() override { host.reset(); }

   void SetHost(const std::string &node, const vmdb::Value &value)
   {
      appCtx()[kHostPath + node] = value;
   }

   std::unique_ptr<cui::Host> host;
};

struct CpuView {
   bool one, two, other, otherShown, warning;
   const char *otherLabel;
};

CpuView
Look(lui::device::CPU &frame)
{
   return {frame.GetChoice(0).get_active(), frame.GetChoice(1).get_active(),
           frame.GetOther().get_active(),   frame.GetOther().get_visible(),
           frame.GetWarning().get_visible(), nullptr};
}

TEST_F(HostPanelsTest, TheProcessorFrameFollowsItsDeviceAndWarnsForTheHost)
{
   Editable editable(host.get());
   const struct Case {
      const char *name;
      int hostCpus;
      int count;
      CpuView expected;
   } cases[] = {
      {"one", 4, 1, {true, false, false, false, false}},
      {"two on a single processor", 1, 2, {false, true, false, false, true}},
      {"two on two", 2, 2, {false, true, false, false, false}},
      {"four", 8, 4, {false, false, true, true, true}},
   };
   for (const Case &c : cases) {
      SetHost("info/logCpuNum/", vmdb::Value(c.hostCpus));
      cui::vmdevice::CPU device(&editable);
      device.SetCount(c.count);
      lui::device::CPU frame(&editable, &device);
      CpuView v = Look(frame);
      EXPECT_EQ(c.expected.one, v.one) << c.name;
      EXPECT_EQ(c.expected.two, v.two) << c.name;
      EXPECT_EQ(c.expected.other, v.other) << c.name;
      EXPECT_EQ(c.expected.otherShown, v.otherShown) << c.name;
      EXPECT_EQ(c.expected.warning, v.warning) << c.name;
      EXPECT_EQ(c.count, device.GetCount()) << c.name;
      EXPECT_EQ("Ot_her (" + std::to_string(c.count) + ")", frame.GetOther().get_label())
         << c.name;
   }

   // Four: choosing One writes 1, the other choice again writes 4 back.
   cui::vmdevice::CPU device(&editable);
   device.SetCount(4);
   lui::device::CPU frame(&editable, &device);
   frame.GetChoice(0).set_active(true);
   EXPECT_EQ(1, device.GetCount());
   EXPECT_FALSE(frame.GetWarning().get_visible());
   frame.GetOther().set_active(true);
   EXPECT_EQ(4, device.GetCount());
   EXPECT_TRUE(frame.GetWarning().get_visible());
   // After the user's choice a change in the device selects its button
   // but no longer relabels the other choice.
   device.SetCount(2);
   EXPECT_TRUE(frame.GetChoice(1).get_active());
   EXPECT_EQ("Ot_her (4)", frame.GetOther().get_label());
}

/*
 * The frame over the processor device of the "every device" sample
 * machine's configuration, loaded through the model (the host services
 * keep the machine powered off).  Another console sets the machine's
 * count, and the device reads it as the configuration's load does.
 */
class LoadedProcessorTest : public edtest::EditableTest
{
protected:
   LoadedProcessorTest()
   {
      guitest::SessionOptions options;
      options.width = dlgtest::SCREEN_WIDTH;
      options.height = dlgtest::SCREEN_HEIGHT;
      mStarted = guitest::Session::Start(options, &mWhy);
   }

   void SetUp() override
   {
      ASSERT_TRUE(mStarted) << mWhy;
      EditableTest::SetUp();
   }

   /* The machine's stored count, set as another console sets it. */
   bool SetStoredCount(int count)
   {
      return ChangeCfg(
         {{"dev/#_vcpu/class", "vcpu"}, {"dev/#_vcpu/class/vcpu/num", std::to_string(count)}});
   }

   /* The configuration's one processor device, after a fresh load. */
   cui::vmdevice::CPU *LoadedDevice()
   {
      LoadCopy();
      if (copy->cpuList.GetDevices().size() != 1) {
         ADD_FAILURE() << copy->cpuList.GetDevices().size() << " processor devices";
         return nullptr;
      }
      return dynamic_cast<cui::vmdevice::CPU *>(copy->cpuList.GetDevices()[0]);
   }

   /* What the configuration writes for its processors. */
   std::string WrittenCount()
   {
      NewLocal();
      WriteCopy();
      edtest::Values written = Written();
      auto it = written.find("dev/#_vcpu/class/vcpu/num/");
      return it != written.end() ? it->second : "<not written>";
   }

   bool mStarted = false;
   std::string mWhy;
};

TEST_F(LoadedProcessorTest, TheFrameShowsTheLoadedCountAndFollowsTheModel)
{
   const struct Case {
      const char *name;
      int hostCpus;
      int count;
      CpuView expected;
   } cases[] = {
      {"one", 4, 1, {true, false, false, false, false}},
      {"two on a single processor", 1, 2, {false, true, false, false, true}},
      {"two on two", 2, 2, {false, true, false, false, false}},
      {"four", 8, 4, {false, false, true, true, true}},
   };
   for (const Case &c : cases) {
      appCtx()[kHostPath + "info/logCpuNum/"] = vmdb::Value(c.hostCpus);
      ASSERT_TRUE(SetStoredCount(c.count)) << c.name;
      cui::vmdevice::CPU *device = LoadedDevice();
      ASSERT_NE(nullptr, device) << c.name;
      ASSERT_EQ(c.count, device->GetCount()) << c.name;
      lui::device::CPU frame(copy.get(), device);
      CpuView v = Look(frame);
      EXPECT_EQ(c.expected.one, v.one) << c.name;
      EXPECT_EQ(c.expected.two, v.two) << c.name;
      EXPECT_EQ(c.expected.other, v.other) << c.name;
      EXPECT_EQ(c.expected.otherShown, v.otherShown) << c.name;
      EXPECT_EQ(c.expected.warning, v.warning) << c.name;
      EXPECT_EQ("Ot_her (" + std::to_string(c.count) + ")", frame.GetOther().get_label())
         << c.name;
      EXPECT_EQ(c.count, device->GetCount()) << c.name;
   }

   // Changes the model reads from the machine move the frame (the
   // device's own signal, not the test's), and the buttons the frame
   // activates for them are not the user's choices: the other choice is
   // relabelled each time, and the device keeps the machine's count.
   appCtx()[kHostPath + "info/logCpuNum/"] = vmdb::Value(1);
   ASSERT_TRUE(SetStoredCount(4));
   cui::vmdevice::CPU *device = LoadedDevice();
   ASSERT_NE(nullptr, device);
   lui::device::CPU frame(copy.get(), device);
   ASSERT_TRUE(frame.GetOther().get_active());
   int changes = 0;
   sigc::connection heard = device->changed.connect([&changes] { changes++; });
   ASSERT_TRUE(SetStoredCount(2));
   device->Read(cfgCtx, "dev/#_vcpu/class/vcpu/");
   EXPECT_EQ(1, changes);
   EXPECT_TRUE(frame.GetChoice(1).get_active());
   EXPECT_TRUE(frame.GetWarning().get_visible());   // two on a single processor
   EXPECT_EQ("Ot_her (2)", frame.GetOther().get_label());
   ASSERT_TRUE(SetStoredCount(3));
   device->Read(cfgCtx, "dev/#_vcpu/class/vcpu/");
   heard.disconnect();
   EXPECT_EQ(2, changes);
   EXPECT_EQ(3, device->GetCount());
   EXPECT_TRUE(frame.GetOther().get_active());
   EXPECT_EQ("Ot_her (3)", frame.GetOther().get_label());

   // The user's choices go into what the configuration writes.
   frame.GetChoice(0).set_active(true);
   EXPECT_EQ("1", WrittenCount());
   EXPECT_FALSE(frame.GetWarning().get_visible());
   frame.GetOther().set_active(true);
   EXPECT_EQ("3", WrittenCount());
   EXPECT_TRUE(frame.GetWarning().get_visible());
}

/* Each label of an About box's table, with the column and row it is attached at. */
void
ForEachLabel(Gtk::Table &table, const std::function<void(Gtk::Label &, int left, int top)> &visit)
{
   for (Gtk::Widget *w : table.get_children()) {
      auto *label = dynamic_cast<Gtk::Label *>(w);
      if (label == nullptr) {
         continue;
      }
      guint left = 0, top = 0;
      gtk_container_child_get(GTK_CONTAINER(table.gobj()), GTK_WIDGET(label->gobj()),
                              "left-attach", &left, "top-attach", &top, NULL);
      visit(*label, (int)left, (int)top);
   }
}

TEST_F(HostPanelsTest, TheAboutBoxShowsTheProductTheHostAndTheLog)
{
   SetHost("info/memory/sizeMb/", vmdb::Value(1024));
   auto *about = new lui::AboutDlg(host.get(), "Tamric & Friends", "1.0 build-7",
                                   Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 48, 48));
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   owner->Manage(about);
   ASSERT_TRUE(dlgtest::DlgTest::WaitShown(*about));
   EXPECT_EQ("About Tamric & Friends", about->get_title());

   std::vector<std::pair<Glib::ustring, Glib::ustring>> rows;
   Gtk::Table &table = about->GetTable();
   std::map<int, Glib::ustring> captions, values;
   ForEachLabel(table, [&](Gtk::Label &label, int left, int top) {
      if (left == 0) {
         captions[top] = label.get_label();
         float x = 0, y = 0;
         label.get_alignment(x, y);
         EXPECT_EQ(1.0f, x) << label.get_text();
      } else {
         values[top] = label.get_text();
         EXPECT_TRUE(label.get_selectable()) << label.get_text();
      }
   });
   for (auto &c : captions) {
      rows.push_back({c.second, values[c.first]});
   }
   ASSERT_EQ(6u, rows.size());
   EXPECT_EQ("<b>Product:</b>", rows[0].first);
   EXPECT_EQ("Tamric &amp; Friends", Glib::Markup::escape_text(rows[0].second));
   EXPECT_EQ("1.0 build-7", rows[1].second);
   EXPECT_EQ("<b>Hostname:</b>", rows[2].first);
   EXPECT_EQ(Get(kHostPath + "info/hostname"), rows[2].second.raw());
   EXPECT_EQ("<b>Memory:</b>", rows[3].first);
   EXPECT_EQ("1024 MB", rows[3].second);
   EXPECT_EQ("<b>Host OS version:</b>", rows[4].first);
   EXPECT_EQ("<b>Current UI log file:</b>", rows[5].first);

   // The window grows to every row: no vertical scroll bar.
   Gtk::ScrolledWindow *scroller = nullptr;
   dlgtest::DlgTest::Forall(about, [&scroller](Gtk::Widget *w) {
      if (scroller == nullptr) {
         scroller = dynamic_cast<Gtk::ScrolledWindow *>(w);
      }
   });
   ASSERT_NE(nullptr, scroller);
   EXPECT_FALSE(scroller->get_vscrollbar()->get_visible());
   delete about;
}

/* A caption with markup characters shows them literally. */
TEST_F(HostPanelsTest, AboutCaptionsShowMarkupCharactersLiterally)
{
   auto *about = new lui::AboutDlg(host.get(), "P", "1",
                                   Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 8, 8));
   about->AddRow("Q & <A>:", "v");
   Gtk::Label *shown = nullptr;
   for (Gtk::Widget *w : about->GetTable().get_children()) {
      auto *label = dynamic_cast<Gtk::Label *>(w);
      if (label != nullptr && label->get_text() == "Q & <A>:") {
         shown = label;
      }
   }
   ASSERT_NE(nullptr, shown);
   EXPECT_EQ("<b>Q &amp; &lt;A&gt;:</b>", shown->get_label());
   delete about;
}

/* A host that publishes no memory node (an older or partial peer): the
 * box shows the value empty, logs why, and is built all the same. */
const VmdbSchemaDeclStep kPartialHost[] = {
   SD_NODE("partialHost"), SD_ENTER,
      SD_NODE("info"), SD_ENTER,
         SD_STR("hostname"),
         SD_NODE("os"), SD_ENTER,
            SD_STR("type"),
            SD_NODE("version"), SD_ENTER,
               SD_STR("string"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("setup"), SD_ENTER,
         SD_NODE("product"), SD_ENTER,
            SD_INT("uiVersion", "8"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("vms"), SD_ENTER,
         SD_NODE("registeredvms"),
      SD_LEAVE,
      SD_NODE("dev"),
   SD_LEAVE,
};

TEST_F(HostPanelsTest, AHostValueThatCannotBeReadShowsEmpty)
{
   VmdbSchemaDeclCtx decl;
   ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
   VMDB_SCHEMA_DECL_RUN(&decl, "hostPanelsTest", kPartialHost);
   ASSERT_GE(decl.status, 0);
   appCtx()["/partialHost/info/os/type/"] = vmdb::Value("linux");
   appCtx()["/partialHost/info/hostname/"] = vmdb::Value("host1");
   cui::Host partial(nullptr, cui::NewVmdbCtx(), "/partialHost/");
   ASSERT_THROW((void)partial.GetMemorySizeMb(), std::exception);

   LogCapture log;
   std::unique_ptr<lui::AboutDlg> about;
   ASSERT_NO_THROW(about = std::make_unique<lui::AboutDlg>(
                      &partial, "P", "1", Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 8, 8)));
   Gtk::Table &table = about->GetTable();
   std::map<Glib::ustring, int> rowOf;
   std::map<int, Glib::ustring> values;
   ForEachLabel(table, [&](Gtk::Label &label, int left, int top) {
      if (left == 0) {
         rowOf[label.get_text()] = top;
      } else {
         values[top] = label.get_text();
      }
   });
   EXPECT_EQ("host1", values[rowOf["Hostname:"]]);
   EXPECT_EQ("", values[rowOf["Memory:"]]);
   EXPECT_NE(std::string::npos, log.Log().find("About box: cannot read the host's memory size"))
      << log.Log();
}

} // namespace
