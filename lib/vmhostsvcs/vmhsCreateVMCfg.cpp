/*
 * vmhsCreateVMCfg.cpp --
 *
 *    A new machine's configuration file, written from the subtree a
 *    client fills, and the full creation that also makes the machine's
 *    disks and takes everything back when one of them cannot be made.
 */

#include <sys/stat.h>

#include <stdlib.h>
#include <string.h>

#include "diskLib.h"
#include "file.h"
#include "log.h"
#include "str.h"
#include "url.h"
#include "vmdbVmCfg.h"
#include "vmhs.h"
#include "vmhsCreateVMCfg.h"
#include "vmhsDiskCmd.h"
#include "vmhsHostCmds.h"

/* Longest escaped configuration path a machine may have. */
#define VMHS_MAX_ESCAPED_CFG_PATH 226

/* "<op><rel>" into `out`. */
static VmdbResult
OpNode(const char *op, const char *rel, char *out)
{
   // Joins without adding a separator, so `op` must already end in "/", and `out` must hold
   // VMDB_PATH_SIZE bytes. A path that does not fit is an error rather than a shortened path.
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", op, rel) < 0 ? VMDB_E_INVALID_PATH
                                                                : VMDB_S_OK;
}

// Fills gaps in the client's subtree first, then has the configuration layer write the file from
// that subtree. Each step runs only while `res` is not negative, so the first failure is the one
// returned.
VmdbResult
VMHSCbWriteNewCfg(VmdbCtx *ctx, const char *opPath, char **errText)
{
   char path[VMDB_PATH_SIZE];
   char *file = OpNode(opPath, "in/file", path) >= 0 ? VMHSCmdArg(ctx, path) : NULL;
   if (file == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   int32_t cfgVersion = 0;
   int32_t hwVersion = 0;
   bool createDir = false;
   // The results of these reads are ignored: a node that cannot be read leaves the 0 or false set
   // above.
   OpNode(opPath, "in/cfgVal/cfgVersion", path);
   Vmdb_GetInt(ctx, path, &cfgVersion);
   OpNode(opPath, "in/cfgVal/hwVersion", path);
   Vmdb_GetInt(ctx, path, &hwVersion);
   OpNode(opPath, "in/createDir", path);
   Vmdb_GetBool(ctx, path, &createDir);
   // Must come before the version test below: a missing cfgVersion reads as 0, becomes 8 and so
   // also gets an nvram name.
   cfgVersion = cfgVersion == 0 ? 8 : cfgVersion;
   hwVersion = hwVersion == 0 ? 4 : hwVersion;

   VmdbResult res = VMDB_S_OK;
   if (cfgVersion >= 8) {
      char *base = NULL;
      File_GetPathName(file, NULL, &base);
      // Only the last path component is used: for "/vms/a/a.ruk" the node receives "a.nvram",
      // without a folder.
      char *nvram = base != NULL ? File_ReplaceExtension(base, ".nvram", 2, ".cfg", ".ruk")
                                 : NULL;
      OpNode(opPath, "in/cfgVal/nvramFileName", path);
      res = nvram != NULL ? Vmdb_Set(ctx, path, nvram) : VMDB_E_MEMORY;
      free(nvram);
      free(base);
   }
   if (res >= 0) {
      char *debug = NULL;
      OpNode(opPath, "in/cfgVal/opt/runWithDebugInfo", path);
      // Only an absent or empty setting is turned on; a value the client wrote stays.
      if (Vmdb_AllocGet(ctx, NULL, path, &debug) < 0 || debug == NULL || *debug == '\0') {
         res = Vmdb_SetBool(ctx, path, true);
      }
      free(debug);
   }
   if (res >= 0 && createDir) {
      res = VMHSUtilFileMakeParentDirs(file);
   }
   char *text = NULL;
   if (res >= 0) {
      char val[VMDB_PATH_SIZE];
      OpNode(opPath, "in/cfgVal/", val);
      res = VmdbVmCfg_UpdateVMConfig(ctx, file, false, NULL, NULL, val, NULL, cfgVersion,
                                     hwVersion, &text);
   }
   if (res >= 0 && chmod(file, 0755) != 0) {
      res = VMDB_E_FAIL;
   }
   // Ownership of the text passes to the caller only for this result. Clearing `text` keeps the
   // free below from releasing the caller's string; in all other cases it is freed here.
   if (errText != NULL && res == VMDB_E_MESSAGE) {
      *errText = text;
      text = NULL;
   }
   free(text);
   free(file);
   return res;
}

VmdbResult
VMHSCbUtilVMCreateVMCfg(VmdbCtx *ctx, const char *cmdPath)
{
   char *text = NULL;
   VmdbResult res = VMHSCbWriteNewCfg(ctx, cmdPath, &text);
   // The text must outlive this call, so it is freed only afterwards.
   res = VMHSCmdFinish(ctx, cmdPath, res, text);
   free(text);
   return res;
}

/* The `file` of the disk node `elem` (absolute, ending in "/"). */
static char *
DiskFile(VmdbCtx *ctx, const char *elem)
{
   char path[VMDB_PATH_SIZE];
   return OpNode(elem, "file", path) >= 0 ? VMHSCmdArg(ctx, path) : NULL;
}

/* The elements of "<op>in/disks/" in order, at most `max`. */
static uint32_t
DiskElements(VmdbCtx *ctx, const char *opPath, char (*elems)[VMDB_PATH_SIZE], uint32_t max)
{
   char array[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   uint32_t n = 0;
   if (OpNode(opPath, "in/disks/", array) < 0) {
      return 0;
   }
   // The walk ends at the first result other than VMDB_S_OK, so an empty array gives 0. `elem` is
   // both the current position and the buffer for the next one.
   VmdbResult walk = Vmdb_GetFirstChild(ctx, array, elem);
   for (; walk == VMDB_S_OK && n < max; walk = Vmdb_GetNextSibling(ctx, elem, elem)) {
      size_t len = strlen(elem);
      // Skips the array's bare "#" node: ".../disks/#/" is dropped while ".../disks/#0/" is kept.
      if (len >= 2 && strcmp(elem + len - 2, "#/") == 0) {
         continue;
      }
      Str_Strcpy(elems[n++], elem, VMDB_PATH_SIZE);
   }
   return n;
}

/* A machine has at most this many disks to create in one step. */
#define VMHS_MAX_NEW_DISKS 64

// Checks everything about the path before writing, since a failure after that point has to be
// undone. Disks come last, and `progress` may be NULL.
VmdbResult
VMHSCbCreateVMCfg(VmdbCtx *ctx, const char *opPath, DiskLibProgressFunc progress,
                  void *progressData)
{
   char path[VMDB_PATH_SIZE];
   int32_t flags = 0;
   // Unlike the version nodes, the flags are required: without them nothing is created.
   if (OpNode(opPath, "in/flags", path) < 0 || Vmdb_GetInt(ctx, path, &flags) < 0) {
      return VMDB_E_INVALID_ARG;
   }
   char *file = OpNode(opPath, "in/file", path) >= 0 ? VMHSCmdArg(ctx, path) : NULL;
   if (file == NULL || !File_IsFullPath(file)) {
      free(file);
      return VMDB_E_INVALID_ARG;
   }
   char escaped[4096];
   URL_Escape(file, escaped, sizeof escaped);
   VmdbResult res = VMDB_S_OK;
   // The limit applies to the escaped form, so a shorter path can still fail once its special
   // characters expand. A length of 226 passes, 227 does not.
   if (strlen(escaped) > VMHS_MAX_ESCAPED_CFG_PATH) {
      Log("The config path is too long or contains too many special characters: %s\n", file);
      res = VMDB_E_INVALID_ARG;
   } else if (File_Exists(file)) {
      // An existing file is refused before the write below could touch it.
      res = VMDB_E_EXISTS;
   }
   if (res >= 0) {
      res = VMHSCbWriteNewCfg(ctx, opPath, NULL);
   }
   // With flags 0 or 1 the work ends here with only the configuration; 2 or 3 goes on to the
   // disks.
   if (res < 0 || (flags & 2) == 0) {
      free(file);
      return res;
   }

   char (*list)[VMDB_PATH_SIZE] = (char (*)[VMDB_PATH_SIZE])calloc(VMHS_MAX_NEW_DISKS,
                                                                  VMDB_PATH_SIZE);
   uint32_t count = list != NULL ? DiskElements(ctx, opPath, list, VMHS_MAX_NEW_DISKS) : 0;
   // Shared by all disks of the loop; `index` is updated before each one, so progress can be told
   // per disk out of `count`.
   VMHSPartProgress part = {count, 0, progress, progressData};
   for (uint32_t i = 0; i < count && res >= 0; i++) {
      DiskLibError err = DISKLIBERR_SUCCESS;
      part.index = i;
      res = VMHSCreateDisk(ctx, list[i], progress != NULL ? VMHSDiskLibPartProgressFunc : NULL,
                           progress != NULL ? &part : NULL, progress != NULL, &err);
      if (res < 0) {
         /* Nothing this call made may stay behind. */
         for (uint32_t j = 0; j < i; j++) {
            // If the third disk fails, i is 2 and the disks at 0 and 1 are unlinked. The unlink
            // results are ignored, so `res` still holds the creation error, which also ends the
            // outer loop.
            char *disk = DiskFile(ctx, list[j]);
            if (disk != NULL) {
               DiskLib_Unlink(disk, NULL);
            }
            free(disk);
         }
         VmdbVmCfg_DeleteVMFile(ctx, file);
      }
   }
   free(list);
   free(file);
   return res;
}
