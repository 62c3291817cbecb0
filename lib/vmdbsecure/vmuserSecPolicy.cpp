/*
 * vmuserSecPolicy.cpp --
 *
 *    The per-user policy: state, rights, access and command checks (see
 *    vmuserSecPolicy.h).  Sessions, machines and the published tree are in
 *    vmuserSecPolicySession.cpp.
 */

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmuserSecPolicyInt.h"

namespace {

/* Host access: built-in, failing closed. */

bool
BuiltinLookupUser(void *, const char *user, uid_t *uid, int *error)
{
   struct passwd pw;
   struct passwd *found = NULL;
   char buf[4096];
   int rc = getpwnam_r(user, &pw, buf, sizeof buf, &found);
   // getpwnam_r returns 0 with a null result when the user does not exist, so *error is 0 for an
   // unknown user and an errno value for a failed lookup. VmuSPUserClass picks its log text by
   // that difference.
   if (rc != 0 || found == NULL) {
      *error = rc;
      return false;
   }
   *uid = pw.pw_uid;
   return true;
}

bool
BuiltinProbeFile(void *, const char *user, const char *path, bool *canRead, bool *canStat,
                 bool *canWrite)
{
   *canRead = *canStat = *canWrite = false;
   struct passwd pw;
   struct passwd *found = NULL;
   char buf[4096];
   // An unknown user ends here with the three flags already cleared, so a caller that ignored the
   // result would still see no access.
   if (getpwnam_r(user, &pw, buf, sizeof buf, &found) != 0 || found == NULL) {
      return false;
   }
   return VmuSP_ProbeFileAs(pw.pw_uid, pw.pw_gid, pw.pw_name, path, canRead, canStat, canWrite);
}

bool
BuiltinAuthenticate(void *, const char *, const char *)
{
   /* No account service is wired in: nothing authenticates. */
   return false;
}

// Both the initial value of gOps and what a null argument to VmuSP_SetHostOps brings back.
const VmuSPHostOps kBuiltinOps = {BuiltinLookupUser, BuiltinProbeFile, BuiltinAuthenticate,
                                  NULL};
// Held only while gOps is copied in or out; the operations themselves run without it.
std::mutex gOpsLock;
VmuSPHostOps gOps = kBuiltinOps;

}  // namespace

void
VmuSP_SetHostOps(const VmuSPHostOps *ops)
{
   std::lock_guard<std::mutex> g(gOpsLock);
   gOps = ops != NULL ? *ops : kBuiltinOps;
}

// Returns a copy, so that the function pointers and the data pointer used in one call stay a
// matching set even if VmuSP_SetHostOps replaces them meanwhile, and so that a slow lookup or
// probe does not hold the lock.
VmuSPHostOps
VmuSPHostOpsGet(void)
{
   std::lock_guard<std::mutex> g(gOpsLock);
   return gOps;
}

bool
VmuSP_Authenticate(const char *user, const char *password)
{
   VmuSPHostOps ops = VmuSPHostOpsGet();
   return user != NULL && password != NULL && ops.Authenticate(ops.data, user, password);
}

/* Offsets and strings in the state's allocator. */

char *
VmuSPStr(VmuSP *h, MemOffset off)
{
   // Offset 0 stands for "no string": VmuSPStrDup yields it for NULL, and callers such as
   // VmuSPCreateRights compare the pointer returned here with NULL.
   return (char *)MemAlloc_ToPtr(&h->alloc, off);
}

MemOffset
VmuSPStrDup(VmuSP *h, const char *s)
{
   if (s == NULL) {
      return 0;
   }
   char *copy = MemAlloc_Strdup(&h->alloc, s);
   ASSERT_MEM_ALLOC(copy);
   return MemAlloc_ToOffset(&h->alloc, copy);
}

void
VmuSPFree(VmuSP *h, MemOffset off)
{
   // Skipping offset 0 lets a record with optional strings be freed field by field without testing
   // each one.
   if (off != 0) {
      h->alloc.free(&h->alloc, MemAlloc_ToPtr(&h->alloc, off));
   }
}

// The memory is zeroed, and callers depend on it: fields they leave unset read as 0, which means
// "no string", "no check" or an empty table.
void *
VmuSPAlloc(VmuSP *h, size_t size)
{
   void *p = h->alloc.zalloc(&h->alloc, 1, size);
   ASSERT_MEM_ALLOC(p);
   return p;
}

// Accepts plain decimal digits up to INT32_MAX, so a valid id is never negative. "-1", "+5" and "
// 5" fail the digit test; "2147483648" has the permitted ten characters but fails the range test.
// Ten digits cannot overflow the long long used for the conversion.
bool
VmuSPParseId(const char *text, int32_t *id)
{
   if (text == NULL || text[0] == '\0' || strspn(text, "0123456789") != strlen(text) ||
       strlen(text) > 10) {
      return false;
   }
   long long v = strtoll(text, NULL, 10);
   if (v > INT32_MAX) {
      return false;
   }
   *id = (int32_t)v;
   return true;
}

/* Probes in a child that has become the user; the parent keeps its ids. */
bool
VmuSP_ProbeFileAs(uid_t uid, gid_t gid, const char *groupsOf, const char *path, bool *canRead,
                  bool *canStat, bool *canWrite)
{
   *canRead = *canStat = *canWrite = false;
   // The identity change happens in a child because it cannot be undone there. The answers come
   // back in the exit status: a file that opens for reading and can be examined but not written
   // gives 1 | 2 = 3.
   pid_t pid = fork();
   if (pid < 0) {
      return false;
   }
   if (pid == 0) {
      // Groups are set first, then the group id, then the user id, because a process that has
      // given up its privileged user id may no longer change the other two. If the process already
      // runs under the wanted ids, nothing is switched, so the probe also works without
      // privileges.
      if ((geteuid() != uid || getegid() != gid) &&
          ((groupsOf != NULL ? initgroups(groupsOf, gid) : setgroups(0, NULL)) != 0 ||
           setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)) {
         // The result bits add up to at most 7, so 64 cannot be mistaken for an answer. _exit
         // avoids running the parent's exit handlers and flushing its copied stdio buffers.
         _exit(64);
      }
      if (geteuid() != uid) {
         _exit(64);
      }
      int bits = 0;
      // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
      // becoming the controlling one. Neither open creates or truncates, so the probed file is
      // left unchanged.
      int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd >= 0) {
         bits |= 1;
         struct stat st;
         if (fstat(fd, &st) == 0) {
            bits |= 2;
         }
         close(fd);
         fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
         if (fd >= 0) {
            bits |= 4;
            close(fd);
         }
      }
      _exit(bits);
   }
   int status = 0;
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   // A child killed by a signal or unable to become the user reports failure, which is different
   // from a successful probe that found no access.
   if (!WIFEXITED(status) || WEXITSTATUS(status) == 64) {
      return false;
   }
   int bits = WEXITSTATUS(status);
   *canRead = (bits & 1) != 0;
   *canStat = (bits & 2) != 0;
   *canWrite = (bits & 4) != 0;
   return true;
}

VmuSPSession *
VmuSPFindSession(VmuSP *h, int32_t id)
{
   VmuSPState *s = h->state;
   if (!LookupTable_Contains(&s->sessions, id, &h->alloc)) {
      return NULL;
   }
   return (VmuSPSession *)MemAlloc_ToPtr(&h->alloc,
                                         LookupTable_Get(&s->sessions, id, &h->alloc));
}

// Searches by configuration path, comparing the strings exactly. Slots can be empty after a
// removal, hence the test for each index. *index is written only when a machine is found.
VmuSPMachine *
VmuSPFindMachine(VmuSP *h, const char *cfgPath, int32_t *index)
{
   VmuSPState *s = h->state;
   for (int32_t i = 0; i < LookupTable_Size(&s->machines); i++) {
      if (LookupTable_Contains(&s->machines, i, &h->alloc)) {
         VmuSPMachine *m = (VmuSPMachine *)MemAlloc_ToPtr(
            &h->alloc, LookupTable_Get(&s->machines, i, &h->alloc));
         if (strcmp(VmuSPStr(h, m->cfg), cfgPath) == 0) {
            if (index != NULL) {
               *index = i;
            }
            return m;
         }
      }
   }
   return NULL;
}

VmuSPVmRights *
VmuSPFindVmRights(VmuSP *h, VmuSPSession *sess, int32_t machine)
{
   if (!LookupTable_Contains(&sess->vmRights, machine, &h->alloc)) {
      return NULL;
   }
   return (VmuSPVmRights *)MemAlloc_ToPtr(
      &h->alloc, LookupTable_Get(&sess->vmRights, machine, &h->alloc));
}

/* Rights. */

uint32_t
VmuSPUserClass(VmuSP *h, const char *user)
{
   VmuSPState *s = h->state;
   // The management user counts as administrator only while the switch is on, and is recognised by
   // name before the account lookup, so it needs no account on the host.
   if (s->mgmtEnabled && s->mgmtUser != 0 && strcmp(VmuSPStr(h, s->mgmtUser), user) == 0) {
      return VMUSP_HOST_ADMIN;
   }
   VmuSPHostOps ops = VmuSPHostOpsGet();
   uid_t uid;
   int error = 0;
   if (!ops.LookupUser(ops.data, user, &uid, &error)) {
      Log("Failed to get password entry for : %s. Reason: %s\n", user,
          error != 0 ? strerror(error) : "no such user");
      return VMUSP_HOST_USER;
   }
   return uid == 0 ? VMUSP_HOST_ADMIN : VMUSP_HOST_USER;
}

// Whether a user may create machines is measured by write access to one file. If no such file is
// set, or it cannot be examined, the right is granted; if the probe itself fails, it is withheld.
static uint32_t
VmuSPCreateRights(VmuSP *h, const char *user)
{
   VmuSPState *s = h->state;
   const char *file = VmuSPStr(h, s->hostRightsFile);
   struct stat st;
   if (file == NULL || stat(file, &st) != 0) {
      return VMUSP_HOST_CREATE;
   }
   VmuSPHostOps ops = VmuSPHostOpsGet();
   bool r, x, w;
   if (!ops.ProbeFile(ops.data, user, file, &r, &x, &w)) {
      Log("SP: VmuSPCreateRights: Unable to impersonate: %s, %s\n", file, user);
      return 0;
   }
   return w ? VMUSP_HOST_CREATE : 0;
}

uint32_t
VmuSPHostRights(VmuSP *h, const char *user)
{
   return VmuSPUserClass(h, user) | VmuSPCreateRights(h, user);
}

// Starts from 7 for an administrator or 0 otherwise, and the file probe can only add bits. When a
// private user is set, another user is not probed and keeps just the starting value. The
// permissions nest: a file that can be read and examined but not written gives read and execute,
// and write needs both of these first.
uint32_t
VmuSPMachineRights(VmuSP *h, const char *user, uint32_t hostRights, const char *cfgPath,
                   const char *privateUser)
{
   uint32_t rights = (hostRights & VMUSP_HOST_ADMIN) != 0 ? 7 : 0;
   if (privateUser != NULL && strcmp(privateUser, user) != 0) {
      return rights;
   }
   VmuSPHostOps ops = VmuSPHostOpsGet();
   bool r, x, w;
   if (!ops.ProbeFile(ops.data, user, cfgPath, &r, &x, &w)) {
      Log("SP: Failed to impersonate as : %s\n", user);
      return rights;
   }
   if (r) {
      rights |= VMUSP_VM_READ;
      if (x) {
         rights |= VMUSP_VM_EXECUTE;
         if (w) {
            rights |= VMUSP_VM_WRITE;
         }
      }
   }
   return rights;
}

/* The rights tables. */

namespace {

struct RightsRow {
   const char *path;
   uint32_t read, write, unset;
   uint8_t writeCheck;
};

// A mask is ANDed with the rights word, so one shared bit grants the operation and a mask of 0
// refuses it to everybody. With read 5 and write 4, a rights value of 1 may read (1 & 5 = 1) but
// not write (1 & 4 = 0). The paths contain bare "#" and "##" because Normalise strips the element
// names before the lookup.
const RightsRow kHostRows[] = {
   {"/", 5, 0, 0, 0},
   {"/access/", 4, 4, 4, 0},
   {"/appdata/", 0, 0, 0, 0},
   {"/db/connection/", 0, 0, 0, 0},
   {"/db/info/", 5, 5, 5, 0},
   {"/rmtDb/", 0, 0, 0, 0},
   {"/stats/", 5, 0, 0, 0},
   {"/stats/cmd/", 4, 4, 4, 0},
   {"/zorkernel/", 4, 4, 4, 0},
   {"/user/", 0, 0, 0, 0},
   {"/host2/#/lanxState/", 5, 4, 4, 0},
   {"/host2/#/setup/sslSettings/", 5, 4, 4, 0},
   {"/host2/#/settingsState/", 5, 4, 4, 0},
   {"/host2/#/util/", 5, 5, 5, 0},
   {"/host2/#/users/", 4, 4, 4, 0},
   {"/host2/#/vms/runningvms/", 4, 0, 0, 0},
   {"/host2/#/vms/list/", 4, 0, 0, 0},
   {"/host2/#/cmd/", 5, 4, 4, 0},
   {"/host2/#/vms/cmd/", 5, 5, 5, 0},
   {"/host2/#/vms/cmd/##/op/register/in/cfgPath/", 5, 5, 5, VMUSP_CHECK_CFG},
   {"/host2/#/vms/cmd/##/op/unregister/in/cfgPath/", 5, 5, 5, VMUSP_CHECK_CFG},
   {"/host2/#/util/vm/cmd/##/op/createVM/in/file/", 5, 6, 6, 0},
   {"/host2/#/util/vm/cmd/##/op/createVMCfg/in/file/", 5, 6, 6, 0},
   {"/host2/#/util/disk/cmd/##/op/createDisk/in/file/", 5, 6, 6, 0},
   {"/host2/#/util/vm/cmd/##/op/deleteVM/in/cfgPath/", 5, 5, 5, VMUSP_CHECK_CFG},
};

const RightsRow kMachineRows[] = {
   {"/", 7, 6, 6, 0},
   {"/ruk/rawCfgState/", 7, 4, 4, 0},
   {"/ruk/cfgState/req/#/val/", 7, 4, 4, 0},
   {"/cmd/##/op/", 7, 6, 6, VMUSP_CHECK_VMCMD},
};

// Used for the registered, list and statistics tables alike. The zero masks for write and unset
// make these nodes read-only for sessions.
const RightsRow kListRows[] = {
   {"/", 7, 0, 0, 0},
};

void
FillTable(VmuSP *h, PathInfoTable *t, const RightsRow *rows, size_t n)
{
   PathInfoTable_Init(t, (int32_t)n, &h->alloc);
   for (size_t i = 0; i < n; i++) {
      VmuSPRights *r = (VmuSPRights *)VmuSPAlloc(h, sizeof *r);
      r->read = rows[i].read;
      r->write = rows[i].write;
      r->unset = rows[i].unset;
      // The other two slots stay 0, which is VMUSP_CHECK_NONE, because the record was allocated
      // zeroed.
      r->check[1] = rows[i].writeCheck;
      PathInfoTable_Insert(t, rows[i].path, MemAlloc_ToOffset(&h->alloc, r), &h->alloc);
   }
}

}  // namespace

void
VmuSPDestroyRightsTable(VmuSP *h, PathInfoTable *t)
{
   // A table that was never filled is still zeroed, so the first build in VmuSP_Create has nothing
   // to release here. For a filled one, the records are freed before the table that holds their
   // offsets.
   if (t->entries == 0) {
      return;
   }
   PathInfoTable_IterStart(t);
   int32_t i;
   while (PathInfoEntry *e = PathInfoTable_IterNext(t, &i, &h->alloc)) {
      VmuSPFree(h, e->value);
   }
   PathInfoTable_Destroy(t, &h->alloc);
}

// Empties and refills the tables in place. The objects store the offsets of these table
// structures, so they stay valid across a rebuild; placing the tables elsewhere would leave the
// objects pointing at the old spot.
void
VmuSPBuildRightsTables(VmuSP *h)
{
   VmuSPState *s = h->state;
   for (int i = 0; i < VMUSP_NUM_TABLES; i++) {
      VmuSPDestroyRightsTable(h, &s->rights[i]);
   }
   FillTable(h, &s->rights[VMUSP_TABLE_MACHINE], kMachineRows, ARRAYSIZE(kMachineRows));
   FillTable(h, &s->rights[VMUSP_TABLE_REGISTERED], kListRows, ARRAYSIZE(kListRows));
   FillTable(h, &s->rights[VMUSP_TABLE_LIST], kListRows, ARRAYSIZE(kListRows));
   FillTable(h, &s->rights[VMUSP_TABLE_STATS], kListRows, ARRAYSIZE(kListRows));
   FillTable(h, &s->rights[VMUSP_TABLE_HOST], kHostRows, ARRAYSIZE(kHostRows));
}

/* Checks. */

namespace {

/* "#ab12" -> "#", "##7" -> "##" for every component. */
void
Normalise(const char *rest, char *out, size_t size)
{
   // The loops keep one byte free for the terminator and cut longer input. "/cmd/##7/op/" becomes
   // "/cmd/##/op/", while a "#" in the middle of a component is copied as it stands.
   size_t o = 0;
   const char *p = rest;
   while (*p != '\0' && o + 1 < size) {
      bool componentStart = p == rest || p[-1] == '/';
      if (componentStart && *p == '#') {
         while (*p == '#' && o + 1 < size) {
            out[o++] = *p++;
         }
         while (*p != '\0' && *p != '/') {
            p++;
         }
         continue;
      }
      out[o++] = *p++;
   }
   out[o] = '\0';
}

// An administrator passes at once, even with a null value. A registered machine is judged by the
// rights stored in the session, and an unregistered path by probing the file as the session's
// user; both cases require write.
bool
CheckCfgPath(VmuSP *h, uint32_t rights, const char *value, VmuSPSession *sess)
{
   (void)rights;
   if ((sess->hostRights & VMUSP_HOST_ADMIN) != 0) {
      return true;
   }
   if (value == NULL) {
      return false;
   }
   int32_t index;
   VmuSPMachine *m = VmuSPFindMachine(h, value, &index);
   if (m != NULL) {
      VmuSPVmRights *vr = VmuSPFindVmRights(h, sess, index);
      return vr != NULL && (vr->rights & VMUSP_VM_WRITE) != 0;
   }
   uint32_t r = VmuSPMachineRights(h, VmuSPStr(h, sess->user), sess->hostRights, value, NULL);
   return (r & VMUSP_VM_WRITE) != 0;
}

// Applies to a value set on the operation node itself. For the listed operations the row's mask is
// not enough and the machine's write right is needed as well; other operations pass on the mask
// alone.
bool
CheckVmCmd(uint32_t rights, const char *rest, const char *value)
{
   static const char *const kGuarded[] = {"setRawCfgState", "createSnapshot",
                                          "revertToSnapshot", "removeSnapshot"};
   if (strcmp(rest, "/cmd/##/op/") != 0 || value == NULL) {
      return true;
   }
   for (const char *op : kGuarded) {
      if (strcmp(value, op) == 0) {
         return (rights & VMUSP_VM_WRITE) != 0;
      }
   }
   return true;
}

}  // namespace

// Works through two lookups: the object table tells which host or machine node the path belongs
// to, and that object's rights table gives the masks for the remainder. The masks are tested
// against the session's host rights or against its stored rights on the machine. Without a host
// id, a live session, a matching row or a shared bit, the answer is VMDB_E_ACCESS. The function
// takes no lock of its own, unlike VmuSP_CheckChangeVM.
VmdbResult
VmuSP_CheckAccess(VmdbSecPolicy *handle, const char *session, const char *path,
                  VmdbAction action, const char *value)
{
   if (session == NULL) {
      return VMDB_S_OK;   // the process's own contexts
   }
   VmuSP *h = (VmuSP *)handle;
   VmuSPState *s = h->state;
   if (s->hostId == 0) {
      return VMDB_E_ACCESS;
   }
   int32_t id;
   if (!VmuSPParseId(session, &id)) {
      Log("SP: Not a session: '%s' Path: %s\n", session, path);
      return VMDB_E_ACCESS;
   }
   int32_t prefix = 0;
   PathInfoEntry *oe = PathInfoTable_Lookup(&s->objects, path, &prefix, NULL, &h->alloc);
   if (oe == NULL) {
      Log("SP: Not found in path table: %s\n", path);
      return VMDB_E_ACCESS;
   }
   VmuSPObject *obj = (VmuSPObject *)MemAlloc_ToPtr(&h->alloc, oe->value);
   char rest[VMDB_PATH_SIZE];
   // prefix is the length of the part covered by the object. For an object at "/vm/#a" and the
   // path "/vm/#a/cmd/##3/op/", the remainder "/cmd/##3/op/" is normalised to "/cmd/##/op/", which
   // is how the row is spelled.
   Normalise(path + prefix, rest, sizeof rest);
   PathInfoTable *table = (PathInfoTable *)MemAlloc_ToPtr(&h->alloc, obj->rightsTable);
   PathInfoEntry *re = PathInfoTable_Lookup(table, rest, NULL, NULL, &h->alloc);
   VmuSPSession *sess = VmuSPFindSession(h, id);
   if (sess == NULL) {
      Log("SP: Couldnt find user in GetSecAccess: %d Path: %s, Action: %d\n", id, path,
          (int)action);
      return VMDB_E_ACCESS;
   }
   if (re == NULL) {
      return VMDB_E_ACCESS;
   }
   uint32_t rights;
   if (obj->kind == VMUSP_OBJ_HOST) {
      rights = sess->hostRights;
   } else {
      VmuSPVmRights *vr = VmuSPFindVmRights(h, sess, obj->machine);
      if (vr == NULL) {
         Log("SP: Couldnt find vm in GetSecAccess: user: %d Path: %s, Action: %d: VM pos: %d\n",
             id, path, (int)action, obj->machine);
         return VMDB_E_ACCESS;
      }
      rights = vr->rights;
   }
   VmuSPRights *entry = (VmuSPRights *)MemAlloc_ToPtr(&h->alloc, re->value);
   uint32_t mask = action == VMDB_ACTION_GET ? entry->read
                   : action == VMDB_ACTION_SET ? entry->write : entry->unset;
   if ((rights & mask) == 0) {
      return VMDB_E_ACCESS;
   }
   // The tests that look at the value run in the publisher alone; elsewhere the masks decide.
   if (!s->publisher) {
      return VMDB_S_OK;
   }
   switch (entry->check[action]) {
   case VMUSP_CHECK_CFG:
      return CheckCfgPath(h, rights, value, sess) ? VMDB_S_OK : VMDB_E_ACCESS;
   case VMUSP_CHECK_VMCMD:
      return CheckVmCmd(rights, rest, value) ? VMDB_S_OK : VMDB_E_ACCESS;
   default:
      return VMDB_S_OK;
   }
}

/* The same right as registering or deleting the machine: an administrator,
 * or a user with write rights on the machine (or, for a machine not yet
 * registered, on its configuration file). */
VmdbResult
VmuSP_CheckChangeVM(VmdbSecPolicy *handle, const char *session, const char *cfgPath)
{
   if (session == NULL) {
      return VMDB_S_OK;   // the process's own contexts
   }
   VmuSP *h = (VmuSP *)handle;
   int32_t id;
   if (cfgPath == NULL || !VmuSPParseId(session, &id)) {
      return VMDB_E_ACCESS;
   }
   // Covers both lookups and the decision, because sess points into shared tables and another
   // thread could free the session once the lock is released.
   handle->ops->Lock(handle, true);
   VmuSPSession *sess = VmuSPFindSession(h, id);
   bool allowed = sess != NULL && CheckCfgPath(h, sess->hostRights, cfgPath, sess);
   handle->ops->Lock(handle, false);
   return allowed ? VMDB_S_OK : VMDB_E_ACCESS;
}

// Each tuple of the command has to pass VmuSP_CheckAccess, and the first refusal ends the check.
// When an administrator names another session in the command's "user/" node, that session's rights
// are used instead of the administrator's own, so a command issued for somebody else can do no
// more than that session could. For a session that is not an administrator such a node changes
// nothing.
VmdbResult
VmuSP_CheckCmd(VmdbSecPolicy *handle, const char *session, uint64_t *userCache,
               VmdbTuple *list)
{
   (void)userCache;
   if (session == NULL) {
      return VMDB_S_OK;
   }
   VmuSP *h = (VmuSP *)handle;
   VmuSPState *s = h->state;
   int32_t id;
   if (!VmuSPParseId(session, &id) || VmuSPFindSession(h, id) == NULL) {
      return VMDB_E_ACCESS;
   }
   char userArg[VMDB_PATH_SIZE] = "";
   char checked[16];
   Str_Snprintf(checked, sizeof checked, "%d", id);
   VmuSPSession *sess = VmuSPFindSession(h, id);
   if ((sess->hostRights & VMUSP_HOST_ADMIN) != 0 && list != NULL && list->path != NULL) {
      // Cuts the path after the command element: "/vm/#a/cmd/##4/op/" gives "/vm/#a/cmd/##4/", and
      // with "user/" appended this is the node searched for in the list.
      const char *cmd = strstr(list->path, "/##");
      if (cmd != NULL) {
         const char *slash = strchr(cmd + 1, '/');
         if (slash != NULL &&
             Str_Snprintf(userArg, sizeof userArg, "%.*suser/",
                          (int)(slash + 1 - list->path), list->path) >= 0) {
            size_t len = strlen(userArg);
            for (VmdbTuple *t = list; t != NULL; t = t->next) {
               /* Tuple paths may come with or without their trailing "/". */
               if (t->value != NULL && t->path != NULL &&
                   (strcmp(t->path, userArg) == 0 ||
                    (strlen(t->path) == len - 1 && strncmp(t->path, userArg, len - 1) == 0))) {
                  int32_t other;
                  if (!VmuSPParseId(t->value, &other)) {
                     Log("SP: Rejecting command base on path: %s: %s\n", userArg, checked);
                     return VMDB_E_ACCESS;
                  }
                  Str_Snprintf(checked, sizeof checked, "%d", other);
                  break;
               }
            }
         } else {
            userArg[0] = '\0';
         }
      }
   }
   (void)s;
   // If the named session does not exist, the first tuple fails here, because VmuSP_CheckAccess
   // finds no session under that id.
   for (VmdbTuple *t = list; t != NULL; t = t->next) {
      VmdbResult res = VmuSP_CheckAccess(handle, checked, t->path, t->action, t->value);
      if (res < 0) {
         Log("SP: Rejecting command base on path: %s: %s\n", userArg, checked);
         return res;
      }
   }
   return VMDB_S_OK;
}
