/*
 * appFixture.h --
 *
 *    ui::App inside a test process: console mode, no host named, the
 *    harness's Xvfb (and openbox when asked) and its private HOME, and the
 *    test's steps run from the App's main loop.
 *
 *    GTK, the signal layer and the model's registry are set up once per
 *    process, so every App runs in a process of its own: RunApp starts the
 *    test program again with a filter for the running test, and that child
 *    runs the App and the steps; the parent passes when the child does and
 *    shows what it printed otherwise.  The steps end the program (App::Quit
 *    or the main loop's quit); the child's assertions are its own.
 *
 *      TEST_F(AppTest, Foo) {
 *         RunApp({"-geometry", "640x480"}, [](ui::App &app) { ...; app.Quit(); });
 *      }
 */
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <glibmm/main.h>

#include "app.h"
#include "childProcess.h"
#include "guiSession.h"
#include "guiWait.h"
#include "window.h"

namespace apptest {

/* A child that runs longer than this is stopped: far beyond any App run. */
const int kChildBoundMs = 100000;
const char kChildEnv[] = "TAMRIC_APP_TEST_CHILD";

class AppTest : public ::testing::Test {
protected:
   guitest::SessionOptions session;
   /* Runs before the App is constructed, in the child (files in HOME). */
   std::function<void()> beforeApp;
   /* Hooks of the App beyond the steps (beforeLayout, atConnect). */
   ui::App::Hooks hooks;
   /* The exit status the App's process must end with. */
   int expectedStatus = 0;

   static bool InChild() { return getenv(kChildEnv) != nullptr; }

   static std::string Home() { return guitest::Session::Dir() + "/home"; }

   void RunApp(const std::vector<std::string> &args, const std::function<void(ui::App &)> &steps)
   {
      if (!InChild()) {
         RunInChild();
         return;
      }
      session.toolkit = false;
      ASSERT_TRUE(guitest::Session::Start(session));
      if (beforeApp) {
         beforeApp();
      }
      ui::App::StartRuntime();
      static std::vector<std::string> store;
      store = {"tamric-server-console"};
      store.insert(store.end(), args.begin(), args.end());
      static std::vector<char *> argv;
      argv.clear();
      for (std::string &a : store) {
         argv.push_back(&a[0]);
      }
      argv.push_back(nullptr);
      int argc = (int)store.size();
      char **av = argv.data();
      ui::App::Hooks h = hooks;
      h.beforeLoop = [steps]() {
         Glib::signal_idle().connect_once([steps]() { steps(*ui::App::Instance()); });
      };
      ui::App::SetHooks(h);
      {
         ui::App app(argc, av);
      }
   }

private:
   void RunInChild()
   {
      const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." +
                           info->name();
      char self[4096];
      ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      ASSERT_GT(n, 0);
      self[n] = '\0';
      setenv(kChildEnv, "1", 1);
      ChildResult r = ::RunInChild(
         [&]() {
            char *args[] = {self, &filter[0], nullptr};
            execv(self, args);
            _exit(127);
         },
         kChildBoundMs);
      unsetenv(kChildEnv);
      EXPECT_FALSE(r.timedOut) << r.out << r.err;
      EXPECT_TRUE(r.exited && r.status == expectedStatus)
         << "the App's process ended with " << r.status << " (signal " << r.signal << ")\n"
         << r.out << r.err;
   }
};

} // namespace apptest
