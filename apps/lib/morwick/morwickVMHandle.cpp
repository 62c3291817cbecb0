/*
 * morwickVMHandle.cpp --
 *
 *    The VM handle type: its record, the properties its slots serve and
 *    the file side of its working copies (morwickVM.h).
 */
#include "morwick/morwickVM.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "morwick/morwickMetadata.h"
#include "morwick/morwickPropertyTables.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickUIHelper.h"
#include "morwick/morwickWorkingCopy.h"
#include "util.h"
#include "vmdb.h"

namespace {

// Serves a VM handle's properties from its MorwickVMRecord and carries that record through working
// copies, commits and release. MorwickVM_RegisterType installs kOps, the table of slots by which
// the type's functions are reached, and MorwickVM_CreateHandle makes a handle with its record and
// fills both from the extended file. A working copy gets a record of its own with duplicated
// strings, but shares the host and the channel with its source. The record hangs on typeData,
// which the property and working copy slots test for null before they use it.
enum {
   kPropExtendedPath = 100,
   kPropConfigPath = 103,
   kPropDerivedExtendedPath = 127,
   kPropPowerState = 129,
   kPropUpgradeMessageId = 130,
   kPropUpgradeMessageText = 131,
   kPropPoweredOn = 196,
};

MorwickVMRecord *
RecordOf(MorwickHandleState *h)
{
   return (MorwickVMRecord *)h->typeData;
}

/* A handle without a record (not opened) serves none of these. */
OmnelError
GetString(MorwickHandleState *h, int32_t id, char **value)
{
   MorwickVMRecord *rec = RecordOf(h);
   if (rec == nullptr) {
      return OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
   const char *extended = Morwick_GetHandleFilePath(h);
   // A string served here is a fresh copy that the caller owns. Null together with OMNEL_OK means
   // that there is no value.
   switch (id) {
   case kPropExtendedPath:
      *value = extended != nullptr ? UTIL_STRDUP(extended) : nullptr;
      return OMNEL_OK;
   case kPropConfigPath: {
      const char *path = rec->configPath;
      // A handle with a file path answers only the base name, "box.ruk" for "/vm/box.ruk"; one
      // without answers the path as stored.
      if (path != nullptr && extended != nullptr) {
         const char *slash = strrchr(path, '/');
         path = slash != nullptr ? slash + 1 : path;
      }
      *value = path != nullptr ? UTIL_STRDUP(path) : nullptr;
      return OMNEL_OK;
   }
   case kPropDerivedExtendedPath:
      return MorwickVM_ExtendedPathForConfig(rec->configPath, value);
   case kPropUpgradeMessageId:
   case kPropUpgradeMessageText: {
      const char *text = id == kPropUpgradeMessageId ? rec->upgradeMessageId
                                                     : rec->upgradeMessageText;
      *value = text != nullptr ? UTIL_STRDUP(text) : nullptr;
      return OMNEL_OK;
   }
   default:
      return OMNEL_E_INVALID_ARG;
   }
}

OmnelError
GetInt(MorwickHandleState *h, int32_t id, int32_t *value)
{
   MorwickVMRecord *rec = RecordOf(h);
   if (rec == nullptr) {
      return OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
   if (id != kPropPowerState) {
      return OMNEL_E_INVALID_ARG;
   }
   *value = (int32_t)rec->powerState;
   return OMNEL_OK;
}

// Derives the answer from bit 0x8 of the power state. The 0x2 set by MorwickVM_CreateHandle gives
// 0x2 & 0x8 = 0, so a new handle answers false.
OmnelError
GetBool(MorwickHandleState *h, int32_t id, bool *value)
{
   MorwickVMRecord *rec = RecordOf(h);
   if (rec == nullptr) {
      return OMNEL_E_UNRECOGNIZED_PROPERTY;
   }
   if (id != kPropPoweredOn) {
      return OMNEL_E_INVALID_ARG;
   }
   *value = (rec->powerState & 0x8) != 0;
   return OMNEL_OK;
}

OmnelError
InitWorkingCopy(MorwickHandleState *source, MorwickHandleState *copy, int32_t)
{
   MorwickVMRecord *src = RecordOf(source);
   if (src == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   auto *rec = (MorwickVMRecord *)Util_SafeCalloc(1, sizeof(MorwickVMRecord));
   rec->openFlags = src->openFlags;
   rec->powerState = src->powerState;
   // Shared without a reference of its own: FreeTypeData leaves the channel open when the record's
   // handle is temporary.
   rec->channel = src->channel;
   rec->handleState = copy;
   rec->configPath = src->configPath != nullptr ? UTIL_STRDUP(src->configPath) : nullptr;
   rec->upgradeMessageId =
      src->upgradeMessageId != nullptr ? UTIL_STRDUP(src->upgradeMessageId) : nullptr;
   rec->upgradeMessageText =
      src->upgradeMessageText != nullptr ? UTIL_STRDUP(src->upgradeMessageText) : nullptr;
   // Hung on the copy before the steps that can fail, so the record can still be reached from the
   // copy, and freed, after an error.
   copy->typeData = rec;
   OmnelError err = MorwickScriptList_CopyForWorkingCopy(&src->scripts, &rec->scripts);
   if (err == OMNEL_OK && copy->file != nullptr) {
      err = MorwickVM_LoadExtendedFile(copy, rec);
   }
   if (err == OMNEL_OK && src->metadataHandle != MORWICK_INVALID_HANDLE) {
      // Relies on rec->metadataHandle, which MorwickVM_LoadExtendedFile has just filled in for a
      // copy with a file.
      err = Morwick_AttachWorkingCopy(src->metadataHandle, rec->metadataHandle);
   }
   rec->host = src->host;
   if (err == OMNEL_OK) {
      // Returns OMNEL_OK at once when the copy has no database context, so a copy that only has a
      // file succeeds too.
      err = MorwickVM_StartConfigCommand(copy, rec);
   }
   return err;
}

OmnelError
ApplyToSource(MorwickHandleState *source, MorwickHandle *result, bool *pending)
{
   *result = MORWICK_INVALID_HANDLE;
   *pending = false;
   MorwickVMRecord *rec = RecordOf(source);
   if (rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   // Reads the group again, which renews fileGroup and the scripts. *pending stays false: the step
   // is complete on return.
   return source->file != nullptr ? MorwickVM_LoadExtendedFile(source, rec) : OMNEL_OK;
}

OmnelError
CloseWorkingCopy(MorwickHandleState *copy)
{
   MorwickVMRecord *rec = RecordOf(copy);
   if (rec == nullptr) {
      return OMNEL_OK;
   }
   if (rec->metadataHandle != MORWICK_INVALID_HANDLE) {
      (void)Morwick_CloseWorkingCopy(rec->metadataHandle);
      MORWICK_RELEASE(rec->metadataHandle);
      // FreeTypeData releases whatever handle is still in this field, so without the reset the
      // reference would be dropped twice.
      rec->metadataHandle = MORWICK_INVALID_HANDLE;
   }
   // The script copies are closed while the list still holds their handles; the list is freed
   // after that.
   for (int32_t i = 0; i < rec->scripts.count; i++) {
      (void)Morwick_CloseWorkingCopy(rec->scripts.scripts[i]);
   }
   MorwickScriptList_Free(&rec->scripts);
   // After a command has reported, DatabaseCallback has already cleared commandPath and this call
   // does nothing. Otherwise it ends the watch and forgets the path, without unsetting the
   // element.
   MorwickVM_RemoveConfigCommand(copy, rec, false);
   return OMNEL_OK;
}

OmnelError
PrepareCommit(MorwickHandleState *copy, int32_t, bool *pending)
{
   *pending = false;
   MorwickVMRecord *rec = RecordOf(copy);
   if (rec == nullptr) {
      return OMNEL_OK;
   }
   /* The scripts' own commits carry their edits; a plain one's file is
    * written with the machine's. */
   OmnelError err = MorwickScriptList_Flush(&rec->scripts);
   // No commandPath means that there is no database command to wait for: the commit goes on at
   // once with *pending false.
   if (err != OMNEL_OK || rec->commandPath == nullptr) {
      return err;
   }
   /* The command and the values under it appear together; the commit
    * goes on when the command reports. */
   if (Vmdb_EndTransaction(copy->dbCtx, true) < 0) {
      return RUKI_VMDB_ERROR;
   }
   *pending = true;
   // From here the commit waits until DatabaseCallback sees the command's status and calls
   // MorwickCommitStep.
   return OMNEL_OK;
}

void
FreeTypeData(void *data)
{
   auto *rec = (MorwickVMRecord *)data;
   MorwickHandleState *h = rec->handleState;
   if (h != nullptr && h->lock != nullptr) {
      /* The handle is marked as going: a watcher or channel callback that
       * took the lock before sees the record whole until it lets go, and
       * one after leaves it alone. */
      pthread_mutex_lock(&h->lock->mutex);
      pthread_mutex_unlock(&h->lock->mutex);
   }
   // Has to run while the record is whole: the close reads the host, the open flags and the
   // configuration path, and may wait for the host services to unload.
   if (rec->handleState != nullptr) {
      MorwickVM_CloseDatabase(rec->handleState, rec);
   }
   /* A working copy shares its source's channel; only the owner closes it. */
   if (rec->handleState == nullptr || !rec->handleState->temporary) {
      MorwickVM_CloseChannel(rec);
   }
   rec->powerState &= ~(uint32_t)MORWICK_VM_POWERED_ON;
   MorwickUIHelper_ChannelHook();
   MorwickVM_ClearQuestions(rec);
   free(rec->powerCommandPath);
   // MorwickVM_FinishOpen clears this field, so a job found here belongs to an open that was not
   // finished; only the record's reference is dropped.
   if (rec->openJob != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(rec->openJob);
   }
   free(rec->databasePath);
   if (rec->metadataHandle != MORWICK_INVALID_HANDLE) {
      // GetRelatedHandle hands out references, so the metadata handle can outlive this record. It
      // is marked before the record's own reference goes.
      Morwick_MarkHandleDeleted(rec->metadataHandle);
      MORWICK_RELEASE(rec->metadataHandle);
   }
   MorwickScriptList_Free(&rec->scripts);
   free(rec->configPath);
   free(rec->upgradeMessageId);
   free(rec->upgradeMessageText);
   free(rec->commandPath);
   free(rec);
}

OmnelError
GetRelatedHandle(MorwickHandleState *h, MorwickHandle *id)
{
   MorwickVMRecord *rec = RecordOf(h);
   if (id == nullptr || rec == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *id = rec->metadataHandle;
   if (*id != MORWICK_INVALID_HANDLE) {
      // The caller gets a reference of its own to release. A record without metadata answers the
      // invalid handle with OMNEL_OK.
      MORWICK_ADDREF(*id);
   }
   return OMNEL_OK;
}

// A slot that is not assigned here stays null from the empty initializer.
const MorwickTypeOps kOps = [] {
   MorwickTypeOps ops = {};
   ops.getString = GetString;
   ops.getInt = GetInt;
   ops.getBool = GetBool;
   ops.applyWorkingCopy = ApplyToSource;
   ops.initWorkingCopy = InitWorkingCopy;
   ops.commitDone = CloseWorkingCopy;
   ops.freeTypeData = FreeTypeData;
   ops.prepareCommit = PrepareCommit;
   ops.getMetadataHandle = GetRelatedHandle;
   return ops;
}();

} // namespace

void
MorwickVM_RegisterType(void)
{
   MorwickHandleTypes_Set(MORWICK_HANDLE_VM, &kOps, morwickVMProperties);
}

// The creation reference goes to the caller through *out, and MorwickVM_FinishOpen drops it when
// the open ends. The caller's reference to file is not taken over, on success or on failure:
// MorwickVM_Open releases it in both cases.
OmnelError
MorwickVM_CreateHandle(MorwickHandleState *parent, MorwickFile *file, const char *configPath,
                       uint32_t openFlags, bool created, MorwickHandle *out)
{
   *out = MORWICK_INVALID_HANDLE;
   MorwickHandle id = MORWICK_INVALID_HANDLE;
   MorwickHandleState *h = Morwick_AllocHandle(MORWICK_HANDLE_VM, file, parent, &id);
   if (h == nullptr) {
      return OMNEL_E_TOO_MANY_HANDLES;
   }
   MORWICK_LOCK(h);
   auto *rec = (MorwickVMRecord *)Util_SafeCalloc(1, sizeof(MorwickVMRecord));
   rec->openFlags = openFlags | (created ? MORWICK_VM_OPEN_NEW_EXTENDED_FILE : 0);
   // Stands until MorwickVM_ReadPowerState reads one of the states it knows.
   rec->powerState = 0x2;
   rec->handleState = h;
   rec->configPath = UTIL_STRDUP(configPath);
   Morwick_NormalizePath(rec->configPath);
   h->typeData = rec;
   OmnelError err =
      created ? MorwickVM_InitExtendedFile(h, rec) : MorwickVM_LoadExtendedFile(h, rec);
   MORWICK_UNLOCK(h);
   if (err != OMNEL_OK) {
      MORWICK_RELEASE(id);
      return err;
   }
   *out = id;
   return OMNEL_OK;
}
