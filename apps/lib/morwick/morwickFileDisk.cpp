/*
 * morwickFileDisk.cpp --
 *
 *    The settings file on disk: creating it, saving it without ever leaving
 *    a half-written file, removing it, its lock and access checks.
 */

#include "morwick/morwickFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "classlib/IO/stringWriter.h"
#include "classlib/NodeLib/nodeType.h"
#include "classlib/Posix/posixIO.h"
#include "classlib/throwable.h"
#include "file.h"
#include "fileLock.h"
#include "morwickFileInt.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// The result can be put before "/" plus a file name: "a.cfg" gives ".", "/a.cfg" gives "/" and
// "/x/a.cfg" gives "/x".
std::string
DirectoryOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

/* The old way, for a folder that takes no new file: truncate and write. */
bool
RewriteInPlace(const std::string &path, const std::string &text)
{
   // O_TRUNC empties the file before the first byte is written, so unlike ReplaceFile a failure
   // from here on loses the old content.
   int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   bool ok = zel::IO::WriteFully(fd, text.data(), text.size()) && fsync(fd) == 0;
   return close(fd) == 0 && ok;
}

/*
 * Writes `text` to a new file beside `path`, syncs it, gives it the old
 * file's mode (and owner where allowed) and renames it over; `path` is the
 * resolved target, so a symbolic link stays a link.  Nothing of the old
 * file changes unless the rename happens.
 */
bool
ReplaceFile(const std::string &path, const std::string &text)
{
   // The old file must exist: its mode and owner are copied from here to the new one.
   struct stat old;
   if (stat(path.c_str(), &old) != 0) {
      return false;
   }
   std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
   // For "/x/a.cfg" the template is "/x/.a.cfg.XXXXXX". It lies in the target's own folder because
   // rename cannot cross file systems.
   std::string temp = DirectoryOf(path) + "/." + base + ".XXXXXX";
   std::string buffer(temp);
   // mkstemp writes the chosen name over the X's, so it gets a copy it may change. The file starts
   // with mode 0600 and stays private until fchmod below.
   int fd = mkstemp(&buffer[0]);
   if (fd < 0) {
      // Only a folder that refuses new files leads to the in-place rewrite. After another error,
      // such as a full disk, the old file is left alone.
      if (errno == EACCES || errno == EPERM || errno == EROFS) {
         return RewriteInPlace(path, text);
      }
      return false;
   }
   temp = buffer;
   // The mask drops the file type bits that st_mode also carries.
   bool ok = zel::IO::WriteFully(fd, text.data(), text.size()) && fchmod(fd, old.st_mode & 07777) == 0;
   if (ok && (old.st_uid != geteuid() || old.st_gid != getegid())) {
      /* Only root may give the file away; others keep it as their own. */
      (void)!fchown(fd, old.st_uid, old.st_gid);
   }
   // The data must reach the disk before the rename. Otherwise a crash could leave the final name
   // on a file whose content was never written.
   ok = ok && fsync(fd) == 0;
   // close stands first in the condition so that the descriptor is closed even when an earlier
   // step failed.
   ok = close(fd) == 0 && ok;
   if (ok && rename(temp.c_str(), path.c_str()) != 0) {
      ok = false;
   }
   if (!ok) {
      unlink(temp.c_str());
      return false;
   }
   // Syncing the folder makes the rename itself last through a crash. By now the new file is in
   // place, so a failure here does not change the result.
   int dir = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dir >= 0) {
      (void)fsync(dir);
      close(dir);
   }
   return true;
}

std::string
ResolvedPath(const char *path)
{
   // realpath follows the links, so the rename in ReplaceFile hits the real file. When it fails,
   // the path goes on as given and the stat there decides.
   char resolved[PATH_MAX];
   if (realpath(path, resolved) != nullptr) {
      return resolved;
   }
   return path;
}

// The mode bits cannot be handed to access as they are: on Linux R_OK is 4 and X_OK is 1, the
// reverse of this numbering. Mode 3 becomes R_OK | W_OK, and a mode with none of the three bits
// only asks whether the file exists.
int
AccessBits(int32_t mode)
{
   int bits = 0;
   if (mode & 1) {
      bits |= R_OK;
   }
   if (mode & 2) {
      bits |= W_OK;
   }
   if (mode & 4) {
      bits |= X_OK;
   }
   return bits == 0 ? F_OK : bits;
}

} // namespace

OmnelError
MorwickFileCreateEmpty(const char *path)
{
   std::string whole(path);
   // The search starts at index 1 to pass over a leading slash. "/a/b/c.cfg" makes "/a", then
   // "/a/b"; the last part has no slash after it and is left for open.
   for (size_t slash = whole.find('/', 1); slash != std::string::npos;
        slash = whole.find('/', slash + 1)) {
      (void)mkdir(whole.substr(0, slash).c_str(), 0777);
   }
   /* Exclusive: a file that appeared since the caller looked is left as
    * it is. */
   int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) {
      return errno == EEXIST ? OMNEL_E_FILE_ALREADY_EXISTS : OMNEL_E_FILE_NOT_FOUND;
   }
   close(fd);
   return OMNEL_OK;
}

OmnelError
MorwickFile_Save(MorwickFile *file)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   // A record without a path lives in memory only, so there is nothing to write and saving
   // succeeds.
   if (file->path == nullptr) {
      return OMNEL_OK;
   }
   // A file that has vanished is not created again by saving; MorwickFile_SetPath is the call that
   // creates one.
   if (!File_Exists(file->path)) {
      return OMNEL_E_FILE_NOT_FOUND;
   }
   if (access(file->path, W_OK) != 0) {
      return OMNEL_E_FILE_ACCESS_ERROR;
   }
   std::string text;
   zel::IO::StringWriter *writer = zel::IO::CreateStringWriter(4096);
   try {
      // The whole text is built in memory before the disk is touched, so a failure while writing
      // the nodes leaves the file as it was.
      zel::NodeLib::WriteNode(writer, file->root, false);
      zel::String written;
      writer->GetString(zel::String::Borrowed, written);
      text.assign(written.GetData() != nullptr ? written.GetData() : "", (size_t)written.GetLength());
   } catch (zel::Throwable *e) {
      delete e;
      delete writer;
      return OMNEL_E_FAIL;
   }
   delete writer;
   if (!ReplaceFile(ResolvedPath(file->path), text)) {
      Warning("MORWICK: saving %s failed: %s\n", file->path, strerror(errno));
      return OMNEL_E_FAIL;
   }
   return OMNEL_OK;
}

// Gives a path to a record that has none yet. The new file is empty until MorwickFile_Save fills
// it, and a record that already has a path is refused.
OmnelError
MorwickFile_SetPath(MorwickFile *file, const char *path)
{
   if (file == nullptr || path == nullptr || file->path != nullptr) {
      return OMNEL_E_FAIL;
   }
   if (File_Exists(path)) {
      return OMNEL_E_FILE_ALREADY_EXISTS;
   }
   OmnelError error = MorwickFileCreateEmpty(path);
   if (error != OMNEL_OK) {
      return error;
   }
   // A lock taken while there was no path exists only as lockMode, so it is now taken on the real
   // file. Mode 1 (write) passes false as the read-only flag, mode 2 passes true.
   if (file->lockMode != 0 && FileLock_Lock(path, file->lockMode != 1) != 1) {
      return OMNEL_E_FILE_ALREADY_LOCKED;
   }
   file->path = UTIL_STRDUP(path);
   return OMNEL_OK;
}

OmnelError
MorwickFile_DeleteFile(MorwickFile *file)
{
   if (file == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   if (file->path == nullptr) {
      return OMNEL_OK;
   }
   // A file that is already gone counts as deleted.
   if (unlink(file->path) != 0 && errno != ENOENT) {
      return OMNEL_E_FAIL;
   }
   // Without its path the record is memory-only again: a later MorwickFile_Save succeeds without
   // writing, and MorwickFile_SetPath may be used once more.
   free(file->path);
   file->path = nullptr;
   return OMNEL_OK;
}

/* The runtime's lock takes a read-only flag, the inverse of `write`. */
OmnelError
MorwickFile_Lock(MorwickFile *file, bool write)
{
   if (file == nullptr) {
      return OMNEL_E_FAIL;
   }
   int32_t wanted = write ? 1 : 2;
   // Locks do not nest and cannot be upgraded: a second request through the same record fails,
   // even for the same kind.
   if (file->lockMode != 0) {
      return OMNEL_E_FILE_ALREADY_LOCKED;
   }
   // Without a file on disk no lock is taken there and only the mode is recorded.
   if (file->path != nullptr && File_Exists(file->path) &&
       FileLock_Lock(file->path, !write) != 1) {
      return OMNEL_E_FILE_ALREADY_LOCKED;
   }
   file->lockMode = wanted;
   return OMNEL_OK;
}

bool
MorwickFile_Unlock(MorwickFile *file, bool write)
{
   if (file == nullptr) {
      return true;
   }
   // Releasing a lock that is not held is no failure.
   if (file->lockMode == 0) {
      return false;
   }
   if (file->lockMode == (write ? 1 : 2) && file->path != nullptr && File_Exists(file->path) &&
       FileLock_Unlock(file->path, !write) != 1) {
      return true;
   }
   file->lockMode = 0;
   return false;
}

bool
MorwickFile_IsLocked(MorwickFile *file, bool write)
{
   if (file == nullptr) {
      return false;
   }
   // When this record holds a lock the answer comes from lockMode alone, without trying the file.
   if (file->lockMode != 0) {
      return file->lockMode == (write ? 1 : 2);
   }
   if (file->path == nullptr || !File_Exists(file->path)) {
      return false;
   }
   // The only test is to try the lock and give it back at once, so the answer holds for that
   // moment and is no reservation.
   if (FileLock_Lock(file->path, !write) != 1) {
      return true;
   }
   FileLock_Unlock(file->path, !write);
   return false;
}

OmnelError
MorwickFile_CheckAccess(MorwickFile *file, int32_t mode)
{
   // A record that has no file yet passes the check for every mode.
   if (file == nullptr || file->path == nullptr) {
      return OMNEL_OK;
   }
   if (!File_Exists(file->path)) {
      return OMNEL_E_FILE_NOT_FOUND;
   }
   // access judges by the real user id, not the effective one, which matters in a set-uid process.
   return access(file->path, AccessBits(mode)) == 0 ? OMNEL_OK : OMNEL_E_FILE_ACCESS_ERROR;
}

bool
MorwickFile_AccessOk(const char *path, int32_t mode)
{
   return path == nullptr || access(path, AccessBits(mode)) == 0;
}
