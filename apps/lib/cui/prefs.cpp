/*
 * prefs.cpp --
 *
 *    The simple preferences: construction with the change watches, the
 *    getter and setter of each node, the hot key.
 */

#include "cui/prefs.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cui.h"
#include "cui/stateReq.h"
#include "runtimeHooks.h"
#include "vmdbLayout/req.h"

namespace cui {

static const char kPrefState[] = "/user/prefState/";

// The position of each word is the numeric value of its FullScreenFit, so the table and the
// enumeration must change together; the getter and the setter both index by it.
static const char *const kFitWords[] = {"fitHostToGuest", "fitGuestToHost", "none"};
// Indexed by HotkeyState in the same way: up is 0, down 1, unused 2.
static const char *const kHotkeyWords[] = {"up", "down", "unused"};

Prefs::Prefs()
   : mCtx(NewVmdbCtx()),
     mLocalMode(false),
     mOpenVMFlag1(false),
     mOpenVMFlag2(false),
     mSomeHintsDisabled(false)
{
   // This must come before the watches, whose "val/..." paths are relative to it.
   mCtx->SetCurrentPath(kPrefState);
   RegisterWatch("val/vaze/autoFitWindowToGuest/", autoFitWindowToGuestChanged, false);
   RegisterWatch("val/vaze/autoFitGuestToWindow/", autoFitGuestToWindowChanged, false);
   RegisterWatch("val/vaze/autoFitFullScreen/", autoFitFullScreenChanged, false);
   RegisterWatch("val/vaze/saveOpenedObjs/", saveOpenedObjsChanged, false);
   RegisterWatch("val/vaze/saveDest/", saveDestChanged, false);
   RegisterWatch("val/vaze/saveDestUser/", saveDestUserChanged, false);
   RegisterWatch("val/duz/grabOnMouseClick/", grabOnMouseClickChanged, false);
   RegisterWatch("val/duz/grabOnKeyPress/", grabOnKeyPressChanged, false);
   RegisterWatch("val/duz/grabOnMouseEnter/", grabOnMouseEnterChanged, false);
   RegisterWatch("val/duz/ungrabOnMouseLeave/", ungrabOnMouseLeaveChanged, false);
   RegisterWatch("val/duz/hideCursorOnUngrab/", hideCursorOnUngrabChanged, false);
   RegisterWatch("val/duz/enableCopyPaste/", enableCopyPasteChanged, false);
   // The watch is recursive because the values sit in the child nodes ctrl, shift and alt, not in
   // this node itself.
   RegisterWatch("val/duz/hotkey/", hotkeyChanged, true);
   RegisterWatch("val/vaze/mruDest/", mruDestChanged, true);
   RegisterWatch("val/vaze/webUpdate/lastCheck/", webUpdateLastCheckChanged, true);
   RegisterWatch("val/vaze/kvm/", kvmChanged, false);
   RegisterWatch("val/vaze/view/navBar/", navBarChanged, false);
   RegisterWatch("val/vaze/view/navBar/width/", navBarWidthChanged, false);
   RegisterWatch("val/vaze/view/statusBar/", statusBarChanged, false);
   RegisterWatch("val/vaze/view/tabs/", tabsChanged, false);
   // The hint state lies outside the preference subtree, hence the absolute path. The callback
   // goes to OnHintsChanged instead of straight to a signal, because the disabled flag has to be
   // recomputed before hintsChanged is emitted.
   mCtx["/user/hintsState/val/hint/#/enabled/"].RegisterCallback(
      sigc::mem_fun(*this, &Prefs::OnHintsChanged), false);
}

Prefs::~Prefs() = default;

// Connects the node's change callback directly to the signal's emit, so listeners get no value and
// read the new one through the getter.
void
Prefs::RegisterWatch(const std::string &path, sigc::signal<void> &signal, bool recursive)
{
   mCtx[path].RegisterCallback(sigc::mem_fun(signal, &sigc::signal<void>::emit), recursive);
}

// The conversion of the node throws when the stored value does not fit; the default is then
// returned but not written back.
bool
Prefs::ReadBool(const char *key, bool defaultValue)
{
   try {
      return (bool)mCtx[key];
   } catch (const vmdb::Error &e) {
      Log("Prefs: %s%s does not read as a boolean (%s); using %d\n", kPrefState, key, e.what(),
          defaultValue);
      return defaultValue;
   }
}

uint32_t
Prefs::ReadUint(const char *key, uint32_t defaultValue)
{
   try {
      return (unsigned int)mCtx[key];
   } catch (const vmdb::Error &e) {
      Log("Prefs: %s%s does not read as a number (%s); using %u\n", kPrefState, key, e.what(),
          defaultValue);
      return defaultValue;
   }
}

// Keys come without the leading "val/", which is added here: "vaze/kvm/" is written to
// "val/vaze/kvm/". The retry slot binds its own copy of the values, so it does not depend on the
// caller's data, and each retry builds a new request.
void
Prefs::RequestValues(Values values)
{
   vmdbLayout::rpc::Req req = NewStateReq(kPrefState);
   for (const auto &v : values) {
      req["val/" + v.first] = v.second;
   }
   req->retrySignal.connect(sigc::bind(sigc::mem_fun(*this, &Prefs::RequestValues), values));
   req->Submit();
}

void
Prefs::RequestBool(const char *key, bool value)
{
   RequestValues({{key, value ? "1" : "0"}});
}

// The getter joins "val/" to the key as adjacent string literals, so the key must be a literal.
// The setter passes the key bare because RequestValues adds the prefix; giving "val/" in the key
// would double it on both sides.
#define PREFS_BOOL(name, key, defaultValue)                         \
   bool Prefs::Get##name() { return ReadBool("val/" key, defaultValue); } \
   void Prefs::Set##name(bool value) { RequestBool(key, value); }

PREFS_BOOL(AutoFitWindowToGuest, "vaze/autoFitWindowToGuest/", true)
PREFS_BOOL(AutoFitGuestToWindow, "vaze/autoFitGuestToWindow/", false)
PREFS_BOOL(SaveOpenedObjs, "vaze/saveOpenedObjs/", true)
PREFS_BOOL(SaveDest, "vaze/saveDest/", true)
PREFS_BOOL(SaveDestUser, "vaze/saveDestUser/", true)
PREFS_BOOL(GrabOnMouseClick, "duz/grabOnMouseClick/", true)
PREFS_BOOL(GrabOnKeyPress, "duz/grabOnKeyPress/", false)
PREFS_BOOL(GrabOnMouseEnter, "duz/grabOnMouseEnter/", true)
PREFS_BOOL(UngrabOnMouseLeave, "duz/ungrabOnMouseLeave/", true)
PREFS_BOOL(HideCursorOnUngrab, "duz/hideCursorOnUngrab/", true)
PREFS_BOOL(EnableCopyPaste, "duz/enableCopyPaste/", true)
PREFS_BOOL(Kvm, "vaze/kvm/", false)
PREFS_BOOL(ShowNavBar, "vaze/view/navBar/", true)

#undef PREFS_BOOL

Prefs::FullScreenFit
Prefs::GetAutoFitFullScreen()
{
   // A word that is not in the table is logged and read as FitHostToGuest, the value of entry 0;
   // the node itself is left alone.
   std::string word = mCtx["val/vaze/autoFitFullScreen/"];
   for (uint32_t i = 0; i < 3; i++) {
      if (word == kFitWords[i]) {
         return (FullScreenFit)i;
      }
   }
   Log("Prefs: unknown full-screen fit \"%s\"; using %s\n", word.c_str(), kFitWords[0]);
   return FitHostToGuest;
}

void
Prefs::SetAutoFitFullScreen(FullScreenFit fit)
{
   // The check guards the table lookup below: any value above 2 throws before a request is made.
   if ((uint32_t)fit > FitNone) {
      throw Error(Format("Prefs: no full-screen fit %u", (unsigned)fit));
   }
   RequestValues({{"vaze/autoFitFullScreen/", kFitWords[fit]}});
}

// Matching is exact and case-sensitive. An unknown word throws, and GetHotkey catches that for
// each key in order to use its default.
Prefs::HotkeyState
Prefs::HotkeyStateFromString(const std::string &word)
{
   for (uint32_t i = 0; i < 3; i++) {
      if (word == kHotkeyWords[i]) {
         return (HotkeyState)i;
      }
   }
   throw Error(Format("Prefs: no hot-key state \"%s\"", word.c_str()));
}

std::string
Prefs::HotkeyStateToString(HotkeyState state)
{
   if ((uint32_t)state > HotkeyUnused) {
      throw Error(Format("Prefs: no hot-key state %u", (unsigned)state));
   }
   return kHotkeyWords[state];
}

Prefs::Hotkey
Prefs::GetHotkey()
{
   /* Schema defaults: ctrl and alt down, shift up. */
   struct Key {
      const char *path;
      // A pointer to member lets one loop fill all three fields of the result.
      HotkeyState Hotkey::*field;
      HotkeyState defaultValue;
   };
   static const Key kKeys[] = {
      {"val/duz/hotkey/ctrl/", &Hotkey::ctrl, HotkeyDown},
      {"val/duz/hotkey/shift/", &Hotkey::shift, HotkeyUp},
      {"val/duz/hotkey/alt/", &Hotkey::alt, HotkeyDown},
   };
   // The initializers follow the field order of Hotkey, which is ctrl, alt, shift, and not the
   // order of the table above.
   Hotkey hotkey = {HotkeyDown, HotkeyDown, HotkeyUp};
   for (const Key &k : kKeys) {
      std::string word = mCtx[k.path];
      // The try block covers a single key, so one unknown word falls back alone and the other two
      // keep their stored states.
      try {
         hotkey.*k.field = HotkeyStateFromString(word);
      } catch (const Error &) {
         Log("Prefs: unknown hot-key state \"%s\" in %s%s; using %s\n", word.c_str(), kPrefState,
             k.path, kHotkeyWords[k.defaultValue]);
         hotkey.*k.field = k.defaultValue;
      }
   }
   return hotkey;
}

void
Prefs::SetHotkey(Hotkey hotkey)
{
   // The three states travel in one request. An invalid one throws from HotkeyStateToString while
   // the list is being built, so nothing is submitted.
   RequestValues({{"duz/hotkey/ctrl/", HotkeyStateToString(hotkey.ctrl)},
                  {"duz/hotkey/shift/", HotkeyStateToString(hotkey.shift)},
                  {"duz/hotkey/alt/", HotkeyStateToString(hotkey.alt)}});
}

std::string
Prefs::GetHotkeyText()
{
   // Each modifier is added with a "+" in front and the first "+" is dropped at the end: ctrl and
   // alt down give "+Ctrl+Alt", then "Ctrl+Alt". The empty case is returned as it is, since
   // substr(1) throws on an empty string. An unused modifier is left out just like one that is up.
   Hotkey hotkey = GetHotkey();
   std::string text;
   if (hotkey.shift == HotkeyDown) {
      text += "+Shift";
   }
   if (hotkey.ctrl == HotkeyDown) {
      text += "+Ctrl";
   }
   if (hotkey.alt == HotkeyDown) {
      text += "+Alt";
   }
   return text.empty() ? text : text.substr(1);
}

bool
Prefs::GetConnectionType()
{
   // Any stored word other than "remote" reads as local.
   return mCtx["val/vaze/cnxType/"] == "remote";
}

void
Prefs::SetConnectionType(bool remote)
{
   RequestValues({{"vaze/cnxType/", remote ? "remote" : "local"}});
}

uint32_t
Prefs::GetKvmMenuDelay()
{
   return ReadUint("val/vaze/kvmMenuDelay/", 400);
}

uint32_t
Prefs::GetNavBarWidth()
{
   return ReadUint("val/vaze/view/navBar/width/", 200);
}

void
Prefs::SetNavBarWidth(int32_t width)
{
   RequestValues({{"vaze/view/navBar/width/", std::to_string(width)}});
}

bool
Prefs::GetShowStatusBar()
{
   return ReadBool("val/vaze/view/statusBar/", true);
}

void
Prefs::SetShowStatusBar(bool value)
{
   mCtx["val/vaze/view/statusBar/"] = value;
}

bool
Prefs::GetShowTabs()
{
   return ReadBool("val/vaze/view/tabs/", true);
}

void
Prefs::SetShowTabs(bool value)
{
   mCtx["val/vaze/view/tabs/"] = value;
}

bool
Prefs::GetAllowScreenCapture()
{
   return ReadBool("val/vaze/allowScreenCapture/", true);
}

std::string
Prefs::GetWebBrowser()
{
   return mCtx["/user/prefState/val/vaze/webBrowser"];
}

bool
Prefs::GetProductMode()
{
   return mCtx["/appdata/Tamric/vaze/mode/"] == "console";
}

void
Prefs::InitProductMode(int32_t mode)
{
   if (mode != 0 && mode != 1) {
      throw Error(Format("Prefs: no product mode %d", mode));
   }
   // The check above leaves only 0 and 1, so the second word stands for 0 alone.
   mCtx["/appdata/Tamric/vaze/mode/"] = mode == 1 ? "console" : "atelier";
}

} // namespace cui
