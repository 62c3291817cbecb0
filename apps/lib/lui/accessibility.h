/*
 * accessibility.h --
 *
 *    Loads the desktop's accessibility modules ("libgail", then
 *    "libatk-bridge") when the user has accessibility on: by the variable
 *    "GNOME_ACCESSIBILITY" when it is set and not empty, else by asking
 *    "gconftool-2" when it is on the search path.  A module is looked for
 *    under "GNOME_PATH"/lib when that is set, else in the non-empty entries
 *    of "LD_LIBRARY_PATH" and the usual library folders, first as
 *    "gtk-2.0/modules/<name>.so", then as "<name>.so".  Every failure is a
 *    warning; the console then starts without accessibility.
 */
#pragma once

#include <string>

namespace lui {

void InitAccessibility();

/* Whether the user has accessibility on (the first step of InitAccessibility). */
bool AccessibilityWanted();

void LoadAccessibilityModule(const std::string &name);
/* The module's full path, or empty. */
std::string FindAccessibilityModule(const std::string &name);
/* The first regular file `relativePath` under the library folders, or empty. */
std::string FindInLibraryPath(const std::string &relativePath);

} // namespace lui
