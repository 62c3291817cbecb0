/*
 * vmclientTestEnv.h --
 *
 *    What the VM client's tests share: a database with a context whose wait
 *    function runs a plain poll loop, settings through the runtime hooks
 *    (clear-text logins allowed on loopback, a short connection time-out),
 *    the test double of the host services pointed at the stand-in programs,
 *    and stand-in host publishers run as child processes on loopback.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authdStandin.h"
#include "runtimeHooks.h"
#include "vmclient.h"
#include "vmclientInt.h"
#include "vmdbPeer.h"
#include "vmdbPoll.h"
#include "vmhostStandin.h"
#include "vmhsDouble.h"

namespace vmctest {

// Builds the surroundings of a client test and takes them down again. ClientEnv creates the
// database, context and poll loop, resets the shared globals and names a record file through the
// environment; MakeClient then adds the client. HostPublisher starts a child that inherits that
// environment, so it has to be created after SetUp has run. What the child writes comes back
// through Records, while RunUntil keeps the client's loop turning.
inline std::string Fixture(const char *name) { return std::string(VMC_FIXTURE_DIR "/") + name; }

// A file that cannot be opened reads as an empty string, so a record not yet written simply has no
// lines.
inline std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

/* Settings the tests change. */
inline int gTimeoutMs = 60000;

inline bool
PrefBool(bool def, const char *name)
{
   return strcmp(name, "authd.allowClearTextLogin") == 0 ? true : def;
}

// Looks at gTimeoutMs on each call, so a test can change the time-out after SetUp.
inline int32_t
PrefLong(int32_t def, const char *name)
{
   return strcmp(name, "vmdb.cnx.timeout") == 0 ? gTimeoutMs : def;
}

// Global because WaitStep is handed just the context. It is valid from SetUp to TearDown.
inline VmdbPoll *gPoll = nullptr;

inline void
WaitStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gPoll, 20);
}

/* A stand-in host publisher on a loopback port, ended with the object. */
class HostPublisher {
public:
   // The socket listens before the fork, so the port is known and a client can connect at once,
   // even before the child is ready to accept.
   explicit HostPublisher(std::vector<std::string> args) {
      int listenFd = authdstandin::ListenLoopback(0, &mPort);
      if (listenFd < 0) {
         return;
      }
      std::vector<std::string> argv = {VMC_HOST_STANDIN, "--listen-fd", std::to_string(listenFd)};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char *> cargv;
      // The pointers lead into the strings of argv, which must not change from here until execv.
      for (auto &a : argv) {
         cargv.push_back(&a[0]);
      }
      cargv.push_back(nullptr);
      mPid = fork();
      if (mPid == 0) {
         // Clears close-on-exec, so that the descriptor named on the command line survives execv.
         fcntl(listenFd, F_SETFD, 0);
         execv(cargv[0], cargv.data());
         // Leaves without running the test program's exit handlers in the child.
         _exit(127);
      }
      // With the parent's copy closed, the port stops listening when the child dies.
      close(listenFd);
   }
   ~HostPublisher() {
      // The test matters: mPid is -1 when no child runs, and kill with -1 would signal every
      // process it may.
      if (mPid > 0) {
         kill(mPid, SIGTERM);
         int status;
         waitpid(mPid, &status, 0);
      }
   }
   int Port() const { return mPort; }
   /* The host dies at once, as a crashed one would. */
   void Kill() {
      if (mPid > 0) {
         kill(mPid, SIGKILL);
         int status;
         waitpid(mPid, &status, 0);
         // Already reaped, so the destructor must not signal or wait for this pid again.
         mPid = -1;
      }
   }
   std::string Address() const { return "127.0.0.1:" + std::to_string(mPort); }

private:
   int mPort = 0;
   pid_t mPid = -1;
};

// The login matches the "root" and "secret" the tests connect with. Extra arguments come last.
inline std::vector<std::string>
HostArgs(std::vector<std::string> extra = {}, bool withHost2 = true)
{
   std::vector<std::string> args = {"--fixture", Fixture("machine.fixture"), "--fixture",
                                    Fixture("machines.fixture")};
   if (withHost2) {
      args.insert(args.end(), {"--fixture", Fixture("host.fixture")});
   }
   args.insert(args.end(), {"--user", "root", "--password", "secret"});
   args.insert(args.end(), extra.begin(), extra.end());
   return args;
}

/* The client's database, context and poll loop. */
class ClientEnv : public ::testing::Test {
protected:
   void SetUp() override {
      RuntimeHooks hooks;
      memset(&hooks, 0, sizeof hooks);
      hooks.prefGetBool = PrefBool;
      hooks.prefGetLong = PrefLong;
      RuntimeHooks_Install(&hooks);
      gTimeoutMs = 60000;
      // Starts from a new double, so results and counts set by an earlier test do not carry over.
      gVmhs = VmhsDouble();
      gVmhs.rukPath = std::string(VMC_PEER_DIR) + "/ruk";
      gVmhs.duzPath = VMC_DUZ_STANDIN;
      gVmhs.libdir = "/nonexistent/lib";
      mRecordDir = std::string("/tmp/vmctest.XXXXXX");
      // mkdtemp replaces the X's in place, so mRecordDir holds the real name afterwards.
      ASSERT_NE(mkdtemp(&mRecordDir[0]), nullptr);
      mRecord = mRecordDir + "/record";
      setenv("TAMRIC_STANDIN_RECORD", mRecord.c_str(), 1);
      std::string fixtures = Fixture("machine.fixture") + ":" + Fixture("machines.fixture");
      setenv("TAMRIC_STANDIN_FIXTURE", fixtures.c_str(), 1);

      gPoll = VmdbPollPlain_Alloc();
      ASSERT_NE(gPoll, nullptr);
      ASSERT_GE(Vmdb_AllocDb(&mDb), 0);
      int bad = 0;
      ASSERT_GE(VmHost_LoadFixture(mDb, ReadFile(Fixture("machine.fixture")), &bad), 0) << bad;
      ASSERT_GE(Vmdb_AllocCtx(mDb, &mCtx), 0);
      Vmdb_PollRegister(mCtx, gPoll);
      // Calls that wait turn the loop through this function; creating a client without it fails
      // with VMDB_E_CALLBACK.
      Vmdb_SetCtxParam(mCtx, VMDB_P_WAIT_FN, (uintptr_t)WaitStep);
   }
   void TearDown() override {
      // Released in the reverse order of creation: client, context, database, loop. The null
      // checks cover a SetUp that stopped early.
      if (mClient != nullptr) {
         VMClient_FreeVMClient(mClient);
      }
      if (mCtx != nullptr) {
         Vmdb_FreeCtx(mCtx);
      }
      if (mDb != nullptr) {
         VmdbDb_Release(mDb);
      }
      VmdbPoll_Release(gPoll);
      gPoll = nullptr;
      unlink(mRecord.c_str());
      rmdir(mRecordDir.c_str());
   }
   // Left to each test to call, so that it can first change the settings or the double.
   void MakeClient(uint32_t flags = 0) {
      char *err = nullptr;
      ASSERT_EQ(VMClient_AllocVMClient(mCtx, gPoll, flags, &err, &mClient), 0)
         << (err != nullptr ? err : "");
      free(err);
   }
   std::vector<std::string> Records() {
      std::vector<std::string> lines;
      std::stringstream ss(ReadFile(mRecord));
      std::string l;
      while (std::getline(ss, l)) {
         lines.push_back(l);
      }
      return lines;
   }
   /* Runs the loop until `pred` holds, at most `ms`. */
   template <typename P> bool RunUntil(P pred, int ms = 10000) {
      // 500 rounds by default. Below 20 ms there are none, and the predicate is checked just once.
      for (int i = 0; i < ms / 20; i++) {
         if (pred()) {
            return true;
         }
         VmdbPollPlain_RunOnce(gPoll, 20);
      }
      return pred();
   }
   std::string Get(const std::string &path) {
      // Starts empty, so a read that writes nothing gives an empty string.
      char buf[VMDB_PATH_SIZE] = "";
      Vmdb_Get(mCtx, path.c_str(), buf, sizeof buf);
      return buf;
   }

   VmdbDb *mDb = nullptr;
   VmdbCtx *mCtx = nullptr;
   VMClient *mClient = nullptr;
   std::string mRecordDir, mRecord;
};

} // namespace vmctest
