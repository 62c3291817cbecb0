/*
 * The stand-in remote-display program: records its command line and the
 * greeting read from the descriptor handed over the control socket ("-H"),
 * publishes its machine's display subtree on "vmdbPipeHandle" and exits
 * when that pipe closes (recording "exit=pipe-closed").  With TAMRIC_STANDIN_DUZ_SCHEMA set it declares
 * the landed host and machine schema first, and then draws into the window
 * the console hands over (duzDraw.h).
 */

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "duzDraw.h"
#include "vmhostStandin.h"

/* Frames a second the guest screen is drawn at. */
static const int kDrawFps = 30;

static int
ReceiveFd(int sock)
{
   struct pollfd p = {sock, POLLIN, 0};
   if (poll(&p, 1, 20000) <= 0) {
      return -1;
   }
   char byte;
   struct iovec iov = {&byte, 1};
   char ctl[CMSG_SPACE(sizeof(int))];
   struct msghdr msg;
   memset(&msg, 0, sizeof msg);
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = ctl;
   msg.msg_controllen = sizeof ctl;
   if (recvmsg(sock, &msg, 0) != 1) {
      return -1;
   }
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   if (c == NULL || c->cmsg_type != SCM_RIGHTS) {
      return -1;
   }
   int fd;
   memcpy(&fd, CMSG_DATA(c), sizeof fd);
   return fd;
}

static std::string
Greeting(int fd)
{
   std::string line;
   struct pollfd p = {fd, POLLIN, 0};
   while (poll(&p, 1, 20000) > 0) {
      char c;
      if (read(fd, &c, 1) != 1 || c == '\n') {
         break;
      }
      line.push_back(c);
   }
   return line;
}

int
main(int argc, char **argv)
{
   VmHostOptions opts;
   int ctl = -1;
   for (int i = 1; i + 1 < argc; i++) {
      if (strcmp(argv[i], "-@") == 0) {
         opts.pipeFds.push_back(VmHost_OptionInt(argv[i + 1], "vmdbPipeHandle"));
         opts.duzKey = VmHost_OptionStr(argv[i + 1], "vm");
      } else if (strcmp(argv[i], "-H") == 0) {
         ctl = atoi(argv[i + 1]);
      }
   }
   int fd = ctl >= 0 ? ReceiveFd(ctl) : -1;
   VmHost_RecordArgs(argc, argv, {fd >= 0 ? "greeting=" + Greeting(fd) : "greeting-none"});
   if (opts.pipeFds.empty() || opts.pipeFds[0] < 0) {
      return 2;
   }
   opts.fixtures = VmHost_EnvFixtures();
   opts.noCmd = true;
   // A display program of the landed schema, for clients that use its
   // requests and commands.
   opts.schema = getenv("TAMRIC_STANDIN_DUZ_SCHEMA") != NULL;
   // It draws into the window the console hands over, where the tree has
   // the display's nodes.
   DuzDraw *draw = nullptr;
   const std::string duz = "/vm/#" + opts.duzKey + "/duz/";
   opts.onServe = [&draw, duz](VmdbDb *db, VmdbPoll *poll) {
      draw = DuzDraw_Start(db, poll, duz, kDrawFps);
   };
   const int status = VmHost_Serve(opts);
   if (status == 0) {
      // Served until its pipe closed: left on its own, not killed.
      VmHost_Record({"exit=pipe-closed"});
   }
   // Straight out: the stand-in keeps its database to the end on purpose.
   _exit(status);
}
