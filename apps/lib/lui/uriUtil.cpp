/*
 * uriUtil.cpp --
 *
 *    URI lists and file URIs.
 */
#include "lui/uriUtil.h"

#include <stdlib.h>
#include <strings.h>

#include <utility>

#include <glib.h>

#include "cui/textUtil.h"
#include "escape.h"

namespace lui {

// Splits a dropped URI list into lines and turns one URI into a local path. The two entry points
// are independent: the list keeps its URIs as text, and each can then be passed to UriToPath. That
// function strips scheme, host and surplus slashes in turn, and undoes the escapes last, so an
// escaped slash is never taken for the end of the host.
static const char FILE_SCHEME[] = "file:";
static const char LOCAL_HOST[] = "localhost";

void
ParseUriList(const std::string &text, std::list<std::string> &list)
{
   size_t from = 0;
   while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) {
         end = text.size();
      }
      const std::string line = text.substr(from, end - from);
      from = end + 1;
      if (line.empty() || line[0] == '#') {
         continue;   // " #x" is not a comment
      }
      std::string trimmed = cui::TrimSpace(line);
      // A line holding only blanks passes the check above and is empty only after trimming.
      if (!trimmed.empty()) {
         list.push_back(std::move(trimmed));
      }
   }
}

static bool
IsThisMachine(const std::string &host)
{
   return host.empty() || strcasecmp(host.c_str(), LOCAL_HOST) == 0 ||
          strcasecmp(host.c_str(), g_get_host_name()) == 0;
}

std::string
UriToPath(const std::string &uri)
{
   const size_t schemeLen = sizeof FILE_SCHEME - 1;
   if (uri.compare(0, schemeLen, FILE_SCHEME) != 0) {
      // A plain path is returned without undoing escapes, so a "%20" in it stays.
      return !uri.empty() && uri[0] == '/' ? uri : std::string();
   }
   std::string rest = uri.substr(schemeLen);
   if (rest.compare(0, 2, "//") == 0) {
      // An authority: the host up to the next slash names where the file is.
      size_t slash = rest.find('/', 2);
      std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos
                                                                   : slash - 2);
      if (!IsThisMachine(host)) {
         return std::string();
      }
      rest = slash == std::string::npos ? std::string() : rest.substr(slash);
   }
   while (rest.compare(0, 2, "//") == 0) {
      rest.erase(0, 1);
   }
   if (rest.empty() || rest[0] != '/') {
      return std::string();   // not an absolute path
   }
   size_t size = 0;
   char *path = Escape_Undo('%', rest.data(), rest.size(), &size);
   if (path == NULL) {
      return std::string();
   }
   std::string result(path, size);
   // The buffer from Escape_Undo belongs to this function, so it is copied before being freed.
   free(path);
   return result;
}

} // namespace lui
