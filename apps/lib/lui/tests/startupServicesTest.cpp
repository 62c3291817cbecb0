/*
 * startupServicesTest.cpp --
 *
 *    The toolkit's start-up services: library log output routed into the
 *    program's log (and fatal messages ending it), earlier runs' UI logs
 *    removed unless a running console holds them, accessibility decided
 *    from the environment or gconftool-2, and the modules found and
 *    loaded.  Whatever changes the process for good runs in a child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <map>
#include <string>

#include "childProcess.h"
#include "fileLock.h"
#include "lui/accessibility.h"
#include "lui/logHandlers.h"
#include "log.h"
#include "lui/oldLogFiles.h"
#include "util.h"

namespace {

/* A temporary folder, removed with everything in it. */
struct TempDir {
   std::string path;
   TempDir()
   {
      // mkdtemp() writes the chosen name over the X's, so it needs a writable array and not a
      // string literal.
      char t[] = "/tmp/tamric-lui-XXXXXX";
      path = mkdtemp(t);
   }
   ~TempDir() { RemoveTree(path); }
   // Works depth first, because g_remove() only deletes a folder once it is empty. For a plain
   // file g_dir_open() gives NULL, so the recursion ends there and only the removal is left.
   static void RemoveTree(const std::string &p)
   {
      GDir *dir = g_dir_open(p.c_str(), 0, NULL);
      if (dir != NULL) {
         while (const char *name = g_dir_read_name(dir)) {
            RemoveTree(p + "/" + name);
         }
         g_dir_close(dir);
      }
      g_remove(p.c_str());
   }
   // Creates a file below the folder, with any missing parents, and returns its full path. With
   // length -1 the text is taken up to its first NUL.
   std::string Make(const std::string &rel, const std::string &text = "") const
   {
      std::string file = path + "/" + rel;
      char *parent = g_path_get_dirname(file.c_str());
      g_mkdir_with_parents(parent, 0700);
      g_free(parent);
      g_file_set_contents(file.c_str(), text.c_str(), -1, NULL);
      return file;
   }
};

/* Sets (or with NULL, unsets) variables for a scope. */
class ScopedEnv
{
public:
   void Set(const char *name, const char *value)
   {
      // Only the first Set() of a name saves the old value. A second one would otherwise save the
      // value this object put there, and the destructor would restore that.
      if (mSaved.count(name) == 0) {
         const char *old = getenv(name);
         mSaved[name] = old ? std::make_pair(true, std::string(old))
                            : std::make_pair(false, std::string());
      }
      if (value != NULL) {
         setenv(name, value, 1);
      } else {
         unsetenv(name);
      }
   }
   ~ScopedEnv()
   {
      for (auto &s : mSaved) {
         if (s.second.first) {
            setenv(s.first.c_str(), s.second.second.c_str(), 1);
         } else {
            unsetenv(s.first.c_str());
         }
      }
   }

private:
   // Name to (was it set, its value). The flag tells a variable that was unset from one set to the
   // empty string, so that each is restored as it was.
   std::map<std::string, std::pair<bool, std::string>> mSaved;
};

// The handlers are installed for the whole process, so this runs in a child; what the log writes
// to standard error comes back in r.err.
TEST(LogRouting, LibraryMessagesReachTheLog)
{
   ChildResult r = RunInChild([]() {
      lui::InitLogHandlers();
      // NULL fails the function's own type check, which logs and returns at once, so no display is
      // needed.
      gtk_widget_show(NULL);                       // a real GTK warning
      // The percent signs arrive as data, through "%s". A handler that used the finished message
      // as a format again would garble them.
      g_printerr("%s", "100%s done, %d%%\n");      // reaches the log as it stands
      g_message("from the default domain");
      g_log("Pango", G_LOG_LEVEL_DEBUG, "glyph %d", 3);
      g_log("gtkmm", G_LOG_LEVEL_WARNING, "wrapper");
      return 0;
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(r.status, 0);
   // GTK names its own function as it was built ("IA__gtk_widget_show").
   bool gtkLine = false;
   // Goes through the output line by line, because the domain must start the line while the
   // function's name may have a prefix. A last line without a newline gives end == npos, which is
   // then also the value that ends the loop.
   for (size_t at = 0; at < r.err.size() && !gtkLine;) {
      size_t end = r.err.find('\n', at);
      std::string line = r.err.substr(at, end - at);
      gtkLine = line.compare(0, 5, "Gtk: ") == 0 &&
                line.find("gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed") !=
                   std::string::npos;
      at = end == std::string::npos ? end : end + 1;
   }
   EXPECT_TRUE(gtkLine) << r.err;
   // Each line shows the domain, a colon and the formatted text. A message without a domain gets
   // "default", and g_printerr() text gets no prefix at all.
   for (const char *line : {"100%s done, %d%%\n",
                            "default: from the default domain\n", "Pango: glyph 3\n",
                            "gtkmm: wrapper\n"}) {
      EXPECT_NE(r.err.find(line), std::string::npos) << line << " in:\n" << r.err;
   }
}

// GLib ends the process itself after an error-level message, once the handler has returned. The
// text must therefore have reached the log before that, which is what the search in r.err proves.
TEST(LogRouting, ErrorLevelAndFatalMessagesEndTheProcess)
{
   struct Case {
      const char *domain;
      GLogLevelFlags level;
      bool makeFatal;   // criticals made fatal, as G_DEBUG=fatal-criticals does
      const char *expected;
   } cases[] = {
      {"Gtk", G_LOG_LEVEL_ERROR, false, "Gtk: broken 7\n"},
      {"GLib-GObject", G_LOG_LEVEL_ERROR, false, "GLib-GObject: broken 7\n"},
      {NULL, G_LOG_LEVEL_ERROR, false, "default: broken 7\n"},
      {"Gdk", G_LOG_LEVEL_CRITICAL, true, "Gdk: broken 7\n"},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild([&c]() {
         lui::InitLogHandlers();
         if (c.makeFatal) {
            // The mask belongs to the whole process; set in the child, it cannot make criticals
            // fatal for the tests that follow.
            g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
         }
         g_log(c.domain, c.level, "broken %d", 7);
         // Reached only when the message did not end the process. The status 0 it gives is what
         // the parent rejects.
         return 0;
      });
      // Either a signal or a non-zero exit status will do; only a normal end with status 0 is
      // wrong.
      EXPECT_FALSE(r.exited && r.status == 0) << c.expected;
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.expected << " in:\n" << r.err;
   }
   // A critical that is not fatal does not end it.
   ChildResult r = RunInChild([]() {
      lui::InitLogHandlers();
      g_log("Gdk", G_LOG_LEVEL_CRITICAL, "survivable");
      return 0;
   });
   EXPECT_TRUE(r.exited && r.status == 0) << r.err;
}

// The child makes the files, lets a second process lock one, runs the removal and prints which
// files are left. Each step that can fail returns its own status, 2 to 6, so the parent's status
// check tells which one it was.
TEST(OldLogFiles, RemovesEarlierRunsButNotHeldLogs)
{
   TempDir tmp;
   ChildResult r = RunInChild([&tmp]() {
      // Set before the folder is asked for, so the logs are looked for below the test's own folder
      // and no real ones are touched.
      setenv("TMPDIR", tmp.path.c_str(), 1);
      char *dir = Util_GetSafeTmpDir(false);
      if (dir == NULL) {
         return 2;
      }
      const std::string base = dir;
      free(dir);
      // Only "ui.log" and "ui-1234.log" should go. The others miss the pattern by one part each:
      // no ".log" ending, another program's name, or a name that merely contains "ui";
      // "ui-held.log" fits it but is locked.
      const char *names[] = {"ui.log", "ui-1234.log", "ui", "uix.txt", "other.log",
                             "ui-held.log", "xui-1.log"};
      for (const char *n : names) {
         g_file_set_contents((base + "/" + n).c_str(), "line\n", -1, NULL);
      }
      // A running console holds its log's lock.
      int ready[2], release[2];
      if (pipe(ready) != 0 || pipe(release) != 0) {
         return 3;
      }
      const std::string held = base + "/ui-held.log";
      pid_t holder = StartChild([&]() {
         int locked = FileLock_Lock(held.c_str(), false);
         char c = locked == 1 ? 'y' : 'n';
         if (write(ready[1], &c, 1) != 1) {
            return 1;
         }
         // Blocks until the parent writes, so the lock is held all through the removal.
         read(release[0], &c, 1);
         FileLock_Unlock(held.c_str(), false);
         return 0;
      });
      char c = 0;
      // Waits for the lock before removing anything; otherwise the removal might run first and
      // rightly delete a file that nobody holds yet.
      if (read(ready[0], &c, 1) != 1 || c != 'y') {
         return 4;
      }
      lui::RemoveOldLogFiles("ui");
      // Printed before the holder is released, so "ui-held.log=1" describes the file while it is
      // still locked.
      for (const char *n : names) {
         printf("%s=%d\n", n, g_file_test((base + "/" + n).c_str(), G_FILE_TEST_EXISTS) ? 1 : 0);
      }
      fflush(stdout);
      if (write(release[1], "x", 1) != 1) {
         return 5;
      }
      return WaitChild(holder, 20000) == 0 ? 0 : 6;
   });
   ASSERT_TRUE(r.exited) << r.err;
   ASSERT_EQ(r.status, 0) << r.err;
   for (const char *line : {"ui.log=0", "ui-1234.log=0", "ui=1", "uix.txt=1", "other.log=1",
                            "ui-held.log=1", "xui-1.log=1"}) {
      EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line << " in:\n"
                                                                        << r.out;
   }
}

/*
 * A console holds its own log from start-up to exit: another console
 * starting meanwhile leaves it, and the next one after its exit removes it.
 */
TEST(OldLogFiles, ARunningConsolesOwnLogStaysUntilItExits)
{
   TempDir tmp;
   ChildResult r = RunInChild([&tmp]() {
      setenv("TMPDIR", tmp.path.c_str(), 1);
      int ready[2], release[2];
      if (pipe(ready) != 0 || pipe(release) != 0) {
         return 3;
      }
      // The console's part: it opens its log, takes hold of it and only then sends the name, so
      // the parent never acts on a log that is not held yet.
      pid_t console = StartChild([&]() {
         Log_InitForApp(NULL, "ui.log.filename", "ui");
         lui::HoldCurrentLogFile();
         std::string name = Log_GetFileName() != NULL ? Log_GetFileName() : "";
         // The newline ends the name. An empty name arrives as that single character, which the
         // parent treats as a failure through n <= 1.
         name += "\n";
         if (write(ready[1], name.data(), name.size()) != (ssize_t)name.size()) {
            return 1;
         }
         char c;
         (void)!read(release[0], &c, 1);
         exit(0);   // as a console ends: the exit handlers run
         return 0;
      });
      char buf[4096];
      ssize_t n = read(ready[0], buf, sizeof buf - 1);
      if (n <= 1) {
         return 4;
      }
      std::string log(buf, (size_t)n - 1);
      lui::RemoveOldLogFiles("ui");
      printf("running=%d\n", g_file_test(log.c_str(), G_FILE_TEST_EXISTS) ? 1 : 0);
      fflush(stdout);
      // The second removal must come after the console has ended, not merely after it was told to,
      // since the hold lasts until its exit.
      if (write(release[1], "x", 1) != 1 || WaitChild(console, 20000) != 0) {
         return 5;
      }
      lui::RemoveOldLogFiles("ui");
      printf("ended=%d\n", g_file_test(log.c_str(), G_FILE_TEST_EXISTS) ? 1 : 0);
      fflush(stdout);
      return 0;
   });
   ASSERT_TRUE(r.exited) << r.err;
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("running=1\n"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("ended=0\n"), std::string::npos) << r.out;
}

// Each case runs with a fake gconftool-2 as the only program on PATH. The script leaves a file
// behind when it is asked, so the test sees both the answer and whether the tool was needed for
// it.
TEST(Accessibility, DecidedFromEnvironmentOrGconftool)
{
   struct Case {
      const char *what;
      const char *env;       // GNOME_ACCESSIBILITY, NULL for unset
      const char *tool;      // the fake gconftool-2's body, NULL for none
      bool wanted;
      bool asked;
   } cases[] = {
      {"0 turns it off unasked", "0", "echo true", false, false},
      {"1 turns it on unasked", "1", "echo false", true, false},
      {"empty counts as unset", "", "echo true", true, true},
      {"gconftool says false", NULL, "echo false", false, true},
      {"gconftool fails", NULL, "echo true; exit 1", false, true},
      {"gconftool says true", NULL, "echo true", true, true},
      {"no gconftool", NULL, NULL, false, false},
   };
   for (const Case &c : cases) {
      TempDir bin;
      const std::string mark = bin.path + "/asked";
      if (c.tool != NULL) {
         // Wrong arguments exit with 3 before the mark is made, so asking for another key fails a
         // case that expects `asked`. The script uses only shell built-ins, as PATH holds nothing
         // but this folder.
         std::string script = "#!/bin/sh\n"
                              "[ \"$1 $2\" = \"--get /desktop/gnome/interface/accessibility\" ] || exit 3\n"
                              ": > '" + mark + "'\n" + c.tool + "\n";
         chmod(bin.Make("gconftool-2", script).c_str(), 0755);
      }
      // Declared after `bin`, so it is destroyed first: the environment is back before the folder
      // that PATH names is deleted.
      ScopedEnv env;
      env.Set("PATH", bin.path.c_str());
      env.Set("GNOME_ACCESSIBILITY", c.env);
      EXPECT_EQ(lui::AccessibilityWanted(), c.wanted) << c.what;
      EXPECT_EQ(g_file_test(mark.c_str(), G_FILE_TEST_EXISTS), c.asked) << c.what;
   }
}

// GNOME_PATH is searched under its "lib" folder and, when set and not empty, replaces
// LD_LIBRARY_PATH entirely. So with GNOME_PATH at `b`, whose file is not under "lib", nothing is
// found even though LD_LIBRARY_PATH would have led to it.
TEST(Accessibility, LibraryPathSearch)
{
   TempDir gnome, a, b, cwd;
   const std::string rel = "gtk-2.0/modules/libtamric-probe.so";
   const std::string inGnome = gnome.Make("lib/" + rel);
   const std::string inB = b.Make(rel);
   g_mkdir_with_parents((a.path + "/" + rel).c_str(), 0700);   // a folder, not a file
   // Bait in the current folder: if an empty entry were read as the current folder, as the dynamic
   // loader does, the "::" case would find this file.
   cwd.Make(rel);
   struct Case {
      const char *what;
      const char *gnomePath;
      std::string ldPath;
      std::string expected;
   } cases[] = {
      {"GNOME_PATH alone decides", gnome.path.c_str(), b.path, inGnome},
      {"GNOME_PATH without the file", b.path.c_str(), b.path, ""},
      {"empty GNOME_PATH counts as unset", "", b.path, inB},
      {"entries in order, folders skipped", NULL, a.path + ":" + b.path, inB},
      {"empty entries are not the current folder", NULL, "::" + b.path, inB},
      {"only empty entries", NULL, "::", ""},
   };
   char *oldCwd = g_get_current_dir();
   ASSERT_EQ(chdir(cwd.path.c_str()), 0);
   for (const Case &c : cases) {
      ScopedEnv env;
      env.Set("GNOME_PATH", c.gnomePath);
      env.Set("LD_LIBRARY_PATH", c.ldPath.c_str());
      EXPECT_EQ(lui::FindInLibraryPath(rel), c.expected) << c.what;
   }
   // Goes back before `cwd` is deleted at the end of the test; the current folder is shared by the
   // whole process.
   ASSERT_EQ(chdir(oldCwd), 0);
   g_free(oldCwd);

   // The modules folder first, then the bare name.
   TempDir both;
   // Module x exists in both places, y only under its bare name and z in neither, so the three
   // lookups cover the order, the fallback and the empty result.
   const std::string inModules = both.Make("gtk-2.0/modules/libtamric-x.so");
   const std::string bare = both.Make("libtamric-x.so");
   const std::string onlyBare = both.Make("libtamric-y.so");
   ScopedEnv env;
   env.Set("GNOME_PATH", NULL);
   env.Set("LD_LIBRARY_PATH", both.path.c_str());
   EXPECT_EQ(lui::FindAccessibilityModule("libtamric-x"), inModules);
   EXPECT_EQ(lui::FindAccessibilityModule("libtamric-y"), onlyBare);
   EXPECT_EQ(lui::FindAccessibilityModule("libtamric-z"), "");
}

TEST(Accessibility, ModulesAreLoadedAndInitialised)
{
   // In a child, as loaded modules and the changed environment would otherwise stay with the test
   // program.
   ChildResult r = RunInChild([]() {
      unsetenv("GNOME_PATH");
      setenv("LD_LIBRARY_PATH", TEST_MODULE_DIR, 1);
      lui::LoadAccessibilityModule("libtamric-a11y");
      // This one exports a function of another name only, so the lookup of the init function fails
      // and the log has to say so. The later calls also show that one bad module does not end the
      // process.
      lui::LoadAccessibilityModule("libtamric-noinit");
      lui::LoadAccessibilityModule("libtamric-missing");
      // The module is loaded into this same process, so a variable it sets is visible here.
      const char *mark = getenv("TAMRIC_TEST_A11Y_INIT");
      return mark != NULL && strcmp(mark, "1") == 0 ? 0 : 1;
   });
   ASSERT_TRUE(r.exited) << r.err;
   EXPECT_EQ(r.status, 0) << "the init function ran; " << r.err;
   EXPECT_NE(r.err.find("Accessibility library 'libtamric-noinit' doesn't include the required "
                        "method (gnome_accessibility_module_init) needed for accessibility "
                        "support.\n"),
             std::string::npos)
      << r.err;
   EXPECT_NE(r.err.find("Unable to find module 'libtamric-missing', which is needed to enable "
                        "accessibility.\n"),
             std::string::npos)
      << r.err;
}

} // namespace
