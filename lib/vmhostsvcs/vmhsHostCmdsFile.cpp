/*
 * vmhsHostCmdsFile.cpp --
 *
 *    The host's commands that make files: blank floppy images and new
 *    projects (the project file, its application policy, preferences and
 *    host settings files), and the test of raw access to a CD-ROM drive.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "crypto.h"
#include "cryptoKey.h"
#include "err.h"
#include "hostDeviceInfo.h"
#include "panic.h"
#include "str.h"
#include "util.h"
#include "uuid.h"
#include "vmdbVmCfg.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"
#include "vmhsObfuskey.h"

#define FLOPPY_BLOCK 512
#define FLOPPY_BLOCKS 2880

/* ---------------------------------------------------------------------
 * Floppy images.
 */

VmdbResult
VMHSCbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *cmdPath)
{
   char *file = VMHSCmdArg(ctx, "in/file");
   if (file == NULL) {
      return VMHSCmdFinish(ctx, cmdPath, VMDB_E_INVALID_ARG, NULL);
   }
   int err = 0;
   int fd = open(file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) {
      err = errno;
   } else {
      static const char kZeros[FLOPPY_BLOCK] = {0};
      for (int i = 0; i < FLOPPY_BLOCKS && err == 0; i++) {
         if (write(fd, kZeros, sizeof kZeros) != (ssize_t)sizeof kZeros) {
            err = errno != 0 ? errno : ENOSPC;
         }
      }
      if (close(fd) != 0 && err == 0) {
         err = errno;
      }
      if (err != 0) {
         unlink(file);
      }
   }
   free(file);
   if (err != 0) {
      const char *text = Err_Errno2String(err);
      Log("VMHSCbUtilFloppyCreateFloppy failed = %s (%d).\n", text, err);
      return VMHSCmdFinish(ctx, cmdPath, VMDB_E_FAIL, text);
   }
   return VMHSCmdFinish(ctx, cmdPath, VMDB_S_OK, NULL);
}

/* ---------------------------------------------------------------------
 * Raw CD-ROM access.
 */

VmdbResult
VMHSCbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *cmdPath)
{
   char *device = VMHSCmdArg(ctx, "in/device");
   VmdbResult res = device != NULL ? Vmdb_SetBool(ctx, "out/rawSupport",
                                                  CDROM_RawVerify(device))
                                   : VMDB_E_INVALID_ARG;
   free(device);
   return VMHSCmdFinish(ctx, cmdPath, res, NULL);
}

/* ---------------------------------------------------------------------
 * New projects.
 */

/* Subtrees of the project value that live in files of their own. */
static const char *const kProjOwnFiles[] = {
   "app/policyState/", "app/prefState/", "host/settingsState/", "mvm/#/policyState/", NULL,
};

typedef struct NewProj {
   VmdbCtx *ctx;
   char val[VMDB_PATH_SIZE];   // "<op>in/projVal/"
   char *file;
   char *projId;
   char *keyText;              // the obfuscation key, when one was asked for
   size_t keyLength;
   const char *text;           // the failure's message, when it has its own
} NewProj;

/* "<val><rel>" into `out`. */
static VmdbResult
ProjNode(const NewProj *p, const char *rel, char *out)
{
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", p->val, rel) < 0 ? VMDB_E_INVALID_PATH
                                                                    : VMDB_S_OK;
}

/* The file named by the project value's node `rel`, next to the project
 * file; NULL (and `text` set) when the name is missing. */
static char *
CompanionPath(NewProj *p, const char *rel, const char *missing)
{
   char node[VMDB_PATH_SIZE];
   char *name = ProjNode(p, rel, node) >= 0 ? VMHSCmdArg(p->ctx, node) : NULL;
   char *path = name != NULL ? Util_DeriveFileName(p->file, name, NULL) : NULL;
   free(name);
   if (path == NULL) {
      p->text = missing;
   }
   return path;
}

/* The directories asked for and the obfuscation key. */
static VmdbResult
PrepareProj(NewProj *p)
{
   bool createDir = false;
   bool createContents = false;
   bool createKey = false;
   VmdbResult res = Vmdb_GetBool(p->ctx, "in/createDir", &createDir);
   if (res >= 0) {
      res = Vmdb_GetBool(p->ctx, "in/createContentsDir", &createContents);
   }
   if (Vmdb_GetBool(p->ctx, "in/createObfuscationKey", &createKey) < 0) {
      createKey = false;
   }
   if (res >= 0 && createDir) {
      res = VMHSUtilFileMakeParentDirs(p->file);
   }
   if (res >= 0 && createContents) {
      char *dir = Util_DeriveFileName(p->file, "Project contents", NULL);
      res = dir != NULL ? VMHSUtilFileMakeDirs(dir) : VMDB_E_INVALID_ARG;
      free(dir);
   }
   if (res >= 0 && createKey) {
      CryptoKey *key = NULL;
      if (!Obfuskey_CreateKey(&key) ||
          CryptoKey_Export(key, NULL, &p->keyText, &p->keyLength) != CRYPTO_ERROR_SUCCESS) {
         res = VMDB_E_FAIL;
      }
      CryptoKey_Free(key);
   }
   return res;
}

/* A request element of the state `state` (relative to the value), with
 * its `new` pointing at it. */
static VmdbResult
NewRequest(NewProj *p, const char *state)
{
   char array[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   char ptr[VMDB_PATH_SIZE];
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(p->ctx, saved);
   if (res >= 0) {
      res = Str_Snprintf(array, sizeof array, "%s%sreq/#", p->val, state) < 0 ||
            Str_Snprintf(ptr, sizeof ptr, "%s%snew", p->val, state) < 0
            ? VMDB_E_INVALID_PATH : Vmdb_SetCurrentPath(p->ctx, "/");
   }
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(p->ctx, array + 1, elem);
   }
   Vmdb_SetCurrentPath(p->ctx, saved);
   if (res >= 0) {
      char abs[VMDB_PATH_SIZE];
      res = Str_Snprintf(abs, sizeof abs, "/%s", elem) < 0 ? VMDB_E_INVALID_PATH
                                                          : Vmdb_Set(p->ctx, ptr, abs);
   }
   return res;
}

static VmdbResult
WriteProjFiles(NewProj *p, char **fileText)
{
   char node[VMDB_PATH_SIZE];
   VmdbResult res = ProjNode(p, "projid", node);
   if (res >= 0) {
      res = Vmdb_Set(p->ctx, node, p->projId);
   }
   if (res >= 0) {
      res = VmdbVmCfgUtil_WriteFile(p->ctx, p->val, p->file, false, NULL, NULL, true,
                                    kProjOwnFiles);
   }

   /* The application policy, carrying the key and the project's id. */
   char *policy = res >= 0 ? CompanionPath(p, "app/policyFile", "createProj.invalidAppPolicy")
                           : NULL;
   if (res >= 0 && policy == NULL) {
      res = VMDB_E_FAIL;
   }
   if (res >= 0 && p->keyText != NULL &&
       ProjNode(p, "app/policyState/val/uiExpose/keys/configProtectKey", node) >= 0) {
      res = Vmdb_Set(p->ctx, node, p->keyText);
   }
   if (res >= 0 && ProjNode(p, "app/policyState/val/uiExpose/support/projid", node) >= 0) {
      res = Vmdb_Set(p->ctx, node, p->projId);
   }
   if (res >= 0 && ProjNode(p, "app/policyState/val/", node) >= 0) {
      res = VmdbVmCfgUtil_WriteFile(p->ctx, node, policy, false, NULL, NULL, true, NULL);
   }
   free(policy);

   /* The application preferences, written from a request of their own. */
   char *prefs = res >= 0 ? CompanionPath(p, "app/prefFile", "createProj.invalidAppPrefs")
                          : NULL;
   if (res >= 0 && prefs == NULL) {
      res = VMDB_E_FAIL;
   }
   if (res >= 0) {
      res = NewRequest(p, "app/prefState/");
   }
   /* The preferences have no place for the project's id: it goes to the
    * request where one exists and is not missed where none does. */
   if (res >= 0 && ProjNode(p, "app/prefState/new/val/support/projid", node) >= 0 &&
       Vmdb_Set(p->ctx, node, p->projId) < 0) {
      Log(LGPFX "createProj: the preferences keep no project id\n");
   }
   if (res >= 0 && ProjNode(p, "app/prefState/val", node) >= 0) {
      res = VmdbVmCfg_Update(p->ctx, node, NULL, NULL, VMDBVMCFG_FILE_PREFERENCES, prefs,
                             fileText);
   }
   free(prefs);

   /* The host settings: a file of the project's own, so no generation of
    * this host's settings applies to it. */
   char *settings = res >= 0 ? CompanionPath(p, "host/settingsFile",
                                             "createProj.invalidHostSettings")
                             : NULL;
   if (res >= 0 && settings == NULL) {
      res = VMDB_E_FAIL;
   }
   if (res >= 0) {
      res = NewRequest(p, "host/settingsState/");
   }
   if (res >= 0 && ProjNode(p, "host/settingsState/val/allVMMemoryLimit", node) >= 0) {
      res = Vmdb_Set(p->ctx, node, "useDefault");
   }
   if (res >= 0 && ProjNode(p, "host/settingsState/val", node) >= 0) {
      res = VmdbVmCfg_Update(p->ctx, node, NULL, NULL, VMDBVMCFG_FILE_SITE_CONFIG, settings,
                             fileText);
   }
   free(settings);
   return res;
}

VmdbResult
VMHSCbUtilProjCreateProj(VmdbCtx *ctx, const char *cmdPath)
{
   NewProj p = {};
   p.ctx = ctx;
   char *fileText = NULL;
   VmdbResult res = Str_Snprintf(p.val, sizeof p.val, "%sin/projVal/", cmdPath) < 0
                    ? VMDB_E_INVALID_PATH : VMDB_S_OK;
   p.file = VMHSCmdArg(ctx, "in/file");
   if (res >= 0 && p.file == NULL) {
      res = VMDB_E_FAIL;
      p.text = "createProj.invalidProjFile";
   }
   if (res >= 0) {
      res = PrepareProj(&p);
   }
   if (res >= 0) {
      p.projId = UUID_CreateRandom();
      res = p.projId != NULL ? VMDB_S_OK : VMDB_E_FAIL;
   }
   if (res >= 0) {
      res = WriteProjFiles(&p, &fileText);
   }
   res = VMHSCmdFinish(ctx, cmdPath, res, p.text != NULL ? p.text : fileText);
   if (p.keyText != NULL) {
      Crypto_ZeroFree(p.keyText, p.keyLength);
   }
   free(fileText);
   free(p.projId);
   free(p.file);
   return res;
}
