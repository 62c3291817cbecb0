/*
 * duz.cpp --
 *
 *    cui::DUZ: attaching and detaching a machine's remote screen, following
 *    its sizes, grab state and hooked keys, and its commands.
 */

#include "cui/duz.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/dlgMgr.h"
#include "cui/host.h"
#include "cui/localHost.h"
#include "cui/prefs.h"
#include "cui/slotCall.h"
#include "cui/vm.h"
#include "runtimeHooks.h"
#include "vmclient.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/cnx.h"
#include "vmdbLayout/req.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("duz");
// These three go through GetLocalizedMsg first and Format second, so a translation has to keep the
// single %s that receives the error's text.
const char kAttachMsg[] = "@&!*@*@(msg.cui.duz.attach)Unable to connect to the DUZ: %s.";
const char kDetachMsg[] = "@&!*@*@(msg.cui.duz.detach)Failed to disconnect from the DUZ: %s.";
const char kScaleMsg[] = "@&!*@*@(msg.cui.duz.scale)Unable to scale the virtual screen: %s.";
/* By GrabState. */
const char *const kGrabWords[] = {"ungrabbedHard", "ungrabbedSoft", "grabbed", "grabbedMotion"};

/* The sessions alive, by the key the VM client's callback carries: a
 * callback that outlives its session finds nothing. */
std::map<uintptr_t, DUZ *> &
Sessions()
{
   // Built on first use, so it does not depend on the order in which static objects are
   // initialized.
   static std::map<uintptr_t, DUZ *> sessions;
   return sessions;
}

/* A failed VM client call as the model's error. */
vmdb::Error
ClientError(VMClient *client, VmdbResult res)
{
   // Only VMDB_E_MESSAGE has its text fetched from the client. Any other code, or a null client,
   // becomes an error from the code alone.
   if (res == VMDB_E_MESSAGE && client != nullptr) {
      const char *text = VMClient_GetLastError(client);
      return vmdb::Error(res, text != nullptr ? text : "");
   }
   return vmdb::Error(res);
}

} // namespace

DUZ::DUZ(VMClient *c, VM *v)
   : ctx(NewVmdbCtx()),
     vm(v),
     client(c)
{
   CUI_ASSERT(kUnit, vm != nullptr);
   static unsigned int owners = 0;
   static uintptr_t keys = 0;
   // The process id and a per-process counter, both in hex: process 4660 gives "1234.1" to its
   // first session and "1234.2" to the next. ReleaseClaim compares this text to tell our claim
   // from another session's.
   ownerId = Format("%x.%x", (unsigned int)getpid(), ++owners);
   // Keys start at 1 and are not reused when a session dies, so a late callback cannot reach a
   // newer session by mistake.
   sessionKey = ++keys;
   Sessions()[sessionKey] = this;

   // Names are appended to this path directly, so it has to end in a slash. The context is moved
   // to "duz/" before the registrations below, because they use names relative to it.
   vmPath = vm->GetVmdbPath();
   ctx->SetCurrentPath(vmPath + "duz/");
   execStateConnection =
      vm->execStateChanged.connect(sigc::mem_fun(*this, &DUZ::OnExecStateChanged));
   ctx->RegisterCallback("virtualScreen/", sigc::mem_fun(*this, &DUZ::OnVirtualScreenChanged),
                         true);
   ctx->RegisterCallback("windowSize/", sigc::mem_fun(*this, &DUZ::OnWindowSizeChanged), true);
   // Passed straight on to the listeners: no grab state is cached here, and GetGrabState reads the
   // word afresh.
   ctx->RegisterCallback("grabState/val/", sigc::mem_fun(grabStateChanged,
                                                         &sigc::signal<void>::emit),
                         false);
   ctx->RegisterCallback("uiHookedKeys/pressed/", sigc::mem_fun(*this, &DUZ::OnHookedKeyPressed),
                         false);
}

DUZ::~DUZ()
{
   // Cuts the ways back into this object. The connection itself is left alone: an owned one is
   // deleted by DropConnection, which is why a detach has to come before destruction.
   Sessions().erase(sessionKey);
   connectionLost.disconnect();
   execStateConnection.disconnect();
}

/* -------------------------------------------------------------------------
 * Attach and detach.
 */

void
DUZ::SetAttached(bool on)
{
   // Only one operation runs at a time. FinishOperation takes the queued requests out again,
   // oldest first.
   if (busy) {
      pending.push_back(on);
      return;
   }
   busy = true;
   // Compared when the request's turn comes, not when it was queued, since the operations before
   // it may have changed the state. A request with nothing to do still passes through
   // FinishOperation, or the rest of the queue would stall.
   if (attached == on) {
      FinishOperation();
      return;
   }
   // The new number makes completions of earlier operations recognizable as late. The direction is
   // kept apart from `attached`, which changes only once the operation has succeeded.
   operation++;
   attaching = on;
   if (on) {
      Attach();
   } else {
      Detach();
   }
}

void
DUZ::Disconnect()
{
   // If an operation is running, this detach waits in the queue like any other request.
   SetAttached(false);
   execStateConnection.disconnect();
}

void
DUZ::FinishOperation()
{
   // Cleared before the next request is started, or SetAttached would only put it back in the
   // queue. The request is popped first because SetAttached can come back here before it returns.
   busy = false;
   if (!pending.empty()) {
      bool next = pending.front();
      pending.pop_front();
      SetAttached(next);
   }
}

/* Every attach that starts ends in OnAttachDone or OnAttachError, whatever
 * fails on the way. */
void
DUZ::Attach()
{
   // A fixed copy: OnAttachDone may start the next queued operation before it returns, and an
   // error caught below must still be counted against this one.
   const uint64_t op = operation;
   try {
      // Three routes: without a connection object the VM client attaches and answers at once, a
      // local host is tried through a claim on the screen, and a remote host gets a connection of
      // our own.
      vmdbLayout::Cnx *hostCnx = vm->GetHost()->GetConnection();
      if (hostCnx == nullptr) {
         if (client == nullptr) {
            throw vmdb::Error(VMDB_E_FAIL, "no VM client serves this machine");
         }
         // The callback gets the session key in place of `this`; OnClientSessionEnded looks it up,
         // so a session already destroyed is simply not found.
         VmdbResult res = VMClient_ConnectDUZ(client, vmPath.c_str(), OnClientSessionEnded,
                                              reinterpret_cast<void *>(sessionKey));
         if (res < 0) {
            throw ClientError(client, res);
         }
         OnAttachDone(op);
      } else if (!hostCnx->IsRemote()) {
         Claim();
      } else {
         MountScreen(false);
      }
   } catch (const vmdb::Error &e) {
      // Caught ahead of the general Error so that its code survives. Other errors are wrapped as
      // VMDB_E_FAIL, because OnAttachError takes a vmdb::Error.
      OnAttachError(op, e);
   } catch (const Error &e) {
      OnAttachError(op, vmdb::Error(VMDB_E_FAIL, e.what()));
   }
}

/*
 * The machine's local screen goes to the first session that writes its
 * owner id; a session that finds it taken, or loses the race (stale data
 * at the commit), reaches the screen through a connection of its own.
 */
void
DUZ::Claim()
{
   const uint64_t op = operation;
   const std::string owner = vmPath + "ruk/localDuzOwner/";
   // The check and the write share one transaction, so an owner node changed by someone else in
   // between makes the commit fail and does not overwrite their id.
   ctx->BeginTransaction();
   bool taken;
   try {
      // An empty owner node means the screen is free.
      taken = !static_cast<std::string>(ctx[owner]).empty();
      if (!taken) {
         ctx[owner] = vmdb::Value(ownerId);
      }
   } catch (const vmdb::Error &) {
      ctx->EndTransaction(false);
      throw;
   }
   if (taken) {
      ctx->EndTransaction(false);
      MountScreen(false);
      return;
   }
   try {
      // `claimed` is set only after the commit has succeeded. If the commit throws, it stays false
      // and the ReleaseClaim in OnMountError has nothing to undo.
      ctx->EndTransaction(true);
      claimed = true;
      MountScreen(true);
   } catch (const vmdb::Error &e) {
      OnMountError(op, e);
   }
}

void
DUZ::MountScreen(bool useHostConnection)
{
   const uint64_t op = operation;
   // A retry after a stale mount arrives with the earlier connection still set, so that one is let
   // go first.
   DropConnection();
   vmdbLayout::Cnx *hostCnx = vm->GetHost()->GetConnection();
   CUI_ASSERT(kUnit, hostCnx != nullptr);
   if (useHostConnection) {
      // Borrowed from the host: `ownsConnection` stays false so that DropConnection never deletes
      // it.
      connection = hostCnx;
      ownsConnection = false;
   } else {
      // Held by the unique_ptr until ConnectDuz has returned. If that or the program lookup
      // throws, the copy is destroyed and the members stay empty.
      auto own = std::make_unique<vmdbLayout::Cnx>(*hostCnx);
      own->ConnectDuz(GetRemoteDuzProgram(), GetPrefs()->GetLocalMode(), vm->GetCfgPath(),
                      vmPath);
      connection = own.release();
      ownsConnection = true;
   }
   // Connected before the mount is requested, so a connection lost while the answer is pending
   // still ends the attach through OnConnectionLost.
   connectionLost =
      connection->destroyedSignal.connect(sigc::mem_fun(*this, &DUZ::OnConnectionLost));
   // Both handlers carry the operation number. The plain bind adds it after the signal's own
   // arguments, and bind<0> puts it in front of the error, as OnMountError expects.
   connection->MountDuz(vmPath, sigc::bind(sigc::mem_fun(*this, &DUZ::OnAttachDone), op),
                        sigc::bind<0>(sigc::mem_fun(*this, &DUZ::OnMountError), op));
}

void
DUZ::OnMountError(uint64_t op, const vmdb::Error &e)
{
   if (op != operation || !busy) {
      return;
   }
   // Only a stale result is worth a second try by another route; every other code ends the attach.
   if (e.GetCode() != VMDB_E_STALE) {
      OnAttachError(op, e);
      return;
   }
   /* Someone changed the owner node first: our claim, if any, is void. */
   Log("DUZ: the local screen of %s was claimed meanwhile; reached through a connection of "
       "its own\n", vmPath.c_str());
   try {
      // The claim goes first, since the retry no longer uses the host's connection. ReleaseClaim
      // compares ids, so a new owner's entry is left in place.
      ReleaseClaim();
      MountScreen(false);
   } catch (const vmdb::Error &again) {
      OnAttachError(op, again);
   } catch (const Error &again) {
      OnAttachError(op, vmdb::Error(VMDB_E_FAIL, again.what()));
   }
}

void
DUZ::Detach()
{
   const uint64_t op = operation;
   // With no connection on either side the screen was attached through the VM client. Having no
   // client either counts as a successful detach.
   if (connection == nullptr && vm->GetHost()->GetConnection() == nullptr) {
      VmdbResult res =
         client != nullptr ? VMClient_DisconnectDUZ(client, vmPath.c_str()) : VMDB_S_OK;
      if (res < 0) {
         OnAttachError(op, ClientError(client, res));
      } else {
         OnAttachDone(op);
      }
      return;
   }
   CUI_ASSERT(kUnit, connection != nullptr);
   // Destroying a connection of our own is the whole detach, and one that is closing is not asked
   // to unmount. Both cases therefore complete here without waiting.
   if (ownsConnection || connection->IsClosing()) {
      DropConnection();
      OnAttachDone(op);
      return;
   }
   // The host's connection lives on, so it is only unmounted. The members are cleared first, and
   // the local copy serves for the call; from here on its destruction no longer triggers
   // OnConnectionLost.
   vmdbLayout::Cnx *hostCnx = connection;
   connectionLost.disconnect();
   connection = nullptr;
   hostCnx->UnmountDuz(vmPath, sigc::bind(sigc::mem_fun(*this, &DUZ::OnAttachDone), op),
                       sigc::bind<0>(sigc::mem_fun(*this, &DUZ::OnAttachError), op));
   ReleaseClaim();
}

/*
 * Gives the local screen back, unless another session holds it by now.
 * A peer that is going or has changed meanwhile is no failure of ours.
 */
void
DUZ::ReleaseClaim()
{
   if (!claimed) {
      return;
   }
   // Cleared before the tree is touched, so a failure below is not followed by another attempt
   // later.
   claimed = false;
   const std::string owner = vmPath + "ruk/localDuzOwner/";
   try {
      if (static_cast<std::string>(ctx[owner]) == ownerId) {
         ctx[owner].Unset();
      }
   } catch (const vmdb::Error &e) {
      // These codes are logged and swallowed; anything else goes on to the caller.
      switch (e.GetCode()) {
      case VMDB_E_PIPE:
      case VMDB_E_STALE:
      case VMDB_E_PIPE_WRITE_FAILED:
      case VMDB_E_PIPE_READ_FAILED:
         Log("DUZ: the local screen of %s was not released: %s\n", vmPath.c_str(), e.what());
         break;
      default:
         throw;
      }
   }
}

/* Lets go of the connection the screen was mounted through; one of our own
 * is destroyed unless it is going already. */
void
DUZ::DropConnection()
{
   // Disconnected before the delete, or destroying our own connection would call OnConnectionLost
   // and request another detach. One that is already closing is only forgotten, since deleting it
   // again would destroy it twice.
   connectionLost.disconnect();
   if (connection != nullptr && ownsConnection && !connection->IsClosing()) {
      delete connection;
   }
   connection = nullptr;
   ownsConnection = false;
}

void
DUZ::OnAttachDone(uint64_t op)
{
   // Ignores an answer for an operation that has been replaced or has already finished.
   if (op != operation || !busy) {
      return;
   }
   // One handler serves both directions. Flipping is correct because SetAttached starts an
   // operation only when the wanted state differs from the current one.
   attached = !attached;
   if (attached) {
      // "present/" is watched only while attached; the returned handle is kept because
      // unregistering needs it.
      presentWatch =
         ctx->RegisterCallback("present/", sigc::mem_fun(*this, &DUZ::OnPresentChanged), false);
   } else if (presentWatch != nullptr) {
      ctx->UnregisterCallback("present/", presentWatch);
      presentWatch = nullptr;
   }
   try {
      // Has to follow the change of `attached`, which WriteHookedKeys tests: keys set while
      // detached reach the tree now, and after a detach nothing is written. A failure is only
      // logged and the attach stands.
      WriteHookedKeys();
   } catch (const vmdb::Error &e) {
      Log("DUZ: the hooked keys of %s were not written: %s\n", vmPath.c_str(), e.what());
   }
   FinishOperation();
}

void
DUZ::OnAttachError(uint64_t op, const vmdb::Error &e)
{
   if (op != operation || !busy) {
      return;
   }
   if (attaching) {
      /* Nothing half-made stays: no claim, no connection of ours. */
      DropConnection();
      try {
         ReleaseClaim();
      } catch (const vmdb::Error &again) {
         Log("DUZ: the local screen of %s was not released: %s\n", vmPath.c_str(),
             again.what());
      }
   }
   // `attached` has not changed, so true here means that a detach failed, and it selects the
   // message. A stale result during a detach is not shown to the user.
   if (!(e.GetCode() == VMDB_E_STALE && attached)) {
      ShowError(Format(GetLocalizedMsg(attached ? kDetachMsg : kAttachMsg).c_str(), e.what()));
   }
   FinishOperation();
}

/* -------------------------------------------------------------------------
 * Triggers.
 */

void
DUZ::OnExecStateChanged()
{
   try {
      // When attached, the first call starts the detach and the second waits in the queue:
      // OnAttachDone sets `attached` to false, then FinishOperation takes out the true and
      // attaches. When already detached, the first call does nothing and the attach starts at
      // once.
      if (vm->GetExecState() == VM::PoweredOn) {
         SetAttached(false);
         SetAttached(true);
      }
   } catch (const vmdb::Error &e) {
      ShowError(Format(GetLocalizedMsg(kAttachMsg).c_str(), e.what()));
   }
}

void
DUZ::OnPresentChanged()
{
   try {
      if (!static_cast<bool>(ctx["present/"])) {
         SetAttached(false);
      }
   } catch (const vmdb::Error &e) {
      ShowError(Format(GetLocalizedMsg(kDetachMsg).c_str(), e.what()));
   }
}

/*
 * The connection the screen was mounted through is going.  An attach
 * still waiting for its mount would never hear back: it fails now.
 */
void
DUZ::OnConnectionLost()
{
   try {
      // Failing the attach here clears `busy`, which a queued detach would wait for in vain. In
      // the other cases a normal detach is requested, and Detach merely drops a connection that is
      // closing.
      if (busy && attaching && connection != nullptr && connection->IsClosing()) {
         OnAttachError(operation, vmdb::Error(VMDB_E_PIPE, "the connection was lost"));
         return;
      }
      SetAttached(false);
   } catch (const vmdb::Error &e) {
      ShowError(Format(GetLocalizedMsg(kDetachMsg).c_str(), e.what()));
   }
}

void
DUZ::OnClientSessionEnded(void *data)
{
   auto it = Sessions().find(reinterpret_cast<uintptr_t>(data));
   if (it != Sessions().end()) {
      it->second->OnConnectionLost();
   }
}

/* -------------------------------------------------------------------------
 * Sizes, grab state and keys.
 */

void
DUZ::ReadSize(const char *node, unsigned int *width, unsigned int *height)
{
   const std::string w = std::string(node) + "width/";
   const std::string h = std::string(node) + "height/";
   try {
      // Each dimension is read on its own, so a missing one keeps its old value: with 640 x 480
      // remembered and only a width of 800 set, the result is 800 x 480.
      if (ctx->IsSet(w)) {
         *width = (unsigned int)static_cast<int>(ctx[w]);
      }
      if (ctx->IsSet(h)) {
         *height = (unsigned int)static_cast<int>(ctx[h]);
      }
   } catch (const vmdb::Error &e) {
      Log("DUZ: %s%s unreadable: %s\n", vmPath.c_str(), node, e.what());
   }
}

void
DUZ::GetWindowSize(unsigned int *width, unsigned int *height)
{
   // Reads into the remembered size, which is also the answer when the nodes are unset or
   // unreadable.
   ReadSize("windowSize/", &windowWidth, &windowHeight);
   *width = windowWidth;
   *height = windowHeight;
}

void
DUZ::GetVirtualScreenSize(unsigned int *width, unsigned int *height)
{
   ReadSize("virtualScreen/", &screenWidth, &screenHeight);
   *width = screenWidth;
   *height = screenHeight;
}

void
DUZ::OnWindowSizeChanged()
{
   // The old size is copied first because GetWindowSize overwrites the members. Listeners hear
   // only of a real difference, not of each write to the nodes.
   unsigned int w0 = windowWidth, h0 = windowHeight, w, h;
   GetWindowSize(&w, &h);
   if (w != w0 || h != h0) {
      windowSizeChanged.emit();
   }
}

void
DUZ::OnVirtualScreenChanged()
{
   // Same order as for the window size: save the old values, refresh, then compare.
   unsigned int w0 = screenWidth, h0 = screenHeight, w, h;
   GetVirtualScreenSize(&w, &h);
   if (w != w0 || h != h0) {
      virtualScreenChanged.emit();
   }
}

/* The word comes from the peer: one we do not know is the safe default. */
DUZ::GrabState
DUZ::GetGrabState()
{
   std::string word;
   try {
      word = static_cast<std::string>(ctx["grabState/val/"]);
   } catch (const vmdb::Error &e) {
      Log("DUZ: the grab state of %s is unreadable: %s\n", vmPath.c_str(), e.what());
      return UngrabbedHard;
   }
   // The position in kGrabWords is the enum value, so "grabbed" matches at 2 and returns Grabbed.
   // Enum and table have to change together.
   for (int s = UngrabbedHard; s <= GrabbedMotion; s++) {
      if (word == kGrabWords[s]) {
         return static_cast<GrabState>(s);
      }
   }
   Log("DUZ: unknown grab state \"%s\" of %s read as ungrabbedHard\n", word.c_str(),
       vmPath.c_str());
   return UngrabbedHard;
}

void
DUZ::SetGrabState(GrabState state, const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   // The value indexes kGrabWords, which has four entries, so the range 0 to 3 is checked first.
   if (state < UngrabbedHard || state > GrabbedMotion) {
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   try {
      vmdbLayout::rpc::Req req = GetRpcMgr()->NewReq(vmPath + "duz/grabState/req/#/");
      req["val/"] = vmdb::Value(kGrabWords[state]);
      // Both handlers are connected before Submit, so that no answer can come before them.
      req->errorSignal.connect(MakeErrorSlot(onError));
      req->doneSignal.connect(onDone);
      req->Submit();
   } catch (const vmdb::Error &e) {
      ShowError(Format("Failed to set the grab state: %s.", e.what()));
   }
}

void
DUZ::SetHookedKeys(const std::string &keys)
{
   // Remembered even while detached; OnAttachDone writes the keys after each attach.
   hookedKeys = keys;
   WriteHookedKeys();
}

void
DUZ::WriteHookedKeys()
{
   if (attached) {
      ctx["uiHookedKeys/keylist/"] = vmdb::Value(hookedKeys);
   }
}

void
DUZ::OnHookedKeyPressed()
{
   try {
      std::string key = ctx["uiHookedKeys/pressed/"];
      // An empty value names no key and is not passed on.
      if (!key.empty()) {
         hookedKeyPressed.emit(key);
      }
   } catch (const vmdb::Error &e) {
      Log("DUZ: the hooked key of %s is unreadable: %s\n", vmPath.c_str(), e.what());
   }
}

/* -------------------------------------------------------------------------
 * Commands and the connected flag.
 */

void
DUZ::SetConnectedFlag(bool on)
{
   // Independent of `attached`: no attach or detach changes this flag, so the owner has to set it.
   // Repeating the same value emits nothing.
   if (connected != on) {
      connected = on;
      connectedChanged.emit();
   }
}

void
DUZ::SetTargetWidth(unsigned int width, const sigc::slot<void> &onDone,
                    const sigc::slot<void> &onFailed)
{
   CUI_ASSERT(kUnit, width != 0);
   RunScale("targetWidth", std::to_string(width), onDone, onFailed);
}

void
DUZ::SetTargetHeight(unsigned int height, const sigc::slot<void> &onDone,
                     const sigc::slot<void> &onFailed)
{
   CUI_ASSERT(kUnit, height != 0);
   RunScale("targetHeight", std::to_string(height), onDone, onFailed);
}

void
DUZ::SetScaleFactor(double factor, const sigc::slot<void> &onDone,
                    const sigc::slot<void> &onFailed)
{
   CUI_ASSERT(kUnit, factor > 0.0);
   std::ostringstream text;
   // The stream's default format keeps six significant digits: 1.5 becomes "1.5", 1.0 becomes "1"
   // and 1.23456789 becomes "1.23457".
   text << factor;
   RunScale("scaleFactor", text.str(), onDone, onFailed);
}

void
DUZ::RunScale(const char *mode, const std::string &value, const sigc::slot<void> &onDone,
              const sigc::slot<void> &onFailed)
{
   // Shared by the asynchronous error and the exception below, so `onFailed` runs either way. It
   // is captured by copy because the command can outlive this call, and it may be empty, as it is
   // by default.
   sigc::slot<void, bool, const Error &> failed = [this, onFailed](bool cancelled,
                                                                   const Error &e) {
      OnScaleError(cancelled, e);
      if (!onFailed.empty()) {
         onFailed();
      }
   };
   try {
      vmdbLayout::rpc::Cmd cmd = GetRpcMgr()->NewCmd(vmPath + "duz/cmd/##/", "setScale");
      // The mode's name also forms the path of its value: a factor of 1.5 sets "mode/" to
      // "scaleFactor" and "mode/scaleFactor/value/" to "1.5".
      cmd.In("mode/") = vmdb::Value(mode);
      cmd.In(std::string("mode/") + mode + "/value/") = vmdb::Value(value);
      // The signal passes an argument that `onDone` does not take; hide drops it.
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->errorSignal.connect(MakeErrorSlot(failed));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      failed(false, e);
   }
}

void
DUZ::OnScaleError(bool cancelled, const Error &e)
{
   // A cancelled command shows no dialog, though the caller's `onFailed` still runs afterwards.
   if (!cancelled) {
      ShowError(Format(GetLocalizedMsg(kScaleMsg).c_str(), e.what()));
   }
}

void
DUZ::StartWatermark(int delay)
{
   // Depends on the flag set by SetConnectedFlag, not on the attach state.
   if (!IsConnected()) {
      return;
   }
   try {
      vmdbLayout::rpc::Cmd cmd = GetRpcMgr()->NewCmd(vmPath + "duz/cmd/##/", "startWatermark");
      cmd.In("delay/") = vmdb::Value(delay);
      // No handlers are connected, so only a failure to send the command is noticed, and it goes
      // to the log.
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      Log("DUZ: the watermark of %s was not started: %s\n", vmPath.c_str(), e.what());
   }
}

void
DUZ::ShowError(const std::string &text)
{
   DlgMgr *dlgs = vm->GetDlgMgr();
   // Without a dialog manager the message goes to the log, so it is not lost.
   if (dlgs != nullptr) {
      dlgs->CreateError(text, "");
   } else {
      Log("DUZ: %s\n", text.c_str());
   }
}

/*
 * The remote-display program runs on this computer whatever the machine's
 * host, so its path is the console's own host's: the host services of the
 * VM client.
 */
std::string
DUZ::GetRemoteDuzProgram()
{
   /* The program runs on this machine, whichever host the screen is on. */
   LocalHost *local = GetLocalHost();
   if (local == nullptr) {
      // Thrown while MountScreen prepares its own connection, so it ends the attach with an error
      // dialog.
      throw vmdb::Error(VMDB_E_FAIL, "the console's own host is unknown");
   }
   return local->GetRemoteDuzPath();
}

} // namespace cui
