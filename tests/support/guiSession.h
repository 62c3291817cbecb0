/*
 * guiSession.h --
 *
 *    The X session of a GUI test process: its own Xvfb (never the
 *    developer's display nor the one a test script shares), a fresh
 *    authority cookie, the screen size and Xinerama heads the test asks for,
 *    openbox where a window manager is needed, and one pinned look: a test
 *    theme file of our own for GTK, a fontconfig file that knows only the
 *    DejaVu fonts, a fresh HOME and a fixed locale, so that no user or
 *    system setting reaches a capture.
 *
 *    GTK opens its display once per process, so the first Start decides
 *    the session; a later Start that asks for a different one fails (run
 *    such a test on its own; CTest runs every test as its own process).
 *    The servers get SIGTERM when the test process ends, however it ends.
 *
 *      TEST_F(...) { ASSERT_TRUE(guitest::Session::Start({800, 600})); ... }
 */
#pragma once

// Before any X header: X's macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gtkmm/main.h>

#include "childProcess.h"

namespace guitest {

struct SessionOptions {
   int width = 1024;
   int height = 768;
   int heads = 1;                // Xinerama heads, side by side, splitting the width
   bool windowManager = false;   // start openbox
   bool toolkit = true;          // set up GTK (false: the program under test does)

   bool operator==(const SessionOptions &o) const
   {
      return width == o.width && height == o.height && heads == o.heads &&
             windowManager == o.windowManager && toolkit == o.toolkit;
   }
};

/* How long a server gets to come up; far beyond what any machine needs. */
static const int SESSION_START_BOUND_MS = 60000;

/* The test theme: the default engine, one font, fixed colours. */
static const char SESSION_GTKRC[] =
   "gtk-font-name = \"DejaVu Sans 9\"\n"
   "gtk-icon-theme-name = \"hicolor\"\n"
   "gtk-fallback-icon-theme = \"hicolor\"\n"
   "gtk-enable-animations = 0\n"
   "gtk-cursor-blink = 0\n"
   "gtk-enable-mnemonics = 1\n"
   "gtk-menu-images = 1\n"
   "gtk-button-images = 1\n"
   "gtk-toolbar-style = GTK_TOOLBAR_BOTH\n"
   "style \"tamric-test\" {\n"
   "  font_name = \"DejaVu Sans 9\"\n"
   "  bg[NORMAL] = \"#e0e0e0\"\n"
   "  bg[PRELIGHT] = \"#eeeeee\"\n"
   "  bg[SELECTED] = \"#3060a0\"\n"
   "  bg[ACTIVE] = \"#c8c8c8\"\n"
   "  bg[INSENSITIVE] = \"#e0e0e0\"\n"
   "  base[NORMAL] = \"#ffffff\"\n"
   "  base[SELECTED] = \"#4070b0\"\n"
   "  base[ACTIVE] = \"#90a8c8\"\n"
   "  fg[NORMAL] = \"#000000\"\n"
   "  fg[SELECTED] = \"#ffffff\"\n"
   "  text[NORMAL] = \"#000000\"\n"
   "  text[SELECTED] = \"#ffffff\"\n"
   "}\n"
   "class \"GtkWidget\" style \"tamric-test\"\n";

/* Fonts: DejaVu only, the generic families mapped onto it, fixed rendering. */
static const char SESSION_FONTS_CONF_FORMAT[] =
   "<?xml version=\"1.0\"?>\n"
   "<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
   "<fontconfig>\n"
   "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
   "  <cachedir>%s</cachedir>\n"
   "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
   "  <alias><family>Sans</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
   "  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>\n"
   "  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n"
   "  <match target=\"font\">\n"
   "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
   "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
   "    <edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>\n"
   "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
   "    <edit name=\"autohint\" mode=\"assign\"><bool>false</bool></edit>\n"
   "  </match>\n"
   "</fontconfig>\n";

class Session
{
public:
   /*
    * Starts the session (first call) or checks that the running one is the
    * one asked for.  On failure, `error` (when given) says why.
    */
   static bool Start(const SessionOptions &options = SessionOptions(),
                     std::string *error = nullptr)
   {
      Session &s = Instance();
      std::string why;
      bool ok;
      if (s.mStarted) {
         ok = s.mOptions == options;
         if (!ok) {
            why = "this process already runs a different X session; run the "
                  "test on its own (--gtest_filter)";
         }
      } else {
         ok = s.Begin(options, &why);
      }
      if (error != nullptr) {
         *error = why;
      }
      if (!ok) {
         fprintf(stderr, "guitest: %s\n", why.c_str());
      }
      return ok;
   }

   static const std::string &Dir() { return Instance().mDir; }
   static int DisplayNumber() { return Instance().mDisplay; }

private:
   static Session &Instance()
   {
      static Session *session = new Session();   // lives as long as GTK does
      return *session;
   }

   static bool WriteFile(const std::string &path, const std::string &text)
   {
      FILE *f = fopen(path.c_str(), "w");
      if (f == nullptr) {
         return false;
      }
      bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
      return fclose(f) == 0 && ok;
   }

   static bool WriteAuthority(const std::string &path, const std::string &number,
                              const unsigned char *cookie, int cookieLen)
   {
      static char cookieName[] = "MIT-MAGIC-COOKIE-1";
      Xauth entry = {};
      entry.family = FamilyWild;
      entry.address = (char *)"";
      entry.address_length = 0;
      entry.number = (char *)number.c_str();
      entry.number_length = (unsigned short)number.size();
      entry.name = cookieName;
      entry.name_length = (unsigned short)strlen(cookieName);
      entry.data = (char *)cookie;
      entry.data_length = (unsigned short)cookieLen;
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) {
         return false;
      }
      FILE *f = fdopen(fd, "wb");
      bool ok = f != nullptr && XauWriteAuth(f, &entry) == 1;
      return f != nullptr && fclose(f) == 0 && ok;
   }

   /* A server process that gets SIGTERM when this process ends. */
   static pid_t Spawn(const std::vector<std::string> &argv, int keepFd,
                      const std::string &logPath)
   {
      // Everything the child needs is made before the fork.
      std::vector<char *> args;
      for (const std::string &a : argv) {
         args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      pid_t pid = fork();
      if (pid != 0) {
         if (log >= 0) {
            close(log);
         }
         return pid;
      }
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (log >= 0) {
         dup2(log, 1);
         dup2(log, 2);
      }
      for (int fd = 3; fd < 1024; fd++) {
         if (fd != keepFd) {
            close(fd);
         }
      }
      execvp(args[0], args.data());
      _exit(127);
   }

   /* Reads the display number Xvfb writes once it accepts connections. */
   static int ReadDisplayNumber(int fd, std::string *why)
   {
      std::string text;
      int64_t deadline = MonotonicMs() + SESSION_START_BOUND_MS;
      while (text.find('\n') == std::string::npos) {
         int64_t left = deadline - MonotonicMs();
         struct pollfd pfd = {fd, POLLIN, 0};
         if (left <= 0 || poll(&pfd, 1, (int)left) != 1) {
            *why = "Xvfb did not report a display";
            return -1;
         }
         char buf[32];
         ssize_t n = read(fd, buf, sizeof buf);
         if (n <= 0) {
            *why = "Xvfb ended before it reported a display";
            return -1;
         }
         text.append(buf, (size_t)n);
      }
      return atoi(text.c_str());
   }

   void PinEnvironment()
   {
      std::string home = mDir + "/home";
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
      setenv("GTK2_RC_FILES", (mDir + "/gtkrc").c_str(), 1);
      setenv("FONTCONFIG_FILE", (mDir + "/fonts.conf").c_str(), 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      setenv("LANGUAGE", "", 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
      setenv("G_SLICE", "always-malloc", 1);
      unsetenv("GTK_MODULES");
      unsetenv("GTK_RC_FILES");
      unsetenv("GNOME_ACCESSIBILITY");
      unsetenv("SESSION_MANAGER");
      unsetenv("XSETTINGS");
   }

   /* Xinerama heads side by side, as RandR monitors (which Xvfb reports). */
   bool SplitIntoHeads(Display *dpy, std::string *why)
   {
      Window root = DefaultRootWindow(dpy);
      XRRScreenResources *res = XRRGetScreenResources(dpy, root);
      if (res == nullptr || res->noutput < 1) {
         *why = "the X server has no RandR output";
         if (res != nullptr) {
            XRRFreeScreenResources(res);
         }
         return false;
      }
      const int headWidth = mOptions.width / mOptions.heads;
      for (int i = 0; i < mOptions.heads; i++) {
         XRRMonitorInfo *m = XRRAllocateMonitor(dpy, i == 0 ? 1 : 0);
         std::string name = "TAMRIC-HEAD-" + std::to_string(i);
         m->name = XInternAtom(dpy, name.c_str(), False);
         m->primary = i == 0;
         m->automatic = False;
         m->x = i * headWidth;
         m->y = 0;
         m->width = headWidth;
         m->height = mOptions.height;
         m->mwidth = headWidth * 254 / 960;     // 96 dots per inch
         m->mheight = mOptions.height * 254 / 960;
         if (i == 0) {
            // The output's own monitor would be a third head otherwise.
            m->outputs[0] = res->outputs[0];
         }
         XRRSetMonitor(dpy, root, m);
         XRRFreeMonitors(m);
      }
      XRRFreeScreenResources(res);
      XSync(dpy, False);
      return true;
   }

   /*
    * Waits until a window manager frames windows.  Openbox names itself on
    * the root window before it handles map requests, and a request that
    * arrives in between is dropped, so a probe window is mapped (again, as
    * long as nothing frames it) until the manager reparents it.
    */
   static bool WaitForWindowManager(Display *dpy, std::string *why)
   {
      static const int PROBE_RETRY_MS = 200;
      Window root = DefaultRootWindow(dpy);
      Window probe = XCreateSimpleWindow(dpy, root, 0, 0, 16, 16, 0, 0, 0);
      XSelectInput(dpy, probe, StructureNotifyMask);
      int64_t deadline = MonotonicMs() + SESSION_START_BOUND_MS;
      bool framed = false;
      while (!framed) {
         XUnmapWindow(dpy, probe);
         XMapWindow(dpy, probe);
         XFlush(dpy);
         int64_t retry = MonotonicMs() + PROBE_RETRY_MS;
         while (!framed && MonotonicMs() < retry) {
            while (!framed && XPending(dpy) > 0) {
               XEvent ev;
               XNextEvent(dpy, &ev);
               framed = ev.type == ReparentNotify && ev.xreparent.parent != root;
            }
            struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
            int64_t left = retry - MonotonicMs();
            if (!framed && left > 0) {
               poll(&pfd, 1, (int)left);
            }
         }
         if (!framed && MonotonicMs() >= deadline) {
            *why = "openbox did not start";
            break;
         }
      }
      XDestroyWindow(dpy, probe);
      XSync(dpy, False);
      return framed;
   }

   bool Begin(const SessionOptions &options, std::string *why)
   {
      mOptions = options;
      if (options.heads < 1 || options.width < options.heads || options.height < 1) {
         *why = "bad session size";
         return false;
      }
      char dirTemplate[] = "/tmp/tamric-gui-XXXXXX";
      if (mkdtemp(dirTemplate) == nullptr) {
         *why = "no temporary directory";
         return false;
      }
      mDir = dirTemplate;
      atexit(&Session::RemoveDir);
      mkdir((mDir + "/home").c_str(), 0700);
      std::string fontsConf(sizeof SESSION_FONTS_CONF_FORMAT + mDir.size() + 16, '\0');
      int len = snprintf(&fontsConf[0], fontsConf.size(), SESSION_FONTS_CONF_FORMAT,
                         (mDir + "/fontcache").c_str());
      fontsConf.resize((size_t)len);
      if (!WriteFile(mDir + "/gtkrc", SESSION_GTKRC) ||
          !WriteFile(mDir + "/fonts.conf", fontsConf)) {
         *why = "cannot write the session's files";
         return false;
      }

      unsigned char cookie[16];
      if (getrandom(cookie, sizeof cookie, 0) != (ssize_t)sizeof cookie ||
          !WriteAuthority(mDir + "/server.auth", "", cookie, sizeof cookie)) {
         *why = "cannot make an authority cookie";
         return false;
      }
      int fds[2];
      if (pipe(fds) != 0) {
         *why = "no pipe";
         return false;
      }
      std::string screen = std::to_string(options.width) + "x" +
                           std::to_string(options.height) + "x24";
      pid_t xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]),
                          "-auth", mDir + "/server.auth", "-nolisten", "tcp",
                          "-noreset", "-dpi", "96", "-screen", "0", screen},
                         fds[1], mDir + "/xvfb.log");
      close(fds[1]);
      mDisplay = ReadDisplayNumber(fds[0], why);
      close(fds[0]);
      if (xvfb < 0 || mDisplay < 0) {
         return false;
      }
      std::string number = std::to_string(mDisplay);
      if (!WriteAuthority(mDir + "/client.auth", number, cookie, sizeof cookie)) {
         *why = "cannot write the client authority file";
         return false;
      }
      setenv("DISPLAY", (":" + number).c_str(), 1);
      setenv("XAUTHORITY", (mDir + "/client.auth").c_str(), 1);
      PinEnvironment();

      Display *dpy = XOpenDisplay(nullptr);
      if (dpy == nullptr) {
         *why = "cannot open the test display";
         return false;
      }
      bool ok = options.heads == 1 || SplitIntoHeads(dpy, why);
      if (ok && options.windowManager) {
         Spawn({"openbox", "--sm-disable"}, -1, mDir + "/openbox.log");
         ok = WaitForWindowManager(dpy, why);
      }
      XCloseDisplay(dpy);
      if (!ok) {
         return false;
      }
      static int argc = 1;
      static char arg0[] = "guitest";
      static char *argvStore[] = {arg0, nullptr};
      static char **argv = argvStore;
      if (options.toolkit) {
         new Gtk::Main(argc, argv);   // kept: GTK cannot be set up twice
      }
      mStarted = true;
      return true;
   }

   static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
   {
      remove(path);
      return 0;
   }

   static void RemoveDir()
   {
      const std::string &dir = Instance().mDir;
      if (!dir.empty()) {
         nftw(dir.c_str(), &Session::RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
      }
   }

   SessionOptions mOptions;
   bool mStarted = false;
   std::string mDir;
   int mDisplay = -1;
};

} // namespace guitest
