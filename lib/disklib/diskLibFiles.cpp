/*
 * diskLibFiles.cpp --
 *
 *    Operations on a disk's files by name: renaming a disk with its extent
 *    files, listing the extent files, deleting a disk's own files, and the
 *    consistency check and repair.
 *
 *    Renames and deletes act on regular files only.  An extent file that is
 *    a symbolic link is deleted as a link: the file it names may belong to
 *    someone else and stays.  A rename refuses links, other kinds of file
 *    and names already taken before it changes anything.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "diskDescriptor.h"
#include "diskLibApiInt.h"
#include "diskLibCheck.h"
#include "diskLibExtent.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Works on a closed disk by its name: it opens the disk for information, collects what is needed
// into a state struct through a callback, and acts on the files afterwards. A rename is planned
// and checked first, then the descriptor is rewritten, then the files move one by one, with an
// undo if a move fails. A delete lists the disk's files with the descriptor last and removes them
// in that order. Check and repair open the disk themselves and pass the work to the chain, linked
// by a result that the caller holds between the two.
std::string
BaseName(const char *path)
{
   char *base = NULL;
   File_GetPathName(path, NULL, &base);
   std::string result = base != NULL ? base : "";
   free(base);
   return result;
}

// Takes over a malloc'ed string: copies it and frees the original. NULL becomes the empty string.
std::string
Owned(char *text)
{
   std::string result = text != NULL ? text : "";
   free(text);
   return result;
}

// lstat does not follow links, so a symbolic link to a regular file is refused here, as is a name
// that does not exist.
bool
IsRegularFile(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Because lstat looks at the name itself, a dangling symbolic link counts as taken too.
bool
PathTaken(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

/* Both names lead to one existing file. */
bool
SameFile(const std::string &a, const std::string &b)
{
   struct stat sa, sb;
   // stat follows links and the device and inode numbers are compared, so two spellings of one
   // path match. If either name is missing the answer is false, which is the usual case for a new
   // name.
   return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
          sa.st_ino == sb.st_ino;
}

// Used for the forward moves and for the moves back in UndoRename, so a replacement set through
// DiskLib_SetRenameForTest sees both.
bool (*gRenameFile)(const char *from, const char *to) = File_Rename;

/* A whole text descriptor, no larger than any descriptor the library reads. */
bool
ReadDescriptorBytes(const std::string &path, std::string *bytes)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   bytes->clear();
   char buf[8192];
   ssize_t n;
   int e = 0;
   while ((n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // The size is tested before the append, so the string stays within the limit; a file of
      // exactly DESCRIPTOR_MAX_TEXT_SIZE bytes still passes and one byte more gives EFBIG.
      if (n < 0 || bytes->size() + (size_t)n > DESCRIPTOR_MAX_TEXT_SIZE) {
         e = n < 0 ? errno : EFBIG;
         break;
      }
      bytes->append(buf, (size_t)n);
   }
   // close may change errno, so the read's own error is put back after it. RenameWithInfo builds
   // its error code from errno.
   close(fd);
   errno = e;
   return e == 0;
}

// The order of the pairs matters: DiskLib_Rename moves them front to back, and UndoRename goes
// back from the last one moved.
struct RenamePlan {
   std::vector<std::pair<std::string, std::string>> files;   /* old, new; in order */
   bool writeDescriptor = false;
};

/* The files to rename and the extent names the descriptor gets. */
DiskLibError
PlanRename(DiskLinkInfo *link, const char *oldName, const char *newName, RenamePlan *plan)
{
   const uint32_t type = link->createType;
   // Records the move under the full old path before that name is freed and replaced. The info
   // struct then holds the base name alone, and setInfo later writes it to the descriptor from
   // there.
   auto renameExtentTo = [&](uint32_t i, const std::string &to) {
      /* A file that already has its new name stays; the descriptor names it anew. */
      if (!SameFile(link->extents[i]->fileName, to)) {
         plan->files.emplace_back(link->extents[i]->fileName, to);
      }
      free(link->extents[i]->fileName);
      link->extents[i]->fileName = UTIL_STRDUP(BaseName(to.c_str()).c_str());
   };
   switch (type) {
   case DISK_CREATETYPE_MONOLITHIC_SPARSE:
      if (link->numExtents < 1) {
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
      /* An embedded descriptor moves with its extent and needs no write. */
      plan->writeDescriptor = strcmp(link->extents[0]->fileName, link->fileName) != 0;
      // Has to come after the comparison above, since it overwrites the extent name that was
      // compared.
      renameExtentTo(0, newName);
      return DISKLIBERR_SUCCESS;
   case DISK_CREATETYPE_MONOLITHIC_FLAT:
   case DISK_CREATETYPE_SANFS:
   case DISK_CREATETYPE_SANFS_SPARSE:
      if (link->numExtents < 1) {
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
      renameExtentTo(0, Owned(DiskLib_ExtentName(newName, "flat", DISKLIB_EXTENT_NO_INDEX)));
      plan->files.emplace_back(oldName, newName);
      plan->writeDescriptor = true;
      return DISKLIBERR_SUCCESS;
   // The plan consists of the extents alone; the extent names in the info stay as they are and no
   // descriptor write is asked for.
   case DISK_CREATETYPE_LEGACY_SPARSE:
      for (uint32_t i = 0; i < link->numExtents; i++) {
         plan->files.emplace_back(link->extents[i]->fileName,
                                  Owned(DiskLib_LegacyExtentName(newName, i)));
      }
      return DISKLIBERR_SUCCESS;
   // One file moves, the one the disk is opened by. The extents are left out of the plan, so
   // whatever they name stays where it is.
   case DISK_CREATETYPE_LEGACY_PLAIN:
   case DISK_CREATETYPE_LEGACY_SAFE_RAW:
   case DISK_CREATETYPE_FULL_DEVICE:
   case DISK_CREATETYPE_SANFS_LEGACY:
      plan->files.emplace_back(oldName, newName);
      return DISKLIBERR_SUCCESS;
   case DISK_CREATETYPE_SPLIT_SPARSE:
   case DISK_CREATETYPE_SPLIT_FLAT: {
      const char *word = type == DISK_CREATETYPE_SPLIT_SPARSE ? "s" : "f";
      // New names are numbered by the extent's position, so the order in the descriptor and the
      // numbers in the file names agree. The descriptor joins the plan after its extents.
      for (uint32_t i = 0; i < link->numExtents; i++) {
         renameExtentTo(i, Owned(DiskLib_ExtentName(newName, word, (int32_t)i)));
      }
      plan->files.emplace_back(oldName, newName);
      plan->writeDescriptor = true;
      return DISKLIBERR_SUCCESS;
   }
   case DISK_CREATETYPE_PARTITIONED_DEVICE: {
      if (link->numExtents < 1) {
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
      // A copy, not a pointer: the loop below frees the name of extent 0 and still needs the old
      // text to compare the later extents with.
      std::string tableFile = link->extents[0]->fileName;
      std::string newTable = Owned(DiskLib_ExtentName(newName, "pt", DISKLIB_EXTENT_NO_INDEX));
      plan->files.emplace_back(oldName, newName);
      plan->files.emplace_back(tableFile, newTable);
      for (uint32_t i = 0; i < link->numExtents; i++) {
         DiskExtentInfo *e = link->extents[i];
         // Several extents may lie in the one table file. If extents 0 and 2 name it and extent 1
         // names the device, 0 and 2 get the new name, 1 keeps its own, and the file is still
         // moved once.
         if (e->type == DISK_EXTENT_FLAT && e->fileName != NULL && tableFile == e->fileName) {
            free(e->fileName);
            e->fileName = UTIL_STRDUP(BaseName(newTable.c_str()).c_str());
         }
      }
      plan->writeDescriptor = true;
      return DISKLIBERR_SUCCESS;
   }
   // A custom disk is refused, as there is no naming rule here to derive new extent names from.
   case DISK_CREATETYPE_CUSTOM:
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   default:
      NOT_REACHED();
   }
}

// Carries the arguments into RenameWithInfo and the plan back out. The two names are borrowed and
// must outlive the call.
struct RenameState {
   const char *oldName;
   const char *newName;
   uint32_t flags;
   RenamePlan plan;
   DiskLibSavedDescriptor before;
};

// Runs while the disk is open and moves no file. The whole plan is checked before the descriptor
// is touched, so a refusal leaves the disk as it was. It expects exactly one link.
DiskLibError
RenameWithInfo(DiskLibHandle handle, DiskLibChainInfo *info, void *data)
{
   RenameState *state = static_cast<RenameState *>(data);
   if (info->numLinks != 1) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibError err = PlanRename(info->links[0], state->oldName, state->newName, &state->plan);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   for (const auto &pair : state->plan.files) {
      if (!IsRegularFile(pair.first)) {
         Log("DISKLIB-LIB   : '%s' is not a regular file; not renamed.\n", pair.first.c_str());
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
      if ((state->flags & DISKLIB_RENAME_CHECK_FREE) != 0 && PathTaken(pair.second)) {
         Log("DISKLIB-LIB   : '%s' already exists.\n", pair.second.c_str());
         return DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0);
      }
   }
   // The old text has to be read before setInfo, which is what replaces it.
   if (state->plan.writeDescriptor && (state->flags & DISKLIB_RENAME_WRITE_DESCRIPTOR) != 0) {
      /* Kept so that a rename failing later can give the disk its old text back. */
      state->before.path = info->links[0]->fileName;
      if (!ReadDescriptorBytes(state->before.path, &state->before.bytes)) {
         err = DiskLib_ErrnoToError(errno);
         Log("DISKLIB-LIB   : Cannot read descriptor '%s': %s.\n", state->before.path.c_str(),
             DiskLib_Err2String(err));
         return err;
      }
      state->before.saved = true;
      // PlanRename has already put the new extent names into this info, so writing it back renames
      // them in the descriptor.
      err = DiskChain_Ops(handle->chain)->setInfo(handle->chain, info);
   }
   return err;
}

struct EnumState {
   DiskLibEnumFilesFunc callback;
   void *data;
   std::vector<std::string> names;
};

DiskLibError
CollectExtentNames(DiskLibHandle, DiskLibChainInfo *info, void *data)
{
   EnumState *state = static_cast<EnumState *>(data);
   if (info->numLinks != 1) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   const DiskLinkInfo *link = info->links[0];
   for (uint32_t i = 0; i < link->numExtents; i++) {
      const char *name = link->extents[i]->fileName;
      // An extent without a file is kept as an empty name, so that the index and count given to
      // the callback match the extents.
      state->names.push_back(name != NULL ? name : "");
   }
   return DISKLIBERR_SUCCESS;
}

struct UnlinkState {
   uint32_t createType = 0;
   std::string descriptor;
   std::vector<std::string> extents;
};

// Unlike CollectExtentNames, this skips extents without a file name, since there is nothing to
// delete for them.
DiskLibError
CollectOwnFiles(DiskLibHandle, DiskLibChainInfo *info, void *data)
{
   UnlinkState *state = static_cast<UnlinkState *>(data);
   if (info->numLinks != 1) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   const DiskLinkInfo *link = info->links[0];
   state->createType = link->createType;
   state->descriptor = link->fileName;
   for (uint32_t i = 0; i < link->numExtents; i++) {
      if (link->extents[i]->fileName != NULL) {
         state->extents.push_back(link->extents[i]->fileName);
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
UnlinkOne(const std::string &path)
{
   if (DiskLib_UnlinkFileOrLink(path.c_str()) != 0) {
      return DiskLib_ErrnoToError(errno);
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Moves the first `moved` files of a failed rename back, last first, and
 * gives the descriptor its old text again, so the disk opens as before.
 */
void
UndoRename(const DiskLibRenameFiles &files, size_t moved, const DiskLibSavedDescriptor &before)
{
   bool whole = true;
   // Counts down from the last file moved: with moved == 2 it handles files[1], then files[0]. The
   // file whose move failed is at index 2 and is left alone.
   for (size_t i = moved; i-- > 0;) {
      if (!gRenameFile(files[i].second.c_str(), files[i].first.c_str())) {
         Log("DISKLIB-LIB   : Cannot move '%s' back to '%s': %s.\n", files[i].second.c_str(),
             files[i].first.c_str(), strerror(errno));
         whole = false;
      }
   }
   // The old text goes back only if the moves back succeeded, because it names the files by their
   // old names. It comes after them since before.path is the descriptor's old path.
   if (before.saved && whole &&
       File_ReplaceContents(before.path.c_str(), before.bytes.data(), before.bytes.size(),
                            FILE_REPLACE_KEEP_MODE) != FILE_REPLACE_OK) {
      Log("DISKLIB-LIB   : Cannot restore descriptor '%s': %s.\n", before.path.c_str(),
          strerror(errno));
   }
}

}  // namespace

// Returns 0, or -1 with errno set, which UnlinkOne turns into a library error. Directories give
// EISDIR; devices, sockets and pipes give EPERM.
int
DiskLib_UnlinkFileOrLink(const char *path)
{
   struct stat st;
   if (lstat(path, &st) != 0) {
      return -1;
   }
   if (S_ISLNK(st.st_mode)) {
      /* unlink(2) removes the link itself; the runtime's File_Unlink would follow it. */
      return unlink(path);
   }
   if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
      return -1;
   }
   return File_Unlink(path);
}

// The planning call does the checks and rewrites the descriptor under its old name; the files move
// after it returns. The base name test rejects a new name that has no last part, from which no
// extent names could be formed.
DiskLibError
DiskLib_Rename(const char *oldName, const char *newName, KeySafeUserRing *keyRing)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (oldName == NULL || newName == NULL || BaseName(newName).empty()) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibRenameFiles files;
   DiskLibSavedDescriptor before;
   DiskLibError err = DiskLibPlanRename(
      oldName, newName, keyRing, DISKLIB_RENAME_CHECK_FREE | DISKLIB_RENAME_WRITE_DESCRIPTOR,
      &files, &before);
   if (DISKLIB_SUCCEEDED(err)) {
      for (size_t i = 0; i < files.size(); i++) {
         if (!gRenameFile(files[i].first.c_str(), files[i].second.c_str())) {
            // errno is taken before UndoRename, whose own file operations would change it. At this
            // point i is the number of files already moved: if files 0 and 1 moved and 2 failed,
            // the undo gets 2.
            err = DiskLib_ErrnoToError(errno);
            UndoRename(files, i, before);
            break;
         }
      }
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", oldName, (int)err);
   }
   return err;
}

// The setting is global to the process and stays until it is changed; NULL brings File_Rename
// back.
void
DiskLib_SetRenameForTest(bool (*renameFn)(const char *from, const char *to))
{
   gRenameFile = renameFn != NULL ? renameFn : File_Rename;
}

// The names are gathered first and the callback runs after the chain information has been dealt
// with. A disk with three extents gives three calls with count 3 and index 0, 1 and 2; if the open
// fails there are no calls.
DiskLibError
DiskLib_EnumFiles(const char *fileName, KeySafeUserRing *keyRing,
                  DiskLibEnumFilesFunc callback, void *data)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (fileName == NULL || callback == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   EnumState state;
   DiskLibError err =
      DiskLibWithChainInfo(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY, keyRing,
                           CollectExtentNames, &state);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to enum '%s' : %d\n", fileName, (int)err);
      return err;
   }
   for (size_t i = 0; i < state.names.size(); i++) {
      callback(data, state.names[i].c_str(), (uint32_t)state.names.size(), (uint32_t)i);
   }
   return DISKLIBERR_SUCCESS;
}

// With DISKLIB_RENAME_WRITE_DESCRIPTOR the descriptor already holds the new names on return, so
// the caller must then move the files or restore the saved text. On failure the file list comes
// back empty. The saved descriptor is handed out either way, and a caller may pass null for it.
DiskLibError
DiskLibPlanRename(const char *oldName, const char *newName, KeySafeUserRing *keyRing,
                  uint32_t flags, DiskLibRenameFiles *files, DiskLibSavedDescriptor *before)
{
   RenameState state;
   state.oldName = oldName;
   state.newName = newName;
   state.flags = flags;
   DiskLibError err = DiskLibWithChainInfo(oldName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_LOCK,
                                           keyRing, RenameWithInfo, &state);
   files->clear();
   if (DISKLIB_SUCCEEDED(err)) {
      *files = std::move(state.plan.files);
   }
   if (before != nullptr) {
      *before = std::move(state.before);
   }
   return err;
}

DiskLibError
DiskLibListOwnFiles(const char *fileName, KeySafeUserRing *keyRing,
                    std::vector<std::string> *files)
{
   UnlinkState state;
   DiskLibError err = DiskLibWithChainInfo(fileName, DISKLIB_OPEN_INFO_ONLY, keyRing,
                                           CollectOwnFiles, &state);
   files->clear();
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const DiskCreateTypeInfo *type = DiskLib_CreateTypeInfo(state.createType);
   // Extents are listed only for types that own their files; for others the extents may name
   // something that must outlive the disk.
   if (type != NULL && type->ownsExtentFiles) {
      *files = state.extents;
   }
   // The partition table file is found by its derived name, not through the extent list.
   if (state.createType == DISK_CREATETYPE_PARTITIONED_DEVICE) {
      files->push_back(Owned(DiskLib_ExtentName(fileName, "pt", DISKLIB_EXTENT_NO_INDEX)));
   }
   // The descriptor must be last: DiskLib_Unlink relies on that position.
   files->push_back(fileName);
   return DISKLIBERR_SUCCESS;
}

// Stops at the first failure, and files deleted before it stay deleted. As the descriptor goes
// last, a failure on a separate extent file leaves a descriptor that still names the extents.
DiskLibError
DiskLib_Unlink(const char *fileName, KeySafeUserRing *keyRing)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (fileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   std::vector<std::string> files;
   DiskLibError err = DiskLibListOwnFiles(fileName, keyRing, &files);
   // If the sole extent is the descriptor file itself, the list holds that name twice. The first
   // pass deletes it, and the second finds the last entry gone and skips it, so the result is
   // success.
   for (size_t i = 0; DISKLIB_SUCCEEDED(err) && i < files.size(); i++) {
      /* The descriptor may be the one extent already gone. */
      if (i + 1 < files.size() || PathTaken(files[i])) {
         err = UnlinkOne(files[i]);
      }
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to unlink '%s' : %d\n", fileName, (int)err);
   }
   return err;
}

// Once the disk has been opened the result is handed out even if the check returns an error, and
// the caller releases it with DiskLib_FreeCheckResult. After an earlier failure past the argument
// tests it is NULL. A failing close is logged but does not change the return value.
DiskLibError
DiskLib_Check(const char *fileName, KeySafeUserRing *keyRing, DiskLibCheckResult **resultOut)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (fileName == NULL || resultOut == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   *resultOut = NULL;
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY,
                                   keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Zeroed memory, so the flags start false and the list starts NULL before the chain fills them
   // in.
   DiskLibCheckResult *result =
      static_cast<DiskLibCheckResult *>(Util_SafeCalloc(1, sizeof *result));
   err = DiskChain_Ops(handle->chain)->check(handle->chain, 0, result, &result->checkList);
   DiskLibError closeErr = DiskLib_Close(handle);
   if (DISKLIB_FAILED(closeErr)) {
      Log("DISKLIB-LIB   : Failed to close disk '%s' after check: %s (%d).\n", fileName,
          DiskLib_Err2String(closeErr), (int)closeErr);
   }
   *resultOut = result;
   return err;
}

// Takes the result of DiskLib_Check and does not free it. With no result, no list or no need for
// repair it succeeds without opening anything, even if the file name is NULL, as that test comes
// later.
DiskLibError
DiskLib_Repair(const char *fileName, KeySafeUserRing *keyRing, DiskLibCheckResult *result)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (result == NULL || result->checkList == NULL || !result->needsRepair) {
      return DISKLIBERR_SUCCESS;
   }
   if (result->unrepairable) {
      Log("DISKLIB-LIB   : Can't repair unrepairable disk\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   if (fileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibHandle handle = NULL;
   // Opened without the read-only flag that DiskLib_Check uses, because a repair has to write.
   DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY, keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = DiskChain_Ops(handle->chain)->repair(handle->chain, result->checkList);
   DiskLibError closeErr = DiskLib_Close(handle);
   if (DISKLIB_FAILED(closeErr)) {
      Log("DISKLIB-LIB   : Failed to close disk '%s' after repair : %s (%d).\n", fileName,
          DiskLib_Err2String(closeErr), (int)closeErr);
   }
   return err;
}

DiskLibError
DiskLib_FreeCheckResult(DiskLibCheckResult *result)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (result == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   if (result->checkList != NULL) {
      // Called through the chain's operation table directly, as the handle used for the check was
      // closed long before. The list goes before the struct that points to it.
      DiskChain_Ops_Chain.freeCheckResult(result->checkList);
   }
   free(result);
   return DISKLIBERR_SUCCESS;
}
