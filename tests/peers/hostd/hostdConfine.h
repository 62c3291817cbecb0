/*
 * hostdConfine.h --
 *
 *    What the daemon stand-in lets its users name on its machine: files in
 *    the host's machine folders only (the data directory's "vms/" and the
 *    folder the host's settings give for new machines), and, on those, the
 *    rights of the uid a user is mapped to.
 *
 *    Model.  Every user of the user file acts with one uid: the daemon's
 *    own when it runs unprivileged (the usual case: a dedicated account
 *    that owns the data directory), else "nobody".  File rights alone then
 *    cannot keep one user of the host from another user's files, nor from
 *    the host's own files (its user file, registrations, defaults): the
 *    confinement does.  Every command whose input names a host file passes
 *    the folder check before it runs; what lies outside (after links and
 *    ".." are resolved) is refused with an error naming the path, and
 *    nothing is touched.  Rights probes act as the mapped uid, never as the
 *    daemon when that is root.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vmdb.h"

namespace hostdstandin {

class Confinement {
public:
   /* `machinesDir` is DATA/vms; `hostRoot` the host's element, whose
    * "settingsState/val/defaultVMPath" adds a folder while it is set. */
   Confinement(VmdbCtx *ctx, const std::string &hostRoot, const std::string &machinesDir)
      : mCtx(ctx), mHostRoot(hostRoot), mMachinesDir(machinesDir) {}
   /* True when `path` is one of the folders or lies below one; else false
    * with `error` set to the refusal a user sees. */
   bool Holds(const std::string &path, std::string *error) const;
   /* The host services' command check (VMHSCmdGuardFn), `data` this. */
   static VmdbResult Guard(VmdbCtx *ctx, const char *cmdPath, char **text, void *data);

private:
   std::vector<std::string> Folders() const;
   VmdbCtx *mCtx;
   std::string mHostRoot, mMachinesDir;
};

/* The path with its existing part resolved (links, "." and ".."), and what
 * does not exist yet appended as written; "" for a relative path or one
 * whose missing part holds "." or "..". */
std::string ResolvedPath(const std::string &path);

} // namespace hostdstandin
