/*
 * accessibility.cpp --
 *
 *    Finding and loading the accessibility modules.
 */
#include "lui/accessibility.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <glibmm/module.h>
#include <glibmm/spawn.h>
#include <glibmm/miscutils.h>

#include "runtimeHooks.h"

namespace lui {

static const char GCONFTOOL[] = "gconftool-2";
static const char ACCESSIBILITY_KEY[] = "/desktop/gnome/interface/accessibility";
static const char MODULE_INIT_SYMBOL[] = "gnome_accessibility_module_init";
static const char *const FIXED_LIBRARY_DIRS[] = {
   "/usr/lib", "/usr/local/lib", "/opt/gnome/lib", "/opt/gnome2/lib",
};

// Follows symbolic links, so a library name that links to a regular file counts; a folder or a
// dangling link does not.
static bool
IsRegularFile(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

static bool
AskGconftool()
{
   std::string program = Glib::find_program_in_path(GCONFTOOL);
   if (program.empty()) {
      return false;
   }
   std::vector<std::string> argv = {program, "--get", ACCESSIBILITY_KEY};
   std::string out;
   int status = -1;
   try {
      Glib::spawn_sync("", argv, Glib::SPAWN_STDERR_TO_DEV_NULL, sigc::slot<void>(), &out,
                       nullptr, &status);
   } catch (const Glib::Error &) {
      return false;
   }
   // Only the first four characters are compared, because the tool ends its answer with a newline.
   // Empty output compares unequal, and a tool that was killed or returned an error counts as
   // "off".
   return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.compare(0, 4, "true") == 0;
}

bool
AccessibilityWanted()
{
   const char *env = getenv("GNOME_ACCESSIBILITY");
   if (env != NULL && env[0] != '\0') {
      // The value is read as a number: "1" turns accessibility on, "0" turns it off, and text
      // without leading digits, such as "yes", reads as 0 and so also means off.
      return strtol(env, NULL, 10) != 0;
   }
   return AskGconftool();
}

void
InitAccessibility()
{
   if (AccessibilityWanted()) {
      // The two loads are independent: a failure of the first is logged and the second is still
      // tried.
      LoadAccessibilityModule("libgail");
      LoadAccessibilityModule("libatk-bridge");
   }
}

std::string
FindInLibraryPath(const std::string &relativePath)
{
   const char *gnome = getenv("GNOME_PATH");
   if (gnome != NULL && gnome[0] != '\0') {
      std::string candidate = std::string(gnome) + "/lib/" + relativePath;
      // A set GNOME_PATH is final: when the file is not there, the other folders are not searched.
      return IsRegularFile(candidate) ? candidate : std::string();
   }
   std::vector<std::string> dirs;
   const char *ld = getenv("LD_LIBRARY_PATH");
   if (ld != NULL) {
      std::string list = ld;
      size_t from = 0;
      // For "/a::/b" this adds "/a", skips the empty entry at 3, adds "/b" and stops with from at
      // 7, past the size of 6. The "<=" lets a trailing colon end as one more empty entry.
      while (from <= list.size()) {
         size_t colon = list.find(':', from);
         if (colon == std::string::npos) {
            colon = list.size();
         }
         if (colon > from) {   // empty entries are not the current folder here
            dirs.push_back(list.substr(from, colon - from));
         }
         from = colon + 1;
      }
   }
   dirs.insert(dirs.end(), std::begin(FIXED_LIBRARY_DIRS), std::end(FIXED_LIBRARY_DIRS));
   for (const std::string &dir : dirs) {
      std::string candidate = dir + "/" + relativePath;
      if (IsRegularFile(candidate)) {
         return candidate;
      }
   }
   return std::string();
}

std::string
FindAccessibilityModule(const std::string &name)
{
   const std::string file = name + ".so";
   std::string path = FindInLibraryPath("gtk-2.0/modules/" + file);
   // The plain name is tried only after the modules folder failed everywhere, so a modules copy in
   // a late folder beats a plain file in an early one.
   return path.empty() ? FindInLibraryPath(file) : path;
}

void
LoadAccessibilityModule(const std::string &name)
{
   std::string path = FindAccessibilityModule(name);
   if (path.empty()) {
      Warning("Unable to find module '%s', which is needed to enable accessibility.\n",
              name.c_str());
      return;
   }
   Glib::Module module(path, Glib::MODULE_BIND_LAZY);
   if (!module) {
      Warning("Failed to load accessibility module '%s': '%s'\n", name.c_str(),
              Glib::Module::get_last_error().c_str());
      return;
   }
   void *init = nullptr;
   if (!module.get_symbol(MODULE_INIT_SYMBOL, init) || init == nullptr) {
      Warning("Accessibility library '%s' doesn't include the required method (%s) needed "
              "for accessibility support.\n", name.c_str(), MODULE_INIT_SYMBOL);
      return;   // closed as `module` goes
   }
   // Must come before `module` goes out of scope, which would otherwise unload the library while
   // whatever its init function registered still points into its code.
   module.make_resident();
   reinterpret_cast<void (*)(void)>(init)();
}

} // namespace lui
