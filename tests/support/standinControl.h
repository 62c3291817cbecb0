/*
 * standinControl.h --
 *
 *    The test's end of a stand-in's control channel: one statement, then
 *    its answer (any "dump" lines, then "ok" or "error CODE").  The GLib
 *    loop keeps turning while the answer is awaited, so the console takes
 *    what the stand-in writes meanwhile.  ConnectControl reaches the
 *    socket a machine or display stand-in makes for its key.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <glib-unix.h>

#include "glibLoop.h"

namespace standintest {

/* -1 while nothing listens there (yet). */
inline int
ConnectControl(const std::string &dir, const std::string &key)
{
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   std::string path = dir + "/" + key;
   if (path.size() >= sizeof addr.sun_path) {
      return -1;
   }
   path.copy(addr.sun_path, path.size());
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
      close(fd);
      fd = -1;
   }
   return fd;
}

inline std::string
ControlStatement(int fd, const std::string &statement, guint boundMs = 60000)
{
   std::string line = statement + "\n";
   if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
      return "<not sent>";
   }
   std::string answer;
   // The socket is no source of the loop: without this watch, an answer
   // that lands while the loop sleeps would wait for the bound.
   guint watch = g_unix_fd_add(fd, G_IO_IN, [](gint, GIOCondition, gpointer) -> gboolean {
      return G_SOURCE_CONTINUE;
   }, nullptr);
   struct WatchEnd {
      guint id;
      ~WatchEnd() { g_source_remove(id); }
   } watchEnd{watch};
   while (answer.find("ok\n") == std::string::npos &&
          answer.find("error ") == std::string::npos) {
      struct pollfd p = {fd, POLLIN, 0};
      if (!glibtest::RunUntil([&] { return ::poll(&p, 1, 0) == 1; }, boundMs)) {
         return answer + "<no answer>";
      }
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         return answer + "<closed>";
      }
      answer.append(buf, n);
   }
   return answer;
}

} // namespace standintest
