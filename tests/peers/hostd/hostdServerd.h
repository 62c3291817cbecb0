/*
 * hostdServerd.h --
 *
 *    The daemon stand-in's server-daemon socket ("tamric-serverd" under the
 *    run directory, socket "server-vmdb-fd"): the receiving side of passed
 *    connections, served on the poll loop without ever blocking it.  Every
 *    accepted peer must finish its hand-over within a bound; what is not a
 *    good hand-over closes that one connection.  A hand-over that names a
 *    logged-in user must carry the secret the daemon and its
 *    authentication service were both given at start.
 *
 *    HandshakeSlots: the TLS handshakes of passed connections running at
 *    once, bounded in all and per user, so that one user's stalled
 *    handshakes never lock the others out.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "hostdStandin.h"

typedef struct VmdbPoll VmdbPoll;

namespace hostdstandin {

class ServerdSocket {
public:
   /* Called with the passed descriptor (now the callee's) and its record. */
   typedef std::function<void(int fd, const PassedRecord &record)> PassedFn;

   ServerdSocket(VmdbPoll *poll, PassedFn passed) : mPoll(poll), mPassed(std::move(passed)) {}
   ~ServerdSocket();
   /* Creates the socket directory, its link and the listening socket. */
   bool Listen(const std::string &runDir, std::string *error);
   /* The secret a hand-over naming a user must carry (none: such hand-overs
    * are all refused). */
   void SetHandOverSecret(const std::string &secret) { mSecret = secret; }
   /* Closes the hand-overs whose bound has passed; call once per loop turn. */
   void ExpireStalled();
   static const int kHandOverMs = 20000;
   /* Hand-overs in progress at once; a peer beyond them is refused. */
   static const size_t kMaxPeers = 64;

private:
   struct Peer {
      ServerdSocket *owner;
      int sock;
      int passed = -1;
      std::string record;
      int64_t deadline;
   };
   static void OnAccept(void *data);
   static void OnPeer(void *data);
   void Drop(Peer *peer, const char *why);
   VmdbPoll *mPoll;
   PassedFn mPassed;
   int mListenFd = -1;
   std::string mOwnUser;
   std::string mSockPath;
   std::string mRecord;   // the link to the socket's short folder
   std::string mSecret;
   std::map<Peer *, bool> mPeers;
};

/* Thread-safe: handshakes end on threads of their own. */
class HandshakeSlots {
public:
   static const size_t kMax = 16;
   static const size_t kPerUser = 4;
   /* A slot for `fd` of `user`; false when all, or all of the user's, are taken. */
   bool Take(const std::string &user, int fd);
   void Release(int fd);
   /* Ends every handshake still running (their descriptors are shut down). */
   void ShutdownAll();

private:
   std::mutex mLock;
   std::map<int, std::string> mUsers;   // descriptor -> user
   std::map<std::string, size_t> mPerUser;
};

} // namespace hostdstandin
