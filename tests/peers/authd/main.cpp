/*
 * tamric-authd-standin --
 *
 *    A stand-in for the host's authentication service, for tests and
 *    demonstrations.  Started as the local service ("-p", or "-n -p" for no
 *    login) it speaks on standard input and output; with "--listen PORT" it
 *    serves TCP on 127.0.0.1 only.
 *
 *    Options: -p, -n, --listen PORT, --once, --user NAME:PASSWORD,
 *    --ssl CERT KEY, --banner TEXT, --record FILE, --ticket T,HOST,PORT,
 *    --users FILE (a user file checked too), --ssl-make DIR (with --listen
 *    and no --ssl: the certificate already there while it is valid, else
 *    one made there),
 *    --serverd RUNDIR ("GLOBAL server-vmdb" and "GLOBAL server" go to the
 *    server daemon's socket of that service under RUNDIR instead of the
 *    echo service: the full daemon's tree, hostdStandin.h, and the legacy
 *    IPC side of its IPC form, hostdIpcDaemon.h),
 *    --handover-secret FILE (a 0600 file whose first line the server daemon
 *    was given too; sent with every hand-over),
 *    --login-timeout-ms MS (the time a connection has to log in, TLS
 *    handshake included; 60000), --fail-delay-ms MS (the wait after the
 *    first wrong password, doubled after each next; 1000),
 *    --max-unauthenticated N (connections not yet logged in at once; one
 *    more is answered "421" and closed; 32),
 *    --ipc-server MAJOR.MINOR (with --run-dir or --serverd, "CONNECT PATH
 *    control" or "servercontrol" goes to the VM process of PATH speaking
 *    the legacy IPC of that interface version, authdVmProcess.h),
 *    --run-dir RUNDIR (the run directory the VM processes' sockets are
 *    linked in, the service's per-configuration locks beside them; the VM
 *    processes end with the service; --serverd names it too),
 *    --display-protocols IPC|VNC|IPC,VNC (the banner offers the display
 *    over those after "DUZDisplayProtocol:"; without it the banner offers
 *    none, which a client reads as IPC),
 *    --ruk PROGRAM (the VM process's program; the stand-in built with
 *    this one).  Ready, it prints "listening PORT".
 *    The environment may give AUTHD_STANDIN_RECORD (a file that receives
 *    the arguments and every line, passwords masked),
 *    AUTHD_STANDIN_USERS ("name:password,...") and AUTHD_STANDIN_RUN_DIR
 *    (the run directory, as --run-dir, for the local service a client
 *    starts with fixed arguments).  With a run directory, "CONNECT PATH
 *    ruk-vmdb" goes to the running machine process of PATH
 *    (AuthdConfig::vmDatabases).
 */

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "authdStandin.h"
#include "cnx.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

void
AddUsers(authdstandin::AuthdConfig *config, const std::string &list)
{
   size_t pos = 0;
   while (pos < list.size()) {
      size_t end = list.find(',', pos);
      std::string item = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      size_t colon = item.find(':');
      if (colon != std::string::npos) {
         config->users[item.substr(0, colon)] = item.substr(colon + 1);
      }
      if (end == std::string::npos) {
         break;
      }
      pos = end + 1;
   }
}

/* The server daemon's socket is looked up under the run directory given,
 * owned by this same unprivileged uid. */
std::string gRunDir;

char *
PrefString(const char *def, const char *name)
{
   if (strcmp(name, "authd.runDirectory") == 0) {
      return strdup(gRunDir.c_str());
   }
   if (strcmp(name, "authd.lockPrefix") == 0) {
      return strdup((gRunDir + "/lock-").c_str());
   }
   return def != NULL ? strdup(def) : NULL;
}

int32_t
PrefLong(int32_t def, const char *name)
{
   return strcmp(name, "authd.socketOwnerUid") == 0 ? (int32_t)getuid() : def;
}

int
Usage()
{
   fprintf(stderr, "usage: tamric-authd-standin [-n] -p | --listen PORT [--once] "
                   "[--user NAME:PASSWORD] [--ssl CERT KEY] [--banner TEXT] [--record FILE] "
                   "[--ticket TICKET,HOST,PORT] [--users FILE] [--ssl-make DIR] "
                   "[--serverd RUNDIR] [--handover-secret FILE] [--login-timeout-ms MS] "
                   "[--fail-delay-ms MS] [--max-unauthenticated N] [--ipc-server MAJOR.MINOR] "
                   "[--run-dir RUNDIR] [--ruk PROGRAM] [--display-protocols IPC|VNC|IPC,VNC]\n");
   return 2;
}

/* A whole number from `min` to `max`, or -1. */
long
Bounded(const char *text, long min, long max)
{
   char *end = NULL;
   errno = 0;
   long value = strtol(text, &end, 10);
   return errno == 0 && end != text && *end == '\0' && value >= min && value <= max ? value : -1;
}

/* The display protocols a comma-separated list names, or 0. */
int
DisplayProtocols(const std::string &list)
{
   int flags = 0;
   size_t at = 0;
   for (;;) {
      size_t comma = list.find(',', at);
      std::string word = list.substr(at, comma == std::string::npos ? comma : comma - at);
      if (word == "IPC") {
         flags |= CNX_DISPLAY_IPC;
      } else if (word == "VNC") {
         flags |= CNX_DISPLAY_VNC;
      } else {
         return 0;
      }
      if (comma == std::string::npos) {
         return flags;
      }
      at = comma + 1;
   }
}

const char kTooManyWaiting[] =
   "421 Too many connections waiting to log in; try again later.\r\n";

/*
 * The connections not yet logged in: one pipe per child, whose write end
 * only that child holds and closes when its session logs in or ends.
 */
class LoginSlots {
public:
   explicit LoginSlots(size_t max) : mMax(max) {}
   /*
    * Forgets the slots whose child has logged in or gone, waiting at most
    * `ms` (-1: until something happens); true when `listenFd` has a
    * connection waiting.
    */
   bool Reap(int ms, int listenFd)
   {
      std::vector<struct pollfd> fds;
      fds.push_back({listenFd, POLLIN, 0});
      for (int fd : mSlots) {
         fds.push_back({fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), ms) <= 0) {
         return false;
      }
      std::vector<int> open;
      for (size_t i = 1; i < fds.size(); i++) {
         if (fds[i].revents != 0) {
            close(fds[i].fd);
         } else {
            open.push_back(fds[i].fd);
         }
      }
      mSlots.swap(open);
      return fds[0].revents != 0;
   }
   bool Full() const { return mSlots.size() >= mMax; }
   /* A new slot: its write end for the child, or -1. */
   int Take()
   {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) {
         return -1;
      }
      mSlots.push_back(p[0]);
      return p[1];
   }

private:
   size_t mMax;
   std::vector<int> mSlots;
};

} // namespace

int
main(int argc, char **argv)
{
   authdstandin::AuthdConfig config;
   bool stdio = false;
   bool once = false;
   int port = -1;
   std::string cert, key, sslMake, secretFile;
   std::string rukProgram = AUTHD_RUK_STANDIN;
   long maxWaiting = 32;
   const char *env = getenv("AUTHD_STANDIN_RECORD");
   if (env != NULL) {
      config.recordFile = env;
   }
   env = getenv("AUTHD_STANDIN_USERS");
   if (env != NULL) {
      AddUsers(&config, env);
   }
   env = getenv("AUTHD_STANDIN_RUN_DIR");
   if (env != NULL && env[0] != '\0') {
      gRunDir = env;
   }
   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      bool more = i + 1 < argc;
      if (arg == "-p") {
         stdio = true;
      } else if (arg == "-n") {
         config.requireLogin = false;
      } else if (arg == "--once") {
         once = true;
      } else if (arg == "--listen" && more) {
         port = atoi(argv[++i]);
      } else if (arg == "--user" && more) {
         AddUsers(&config, argv[++i]);
      } else if (arg == "--ssl" && i + 2 < argc) {
         cert = argv[++i];
         key = argv[++i];
         config.offerSsl = true;
      } else if (arg == "--display-protocols" && more &&
                 (config.displayProtocols = DisplayProtocols(argv[++i])) != 0) {
      } else if (arg == "--banner" && more) {
         config.banner = std::string(argv[++i]) + "\r\n";
      } else if (arg == "--record" && more) {
         config.recordFile = argv[++i];
      } else if (arg == "--ticket" && more) {
         config.ticket = argv[++i];
      } else if (arg == "--users" && more) {
         config.usersFile = argv[++i];
      } else if (arg == "--ssl-make" && more) {
         sslMake = argv[++i];
      } else if (arg == "--serverd" && more) {
         config.serverdRunDir = argv[++i];
         gRunDir = config.serverdRunDir;
      } else if (arg == "--run-dir" && more) {
         gRunDir = argv[++i];
      } else if (arg == "--ruk" && more) {
         rukProgram = argv[++i];
      } else if (arg == "--handover-secret" && more) {
         secretFile = argv[++i];
      } else if (arg == "--login-timeout-ms" && more &&
                 (config.loginTimeoutMs = (int)Bounded(argv[++i], 1, 3600000)) > 0) {
      } else if (arg == "--fail-delay-ms" && more &&
                 (config.failDelayMs = (int)Bounded(argv[++i], 0, 60000)) >= 0) {
      } else if (arg == "--ipc-server" && more &&
                 sscanf(argv[++i], "%d.%d", &config.ipcServerMajor, &config.ipcServerMinor) == 2 &&
                 config.ipcServerMajor > 0) {
      } else if (arg == "--max-unauthenticated" && more &&
                 (maxWaiting = Bounded(argv[++i], 1, 100000)) > 0) {
      } else {
         return Usage();
      }
   }
   if (!config.recordFile.empty()) {
      std::string args = "ARGS:";
      for (int i = 0; i < argc; i++) {
         args += std::string(" ") + (i == 0 ? "tamric-authd" : argv[i]);
      }
      FILE *f = fopen(config.recordFile.c_str(), "a");
      if (f != NULL) {
         fprintf(f, "%s\n", args.c_str());
         fclose(f);
      }
   }
   signal(SIGPIPE, SIG_IGN);
   config.vmDatabases = !gRunDir.empty();
   if (!gRunDir.empty()) {
      RuntimeHooks hooks;
      memset(&hooks, 0, sizeof hooks);
      hooks.prefGetString = PrefString;
      hooks.prefGetLong = PrefLong;
      RuntimeHooks_Install(&hooks);
   }
   if (!secretFile.empty()) {
      std::string error;
      if (!authdstandin::ReadHandOverSecret(secretFile, &config.handOverSecret, &error)) {
         fprintf(stderr, "tamric-authd-standin: %s\n", error.c_str());
         return 1;
      }
   }
   if (!sslMake.empty() && !config.offerSsl && port >= 0) {
      authdstandin::TestCertificate made;
      if (!authdstandin::ReuseOrMakeTestCertificate(sslMake, &made)) {
         fprintf(stderr, "tamric-authd-standin: cannot make a certificate in %s\n",
                 sslMake.c_str());
         return 1;
      }
      cert = made.certFile;
      key = made.keyFile;
      config.offerSsl = true;
   }
   if (config.offerSsl) {
      SSL_Init(NULL, NULL, NULL);
      SSL_SetCertificateFiles(cert.c_str(), key.c_str());
      SSL_SetHandshakeTimeout(config.loginTimeoutMs);
   }
   // The VM processes live until the write end of their life pipe, which
   // this process alone keeps, closes with it.
   int lifeWrite = -1;
   if (config.ipcServerMajor != 0 && !gRunDir.empty()) {
      int life[2];
      if (pipe2(life, O_CLOEXEC) != 0) {
         perror("pipe");
         return 1;
      }
      lifeWrite = life[1];
      authdstandin::VmProcessStart &vm = config.vmProcess;
      vm.program = rukProgram;
      vm.runDir = gRunDir;
      vm.major = config.ipcServerMajor;
      vm.minor = config.ipcServerMinor;
      vm.lifeFd = life[0];
      if (config.offerSsl) {
         vm.certFile = cert;
         vm.keyFile = key;
      }
   }

   if (stdio) {
      authdstandin::ServeAuthdConversation(STDIN_FILENO, STDOUT_FILENO, config);
      return 0;
   }
   if (port < 0) {
      return Usage();
   }
   int bound = 0;
   int listenFd = authdstandin::ListenLoopback(port, &bound);
   if (listenFd < 0) {
      perror("listen");
      return 1;
   }
   printf("listening %d\n", bound);
   fflush(stdout);
   signal(SIGCHLD, SIG_IGN);
   LoginSlots slots((size_t)maxWaiting);
   for (;;) {
      if (!slots.Reap(-1, listenFd)) {
         continue;
      }
      int fd = accept4(listenFd, NULL, NULL, SOCK_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      // Each reply and handshake step waits for the client's next line:
      // send it at once.
      int noDelay = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      if (once) {
         authdstandin::ServeAuthdConversation(fd, fd, config);
         close(fd);
         return 0;
      }
      // A session that ended just now has given its slot back already.
      slots.Reap(0, listenFd);
      if (slots.Full()) {
         (void)!send(fd, kTooManyWaiting, sizeof kTooManyWaiting - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
         close(fd);
         continue;
      }
      int slot = slots.Take();
      if (slot < 0) {
         close(fd);
         continue;
      }
      pid_t pid = fork();
      if (pid == 0) {
         close(listenFd);
         if (lifeWrite >= 0) {
            close(lifeWrite);
         }
         config.onLoggedIn = [&slot] {
            close(slot);
            slot = -1;
         };
         authdstandin::ServeAuthdConversation(fd, fd, config);
         // The slot goes before the connection, so that a client that sees
         // its connection end finds the slot free.
         if (slot >= 0) {
            close(slot);
         }
         close(fd);
         _exit(0);
      }
      close(slot);
      close(fd);
   }
}
