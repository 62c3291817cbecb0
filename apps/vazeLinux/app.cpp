/*
 * app.cpp --
 *
 *    The application object: construction, the start-up sequence, the
 *    main loop, quitting, new windows and the signal callbacks.
 */

#include "app.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glibmm/main.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/settings.h>

#include "cui/cui.h"
#include "cui/hostMgr.h"
#include "cui/localHost.h"
#include "cui/prefs.h"
#include "cui/vmMgr.h"
#include "diskLib.h"
#include "file.h"
#include "fileLock.h"
#include "hostinfo.h"
#include "ipc.h"
#include "lui/logHandlers.h"
#include "lui/oldLogFiles.h"
#include "poll.h"
#include "preference.h"
#include "vthread.h"
#include "log.h"
#include "msg.h"
#include "lui/accessibility.h"
#include "lui/stockIcons.h"
#include "lui/webUpdate.h"
#include "panekit/autoDrawer.h"
#include "panekit/contentBox.h"
#include "panic.h"
#include "sig.h"
#include "vazeMsg.h"
#include "vazeVmdb.h"
#include "vmclient.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbMemMap.h"
#include "vmdbPoll.h"
#include "vmlistMgr.h"
#include "window.h"

namespace ui {

static App *gApp = nullptr;
static App::Hooks gHooks;

static const char PRODUCT_NAME[] = "Tamric Server Console";
static const char BUILD_STRING[] = "e.x.p build-23869";
static const char NOT_CONFIGURED_MARKER[] = "/etc/tamric-server-console/not_configured";
static const unsigned DAILY_CHECK_MS = 86400000u;

void
App::SetHooks(const Hooks &hooks)
{
   gHooks = hooks;
}

static const uint32_t IPC_MODULE = 6;
static const uint32_t IPC_BUFFER_SIZE = 0x20000;

/*
 * The log of a running console is locked for writing while the process
 * lives: a console started meanwhile removes only the logs nobody holds
 * (lui::RemoveOldLogFiles), not this one.  Released at exit, before the
 * log module closes (and perhaps removes) the file.
 */
static std::string gLockedLog;

static void
UnlockLog()
{
   if (!gLockedLog.empty()) {
      FileLock_Unlock(gLockedLog.c_str(), false);
      gLockedLog.clear();
   }
}

void
App::StartRuntime()
{
   CommonState_Init();
   IPC_Init(NULL);
   IPCInitParams params;
   IPC_InitParams(&params, "vaze", IPC_MODULE, IPC_BUFFER_SIZE, false);
   IPC_DeclareThread(&params, NULL);
   Poll_InitGtk(NULL);
   Preference_Init();
   VThread_InitThread(VTHREAD_UI_ID, "vaze");
   Sig_Init();
   lui::RemoveOldLogFiles("ui");
   Log_InitForApp(NULL, "ui.log.filename", "ui");
   const char *logName = Log_GetFileName();
   if (logName != nullptr && *logName != '\0' && FileLock_Lock(logName, false) == 1) {
      gLockedLog = logName;
      atexit(UnlockLog);
   }
   lui::InitLogHandlers();
}

App *
App::Instance()
{
   return gApp;
}

/* Runs a hook once and forgets it. */
static void
RunHook(sigc::slot<void> &hook)
{
   if (!hook.empty()) {
      sigc::slot<void> once = hook;
      hook = sigc::slot<void>();
      once();
   }
}

App::App(int &argc, char **&argv)
   : Gtk::Main(argc, argv, true),
     mArgc(argc),
     mArgv(argv),
     mPoll(nullptr),
     mDb(nullptr),
     mMemMap(nullptr),
     mCtx(nullptr),
     mVMClient(nullptr),
     mVmListMgr(nullptr),
     mWindow(nullptr),
     mRpcMgr(nullptr),
     mPrefs(nullptr),
     mVMMgr(nullptr),
     mLocalHost(nullptr),
     mHostMgr(nullptr),
     mStatusArea(nullptr),
     mStatusRow(false, 0),
     mSidePanelBox(false, 0),
     mToolbarBox(nullptr),
     mContentBox(nullptr),
     mDrawer(nullptr),
     mPane(nullptr),
     mMode(MODE_NORMAL),
     mSavedRect{0, 0, 0, 0},
     mModeReentry(0),
     mConfigured(false),
     mQuitting(false),
     mOldGtk(false)
{
   mStatusArea = new panekit::ContentBox();
   mOldGtk = gtk_major_version < 2 || (gtk_major_version == 2 && gtk_minor_version < 8) ||
             (gtk_major_version == 2 && gtk_minor_version == 8 && gtk_micro_version <= 7);

   lui::InitAccessibility();
   lui::SetIconFactory(Gtk::IconFactory::create());
   lui::SetIconTheme(Gtk::IconTheme::get_default());

   char *cwd = File_Cwd(nullptr);
   if (cwd == nullptr || *cwd == '\0') {
      Warning("Init: unable to get cwd\n");
   } else {
      mCwd = cwd;
   }
   free(cwd);

   DiskLib_Init();
   gApp = this;

   Sig_Callback(SIGINT, SIG_MODE_DEFERRED, &App::OnSigInt, this);
   Sig_Callback(SIGCHLD, SIG_MODE_IMMEDIATE, &App::ReapChildren, this);

   const char *arg0 = mArgc > 0 ? mArgv[0] : "";
   if (arg0[0] == '/') {
      mProgramPath = arg0;
   } else if (!mCwd.empty()) {
      mProgramPath = mCwd + "/" + arg0;
   } else {
      mProgramPath = arg0;
   }
   int fd = open(mProgramPath.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      mProgramPath = arg0;
   } else {
      close(fd);
   }

   Init();
}

/* Runs what is ready on the loop: work the model left for idle time. */
static void
Drain()
{
   for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
}

App::~App()
{
   mPaneSave.disconnect();
   mDailyCheck.disconnect();
   delete mHostMgr;
   if (mLocalHost != nullptr) {
      cui::SetLocalHost(nullptr);
      delete mLocalHost;
   }
   delete mVMMgr;
   delete mPrefs;
   Drain();   // requests in flight end before their manager goes
   delete mRpcMgr;
   delete mWindow;
   if (mVMClient != nullptr) {
      VMClient_FreeVMClient(mVMClient);
   }
   Drain();
   mAppCtx = nullptr;
   if (mCtx != nullptr) {
      Vmdb_PollUnregister(mCtx);
      Vmdb_FreeCtx(mCtx);
   }
   VmListMgr_Destroy(mVmListMgr);
   if (mMemMap != nullptr) {
      Vmdb_FreeDbOnMemMap(mDb);
      Vmdb_FreeSimpleMemMap(mMemMap);
   } else if (mDb != nullptr) {
      VmdbDb_Release(mDb);
   }
   if (mPoll != nullptr) {
      VmdbPoll_Release(mPoll);
   }
   DiskLib_Exit();
   delete mStatusArea;
}

void
App::ParseCommandLine()
{
   mCmdLine.Parse(mArgc, mArgv);
}

void
App::ReadOptionsFile()
{
   mCmdLine.ReadOptionsFile(mArgc, mArgv);
}

void
App::Usage()
{
   CmdLine::Usage(mArgv[0]);
}

void
App::Init()
{
   // 1, 2.
   ParseCommandLine();
   if (mCmdLine.versionMode == 1) {
      printf("%s %s\n", PRODUCT_NAME, BUILD_STRING);
      fflush(stdout);
      return;
   }
   // 3, 4.
   mPoll = VmdbPoll_AllocOnGtk();
   if (mPoll == nullptr) {
      Panic("Init(): VmdbPoll_AllocOnGtk(): returned null\n");
   }
   const char *logFile = Log_GetFileName();
   Warning("Using log file %s\n", logFile != nullptr ? logFile : "");
   // 5, 6.
   InitVmdb();
   mAppCtx = vmdb::Ref<vmdb::Context>(mCtx, 9);
   cui::SetVmdbConnection(&mAppCtx);
   // 7, 8.
   mWindow = new Window();
   // Questions asked on the way (the start-up connection's first, before
   // the window is mapped) reach the user as dialogs, not the terminal.
   VAZEApp_InstallMsgCallbacks();
   mRpcMgr = new vmdbLayout::rpc::Mgr(mAppCtx);
   cui::SetRpcMgr(mRpcMgr);
   // 9, 10.
   mVMClient = InitHostDevices();
   mPrefs = new cui::Prefs();
   cui::SetPrefs(mPrefs);
   // 11.
   mUIManager = Gtk::UIManager::create();
   mUIManager->set_add_tearoffs(true);
   // 12, 13 (no team manager until the team model lands), 14 (the
   // favourites list joins with its own issue).
   mVMMgr = new cui::VMMgr(mVMClient, mWindow);
   cui::SetVMMgr(mVMMgr);
   mWindow->WatchVMs();
   // 15, 16.
   InitLocalHost();
   mHostMgr = new cui::HostMgr();
   cui::SetHostMgr(mHostMgr);
   // 17.
   const char *shipped = getenv("TAMRIC_USE_SHIPPED_GTK");
   if (shipped != nullptr && (strcmp(shipped, "yes") == 0 || strcmp(shipped, "force") == 0)) {
      Gtk::Settings::get_default()->property_gtk_theme_name() = "Default";
   }
   // 18.
   if (access(NOT_CONFIGURED_MARKER, F_OK) == 0) {
      char *text = Msg_Format("%s is installed, but it has not been (correctly) configured for "
                              "your running kernel.  To (re-)configure it, your system "
                              "administrator must find and run \"%s\".  For more information, "
                              "please read the %s documentation.\n",
                              PRODUCT_NAME, "tamric-config.pl", PRODUCT_NAME);
      GtkWidget *dlg = VAZEMsgDlg_Create(text, VAZEMSG_SET_OK, VAZEMSG_KIND_ERROR);
      free(text);
      VAZEMsgDlg_Show(dlg);
      gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
      gtk_widget_show_all(dlg);
      VAZEMsgDlg_Run(dlg);
      VAZEMsgDlg_Close(dlg);
      return;
   }
   // 19.
   RunHook(gHooks.beforeLayout);
   LayoutWindow();
   // 20 to 22: the preference watchers, the host tab and the connection
   // come with the tab manager and the connection of the console.
   RunHook(gHooks.atConnect);
   // 23.
   mDailyCheck = Glib::signal_timeout().connect(sigc::mem_fun(*this, &App::OnDailyCheck),
                                                DAILY_CHECK_MS);
   // 24.
   if (mCmdLine.listStockIds) {
      if (auto *dlg = dynamic_cast<lui::ManageableDlg *>(lui::ShowStockIdList())) {
         mWindow->Manage(dlg);
      }
   }
   // 25.
   RunHook(gHooks.beforeLoop);
   fputs("UI: Wrapper: Entering event loop\n", stderr);
   fflush(stderr);
   Gtk::Main::run();
   // 26.
   AfterLoop();
}

bool
App::OnDailyCheck()
{
   lui::WebUpdate::Check(mWindow, 1, false);
   return true;
}

void
App::Quit()
{
   if (mQuitting) {
      return;
   }
   mQuitting = true;
   const int level = gtk_main_level();
   if (level <= 0) {
      exit(1);
   }
   if (VAZEApp_QuestionOpen()) {
      /*
       * A question of the message layer is on screen (a certificate to
       * trust, say): it ends refused, and the quit goes on once its loop
       * has returned.
       */
      VAZEApp_EndQuestion();
      mQuitting = false;
      Glib::signal_idle().connect_once(sigc::mem_fun(*this, &App::Quit));
      return;
   }
   if (level > 1) {
      GtkWidget *dlg = VAZEMsgDlg_Create(
         "WARNING: you are attempting to quit while operations are still running.  Do you "
         "want to forcibly quit?  Your preferences will not be saved if you choose 'yes'.",
         VAZEMSG_SET_YES_NO, VAZEMSG_KIND_QUESTION);
      VAZEMsgDlg_Show(dlg);
      VAZEMsgDlg_SetTransientFor(dlg, GTK_WIDGET(mWindow->gobj()));
      gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
      gtk_widget_show_all(dlg);
      int answer = VAZEMsgDlg_Run(dlg);
      VAZEMsgDlg_Close(dlg);
      if (answer == VAZEMSG_BUTTON_YES) {
         exit(1);
      }
      CancelQuit();
      return;
   }
   // No tab asks to close first until the tab manager lands.
   Gtk::Main::quit();
}

void
App::OpenNewWindow()
{
   std::vector<char *> args;
   args.push_back(const_cast<char *>(mProgramPath.c_str()));
   if (!mCmdLine.wmName.empty()) {
      args.push_back(const_cast<char *>("--wm-name"));
      args.push_back(const_cast<char *>(mCmdLine.wmName.c_str()));
   }
   args.push_back(nullptr);
   if (Hostinfo_Execute(mProgramPath.c_str(), args.data(), false) != 0) {
      mWindow->CreateError("Unable to open new window", "");
   }
}

void
App::OnSigInt(int signo, void *app)
{
   static_cast<App *>(app)->Quit();
   Sig_Continue(signo);
}

void
App::ReapChildren(int, void *)
{
   int saved = errno;
   waitpid(-1, NULL, WNOHANG);
   errno = saved;
}

void
App::OnTabKeyEvent(const VmdbTuple &changes)
{
   // The notebook of tabs comes with the tab manager; until then the
   // changes are counted and logged.
   int count = 0;
   for (const VmdbTuple *t = &changes; t != nullptr; t = t->next) {
      count++;
   }
   Log("App: tab key reported %d time(s)\n", count);
}

} // namespace ui
