/*
 * vmdbVmCfgFile.cpp --
 *
 *    Reading, updating and deleting configuration files of every kind, the
 *    default files of the kinds, their lock files and the merged host
 *    configuration.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "file.h"
#include "fileLock.h"
#include "msg.h"
#include "preference.h"
#include "panic.h"
#include "str.h"
#include "util.h"
#include "vmdbVmCfgInt.h"

// Joined to the log texts at compile time: LGPFX "_UpdateFile" gives "VmdbVmCfg_UpdateFile".
#define LGPFX "VmdbVmCfg"

// The fallback of LibDir() when the host defaults have no libdir entry.
static const char kDefaultLibDir[] = "/usr/lib/tamric-server-console";

/* ---------------------------------------------------------------------
 * Helpers.
 */

char *
VmdbVmCfgTakeMessages(void)
{
   // The caller gets a copy of its own to free. Without pending messages the copy is "", so
   // callers test the first character and not the pointer.
   const char *text = Msg_GetMessagesAndReset();   // kept by the message module
   return UTIL_STRDUP(text != NULL ? text : "");
}

// Takes over text in either case: it is freed when the caller wants no text, and otherwise becomes
// the caller's to free. Callers must not touch it afterwards.
VmdbResult
VmdbVmCfgGiveText(char **errText, char *text, VmdbResult res)
{
   if (errText == NULL) {
      free(text);
      return res;
   }
   *errText = text;
   // A null text means that building it ran out of memory, which then replaces the original error.
   return text == NULL ? VMDB_E_MEMORY : res;
}

VmdbResult
VmdbVmCfgLoad(Dictionary *dict, const char *path, KeyLocatorState *locatorState,
              KeySafeUserRing *userRing)
{
   if (!Dictionary_Load(dict, path, 0)) {
      return VMDB_E_FILE_NOT_FOUND;
   }
   // Loading alone is not enough for an encrypted file. The separate result lets a caller tell a
   // missing key from a file that did not load. The dictionary stays the caller's to free either
   // way.
   return Dictionary_Unlock(dict, userRing, locatorState, 0) ? VMDB_S_OK : VMDB_E_KEY_NEEDED;
}

/* The installation's directory, from the host defaults. */
static char *
LibDir(void)
{
   char *hostDefaults = PreferenceGetHostDefaultsPath();
   Dictionary *dict = Dictionary_Create();
   // An absent host defaults file is no error; the dictionary stays empty and the lookup below
   // falls back to kDefaultLibDir.
   if (hostDefaults != NULL && File_Exists(hostDefaults) && !Dictionary_Load(dict, hostDefaults, 0)) {
      Msg_Reset(true);
   }
   // The string belongs to the caller, so it survives the freeing of the dictionary it was looked
   // up in.
   char *libdir = Dict_GetString(dict, kDefaultLibDir, "libdir");
   Dictionary_Free(dict);
   free(hostDefaults);
   return libdir;
}

// Returns an allocated path that the caller frees, or NULL for a kind without a default place,
// such as a VM's file.
char *
VmdbVmCfg_GetUserFilePaths(VmdbVmCfgFileType kind)
{
   switch (kind) {
   // Hints live in the preferences file itself, so updates of either kind must take the same lock.
   case VMDBVMCFG_FILE_PREFERENCES:
   case VMDBVMCFG_FILE_HINTS:
      return Util_ExpandString("~/.tamric/preferences");
   case VMDBVMCFG_FILE_USER_CONFIG:
      return Util_ExpandString("~/.tamric/config");
   case VMDBVMCFG_FILE_SITE_CONFIG:
      return PreferenceGetHostDefaultsPath();
   case VMDBVMCFG_FILE_INSTALL_SETTINGS:
   case VMDBVMCFG_FILE_INSTALL_CONFIG: {
      char *libdir = LibDir();
      // With libdir "/usr/lib/tamric-server-console" this gives
      // "/usr/lib/tamric-server-console/config" or the same with "/settings".
      char *path = Str_Asprintf(NULL, "%s/%s", libdir,
                                kind == VMDBVMCFG_FILE_INSTALL_CONFIG ? "config" : "settings");
      free(libdir);
      return path;
   }
   default:
      return NULL;
   }
}

bool
VmdbVmCfgLockFile(const char *path)
{
   // Only 1 counts as having the lock. Any other answer is a failure, and the caller must then not
   // unlock.
   return FileLock_LockWait(path) == 1;
}

void
VmdbVmCfgUnlockFile(const char *path)
{
   FileLock_Unlock(path, false);
}

/* The path to use: the given one or the kind's default (*owned then). */
static VmdbResult
FilePath(VmdbVmCfgFileType kind, const char *path, char **owned, const char **out)
{
   *owned = NULL;
   *out = path;
   // *owned stays NULL for a path given by the caller, so callers can free it in both cases
   // without freeing the caller's string.
   if (path != NULL) {
      return VMDB_S_OK;
   }
   if (kind == VMDBVMCFG_FILE_VM) {
      return VMDB_E_INVALID_ARG;
   }
   *owned = VmdbVmCfg_GetUserFilePaths(kind);
   *out = *owned;
   // VMDB_S_FALSE is not negative, so callers compare with VMDB_S_OK and leave early when there is
   // no path to work on.
   return *owned != NULL ? VMDB_S_OK : VMDB_S_FALSE;
}

/* ---------------------------------------------------------------------
 * Reading.
 */

static VmdbResult
ReadVM(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const char *path, const char *valPath,
       const char *rawPath, int32_t *cfgVersionOut, int32_t *hwVersionOut, char **errText)
{
   // Checked before a node is touched: a file that loads but does not set config.version is
   // refused as not being a VM's configuration.
   if (ops->isDefault(ops->dict, "config.version")) {
      char *text = Msg_Format(VMDBVMCFG_MSG_NOT_A_VM, path);
      return VmdbVmCfgGiveText(errText, text, VMDB_E_FILE_CORRUPT);
   }
   int32_t cfgVersion = ops->getLong(ops->dict, 1, "config.version");
   // A newer snapshot format lifts an old configuration version. With config.version 7 and
   // snapshot.version 2 the file is read as version 8; with snapshot.version 1 it stays 7.
   if (cfgVersion < 8 && ops->getLong(ops->dict, 1, "snapshot.version") > 1) {
      cfgVersion = 8;
   }
   int32_t hwVersion = ops->getLong(ops->dict, 1, "virtualHW.version");
   // Handed out before the mapping, so the caller learns the versions, including a lifted one,
   // even if reading the entries then fails.
   if (cfgVersionOut != NULL) {
      *cfgVersionOut = cfgVersion;
   }
   if (hwVersionOut != NULL) {
      *hwVersionOut = hwVersion;
   }
   VmdbResult res = Vmdb_SetCurrentPath(ctx, valPath);
   if (res >= 0) {
      res = VmdbVmCfg_CfgRead(ctx, path, ops, cfgVersion, hwVersion);
   }
   // The raw tree is filled only after the mapped one succeeded. The path is set again because
   // each tree is read relative to its own root.
   if (res >= 0 && rawPath != NULL) {
      res = Vmdb_SetCurrentPath(ctx, rawPath);
      if (res >= 0) {
         res = VmdbVmCfg_CfgReadRaw(ctx, ops);
      }
   }
   return res;
}

VmdbResult
VmdbVmCfg_ReadFile(VmdbCtx *ctx, VmdbVmCfgFileType kind, const char *path,
                   KeyLocatorState *locatorState, KeySafeUserRing *userRing,
                   const char *valPath, const char *rawPath, int32_t *cfgVersion,
                   int32_t *hwVersion, char **errText)
{
   ASSERT(valPath != NULL);
   VERIFY(kind <= VMDBVMCFG_FILE_HINTS);
   char *owned;
   // From here on path is the file to use, and owned has to be freed on each way out.
   VmdbResult res = FilePath(kind, path, &owned, &path);
   if (res != VMDB_S_OK) {
      return res;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == NULL) {
      free(owned);
      return VMDB_E_MEMORY;
   }
   // A VM's file that does not load is an error. For the other kinds the failure is dropped and
   // reading goes on with an empty dictionary.
   if (!Dictionary_Load(dict, path, 0)) {
      if (kind == VMDBVMCFG_FILE_VM) {
         char *text = VmdbVmCfgTakeMessages();
         // errText is set only when there are messages to give; otherwise the empty text is freed
         // here and *errText stays as it was.
         res = *text != '\0' ? VmdbVmCfgGiveText(errText, text, VMDB_E_FILE_CORRUPT)
                             : (free(text), VMDB_E_FILE_CORRUPT);
         Dictionary_Free(dict);
         free(owned);
         return res;
      }
      /* A missing file gives the defaults of every entry. */
      Msg_Reset(false);
      // Lines read before the failure must go too, or the result would mix a part of the file with
      // defaults.
      Dictionary_Clear(dict);
   }
   if (!Dictionary_Unlock(dict, userRing, locatorState, 0)) {
      Msg_Reset(true);
      Dictionary_Free(dict);
      free(owned);
      return VMDB_E_KEY_NEEDED;
   }

   VmdbVmCfgDictOps ops;
   VmdbVmCfgDictOps_Init(&ops, dict);
   char saved[VMDB_PATH_SIZE];
   char absVal[VMDB_PATH_SIZE];
   char absRaw[VMDB_PATH_SIZE];
   // The readers work relative to the current path and move it. So the caller's path is kept for
   // the end, and both roots are made absolute while relative ones still resolve from where the
   // caller stood.
   res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, valPath, absVal);
   }
   if (res >= 0 && rawPath != NULL) {
      res = Vmdb_GetAbsPath(ctx, rawPath, absRaw);
   }
   if (res >= 0) {
      switch (kind) {
      case VMDBVMCFG_FILE_VM:
         res = ReadVM(ctx, &ops, path, absVal, rawPath != NULL ? absRaw : NULL, cfgVersion,
                      hwVersion, errText);
         break;
      case VMDBVMCFG_FILE_PREFERENCES:
      case VMDBVMCFG_FILE_USER_CONFIG:
         res = Vmdb_SetCurrentPath(ctx, absVal);
         if (res >= 0) {
            res = VmdbVmCfg_PrefRead(ctx, &ops);
         }
         // This goes through VmdbVmCfg_ReadFile once more with the preferences kind, which nests
         // no further. It passes absVal because the current path has moved by now.
         if (res >= 0 && kind == VMDBVMCFG_FILE_USER_CONFIG) {
            /* The preferences override the user's defaults. */
            res = VmdbVmCfg_ReadDefault(ctx, absVal, locatorState, userRing,
                                        VMDBVMCFG_FILE_PREFERENCES, errText);
         }
         break;
      case VMDBVMCFG_FILE_SITE_CONFIG:
         res = Vmdb_SetCurrentPath(ctx, absVal);
         if (res >= 0) {
            res = VmdbVmCfg_SettingsRead(ctx, &ops);
         }
         break;
      case VMDBVMCFG_FILE_HINTS:
         res = Vmdb_SetCurrentPath(ctx, absVal);
         if (res >= 0) {
            res = VmdbVmCfg_HintsRead(ctx, &ops);
         }
         break;
      default:
         NOT_REACHED();
      }
      // Done after a failed read as well, so the caller keeps its path.
      Vmdb_SetCurrentPath(ctx, saved);
   }
   Dictionary_Free(dict);
   free(owned);
   return res;
}

VmdbResult
VmdbVmCfg_Read(VmdbCtx *ctx, const char *valPath, KeyLocatorState *locatorState,
               KeySafeUserRing *userRing, VmdbVmCfgFileType kind, const char *path,
               char **errText)
{
   return VmdbVmCfg_ReadFile(ctx, kind, path, locatorState, userRing, valPath, NULL, NULL, NULL,
                             errText);
}

VmdbResult
VmdbVmCfg_ReadDefault(VmdbCtx *ctx, const char *valPath, KeyLocatorState *locatorState,
                      KeySafeUserRing *userRing, VmdbVmCfgFileType kind, char **errText)
{
   return VmdbVmCfg_Read(ctx, valPath, locatorState, userRing, kind, NULL, errText);
}

// Both version pointers are written without a check and must not be NULL. They start at 0, which
// is what the caller sees if the file can't be read at all.
VmdbResult
VmdbVmCfg_ReadVMConfig(VmdbCtx *ctx, const char *path, KeyLocatorState *locatorState,
                       KeySafeUserRing *userRing, const char *valPath, const char *rawPath,
                       int32_t *cfgVersion, int32_t *hwVersion, char **errText)
{
   *cfgVersion = 0;
   *hwVersion = 0;
   return VmdbVmCfg_ReadFile(ctx, VMDBVMCFG_FILE_VM, path, locatorState, userRing, valPath,
                             rawPath, cfgVersion, hwVersion, errText);
}

VmdbResult
VmdbVmCfg_LoadVM(VmdbCtx *ctx, const char *vmRoot, const char *path,
                 KeyLocatorState *locatorState, KeySafeUserRing *userRing, char **errText)
{
   char valPath[VMDB_PATH_SIZE];
   char rawPath[VMDB_PATH_SIZE];
   char node[VMDB_PATH_SIZE];
   // vmRoot is pasted in as it is and must end in a slash: "/vm/#1/" gives
   // "/vm/#1/ruk/cfgState/val/". A negative result means that the path did not fit.
   if (Str_Snprintf(valPath, sizeof valPath, "%sruk/cfgState/val/", vmRoot) < 0 ||
       Str_Snprintf(rawPath, sizeof rawPath, "%sruk/rawCfgState/val/", vmRoot) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   int32_t cfgVersion, hwVersion;
   VmdbResult res = VmdbVmCfg_ReadVMConfig(ctx, path, locatorState, userRing, valPath, rawPath,
                                           &cfgVersion, &hwVersion, errText);
   // The versions are stored only after both trees were read. VmdbVmCfg_UpdateVM takes them from
   // these nodes when it writes the file back.
   if (res >= 0) {
      // Needs no check: this name is shorter than the "ruk/cfgState/val/" path that already fitted
      // a buffer of the same size.
      Str_Snprintf(node, sizeof node, "%sruk/cfgVersion", vmRoot);
      res = VmdbVmCfgUtil_SetInt(ctx, node, cfgVersion);
   }
   if (res >= 0) {
      Str_Snprintf(node, sizeof node, "%sruk/hwVersion", vmRoot);
      res = VmdbVmCfgUtil_SetInt(ctx, node, hwVersion);
   }
   return res;
}

VmdbResult
VmdbVmCfg_ReadHostSettings(VmdbCtx *ctx, const char *hostRoot, KeyLocatorState *locatorState,
                           KeySafeUserRing *userRing, char **errText)
{
   char valPath[VMDB_PATH_SIZE];
   // hostRoot must end in a slash here too. The values in force go below settingsState/val/, while
   // requested changes are taken from settingsState/new/val/.
   if (Str_Snprintf(valPath, sizeof valPath, "%ssettingsState/val/", hostRoot) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   return VmdbVmCfg_ReadDefault(ctx, valPath, locatorState, userRing,
                                VMDBVMCFG_FILE_SITE_CONFIG, errText);
}

/* ---------------------------------------------------------------------
 * Updating.
 */

/* 1 when the request node beside the current one holds nothing. */
static VmdbResult
EnterRequest(VmdbCtx *ctx, const char *valPath)
{
   VmdbResult res = Vmdb_SetCurrentPath(ctx, valPath);
   // Without a request there is nothing to write. The result is not an error, and since no writer
   // runs, VmdbVmCfg_UpdateFile leaves the file alone.
   if (res >= 0 && Vmdb_IsSet(ctx, "../new") != VMDB_S_OK) {
      return VMDB_S_FALSE;
   }
   return res >= 0 ? Vmdb_SetCurrentPath(ctx, "../new/val") : res;
}

// Goes to the node that holds the new values and runs the writer of the kind, which changes only
// the dictionary. The current path is left where it ended up; VmdbVmCfg_UpdateFile restores it and
// writes the file if *changed is set.
static VmdbResult
ApplyWriter(VmdbCtx *ctx, VmdbVmCfgFileType kind, VmdbVmCfgDictOps *ops, const char *path,
            const char *valPath, const char *rawPath, int32_t cfgVersion, int32_t hwVersion,
            bool fromInput, bool hostsOwn, bool *changed)
{
   VmdbResult res = VMDB_S_OK;
   switch (kind) {
   case VMDBVMCFG_FILE_VM: {
      /* The versions alone do not make the file worth rewriting. */
      bool ignored = false;
      // 0 means that the caller gave no version, and the entry is left as it is. A version set
      // here still reaches the file when another entry changes.
      if (cfgVersion != 0) {
         VmdbVmCfgUtil_DictSetLong(ops, "config.version", 1, cfgVersion, &ignored);
      }
      if (hwVersion != 0) {
         VmdbVmCfgUtil_DictSetLong(ops, "virtualHW.version", 1, hwVersion, &ignored);
      }
      // One update takes its values from either the raw tree or the mapped one. A raw path given
      // along with a value path stops the program.
      if (rawPath != NULL) {
         VERIFY(valPath == NULL);
         res = Vmdb_SetCurrentPath(ctx, rawPath);
         return res >= 0 ? VmdbVmCfg_CfgWriteRaw(ctx, ops, changed) : res;
      }
      res = Vmdb_SetCurrentPath(ctx, valPath);
      return res >= 0 ? VmdbVmCfg_CfgWrite(ctx, path, ops, cfgVersion, hwVersion, changed) : res;
   }
   case VMDBVMCFG_FILE_PREFERENCES:
      res = EnterRequest(ctx, valPath);
      return res == VMDB_S_OK ? VmdbVmCfg_PrefWrite(ctx, ops, changed) : res;
   case VMDBVMCFG_FILE_SITE_CONFIG:
      // Input has no valPath; its values are in "val" below the path that was current when the
      // caller came in.
      res = Vmdb_SetCurrentPath(ctx, fromInput ? "val" : valPath);
      /* Only the host's own settings carry its generation; a file named
       * by the caller (a project's) has none to be stale against. */
      return res >= 0 ? VmdbVmCfgWriteSettings(ctx, ops, hostsOwn, changed) : res;
   case VMDBVMCFG_FILE_HINTS: {
      res = EnterRequest(ctx, valPath);
      if (res != VMDB_S_OK) {
         return res;
      }
      bool reset = false;
      // The current path is new/val by now, so this is the param node beside the requested values.
      // An absent or unreadable flag means no reset.
      if (Vmdb_GetBool(ctx, "../param/reset", &reset) < 0) {
         reset = false;
      }
      res = VmdbVmCfg_HintsWrite(ctx, ops, changed);
      // Comes after the hints were written, so that a reset wins over single values of the same
      // request. Each entry starting with "hint." becomes true.
      if (res >= 0 && reset) {
         bool yes = true;
         Dictionary_SetAllWithPrefix(ops->dict, "hint.", DICT_BOOL, &yes);
         *changed = true;
      }
      return res;
   }
   default:
      NOT_REACHED();
   }
}

// Loads the file, unlocks it, lets ApplyWriter change the entries and writes it back only if one
// changed. Once the lock is held, failures are carried in res to the common end, so that the lock,
// dictionary and path are released there.
VmdbResult
VmdbVmCfg_UpdateFile(VmdbCtx *ctx, VmdbVmCfgFileType kind, const char *path, bool mustLoad,
                     KeyLocatorState *locatorState, KeySafeUserRing *userRing,
                     const char *valPath, const char *rawPath, int32_t cfgVersion,
                     int32_t hwVersion, char **errText, bool fromInput)
{
   VERIFY(!fromInput || kind == VMDBVMCFG_FILE_SITE_CONFIG);
   // The user's defaults can be read but not updated; ApplyWriter has no case for them.
   VERIFY(kind <= VMDBVMCFG_FILE_HINTS && kind != VMDBVMCFG_FILE_USER_CONFIG);
   VERIFY(valPath != NULL || rawPath != NULL || fromInput);
   char *owned;
   // Has to be noted before FilePath, which puts the default path into path and so hides that the
   // caller gave none.
   const bool hostsOwn = path == NULL;
   VmdbResult res = FilePath(kind, path, &owned, &path);
   if (res != VMDB_S_OK) {
      return res;
   }
   /* Files that several writers share (the preference store among them)
    * are read, changed and written under one lock, so that no writer
    * puts back what it read before another's change. */
   const bool shared = kind == VMDBVMCFG_FILE_SITE_CONFIG || kind == VMDBVMCFG_FILE_HINTS ||
                       kind == VMDBVMCFG_FILE_PREFERENCES;
   if (shared && !VmdbVmCfgLockFile(path)) {
      Msg_Append(VMDBVMCFG_MSG_CANT_LOCK, path);
      free(owned);
      return VmdbVmCfgGiveText(errText, VmdbVmCfgTakeMessages(), VMDB_E_MESSAGE);
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == NULL) {
      // This early return skips the common end, so it must give back the lock itself.
      if (shared) {
         VmdbVmCfgUnlockFile(path);
      }
      free(owned);
      return VMDB_E_MEMORY;
   }
   // Tells the two reasons for a failed load apart. A file that is there but does not load is kept
   // and reported; one that is not there is an error only under mustLoad, and otherwise starts as
   // an empty dictionary.
   bool exists = File_Exists(path);
   if (!Dictionary_Load(dict, path, 0)) {
      char *text = VmdbVmCfgTakeMessages();
      Log(LGPFX "_UpdateFile: Could not load dictionary file %s: %s\n", path, text);
      if (exists) {
         /* Written over, the lines that failed to load would be lost. */
         res = VmdbVmCfgGiveText(errText, text, VMDB_E_MESSAGE);
      } else if (mustLoad) {
         free(text);
         res = VMDB_E_FILE_NOT_FOUND;
      } else {
         free(text);
         Dictionary_Clear(dict);
      }
   }
   // Each step from here on runs only while res is still VMDB_S_OK, so the first failure is the
   // one returned.
   if (res == VMDB_S_OK && !Dictionary_Unlock(dict, userRing, locatorState, 0)) {
      Msg_Reset(true);
      res = VMDB_E_KEY_NEEDED;
   }
   char saved[VMDB_PATH_SIZE];
   char absVal[VMDB_PATH_SIZE];
   char absRaw[VMDB_PATH_SIZE];
   if (res == VMDB_S_OK) {
      res = Vmdb_GetCurrentPath(ctx, saved);
   }
   // Made absolute before ApplyWriter moves the current path, from which a relative path would
   // resolve elsewhere.
   if (res == VMDB_S_OK && valPath != NULL) {
      res = Vmdb_GetAbsPath(ctx, valPath, absVal);
   }
   if (res == VMDB_S_OK && rawPath != NULL) {
      res = Vmdb_GetAbsPath(ctx, rawPath, absRaw);
   }
   if (res == VMDB_S_OK) {
      VmdbVmCfgDictOps ops;
      VmdbVmCfgDictOps_Init(&ops, dict);
      bool changed = false;
      res = ApplyWriter(ctx, kind, &ops, path, valPath != NULL ? absVal : NULL,
                        rawPath != NULL ? absRaw : NULL, cfgVersion, hwVersion, fromInput,
                        hostsOwn, &changed);
      Vmdb_SetCurrentPath(ctx, saved);
      // VMDB_S_FALSE, for no request, also passes the first test; it is changed that then keeps
      // the file from being rewritten.
      if (res >= 0 && changed) {
         if (!Dictionary_Write(dict, path)) {
            char *text = VmdbVmCfgTakeMessages();
            // A failed write without a message has nothing to show the user, so it returns a plain
            // failure and leaves *errText alone.
            if (*text != '\0') {
               res = VmdbVmCfgGiveText(errText, text, VMDB_E_MESSAGE);
            } else {
               free(text);
               res = VMDB_E_FAIL;
            }
         }
      }
   }
   // Only after the write, so that the next writer loads the new content. It must also come before
   // owned is freed, since path may point to it.
   if (shared) {
      VmdbVmCfgUnlockFile(path);
   }
   Dictionary_Free(dict);
   free(owned);
   return res;
}

VmdbResult
VmdbVmCfg_Update(VmdbCtx *ctx, const char *valPath, KeyLocatorState *locatorState,
                 KeySafeUserRing *userRing, VmdbVmCfgFileType kind, const char *path,
                 char **errText)
{
   // A missing file is allowed and gets created if something changes. The zeros leave the version
   // entries of a VM's file as they are.
   return VmdbVmCfg_UpdateFile(ctx, kind, path, false, locatorState, userRing, valPath, NULL, 0,
                               0, errText, false);
}

VmdbResult
VmdbVmCfg_UpdateDefault(VmdbCtx *ctx, const char *valPath, KeyLocatorState *locatorState,
                        KeySafeUserRing *userRing, VmdbVmCfgFileType kind, char **errText)
{
   return VmdbVmCfg_Update(ctx, valPath, locatorState, userRing, kind, NULL, errText);
}

VmdbResult
VmdbVmCfg_UpdateVMConfig(VmdbCtx *ctx, const char *path, bool mustLoad,
                         KeyLocatorState *locatorState, KeySafeUserRing *userRing,
                         const char *valPath, const char *rawPath, int32_t cfgVersion,
                         int32_t hwVersion, char **errText)
{
   // At most one source here; VmdbVmCfg_UpdateFile in turn insists on at least one.
   VERIFY(valPath == NULL || rawPath == NULL);
   return VmdbVmCfg_UpdateFile(ctx, VMDBVMCFG_FILE_VM, path, mustLoad, locatorState, userRing,
                               valPath, rawPath, cfgVersion, hwVersion, errText, false);
}

VmdbResult
VmdbVmCfg_UpdateVM(VmdbCtx *ctx, const char *vmRoot, const char *path, bool mustLoad,
                   KeyLocatorState *locatorState, KeySafeUserRing *userRing,
                   const char *changedPath, char **errText)
{
   char saved[VMDB_PATH_SIZE];
   char root[VMDB_PATH_SIZE];
   char source[VMDB_PATH_SIZE];
   int32_t cfgVersion = 0;
   int32_t hwVersion = 0;
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, vmRoot, root);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, root);
   }
   if (res >= 0) {
      // The versions must have been stored, as VmdbVmCfg_LoadVM does. Without them the update
      // fails before the file is opened.
      res = Vmdb_GetInt(ctx, "ruk/cfgVersion", &cfgVersion);
   }
   if (res >= 0) {
      res = Vmdb_GetInt(ctx, "ruk/hwVersion", &hwVersion);
   }
   bool mapped = false;
   if (res >= 0) {
      size_t len = strlen(root);
      // changedPath must be an absolute path below this VM. The rest is compared from "ruk/" on,
      // so root has to end in a slash.
      VERIFY(changedPath != NULL && strncmp(changedPath, root, len) == 0);
      // Compares the 16 characters of "ruk/cfgState/new", so paths below it match too. With root
      // "/vm/#1/", a change at "/vm/#1/ruk/cfgState/new/val/x" takes the mapped values; a path
      // outside that subtree takes the raw ones.
      mapped = strncmp(changedPath + len, "ruk/cfgState/new", 16) == 0;
      res = Vmdb_GetAbsPath(ctx, mapped ? "ruk/cfgState/new/val" : "ruk/rawCfgState/new/val",
                            source);
   }
   if (res >= 0) {
      res = VmdbVmCfg_UpdateVMConfig(ctx, path, mustLoad, locatorState, userRing,
                                     mapped ? source : NULL, mapped ? NULL : source, cfgVersion,
                                     hwVersion, errText);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

VmdbResult
VmdbVmCfg_UpdateHostSettings(VmdbCtx *ctx, const char *hostRoot, KeyLocatorState *locatorState,
                             KeySafeUserRing *userRing, char **errText)
{
   char valPath[VMDB_PATH_SIZE];
   // Takes the requested values under new/, not the ones in force that VmdbVmCfg_ReadHostSettings
   // fills in.
   if (Str_Snprintf(valPath, sizeof valPath, "%ssettingsState/new/val/", hostRoot) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   return VmdbVmCfg_UpdateDefault(ctx, valPath, locatorState, userRing,
                                  VMDBVMCFG_FILE_SITE_CONFIG, errText);
}

VmdbResult
VmdbVmCfg_UpdateFromInput(VmdbCtx *ctx, const char *hostRoot, KeyLocatorState *locatorState,
                          KeySafeUserRing *userRing, VmdbVmCfgFileType kind, char **errText)
{
   VERIFY(kind == VMDBVMCFG_FILE_SITE_CONFIG);
   if (hostRoot == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   // No path is passed, so this updates the host's own file and its generation counts. The values
   // come from "val" below the current path.
   return VmdbVmCfg_UpdateFile(ctx, kind, NULL, false, locatorState, userRing, NULL, NULL, 0, 0,
                               errText, true);
}

/* ---------------------------------------------------------------------
 * Deleting.
 */

VmdbResult
VmdbVmCfg_DeleteFile(VmdbCtx *ctx, VmdbVmCfgFileType kind, const char *path,
                     const char *vmdbPath)
{
   // Only VM files may be deleted. They have no default place, so a NULL path ends in
   // VMDB_E_INVALID_ARG.
   VERIFY(kind == VMDBVMCFG_FILE_VM);
   char saved[VMDB_PATH_SIZE];
   VERIFY(Vmdb_GetCurrentPath(ctx, saved) >= 0);
   char *owned;
   VmdbResult res = FilePath(kind, path, &owned, &path);
   if (res != VMDB_S_OK) {
      return res;
   }
   if (!File_Exists(path)) {
      return VMDB_S_OK;   // nothing to delete, nothing to unset
   }
   if (!VmdbVmCfgLockFile(path)) {
      Msg_Append(VMDBVMCFG_MSG_CANT_LOCK, path);
      return VMDB_E_FAIL;
   }
   // The file goes first and the tree after it: if the file can't be removed, its nodes stay and
   // still describe it. A NULL vmdbPath leaves the database alone.
   if (File_Unlink(path) != 0) {
      Msg_Append(MSG_MAGIC "msg.vmdbvmcfg.cantDelete)Cannot delete the file %s: %s", path,
                 strerror(errno));
      res = VMDB_E_MESSAGE;
   } else if (vmdbPath != NULL) {
      res = Vmdb_Unset(ctx, vmdbPath);
   }
   VmdbVmCfgUnlockFile(path);
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

VmdbResult
VmdbVmCfg_DeleteVMFile(VmdbCtx *ctx, const char *path)
{
   return VmdbVmCfg_DeleteFile(ctx, VMDBVMCFG_FILE_VM, path, NULL);
}

VmdbResult
VmdbVmCfg_DeleteVMFileAndTree(VmdbCtx *ctx, const char *path, const char *vmdbPath)
{
   return VmdbVmCfg_DeleteFile(ctx, VMDBVMCFG_FILE_VM, path, vmdbPath);
}

/* ---------------------------------------------------------------------
 * The merged host configuration.
 */

VmdbResult
VmdbVmCfg_GetDictionary(KeyLocatorState *locatorState, Dictionary **out, char **errText)
{
   // The order matters, as each file is merged into the result of those before it. Hints need no
   // layer of their own because they are in the preferences file.
   static const VmdbVmCfgFileType kLayers[] = {
      VMDBVMCFG_FILE_INSTALL_CONFIG, VMDBVMCFG_FILE_SITE_CONFIG, VMDBVMCFG_FILE_USER_CONFIG,
      VMDBVMCFG_FILE_PREFERENCES,    VMDBVMCFG_FILE_INSTALL_SETTINGS,
   };
   VERIFY(out != NULL);
   *out = NULL;
   Dictionary *result = Dictionary_Create();
   ASSERT_MEM_ALLOC(result);
   for (VmdbVmCfgFileType kind : kLayers) {
      char *path = VmdbVmCfg_GetUserFilePaths(kind);
      // A layer that does not exist is skipped. If none exists, the caller gets an empty
      // dictionary and success.
      if (path == NULL || !File_Exists(path)) {
         free(path);
         continue;
      }
      Dictionary *layer = Dictionary_Create();
      ASSERT_MEM_ALLOC(layer);
      // One file that is there but can't be loaded or unlocked fails the whole call; *out stays
      // NULL, so a partly merged configuration is not handed out.
      if (VmdbVmCfgLoad(layer, path, locatorState, NULL) != VMDB_S_OK) {
         Log(LGPFX "_GetDictionary: could not load dictionary file %s.\n", path);
         char *text = VmdbVmCfgTakeMessages();
         // A failure may leave no message behind. The caller then gets a general text with the
         // file's name, not an empty one.
         if (*text == '\0') {
            free(text);
            text = Msg_Format(MSG_MAGIC "msg.vmdbvmcfg.cantLoad)Cannot load the configuration "
                                        "file %s.",
                              path);
         }
         VmdbResult res = VMDB_E_MESSAGE;
         if (errText != NULL) {
            *errText = text;
         } else {
            free(text);
         }
         Dictionary_Free(layer);
         Dictionary_Free(result);
         free(path);
         return res;
      }
      Dictionary_Merge(result, layer);
      Dictionary_Free(layer);
      free(path);
   }
   *out = result;
   // The merged dictionary now belongs to the caller, who frees it with Dictionary_Free.
   return VMDB_S_OK;
}
