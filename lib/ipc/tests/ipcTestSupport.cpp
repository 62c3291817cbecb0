#include "ipcTestSupport.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <errno.h>
#include <condition_variable>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "netSocket.h"
#include "panic.h"
#include "poll.h"
#include "runtimeHooks.h"

namespace {

std::vector<std::string> gLines;
/* A handshake runs one side on a second thread, and both sides log. */
std::mutex gLinesLock;
std::condition_variable gLineAdded;

void
CaptureV(const char *fmt, va_list args)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, args);
   std::lock_guard<std::mutex> guard(gLinesLock);
   gLines.push_back(buf);
   gLineAdded.notify_all();
}

int64_t
NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void
RecordVanish(IPCThread *thread, void *data, bool unexpected)
{
   static_cast<std::vector<IPCThread *> *>(data)->push_back(thread);
}

#ifdef _WIN32
/*
 * A connected loopback pair (Windows has no socketpair).  Small buffers
 * keep a megabyte from fitting in the sockets at once, as on a UNIX pair.
 */
bool
SocketPair(int fds[2])
{
   NetSocket_Init();
   SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   int len = sizeof addr;
   if (bind(listener, (sockaddr *)&addr, sizeof addr) != 0 ||
       getsockname(listener, (sockaddr *)&addr, &len) != 0 || listen(listener, 1) != 0) {
      closesocket(listener);
      return false;
   }
   SOCKET a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   int size = 65536;
   setsockopt(a, SOL_SOCKET, SO_SNDBUF, (const char *)&size, sizeof size);
   setsockopt(a, SOL_SOCKET, SO_RCVBUF, (const char *)&size, sizeof size);
   bool ok = connect(a, (sockaddr *)&addr, sizeof addr) == 0;
   SOCKET b = ok ? accept(listener, NULL, NULL) : INVALID_SOCKET;
   closesocket(listener);
   if (b == INVALID_SOCKET) {
      closesocket(a);
      return false;
   }
   setsockopt(b, SOL_SOCKET, SO_SNDBUF, (const char *)&size, sizeof size);
   setsockopt(b, SOL_SOCKET, SO_RCVBUF, (const char *)&size, sizeof size);
   fds[0] = (int)a;
   fds[1] = (int)b;
   return true;
}
#else
gboolean
Tick(gpointer)
{
   return G_SOURCE_CONTINUE;
}

bool
SocketPair(int fds[2])
{
   return socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0;
}
#endif

} // namespace

std::string
Hex(const char *text)
{
   std::string out;
   int nibble = -1;
   for (const char *p = text; *p; p++) {
      int v;
      if (*p >= '0' && *p <= '9') {
         v = *p - '0';
      } else if (*p >= 'a' && *p <= 'f') {
         v = *p - 'a' + 10;
      } else {
         continue;
      }
      if (nibble < 0) {
         nibble = v;
      } else {
         out.push_back((char)(nibble << 4 | v));
         nibble = -1;
      }
   }
   return out;
}

std::string
ToHex(const std::string &bytes)
{
   std::string out;
   char b[3];
   for (unsigned char c : bytes) {
      snprintf(b, sizeof b, "%02x", c);
      out += b;
   }
   return out;
}

std::string
U32(uint32_t v)
{
   return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string
Text(const char *s)
{
   if (s == NULL) {
      return U32(0);
   }
   return U32((uint32_t)strlen(s) + 1) + std::string(s, strlen(s) + 1);
}

std::string
Frame(uint32_t magic, uint32_t length, uint32_t seq, uint16_t type, uint16_t pri,
      const std::string &payload)
{
   std::string out = U32(magic) + U32(length) + U32(seq);
   out += std::string(reinterpret_cast<const char *>(&type), 2);
   out += std::string(reinterpret_cast<const char *>(&pri), 2);
   out += std::string(8, '\0');
   return out + payload;
}

bool
WriteAll(int fd, const std::string &bytes)
{
   size_t off = 0;
   while (off < bytes.size()) {
      ssize_t n = NetSocket_Send(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      off += (size_t)n;
   }
   return true;
}

static bool
ReadExactly(int fd, char *buf, size_t n, int64_t deadline)
{
   size_t off = 0;
   while (off < n) {
      int64_t left = deadline - NowMs();
      if (left <= 0) {
         return false;
      }
      if (NetSocket_Wait(fd, false, (int)left) <= 0) {
         continue;
      }
      ssize_t r = NetSocket_Recv(fd, buf + off, n - off);
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         return false;
      }
      off += (size_t)r;
   }
   return true;
}

bool
ReadFrame(int fd, RawFrame *frame, int timeoutMs)
{
   int64_t deadline = NowMs() + timeoutMs;
   if (!ReadExactly(fd, reinterpret_cast<char *>(&frame->hdr), IPC_HEADER_SIZE, deadline)) {
      return false;
   }
   frame->payload.assign(frame->hdr.length, '\0');
   return ReadExactly(fd, frame->payload.data(), frame->hdr.length, deadline);
}

bool
RunLoopUntil(const std::function<bool()> &done, int timeoutMs)
{
   int64_t deadline = NowMs() + timeoutMs;
#ifdef _WIN32
   bool ok = done();
   while (!ok && NowMs() < deadline) {
      Poll_LoopTimeout(false, NULL, 0, 5000);   // the main class
      ok = done();
   }
#else
   /* A tick keeps each blocking pass short so the bound is honoured. */
   guint tick = g_timeout_add(5, Tick, NULL);
   bool ok = done();
   while (!ok && NowMs() < deadline) {
      g_main_context_iteration(NULL, TRUE);
      ok = done();
   }
   g_source_remove(tick);
#endif
   return ok;
}

void
IpcTest::SetUp()
{
   gLines.clear();
   if (CommonState_Get() == NULL) {
      CommonState_Init();
   }
#ifdef _WIN32
   static bool pollStarted;
   if (!pollStarted) {
      Poll_Init(false);
      pollStarted = true;
   }
#else
   Poll_InitGtk(NULL);
#endif
   RuntimeHooks hooks = {};
   hooks.logV = CaptureV;
   hooks.warningV = CaptureV;
   RuntimeHooks_Install(&hooks);
   IPC_Init(NULL);
   DAZavo_RegisterMessageTable();
}

void
IpcTest::TearDown()
{
   /* Peers must not end the test program when the layer closes them. */
   IPCState *st = IPCGetState();
   if (st != NULL) {
      for (int i = 0; i < IPC_MAX_THREADS; i++) {
         if (st->pool[i].inUse && !st->pool[i].vanished && st->pool[i].connection != NULL) {
            IPC_SetVanishCallback(&st->pool[i], RecordVanish, &vanishedSeen_);
         }
      }
   }
   DAZavo_Exit();
   IPC_Cleanup();
#ifdef _WIN32
   for (int fd : rawFds_) {
      NetSocket_Close(fd);
   }
   Poll_Reset();
#else
   Poll_ExitGtk();
   for (int fd : rawFds_) {
      close(fd);
   }
   while (g_main_context_iteration(NULL, FALSE)) {
   }
#endif
   RuntimeHooks_Reset();
}

IPCThread *
IpcTest::DeclareOwn(const char *name, uint32_t module, uint32_t roleSet)
{
   IPCInitParams decl;
   IPC_InitParams(&decl, name, module, roleSet, false);
   return IPC_DeclareThread(&decl, NULL);
}

IPCThread *
IpcTest::AddPeer(const char *name, uint32_t module, uint32_t roleSet, int *rawFd, bool negotiate,
                 bool poll)
{
   int fds[2];
   if (!SocketPair(fds)) {
      return NULL;
   }
   rawFds_.push_back(fds[1]);
   *rawFd = fds[1];
   IPCInitParams decl;
   IPC_InitParams(&decl, name, module, roleSet, negotiate);
   IPCConnection *conn = IPCConnection_New(IPC_CONN_SOCKET, fds[0], false);
   IPCThread *t = IPC_DeclareThread(&decl, conn);
   if (t == NULL) {
      IPCConnectionFree(conn);   /* a refused declaration leaves it with the caller */
      return NULL;
   }
   IPC_SetVanishCallback(t, RecordVanish, &vanishedSeen_);
   if (poll) {
      EXPECT_EQ(0, IPC_ThreadStartPolling(t));
   }
   return t;
}

#ifdef _WIN32
IPCThread *
IpcTest::AddChannelPeer(const char *channel, const char *name, uint32_t module, uint32_t roleSet,
                        bool poll)
{
   IPCInitParams decl;
   IPC_InitParams(&decl, name, module, roleSet, false);
   IPCConnection *conn = IPCConnection_NewToPeer(IPC_CONN_NAMED, -1, false, channel);
   IPCThread *t = IPC_DeclareThread(&decl, conn);
   if (t == NULL) {
      IPCConnectionFree(conn);
      return NULL;
   }
   IPC_SetVanishCallback(t, RecordVanish, &vanishedSeen_);
   if (poll) {
      EXPECT_EQ(0, IPC_ThreadStartPolling(t));
   }
   return t;
}
#endif

bool
IpcTest::Vanished(IPCThread *t) const
{
   for (IPCThread *v : vanishedSeen_) {
      if (v == t) {
         return true;
      }
   }
   return false;
}

bool
IpcTest::Logged(const std::string &needle)
{
   for (const std::string &l : gLines) {
      if (l.find(needle) != std::string::npos) {
         return true;
      }
   }
   return false;
}

bool
IpcTest::WaitLogged(const std::string &needle, int timeoutMs)
{
   std::unique_lock<std::mutex> guard(gLinesLock);
   return gLineAdded.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string &l : gLines) {
         if (l.find(needle) != std::string::npos) {
            return true;
         }
      }
      return false;
   });
}

void
ShutdownWrite(int fd)
{
#ifdef _WIN32
   shutdown((SOCKET)fd, SD_SEND);
#else
   shutdown(fd, SHUT_WR);
#endif
}

std::vector<std::string> &
IpcTest::Lines()
{
   return gLines;
}
