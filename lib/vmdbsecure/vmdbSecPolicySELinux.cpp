/*
 * vmdbSecPolicySELinux.cpp --
 *
 *    The SELinux variant of the policy file: the path groups come from the
 *    file, the users and rules from the kernel's answers for every subject.
 *    The kernel sits behind VmdbSELinuxKernel; the real one uses
 *    libselinux's context-text calls, since the kernel no longer hands out
 *    numeric identifiers nor a list of them.  Its subjects are the distinct
 *    contexts of the running processes.
 *
 *    Also the system-log sink shared by the policies.
 */

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <selinux/selinux.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

#include "dictll.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmdbSecureInt.h"

namespace {

/* Real kernel. */

bool
HasContext(char **list, size_t n, const char *c)
{
   for (size_t i = 0; i < n; i++) {
      if (strcmp(list[i], c) == 0) {
         return true;
      }
   }
   return false;
}

// Builds the list on the heap and hands it over: the caller frees each string and then the array,
// as VmdbStdSecPolicySELinux_ParseSecPolicy does. Failure is -1 with errno set and the outputs
// left at NULL and 0. A scan that could read no context still succeeds, with the same NULL and 0.
int
RealListSubjects(void *, char ***contexts, size_t *count)
{
   *contexts = NULL;
   *count = 0;
   if (is_selinux_enabled() <= 0) {
      errno = ENOSYS;
      return -1;
   }
   DIR *dir = opendir("/proc");
   if (dir == NULL) {
      return -1;
   }
   char **list = NULL;
   size_t n = 0;
   struct dirent *d;
   while ((d = readdir(dir)) != NULL) {
      // Process directories are named by digits alone, so entries such as "self" or "sys" drop out
      // here.
      if (strspn(d->d_name, "0123456789") != strlen(d->d_name)) {
         continue;
      }
      char file[64];
      Str_Snprintf(file, sizeof file, "/proc/%s/attr/current", d->d_name);
      int fd = open(file, O_RDONLY | O_CLOEXEC);
      // A process may exit between readdir and open, or its entry may be unreadable; it is skipped
      // so that one process cannot fail the whole list.
      if (fd < 0) {
         continue;
      }
      char buf[512];
      ssize_t got = read(fd, buf, sizeof buf - 1);
      close(fd);
      if (got <= 0) {
         continue;
      }
      buf[got] = '\0';
      // Cutting at a newline as well as at the NUL lets equal contexts compare equal in
      // HasContext.
      buf[strcspn(buf, "\n")] = '\0';
      if (buf[0] == '\0' || HasContext(list, n, buf)) {
         continue;
      }
      list = (char **)Util_SafeRealloc(list, (n + 1) * sizeof *list);
      list[n++] = UTIL_STRDUP(buf);
   }
   closedir(dir);
   *contexts = list;
   *count = n;
   return 0;
}

int
RealCheckContext(void *, const char *context)
{
   return security_check_context(context) == 0 ? 0 : -1;
}

int
RealComputeAccess(void *, const char *subject, const char *object, uint32_t *allowed)
{
   // The numbers of classes and permissions depend on the loaded policy, so they are looked up by
   // name on each call. Class 0 means that the policy has no "file" class.
   security_class_t file = string_to_security_class("file");
   if (file == 0) {
      errno = EINVAL;
      return -1;
   }
   access_vector_t read = string_to_av_perm(file, "read");
   access_vector_t write = string_to_av_perm(file, "write");
   struct av_decision avd;
   if (security_compute_av(subject, object, file, 0, &avd) != 0) {
      return -1;
   }
   *allowed = ((avd.allowed & read) != 0 ? VMDB_SELINUX_READ : 0) |
              ((avd.allowed & write) != 0 ? VMDB_SELINUX_WRITE : 0);
   return 0;
}

int
RealGetEnforce(void *)
{
   return security_getenforce();
}

const VmdbSELinuxKernel kRealKernel = {RealListSubjects, RealCheckContext, RealComputeAccess,
                                       RealGetEnforce, NULL};

std::mutex gKernelLock;
VmdbSELinuxKernel gKernel = kRealKernel;

// Hands out a copy, so callers run the kernel functions without holding gKernelLock. A caller may
// go on using its copy after VmdbStdSecPolicySELinux_SetKernel has installed another, so the old
// functions and data pointer must stay valid until it is done.
VmdbSELinuxKernel
Kernel()
{
   std::lock_guard<std::mutex> g(gKernelLock);
   return gKernel;
}

std::mutex gSinkLock;
VmdbSecSyslogFn gSink = NULL;

/*
 * The type of a context: its third field (user:role:type[:level]); a
 * context of fewer fields gives the text after its last ":".  NULL when
 * there is no ":" at all.
 */
char *
ContextType(const char *context)
{
   // "system_u:system_r:init_t:s0" gives "init_t", and "a:b" gives "b". The result is on the heap
   // and belongs to the caller.
   const char *first = strchr(context, ':');
   if (first == NULL) {
      return NULL;
   }
   const char *second = strchr(first + 1, ':');
   if (second == NULL) {
      return UTIL_STRDUP(strrchr(context, ':') + 1);
   }
   size_t len = strcspn(second + 1, ":");
   return Util_SafeStrndup(second + 1, len);
}

struct FindMember {
   const char *member;
   bool found;
};

// An element whose rule cannot be read counts as no match, so the walk goes on. A match ends it
// with an error code, which is why VmdbSPSELinuxAddSecGroup looks at found before it looks at the
// result.
VmdbResult
MatchMember(VmdbCtx *ctx, const char *element, void *data)
{
   FindMember *f = (FindMember *)data;
   char path[VMDB_PATH_SIZE];
   char rule[VMDB_PATH_SIZE];
   VmdbResult res = VmdbSecPath(path, "%srule", element);
   if (res >= 0 && Vmdb_Get(ctx, path, rule, sizeof rule) >= 0 &&
       strcmp(rule, f->member) == 0) {
      f->found = true;
      return VMDB_E_EXISTS;   // stops the walk
   }
   return VMDB_S_OK;
}

}  // namespace

void
VmdbSecPolicy_SetSyslogSink(VmdbSecSyslogFn sink)
{
   std::lock_guard<std::mutex> g(gSinkLock);
   gSink = sink;
}

void
VmdbSecSyslog(int priority, const char *text)
{
   VmdbSecSyslogFn sink;
   {
      // The sink is copied under the lock and called outside it, so it may itself call
      // VmdbSecPolicy_SetSyslogSink without deadlock.
      std::lock_guard<std::mutex> g(gSinkLock);
      sink = gSink;
   }
   if (sink != NULL) {
      sink(priority, text);
   } else {
      // The text holds user names and paths; passing it through "%s" keeps a percent sign in them
      // from being read as a format.
      syslog(priority, "%s", text);
   }
}

void
VmdbStdSecPolicySELinux_SetKernel(const VmdbSELinuxKernel *kernel)
{
   std::lock_guard<std::mutex> g(gKernelLock);
   gKernel = kernel != NULL ? *kernel : kRealKernel;
}

// Gives 1 for enforcing, 0 for permissive and -1 when the mode cannot be read. Deny lifts a denial
// on 0 alone, so -1 must stay distinct from it.
int8_t
VmdbStdSecPolicySELinux_IsEnforcing(void)
{
   VmdbSELinuxKernel k = Kernel();
   int e = k.GetEnforce(k.data);
   return e < 0 ? -1 : e > 0 ? 1 : 0;
}

// Looks for the member alone, whatever its group: a member already listed keeps its first group,
// and the call still succeeds.
VmdbResult
VmdbSPSELinuxAddSecGroup(VmdbCtx *ctx, const char *group, const char *member, const char *root)
{
   char array[VMDB_PATH_SIZE];
   VmdbResult res = VmdbSecPath(array, "%ssecgroups/#/", root);
   if (res < 0) {
      return res;
   }
   FindMember f = {member, false};
   res = VmdbSecForEachElement(ctx, array, MatchMember, &f);
   if (f.found) {
      return VMDB_S_OK;
   }
   if (res < 0) {
      return res;
   }
   Log("SELinux secGroup: '%s', '%s'\n", group, member);
   return VmdbSecWriteGroup(ctx, root, group, member);
}

// Turns one kernel answer into a user group, its "U:" member and a rule. A failed query, an answer
// without read or write, and a subject without a usable type all return VMDB_S_OK with nothing
// written, so the caller's loop goes on to the next subject.
VmdbResult
VmdbSPSELinuxCheckAccessRule(VmdbCtx *ctx, const char *subject, const char *object,
                             const char *pathType, const char *root)
{
   VmdbSELinuxKernel k = Kernel();
   uint32_t allowed = 0;
   if (k.ComputeAccess(k.data, subject, object, &allowed) != 0) {
      Warning("VmdbSPSELinuxCheckAccessRule: security_compute_av() ERROR: %s\n",
              strerror(errno));
      return VMDB_S_OK;
   }
   if ((allowed & (VMDB_SELINUX_READ | VMDB_SELINUX_WRITE)) == 0) {
      return VMDB_S_OK;
   }
   char *type = ContextType(subject);
   if (type == NULL || type[0] == '\0' || strchr(type, '/') != NULL) {
      Warning("SELinux: subject context without a type: %s\n", subject);
      free(type);
      return VMDB_S_OK;
   }
   char user[VMDB_PATH_SIZE];
   // The type serves twice: "init_t" becomes the group name and "U:init_t" its member. Contexts
   // that differ only in user, role or level share both, and the second one finds the member
   // already there.
   VmdbResult res = VmdbSecPath(user, "U:%s", type);
   if (res >= 0) {
      res = VmdbSPSELinuxAddSecGroup(ctx, type, user, root);
   }
   if (res >= 0) {
      bool write = (allowed & VMDB_SELINUX_WRITE) != 0;
      char rule[VMDB_PATH_SIZE];
      Str_Snprintf(rule, sizeof rule, "%s, %s, %s", type, pathType, write ? "W" : "R");
      Log("SELinux rules: '%s'(allowed 0x%X)\n", rule, allowed);
      res = VmdbSecWriteRule(ctx, root, type, pathType, write ? "W" : "R");
   }
   free(type);
   return res;
}

VmdbResult
VmdbStdSecPolicySELinux_ParseSecPolicy(VmdbCtx *ctx, FILE *file, const char *root)
{
   Warning("SELinux: VmdbStdSecPolicySELinux_ParseSecPolicy() using the SELinux policy\n");
   VmdbSELinuxKernel k = Kernel();
   char **subjects = NULL;
   size_t numSubjects = 0;
   // The subjects are listed before the file is read, so a failure here leaves the database
   // untouched.
   if (k.ListSubjects(k.data, &subjects, &numSubjects) != 0) {
      Warning("SELinux_ParseSecPolicy: security_get_sids alloc failed: %s\n", strerror(errno));
      return VMDB_E_FAIL;
   }

   VmdbResult res = VMDB_S_OK;
   int pathContexts = 0;
   while (res >= 0) {
      char *line = NULL;
      char *name = NULL;
      char *value = NULL;
      if (DictLL_ReadLine(file, &line, &name, &value) != DICTLL_LINE) {
         break;
      }
      // What remains is a path group: the name is the group and the value its member path. The
      // same name is then used as the object type in the kernel queries.
      if (name != NULL && value != NULL && strcmp(name, "allow") != 0 &&
          strncmp(value, "U:", 2) != 0) {
         res = VmdbSPSELinuxAddSecGroup(ctx, name, value, root);
         char object[VMDB_PATH_SIZE];
         if (res >= 0 && VmdbSecPath(object, "system_u:object_r:%s", name) >= 0) {
            // A group whose context the kernel rejects keeps its membership but gets no rules from
            // here.
            if (k.CheckContext(k.data, object) != 0) {
               Warning("SELinux: security_context_to_sid(%s) fail: %s\n", object,
                       strerror(errno));
            } else {
               // The number logged is a running count of accepted path contexts.
               Log("SELinux: VMDB path context '%s' sid %d\n", object, ++pathContexts);
               for (size_t i = 0; i < numSubjects && res >= 0; i++) {
                  res = VmdbSPSELinuxCheckAccessRule(ctx, subjects[i], object, name, root);
               }
            }
         }
      }
      free(line);
      free(name);
      free(value);
   }
   for (size_t i = 0; i < numSubjects; i++) {
      free(subjects[i]);
   }
   free(subjects);
   return res;
}
