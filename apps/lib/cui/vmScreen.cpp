/*
 * vmScreen.cpp --
 *
 *    cui::VM over the guest's screen: capturing it into an image file, the
 *    screenshot saved on suspend, full screen behind a hint that tells how
 *    to leave it, fitting the guest to a window, Ctrl+Alt+Del and opening a
 *    URL inside the guest.
 */

#include "cui/vm.h"

#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/confirm.h"
#include "cui/cuiAssert.h"
#include "cui/dlgMgr.h"
#include "cui/prefs.h"
#include "cui/slotCall.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/job.h"
#include "vmdbLayout/req.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("vmScreen");
/* By VM::ImageType. */
const char *const kImageTypes[] = {"bmp", "png"};
const char kFullScreen[] = "fullScreen";

/* A capability may turn false between the view's check and the call. */
const char kNoResolutionCap[] = "The guest cannot change its screen resolution now.";
const char kNoOpenUrlCap[] = "The guest cannot open a URL now.";

} // namespace

void
VM::ShowError(const std::string &text)
{
   dlgMgr->CreateError(text, "");
}

void
VM::CaptureScreen(const std::string &fileName, int imageType, const CompletionSlot &onError,
                  const sigc::slot<void> &onDone)
{
   CUI_ASSERT(kUnit, imageType == ImageBmp || imageType == ImagePng);
   try {
      vmdbLayout::rpc::Job job = GetRpcMgr()->NewJob(vmdbPath + "duz/captureScreenJob/#/");
      job.In("fileName/") = fileName;
      job.In("imageType/") = kImageTypes[imageType];
      job->doneSignal.connect(sigc::hide(onDone));
      job->errorSignal.connect(MakeErrorSlot(onError));
      job->Run();
   } catch (const Error &e) {
      CallSlot(onError, false, e);
   }
}

void
VM::GetScreenshot(const CompletionSlot &onError,
                  const sigc::slot<void, const std::string &> &onDone)
{
   CUI_ASSERT(kUnit, IsValid());
   vmdbLayout::rpc::Cmd cmd = GetRpcMgr()->NewCmd(vmdbPath + "cmd/##/", "getScreenshot");
   cmd.In("type/") = "suspend";
   cmd->doneSignal.connect([onDone](vmdbLayout::rpc::Cmd done) {
      CallSlot(onDone, done.Out("data/").GetBinary());
   });
   cmd->errorSignal.connect(MakeErrorSlot(onError));
   cmd->Invoke();
}

void
VM::EnterFullScreen()
{
   try {
      if (ctx["duz/windowState/val"] == kFullScreen) {
         return;
      }
   } catch (const vmdb::Error &) {
      // unreadable: not in full screen
   }
   Prefs::Hotkey key = GetPrefs()->GetHotkey();
   int down = (key.ctrl == Prefs::HotkeyDown) + (key.shift == Prefs::HotkeyDown) +
              (key.alt == Prefs::HotkeyDown);
   std::string text =
      GetLocalizedMsg("@&!*@*@(msg.cui.VM.hint.enterFullScreen)Enter Full Screen mode?\n\n");
   if (down < 2) {
      text += Format(GetLocalizedMsg("@&!*@*@(msg.cui.VM.hint.leaveFullScreenKey)To leave Full "
                                     "Screen, press the %s key.")
                        .c_str(),
                     down == 0 ? "Escape" : GetPrefs()->GetHotkeyText().c_str());
   } else {
      text += Format(GetLocalizedMsg("@&!*@*@(msg.cui.VM.hint.leaveFullScreenKeyCombination)To "
                                     "leave Full Screen, press the %s key combination.")
                        .c_str(),
                     GetPrefs()->GetHotkeyText().c_str());
   }
   ChoiceList choices =
      MakeChoiceList(GetLocalizedMsg("@&!*@*@(button.enterFullScreen)Enter Full Screen"),
                     GetLocalizedMsg("@&!*@*@(button.cancel)Cancel"));
   fullScreenConfirm.DeleteDialog();
   Confirm *c = new Confirm("leaveFullScreen", dlgMgr, text, choices, 0);
   fullScreenConfirm.Hold(c);
   c->firstChoiceSignal.connect(sigc::mem_fun(*this, &VM::OnFullScreenConfirmed));
   try {
      c->Run();
   } catch (...) {
      fullScreenConfirm.Reset();
      c->DecRef();   // Run did not take the creator's reference
      throw;
   }
}

/* The request goes out once the hint is gone, so the display switches
 * with no dialog of the console over it. */
void
VM::OnFullScreenConfirmed()
{
   if (fullScreenConfirm.Get() != nullptr) {
      fullScreenConfirm.Get()->destroyedSignal.connect(
         sigc::mem_fun(*this, &VM::RequestFullScreen));
   }
}

void
VM::RequestFullScreen()
{
   try {
      vmdbLayout::rpc::Req req = GetRpcMgr()->NewReq(vmdbPath + "duz/windowState/req/#/");
      req["val/"] = kFullScreen;
      req->errorSignal.connect(MakeErrorSlot(sigc::mem_fun(*this, &VM::OnFullScreenRequestDone)));
      req->Submit();
   } catch (const vmdb::Error &e) {
      OnFullScreenRequestDone(false, e);
   }
}

void
VM::OnFullScreenRequestDone(bool cancelled, const Error &error)
{
   if (!cancelled) {
      ShowError(Format("Failed to enter fullscreen mode: %s.", error.what()));
   }
}

/*
 * The guest's capability may have turned false since the view looked:
 * that is the peer's doing, so it is reported, not asserted.
 */
void
VM::FitGuestToWindow(int width, int height, const CompletionSlot &onError,
                     const sigc::slot<void> &onDone)
{
   if (!CanSetGuestResolution()) {
      CallSlot(onError, false, Error(kNoResolutionCap));
      return;
   }
   try {
      vmdbLayout::rpc::Job job = GetRpcMgr()->NewJob(vmdbPath + "guest/resolutionSetJob/#/");
      job.In("width/") = width;
      job.In("height/") = height;
      job->errorSignal.connect(MakeErrorSlot(onError));
      job->doneSignal.connect(sigc::hide(onDone));
      job->Run();
   } catch (const vmdb::Error &e) {
      ShowError(Format("Failed to fit guest to window: %s.", e.what()));
      /* The caller still hears of the end: one slot, once. */
      CallSlot(onError, false, e);
   }
}

void
VM::SendCtrlAltDel()
{
   try {
      ctx["duz/ctrlAltDelEvent/"] = true;
   } catch (const vmdb::Error &e) {
      ShowError(Format("Failed to send Ctrl+Alt+Del: %s.", e.what()));
   }
}

void
VM::OpenUrlInGuest(const std::string &url, const CompletionSlot &onError,
                   const sigc::slot<void> &onDone)
{
   if (!CanOpenUrl()) {
      CallSlot(onError, false, Error(kNoOpenUrlCap));
      return;
   }
   try {
      vmdbLayout::rpc::Cmd cmd =
         GetRpcMgr()->NewCmd(vmdbPath + "ruk/testAutomation/cmd/##/", "OpenUrl");
      cmd.In("url/") = url;
      cmd.In("windowState/") = "default";
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

} // namespace cui
