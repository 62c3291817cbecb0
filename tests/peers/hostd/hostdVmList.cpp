/*
 * hostdVmList.cpp --
 *
 *    Registered machines of the daemon stand-in.
 */

#include "hostdVmList.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <vector>

#include "hostdConfine.h"
#include "log.h"
#include "hostdStandin.h"
#include "vmdbPath.h"
#include "vmhs.h"
#include "vmlist.h"
#include "vmuserSecPolicy.h"

namespace hostdstandin {

namespace {

/* The codes with which a host answers a "register" of a machine it already
 * has and an "unregister" of one it does not know: clients take both as
 * done, so they must stay apart from every other failure. */
const VmdbResult kAlreadyRegistered = VMDB_E_STALE;        // -20
const VmdbResult kNotRegistered = VMDB_E_TYPE_MISMATCH;    // -11

/* The canonical form of an existing regular file, or "" */
std::string
Canonical(const std::string &path)
{
   char buf[PATH_MAX];
   struct stat st;
   // Resolving links and relative parts gives one spelling for each file, which is what lets
   // mEntries find a repeat under another path. A folder, or a path that does not resolve, gives
   // the empty string.
   if (path.empty() || realpath(path.c_str(), buf) == nullptr || stat(buf, &st) != 0 ||
       !S_ISREG(st.st_mode)) {
      return "";
   }
   return buf;
}

/* "/a/b/#1f/" -> "1f" */
std::string
Index(const std::string &elem)
{
   char name[VMDB_PATH_SIZE];
   if (VmdbPath_GetName(elem.c_str(), name) < 0 || name[0] != '#') {
      return "";
   }
   return name + 1;
}

// Refresh indexes this table with the state from VMHSGetExecState, so the order must match its
// values 0, 1 and 2.
const char *const kExecStates[] = {"poweredOff", "poweredOn", "suspended"};

/* A new element of the array `array` (absolute), as an absolute path. */
VmdbResult
NewElement(VmdbCtx *ctx, const std::string &array, std::string *elem)
{
   char rel[VMDB_PATH_SIZE];
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   Vmdb_SetCurrentPath(ctx, "/");
   // The index is asked for relative to the root, so the array's leading slash is skipped here and
   // put back on the result below.
   VmdbResult res = Vmdb_NewArrayIndex(ctx, array.c_str() + 1, rel);
   // Restored on failure too: command handlers go on to use paths such as "out/cfgHash" relative
   // to their operation.
   Vmdb_SetCurrentPath(ctx, saved);
   if (res >= 0) {
      char path[VMDB_PATH_SIZE + 1];
      snprintf(path, sizeof path, "/%s", rel);
      *elem = path;
   }
   return res;
}

} // namespace

VmdbResult
VmList::Start(const std::string &registrationsFile, const std::string &machinesDir)
{
   struct stat st;
   // Must be read before the list is opened and machines are registered, since either may bring
   // the file into being and hide that this is the first run.
   bool firstRun = stat(registrationsFile.c_str(), &st) != 0;
   VMList_Init();
   mSlot = VMList_Register(registrationsFile.c_str(), true);
   if (mSlot < 0) {
      Warning("hostd: the registrations file %s is not usable\n", registrationsFile.c_str());
      return VMDB_E_FAIL;
   }
   VMHSCmdRegistry *reg = VMHSGetCmdRegistry(mHs);
   VmdbResult res = VMHSCmd_SetCurrentPath(reg, mHostRoot.c_str());
   if (res >= 0) {
      // This path is relative to the one set just before, so the handlers land under the host
      // element's own command array.
      res = VMHSCmd_SetCurrentPath(reg, "vms/cmd/##/op");
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterDataHandler(reg, "register", OnRegister, false, this);
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterDataHandler(reg, "registerBatch", OnRegisterBatch, false, this);
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterDataHandler(reg, "unregister", OnUnregister, false, this);
   }
   if (res < 0) {
      return res;
   }
   VMListItem *items = nullptr;
   int count = VMList_ReadAll(mSlot, &items);
   for (int i = 0; i < count; i++) {
      std::string hash, error;
      // These machines come from the file itself, so they are not written back to it. One that
      // fails is only logged, and the rest still load.
      if (Register(items[i].configPath, &hash, &error, false) < 0) {
         Warning("hostd: registered machine %s not loaded: %s\n", items[i].configPath,
                 error.c_str());
      }
   }
   VMList_FreeAll(items, count);
   if (firstRun) {
      RegisterFound(machinesDir);
   }
   return VMDB_S_OK;
}

void
VmList::RegisterFound(const std::string &machinesDir)
{
   DIR *dir = opendir(machinesDir.c_str());
   if (dir == nullptr) {
      return;
   }
   std::vector<std::string> names;
   while (struct dirent *d = readdir(dir)) {
      if (d->d_name[0] != '.') {
         names.push_back(d->d_name);
      }
   }
   closedir(dir);
   // The order of readdir is arbitrary; sorting makes machines register in the same order for the
   // same folders.
   std::sort(names.begin(), names.end());
   for (const std::string &name : names) {
      std::string cfg = machinesDir + "/" + name + "/" + name + ".ruk";
      std::string hash, error;
      // A folder "web" counts only if it holds "web.ruk"; others are passed over without a
      // warning. Register persists here, so later starts find these machines in the file.
      if (access(cfg.c_str(), F_OK) == 0 && Register(cfg, &hash, &error) < 0) {
         Warning("hostd: %s not registered: %s\n", cfg.c_str(), error.c_str());
      }
   }
}

bool
VmList::Persist(const std::string &cfgPath, bool add)
{
   VMListHandle *h = VMList_Open(mSlot);
   if (h == nullptr) {
      return false;
   }
   bool ok = add ? VMList_AddItem(h, cfgPath.c_str(), nullptr, 0)
                 : VMList_RemoveItem(h, cfgPath.c_str());
   // A change that could not be made is discarded, and the false result makes Register undo its
   // work or Unregister stop before it changes anything else.
   if (ok) {
      VMList_Close(h);
   } else {
      VMList_Discard(h);
   }
   return ok;
}

void
VmList::UnsetQuietly(const std::string &path)
{
   // Callers may pass an element that was never made or is already gone, such as the running
   // element of a machine that is off.
   if (!path.empty() && Vmdb_IsSet(mCtx, path.c_str()) == VMDB_S_OK) {
      Vmdb_Unset(mCtx, path.c_str());
   }
}

// Works outward in steps: the host services take the machine, the tree shows it, the policy learns
// of it, the file records it, and only then does it enter mEntries. A failure after the first step
// undoes the earlier ones.
VmdbResult
VmList::Register(const std::string &cfgPath, std::string *hash, std::string *error, bool persist)
{
   std::string canonical = Canonical(cfgPath);
   /* Only machine files are loaded (and locked): a remote user's path never
    * makes the daemon open, or put a lock beside, any other file. */
   static const char kSuffix[] = ".ruk";
   // The length test also catches the empty string Canonical gives for a bad path, and keeps the
   // subtraction in the next test from wrapping below zero.
   if (canonical.size() <= strlen(kSuffix) ||
       canonical.compare(canonical.size() - strlen(kSuffix), std::string::npos, kSuffix) != 0) {
      *error = "No machine configuration file at \"" + cfgPath + "\"";
      return VMDB_E_INVALID_ARG;
   }
   // A repeat succeeds and returns the existing key without touching the services, tree or file.
   auto found = mEntries.find(canonical);
   if (found != mEntries.end()) {
      *hash = Index(found->second.vmRoot);
      return VMDB_S_OK;
   }
   char vmRoot[VMDB_PATH_SIZE];
   // From here on the host services hold the machine, so each later failure has to pass through
   // the undo block below.
   VmdbResult res = VMHS_ManageVM(mHs, canonical.c_str(), 0, 0, vmRoot);
   if (res < 0) {
      const char *text = VMHS_GetLastError(mHs);
      *error = res == VMDB_E_MESSAGE && text != nullptr ? text : Vmdb_GetErrorText(res);
      return res;
   }
   Entry e;
   e.cfgPath = canonical;
   e.vmRoot = vmRoot;
   e.execState = kExecStates[0];
   std::string name = GetText(mCtx, e.vmRoot + "ruk/cfgState/val/name");
   // A machine without a name of its own is shown by its file name, so "/vms/web/web.ruk" becomes
   // "web.ruk".
   if (name.empty()) {
      name = canonical.substr(canonical.rfind('/') + 1);
   }
   // Both elements and their values go in under one transaction, so readers of the tree do not see
   // a list entry without its registration.
   res = Vmdb_BeginTransaction(mCtx);
   if (res >= 0) {
      res = NewElement(mCtx, mHostRoot + "vms/list/#", &e.listElem);
   }
   if (res >= 0) {
      res = NewElement(mCtx, mHostRoot + "vms/registeredvms/#", &e.regElem);
   }
   if (res >= 0) {
      const std::pair<const char *, std::string> values[] = {
         {"cfgPath", canonical}, {"canonicalCfgPath", canonical}, {"vm", e.vmRoot},
         {"name", name},         {"execState", e.execState},      {"registeredvm", e.regElem},
      };
      for (const auto &v : values) {
         if (res >= 0) {
            res = Vmdb_Set(mCtx, (e.listElem + v.first).c_str(), v.second.c_str());
         }
      }
   }
   if (res >= 0) {
      // The two elements refer to each other: this one's value is the list element's path, and the
      // list element's "registeredvm" holds this one's.
      res = Vmdb_Set(mCtx, e.regElem.c_str(), e.listElem.c_str());
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(mCtx, true);
   } else {
      Vmdb_EndTransaction(mCtx, false);
   }
   if (res >= 0) {
      res = VmuSP_AddVM(mPolicy, canonical.c_str(), e.vmRoot.c_str(), Index(e.regElem).c_str(),
                        Index(e.listElem).c_str());
   }
   // The file is written last, so it does not gain a machine that the tree or the policy turned
   // down.
   if (res >= 0 && persist && !Persist(canonical, true)) {
      res = VMDB_E_FAIL;
      *error = "The registrations file could not be written";
   }
   if (res < 0) {
      // A text set above, such as the one for the registrations file, is more exact than the
      // code's and is kept.
      if (error->empty()) {
         *error = Vmdb_GetErrorText(res);
      }
      VmuSP_RemoveVM(mPolicy, canonical.c_str());
      // The elements may already have gone with the abandoned transaction, which is why the
      // removal tolerates missing ones.
      UnsetQuietly(e.listElem);
      UnsetQuietly(e.regElem);
      VMHS_UnmanageVM(mHs, e.vmRoot.c_str(), true);
      return res;
   }
   Log("hostd: registered %s as %s\n", canonical.c_str(), e.vmRoot.c_str());
   *hash = Index(e.vmRoot);
   // The entry starts as "poweredOff" with no running element; the next Refresh corrects both if
   // the machine is in fact on.
   mEntries[canonical] = e;
   return VMDB_S_OK;
}

VmdbResult
VmList::Unregister(const std::string &cfgPath, std::string *error)
{
   std::string canonical = Canonical(cfgPath);
   // If the machine's file has been deleted it has no canonical form any more, so the given path
   // is tried as it stands. It then matches only if it is spelled as the canonical path was at
   // registration.
   auto it = mEntries.find(canonical.empty() ? cfgPath : canonical);
   if (it == mEntries.end()) {
      *error = "The machine \"" + cfgPath + "\" is not registered";
      return kNotRegistered;
   }
   // A copy, because the entry is erased below while its paths are still needed.
   Entry e = it->second;
   // The file comes first: if it cannot be changed, the machine stays registered everywhere
   // instead of coming back at the next start.
   if (!Persist(e.cfgPath, false)) {
      *error = "The registrations file could not be written";
      return VMDB_E_FAIL;
   }
   mEntries.erase(it);
   VmuSP_RemoveVM(mPolicy, e.cfgPath.c_str());
   if (Vmdb_BeginTransaction(mCtx) >= 0) {
      // The running element goes first and the list element last, all in one transaction.
      UnsetQuietly(e.runElem);
      UnsetQuietly(e.regElem);
      UnsetQuietly(e.listElem);
      Vmdb_EndTransaction(mCtx, true);
   }
   VMHS_UnmanageVM(mHs, e.vmRoot.c_str(), true);
   Log("hostd: unregistered %s\n", e.cfgPath.c_str());
   return VMDB_S_OK;
}

void
VmList::Refresh()
{
   for (auto &it : mEntries) {
      Entry &e = it.second;
      int state = VMHSGetExecState(mCtx, e.vmRoot.c_str());
      // A failure code or an unknown state counts as "poweredOff": both -1 and 3 select index 0.
      const char *now = kExecStates[state >= 0 && state <= 2 ? state : 0];
      if (e.execState == now) {
         continue;
      }
      e.execState = now;
      if (Vmdb_BeginTransaction(mCtx) < 0) {
         continue;
      }
      Vmdb_Set(mCtx, (e.listElem + "execState").c_str(), now);
      // Anything but "poweredOff" counts as running here, so a suspended machine keeps its
      // "runningvms" element, and going from "poweredOn" to "suspended" changes only "execState".
      bool running = strcmp(now, "poweredOff") != 0;
      if (running && e.runElem.empty()) {
         if (NewElement(mCtx, mHostRoot + "vms/runningvms/#", &e.runElem) >= 0) {
            Vmdb_Set(mCtx, (e.runElem + "cfgPath").c_str(), e.cfgPath.c_str());
            Vmdb_Set(mCtx, (e.runElem + "vm").c_str(), e.vmRoot.c_str());
         }
      } else if (!running && !e.runElem.empty()) {
         UnsetQuietly(e.runElem);
         // Cleared so that the next power-on makes a new element; a path left here would make the
         // test above take the machine as already listed.
         e.runElem.clear();
      }
      Vmdb_EndTransaction(mCtx, true);
   }
}

// Neither the registrations file nor the tree is changed, so the next Start finds the same
// machines in the file.
void
VmList::Stop()
{
   for (auto &it : mEntries) {
      VMHS_UnmanageVM(mHs, it.second.vmRoot.c_str(), false);
   }
   mEntries.clear();
}

/* Commands.  Each handler runs on the loop with the context at its
 * operation ("op/<name>/"). */

VmdbResult
VmList::OnRegister(VmdbCtx *ctx, const char *opPath, void *data)
{
   VmList *self = static_cast<VmList *>(data);
   std::string cfgPath = GetText(ctx, "in/cfgPath"), hash, error;
   if (cfgPath.empty()) {
      return VMHSCmd_Error(ctx, opPath, VMDB_E_INVALID_ARG, "No configuration path was given");
   }
   std::string canonical = Canonical(cfgPath);
   // Register reports success for a repeat, so the command has to look for one itself before
   // calling it.
   if (!canonical.empty() && self->mEntries.count(canonical) != 0) {
      return VMHSCmd_Error(ctx, opPath, kAlreadyRegistered,
                           "The machine \"%s\" is already registered", cfgPath.c_str());
   }
   VmdbResult res = self->Register(cfgPath, &hash, &error);
   if (res < 0) {
      return VMHSCmd_Error(ctx, opPath, res, "%s", error.c_str());
   }
   // Set relative to the operation, which works because Register leaves the context's current path
   // as it found it.
   Vmdb_Set(ctx, "out/cfgHash", hash.c_str());
   return VMHSCmd_Done(ctx, opPath);
}

VmdbResult
VmList::OnRegisterBatch(VmdbCtx *ctx, const char *opPath, void *data)
{
   VmList *self = static_cast<VmList *>(data);
   std::vector<std::string> paths;
   char child[VMDB_PATH_SIZE];
   // All paths are gathered before any machine is registered, so the walk is over by the time
   // Register changes the tree.
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, "in/", child); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, child, child)) {
      char name[VMDB_PATH_SIZE];
      // The bare "#" is the array's own node and not an entry: children "#", "#0" and "#1" give
      // two paths. An entry without a path is kept as an empty text, so that it gets its own error
      // below.
      if (VmdbPath_GetName(child, name) >= 0 && strcmp(name, "#") != 0) {
         paths.push_back(GetText(ctx, std::string(child) + "cfgPath"));
      }
   }
   /* A batch no session sent is the process's own; one whose session
    * cannot be named registers nothing. */
   char *session = nullptr;
   VmdbResult who = VMHSGetCmdSession(ctx, opPath, &session);
   for (const std::string &cfgPath : paths) {
      std::string hash, error;
      VmdbResult res = VMDB_S_OK;
      // Each path is judged by itself, and a refusal does not stop the ones after it. Register is
      // reached only when the path is given, lies within the confinement and passes the policy's
      // check.
      if (cfgPath.empty()) {
         res = VMDB_E_INVALID_ARG;
         error = "No configuration path was given";
      } else if (!self->mConfine->Holds(cfgPath, &error)) {
         res = VMDB_E_ACCESS;
      } else if ((who < 0 && who != VMDB_E_INVALID_ARG) ||
                 VmuSP_CheckChangeVM(self->mPolicy, session, Canonical(cfgPath).c_str()) < 0) {
         /* The policy checks a single registration's file for write access
          * as the user; its rights table has no row for the batch's paths,
          * so the same check is asked of it here. */
         res = VMDB_E_ACCESS;
         error = "No write access to \"" + cfgPath + "\"";
      } else {
         res = self->Register(cfgPath, &hash, &error);
      }
      char op[VMDB_PATH_SIZE];
      std::string out;
      // NewElement needs an absolute array path, so the operation's own path is put in front of
      // "out/#".
      Vmdb_GetCurrentPath(ctx, op);
      if (NewElement(ctx, std::string(op) + "out/#", &out) < 0) {
         continue;
      }
      Vmdb_Set(ctx, (out + "cfgHash").c_str(), hash.c_str());
      // Success codes are all written as 0 and failures keep their negative value. A path already
      // registered gives 0 and its existing key, unlike the single "register" command, which
      // refuses it.
      Vmdb_SetInt(ctx, (out + "vmerr").c_str(), res < 0 ? res : 0);
      Vmdb_Set(ctx, (out + "err").c_str(), error.c_str());
   }
   free(session);
   // The batch itself counts as done even when entries failed; clients have to read each "vmerr".
   return VMHSCmd_Done(ctx, opPath);
}

VmdbResult
VmList::OnUnregister(VmdbCtx *ctx, const char *opPath, void *data)
{
   VmList *self = static_cast<VmList *>(data);
   std::string cfgPath = GetText(ctx, "in/cfgPath"), error;
   if (cfgPath.empty()) {
      return VMHSCmd_Error(ctx, opPath, VMDB_E_INVALID_ARG, "No configuration path was given");
   }
   VmdbResult res = self->Unregister(cfgPath, &error);
   // An unknown machine keeps its separate code, kNotRegistered, so clients can tell it from a
   // real failure.
   if (res < 0) {
      return VMHSCmd_Error(ctx, opPath, res, "%s", error.c_str());
   }
   return VMHSCmd_Done(ctx, opPath);
}

std::string
GetText(VmdbCtx *ctx, const std::string &path)
{
   char *value = nullptr;
   std::string out;
   // A missing value and an empty one look the same to callers, which is why the handlers treat an
   // empty "in/cfgPath" as not given.
   if (Vmdb_AllocGet(ctx, nullptr, path.c_str(), &value) >= 0 && value != nullptr) {
      out = value;
   }
   free(value);
   return out;
}

} // namespace hostdstandin
