/*
 * uriUtil.h --
 *
 *    Dropped "text/uri-list" payloads (drops on the main window and the
 *    favourites list) and the local paths their "file:" URIs name.
 */
#pragma once

#include <list>
#include <string>

namespace lui {

/* Appends the URIs of the payload (one a line; empty lines and "#"
 * comments skipped; CR LF line ends accepted) to `list`. */
void ParseUriList(const std::string &text, std::list<std::string> &list);

/*
 * The local path a dropped URI names, or empty: an absolute path as it
 * stands; a "file:" URI whose host is empty, "localhost" or this machine's
 * name gives its path with %-escapes undone.  A file on another host is
 * not local, and other schemes name no file.
 */
std::string UriToPath(const std::string &uri);

} // namespace lui
