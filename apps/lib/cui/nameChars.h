/*
 * nameChars.h --
 *
 *    Characters that names of new objects may not hold: machines, clones
 *    and teams (`invalidNameChars`), and disk files (`invalidDiskNameChars`,
 *    which allows "/" and ":" so that a disk may be given with a folder).
 */
#pragma once

#include <string>

namespace cui {

extern const std::string invalidNameChars;
extern const std::string invalidDiskNameChars;

/*
 * False, with the character in *badChar, when `name` holds a character
 * of `forbidden`; the one reported is the first in the order of
 * `forbidden`, not of the name.
 */
bool CheckNameChars(const std::string &name, const std::string &forbidden, char *badChar);

} // namespace cui
