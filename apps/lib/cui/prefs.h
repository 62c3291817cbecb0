/*
 * prefs.h --
 *
 *    cui::Prefs: the model of the user's console preferences.  Committed
 *    values live in the user-preference subtree "/user/prefState/" (and the
 *    hint state "/user/hintsState/") of the console's database; every
 *    getter reads them afresh, nothing is cached.  Setters ask for a change
 *    through a preference request and return at once; the committed value
 *    and its change signal follow when the host services have applied it.
 *    A request that finds another one pending is issued again, with the
 *    same value, once that one has cleared.  SetShowStatusBar, SetShowTabs
 *    and InitProductMode write the node directly.
 *
 *    Also kept here: the recently used connection destinations (position 0
 *    is the most recent) and the hint settings.
 *
 *    Failures: a value that does not fit (a word outside an enumeration, a
 *    number that does not convert, an index out of range) reads as the
 *    node's default, with a log line, and is never rewritten unasked.  A
 *    database failure of a setter is thrown as vmdb::Error; a value outside
 *    an enumeration given by the caller throws cui::Error.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <sigc++/signal.h>
#include <sigc++/trackable.h>

#include "vmdbxx/context.h"

namespace cui {

class Prefs : public sigc::trackable
{
public:
   enum HotkeyState : uint32_t { HotkeyUp = 0, HotkeyDown = 1, HotkeyUnused = 2 };
   struct Hotkey {
      HotkeyState ctrl;
      HotkeyState alt;
      HotkeyState shift;
   };
   enum FullScreenFit : uint32_t { FitHostToGuest = 0, FitGuestToHost = 1, FitNone = 2 };
   /* How often the update check runs by itself; Manual: only on demand. */
   enum WebUpdatePeriod : int32_t { Monthly = 0, Weekly = 1, Daily = 2, Custom = 3, Manual = 4 };
   /* The outcome of the last update check; the first two are successes. */
   enum WebUpdateStatus : int32_t {
      DoneNone = 0,
      DoneUpdates = 1,
      ErrGeneral = 2,
      ErrConnect = 3,
   };

   struct MruDestination {
      std::string destString;
      std::string user;
   };

   Prefs();
   virtual ~Prefs();

   Prefs(const Prefs &) = delete;
   Prefs &operator=(const Prefs &) = delete;

   sigc::signal<void> autoFitWindowToGuestChanged;
   sigc::signal<void> autoFitGuestToWindowChanged;
   sigc::signal<void> autoFitFullScreenChanged;
   sigc::signal<void> saveOpenedObjsChanged;
   sigc::signal<void> saveDestChanged;
   sigc::signal<void> saveDestUserChanged;
   sigc::signal<void> grabOnMouseClickChanged;
   sigc::signal<void> grabOnKeyPressChanged;
   sigc::signal<void> grabOnMouseEnterChanged;
   sigc::signal<void> ungrabOnMouseLeaveChanged;
   sigc::signal<void> hideCursorOnUngrabChanged;
   sigc::signal<void> enableCopyPasteChanged;
   sigc::signal<void> hotkeyChanged;
   sigc::signal<void> mruDestChanged;
   sigc::signal<void> webUpdateLastCheckChanged;
   sigc::signal<void> kvmChanged;
   sigc::signal<void> navBarChanged;
   sigc::signal<void> navBarWidthChanged;
   sigc::signal<void> statusBarChanged;
   sigc::signal<void> tabsChanged;
   sigc::signal<void> hintsChanged;

   bool GetAutoFitWindowToGuest();
   void SetAutoFitWindowToGuest(bool value);
   bool GetAutoFitGuestToWindow();
   void SetAutoFitGuestToWindow(bool value);
   FullScreenFit GetAutoFitFullScreen();
   void SetAutoFitFullScreen(FullScreenFit fit);
   bool GetSaveOpenedObjs();
   void SetSaveOpenedObjs(bool value);
   bool GetSaveDest();
   void SetSaveDest(bool value);
   bool GetSaveDestUser();
   void SetSaveDestUser(bool value);
   bool GetGrabOnMouseClick();
   void SetGrabOnMouseClick(bool value);
   bool GetGrabOnKeyPress();
   void SetGrabOnKeyPress(bool value);
   bool GetGrabOnMouseEnter();
   void SetGrabOnMouseEnter(bool value);
   bool GetUngrabOnMouseLeave();
   void SetUngrabOnMouseLeave(bool value);
   bool GetHideCursorOnUngrab();
   void SetHideCursorOnUngrab(bool value);
   bool GetEnableCopyPaste();
   void SetEnableCopyPaste(bool value);
   Hotkey GetHotkey();
   void SetHotkey(Hotkey hotkey);
   /* The modifiers that are down, "Shift", "Ctrl", "Alt" joined by "+". */
   std::string GetHotkeyText();
   static HotkeyState HotkeyStateFromString(const std::string &word);
   static std::string HotkeyStateToString(HotkeyState state);
   /* True for "remote". */
   bool GetConnectionType();
   void SetConnectionType(bool remote);
   bool GetKvm();
   void SetKvm(bool value);
   uint32_t GetKvmMenuDelay();
   bool GetShowNavBar();
   void SetShowNavBar(bool value);
   uint32_t GetNavBarWidth();
   void SetNavBarWidth(int32_t width);
   bool GetShowStatusBar();
   void SetShowStatusBar(bool value);
   bool GetShowTabs();
   void SetShowTabs(bool value);
   bool GetAllowScreenCapture();
   bool GetAllowMovieCapture() { return false; }
   std::string GetWebBrowser();
   /* True for "console". */
   bool GetProductMode();
   /* 0 "atelier", 1 "console". */
   void InitProductMode(int32_t mode);

   void SetLocalMode(bool local) { mLocalMode = local; }
   bool GetLocalMode() const { return mLocalMode; }
   void SetOpenVMFlag1(bool flag) { mOpenVMFlag1 = flag; }
   bool GetOpenVMFlag1() const { return mOpenVMFlag1; }
   void SetOpenVMFlag2(bool flag) { mOpenVMFlag2 = flag; }
   bool GetOpenVMFlag2() const { return mOpenVMFlag2; }

   /* The update check.  The time of the last check is in seconds since
    * 1970 (UTC), 0 when none is recorded (also for a stored time that is
    * not a non-negative decimal number, with a log line); the text, the
    * local ctime rendering, is written only for a time above 0.  The
    * setter records time and status in one request. */
   void GetWebUpdateLastCheck(int64_t *time, std::string *text);
   void SetWebUpdateLastCheck(int64_t time, WebUpdateStatus status);
   WebUpdateStatus GetWebUpdateStatus();
   static std::string GetWebUpdateStatusText(WebUpdateStatus status);
   /* `days` is written for Custom only. */
   void GetWebUpdateCheckPeriod(WebUpdatePeriod *period, uint32_t *days);
   /* The days are stored for Custom only (and must not be negative). */
   void SetWebUpdateCheckPeriod(WebUpdatePeriod period, int32_t days);

   /* Recently used destinations. */
   std::vector<MruDestination> GetMruDestinations();
   void AddMruDestination(const std::string &destString, const std::string &user);
   void ClearMruDestinations();
   void ClearMruDestinationUsers();

   /* Hints. */
   bool GetShowEnabledHints();
   void SetShowEnabledHints(bool show);
   bool GetSomeHintsDisabled() const { return mSomeHintsDisabled; }
   /* Recomputes whether a hint is disabled, then emits hintsChanged. */
   void OnHintsChanged();
   void EnableAllHints();

private:
   typedef std::vector<std::pair<std::string, std::string>> Values;

   void RegisterWatch(const std::string &path, sigc::signal<void> &signal, bool recursive);
   bool ReadBool(const char *key, bool defaultValue);
   uint32_t ReadUint(const char *key, uint32_t defaultValue);
   /* One request on the preference state writing `values` (relative to
    * "val/" of the request); issued again when it must wait. */
   void RequestValues(Values values);
   void RequestBool(const char *key, bool value);

   vmdb::Ref<vmdb::Context> mCtx;
   bool mLocalMode;
   bool mOpenVMFlag1;
   bool mOpenVMFlag2;
   bool mSomeHintsDisabled;
};

} // namespace cui
