/*
 * hostdServerd.h --
 *
 *    The daemon stand-in's server-daemon socket ("tamric-serverd" under the
 *    run directory, socket "server-vmdb-fd"): the receiving side of passed
 *    connections, served on the poll loop without ever blocking it.  Every
 *    accepted peer must finish its hand-over within a bound; what is not a
 *    good hand-over closes that one connection.
 */
#pragma once

#include <functional>
#include <map>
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
   std::map<Peer *, bool> mPeers;
};

} // namespace hostdstandin
