/*
 * authdHandOverServer.cpp --
 *
 *    The receiving end of hand-overs, each connection in a process of its
 *    own: see authdHandOverServer.h.
 */

#include "authdHandOverServer.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "authdStandin.h"
#include "cnx.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "unixSocket.h"

namespace authdstandin {

namespace {

const int kBacklog = 16;

// PrefString reads this through a hook that carries no context argument, so the folder must be set
// before RuntimeHooks_Install runs.
std::string gRunDir;
volatile sig_atomic_t gStop = 0;

void
OnSignal(int)
{
   gStop = 1;
}

/* The socket folder is linked where the service looks for it. */
char *
PrefString(const char *def, const char *name)
{
   // Both answers are fresh heap copies, so a caller gets the same kind of pointer for the run
   // directory as for a default; no default gives nullptr.
   if (strcmp(name, "authd.runDirectory") == 0) {
      return strdup(gRunDir.c_str());
   }
   return def != nullptr ? strdup(def) : nullptr;
}

void
Say(const std::string &what)
{
   fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
}

/* One handed-over connection, served by a process of its own. */
void
Serve(int sock, const std::vector<int> &listeners,
      const std::function<void(int fd, bool ssl)> &serve)
{
   int fd = -1;
   PassedRecord record;
   // On failure ReceiveHandOver has already closed any descriptor it got, so the early return
   // below has only the hand-over socket to close.
   bool passed = ReceiveHandOver(sock, &fd, &record);
   close(sock);
   if (!passed) {
      Say("a hand-over failed");
      return;
   }
   // A client's requests wait for their answers: send each at once.
   int noDelay = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
   pid_t pid = fork();
   if (pid == 0) {
      // The child execs nothing, so close-on-exec does not help: without these closes it would
      // keep the sockets listening after the parent has ended.
      for (int listener : listeners) {
         close(listener);
      }
      serve(fd, record.ssl == "SSL");
      // _exit skips the exit handlers and stdio buffers copied from the parent, which would
      // otherwise run or be flushed twice.
      _exit(0);
   }
   if (pid < 0) {
      Say(std::string("cannot fork: ") + strerror(errno));
   }
   // The child holds its own copy. If the parent kept this one, the client would see no end of
   // file when the child finishes; after a failed fork this close drops the connection.
   close(fd);
}

} // namespace

int
ServeHandOvers(const HandOverServer &server, const std::function<void()> &ready,
               const std::function<void(int fd, bool ssl)> &serve)
{
   // Each connection's process is the system's to reap.
   signal(SIGCHLD, SIG_IGN);
   // A write to a client that has gone then returns EPIPE instead of killing the process; forked
   // children inherit the setting.
   signal(SIGPIPE, SIG_IGN);
   struct sigaction stop = {};
   stop.sa_handler = OnSignal;   // no SA_RESTART: the wait below ends
   sigaction(SIGTERM, &stop, nullptr);
   sigaction(SIGINT, &stop, nullptr);

   gRunDir = server.runDir;
   RuntimeHooks hooks;
   memset(&hooks, 0, sizeof hooks);
   hooks.prefGetString = PrefString;
   RuntimeHooks_Install(&hooks);
   if (!server.certFile.empty()) {
      SSL_Init(nullptr, nullptr, nullptr);
      SSL_SetCertificateFiles(server.certFile.c_str(), server.keyFile.c_str());
   }

   char *link = CnxUnixHashCfg(server.cfgName.c_str());
   char *dir = link != nullptr ? UnixSocket_MakeShortDir(link) : nullptr;
   if (dir == nullptr) {
      Say("cannot make the socket folder of " + server.cfgName);
      free(link);
      return 5;
   }
   std::vector<int> listeners;
   std::vector<std::string> paths;
   for (const std::string &name : server.sockets) {
      std::string path = std::string(dir) + "/" + name;
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A socket file left by an earlier run would make the bind fail with "address in use".
      unlink(path.c_str());
      if (fd < 0 || UnixSocket_Bind(fd, path.c_str()) != 0 || listen(fd, kBacklog) != 0) {
         char *why = UnixSocket_ErrorText(path.c_str(), errno);
         Say(std::string("cannot listen on ") + why);
         free(why);
         if (fd >= 0) {
            close(fd);
         }
         break;
      }
      listeners.push_back(fd);
      paths.push_back(path);
   }
   std::string shortDir = dir;
   free(dir);
   // A socket that could not be made leaves the list short. Status 5 then skips both `ready` and
   // the loop, yet the cleanup below still removes what was made.
   int status = listeners.size() == server.sockets.size() ? 0 : 5;
   if (status == 0) {
      ready();
   }

   while (status == 0 && !gStop) {
      // The listeners go first, so index i matches in both vectors, and the life descriptor goes
      // last, where fds.back() finds it.
      std::vector<struct pollfd> fds;
      for (int listener : listeners) {
         fds.push_back({listener, POLLIN, 0});
      }
      if (server.lifeFd >= 0) {
         fds.push_back({server.lifeFd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
         if (errno != EINTR) {
            status = 6;
         }
         // After EINTR this goes back to the loop's test of gStop; after another error, status 6
         // ends the loop there.
         continue;
      }
      if (server.lifeFd >= 0 && fds.back().revents != 0) {
         break;   // the only writer, the service, has gone
      }
      for (size_t i = 0; i < listeners.size(); i++) {
         if (fds[i].revents == 0) {
            continue;
         }
         int sock = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
         if (sock >= 0) {
            Serve(sock, listeners, serve);
         }
      }
   }
   for (size_t i = 0; i < listeners.size(); i++) {
      close(listeners[i]);
      unlink(paths[i].c_str());
   }
   // The link may have gone with the run directory already.
   UnixSocket_RemoveShortDir(link);
   // rmdir removes only an empty directory, so the sockets are unlinked first.
   rmdir(shortDir.c_str());
   free(link);
   return status;
}

} // namespace authdstandin
