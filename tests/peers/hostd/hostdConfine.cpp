/*
 * hostdConfine.cpp --
 *
 *    The daemon stand-in's machine folders and rights probes.
 */

#include "hostdConfine.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "hostdStandin.h"
#include "vmdbPath.h"

namespace hostdstandin {

namespace {

/* The inputs of the host services' commands that name a host file, by
 * operation.  A command not listed names none (or only machines already
 * registered, through their tree paths). */
const struct {
   const char *op;
   // Unfilled slots are null, and Guard stops reading an entry at the first of them.
   const char *inputs[3];
} kFileInputs[] = {
   {"register", {"in/cfgPath"}},
   {"deleteVM", {"in/cfgPath"}},
   {"createVMCfg", {"in/file"}},
   {"createDisk", {"in/file"}},
   {"getDiskInfo", {"in/file"}},
   {"getDiskPartitions", {"in/cfgFile"}},
   {"defragmentDisk", {"in/file", "in/cfgFile"}},
   {"reparentDisk", {"in/child", "in/parent"}},
   {"createFloppy", {"in/file"}},
   {"createProj", {"in/file"}},
   {"getWritablePath", {"in/path"}},
   {"ls", {"in/dir"}},
   {"mv", {"in/src", "in/dst"}},
   {"stat", {"in/path"}},
   {"mkdir", {"in/dir"}},
   {"supplyMissingFile", {"in/newFilename"}},
   {"snapshotClone", {"in/newCfgFilename"}},
};

// True for the folder itself and for what lies under it. The slash test keeps "/vms" from taking
// in "/vms2/a"; the root folder needs its own case because its name already ends in the slash.
bool
Below(const std::string &folder, const std::string &path)
{
   return !folder.empty() &&
          (path == folder || (path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/')));
}

} // namespace

// Returns an absolute path with its existing part resolved, or an empty string if that cannot be
// done, which Holds treats as outside.
std::string
ResolvedPath(const std::string &path)
{
   if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) {
      return "";
   }
   /* The longest prefix that exists is resolved by the system; the rest
    * must be plain names, since nothing yet decides where ".." leads. */
   std::string existing = path;
   std::string rest;
   char buf[PATH_MAX];
   // Moves one name at a time from existing to rest. For "/vms/new/a.vmx" with only "/vms" there,
   // rest becomes "a.vmx", then "new/a.vmx", and the result is "/vms/new/a.vmx". The loop ends at
   // "/" at the latest.
   while (realpath(existing.c_str(), buf) == nullptr) {
      if (errno != ENOENT && errno != ENOTDIR) {
         return "";
      }
      size_t slash = existing.find_last_of('/');
      std::string name = existing.substr(slash + 1);
      if (name == "." || name == "..") {
         return "";
      }
      // A trailing or doubled slash yields an empty name, which is dropped.
      if (!name.empty()) {
         rest = rest.empty() ? name : name + "/" + rest;
      }
      existing = slash == 0 ? "/" : existing.substr(0, slash);
   }
   std::string out = buf;
   if (!rest.empty()) {
      out += (out == "/" ? "" : "/") + rest;
   }
   return out;
}

// Read afresh for each check, so a changed default folder counts at once. Folders are resolved
// like the paths compared with them; one that is unset, relative or nonexistent is left out, and
// with none left every path is refused.
std::vector<std::string>
Confinement::Folders() const
{
   std::vector<std::string> folders;
   for (const std::string &f :
        {mMachinesDir, GetText(mCtx, mHostRoot + "settingsState/val/defaultVMPath")}) {
      char buf[PATH_MAX];
      if (!f.empty() && f[0] == '/' && realpath(f.c_str(), buf) != nullptr) {
         folders.push_back(buf);
      }
   }
   return folders;
}

// Sets error only when it returns false.
bool
Confinement::Holds(const std::string &path, std::string *error) const
{
   std::string resolved = ResolvedPath(path);
   if (!resolved.empty()) {
      for (const std::string &folder : Folders()) {
         if (Below(folder, resolved)) {
            return true;
         }
      }
   }
   *error = "The path \"" + path + "\" is outside this host's machine folders";
   return false;
}

// Looks up the command's name in kFileInputs and checks each file input it lists; the first one
// outside the folders refuses the command. Empty inputs and unlisted commands pass. The data
// argument must point to the Confinement.
VmdbResult
Confinement::Guard(VmdbCtx *ctx, const char *cmdPath, char **text, void *data)
{
   const Confinement *self = static_cast<const Confinement *>(data);
   char op[VMDB_PATH_SIZE];
   if (VmdbPath_GetName(cmdPath, op) < 0) {
      return VMDB_S_OK;
   }
   for (const auto &entry : kFileInputs) {
      if (strcmp(entry.op, op) != 0) {
         continue;
      }
      for (const char *input : entry.inputs) {
         if (input == nullptr) {
            break;
         }
         std::string value = GetText(ctx, std::string(cmdPath) + input);
         std::string error;
         if (!value.empty() && !self->Holds(value, &error)) {
            *text = strdup(error.c_str());
            return VMDB_E_ACCESS;
         }
      }
   }
   return VMDB_S_OK;
}

} // namespace hostdstandin
