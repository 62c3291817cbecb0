/*
 * vmdbVmCfg.h --
 *
 *    The mapping between configuration files and the tree: the database
 *    keys that name a file's subtree, the reading and updating of
 *    configuration files through typed conversions, and the merge of the
 *    host's configuration files.
 *
 *    A key is 16 lower-case hexadecimal digits: the first 8 bytes of the
 *    SHA-1 digest of a string (followed by an optional second string, such
 *    as the host identifier) read as a little-endian 64-bit number, so the
 *    text shows digest bytes 7 down to 0.  An absent string contributes
 *    nothing.  The same file thus has different keys on different hosts.
 *
 *    Roots built from a key, into buffers of VMDB_PATH_SIZE bytes:
 *    "/vm/#<key>/", "/proj/#<key>/" and "/host2/#<key>/".
 *
 *    Result codes are the database's (vmdbPath.h).
 */
#pragma once

#include "vmdb.h"

#define VMDBVMCFG_KEY_SIZE 17   // 16 digits and the NUL

/* The key of `str` followed by `extra` (either may be NULL) into `out`. */
void VmdbVmCfgKey(const char *str, const char *extra, char out[VMDBVMCFG_KEY_SIZE]);

/* Allocated key of the strings as given; the caller frees it. */
char *VmdbVmCfg_HashString(const char *str, const char *extra);
/*
 * Allocated key of the canonical form of `path` followed by `extra`, or
 * NULL without a path.  When the canonical form cannot be had (the file
 * does not exist yet, say), the path is hashed as given.
 */
char *VmdbVmCfg_HashConfigFile(const char *path, const char *extra);

/* The roots of a file: -6 without a path, -16 when the root does not fit. */
VmdbResult VmdbVmCfg_GetVMRoot(const char *path, const char *extra, char *out);
VmdbResult VmdbVmCfg_GetProjRoot(const char *path, const char *extra, char *out);
/* The host root of a host identifier (hashed as given). */
VmdbResult VmdbVmCfg_GetHostRoot(const char *hostId, char *out);

/* ---------------------------------------------------------------------
 * Configuration files and their subtrees.
 *
 *    Every operation that loads a file makes its own dictionary, saves the
 *    context's current path and restores it before returning.  An update
 *    loads the existing file and changes only the entries whose value
 *    differs; the file is rewritten only when something changed, through
 *    Dictionary_Write (a temporary file renamed over it, mode kept, a
 *    symbolic link kept and its target replaced).  A file that exists but
 *    cannot be loaded is never written over: the update fails with -44 and
 *    the dictionary's text.  The site configuration and hints files are
 *    written under their lock files, taken with retries for about a
 *    second.
 *
 *    Results: negative failure, 0 success, 1 nothing to read or write.  An
 *    error text handed back is allocated; the caller frees it.
 */

#include <stdint.h>

#include "dictionary.h"

struct KeyLocatorState;
struct KeySafeUserRing;

typedef enum VmdbVmCfgFileType {
   VMDBVMCFG_FILE_VM = 0,                  /* a machine file; a path is required */
   VMDBVMCFG_FILE_PREFERENCES = 1,         /* "~/.tamric/preferences" */
   VMDBVMCFG_FILE_SITE_CONFIG = 2,         /* the host defaults */
   VMDBVMCFG_FILE_USER_CONFIG = 3,         /* "~/.tamric/config" */
   VMDBVMCFG_FILE_HINTS = 4,               /* "~/.tamric/preferences" */
   VMDBVMCFG_FILE_INSTALL_SETTINGS = 5,    /* "<libdir>/settings" */
   VMDBVMCFG_FILE_INSTALL_CONFIG = 6,      /* "<libdir>/config" */
} VmdbVmCfgFileType;

/* The operations through which every section reaches a file's dictionary.
 * Names are used literally. */
typedef struct VmdbVmCfgDictOps {
   Dictionary *dict;
   char *(*getString)(Dictionary *dict, const char *defaultValue, const char *name);
   bool (*setString)(Dictionary *dict, const char *value, const char *name);
   int32_t (*getLong)(Dictionary *dict, int32_t defaultValue, const char *name);
   bool (*setLong)(Dictionary *dict, int32_t value, const char *name);
   bool (*getBool)(Dictionary *dict, bool defaultValue, const char *name);
   bool (*setBool)(Dictionary *dict, bool value, const char *name);
   bool (*setUntyped)(Dictionary *dict, const char *value, const char *name);
   bool (*isDefault)(Dictionary *dict, const char *name);
   int (*iterate)(Dictionary *dict, DictionaryIterateFn fn, void *data, bool includeDefaults);
} VmdbVmCfgDictOps;

void VmdbVmCfgDictOps_Init(VmdbVmCfgDictOps *ops, Dictionary *dict);

/* {configuration value, tree value} rows; a row without configuration
 * value ends the table and gives the fallback tree value (none when it too
 * is NULL). */
typedef struct VmdbVmCfgEnumPair {
   const char *cfgValue;
   const char *vmdbValue;
} VmdbVmCfgEnumPair;

/* Typed conversions: nodes and entries are set only when their value
 * changes; writers set *changed and never clear it. */
bool VmdbVmCfgUtil_StrEqual(const char *a, const char *b);
VmdbResult VmdbVmCfgUtil_SetString(VmdbCtx *ctx, const char *node, const char *value);
VmdbResult VmdbVmCfgUtil_SetBool(VmdbCtx *ctx, const char *node, bool value);
VmdbResult VmdbVmCfgUtil_SetInt(VmdbCtx *ctx, const char *node, int32_t value);
void VmdbVmCfgUtil_DictSetString(VmdbVmCfgDictOps *ops, const char *name,
                                 const char *defaultValue, const char *value, bool *changed);
void VmdbVmCfgUtil_DictSetBool(VmdbVmCfgDictOps *ops, const char *name, bool defaultValue,
                               bool value, bool *changed);
void VmdbVmCfgUtil_DictSetLong(VmdbVmCfgDictOps *ops, const char *name, int32_t defaultValue,
                               int32_t value, bool *changed);
VmdbResult VmdbVmCfgUtil_ReadString(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                                    const char *name, const char *defaultValue);
VmdbResult VmdbVmCfgUtil_ReadBool(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                                  const char *name, bool defaultValue);
VmdbResult VmdbVmCfgUtil_ReadInt(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                                 const char *name, int32_t defaultValue);
VmdbResult VmdbVmCfgUtil_ReadEnum(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                                  const char *name, const char *defaultValue,
                                  const VmdbVmCfgEnumPair *table);
VmdbResult VmdbVmCfgUtil_WriteString(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                                     const char *name, const char *defaultValue,
                                     bool *changed);
VmdbResult VmdbVmCfgUtil_WriteBool(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                                   const char *name, bool defaultValue, bool *changed);
VmdbResult VmdbVmCfgUtil_WriteInt(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                                  const char *name, int32_t defaultValue, bool *changed);
/* -2 when the node's text has no row. */
VmdbResult VmdbVmCfgUtil_WriteEnum(VmdbCtx *ctx, const char *node, VmdbVmCfgDictOps *ops,
                                   const char *name, const char *defaultValue,
                                   const VmdbVmCfgEnumPair *table, bool *changed);

/*
 * Schema-driven mapping of a whole file: the entry a.b.c is the node a/b/c
 * below vmdbPath, where a component below an array node names an element
 * (#a) and a component below a one-of node also selects it.  The writer
 * gives the file exactly the valued nodes (minus those whose schema form
 * begins with one of the NULL-ended `excludeList` prefixes, such as
 * "mvm/#/policyState/").  Reading: -6, -7, -55 (cannot load), -54 (cannot
 * unlock, after mapping what could be read).  Writing: the same, -55 only
 * with mustLoad; a lock or write failure is -44 with its text pending.
 */
VmdbResult VmdbVmCfgUtil_ReadFile(VmdbCtx *ctx, const char *vmdbPath, const char *filePath,
                                  struct KeyLocatorState *locatorState,
                                  struct KeySafeUserRing *userRing, bool clearFirst);
VmdbResult VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *vmdbPath, const char *filePath,
                                   bool mustLoad, struct KeyLocatorState *locatorState,
                                   struct KeySafeUserRing *userRing, bool lock,
                                   const char *const *excludeList);

/* Reading. */
VmdbResult VmdbVmCfg_ReadFile(VmdbCtx *ctx, VmdbVmCfgFileType kind, const char *path,
                              struct KeyLocatorState *locatorState,
                              struct KeySafeUserRing *userRing, const char *valPath,
                              const char *rawPath, int32_t *cfgVersion, int32_t *hwVersion,
                              char **errText);
VmdbResult VmdbVmCfg_Read(VmdbCtx *ctx, const char *valPath,
                          struct KeyLocatorState *locatorState,
                          struct KeySafeUserRing *userRing, VmdbVmCfgFileType kind,
                          const char *path, char **errText);
VmdbResult VmdbVmCfg_ReadDefault(VmdbCtx *ctx, const char *valPath,
                                 struct KeyLocatorState *locatorState,
                                 struct KeySafeUserRing *userRing, VmdbVmCfgFileType kind,
                                 char **errText);
VmdbResult VmdbVmCfg_ReadVMConfig(VmdbCtx *ctx, const char *path,
                                  struct KeyLocatorState *locatorState,
                                  struct KeySafeUserRing *userRing, const char *valPath,
                                  const char *rawPath, int32_t *cfgVersion, int32_t *hwVersion,
                                  char **errText);
VmdbResult VmdbVmCfg_LoadVM(VmdbCtx *ctx, const char *vmRoot, const char *path,
                            struct KeyLocatorState *locatorState,
                            struct KeySafeUserRing *userRing, char **errText);
VmdbResult VmdbVmCfg_ReadHostSettings(VmdbCtx *ctx, const char *hostRoot,
                                      struct KeyLocatorState *locatorState,
                                      struct KeySafeUserRing *userRing, char **errText);

/* Updating. */
VmdbResult VmdbVmCfg_UpdateFile(VmdbCtx *ctx, VmdbVmCfgFileType kind, const char *path,
                                bool mustLoad, struct KeyLocatorState *locatorState,
                                struct KeySafeUserRing *userRing, const char *valPath,
                                const char *rawPath, int32_t cfgVersion, int32_t hwVersion,
                                char **errText, bool fromInput);
VmdbResult VmdbVmCfg_Update(VmdbCtx *ctx, const char *valPath,
                            struct KeyLocatorState *locatorState,
                            struct KeySafeUserRing *userRing, VmdbVmCfgFileType kind,
                            const char *path, char **errText);
VmdbResult VmdbVmCfg_UpdateDefault(VmdbCtx *ctx, const char *valPath,
                                   struct KeyLocatorState *locatorState,
                                   struct KeySafeUserRing *userRing, VmdbVmCfgFileType kind,
                                   char **errText);
VmdbResult VmdbVmCfg_UpdateVMConfig(VmdbCtx *ctx, const char *path, bool mustLoad,
                                    struct KeyLocatorState *locatorState,
                                    struct KeySafeUserRing *userRing, const char *valPath,
                                    const char *rawPath, int32_t cfgVersion,
                                    int32_t hwVersion, char **errText);
VmdbResult VmdbVmCfg_UpdateVM(VmdbCtx *ctx, const char *vmRoot, const char *path,
                              bool mustLoad, struct KeyLocatorState *locatorState,
                              struct KeySafeUserRing *userRing, const char *changedPath,
                              char **errText);
VmdbResult VmdbVmCfg_UpdateHostSettings(VmdbCtx *ctx, const char *hostRoot,
                                        struct KeyLocatorState *locatorState,
                                        struct KeySafeUserRing *userRing, char **errText);
VmdbResult VmdbVmCfg_UpdateFromInput(VmdbCtx *ctx, const char *hostRoot,
                                     struct KeyLocatorState *locatorState,
                                     struct KeySafeUserRing *userRing,
                                     VmdbVmCfgFileType kind, char **errText);

/* Deleting a machine file under its lock: 0 also when it did not exist; -1
 * when the lock cannot be had, -44 (text pending) when it cannot be
 * removed. */
VmdbResult VmdbVmCfg_DeleteFile(VmdbCtx *ctx, VmdbVmCfgFileType kind, const char *path,
                                const char *vmdbPath);
VmdbResult VmdbVmCfg_DeleteVMFile(VmdbCtx *ctx, const char *path);
VmdbResult VmdbVmCfg_DeleteVMFileAndTree(VmdbCtx *ctx, const char *path, const char *vmdbPath);

/* The default file of a kind (allocated), or NULL when it has none.  The
 * host defaults are where the preference store reads them; "libdir" comes
 * from them. */
char *VmdbVmCfg_GetUserFilePaths(VmdbVmCfgFileType kind);
/* The five host files merged, later ones winning: install config, site
 * config, user config, preferences, install settings.  -44 with the text
 * when one exists but cannot be loaded or unlocked. */
VmdbResult VmdbVmCfg_GetDictionary(struct KeyLocatorState *locatorState, Dictionary **dict,
                                   char **errText);

/* The lock file of a shared configuration file, taken with retries for
 * about a second: true when taken. */
bool VmdbVmCfgLockFile(const char *path);
void VmdbVmCfgUnlockFile(const char *path);

/* Sections: called with the current path at the subtree. */
VmdbResult VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops,
                             int32_t cfgVersion, int32_t hwVersion);
VmdbResult VmdbVmCfg_CfgReadRaw(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfg_CfgWrite(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops,
                              int32_t cfgVersion, int32_t hwVersion, bool *changed);
VmdbResult VmdbVmCfg_CfgWriteRaw(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfg_PrefRead(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfg_PrefWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfg_SettingsRead(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfg_SettingsWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
VmdbResult VmdbVmCfg_HintsRead(VmdbCtx *ctx, VmdbVmCfgDictOps *ops);
VmdbResult VmdbVmCfg_HintsWrite(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, bool *changed);
