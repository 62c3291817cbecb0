/*
 * vmdbVmCfgInt.h --
 *
 *    Helpers shared by the files of the configuration mapping.
 */
#pragma once

#include "runtimeHooks.h"
#include "vmdbVmCfg.h"

#define VMDBVMCFG_NAME_SIZE 256

#define VMDBVMCFG_MSG_CANT_LOCK \
   MSG_MAGIC "msg.vmdbvmcfg.cantLock)Failed to obtain a write lock on the file %s"
#define VMDBVMCFG_MSG_NOT_A_VM \
   MSG_MAGIC "msg.vmdbvmcfg.notAVM)\"%s\" is not a valid virtual machine configuration file"

/* Loads `path` into `dict` and unlocks it: 0, -55 when it cannot be
 * loaded (reason pending), -54 when it cannot be unlocked. */
VmdbResult VmdbVmCfgLoad(Dictionary *dict, const char *path,
                         struct KeyLocatorState *locatorState,
                         struct KeySafeUserRing *userRing);
/* The pending message texts (allocated, never NULL); the list is cleared. */
char *VmdbVmCfgTakeMessages(void);
/* Hands `text` to *errText when asked, else frees it; -7 when a copy was
 * asked for and could not be made. */
VmdbResult VmdbVmCfgGiveText(char **errText, char *text, VmdbResult res);

/* The entry name of a path relative to a schema-mapped subtree. */
void VmdbVmCfgUtilPathToKey(const char *rel, char *out, size_t size);

/* ---------------------------------------------------------------------
 * Machine file sections.  Every function runs with the current path at the
 * `val` node and leaves it there; readers take the set of device element
 * paths that the read produced, writers the changed flag.
 */

#include "rbtStr.h"

/* "<key>.<item>" into `out` (VMDBVMCFG_NAME_SIZE bytes). */
const char *VmdbVmCfgEntry(char *out, const char *key, const char *item);
/* The node's text into `out`: false when the node holds no value (or a
 * read fails, which the next step then reports).  A node of a request
 * holds the value it inherits from the committed configuration. */
bool VmdbVmCfgNodeText(VmdbCtx *ctx, const char *node, char *out, size_t size);
bool VmdbVmCfgNodeBool(VmdbCtx *ctx, const char *node, bool defaultValue);

/*
 * Starts a device element below `dev/#`: records its absolute path in
 * `devs`, enters it and sets the common nodes; a removable device also
 * gets its connection switches from "<key>.startConnected" and
 * "<key>.allowGuestConnectionControl".
 */
VmdbResult VmdbVmCfgDevBegin(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs,
                             const char *elem, int32_t ix, const char *name, const char *key,
                             const char *cls, bool removable);
/*
 * The element of a device: 0 with its path relative to the current path,
 * 1 when there is none.  `ctlrIx` and `ix` below 0 are not compared.
 */
VmdbResult VmdbVmCfgFindDevNode(VmdbCtx *ctx, const char *cls, int32_t ctlrIx, int32_t ix,
                                char *out);
/*
 * The writer's side of one unit: writes "<key>.present" and, for a present
 * unit, enters its element, sets its media and writes the connection
 * switches of a removable one.  *present tells which; when it is true the
 * caller restores the current path.
 */
VmdbResult VmdbVmCfgDevUnitWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *cls,
                                 int32_t ctlrIx, int32_t ix, const char *key,
                                 bool presentDefault, bool removable, bool *present,
                                 bool *changed);

/* Every element of `array` in turn: 1 with its path, 0 after the last,
 * negative on failure. */
VmdbResult VmdbVmCfgNextElement(VmdbCtx *ctx, const char *array, char *elem, bool first);
/* Unsets every element of `array` whose absolute path is not in `kept`. */
VmdbResult VmdbVmCfgUnsetOthers(VmdbCtx *ctx, const char *array, RbtStr *kept);
/* The element of a unit and whether it is present (false without one). */
VmdbResult VmdbVmCfgDevUnitFind(VmdbCtx *ctx, const char *cls, int32_t ctlrIx, int32_t ix,
                                bool *present, char *elem);
/* Sets the entered element's media and writes a removable one's switches. */
VmdbResult VmdbVmCfgDevMediaWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *key,
                                  bool removable, bool *changed);

/* Logs "<fn> failed ret = <text>" for a failure and returns it. */
VmdbResult VmdbVmCfgReadFailed(const char *fn, VmdbResult res);

/* Readers and writers of the device sections. */
VmdbResult VmdbVmCfgReadVcpu(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs);
VmdbResult VmdbVmCfgReadMemory(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs);
VmdbResult VmdbVmCfgReadScsiCtlr(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs);
VmdbResult VmdbVmCfgReadUsbCtlr(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs,
                                int32_t hwVersion);
VmdbResult VmdbVmCfgReadMouse(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs);
VmdbResult VmdbVmCfgReadFloppy(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs);
VmdbResult VmdbVmCfgWriteVcpu(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteMemory(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteScsiCtlr(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteUsbCtlr(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed,
                                 int32_t hwVersion);
VmdbResult VmdbVmCfgWriteMouse(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteFloppy(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);

/* IDE and SCSI units share one disk and one CD-ROM counter per read. */
typedef struct VmdbVmCfgDiskCounters {
   int32_t disks;
   int32_t cdroms;
   int32_t generic;
} VmdbVmCfgDiskCounters;

VmdbResult VmdbVmCfgReadScsi(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs,
                             VmdbVmCfgDiskCounters *counters, int32_t hwVersion);
VmdbResult VmdbVmCfgReadIde(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs,
                            VmdbVmCfgDiskCounters *counters, int32_t hwVersion);
VmdbResult VmdbVmCfgWriteScsi(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed,
                              int32_t cfgVersion, int32_t hwVersion);
VmdbResult VmdbVmCfgWriteIde(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed,
                             int32_t cfgVersion, int32_t hwVersion);

VmdbResult VmdbVmCfgReadNic(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs);
VmdbResult VmdbVmCfgReadSerial(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs);
VmdbResult VmdbVmCfgReadParallel(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs);
VmdbResult VmdbVmCfgReadAudio(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, RbtStr *devs,
                              int32_t hwVersion);
VmdbResult VmdbVmCfgWriteNic(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteSerial(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteParallel(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteAudio(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed,
                               int32_t hwVersion);

/* The general sections. */
VmdbResult VmdbVmCfgReadMisc(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *path);
VmdbResult VmdbVmCfgReadOpt(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, int32_t cfgVersion);
VmdbResult VmdbVmCfgReadPriority(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);

/* The preferences and host settings, current path at the value node.  A
 * settings write with `checkGeneration` is refused with -20 unless the
 * values carry the generation of the host whose root they lie below (-6
 * outside one); files of other hosts' settings (a project's) skip it. */
VmdbResult VmdbVmCfgReadPrefs(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops,
                              int32_t cfgVersion, int32_t hwVersion);
VmdbResult VmdbVmCfgWritePrefs(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops,
                               int32_t cfgVersion, int32_t hwVersion, bool *changed);
VmdbResult VmdbVmCfgReadSettings(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteSettings(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool checkGeneration,
                                  bool *changed);
/* Lists whose length a file gives are read up to this many entries. */
#define VMDBVMCFG_MAX_LIST 4096
VmdbResult VmdbVmCfgReadUndopoint(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, int32_t cfgVersion);
VmdbResult VmdbVmCfgReadToolScripts(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgReadPowerType(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgReadSharedFolders(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgReadIsolation(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfgWriteMisc(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteGuestOS(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteOpt(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed,
                             int32_t cfgVersion);
VmdbResult VmdbVmCfgWritePriority(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteUndopoint(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed,
                                   int32_t cfgVersion);
VmdbResult VmdbVmCfgWriteToolScripts(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWritePowerType(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteSharedFolders(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfgWriteIsolation(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
