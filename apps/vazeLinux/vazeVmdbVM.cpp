/*
 * vazeVmdbVM.cpp --
 *
 *    Facts about one machine (configuration file, power state, versions,
 *    snapshots, shared folders, connected devices), the saved main-window
 *    placement, and the opening of the "setCfgState" command through which
 *    a settings dialog commits its edits.
 */

#include <stdlib.h>
#include <string.h>

#include "vazeVmdbInt.h"

/* Configuration versions from which a machine keeps a snapshot tree. */
#define VAZEVMDB_CFG_VERSION_SNAPSHOT_TREE 7

VmdbResult
VAZEVmdb_GetCfgPath(VmdbCtx *ctx, const char *vm, char *buf, size_t size)
{
   VmdbResult res = VAZEVmdb_GetF(ctx, buf, size, "%scfgPath/", vm);
   VAZEVMDB_RETURN("VAZEVmdb_GetCfgPath", res);
}

// On success the string belongs to the caller, who frees it as VAZEVmdb_VMGetCfgDir does.
VmdbResult
VAZEVmdb_VMGetCfgPathAlloc(VmdbCtx *ctx, const char *vm, char **path)
{
   VmdbResult res = VAZEVmdb_AllocGetF(ctx, NULL, path, "%scfgPath/", vm);
   VAZEVMDB_RETURN("VAZEVmdb_VMGetCfgPathAlloc", res);
}

// With the delimiter '/', a configuration file "/vms/a/a.cfg" gives "/vms/a/", delimiter included.
// *dir stays NULL on failure; on success the caller frees it.
VmdbResult
VAZEVmdb_VMGetCfgDir(VmdbCtx *ctx, const char *vm, char **dir)
{
   char *cfg = NULL;
   char delim = '/';
   *dir = NULL;
   VmdbResult res = VAZEVmdb_VMGetCfgPathAlloc(ctx, vm, &cfg);
   if (res >= 0) {
      res = VAZEVmdb_AppGetDelimiter(ctx, &delim);
   }
   if (res >= 0) {
      VAZEVmdb_GetParentDir(cfg, delim, dir);
   }
   free(cfg);
   return res;
}

// Reads through a clone, so a transaction open on `ctx` does not affect the answer. The two kinds
// of failure differ: a state that cannot be read is reported as powered off, while a word outside
// the table gives the negative VMDB_E_MESSAGE.
int
VAZEVmdb_VMGetPowerState(VmdbCtx *ctx, const char *vm)
{
   static const char fn[] = "VAZEVmdb_VMGetPowerState";
   static const struct {
      const char *word;
      int state;
   } kStates[] = {
      {"poweredOn", VAZEVMDB_POWERED_ON},
      {"poweredOff", VAZEVMDB_POWERED_OFF},
      {"suspended", VAZEVMDB_SUSPENDED},
   };
   VmdbResult res;
   VmdbCtx *clone = VAZEVmdbClone(fn, ctx, &res);
   char *word = NULL;
   // If the clone could not be made, `res` already holds that error and the branch for a failed
   // read handles both cases.
   if (clone != NULL) {
      res = VAZEVmdb_AllocGetF(clone, NULL, &word, "%sruk/execState/val/", vm);
      Vmdb_FreeCtx(clone);
   }
   if (res < 0) {
      Warning("VAZEVmdb_VMGetPowerState: unable to read state at %sruk/execState/val/: %s, "
              "returning VM_POWERED_OFF\n", vm, Vmdb_GetErrorText(res));
      return VAZEVMDB_POWERED_OFF;
   }
   // The negative start value means "no match yet" to the loop and to the check after it, so the
   // states in the table must not be negative.
   int state = VMDB_E_MESSAGE;
   for (size_t i = 0; i < G_N_ELEMENTS(kStates) && state < 0; i++) {
      if (word != NULL && strcmp(word, kStates[i].word) == 0) {
         state = kStates[i].state;
      }
   }
   if (state < 0) {
      VAZEVmdbWarnMsg(fn, "unknown power state '%s' at %sruk/execState/val/",
                      word != NULL ? word : "", vm);
   }
   free(word);
   return state;
}

// A failed read gives -1 without a warning here. VAZEVmdb_VMGetSnapshotState then treats the
// machine as one older than the snapshot tree.
int
VAZEVmdb_VMGetCfgVersion(VmdbCtx *ctx, const char *vm)
{
   int32_t version;
   return VAZEVmdb_GetIntF(ctx, &version, "%sruk/cfgVersion/", vm) < 0 ? -1 : version;
}

int
VAZEVmdb_VMGetHwVersion(VmdbCtx *ctx, const char *vm)
{
   int32_t version;
   VmdbResult res = VAZEVmdb_GetIntF(ctx, &version, "%sruk/hwVersion/", vm);
   // Unlike for the configuration version, a failure is logged and its own negative code is
   // returned.
   return res < 0 ? VAZEVmdbWarn("VAZEVmdb_VMGetHwVersion", res) : version;
}

// Asking for the first item is enough; its path is not used. A failed read counts as no snapshot.
bool
VAZEVmdb_VMHasSnapshot(VmdbCtx *ctx, const char *vm)
{
   char first[VMDB_PATH_SIZE];
   return VAZEVmdb_GetNextSiblingF(ctx, first, "%sruk/chkptState/val/item/#", vm) ==
          VMDB_S_OK;
}

bool
VAZEVmdb_VMGetSnapshotState(VmdbCtx *ctx, const char *vm, int *state)
{
   int version = VAZEVmdb_VMGetCfgVersion(ctx, vm);
   bool has = VAZEVmdb_VMHasSnapshot(ctx, vm);
   if (version >= VAZEVMDB_CFG_VERSION_SNAPSHOT_TREE) {
      *state = has ? VAZEVMDB_SNAPSHOT_PRESENT : VAZEVMDB_SNAPSHOT_NONE;
      return true;
   }
   // Older machines need two more flags, and if either cannot be read *state is left unset. The
   // order of the choice matters: no snapshot wins over both flags, and auto-revert wins over the
   // running disk when both are true.
   bool autoRevert = false, runningDisk = false;
   if (VAZEVmdb_GetBoolF(ctx, &autoRevert, "%sruk/caps/forceAutoRevert", vm) < 0 ||
       VAZEVmdb_GetBoolF(ctx, &runningDisk, "%sruk/caps/runningDiskState", vm) < 0) {
      return false;
   }
   *state = !has          ? VAZEVMDB_SNAPSHOT_OLD_NONE
            : autoRevert  ? VAZEVMDB_SNAPSHOT_OLD_AUTOREVERT
            : runningDisk ? VAZEVMDB_SNAPSHOT_OLD_RUNNING_DISK
                          : VAZEVMDB_SNAPSHOT_OLD_PRESENT;
   return true;
}

bool
VAZEVmdb_DevIsConnected(VmdbCtx *ctx, const char *dev)
{
   static const char fn[] = "VAZEVmdb_DevIsConnected";
   char key[VMDB_PATH_SIZE];
   char vm[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_GetF(ctx, key, sizeof key, "%skey/", dev);
   if (res < 0) {
      VAZEVmdbWarn(fn, res);
      return false;
   }
   // The list of connected devices hangs off the machine, not the device, so the machine's path is
   // needed next to the key.
   if (VAZEVmdb_DevGetVMPath(ctx, dev, vm) < 0) {
      VAZEVmdbWarnMsg(fn, "no machine for %s", dev);
      return false;
   }
   return VAZEVmdb_KeyIsConnected(ctx, vm, key);
}

// The first element with this key decides: true only if its state is the word "connected". A key
// that is not listed gives false silently, a failed read gives false with a warning.
bool
VAZEVmdb_KeyIsConnected(VmdbCtx *ctx, const char *vm, const char *key)
{
   char list[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE] = "";
   char cur[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbFormat("VAZEVmdb_KeyIsConnected", list, "%sruk/remDev/", vm);
   while (res >= 0 && (res = VAZEVmdbNextElem(ctx, list, elem)) == VMDB_S_OK) {
      res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%skey/", elem);
      if (res >= 0 && strcmp(cur, key) == 0) {
         res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%sconnectState/val/", elem);
         if (res >= 0) {
            return strcmp(cur, "connected") == 0;
         }
      }
   }
   if (res < 0) {
      Warning("VAZEVmdb_KeyIsConnected failed: %s\n", Vmdb_GetErrorText(res));
   }
   return false;
}

/*
 * Walks "<cfg>val/sharedFolder/#/" for the first element matching: with a
 * host path, both paths and guest names; without one, a present element
 * with the guest name.
 */
static bool
VAZEVmdbSharedFolderWalk(const char *fn, VmdbCtx *ctx, const char *cfg, const char *hostPath,
                         const char *guestName, bool *disabled, char *out, size_t size)
{
   char list[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE] = "";
   char host[VMDB_PATH_SIZE];
   char guest[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbFormat(fn, list, "%sval/sharedFolder/", cfg);
   while (res >= 0 && (res = VAZEVmdbNextElem(ctx, list, elem)) == VMDB_S_OK) {
      bool present = false;
      res = VAZEVmdb_GetBoolF(ctx, &present, "%spresent/", elem);
      if (res >= 0) {
         res = VAZEVmdb_GetF(ctx, host, sizeof host, "%shostPath/", elem);
      }
      if (res >= 0) {
         res = VAZEVmdb_GetF(ctx, guest, sizeof guest, "%sguestName/", elem);
      }
      if (res < 0 || strcmp(guest, guestName) != 0) {
         continue;
      }
      // With a host path a disabled folder matches too, and *disabled tells the caller so. Without
      // one a disabled folder is passed over, so its guest name counts as free. *disabled is
      // written only on a match, but before the copy into `out`, which may still fail.
      if (hostPath == NULL ? present : strcmp(host, hostPath) == 0) {
         if (disabled != NULL) {
            *disabled = !present;
         }
         return out == NULL || VAZEVmdbCopyOut(fn, out, size, elem);
      }
   }
   if (res < 0) {
      VAZEVmdbWarn(fn, res);
   }
   return false;
}

bool
VAZEVmdb_FindSharedFolder(VmdbCtx *ctx, const char *cfg, const char *hostPath,
                          const char *guestName, bool *disabled, char *out, size_t size)
{
   return VAZEVmdbSharedFolderWalk("VAZEVmdb_FindSharedFolder", ctx, cfg, hostPath, guestName,
                                   disabled, out, size);
}

// False also covers a failed walk, which is only logged.
bool
VAZEVmdb_SharedFolderNameUsed(VmdbCtx *ctx, const char *cfg, const char *guestName)
{
   return VAZEVmdbSharedFolderWalk("VAZEVmdb_SharedFolderNameUsed", ctx, cfg, NULL, guestName,
                                   NULL, NULL, 0);
}

// The four edges are read and checked before any output is written, so on false the caller's
// values stand. Left 100 and right 900 give a width of 800; an empty or reversed rectangle is
// refused.
bool
VAZEVmdb_GetWindowPlacement(VmdbCtx *ctx, int *x, int *y, int *width, int *height)
{
   static const char kPlacement[] = "/user/prefState/val/vaze/placement/";
   int32_t left, right, top, bottom;
   if (VAZEVmdb_GetIntF(ctx, &left, "%sleft/", kPlacement) < 0 ||
       VAZEVmdb_GetIntF(ctx, &right, "%sright/", kPlacement) < 0 ||
       VAZEVmdb_GetIntF(ctx, &top, "%stop/", kPlacement) < 0 ||
       VAZEVmdb_GetIntF(ctx, &bottom, "%sbottom/", kPlacement) < 0 || left >= right ||
       top >= bottom) {
      return false;
   }
   *x = left;
   *y = top;
   *width = right - left;
   *height = bottom - top;
   return true;
}

VmdbResult
VAZEVmdb_CreateSetCfgStateCmd(VmdbCtx *ctx, const char *vm, char *cmdOut, char *inOut)
{
   static const char fn[] = "VAZEVmdb_CreateSetCfgStateCmd";
   VmdbResult res;
   // The clone is made before the transaction begins, so what it reads is the committed
   // configuration and not the command being built in `ctx`.
   VmdbCtx *clone = VAZEVmdbClone(fn, ctx, &res);
   if (clone == NULL) {
      return res;
   }
   char rel[VMDB_PATH_SIZE];
   int32_t hwVersion = 0;
   // Nothing in this function ends the transaction: it is still open on return, for the caller to
   // add edits to the input at `inOut`.
   res = Vmdb_BeginTransaction(ctx);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, vm);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(clone, vm);
   }
   // The new index comes back as a path relative to the machine, so it must be made absolute
   // before the current path moves to the command. From then on "op" and the copy's target are
   // relative to the command, and `ctx` keeps that current path on return.
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, "cmd/##/", rel);
   }
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, cmdOut);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, cmdOut);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "op", "setCfgState");
   }
   if (res >= 0) {
      res = Vmdb_GetInt(clone, "ruk/hwVersion/", &hwVersion);
   }
   if (res >= 0) {
      /* The committed values only: a one-of the machine leaves unset stays
       * unset in the copy. */
      res = Vmdb_CopyValuesIntoTransaction(clone, ctx, "ruk/cfgState/val",
                                           "op/setCfgState/in/val");
   }
   if (res >= 0) {
      res = VAZEVmdbFormat(fn, inOut, "%sop/setCfgState/in/", cmdOut);
   }
   // Written after the copy, so the version read from "ruk/hwVersion/" is the one that stands in
   // the command's input.
   if (res >= 0) {
      res = VAZEVmdb_SetIntF(ctx, hwVersion, "%sval/hwVersion/", inOut);
   }
   Vmdb_FreeCtx(clone);
   VAZEVMDB_RETURN(fn, res);
}
