/*
 * vmStatusTest.cpp --
 *
 *    The guest status line on a real machine of the console's own host
 *    services, its messages and tools states written by the machine
 *    process's control channel: a pending message wins without the icon,
 *    a powered-off machine says nothing of its tools, an old machine is
 *    told to upgrade on a host of interface version 6 but not on one of
 *    version 5 (the fixture publisher), disabled acceleration is a
 *    warning, a long message shows its first line cut, and a change after
 *    the widget is gone reaches nothing.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include "authdStandin.h"
#include "guiSession.h"
#include "guiWait.h"
#include "logCapture.h"
#include "pageFixture.h"
#include "prefSettings.h"
#include "standinHost.h"
#include "vmStatus.h"

namespace {

const char kOldMachine[] =
   "config.version = \"7\"\n"
   "virtualHW.version = \"4\"\n"
   "displayName = \"Old machine\"\n"
   "guestOS = \"other\"\n"
   "memsize = \"256\"\n"
   "floppy0.present = \"FALSE\"\n";

bool
AllowClearTextLogin(bool defaultValue, const char *name)
{
   return strcmp(name, "authd.allowClearTextLogin") == 0 ? true : defaultValue;
}

class VmStatusTest : public pagetest::PageTest {
protected:
   VmStatusTest() { mSessionStarted = guitest::Session::Start(guitest::SessionOptions(), &mWhy); }

   void SetUp() override
   {
      ASSERT_TRUE(mSessionStarted) << mWhy;
      PageTest::SetUp();
   }

   void TearDown() override
   {
      if (mStatus != nullptr) {
         gtk_widget_destroy(mStatus);
         g_object_unref(mStatus);
      }
      if (!mCnx.empty()) {
         VMClient_DisconnectHost(client, mCnx.c_str());
      }
      if (mPublisherControl >= 0) {
         close(mPublisherControl);
      }
      if (mHooked) {
         RuntimeHooks_Install(&mSaved);
      }
      PageTest::TearDown();
   }

   /* The status line of the open machine, on a clone of the context. */
   GtkWidget *MakeStatus()
   {
      VmdbCtx *clone = nullptr;
      EXPECT_EQ(VMDB_S_OK, Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_POLL, &clone));
      mStatus = VmStatus_New(clone, vm.c_str());
      g_object_ref_sink(mStatus);
      return mStatus;
   }

   std::string Text() const { return gtk_label_get_text(GTK_LABEL(VM_STATUS(mStatus)->label)); }
   bool Icon() const { return gtk_widget_get_visible(VM_STATUS(mStatus)->icon); }

   /* Waits until the line shows `text` (with the icon or not). */
   bool Shows(const std::string &text, bool icon)
   {
      return RunUntil([&] { return Text() == text && Icon() == icon; });
   }

   /* The fixture publisher (a host of interface version 5), made
    * the current host; false when it could not be. */
   bool CurrentHostIsVersion5()
   {
      int port = 0;
      int listenFd = authdstandin::ListenLoopback(0, &port);
      int pair[2];
      if (listenFd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
         return false;
      }
      fcntl(listenFd, F_SETFD, 0);   // both handed to the publisher
      fcntl(pair[1], F_SETFD, 0);
      bool started = mPublisher.Start({CUI_HOST_STANDIN, "--listen-fd", std::to_string(listenFd),
                                       "--control-fd", std::to_string(pair[1]), "--fixture",
                                       VAZE_FIXTURE_DIR "/win32Host.fixture", "--schema"});
      close(listenFd);
      close(pair[1]);
      mPublisherControl = pair[0];
      if (!started) {
         return false;
      }
      RuntimeHooks hooks = {};
      hooks.prefGetBool = AllowClearTextLogin;   // the publisher speaks no SSL
      mSaved = *RuntimeHooks_Get();
      mHooked = true;
      RuntimeHooks_Install(&hooks);
      char cnx[VMDB_PATH_SIZE] = "";
      if (VMClient_ConnectHost(client, ("127.0.0.1:" + std::to_string(port)).c_str(),
                               standintest::kUser, "any", cnx) != VMDB_S_OK) {
         return false;
      }
      mCnx = cnx;
      VMClientHost *hosts = nullptr;
      size_t count = 0;
      if (VMClient_GetHostList(client, cnx, &hosts, &count) != VMDB_S_OK || count != 1) {
         VMClient_FreeHostList(hosts, count);
         return false;
      }
      std::string host = hosts[0].hostPath;
      VMClient_FreeHostList(hosts, count);
      int version = 0;
      return VMClient_MountHost(client, cnx, host.c_str()) == VMDB_S_OK &&
             RunUntil([&] { return Get(host + "setup/product/uiVersion") == "5"; }) &&
             VAZEVmdb_AppSetCurrentHost(ctx, host.c_str()) == VMDB_S_OK &&
             VAZEVmdb_AppGetHostVersion(ctx, &version) == VMDB_S_OK && version == 5;
   }

   bool mSessionStarted = false;
   std::string mWhy;
   GtkWidget *mStatus = nullptr;
   standintest::Program mPublisher;
   int mPublisherControl = -1;
   std::string mCnx;
   RuntimeHooks mSaved = {};
   bool mHooked = false;
};

TEST_F(VmStatusTest, APendingMessageWinsWithoutTheIconAndAPoweredOffMachineSaysNothing)
{
   OpenMachine(pagetest::kPlainDevices, "memory");
   ASSERT_TRUE(Publish("ruk/guestTools/versionStatus", "oldTools"));
   MakeStatus();
   EXPECT_TRUE(Shows("", false)) << "powered off, outdated tools: " << Text();

   ASSERT_TRUE(Publish("ruk/execState/val", "poweredOn"));
   EXPECT_TRUE(Shows("Your version of Tamric Tools is out of date.", true)) << Text();

   ASSERT_TRUE(Publish("msg/status/#1/text", "Preparing to install the guest tools"));
   EXPECT_TRUE(Shows("Preparing to install the guest tools", false)) << Text();
   ASSERT_TRUE(Publish("duz/msg/status/#1/text", "Display connected"));
   EXPECT_TRUE(Shows("Display connected", false)) << "the display's message comes first";

   ASSERT_EQ("ok\n", Control("unset " + vm + "duz/msg/status/#1/"));
   ASSERT_EQ("ok\n", Control("unset " + vm + "msg/status/#1/"));
   const struct Case {
      const char *state;
      const char *text;
   } states[] = {
      {"noTools", "You do not have Tamric Tools installed."},
      {"unknown", "Status of Tamric Tools is unknown."},
      {"ok", ""},
   };
   for (const Case &c : states) {
      ASSERT_TRUE(Publish("ruk/guestTools/versionStatus", c.state));
      EXPECT_TRUE(Shows(c.text, c.text[0] != '\0')) << c.state << ": " << Text();
   }

   ASSERT_TRUE(Publish("ruk/cfgState/val/opt/disableAcceleration", "1"));
   EXPECT_TRUE(Shows("Acceleration has been disabled in this virtual machine.", true));
}

TEST_F(VmStatusTest, AnOldMachineIsToldToUpgradeOnlyOnANewerHost)
{
   OpenMachine(kOldMachine, "memory");
   ASSERT_TRUE(Publish("ruk/execState/val", "poweredOn"));
   ASSERT_TRUE(Publish("ruk/guestTools/versionStatus", "oldTools"));
   MakeStatus();
   EXPECT_TRUE(Shows("You should upgrade your virtual machine.", true)) << Text();

   ASSERT_TRUE(CurrentHostIsVersion5());
   /* Any change under a watched path runs the whole update again. */
   ASSERT_TRUE(Publish("ruk/guestTools/versionStatus", "noTools"));
   EXPECT_TRUE(Shows("You do not have Tamric Tools installed.", true)) << Text();
}

TEST_F(VmStatusTest, AMessageShowsOnlyItsFirstLineCutAndTheLogSaysSo)
{
   OpenMachine(pagetest::kPlainDevices, "memory");
   MakeStatus();
   const std::string kib100(100 * 1024, 'x');
   const struct Case {
      const char *name;
      std::string text, shown;
      bool logged;
   } cases[] = {
      {"100 KiB", kib100, std::string(VMSTATUS_TEXT_MAX, 'x'), true},
      {"just short enough", std::string(VMSTATUS_TEXT_MAX, 'y'),
       std::string(VMSTATUS_TEXT_MAX, 'y'), false},
      {"two lines", "Installing\rthe guest tools", "Installing", true},
      {"not UTF-8", "Caf\xff rest", "Caf", true},
      {"characters, not bytes", std::string(VMSTATUS_TEXT_MAX, 'z') + "\xc3\xa9",
       std::string(VMSTATUS_TEXT_MAX, 'z'), true},
   };
   for (const Case &c : cases) {
      LogCapture log;
      ASSERT_TRUE(Publish("msg/status/#1/text", c.text)) << c.name;
      EXPECT_TRUE(Shows(c.shown, false)) << c.name << ": " << Text().size();
      EXPECT_EQ(c.logged, LogCapture::Log().find("VmStatus: status text of " +
                                                  std::to_string(c.text.size()) + " bytes") !=
                             std::string::npos)
         << c.name << ": " << LogCapture::Log();
   }
}

/*
 * A machine whose process is of another version, as the console's own
 * tree holds it: the schema of this version allows only the tools states
 * it names, the other process's may write more.  Plain text nodes of the
 * watched paths, in the local database.
 */
const VmdbSchemaDeclStep kOtherMachine[] = {
   SD_NODE("other"), SD_ENTER,
      SD_NODE("duz"), SD_ENTER,
         SD_NODE("msg"), SD_ENTER,
            SD_NODE("status"), SD_ENTER,
               SD_NODE("#"), SD_ENTER, SD_STR("text"), SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("msg"), SD_ENTER,
         SD_NODE("status"), SD_ENTER,
            SD_NODE("#"), SD_ENTER, SD_STR("text"), SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("ruk"), SD_ENTER,
         SD_INT("cfgVersion", "8"),
         SD_INT("hwVersion", "4"),
         SD_NODE("cfgState"), SD_ENTER,
            SD_NODE("val"), SD_ENTER,
               SD_NODE("opt"), SD_ENTER, SD_STR("disableAcceleration"), SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("execState"), SD_ENTER, SD_STR("val"), SD_LEAVE,
         SD_NODE("guestTools"), SD_ENTER, SD_STR("versionStatus"), SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

TEST_F(VmStatusTest, AnUnknownToolsStatusIsLoggedAndClears)
{
   VmdbSchemaDeclCtx decl;
   ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
   VMDB_SCHEMA_DECL_RUN(&decl, "vmStatusTest", kOtherMachine);
   ASSERT_GE(decl.status, 0);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/other/ruk/execState/val", "poweredOn"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/other/ruk/guestTools/versionStatus", "notAvailable"));
   vm = "/other/";
   MakeStatus();
   vm.clear();   // no machine of the host services to close
   EXPECT_TRUE(Shows("", false)) << Text();
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/other/ruk/guestTools/versionStatus", "noTools"));
   ASSERT_TRUE(Shows("You do not have Tamric Tools installed.", true)) << Text();

   LogCapture log;
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/other/ruk/guestTools/versionStatus", "halfInstalled"));
   EXPECT_TRUE(Shows("", false)) << Text();
   EXPECT_NE(std::string::npos,
             LogCapture::Log().find("VmStatus: Unknown versionStatus \"halfInstalled\".\n"))
      << LogCapture::Log();
}

TEST_F(VmStatusTest, AChangeAfterTheWidgetIsGoneReachesNothing)
{
   OpenMachine(pagetest::kPlainDevices, "memory");
   MakeStatus();
   ASSERT_TRUE(Publish("msg/status/#1/text", "Saving the state"));
   ASSERT_TRUE(Shows("Saving the state", false));
   gtk_widget_destroy(mStatus);
   EXPECT_EQ(nullptr, VM_STATUS(mStatus)->ctx);
   g_object_unref(mStatus);
   mStatus = nullptr;
   /* Under ASan a call into the freed widget would stop the test here. */
   ASSERT_TRUE(Publish("msg/status/#1/text", "Resuming"));
   ASSERT_TRUE(Publish("ruk/execState/val", "poweredOn"));
}

} // namespace
