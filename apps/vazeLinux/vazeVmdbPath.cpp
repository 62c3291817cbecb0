/*
 * vazeVmdbPath.cpp --
 *
 *    Path arithmetic on a host's paths: parent folder, absolute or not,
 *    made absolute against or relative to a reference file, joined and
 *    normalised.  Whether a path is absolute is the host's grammar's answer
 *    (cui::FilePathPosix, cui::FilePathWin32); the rest keeps the pages'
 *    form of folders: a folder ends in its delimiter.
 */

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cui/filePathPosix.h"
#include "cui/filePathWin32.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vazeVmdbInt.h"

void
VAZEVmdb_GetParentDir(const char *path, char delim, char **out)
{
   if (path == NULL) {
      Warning("VAZEVmdb_GetParentDir: null path\n");
      *out = UTIL_STRDUP("");
      return;
   }
   std::string p = path;
   size_t end = p.find_last_not_of(delim);
   if (end == std::string::npos) {
      *out = p.empty() ? UTIL_STRDUP("") : Str_Asprintf(NULL, "%c", delim);   // only delimiters
      return;
   }
   size_t last = p.rfind(delim, end);
   if (last == std::string::npos) {
      *out = UTIL_STRDUP(path);   // "a", "ab/": nothing above
      return;
   }
   *out = UTIL_STRDUP(p.substr(0, last + 1).c_str());
}

/* Whether `path` is absolute on a host of OS `os`. */
static bool
VAZEVmdbIsAbs(int os, const char *path)
{
   static const cui::FilePathPosix posix;
   static const cui::FilePathWin32 win32;
   if (path[0] == '\0') {
      return false;
   }
   switch (os) {
   case VAZEVMDB_OS_WIN32:
      return win32.GetType(path) == cui::FilePath::TYPE_ABSOLUTE;
   case VAZEVMDB_OS_LINUX:
      return posix.GetType(path) == cui::FilePath::TYPE_ABSOLUTE;
   default:
      return false;
   }
}

VmdbResult
VAZEVmdb_HostIsPathAbs(VmdbCtx *ctx, const char *host, const char *path, bool *abs)
{
   int os;
   VmdbResult res = VAZEVmdb_HostGetOSType(ctx, host, &os);
   if (res < 0) {
      return VAZEVmdbWarn("VAZEVmdb_HostIsPathAbs", res);
   }
   *abs = VAZEVmdbIsAbs(os, path);
   return VMDB_S_OK;
}

VmdbResult
VAZEVmdb_AppIsPathAbs(VmdbCtx *ctx, const char *path, bool *abs)
{
   char host[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbCurrentHost("VAZEVmdb_AppIsPathAbs", ctx, host);
   return res < 0 ? res : VAZEVmdb_HostIsPathAbs(ctx, host, path, abs);
}

/* The folder of a reference: itself when it ends in the delimiter (or is
 * empty), else its parent. */
static std::string
VAZEVmdbRefBase(const char *ref, char delim)
{
   size_t len = strlen(ref);
   if (len == 0 || ref[len - 1] == delim) {
      return ref;
   }
   char *parent = NULL;
   VAZEVmdb_GetParentDir(ref, delim, &parent);
   std::string base = parent;
   free(parent);
   return base;
}

/* What the path functions need of a host: its OS and delimiter. */
static VmdbResult
VAZEVmdbHostGrammar(VmdbCtx *ctx, const char *host, int *os, char *delim)
{
   VmdbResult res = VAZEVmdb_HostGetOSType(ctx, host, os);
   *delim = *os == VAZEVMDB_OS_WIN32 ? '\\' : '/';
   return res;
}

/* A failure of the path functions: logged, VMDB_E_FAIL. */
static VmdbResult
VAZEVmdbPathFail(const char *fn, const std::string &text)
{
   Log("%s: %s\n", fn, text.c_str());
   return VMDB_E_FAIL;
}

static VmdbResult
VAZEVmdbMakeAbs(const char *fn, VmdbCtx *ctx, const char *host, const char *ref,
                const char *path, char **out)
{
   int os;
   char delim;
   *out = NULL;
   if (path == NULL) {
      return VAZEVmdbPathFail(fn, "null path");
   }
   VmdbResult res = VAZEVmdbHostGrammar(ctx, host, &os, &delim);
   if (res < 0) {
      return VAZEVmdbPathFail(fn, Vmdb_GetErrorText(res));
   }
   if (VAZEVmdbIsAbs(os, path)) {
      *out = UTIL_STRDUP(path);
      return VMDB_S_OK;
   }
   if (ref == NULL) {
      return VAZEVmdbPathFail(fn, std::string("path ") + path +
                                     " is not absolote, but null reference path");
   }
   if (!VAZEVmdbIsAbs(os, ref)) {
      return VAZEVmdbPathFail(fn, std::string("path ") + path +
                                     " is not absolote, but reference path " + ref +
                                     " is not absolute either");
   }
   *out = UTIL_STRDUP((VAZEVmdbRefBase(ref, delim) + path).c_str());
   return VMDB_S_OK;
}

VmdbResult
VAZEVmdb_HostMakePathAbs(VmdbCtx *ctx, const char *host, const char *ref, const char *path,
                         char **out)
{
   return VAZEVmdbMakeAbs("VAZEVmdb_HostMakePathAbs", ctx, host, ref, path, out);
}

VmdbResult
VAZEVmdb_AppMakePathAbs(VmdbCtx *ctx, const char *ref, const char *path, char **out)
{
   static const char fn[] = "VAZEVmdb_AppMakePathAbs";
   char host[VMDB_PATH_SIZE];
   *out = NULL;
   VmdbResult res = VAZEVmdb_AppGetCurrentHost(ctx, host);
   return res < 0 ? VAZEVmdbPathFail(fn, Vmdb_GetErrorText(res))
                  : VAZEVmdbMakeAbs(fn, ctx, host, ref, path, out);
}

/*
 * Relative to the reference's folder only when the path lies below it:
 * the folder must begin the path, compared as the host compares paths
 * (without regard to case on Windows).  A folder found further inside the
 * path names another place, whose tail would point the machine at the
 * wrong file.
 */
static VmdbResult
VAZEVmdbMakeRel(const char *fn, VmdbCtx *ctx, const char *host, const char *ref,
                const char *path, char **out)
{
   int os;
   char delim;
   *out = NULL;
   if (path == NULL) {
      return VAZEVmdbPathFail(fn, "null path");
   }
   VmdbResult res = VAZEVmdbHostGrammar(ctx, host, &os, &delim);
   if (res < 0) {
      return VAZEVmdbPathFail(fn, Vmdb_GetErrorText(res));
   }
   if (!VAZEVmdbIsAbs(os, path)) {
      *out = UTIL_STRDUP(path);
      return VMDB_S_OK;
   }
   if (ref == NULL) {
      return VAZEVmdbPathFail(fn, std::string("path ") + path +
                                     " is absolote, but null reference path");
   }
   if (!VAZEVmdbIsAbs(os, ref)) {
      return VAZEVmdbPathFail(fn, std::string("path ") + path +
                                     " is absolote, but reference path " + ref +
                                     " is not absolute");
   }
   std::string base = VAZEVmdbRefBase(ref, delim);
   bool below = os == VAZEVMDB_OS_WIN32 ? strncasecmp(path, base.c_str(), base.size()) == 0
                                        : strncmp(path, base.c_str(), base.size()) == 0;
   if (!below) {
      return VAZEVmdbPathFail(fn, "unable to find reference path's parent " + base +
                                     " in path " + path);
   }
   *out = UTIL_STRDUP(path + base.size());
   return VMDB_S_OK;
}

VmdbResult
VAZEVmdb_HostMakePathRel(VmdbCtx *ctx, const char *host, const char *ref, const char *path,
                         char **out)
{
   return VAZEVmdbMakeRel("VAZEVmdb_HostMakePathRel", ctx, host, ref, path, out);
}

VmdbResult
VAZEVmdb_AppMakePathRel(VmdbCtx *ctx, const char *ref, const char *path, char **out)
{
   static const char fn[] = "VAZEVmdb_AppMakePathRel";
   char host[VMDB_PATH_SIZE];
   *out = NULL;
   VmdbResult res = VAZEVmdb_AppGetCurrentHost(ctx, host);
   return res < 0 ? VAZEVmdbPathFail(fn, Vmdb_GetErrorText(res))
                  : VAZEVmdbMakeRel(fn, ctx, host, ref, path, out);
}

char *
VAZEVmdb_JoinPath(const char *ref, const char *name, char delim)
{
   if (ref == NULL) {
      return UTIL_STRDUP(name);
   }
   bool absolute = delim == '\\' ? isalpha((unsigned char)name[0]) && name[1] == ':' &&
                                      name[2] == '\\'
                                 : name[0] == delim;
   if (absolute) {
      return UTIL_STRDUP(name);
   }
   const char *last = strrchr(ref, delim);
   size_t keep = last == NULL ? 0 : (size_t)(last - ref) + 1;
   return Str_Asprintf(NULL, "%.*s%s", (int)keep, ref, name);
}

/*
 * Components split at the delimiter; "." dropped, ".." taking the nearest
 * component before it.  The root of the path (its leading delimiters, and
 * a drive "C:" on Windows) is never taken by a "..": "/../a" stays under
 * "/".
 */
void
VAZEGtkVmdb_NormalizePath(const char *path, const char *delimiter, char **out)
{
   const char delim = delimiter[0];
   const bool windows = delim == '\\';
   std::vector<std::string> parts;
   size_t start = 0;
   const std::string p = path;
   for (;;) {
      size_t next = p.find(delim, start);
      parts.push_back(p.substr(start, next == std::string::npos ? std::string::npos
                                                                : next - start));
      if (next == std::string::npos) {
         break;
      }
      start = next + 1;
   }

   /* The root: leading empty components (one kept with "/", a UNC's two
    * kept with "\"), then a drive on Windows. */
   size_t lead = 0;
   while (lead < parts.size() - 1 && parts[lead].empty()) {
      lead++;
   }
   std::vector<std::string> kept;
   if (lead > 0) {
      kept.assign(windows ? std::min<size_t>(lead, 2) : 1, "");
   }
   size_t root = kept.size();
   if (windows && lead < parts.size() && parts[lead].size() == 2 && parts[lead][1] == ':') {
      kept.push_back(parts[lead++]);
      root++;
   }
   for (size_t i = lead; i < parts.size(); i++) {
      if (parts[i] == ".") {
         continue;
      }
      if (parts[i] == "..") {
         if (kept.size() > root) {
            kept.pop_back();
         }
         continue;
      }
      kept.push_back(parts[i]);
   }
   std::string result;
   for (size_t i = 0; i < kept.size(); i++) {
      result += (i > 0 ? std::string(1, delim) : "") + kept[i];
   }
   if (!windows && (result.empty() || (root == 1 && kept.size() == 1))) {
      result = "/";
   } else if (windows && root > 0 && kept.size() == root) {
      result += delim;   // the root alone keeps its delimiter
   }
   *out = UTIL_STRDUP(result.c_str());
}
