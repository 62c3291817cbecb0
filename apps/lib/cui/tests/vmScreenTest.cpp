/*
 * The guest screen through the machine object on a running machine
 * stand-in: the two guest capabilities and the operations that need them,
 * the capture and resolution jobs (read back from the process's tree and
 * answered there, as the display would), full screen behind its hint, and
 * the proposed movie names.
 */

#include <sys/stat.h>

#include <fstream>

#include "cui/prefs.h"
#include "vmRunningFixture.h"

namespace {

using vmtest::Heard;
using vmtest::SignalLog;

typedef vmtest::RunningVMTest VMScreenTest;

TEST_F(VMScreenTest, CapabilitiesAreFalseWhilePoweredOffAndSignalOnlyOnChange)
{
   SignalLog log;
   log.Watch(vm.get());
   ASSERT_TRUE(Write("guest/caps/resolutionSet", "1"));
   ASSERT_TRUE(Write("guest/caps/openUrl", "1"));
   ASSERT_TRUE(Settle());
   EXPECT_FALSE(vm->CanSetGuestResolution());
   EXPECT_FALSE(vm->CanOpenUrl());
   EXPECT_EQ(0, log.Count("resolutionSetCapChanged"));
   EXPECT_EQ(0, log.Count("openUrlCapChanged"));

   ASSERT_TRUE(PowerOn());
   ASSERT_TRUE(RunUntil([&] { return vm->CanSetGuestResolution(); }));
   EXPECT_EQ(1, log.Count("resolutionSetCapChanged"));
   /* The URL capability is read again when its own node changes. */
   ASSERT_TRUE(Write("guest/caps/openUrl", "0"));
   ASSERT_TRUE(Write("guest/caps/openUrl", "1"));
   ASSERT_TRUE(RunUntil([&] { return vm->CanOpenUrl(); }));
   EXPECT_EQ(1, log.Count("openUrlCapChanged"));
   ASSERT_TRUE(Write("guest/caps/resolutionSet", "0"));
   ASSERT_TRUE(Write("guest/caps/resolutionSet", "1"));
   ASSERT_TRUE(Settle());
   EXPECT_EQ(3, log.Count("resolutionSetCapChanged"));

   ASSERT_TRUE(Write("ruk/execState/val", "poweredOff"));
   ASSERT_TRUE(RunUntil([&] { return !vm->CanSetGuestResolution(); }));
   EXPECT_EQ(4, log.Count("resolutionSetCapChanged"));
}

TEST_F(VMScreenTest, OperationsOfALostCapabilityFailThroughTheirSlot)
{
   ASSERT_TRUE(PowerOn());
   /* The guest withdrew both after the view looked. */
   Heard fit, url;
   vm->FitGuestToWindow(800, 600, fit.Error(), fit.Done());
   vm->OpenUrlInGuest("http://host2.example/", url.Error(), url.Done());
   EXPECT_EQ(1, fit.errors);
   EXPECT_EQ(1, url.errors);
   EXPECT_FALSE(fit.cancelled || url.cancelled);
   EXPECT_TRUE(vmtest::DumpArray(control, root + "guest/resolutionSetJob/").empty());

   /* With the capability, "OpenUrl" is still no operation the machine
    * knows: building it fails into the slot. */
   ASSERT_TRUE(Write("guest/caps/openUrl", "1"));
   ASSERT_TRUE(RunUntil([&] { return vm->CanOpenUrl(); }));
   Heard refused;
   vm->OpenUrlInGuest("http://host2.example/", refused.Error(), refused.Done());
   ASSERT_TRUE(Wait(refused));
   EXPECT_EQ(1, refused.errors);
   EXPECT_EQ(0, refused.done);
   EXPECT_FALSE(refused.cancelled);
   EXPECT_TRUE(dlgs.created.empty());
}

TEST_F(VMScreenTest, CaptureAndFitEachWriteOneJobAndEndOnItsAnswer)
{
   ASSERT_TRUE(PowerOn());
   ASSERT_TRUE(Write("guest/caps/resolutionSet", "1"));
   ASSERT_TRUE(RunUntil([&] { return vm->CanSetGuestResolution(); }));

   /* The guest's side answers the resolution job. */
   Heard fit;
   vm->FitGuestToWindow(800, 600, fit.Error(), fit.Done());
   const std::string fitArray = root + "guest/resolutionSetJob/";
   ASSERT_TRUE(RunUntil([&] { return !vmtest::DumpArray(control, fitArray).empty(); }));
   vmtest::Elements jobs = vmtest::DumpArray(control, fitArray);
   ASSERT_EQ(1u, jobs.size());
   auto &job = *jobs.begin();
   EXPECT_EQ("800", job.second["in/width"]);
   EXPECT_EQ("600", job.second["in/height"]);
   EXPECT_EQ("1", job.second["run"]);
   ASSERT_TRUE(Settle());
   EXPECT_FALSE(fit.Any());
   ASSERT_TRUE(WriteUnheard("guest/resolutionSetJob/" + job.first + "status", "done"));
   ASSERT_TRUE(Wait(fit));
   EXPECT_EQ(1, fit.done);
   EXPECT_EQ(0, fit.errors);

   /* No display of this console is connected to the machine: the console
    * answers the capture job itself, after the job was written whole. */
   const std::string shot = home / "alpha shot.png";
   vmtest::ArrayWatch written(appCtx(), root + "duz/captureScreenJob/");
   Heard capture;
   vm->CaptureScreen(shot, cui::VM::ImagePng, capture.Error(), capture.Done());
   ASSERT_TRUE(Wait(capture));
   jobs = written.seen;
   ASSERT_EQ(1u, jobs.size());
   EXPECT_EQ(shot, jobs.begin()->second["in/fileName"]);
   EXPECT_EQ("png", jobs.begin()->second["in/imageType"]);
   EXPECT_EQ(1, capture.errors);
   EXPECT_FALSE(capture.cancelled);
   EXPECT_EQ("Unable to access the mouse, keyboard and screen of the virtual machine",
             capture.text);
   EXPECT_TRUE(dlgs.created.empty());
}

/* The image the process saved with its state when it was suspended, as
 * the host services return it. */
TEST_F(VMScreenTest, TheSuspendScreenshotIsTheImageSavedWithTheState)
{
   for (cui::VM::PowerOp op : {cui::VM::PowerOn, cui::VM::Suspend}) {
      Heard h;
      vm->RunPowerCommand(op, cui::VM::Hard, h.Error(), h.Done());
      ASSERT_TRUE(Wait(h));
      ASSERT_EQ(1, h.done) << h.text;
   }
   ASSERT_TRUE(RunUntil([&] { return vm->GetExecState() == cui::VM::Suspended; }));
   Heard h;
   std::string image;
   vm->GetScreenshot(h.Error(), [&](const std::string &bytes) {
      image = bytes;
      h.done++;
   });
   ASSERT_TRUE(Wait(h));
   EXPECT_EQ(0, h.errors) << h.text;
   EXPECT_EQ("tamric-ruk-standin screen", image);
}

TEST_F(VMScreenTest, TheHintNamesTheKeyThatLeavesFullScreen)
{
   const cui::Prefs::HotkeyState up = cui::Prefs::HotkeyUp, down = cui::Prefs::HotkeyDown;
   const std::string ask = "Enter Full Screen mode?\n\n";
   const struct {
      cui::Prefs::Hotkey key;   // ctrl, alt, shift
      std::string ending;
   } cases[] = {
      {{up, up, up}, "To leave Full Screen, press the Escape key."},
      {{down, up, up}, "To leave Full Screen, press the Ctrl key."},
      {{down, down, up}, "To leave Full Screen, press the Ctrl+Alt key combination."},
      {{down, down, down},
       "To leave Full Screen, press the Shift+Ctrl+Alt key combination."},
   };
   for (const auto &c : cases) {
      prefs().SetHotkey(c.key);
      ASSERT_TRUE(RunUntil([&] {
         cui::Prefs::Hotkey now = prefs().GetHotkey();
         return now.ctrl == c.key.ctrl && now.alt == c.key.alt && now.shift == c.key.shift;
      }));
      vm->EnterFullScreen();
      ASSERT_FALSE(dlgs.created.empty());
      EXPECT_EQ(ask + c.ending, dlgs.created.back().text);
      EXPECT_EQ((std::vector<std::string>{"Enter Full Screen", "Cancel"}),
                dlgs.created.back().choices);
   }
   /* Each new hint withdrew the one before. */
   for (size_t i = 0; i + 1 < dlgs.created.size(); i++) {
      EXPECT_EQ(nullptr, dlgs.created[i].dlg) << i;
   }
}

/*
 * No display of this console is connected to the machine, so the console
 * refuses each request itself: every request that went out shows its
 * failure, which tells when it was sent.
 */
TEST_F(VMScreenTest, FullScreenIsRequestedOnlyOnceTheHintIsGone)
{
   vmtest::ArrayWatch written(appCtx(), root + "duz/windowState/req/");
   const std::string refused = "Failed to enter fullscreen mode: Unable to access the mouse, "
                               "keyboard and screen of the virtual machine.";
   auto requests = [&] {
      int n = 0;
      for (auto &r : written.seen) {
         EXPECT_EQ("fullScreen", r.second["val"]) << r.first;
         n++;
      }
      return n;
   };
   /* Cancel writes nothing. */
   vm->EnterFullScreen();
   ASSERT_EQ(1u, dlgs.created.size());
   dlgs.Press(dlgs.Last(), 1);
   ASSERT_TRUE(Settle());
   EXPECT_EQ(0, requests());

   /* The first choice: the request follows the hint's end. */
   vm->EnterFullScreen();
   ASSERT_EQ(2u, dlgs.created.size());
   dlgs.Press(dlgs.Last(), 0, true);
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == 3; }));
   EXPECT_EQ(1, requests());
   EXPECT_EQ("error", dlgs.created.back().kind);
   EXPECT_EQ(refused, dlgs.created.back().text);

   /* Hidden from now on: asked for at once, with no hint shown. */
   vm->EnterFullScreen();
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == 4; }));
   EXPECT_EQ(2, requests());
   EXPECT_EQ(refused, dlgs.created.back().text);

   /* Already in full screen: nothing at all. */
   ASSERT_TRUE(Write("duz/windowState/val", "fullScreen"));
   vm->EnterFullScreen();
   ASSERT_TRUE(Settle());
   EXPECT_EQ(2, requests());
   EXPECT_EQ(4u, dlgs.created.size());
}

TEST_F(VMScreenTest, AChangeOfTheExecutionStateWithdrawsThePendingHint)
{
   vmtest::ArrayWatch written(appCtx(), root + "duz/windowState/req/");
   vm->EnterFullScreen();
   ASSERT_NE(nullptr, dlgs.Last());
   ASSERT_TRUE(PowerOn());
   EXPECT_TRUE(RunUntil([&] { return dlgs.created.back().dlg == nullptr; }));
   ASSERT_TRUE(Settle());
   EXPECT_TRUE(written.seen.empty());
   EXPECT_EQ(1u, dlgs.created.size());
}

TEST_F(VMScreenTest, MovieNamesSkipFilesThatExistWhereTheMovieIsWritten)
{
   const std::string dir = home / "movies";
   mkdir(dir.c_str(), 0755);
   auto touch = [](const std::string &path) { std::ofstream(path) << "x"; };
   vm->SetMoviePath(dir);
   EXPECT_EQ("alpha Movie", vm->GetNextMovieName());
   touch(dir + "/alpha Movie.avi");
   EXPECT_EQ("alpha Movie002", vm->GetNextMovieName());
   for (int n = 2; n <= 999; n++) {
      touch(cui::Format("%s/alpha Movie%03d.avi", dir.c_str(), n));
   }
   EXPECT_EQ("alpha Movie1000", vm->GetNextMovieName());

   /* "~" is the home directory the movie is written to. */
   vm->SetMoviePath("~");
   EXPECT_EQ("alpha Movie", vm->GetNextMovieName());
   touch(std::string(getenv("HOME")) + "/alpha Movie.avi");
   EXPECT_EQ("alpha Movie002", vm->GetNextMovieName());
   vm->SetMoviePath("~/movies");
   EXPECT_EQ("alpha Movie1000", vm->GetNextMovieName());
}

} // namespace
