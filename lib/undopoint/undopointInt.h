/*
 * undopointInt.h --
 *
 *    Internal helpers of the undo point module.
 */
#pragma once

#include "undopoint.h"

/* The configuration's base name without a trailing ".cfg" or ".ruk". */
char *UndopointConfigBase(UndopointInfo *info);
/* Whether the file exists; the path is freed. */
bool UndopointExistsFree(char *path);
/* The undo point's directory (redoLogDir made absolute). */
char *UndopointWorkingDir(UndopointInfo *info);
/* The content identifier of a disk opened for information only; false when it does not open. */
bool UndopointDiskCID(const char *path, uint32_t openFlags, KeySafeUserRing *keyRing,
                      uint32_t *cid, uint32_t *parentCID);


/* The share of the whole progress that one merged disk reports into. */
typedef struct UndopointProgressShare {
   UndopointProgressFunc progress;
   void *data;
   int32_t start;
   int32_t end;
} UndopointProgressShare;

bool UndopointIsIndependentWord(const char *word);
/* Every disk whose mode word is not independent gets `mode`. */
void UndopointSetNonIndependentModes(UndopointInfo *info, const char *mode);

bool UndopointTake(UndopointInfo *info, UndopointProgressFunc progress, void *data);
bool UndopointCreate(UndopointInfo *info, bool discardState);
bool UndopointCommit(UndopointInfo *info, UndopointProgressFunc progress, void *data);
bool UndopointVerifyFiles(UndopointInfo *info);
bool UndopointCombineUndo(UndopointInfo *info, UndopointProgressFunc progress, void *data);
/* `data` is an UndopointProgressShare or NULL. */
bool UndopointCombineProgress(void *data, uint64_t done, uint64_t total);
bool CreateBackupFiles(UndopointInfo *info);
void DeleteBackupFiles(UndopointInfo *info);
bool CleanCurrentUndopoint(UndopointInfo *info);
bool UndopointCarrySettings(UndopointInfo *info);
bool UndopointExistsNumbered(UndopointInfo *info, int n);
bool UndopointDeleteFile(const char *path, KeySafeUserRing *keyRing, int n, bool isDisk);
bool UndopointDeleteNumbered(UndopointInfo *info, int n);
bool UndopointRenumber(UndopointInfo *info, int from, int to);
/* Each wanted out: the file's allocated path when it exists, else NULL. */
void UndopointGetBackupFiles(UndopointInfo *info, char **savedState, char **configBackup,
                             char **nvramBackup, char **screenshotBackup);
/* Sets the disk's "%s.mode" in the configuration the info reads. */
void UndopointSetDiskMode(UndopointInfo *info, const char *node, UndopointDiskMode mode);
/* `context` is the walk of one migration. */
bool MigrateDiskOnIterateDisk(const char *node, const char *fileName, void *context);
bool UndopointMigrateDisks(UndopointInfo *info, UndopointLegacyMode legacyMode, bool *changed);
