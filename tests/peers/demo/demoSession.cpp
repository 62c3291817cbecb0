/*
 * demoSession.cpp --
 *
 *    The demo's client session over the VM client: every step prints one
 *    line of what it saw, and the first step that does not do what it
 *    should ends the session with its reason.
 */

#include "demoSession.h"

#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "demoData.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "timeutil.h"
#include "vmclient.h"
#include "vmdb.h"
#include "vmdbPoll.h"

namespace demostandin {

namespace {

/* The client's waits (connection, mounts, command status) end at the step
 * bound; every other setting keeps its value. */
int gTimeoutMs = 30000;
int32_t (*gNextPrefLong)(int32_t, const char *) = NULL;

int32_t
PrefLong(int32_t defaultValue, const char *name)
{
   if (strcmp(name, "vmdb.cnx.timeout") == 0) {
      return gTimeoutMs;
   }
   return gNextPrefLong(defaultValue, name);
}

VmdbPoll *gPoll = NULL;

void
WaitStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gPoll, 20);
}

typedef std::vector<std::pair<std::string, std::string>> Args;

struct Machine {
   std::string vmPath, displayName, cfgPath, execState;
};

/* The name of a machine's snapshot that the session takes and removes. */
const char kSessionSnapshot[] = "Demo session";

std::string
Text(const char *s)
{
   return s != NULL ? s : "";
}

class Session {
public:
   Session(const SessionOptions &options, FILE *out) : mOpts(options), mOut(out) {}
   ~Session() { Close(); }
   int Run();

private:
   bool Fail(const std::string &step, const std::string &why);
   int Stop(const std::string &step, const std::string &why)
   {
      Fail(step, why);
      return 1;
   }
   void Say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
   std::string ClientError(VmdbResult res);
   std::string Get(const std::string &path);
   bool RunUntil(const std::function<bool()> &done);
   bool RunCmd(const std::string &area, const std::string &op, const Args &in,
               std::string *cmd, std::string *why);
   void DropCmd(const std::string &cmd);
   bool Start();
   bool Connect();
   bool ListHost();
   bool ListMachines(std::vector<Machine> *copy);
   bool RegisterSamples();
   std::string ListedState();
   bool PowerTo(const std::string &op, const std::string &state);
   bool SnapshotRoundTrip();
   void Close();

   SessionOptions mOpts;
   FILE *mOut;
   VmdbDb *mDb = NULL;
   VmdbCtx *mCtx = NULL;
   VMClient *mClient = NULL;
   char mCnx[VMDB_PATH_SIZE] = "";
   std::string mHostPath;
   std::string mVmPath;
   bool mVmOpen = false;
   std::string mDisplayName;
};

void
Session::Say(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   vfprintf(mOut, fmt, args);
   va_end(args);
   fflush(mOut);
}

bool
Session::Fail(const std::string &step, const std::string &why)
{
   Say("FAILED %s: %s\n", step.c_str(), why.c_str());
   return false;
}

std::string
Session::ClientError(VmdbResult res)
{
   const char *text = mClient != NULL ? VMClient_GetLastError(mClient) : NULL;
   std::string why = text != NULL && *text != '\0' ? text : Vmdb_GetErrorText(res);
   while (!why.empty() && why.back() == '\n') {
      why.pop_back();
   }
   return why;
}

std::string
Session::Get(const std::string &path)
{
   char *value = NULL;
   std::string s;
   if (Vmdb_AllocGet(mCtx, NULL, path.c_str(), &value) >= 0 && value != NULL) {
      s = value;
   }
   free(value);
   return s;
}

/* Runs the loop until `done` holds or the step bound passes. */
bool
Session::RunUntil(const std::function<bool()> &done)
{
   const int64_t end = TimeUtil_MonotonicMs() + mOpts.stepTimeoutMs;
   while (!done()) {
      if (TimeUtil_MonotonicMs() >= end) {
         return false;
      }
      VmdbPollPlain_RunOnce(gPoll, 20);
   }
   return true;
}

/*
 * Issues `op` in the command area `area` (absolute, ending in "/") as a
 * requester does: one commit choosing the operation and writing its
 * inputs; then waits for its final status.  True when it ended "done".
 */
bool
Session::RunCmd(const std::string &area, const std::string &op, const Args &in,
                std::string *cmd, std::string *why)
{
   char rel[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   Vmdb_SetCurrentPath(mCtx, "/");
   VmdbResult res = Vmdb_BeginTransaction(mCtx);
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(mCtx, (area.substr(1) + "cmd/##").c_str(), rel);
      if (res >= 0) {
         res = Vmdb_GetAbsPath(mCtx, rel, abs);
      }
      if (res >= 0) {
         *cmd = abs;
         res = Vmdb_Set(mCtx, (*cmd + "op").c_str(), op.c_str());
      }
      for (const auto &a : in) {
         if (res >= 0) {
            res = Vmdb_Set(mCtx, (*cmd + "op/" + op + "/" + a.first).c_str(), a.second.c_str());
         }
      }
      VmdbResult end = Vmdb_EndTransaction(mCtx, res >= 0);
      res = res >= 0 ? end : res;
   }
   if (res < 0) {
      *why = std::string("cannot issue the command: ") + Vmdb_GetErrorText(res);
      return false;
   }
   std::string status;
   bool ended = RunUntil([&] {
      status = Get(*cmd + "status");
      return status == "done" || status == "error";
   });
   if (!ended) {
      *why = "no outcome within " + std::to_string(mOpts.stepTimeoutMs) + " ms (status \"" +
             status + "\")";
      return false;
   }
   if (status == "error") {
      *why = "error " + Get(*cmd + "status/error/errCode") + ": " +
             Get(*cmd + "status/error/errMsg");
      return false;
   }
   return true;
}

/* The command element goes once its outputs have been read. */
void
Session::DropCmd(const std::string &cmd)
{
   if (!cmd.empty()) {
      Vmdb_LocalArrayUnset(mCtx, cmd.c_str(), false);
   }
}

bool
Session::Start()
{
   gPoll = VmdbPollPlain_Alloc();
   if (gPoll == NULL || Vmdb_AllocDb(&mDb) < 0 || Vmdb_AllocCtx(mDb, &mCtx) < 0) {
      return Fail("start", "cannot make the client's database");
   }
   Vmdb_PollRegister(mCtx, gPoll);
   Vmdb_SetCtxParam(mCtx, VMDB_P_WAIT_FN, (uintptr_t)WaitStep);
   char *err = NULL;
   VmdbResult res = VMClient_AllocVMClient(mCtx, gPoll, 0, &err, &mClient);
   if (res < 0) {
      std::string why = err != NULL ? err : Vmdb_GetErrorText(res);
      free(err);
      return Fail("start", why);
   }
   /* The client's TLS layer exists now: the host's certificate is trusted
    * through its CA file, as an administrator would install it. */
   const std::string ca = CAFile(mOpts.data);
   if (!SSL_AddTrustedCAFile(ca.c_str())) {
      return Fail("start", "cannot load the host's CA file " + ca);
   }
   return true;
}

bool
Session::Connect()
{
   std::string password;
   std::string why;
   if (!ReadPassword(mOpts.data, &password, &why)) {
      return Fail("connect", why);
   }
   const std::string address = "127.0.0.1:" + std::to_string(mOpts.port);
   VmdbResult res =
      VMClient_ConnectHost(mClient, address.c_str(), kDemoUser, password.c_str(), mCnx);
   OPENSSL_cleanse(&password[0], password.size());
   if (res < 0) {
      return Fail("connect", address + " as " + kDemoUser + ": " + ClientError(res));
   }
   char url[VMDB_PATH_SIZE] = "";
   VMClient_GetHostName(mClient, mCnx, true, url, sizeof url);
   if (VMClient_IsHostUnencrypted(mClient, mCnx) != 0) {
      return Fail("connect", std::string(url) + " answered without TLS");
   }
   Say("connected to %s as %s over TLS (certificate trusted through %s)\n", url, kDemoUser,
       CAFile(mOpts.data).c_str());
   return true;
}

bool
Session::ListHost()
{
   VMClientHost *hosts = NULL;
   size_t count = 0;
   VmdbResult res = VMClient_GetHostList(mClient, mCnx, &hosts, &count);
   if (res != VMDB_S_OK || count == 0) {
      VMClient_FreeHostList(hosts, count);
      return Fail("host list", res < 0 ? ClientError(res) : "the host lists no host");
   }
   for (size_t i = 0; i < count; i++) {
      Say("host %s: %s\n", hosts[i].hostName, hosts[i].hostPath);
   }
   mHostPath = hosts[0].hostPath;
   VMClient_FreeHostList(hosts, count);
   res = VMClient_MountHost(mClient, mCnx, mHostPath.c_str());
   if (res < 0) {
      return Fail("mount host", mHostPath + ": " + ClientError(res));
   }
   return true;
}

/* A copy of the host's machine list. */
bool
Session::ListMachines(std::vector<Machine> *copy)
{
   VMClientVM *vms = NULL;
   size_t count = 0;
   VmdbResult res = VMClient_GetVMList(mClient, mCnx, &vms, &count);
   if (res < 0) {
      return Fail("machine list", ClientError(res));
   }
   copy->clear();
   for (size_t i = 0; i < count; i++) {
      copy->push_back({Text(vms[i].vmPath), Text(vms[i].displayName), Text(vms[i].cfgPath),
                       Text(vms[i].execState)});
   }
   VMClient_FreeVMList(vms, count);
   return true;
}

/* A host that knows no machine gets the sample machines of its data
 * directory, registered as the console registers a machine. */
bool
Session::RegisterSamples()
{
   size_t registered = 0;
   for (const SampleMachine &vm : SampleMachines()) {
      char canonical[PATH_MAX];
      const std::string file = MachineFile(mOpts.data, vm);
      if (realpath(file.c_str(), canonical) == NULL) {
         return Fail("register", file + " is missing; run the setup first");
      }
      std::string cmd, why;
      bool ok = RunCmd(mHostPath + "vms/", "register",
                       {{"in/cfgPath", canonical}, {"in/inVmList", "1"}}, &cmd, &why);
      std::string hash = ok ? Get(cmd + "op/register/out/cfgHash") : "";
      DropCmd(cmd);
      if (!ok) {
         return Fail("register", std::string(canonical) + ": " + why);
      }
      Say("registered %s (%s)\n", canonical, hash.c_str());
      registered++;
   }
   /* The lists follow the registrations on the host's side. */
   std::vector<Machine> vms;
   bool listed = RunUntil([&] { return ListMachines(&vms) && vms.size() >= registered; });
   return listed || Fail("register", "the machine list did not show the new machines");
}

/* The open machine's power state as the host lists it ("" while the
 * list cannot be had). */
std::string
Session::ListedState()
{
   VMClientVM *vms = NULL;
   size_t count = 0;
   std::string state;
   if (VMClient_GetVMList(mClient, mCnx, &vms, &count) >= 0) {
      for (size_t i = 0; i < count; i++) {
         if (mVmPath == Text(vms[i].vmPath)) {
            state = Text(vms[i].execState);
         }
      }
      VMClient_FreeVMList(vms, count);
   }
   return state;
}

/* Powers the open machine with `op` and waits until the host lists it in
 * `state`. */
bool
Session::PowerTo(const std::string &op, const std::string &state)
{
   std::string cmd, why;
   bool ok = RunCmd(mVmPath, op, {}, &cmd, &why);
   DropCmd(cmd);
   if (!ok) {
      return Fail(op, mDisplayName + ": " + why);
   }
   std::string seen;
   if (!RunUntil([&] { return (seen = ListedState()) == state; })) {
      return Fail(op, mDisplayName + " stayed \"" + seen + "\"");
   }
   Say("%s: %s is %s\n", op.c_str(), mDisplayName.c_str(), seen.c_str());
   return true;
}

/* Takes a snapshot of the powered-off machine, reverts to it and removes
 * it, so that repeated sessions do not pile up snapshots.  A removal
 * leaves the disks the snapshot froze under the child the revert made;
 * consolidating merges them again, so that repeated sessions do not pile
 * up disks either. */
bool
Session::SnapshotRoundTrip()
{
   std::string cmd, why;
   bool ok = RunCmd(mVmPath, "createSnapshot", {{"in/displayName", kSessionSnapshot}}, &cmd,
                    &why);
   std::string uid = ok ? Get(cmd + "op/createSnapshot/out/snapshotUID") : "";
   DropCmd(cmd);
   if (!ok || uid.empty() || uid == "0") {
      return Fail("snapshot take", mDisplayName + ": " + (ok ? "no snapshot id" : why));
   }
   Say("snapshot take: \"%s\" of %s has id %s\n", kSessionSnapshot, mDisplayName.c_str(),
       uid.c_str());
   ok = RunCmd(mVmPath, "revertToSnapshot", {{"in/snapshotUID", uid}}, &cmd, &why);
   DropCmd(cmd);
   if (!ok) {
      return Fail("snapshot revert", mDisplayName + " to " + uid + ": " + why);
   }
   Say("snapshot revert: %s is back at snapshot %s\n", mDisplayName.c_str(), uid.c_str());
   ok = RunCmd(mVmPath, "removeSnapshot", {{"in/list/#1/snapshotUID", uid}}, &cmd, &why);
   DropCmd(cmd);
   if (!ok) {
      return Fail("snapshot remove", mDisplayName + " snapshot " + uid + ": " + why);
   }
   Say("snapshot remove: snapshot %s of %s is gone again\n", uid.c_str(), mDisplayName.c_str());
   ok = RunCmd(mVmPath, "snapshotConsolidate", {}, &cmd, &why);
   DropCmd(cmd);
   if (!ok) {
      return Fail("snapshot consolidate", mDisplayName + ": " + why);
   }
   Say("snapshot consolidate: %s runs on the disks it had before\n", mDisplayName.c_str());
   return true;
}

void
Session::Close()
{
   if (mClient != NULL) {
      if (mVmOpen) {
         VMClient_CloseVM(mClient, mVmPath.c_str(), true);
         mVmOpen = false;
      }
      if (mCnx[0] != '\0') {
         VMClient_DisconnectHost(mClient, mCnx);
         mCnx[0] = '\0';
      }
      VMClient_FreeVMClient(mClient);
      mClient = NULL;
      /* The stopped host services let go on the loop. */
      for (int i = 0; i < 10; i++) {
         VmdbPollPlain_RunOnce(gPoll, 0);
      }
   }
   if (mCtx != NULL) {
      Vmdb_FreeCtx(mCtx);
      mCtx = NULL;
   }
   if (mDb != NULL) {
      VmdbDb_Release(mDb);
      mDb = NULL;
   }
   if (gPoll != NULL) {
      VmdbPoll_Release(gPoll);
      gPoll = NULL;
   }
}

int
Session::Run()
{
   if (!Start() || !Connect() || !ListHost()) {
      return 1;
   }
   std::vector<Machine> vms;
   if (!ListMachines(&vms)) {
      return 1;
   }
   if (vms.empty()) {
      Say("the host has no machines yet: registering the sample machines\n");
      if (!RegisterSamples() || !ListMachines(&vms)) {
         return 1;
      }
   }
   /* The first sample machine is the one the session drives; a host that
    * has other machines registered keeps them untouched. */
   char canonical[PATH_MAX] = "";
   const std::string first = MachineFile(mOpts.data, SampleMachines()[0]);
   if (realpath(first.c_str(), canonical) == NULL) {
      canonical[0] = '\0';
   }
   Say("machines (%zu):\n", vms.size());
   for (const Machine &vm : vms) {
      Say("  %-8s %-10s %s\n", vm.displayName.c_str(), vm.execState.c_str(), vm.cfgPath.c_str());
      if (vm.cfgPath == canonical) {
         mVmPath = vm.vmPath;
         mDisplayName = vm.displayName;
      }
   }
   if (mVmPath.empty()) {
      return Stop("open", "the host does not list " + first);
   }
   VmdbResult res = VMClient_OpenRemoteVM(mClient, mCnx, mVmPath.c_str());
   if (res < 0) {
      return Stop("open", mDisplayName + ": " + ClientError(res));
   }
   mVmOpen = true;
   Say("opened %s at %s\n", mDisplayName.c_str(), mVmPath.c_str());
   if (!PowerTo("powerOn", "poweredOn") || !PowerTo("powerOff", "poweredOff") ||
       !SnapshotRoundTrip()) {
      return 1;
   }
   res = VMClient_CloseVM(mClient, mVmPath.c_str(), true);
   mVmOpen = false;
   if (res < 0) {
      return Stop("close", mDisplayName + ": " + ClientError(res));
   }
   res = VMClient_DisconnectHost(mClient, mCnx);
   mCnx[0] = '\0';
   if (res < 0) {
      return Stop("disconnect", ClientError(res));
   }
   Say("closed %s and disconnected: every step passed\n", mDisplayName.c_str());
   return 0;
}

} // namespace

int
RunSession(const SessionOptions &options, FILE *out)
{
   gTimeoutMs = options.stepTimeoutMs;
   RuntimeHooks hooks;
   memset(&hooks, 0, sizeof hooks);
   // A later session in the same process keeps the hook it chained to.
   if (RuntimeHooks_Get()->prefGetLong != PrefLong) {
      gNextPrefLong = RuntimeHooks_Get()->prefGetLong;
   }
   hooks.prefGetLong = PrefLong;
   RuntimeHooks_Install(&hooks);
   Session session(options, out);
   return session.Run();
}

} // namespace demostandin
