/*
 * vmdbVmCfgKey.cpp --
 *
 *    Database keys of configuration files and the roots built from them.
 */

#include <stdlib.h>
#include <string.h>

#include "runtimeHooks.h"
#include "sha1.h"
#include "str.h"
#include "util.h"
#include "vmdbVmCfg.h"

// Turns file paths and host identifiers into fixed-length hexadecimal keys and builds database
// root paths around them. A file path is made canonical, then hashed together with an optional
// extra string; a host identifier is hashed as it stands. Roots are written to the caller's
// buffer, which must hold VMDB_PATH_SIZE bytes.
void
VmdbVmCfgKey(const char *str, const char *extra, char out[VMDBVMCFG_KEY_SIZE])
{
   SHA1_CTX sha;
   uint8_t digest[SHA1_HASH_LEN];
   SHA1Init(&sha);
   if (str != NULL) {
      SHA1Update(&sha, str, strlen(str));
   }
   if (extra != NULL) {
      SHA1Update(&sha, extra, strlen(extra));
   }
   SHA1Final(digest, &sha);
   unsigned long long key = 0;
   // Byte 0 ends up lowest whatever the machine's byte order: digest bytes 01 02 03 04 05 06 07 08
   // give "0807060504030201".
   for (int i = 7; i >= 0; i--) {
      key = (key << 8) | digest[i];
   }
   Str_Snprintf(out, VMDBVMCFG_KEY_SIZE, "%.16llx", key);
}

char *
VmdbVmCfg_HashString(const char *str, const char *extra)
{
   char key[VMDBVMCFG_KEY_SIZE];
   VmdbVmCfgKey(str, extra, key);
   return UTIL_STRDUP(key);
}

// The caller frees the result. Without a canonical form the path is hashed as given, so two
// spellings of one file can get different keys.
char *
VmdbVmCfg_HashConfigFile(const char *path, const char *extra)
{
   if (path == NULL) {
      return NULL;
   }
   char *canonical = Util_GetCanonicalPath(path);
   if (canonical == NULL) {
      Log("VmdbVmCfg_HashConfigFile: using input path in place of canonical path\n");
   }
   char *key = VmdbVmCfg_HashString(canonical != NULL ? canonical : path, extra);
   free(canonical);
   return key;
}

// fmt must contain exactly one %s, for the key. A NULL path leaves out empty.
static VmdbResult
Root(const char *fmt, const char *path, const char *extra, char *out)
{
   out[0] = '\0';
   if (path == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   char *key = VmdbVmCfg_HashConfigFile(path, extra);
   int n = Str_Snprintf(out, VMDB_PATH_SIZE, fmt, key);
   free(key);
   return n < 0 ? VMDB_E_INVALID_PATH : VMDB_S_OK;
}

VmdbResult
VmdbVmCfg_GetVMRoot(const char *path, const char *extra, char *out)
{
   return Root("/vm/#%s/", path, extra, out);
}

VmdbResult
VmdbVmCfg_GetProjRoot(const char *path, const char *extra, char *out)
{
   return Root("/proj/#%s/", path, extra, out);
}

VmdbResult
VmdbVmCfg_GetHostRoot(const char *hostId, char *out)
{
   out[0] = '\0';
   if (hostId == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   char key[VMDBVMCFG_KEY_SIZE];
   VmdbVmCfgKey(hostId, NULL, key);
   return Str_Snprintf(out, VMDB_PATH_SIZE, "/host2/#%s/", key) < 0 ? VMDB_E_INVALID_PATH
                                                                    : VMDB_S_OK;
}
