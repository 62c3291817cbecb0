/*
 * Words of a peer outside the lists of the landed schema, and answers no
 * host gives this console.  Every peer with that schema has its words
 * refused by its own database, and the console's database declares the
 * same lists, so a peer cannot hand such a word to the console: the
 * machine here is a tree of the test's own, declared beside the console's
 * own nodes with plain string nodes, and the test plays the peer on it
 * (values written through a context of its own, commands answered as a
 * host answers them).
 *
 *   - a recording's status other than "recording"/"stopped" keeps the
 *     movie watched;
 *   - a USB state other than "connected"/"disconnected" leaves the device
 *     out;
 *   - a grab state outside the four reads as "ungrabbedHard";
 *   - a missing file of a kind outside the four gets no filters;
 *   - a current-state clone whose snapshot fails, or is reported without
 *     a UID, ends at the completion slot;
 *   - a screen capture answered "done" reaches the done slot (on a mounted
 *     machine the VM client answers every capture with its no-display
 *     error before any display could);
 *   - a guest that can set its resolution on a tree without the job array
 *     (a peer of another schema): the fit's job cannot be built, and the
 *     fit ends at its error slot.
 */

#include <stdarg.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cui/duz.h"
#include "cui/vmMovie.h"
#include "cuiHarness.h"
#include "runtimeHooks.h"
#include "vmFixture.h"

namespace {

using vmtest::Heard;

std::string gLog;

void
RecordLog(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

/* The command array of a machine or of its display: the operations the
 * tests answer, each with its inputs and outputs, and the status block. */
#define PLAIN_CMD_ARRAY(...)                                  \
   SD_NODE("cmd"), SD_ENTER,                                  \
      SD_NODE("##"), SD_ENTER,                                \
         SD_ONEOF("op"), SD_ENTER, __VA_ARGS__, SD_LEAVE,     \
         SD_BLOCK(VmdbSchemaDeclCmdStatus),                   \
         SD_PROTECTION(7),                                    \
      SD_LEAVE,                                               \
   SD_LEAVE

/* A powered-on machine under "/plain/#/" with plain nodes only. */
const VmdbSchemaDeclStep kPlainTree[] = {
   SD_PROTECTION(7),
   SD_NODE("plain"), SD_ENTER,
   SD_NODE("#"), SD_ENTER,
      SD_STR("cfgPath"), SD_STR("status"), SD_BOOL("present", "1"),
      SD_NODE("msg"), SD_NODE("snapshot"),
      PLAIN_CMD_ARRAY(
         SD_NODE("checkMissingFiles"), SD_ENTER,
            SD_NODE("in"), SD_ENTER, SD_BOOL("disksRW", "0"), SD_LEAVE,
            SD_NODE("out"), SD_ENTER, SD_STR("filename"), SD_STR("fileType"), SD_LEAVE,
         SD_LEAVE,
         SD_NODE("createSnapshot"), SD_ENTER,
            SD_NODE("in"), SD_ENTER, SD_STR("displayName"), SD_LEAVE,
            SD_NODE("out"), SD_ENTER, SD_STR("snapshotUID"), SD_LEAVE,
         SD_LEAVE,
         SD_NODE("snapshotClone"), SD_ENTER,
            SD_NODE("in"), SD_ENTER,
               SD_INT("snapshotUID", "0"), SD_STR("newCfgFilename"), SD_STR("newDisplayname"),
               SD_BOOL("linked", "0"), SD_BOOL("createDir", "0"),
            SD_LEAVE,
         SD_LEAVE),
      SD_NODE("ruk"), SD_ENTER,
         SD_INT("cfgVersion", "8"), SD_STR("localDuzOwner"),
         SD_NODE("execState"), SD_ENTER, SD_STR("val"), SD_STR("new"), SD_LEAVE,
         SD_NODE("cfgState"), SD_ENTER,
            SD_STR("new"),
            SD_NODE("val"), SD_ENTER,
               SD_STR("name"), SD_STR("annotation"), SD_STR("powerType"), SD_STR("guestOS"),
               SD_BOOL("inVMTeam", "0"), SD_NODE("dev"),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("chkptState"), SD_ENTER, SD_STR("new"), SD_LEAVE,
         SD_NODE("snapshot"), SD_ENTER, SD_BOOL("powerOffActionEnabled", "0"), SD_LEAVE,
         SD_NODE("guestTools"), SD_ENTER,
            SD_NODE("installState"), SD_ENTER, SD_STR("val"), SD_LEAVE,
         SD_LEAVE,
         SD_NODE("remDev"), SD_NODE("connections"), SD_NODE("upgradeJob"),
         SD_NODE("usbDev"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_BOOL("present", "0"), SD_STR("name"),
               SD_NODE("connectState"), SD_ENTER,
                  SD_STR("val"), SD_ENTER,
                     SD_NODE("connected"), SD_ENTER, SD_INT("port", "0"), SD_LEAVE,
                  SD_LEAVE,
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("guest"), SD_ENTER,
         SD_NODE("caps"), SD_ENTER,
            SD_BOOL("openUrl", "0"), SD_BOOL("resolutionSet", "0"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("duz"), SD_ENTER,
         SD_BOOL("present", "0"), SD_BOOL("releaseEvent", "0"), SD_NODE("msg"),
         SD_NODE("virtualScreen"),
         SD_NODE("windowSize"),
         SD_NODE("grabState"), SD_ENTER, SD_STR("val"), SD_LEAVE,
         SD_NODE("uiHookedKeys"), SD_ENTER, SD_STR("pressed"), SD_LEAVE,
         SD_NODE("captureScreenJob"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_NODE("in"), SD_ENTER, SD_STR("fileName"), SD_STR("imageType"), SD_LEAVE,
               SD_BOOL("run", "0"),
               SD_BLOCK(VmdbSchemaDeclReqStatus),
               SD_PROTECTION(7),
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("recordings"), SD_ENTER,
            SD_NODE("#"), SD_ENTER, SD_STR("status"), SD_LEAVE,
         SD_LEAVE,
         PLAIN_CMD_ARRAY(
            SD_NODE("beginRecording"), SD_ENTER,
               SD_NODE("in"), SD_ENTER,
                  SD_STR("filename"), SD_STR("quality"), SD_BOOL("encodeEmptyFrames", "0"),
               SD_LEAVE,
               SD_NODE("out"), SD_ENTER, SD_STR("index"), SD_LEAVE,
            SD_LEAVE,
            SD_NODE("endRecording"), SD_ENTER,
               SD_NODE("in"), SD_ENTER, SD_STR("index"), SD_LEAVE,
            SD_LEAVE),
      SD_LEAVE,
   SD_LEAVE,
   SD_LEAVE,
};

/*
 * The machine of the test's own, its VM object on the console's own host
 * object, and the peer's side: a context that writes as another client,
 * and the answer to a command the console sent.
 */
class PlainTreeTest : public cuitest::ConsoleTest {
protected:
   const std::string kHostPath = "/host2/#_client/";
   const std::string root = "/plain/#pw/";
   std::unique_ptr<cui::Host> host;
   cuitest::RecordingDlgMgr dlgs;
   std::unique_ptr<cui::VM> vm;
   VmdbCtx *peer = nullptr;
   RuntimeHooks saved = {};

   void SetUp() override
   {
      ConsoleTest::SetUp();
      saved = *RuntimeHooks_Get();
      RuntimeHooks hooks = saved;
      hooks.logV = RecordLog;
      RuntimeHooks_Install(&hooks);
      gLog.clear();

      VmdbSchemaDeclCtx decl;
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InitCtx(&decl, db, "/"));
      VMDB_SCHEMA_DECL_RUN(&decl, "plainTree", kPlainTree);
      ASSERT_GE(decl.status, 0);
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &peer));
      ASSERT_TRUE(Write("cfgPath", "/vms/plain/plain.ruk"));
      ASSERT_TRUE(Write("ruk/cfgVersion", "8"));
      ASSERT_TRUE(Write("ruk/cfgState/val/name", "plain"));
      ASSERT_TRUE(Write("ruk/execState/val", "poweredOn"));
      ASSERT_TRUE(Write("duz/present", "1"));

      ASSERT_TRUE(RunUntil([&] { return !Get(kHostPath + "info/hostname").empty(); }));
      host = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kHostPath);
      vm = std::make_unique<cui::VM>(appCtx(), root, &dlgs, host.get());
   }
   void TearDown() override
   {
      vm.reset();
      host.reset();
      if (peer != nullptr) {
         Vmdb_FreeCtx(peer);
      }
      RuntimeHooks_Install(&saved);
      ConsoleTest::TearDown();
   }

   /* The peer writes `value` at `node` (below the machine); the console
    * has it once this returns true. */
   bool Write(const std::string &node, const std::string &value)
   {
      const std::string path = root + node;
      VmdbResult res = Vmdb_Set(peer, path.c_str(), value.c_str());
      if (res < 0) {
         ADD_FAILURE() << path << " = " << value << ": " << Vmdb_GetErrorText(res);
         return false;
      }
      return RunUntil([&] { return Get(path) == value; });
   }

   /* The console's unanswered command of `op` under `array` ("cmd/" or
    * "duz/cmd/"), answered with `outputs` and then `status`; its element,
    * or "" when none came. */
   std::string Answer(const std::string &array, const std::string &op,
                      const std::vector<std::pair<std::string, std::string>> &outputs,
                      const std::string &status = "done")
   {
      std::string found;
      RunUntil([&] {
         for (const std::string &e : Elements(array)) {
            if (Get(e + "op") == op && Get(e + "status").empty()) {
               found = e;
            }
         }
         return !found.empty();
      });
      if (found.empty()) {
         ADD_FAILURE() << "no " << op << " under " << array;
         return "";
      }
      for (const auto &o : outputs) {
         EXPECT_EQ(VMDB_S_OK,
                   Vmdb_Set(peer, (found + "op/" + op + "/out/" + o.first).c_str(),
                            o.second.c_str()))
            << o.first;
      }
      EXPECT_EQ(VMDB_S_OK, Vmdb_Set(peer, (found + "status").c_str(), status.c_str()));
      return found;
   }

   /* The elements under `array` (below the machine; an array of commands
    * "##", of jobs "#"), absolute. */
   std::vector<std::string> Elements(const std::string &array, const std::string &pattern = "##")
   {
      std::vector<std::string> out;
      char child[VMDB_PATH_SIZE];
      std::string at = root + array + pattern;
      if (Vmdb_GetNextSibling(peer, at.c_str(), child) != VMDB_S_OK) {
         return out;
      }
      do {
         /* Siblings come back relative to the root, with their "/". */
         at = child[0] == '/' ? child : "/" + std::string(child);
         out.push_back(at.back() == '/' ? at : at + "/");
      } while (Vmdb_GetNextSibling(peer, at.c_str(), child) == VMDB_S_OK);
      return out;
   }

   /* The operations the console sent under `array`, in order. */
   std::vector<std::string> Ops(const std::string &array)
   {
      std::vector<std::string> ops;
      for (const std::string &e : Elements(array)) {
         ops.push_back(Get(e + "op"));
      }
      return ops;
   }
};

/*
 * A status word the movie does not know is logged and changes nothing:
 * the state stays Unknown, "stopped" is not emitted and the status is
 * still watched, so a later "stopped" ends the movie.
 */
TEST_F(PlainTreeTest, AnUnknownRecordingStatusKeepsTheMovieWatched)
{
   vm->CreateMovie(home / "plain Movie.avi", cui::Movie::High, false);
   cui::Movie *movie = vm->GetMovie();
   ASSERT_NE(nullptr, movie);
   std::vector<std::string> heard;
   movie->stateChanged.connect([&] { heard.push_back("stateChanged"); });
   movie->stopped.connect([&] { heard.push_back("stopped"); });
   Heard begun;
   movie->BeginRecording(begun.Error());
   ASSERT_TRUE(Write("duz/recordings/#r1/status", "paused"));
   ASSERT_FALSE(Answer("duz/cmd/", "beginRecording", {{"index", "#r1"}}).empty()) << begun.text;
   ASSERT_TRUE(RunUntil([&] { return !heard.empty(); }));
   EXPECT_FALSE(begun.Any()) << begun.text;
   EXPECT_EQ(cui::Movie::Unknown, movie->GetState());
   EXPECT_NE(std::string::npos, gLog.find("MOVIE: recording #r1 reads \"paused\"; still watched"))
      << gLog;

   ASSERT_TRUE(Write("duz/recordings/#r1/status", "stalled"));
   EXPECT_EQ(cui::Movie::Unknown, movie->GetState());
   EXPECT_EQ(vm->GetMovie(), movie);
   EXPECT_EQ(0, std::count(heard.begin(), heard.end(), "stopped"));

   ASSERT_TRUE(Write("duz/recordings/#r1/status", "stopped"));
   ASSERT_TRUE(RunUntil([&] { return vm->GetMovie() == nullptr; }));
   ASSERT_FALSE(heard.empty());
   EXPECT_EQ("stopped", heard.back());
   EXPECT_EQ(1, std::count(heard.begin(), heard.end(), "stopped"));
}

/* A USB state word other than the two is logged and its device left out;
 * the known ones around it are listed as before. */
TEST_F(PlainTreeTest, AUSBDeviceInAnUnknownStateIsLeftOut)
{
   const struct {
      const char *key;
      const char *state;
      const char *port;
   } devices[] = {
      {"#u1", "connected", "1"}, {"#u2", "connecting", "2"}, {"#u3", "disconnected", nullptr}};
   for (const auto &d : devices) {
      const std::string el = std::string("ruk/usbDev/") + d.key + "/";
      ASSERT_TRUE(Write(el + "name", std::string("stick ") + d.key));
      if (d.port != nullptr) {
         ASSERT_TRUE(Write(el + "connectState/val/connected/port", d.port));
      }
      ASSERT_TRUE(Write(el + "connectState/val", d.state));
      ASSERT_TRUE(Write(el + "present", "1"));
   }
   unsigned int connected = 99;
   std::vector<cui::VM::USBDeviceInfo> list = vm->GetUSBDevices(&connected);
   EXPECT_EQ(1u, connected);
   std::vector<std::string> names;
   for (const auto &i : list) {
      names.push_back(i.name + "@" + std::to_string(i.port));
   }
   EXPECT_EQ((std::vector<std::string>{"stick #u1@1", "stick #u3@0"}), names);
   EXPECT_NE(std::string::npos,
             gLog.find("USB device " + root + "ruk/usbDev/#u2/ in state \"connecting\"; left out"))
      << gLog;
}

/* A grab word outside the four reads as the safe default, with a log
 * line, and is heard as a change like any other. */
TEST_F(PlainTreeTest, AnUnknownGrabStateReadsAsUngrabbedHard)
{
   cui::DUZ duz(client, vm.get());
   int changes = 0;
   duz.grabStateChanged.connect([&] { changes++; });
   ASSERT_TRUE(Write("duz/grabState/val", "grabbedMotion"));
   ASSERT_TRUE(RunUntil([&] { return changes == 1; }));
   EXPECT_EQ(cui::DUZ::GrabbedMotion, duz.GetGrabState());
   ASSERT_TRUE(Write("duz/grabState/val", "grabbedTight"));
   ASSERT_TRUE(RunUntil([&] { return changes == 2; }));
   EXPECT_EQ(cui::DUZ::UngrabbedHard, duz.GetGrabState());
   EXPECT_NE(std::string::npos,
             gLog.find("DUZ: unknown grab state \"grabbedTight\" of " + root +
                       " read as ungrabbedHard"))
      << gLog;
}

/* A missing file of a kind outside the four is still asked for, in a
 * browser with no filters, and the kind is logged. */
TEST_F(PlainTreeTest, AMissingFileOfAnUnlistedKindGetsNoFiltersAndALogLine)
{
   Heard h;
   bool continued = false;
   vm->CheckMissingFiles("The clone needs it.", false, h.Error(), [&] { continued = true; });
   ASSERT_FALSE(Answer("cmd/", "checkMissingFiles",
                       {{"filename", "/vms/plain/plain.nvram"}, {"fileType", "firmware"}})
                   .empty());
   ASSERT_TRUE(RunUntil([&] { return !dlgs.created.empty() || h.Any(); })) << h.text;
   ASSERT_EQ("question", dlgs.created.back().kind) << h.text;
   EXPECT_EQ(0u, dlgs.created.back().text.find("File not found: /vms/plain/plain.nvram"));
   dlgs.Press(dlgs.created.back().dlg, 0);
   ASSERT_EQ(2u, dlgs.created.size());
   const cuitest::Created b = dlgs.created.back();
   EXPECT_EQ("hostFileBrowser", b.kind);
   EXPECT_EQ("/vms/plain", b.secondary);
   EXPECT_TRUE(b.filters.empty());
   EXPECT_EQ(-1, b.filterIndex);
   EXPECT_NE(std::string::npos, gLog.find("missing file of unknown kind \"firmware\": no filters"))
      << gLog;
   b.dlg->cancelled = true;
   dlgs.Press(b.dlg, 0);
   ASSERT_TRUE(RunUntil([&] { return h.Any(); }));
   EXPECT_EQ(1, h.errors);
   EXPECT_TRUE(h.cancelled);
   EXPECT_FALSE(continued);
}

/*
 * A current-state linked clone whose snapshot the host refuses, or reports
 * done without its UID: the clone ends at the completion slot, once, not
 * cancelled; no clone is asked for and the snapshot-taken slot is not
 * called.
 */
TEST_F(PlainTreeTest, ACurrentStateCloneEndsWhereItsSnapshotFails)
{
   const struct {
      const char *what;
      const char *status;
      std::vector<std::pair<std::string, std::string>> outputs;
      const char *text;   // "" for the host's own
   } cases[] = {
      {"refused", "error", {}, ""},
      {"no UID", "done", {}, "The snapshot to clone from was not reported by the host."},
      {"UID 0", "done", {{"snapshotUID", "0"}},
       "The snapshot to clone from was not reported by the host."},
      {"UID not a number", "done", {{"snapshotUID", "first"}},
       "The snapshot to clone from was not reported by the host."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Heard h;
      int taken = 0;
      vm->Clone(0, cui::VM::Linked, "copy", "/vms/copy/copy.ruk", h.Error(), h.Done(),
                [&] { taken++; });
      ASSERT_FALSE(Answer("cmd/", "checkMissingFiles", {}).empty());
      ASSERT_FALSE(Answer("cmd/", "createSnapshot", c.outputs, c.status).empty());
      ASSERT_TRUE(RunUntil([&] { return h.Any(); }));
      Drain();
      EXPECT_EQ(1, h.errors);
      EXPECT_EQ(0, h.done);
      EXPECT_FALSE(h.cancelled);
      if (c.text[0] != '\0') {
         EXPECT_EQ(c.text, h.text);
      }
      EXPECT_EQ(0, taken);
      /* Answered commands go with their outcome; a clone would wait. */
      EXPECT_EQ(std::vector<std::string>(), Ops("cmd/"));
   }
}

/* The capture job's answer ends the capture: "done" at the done slot,
 * "error" at the error slot with the job's text, each once. */
TEST_F(PlainTreeTest, ACaptureEndsOnItsJobsAnswer)
{
   const struct {
      const char *status;
      int done, errors;
   } cases[] = {{"done", 1, 0}, {"error", 0, 1}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.status);
      const std::string shot = home / (std::string("plain ") + c.status + ".bmp");
      Heard h;
      vm->CaptureScreen(shot, cui::VM::ImageBmp, h.Error(), h.Done());
      std::string job;
      ASSERT_TRUE(RunUntil([&] {
         for (const std::string &e : Elements("duz/captureScreenJob/", "#")) {
            if (Get(e + "run") == "1" && Get(e + "status").empty()) {
               job = e;
            }
         }
         return !job.empty();
      }));
      EXPECT_EQ(shot, Get(job + "in/fileName"));
      EXPECT_EQ("bmp", Get(job + "in/imageType"));
      Drain();
      EXPECT_FALSE(h.Any()) << "nothing before the job's answer";
      /* As a display answers: the status and its text in one commit. */
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(peer));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(peer, (job + "status").c_str(), c.status));
      if (c.errors != 0) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(peer, (job + "status/error/text").c_str(), "no screen"));
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(peer, true));
      ASSERT_TRUE(RunUntil([&] { return h.Any(); }));
      Drain();
      EXPECT_EQ(c.done, h.done);
      EXPECT_EQ(c.errors, h.errors);
      EXPECT_FALSE(h.cancelled);
      EXPECT_EQ(c.errors != 0 ? "no screen" : "", h.text);
   }
}

/*
 * The guest says it can set its resolution, but the tree has no job array
 * to ask it through: building the job fails within the call, the failure
 * is shown, and the caller hears of the end at its error slot, once, never
 * at the done slot (the toolkit's fit waits for one of them).
 */
TEST_F(PlainTreeTest, AFitWhoseJobCannotBeBuiltEndsAtItsErrorSlot)
{
   ASSERT_TRUE(Write("guest/caps/resolutionSet", "1"));
   ASSERT_TRUE(RunUntil([&] { return vm->CanSetGuestResolution(); }));
   Heard h;
   vm->FitGuestToWindow(800, 600, h.Error(), h.Done());
   EXPECT_EQ(1, h.errors) << "within the call";
   Drain();
   EXPECT_EQ(1, h.errors);
   EXPECT_EQ(0, h.done);
   EXPECT_FALSE(h.cancelled);
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ(0u, dlgs.created[0].text.find("Failed to fit guest to window: "))
      << dlgs.created[0].text;
   EXPECT_NE(std::string::npos, dlgs.created[0].text.find(h.text)) << h.text;
}

} // namespace
