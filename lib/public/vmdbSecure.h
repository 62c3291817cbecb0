/*
 * vmdbSecure.h --
 *
 *    Security policies of the tree database: the standard policy, its text
 *    policy file and the SELinux variant of that file.  (The per-user
 *    policy is in vmuserSecPolicy.h.)
 *
 *    The standard policy sorts users and paths into named security groups;
 *    a matrix says what members of one group may do with the paths of
 *    another: nothing, read ("R"), or read, write and unset ("W").  Before
 *    any rule the diagonal is "W" and everything else "R".  The rules live
 *    in the database itself below a sub-policy root ("/access/" on a host):
 *
 *       secgroups/#k/rule      member: a path pattern ("/..."), else a user
 *       secgroups/#k/group     group name
 *       rules/#g1/group        g1, the users' group
 *       rules/#g1/#g2/group    g2, the paths' group
 *       rules/#g1/#g2/access   "R" or "W" (anything else grants nothing)
 *
 *    and every change there is compiled again into lookup tables; a
 *    changed sub-policy moves its group ids on, so no cache filled before
 *    the change validates after it.
 *
 *    Matching.  A path pattern covers a path when it is a prefix of it on a
 *    component boundary ("/vm/#1" covers "/vm/#1/x/" but not "/vm/#10/");
 *    "#/" in a pattern stands for any element name beginning with "#".
 *    More specific patterns are tried first.  The path map picks the
 *    sub-policy that judges a path by its longest from-prefix.
 *
 *    Contexts without a user (the process's own and the host services')
 *    are not judged; every peer's context carries one.  The policy's own
 *    subtree is judged like any other path: no group but the one that owns
 *    it should be given "W" on it.
 *
 *    Denials are logged ("VMDB: denied ( %s ) user=%s path=%s\n") and sent
 *    to the system-log sink at LOG_ERR; when the SELinux kernel reports
 *    permissive mode a denial is logged and then allowed.
 *
 *    Lock order: the policy's recursive mutex before the database lock.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vmdb.h"

/* The standard policy. */
VmdbSecPolicy *VmdbStdSecPolicy_Create(VmdbDb *db, uintptr_t ctxParam);
VmdbResult VmdbStdSecPolicy_AddSubPolicy(VmdbSecPolicy *policy, const char *root);
VmdbResult VmdbStdSecPolicy_RemoveSubPolicy(VmdbSecPolicy *policy, const char *root);
VmdbResult VmdbStdSecPolicy_AddPathMap(VmdbSecPolicy *policy, const char *root,
                                       const char *from, const char *to);
VmdbResult VmdbStdSecPolicy_RemovePathMap(VmdbSecPolicy *policy, const char *root,
                                          const char *from);
/* The standard policy's context on a poll loop, and its pending callbacks. */
VmdbResult VmdbSecPolicy_PollRegister(VmdbSecPolicy *policy, VmdbPoll *poll);
void VmdbSecPolicy_PollUnregister(VmdbSecPolicy *policy);
void VmdbSecPolicy_FireCallbacks(VmdbSecPolicy *policy);

/*
 * The policy file: dictionary lines.  "allow" = "<users' group> <paths'
 * group> <R|W>" (blanks or commas between); any other name is a group and
 * its value a member.  Written below `root` with `ctx`; always 0.
 */
VmdbResult VmdbStdSecPolicyFile_ParseSecPolicyFile(VmdbCtx *ctx, FILE *file, const char *root);

/*
 * The system log.  Denials go to the sink installed here (NULL restores
 * syslog(3)); tests install one to read them.
 */
typedef void (*VmdbSecSyslogFn)(int priority, const char *text);
void VmdbSecPolicy_SetSyslogSink(VmdbSecSyslogFn sink);

/*
 * The SELinux kernel behind a small interface.  The real one speaks to the
 * kernel through libselinux's context-text calls; tests install a fake.
 *
 *    ListSubjects  the subject contexts to consider: an allocated array of
 *                  allocated texts (free each and the array); 0, or -1 with
 *                  errno set when they cannot be listed.
 *    CheckContext  0 when the kernel accepts the context text, else -1
 *                  with errno.
 *    ComputeAccess what the subject may do to objects of the object
 *                  context, as VMDB_SELINUX_READ | VMDB_SELINUX_WRITE; 0,
 *                  or -1 with errno.
 *    GetEnforce    1 enforcing, 0 permissive, negative when unknown.
 */
#define VMDB_SELINUX_READ 2u
#define VMDB_SELINUX_WRITE 4u

typedef struct VmdbSELinuxKernel {
   int (*ListSubjects)(void *data, char ***contexts, size_t *count);
   int (*CheckContext)(void *data, const char *context);
   int (*ComputeAccess)(void *data, const char *subject, const char *object,
                        uint32_t *allowed);
   int (*GetEnforce)(void *data);
   void *data;
} VmdbSELinuxKernel;

/* Installs a kernel interface (copied); NULL restores the real one. */
void VmdbStdSecPolicySELinux_SetKernel(const VmdbSELinuxKernel *kernel);

/* 0 permissive, 1 enforcing, negative unknown (callers treat it as enforcing). */
int8_t VmdbStdSecPolicySELinux_IsEnforcing(void);

/*
 * Fills the standard policy's rules below `root` from the policy file's
 * path groups and the kernel's answers for every subject: users "U:<type>"
 * in group <type>, and "R" or "W" rules from each subject type to each
 * path type.  0, -1 when the subjects cannot be listed, or the first
 * failing database operation's code.
 */
VmdbResult VmdbStdSecPolicySELinux_ParseSecPolicy(VmdbCtx *ctx, FILE *file, const char *root);
VmdbResult VmdbSPSELinuxAddSecGroup(VmdbCtx *ctx, const char *group, const char *member,
                                    const char *root);
VmdbResult VmdbSPSELinuxCheckAccessRule(VmdbCtx *ctx, const char *subject,
                                        const char *object, const char *pathType,
                                        const char *root);
