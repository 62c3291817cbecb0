/*
 * hostdVmList.h --
 *
 *    The daemon stand-in's registered machines: the host element's
 *    "vms/list/#", "vms/registeredvms/#" and "vms/runningvms/#", the
 *    commands of "vms/cmd/##", the machines' management by the host
 *    services and their entries in the per-user policy, and the
 *    registrations file that keeps them across restarts.  Runs on the poll
 *    loop only.
 */
#pragma once

#include <map>
#include <string>

#include "vmdb.h"

typedef struct VMHSState VMHSState;

namespace hostdstandin {

class Confinement;

class VmList {
public:
   /* Users register only what `confine` holds. */
   VmList(VMHSState *hs, VmdbCtx *ctx, VmdbSecPolicy *policy, const std::string &hostRoot,
          const Confinement *confine)
      : mHs(hs), mCtx(ctx), mPolicy(policy), mHostRoot(hostRoot), mConfine(confine) {}
   /* Serves the commands and registers what the file lists (a machine
    * that no longer loads is logged and left in the file).  On the first
    * run (no file yet) every "<name>/<name>.ruk" under `machinesDir` is
    * registered. */
   VmdbResult Start(const std::string &registrationsFile, const std::string &machinesDir);
   /* 0 registered (or already: the "register" command alone refuses a
    * repeat), else the failure with `error` set; `hash`
    * gets the machine's key. */
   VmdbResult Register(const std::string &cfgPath, std::string *hash, std::string *error,
                       bool persist = true);
   VmdbResult Unregister(const std::string &cfgPath, std::string *error);
   /* Brings "execState" and "runningvms" up to date. */
   void Refresh();
   /* Gives up every machine (their processes end with the host services). */
   void Stop();

private:
   struct Entry {
      std::string cfgPath, vmRoot, listElem, regElem, runElem, execState;
   };
   static VmdbResult OnRegister(VmdbCtx *ctx, const char *opPath, void *data);
   static VmdbResult OnRegisterBatch(VmdbCtx *ctx, const char *opPath, void *data);
   static VmdbResult OnUnregister(VmdbCtx *ctx, const char *opPath, void *data);
   bool Persist(const std::string &cfgPath, bool add);
   void RegisterFound(const std::string &machinesDir);
   void UnsetQuietly(const std::string &path);
   VMHSState *mHs;
   VmdbCtx *mCtx;
   VmdbSecPolicy *mPolicy;
   std::string mHostRoot;
   const Confinement *mConfine;
   int mSlot = -1;
   std::map<std::string, Entry> mEntries;   // by canonical path
};

} // namespace hostdstandin
