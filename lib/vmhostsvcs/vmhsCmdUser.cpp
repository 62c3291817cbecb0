/*
 * vmhsCmdUser.cpp --
 *
 *    Who sent a command, and acting as that user around the work.
 *
 *    A command written through a connection carries the connection's user:
 *    a user name, or under the per-user security policy the number of a
 *    session.  A command's own "user" argument is a claim of the requester
 *    and counts only when the policy says the sending session is
 *    privileged; without such a policy it is ignored.
 *
 *    A command the host services write into their own tree (a step of a
 *    longer operation) has no connection: it carries the session of the
 *    command that caused it in its "user" node and is served as that
 *    session, never as nobody and never with a claim of its own.  Peers
 *    cannot forge one: whatever a connection writes lands in command
 *    elements named after that connection.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "impersonate.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmdbPath.h"
#include "vmdbWalk.h"
#include "vmhsInt.h"
#include "vmuserSecPolicy.h"

/* A session number as the policy writes it: digits only. */
static bool
VMHSParseSession(const char *text, int32_t *id)
{
   if (text == NULL || text[0] == '\0' || strspn(text, "0123456789") != strlen(text) ||
       strlen(text) > 9) {
      return false;
   }
   *id = (int32_t)strtol(text, NULL, 10);
   return true;
}

static char *
VMHSSessionUser(VmdbSecPolicy *policy, const char *session)
{
   int32_t id;
   return VMHSParseSession(session, &id) ? VmuSP_GetUserName(policy, id) : NULL;
}

/*
 * A command of this process's own: the session it carries stands where a
 * connection's user would, and there is no further claim.
 */
static VmdbResult
VMHSLocalCmdAuth(VmdbCtx *ctx, const char *cmdPath, VmdbCmdAuthInfo *info)
{
   char userPath[VMDB_PATH_SIZE];
   const char *id = strstr(cmdPath, "/##") + 3;
   const char *end = strchr(id, '/');
   if (end == NULL ||
       Str_Snprintf(userPath, sizeof userPath, "%.*suser/", (int)(end + 1 - cmdPath), cmdPath) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   VmdbResult res = Vmdb_AllocGet(ctx, NULL, userPath, &info->cnxUser);
   return res == VMDB_E_MEMORY ? res : VMDB_S_OK;
}

/*
 * The session (and, when `name` is given, its user's name) that a command
 * is served for; both allocated.
 */
static VmdbResult
VMHSCmdAuth(VmdbCtx *ctx, const char *cmdPath, const char *logFmt, char **session,
            char **name)
{
   *session = NULL;
   if (name != NULL) {
      *name = NULL;
   }
   VmdbCmdAuthInfo info = {NULL, NULL};
   VmdbResult res = VmdbCmdIsLocal(cmdPath) == 1 ? VMHSLocalCmdAuth(ctx, cmdPath, &info)
                                                  : Vmdb_GetCmdAuthInfo(ctx, NULL, cmdPath, &info);
   if (res < 0 || info.cnxUser == NULL || info.cnxUser[0] == '\0') {
      if (logFmt != NULL) {
         Log(logFmt, cmdPath);
      }
      free(info.cnxUser);
      free(info.cmdUser);
      return VMDB_E_INVALID_ARG;
   }
   VmdbSecPolicy *policy = VmdbDb_GetSecPolicy(Vmdb_GetDb(ctx));
   if (policy == NULL || !VmuSP_IsUserPolicy(policy)) {
      free(info.cmdUser);
      *session = info.cnxUser;
      if (name != NULL) {
         *name = UTIL_STRDUP(info.cnxUser);
      }
      return VMDB_S_OK;
   }

   char *first = VMHSSessionUser(policy, info.cnxUser);
   res = first != NULL ? VMDB_S_OK : VMDB_E_ACCESS;
   char *chosen = info.cnxUser;
   char *chosenName = first;
   if (res >= 0 && info.cmdUser != NULL && info.cmdUser[0] != '\0' &&
       VmuSP_IsAdminUser(policy, first)) {
      /* A privileged session acts for the user it names, or not at all. */
      chosen = info.cmdUser;
      chosenName = VMHSSessionUser(policy, info.cmdUser);
      free(first);
      first = NULL;
      res = chosenName != NULL ? VMDB_S_OK : VMDB_E_ACCESS;
   }
   if (res < 0) {
      Log(LGPFX "Cannot name the user of %s\n", cmdPath);
      free(chosenName);
      free(info.cnxUser);
      free(info.cmdUser);
      return res;
   }
   *session = UTIL_STRDUP(chosen);
   if (name != NULL) {
      *name = chosenName;
   } else {
      free(chosenName);
   }
   free(info.cnxUser);
   free(info.cmdUser);
   return VMDB_S_OK;
}

VmdbResult
VMHSGetCmdUser(VmdbCtx *ctx, const char *cmdPath, char **user, char **second)
{
   if (second != NULL) {
      *second = NULL;
   }
   char *session = NULL;
   VmdbResult res = VMHSCmdAuth(ctx, cmdPath, "VMHS: Command auth info failed on: %s\n",
                                &session, user);
   free(session);
   return res;
}

VmdbResult
VMHSGetCmdSession(VmdbCtx *ctx, const char *cmdPath, char **session)
{
   return VMHSCmdAuth(ctx, cmdPath, "VMHS: GetCmdSession: Command auth info failed on: %s\n",
                      session, NULL);
}

VmdbResult
VMHSCmdCarryUser(VmdbCtx *ctx, const char *cause, const char *elem)
{
   char *session = NULL;
   char path[VMDB_PATH_SIZE];
   /* A cause served for nobody hands on nobody: the chained command is
    * then refused wherever it needs a user. */
   if (VMHSCmdAuth(ctx, cause, NULL, &session, NULL) < 0) {
      return VMDB_S_OK;
   }
   VmdbResult res = VmdbPath_Join(elem, "user", path) != NULL ? Vmdb_Set(ctx, path, session)
                                                               : VMDB_E_INVALID_PATH;
   free(session);
   return res;
}

bool
VMHSImpersonate(VMHSState *state, const char *user)
{
   if (state->flags & VMHS_SINGLE_USER) {
      return true;
   }
   if (user == NULL || !Impersonate_Enabled(user, NULL, NULL) || !Impersonate_Do()) {
      Log("VMHS: Couldnt impersonate for: %s\n", user != NULL ? user : "(null)");
      return false;
   }
   return true;
}

void
VMHSUnimpersonate(VMHSState *state)
{
   if (!(state->flags & VMHS_SINGLE_USER) && !Impersonate_Undo()) {
      Panic("Unable to revert from impersonation\n");
   }
}
