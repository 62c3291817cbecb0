/*
 * publisherStandin.h --
 *
 *    The fixture publisher (CUI_HOST_STANDIN) as a child of the test: it
 *    serves a loopback port the system chooses and takes control statements
 *    (standinControl.h) on one end of a socket pair; both are handed to it
 *    as inherited descriptors.  Its login speaks no SSL, so a console that
 *    logs in to it allows clear-text login (AllowClearTextLogin, a
 *    preference hook).
 */
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authdStandin.h"
#include "standinHost.h"

namespace standintest {

inline bool
AllowClearTextLogin(bool defaultValue, const char *name)
{
   return strcmp(name, "authd.allowClearTextLogin") == 0 ? true : defaultValue;
}

/* Starts `publisher` as `program` with `options` after its descriptors;
 * the test's end of the control channel in *control.  The port it serves,
 * or 0 (and a failure) when no port or pair could be made. */
inline int
StartPublisher(Program &publisher, const std::string &program,
               const std::vector<std::string> &options, int *control)
{
   int port = 0;
   int listenFd = authdstandin::ListenLoopback(0, &port);
   int pair[2];
   if (listenFd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      ADD_FAILURE() << "no loopback port or control pair";
      return 0;
   }
   fcntl(listenFd, F_SETFD, 0);   // both handed to the publisher
   fcntl(pair[1], F_SETFD, 0);
   std::vector<std::string> args = {program, "--listen-fd", std::to_string(listenFd),
                                    "--control-fd", std::to_string(pair[1])};
   args.insert(args.end(), options.begin(), options.end());
   EXPECT_TRUE(publisher.Start(args));
   close(listenFd);
   close(pair[1]);
   *control = pair[0];
   return port;
}

} // namespace standintest
