/*
 * authdVmProcess.cpp --
 *
 *    Reaching and starting the stand-in VM processes (see
 *    authdVmProcess.h).
 */

#include "authdVmProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "asyncio.h"
#include "cnx.h"

namespace authdstandin {

namespace {

const int kStartMs = 10000;     // a started process listens within this
const int kLockSeconds = 10;    // another session's start of the same path
const int kPidSeconds = 10;

/*
 * Starts the process detached from the session (which ends after its
 * hand-over) and waits for its word that it listens.
 */
bool
StartVMProcess(const std::string &cfgPath, const VmProcessStart &start)
{
   int ready[2];
   if (pipe2(ready, O_CLOEXEC) != 0) {
      return false;
   }
   std::string version = std::to_string(start.major) + "." + std::to_string(start.minor);
   std::vector<std::string> args = {start.program, "--control", version, "--run-dir",
                                    start.runDir, "--ready-fd", std::to_string(ready[1])};
   if (start.lifeFd >= 0) {
      args.insert(args.end(), {"--life-fd", std::to_string(start.lifeFd)});
   }
   if (!start.certFile.empty()) {
      args.insert(args.end(), {"--ssl", start.certFile, start.keyFile});
   }
   args.push_back(cfgPath);
   std::vector<char *> argv;
   for (std::string &arg : args) {
      argv.push_back(&arg[0]);
   }
   argv.push_back(nullptr);

   pid_t child = fork();
   if (child == 0) {
      // Once more, so that the process is nobody's child here.
      if (fork() != 0) {
         _exit(0);
      }
      setsid();
      signal(SIGCHLD, SIG_DFL);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
         dup2(null, STDIN_FILENO);
         dup2(null, STDOUT_FILENO);
      }
      fcntl(ready[1], F_SETFD, 0);
      if (start.lifeFd >= 0) {
         fcntl(start.lifeFd, F_SETFD, 0);
      }
      execv(argv[0], argv.data());
      _exit(127);
   }
   close(ready[1]);
   if (child > 0) {
      waitpid(child, nullptr, 0);
   }
   char word = 0;
   size_t count = 0;
   bool ok = child > 0 && AsyncIO_ReadTimeout(ready[0], &word, 1, &count, kStartMs) && count == 1;
   close(ready[0]);
   if (!ok) {
      fprintf(stderr, "tamric-authd-standin: the VM process of %s did not start\n",
              cfgPath.c_str());
   }
   return ok;
}

} // namespace

int
ReachVMProcess(const std::string &cfgPath, const std::string &service,
               const VmProcessStart *start)
{
   const std::string sockName = service + "-fd";
   if (start == nullptr) {
      return CnxUnix_ConnectVMSocket(cfgPath.c_str(), sockName.c_str(), kPidSeconds);
   }
   if (!VMAuthdLockConfig(cfgPath.c_str(), kLockSeconds)) {
      return -1;
   }
   int sock = CnxUnix_ConnectVMSocket(cfgPath.c_str(), sockName.c_str(), kPidSeconds);
   if (sock < 0 && StartVMProcess(cfgPath, *start)) {
      sock = CnxUnix_ConnectVMSocket(cfgPath.c_str(), sockName.c_str(), kPidSeconds);
   }
   VMAuthdUnlockConfig(cfgPath.c_str());
   return sock;
}

} // namespace authdstandin
