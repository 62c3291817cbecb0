/*
 * unixSocketPosix.cpp --
 *
 *    UNIX-domain socket addresses of any length, and the short private
 *    folders daemons keep their sockets in (see unixSocket.h).
 */

#include "unixSocket.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "str.h"
#include "util.h"

static_assert(UNIXSOCKET_PATH_MAX + 1 == sizeof(((struct sockaddr_un *)0)->sun_path),
              "an address's path holds UNIXSOCKET_PATH_MAX bytes and a zero");

namespace {

const char kProcFd[] = "/proc/self/fd";
const char kShortDirName[] = "tamric-XXXXXX";
/* A runtime folder longer than this leaves too little room beneath it. */
const size_t kShortBaseMax = UNIXSOCKET_SHORT_DIR_MAX - (sizeof kShortDirName - 1) - 1;

typedef int (*AddressOp)(int fd, const struct sockaddr *addr, socklen_t len);

int
Address(int fd, const char *path, AddressOp op)
{
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   if (path == NULL || path[0] == '\0') {
      errno = ENOENT;
      return -1;
   }
   size_t len = strlen(path);
   if (len <= UNIXSOCKET_PATH_MAX) {
      memcpy(addr.sun_path, path, len + 1);
      return op(fd, (struct sockaddr *)&addr, sizeof addr);
   }

   /* Through the folder: only the socket's own name has to fit. */
   const char *slash = strrchr(path, '/');
   const char *name = slash != NULL ? slash + 1 : path;
   char *dir = slash == NULL ? UTIL_STRDUP(".")
                             : Str_Asprintf(NULL, "%.*s", (int)(slash == path ? 1 : slash - path),
                                            path);
   int dirFd = dir != NULL ? open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
   int err = dir == NULL ? ENOMEM : errno;
   free(dir);
   if (dirFd < 0) {
      errno = err;
      return -1;
   }
   int rc = -1;
   int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%d/%s", kProcFd, dirFd, name);
   if (n < 0 || (size_t)n > UNIXSOCKET_PATH_MAX) {
      err = ENAMETOOLONG;
   } else {
      rc = op(fd, (struct sockaddr *)&addr, sizeof addr);
      err = errno;
      if (rc != 0 && err == ENOENT && access(kProcFd, X_OK) != 0) {
         err = ENAMETOOLONG;   // without /proc there is no way through the folder
      }
   }
   close(dirFd);
   errno = err;
   return rc;
}

/* A folder of this user's alone: a real folder, owned by us, mode 0700. */
bool
PrivateDir(const char *path)
{
   struct stat st;
   return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
          (st.st_mode & 07777) == 0700;
}

/* Where short folders are made: the user's runtime folder when it is the
 * user's own and short enough, else /tmp. */
const char *
ShortBase(void)
{
   const char *runtime = getenv("XDG_RUNTIME_DIR");
   struct stat st;
   if (runtime != NULL && runtime[0] == '/' && strlen(runtime) <= kShortBaseMax &&
       stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
      return runtime;
   }
   return "/tmp";
}

/* Clears `path` for a new link: nothing, a link or file, or a folder that
 * holds sockets only (where sockets were kept before). */
bool
ClearForLink(const char *path)
{
   struct stat st;
   if (lstat(path, &st) != 0) {
      return errno == ENOENT;
   }
   if (!S_ISDIR(st.st_mode)) {
      return unlink(path) == 0;
   }
   DIR *d = opendir(path);
   if (d == NULL) {
      return false;
   }
   int dfd = dirfd(d);
   struct dirent *e;
   while ((e = readdir(d)) != NULL) {
      struct stat entry;
      if (fstatat(dfd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(entry.st_mode)) {
         unlinkat(dfd, e->d_name, 0);
      }
   }
   closedir(d);
   return rmdir(path) == 0;
}

} // namespace

int
UnixSocket_Bind(int fd, const char *path)
{
   return Address(fd, path, bind);
}

int
UnixSocket_Connect(int fd, const char *path)
{
   return Address(fd, path, connect);
}

bool
UnixSocket_Fits(const char *path)
{
   return path != NULL && strlen(path) <= UNIXSOCKET_PATH_MAX;
}

char *
UnixSocket_ErrorText(const char *path, int err)
{
   if (path == NULL) {
      path = "(no path)";
   }
   if (err == ENAMETOOLONG) {
      return Str_Asprintf(NULL,
                          "%s is too long for a UNIX socket address (%zu bytes): an "
                          "address holds at most %d, and a longer path is reached only "
                          "while its last name fits",
                          path, strlen(path), UNIXSOCKET_PATH_MAX);
   }
   return Str_Asprintf(NULL, "%s: %s", path, strerror(err));
}

char *
UnixSocket_MakeShortDir(const char *linkPath)
{
   char target[PATH_MAX];
   ssize_t n = readlink(linkPath, target, sizeof target - 1);
   if (n > 0) {
      target[n] = '\0';
      if (target[0] == '/' && (size_t)n <= UNIXSOCKET_SHORT_DIR_MAX && PrivateDir(target)) {
         return UTIL_STRDUP(target);
      }
   }

   char *dir = Str_Asprintf(NULL, "%s/%s", ShortBase(), kShortDirName);
   if (dir == NULL) {
      errno = ENOMEM;
      return NULL;
   }
   if (mkdtemp(dir) == NULL) {
      int err = errno;
      free(dir);
      errno = err;
      return NULL;
   }
   if (!ClearForLink(linkPath) || symlink(dir, linkPath) != 0) {
      int err = errno;
      rmdir(dir);
      free(dir);
      errno = err;
      return NULL;
   }
   return dir;
}

void
UnixSocket_RemoveShortDir(const char *linkPath)
{
   char target[PATH_MAX];
   ssize_t n = readlink(linkPath, target, sizeof target - 1);
   if (n <= 0) {
      return;
   }
   target[n] = '\0';
   unlink(linkPath);
   rmdir(target);
}
