/*
 * app.h --
 *
 *    ui::App: the console's single application object.  main constructs
 *    it on its stack; the constructor sets up the toolkit, the icons, the
 *    disk library and the signal handlers and runs Init, which parses the
 *    command line, makes the console database and the model's process-wide
 *    services, lays out the main window, runs the main loop and, when the
 *    loop ends, saves the window's state.  The constructor returns only
 *    after that; the destructor releases everything in a fixed order.
 *
 *    Process-wide: Instance() is set before Init runs and never cleared.
 *    Main thread only.
 */
#pragma once

#include <string>

#include <gtkmm/box.h>
#include <gtkmm/main.h>
#include <gtkmm/paned.h>
#include <gtkmm/uimanager.h>
#include <sigc++/connection.h>
#include <sigc++/functors/slot.h>

#include "cmdLine.h"
#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbxx/context.h"

struct VMClient;
struct VmListMgr;
struct VmdbPoll;
struct VmdbSimpleMemMap;

namespace cui {
class HostMgr;
class LocalHost;
class Prefs;
class VMMgr;
}
namespace vmdbLayout {
namespace rpc {
class Mgr;
}
}
namespace panekit {
class AutoDrawer;
class ContentBox;
}

namespace ui {

class Window;

class App : public Gtk::Main
{
public:
   enum WindowMode { MODE_NORMAL = 0, MODE_QUICK_SWITCH = 1 };

   /* Seams for the tests, each run once when set: before the window is
    * laid out (it exists, unmapped), at the start-up connection step, and
    * right before the main loop starts. */
   struct Hooks {
      sigc::slot<void> beforeLayout;
      sigc::slot<void> atConnect;
      sigc::slot<void> beforeLoop;
   };
   static void SetHooks(const Hooks &hooks);

   /* The runtime and the toolkit layer, in their order, before the
    * application object: common state, IPC, poll, preferences, the thread
    * table, signals, the log. */
   static void StartRuntime();

   App(int &argc, char **&argv);
   ~App() override;

   static App *Instance();

   Window *GetWindow() { return mWindow; }
   Glib::RefPtr<Gtk::UIManager> GetUIManager() { return mUIManager; }
   const CmdLine &GetCmdLine() const { return mCmdLine; }
   VmdbDb *GetDb() { return mDb; }
   VmdbCtx *GetVmdbCtx() { return mCtx; }
   VmdbPoll *GetPoll() { return mPoll; }
   VMClient *GetVMClient() { return mVMClient; }
   const std::string &GetPrincipal() const { return mPrincipal; }
   const std::string &GetProgramPath() const { return mProgramPath; }
   Gtk::HPaned *GetPane() { return mPane; }
   Gtk::HBox &GetStatusRow() { return mStatusRow; }
   Gtk::HBox &GetSidePanelBox() { return mSidePanelBox; }
   panekit::ContentBox *GetStatusArea() { return mStatusArea; }
   panekit::AutoDrawer *GetDrawer() { return mDrawer; }
   WindowMode GetWindowMode() const { return mMode; }
   bool IsQuitting() const { return mQuitting; }

   /* Ends the program in an orderly way. */
   void Quit();
   /* Starts another console process. */
   void OpenNewWindow();
   void SetFullScreen(WindowMode mode);
   /* The outer top-left corner and inner size of a top-level widget, and
    * the origin of its inner area. */
   static void GetWindowRect(Gtk::Widget &widget, GdkRectangle &rect, int &originX,
                             int &originY);
   /* The monitor for the rectangle (x, y, width, height): Xinerama's screen
    * overlapping it most (the first of equals), else the whole screen. */
   static GdkRectangle ChooseMonitor(const GdkRectangle &rect);

   static void OnSigInt(int signo, void *app);
   static void ReapChildren(int signo, void *app);
   void OnTabKeyEvent(const VmdbTuple &changes);

   /* Makes the next Quit possible again (the cancel action of a quit). */
   void CancelQuit() { mQuitting = false; }

   /* Database context helpers of the console database. */
   friend VmdbCtx *VAZEAppAllocCtx(App *app);
   friend const char *VAZEAppGetUserName(App *app);

private:
   void Init();
   void ParseCommandLine();
   void ReadOptionsFile();
   void Usage();
   void InitVmdb();
   void AugmentSchema();
   VMClient *InitHostDevices();
   void InitLocalHost();
   void LayoutWindow();
   void InitGtkmm();
   void RestoreGeometry();
   void UpdatePaneBorder();
   void OnPanePositionChanged();
   bool SavePanePosition();
   bool OnDeleteEvent(GdkEventAny *event);
   void AfterLoop();
   bool OnDailyCheck();
   bool OnConfigure(GdkEventConfigure *event);

   int mArgc;
   char **mArgv;
   CmdLine mCmdLine;
   std::string mProgramPath;
   std::string mCwd;

   VmdbPoll *mPoll;
   VmdbDb *mDb;
   VmdbSimpleMemMap *mMemMap;
   std::string mPrincipal;
   std::string mUserName;
   VmdbCtx *mCtx;
   vmdb::Ref<vmdb::Context> mAppCtx;
   VMClient *mVMClient;
   VmListMgr *mVmListMgr;

   Window *mWindow;
   vmdbLayout::rpc::Mgr *mRpcMgr;
   cui::Prefs *mPrefs;
   Glib::RefPtr<Gtk::UIManager> mUIManager;
   cui::VMMgr *mVMMgr;
   cui::LocalHost *mLocalHost;
   cui::HostMgr *mHostMgr;

   panekit::ContentBox *mStatusArea;
   Gtk::HBox mStatusRow;
   Gtk::HBox mSidePanelBox;
   Gtk::VBox *mToolbarBox;
   Gtk::VBox *mContentBox;
   panekit::AutoDrawer *mDrawer;
   Gtk::HPaned *mPane;
   sigc::connection mPaneSave;
   sigc::connection mDailyCheck;

   WindowMode mMode;
   GdkRectangle mSavedRect;
   int mModeReentry;
   bool mConfigured;

   bool mQuitting;
   bool mOldGtk;
};

/* A context on the console database with the principal, on the
 * application's poll record, waiting through the GTK loop; NULL (and a
 * log line) on failure.  VAZEAppFreeCtx frees it and returns 0. */
VmdbCtx *VAZEAppAllocCtx(App *app);
int VAZEAppFreeCtx(App *app, VmdbCtx *ctx);
/* "kvm", or with "-S" the last field of the process's SELinux context. */
const char *VAZEAppGetUserName(App *app);

/* The application's message callbacks (Msg_SetCallback). */
void VAZEApp_InstallMsgCallbacks();
/* Whether a question of the message layer is on screen; ending it answers
 * its default (refusing) index. */
bool VAZEApp_QuestionOpen();
void VAZEApp_EndQuestion();

} // namespace ui
