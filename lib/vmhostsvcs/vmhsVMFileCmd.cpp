/*
 * vmhsVMFileCmd.cpp --
 *
 *    The machine-file commands of a managed machine: screenshots, missing
 *    files, the most-recently-used list, consolidation of a machine that
 *    is off and cloning.  They run here with the snapshot library, never
 *    through the machine's process, and set their own command's status;
 *    only a clone marks the machine busy.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "file.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmhsSnapshot.h"


// Runs the machine-file commands against the snapshot library. A handler fills a VMHSSnapshotCtx
// from its operation path, reads its arguments below "in/", calls the library with the
// configuration path and ends the command. Two kinds of error run side by side: database codes end
// a command without a text of their own, library errors go through VMHSSnapshotErrorMsg with one
// of these prefixes. Supplying a file and consolidating also raise the snapshot generation and
// hand their outcome to a posted reload. VMHSSnapshot_RegisterCallbacks ties handlers to operation
// names; VMHSSnapshotDefragment stands apart and serves the disk command.
#define VMHS_FILE_PFX_SCREENSHOT \
   MSG_MAGIC "msg.snapshot.error.screenshot)Error retrieving screenshot: "
// This prefix and the next hold a "%s" that VMHSVMFileCheckMissing fills with the file name before
// use; the others are passed on as they stand.
#define VMHS_FILE_PFX_NOPERM MSG_MAGIC "msg.snapshot.error.noperm)Unable to open file \"%s\": "
#define VMHS_FILE_PFX_UNKNOWN MSG_MAGIC "msg.snapshot.error.unknown)Unable to open file \"%s\": "
#define VMHS_FILE_PFX_CHECK MSG_MAGIC "msg.snapshot.error.check)Check for missing files failed: "
#define VMHS_FILE_PFX_SUPPLY \
   MSG_MAGIC "msg.snapshot.error.supplyFile)Cannot update snapshot data: "
#define VMHS_FILE_PFX_MRU \
   MSG_MAGIC "msg.snapshot.error.setinfoMRU)Error setting snapshot MRU entries: "
#define VMHS_FILE_PFX_CONSOLIDATE \
   MSG_MAGIC "msg.snapshot.error.consolidate)Unable to clean up deleted files: "
#define VMHS_FILE_PFX_CLONE MSG_MAGIC "msg.snapshot.error.clone)Cloning failed: "
#define VMHS_FILE_PFX_DEFRAG MSG_MAGIC "msg.snapshot.error.defrag)Defragmentation failed: "
#define VMHS_FILE_MSG_CLONE_EXTENDED                                                   \
   "The virtual machine has an extended configuration file, which cannot be cloned " \
   "yet."

// Ends a command with the library's outcome, success included, so callers need not test err first.
// The text is allocated and must outlive VMHSSnapshotEndCmd.
static VmdbResult
VMHSVMFileEndLib(VmdbCtx *ctx, const char *opPath, SnapshotError err, const char *prefix)
{
   char *msg = NULL;
   VmdbResult res = VMHSSnapshotErrorMsg(err, prefix, &msg);
   res = VMHSSnapshotEndCmd(ctx, opPath, res, msg);
   free(msg);
   return res;
}

// Picks the picture by "in/type": the suspended state's, or that of the snapshot whose number the
// request gives. The image goes to "out/data" before the status is set, so a requester that sees
// the command end finds the data there.
static VmdbResult
VMHSVMFileGetScreenshot(VmdbCtx *ctx, const char *opPath)
{
   VMHSSnapshotCtx sctx;
   VmdbResult res = VMHSSnapshotGetCtx(ctx, opPath, &sctx);
   char type[VMHS_SNAPSHOT_ROOT_SIZE] = "";
   if (res >= 0) {
      res = Vmdb_Get(ctx, "in/type", type, sizeof type);
   }
   void *image = NULL;
   uint64_t size = 0;
   // Starts as success so that err is valid on paths that never reach the library; res is tested
   // first.
   SnapshotError err = Snapshot_MakeError(SNAPSHOT_ERR_SUCCESS, 0);
   // Left empty so that an earlier failure keeps its code instead of falling to the last branch.
   if (res < 0) {
   } else if (strcasecmp(type, "suspend") == 0) {
      err = Snapshot_GetSuspendedScreenshot(sctx.cfgPath, &image, &size);
   } else if (strcasecmp(type, "snapshot") == 0) {
      int32_t uid = 0;
      res = Vmdb_GetInt(ctx, "in/type/snapshot/snapshotUID", &uid);
      if (res >= 0) {
         // The database holds the number as signed 32 bits and the library takes it unsigned: -1
         // stands for 4294967295.
         err = Snapshot_GetSnapshotScreenshot(sctx.cfgPath, (uint32_t)uid, &image, &size);
      }
   } else {
      res = VMDB_E_NOT_IMPLEMENTED;
   }
   VMHSSnapshotFreeCtx(&sctx);
   if (res < 0) {
      free(image);
      return VMHSSnapshotEndCmd(ctx, opPath, res, NULL);
   }
   if (Snapshot_IsSuccess(err)) {
      res = Vmdb_SetBinary(ctx, "out/data", image, (size_t)size);
   }
   free(image);
   if (res < 0) {
      return VMHSSnapshotEndCmd(ctx, opPath, res, NULL);
   }
   return VMHSVMFileEndLib(ctx, opPath, err, VMHS_FILE_PFX_SCREENSHOT);
}

// These are the words VMHSVMFileSupplyMissing accepts in "in/fileType", so a client can send a
// reported type back. A kind of 3 or more reads "unknown", which that command refuses.
static const char *
VMHSVMFileKindName(uint32_t kind)
{
   static const char *const names[] = {"disk", "snapshot", "config"};
   return kind < 3 ? names[kind] : "unknown";
}

// Reports at most one file, the one the library names. A file that is simply missing is an answer
// and not a failure: the command succeeds with "out/filename" and "out/fileType" filled. A file
// that exists but cannot be used fails the command with its name in the message.
static VmdbResult
VMHSVMFileCheckMissing(VmdbCtx *ctx, const char *opPath)
{
   VMHSSnapshotCtx sctx;
   VmdbResult res = VMHSSnapshotGetCtx(ctx, opPath, &sctx);
   if (res == VMDB_E_NOT_IMPLEMENTED) {
      VMHSSnapshotFreeCtx(&sctx);
      return VMHSCmd_Done(ctx, opPath);   // older machines keep no snapshot data
   }
   bool disksRW = false;
   if (res >= 0 && Vmdb_GetBool(ctx, "in/disksRW", &disksRW) < 0) {
      disksRW = false;
   }
   if (res < 0) {
      VMHSSnapshotFreeCtx(&sctx);
      return VMHSSnapshotEndCmd(ctx, opPath, res, NULL);
   }
   SnapshotMissingFile *missing = NULL;
   // The flag is false only when the configuration is read-only and the client did not ask for
   // writable disks.
   SnapshotError err = Snapshot_CheckMissingFiles(sctx.cfgPath, disksRW || !sctx.readOnlyCfg,
                                                  &missing);
   VMHSSnapshotFreeCtx(&sctx);
   if (Snapshot_IsSuccess(err)) {
      Snapshot_FreeMissingFile(missing);
      return VMHSCmd_Done(ctx, opPath);
   }
   // The check itself failed before it could name a file, so there is only the library's error to
   // report.
   if (missing == NULL) {
      return VMHSVMFileEndLib(ctx, opPath, err, VMHS_FILE_PFX_CHECK);
   }
   // Points into the record, which is therefore freed only at the end.
   const char *name = missing->fileName != NULL ? missing->fileName : "";
   const char *kind = VMHSVMFileKindName(missing->kind);
   res = Vmdb_Set(ctx, "out/filename", name);
   if (res >= 0) {
      res = Vmdb_Set(ctx, "out/fileType", kind);
   }
   if (res < 0) {
      res = VMHSSnapshotEndCmd(ctx, opPath, res, NULL);
   } else if (err.type == SNAPSHOT_ERR_NOTFOUND) {
      // Success with "out/filename" set is how the client learns that this file is missing.
      Log("Missing virtual disk %s of type %s\n", name, kind);
      res = VMHSCmd_Done(ctx, opPath);
   } else {
      bool perm = err.type == SNAPSHOT_ERR_DISKLIB || err.type == SNAPSHOT_ERR_NOPERM ||
                  err.type == SNAPSHOT_ERR_DUPLICATEDISK;
      if (perm) {
         Log("Cannot open %s of type %s: %s.\n", name, kind,
             Snapshot_Err2String(err.type, err.code));
      } else {
         Log("CheckMissing: Error on file %s, type %s (%d,%s).\n", name, kind, (int)err.type,
             Snapshot_Err2String(err.type, err.code));
      }
      char prefix[VMDB_PATH_SIZE * 2];
      /* The file name is data, never a format. */
      Str_Snprintf(prefix, sizeof prefix, perm ? VMHS_FILE_PFX_NOPERM : VMHS_FILE_PFX_UNKNOWN,
                   name);
      res = VMHSVMFileEndLib(ctx, opPath, err, prefix);
   }
   Snapshot_FreeMissingFile(missing);
   return res;
}

// Tells the library where a missing file now lives. The machine must not be powered on. On success
// the command is not ended here: its path goes to the posted reload together with an OK result.
static VmdbResult
VMHSVMFileSupplyMissing(VmdbCtx *ctx, const char *opPath)
{
   VMHSSnapshotCtx sctx;
   VmdbResult res = VMHSSnapshotGetCtx(ctx, opPath, &sctx);
   char name[VMDB_PATH_SIZE] = "", type[VMDB_PATH_SIZE] = "", newName[VMDB_PATH_SIZE] = "";
   if (res >= 0 && VMHSSnapshotPoweredOn(sctx.execState)) {
      res = VMDB_E_BAD_STATE;
   }
   if (res >= 0) {
      res = Vmdb_Get(ctx, "in/filename", name, sizeof name);
   }
   if (res >= 0) {
      res = Vmdb_Get(ctx, "in/fileType", type, sizeof type);
   }
   if (res >= 0) {
      res = Vmdb_Get(ctx, "in/newFilename", newName, sizeof newName);
   }
   uint32_t kind = 0;
   if (res >= 0) {
      // Case does not matter. A type outside these three, such as "unknown", is an invalid
      // argument.
      if (strcasecmp(type, "disk") == 0) {
         kind = SNAPSHOT_MISSING_DISK;
      } else if (strcasecmp(type, "snapshot") == 0) {
         kind = SNAPSHOT_MISSING_STATE;
      } else if (strcasecmp(type, "config") == 0) {
         kind = SNAPSHOT_MISSING_PARENT_CONFIG;
      } else {
         res = VMDB_E_INVALID_ARG;
      }
   }
   if (res < 0) {
      VMHSSnapshotFreeCtx(&sctx);
      return VMHSSnapshotEndCmd(ctx, opPath, res, NULL);
   }
   // The record borrows name, which stays valid for the whole call.
   SnapshotMissingFile record = {kind, name};
   SnapshotError err = Snapshot_SupplyMissingFile(sctx.cfgPath, &record, newName);
   if (!Snapshot_IsSuccess(err)) {
      VMHSSnapshotFreeCtx(&sctx);
      return VMHSVMFileEndLib(ctx, opPath, err, VMHS_FILE_PFX_SUPPLY);
   }
   // The generation is raised before the reload is posted; if that fails no reload is posted and
   // the command ends here with the error.
   res = VMHSSnapshotBumpGeneration(ctx, sctx.vmRoot);
   if (res >= 0) {
      res = VMHSSnapshotPostReload(ctx, sctx.vmRoot, opPath, VMDB_S_OK, NULL);
   } else {
      res = VMHSSnapshotEndCmd(ctx, opPath, res, NULL);
   }
   VMHSSnapshotFreeCtx(&sctx);
   return res;
}

// Rebuilds the list from "in/item/#" elements that carry their own position, so their order in the
// array does not matter. With maxItems 3 and items (index 0, number 7) and (index 2, number 9) the
// list is 7, 0, 9: a position nobody names stays 0.
static VmdbResult
VMHSVMFileSetMRU(VmdbCtx *ctx, const char *opPath)
{
   VMHSSnapshotCtx sctx;
   VmdbResult res = VMHSSnapshotGetCtx(ctx, opPath, &sctx);
   int32_t maxItems = 0;
   if (res >= 0) {
      res = Vmdb_GetInt(ctx, "in/maxItems", &maxItems);
   }
   /* The list is as long as the client asks; the database bounds the
    * elements it can name. */
   if (res >= 0 && (maxItems < 0 || maxItems > 1024)) {
      res = VMDB_E_INVALID_ARG;
   }
   std::vector<uint32_t> ids(maxItems > 0 ? (size_t)maxItems : 0, 0);
   char child[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
   if (res >= 0 && maxItems > 0) {
      // NULL starts the iteration; afterwards child is both the element to continue from and the
      // place for the next one.
      for (VmdbResult r = VMHSSnapshotNextElem(ctx, "in/item/#", NULL, child); r == VMDB_S_OK;
           r = VMHSSnapshotNextElem(ctx, "in/item/#", child, child)) {
         int32_t index = -1, uid = 0;
         Str_Snprintf(path, sizeof path, "%sindex", child);
         // An item without a usable index is skipped, not an error. When two items name the same
         // index, the later one wins.
         if (Vmdb_GetInt(ctx, path, &index) < 0 || index < 0 || index >= maxItems) {
            continue;
         }
         Str_Snprintf(path, sizeof path, "%ssnapshotUID", child);
         if (Vmdb_GetInt(ctx, path, &uid) >= 0) {
            ids[index] = (uint32_t)uid;
         }
      }
   }
   if (res < 0) {
      VMHSSnapshotFreeCtx(&sctx);
      return VMHSSnapshotEndCmd(ctx, opPath, res, NULL);
   }
   // An empty list is passed as a NULL pointer with a count of 0.
   SnapshotError err = Snapshot_SetMRU(sctx.cfgPath, maxItems, ids.empty() ? NULL : ids.data());
   VMHSSnapshotPublishMRU(ctx, sctx.vmRoot, maxItems, ids.empty() ? NULL : ids.data());
   VMHSSnapshotFreeCtx(&sctx);
   Vmdb_SetCurrentPath(ctx, opPath);
   return VMHSVMFileEndLib(ctx, opPath, err, VMHS_FILE_PFX_MRU);
}

/*
 * The start of a long library call on a machine that is off: refused while
 * the machine runs, else open to its requester's cancel.  A failure (also
 * one `res` brings along) frees the context and ends the command.
 */
static VmdbResult
VMHSVMFileStartOffline(VmdbCtx *ctx, const char *opPath, VMHSSnapshotCtx *sctx, VmdbResult res)
{
   if (res >= 0 && VMHSSnapshotPoweredOn(sctx->execState)) {
      res = VMDB_E_BAD_STATE;
   }
   if (res >= 0) {
      // Relative to the operation, two levels up is the instance: "<instance>op/<name>/" leads to
      // "<instance>allowCancel". The current path must therefore be the operation's when this
      // runs.
      res = Vmdb_SetBool(ctx, "../../allowCancel", true);
   }
   if (res < 0) {
      VMHSSnapshotFreeCtx(sctx);
      VMHSSnapshotEndCmd(ctx, opPath, res, NULL);
   }
   return res;
}

/* Worker: the library consolidates while the machine stays off. */
static VmdbResult
VMHSVMFilePoweredOffConsolidate(VmdbCtx *ctx, const char *opPath)
{
   VMHSSnapshotCtx sctx;
   VmdbResult res = VMHSSnapshotGetCtx(ctx, opPath, &sctx);
   /* A machine that runs again consolidates in its own process; the
    * command still ends, or its requester would wait for ever. */
   res = VMHSVMFileStartOffline(ctx, opPath, &sctx, res);
   // The context is already freed and the command ended, so nothing is left to do but return.
   if (res < 0) {
      return res;
   }
   SnapshotError err = Snapshot_Consolidate(sctx.cfgPath, VMHSSnapshotProgress, ctx);
   char *msg = NULL;
   // A library failure does not stop the steps below. The reload is posted either way and carries
   // res and msg as the command's result.
   res = VMHSSnapshotErrorMsg(err, VMHS_FILE_PFX_CONSOLIDATE, &msg);
   // The progress callback was given this same context, so the current path is set again before it
   // is used further.
   Vmdb_SetCurrentPath(ctx, opPath);
   VMHSSnapshotBumpGeneration(ctx, sctx.vmRoot);
   res = VMHSSnapshotPostReload(ctx, sctx.vmRoot, opPath, res, msg);
   free(msg);
   VMHSSnapshotFreeCtx(&sctx);
   return res;
}

/* The extended configuration file a machine's identity lives in: its
 * configuration path with the extension replaced. */
static bool
VMHSVMFileHasExtendedCfg(const char *cfgPath)
{
   // A dot counts as the start of an extension only after the last slash: "/vms/box.cfg" gives
   // "/vms/box.rukf", but "/vms/a.b/box" has none and gives "/vms/a.b/box.rukf".
   const char *slash = strrchr(cfgPath, '/');
   const char *dot = strrchr(cfgPath, '.');
   size_t stem = dot != NULL && (slash == NULL || dot > slash) ? (size_t)(dot - cfgPath)
                                                              : strlen(cfgPath);
   char *path = Str_Asprintf(NULL, "%.*s.rukf", (int)stem, cfgPath);
   bool exists = path != NULL && File_Exists(path);
   free(path);
   return exists;
}

// Clones the machine to "in/newCfgFilename". From the busy mark on there is one way out: later
// steps run only while res is good, and the end removes a directory made here after a failure,
// clears the busy mark, ends the command and frees the texts, in that order.
static VmdbResult
VMHSVMFileClone(VmdbCtx *ctx, const char *opPath)
{
   VMHSSnapshotCtx sctx;
   VmdbResult res = VMHSSnapshotGetCtx(ctx, opPath, &sctx);
   bool busy = false;
   if (res >= 0) {
      // A mark that could not be set does not stop the clone; the flag only makes sure that the
      // end clears nothing this command did not set.
      busy = VMHSSetBusy(ctx, sctx.vmRoot, opPath, true) >= 0;
      // The reads of "in/" below are relative, so the current path must be the operation's again.
      Vmdb_SetCurrentPath(ctx, opPath);
   }
   char newCfg[VMDB_PATH_SIZE] = "", newName[VMDB_PATH_SIZE] = "";
   int32_t uid = 0;
   bool linked = false, createDir = true;
   if (res >= 0) {
      res = Vmdb_Get(ctx, "in/newCfgFilename", newCfg, sizeof newCfg);
   }
   if (res >= 0) {
      // These four are optional: without them the clone has an empty name, number 0, is not linked
      // and gets its directory created.
      Vmdb_Get(ctx, "in/newDisplayname", newName, sizeof newName);
      Vmdb_GetInt(ctx, "in/snapshotUID", &uid);
      Vmdb_GetBool(ctx, "in/linked", &linked);
      if (Vmdb_GetBool(ctx, "in/createDir", &createDir) < 0) {
         createDir = true;
      }
      if (newCfg[0] == '\0') {
         res = VMDB_E_INVALID_ARG;
      }
   }
   const char *msg = NULL;
   if (res >= 0 && VMHSVMFileHasExtendedCfg(sctx.cfgPath)) {
      res = VMDB_E_MESSAGE;
      msg = VMHS_FILE_MSG_CLONE_EXTENDED;
   }
   bool madeDir = false;
   if (res >= 0 && createDir) {
      char *dir = NULL;
      File_GetPathName(newCfg, &dir, NULL);
      // Asked before the directories are made, since afterwards it could not be told whether the
      // directory was there already.
      madeDir = dir != NULL && dir[0] != '\0' && !File_Exists(dir);
      free(dir);
      res = VMHSUtilFileMakeParentDirs(newCfg);
   }
   if (res >= 0) {
      // Cancelling is opened only now, when the checks are done and the long call is next.
      res = Vmdb_SetBool(ctx, "../../allowCancel", true);
   }
   char *libMsg = NULL;
   if (res >= 0) {
      SnapshotError err = Snapshot_Clone(sctx.cfgPath, (uint32_t)uid, linked, newCfg, newName,
                                         VMHSSnapshotProgress, ctx);
      Vmdb_SetCurrentPath(ctx, opPath);
      res = VMHSSnapshotErrorMsg(err, VMHS_FILE_PFX_CLONE, &libMsg);
      // msg only borrows the library's text; libMsg owns it and is freed after the command has
      // ended.
      msg = libMsg;
      if (res >= 0) {
         VMHSSnapshotPublishTree(ctx, sctx.vmRoot, NULL);
         Vmdb_SetCurrentPath(ctx, opPath);
      }
   }
   // Only a directory that was absent before is removed, and only when empty.
   if (res < 0 && madeDir) {
      char *dir = NULL;
      File_GetPathName(newCfg, &dir, NULL);
      File_DeleteEmptyDirectory(dir);
      free(dir);
   }
   if (busy) {
      VMHSSetBusy(ctx, sctx.vmRoot, opPath, false);
      Vmdb_SetCurrentPath(ctx, opPath);
   }
   res = VMHSSnapshotEndCmd(ctx, opPath, res, msg);
   free(libMsg);
   VMHSSnapshotFreeCtx(&sctx);
   return res;
}

/*
 * The disk command's defragmentation of a disk that belongs to a machine
 * with snapshot data: the library defragments the node's whole chain.
 * False, with the command untouched, when the machine named by
 * "in/vmPath" is not such a machine.
 */
bool
VMHSSnapshotDefragment(VmdbCtx *ctx, const char *opPath)
{
   char vmPath[VMDB_PATH_SIZE] = "", vmRoot[VMDB_PATH_SIZE];
   // False is returned only here, before anything is written, so the caller can still run the
   // command its own way. After this point the result is true even on failure, because the command
   // has been ended.
   if (Vmdb_Get(ctx, "in/vmPath", vmPath, sizeof vmPath) < 0 ||
       VMHSVMRoot(vmPath, vmRoot) < 0 || !VMHSSnapshotIsSupported(ctx, vmRoot)) {
      return false;
   }
   char node[VMDB_PATH_SIZE] = "";
   int32_t threshold = 0;
   VmdbResult res = Vmdb_Get(ctx, "in/node", node, sizeof node);
   if (res >= 0 && Vmdb_GetInt(ctx, "in/threshold", &threshold) < 0) {
      threshold = 0;
   }
   if (res >= 0 && (node[0] == '\0' || threshold < 0)) {
      res = VMDB_E_INVALID_ARG;
   }
   VMHSSnapshotCtx sctx;
   // Cleared first because VMHSVMFileStartOffline frees the context on failure, also when a bad
   // argument kept it from being filled.
   memset(&sctx, 0, sizeof sctx);
   if (res >= 0) {
      // The context is taken from the machine's root, not from opPath, since the operation is the
      // disk command's and the machine is named only by "in/vmPath".
      res = VMHSSnapshotGetCtx(ctx, vmRoot, &sctx);
      Vmdb_SetCurrentPath(ctx, opPath);
   }
   if (VMHSVMFileStartOffline(ctx, opPath, &sctx, res) < 0) {
      return true;
   }
   SnapshotError err = Snapshot_Defragment(sctx.cfgPath, node, (uint32_t)threshold,
                                           VMHSSnapshotProgress, ctx);
   VMHSSnapshotFreeCtx(&sctx);
   Vmdb_SetCurrentPath(ctx, opPath);
   VMHSVMFileEndLib(ctx, opPath, err, VMHS_FILE_PFX_DEFRAG);
   return true;
}

// Registers the table's handlers in the machine's command area. The first failure stops the loop
// and is returned; handlers registered before it stay in place.
int
VMHSSnapshot_RegisterCallbacks(VMHSVM *vm)
{
   static const struct {
      const char *op;
      VMHSCmdFn fn;
      bool onWorker;
   } kOps[] = {
      {"getScreenshot", VMHSVMFileGetScreenshot, false},
      {"checkMissingFiles", VMHSVMFileCheckMissing, false},
      {"supplyMissingFile", VMHSVMFileSupplyMissing, false},
      {"snapshotSetMRU", VMHSVMFileSetMRU, false},
      {"poweredOffConsolidate", VMHSVMFilePoweredOffConsolidate, true},
      {"snapshotClone", VMHSVMFileClone, true},
   };
   // True in a multi-user instance only, the same test that decides about impersonation in the
   // configuration commands.
   bool imp = (vm->state->flags & VMHS_SINGLE_USER) == 0;
   VmdbResult res = VMDB_S_OK;
   for (const auto &o : kOps) {
      res = VMHSCmd_RegisterHandler(vm->cmds, o.op, o.fn, imp, o.onWorker);
      if (res < 0) {
         Log("VMHSSnapshot_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(res));
         return res;
      }
   }
   return res;
}
