/*
 * file.cpp --
 *
 *    File utilities on POSIX hosts: kinds and names of paths, temporary
 *    files, copies and renames, sizes and file systems, directory trees, the
 *    temporary directory and search paths.
 */

#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "err.h"
#include "file.h"
#include "fileInt.h"
#include "panic.h"
#include "str.h"
#include "util.h"

// Wraps POSIX calls in path, copy, size and directory helpers that report failure through their
// return value, often with a message or warning as well. Strings handed back are allocated and
// belong to the caller. Relative paths are made absolute by File_FullPath, which the free-space,
// large-file and search-path code builds on. Copies run in layers, from names to descriptors to a
// block loop, and each layer closes only what it opened. Decisions about file systems rest on the
// statfs type number, which a process-wide override can replace for tests.
#define FILE_MAXPATH 4096

/* A few file-system type numbers the decisions below name. */
#define FS_NFS 0x6969
#define FS_SMB 0x517B
#define FS_FAT 0x4D44
#define FS_EXT 0x137D
#define FS_VMFS 0x2FABF15E

// Zero means no override, so type 0 itself cannot be forced.
static std::atomic<int64_t> gFsTypeOverride{0};

void
FileSetFsTypeForTest(int64_t type)
{
   gFsTypeOverride = type;
}

// Leaves *type alone on failure. The path must exist even when a type is forced, because statfs
// runs first.
bool
FileGetFsType(const char *path, int64_t *type)
{
   struct statfs sfs;
   if (statfs(path, &sfs) != 0) {
      return false;
   }
   // Going through uint32_t stops a type with its top bit set, such as 0x9123683E, from being sign
   // extended where f_type is a signed 32-bit field. It would then match no constant.
   int64_t forced = gFsTypeOverride.load();
   *type = forced != 0 ? forced : (int64_t)(uint32_t)sfs.f_type;
   return true;
}

/*
 *----------------------------------------------------------------------
 * Kinds and names.
 *----------------------------------------------------------------------
 */

bool
File_Exists(const char *path)
{
   return FileIO_Access(path, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

// Removes a path and, if it is a symbolic link, first the file it points to. Only one level is
// followed: if the target is itself a link, that link goes and its own target stays. Returns 0 or
// -1.
int
File_Unlink(const char *path)
{
   struct stat st;
   if (lstat(path, &st) != 0) {
      return -1;
   }
   if (S_ISLNK(st.st_mode)) {
      // Callers hand us the link to a file they mean to delete (a disk's
      // extent, for one): the file goes too.
      char target[1024];
      ssize_t n = readlink(path, target, sizeof target - 1);
      if (n < 0) {
         return -1;
      }
      // readlink does not terminate its result, which is why one byte of the buffer was held back.
      target[n] = '\0';
      std::string full = target;
      // A relative target counts from the link's directory, not from the working directory:
      // /d/link pointing to "f" means /d/f. A link named without a slash lies in the working
      // directory, so its target is right as it stands.
      if (target[0] != '/') {
         const char *slash = strrchr(path, '/');
         if (slash != NULL) {
            full = std::string(path, (size_t)(slash - path) + 1) + target;
         }
      }
      // A dangling link is no error, since its target is already gone. Any other failure returns
      // before the link is removed, so the link still leads to the file.
      if (unlink(full.c_str()) != 0 && errno != ENOENT) {
         return -1;
      }
   }
   return unlink(path) == 0 ? 0 : -1;
}

int
File_UnlinkIfExists(const char *path)
{
   int r = File_Unlink(path);
   // Groups as (r != 0 && errno == ENOENT) ? 0 : r, so a missing path counts as success and other
   // failures pass through with errno intact.
   return r != 0 && errno == ENOENT ? 0 : r;
}

// stat follows links, so a link to a directory counts as one; a path that cannot be examined gives
// false.
bool
File_IsDirectory(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// True for regular files and links to them; directories, devices, sockets and pipes give false.
bool
File_IsFile(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool
File_IsFullPath(const char *path)
{
   ASSERT(path != NULL);
   return path[0] == '/';
}

// Returns an allocated string, or NULL when the working directory cannot be read, for example
// after it was deleted. A drive letter only draws a warning.
char *
File_Cwd(const char *drive)
{
   if (drive != NULL && *drive != '\0') {
      Warning("Drive letter %s on Linux?\n", drive);
   }
   char buf[FILE_MAXPATH];
   if (getcwd(buf, sizeof buf) == NULL) {
      // Fetched once before any reporting, as the calls below may change errno.
      const char *err = Err_ErrString();
      Msg_Append("@&!*@*@(msg.filePosix.getcwd)Unable to retrieve the current working "
                 "directory: %s. Please check if the directory has been deleted or "
                 "unmounted.\n", err);
      Warning("%s:%d getcwd() failed: %s\n", __FILE__, __LINE__, err);
      return NULL;
   }
   return UTIL_STRDUP(buf);
}

// An absolute path is copied as it is, with no links or ".." resolved. A relative one is joined to
// the working directory and resolved. NULL or an empty path gives the working directory itself.
// The caller frees the result.
char *
File_FullPath(const char *path)
{
   if (path != NULL && path[0] == '/') {
      return UTIL_STRDUP(path);
   }
   char *cwd = File_Cwd(NULL);
   if (cwd == NULL || path == NULL || *path == '\0') {
      return cwd;
   }
   char joined[FILE_MAXPATH];
   if (Str_Snprintf(joined, sizeof joined, "%s/%s", cwd, path) < 0) {
      Warning("File_FullPath: Couldn't snprintf\n");
      free(cwd);
      return NULL;
   }
   free(cwd);
   char *resolved = realpath(joined, NULL);
   // realpath fails when the file does not exist yet, and the plain joined path then serves as the
   // answer.
   return resolved != NULL ? resolved : UTIL_STRDUP(joined);
}

// Cuts after the last slash, so directory plus base always rebuilds the path: "/a/b.c" gives "/a/"
// and "b.c", while "b.c" gives "" and "b.c". The volume is always empty. Any output pointer may be
// NULL, and each string returned is the caller's to free.
void
File_SplitName(const char *path, char **volume, char **directory, char **base)
{
   const char *slash = strrchr(path, '/');
   size_t dirLen = slash != NULL ? (size_t)(slash - path) + 1 : 0;
   if (volume != NULL) {
      *volume = UTIL_STRDUP("");
   }
   if (directory != NULL) {
      *directory = Util_SafeStrndup(path, dirLen);
   }
   if (base != NULL) {
      *base = UTIL_STRDUP(path + dirLen);
   }
}

// Like File_SplitName but without the slash that ends the directory: "/a/b" gives "/a" and "b".
// One slash is dropped, so "/b" gives an empty directory, just as "b" does.
void
File_GetPathName(const char *path, char **directory, char **base)
{
   char *dir = NULL;
   // The directory is always requested, even if the caller does not want it, because the trimming
   // below works on it; it is freed when unused.
   File_SplitName(path, NULL, &dir, base);
   size_t len = strlen(dir);
   if (len > 0 && dir[len - 1] == '/') {
      dir[len - 1] = '\0';
   }
   if (directory != NULL) {
      *directory = dir;
   } else {
      free(dir);
   }
}

/*
 *----------------------------------------------------------------------
 * Temporary files.
 *----------------------------------------------------------------------
 */

int
File_CreateTempIn(const char *dir, const char *base, char **fileName)
{
   // Tries base0, base1 and so on in the directory until a name is free. Returns an open
   // descriptor that the caller must close, and the name through fileName if that is not NULL.
   std::string prefix = std::string(dir) + "/" + base;
   for (unsigned n = 0;; n++) {
      std::string name = prefix + std::to_string(n);
      // O_EXCL makes the test for a free name and the creation one atomic step, so two processes
      // cannot get the same file. Mode 0600 keeps other users out.
      int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_LARGEFILE, 0600);
      if (fd >= 0) {
         if (fileName != NULL) {
            *fileName = UTIL_STRDUP(name.c_str());
         }
         return fd;
      }
      // Only a name already taken is worth another number; a missing directory or a full disk
      // would fail the same way each time and loop for ever.
      if (errno != EEXIST) {
         Msg_Append("@&!*@*@(msg.file.maketemp.openFailed)"
                    "Failed to create temporary file \"%s\": %s.\n",
                    name.c_str(), Err_ErrString());
         return -1;
      }
   }
}

// A full path as tag gives both directory and name prefix: "/x/y" tries /x/y0, then /x/y1. Any
// other tag is a prefix inside the directory File_GetTmpDir picks, and NULL selects a default
// prefix.
int
File_CreateTemp(const char *tag, char **fileName)
{
   if (tag != NULL && File_IsFullPath(tag)) {
      const char *slash = strrchr(tag, '/');
      std::string dir(tag, (size_t)(slash - tag));
      return File_CreateTempIn(dir.c_str(), slash + 1, fileName);
   }
   char *dir = File_GetTmpDir(true);
   if (dir == NULL) {
      return -1;
   }
   int fd = File_CreateTempIn(dir, tag != NULL ? tag : "tamric", fileName);
   free(dir);
   return fd;
}

/*
 *----------------------------------------------------------------------
 * Copies, renames.
 *----------------------------------------------------------------------
 */

bool
File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst)
{
   for (;;) {
      char buf[1024];
      size_t got = 0;
      FileIOResult r = FileIO_Read(&src, buf, sizeof buf, &got);
      // End of file is not a failure here. That read may still have delivered bytes, so the block
      // is written first and the end is tested only after the write.
      if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: ");
         Msg_Append("%s", FileIO_ErrorText(r));
         Msg_Append("@&!*@*@(msg.File.doubleEnter).\n\n");
         return false;
      }
      FileIOResult w = FileIO_Write(&dst, buf, got, NULL);
      if (w != FILEIO_SUCCESS) {
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: ");
         Msg_Append("%s", FileIO_ErrorText(w));
         Msg_Append("@&!*@*@(msg.File.doubleEnter).\n\n");
         return false;
      }
      if (r == FILEIO_READ_ERROR_EOF) {
         return true;
      }
   }
}

// Opens a file for writing and settles what to do if it already exists, by the preset answer or by
// asking. Results other than "exists" go straight back to the caller; a refusal comes back as
// FILEIO_CANCELLED.
FileIOResult
File_CreatePrompt(FileIODescriptor *file, const char *name, int access, int presetAnswer)
{
   static const char *const buttons[] = {
      "@&!*@*@(button.file.create.retry)Retry",
      "@&!*@*@(button.file.create.overwrite)Overwrite",
      "@&!*@*@(button.cancel)Cancel",
      NULL,
   };
   // A preset Retry would retry for ever.
   ASSERT(presetAnswer == FILE_PROMPT_ASK || presetAnswer == FILE_PROMPT_OVERWRITE ||
          presetAnswer == FILE_PROMPT_CANCEL);

   // The first attempt refuses to touch an existing file. Only an Overwrite answer switches to the
   // action that empties it.
   FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
   for (;;) {
      FileIOResult r = FileIO_Open(file, name, access | FILEIO_OPEN_ACCESS_WRITE, action);
      if (r != FILEIO_OPEN_ERROR_EXIST) {
         return r;
      }
      int answer = presetAnswer != FILE_PROMPT_ASK
                      ? presetAnswer
                      : Msg_Question(buttons, 2,
                                     "@&!*@*@(msg.File.CreatePrompt.question)The '%s' file that "
                                     "%s was about to create already exists.\nTo allow %s to "
                                     "overwrite the content of the file, select Overwrite.\n"
                                     "To allow %s to retry the operation after you have moved "
                                     "the file to another location, select Retry.\nTo cancel "
                                     "the operation, select Cancel.\n",
                                     name, PRODUCT_DISPLAY_NAME, PRODUCT_DISPLAY_NAME,
                                     PRODUCT_DISPLAY_NAME);
      if (answer == FILE_PROMPT_OVERWRITE) {
         action = FILEIO_OPEN_CREATE_EMPTY;
      } else if (answer != 0) {
         // Answer 0 is the first button, Retry: it falls through and opens again with the same
         // action. Anything else left at this point is a cancel.
         return FILEIO_CANCELLED;
      }
   }
}

bool
File_CopyFromFdToName(FileIODescriptor src, const char *dstName, int presetAnswer)
{
   FileIODescriptor dst;
   FileIO_Invalidate(&dst);
   FileIOResult r = File_CreatePrompt(&dst, dstName, 0, presetAnswer);
   if (r != FILEIO_SUCCESS) {
      // The user chose to cancel, so no error message is added in that case.
      if (r != FILEIO_CANCELLED) {
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToName.create.failure)"
                    "Unable to create a new '%s' file: ", dstName);
         Msg_Append("%s", FileIO_ErrorText(r));
         Msg_Append("@&!*@*@(msg.File.doubleEnter).\n\n");
      }
      return false;
   }
   bool ok = File_CopyFromFdToFd(src, dst);
   // Closed whether or not the copy worked, so the descriptor does not leak. A failing close
   // counts as a failed copy, because some file systems report write errors only then.
   if (FileIO_Close(&dst) != 0) {
      Msg_Append("@&!*@*@(msg.File.CopyFromFdToName.close.failure)"
                 "Unable to close the '%s' file: %s.\n\n", dstName, Err_ErrString());
      return false;
   }
   return ok;
}

bool
File_CopyFromNameToName(const char *srcName, const char *dstName, int presetAnswer)
{
   FileIODescriptor src;
   FileIO_Invalidate(&src);
   FileIOResult r = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(msg.File.CopyFromNameToName.open.failure)"
                 "Unable to open the '%s' file for read access: ", srcName);
      Msg_Append("%s", FileIO_ErrorText(r));
      Msg_Append("@&!*@*@(msg.File.doubleEnter).\n\n");
      return false;
   }
   // The source is opened before the destination is created, so a missing source never empties an
   // existing destination.
   bool ok = File_CopyFromFdToName(src, dstName, presetAnswer);
   if (FileIO_Close(&src) != 0) {
      Msg_Append("@&!*@*@(msg.File.CopyFromNameToName.close.failure)"
                 "Unable to close the '%s' file: %s.\n\n", srcName, Err_ErrString());
      return false;
   }
   return ok;
}

// rename cannot cross file systems, so any failure of it falls back to copying over the new name
// and then removing the old one.
bool
File_Rename(const char *oldName, const char *newName)
{
   if (rename(oldName, newName) == 0) {
      return true;
   }
   if (!File_CopyFromNameToName(oldName, newName, FILE_PROMPT_OVERWRITE)) {
      return false;
   }
   File_Unlink(oldName);
   return true;
}

// Puts newName in the place of oldName: newName holds the fresh content and oldName is the path
// that survives. If oldName cannot be examined, the permission step is skipped.
bool
File_Replace(const char *oldName, const char *newName)
{
   struct stat st;
   // The mode is copied before the rename, so the file never appears under its final name with the
   // wrong permissions. The mask 07777 drops the file type bits and keeps the permission, set-id
   // and sticky bits.
   if (stat(oldName, &st) == 0 && chmod(newName, st.st_mode & 07777) != 0) {
      Msg_Append("@&!*@*@(msg.filePosix.replaceChmodFailed)Failed to duplicate file "
                 "permissions from \"%s\" to \"%s\": %s\n", oldName, newName, Err_ErrString());
      return false;
   }
   if (rename(newName, oldName) != 0) {
      Msg_Append("@&!*@*@(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to "
                 "\"%s\": %s\n", newName, oldName, Err_ErrString());
      return false;
   }
   return true;
}

/*
 *----------------------------------------------------------------------
 * Sizes, times, file systems.
 *----------------------------------------------------------------------
 */

int64_t
File_GetSize(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0 ? (int64_t)st.st_size : -1;
}

int64_t
File_GetSizeByPath(const char *path)
{
   return File_GetSize(path);
}

int64_t
File_GetModTime(const char *path)
{
   struct stat st;
   return stat(path, &st) == 0 ? (int64_t)st.st_mtime : -1;
}

char *
File_GetModTimeString(const char *path)
{
   int64_t t = File_GetModTime(path);
   if (t == -1) {
      return NULL;
   }
   time_t tt = (time_t)t;
   char buf[64];
   if (ctime_r(&tt, buf) == NULL) {
      return NULL;
   }
   // ctime_r ends its text with a newline, which is cut off here.
   buf[strcspn(buf, "\n")] = '\0';
   return UTIL_STRDUP(buf);
}

/* statfs of the path, or of the nearest existing directory above it. */
static bool
StatfsNearest(const char *path, struct statfs *sfs)
{
   char *full = File_FullPath(path);
   if (full == NULL) {
      return false;
   }
   // Lets callers ask about a file not created yet. With only /a present, /a/b/c is tried first,
   // then /a/b, then /a.
   std::string p = full;
   free(full);
   for (;;) {
      if (statfs(p.c_str(), sfs) == 0) {
         return true;
      }
      // Only a missing entry justifies moving up; a permission or I/O error would hit the wrong
      // file system's figures if it were skipped.
      if (errno != ENOENT) {
         return false;
      }
      size_t slash = p.rfind('/');
      if (slash == std::string::npos || p == "/") {
         return false;
      }
      // Keeps the leading slash when the parent is the root: "/x" becomes "/", not an empty
      // string.
      p.resize(slash == 0 ? 1 : slash);
   }
}

int64_t
File_GetFreeSpace(const char *path)
{
   struct statfs sfs;
   if (!StatfsNearest(path, &sfs)) {
      Warning("File_GetFreeSpace: Couldn't statfs\n");
      return -1;
   }
   // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root. Both
   // factors are widened first: 1,000,000 blocks of 4096 bytes make 4,096,000,000, too much for a
   // signed 32-bit product.
   return (int64_t)sfs.f_bavail * (int64_t)sfs.f_bsize;
}

int64_t
File_GetCapacity(const char *path)
{
   struct statfs sfs;
   if (!StatfsNearest(path, &sfs)) {
      Warning("File_GetCapacity: Couldn't statfs\n");
      return -1;
   }
   return (int64_t)sfs.f_blocks * (int64_t)sfs.f_bsize;
}

// A type missing from the table counts as remote. FS_EXT (0x137D) is listed and so local; FS_NFS
// (0x6969) is not and so remote. Adding an entry declares that no other host can have its files
// open.
bool
File_IsRemoteType(int64_t type)
{
   // Only file systems that live on this host's own devices or memory are
   // local.  Everything else (NFS, SMB, CIFS, SMB2, FUSE, 9p, cluster file
   // systems, types we have never heard of) may be open on another host too.
   static const uint32_t kLocal[] = {
      0xEF53,     0xEF51,     0x137D,     0x137F,     0x138F,     0x2468,     0x2478,
      0x4D5A,     0x58465342, 0x3153464A, 0x52654973, 0x01021994, 0x00011954, 0xADFF,
      0x012FF7B4, 0x012FF7B5, 0x012FF7B6, 0x012FF7B7, 0x4D44,     0x9123683E, 0x794C7630,
      0x858458F6, 0xF2F52010, 0x73717368, 0x9660,     0x5346544E, 0x2011BAB0, 0x4244,
      0x482B,     0x2FC12FC1, 0xCA451A4E, 0x15013346, 0x3434,     0x9FA0,     0x62656572,
   };
   for (uint32_t local : kLocal) {
      if ((uint32_t)type == local) {
         return false;
      }
   }
   return true;
}

bool
File_IsRemote(const char *path)
{
   int64_t type;
   if (!FileGetFsType(path, &type)) {
      Warning("File_IsRemote: statfs(%s) failed: %s\n", path, Err_ErrString());
      // With no type to go by, the answer is the cautious one that an unknown type gets as well.
      return true;
   }
   return File_IsRemoteType(type);
}

/* The device of the mount holding `path`, looked up in /etc/mtab from the
 * path itself upwards; empty when there is none. */
static std::string
MountDevice(const char *path)
{
   char *resolved = realpath(path, NULL);
   if (resolved == NULL) {
      return "";
   }
   std::vector<std::pair<std::string, std::string>> mounts;
   FILE *mtab = setmntent("/etc/mtab", "r");
   if (mtab != NULL) {
      struct mntent ent;
      char buf[4096];
      while (getmntent_r(mtab, &ent, buf, sizeof buf) != NULL) {
         // Mount points are resolved like the path itself, so the two compare equal even when
         // links are involved. The strings are copied into the list because buf is reused for the
         // next entry.
         char *dir = realpath(ent.mnt_dir, NULL);
         mounts.emplace_back(dir != NULL ? dir : ent.mnt_dir, ent.mnt_fsname);
         free(dir);
      }
      endmntent(mtab);
   }

   std::string p = resolved;
   free(resolved);
   // Walks towards the root and stops at the first directory that is a mount point, which is the
   // deepest one. For /home/u/f it tries /home/u/f, /home/u, /home and /. The path is absolute, so
   // the walk always reaches "/" and ends.
   for (;;) {
      for (const auto &m : mounts) {
         if (m.first == p) {
            return m.second;
         }
      }
      if (p == "/") {
         return "";
      }
      size_t slash = p.rfind('/');
      p.resize(slash == 0 ? 1 : slash);
   }
}

// Equal strings are the same file even if nothing exists there. Otherwise both must exist, share
// an inode number and lie on mounts of the same device.
bool
File_IsSameFile(const char *path1, const char *path2)
{
   ASSERT(path1 != NULL && path2 != NULL);
   if (strcmp(path1, path2) == 0) {
      return true;
   }
   struct stat st1, st2;
   if (stat(path1, &st1) != 0 || stat(path2, &st2) != 0 || st1.st_ino != st2.st_ino) {
      return false;
   }
   // Inode numbers are unique only within one file system, so a match needs the device as well. An
   // unknown device gives false rather than a guess.
   std::string dev1 = MountDevice(path1);
   std::string dev2 = MountDevice(path2);
   return !dev1.empty() && dev1 == dev2;
}

char *
File_GetFileSystemId(const char *path)
{
   std::string dev = MountDevice(path);
   return dev.empty() ? NULL : UTIL_STRDUP(dev.c_str());
}

// Finds out by trial: writes one byte at offset 2 GiB of a temporary file in the directory. The
// file is sparse, so it takes hardly any space, and it is removed on every path out.
bool
File_SupportsLargeFiles(const char *dir)
{
   std::string tag = std::string(dir) + "/.vmBigFileTest";
   char *probe = NULL;
   int fd = File_CreateTemp(tag.c_str(), &probe);
   if (fd < 0) {
      return false;
   }

   // Going past a file size limit raises SIGXFSZ, which kills the process by default. With the
   // signal ignored the write simply fails. The setting holds for the whole process, so the
   // earlier one is put back after the probe.
   struct sigaction ignore, previous;
   memset(&ignore, 0, sizeof ignore);
   ignore.sa_handler = SIG_IGN;
   sigfillset(&ignore.sa_mask);
   ignore.sa_flags = SA_RESTART;
   if (sigaction(SIGXFSZ, &ignore, &previous) != 0) {
      Warning("FileIOPosix: Unable to ignore SIGXFSZ\n");
      close(fd);
      unlink(probe);
      free(probe);
      return false;
   }

   // 0x80000000 is one more than the largest signed 32-bit offset, so success here shows that
   // offsets beyond that limit work.
   const off_t twoGiB = (off_t)0x80000000LL;
   const unsigned char byte = 0xA5;
   bool large = lseek(fd, twoGiB, SEEK_SET) == twoGiB && write(fd, &byte, 1) == 1;

   close(fd);
   sigaction(SIGXFSZ, &previous, NULL);
   unlink(probe);
   free(probe);
   return large;
}

// Judges the directory holding the path, so the file itself need not exist. Known types are
// answered at once; others are probed by File_SupportsLargeFiles, which needs write access there.
bool
File_VolumeSupportsLargeFiles(const char *path)
{
   char *full = File_FullPath(path);
   if (full == NULL) {
      return false;
   }
   std::string dir;
   const char *slash = strrchr(full, '/');
   if (slash == NULL) {
      char *cwd = File_Cwd(NULL);
      dir = cwd != NULL ? cwd : ".";
      free(cwd);
   } else {
      // A file directly under the root keeps the slash: "/disk" gives "/", while "/vm/disk" gives
      // "/vm".
      dir.assign(full, slash == full ? 1 : (size_t)(slash - full));
   }
   free(full);

   int64_t type;
   if (!FileGetFsType(dir.c_str(), &type)) {
      return false;
   }
   switch (type) {
   case FS_FAT:
   case FS_EXT:
      return false;
   case FS_VMFS:
      return true;
   default:
      return File_SupportsLargeFiles(dir.c_str());
   }
}

/*
 *----------------------------------------------------------------------
 * Directories.
 *----------------------------------------------------------------------
 */

bool
File_CreateDirectory(const char *path)
{
   ASSERT(path != NULL);
   return mkdir(path, 0777) == 0;
}

bool
File_DeleteEmptyDirectory(const char *path)
{
   ASSERT(path != NULL);
   return rmdir(path) == 0;
}

// Returns the number of entries, or -1 if the directory cannot be opened. Names come without the
// path, in the order readdir gives them, and "." and ".." are left out. The caller frees each name
// and then the array.
int
File_ListDirectory(const char *path, char ***names)
{
   ASSERT(path != NULL && names != NULL);
   DIR *dir = opendir(path);
   if (dir == NULL) {
      return -1;
   }
   std::vector<char *> list;
   struct dirent *ent;
   while ((ent = readdir(dir)) != NULL) {
      if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) {
         continue;
      }
      char *copy = strdup(ent->d_name);
      ASSERT_MEM_ALLOC(copy);
      list.push_back(copy);
   }
   closedir(dir);

   // The extra slot means malloc is never asked for zero bytes, so an empty directory still yields
   // a valid array. It is not filled in as a terminator; callers go by the count.
   char **array = (char **)malloc((list.size() + 1) * sizeof *array);
   ASSERT_MEM_ALLOC(array);
   for (size_t i = 0; i < list.size(); i++) {
      array[i] = list[i];
   }
   *names = array;
   return (int)list.size();
}

// Deletes depth first and carries on past failures, so as much as possible goes. True means
// nothing is left, and a path that was missing from the start counts as that.
bool
File_DeleteDirectoryTree(const char *path)
{
   ASSERT(path != NULL);
   struct stat st;
   if (lstat(path, &st) != 0) {
      return errno == ENOENT;
   }
   // A link is an entry of the tree, not a way out of it: it goes, what it
   // names stays.
   if (!S_ISDIR(st.st_mode)) {
      return unlink(path) == 0;
   }

   // The full listing is taken before anything is deleted, so no directory is being read while its
   // entries vanish.
   char **names = NULL;
   int n = File_ListDirectory(path, &names);
   if (n < 0) {
      return false;
   }
   bool ok = true;
   for (int i = 0; i < n; i++) {
      std::string entry = std::string(path) + "/" + names[i];
      struct stat est;
      // lstat is needed here: stat would see a link to a directory as a directory, and the
      // recursion would treat the link as a tree.
      if (lstat(entry.c_str(), &est) == 0 && S_ISDIR(est.st_mode)) {
         // The recursive call stands on the left of && so that it still runs after an earlier
         // failure; the other way round, the remaining subdirectories would be skipped.
         ok = File_DeleteDirectoryTree(entry.c_str()) && ok;
      } else if (unlink(entry.c_str()) != 0) {
         ok = false;
      }
      free(names[i]);
   }
   free(names);
   // rmdir is tried even after a failure, and fails harmlessly if entries remain.
   return rmdir(path) == 0 && ok;
}

/*
 *----------------------------------------------------------------------
 * Temporary directory and search paths.
 *----------------------------------------------------------------------
 */

static bool
FileIsGroupMember(gid_t gid)
{
   std::vector<gid_t> groups;
   int count = 0;
   for (;;) {
      int n = getgroups(0, NULL);
      if (n < 0) {
         Warning("FileIsGroupMember: Couldn't getgroups\n");
         return false;
      }
      // One element more than needed, so the buffer exists even when the process has no groups.
      groups.resize((size_t)n + 1);
      count = getgroups(n, groups.data());
      // The set may change between the two calls. A differing count, or EINVAL for a buffer now
      // too small, starts over with a new size.
      if (count == n) {
         break;
      }
      if (count < 0 && errno != EINVAL) {
         Warning("FileIsGroupMember: Couldn't getgroups\n");
         return false;
      }
   }
   for (int i = 0; i < count; i++) {
      if (groups[(size_t)i] == gid) {
         return true;
      }
   }
   return false;
}

/* Whether this process may create files in `dir`. */
static bool
FileIsWritableDir(const char *dir)
{
   struct stat st;
   if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
   }
   // The permission bits do not bind root, so they are not looked at.
   if (geteuid() == 0) {
      return true;
   }
   mode_t bits;
   // Only one class applies, as in the kernel's own check: an owner without write permission is
   // refused even if the group or others have it.
   if (st.st_uid == geteuid()) {
      bits = (st.st_mode >> 6) & 7;
   } else if (FileIsGroupMember(st.st_gid)) {
      bits = (st.st_mode >> 3) & 7;
   } else {
      bits = st.st_mode & 7;
   }
   // Creating a file needs both write (2) and search (1) on the directory. For an outsider, mode
   // 0755 gives 5 & 3 = 1 and fails, while 1777 gives 7 & 3 = 3 and passes.
   return (bits & 3) == 3;
}

// Returns the first candidate that is a writable directory, in this order: the preference if asked
// for, TMPDIR, /tmp, the home shorthand, the working directory, the root. The caller frees the
// result; NULL means none would do.
char *
File_GetTmpDir(bool usePreference)
{
   std::vector<std::string> candidates;
   if (usePreference) {
      char *pref = Preference_GetString(NULL, "tmpDirectory");
      if (pref != NULL) {
         candidates.push_back(pref);
         free(pref);
      }
   }
   const char *env = getenv("TMPDIR");
   if (env != NULL) {
      candidates.push_back(env);
   }
   candidates.push_back("/tmp");
   candidates.push_back("~");
   char *cwd = File_Cwd(NULL);
   if (cwd != NULL) {
      candidates.push_back(cwd);
      free(cwd);
   }
   candidates.push_back("/");

   for (const std::string &c : candidates) {
      char *dir = Util_ExpandString(c.c_str());
      if (dir != NULL && FileIsWritableDir(dir)) {
         return dir;
      }
      free(dir);
   }
   Warning("File_GetTmpDir: Couldn't get a temporary directory\n");
   return NULL;
}

// Tries the name as given first, relative to cwd, and then its last component in each entry of the
// semicolon-separated path. For "x/foo" with cwd /w and path ".;lib;/opt", the order is /w/x/foo,
// /w/foo, /w/lib/foo, /opt/foo. The first hit wins, and result may be NULL if only the answer
// matters.
bool
File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                          char **result)
{
   ASSERT(file != NULL && searchPath != NULL && cwd != NULL);

   std::string found;
   std::string direct = File_IsFullPath(file) ? file : std::string(cwd) + "/" + file;
   if (File_Exists(direct.c_str())) {
      found = direct;
   } else {
      char *base = NULL;
      File_GetPathName(file, NULL, &base);
      std::string rest = searchPath;
      size_t start = 0;
      // Using <= admits an empty last entry, as in "lib;" or an empty search path. An empty entry
      // stands for cwd itself.
      while (found.empty() && start <= rest.size()) {
         size_t end = rest.find(';', start);
         std::string entry = rest.substr(start, end == std::string::npos ? std::string::npos
                                                                          : end - start);
         std::string candidate;
         if (!entry.empty() && entry[0] == '/') {
            candidate = entry + "/" + base;
         } else if (entry == ".") {
            candidate = std::string(cwd) + "/" + base;
         } else {
            candidate = std::string(cwd) + "/" + entry + "/" + base;
         }
         if (File_Exists(candidate.c_str())) {
            found = candidate;
         }
         if (end == std::string::npos) {
            break;
         }
         start = end + 1;
      }
      free(base);
   }
   if (found.empty()) {
      return false;
   }
   if (result != NULL) {
      *result = File_FullPath(found.c_str());
   }
   return true;
}

// Removes the extension only if it equals one of the numExtensions strings passed, each a const
// char * with its dot, then appends the new one. With ".log" as new and ".txt" as old extension,
// "a.txt" becomes "a.log" but "a.dat" becomes "a.dat.log". The caller frees the result.
char *
File_ReplaceExtension(const char *path, const char *newExtension, int numExtensions, ...)
{
   std::string copy = path;
   // Comparison starts at the last dot, so an old extension such as ".tar.gz" can never match: for
   // "a.tar.gz" only ".gz" is compared.
   const char *dot = strrchr(path, '.');
   if (dot != NULL) {
      va_list args;
      va_start(args, numExtensions);
      for (int i = 0; i < numExtensions; i++) {
         const char *old = va_arg(args, const char *);
         if (strcmp(dot, old) == 0) {
            copy.resize((size_t)(dot - path));
            break;
         }
      }
      va_end(args);
   }
   copy += newExtension;
   char *result = strdup(copy.c_str());
   ASSERT_MEM_ALLOC(result);
   return result;
}
