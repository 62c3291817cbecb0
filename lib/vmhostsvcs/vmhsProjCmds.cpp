/*
 * vmhsProjCmds.cpp --
 *
 *    A project's commands: adding managed machines (each in a directory of
 *    its own next to the project file, with its policy file inside) and
 *    making a recovery key pair.  Names a client gives for a directory, a
 *    policy file or a key become one path component each, never a path.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "crypto.h"
#include "err.h"
#include "file.h"
#include "msg.h"
#include "panic.h"
#include "str.h"
#include "util.h"
#include "vmdbVmCfg.h"
#include "vmdbWalk.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"
#include "vmhsObfuskey.h"

// Adds machines to a project and creates recovery key pairs, as command handlers that read
// arguments under "in/" and end through VMHSCmdFinish. VMHSPROJCbAddMVM walks the elements of the
// request and gives each to AddOne, which picks a directory with ChooseDir, copies the element
// into the project's state and writes its policy file. The handler then writes the project file
// and reads it back. Negative results mean failure, and a message text set on the way belongs to
// the handler, which frees it after the finish.
#define NO_MVM_DIR MSG_MAGIC "msg.vmhsproj.noMVMDir)No directory specified for added MVM"
#define INVALID_POLICY_FILE MSG_MAGIC "msg.vmhsproj.invalidPolicyFile)Invalid policy file"
#define BAD_RECOVERY_ARGS \
   MSG_MAGIC "msg.vmhsproj.errRecoveryKeyArgs)Invalid arguments to create recovery key."
#define BAD_NAME MSG_MAGIC "msg.vmhsproj.badName)The name \"%s\" must be a single file name"
#define MAX_DIR_SUFFIX 99

/* The first of "<name>", "<name> 2" ... "<name> 99" next to the project
 * file that is neither a directory nor a file (the last when all are). */
static std::string
ChooseDir(const VMHSProj *proj, const char *name)
{
   std::string chosen = name;
   // n is the suffix to try next, not the one being tested. With "web" and "web 2" taken, the
   // third pass tests "web 3" while n is 4. When "web 99" is tested n is 100, so it is returned
   // even if taken.
   for (int n = 2;; n++) {
      char *path = Util_DeriveFileName(proj->projPath, chosen.c_str(), NULL);
      struct stat st;
      // A path that cannot be derived counts as free, which ends the loop; AddOne derives the path
      // again and turns the NULL into VMDB_E_INVALID_ARG.
      bool taken = path != NULL && stat(path, &st) == 0;
      free(path);
      if (!taken || n > MAX_DIR_SUFFIX) {
         return chosen;
      }
      chosen = std::string(name) + " " + std::to_string(n);
   }
}

/* One "in/mvm/#" element: its directory, its entry in the project and
 * its policy file. */
static VmdbResult
AddOne(VMHSProj *proj, VmdbCtx *ctx, const char *elem, char **text)
{
   // elem already ends in "/", so child names are appended without a separator.
   char node[VMDB_PATH_SIZE];
   Str_Snprintf(node, sizeof node, "%sdirName", elem);
   char *dirName = VMHSCmdArg(ctx, node);
   // node has to keep this path, because the Vmdb_Set below writes the prefixed name back to the
   // same place.
   Str_Snprintf(node, sizeof node, "%sval/policyFile", elem);
   char *policyName = VMHSCmdArg(ctx, node);
   VmdbResult res = VMDB_S_OK;
   if (dirName == NULL) {
      *text = Msg_GetString(NO_MVM_DIR);
      res = VMDB_E_INVALID_ARG;
   } else if (!VMHSIsOneComponent(dirName)) {
      *text = Msg_Format(BAD_NAME, dirName);
      res = VMDB_E_INVALID_ARG;
   } else if (policyName == NULL) {
      *text = Msg_GetString(INVALID_POLICY_FILE);
      res = VMDB_E_INVALID_ARG;
   } else if (!VMHSIsOneComponent(policyName)) {
      *text = Msg_Format(BAD_NAME, policyName);
      res = VMDB_E_INVALID_ARG;
   }
   // From here each step runs only while res is not negative, so the first failure falls through
   // to the frees at the end.
   std::string dir;
   char *dirPath = NULL;
   if (res >= 0) {
      dir = ChooseDir(proj, dirName);
      dirPath = Util_DeriveFileName(proj->projPath, dir.c_str(), NULL);
      res = dirPath != NULL ? VMHSUtilFileMakeDirs(dirPath) : VMDB_E_INVALID_ARG;
   }
   // Directory "web 2" and policy file "p.dat" give "web 2/p.dat", relative to the project file.
   // The string is also built after a failed check, hence the test for a NULL policyName.
   std::string prefixed = dir + "/" + (policyName != NULL ? policyName : "");
   if (res >= 0) {
      // The name is changed in the request itself before the tree is copied, so the project's
      // entry receives it with its directory.
      res = Vmdb_Set(ctx, node, prefixed.c_str());
   }
   char target[VMDB_PATH_SIZE];
   char array[VMDB_PATH_SIZE];
   if (res >= 0) {
      // The leading "/" of projRoot is skipped because the array is addressed relative to "/", set
      // as the current path below. The new element's path gets its "/" back when the copy's
      // destination is built.
      res = Str_Snprintf(array, sizeof array, "%sprojState/val/mvm/#", proj->projRoot + 1) < 0
            ? VMDB_E_INVALID_PATH : VMDB_S_OK;
   }
   if (res >= 0) {
      // The caller's current path is put back whatever Vmdb_NewArrayIndex returns, since elem and
      // the command path may be relative to it.
      char saved[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(ctx, saved);
      Vmdb_SetCurrentPath(ctx, "/");
      res = Vmdb_NewArrayIndex(ctx, array, target);
      Vmdb_SetCurrentPath(ctx, saved);
   }
   char from[VMDB_PATH_SIZE];
   char to[VMDB_PATH_SIZE];
   if (res >= 0) {
      Str_Snprintf(from, sizeof from, "%sval/", elem);
      res = Str_Snprintf(to, sizeof to, "/%s", target) < 0 ? VMDB_E_INVALID_PATH
                                                          : Vmdb_CopyTree(ctx, ctx, from, to);
   }
   if (res >= 0) {
      char *file = Util_DeriveFileName(proj->projPath, prefixed.c_str(), NULL);
      // The file is written from the policy state in the request, not from the copy in the
      // project.
      Str_Snprintf(from, sizeof from, "%sval/policyState/val/", elem);
      res = file != NULL ? VmdbVmCfgUtil_WriteFile(ctx, from, file, false, NULL, NULL, false,
                                                   NULL)
                         : VMDB_E_INVALID_ARG;
      free(file);
   }
   free(dirPath);
   free(dirName);
   free(policyName);
   return res;
}

VmdbResult
VMHSPROJCbAddMVM(VmdbCtx *ctx, const char *cmdPath, void *data)
{
   VMHSProj *proj = (VMHSProj *)data;
   char list[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   char *text = NULL;
   VmdbResult res = Str_Snprintf(list, sizeof list, "%sin/mvm/", cmdPath) < 0
                    ? VMDB_E_INVALID_PATH : VMDB_S_OK;
   // An empty list gives no first child and is not an error: the loop is skipped and the project
   // file is still written.
   VmdbResult walk = res >= 0 ? Vmdb_GetFirstChild(ctx, list, elem) : VMDB_S_FALSE;
   for (; res >= 0 && walk == VMDB_S_OK; walk = Vmdb_GetNextSibling(ctx, elem, elem)) {
      size_t len = strlen(elem);
      if (len >= 2 && strcmp(elem + len - 2, "#/") == 0) {
         continue;   // the array's pattern
      }
      // A failed element ends the loop, so later ones are not tried, and text keeps the message
      // for the failure.
      res = AddOne(proj, ctx, elem, &text);
   }
   /* What was added stays, also when a later element failed. */
   char val[VMDB_PATH_SIZE];
   Str_Snprintf(val, sizeof val, "%sprojState/val/", proj->projRoot);
   VmdbResult saved = VmdbVmCfgUtil_WriteFile(ctx, val, proj->projPath, false, NULL, NULL,
                                              false, kVMHSProjExcluded);
   if (saved >= 0) {
      // Reading back happens only after a successful write; otherwise the file would not hold what
      // was just added.
      saved = VmdbVmCfgUtil_ReadFile(ctx, val, proj->projPath, NULL, NULL, true);
   }
   // An element's error takes precedence over an error from saving, so the result matches the
   // message in text.
   res = res < 0 ? res : saved;
   res = VMHSCmdFinish(ctx, cmdPath, res, text);
   free(text);
   return res;
}

/* ---------------------------------------------------------------------
 * Recovery keys.
 */

VmdbResult
VMHSPROJCbCreateRecoveryKey(VmdbCtx *ctx, const char *cmdPath, void *data)
{
   (void)data;
   char *keyName = VMHSCmdArg(ctx, "in/keyName");
   char *keyDir = VMHSCmdArg(ctx, "in/keyDir");
   char *password = VMHSCmdArg(ctx, "in/password");
   VmdbResult res = VMDB_S_OK;
   char *text = NULL;
   if (keyName == NULL || keyDir == NULL || password == NULL) {
      res = VMDB_E_INVALID_ARG;
      text = Msg_GetString(BAD_RECOVERY_ARGS);
   } else if (!VMHSIsOneComponent(keyName)) {
      res = VMDB_E_INVALID_ARG;
      text = Msg_Format(BAD_NAME, keyName);
   }
   const CryptoCipher *cipher = NULL;
   CryptoKey *priv = NULL;
   CryptoKey *pub = NULL;
   // The order matters: generation needs the cipher, and the public key is taken from the
   // generated private key. The first failure stops the chain.
   if (res >= 0 &&
       (CryptoCipher_FromString("RSA-2048", &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Generate(cipher, &priv) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_GetPublicKey(priv, &pub) != CRYPTO_ERROR_SUCCESS)) {
      /* The crypto library has no public-key ciphers. */
      res = VMDB_E_FAIL;
   }
   // keyDir is put in front as given, with no separator added: "/k/" and "a" give "/k/a.priv" and
   // "/k/a.pub". These lines also run after a failed check, so each part may be NULL.
   std::string privPath = std::string(keyDir != NULL ? keyDir : "") +
                          (keyName != NULL ? keyName : "") + ".priv";
   std::string pubPath = std::string(keyDir != NULL ? keyDir : "") +
                         (keyName != NULL ? keyName : "") + ".pub";
   // These record which files this call has written, so that the cleanup removes only those.
   bool privWritten = false;
   bool pubWritten = false;
   if (res >= 0) {
      privWritten = CryptoFile_WriteKey(priv, password, privPath.c_str()) ==
                    CRYPTO_ERROR_SUCCESS;
      res = privWritten ? VMDB_S_OK : VMDB_E_FAIL;
   }
   if (res >= 0) {
      // The private key is written with the password, the public key without one.
      pubWritten = CryptoFile_WriteKey(pub, NULL, pubPath.c_str()) == CRYPTO_ERROR_SUCCESS;
      res = pubWritten ? VMDB_S_OK : VMDB_E_FAIL;
   }
   if (res >= 0) {
      // Only the public key's path is returned. If it cannot be set, both files are removed again.
      res = Vmdb_Set(ctx, "out/publicKey", pubPath.c_str());
   }
   if (res < 0) {
      if (privWritten) {
         unlink(privPath.c_str());
      }
      if (pubWritten) {
         unlink(pubPath.c_str());
      }
      // A message from the argument checks is kept; only failures without one get a general text.
      if (text == NULL) {
         text = UTIL_STRDUP(errno != 0 ? Err_ErrString() : Vmdb_GetErrorText(res));
      }
   }
   CryptoKey_Free(priv);
   CryptoKey_Free(pub);
   if (password != NULL) {
      // The password is overwritten before its memory is released, which a plain free would not
      // do.
      Crypto_ZeroFree(password, strlen(password));
   }
   free(keyName);
   free(keyDir);
   res = VMHSCmdFinish(ctx, cmdPath, res, text);
   free(text);
   return res;
}
