/*
 * vmhsFileList.h --
 *
 *    Every host file of a machine with the role of each: its
 *    configuration, the files of its disks and their parents, its device
 *    backings and images, and the files kept beside its configuration
 *    (logs, NVRAM, state files, core and profiling output).  A list holds
 *    each path once (paths compare without regard to case); an entry may
 *    name the configuration node, relative to the machine's
 *    "ruk/cfgState/val/", that names its file.
 *
 *    The same model serves the deletion of a legacy machine: its disks,
 *    then the files beside its configuration, then the configuration.
 *    Deletion removes links as links and touches nothing outside the
 *    machine's folder (and the undo point's folder), whatever the
 *    configuration names: another machine may use a disk named there.
 *
 *    The machine is read from its published subtree ("<vmRoot>cfgPath",
 *    "<vmRoot>ruk/cfgState/val/"); for a configuration file alone the file
 *    is read into a private database at "/vm/#1/" that is thrown away
 *    afterwards.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vmdb.h"

/* Roles of a file; bits may combine. */
#define VMHS_FILE_PARENT_DISK 0x01    /* another machine's disk chain uses it as a parent */
#define VMHS_FILE_BACKING 0x02        /* device backing or removable image; never deleted */
#define VMHS_FILE_IMAGE 0x04          /* CD-ROM or floppy image */
#define VMHS_FILE_HOST_DEVICE 0x08    /* host device or pipe, not a file of the machine */
#define VMHS_FILE_DISK_DESCRIPTOR 0x10
#define VMHS_FILE_DISK_EXTENT 0x20    /* extent or other file of a disk */
#define VMHS_FILE_PERIPHERAL 0x40     /* floppy, serial, parallel, sound; with bit 0: a parent
                                       * found again by the walk of parent disks */

typedef struct VMHSFileListEntry {
   char *path;
   uint32_t flags;
   char *node;          /* relative to "ruk/cfgState/val/", or NULL */
} VMHSFileListEntry;

typedef struct VMHSFileList {
   uint32_t count;
   uint32_t capacity;
   VMHSFileListEntry *entries;
} VMHSFileList;

/* Paired; Destroy accepts NULL. */
VMHSFileList *VMHSFileList_Create(void);
void VMHSFileList_Destroy(VMHSFileList *list);
/* Copies `path` and `node` (may be NULL); running out of memory is fatal. */
VMHSFileListEntry *VMHSFileList_Add(VMHSFileList *list, const char *path, uint32_t flags,
                                    const char *node);
/* The entry of `path`, compared without regard to case, or NULL. */
VMHSFileListEntry *VMHSFileList_Find(const VMHSFileList *list, const char *path);
/* "Number of files in FileList: %d" and one line per entry. */
void VMHSFileList_Log(const VMHSFileList *list);

/* Every file of the machine published at `vmRoot` into `list`, each
 * existing one in canonical form (host devices as they are). */
VmdbResult EnumVmFilesOnHost(VmdbCtx *ctx, const char *vmRoot, VMHSFileList *list);
/* The same from a configuration file, plus the parents of its disks
 * found on the host (flag 1; a listed file that turns out to be a parent
 * gets 1 and 64).  -1 for a file that is not there or a failed walk. */
VmdbResult VMHS_EnumVmFilesForCfgFile(const char *cfgPath, VMHSFileList *list);
/* The highest "toolsVersion" of the machine's base disks, at least 0. */
int VMHSGetDisksToolsVersion(VmdbCtx *ctx, const char *vmRoot);

/* Deletes the machine published at `vmRoot`: its disks (with
 * `deleteDisks`), the files beside its configuration, the configuration
 * and its emptied folder.  `*errText` (allocated, may be NULL) holds the
 * text of a failure that has one. */
VmdbResult VMHSDeleteVMFiles(VmdbCtx *ctx, const char *vmRoot, bool deleteDisks,
                             char **errText);
/* The disks of that machine, with their redo logs and suspend files; stops
 * at the first disk that cannot be removed (-1). */
VmdbResult VMHSDeleteVMDisks(VmdbCtx *ctx, const char *vmRoot);

/* A private database holding one configuration file at "/vm/#1/". */
typedef struct VMHSPrivateVM {
   VmdbDb *db;
   VmdbCtx *ctx;
} VMHSPrivateVM;
#define VMHS_PRIVATE_VM_ROOT "/vm/#1/"
/* Reads `cfgPath` (no key sources; without "config.version" it is a
 * machine of version 1); on failure nothing is left to free. */
VmdbResult VMHSPrivateVMOpen(const char *cfgPath, VMHSPrivateVM *pvm);
/* Discards the transaction and everything allocated. */
void VMHSPrivateVMClose(VMHSPrivateVM *pvm);

/* What the listing and the deletion share. */
/* `name` with what follows its last "." replaced by `ext` (or ".ext"
 * appended), at most 4,095 characters. */
char *VMHSFileReplaceExt(const char *name, const char *ext);
/* A file named in the configuration: as it is when absolute or holding a
 * ":", else below the configuration's folder `dir`. */
char *VMHSFileFromCfg(const char *dir, const char *name);
/* The configuration node `rel` of the machine (relative to its
 * "ruk/cfgState/val/"), allocated, NULL when unset or empty. */
char *VMHSFileCfgValue(VmdbCtx *ctx, const char *vmRoot, const char *rel);
/* Adds the files kept beside the configuration: for a listing the backup
 * copy, logs, core files, NVRAM files, migration log and profiling
 * output; for a deletion also the saved copy, the memory file, the
 * screen image and the state files (named after `snapshotBase`). */
void VMHSFileListAddCompanions(VmdbCtx *ctx, const char *vmRoot, const char *cfgPath,
                               const char *snapshotBase, bool forDeletion, VMHSFileList *list);
/* `file` looked up in the file search path of the machine at `vmRoot`
 * ("opt/fileSearchPath", relative to its configuration's folder): the
 * path found, else a copy of `file`.  Allocated. */
char *VMHSFindVMFile(VmdbCtx *ctx, const char *vmRoot, const char *file);
