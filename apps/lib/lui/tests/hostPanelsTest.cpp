/*
 * hostPanelsTest.cpp --
 *
 *    The toolkit's panels that read a host, over the console's own host
 *    services on a real display: the processor-count frame over the
 *    model's processor device of an edited configuration, and the About
 *    box.
 */
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "cuiHarness.h"
#include "logCapture.h"
#include "vmdbSchemaDecl.h"
#include "dlgFixture.h"
#include "lui/aboutDlg.h"
#include "lui/device/cpu.h"
#include "preference.h"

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

class HostPanelsTest : public cuitest::ConsoleTest
{
protected:
   const std::string kHostPath = "/host2/#_client/";

   HostPanelsTest()
   {
      guitest::SessionOptions options;
      options.width = dlgtest::SCREEN_WIDTH;
      options.height = dlgtest::SCREEN_HEIGHT;
      mStarted = guitest::Session::Start(options, &mWhy);
   }

   void BeforeStart() override { PreferenceSetHostDefaultsPath((home / "host-config").c_str()); }

   void SetUp() override
   {
      ASSERT_TRUE(mStarted) << mWhy;
      ConsoleTest::SetUp();
      ASSERT_TRUE(RunUntil([&] { return !Get(kHostPath + "info/os/type").empty(); }));
      host = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kHostPath);
      owner = std::make_unique<dlgtest::Owner>();
      owner->move(100, 100);
   }

   void TearDown() override
   {
      owner.reset();
      guitest::Settle();
      host.reset();
      ConsoleTest::TearDown();
      PreferenceSetHostDefaultsPath(nullptr);
   }

   void SetHost(const std::string &node, const vmdb::Value &value)
   {
      appCtx()[kHostPath + node] = value;
   }

   std::unique_ptr<cui::Host> host;
   std::unique_ptr<dlgtest::Owner> owner;
   bool mStarted = false;
   std::string mWhy;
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
   for (Gtk::Widget *w : table.get_children()) {
      auto *label = dynamic_cast<Gtk::Label *>(w);
      if (label == nullptr) {
         continue;
      }
      guint left = 0, top = 0;
      gtk_container_child_get(GTK_CONTAINER(table.gobj()), GTK_WIDGET(label->gobj()),
                              "left-attach", &left, "top-attach", &top, NULL);
      if (left == 0) {
         captions[(int)top] = label->get_label();
         float x = 0, y = 0;
         label->get_alignment(x, y);
         EXPECT_EQ(1.0f, x) << label->get_text();
      } else {
         values[(int)top] = label->get_text();
         EXPECT_TRUE(label->get_selectable()) << label->get_text();
      }
   }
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
   for (Gtk::Widget *w : table.get_children()) {
      auto *label = dynamic_cast<Gtk::Label *>(w);
      if (label == nullptr) {
         continue;
      }
      guint left = 0, top = 0;
      gtk_container_child_get(GTK_CONTAINER(table.gobj()), GTK_WIDGET(label->gobj()),
                              "left-attach", &left, "top-attach", &top, NULL);
      if (left == 0) {
         rowOf[label->get_text()] = (int)top;
      } else {
         values[(int)top] = label->get_text();
      }
   }
   EXPECT_EQ("host1", values[rowOf["Hostname:"]]);
   EXPECT_EQ("", values[rowOf["Memory:"]]);
   EXPECT_NE(std::string::npos, log.Log().find("About box: cannot read the host's memory size"))
      << log.Log();
}

} // namespace
