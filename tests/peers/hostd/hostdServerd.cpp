/*
 * hostdServerd.cpp --
 *
 *    The receiving side of passed connections.
 */

#include "hostdServerd.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "authdStandin.h"
#include "hostinfo.h"
#include "log.h"
#include "timeutil.h"
#include "unixSocket.h"
#include "url.h"
#include "vmdbPoll.h"

namespace hostdstandin {

namespace {

// Takes over connections that local processes pass in, as steps on the poll loop. Listen puts the
// socket in place and watches it; OnAccept vets each peer and gives it a Peer, which OnPeer fills
// with a descriptor and then a record, over as many calls as the bytes need. Refused, stalled or
// complete, a hand-over ends in Drop, and a complete one then goes to mPassed. HandshakeSlots
// shares no state with this: it counts handshakes under its own mutex.
const char kCfgName[] = "tamric-serverd";
const char kSockName[] = "server-vmdb-fd";

} // namespace

ServerdSocket::~ServerdSocket()
{
   // Drop erases its peer from the map, so the loop takes the first entry anew each time instead
   // of holding an iterator.
   while (!mPeers.empty()) {
      Drop(mPeers.begin()->first, nullptr);
   }
   if (mListenFd >= 0) {
      VmdbPoll_RemoveWatch(mPoll, VMDB_POLL_READ, OnAccept, this);
      close(mListenFd);
      unlink(mSockPath.c_str());
      UnixSocket_RemoveShortDir(mRecord.c_str());
   }
}

bool
ServerdSocket::Listen(const std::string &runDir, std::string *error)
{
   char *own = Hostinfo_GetUserName();
   mOwnUser = own != nullptr ? own : "";
   free(own);
   // OnPeer compares each record's user with this name, so without one no hand-over could ever
   // match.
   if (mOwnUser.empty()) {
      *error = "the daemon's own user has no name";
      return false;
   }
   char escaped[4096];
   URL_Escape(kCfgName, escaped, sizeof escaped);
   /* The socket lives in a short folder of the daemon's own uid alone
    * (0700), so that every client reaches it by its path as it stands,
    * however deep the data folder lies.  "sockets-<name>" in the run
    * directory links to that folder; the next start takes it back. */
   mRecord = runDir + "/sockets-" + escaped;
   char *shortDir = UnixSocket_MakeShortDir(mRecord.c_str());
   if (shortDir == nullptr) {
      *error = "cannot make a socket folder for " + mRecord + ": " + strerror(errno);
      return false;
   }
   std::string sockDir = shortDir;
   free(shortDir);
   std::string link = runDir + "/" + escaped;
   unlink(link.c_str());
   if (symlink(sockDir.c_str(), link.c_str()) != 0) {
      *error = "cannot link " + link + ": " + strerror(errno);
      return false;
   }
   mSockPath = sockDir + "/" + kSockName;
   // A socket file left by an earlier run would make the bind fail, so it is removed first.
   unlink(mSockPath.c_str());
   mListenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (mListenFd < 0 || UnixSocket_Bind(mListenFd, mSockPath.c_str()) != 0 ||
       listen(mListenFd, 64) != 0) {
      char *why = UnixSocket_ErrorText(mSockPath.c_str(), errno);
      *error = std::string("cannot listen on ") + why;
      free(why);
      return false;
   }
   VmdbPoll_AddWatch(mPoll, VMDB_POLL_READ, OnAccept, this, mListenFd);
   return true;
}

void
ServerdSocket::OnAccept(void *data)
{
   ServerdSocket *self = static_cast<ServerdSocket *>(data);
   // One wake-up may stand for several waiting peers; the listener does not block, so accepting
   // goes on until it yields none.
   for (;;) {
      int fd = accept4(self->mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
         return;
      }
      if (self->mPeers.size() >= kMaxPeers) {
         Log("hostd: too many hand-overs at once; a peer is refused\n");
         close(fd);
         continue;
      }
      struct ucred cred;
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials, so the uid does not rest on anything the peer
      // sends.
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
         Log("hostd: refused a peer of another uid\n");
         close(fd);
         continue;
      }
      int32_t pid = getpid();
      if (send(fd, &pid, sizeof pid, MSG_NOSIGNAL) != (ssize_t)sizeof pid) {
         close(fd);
         continue;
      }
      Peer *peer = new Peer{self, fd};
      // The bound covers the whole hand-over and is not extended by progress: a peer accepted at
      // 5000 ms is dropped by the first ExpireStalled that runs after 25000 ms.
      peer->deadline = TimeUtil_MonotonicMs() + kHandOverMs;
      self->mPeers[peer] = true;
      VmdbPoll_AddWatch(self->mPoll, VMDB_POLL_READ, OnPeer, peer, fd);
   }
}

// Frees the peer, so callers must not touch it afterwards. A null reason means a quiet end, as
// after a complete hand-over or in the destructor.
void
ServerdSocket::Drop(Peer *peer, const char *why)
{
   if (why != nullptr) {
      Log("hostd: hand-over refused: %s\n", why);
   }
   VmdbPoll_RemoveWatch(mPoll, VMDB_POLL_READ, OnPeer, peer);
   close(peer->sock);
   // A descriptor still held here was never handed on and belongs to the peer; OnPeer sets the
   // field to -1 before it passes one to the callee.
   if (peer->passed >= 0) {
      close(peer->passed);
   }
   mPeers.erase(peer);
   delete peer;
}

void
ServerdSocket::OnPeer(void *data)
{
   Peer *peer = static_cast<Peer *>(data);
   ServerdSocket *self = peer->owner;
   // The descriptor comes before the record. Once it is held, later calls skip this step and only
   // gather text.
   if (peer->passed < 0) {
      ssize_t n = authdstandin::RecvDescriptor(peer->sock, MSG_DONTWAIT, &peer->passed);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
         return;
      }
      if (peer->passed < 0) {
         self->Drop(peer, n == 0 ? "closed before passing a descriptor" : "no descriptor");
         return;
      }
   }
   char buf[256];
   ssize_t n = recv(peer->sock, buf, sizeof buf, MSG_DONTWAIT);
   if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
   }
   if (n <= 0) {
      self->Drop(peer, "closed before the record was complete");
      return;
   }
   // A record may arrive in pieces, so it is parsed again from its start after each read; one of
   // 600 bytes needs at least three reads of 256.
   peer->record.append(buf, n);
   PassedRecord record;
   switch (ParseRecord(peer->record, &record)) {
   case RecordState::INCOMPLETE:
      return;
   case RecordState::BAD:
      self->Drop(peer, "malformed record");
      return;
   case RecordState::COMPLETE:
      break;
   }
   if (record.user != self->mOwnUser) {
      self->Drop(peer, "the record names another user than the passing process");
      return;
   }
   // Any process of our uid may pass its own connections, but only the
   // authentication service started with us may say who logged in.
   if (!record.extra.empty() &&
       (self->mSecret.empty() || record.target.size() != self->mSecret.size() ||
        CRYPTO_memcmp(record.target.data(), self->mSecret.data(), self->mSecret.size()) != 0)) {
      self->Drop(peer, "a logged-in user named without the authentication service's secret");
      return;
   }
   int fd = peer->passed;
   // Ownership leaves the peer here, or the Drop below would close the connection being handed
   // over.
   peer->passed = -1;
   // A console's requests wait for their answers: send each at once.
   int noDelay = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
   self->Drop(peer, nullptr);
   self->mPassed(fd, record);
}

void
ServerdSocket::ExpireStalled()
{
   int64_t now = TimeUtil_MonotonicMs();
   for (auto it = mPeers.begin(); it != mPeers.end();) {
      // The iterator moves on before Drop erases the entry it pointed to.
      Peer *peer = (it++)->first;
      if (now > peer->deadline) {
         Drop(peer, "stalled");
      }
   }
}

bool
HandshakeSlots::Take(const std::string &user, int fd)
{
   std::lock_guard<std::mutex> guard(mLock);
   // The lookup creates a zero count for a new user. If the slot is refused, that entry is erased
   // again, so refused users leave nothing in the map: with 16 slots taken, a fifth user's count
   // goes from absent to 0 and back to absent.
   size_t &mine = mPerUser[user];
   if (mUsers.size() >= kMax || mine >= kPerUser) {
      if (mine == 0) {
         mPerUser.erase(user);
      }
      return false;
   }
   mine++;
   mUsers[fd] = user;
   return true;
}

void
HandshakeSlots::Release(int fd)
{
   // Must run before the descriptor is closed: the system could give the same number to another
   // connection, whose Take would overwrite this entry and leave the first user's count too high.
   // An unknown descriptor is ignored, so a second Release does no harm.
   std::lock_guard<std::mutex> guard(mLock);
   auto it = mUsers.find(fd);
   if (it == mUsers.end()) {
      return;
   }
   if (--mPerUser[it->second] == 0) {
      mPerUser.erase(it->second);
   }
   mUsers.erase(it);
}

void
HandshakeSlots::ShutdownAll()
{
   std::lock_guard<std::mutex> guard(mLock);
   // The descriptors are shut down but not closed, and the slots stay taken: closing and Release
   // remain with whoever runs each handshake.
   for (const auto &entry : mUsers) {
      shutdown(entry.first, SHUT_RDWR);
   }
}

} // namespace hostdstandin
