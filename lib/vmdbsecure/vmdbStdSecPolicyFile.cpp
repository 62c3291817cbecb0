/*
 * vmdbStdSecPolicyFile.cpp --
 *
 *    The text policy file of the standard policy: dictionary lines, "allow"
 *    rules and security-group memberships, written into the database below
 *    a sub-policy root.
 */

#include <stdlib.h>
#include <string.h>

#include "dictll.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbSecureInt.h"

// Turns the policy text file into database entries below a root path. The parser reads one
// dictionary line at a time: the value of an "allow" line is split into three words and stored as
// a rule, and a line with another name is stored as a membership, its name being the group. root
// has to end in "/", since the writers append "rules/" or "secgroups/" straight to it. The
// splitter treats blanks, tabs, commas and line ends as separators, so "staff, vms rw" gives
// "staff", "vms" and "rw"; text after the third word is ignored.
bool
VmdbSecSplitRule(const char *value, char *g1, char *g2, char *access, size_t size)
{
   char *outs[3] = {g1, g2, access};
   const char *p = value;
   for (int i = 0; i < 3; i++) {
      p += strspn(p, " \t,\r\n");
      size_t len = strcspn(p, " \t,\r\n");
      // A missing word, or one that does not fit together with its terminator, fails the whole
      // rule. Words copied before that stay in the buffers, so the outputs count only when the
      // result is true.
      if (len == 0 || len >= size) {
         return false;
      }
      memcpy(outs[i], p, len);
      outs[i][len] = '\0';
      p += len;
   }
   return true;
}

// For "staff" and "vms" this writes "rules/#staff/group", "rules/#staff/#vms/group" and
// "rules/#staff/#vms/access" below root. Each step runs only if the one before it succeeded, and
// the first error is returned.
VmdbResult
VmdbSecWriteRule(VmdbCtx *ctx, const char *root, const char *userGroup, const char *pathGroup,
                 const char *access)
{
   /* A group name is one path component of the rules. */
   if (userGroup[0] == '\0' || pathGroup[0] == '\0' || strchr(userGroup, '/') != NULL ||
       strchr(pathGroup, '/') != NULL) {
      return VMDB_E_INVALID_ARG;
   }
   char path[VMDB_PATH_SIZE];
   VmdbResult res = VmdbSecPath(path, "%srules/#%s/group", root, userGroup);
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, userGroup);
   }
   if (res >= 0) {
      res = VmdbSecPath(path, "%srules/#%s/#%s/group", root, userGroup, pathGroup);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, pathGroup);
   }
   if (res >= 0) {
      res = VmdbSecPath(path, "%srules/#%s/#%s/access", root, userGroup, pathGroup);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, access);
   }
   return res < 0 ? res : VMDB_S_OK;
}

VmdbResult
VmdbSecWriteGroup(VmdbCtx *ctx, const char *root, const char *group, const char *member)
{
   char saved[VMDB_PATH_SIZE];
   char array[VMDB_PATH_SIZE];
   char rel[VMDB_PATH_SIZE];
   char path[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res < 0) {
      return res;
   }
   res = VmdbSecPath(array, "%ssecgroups/#", root);
   if (res >= 0) {
      // With the current path at "/", the new element's path comes back relative to the root, so
      // the "/" put in front of it below makes it absolute.
      res = Vmdb_SetCurrentPath(ctx, "/");
   }
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, array, rel);
   }
   if (res >= 0) {
      res = VmdbSecPath(path, "/%srule", rel);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, member);
   }
   if (res >= 0) {
      res = VmdbSecPath(path, "/%sgroup", rel);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, path, group);
   }
   // Put back after success and failure alike, because the context belongs to the caller.
   Vmdb_SetCurrentPath(ctx, saved);
   return res < 0 ? res : VMDB_S_OK;
}

VmdbResult
VmdbStdSecPolicyFile_ParseSecPolicyFile(VmdbCtx *ctx, FILE *file, const char *root)
{
   Warning("VmdbStdSecPolicyFile_ParseSecPolicyFile() using the security policy file\n");
   for (;;) {
      char *line = NULL;
      char *name = NULL;
      char *value = NULL;
      if (DictLL_ReadLine(file, &line, &name, &value) != DICTLL_LINE) {
         break;
      }
      // A line without a name or a value is passed over. So is a rule that does not split; reading
      // goes on with the next line.
      if (name != NULL && value != NULL) {
         if (strcmp(name, "allow") == 0) {
            Log("rules: '%s'\n", value);
            char g1[VMDB_PATH_SIZE], g2[VMDB_PATH_SIZE], access[VMDB_PATH_SIZE];
            if (VmdbSecSplitRule(value, g1, g2, access, sizeof g1)) {
               VmdbSecWriteRule(ctx, root, g1, g2, access);
            }
         } else {
            Log("secGroup: '%s', '%s'\n", name, value);
            VmdbSecWriteGroup(ctx, root, name, value);
         }
      }
      free(line);
      free(name);
      free(value);
   }
   return VMDB_S_OK;
}
