/*
 * Feeds arbitrary bytes, as a peer would send them, to the reader of the
 * authentication service's replies and to the reader of an HTTP proxy's
 * answer (through a socketpair), and to the proxy status-line parser.
 * Whatever arrives, the readers end with a code or an error, never crash,
 * stall or leak.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cnxInt.h"
#include "runtimeHooks.h"

namespace {

void
Quiet(const char *, va_list)
{
}

/* A connection whose conversation socket yields `data`, then end of stream. */
CnxConnection *
ConnectionOver(const uint8_t *data, size_t size)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      return NULL;
   }
   int sndbuf = 262144;
   setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
   bool written = write(fds[1], data, size) == (ssize_t)size;
   close(fds[1]);
   CnxConnection *cnx = Cnx_NewConnection();
   cnx->cnxFd = fds[0];
   if (!written || !CnxAuthdWrapSocket(cnx)) {
      Cnx_FreeConnection(cnx);
      return NULL;
   }
   return cnx;
}

void
ReadReplies(const uint8_t *data, size_t size, size_t bufSize)
{
   CnxConnection *cnx = ConnectionOver(data, size);
   if (cnx == NULL) {
      return;
   }
   std::string buf(bufSize, '\0');
   while (CnxAuthdReadReply(cnx, buf.data(), buf.size()) != 0) {
      if (strlen(buf.c_str()) >= bufSize) {
         __builtin_trap();
      }
   }
   Cnx_FreeConnection(cnx);
}

void
ReadProxyAnswer(const uint8_t *data, size_t size)
{
   std::string line(reinterpret_cast<const char *>(data), size);
   char *version = NULL;
   char *reason = NULL;
   char *errorText = NULL;
   int code = 0;
   CnxParseHttpStatusLine(line.c_str(), &version, &code, &reason, &errorText);
   free(version);
   free(reason);
   free(errorText);

   CnxConnection *cnx = ConnectionOver(data, size);
   if (cnx == NULL) {
      return;
   }
   CnxParams *params = Cnx_CreateParams("host1", 902, "alice", "pw", NULL, NULL);
   Cnx_SetHttpProxy(params, "host2.example", 3128, NULL);
   CnxAuthdReadProxyAnswer(params, cnx);
   Cnx_FreeParams(params);
   Cnx_FreeConnection(cnx);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool once = [] {
      RuntimeHooks hooks = {};
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      RuntimeHooks_Install(&hooks);
      return true;
   }();
   (void)once;
   if (size < 2 || size > 131072) {
      return 0;
   }
   if ((data[0] & 1) == 0) {
      /* The second byte picks the caller's buffer, so replies overflow it too. */
      ReadReplies(data + 2, size - 2, 8 + (size_t)data[1] * 4);
   } else {
      ReadProxyAnswer(data + 2, size - 2);
   }
   return 0;
}
