/*
 * vmclientCompat.cpp --
 *
 *    Hosts that answer only the older protocol or schema are reached
 *    through the local compatibility program, which speaks that protocol to
 *    the host and offers us a database pipe.  Also the handlers that refuse
 *    display requests on mounted machine trees we provide no display for.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmclientInt.h"
#include "vmdbCnx.h"
#include "vmdbVmCfg.h"

#define VMC_NO_DUZ_TEXT "Unable to access the mouse, keyboard and screen of the virtual machine"

/* The host's key: the same digest as a configuration file's. */
void
VMClientHostId(const char *url, char out[17])
{
   VmdbVmCfgKey(url, NULL, out);
}

/* "tamric-compat" beside the machine-process executable. */
bool
VMClientCompatProgramPath(VMClient *client, std::string *path)
{
   char ruk[VMDB_PATH_SIZE] = "";
   if (client->hs == NULL) {
      return false;
   }
   char root[VMDB_PATH_SIZE], p[VMDB_PATH_SIZE];
   // The root path is joined straight to "setup/..." below, so it must already end in a slash.
   if (VMHS_GetRootPath(client->hs, root) < 0) {
      return false;
   }
   Str_Snprintf(p, sizeof p, "%ssetup/rukFilePath/release", root);
   Vmdb_Get(client->ctx, p, ruk, sizeof ruk);
   // Only the directory of the configured executable is used. With a value of "/opt/x/bin/prog"
   // the result is "/opt/x/bin/tamric-compat", and a value with no slash makes the function return
   // false.
   const char *slash = strrchr(ruk, '/');
   if (slash == NULL) {
      return false;
   }
   *path = std::string(ruk, (size_t)(slash - ruk) + 1) + "tamric-compat";
   return true;
}

// Starts the program with one end of a socket pair and wraps the other end as the database pipe.
// On success the caller owns one reference on *pipeOut and must release it; on failure *pipeOut
// stays NULL. The service descriptor is only lent: the child inherits a copy and the caller still
// closes its own.
VmdbResult
VMClientExecDUZClient(VMClient *client, const char *program, const char *hostId,
                      const char *hostName, const char *vmKey, const char *cfgPath,
                      const VMClientService *service, VmdbPipe **pipeOut)
{
   *pipeOut = NULL;
   // Both strings go into the "; "-separated option text built below, where an embedded separator
   // would start a new option.
   if (!VMClientOptionValueOk(hostName) || !VMClientOptionValueOk(vmKey)) {
      VMClientSetError(client, "Refusing to pass \"%s\" to %s: it contains a separator",
                       VMClientOptionValueOk(hostName) ? vmKey : hostName, program);
      return VMDB_E_INVALID_ARG;
   }
   /* Once forked, a program that cannot run shows only as a pipe that closes. */
   if (access(program, X_OK) != 0) {
      VMClientSetError(client, "Cannot run %s: %s", program, strerror(errno));
      return VMDB_E_MESSAGE;
   }
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      VMClientSetError(client, "socketpair() failed: %s", strerror(errno));
      return VMDB_E_MESSAGE;
   }
   // Both ends are made non-blocking before the fork, so the child inherits its end in that mode.
   for (int fd : sv) {
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
         VMClientSetError(client, "socketpair() failed: %s", strerror(errno));
         close(sv[0]);
         close(sv[1]);
         return VMDB_E_MESSAGE;
      }
   }
   // Everything the child needs is built before the fork.
   char opts[1024], authdFd[16];
   // With descriptor 7 and a machine key K the text reads "vmdbPipeHandle=7; hostUUID=...;
   // hostName=...; vm=K". A host connection leaves out the last option, and also the -c pair
   // further down.
   if (vmKey != NULL) {
      Str_Snprintf(opts, sizeof opts, "vmdbPipeHandle=%d; hostUUID=%s; hostName=%s; vm=%s", sv[1],
                   hostId, hostName, vmKey);
   } else {
      Str_Snprintf(opts, sizeof opts, "vmdbPipeHandle=%d; hostUUID=%s; hostName=%s", sv[1],
                   hostId, hostName);
   }
   // Sixteen bytes are enough for any 32-bit int: at most eleven characters and the terminator.
   Str_Snprintf(authdFd, sizeof authdFd, "%d", service->fd);
   const char *argv[12];
   int n = 0;
   argv[n++] = program;
   argv[n++] = "-@";
   argv[n++] = opts;
   argv[n++] = "-H";
   argv[n++] = authdFd;
   // A switch that does not apply is passed as an empty argument, not dropped, so later arguments
   // keep their positions. At most nine arguments and the closing NULL are stored, within the
   // twelve slots.
   argv[n++] = service->ssl ? "" : "-I";
   argv[n++] = (client->flags & VMCLIENT_FLAG_COMPAT_U) ? "-U" : "";
   if (vmKey != NULL) {
      argv[n++] = "-c";
      argv[n++] = cfgPath != NULL ? cfgPath : "";
   }
   argv[n] = NULL;

   pid_t pid = fork();
   if (pid < 0) {
      VMClientSetError(client, "fork() failed: %s", strerror(errno));
      close(sv[0]);
      close(sv[1]);
      return VMDB_E_MESSAGE;
   }
   if (pid == 0) {
      // The child must not keep the parent's end, or its own copy would hold the connection open
      // after the parent closes.
      close(sv[0]);
      // The inherited descriptors must survive the exec.
      fcntl(sv[1], F_SETFD, 0);
      fcntl(service->fd, F_SETFD, 0);
      /* Only write(2) until the exec: another thread may have held the log's lock. */
      execv(program, const_cast<char *const *>(argv));
      Util_WriteStderrSafe("VMClientExecDUZClient: execv(\"", program, "\") failed: ",
                           Util_ErrnoTextSafe(errno), "\n", NULL);
      // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
      // or be flushed a second time here.
      _exit(1);
   }
   // With the parent's copy of the child's end gone, the child's exit shows up as end of file on
   // sv[0].
   close(sv[1]);
   VmdbPipe *pipe = VmdbPipe_AllocOnFd(sv[0]);
   if (pipe == NULL) {
      VMClientSetError(client, "VmdbPipe_AllocOnStreams(%d, FALSE) failed", sv[0]);
      close(sv[0]);
      return VMDB_E_MESSAGE;
   }
   // Keeps programs started later from inheriting this end, which would hold the connection open
   // after we close it.
   if (fcntl(sv[0], F_SETFD, FD_CLOEXEC) < 0) {
      NOT_IMPLEMENTED();
   }
   *pipeOut = VmdbPipe_AddRef(pipe);
   return VMDB_S_OK;
}

// Opens one compatibility connection: to the "ui" service of a single machine when vm is given,
// otherwise to the host's "server" service. It logs in to the service, hands that socket to the
// program and connects the database to the resulting pipe. *useSSL is written only on success.
VmdbResult
VMClientCompatConnect(VMClient *client, const char *url, const char *user, const char *password,
                      const VMClientVMEntry *vm, char *cnxPath, bool *useSSL)
{
   const char *service = vm != NULL ? "ui" : "server";
   const char *cfgPath = vm != NULL ? vm->cfgPath.c_str() : NULL;
   std::string program;
   // Program, URL and machine key are settled before the network connection is made, so these
   // early returns have no descriptor or pipe to give back.
   if (!VMClientCompatProgramPath(client, &program)) {
      return VMDB_E_FAIL;
   }
   char hostId[17];
   VMClientHostId(url, hostId);
   std::string host;
   int port;
   if (!VMClientParseUrl(url, &host, &port)) {
      return VMDB_E_INVALID_ARG;
   }
   std::string vmKey;
   if (vm != NULL && !VMClientVMKey(vm->vmPath.c_str(), &vmKey)) {
      return VMDB_E_INVALID_ARG;
   }
   VMClientService svc;
   char *err = NULL;
   VmdbResult res = Cnx_ConnectToService(host.c_str(), port, service, cfgPath, user, password,
                                         &svc, &err);
   if (res < 0) {
      VMClientTakeError(client, err);
      return res;
   }
   free(err);
   VmdbPipe *pipe = NULL;
   res = VMClientExecDUZClient(client, program.c_str(), hostId, host.c_str(),
                               vm != NULL ? vmKey.c_str() : NULL, cfgPath, &svc, &pipe);
   if (res >= 0) {
      res = Vmdb_Connect(Vmdb_GetDb(client->ctx), VMDB_CNX_SUB, pipe, client->poll, NULL,
                         cnxPath);
      if (res >= 0) {
         *useSSL = svc.ssl;
      } else {
         VMClientSetError(client, "%s ended the connection: %s", program.c_str(),
                          Vmdb_GetErrorText(res));
      }
   }
   // Reached on success and failure alike. A running child has its own copy of the socket, so
   // closing ours does not cut it off.
   close(svc.fd);
   // Drops the reference handed over by VMClientExecDUZClient; pipe is still NULL if the start
   // failed.
   if (pipe != NULL) {
      VmdbPipe_Release(pipe);
   }
   return res;
}

// Connects to an older host in two stages. A first connection to the host reads the lists of hosts
// and machines and is then dropped; after that each machine is tried in list order, and the first
// that connects carries the host record from then on. A host with no machine that can be connected
// is therefore an error. cnxPath needs VMDB_PATH_SIZE bytes and is written only on success.
VmdbResult
VMClientCompatConnectHost(VMClient *client, const char *hostSpec, const char *user,
                          const char *password, char *cnxPath)
{
   std::string url, host;
   int port;
   VmdbResult res = VMClientNormalizeAddress(client, hostSpec, &url, &host, &port);
   if (res < 0) {
      return res;
   }
   char path[VMDB_PATH_SIZE] = "";
   bool ssl = false;
   res = VMClientCompatConnect(client, url.c_str(), user, password, NULL, path, &ssl);
   if (res < 0) {
      return res;
   }
   res = VMClientMountInfo(client, path);
   VMClientHostRec *rec = NULL;
   if (res >= 0) {
      rec = new VMClientHostRec;
      rec->cnxPath = path;
      rec->url = url;
      rec->address = hostSpec;
      rec->user = user != NULL ? user : "";
      rec->password = password != NULL ? password : "";
      rec->legacy = true;
      // The record is listed under this first path only while the queries run; it is taken out
      // again below and later entered under the machine's connection path.
      client->hosts[path] = rec;
      std::vector<std::vector<std::string>> matches;
      VmdbResult errCode = VMDB_S_OK;
      res = VMClientQuery(client, path, "/host2/#", {"info/hostname"}, &matches, &errCode);
      // Host names are optional: any other result is overwritten by the machine query. Inserting
      // at the front reverses the order, so matches A, B are stored as B, A.
      if (res == VMDB_S_OK) {
         for (auto &m : matches) {
            rec->hosts.insert(rec->hosts.begin(), {m[0], m[1]});
         }
      }
      matches.clear();
      res = VMClientQuery(client, path, "/vm/#",
                          {"ruk/cfgState/val/name", "cfgPath", "host", "host/info/hostname"},
                          &matches, &errCode);
      // VMDB_S_FALSE is not negative and would pass the later res < 0 test, so it is turned into
      // an error here, with errCode giving the cause.
      if (res == VMDB_S_FALSE) {
         VMClientSetError(client, "Failed to query for the list of VMs. errCode = %s",
                          Vmdb_GetErrorText(errCode));
         res = VMDB_E_MESSAGE;
      }
      for (auto &m : matches) {
         VMClientVMEntry e;
         e.vmPath = m[0];
         e.displayName = m[1];
         e.cfgPath = m[2];
         e.hostPath = m[3];
         e.hostName = m[4];
         rec->vms.push_back(e);
      }
   }
   // The host's own connection only served the lists; a machine's carries on.
   VMClientHostRec *kept = rec;
   // Erasing the map entry does not free the record; from here until it is entered again, this
   // function must delete it on each failing path.
   if (rec != NULL) {
      client->hosts.erase(path);
   }
   char elem[VMDB_PATH_SIZE] = "", p[VMDB_PATH_SIZE];
   Str_Snprintf(p, sizeof p, "%srmtDb", path);
   // Read before the disconnect, since the value lies below the connection's own path.
   Vmdb_Get(client->ctx, p, elem, sizeof elem);
   Vmdb_Disconnect(Vmdb_GetDb(client->ctx), path);
   // Only a value that names an element under /rmtDb/# is unset; an empty or different value
   // leaves the database alone.
   if (strncmp(elem, "/rmtDb/#", 8) == 0) {
      Vmdb_Unset(client->ctx, elem);
   }
   if (res < 0) {
      // kept is NULL when mounting the info failed before the record was made, and deleting NULL
      // does nothing.
      delete kept;
      return res;
   }
   char vmCnx[VMDB_PATH_SIZE] = "";
   const VMClientVMEntry *chosen = NULL;
   for (auto &e : kept->vms) {
      if (VMClientCompatConnect(client, url.c_str(), user, password, &e, vmCnx, &ssl) >= 0) {
         chosen = &e;
         break;
      }
   }
   if (chosen == NULL) {
      VMClientSetError(client, "The remote host does not have any suitable registered VMs");
      delete kept;
      return VMDB_E_MESSAGE;
   }
   // Machines tried before the chosen one may have left an error text, which must not outlive a
   // successful connect.
   VMClientClearError(client);
   kept->ssl = ssl;
   // In a host record this field holds the path of the machine whose connection is shared, not a
   // connection path; VMClientCompatOpenVM compares it with vm->vmPath.
   kept->legacyCnxPath = chosen->vmPath;
   kept->cnxPath = vmCnx;
   client->hosts[vmCnx] = kept;
   res = VMClientMountInfo(client, vmCnx);
   if (res < 0) {
      // The record is in the hosts map again, so it is removed through VMClientDropHost and not
      // deleted directly.
      VMClientDropHost(client, vmCnx);
      return res;
   }
   Str_Strcpy(cnxPath, vmCnx, VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

// Opens a machine of an older host by mounting its subtrees at the same path locally as on the
// remote side. The machine chosen at connect time reuses the host's connection; any other gets a
// connection of its own.
VmdbResult
VMClientCompatOpenVM(VMClient *client, VMClientHostRec *host, const VMClientVMEntry *vm)
{
   // The list ends in NULL because VMClientMountPaths is given no count.
   static const char *const kSubtrees[] = {
      "cfgPath", "ruk", "msg", "led", "guest", "status", "cmd", NULL,
   };
   std::string cnx;
   bool own = false;
   if (vm->vmPath == host->legacyCnxPath) {
      cnx = host->cnxPath;
   } else {
      char path[VMDB_PATH_SIZE];
      bool ssl;
      VmdbResult res = VMClientCompatConnect(client, host->url.c_str(), host->user.c_str(),
                                             host->password.c_str(), vm, path, &ssl);
      if (res < 0) {
         return res;
      }
      cnx = path;
      own = true;
   }
   VmdbResult res =
      VMClientMountPaths(client, cnx.c_str(), vm->vmPath.c_str(), vm->vmPath.c_str(), kSubtrees);
   if (res >= 0) {
      char p[VMDB_PATH_SIZE];
      Str_Snprintf(p, sizeof p, "%shost", vm->vmPath.c_str());
      res = Vmdb_Set(client->ctx, p, vm->hostPath.c_str());
      if (res >= 0) {
         // Set last, after the mounts and the host reference, so "present" appears only once the
         // rest is in place.
         Str_Snprintf(p, sizeof p, "%spresent", vm->vmPath.c_str());
         res = Vmdb_SetBool(client->ctx, p, true);
      }
   }
   if (res >= 0) {
      // Creates the entry if the machine has none yet. Here legacyCnxPath is the real connection
      // path, unlike the field of that name in the host record.
      VMClientOpenVM &e = client->vms[vm->vmPath];
      e.legacyCnxPath = cnx;
      e.state = VMC_STATE_OPEN;
      return VMDB_S_OK;
   }
   VMClientClearMounts(client, cnx.c_str(), vm->vmPath.c_str(), true);
   // A shared connection still serves the host, so only one opened by this call is closed.
   if (own) {
      Vmdb_Disconnect(Vmdb_GetDb(client->ctx), cnx.c_str());
   }
   return res;
}

/* ---------------------------------------------------------------------
 * No-display handlers.
 */

static const char *const kNoDuzPaths[] = {
   "/vm/#/duz/windowState/new",
   "/vm/#/duz/grabState/new",
   "/vm/#/duz/captureScreenJob/#/run",
};

// Registers VMCNoDuzOpCb on each display request path. A failure other than a missing node stops
// the loop and is returned; registrations already made stay in place.
VmdbResult
VMCNoDuzRegister(VMClient *client)
{
   VmdbResult res = VMDB_S_OK;
   for (const char *path : kNoDuzPaths) {
      res = VMClientRegisterCb(client, path, VMDB_CB_CHANGES, VMCNoDuzOpCb);
      if (res == VMDB_E_NOT_FOUND) {
         res = VMDB_S_OK;   // a database whose schema has no such display node
         continue;
      }
      if (res < 0) {
         Warning("VMCNoDuzRegister failed: %s\n", Vmdb_GetErrorText(res));
         break;
      }
   }
   return res;
}

// Answers each display request on a mounted machine with an error status, so the requester gets a
// reply. A failure on one change is logged and the loop goes on to the next.
void
VMCNoDuzOpCb(VMClient *client, VmdbTuple *changes)
{
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      // Unsetting "new" below is itself a change to a watched path; letting only set actions
      // through keeps it from being treated as a request.
      if (t->action != VMDB_ACTION_SET || t->path == NULL) {
         continue;
      }
      char cnx[VMDB_PATH_SIZE];
      // Paths outside a mount are left alone.
      if (Vmdb_FindMountForPath(Vmdb_GetDb(client->ctx), t->path, cnx) != VMDB_S_OK) {
         continue;
      }
      char name[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
      VmdbPath_GetName(t->path, name);
      bool isNew = strcmp(name, "new") == 0;
      if (isNew) {
         if (t->value == NULL || t->value[0] == '\0') {
            continue;
         }
         // A cross-reference may hold its target relative to itself.
         if (VmdbPath_GetAbsPath(t->path, t->value, req) < 0) {
            Warning("VMCNoDuzOpCb failed: %s\n", Vmdb_GetErrorText(VMDB_E_INVALID_PATH));
            continue;
         }
      } else if (strcmp(name, "run") == 0) {
         // For ".../captureScreenJob/#4/run" the request is the parent, ".../captureScreenJob/#4".
         VmdbPath_GetParent(t->path, req);
      } else {
         NOT_REACHED();
      }
      VmdbCtx *ctx;
      // The current path and transaction belong to this clone, so client->ctx is not disturbed.
      if (Vmdb_CloneCtx(client->ctx, VMDB_CLONE_USER, &ctx) < 0) {
         Warning("VMCNoDuzOpCb failed: %s\n", Vmdb_GetErrorText(VMDB_E_MEMORY));
         continue;
      }
      VmdbResult res = Vmdb_SetCurrentPath(ctx, req);
      if (res >= 0) {
         res = Vmdb_BeginTransaction(ctx);
      }
      if (res >= 0) {
         res = Vmdb_Set(ctx, "status", "error");
         if (res >= 0) {
            res = Vmdb_SetInt(ctx, "status/error/id", VMDB_E_BAD_STATE);
         }
         if (res >= 0) {
            res = Vmdb_Set(ctx, "status/error/text", VMC_NO_DUZ_TEXT);
         }
         if (res >= 0 && isNew) {
            // Relative to the request, this reaches the "new" that named it, two levels up.
            // Clearing it in the same transaction makes the error and the removal take effect
            // together.
            res = Vmdb_Unset(ctx, "../../new");
         }
         // The transaction is ended even after a failed write, with false so that nothing is
         // committed. The first error is kept over the result of ending it.
         VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
         res = res >= 0 ? end : res;
      }
      if (res < 0) {
         Warning("VMCNoDuzOpCb failed: %s\n", Vmdb_GetErrorText(res));
      }
      Vmdb_FreeCtx(ctx);
   }
}
