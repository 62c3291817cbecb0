/*
 * morwickScript.cpp --
 *
 *    Script handles and the script lists of VMs and teams
 *    (morwickScript.h).
 */
#include "morwick/morwickScript.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "file.h"
#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickFile.h"
#include "morwick/morwickMetadata.h"
#include "morwick/morwickPropertyTables.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickVM.h"
#include "morwick/morwickWorkingCopy.h"
#include "morwickFileInt.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Settings group that holds all of a script's keys. Create and the plain branch of Open add it.
// Load and InitWorkingCopy only look it up, so it must exist before either of them runs.
const char kGroup[] = "VMScript";
// Longest full path accepted for a list entry, inclusive. A 500-character directory, the slash and
// a 10-character name make 511 and pass; one character more is left out on load and refused on
// add.
const size_t kMaxEntryPath = 511;

// Stops at the first key that cannot be set, leaving the earlier ones written. Load calls it again
// for plain scripts, so each reload also puts ErrorResponse, Language and Description back to
// these values.
OmnelError
WriteDefaults(MorwickFile *file, MorwickGroup *group, const char *code)
{
   const struct {
      const char *name;
      const char *value;
   } values[] = {
      {"Code", code}, {"ErrorResponse", "exit"}, {"Language", "vmRun"}, {"Description", ""}};
   for (const auto &v : values) {
      OmnelError err = MorwickFile_SetString(file, group, v.name, 0, v.value);
      if (err != OMNEL_OK) {
         return err;
      }
   }
   return OMNEL_OK;
}

// An invalid handle stands for the current host. The list functions depend on this, since they
// create and open scripts without having a host handle to pass.
bool
IsHost(MorwickHandle host)
{
   if (host == MORWICK_INVALID_HANDLE) {
      return MorwickHandles_GetCurrentHost() != nullptr;
   }
   return Morwick_GetHandleState(host, MORWICK_HANDLE_HOST, nullptr) != nullptr;
}

/* Loads a script's record from its file record (open, copies, commits). */
OmnelError
Load(MorwickHandleState *h, MorwickScriptRecord *rec)
{
   MorwickGroup *group = nullptr;
   OmnelError err = MorwickFile_GetGroup(h->file, nullptr, kGroup, 0, &group);
   if (err != OMNEL_OK) {
      return err;
   }
   h->fileGroup = group;
   // For a plain script the text on disk is the master copy, and the group in the file record is
   // refilled from it. Other scripts already have their values from the settings file.
   if (rec->plain) {
      std::string text;
      err = MorwickFileReadText(rec->plainPath, text);
      if (err != OMNEL_OK) {
         return OMNEL_E_FILE_ERROR;
      }
      err = WriteDefaults(h->file, group, text.c_str());
      if (err != OMNEL_OK) {
         return err;
      }
   }
   // The first load opens the metadata. A later one, after a commit, ties the existing handle to
   // the reloaded group, so an id already given out by GetMetadataHandle stays the script's
   // metadata.
   if (rec->metadata != MORWICK_INVALID_HANDLE) {
      return MorwickMetadata_Reattach(rec->metadata, h->file, group);
   }
   return MorwickMetadata_Open(h->file, group, h, &rec->metadata);
}

// The path is kept only for plain scripts, as the record's own string, which FreeRecord frees. For
// the others the file record alone knows the path.
MorwickScriptRecord *
NewRecord(bool plain, const char *path)
{
   auto *rec = (MorwickScriptRecord *)Util_SafeCalloc(1, sizeof(MorwickScriptRecord));
   rec->plain = plain ? 1 : 0;
   rec->plainPath = plain && path != nullptr ? UTIL_STRDUP(path) : nullptr;
   return rec;
}

/* ---- Type slots ---- */

OmnelError
InitWorkingCopy(MorwickHandleState *source, MorwickHandleState *copy, int32_t)
{
   auto *src = (MorwickScriptRecord *)source->typeData;
   if (src == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   // The record is hung on the copy before any step that can fail, so an early return leaves it
   // with the handle instead of losing it.
   auto *rec = NewRecord(src->plain != 0, src->plainPath);
   copy->typeData = rec;
   MorwickGroup *group = nullptr;
   OmnelError err = MorwickFile_GetGroup(copy->file, nullptr, kGroup, 0, &group);
   if (err != OMNEL_OK) {
      return err;
   }
   copy->fileGroup = group;
   /* The copy's code is what the source holds, edits included; the
    * plain file is read again only when the source reloads. */
   err = MorwickMetadata_Open(copy->file, group, copy, &rec->metadata);
   // The copy has metadata of its own, linked to the source's as its working copy. With no source
   // metadata there is nothing to link, and the copy is still good.
   if (err == OMNEL_OK && src->metadata != MORWICK_INVALID_HANDLE) {
      err = Morwick_AttachWorkingCopy(src->metadata, rec->metadata);
   }
   return err;
}

// Carries a plain script's code from the copy to its file. ApplyCommit reloads the source from
// that same path, so this write has to come first or the source would read the old text. Other
// scripts have nothing to do here and succeed at once.
OmnelError
PrepareCommit(MorwickHandleState *copy, int32_t, bool *pending)
{
   *pending = false;
   auto *rec = (MorwickScriptRecord *)copy->typeData;
   if (rec == nullptr || !rec->plain) {
      return OMNEL_OK;
   }
   char *code = nullptr;
   OmnelError err =
      MorwickFile_GetString(copy->file, (MorwickGroup *)copy->fileGroup, "Code", 0, &code);
   if (err != OMNEL_OK) {
      return err;
   }
   /* The file is replaced, never made: one removed meanwhile stays gone. */
   if (rec->plainPath == nullptr || !File_Exists(rec->plainPath) ||
       File_ReplaceContents(rec->plainPath, code, strlen(code), FILE_REPLACE_KEEP_MODE) !=
          FILE_REPLACE_OK) {
      err = OMNEL_E_FILE_ERROR;
   }
   // The string belongs to this function once the get has succeeded, so it is freed whether or not
   // the file was replaced.
   free(code);
   return err;
}

// Completes within the call: nothing is left pending and no new handle results. The source keeps
// its record and is refreshed in place by Load.
OmnelError
ApplyCommit(MorwickHandleState *source, MorwickHandle *result, bool *pending)
{
   *result = MORWICK_INVALID_HANDLE;
   *pending = false;
   auto *rec = (MorwickScriptRecord *)source->typeData;
   return rec == nullptr ? OMNEL_E_INVALID_ARG : Load(source, rec);
}

// Only checks that there is a record. The record and its metadata stay until FreeRecord runs, so
// calling this does not end the handle's use of them.
OmnelError
CloseWorkingCopy(MorwickHandleState *h)
{
   return h->typeData != nullptr ? OMNEL_OK : OMNEL_E_INVALID_ARG;
}

void
FreeRecord(void *data)
{
   auto *rec = (MorwickScriptRecord *)data;
   free(rec->plainPath);
   // Callers may still hold references from GetMetadataHandle. Dropping the record's reference
   // alone would not mark the metadata as deleted for them, so the mark comes first.
   if (rec->metadata != MORWICK_INVALID_HANDLE) {
      Morwick_MarkHandleDeleted(rec->metadata);
      MORWICK_RELEASE(rec->metadata);
   }
   free(rec);
}

// The caller receives a reference of its own and must release it. A script without metadata gives
// success with an invalid handle, so the id needs checking as well as the result.
OmnelError
GetMetadataHandle(MorwickHandleState *h, MorwickHandle *id)
{
   auto *rec = (MorwickScriptRecord *)h->typeData;
   if (id == nullptr || rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *id = rec->metadata;
   if (*id != MORWICK_INVALID_HANDLE) {
      MORWICK_ADDREF(*id);
   }
   return OMNEL_OK;
}

// The table starts zeroed, so slots not assigned here stay null.
const MorwickTypeOps kOps = [] {
   MorwickTypeOps ops = {};
   ops.applyWorkingCopy = ApplyCommit;
   ops.initWorkingCopy = InitWorkingCopy;
   ops.commitDone = CloseWorkingCopy;
   ops.freeTypeData = FreeRecord;
   ops.prepareCommit = PrepareCommit;
   ops.getMetadataHandle = GetMetadataHandle;
   return ops;
}();

/* ---- Owners ---- */

/* The owner locked with its list; null (nothing locked) for a handle
 * that owns no list. */
MorwickScriptList *
LockOwner(MorwickHandle owner, MorwickHandleState **state, OmnelError *err)
{
   MorwickHandleState *h = Morwick_GetHandleState(owner, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      *err = OMNEL_E_INVALID_HANDLE;
      return nullptr;
   }
   // The lock is taken before type and record are looked at, and on success it stays held. Each
   // caller must therefore unlock the returned state on every path after a non-null result.
   MORWICK_LOCK(h);
   MorwickScriptList *list = nullptr;
   // Only a VM handle that has its record can yield a list. Any other type ends in the
   // not-supported answer below, with the lock given back.
   if (h->type == MORWICK_HANDLE_VM && h->typeData != nullptr) {
      list = MorwickVM_GetScriptList((MorwickVMRecord *)h->typeData);
   }
   if (list == nullptr) {
      MORWICK_UNLOCK(h);
      *err = OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
      return nullptr;
   }
   *state = h;
   return list;
}

// Ends the scripts themselves as well as the list's hold on them: each is marked deleted before
// its reference goes. MorwickScriptList_Close, by contrast, only drops references. The directory
// string is left for the caller.
void
ReleaseAll(MorwickScriptList *list)
{
   for (int32_t i = 0; i < list->count; i++) {
      Morwick_MarkHandleDeleted(list->scripts[i]);
      MORWICK_RELEASE(list->scripts[i]);
   }
   free(list->scripts);
   list->scripts = nullptr;
   list->count = 0;
}

// Takes over the caller's reference and adds none. With two entries the array grows to three and
// the new id lands at index 2.
void
Append(MorwickScriptList *list, MorwickHandle id)
{
   list->scripts = (MorwickHandle *)Util_SafeRealloc(list->scripts,
                                                     sizeof(MorwickHandle) * (list->count + 1));
   list->scripts[list->count++] = id;
}

bool
EndsWithIgnoringCase(const char *name, const char *suffix)
{
   size_t n = strlen(name);
   size_t s = strlen(suffix);
   // The length test comes first, since a name shorter than the suffix would put the start of the
   // comparison before the name. For "a.XML" and ".xml" the comparison starts at 5 - 4 = 1 and
   // matches.
   return n >= s && strcasecmp(name + n - s, suffix) == 0;
}

} // namespace

void
MorwickScript_RegisterType(void)
{
   MorwickHandleTypes_Set(MORWICK_HANDLE_SCRIPT, &kOps, morwickScriptProperties);
}

// The name becomes the last part of a path under the list's directory, so a slash, "." or ".."
// would point somewhere else. "a/b" is refused, while "..a" is an ordinary name and passes.
bool
MorwickScript_IsValidName(const char *name)
{
   return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
          strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

OmnelError
MorwickScript_Create(MorwickHandle host, const char *path, int32_t options, MorwickHandle *out)
{
   if (out == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *out = MORWICK_INVALID_HANDLE;
   if (!IsHost(host)) {
      return OMNEL_E_INVALID_ARG;
   }
   bool plain = (options & MORWICK_SCRIPT_PLAIN) != 0;
   if (plain && (path == nullptr || !File_Exists(path))) {
      return OMNEL_E_FILE_ERROR;
   }
   MorwickFile *file = nullptr;
   // A plain script's file record gets no path: its settings live in memory only, and the file the
   // caller named holds nothing but the code.
   OmnelError err = MorwickFile_Create(plain ? nullptr : path, MORWICK_HANDLE_SCRIPT, &file);
   if (err != OMNEL_OK) {
      return err;
   }
   MorwickHandle id = MORWICK_INVALID_HANDLE;
   MorwickHandleState *h = Morwick_AllocHandle(MORWICK_HANDLE_SCRIPT, file, nullptr, &id);
   if (h == nullptr) {
      err = OMNEL_E_TOO_MANY_HANDLES;
   } else {
      MORWICK_LOCK(h);
      auto *rec = NewRecord(plain, path);
      h->typeData = rec;
      MorwickGroup *group = nullptr;
      err = MorwickFile_AddGroup(file, nullptr, kGroup, -1, &group);
      h->fileGroup = group;
      if (err == OMNEL_OK) {
         err = MorwickMetadata_Create(file, group, h, &rec->metadata);
      }
      // Stays empty unless the script is plain, so a new settings-file script starts with an empty
      // "Code" value.
      std::string code;
      if (err == OMNEL_OK && plain) {
         err = MorwickFileReadText(path, code) == OMNEL_OK ? OMNEL_OK : OMNEL_E_FILE_ERROR;
      }
      if (err == OMNEL_OK) {
         err = WriteDefaults(file, group, code.c_str());
      }
      // A plain script's text is already on disk, and a script without a path has nowhere to be
      // saved, so only a new settings file is written out.
      if (err == OMNEL_OK && !plain && path != nullptr) {
         err = MorwickFile_Save(file);
      }
      MORWICK_UNLOCK(h);
      // Undoes a half-made script once the lock is released, because giving up the reference can
      // free the handle. A plain script's file existed before the call and is left alone; only a
      // settings file is deleted.
      if (err != OMNEL_OK) {
         if (!plain) {
            MorwickFile_DeleteFile(file);
         }
         MORWICK_RELEASE(id);
      } else {
         *out = id;
      }
   }
   // The clean-up above needs a handle, so when none could be allocated the settings file is
   // removed here.
   if (h == nullptr && !plain) {
      MorwickFile_DeleteFile(file);
   }
   // Drops this function's own reference. The handle holds a separate one, so a successfully
   // created script keeps its file.
   MorwickFile_Release(file);
   return err;
}

OmnelError
MorwickScript_Open(MorwickHandle host, const char *path, MorwickHandle *out)
{
   if (path == nullptr || out == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *out = MORWICK_INVALID_HANDLE;
   if (!IsHost(host)) {
      return OMNEL_E_INVALID_ARG;
   }
   // A script already open under this path is returned as the same handle, not a second one.
   // MorwickScriptList_Load relies on it to recognise scripts that survive a reload.
   MorwickHandle found = Morwick_FindHandleByPath(MORWICK_HANDLE_SCRIPT, path);
   if (found != MORWICK_INVALID_HANDLE) {
      *out = found;
      return OMNEL_OK;
   }
   MorwickFile *file = nullptr;
   int32_t type = 0;
   OmnelError err = MorwickFile_Open(path, &file, &type);
   bool plain = false;
   // A file that is not XML is taken as a plain script: an in-memory settings record stands in,
   // with its group added because Load expects to find one. Other open errors go back to the
   // caller.
   if (err == OMNEL_E_INVALID_XML) {
      plain = true;
      err = MorwickFile_Create(nullptr, MORWICK_HANDLE_SCRIPT, &file);
      MorwickGroup *group = nullptr;
      if (err == OMNEL_OK) {
         err = MorwickFile_AddGroup(file, nullptr, kGroup, -1, &group);
      }
      // The failed open gave no usable type, so it is set here to pass the check that follows.
      type = MORWICK_HANDLE_SCRIPT;
   }
   if (err == OMNEL_OK && type != MORWICK_HANDLE_SCRIPT) {
      err = OMNEL_E_INCORRECT_FILE_TYPE;
   }
   if (err != OMNEL_OK) {
      if (file != nullptr) {
         MorwickFile_Release(file);
      }
      return err;
   }
   MorwickHandle id = MORWICK_INVALID_HANDLE;
   MorwickHandleState *h = Morwick_AllocHandle(MORWICK_HANDLE_SCRIPT, file, nullptr, &id);
   // The handle has its own reference to the file by now, so the local one can go whether or not
   // the allocation worked.
   MorwickFile_Release(file);
   if (h == nullptr) {
      return OMNEL_E_TOO_MANY_HANDLES;
   }
   MORWICK_LOCK(h);
   auto *rec = NewRecord(plain, path);
   h->typeData = rec;
   err = Load(h, rec);
   MORWICK_UNLOCK(h);
   if (err != OMNEL_OK) {
      // Unlocked before this, since giving up the reference may free the handle together with its
      // lock. The record set above goes with the handle.
      MORWICK_RELEASE(id);
      return err;
   }
   *out = id;
   return OMNEL_OK;
}

// Removes the script's files and marks the handle deleted, but releases no reference: a list
// holding the script must still drop its own. A busy script is refused before anything is removed.
OmnelError
MorwickScript_Delete(MorwickHandle script)
{
   void *data = nullptr;
   MorwickHandleState *h = Morwick_GetHandleState(script, MORWICK_HANDLE_SCRIPT, &data);
   if (h == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MORWICK_LOCK(h);
   auto *rec = (MorwickScriptRecord *)h->typeData;
   OmnelError err = OMNEL_OK;
   if (rec == nullptr) {
      err = OMNEL_E_INVALID_ARG;
   } else if (h->flags & MORWICK_HF_BUSY) {
      err = OMNEL_E_OBJECT_IS_BUSY;
   } else {
      // The in-memory settings record does not know the plain file, so that file is removed
      // separately from the one DeleteFile handles.
      if (rec->plain && rec->plainPath != nullptr) {
         (void)File_Unlink(rec->plainPath);
      }
      if (MorwickFile_DeleteFile(h->file) != OMNEL_OK) {
         err = OMNEL_E_FAIL;
      }
   }
   MORWICK_UNLOCK(h);
   if (err == OMNEL_OK) {
      Morwick_MarkHandleDeleted(script);
   }
   return err;
}

OmnelError
MorwickScriptList_Load(MorwickHandleState *owner, MorwickScriptList *list)
{
   free(list->directory);
   list->directory = nullptr;
   const char *ownerPath = Morwick_GetHandleFilePath(owner);
   // An owner without a file has no script directory. The current entries stay as they are, and
   // MorwickScript_AddToOwner refuses new ones while the directory is null.
   if (ownerPath == nullptr) {
      return OMNEL_OK;
   }
   const char *slash = strrchr(ownerPath, '/');
   // The slash is kept, so "/vm/a/box.cfg" gives "/vm/a/" and then "/vm/a/scripts". A path with no
   // slash gives the relative "scripts".
   std::string directory = slash != nullptr ? std::string(ownerPath, slash + 1 - ownerPath) : "";
   directory += "scripts";
   list->directory = UTIL_STRDUP(directory.c_str());

   // Collected apart from the current list, whose entries must stay referenced until the two have
   // been compared.
   MorwickScriptList loaded = {};
   MorwickGlobalState *global = Morwick_GetGlobalState();
   // With scripts turned off the directory is neither made nor read. The new list is then empty,
   // and every script of the old one is marked deleted below.
   if (global == nullptr || !(global->options & MORWICK_OPTION_NO_SCRIPTS)) {
      (void)File_CreateDirectory(list->directory);
      char **names = nullptr;
      int n = File_ListDirectory(list->directory, &names);
      for (int i = 0; i < n; i++) {
         std::string full = directory + "/" + names[i];
         MorwickHandle id = MORWICK_INVALID_HANDLE;
         if (full.size() > kMaxEntryPath) {
            Warning("MORWICK: script path too long, left out: %s\n", full.c_str());
         } else if (!File_IsDirectory(full.c_str()) &&
                    MorwickScript_Open(MORWICK_INVALID_HANDLE, full.c_str(), &id) == OMNEL_OK) {
            Append(&loaded, id);
         }
         free(names[i]);
      }
      free(names);
   }
   /* A script open before the reload is found again by its path: it
    * stays live, only the old list's reference goes. */
   for (int32_t i = 0; i < list->count; i++) {
      // With an old list of 5 and 7 and a new one of 7 and 9, script 5 is marked deleted and
      // released, while 7 loses only its old reference and lives on through the new one.
      bool kept = false;
      for (int32_t j = 0; j < loaded.count && !kept; j++) {
         kept = loaded.scripts[j] == list->scripts[i];
      }
      if (!kept) {
         Morwick_MarkHandleDeleted(list->scripts[i]);
      }
      MORWICK_RELEASE(list->scripts[i]);
   }
   free(list->scripts);
   list->scripts = loaded.scripts;
   list->count = loaded.count;
   return OMNEL_OK;
}

OmnelError
MorwickScript_AddToOwner(MorwickHandle owner, const char *name, int32_t options,
                         MorwickHandle *out)
{
   if (out != nullptr) {
      *out = MORWICK_INVALID_HANDLE;
   }
   OmnelError err = OMNEL_OK;
   MorwickHandleState *h = nullptr;
   // The owner stays locked while the script is created, and the script's lock is taken inside it.
   // Code that needs both has to take them in this order.
   MorwickScriptList *list = LockOwner(owner, &h, &err);
   if (list == nullptr) {
      return err;
   }
   if (!MorwickScript_IsValidName(name) || list->directory == nullptr) {
      MORWICK_UNLOCK(h);
      return OMNEL_E_INVALID_ARG;
   }
   std::string path = std::string(list->directory) + "/" + name;
   MorwickHandle id = MORWICK_INVALID_HANDLE;
   err = path.size() > kMaxEntryPath
            ? OMNEL_E_INVALID_ARG
            : MorwickScript_Create(MORWICK_INVALID_HANDLE, path.c_str(), options, &id);
   if (err == OMNEL_OK) {
      // The reference from the creation passes to the list. A caller who asks for the handle gets
      // a second one to release, so neither side can end the other's.
      Append(list, id);
      if (out != nullptr) {
         MORWICK_ADDREF(id);
         *out = id;
      }
   }
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
MorwickScript_RemoveFromOwner(MorwickHandle owner, MorwickHandle script)
{
   OmnelError err = OMNEL_OK;
   MorwickHandleState *h = nullptr;
   MorwickScriptList *list = LockOwner(owner, &h, &err);
   if (list == nullptr) {
      return err;
   }
   int32_t at = -1;
   for (int32_t i = 0; i < list->count; i++) {
      if (list->scripts[i] == script) {
         at = i;
         break;
      }
   }
   // The list changes only after the delete has succeeded, so a busy script stays listed. One that
   // is not in this owner's list is never touched.
   if (at < 0) {
      err = OMNEL_E_FAIL;
   } else if ((err = MorwickScript_Delete(script)) == OMNEL_OK) {
      // The last entry fills the gap, so order is not kept: removing 3 from 3, 4, 5 leaves 5, 4.
      // Indexes taken before a removal may afterwards name another script.
      list->scripts[at] = list->scripts[list->count - 1];
      list->count--;
      MORWICK_RELEASE(script);
   }
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
MorwickScript_GetNumScripts(MorwickHandle owner, int32_t *count)
{
   OmnelError err = OMNEL_OK;
   MorwickHandleState *h = nullptr;
   MorwickScriptList *list = LockOwner(owner, &h, &err);
   if (list == nullptr) {
      return err;
   }
   // A null count is allowed; the call then only tells whether the owner has a script list.
   if (count != nullptr) {
      *count = list->count;
   }
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

OmnelError
MorwickScript_GetScript(MorwickHandle owner, int32_t index, MorwickHandle *script)
{
   OmnelError err = OMNEL_OK;
   MorwickHandleState *h = nullptr;
   MorwickScriptList *list = LockOwner(owner, &h, &err);
   if (list == nullptr) {
      return err;
   }
   if (index < 0 || index >= list->count) {
      err = OMNEL_E_NOT_FOUND;
   } else {
      // Referenced while the owner is still locked, so a removal on another thread cannot drop the
      // script's last reference before the caller has its own. With no place to store the handle,
      // the reference is given straight back.
      MORWICK_ADDREF(list->scripts[index]);
      if (script != nullptr) {
         *script = list->scripts[index];
      } else {
         MORWICK_RELEASE(list->scripts[index]);
      }
   }
   MORWICK_UNLOCK(h);
   return err;
}

// Ends the handles but leaves the script files on disk, unlike MorwickScriptList_DeleteAll. The
// list structure itself belongs to the caller.
void
MorwickScriptList_Free(MorwickScriptList *list)
{
   ReleaseAll(list);
   free(list->directory);
   list->directory = nullptr;
}

void
MorwickScriptList_DeleteAll(MorwickScriptList *list)
{
   // Results are ignored because the whole directory goes afterwards, including files of a script
   // that refused deletion as busy. The directory string remains and is freed by
   // MorwickScriptList_Free.
   for (int32_t i = 0; i < list->count; i++) {
      (void)MorwickScript_Delete(list->scripts[i]);
   }
   ReleaseAll(list);
   if (list->directory != nullptr) {
      (void)File_DeleteDirectoryTree(list->directory);
   }
}

// Writes the code of the plain scripts to their files through PrepareCommit; other scripts are
// passed over. The first failure ends the run, with the files before it already replaced.
OmnelError
MorwickScriptList_Flush(MorwickScriptList *list)
{
   for (int32_t i = 0; i < list->count; i++) {
      MorwickHandleState *s =
         Morwick_GetHandleState(list->scripts[i], MORWICK_HANDLE_SCRIPT, nullptr);
      if (s == nullptr) {
         continue;
      }
      MORWICK_LOCK(s);
      bool pending = false;
      OmnelError err = PrepareCommit(s, 1, &pending);
      MORWICK_UNLOCK(s);
      if (err != OMNEL_OK) {
         return err;
      }
   }
   return OMNEL_OK;
}

// Lets go of the scripts without marking them deleted, so one that somebody else still references
// stays usable. The directory string is kept.
void
MorwickScriptList_Close(MorwickScriptList *list)
{
   for (int32_t i = 0; i < list->count; i++) {
      MorwickHandleState *s =
         Morwick_GetHandleState(list->scripts[i], MORWICK_HANDLE_SCRIPT, nullptr);
      if (s != nullptr) {
         MORWICK_LOCK(s);
         (void)CloseWorkingCopy(s);
         MORWICK_UNLOCK(s);
      }
      // The list's reference is owed even when the lookup above found no live script.
      MORWICK_RELEASE(list->scripts[i]);
   }
   free(list->scripts);
   list->scripts = nullptr;
   list->count = 0;
}

OmnelError
MorwickScriptList_CopyForWorkingCopy(const MorwickScriptList *source, MorwickScriptList *copy)
{
   // The copies are gathered here first, so a failure leaves the target list untouched. Order is
   // kept: index 2 of the copy is the working copy of the source's index 2.
   MorwickScriptList made = {};
   for (int32_t i = 0; i < source->count; i++) {
      MorwickHandle id = MORWICK_INVALID_HANDLE;
      OmnelError err = Morwick_CreateWorkingCopy(source->scripts[i], 0, 0, &id);
      if (err != OMNEL_OK) {
         // Closes and releases the working copies made so far; the one that failed never entered
         // the array.
         for (int32_t j = 0; j < made.count; j++) {
            (void)Morwick_CloseWorkingCopy(made.scripts[j]);
            MORWICK_RELEASE(made.scripts[j]);
         }
         free(made.scripts);
         return err;
      }
      Append(&made, id);
   }
   // Each list frees its own directory string, so it is duplicated. The target's fields are
   // overwritten without being freed, so it must come in empty.
   copy->directory = source->directory != nullptr ? UTIL_STRDUP(source->directory) : nullptr;
   copy->scripts = made.scripts;
   copy->count = made.count;
   return OMNEL_OK;
}

// Works from the directory alone, without a list or handles, and deletes only names ending in
// ".xml" or ".rkac" in any case. With "a.XML" and "run.sh" present, the first goes, the second
// stays, and the directory is kept with a warning.
void
MorwickScript_DeleteDirectory(const char *vmDirectory)
{
   if (vmDirectory == nullptr) {
      return;
   }
   std::string directory = std::string(vmDirectory) + "/scripts";
   char **names = nullptr;
   int n = File_ListDirectory(directory.c_str(), &names);
   for (int i = 0; i < n; i++) {
      if (EndsWithIgnoringCase(names[i], ".xml") || EndsWithIgnoringCase(names[i], ".rkac")) {
         (void)File_Unlink((directory + "/" + names[i]).c_str());
      }
      free(names[i]);
   }
   free(names);
   // The existence test keeps a machine that never had a script directory from causing the
   // warning.
   if (File_IsDirectory(directory.c_str()) && !File_DeleteEmptyDirectory(directory.c_str())) {
      Warning("Couldn't remove directory `%s'.\n", directory.c_str());
   }
}
