/*
 * vmEditableVMDB.cpp --
 *
 *    Loading an editable configuration from a machine and writing it as
 *    configuration values.
 */

#include "cui/vmEditableVMDB.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/error.h"
#include "cui/vm.h"
#include "log.h"
#include "vmdbxx/pathGuard.h"

namespace cui {

namespace {

// Copies a machine's configuration into the fields of VMEditable and writes those fields out as
// database values. For settings stored as words, Load also keeps the original text through Keep,
// and WriteConfig asks WordFor, which returns that text as long as the value is the loaded one.
// The guest OS and the undo-point flag are written only when they changed. The device lists come
// last in both directions and work relative to the same value path.
const char kUnit[] = CUI_UNIT("vmEditableVMDB");

/* Power operation index and its key below "powerType/", in write order. */
const struct {
   // Operation 3, which the base also holds, has no entry here, so it is neither loaded nor
   // written.
   int op;
   const char *key;
} kPowerTypes[] = {
   {1, "powerType/powerOff/"},
   {2, "powerType/suspend/"},
   {0, "powerType/powerOn/"},
   {4, "powerType/reset/"},
};

/*
 * A setting read from the machine, or `fallback` with a log line when its
 * stored text cannot be read: one bad value of an edited file must not
 * keep the rest of the configuration from loading.
 */
template <class T, class F>
T
ReadOr(const char *what, T fallback, F read)
{
   // The type of the result is that of `fallback`. Only cui::Error is caught; other exceptions
   // leave the load.
   try {
      return read();
   } catch (const Error &e) {
      Log("VMEditableVMDB: %s cannot be read (%s); %s used\n", what, e.what(),
          std::to_string(fallback).c_str());
      return fallback;
   }
}

/* By undo-point action value. */
const char *const kUndopointActions[] = {"default",    "keep",       "autoRevert",
                                         "autoCommit", "autoCommit", "prompt"};

} // namespace

// With an empty `contextPath` the context stays where NewVmdbCtx put it; a new machine has no
// state to point at.
VMEditableVMDB::VMEditableVMDB(Host *host, VM *vm, const std::string &contextPath,
                               const std::string &valueSubpath)
   : VMEditable(host),
     ownCtx(NewVmdbCtx()),
     vm(vm),
     valueSubpath(valueSubpath),
     contextPath(contextPath)
{
   if (!contextPath.empty()) {
      ownCtx->SetCurrentPath(contextPath);
   }
   // The base's signal has the same name as this class's flag, so it must be qualified here; the
   // bare name inside the lambda is the flag.
   VMEditable::guestOSChanged.connect([this] { guestOSChanged = true; });
}

VMEditableVMDB::~VMEditableVMDB()
{
   // The machine outlives the copy, and its signal must not call into a destroyed object.
   execStateConnection.disconnect();
}

// Reads the stored text relative to the context's own path, so it has to run before Load moves
// that path for the devices. `key` must be spelled exactly as WriteConfig passes it to WordFor.
void
VMEditableVMDB::Keep(const std::string &key, int loadedValue)
{
   kept[key] = {loadedValue, std::string(ownCtx[valueSubpath + key])};
}

// Suppose an undo-point word could not be read and was kept with value 0: while the action is 0
// that word is returned, and after a change to 5 the mapped "prompt" is. An empty stored word also
// gives way to the mapped one.
std::string
VMEditableVMDB::WordFor(const std::string &key, int value, const std::string &mapped) const
{
   auto it = kept.find(key);
   if (it != kept.end() && it->second.loaded == value && !it->second.word.empty()) {
      return it->second.word;
   }
   return mapped;
}

void
VMEditableVMDB::Load()
{
   CUI_ASSERT(kUnit, vm != nullptr && vm->IsValid());
   // Words from an earlier load must not be written back over what the machine holds now.
   kept.clear();
   SetName(vm->GetName());
   hasClones = vm->HasLinkedClones();
   SetCfgPath(vm->GetCfgPath());
   SetCfgVersion(vm->GetHWVersion());
   /* The hardware version is the machine's own: a write carries it back
    * unchanged. */
   SetHWVersion(
      ReadOr("the hardware version", vm->GetHWVersion(), [&] { return vm->ReadHWVersion(); }));
   // Must follow SetCfgVersion, which may have put a default guest in place; this restores the
   // machine's own record. Each of the two calls asks the host for memory limits.
   SetGuestOSInfo(vm->GetGuestOSInfo());
   SetRedoLogDir(vm->GetRedoLogDir());
   SetPowerOnAtStartup(
      ReadOr("powerOnAtStartup", false, [&] { return vm->GetPowerOnAtStartup(); }));
   SetFullScreenAtPowerOn(
      ReadOr("fullScreenAtPowerOn", false, [&] { return vm->GetFullScreenAtPowerOn(); }));
   SetExitAtPowerOff(ReadOr("exitAtPowerOff", false, [&] { return vm->GetExitAtPowerOff(); }));
   for (const auto &p : kPowerTypes) {
      const int soft =
         ReadOr(p.key, false, [&] { return vm->IsSoftPowerOp((VM::PowerOp)p.op); }) ? 1 : 0;
      SetSoftPowerOp(p.op, soft);
      // An unreadable word counts as hard, but its text is kept and goes back unchanged until the
      // setting is altered.
      Keep(p.key, soft);
   }

   // Without this a second load would leave two connections, and each change would be handled
   // twice.
   execStateConnection.disconnect();
   execStateConnection =
      vm->execStateChanged.connect(sigc::mem_fun(*this, &VMEditableVMDB::OnExecStateChanged));
   // The signal reports only later changes, so the present state is fetched here.
   OnExecStateChanged();

   // Remembered as the value WriteConfig compares against.
   loadedUndopointDisabled =
      ReadOr("undopoint/disabled", false, [&] { return vm->IsUndopointDisabled(); });
   SetUndopointDisabled(loadedUndopointDisabled);
   int action = 0;
   try {
      action = vm->GetUndopointAction();
   } catch (const Error &e) {
      Log("VMEditableVMDB: %s; kept as stored\n", e.what());
   }
   SetUndopointAction(action);
   Keep("undopoint/action/", action);

   // WriteConfig makes the same check, so values that were not loaded here are not written there
   // either.
   if (GetHost()->CanEditVMStartupShutdown()) {
      /* A word the two values cannot hold ("softpoweron", "suspend", ...)
       * loads as 2 and is written back as stored while it stays so. */
      SetAutoStartStop(0, vm->GetAutoStartStop(0));
      Keep("autostart/", GetAutoStartStop(0));
      SetAutoStartStop(1, vm->GetAutoStartStop(1));
      Keep("autostop/", GetAutoStartStop(1));
   }
   SetRunWithDebugInfo(
      ReadOr("runWithDebugInfo", false, [&] { return vm->GetRunWithDebugInfo(); }));
   SetDisableAcceleration(
      ReadOr("disableAcceleration", false, [&] { return vm->GetDisableAcceleration(); }));
   SetLogVmSample(ReadOr("logVmSample", false, [&] { return vm->GetLogVmSample(); }));
   SetTemplate(ReadOr("templateVM", false, [&] { return vm->IsTemplate(); }));
   // Falls back to the copy's present rate, which is 30 if it was never set.
   SetMemTrimRate(ReadOr("memTrimRate", GetMemTrimRate(), [&] { return vm->GetMemTrimRate(); }));

   {
      vmdb::PathGuard move(ownCtx, valueSubpath);
      /* One walk of the devices for all the lists and controllers. */
      const VM::DeviceIndex index = vm->IndexDevices();
      // Clears the index pointer even when a list throws. `index` is a local declared before
      // `hold`, so it is destroyed after the pointer has been reset.
      struct Hold {
         const VM::DeviceIndex *&at;
         ~Hold() { at = nullptr; }
      } hold{deviceIndex};
      deviceIndex = &index;
      ideCtlrList.Clear();
      // Creates as many controllers as the list may hold and lets each read itself, so empty ones
      // exist in the copy too. The loop below must then skip this list.
      for (int i = 0; i < ideCtlrList.GetMaxDevices(); i++) {
         ideCtlrList.AddNew()->Read(ownCtx, "");
      }
      for (vmdevice::DeviceListBase *list : AllLists()) {
         if (list != &ideCtlrList) {
            list->Load(ownCtx, vm);
         }
      }
   }
   // The setters above raised the flag through the signal; cleared last, it stands only for
   // changes made after the load.
   guestOSChanged = false;
}

void
VMEditableVMDB::OnExecStateChanged()
{
   SetExecState(vm->GetExecState());
   execStateChanged.emit();
}

// The keys below are relative to `prefix` plus the value path, and the device lists rely on that
// position as well, so they must be written while the guard is alive.
void
VMEditableVMDB::WriteConfig(vmdb::Ref<vmdb::Context> ctx, const std::string &prefix)
{
   vmdb::PathGuard move(ctx, prefix + valueSubpath);
   ctx["name/"] = vmdb::Value(GetName());
   ctx["cfgVersion/"] = vmdb::Value(GetCfgVersion());
   ctx["hwVersion/"] = vmdb::Value(GetHWVersion());
   if (guestOSChanged) {
      ctx["guestOS/"] = vmdb::Value(GetGuestOSInfo().key);
      guestOSChanged = false;
   }
   ctx["opt/redoLogDir/"] = vmdb::Value(GetRedoLogDir());
   ctx["opt/powerOnAtStartup/"] = vmdb::Value(GetPowerOnAtStartup());
   ctx["opt/fullScreenAtPowerOn/"] = vmdb::Value(GetFullScreenAtPowerOn());
   ctx["opt/exitAtPowerOff/"] = vmdb::Value(GetExitAtPowerOff());
   for (const auto &p : kPowerTypes) {
      const int soft = IsSoftPowerOp(p.op);
      ctx[p.key] = vmdb::Value(WordFor(p.key, soft, soft ? "soft" : "hard"));
   }
   ctx["opt/runWithDebugInfo/"] = vmdb::Value(GetRunWithDebugInfo());
   ctx["opt/disableAcceleration/"] = vmdb::Value(GetDisableAcceleration());
   ctx["opt/logVmSample/"] = vmdb::Value(GetLogVmSample());
   ctx["opt/templateVM/"] = vmdb::Value(IsTemplate());
   ctx["opt/memTrimRate/"] = vmdb::Value(GetMemTrimRate());
   const int action = GetUndopointAction();
   // The word table has six entries and is indexed even when WordFor returns a kept word, so the
   // range must be checked first. Actions 3 and 4 share one word.
   CUI_ASSERT(kUnit, action >= 0 && action <= 5);
   ctx["undopoint/action/"] =
      vmdb::Value(WordFor("undopoint/action/", action, kUndopointActions[action]));
   /* Only a change: a copy loaded before another console changed the flag
    * does not put the old value back. */
   if (IsUndopointDisabled() != loadedUndopointDisabled) {
      ctx["undopoint/disabled/"] = vmdb::Value(IsUndopointDisabled());
   }
   if (GetHost()->CanEditVMStartupShutdown()) {
      // Only 0 maps to "poweron"; 1 gives "none", and so does 2 unless its stored word was kept.
      // For stopping, 0 gives "poweroff" and other values "softpoweroff", under the same
      // exception.
      const int start = GetAutoStartStop(0);
      ctx["autostart/"] =
         vmdb::Value(WordFor("autostart/", start, start == 0 ? "poweron" : "none"));
      const int stop = GetAutoStartStop(1);
      ctx["autostop/"] =
         vmdb::Value(WordFor("autostop/", stop, stop == 0 ? "poweroff" : "softpoweroff"));
   }
   for (vmdevice::DeviceListBase *list : AllLists()) {
      list->Write(ctx);
   }
}

} // namespace cui
