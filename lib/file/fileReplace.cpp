/*
 * fileReplace.cpp --
 *
 *    Replacing a file's whole content so that a crash or a full disk never
 *    leaves a half-written file: the new content goes to a new file beside
 *    the target, reaches the disk, and is renamed over the target; the
 *    rename itself is then made durable by flushing the directory.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "err.h"
#include "file.h"
#include "runtimeHooks.h"
#include "str.h"

namespace {

int (*gRename)(const char *, const char *) = rename;

/* The file a path names after following symbolic links (a dangling link
 * gives the path it points at). */
std::string
ResolveLinks(const char *path)
{
   std::string p = path;
   for (int hops = 0; hops < 40; hops++) {
      struct stat st;
      if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
         break;
      }
      char target[4096];
      ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
      if (n <= 0) {
         break;
      }
      target[n] = '\0';
      if (target[0] == '/') {
         p = target;
      } else {
         size_t slash = p.rfind('/');
         p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
      }
   }
   return p;
}

bool
WriteAll(int fd, const char *data, size_t size)
{
   while (size > 0) {
      ssize_t n = write(fd, data, size);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      if (n == 0) {
         errno = ENOSPC;
         return false;
      }
      data += n;
      size -= (size_t)n;
   }
   return true;
}

/* Creates a new file beside `target`, private to its owner until its mode is set. */
int
CreateSibling(const std::string &target, mode_t mode, std::string *tempName)
{
   static unsigned counter;
   for (int attempt = 0; attempt < 100; attempt++) {
      char suffix[64];
      Str_Snprintf(suffix, sizeof suffix, ".tmp%d-%u", (int)getpid(), counter++);
      *tempName = target + suffix;
      int fd = open(tempName->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0 || errno != EEXIST) {
         return fd;
      }
   }
   errno = EEXIST;
   return -1;
}

} // namespace

FileReplaceStep
File_ReplaceContents(const char *path, const void *data, size_t size, int mode)
{
   std::string target = ResolveLinks(path);
   struct stat st;
   bool exists = stat(target.c_str(), &st) == 0;

   std::string temp;
   // A fixed mode is there from the first byte written; a kept one follows.
   int fd = CreateSibling(target, mode == FILE_REPLACE_KEEP_MODE ? 0666 : (mode_t)mode, &temp);
   if (fd < 0) {
      return FILE_REPLACE_OPEN_FAILED;
   }
   if (mode != FILE_REPLACE_KEEP_MODE) {
      if (fchmod(fd, (mode_t)mode) != 0) {
         int saved = errno;
         close(fd);
         unlink(temp.c_str());
         errno = saved;
         return FILE_REPLACE_OPEN_FAILED;
      }
   } else if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
      Log("FILE: could not keep the mode of \"%s\": %s\n", path, Err_ErrString());
   }
   if (exists && geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) &&
       fchown(fd, st.st_uid, st.st_gid) != 0) {
      Log("FILE: could not keep the owner of \"%s\": %s\n", path, Err_ErrString());
   }
   FileReplaceStep step = FILE_REPLACE_OK;
   if (!WriteAll(fd, static_cast<const char *>(data), size) || fsync(fd) != 0) {
      step = FILE_REPLACE_WRITE_FAILED;
   }
   int saved = errno;
   if (close(fd) != 0 && step == FILE_REPLACE_OK) {
      step = FILE_REPLACE_CLOSE_FAILED;
      saved = errno;
   }
   if (step == FILE_REPLACE_OK && gRename(temp.c_str(), target.c_str()) != 0) {
      step = FILE_REPLACE_WRITE_FAILED;
      saved = errno;
   }
   if (step != FILE_REPLACE_OK) {
      unlink(temp.c_str());
      errno = saved;
      return step;
   }
   File_SyncParentDirectory(target.c_str());
   return FILE_REPLACE_OK;
}

int
File_SyncParentDirectory(const char *path)
{
   std::string p = path;
   size_t slash = p.rfind('/');
   std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
   int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd < 0) {
      return -1;
   }
   int result = fsync(dirFd);
   int saved = errno;
   close(dirFd);
   errno = saved;
   return result;
}

void
File_SetReplaceRenameForTest(int (*renameFn)(const char *from, const char *to))
{
   gRename = renameFn != NULL ? renameFn : rename;
}
