/*
 * textUtil.h --
 *
 *    Text helpers of the model that know about characters, not bytes.
 */
#pragma once

#include <string>

namespace cui {

/*
 * The UTF-8 text without the white space at its start and end; white space
 * inside stays.  A character is white space when GLib's g_unichar_isspace
 * says so (tab, line feed, carriage return, form feed, Unicode spaces and
 * separators).  A byte that does not start a valid character counts as
 * text, so malformed input is kept rather than cut in the middle.
 */
std::string TrimSpace(const std::string &text);

} // namespace cui
