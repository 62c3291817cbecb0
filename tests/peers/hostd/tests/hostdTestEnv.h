/*
 * hostdTestEnv.h --
 *
 *    What the daemon stand-in's end-to-end tests share: a stand-in host (a
 *    data directory with a user and a sample machine, the daemon and the
 *    authentication stand-in as child programs on a loopback port chosen by
 *    the system) and a console side (a database on a plain poll loop with a
 *    VM client that trusts the host's certificate through its CA file).
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "../../../../lib/vmhostsvcs/tests/vmhsTestEnv.h"
#include "childProcess.h"
#include "fileBytes.h"
#include "ssl.h"
#include "standinHost.h"
#include "standinUsers.h"
#include "vmclient.h"

namespace hostdtest {

using standintest::kPassword;
using standintest::kUser;
using standintest::kWaitMs;
using standintest::Program;
using standintest::StandinHost;

inline VmdbPoll *gLoop = nullptr;

inline void
WaitStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gLoop, 20);
}

/* One console: a database, its loop and a VM client. */
class Console {
public:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VMClient *client = nullptr;
   char cnx[VMDB_PATH_SIZE] = "";

   bool Create()
   {
      if (Vmdb_AllocDb(&db) < 0 || Vmdb_AllocCtx(db, &ctx) < 0) {
         return false;
      }
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)WaitStep);
      char *err = nullptr;
      VmdbResult res = VMClient_AllocVMClient(ctx, gLoop, 0, &err, &client);
      free(err);
      return res == VMDB_S_OK;
   }
   ~Console()
   {
      if (client != nullptr) {
         VMClient_FreeVMClient(client);
      }
      for (int i = 0; i < 10; i++) {
         VmdbPollPlain_RunOnce(gLoop, 0);
      }
      Vmdb_FreeCtx(ctx);
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
   }
   VmdbResult Connect(const StandinHost &host, const char *password = kPassword)
   {
      return VMClient_ConnectHost(client, host.Address().c_str(), kUser, password, cnx);
   }
   std::string Error() const
   {
      const char *e = VMClient_GetLastError(client);
      return e != nullptr ? e : "";
   }
   /* The host's path (its one host). */
   std::string HostPath()
   {
      VMClientHost *list = nullptr;
      size_t count = 0;
      std::string path;
      if (VMClient_GetHostList(client, cnx, &list, &count) == VMDB_S_OK && count == 1) {
         path = list[0].hostPath;
      }
      VMClient_FreeHostList(list, count);
      return path;
   }
   /* "name execState" of every registered machine, by configuration path. */
   std::map<std::string, std::string> Machines()
   {
      VMClientVM *list = nullptr;
      size_t count = 0;
      std::map<std::string, std::string> out;
      if (VMClient_GetVMList(client, cnx, &list, &count) == VMDB_S_OK) {
         for (size_t i = 0; i < count; i++) {
            out[list[i].cfgPath != nullptr ? list[i].cfgPath : ""] =
               std::string(list[i].displayName != nullptr ? list[i].displayName : "") + " " +
               (list[i].execState != nullptr ? list[i].execState : "");
         }
      }
      VMClient_FreeVMList(list, count);
      return out;
   }
   std::string VmPath(const std::string &cfg)
   {
      VMClientVM *list = nullptr;
      size_t count = 0;
      std::string path;
      if (VMClient_GetVMList(client, cnx, &list, &count) == VMDB_S_OK) {
         for (size_t i = 0; i < count; i++) {
            if (list[i].cfgPath != nullptr && cfg == list[i].cfgPath) {
               path = list[i].vmPath;
            }
         }
      }
      VMClient_FreeVMList(list, count);
      return path;
   }
   std::string Get(const std::string &path) { return vmhstest::Get(ctx, path); }
   /* Issues a command and runs the loop until its final status: its outcome. */
   std::string Run(const std::string &area, const std::string &op, const vmhstest::Args &in,
                   std::string *inst = nullptr)
   {
      std::string path = vmhstest::IssueCmd(ctx, area, op, in);
      if (inst != nullptr) {
         *inst = path;
      }
      if (path.empty()) {
         return "<not issued>";
      }
      vmhstest::RunUntil(gLoop, [&] {
         std::string s = Get(path + "status");
         return s == "done" || s == "error";
      }, kWaitMs);
      return vmhstest::Outcome(ctx, path);
   }
};

} // namespace hostdtest
