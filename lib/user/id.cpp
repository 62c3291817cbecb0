/*
 * id.cpp --
 *
 *    User and group id wrappers.  The 32-bit calls are used while the kernel
 *    has them; the first ENOSYS switches every wrapper to the older calls for
 *    good.  The flag only ever goes from set to clear, so a race is harmless.
 *
 *    On x86_64 the kernel has only one family of set-id calls; the "older"
 *    table then goes through the C library, which is what an older kernel
 *    would have left us.
 */

#include <atomic>
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "id.h"
#include "util.h"

namespace {

long Sys32SetUid(uid_t u) { return syscall(SYS_setuid, u); }
long Sys32SetGid(gid_t g) { return syscall(SYS_setgid, g); }
long Sys32SetResUid(uid_t r, uid_t e, uid_t s) { return syscall(SYS_setresuid, r, e, s); }
long Sys32SetResGid(gid_t r, gid_t e, gid_t s) { return syscall(SYS_setresgid, r, e, s); }
long Sys32SetReUid(uid_t r, uid_t e) { return syscall(SYS_setreuid, r, e); }
long Sys32SetReGid(gid_t r, gid_t e) { return syscall(SYS_setregid, r, e); }

long LibcSetUid(uid_t u) { return setuid(u); }
long LibcSetGid(gid_t g) { return setgid(g); }
long LibcSetResUid(uid_t r, uid_t e, uid_t s) { return setresuid(r, e, s); }
long LibcSetResGid(gid_t r, gid_t e, gid_t s) { return setresgid(r, e, s); }
long LibcSetReUid(uid_t r, uid_t e) { return setreuid(r, e); }
long LibcSetReGid(gid_t r, gid_t e) { return setregid(r, e); }

const IdCalls kCalls32 = {Sys32SetUid, Sys32SetGid, Sys32SetResUid,
                          Sys32SetResGid, Sys32SetReUid, Sys32SetReGid};
const IdCalls kCalls16 = {LibcSetUid, LibcSetGid, LibcSetResUid,
                          LibcSetResGid, LibcSetReUid, LibcSetReGid};

const IdCalls *gCalls32 = &kCalls32;
const IdCalls *gCalls16 = &kCalls16;
std::atomic<bool> gHave32{true};

/* Runs `call` on the 32-bit table, falling back for good on ENOSYS. */
template <typename F>
int
IdCall(F call)
{
   if (gHave32) {
      long r = call(gCalls32);
      if (!(r == -1 && errno == ENOSYS)) {
         return (int)r;
      }
      gHave32 = false;
   }
   return (int)call(gCalls16);
}

} // namespace

int Id_SetUid(uid_t u) { return IdCall([=](const IdCalls *c) { return c->setuid(u); }); }
int Id_SetGid(gid_t g) { return IdCall([=](const IdCalls *c) { return c->setgid(g); }); }

int
Id_SetRESUid(uid_t r, uid_t e, uid_t s)
{
   return IdCall([=](const IdCalls *c) { return c->setresuid(r, e, s); });
}

int
Id_SetRESGid(gid_t r, gid_t e, gid_t s)
{
   return IdCall([=](const IdCalls *c) { return c->setresgid(r, e, s); });
}

int Id_SetREUid(uid_t r, uid_t e) { return IdCall([=](const IdCalls *c) { return c->setreuid(r, e); }); }
int Id_SetREGid(gid_t r, gid_t e) { return IdCall([=](const IdCalls *c) { return c->setregid(r, e); }); }

bool
Id_BeginSuperUser(void)
{
   bool wasSuperUser = geteuid() == 0;
   if (!wasSuperUser) {
      int savedErrno = errno;
      Id_SetRESUid((uid_t)-1, 0, (uid_t)-1);   // fails unless set-user-id root
      errno = savedErrno;
   }
   return wasSuperUser;
}

void
Id_EndSuperUser(bool wasSuperUser)
{
   int savedErrno = errno;
   Id_SetRESUid((uid_t)-1, wasSuperUser ? 0 : getuid(), (uid_t)-1);
   errno = savedErrno;
}

void
IdSetCallsForTest(const IdCalls *calls32, const IdCalls *calls16)
{
   gCalls32 = calls32 != NULL ? calls32 : &kCalls32;
   gCalls16 = calls16 != NULL ? calls16 : &kCalls16;
   gHave32 = true;
}
