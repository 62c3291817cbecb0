/*
 * longPath.h --
 *
 *    A folder whose path has an exact length, as a checkout or build tree
 *    deep in a home folder gives it: for tests of everything that puts a
 *    socket, a lock or a link beneath a folder it was handed.
 */
#pragma once

#include <sys/stat.h>

#include <string>

/* Makes `base` when missing and folders below it (mode `mode`) until the
 * path is `length` characters long (one more when `base` is one short of
 * it); the path.  Each level is at most 60 characters, so no single name
 * comes near the system's limit. */
inline std::string
MakeLongDir(const std::string &base, size_t length, mode_t mode = 0700)
{
   mkdir(base.c_str(), mode);
   std::string path = base;
   while (path.size() < length) {
      size_t left = length - path.size() - 1;   // the "/" takes one
      // Never leave a single character for the next level: it needs a "/" too.
      size_t take = left == 0 ? 1 : left <= 60 ? left : (left - 60 < 2 ? 50 : 60);
      path += "/" + std::string(take, 'd');
      mkdir(path.c_str(), mode);
   }
   return path;
}
