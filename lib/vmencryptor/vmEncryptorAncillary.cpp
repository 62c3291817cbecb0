/*
 * vmEncryptorAncillary.cpp --
 *
 *    A machine's ancillary files (non-volatile memory, suspend state,
 *    screenshots) rekeyed one at a time, each through its own copy and
 *    rename.  The new file key is written to the configurations, beside
 *    the old one, before the first file changes, so that a failure part
 *    way leaves every file under a key the configuration names.
 */

#include <stdlib.h>

#include <string>
#include <vector>

#include "encFile.h"
#include "file.h"
#include "log.h"
#include "util.h"
#include "vmEncryptorInt.h"

namespace {

const char kName[] = "ancillaryFiles";

std::string
Owned(char *text)
{
   std::string s = text != NULL ? text : "";
   free(text);
   return s;
}

/* The files in the order they are processed (the reverse of their listing). */
std::vector<std::string>
AncillaryFiles(VMEncryptorConfigs *configs)
{
   char *nvram = Dict_GetString(configs->config, "nvram", "nvram");
   std::string nvramPath = Owned(Util_DeriveFileName(configs->path, nvram, NULL));
   free(nvram);
   std::vector<std::string> listed = {nvramPath, nvramPath.empty() ? "" : nvramPath + ".sav"};
   for (const char *extension : {"rkss", "rksn", "png", "png.sav"}) {
      listed.push_back(Owned(Util_DeriveFileName(configs->path, NULL, extension)));
   }
   std::vector<std::string> files;
   for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
      if (!it->empty() && File_Exists(it->c_str())) {
         files.push_back(*it);
      }
   }
   return files;
}

VMEncryptorError
StoreInBoth(VMEncryptorConfigs *configs, const char *suffix, CryptoKey *key)
{
   VMEncryptorError err = VMEncryptorStoreKey(configs->config, kName, suffix, key);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("RADF: fail set in config: %s\n", VMEncryptor_Err2String(err));
      return err;
   }
   if (configs->saved != NULL) {
      err = VMEncryptorStoreKey(configs->saved, kName, suffix, key);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("RADF: fail set in saved config: %s\n", VMEncryptor_Err2String(err));
      }
   }
   return err;
}

}  // namespace

VMEncryptorError
VMEncryptorRekeyAncillary(VMEncryptorConfigs *configs, bool newKeyWanted)
{
   CryptoKey *oldKey = NULL;
   VMEncryptorError err = VMEncryptor_GetDataFileKey(configs->config, kName, &oldKey, NULL);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log("RADF: no anc files key: %s\n", VMEncryptor_Err2String(err));
      return err;
   }
   CryptoKey *newKey = NULL;
   if (newKeyWanted) {
      err = VMEncryptor_NewDataKey(&newKey, NULL);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log("RADF: fail create: %s\n", VMEncryptor_Err2String(err));
      }
      if (err == VMENCRYPTOR_SUCCESS) {
         err = StoreInBoth(configs, VMENCRYPTOR_KEY_SUFFIX, newKey);
      }
      if (err == VMENCRYPTOR_SUCCESS && oldKey != NULL) {
         err = StoreInBoth(configs, VMENCRYPTOR_OLDKEY_SUFFIX, oldKey);
      }
      if (err == VMENCRYPTOR_SUCCESS && !VMEncryptorWriteConfigs(configs)) {
         err = VMENCRYPTOR_DICTIONARY;
      }
   }
   for (const std::string &file : AncillaryFiles(configs)) {
      if (err != VMENCRYPTOR_SUCCESS || (oldKey == NULL && newKey == NULL)) {
         break;
      }
      EncFileRekey *rekey = NULL;
      EncFileError fe = EncFile_BeginRekey(file.c_str(), oldKey, newKey, &rekey);
      if (fe != ENCFILE_SUCCESS) {
         Log("RADF: fail encrypt(1) %s\n", file.c_str());
         err = VMENCRYPTOR_FILEIO;
      } else if (EncFile_CommitRekey(rekey) != 0) {
         Log("RADF: fail encrypt(2) %s\n", file.c_str());
         err = VMENCRYPTOR_FILEIO;
      }
   }
   /* Decrypted files need no key; a failed rekey keeps both keys named. */
   if (!newKeyWanted && err == VMENCRYPTOR_SUCCESS) {
      Dictionary_Unset(configs->config, "ancillaryFiles.key");
      if (configs->saved != NULL) {
         Dictionary_Unset(configs->saved, "ancillaryFiles.key");
      }
   }
   CryptoKey_Free(oldKey);
   CryptoKey_Free(newKey);
   return err;
}
