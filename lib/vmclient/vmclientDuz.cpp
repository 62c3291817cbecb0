/*
 * vmclientDuz.cpp --
 *
 *    Attaching a machine's display ("duz") subtree: local ownership through
 *    "ruk/localDuzOwner" for a machine of this computer, otherwise the
 *    remote-display program on a socket to the machine's display service;
 *    and remote devices of a running machine.
 */

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmclientInt.h"
#include "vmdbCnx.h"

// Attach picks one of two ways to show a machine's display. AttachLocal claims an owner token in
// the machine's tree and mounts the "duz/" subtree through the existing host connection;
// AttachProcess starts a helper program, hands it a service socket and mounts the connection it
// offers. The attachment is recorded in client->displays, keyed by machine path, and the two
// detach functions undo it before the entry is erased. A watch on the connection's lastError
// brings the program's loss to VMCCbDUZDisconnect, which tears the display down and then tells the
// client. Remote devices share only the host lookup and the password wiping.
#define VMC_DUZ_WAIT_MS 3000

// The format must hold exactly one %s. The text is built in a fixed buffer and returned as a heap
// copy, which the receiver releases with free().
static char *
Dup(const char *fmt, const char *arg)
{
   char buf[VMCLIENT_ERROR_SIZE];
   Str_Snprintf(buf, sizeof buf, fmt, arg);
   return UTIL_STRDUP(buf);
}

/*
 * The owner token names this process and one display entry.  A counter
 * rather than the entry's address: the token is written into the
 * machine's tree, where a heap address would tell peers about our memory.
 */
std::string
VMClientNewOwnerToken(void)
{
   // Atomic, so two threads attaching at once cannot draw the same number. The first token of
   // process 4660 is "1234.1", the next "1234.2". A token is never empty, which lets an empty
   // string mean "no owner" in AttachLocal.
   static std::atomic<unsigned> counter{0};
   char buf[64];
   Str_Snprintf(buf, sizeof buf, "%x.%x", (unsigned)getpid(), ++counter);
   return buf;
}

/*
 * Waits for our child.  A child that is gone (reaped already) is never
 * signalled: its process id may belong to someone else by now.
 */
bool
VMClientReapChild(pid_t pid, int ms)
{
   // One tick is 1,000,000 ns, or 1 ms, so the loop counter roughly counts milliseconds. With ms =
   // 3 the child is polled four times with three sleeps between, and is killed after the fourth
   // poll finds it still running.
   struct timespec tick = {0, 1000000};
   for (int waited = 0;; waited++) {
      int status;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
         return true;
      }
      if (r < 0) {
         if (errno == EINTR) {
            continue;
         }
         // ECHILD means there is no such child left to wait for, so it counts as ended and the
         // kill below is not reached.
         if (errno == ECHILD) {
            return true;
         }
         Warning("VMClientDetachRemoteDUZ waitpid failed: %s\n", strerror(errno));
         return false;
      }
      if (waited >= ms) {
         break;
      }
      nanosleep(&tick, NULL);
   }
   Warning("VMClientDetachRemoteDUZ: The DUZ process %d did not exit within %d ms after "
           "disconnecting. Terminating it forcefully...\n",
           (int)pid, ms);
   // The last poll showed the child still unreaped, so its process id cannot have been reused. The
   // blocking wait that follows collects it and leaves no zombie; the result is false because the
   // time ran out.
   kill(pid, SIGKILL);
   int status;
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   return false;
}

static bool
SendFd(int sock, int fd)
{
   // Descriptors travel as ancillary data, and on a stream socket at least one byte of ordinary
   // data has to go with them. The byte's value carries nothing.
   char byte = 0;
   struct iovec iov = {&byte, 1};
   // CMSG_SPACE includes the trailing padding and sizes the buffer, while CMSG_LEN below leaves it
   // out and describes the one header. Swapping them would give the kernel a wrong length.
   char ctl[CMSG_SPACE(sizeof(int))];
   memset(ctl, 0, sizeof ctl);
   struct msghdr msg;
   memset(&msg, 0, sizeof msg);
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = ctl;
   msg.msg_controllen = sizeof ctl;
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(c), &fd, sizeof fd);
   ssize_t n;
   do {
      // MSG_NOSIGNAL turns a receiver that has already exited into an EPIPE error instead of a
      // SIGPIPE that would end this process. The receiver gets its own duplicate, so the caller
      // still owns fd and has to close it.
      n = sendmsg(sock, &msg, MSG_NOSIGNAL);
   } while (n < 0 && errno == EINTR);
   if (n != 1) {
      Log("Failed to send socket: %d %s\n", errno, strerror(errno));
      return false;
   }
   return true;
}

// Starts the display program with two socket pairs: pp carries the database pipe and cp the
// control channel over which service sockets are sent. Index 0 stays here, index 1 goes to the
// program. On success the caller owns a pipe reference, the child and the control descriptor; on
// failure the outputs keep their empty values. serviceFd remains the caller's in both cases.
VmdbResult
VMClientExecDUZClientEx(const char *program, const char *vmPath, int serviceFd, bool ssl,
                        int displayProtocols, bool mFlag, VmdbPipe **pipeOut, pid_t *pidOut,
                        int *ctlOut, char **errorText)
{
   *pipeOut = NULL;
   *pidOut = 0;
   *ctlOut = -1;
   std::string vmKey;
   // The key is pasted into the "; "-separated option string below, so a value carrying a
   // separator could add options of its own. Such a path is refused before anything is allocated.
   if (!VMClientVMKey(vmPath, &vmKey) || !VMClientOptionValueOk(vmKey.c_str())) {
      *errorText = Dup("Invalid virtual machine path \"%s\"", vmPath != NULL ? vmPath : "");
      return VMDB_E_INVALID_ARG;
   }
   int pp[2], cp[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pp) != 0) {
      *errorText = Dup("socketpair() failed: %s", strerror(errno));
      return VMDB_E_MESSAGE;
   }
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, cp) != 0) {
      *errorText = Dup("socketpair() failed: %s", strerror(errno));
      close(pp[0]);
      close(pp[1]);
      return VMDB_E_MESSAGE;
   }
   auto closeAll = [&]() {
      close(pp[0]);
      close(pp[1]);
      close(cp[0]);
      close(cp[1]);
   };
   for (int fd : pp) {
      // O_NONBLOCK belongs to the open socket, not to the descriptor, so the setting on pp[1]
      // survives the fork and exec into the program. The control pair stays blocking.
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
         *errorText = Dup("socketpair() failed: %s", strerror(errno));
         closeAll();
         return VMDB_E_MESSAGE;
      }
   }
   // The parent's ends never reach the program.
   fcntl(pp[0], F_SETFD, FD_CLOEXEC);
   fcntl(cp[0], F_SETFD, FD_CLOEXEC);
   // Checked before the fork because a later execv failure happens in the child, which can only
   // write to stderr and exit. Here the caller still gets a proper error text.
   if (program == NULL || access(program, X_OK) != 0) {
      *errorText = Dup("Cannot find executable file \"%s\"", program != NULL ? program : "");
      closeAll();
      return VMDB_E_MESSAGE;
   }
   char opts[VMDB_PATH_SIZE + 64], ctlArg[16], protoArg[8];
   // With pp[1] = 7 this gives "vmdbPipeHandle=7; vm=<key>; gui=true". The fixed text takes 30
   // characters, so the 64 extra bytes also cover the descriptor number and the terminator.
   Str_Snprintf(opts, sizeof opts, "vmdbPipeHandle=%d; vm=%s; gui=true", pp[1], vmKey.c_str());
   Str_Snprintf(ctlArg, sizeof ctlArg, "%d", cp[1]);
   Str_Snprintf(protoArg, sizeof protoArg, "%d", displayProtocols);
   // A switch that is off is passed as an empty argument rather than left out, so the program
   // receives ten arguments in the same positions every time. The array is filled before the fork
   // to keep formatting out of the child.
   const char *argv[] = {
      program, "-@", opts, "-H", ctlArg, "-R", ssl ? "" : "-I", mFlag ? "-M" : "", "-P",
      protoArg, NULL,
   };
   pid_t pid = fork();
   if (pid < 0) {
      *errorText = Dup("fork() failed: %s", strerror(errno));
      closeAll();
      return VMDB_E_MESSAGE;
   }
   if (pid == 0) {
      close(pp[0]);
      close(cp[0]);
      // The program finds both sockets by the numbers in its arguments, so these two descriptors
      // must stay open across the exec.
      fcntl(pp[1], F_SETFD, 0);
      fcntl(cp[1], F_SETFD, 0);
      /* Only write(2) until the exec: another thread may have held the log's lock. */
      execv(program, const_cast<char *const *>(argv));
      Util_WriteStderrSafe("VMClientExecDUZClientEx: execv(\"", program, "\") failed: ",
                           Util_ErrnoTextSafe(errno), "\n", NULL);
      _exit(1);
   }
   // The parent has to drop its copies of the child's ends; while it held them, it would never
   // read end-of-file after the program exits.
   close(pp[1]);
   close(cp[1]);
   if (!SendFd(cp[0], serviceFd)) {
      // Both sockets are closed before the wait, so the program sees end-of-file and has a reason
      // to leave within the time instead of being killed.
      close(pp[0]);
      close(cp[0]);
      VMClientReapChild(pid, VMC_DUZ_WAIT_MS);
      return VMDB_E_FAIL;
   }
   VmdbPipe *pipe = VmdbPipe_AllocOnFd(pp[0]);
   if (pipe == NULL) {
      char buf[64];
      Str_Snprintf(buf, sizeof buf, "VmdbPipe_AllocOnStreams(%d, FALSE) failed", pp[0]);
      *errorText = UTIL_STRDUP(buf);
      close(pp[0]);
      close(cp[0]);
      VMClientReapChild(pid, VMC_DUZ_WAIT_MS);
      return VMDB_E_MESSAGE;
   }
   *pipeOut = VmdbPipe_AddRef(pipe);
   *pidOut = pid;
   *ctlOut = cp[0];
   return VMDB_S_OK;
}

// Connects to the machine's "duz" service, starts the program on that socket and joins the
// program's pipe to the database, which fills cnxPath. A negative result from any stage ends the
// sequence, and whatever had been started by then is undone.
VmdbResult
VMClient_ConnectDUZProcess(const char *host, int port, const char *cfgPath, const char *user,
                           const char *password, const char *program, const char *vmPath,
                           char *cnxPath, VmdbPipe **pipeOut, pid_t *pidOut, int *ctlOut,
                           bool mFlag, VmdbCtx *ctx, VmdbPoll *poll, char **errorText)
{
   *errorText = NULL;
   // The pipe and control outputs are wanted together or not at all, since the cleanup below tests
   // pipeOut alone to decide about both. pidOut may be NULL independently.
   if ((pipeOut == NULL) != (ctlOut == NULL) || ctx == NULL || poll == NULL || cnxPath == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   VMClientService svc;
   VmdbResult res = Cnx_ConnectToService(host, port, "duz", cfgPath, user, password, &svc,
                                         errorText);
   if (res < 0) {
      return res;
   }
   VmdbPipe *pipe = NULL;
   pid_t pid = 0;
   int ctl = -1;
   res = VMClientExecDUZClientEx(program, vmPath, svc.fd, svc.ssl, svc.displayProtocols, mFlag,
                                 &pipe, &pid, &ctl, errorText);
   // The program holds its own duplicate once the descriptor has been sent, so this copy is closed
   // whether or not the start succeeded.
   close(svc.fd);
   if (res < 0) {
      return res;
   }
   res = Vmdb_Connect(Vmdb_GetDb(ctx), VMDB_CNX_SUB, pipe, poll, NULL, cnxPath);
   // Two cases share this branch: the connect failed, or the caller does not want the handles. In
   // the second the program and its connection live on, and only the local pipe reference and
   // control socket are given up.
   if (res < 0 || pipeOut == NULL) {
      close(ctl);
      ctl = -1;
      VmdbPipe_Release(pipe);
      pipe = NULL;
   }
   if (res < 0) {
      // Comes after the control socket is closed and the pipe reference released, because the
      // program's exit is expected to follow from losing them.
      VMClientReapChild(pid, VMC_DUZ_WAIT_MS);
      pid = 0;
   }
   if (pipeOut != NULL) {
      *pipeOut = pipe;
      *ctlOut = ctl;
   }
   if (pidOut != NULL) {
      *pidOut = pid;
   }
   return res;
}

/* ---------------------------------------------------------------------
 * Detaching.
 */

static void
DuzPath(const std::string &vmPath, char *out)
{
   // The machine path must already end in a slash: "/a/" becomes "/a/duz/". The buffer must hold
   // VMDB_PATH_SIZE bytes.
   Str_Snprintf(out, VMDB_PATH_SIZE, "%sduz/", vmPath.c_str());
}

// Gives up the owner token, then unmounts the subtree. Failures are only logged, and the unmount
// runs even when the token could not be removed, so callers can erase the entry afterwards in
// either case.
void
VMClientDetachLocalDUZ(VMClient *client, const std::string &vmPath, VMClientDisplay *display,
                       int newState)
{
   VmdbCtx *ctx;
   // The clone has its own current path and transaction, so the client's shared context is not
   // moved or locked by this work.
   VmdbResult res = Vmdb_CloneCtx(client->ctx, VMDB_CLONE_USER, &ctx);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, vmPath.c_str());
      if (res >= 0) {
         res = Vmdb_BeginTransaction(ctx);
      }
      if (res >= 0) {
         char owner[128] = "";
         Vmdb_Get(ctx, "ruk/localDuzOwner", owner, sizeof owner);
         // The token is removed only while it is still this display's. Another process may have
         // taken ownership since, and unsetting its token would let a third one claim the same
         // display.
         if (display->token == owner) {
            res = Vmdb_Unset(ctx, "ruk/localDuzOwner");
         }
         VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
         res = res >= 0 ? end : res;
         // A stale commit or a broken pipe is accepted as the end of ownership here, so neither is
         // logged as a failure nor hides the result of the unmount.
         if (res == VMDB_E_STALE || res == VMDB_E_PIPE) {
            res = VMDB_S_OK;
         }
      }
      Vmdb_FreeCtx(ctx);
   }
   display->state = newState;
   char duz[VMDB_PATH_SIZE];
   DuzPath(vmPath, duz);
   VmdbResult un = VmdbMnt_Unmount(client->ctx, display->hostCnxPath.c_str(), duz, true);
   res = res >= 0 ? un : res;
   if (res < 0) {
      Warning("VMClientDetachLocalDUZ failed: %s\n", Vmdb_GetErrorText(res));
   }
}

// Blocks for up to three seconds while the program ends. The entry stays in client->displays with
// its connection path cleared, which would make it look like a local attachment, so the caller has
// to erase it next.
void
VMClientDetachRemoteDUZ(VMClient *client, const std::string &vmPath, VMClientDisplay *display,
                        int newState)
{
   char p[VMDB_PATH_SIZE];
   Str_Snprintf(p, sizeof p, "%slastError", display->cnxPath.c_str());
   // The watch goes first; otherwise the disconnect below could set lastError and bring
   // VMCCbDUZDisconnect in for a display that is already being closed.
   VMClientUnregisterCb(client, p, VMCCbDUZDisconnect);
   Vmdb_Disconnect(Vmdb_GetDb(client->ctx), display->cnxPath.c_str());
   if (display->pid > 0) {
      VMClientReapChild(display->pid, VMC_DUZ_WAIT_MS);
   }
   if (display->ctlFd >= 0) {
      close(display->ctlFd);
   }
   DuzPath(vmPath, p);
   VmdbResult res = Vmdb_Unset(client->ctx, p);
   display->state = newState;
   display->cnxPath.clear();
   display->pid = 0;
   display->ctlFd = -1;
   if (res < 0 && res != VMDB_E_NOT_FOUND) {
      Warning("VMClientDetachRemoteDUZ failed: %s\n", Vmdb_GetErrorText(res));
   }
}

// Returns VMDB_S_FALSE when nothing is attached and VMDB_E_IN_PROGRESS when the entry is still
// being attached or is already closing. An open entry is always erased, and trouble during the
// teardown is logged rather than returned.
VmdbResult
VMClient_DisconnectDUZ(VMClient *client, const char *vmPath)
{
   if (client == NULL || vmPath == NULL) {
      return VMDB_E_POINTER;
   }
   auto it = client->displays.find(vmPath);
   if (it == client->displays.end()) {
      return VMDB_S_FALSE;
   }
   if (it->second.state != VMC_STATE_OPEN) {
      return VMDB_E_IN_PROGRESS;
   }
   std::string path = vmPath;
   // The connection path tells the two kinds of attachment apart: only AttachProcess fills it in.
   if (!it->second.cnxPath.empty()) {
      VMClientDetachRemoteDUZ(client, path, &it->second, VMC_STATE_CLOSING);
   } else {
      VMClientDetachLocalDUZ(client, path, &it->second, VMC_STATE_CLOSING);
   }
   client->displays.erase(path);
   return VMDB_S_OK;
}

// Runs on changes to "<connection>lastError". The parent of the changed path is the connection
// path, and a linear search through the displays finds the machine that uses it.
void
VMCCbDUZDisconnect(VMClient *client, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (t->action != VMDB_ACTION_SET || t->path == NULL) {
         continue;
      }
      Warning("VMCCbDUZDisconnect\n");
      char cnx[VMDB_PATH_SIZE];
      if (VmdbPath_GetParent(t->path, cnx) < 0) {
         continue;
      }
      std::string vmPath;
      for (auto &d : client->displays) {
         if (d.second.cnxPath == cnx) {
            vmPath = d.first;
            break;
         }
      }
      if (vmPath.empty()) {
         Warning("VMCCbDUZDisconnect: Couldn't find the open VM\n");
         continue;
      }
      // Callback and data are copied out now because VMClient_DisconnectDUZ erases the entry. The
      // callback runs last, so it finds the old attachment gone and may attach again.
      VMClientDuzDisconnectFn cb = client->displays[vmPath].callback;
      void *data = client->displays[vmPath].data;
      VmdbResult res = VMClient_DisconnectDUZ(client, vmPath.c_str());
      if (res < 0) {
         Warning("VMCCbDUZDisconnect failed: ret = %s\n", Vmdb_GetErrorText(res));
      }
      if (cb != NULL) {
         cb(data);
      }
      // At most one display is taken down per notification; tuples after the matching one are not
      // looked at.
      return;
   }
}

/* ---------------------------------------------------------------------
 * Attaching.
 */

static VmdbResult
AttachLocal(VMClient *client, const std::string &vmPath, VMClientDisplay *display,
            bool *fallBack)
{
   *fallBack = false;
   // Three outcomes reach Attach: success with fallBack false means the display is mounted,
   // success with fallBack true means someone else owns it and the program should be used, and a
   // negative result is an error.
   VmdbCtx *ctx;
   VmdbResult res = Vmdb_CloneCtx(client->ctx, VMDB_CLONE_USER, &ctx);
   if (res < 0) {
      return res;
   }
   display->token = VMClientNewOwnerToken();
   res = Vmdb_SetCurrentPath(ctx, vmPath.c_str());
   if (res >= 0) {
      res = Vmdb_BeginTransaction(ctx);
   }
   if (res >= 0) {
      // Reading the owner and writing the token share one transaction, so a claim made by another
      // process in between shows up as a stale commit instead of being overwritten.
      char owner[128] = "";
      Vmdb_Get(ctx, "ruk/localDuzOwner", owner, sizeof owner);
      if (owner[0] != '\0') {
         Vmdb_EndTransaction(ctx, false);
         *fallBack = true;
      } else {
         res = Vmdb_Set(ctx, "ruk/localDuzOwner", display->token.c_str());
         VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
         res = res >= 0 ? end : res;
         // Losing that race is no error: it is handled just like finding an owner already present.
         if (res == VMDB_E_STALE) {
            *fallBack = true;
            res = VMDB_S_OK;
         }
      }
   }
   Vmdb_FreeCtx(ctx);
   if (res < 0 || *fallBack) {
      // A token left set tells Attach that ownership was won and must be released. Without a claim
      // it has to be empty, or the cleanup would unmount something this display never mounted.
      display->token.clear();
      return res;
   }
   char duz[VMDB_PATH_SIZE];
   DuzPath(vmPath, duz);
   // Values left under "duz/" by an earlier attachment are removed before the mount puts the live
   // subtree there. If the mount fails, the token stays set so that Attach releases the claim.
   Vmdb_Unset(client->ctx, duz);
   res = VmdbMnt_Mount(client->ctx, display->hostCnxPath.c_str(), duz, duz,
                       Preference_GetLong(180000, "vmdb.cnx.timeout"));
   if (res >= 0) {
      display->state = VMC_STATE_OPEN;
   }
   return res;
}

static VmdbResult
AttachProcess(VMClient *client, const std::string &vmPath, VMClientDisplay *display,
              const char *host, int port, const char *cfgPath, const char *user,
              const char *password)
{
   char root[VMDB_PATH_SIZE] = "", p[VMDB_PATH_SIZE], program[VMDB_PATH_SIZE] = "";
   VMHS_GetRootPath(client->hs, root);
   Str_Snprintf(p, sizeof p, "%ssetup/remoteDuzFilePath", root);
   // A missing setting leaves the program path empty, and the executable check in
   // VMClientExecDUZClientEx then reports it as not found.
   Vmdb_Get(client->ctx, p, program, sizeof program);
   char cnx[VMDB_PATH_SIZE] = "";
   VmdbPipe *pipe = NULL;
   pid_t pid = 0;
   int ctl = -1;
   char *err = NULL;
   VmdbResult res = VMClient_ConnectDUZProcess(
      host, port, cfgPath, user, password, program, vmPath.c_str(), cnx, &pipe, &pid, &ctl,
      (client->flags & VMCLIENT_FLAG_DUZ_M) != 0, client->ctx, client->poll, &err);
   if (res < 0) {
      VMClientTakeError(client, err);
      return res;
   }
   free(err);
   // The display does not keep the pipe itself; later steps reach the connection by its path, so
   // the reference handed out is dropped at once.
   VmdbPipe_Release(pipe);
   // Stored before the mount and the watch are attempted. If either fails, a non-empty cnxPath
   // sends Attach to the remote teardown, which needs all three values.
   display->cnxPath = cnx;
   display->pid = pid;
   display->ctlFd = ctl;
   char duz[VMDB_PATH_SIZE];
   DuzPath(vmPath, duz);
   Vmdb_Unset(client->ctx, duz);
   res = VmdbMnt_Mount(client->ctx, cnx, duz, duz, Preference_GetLong(180000, "vmdb.cnx.timeout"));
   if (res >= 0) {
      Str_Snprintf(p, sizeof p, "%slastError", cnx);
      res = VMClientRegisterCb(client, p, VMDB_CB_CHANGES, VMCCbDUZDisconnect);
   }
   if (res >= 0) {
      display->state = VMC_STATE_OPEN;
   }
   return res;
}

static VmdbResult
Attach(VMClient *client, const std::string &vmPath, const char *host, int port,
       const char *cfgPath, const char *user, const char *password,
       VMClientDuzDisconnectFn callback, void *data)
{
   bool forceRemote = false;
   if (Vmdb_GetBool(client->ctx, "/user/prefState/val/duz/forceRemoteDuz", &forceRemote) < 0) {
      forceRemote = false;
   }
   auto vm = client->vms.find(vmPath);
   bool viaHost = vm != client->vms.end() && !vm->second.hostCnxPath.empty();
   // Tests the top bit of the flags: 0x80000000 read as signed is negative, while 0x7fffffff is
   // not. A machine missing from the open list counts as non-negative.
   bool nonNegative = vm == client->vms.end() || (int32_t)vm->second.flags >= 0;
   if (vm != client->vms.end() && !viaHost && nonNegative) {
      return VMDB_S_OK;   // the host services serve its display here
   }

   auto it = client->displays.find(vmPath);
   // An existing entry is reused only if it still works. A program attachment must have a readable
   // lastError of 0; a local one must still find its own token as the owner. When it is reused,
   // the new callback and data are not stored.
   if (it != client->displays.end()) {
      VMClientDisplay &d = it->second;
      if (d.state != VMC_STATE_OPEN) {
         return VMDB_E_IN_PROGRESS;
      }
      bool alive;
      if (!d.cnxPath.empty()) {
         char p[VMDB_PATH_SIZE];
         int32_t lastError = -1;
         Str_Snprintf(p, sizeof p, "%slastError", d.cnxPath.c_str());
         alive = Vmdb_GetInt(client->ctx, p, &lastError) >= 0 && lastError == 0;
      } else {
         char p[VMDB_PATH_SIZE], owner[128] = "";
         Str_Snprintf(p, sizeof p, "%sruk/localDuzOwner", vmPath.c_str());
         Vmdb_Get(client->ctx, p, owner, sizeof owner);
         alive = d.token == owner;
      }
      if (alive) {
         return VMDB_S_OK;
      }
      // This erases the entry and with it the references held above, so a fresh one is created
      // below instead of reusing the old fields.
      VMClient_DisconnectDUZ(client, vmPath.c_str());
   }

   // The new entry starts in VMC_STATE_NEW, so a nested attach or detach of the same machine gets
   // VMDB_E_IN_PROGRESS until this one is settled.
   VMClientDisplay &d = client->displays[vmPath];
   d.callback = callback;
   d.data = data;
   VmdbResult res = VMDB_S_OK;
   // Starts as true so that skipping the local attempt leads straight to the program. AttachLocal
   // resets it on entry.
   bool fallBack = true;
   if (host == NULL && viaHost && !forceRemote && nonNegative) {
      d.hostCnxPath = vm->second.hostCnxPath;
      res = AttachLocal(client, vmPath, &d, &fallBack);
   }
   if (res >= 0 && fallBack) {
      d.hostCnxPath.clear();
      res = AttachProcess(client, vmPath, &d, host, port, cfgPath, user, password);
   }
   if (res < 0) {
      // Whichever field was filled in shows how far the attempt got: a connection path means a
      // running program, a token means a won claim. With neither there is nothing to undo. The
      // entry is erased regardless, so a retry does not meet a half-made one.
      if (!d.cnxPath.empty()) {
         d.state = VMC_STATE_OPEN;
         VMClientDetachRemoteDUZ(client, vmPath, &d, VMC_STATE_CLOSING);
      } else if (!d.token.empty()) {
         VMClientDetachLocalDUZ(client, vmPath, &d, VMC_STATE_CLOSING);
      }
      client->displays.erase(vmPath);
   }
   return res;
}

/* Host, port, user and password of the host a machine was opened through. */
static bool
HostOfVM(VMClient *client, const std::string &vmPath, std::string *host, int *port,
         std::string *user, std::string *password)
{
   // False covers a machine opened without a host connection, an unknown host and a host with no
   // usable URL. Callers then pass NULL for host, user and password.
   auto vm = client->vms.find(vmPath);
   if (vm == client->vms.end() || vm->second.hostCnxPath.empty()) {
      return false;
   }
   VMClientHostRec *h = VMClientFindHost(client, vm->second.hostCnxPath.c_str());
   if (h == NULL || h->url.empty() || !VMClientParseUrl(h->url, host, port)) {
      return false;
   }
   *user = h->user;
   *password = h->password;
   return true;
}

VmdbResult
VMClient_ConnectDUZ(VMClient *client, const char *vmPath, VMClientDuzDisconnectFn callback,
                    void *data)
{
   if (client == NULL || vmPath == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientClearError(client);
   char p[VMDB_PATH_SIZE], cfgPath[VMDB_PATH_SIZE] = "";
   Str_Snprintf(p, sizeof p, "%scfgPath", vmPath);
   Vmdb_Get(client->ctx, p, cfgPath, sizeof cfgPath);
   std::string host, user, password;
   int port = 0;
   bool remote = HostOfVM(client, vmPath, &host, &port, &user, &password);
   VmdbResult res = Attach(client, vmPath, remote ? host.c_str() : NULL, port, cfgPath,
                           remote ? user.c_str() : NULL, remote ? password.c_str() : NULL,
                           callback, data);
   // HostOfVM made a separate copy of the password, so it is wiped here on success and failure
   // alike.
   VMClientWipe(&password);
   return res;
}

VmdbResult
VMClient_ReconnectDUZ(VMClient *client, const char *host, int port, const char *cfgPath,
                      const char *user, const char *password, const char *vmPath)
{
   // Gives a running program a fresh service socket over its control channel instead of starting a
   // new one. Local attachments have no such channel (ctlFd is -1) and are refused.
   auto it = client->displays.find(vmPath != NULL ? vmPath : "");
   if (it == client->displays.end() || it->second.state != VMC_STATE_OPEN ||
       it->second.ctlFd < 0) {
      return VMDB_E_FAIL;
   }
   VMClientService svc;
   char *err = NULL;
   VmdbResult res = Cnx_ConnectToService(host, port, "duz", cfgPath, user, password, &svc, &err);
   // The detailed text is discarded, since callers of this function see nothing but VMDB_E_FAIL.
   free(err);
   if (res < 0) {
      return VMDB_E_FAIL;
   }
   bool sent = SendFd(it->second.ctlFd, svc.fd);
   close(svc.fd);
   return sent ? VMDB_S_OK : VMDB_E_FAIL;
}

/* ---------------------------------------------------------------------
 * Remote devices.
 */

VmdbResult
VMClient_OpenRemoteDevice(VMClient *client, const char *vmPath, const char *deviceName,
                          const char *deviceDesc, char **errorText)
{
   *errorText = NULL;
   if (client == NULL || vmPath == NULL) {
      return VMDB_E_POINTER;
   }
   VMClientClearError(client);
   char p[VMDB_PATH_SIZE], state[64] = "", cfgPath[VMDB_PATH_SIZE] = "";
   Str_Snprintf(p, sizeof p, "%sruk/execState/val", vmPath);
   Vmdb_Get(client->ctx, p, state, sizeof state);
   // A state that cannot be read stays empty and is refused like any state other than "poweredOn".
   if (strcmp(state, "poweredOn") != 0) {
      return VMDB_E_BAD_STATE;
   }
   Str_Snprintf(p, sizeof p, "%scfgPath", vmPath);
   Vmdb_Get(client->ctx, p, cfgPath, sizeof cfgPath);
   std::string host, user, password;
   int port = 0;
   bool remote = HostOfVM(client, vmPath, &host, &port, &user, &password);
   VmdbResult res = VMClient_ConnectRemoteDevice(
      remote ? host.c_str() : NULL, port, cfgPath, remote ? user.c_str() : NULL,
      remote ? password.c_str() : NULL, vmPath, deviceName, deviceDesc, errorText);
   VMClientWipe(&password);
   if (res < 0 && *errorText != NULL) {
      // The text goes through "%s" because it may contain percent signs. The client keeps this
      // error in addition to the caller's *errorText.
      VMClientSetError(client, "%s", *errorText);
   }
   return res;
}
