/*
 * morwickVMMount.cpp --
 *
 *    The direct mount of a running machine process's database (open flag
 *    0x10): a connection through the local authentication service's
 *    "ruk-vmdb" service, subscribed into the library's database, whose
 *    subtrees the host services mount under the VM's entry (morwickVM.h).
 */
#include "morwick/morwickVM.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "cnx.h"
#include "runtimeHooks.h"
#include "morwick/morwickErrors.h"
#include "morwick/morwickSDKMain.h"
#include "util.h"
#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPath.h"
#include "vmdbPipe.h"
#include "vmhs.h"

namespace {

const char kService[] = "ruk-vmdb";

/* The subtrees of the process mounted beside its "ruk". */
const char *const kMountedSubtrees[] = {"duz", "guest", "msg", "led", "status", nullptr};

/* The connected descriptor of the process's database; -1 on failure. */
int
ConnectProcess(const char *configPath)
{
   CnxParams *params = Cnx_CreateParams(nullptr, 0, nullptr, nullptr, configPath, kService);
   CnxConnection *cnx = params != nullptr ? Cnx_NewConnection() : nullptr;
   int fd = -1;
   if (cnx != nullptr && Cnx_Connect(params, cnx)) {
      fd = Cnx_GetFd(cnx, true);
      /* The process's database is published in the clear here: a service
       * that wants the stream wrapped is not one this mount can follow. */
      if (fd >= 0 && Cnx_UseSSL(cnx)) {
         Log("MORWICK: the direct connection to %s demands SSL; not mounted\n", configPath);
         close(fd);
         fd = -1;
      }
   } else if (cnx != nullptr) {
      const char *text = Cnx_GetLastError(cnx);
      Log("MORWICK: no direct connection to %s: %s\n", configPath,
          text != nullptr ? text : Cnx_ResultToString(Cnx_GetErrorCode(cnx)));
   }
   Cnx_FreeConnection(cnx);
   Cnx_FreeParams(params);
   if (fd >= 0) {
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
         close(fd);
         fd = -1;
      }
   }
   return fd;
}

} // namespace

OmnelError
MorwickVM_MountProcessDatabase(MorwickVMRecord *rec, const char *vmRoot)
{
   MorwickGlobalState *global = rec->host != nullptr ? rec->host->global : nullptr;
   if (global == nullptr || global->hostServices == nullptr || rec->host->ctx == nullptr) {
      return OMNEL_E_FAIL;
   }
   int fd = ConnectProcess(rec->configPath);
   if (fd < 0) {
      return OMNEL_E_FAIL;
   }
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams((void *)(intptr_t)fd, false);
   if (pipe == nullptr) {
      close(fd);
      return OMNEL_E_FAIL;
   }
   VmdbPipe_AddRef(pipe);
   char node[VMDB_PATH_SIZE] = "";
   VmdbDb *db = Vmdb_GetDb(rec->host->ctx);
   VmdbResult res = Vmdb_ConnectSimple(db, VMDB_CNX_SUB, pipe, global->poll, node);
   /* The connection holds its own reference from here on. */
   VmdbPipe_Release(pipe);
   if (res < 0) {
      Log("MORWICK: the direct connection to %s failed: %s\n", rec->configPath,
          Vmdb_GetErrorText(res));
      return OMNEL_E_FAIL;
   }
   rec->mountRoot = UTIL_STRDUP(node);
   rec->mountState |= MORWICK_VM_MOUNT_CONNECTED;
   res = VMHS_MountVMProcess(global->hostServices, vmRoot, node, kMountedSubtrees);
   if (res < 0) {
      /* A connection nobody mounts would only hold the process's tree. */
      Log("MORWICK: the host services did not mount %s: %s\n", rec->configPath,
          Vmdb_GetErrorText(res));
      MorwickVM_DropProcessDatabase(rec);
      return OMNEL_E_FAIL;
   }
   rec->mountState |= MORWICK_VM_MOUNT_MOUNTED;
   return OMNEL_OK;
}

void
MorwickVM_DropProcessDatabase(MorwickVMRecord *rec)
{
   if (rec->mountRoot != nullptr && rec->host != nullptr && rec->host->ctx != nullptr &&
       (rec->mountState & MORWICK_VM_MOUNT_CONNECTED)) {
      (void)Vmdb_Disconnect(Vmdb_GetDb(rec->host->ctx), rec->mountRoot);
   }
   free(rec->mountRoot);
   rec->mountRoot = nullptr;
   rec->mountState = 0;
}
