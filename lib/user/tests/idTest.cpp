/*
 * User id wrappers: the fallback to the older calls, and the privilege
 * bracket in a process that is not set-user-id.
 */

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "childProcess.h"
#include "id.h"
#include "impersonate.h"

namespace {

int gCalls32, gCalls16;

long NoSys(uid_t, uid_t, uid_t) { gCalls32++; errno = ENOSYS; return -1; }
long NoSys1(uid_t) { gCalls32++; errno = ENOSYS; return -1; }
long NoSys2(uid_t, uid_t) { gCalls32++; errno = ENOSYS; return -1; }
long Old3(uid_t, uid_t, uid_t) { gCalls16++; return 0; }
long Old1(uid_t) { gCalls16++; return 0; }
long Old2(uid_t, uid_t) { gCalls16++; return 0; }

} // namespace

TEST(Id, FirstEnosysSwitchesEveryWrapperToTheOlderCalls)
{
   IdCalls none = {NoSys1, NoSys1, NoSys, NoSys, NoSys2, NoSys2};
   IdCalls old = {Old1, Old1, Old3, Old3, Old2, Old2};
   IdSetCallsForTest(&none, &old);
   EXPECT_EQ(0, Id_SetRESUid((uid_t)-1, (uid_t)-1, (uid_t)-1));
   EXPECT_EQ(1, gCalls32);
   EXPECT_EQ(1, gCalls16);
   EXPECT_EQ(0, Id_SetUid(getuid()));
   EXPECT_EQ(0, Id_SetREGid((gid_t)-1, (gid_t)-1));
   EXPECT_EQ(1, gCalls32) << "later calls go straight to the older ones";
   EXPECT_EQ(3, gCalls16);
   IdSetCallsForTest(NULL, NULL);
}

TEST(Id, RealCallsAndBracketWithoutSetUserId)
{
   // Unchanged ids succeed through the real system calls.
   EXPECT_EQ(0, Id_SetRESUid((uid_t)-1, (uid_t)-1, (uid_t)-1));
   EXPECT_EQ(0, Id_SetRESGid((gid_t)-1, (gid_t)-1, (gid_t)-1));

   // As an ordinary user (dropped for good in a child when we run as root)
   // the bracket cannot gain rights: the effective id stays the user's.
   ChildResult r = RunInChild([] {
      if (getuid() == 0 && (setgid(65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
         _exit(3);
      }
      uid_t before = geteuid();
      bool was = Id_BeginSuperUser();
      uid_t inside = geteuid();
      Id_EndSuperUser(was);
      _exit(!was && inside == before && geteuid() == before ? 0 : 4);
   });
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(0, r.status);
}

TEST(Impersonate, ReportsSuccessAndChangesNothing)
{
   uid_t before = geteuid();
   EXPECT_TRUE(Impersonate_Enabled("nobody", NULL, NULL));
   EXPECT_TRUE(Impersonate_Owner("/etc/passwd"));
   EXPECT_TRUE(Impersonate_Do());
   char *who = Impersonate_Who();
   EXPECT_STREQ("", who);
   free(who);
   EXPECT_TRUE(Impersonate_Undo());
   EXPECT_EQ(before, geteuid());
}
