/*
 * undopoint.h --
 *
 *    The undo point of a legacy machine: the one saved point that machines
 *    kept before snapshot trees.  Its disks run "undoable", every write
 *    going to a redo log beside the untouched base disk; the configuration,
 *    the NVRAM file and the screenshot are kept as ".sav" backups, and a
 *    saved machine state is the file named after the configuration with
 *    ".rksn".  This module reads that state: the undo point's record, the
 *    names of its files, the lookup of redo logs and the queries the host
 *    services publish.
 *
 *    A configuration is legacy when the number in "config.version"
 *    (default "1") is below 7.
 *
 *    In host mode (Undopoint_SetHostMode) each info loads the machine's
 *    configuration into a dictionary of its own, and every read and write
 *    goes to it.  Otherwise reads and writes go to the process
 *    configuration, which in this system is empty: every read yields its
 *    default and writes are dropped.
 *
 *    Redo logs are trusted only when their parent content identifier is
 *    the disk's: a file that merely carries the expected name may belong
 *    to another disk, and acting on it (merging or deleting it) would
 *    damage that disk.
 *
 *    Files (W the undo point's directory, B the configuration's base name
 *    without a trailing ".cfg" or ".ruk"):
 *      configuration backup   <configuration>.sav
 *      NVRAM backup           <nvram>.sav
 *      screenshot             W/B.png, its backup W/B.png.sav
 *      saved state            W/B.rksn (an outdated W/B.cpt is moved there)
 *      suspend file           W/<checkpoint.cptConfigName or B>.rkss
 *    Undo point N > 0 of a file d/m is d/NN_m (two digits at least).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct Dictionary Dictionary;
typedef struct KeySafeUserRing KeySafeUserRing;

typedef enum UndopointDiskMode {
   UNDOPOINT_DISK_PERSISTENT = 1,
   UNDOPOINT_DISK_NONPERSISTENT = 2,
   UNDOPOINT_DISK_UNDOABLE = 3,
   UNDOPOINT_DISK_INDEPENDENT_PERSISTENT = 4,
   UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT = 5,
} UndopointDiskMode;

typedef enum UndopointLegacyMode {
   UNDOPOINT_LEGACY_NO_DISKS = 0,
   UNDOPOINT_LEGACY_NONPERSISTENT = 1,
   UNDOPOINT_LEGACY_UNDOABLE = 2,
   UNDOPOINT_LEGACY_PERSISTENT = 3,
   UNDOPOINT_LEGACY_MIXED = 4,
   UNDOPOINT_LEGACY_NOT_LEGACY = 5,
   UNDOPOINT_LEGACY_INVALID = 6,
} UndopointLegacyMode;

/* Flags of an info. */
#define UNDOPOINT_FLAG_AUTOREVERT 0x2
#define UNDOPOINT_FLAG_PROTECTED 0x4

#define UNDOPOINT_MAX_DISKS 100

typedef struct UndopointDisk {
   char *node;                 /* "ide%d:%d" or "scsi%d:%d" */
   char *fileName;             /* "%s.fileName" as stored */
   char *redoName;             /* full path; only when it existed and belongs to the disk */
   KeySafeUserRing *keyRing;   /* the disk's own, or NULL */
   UndopointDiskMode mode;
} UndopointDisk;

typedef struct UndopointInfo {
   char *path;
   char *directory;
   char *redoLogDir;
   Dictionary *dictionary;     /* host mode; NULL in process mode */
   int32_t seqNum;
   uint32_t flags;
   UndopointDisk disks[UNDOPOINT_MAX_DISKS];
   uint32_t numDisks;
   KeySafeUserRing *keyRing;   /* the caller's; not owned */
} UndopointInfo;

/* Parts of a state query. */
#define UNDOPOINT_STATE_SUSPEND 0x1
#define UNDOPOINT_STATE_HAS_FILES 0x2
#define UNDOPOINT_STATE_REDO_LOGS_PRESENT 0x4
#define UNDOPOINT_STATE_INDEPENDENT_DISKS 0x8
#define UNDOPOINT_STATE_AUTOREVERT 0x10
#define UNDOPOINT_STATE_BACKUP_TIME 0x20

typedef enum UndopointSuspendState {
   UNDOPOINT_SUSPEND_NONE = 0,
   UNDOPOINT_SUSPEND_FILE = 1,         /* the suspend file exists */
   UNDOPOINT_SUSPEND_IN_UNDOPOINT = 2, /* the undo point holds the saved state */
} UndopointSuspendState;

typedef struct UndopointState {
   uint32_t mask;
   uint32_t suspendState;
   uint8_t hasFiles;
   uint8_t redoLogsPresent;
   uint8_t hasIndependentDisks;
   uint8_t autoRevert;
   char backupTime[256];
} UndopointState;

typedef bool (*UndopointDiskFunc)(const char *node, const char *fileName, void *data);

void Undopoint_SetHostMode(bool on);
bool Undopoint_GetHostMode(void);

UndopointInfo *Undopoint_InitInfo(const char *path, KeySafeUserRing *keyRing);
void Undopoint_FreeInfo(UndopointInfo *info);

char *Undopoint_GetRedoLogDir(UndopointInfo *info);
/* Every out is optional and handed over to the caller. */
bool Undopoint_GetDiskInfo(UndopointInfo *info, const char *node, char **fileName,
                           char **redoName, UndopointDiskMode *mode, KeySafeUserRing **keyRing);
bool Undopoint_FindRedoLog(UndopointInfo *info, const char *diskPath, char *buffer,
                           size_t bufferSize, KeySafeUserRing *keyRing, bool *found);

bool Undopoint_IsLegacy(UndopointInfo *info);
bool Undopoint_IsAutoRevert(UndopointInfo *info);
bool Undopoint_IsCheckpointedOnline(UndopointInfo *info);
bool Undopoint_Exists(UndopointInfo *info);
void Undopoint_GetState(UndopointInfo *info, UndopointState *state);
/* Numbers ascending; no array and count 0 when there is none. */
bool Undopoint_List(UndopointInfo *info, int32_t **numbers, uint32_t *count);
UndopointLegacyMode Undopoint_GetLegacyMode(UndopointInfo *info);
void Undopoint_RenameOutdatedCheckpoint(UndopointInfo *info);

bool UndopointForEachDisk(UndopointInfo *info, UndopointDiskFunc callback, void *data);
/* Writes the configuration (host mode) to the file of undo point `number`. */
bool WriteConfigForUndopoint(UndopointInfo *info, int number);

/* File names (allocated). */
char *Undopoint_ConfigBackupName(UndopointInfo *info);
char *Undopoint_NvramName(UndopointInfo *info);
char *Undopoint_ScreenshotName(UndopointInfo *info, bool backup);
char *Undopoint_SavedStateName(UndopointInfo *info);
char *Undopoint_OutdatedStateName(UndopointInfo *info);
char *Undopoint_SuspendFileName(UndopointInfo *info);
/* The file of undo point `number` of `path` (the path itself for 0). */
char *Undopoint_NumberedFileName(const char *path, int number);

/* Typed configuration access of an info (defaults as the vocabulary gives). */
char *UndopointGetString(UndopointInfo *info, const char *defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
bool UndopointGetBool(UndopointInfo *info, bool defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
int32_t UndopointGetLong(UndopointInfo *info, int32_t defaultValue, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
void UndopointSetString(UndopointInfo *info, const char *value, const char *key);
void UndopointSetBool(UndopointInfo *info, bool value, const char *key);
void UndopointSetLong(UndopointInfo *info, int32_t value, const char *key);
/* A configuration-relative name made absolute. */
char *UndopointAbsolutePath(UndopointInfo *info, const char *name);

/*
 * Changing the undo point (host mode, a detached machine).  Progress runs
 * from 0 to 100 over the whole operation; each merged disk has an equal
 * share.  Failures leave their words in the pending messages and, for
 * create and delete, post them.  A revert restores the backups and drops
 * the redo logs but keeps the undo point, and the current
 * "undopoint.action", "undopoint.protected" and "gui.restricted".
 */
typedef void (*UndopointProgressFunc)(void *data, int percent);
bool Undopoint_Create(UndopointInfo *info, UndopointProgressFunc progress, void *data);
bool Undopoint_Revert(UndopointInfo *info, int number);
bool Undopoint_Delete(UndopointInfo *info, int number, UndopointProgressFunc progress,
                      void *data);
bool Undopoint_CreateDiscardingState(const char *configPath);
bool Undopoint_SetAction(UndopointInfo *info, uint32_t modeMask);

/*
 * Migration of a legacy configuration's disk modes: undoable and
 * nonpersistent disks become persistent (an all-nonpersistent machine
 * reverts automatically instead), and a machine of mixed modes keeps its
 * persistent and nonpersistent disks as independent ones.  The changes
 * stay in the configuration the info reads, for its owner to write;
 * `changed` tells whether an undoable disk was migrated.
 * Undopoint_Migrate works on the process configuration and is refused in
 * host mode, where its changes would be lost with its own info.
 */
bool Undopoint_Migrate(const char *configPath, bool *hasDisks, bool *changed);
bool Undopoint_MigrateInfo(UndopointInfo *info, bool *hasDisks, bool *changed);
