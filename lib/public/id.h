/*
 * id.h --
 *
 *    Changing the process's user and group ids, and the bracket in which a
 *    module does one privileged step.  Each id call gives 0, or -1 with errno;
 *    an id of -1 leaves that id unchanged.
 *
 *    The bracket makes the effective user id 0 only when the program runs
 *    set-user-id to the administrator (saved id 0); otherwise the work runs
 *    with the caller's own rights.  Ids belong to the whole process: a
 *    bracket in one thread changes the rights of all threads meanwhile.
 */
#pragma once

#include <stdbool.h>
#include <sys/types.h>

int Id_SetUid(uid_t uid);
int Id_SetGid(gid_t gid);
int Id_SetRESUid(uid_t ruid, uid_t euid, uid_t suid);
int Id_SetRESGid(gid_t rgid, gid_t egid, gid_t sgid);
int Id_SetREUid(uid_t ruid, uid_t euid);
int Id_SetREGid(gid_t rgid, gid_t egid);

/* Opens the bracket; the result goes to Id_EndSuperUser. */
bool Id_BeginSuperUser(void);
/* Closes it: effective id back to 0 if it was 0, else to the real id. */
void Id_EndSuperUser(bool wasSuperUser);

/*
 * The system calls under the wrappers: one table for the calls that take
 * 32-bit ids and one for the older calls.  A wrapper uses the first until it
 * answers ENOSYS, then the second from then on.
 */
typedef struct IdCalls {
   long (*setuid)(uid_t uid);
   long (*setgid)(gid_t gid);
   long (*setresuid)(uid_t r, uid_t e, uid_t s);
   long (*setresgid)(gid_t r, gid_t e, gid_t s);
   long (*setreuid)(uid_t r, uid_t e);
   long (*setregid)(gid_t r, gid_t e);
} IdCalls;

/* Tests replace the tables to play an older kernel; NULL restores them. */
void IdSetCallsForTest(const IdCalls *calls32, const IdCalls *calls16);
