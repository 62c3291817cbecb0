/*
 * cnxUnix.cpp --
 *
 *    Local connections: starting the authentication service over a socket
 *    pair, handing a socket to the local server daemon (or a machine
 *    process) over its UNIX-domain socket, and the per-configuration lock
 *    files of the service.
 *
 *    The daemons' sockets live in directories reached through links in the
 *    run directory.  Anyone who could change those links or directories
 *    could put their own socket in the daemon's place and receive the
 *    descriptors we pass, so every step of the way, and the peer itself,
 *    must belong to the expected user.
 */

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "asyncio.h"
#include "cnxInt.h"
#include "fileLock.h"
#include "hostinfo.h"
#include "id.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "unixSocket.h"
#include "url.h"
#include "util.h"

namespace {

// Two ways to a conversation partner are built here. One starts the service executable with a
// socket pair as its standard input and output and keeps the other end in cnx->cnxFd. The other
// turns a configuration name into a link in the run directory, follows it to a daemon's socket,
// waits for the pid the daemon sends, and then passes one end of a new pair across, keeping the
// other in cnx->fd. The lock functions at the end stand apart and share only the escaping of the
// name. The resolved executable path is process-wide state under gAuthdLock.
const char kDefaultAuthdPath[] = "/usr/sbin/tamric-authd";
const char kServerdCfg[] = "tamric-serverd";
// Limits each single wait in CnxUnix_PassFd, not the whole hand-over, which may wait several
// times.
const int32_t kHandOverMs = 20000;

// Guards both strings below. Each is NULL or an allocated copy owned here, so it may be freed or
// replaced only with the lock held.
std::mutex gAuthdLock;
char *gAuthdOverride;
char *gAuthdResolved;

/* A path on the way to a daemon's socket is ours to trust only when the
 * expected user owns it and nobody else may write to it. */
bool
TrustedPath(const char *path, bool isLink)
{
   struct stat st;
   if ((isLink ? lstat(path, &st) : stat(path, &st)) != 0) {
      Log("CnxUnix: cannot check %s: %s\n", path, strerror(errno));
      return false;
   }
   uid_t expected = CnxSocketOwnerUid();
   if (st.st_uid != expected) {
      Log("CnxUnix: %s is owned by uid %u, expected %u\n", path, (unsigned)st.st_uid,
          (unsigned)expected);
      return false;
   }
   // The mode is looked at only for what stat reaches: a symbolic link's own permission bits on
   // Linux are normally all set and mean nothing, so for a link the owner alone counts.
   if (!isLink && (st.st_mode & S_IWOTH)) {
      Log("CnxUnix: %s is writable by others\n", path);
      return false;
   }
   return true;
}

// Checks the user of the process at the other end, as the kernel recorded it for the connection,
// rather than anything the peer says about itself. The path serves only the log text.
bool
TrustedPeer(int fd, const char *path)
{
   struct ucred cred;
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      Log("CnxUnix: cannot learn the peer of %s: %s\n", path, strerror(errno));
      return false;
   }
   uid_t expected = CnxSocketOwnerUid();
   if (cred.uid != expected) {
      Log("CnxUnix: the peer of %s runs as uid %u, expected %u\n", path, (unsigned)cred.uid,
          (unsigned)expected);
      return false;
   }
   return true;
}

// A connect that has not completed leaves the socket without a peer, and getpeername then fails.
// This lets CnxUnix_TryVMSocket tell a finished connection from a pending one without waiting.
bool
IsConnected(int fd)
{
   struct sockaddr_un addr;
   socklen_t len = sizeof addr;
   return getpeername(fd, (struct sockaddr *)&addr, &len) == 0;
}

/* Path of a configuration's socket: 0 with *sockPath allocated, -1
 * (logged) or -ENOENT.  The directory the link names may lie deep in a
 * data folder: the connect reaches it however long the path is. */
int
CfgSocketPath(const char *cfgName, const char *sockName, char **sockPath)
{
   *sockPath = NULL;
   if (cfgName == NULL || sockName == NULL) {
      return -ENOENT;
   }
   char *link = CnxUnixHashCfg(cfgName);
   if (link == NULL) {
      return -ENOENT;
   }
   char *runDir = CnxRunDirectory();
   char target[4096];
   // readlink adds no NUL and cuts a long target silently, so a result that fills the whole buffer
   // counts as too long. At most 4095 bytes pass, which leaves room for the terminator.
   ssize_t n = readlink(link, target, sizeof target);
   int result = -1;
   if (n < 0) {
      Log("readlink %s: %s\n", link, strerror(errno));
   } else if ((size_t)n >= sizeof target) {
      Log("Pathname in symlink %s too long!\n", link);
   } else {
      target[n] = '\0';
      char dir[4096];
      // A relative target is taken from the run directory, where the link lies: with run directory
      // /run/x, target abc and socket name s, the socket path is /run/x/abc/s. An empty dir marks
      // a path that did not fit.
      if (target[0] == '/') {
         Str_Strcpy(dir, target, sizeof dir);
      } else if (Str_Snprintf(dir, sizeof dir, "%s/%s", runDir, target) < 0) {
         Log("Pathname in symlink %s too long!\n", link);
         dir[0] = '\0';
      }
      // Whoever controls the run directory, the link or the directory it names could redirect the
      // connect, so all three must pass before a path is handed out.
      if (dir[0] != '\0' && TrustedPath(runDir, false) && TrustedPath(link, true) &&
          TrustedPath(dir, false)) {
         *sockPath = Str_Asprintf(NULL, "%s/%s", dir, sockName);
         result = *sockPath != NULL ? 0 : -ENOENT;
      }
   }
   free(runDir);
   free(link);
   return result;
}

// nanosleep writes the time left back into ts when a signal interrupts it, so the loop sleeps the
// remainder and not the full time again. For example, 1500 ms becomes 1 s and 500000000 ns.
void
SleepMs(int ms)
{
   struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
   while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
   }
}

} // namespace

/* Finding and starting the service. */

void
Cnx_SetAuthdPath(const char *path)
{
   std::lock_guard<std::mutex> guard(gAuthdLock);
   free(gAuthdOverride);
   // NULL removes the override, and the next CnxFindAuthd goes back to the preference.
   gAuthdOverride = path != NULL ? UTIL_STRDUP(path) : NULL;
   // A new override is looked at on the next start.
   free(gAuthdResolved);
   gAuthdResolved = NULL;
}

// Drops only the cached result; an override set by Cnx_SetAuthdPath stays in force.
void
CnxForgetAuthdPathForTest(void)
{
   std::lock_guard<std::mutex> guard(gAuthdLock);
   free(gAuthdResolved);
   gAuthdResolved = NULL;
}

// Resolves the path once and keeps it: first the override or, without one, the preference, then
// the built-in default if that candidate is missing, too long for buf or not executable. The
// default is cached unchecked; CnxStartAuthdArgv tests it before starting. A later change of the
// preference goes unnoticed until the cache is dropped.
bool
CnxFindAuthd(char *buf, size_t size)
{
   std::lock_guard<std::mutex> guard(gAuthdLock);
   if (gAuthdResolved == NULL) {
      char *candidate = gAuthdOverride != NULL
                           ? UTIL_STRDUP(gAuthdOverride)
                           : Preference_GetPathName(NULL, "authd.fullpath");
      if (candidate != NULL && strlen(candidate) < size && access(candidate, X_OK) == 0) {
         gAuthdResolved = candidate;
      } else {
         free(candidate);
         gAuthdResolved = UTIL_STRDUP(kDefaultAuthdPath);
      }
   }
   return Str_Strcpy(buf, gAuthdResolved, size) != NULL;
}

// Starts path with args, a NULL-terminated list whose first entry is the program's argv[0], and
// leaves our end of the pair in cnx->cnxFd. True means the second fork worked, not that the exec
// did: if execvp fails, the service's end closes and the caller sees end of stream on cnxFd.
bool
CnxStartAuthdArgv(CnxConnection *cnx, const char *path, const char *const *args)
{
   if (access(path, X_OK) != 0) {
      CnxSetError(cnx, CNXERR_AUTHD_START, "%s (tamric-authd) does not exist or is not executable",
                  path);
      return false;
   }
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      CnxSetError(cnx, CNXERR_AUTHD_START, "Socketpair call failed. Reason %s", strerror(errno));
      return false;
   }
   // The pair can land on descriptors 0 or 1 when the client runs with its standard ones closed.
   // If the move fails, sv[1] is -1 and the grandchild gives up before exec.
   if (sv[1] <= STDOUT_FILENO) {
      // dup2 onto itself would keep close-on-exec: move it out of the way.
      int moved = fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
      close(sv[1]);
      sv[1] = moved;
   }
   char *const *argv = const_cast<char *const *>(args);

   /*
    * Between fork and exec only async-signal-safe calls: the parent may
    * have other threads holding the allocator's or the log's locks.
    */
   pid_t pid = fork();
   if (pid < 0) {
      // Saved because the two closes may change errno before the message is built.
      int err = errno;
      close(sv[0]);
      close(sv[1]);
      CnxSetError(cnx, CNXERR_AUTHD_START, "Could not fork: %s", strerror(err));
      return false;
   }
   if (pid == 0) {
      // Detach the service from the client: it becomes the init process's child.
      pid_t grandchild = fork();
      // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
      // otherwise run or be flushed a second time.
      if (grandchild != 0) {
         _exit(grandchild < 0 ? 1 : 0);
      }
      // The copies made by dup2 do not carry close-on-exec, so the service keeps descriptors 0 and
      // 1 while both original ends of the pair vanish at exec.
      if (sv[1] < 0 || dup2(sv[1], STDIN_FILENO) < 0 || dup2(sv[1], STDOUT_FILENO) < 0) {
         _exit(1);
      }
      // Standard error goes nowhere, but stays taken so no file lands on it.
      int devNull = open("/dev/null", O_WRONLY);
      if (devNull >= 0) {
         dup2(devNull, STDERR_FILENO);
      } else {
         close(STDERR_FILENO);
      }
      Hostinfo_ResetProcessState();
      execvp(path, argv);
      _exit(1);
   }

   // Our copy of the service's end must go, or cnxFd would never report end of stream after the
   // service exits.
   close(sv[1]);
   int status = 0;
   // Reaps the first child, which exits right after its own fork, so the wait is short and no
   // zombie stays behind. Its exit code 1 is how a failed second fork is reported.
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      close(sv[0]);
      CnxSetError(cnx, CNXERR_AUTHD_START, "Could not fork: %s", "the second fork failed");
      return false;
   }
   cnx->cnxFd = sv[0];
   return true;
}

// Collects the arguments into an array for CnxStartAuthdArgv. The list must end with a NULL cast
// to a pointer, because a variadic call does not convert a bare NULL.
bool
CnxStartAuthd(CnxConnection *cnx, const char *path, ...)
{
   size_t room = 20;
   size_t count = 0;
   const char **args = static_cast<const char **>(Util_SafeMalloc(room * sizeof *args));
   va_list ap;
   va_start(ap, path);
   for (;;) {
      const char *arg = va_arg(ap, const char *);
      // Grows one slot early: with room for 20, the array doubles to 40 when count reaches 19. The
      // closing NULL is stored in the array too, since execvp needs it.
      if (count + 1 >= room) {
         room *= 2;
         args = static_cast<const char **>(Util_SafeRealloc(args, room * sizeof *args));
      }
      args[count] = arg;
      if (arg == NULL) {
         break;
      }
      count++;
   }
   va_end(ap);
   bool ok = CnxStartAuthdArgv(cnx, path, args);
   free(args);
   return ok;
}

// Starts the service on this machine, with an extra -n argument when the parameters name no user.
// The connection must not be open yet, and a pipe name is not supported here.
bool
CnxConnectLocalAuthd(CnxParams *params, CnxConnection *cnx)
{
   ASSERT(!CnxIsOpen(cnx));
   if (params->pipeName != NULL) {
      NOT_IMPLEMENTED();
   }
   char path[4096];
   if (!CnxFindAuthd(path, sizeof path)) {
      CnxSetError(cnx, CNXERR_AUTHD_START, "Could not locate tamric-authd executable.");
      return false;
   }
   if (params->user != NULL) {
      return CnxStartAuthd(cnx, path, "tamric-authd", "-p", (const char *)NULL);
   }
   return CnxStartAuthd(cnx, path, "tamric-authd", "-n", "-p", (const char *)NULL);
}

// Gives the local daemon one end of a fresh socket pair and keeps the other as cnx->fd. The
// daemon's own socket serves only for the hand-over and is closed in either case. A service named
// abc is reached at the socket abc-fd.
bool
CnxConnectServerd(CnxParams *params, CnxConnection *cnx)
{
   ASSERT(!CnxIsOpen(cnx));
   char sockName[1024];
   if (params->service == NULL ||
       Str_Snprintf(sockName, sizeof sockName, "%s-fd", params->service) < 0) {
      CnxSetError(cnx, CNXERR_PARAMS, "Invalid service name");
      return false;
   }
   // Only the connect runs with raised rights; they are put back before the result is examined, so
   // success and failure both restore them.
   bool wasRoot = Id_BeginSuperUser();
   int sock = CnxUnix_ConnectServer(kServerdCfg, sockName, 20);
   Id_EndSuperUser(wasRoot);
   if (sock < 0) {
      Log("Problems connecting to serverd.\n");
      CnxSetError(cnx, CNXERR_CONNECT, "Failed to connect to serverd's socket.");
      return false;
   }
   int pair[2];
   bool ok = false;
   if (CnxUnix_SocketPair(&pair[0], &pair[1])) {
      if (CnxUnix_PassFd(sock, pair[1], NULL, false, false, NULL) == 0) {
         cnx->fd = pair[0];
         cnx->displayProtocols = CNX_DISPLAY_VNC;
         ok = true;
      } else {
         close(pair[0]);
      }
      // Passing a descriptor gives the receiver its own copy, so ours is closed whether or not the
      // hand-over worked.
      close(pair[1]);
   }
   if (!ok) {
      CnxSetError(cnx, CNXERR_PASS_FD, "Failed to pass socket to serverd.");
   }
   close(sock);
   return ok;
}

/* Sockets of the daemons. */

char *
CnxUnixHashCfg(const char *cfgName)
{
   if (cfgName == NULL) {
      return NULL;
   }
   char *real = NULL;
   const char *name = cfgName;
   // An existing file is resolved to its real path, so that different spellings of one
   // configuration lead to the same link. A name that is no file, as a daemon's name usually is,
   // is used as it stands.
   if (access(cfgName, F_OK) == 0) {
      real = realpath(cfgName, NULL);
      if (real == NULL) {
         Log("CnxUnixHashCfg : %s\n", strerror(errno));
         return NULL;
      }
      name = real;
   }
   char *result = NULL;
   char escaped[4096];
   // Escaping may turn one byte into three, as in %2F. A name of 1365 bytes needs at most 4095
   // plus the NUL and passes; 1366 is refused.
   if (strlen(name) * 3 >= sizeof escaped) {
      Log("CnxUnixHashCfg: configuration name too long: %s\n", name);
   } else {
      URL_Escape(name, escaped, sizeof escaped);
      char *runDir = CnxRunDirectory();
      result = Str_Asprintf(NULL, "%s/%s", runDir, escaped);
      free(runDir);
      if (result != NULL && strlen(result) >= 4096) {
         Log("Buffer too small in VMAuthdHashCfg()\n");
         free(result);
         result = NULL;
      }
   }
   free(real);
   return result;
}

// Returns a non-blocking descriptor that the caller must close, or a negative value. The
// connection may still be pending.
int
CnxUnix_ConnectCfgSocket(const char *cfgName, const char *sockName)
{
   char *path = NULL;
   int rc = CfgSocketPath(cfgName, sockName, &path);
   if (rc != 0) {
      return rc;
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      free(path);
      return -ENOENT;
   }
   if (UnixSocket_Connect(fd, path) == 0) {
      bool trusted = TrustedPeer(fd, path);
      free(path);
      if (!trusted) {
         close(fd);
         return -1;
      }
      return fd;
   }
   int err = errno;
   // The connect has not completed, so the peer is not checked at this point.
   // CnxUnix_ConnectServer does that once the peer's pid has arrived.
   if (err == EINPROGRESS || err == EAGAIN) {
      free(path);
      return fd;
   }
   if (err == ENOENT) {
      Log("connect to %s: File not found\n", path);
   } else if (err == ENAMETOOLONG) {
      char *why = UnixSocket_ErrorText(path, err);
      Log("Pathname too long %s\n", path);
      Log("CnxUnix: %s\n", why);
      free(why);
   } else {
      Log("connect to %s: %s\n", path, strerror(err));
   }
   free(path);
   close(fd);
   return -1;
}

// Connects and waits up to the given seconds for the four-byte pid that the other side sends
// first. Reading it also shows that the peer took the connection, so the peer check that follows
// sees a real peer. Every failure becomes -ENOENT.
int
CnxUnix_ConnectServer(const char *cfgName, const char *sockName, int seconds)
{
   int fd = CnxUnix_ConnectCfgSocket(cfgName, sockName);
   if (fd >= 0) {
      int32_t pid = 0;
      size_t count = 0;
      if (AsyncIO_ReadTimeout(fd, &pid, sizeof pid, &count, seconds * 1000) &&
          TrustedPeer(fd, sockName)) {
         Log("Connected to %s:%s, remote end sent pid: %d\n", cfgName, sockName, (int)pid);
         return fd;
      }
      close(fd);
   }
   Log("Failed to connect to path %s:%s.\n", cfgName != NULL ? cfgName : "(null)",
       sockName != NULL ? sockName : "(null)");
   return -ENOENT;
}

int
CnxUnix_ConnectVMSocket(const char *cfgPath, const char *sockName, int seconds)
{
   return CnxUnix_ConnectServer(cfgPath, sockName, seconds);
}

// Makes one attempt without waiting: a connection still pending is closed and reported as -1.
// Unlike CnxUnix_ConnectServer, it does not read the pid, which stays for the caller.
int
CnxUnix_TryVMSocket(const char *cfgPath, const char *sockName)
{
   int fd = CnxUnix_ConnectCfgSocket(cfgPath, sockName);
   if (fd >= 0 && !IsConnected(fd)) {
      close(fd);
      return -1;
   }
   return fd;
}

// Sends the descriptor with a single byte, then a record of five NUL-terminated strings. The
// caller keeps ownership of both descriptors. A failure after the first message still returns -1,
// although the descriptor has already been sent.
int
CnxUnix_PassFd(int sock, int fdToPass, const char *target, bool ssl, bool proxy,
               const char *extra)
{
   if (!AsyncIO_WaitWritable(sock, kHandOverMs)) {
      Log("Error waiting to sendmsg() on virtual machine socket.\n");
      return -1;
   }
   // A stream socket needs at least one byte of ordinary data to carry a descriptor along.
   char data = 'F';
   struct iovec iov = {&data, 1};
   // The union gives the byte buffer the alignment a cmsghdr requires.
   union {
      struct cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
   } control;
   memset(&control, 0, sizeof control);
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
   cmsg->cmsg_level = SOL_SOCKET;
   cmsg->cmsg_type = SCM_RIGHTS;
   cmsg->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(cmsg), &fdToPass, sizeof(int));
   ssize_t sent;
   // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
   // the process.
   while ((sent = sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0) {
      if (errno == EINTR) {
         continue;
      }
      if (errno == EAGAIN && AsyncIO_WaitWritable(sock, kHandOverMs)) {
         continue;
      }
      break;
   }
   if (sent != 1) {
      Log("sendmsg() on virtual machine socket: %s\n", strerror(errno));
      return -1;
   }

   char *user = Hostinfo_GetUserName();
   if (user == NULL) {
      Log("CnxUnix_PassFd: Failed to get username\n");
      return -1;
   }
   // The fields are told apart by position, so an unset one still sends its NUL. User alice with
   // SSL and everything else unset gives alice, local, SSL and two empty strings: 6 + 6 + 4 + 1 +
   // 1 = 18 bytes.
   const char *fields[5] = {
      user, target != NULL ? target : "local", ssl ? "SSL" : "", proxy ? "PROXY" : "",
      extra != NULL ? extra : "",
   };
   char record[1023];
   size_t len = 0;
   bool fits = true;
   for (const char *field : fields) {
      size_t n = strlen(field) + 1;
      if (len + n > sizeof record) {
         fits = false;
         break;
      }
      memcpy(record + len, field, n);
      len += n;
   }
   free(user);
   if (!fits) {
      Log("CnxUnix_PassFd: connection data longer than %zu bytes\n", sizeof record);
      return -1;
   }
   if (!AsyncIO_WriteTimeout(sock, record, len, NULL, kHandOverMs)) {
      int err = errno;
      Log("Failed to send connection data over virtual machine socket.  Error %d: %s\n", err,
          strerror(err));
      return -1;
   }
   return 0;
}

// Both ends are non-blocking, unlike those of CnxUnix_SocketPairCloexec. On failure both outputs
// are -1.
bool
CnxUnix_SocketPair(int *fd0, int *fd1)
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      *fd0 = *fd1 = -1;
      return false;
   }
   *fd0 = sv[0];
   *fd1 = sv[1];
   return true;
}

// Both ends block and are closed on exec.
bool
CnxUnix_SocketPairCloexec(int *fd0, int *fd1)
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      *fd0 = *fd1 = -1;
      return false;
   }
   *fd0 = sv[0];
   *fd1 = sv[1];
   return true;
}

/* Configuration locks. */

char *
VMAuthdConfigLockPath(const char *cfgName)
{
   ASSERT(cfgName != NULL);
   char escaped[4096];
   // Same bound as in CnxUnixHashCfg, but the name is not resolved here: two spellings of one file
   // give two different locks.
   if (strlen(cfgName) * 3 >= sizeof escaped) {
      Log("Buffer too small in VMAuthdConfigLockPath()\n");
      return NULL;
   }
   URL_Escape(cfgName, escaped, sizeof escaped);
   char *prefix = CnxLockPrefix();
   // No separator is added, so the prefix must bring its own slash if it names a directory.
   char *path = Str_Asprintf(NULL, "%s%s", prefix, escaped);
   free(prefix);
   if (path != NULL && strlen(path) >= 4096) {
      Log("Buffer too small in VMAuthdConfigLockPath()\n");
      free(path);
      path = NULL;
   }
   return path;
}

// Tries at least once, even with seconds at 0, and retries while another holder has the lock. A
// negative result from FileLock_Lock ends the attempts at once.
bool
VMAuthdLockConfig(const char *cfgName, int seconds)
{
   char *path = VMAuthdConfigLockPath(cfgName);
   if (path == NULL) {
      return false;
   }
   int64_t waitedMs = 0;
   bool locked = false;
   for (;;) {
      int rc = FileLock_Lock(path, false);
      if (rc == 1) {
         Log("Acquired lock for %s\n", path);
         locked = true;
         break;
      }
      if (rc < 0) {
         Log("Unable to acquire lock for %s: %s.\n", path, strerror(errno));
         break;
      }
      if (waitedMs >= (int64_t)seconds * 1000) {
         Log("Unable to acquire lock for %s: %s.\n", path, "it is held by another process");
         break;
      }
      Log("Retrying to get lock for %s.\n", path);
      // Short pauses for the first second, then long ones. With seconds at 2 there are ten sleeps
      // of 100 ms and one of 1000 ms, so 12 attempts. Only the sleeps are counted, not the time
      // spent in FileLock_Lock.
      int sleepMs = waitedMs > 999 ? 1000 : 100;
      SleepMs(sleepMs);
      waitedMs += sleepMs;
   }
   free(path);
   return locked;
}

// Builds the path again from the name, so it must get the same spelling that VMAuthdLockConfig was
// given.
bool
VMAuthdUnlockConfig(const char *cfgName)
{
   char *path = VMAuthdConfigLockPath(cfgName);
   if (path == NULL) {
      return false;
   }
   bool ok = FileLock_Unlock(path, false) == 1;
   if (ok) {
      Log("released lock for %s\n", path);
   } else {
      Log("Unable to release lock for %s : %s.\n", path, strerror(errno));
   }
   free(path);
   return ok;
}
