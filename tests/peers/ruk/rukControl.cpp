/*
 * rukControl.cpp --
 *
 *    The simulated machine process's control form: see rukControl.h.
 */

#include "rukControl.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "authdIpcServer.h"
#include "authdStandin.h"
#include "cnx.h"
#include "rukIpcControl.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "unixSocket.h"

namespace {

const char *const kSockets[] = {"control-fd", "servercontrol-fd"};
const int kBacklog = 16;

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
   if (strcmp(name, "authd.runDirectory") == 0) {
      return strdup(gRunDir.c_str());
   }
   return def != nullptr ? strdup(def) : nullptr;
}

void
Say(const std::string &what)
{
   fprintf(stderr, "tamric-ruk-standin: %s\n", what.c_str());
}

/* A descriptor number of the command line, or -1. */
int
Descriptor(const char *text)
{
   char *end = nullptr;
   long value = strtol(text, &end, 10);
   return end != text && *end == '\0' && value >= 0 && value < 65536 ? (int)value : -1;
}

/* One handed-over connection, served by a process of its own. */
void
Serve(int sock, const std::vector<int> &listeners, const RukControlOptions &opts)
{
   int fd = -1;
   authdstandin::PassedRecord record;
   bool passed = authdstandin::ReceiveHandOver(sock, &fd, &record);
   close(sock);
   if (!passed) {
      Say("a hand-over failed");
      return;
   }
   pid_t pid = fork();
   if (pid == 0) {
      for (int listener : listeners) {
         close(listener);
      }
      authdstandin::IpcServerVersion version;
      version.major = opts.major;
      version.minor = opts.minor;
      rukstandin::ServeIpcControl(fd, record.ssl == "SSL", version, opts.cfgPath);
      _exit(0);
   }
   if (pid < 0) {
      Say(std::string("cannot fork: ") + strerror(errno));
   }
   close(fd);
}

} // namespace

bool
RukControl_Wanted(int argc, char **argv)
{
   return argc > 1 && strcmp(argv[1], "--control") == 0;
}

bool
RukControl_ParseArgs(int argc, char **argv, RukControlOptions *opts)
{
   int i = 1;
   for (; i < argc - 1; i++) {
      std::string arg = argv[i];
      bool more = i + 2 < argc;   // the configuration path comes last
      if (arg == "--control" && more &&
          sscanf(argv[++i], "%d.%d", &opts->major, &opts->minor) == 2 && opts->major > 0) {
      } else if (arg == "--run-dir" && more) {
         opts->runDir = argv[++i];
      } else if (arg == "--ready-fd" && more && (opts->readyFd = Descriptor(argv[++i])) >= 0) {
      } else if (arg == "--life-fd" && more && (opts->lifeFd = Descriptor(argv[++i])) >= 0) {
      } else if (arg == "--ssl" && i + 3 < argc) {
         opts->certFile = argv[++i];
         opts->keyFile = argv[++i];
      } else {
         return false;
      }
   }
   if (i != argc - 1 || opts->major <= 0 || opts->runDir.empty() || opts->readyFd < 0) {
      return false;
   }
   opts->cfgPath = argv[i];
   return !opts->cfgPath.empty();
}

int
RukControl_Run(const RukControlOptions &opts)
{
   // Each connection's process is the system's to reap.
   signal(SIGCHLD, SIG_IGN);
   signal(SIGPIPE, SIG_IGN);
   struct sigaction stop = {};
   stop.sa_handler = OnSignal;   // no SA_RESTART: the wait below ends
   sigaction(SIGTERM, &stop, nullptr);
   sigaction(SIGINT, &stop, nullptr);

   gRunDir = opts.runDir;
   RuntimeHooks hooks;
   memset(&hooks, 0, sizeof hooks);
   hooks.prefGetString = PrefString;
   RuntimeHooks_Install(&hooks);
   if (!opts.certFile.empty()) {
      SSL_Init(nullptr, nullptr, nullptr);
      SSL_SetCertificateFiles(opts.certFile.c_str(), opts.keyFile.c_str());
   }

   char *link = CnxUnixHashCfg(opts.cfgPath.c_str());
   char *dir = link != nullptr ? UnixSocket_MakeShortDir(link) : nullptr;
   if (dir == nullptr) {
      Say("cannot make the socket folder of " + opts.cfgPath);
      free(link);
      return 5;
   }
   std::vector<int> listeners;
   std::vector<std::string> paths;
   for (const char *name : kSockets) {
      std::string path = std::string(dir) + "/" + name;
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
   int status = listeners.size() == sizeof kSockets / sizeof kSockets[0] ? 0 : 5;
   if (status == 0) {
      (void)!write(opts.readyFd, "1", 1);
   }
   close(opts.readyFd);

   while (status == 0 && !gStop) {
      std::vector<struct pollfd> fds;
      for (int listener : listeners) {
         fds.push_back({listener, POLLIN, 0});
      }
      if (opts.lifeFd >= 0) {
         fds.push_back({opts.lifeFd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
         if (errno != EINTR) {
            status = 6;
         }
         continue;
      }
      if (opts.lifeFd >= 0 && fds.back().revents != 0) {
         break;   // the only writer, the service, has gone
      }
      for (size_t i = 0; i < listeners.size(); i++) {
         if (fds[i].revents == 0) {
            continue;
         }
         int sock = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
         if (sock >= 0) {
            Serve(sock, listeners, opts);
         }
      }
   }
   for (size_t i = 0; i < listeners.size(); i++) {
      close(listeners[i]);
      unlink(paths[i].c_str());
   }
   // The link may have gone with the run directory already.
   UnixSocket_RemoveShortDir(link);
   rmdir(shortDir.c_str());
   free(link);
   return status;
}
