/*
 * hostdDaemon.cpp --
 *
 *    The daemon stand-in's start, loop and end: the host services with the
 *    per-user policy as publisher, the machine lists, and one published
 *    connection (and policy session) per passed connection.
 */

#include "hostdStandin.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "authdStandin.h"
#include "hostdConfine.h"
#include "hostdServerd.h"
#include "diskLib.h"
#include "hostdVmList.h"
#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "preference.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "standinUsers.h"
#include "timeutil.h"
#include "vmdbCnx.h"
#include "vmdbPoll.h"
#include "vmhs.h"
#include "vmuserSecPolicy.h"

namespace hostdstandin {

namespace {

volatile sig_atomic_t gStop = 0;
FILE *gLog = nullptr;
std::string gUsersFile;
std::string gOwnUser;

void
OnSignal(int)
{
   gStop = 1;
}

void
LogTo(const char *fmt, va_list args)
{
   va_list copy;
   va_copy(copy, args);
   if (gLog != nullptr) {
      vfprintf(gLog, fmt, copy);
      fflush(gLog);
   }
   va_end(copy);
   vfprintf(stderr, fmt, args);
}

/*
 * The host operations of the policy.  The users of the user file (and the
 * daemon's own user) are no system users: each is mapped to one uid (see
 * hostdConfine.h), whose file rights the policy's probes see; passwords
 * are checked against the user file.
 */
bool
OpsLookupUser(void *, const char *user, uid_t *uid, int *error)
{
   *error = 0;
   if (user == nullptr || (gOwnUser != user && !standinusers::HasUser(gUsersFile, user))) {
      return false;
   }
   // The daemon's own user keeps its class; the users of the user file are
   // ordinary users even when the daemon was allowed to run as root.
   *uid = gOwnUser == user || getuid() != 0 ? getuid() : (uid_t)65534;
   return true;
}

bool
OpsProbeFile(void *, const char *user, const char *path, bool *canRead, bool *canStat,
             bool *canWrite)
{
   *canRead = *canStat = *canWrite = false;
   uid_t uid;
   int error;
   // The mapped uids other than the daemon's own are system accounts whose
   // group has the same number ("nobody"/"nogroup").
   return OpsLookupUser(nullptr, user, &uid, &error) &&
          VmuSP_ProbeFileAs(uid, uid == getuid() ? getgid() : (gid_t)uid, nullptr, path,
                            canRead, canStat, canWrite);
}

bool
OpsAuthenticate(void *, const char *user, const char *password)
{
   return user != nullptr && password != nullptr &&
          standinusers::CheckPassword(gUsersFile, user, password);
}

/* A user name as the policy keeps it: printable, no separators. */
bool
UsableUserName(const std::string &name)
{
   if (name.empty() || name.size() > 255) {
      return false;
   }
   for (unsigned char c : name) {
      if (c < 0x21 || c == 0x7f || c == ':' || c == '/') {
         return false;
      }
   }
   return true;
}

/* The machine program: beside the daemon, else where the build put it. */
std::string
RukPath(const std::string &selfExe)
{
   std::string dir = selfExe.substr(0, selfExe.rfind('/') + 1);
   std::string beside = dir + "tamric-ruk-standin";
   if (access(beside.c_str(), X_OK) == 0) {
      return beside;
   }
#ifdef HOSTD_RUK_STANDIN
   return HOSTD_RUK_STANDIN;
#else
   return beside;
#endif
}

class Daemon {
public:
   explicit Daemon(const Options &opts) : mOpts(opts), mPaths(DataPaths(opts.dataDir)) {}
   int Run();

private:
   struct Handshake {
      int fd;
      PassedRecord record;
      SSLSock sock = nullptr;
      bool ok = false;
   };
   bool Start(std::string *error);
   void Stop();
   void OnPassed(int fd, const PassedRecord &record);
   void Publish(int fd, SSLSock sock, const PassedRecord &record);
   static void OnHandshakeDone(void *data);
   void ReapConnections();

   Options mOpts;
   Paths mPaths;
   VmdbDb *mDb = nullptr;
   VmdbCtx *mCtx = nullptr;
   VmdbPoll *mPoll = nullptr;
   VmdbSecPolicy *mPolicy = nullptr;
   VMHSState *mHs = nullptr;
   bool mDiskLib = false;   // this process started the disk library
   std::string mRoot;
   VmList *mList = nullptr;
   Confinement *mConfine = nullptr;
   ServerdSocket *mServerd = nullptr;
   std::map<std::string, int32_t> mConnections;   // node -> session
   int mNotify[2] = {-1, -1};
   HandshakeSlots mHandshaking;                   // each on a thread of its own
   std::atomic<int> mThreads{0};
};

bool
Daemon::Start(std::string *error)
{
   if (!PrepareDataDir(mPaths.data, RukPath(mOpts.selfExe), error)) {
      return false;
   }
   gLog = fopen(mPaths.log.c_str(), "a");
   RuntimeHooks hooks;
   memset(&hooks, 0, sizeof hooks);
   hooks.logV = LogTo;
   hooks.warningV = LogTo;
   RuntimeHooks_Install(&hooks);
   gUsersFile = mPaths.users;
   char *own = Hostinfo_GetUserName();
   gOwnUser = own != nullptr ? own : "";
   free(own);

   // The daemon's own preference layers live in its data directory.
   setenv("HOME", mPaths.home.c_str(), 1);
   if (CommonState_Get() == nullptr) {
      CommonState_Init();
   }
   PreferenceSetHostDefaultsPath(mPaths.hostDefaults.c_str());
   Preference_IDontWantPoll();
   Preference_Init();

   SSL_Init(nullptr, nullptr, nullptr);
   SSL_SetCertificateFiles((mPaths.certs + "/standin.crt").c_str(),
                           (mPaths.certs + "/standin.key").c_str());
   SSL_SetHandshakeTimeout(mOpts.handshakeMs);
   std::string secret;
   if (!mOpts.handOverSecretFile.empty() &&
       !authdstandin::ReadHandOverSecret(mOpts.handOverSecretFile, &secret, error)) {
      return false;
   }
   static const VmuSPHostOps kOps = {OpsLookupUser, OpsProbeFile, OpsAuthenticate, nullptr};
   VmuSP_SetHostOps(&kOps);

   mPoll = VmdbPollPlain_Alloc();
   if (mPoll == nullptr || Vmdb_AllocDb(&mDb) < 0 || Vmdb_AllocCtx(mDb, &mCtx) < 0 ||
       VMHS_InstallSchema(mDb, "/", 0) < 0) {
      *error = "cannot create the database";
      return false;
   }
   Vmdb_PollRegister(mCtx, mPoll);
   // The per-user policy goes in first, so that the host services keep it.
   mPolicy = VmuSP_Create(mDb, nullptr, nullptr);
   if (mPolicy == nullptr) {
      *error = "cannot create the per-user policy";
      return false;
   }
   mPolicy->ops->AddRef(mPolicy);
   VmuSP_SetInstanceLocation(mPolicy, true);
   VmdbDb_SetSecPolicy(mDb, mPolicy);

   // The host services take, revert and create disks of powered-off
   // machines in this process, as the application object of a console does.
   if (!DiskLib_Init()) {
      *error = "the disk library did not start";
      return false;
   }
   mDiskLib = true;

   char *text = nullptr;
   VmdbResult res = VMHS_InitEx(mDb, mPoll, nullptr, nullptr, 0, &mHs, &text);
   if (res < 0) {
      *error = std::string("the host services did not start: ") +
               (text != nullptr ? text : Vmdb_GetErrorText(res));
      free(text);
      return false;
   }
   VMHS_SetOwnsVMs(mHs, true);
   char root[VMDB_PATH_SIZE];
   VMHS_GetRootPath(mHs, root);
   mRoot = root;
   VmuSP_SetHostId(mPolicy, root);
   VmuSP_PollRegister(mPolicy, mPoll);
   if (Vmdb_SetBool(mCtx, (mRoot + "remoteCaps/registerVM").c_str(), true) < 0 ||
       Vmdb_SetBool(mCtx, (mRoot + "remoteCaps/unregisterVM").c_str(), true) < 0) {
      *error = "cannot set the remote capabilities";
      return false;
   }

   // Users name files of the machine folders only.
   mConfine = new Confinement(mCtx, mRoot, mPaths.machines);
   VMHS_SetCmdGuard(mHs, Confinement::Guard, mConfine);
   mList = new VmList(mHs, mCtx, mPolicy, mRoot, mConfine);
   if (mList->Start(mPaths.registrations, mPaths.data + "/vms") < 0) {
      *error = "cannot serve the machine lists";
      return false;
   }
   if (pipe2(mNotify, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = "no pipe";
      return false;
   }
   VmdbPoll_AddWatch(mPoll, VMDB_POLL_READ, OnHandshakeDone, this, mNotify[0]);
   mServerd = new ServerdSocket(mPoll, [this](int fd, const PassedRecord &record) {
      OnPassed(fd, record);
   });
   mServerd->SetHandOverSecret(secret);
   return mServerd->Listen(mPaths.run, error);
}

void
Daemon::OnPassed(int fd, const PassedRecord &record)
{
   const std::string &user = record.extra.empty() ? record.user : record.extra;
   if (!record.proxy.empty() || !UsableUserName(user) ||
       (!record.extra.empty() && !standinusers::HasUser(gUsersFile, user))) {
      Log("hostd: refused a passed connection (proxy, or no such user)\n");
      close(fd);
      return;
   }
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   if (record.ssl != "SSL") {
      Publish(fd, nullptr, record);
      return;
   }
   if (!mHandshaking.Take(user, fd)) {
      Log("hostd: too many TLS handshakes at once for %s; a passed connection is refused\n",
          user.c_str());
      close(fd);
      return;
   }
   Handshake *h = new Handshake{fd, record};
   mThreads++;
   int notify = mNotify[1];
   std::thread([this, h, notify] {
      h->sock = SSL_New(h->fd, true);
      h->ok = SSL_Accept(h->sock);
      mHandshaking.Release(h->fd);
      if (write(notify, &h, sizeof h) != (ssize_t)sizeof h) {
         SSL_Shutdown(h->sock);
         delete h;
      }
      mThreads--;
   }).detach();
}

void
Daemon::OnHandshakeDone(void *data)
{
   Daemon *self = static_cast<Daemon *>(data);
   Handshake *h;
   while (read(self->mNotify[0], &h, sizeof h) == (ssize_t)sizeof h) {
      if (h->ok) {
         self->Publish(h->fd, h->sock, h->record);
      } else {
         Log("hostd: the TLS handshake of a passed connection failed\n");
         SSL_Shutdown(h->sock);
      }
      delete h;
   }
}

/* `sock` (when given) owns `fd`. */
void
Daemon::Publish(int fd, SSLSock sock, const PassedRecord &record)
{
   // The extra text names the user who logged in at the authentication
   // stand-in; the socket took it only with the hand-over secret.
   bool local = record.extra.empty();
   const std::string &user = local ? record.user : record.extra;
   int32_t session = VmuSP_CreateSession(mPolicy, user.c_str(), local);
   VmdbPipe *pipe = sock != nullptr ? VmdbPipe_AllocOnStreams(sock, true) : VmdbPipe_AllocOnFd(fd);
   if (session < 0 || pipe == nullptr) {
      Log("hostd: cannot serve a connection for %s\n", user.c_str());
      if (session >= 0) {
         VmuSP_DestroySession(mPolicy, session);
      }
      if (pipe == nullptr && sock != nullptr) {
         SSL_Shutdown(sock);
      } else if (pipe == nullptr) {
         close(fd);
      } else {
         VmdbPipe_AddRef(pipe);
         VmdbPipe_Release(pipe);
      }
      return;
   }
   VmdbPipe_AddRef(pipe);
   char node[VMDB_PATH_SIZE];
   std::string subject = std::to_string(session);
   VmdbResult res = Vmdb_Connect(mDb, VMDB_CNX_PUB, pipe, mPoll, subject.c_str(), node);
   VmdbPipe_Release(pipe);
   if (res < 0) {
      Log("hostd: cannot publish to %s: %s\n", user.c_str(), Vmdb_GetErrorText(res));
      VmuSP_DestroySession(mPolicy, session);
      return;
   }
   Log("hostd: serving %s (session %d%s)\n", user.c_str(), session, sock != nullptr ? ", TLS" : "");
   mConnections[node] = session;
}

/* A connection whose peer went keeps its node until it is disconnected. */
void
Daemon::ReapConnections()
{
   for (auto it = mConnections.begin(); it != mConnections.end();) {
      char err[32] = "";
      std::string path = it->first + "lastError";
      if (Vmdb_PathExists(mCtx, it->first.c_str()) == VMDB_S_OK &&
          (Vmdb_Get(mCtx, path.c_str(), err, sizeof err) < 0 || err[0] == '\0' ||
           strcmp(err, "0") == 0)) {
         ++it;
         continue;
      }
      Vmdb_Disconnect(mDb, it->first.c_str());
      VmuSP_DestroySession(mPolicy, it->second);
      it = mConnections.erase(it);
   }
}

void
Daemon::Stop()
{
   delete mServerd;
   mServerd = nullptr;
   // Handshakes still running end at once.
   mHandshaking.ShutdownAll();
   int64_t deadline = TimeUtil_MonotonicMs() + 5000;
   while (mThreads.load() > 0 && TimeUtil_MonotonicMs() < deadline) {
      VmdbPollPlain_RunOnce(mPoll, 20);
   }
   if (mList != nullptr) {
      mList->Stop();
   }
   Vmdb_Disconnect(mDb, nullptr);
   mConnections.clear();
   if (mHs != nullptr) {
      // The instance ends its machines' processes and frees itself on the loop.
      VMHS_SetCmdGuard(mHs, nullptr, nullptr);
      VMHS_Exit(mHs);
      for (int i = 0; i < 50; i++) {
         VmdbPollPlain_RunOnce(mPoll, 20);
      }
   }
   delete mList;
   mList = nullptr;
   delete mConfine;
   mConfine = nullptr;
   if (mDiskLib) {
      DiskLib_Exit();
      mDiskLib = false;
   }
   VmdbPoll_RemoveWatch(mPoll, VMDB_POLL_READ, OnHandshakeDone, this);
   close(mNotify[0]);
   close(mNotify[1]);
   VmuSP_PollUnregister(mPolicy);
   VmdbDb_ClearSecPolicy(mDb);
   mPolicy->ops->Release(mPolicy);
   Vmdb_PollUnregister(mCtx);
   Vmdb_FreeCtx(mCtx);
   VmdbDb_Release(mDb);
   VmdbPoll_Release(mPoll);
   Preference_Exit();
}

int
Daemon::Run()
{
   std::string error;
   if (!Start(&error)) {
      fprintf(stderr, "tamric-hostd-standin: %s\n", error.c_str());
      Warning("hostd: %s\n", error.c_str());
      return 1;
   }
   Log("hostd: serving host %s from %s\n", mRoot.c_str(), mPaths.data.c_str());
   printf("ready\n");
   fflush(stdout);
   while (!gStop) {
      VmdbPollPlain_RunOnce(mPoll, 100);
      mServerd->ExpireStalled();
      mList->Refresh();
      ReapConnections();
   }
   Log("hostd: stopping\n");
   Stop();
   return 0;
}

} // namespace

int
Run(const Options &opts)
{
   if (geteuid() == 0 && !opts.allowRoot) {
      fprintf(stderr, "tamric-hostd-standin: refusing to run as root (use --allow-root)\n");
      return 2;
   }
   struct sigaction sa = {};
   sa.sa_handler = OnSignal;
   sigaction(SIGTERM, &sa, nullptr);
   sigaction(SIGINT, &sa, nullptr);
   signal(SIGPIPE, SIG_IGN);
   // One daemon per data directory: a second would lock none of the
   // machines and take the first one's socket away.
   int lock = -1;
   std::string error;
   if (!LockDataDir(opts.dataDir, &lock, &error)) {
      fprintf(stderr, "tamric-hostd-standin: %s\n", error.c_str());
      return 1;
   }
   Daemon daemon(opts);
   int status = daemon.Run();
   close(lock);
   return status;
}

} // namespace hostdstandin
