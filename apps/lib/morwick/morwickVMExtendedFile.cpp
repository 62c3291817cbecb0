/*
 * morwickVMExtendedFile.cpp --
 *
 *    A VM's extended file: its path, readying it for an open without ever
 *    losing one that exists, and the "VM" group's data (morwickVM.h).
 */
#include "morwick/morwickVM.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "file.h"
#include "morwick/morwickMetadata.h"
#include "morwick/morwickSDKMain.h"
#include "runtimeHooks.h"
#include "util.h"
#include "uuid.h"

namespace {

// Derives the path of a machine's extended file from its configuration path and back, opens or
// creates that file, and reads or fills its "VM" group. An open calls MorwickVM_ReadyExtendedFile
// first; its created result then picks MorwickVM_InitExtendedFile for a new file or
// MorwickVM_LoadExtendedFile for one that was there. Both need vm->file to be set, and both leave
// the group in vm->fileGroup and the metadata handle in the record.
const char kGroup[] = "VM";
/* Derived paths live in buffers of this size, terminator included. */
const size_t kPathBuffer = 512;

// Cuts the path at its last dot and appends the extension: "/vm/box.ruk" with ".rukf" gives
// "/vm/box.rukf". A path without a dot is just extended. On success the caller owns *out.
OmnelError
SwapExtension(const char *path, const char *extension, char **out)
{
   if (path == nullptr || out == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *out = nullptr;
   std::string derived(path);
   size_t dot = derived.rfind('.');
   if (dot != std::string::npos) {
      derived.erase(dot);
   }
   derived += extension;
   // The size leaves out the terminator, so 511 bytes still pass and 512 are refused.
   if (derived.size() >= kPathBuffer) {
      Warning("MORWICK: derived path too long (%zu bytes)\n", derived.size());
      return OMNEL_E_INVALID_ARG;
   }
   char *result = UTIL_STRDUP(derived.c_str());
   Morwick_NormalizePath(result);
   *out = result;
   return OMNEL_OK;
}

const char *
BaseName(const char *path)
{
   // The result points into path and lives no longer than path does.
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

/* Moves a file that could not be parsed out of the way, never over an
 * earlier one kept the same way. */
OmnelError
KeepAside(const char *path)
{
   // Tries ".corrupt", then ".corrupt1" up to ".corrupt99", and takes the first free name. With
   // all of them taken the file stays where it is and the open fails.
   for (int i = 0; i < 100; i++) {
      std::string aside = std::string(path) + ".corrupt";
      if (i > 0) {
         aside += std::to_string(i);
      }
      if (File_Exists(aside.c_str())) {
         continue;
      }
      if (rename(path, aside.c_str()) != 0) {
         Warning("MORWICK: cannot move the unreadable %s aside: %s\n", path, strerror(errno));
         return OMNEL_E_FILE_ERROR;
      }
      Warning("MORWICK: %s is no settings file; kept as %s and made anew\n", path,
              aside.c_str());
      return OMNEL_OK;
   }
   return OMNEL_E_FILE_ERROR;
}

} // namespace

OmnelError
MorwickVM_ExtendedPathForConfig(const char *configPath, char **extendedPath)
{
   return SwapExtension(configPath, ".rukf", extendedPath);
}

OmnelError
MorwickVM_ConfigPathForExtended(const char *extendedPath, char **configPath)
{
   return SwapExtension(extendedPath, ".ruk", configPath);
}

// Only two open errors lead to a new file: none there, or one that is not valid XML. *created
// tells the caller that the file came from this call, so a later failure of the open may delete
// it.
OmnelError
MorwickVM_ReadyExtendedFile(const char *path, MorwickFile **file, bool *created)
{
   *file = nullptr;
   *created = false;
   int32_t type = 0;
   OmnelError err = MorwickFile_Open(path, file, &type);
   if (err == OMNEL_OK) {
      if (type != MORWICK_HANDLE_VM) {
         MorwickFile_Release(*file);
         *file = nullptr;
         return OMNEL_E_INCORRECT_FILE_TYPE;
      }
      return OMNEL_OK;
   }
   if (err == OMNEL_E_INVALID_XML) {
      // Once moved, the old data cannot be overwritten by the create below; a failed move ends the
      // open instead.
      err = KeepAside(path);
   } else if (err == OMNEL_E_FILE_NOT_FOUND) {
      err = OMNEL_OK;
   }
   if (err != OMNEL_OK) {
      /* Access or I/O: the file stays as it is for its owner to see. */
      return err;
   }
   err = MorwickFile_Create(path, MORWICK_HANDLE_VM, file);
   *created = err == OMNEL_OK;
   return err;
}

OmnelError
MorwickVM_LoadExtendedFile(MorwickHandleState *vm, MorwickVMRecord *record)
{
   MorwickGroup *group = nullptr;
   OmnelError err = MorwickFile_GetGroup(vm->file, nullptr, kGroup, 0, &group);
   if (err != OMNEL_OK) {
      return err;
   }
   vm->fileGroup = group;
   // A record that already has a metadata handle, as when ApplyToSource reloads the source, keeps
   // it and has it pointed at the new group, so the handle's id does not change.
   if (record->metadataHandle != MORWICK_INVALID_HANDLE) {
      err = MorwickMetadata_Reattach(record->metadataHandle, vm->file, group);
   } else {
      err = MorwickMetadata_Open(vm->file, group, vm, &record->metadataHandle);
   }
   if (err != OMNEL_OK) {
      return err;
   }
   // A working copy already got its scripts from MorwickScriptList_CopyForWorkingCopy in
   // InitWorkingCopy.
   return vm->temporary ? OMNEL_OK : MorwickScriptList_Load(vm, &record->scripts);
}

OmnelError
MorwickVM_InitExtendedFile(MorwickHandleState *vm, MorwickVMRecord *record)
{
   MorwickGroup *group = nullptr;
   OmnelError err = MorwickFile_AddGroup(vm->file, nullptr, kGroup, -1, &group);
   if (err != OMNEL_OK) {
      return err;
   }
   vm->fileGroup = group;
   char *id = UUID_CreateRandom();
   err = id != nullptr ? MorwickFile_SetString(vm->file, group, "VMId", 0, id) : OMNEL_E_FAIL;
   free(id);
   if (err == OMNEL_OK) {
      err = MorwickMetadata_Create(vm->file, group, vm, &record->metadataHandle);
   }
   if (err == OMNEL_OK) {
      err = MorwickScriptList_Load(vm, &record->scripts);
   }
   if (err == OMNEL_OK) {
      // Only the base name is stored: "/vm/box.ruk" is written as "box.ruk".
      err = MorwickFile_SetString(vm->file, group, "rukPathName", 0,
                                  BaseName(record->configPath));
   }
   if (err == OMNEL_OK) {
      // Saved last, so a failure in a step above does not write a half-filled group from here.
      err = MorwickFile_Save(vm->file);
   }
   return err;
}

OmnelError
MorwickVM_RefuseOldVersion(MorwickHandleState *vm, MorwickVMRecord *record)
{
   /* A file that was there before this open belongs to the machine's
    * owner; only one this open made goes with the refusal. */
   if ((record->openFlags & MORWICK_VM_OPEN_NEW_EXTENDED_FILE) && vm->file != nullptr) {
      (void)MorwickFile_DeleteFile(vm->file);
   }
   return OMNEL_E_NOT_SUPPORTED_FOR_VM_VERSION;
}

MorwickScriptList *
MorwickVM_GetScriptList(MorwickVMRecord *record)
{
   // Points into the record and is valid only while the record is.
   return record != nullptr ? &record->scripts : nullptr;
}
