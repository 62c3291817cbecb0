/*
 * diskReencryptCommit.cpp --
 *
 *    Putting a re-encrypted copy in its disk's place through the commit
 *    journal (format in diskLibReencrypt.h), finishing a journal that was
 *    left behind, and throwing a copy away.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "diskLibApiInt.h"
#include "diskReencryptInt.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "panic.h"
#include "util.h"

namespace {

/* A journal larger than this is not one this code wrote. */
constexpr off_t kMaxJournalBytes = 1 << 20;

int
RealRename(const char *from, const char *to)
{
   return rename(from, to);
}

int
RealUnlink(const char *path)
{
   return DiskLib_UnlinkFileOrLink(path);
}

// Every outcome other than FILE_REPLACE_OK is folded into -1, so a caller has only errno to learn
// the reason from.
int
RealReplace(const char *path, const void *data, size_t size)
{
   return File_ReplaceContents(path, data, size, 0600) == FILE_REPLACE_OK ? 0 : -1;
}

const DiskLibReencryptFileOps kRealOps = {RealRename, RealUnlink, RealReplace};
// Not null at any time: DiskLib_ReencryptSetFileOps turns NULL back into the real table, so the
// calls through it need no check.
const DiskLibReencryptFileOps *gOps = &kRealOps;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat failure
// reads as "not there", not only a missing file.
bool
Taken(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

// Phase 1 means the old disk is still whole and the copy can be dropped. Phase 2 means the copy is
// complete and the old files may be partly deleted. Phase 3 means the old files are gone and only
// renames remain. Phase 0 is just the unset value; ReadJournal refuses it.
struct Journal {
   int phase = 0;
   std::vector<std::string> deletes;
   DiskLibRenameFiles renames;
};

// Tabs separate the fields of a journal line and newlines end it, so a path holding one would be
// read back as something else. An empty path is refused too.
bool
Printable(const std::string &path)
{
   return path.find_first_of("\t\n\r") == std::string::npos && !path.empty();
}

// Resolves through realpath so that relative, absolute and symlinked spellings of one directory
// compare equal; a bare file name stands for the current directory. The result is empty when the
// directory cannot be resolved.
std::string
DirectoryOf(const std::string &path)
{
   char *dir = NULL;
   File_GetPathName(path.c_str(), &dir, NULL);
   char *full = realpath(dir != NULL && dir[0] != '\0' ? dir : ".", NULL);
   std::string result = full != NULL ? full : "";
   free(dir);
   free(full);
   return result;
}

/*
 * Every file a journal names lies in the disk's own directory: a journal
 * is read back from disk, and one altered by someone else must not steer
 * a delete or a rename anywhere else.
 */
bool
Confined(const Journal &journal, const std::string &journalName)
{
   const std::string dir = DirectoryOf(journalName);
   auto inside = [&](const std::string &path) {
      // The test for an empty dir matters: two directories that both fail to resolve would
      // otherwise compare equal. Equality, not a prefix match, also keeps subdirectories out.
      return Printable(path) && !dir.empty() && DirectoryOf(path) == dir;
   };
   for (const std::string &path : journal.deletes) {
      if (!inside(path)) {
         return false;
      }
   }
   for (const auto &pair : journal.renames) {
      if (!inside(pair.first) || !inside(pair.second)) {
         return false;
      }
   }
   return true;
}

// Rewrites the whole journal for each phase change instead of patching the phase line. One delete
// and one rename in phase 2 give "phase 2", "delete<TAB>old" and "rename<TAB>tmp<TAB>final", each
// ended by a newline.
bool
WriteJournal(const std::string &journalName, const Journal &journal)
{
   std::string text = "phase " + std::to_string(journal.phase) + "\n";
   for (const std::string &path : journal.deletes) {
      text += "delete\t" + path + "\n";
   }
   for (const auto &pair : journal.renames) {
      text += "rename\t" + pair.first + "\t" + pair.second + "\n";
   }
   if (gOps->replaceFile(journalName.c_str(), text.data(), text.size()) != 0) {
      Log("DISKLIB-LIB   : Cannot write the commit journal '%s': %s.\n", journalName.c_str(),
          strerror(errno));
      return false;
   }
   return true;
}

/* False for a journal this code could not have written. */
bool
ReadJournal(const std::string &journalName, Journal *journal)
{
   FILE *f = fopen(journalName.c_str(), "r");
   if (f == NULL) {
      return false;
   }
   std::string text;
   char chunk[4096];
   size_t n;
   // Stops soon after the limit is passed, so at most one chunk beyond kMaxJournalBytes is held in
   // memory before the file is refused.
   while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && (off_t)text.size() <= kMaxJournalBytes) {
      text.append(chunk, n);
   }
   fclose(f);
   if ((off_t)text.size() > kMaxJournalBytes) {
      return false;
   }
   size_t pos = 0;
   bool first = true;
   while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) {
         return false;   /* every line this code writes ends */
      }
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (first) {
         if (line != "phase 1" && line != "phase 2" && line != "phase 3") {
            return false;
         }
         // The exact comparison above guarantees that index 6 is the digit: "phase 2" gives '2' -
         // '0' = 2.
         journal->phase = line[6] - '0';
         first = false;
      } else if (line.compare(0, 7, "delete\t") == 0 && Printable(line.substr(7))) {
         journal->deletes.push_back(line.substr(7));
      } else if (line.compare(0, 7, "rename\t") == 0) {
         // The search starts after the 7 characters of the keyword and its tab. For
         // "rename<TAB>a<TAB>b" the tab is found at 8, so from is "a" and to is "b". A third tab
         // would end up in `to`, where Printable refuses it.
         size_t tab = line.find('\t', 7);
         if (tab == std::string::npos) {
            return false;
         }
         std::string from = line.substr(7, tab - 7), to = line.substr(tab + 1);
         if (!Printable(from) || !Printable(to)) {
            return false;
         }
         journal->renames.emplace_back(from, to);
      } else {
         return false;
      }
   }
   // Still true when no line was read, so an empty file is refused.
   return !first;
}

// Can be repeated after an interruption, since files already gone are skipped. It stops at the
// first failure, which leaves the journal in phase 2 for another attempt.
DiskLibError
DeleteOld(const Journal &journal)
{
   for (const std::string &path : journal.deletes) {
      if (Taken(path) && DiskLibReencryptUnlink(path.c_str()) != 0) {
         DiskLibError err = DiskLib_ErrnoToError(errno);
         Log("DISKLIB-LIB   : Cannot delete '%s' of the old disk: %s.\n", path.c_str(),
             DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Also repeatable. A missing source with a present target counts as done; if both are missing the
// rename is still tried, so its failure is reported.
DiskLibError
MoveCopy(const Journal &journal)
{
   for (const auto &pair : journal.renames) {
      if (!Taken(pair.first) && Taken(pair.second)) {
         continue;   /* moved before the interruption */
      }
      if (DiskLibReencryptRename(pair.first.c_str(), pair.second.c_str()) != 0) {
         DiskLibError err = DiskLib_ErrnoToError(errno);
         Log("DiskLib_ReencryptCommit: Failed to rename temp file\n");
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* The copy's files by their journal names: every source of a rename. */
void
DeleteCopy(const Journal &journal)
{
   // A file that cannot be deleted is logged and the loop goes on; callers get no result.
   for (const auto &pair : journal.renames) {
      if (Taken(pair.first) && DiskLibReencryptUnlink(pair.first.c_str()) != 0) {
         Log("DISKLIB-LIB   : Cannot delete '%s' of the copy: %s.\n", pair.first.c_str(),
             strerror(errno));
      }
   }
}

/* Phases 2 and 3 from `journal`'s phase on; the journal goes at the end. */
DiskLibError
RollForward(const std::string &journalName, Journal *journal)
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (journal->phase <= 2) {
      err = DeleteOld(*journal);
      if (DISKLIB_SUCCEEDED(err)) {
         // The deletions are synced before phase 3 is recorded, so the journal does not run ahead
         // of the directory.
         File_SyncParentDirectory(journalName.c_str());
         // Phase 3 has to be on disk before the first rename. A moved file may carry the name of
         // an old one, and a rerun from phase 2 would delete it as part of the old disk.
         journal->phase = 3;
         if (!WriteJournal(journalName, *journal)) {
            err = DiskLib_ErrnoToError(errno != 0 ? errno : EIO);
         }
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = MoveCopy(*journal);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The renames are synced before the journal goes; without it nothing would be left to finish
      // them from.
      File_SyncParentDirectory(journalName.c_str());
      if (DiskLibReencryptUnlink(journalName.c_str()) != 0) {
         err = DiskLib_ErrnoToError(errno);
      } else {
         File_SyncParentDirectory(journalName.c_str());
      }
   }
   return err;
}

}  // namespace

int
DiskLibReencryptRename(const char *from, const char *to)
{
   return gOps->renameFile(from, to);
}

int
DiskLibReencryptUnlink(const char *path)
{
   return gOps->unlinkFile(path);
}

// Keeps the pointer, not a copy, so the table must live as long as it is in use. NULL brings back
// the real operations.
void
DiskLib_ReencryptSetFileOps(const DiskLibReencryptFileOps *ops)
{
   gOps = ops != NULL ? ops : &kRealOps;
}

DiskLibError
DiskLib_ReencryptRecover(const char *fileName)
{
   if (fileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   char *name = DiskLibReencryptName(DISKLIB_REENCRYPT_JOURNAL_FORMAT, fileName);
   std::string journalName = name;
   free(name);
   // No journal means no commit was under way, so calling this on an ordinary disk changes
   // nothing.
   if (!Taken(journalName)) {
      return DISKLIBERR_SUCCESS;
   }
   Journal journal;
   if (!ReadJournal(journalName, &journal) || !Confined(journal, journalName)) {
      /* Neither the disk nor the copy may be touched on a guess. */
      Log("DISKLIB-LIB   : The commit journal '%s' is unreadable; left alone.\n",
          journalName.c_str());
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   Log("DISKLIB-LIB   : Finishing the interrupted commit of '%s' (phase %d).\n", fileName,
       journal.phase);
   // The old disk is untouched in phase 1, so the copy is dropped instead of finished. The journal
   // is removed last, which lets an interrupted cleanup be repeated.
   if (journal.phase == 1) {
      DeleteCopy(journal);
      File_SyncParentDirectory(journalName.c_str());
      if (DiskLibReencryptUnlink(journalName.c_str()) != 0) {
         return DiskLib_ErrnoToError(errno);
      }
      return DISKLIBERR_SUCCESS;
   }
   return RollForward(journalName, &journal);
}

// Plans, writes phase 1, rewrites the copy's descriptor, writes phase 2, then lets RollForward
// delete and rename. The state is freed on success and failure alike, so the caller must not use
// it afterwards.
DiskLibError
DiskLib_ReencryptCommit(DiskLibReencryptState *state)
{
   VERIFY(state != NULL);
   char *name = DiskLibReencryptName(DISKLIB_REENCRYPT_JOURNAL_FORMAT, state->fileName);
   std::string journalName = name;
   free(name);
   Journal journal;
   journal.phase = 1;

   /* What goes and what moves, all planned while both disks still open. */
   std::vector<std::string> old;
   DiskLibError err = DiskLibListOwnFiles(state->fileName, state->oldRing, &old);
   if (DISKLIB_SUCCEEDED(err)) {
      // With flags 0 this call is used for the plan alone; the descriptor is written by the second
      // call, once the journal exists.
      err = DiskLibPlanRename(state->tmpFileName, state->fileName, state->newRing, 0,
                              &journal.renames);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      for (const std::string &path : old) {
         bool seen = false;
         for (const std::string &other : journal.deletes) {
            seen = seen || other == path;
         }
         if (!seen) {
            journal.deletes.push_back(path);
         }
      }
      /* A file elsewhere could not be found again from the journal. */
      if (!Printable(journalName) || !Confined(journal, journalName)) {
         Log("DISKLIB-LIB   : '%s' has files outside its directory; not re-encrypted.\n",
             state->fileName);
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
   }
   if (DISKLIB_SUCCEEDED(err) && !WriteJournal(journalName, journal)) {
      err = DiskLib_ErrnoToError(errno != 0 ? errno : EIO);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      /* The copy's descriptor names the final extent names from here on. */
      DiskLibRenameFiles again;
      err = DiskLibPlanRename(state->tmpFileName, state->fileName, state->newRing,
                              DISKLIB_RENAME_WRITE_DESCRIPTOR, &again);
      // The journal on disk already lists the first plan, so a second plan that differs could not
      // be finished from it.
      if (DISKLIB_SUCCEEDED(err) && again != journal.renames) {
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
      if (DISKLIB_FAILED(err)) {
         Log("DiskLib_ReencryptCommit: Failed to rename temp file\n");
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The turning point: up to here recovery discards the copy, from here on it completes the
      // exchange.
      journal.phase = 2;
      if (!WriteJournal(journalName, journal)) {
         err = DiskLib_ErrnoToError(errno != 0 ? errno : EIO);
      }
   }
   if (DISKLIB_FAILED(err)) {
      /* Nothing of the disk was touched: the re-encryption is abandoned. */
      Log("DiskLib_ReencryptCommit: Failed to unlink\n");
      journal.phase = 1;
      DeleteCopy(journal);
      // DeleteCopy knows only the planned renames. If planning failed, the copy may still be there
      // and is removed through its own links.
      if (Taken(state->tmpFileName)) {
         DiskLib_Unlink(state->tmpFileName, state->newRing);
      }
      if (Taken(journalName)) {
         DiskLibReencryptUnlink(journalName.c_str());
      }
      DiskLibReencryptStateFree(state);
      return err;
   }
   // A failure from here on leaves the journal in place, and recovery needs only the disk's file
   // name, not the state.
   err = RollForward(journalName, &journal);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : The commit of '%s' stopped (%s); DiskLib_ReencryptRecover "
          "finishes it.\n",
          state->fileName, DiskLib_Err2String(err));
   }
   DiskLibReencryptStateFree(state);
   return err;
}

// For a copy whose commit has not been started, as the commit frees the state itself. The state is
// freed even if the copy cannot be removed.
void
DiskLib_ReencryptAbort(DiskLibReencryptState *state)
{
   VERIFY(state != NULL);
   DiskLibError err = DiskLib_Unlink(state->tmpFileName, state->newRing);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to remove the copy '%s': %s.\n", state->tmpFileName,
          DiskLib_Err2String(err));
   }
   DiskLibReencryptStateFree(state);
}
