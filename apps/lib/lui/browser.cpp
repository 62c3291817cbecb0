/*
 * browser.cpp --
 *
 *    Choosing and starting the web browser.
 */
#include "lui/browser.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <vector>

#include <glibmm/miscutils.h>
#include <glibmm/shell.h>
#include <glibmm/spawn.h>

#include "cui/cui.h"
#include "cui/prefs.h"
#include "lui/libDir.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace lui {

namespace {

const char kProductName[] = "Tamric Server Console";
const char kUserSettingsDir[] = "~/.tamric";
// The two "%s" are filled in OpenURL, first with the product name, then with the user's settings
// folder.
const char kNoBrowser[] =
   "%s could not find a suitable default browser and is therefore unable to provide the "
   "information you requested. Please install FireFox, Mozilla or Netscape. If you wish to use "
   "a different web browser, please place the following in your %s/preferences file:\n\n"
   "pref.webBrowser = \"/path/to/browser\"";
const char kCannotStart[] = "Unable to start the web browser: %s.";
const char kNoHelp[] = "No help was found for the page.";
const char kEnvSavedPrefix[] = "TAMRIC_";

struct Candidate {
   const char *name;
   // Whether OpenURL first tries to hand the address to a running instance with "-remote" before
   // starting a new one.
   bool remoteCapable;
};

// Tried in this order by ChooseBrowser; the first one on the search path wins.
const Candidate kCandidates[] = {
   {"mozilla-firefox", true}, {"firefox", true}, {"mozilla", true},
   {"netscape", true},        {"galeon", false},
};

// Variables whose saved values RestoreChildEnvironment puts back, so that a browser does not
// inherit the ones this process runs with.
const char *const kRestoredVariables[] = {
   "LD_LIBRARY_PATH",     "LD_PRELOAD",      "PANGO_RC_FILE", "GDK_PIXBUF_MODULE_FILE",
   "GTK_IM_MODULE_FILE",  "FONTCONFIG_PATH", "GTK2_RC_FILES", "GTK_PATH",
};

// The process-wide choice. An empty browser means none has been chosen. The single remoteCapable
// flag serves both names, which works because it is set only where both are the same program.
struct Choice {
   std::string browser;
   std::string helpBrowser;
   bool remoteCapable = false;
};

Choice &
TheChoice()
{
   static Choice choice;
   return choice;
}

bool
OnPath(const char *program)
{
   return !Glib::find_program_in_path(program).empty();
}

bool
EnvSet(const char *name)
{
   const char *v = getenv(name);
   return v != nullptr && v[0] != '\0';
}

std::string
BrowserPreference()
{
   cui::Prefs *prefs = cui::GetPrefs();
   if (prefs == nullptr) {
      return std::string();
   }
   try {
      return prefs->GetWebBrowser();
   } catch (const std::exception &e) {
      // An unreadable preference is treated like an unset one, so ChooseBrowser goes on to the
      // built-in candidates.
      Log("Browser: cannot read the web browser preference: %s\n", e.what());
      return std::string();
   }
}

// The path search is needed because the candidates are bare program names.
const Glib::SpawnFlags kQuietFlags =
   Glib::SPAWN_SEARCH_PATH | Glib::SPAWN_STDOUT_TO_DEV_NULL | Glib::SPAWN_STDERR_TO_DEV_NULL;

/* Runs argv to its end; whether it ended with status 0. */
bool
RunAndWait(const std::vector<std::string> &argv, bool restoreEnvironment)
{
   // Blocks the caller until the program ends. A program that cannot be started is logged and
   // gives false, like a non-zero status or death by a signal.
   int status = -1;
   try {
      sigc::slot<void> setup;
      if (restoreEnvironment) {
         setup = sigc::ptr_fun(&RestoreChildEnvironment);
      }
      Glib::spawn_sync("", argv, kQuietFlags, setup, nullptr, nullptr, &status);
   } catch (const Glib::Error &e) {
      Log("Browser: %s\n", e.what().c_str());
      return false;
   }
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/*
 * The argument vector of the browser command `command` for `location`.
 * A command with "%s" is a template the user wrote: it is split into
 * words as a shell would (quotes, backslashes), without running one, and
 * the first "%s" is replaced inside its word, so the location stays in
 * that one word.  Any other command is the browser's path itself.
 */
std::vector<std::string>
BrowserArgv(const std::string &command, const std::string &location)
{
   if (command.find("%s") == std::string::npos) {
      return {command, location};
   }
   // With the command "viewer --new '%s'" the result is the words viewer, --new and the location.
   // Unbalanced quotes throw a Glib::Error, which OpenURL catches because it builds the vector
   // inside its try block.
   std::vector<std::string> argv = Glib::shell_parse_argv(command);
   for (std::string &word : argv) {
      size_t at = word.find("%s");
      if (at != std::string::npos) {
         word.replace(at, 2, location);
         break;
      }
   }
   return argv;
}

void
ReportCannotStart(cui::DlgMgr *dlgMgr, const std::string &why)
{
   Log("Browser: %s\n", why.c_str());
   dlgMgr->CreateError(cui::Format(kCannotStart, why.c_str()), "");
}

} // namespace

void
ChooseBrowser()
{
   Choice &c = TheChoice();
   // Only a successful choice is kept. When nothing was found, the next OpenURL searches again, so
   // a browser installed meanwhile is picked up.
   if (!c.browser.empty()) {
      return;
   }
   // The desktop's own opener comes first, GNOME before KDE, and the user's preference is read
   // only when neither applies.
   if (EnvSet("GNOME_DESKTOP_SESSION_ID") && OnPath("gnome-open")) {
      c.browser = c.helpBrowser = "gnome-open";
      return;
   }
   if (EnvSet("KDE_FULL_SESSION") && OnPath("konqueror")) {
      c.browser = "konqueror";
      c.helpBrowser = OnPath("khelpcenter") ? "khelpcenter" : "konqueror";
      return;
   }
   c.browser = BrowserPreference();
   if (c.browser.empty()) {
      for (const Candidate &candidate : kCandidates) {
         if (OnPath(candidate.name)) {
            c.browser = candidate.name;
            c.remoteCapable = candidate.remoteCapable;
            break;
         }
      }
   }
   // Both names are the same here, also when both are empty because nothing was found.
   c.helpBrowser = c.browser;
   if (c.browser == "netscape") {
      c.remoteCapable = !RunAndWait(
         {"netscape", "-remote", "openURL(file:///dev/null/foo, new-window)"}, false);
   }
}

// Runs in the child between fork and exec, so this process keeps its own environment. A saved
// "1/opt/gtk" in TAMRIC_GTK_PATH sets GTK_PATH to "/opt/gtk", a lone "1" sets it to the empty
// string, and "0" unsets it. With no saved value, or one of another form, the variable is
// inherited as it is.
void
RestoreChildEnvironment()
{
   for (const char *name : kRestoredVariables) {
      const std::string saved = std::string(kEnvSavedPrefix) + name;
      const char *value = getenv(saved.c_str());
      if (value == nullptr || value[0] == '\0') {
         continue;
      }
      if (value[0] == '1') {
         setenv(name, value + 1, 1);
      } else if (value[0] == '0' && value[1] == '\0') {
         unsetenv(name);
      }
   }
}

void
ForgetBrowser()
{
   // The next OpenURL then chooses afresh, for example after the preference has changed.
   TheChoice() = Choice();
}

std::string
GetChosenBrowser()
{
   return TheChoice().browser;
}

std::string
GetChosenHelpBrowser()
{
   return TheChoice().helpBrowser;
}

void
OpenURL(cui::DlgMgr *dlgMgr, const std::string &url, bool useHelpBrowser)
{
   ASSERT(dlgMgr != nullptr);
   if (TheChoice().browser.empty()) {
      ChooseBrowser();
   }
   const Choice &c = TheChoice();
   const std::string browser = useHelpBrowser ? c.helpBrowser : c.browser;
   if (browser.empty()) {
      dlgMgr->CreateError(cui::Format(kNoBrowser, kProductName, kUserSettingsDir), "");
      return;
   }
   // Status 0 means a running browser took the address. Any other outcome falls through to
   // starting a new process below.
   if (c.remoteCapable &&
       RunAndWait({browser, "-remote", "openURL(" + url + ", new-window)"}, true)) {
      return;
   }
   try {
      // Returns without waiting for the browser. GLib reaps the child itself, as the flags do not
      // ask to leave that to the caller. Only a failure to start is reported, not a later exit
      // with an error.
      Glib::spawn_async("", BrowserArgv(browser, url), kQuietFlags,
                        sigc::ptr_fun(&RestoreChildEnvironment));
   } catch (const Glib::Error &e) {
      ReportCannotStart(dlgMgr, e.what());
   }
}

void
OpenInstalledFile(cui::DlgMgr *dlgMgr, const std::string &relativePath, bool useHelpBrowser)
{
   // For a library folder "/usr/lib/x" and the path "help/server/a.html", the address is
   // "file:/usr/lib/x/help/server/a.html".
   OpenURL(dlgMgr, "file:" + Glib::build_filename(GetLibDir(), relativePath), useHelpBrowser);
}

void
ShowHelp(cui::Host *host, cui::DlgMgr *dlgMgr, const std::string &page)
{
   ASSERT(host != nullptr && dlgMgr != nullptr);
   if (page.empty()) {
      dlgMgr->CreateError(kNoHelp, "");
      return;
   }
   const char *dir;
   switch (host->GetProductType()) {
   case cui::Host::PRODUCT_SERVER:
      dir = "server";
      break;
   case cui::Host::PRODUCT_DUNMORE:
      dir = "dunmore";
      break;
   default:
      // Other product types follow the product mode preference; without preferences the "atelier"
      // pages are used.
      dir = cui::GetPrefs() != nullptr && cui::GetPrefs()->GetProductMode() ? "server"
                                                                            : "atelier";
      break;
   }
   std::vector<std::string> parts = {"help", dir, page};
   OpenInstalledFile(dlgMgr, Glib::build_filename(parts), true);
}

} // namespace lui
