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
 *    --serverd RUNDIR ("GLOBAL server-vmdb" goes to the server daemon's
 *    socket under RUNDIR instead of the echo service).  Ready, it prints
 *    "listening PORT".
 *    The environment may give AUTHD_STANDIN_RECORD (a file that receives
 *    the arguments and every line, passwords masked) and
 *    AUTHD_STANDIN_USERS ("name:password,...").
 */

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "authdStandin.h"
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
                   "[--serverd RUNDIR]\n");
   return 2;
}

} // namespace

int
main(int argc, char **argv)
{
   authdstandin::AuthdConfig config;
   bool stdio = false;
   bool once = false;
   int port = -1;
   std::string cert, key, sslMake;
   const char *env = getenv("AUTHD_STANDIN_RECORD");
   if (env != NULL) {
      config.recordFile = env;
   }
   env = getenv("AUTHD_STANDIN_USERS");
   if (env != NULL) {
      AddUsers(&config, env);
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
   if (!config.serverdRunDir.empty()) {
      gRunDir = config.serverdRunDir;
      RuntimeHooks hooks;
      memset(&hooks, 0, sizeof hooks);
      hooks.prefGetString = PrefString;
      hooks.prefGetLong = PrefLong;
      RuntimeHooks_Install(&hooks);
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
   for (;;) {
      int fd = accept4(listenFd, NULL, NULL, SOCK_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      if (once) {
         authdstandin::ServeAuthdConversation(fd, fd, config);
         close(fd);
         return 0;
      }
      pid_t pid = fork();
      if (pid == 0) {
         close(listenFd);
         authdstandin::ServeAuthdConversation(fd, fd, config);
         _exit(0);
      }
      close(fd);
   }
}
