/*
 * The application object in a process of its own (the App fixture): the
 * console database it makes, its quit, the state it saves after the loop,
 * and the message layer's questions shown as real modal dialogs, asked by
 * the SSL layer of a real login to the stand-in host.
 */

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/keysym.h>

#include "appFixture.h"
#include "cui/cui.h"
#include "hostDeviceInfo.h"
#include "guiInput.h"
#include "log.h"
#include "lui/dlgQuestion.h"
#include "lui/oldLogFiles.h"
#include "msg.h"
#include "prefSettings.h"
#include "ssl.h"
#include "standinHost.h"
#include "vazeVmdb.h"
#include "vmclient.h"
#include "vmdbMemMap.h"

namespace {

std::string
Get(VmdbCtx *ctx, const std::string &path)
{
   char buf[VMDB_PATH_SIZE * 4] = "";
   if (Vmdb_Get(ctx, path.c_str(), buf, sizeof buf) < 0) {
      return "<unset>";
   }
   return buf;
}

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

class AppTest : public apptest::AppTest {};

TEST_F(AppTest, ConsoleDatabaseHoldsTheConsolesNodesInConsoleMode)
{
   RunApp({}, [](ui::App &app) {
      VmdbCtx *ctx = app.GetVmdbCtx();
      EXPECT_EQ("U:kvm", app.GetPrincipal());
      EXPECT_EQ("console", Get(ctx, VAZEVMDB_MODE));
      EXPECT_EQ("", Get(ctx, VAZEVMDB_CURRENT_HOST));
      char local[VMDB_PATH_SIZE] = "";
      ASSERT_GE(VMClient_GetRootPath(app.GetVMClient(), local), 0);
      EXPECT_EQ(local, Get(ctx, VAZEVMDB_LOCAL_HOST));
      // The schema additions: the mode is an enumeration of two words.
      EXPECT_LT(Vmdb_Set(ctx, VAZEVMDB_MODE, "desktop"), 0);
      EXPECT_EQ(VMDB_S_OK, Vmdb_Set(ctx, VAZEVMDB_MODE, "atelier"));
      EXPECT_EQ(VMDB_S_OK, Vmdb_Set(ctx, VAZEVMDB_MODE, "console"));
      EXPECT_TRUE(VmdbDb_IsSchemaPath(app.GetDb(), "/vm/#7/pvnModel/"));
      app.Quit();
   });
}

TEST_F(AppTest, AtelierModeMakesTheLocalHostCurrent)
{
   beforeApp = [] {
      mkdir((Home() + "/.tamric").c_str(), 0700);
      std::ofstream(Home() + "/.tamric/preferences") << "gui.atelierMode = \"TRUE\"\n";
   };
   RunApp({}, [](ui::App &app) {
      VmdbCtx *ctx = app.GetVmdbCtx();
      EXPECT_EQ("atelier", Get(ctx, VAZEVMDB_MODE));
      EXPECT_NE("", Get(ctx, VAZEVMDB_LOCAL_HOST));
      EXPECT_EQ(Get(ctx, VAZEVMDB_LOCAL_HOST), Get(ctx, VAZEVMDB_CURRENT_HOST));
      app.Quit();
   });
}

TEST_F(AppTest, QuitSavesThePaneWidthAndThePlacementAfterTheLoop)
{
   RunApp({"-geometry", "640x480"}, [](ui::App &app) {
      EXPECT_FALSE(app.IsQuitting());
      // Moved just before the quit: the pending save is made at once.
      app.GetPane()->set_position(123);
      app.Quit();
      EXPECT_TRUE(app.IsQuitting());
      app.Quit();   // a second request does nothing
   });
   if (InChild()) {
      const std::string prefs = ReadFile(Home() + "/.tamric/preferences");
      EXPECT_NE(std::string::npos, prefs.find("pref.view.navBar.width = \"123\"")) << prefs;
      EXPECT_NE(std::string::npos, prefs.find("pref.placement.right")) << prefs;
      EXPECT_NE(std::string::npos, prefs.find("pref.placement.bottom")) << prefs;
   }
}

/* The toplevel question dialog on screen, or null. */
lui::DlgQuestion *
ShownQuestion()
{
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      if (auto *q = dynamic_cast<lui::DlgQuestion *>(w); q != nullptr && w->get_mapped()) {
         return q;
      }
   }
   return nullptr;
}

/* Every label text below `widget`, joined. */
void
CollectText(Gtk::Widget *widget, std::string &text, std::vector<Gtk::Button *> &buttons)
{
   if (auto *label = dynamic_cast<Gtk::Label *>(widget)) {
      text += label->get_text() + "\n";
   }
   if (auto *button = dynamic_cast<Gtk::Button *>(widget)) {
      buttons.push_back(button);
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(widget)) {
      for (Gtk::Widget *child : c->get_children()) {
         CollectText(child, text, buttons);
      }
   }
}

/*
 * The SSL layer asks before it trusts a certificate no authority vouches
 * for.  Each case logs in to the stand-in host once; `answer` acts on the
 * question when it is on screen.
 */
class QuestionTest : public AppTest {
protected:
   standintest::StandinHost host;
   std::string password;

   QuestionTest() { session.windowManager = true; }

   void StartHost()
   {
      std::string error;
      ASSERT_TRUE(host.PrepareDemo(&password, &error)) << error;
      ASSERT_TRUE(host.Start());
      PrefSettings::Install();
      PrefSettings::Values()["authd.runDirectory"] = host.Path("run");
      PrefSettings::Values()["authd.socketOwnerUid"] = std::to_string(getuid());
      SSL_SetPinFile((Home() + "/pins").c_str());
   }

   /* Logs in once; the question (if any) gets `answer`. */
   bool Login(ui::App &app, const std::function<void(lui::DlgQuestion *)> &answer,
              bool *asked)
   {
      *asked = false;
      bool handled = false;
      sigc::connection watch = Glib::signal_timeout().connect(
         [&]() {
            lui::DlgQuestion *q = ShownQuestion();
            if (q == nullptr || handled) {
               return true;
            }
            handled = true;
            *asked = true;
            guitest::Settle();
            answer(q);
            return false;
         },
         20);
      char cnx[VMDB_PATH_SIZE] = "";
      VmdbResult r = VMClient_ConnectHost(app.GetVMClient(), host.Address().c_str(), "alice",
                                          password.c_str(), cnx);
      watch.disconnect();
      if (r == VMDB_S_OK) {
         VMClient_DisconnectHost(app.GetVMClient(), cnx);
      }
      return r == VMDB_S_OK;
   }
};

TEST_F(QuestionTest, RefusingAnswersLeaveTheHostUntrusted)
{
   beforeApp = [this] { StartHost(); };
   RunApp({}, [this](ui::App &app) {
      const std::string pins = Home() + "/pins";
      bool asked = false;
      // Escape: the dialog shows the host and the fingerprint, Connect
      // then Cancel, Cancel focused.
      EXPECT_FALSE(Login(app, [](lui::DlgQuestion *q) {
         std::string text;
         std::vector<Gtk::Button *> buttons;
         CollectText(q, text, buttons);
         EXPECT_NE(std::string::npos, text.find("127.0.0.1")) << text;
         EXPECT_NE(std::string::npos, text.find("SHA-256")) << text;
         EXPECT_TRUE(q->get_modal());
         Gtk::Widget *focus = q->get_focus();
         auto *focused = dynamic_cast<Gtk::Button *>(focus);
         ASSERT_NE(nullptr, focused);
         std::string label, dummy;
         std::vector<Gtk::Button *> none;
         CollectText(focused, label, none);
         EXPECT_NE(std::string::npos, label.find("Cancel")) << label;
         guitest::PressKey(XK_Escape);
      }, &asked));
      EXPECT_TRUE(asked);
      EXPECT_EQ("", ReadFile(pins));
      // Return on the focused default.
      EXPECT_FALSE(Login(app, [](lui::DlgQuestion *) { guitest::PressKey(XK_Return); }, &asked));
      EXPECT_TRUE(asked);
      EXPECT_EQ("", ReadFile(pins));
      // The window manager's close.
      EXPECT_FALSE(Login(app, [](lui::DlgQuestion *q) {
         GdkEvent *ev = gdk_event_new(GDK_DELETE);
         ev->any.window = GDK_WINDOW(g_object_ref(q->get_window()->gobj()));
         gtk_main_do_event(ev);
         gdk_event_free(ev);
      }, &asked));
      EXPECT_TRUE(asked);
      EXPECT_EQ("", ReadFile(pins));
      app.Quit();
   });
}

TEST_F(QuestionTest, ConnectTrustsTheHostOnce)
{
   beforeApp = [this] { StartHost(); };
   RunApp({}, [this](ui::App &app) {
      const std::string pins = Home() + "/pins";
      bool asked = false;
      EXPECT_TRUE(Login(app, [](lui::DlgQuestion *q) {
         std::string text;
         std::vector<Gtk::Button *> buttons;
         CollectText(q, text, buttons);
         for (Gtk::Button *b : buttons) {
            std::string label;
            std::vector<Gtk::Button *> none;
            CollectText(b, label, none);
            if (label.find("Connect") != std::string::npos) {
               int x, y;
               b->get_window()->get_origin(x, y);
               Gtk::Allocation a = b->get_allocation();
               guitest::Click(x + a.get_x() + a.get_width() / 2, y + a.get_y() + a.get_height() / 2);
               return;
            }
         }
         ADD_FAILURE() << "no Connect button";
      }, &asked));
      EXPECT_TRUE(asked);
      EXPECT_NE(std::string::npos, ReadFile(pins).find("127.0.0.1")) << ReadFile(pins);
      // Pinned: the second login asks nothing.
      EXPECT_TRUE(Login(app, [](lui::DlgQuestion *) { ADD_FAILURE() << "asked again"; }, &asked));
      EXPECT_FALSE(asked);
      app.Quit();
   });
}

TEST_F(QuestionTest, SigIntWhileAskingRefusesAndTheQuitGoesOn)
{
   beforeApp = [this] { StartHost(); };
   RunApp({}, [this](ui::App &app) {
      bool asked = false;
      EXPECT_FALSE(Login(app, [](lui::DlgQuestion *) { kill(getpid(), SIGINT); }, &asked));
      EXPECT_TRUE(asked);
      EXPECT_EQ("", ReadFile(Home() + "/pins"));
      // The quit goes on from the loop: nothing else ends this run.
   });
}

TEST_F(AppTest, QuestionBeforeTheWindowIsMappedAndWhileItIsHidden)
{
   static const char *const buttons[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                                         nullptr};
   static auto answerYes = [] {
      Glib::signal_timeout().connect(
         [] {
            lui::DlgQuestion *q = ShownQuestion();
            if (q == nullptr) {
               return true;
            }
            q->Answer(0);
            return false;
         },
         20);
   };
   hooks.beforeLayout = [] {
      EXPECT_FALSE(ui::App::Instance()->GetWindow()->get_mapped());
      answerYes();
      EXPECT_EQ(0, Msg_Question(buttons, 1, "@&!*@*@(msg.test.early)Before the window?\n"));
   };
   RunApp({}, [](ui::App &app) {
      app.GetWindow()->hide();
      answerYes();
      EXPECT_EQ(0, Msg_Question(buttons, 1, "@&!*@*@(msg.test.hidden)While hidden?\n"));
      app.Quit();
   });
}

/*
 * Questions that never reach a dialog: those the preferences answer
 * ("msg.autoAnswer", the answer source of the secondary questions; the
 * primary ones take theirs from the configuration, which holds nothing in
 * the console, so they are still asked), and those asked off the main
 * thread, which get their default at once.  Any dialog that does appear is
 * answered with the non-default 0, so that a fault fails instead of
 * waiting for a user.
 */
TEST_F(AppTest, PresetAndOffThreadQuestionsShowNoDialog)
{
   static const char *const buttons[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                                         nullptr};
   beforeApp = [] {
      mkdir((Home() + "/.tamric").c_str(), 0700);
      std::ofstream(Home() + "/.tamric/preferences") << "msg.autoAnswer = \"TRUE\"\n";
   };
   RunApp({}, [](ui::App &app) {
      int shown = 0;
      sigc::connection watch = Glib::signal_timeout().connect(
         [&shown] {
            if (lui::DlgQuestion *q = ShownQuestion()) {
               shown++;
               q->Answer(0);
            }
            return true;
         },
         20);
      EXPECT_EQ(1, Msg_QuestionSecondary(buttons, 1, "@&!*@*@(msg.test.preset)Preset?\n"));
      EXPECT_EQ(0, shown);
      EXPECT_EQ(0, Msg_Question(buttons, 1, "@&!*@*@(msg.test.asked)Asked?\n"));
      EXPECT_EQ(1, shown);

      // The start-up's lines may have passed the log's throttling threshold.
      Log_DisableThrottling();
      std::atomic<bool> done{false};
      std::atomic<int> answer{-1};
      std::thread worker([&done, &answer] {
         answer = Msg_Question(buttons, 1, "@&!*@*@(msg.test.worker)From a worker?\n");
         done = true;
      });
      EXPECT_TRUE(guitest::RunUntil([&done] { return done.load(); }));
      if (done) {
         worker.join();
      } else {
         worker.detach();   // the process ends with the quit below
      }
      EXPECT_EQ(1, answer.load());
      EXPECT_EQ(1, shown);
      watch.disconnect();
      const std::string log = ReadFile(Log_GetFileName());
      EXPECT_NE(std::string::npos,
                log.find("VAZEAppQuestion: asked off the main thread; answering 1"))
         << Log_GetFileName();
      app.Quit();
   });
}

/* Asked to quit before the loop runs, the App has nothing to end: exit 1. */
TEST_F(AppTest, QuitWithoutALoopExitsWithOne)
{
   expectedStatus = 1;
   hooks.beforeLayout = [] {
      EXPECT_EQ(0, gtk_main_level());
      // The child's verdict is its exit status alone from here on.
      if (::testing::Test::HasFailure()) {
         _exit(2);
      }
      ui::App::Instance()->Quit();
      _exit(3);   // not reached when Quit exits
   };
   RunApp({}, [](ui::App &) { _exit(4); });
}

} // namespace

namespace {

/* The forced-quit question of App::Quit on screen, or null; `count`
 * (when given) gets how many are on screen. */
Gtk::Window *
ShownForcedQuit(ui::App &app, int *count = nullptr)
{
   Gtk::Window *found = nullptr;
   if (count != nullptr) {
      *count = 0;
   }
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      if (w == app.GetWindow() || !w->get_mapped()) {
         continue;
      }
      std::string text;
      std::vector<Gtk::Button *> buttons;
      CollectText(w, text, buttons);
      if (text.find("forcibly quit") != std::string::npos) {
         found = found != nullptr ? found : w;
         if (count != nullptr) {
            (*count)++;
         }
      }
   }
   return found;
}

void
ClickButton(Gtk::Window *w, const std::string &name)
{
   std::string text;
   std::vector<Gtk::Button *> buttons;
   CollectText(w, text, buttons);
   for (Gtk::Button *b : buttons) {
      std::string label;
      std::vector<Gtk::Button *> none;
      CollectText(b, label, none);
      if (label == name + "\n") {
         b->clicked();
         return;
      }
   }
   ADD_FAILURE() << "no button " << name << " in " << text;
}

/*
 * A SIGINT while operations run (a nested loop) asks whether to quit by
 * force.  A second SIGINT meanwhile is held until the first quit request
 * is handled: answered No, the question goes, and only then the second
 * request asks again; it is neither lost nor asked on top of the first.
 */
TEST_F(AppTest, ASecondSigIntWaitsForTheFirstQuit)
{
   RunApp({}, [](ui::App &app) {
      int shown = 0;
      bool twoAtOnce = false;
      Gtk::Window *current = nullptr;
      sigc::connection watch = Glib::signal_timeout().connect(
         [&] {
            int onScreen = 0;
            Gtk::Window *w = ShownForcedQuit(app, &onScreen);
            twoAtOnce |= onScreen > 1;
            if (w == nullptr) {
               current = nullptr;
               if (shown == 2 && gtk_main_level() == 2) {
                  Gtk::Main::quit();   // the nested loop of the operation
                  return false;
               }
               return true;
            }
            if (w == current) {
               return true;
            }
            current = w;
            shown++;
            if (shown == 1) {
               kill(getpid(), SIGINT);   // counted, held while the first is handled
            }
            ClickButton(w, "No");
            return true;
         },
         20);
      bool expired = false;
      sigc::connection guard = Glib::signal_timeout().connect(
         [&expired] {
            expired = true;
            gtk_main_quit();
            return false;
         },
         guitest::WAIT_BOUND_MS);
      Glib::signal_idle().connect_once([] { kill(getpid(), SIGINT); });
      Gtk::Main::run();   // an operation's nested loop
      guard.disconnect();
      watch.disconnect();
      EXPECT_FALSE(expired) << "questions shown: " << shown;
      EXPECT_EQ(2, shown);
      EXPECT_FALSE(twoAtOnce);
      EXPECT_FALSE(app.IsQuitting());   // No leaves everything as it was
      app.Quit();
   });
}

/*
 * OpenNewWindow starts the program path again, with "--wm-name" and the
 * name when one was given and with no arguments otherwise.  The program
 * path is the working directory's "tamric-server-console" here, a stand-in
 * that records its arguments.
 */
class NewWindowTest : public AppTest {
protected:
   static std::string Record() { return Home() + "/bin/tamric-server-console.args"; }

   void PrepareStandin()
   {
      beforeApp = [] {
         const std::string bin = Home() + "/bin";
         mkdir(bin.c_str(), 0700);
         const std::string program = bin + "/tamric-server-console";
         std::ofstream(program) << "#!/bin/sh\n"
                                   "printf '%s\\n' \"$#\" \"$@\" > \"$0.args.tmp\"\n"
                                   "mv \"$0.args.tmp\" \"$0.args\"\n";
         chmod(program.c_str(), 0700);
         ASSERT_EQ(0, chdir(bin.c_str()));
      };
   }

   static void OpenAndExpect(ui::App &app, const std::string &expected)
   {
      EXPECT_EQ(Home() + "/bin/tamric-server-console", app.GetProgramPath());
      app.OpenNewWindow();
      EXPECT_TRUE(guitest::RunUntil([] { return access(Record().c_str(), R_OK) == 0; }));
      EXPECT_EQ(expected, ReadFile(Record()));
      app.Quit();
   }
};

TEST_F(NewWindowTest, OpenNewWindowPassesTheWindowManagerName)
{
   PrepareStandin();
   RunApp({"--wm-name", "console two"},
          [](ui::App &app) { OpenAndExpect(app, "2\n--wm-name\nconsole two\n"); });
}

TEST_F(NewWindowTest, OpenNewWindowWithoutANameGivesNoArguments)
{
   PrepareStandin();
   RunApp({}, [](ui::App &app) { OpenAndExpect(app, "0\n"); });
}

} // namespace

namespace {

/*
 * "-N PATH": the console database lives in the memory map at PATH (16 MiB),
 * where a second attachment finds the console's own nodes.
 */
TEST_F(AppTest, TheDatabaseOfAMemoryMapIsSharedThroughThePath)
{
   // The map's directory must be private to the user.
   const std::string dir = "/tmp/tamric-app-map-" + std::to_string(getpid());
   const std::string map = dir + "/console";
   beforeApp = [dir] { ASSERT_EQ(0, mkdir(dir.c_str(), 0700)); };
   RunApp({"-N", map}, [map](ui::App &app) {
      struct stat st;
      ASSERT_EQ(0, stat(map.c_str(), &st));
      EXPECT_EQ(16 * 1024 * 1024, st.st_size);
      VmdbSimpleMemMap *other = nullptr;
      ASSERT_GE(Vmdb_AllocSimpleMemMap(map.c_str(), 16u * 1024 * 1024, &other), 0);
      VmdbDb *db = nullptr;
      EXPECT_EQ(1, Vmdb_AllocDbOnMemMap(other, &db));   // attached, not created
      if (db != nullptr) {
         VmdbCtx *ctx = nullptr;
         ASSERT_GE(Vmdb_AllocCtx(db, &ctx), 0);
         EXPECT_EQ("console", Get(ctx, VAZEVMDB_MODE));
         Vmdb_FreeCtx(ctx);
         Vmdb_FreeDbOnMemMap(db);
      }
      Vmdb_FreeSimpleMemMap(other);
      app.Quit();
   });
   if (InChild()) {
      unlink(map.c_str());
      rmdir(dir.c_str());
   }
}

/*
 * "useHAL": on (the default) the host-device layer tries HAL, which
 * Debian does not ship, and the scan of /dev serves; off, the console
 * says so in its log and the scan still serves.
 */
void
ExpectDeviceDiscovery(ui::App &app, bool on)
{
   HostDeviceInfo *list = nullptr;
   EXPECT_TRUE(HostDeviceInfo_FindHostSerialPorts(false, &list));
   HostDeviceInfo_FreeList(list);
   // A console starting meanwhile removes old logs, not this running one's.
   lui::RemoveOldLogFiles("ui");
   EXPECT_EQ(0, access(Log_GetFileName(), R_OK)) << Log_GetFileName();
   const std::string log = ReadFile(Log_GetFileName());
   EXPECT_EQ(!on, log.find("host-device discovery is off (useHAL)") != std::string::npos)
      << Log_GetFileName();
   app.Quit();
}

TEST_F(AppTest, UseHALOnTriesHALAndTheScanServes)
{
   RunApp({}, [](ui::App &app) { ExpectDeviceDiscovery(app, true); });
}

TEST_F(AppTest, UseHALOffSkipsDiscoveryWithALogLine)
{
   beforeApp = [] {
      mkdir((Home() + "/.tamric").c_str(), 0700);
      std::ofstream(Home() + "/.tamric/preferences") << "useHAL = \"FALSE\"\n";
   };
   RunApp({}, [](ui::App &app) { ExpectDeviceDiscovery(app, false); });
}

} // namespace

namespace {

/* The stock images below `widget`, joined. */
void
CollectStock(Gtk::Widget *widget, std::string &stock)
{
   if (auto *image = dynamic_cast<Gtk::Image *>(widget)) {
      stock += Glib::ustring(image->property_stock().get_value()) + " " +
               Glib::ustring(image->property_icon_name().get_value()) + "\n";
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(widget)) {
      for (Gtk::Widget *child : c->get_children()) {
         CollectStock(child, stock);
      }
   }
}

/* The mapped toplevel other than the main window whose text holds `text`. */
Gtk::Window *
ShownWithText(ui::App &app, const std::string &text)
{
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      std::string all;
      std::vector<Gtk::Button *> buttons;
      if (w != app.GetWindow() && w->get_mapped()) {
         CollectText(w, all, buttons);
         if (all.find(text) != std::string::npos) {
            return w;
         }
      }
   }
   return nullptr;
}

/*
 * A post returns before the user answers it and shows a dialog of the
 * main window: a warning as a warning; a severity outside the console's
 * five (information, timed information, warning, error, configuration
 * editor) as information, with a log line.
 */
TEST_F(AppTest, PostsShowWithoutWaitingAndAnUnknownSeverityAsInformation)
{
   RunApp({}, [](ui::App &app) {
      Log_DisableThrottling();
      const struct {
         int severity;
         const char *text;
         const char *icon;
      } cases[] = {
         {MSG_WARNING, "Posted warning", "warning"},
         {MSG_HOME_PAGE_INFO, "Posted home page", "info"},
      };
      for (const auto &c : cases) {
         Msg_Post(c.severity, "@&!*@*@(msg.test.post)%s\n", c.text);
         Gtk::Window *w = nullptr;
         EXPECT_TRUE(guitest::RunUntil([&] { return (w = ShownWithText(app, c.text)) != nullptr; }))
            << c.text;
         if (w == nullptr) {
            continue;
         }
         std::string stock;
         CollectStock(w, stock);
         EXPECT_NE(std::string::npos, stock.find(c.icon)) << c.text << ": " << stock;
         w->hide();
      }
      const std::string log = ReadFile(Log_GetFileName());
      EXPECT_NE(std::string::npos, log.find("VAZEAppMsgPost: severity 8 shown as information"))
         << Log_GetFileName();
      EXPECT_EQ(std::string::npos, log.find("VAZEAppMsgPost: severity 2 shown"));
      app.Quit();
   });
}

} // namespace
