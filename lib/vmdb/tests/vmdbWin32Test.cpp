/*
 * vmdbWin32Test.cpp --
 *
 *    The tree database in the Windows build: the stream pipe on Winsock
 *    sockets, a mount from the stand-in database peer on Linux (which the
 *    test launcher gives every connection to TAMRIC_TEST_VMDBPEER), and
 *    commits whose callbacks run on the Windows poll loop through the poll
 *    adapter, which also meets a full poll class and serves a read and a
 *    write watch on one handle (a socket's event) through one registration.
 */

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pollWin32Fixture.h"
#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPipe2.h"
#include "vmdbPoll.h"
#include "vmdbSchema.h"

namespace {

/* Two connected loopback sockets. */
bool
SocketPair(SOCKET *a, SOCKET *b)
{
   SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   int len = sizeof addr;
   bool ok = bind(listener, (sockaddr *)&addr, sizeof addr) == 0 && listen(listener, 1) == 0 &&
             getsockname(listener, (sockaddr *)&addr, &len) == 0;
   *a = ok ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
   ok = ok && connect(*a, (sockaddr *)&addr, sizeof addr) == 0;
   *b = ok ? accept(listener, NULL, NULL) : INVALID_SOCKET;
   closesocket(listener);
   return ok && *b != INVALID_SOCKET;
}

SOCKET
ConnectTo(const char *variable)
{
   return ConnectFromEnv(variable, std::string("run under tests/support/winTestLauncher (") +
                                      variable + ")");
}

HANDLE
PipeEvent(VmdbPipe *pipe)
{
   return (HANDLE)(intptr_t)VmdbPipe_GetFd(pipe, false);
}

/* One pass of the main class, as a context's wait function. */
void
LoopStep(VmdbCtx *)
{
   Poll_LoopTimeout(false, NULL, 0, 20000);
}

struct Recorder {
   int calls = 0;
   std::vector<std::string> changes;
   static void Record(uintptr_t data, uintptr_t, VmdbTuple *list)
   {
      Recorder *r = (Recorder *)data;
      r->calls++;
      for (VmdbTuple *t = list; t != NULL; t = t->next) {
         r->changes.push_back(std::string(t->path) + "=" + (t->value ? t->value : "(unset)"));
      }
   }
};

class VmdbWin32Test : public PollWin32Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *owner = nullptr;
   VmdbCtx *writer = nullptr;
   VmdbPoll *poll = nullptr;
   Recorder rec;

   /* A subscriber connection over TCP to the stand-in peer, served by
    * `poll` and registered with it; the connection's node in `node`. */
   void ConnectPeer(char node[VMDB_PATH_SIZE])
   {
      SOCKET s = ConnectTo("TAMRIC_TEST_VMDBPEER");
      ASSERT_NE(INVALID_SOCKET, s);
      VmdbPipe *pipe = VmdbPipe_AllocOnStreams((void *)(intptr_t)s, false);
      ASSERT_NE(nullptr, pipe);
      VmdbPipe_AddRef(pipe);
      ASSERT_EQ(VMDB_S_OK, Vmdb_ConnectSimple(db, VMDB_CNX_SUB, pipe, poll, node));
      VmdbPipe_Release(pipe);   // the connection keeps its own
      ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(owner, poll));
   }

   void SetUp() override
   {
      PollWin32Test::SetUp();
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      for (const char *path : {"a", "a/b", "mnt"}) {
         ASSERT_EQ(VMDB_S_OK,
                   VmdbSchema_DeclareNode(db, "/", path, 7, 0, 0, VMDB_TYPE_NONE, nullptr));
      }
      for (const char *path : {"a/s", "a/b/c"}) {
         ASSERT_EQ(VMDB_S_OK,
                   VmdbSchema_DeclareNode(db, "/", path, 7, 0, 0, VMDB_TYPE_STR, nullptr));
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &owner));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &writer));
      poll = VmdbPoll_AllocOnPoll(POLL_CLASS_MAIN);
      ASSERT_NE(nullptr, poll);
      Vmdb_SetCtxParam(owner, VMDB_P_CALLBACK_FN, (uintptr_t)Recorder::Record);
      Vmdb_SetCtxParam(owner, VMDB_P_CALLBACK_CTX, (uintptr_t)&rec);
      Vmdb_SetCtxParam(owner, VMDB_P_WAIT_FN, (uintptr_t)LoopStep);
   }

   void TearDown() override
   {
      Vmdb_Disconnect(db, NULL);
      Vmdb_FreeCtx(owner);
      Vmdb_FreeCtx(writer);
      VmdbPoll_Release(poll);
      VmdbDb_Release(db);
      PollWin32Test::TearDown();
   }

   void Commit(VmdbCtx *ctx, const char *path, const char *value)
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, path, value)) << path;
      ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   }

   std::string Get(VmdbCtx *ctx, const char *path)
   {
      char buf[256] = "";
      VmdbResult r = Vmdb_Get(ctx, path, buf, sizeof buf);
      return r < 0 ? "<" + std::to_string(r) + ">" : buf;
   }

   /* Runs the loop until the owner's callbacks ran `calls` times (or the guard). */
   bool RunUntilCalls(int calls)
   {
      done = rec.calls >= calls;
      awaited = calls;
      Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, CheckCalls, this, POLL_MAIN_LOOP, 0,
                    NULL);
      bool ok = RunUntil(&done);
      Poll_CallbackRemove(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, CheckCalls, this,
                          POLL_MAIN_LOOP);
      return ok && rec.calls >= calls;
   }

   /* Runs the loop until `path` reads `want` on the owner (or the guard). */
   bool RunUntilValue(const char *path, const std::string &want)
   {
      for (int i = 0; i < 3000 && Get(owner, path) != want; i++) {
         LoopStep(owner);
      }
      return Get(owner, path) == want;
   }

private:
   bool done = false;
   int awaited = 0;
   static void CheckCalls(void *data)
   {
      VmdbWin32Test *t = (VmdbWin32Test *)data;
      t->done = t->done || t->rec.calls >= t->awaited;
   }
};

/*
 * The stream pipe on a pair of Winsock sockets: a message larger than the
 * sockets' buffers (where the system's are that small) leaves in pieces as
 * the reader drains, the socket's event waking both sides; a small one goes
 * back, and the end of the socket fails the reader instead of leaving it
 * waiting.
 */
TEST_F(VmdbWin32Test, StreamPipeOnWinsock)
{
   SOCKET sa, sb;
   ASSERT_TRUE(SocketPair(&sa, &sb));
   VmdbPipe *a = VmdbPipe_AllocOnStreams((void *)(intptr_t)sa, false);
   VmdbPipe *b = VmdbPipe_AllocOnStreams((void *)(intptr_t)sb, false);
   ASSERT_NE(nullptr, a);
   ASSERT_NE(nullptr, b);
   VmdbPipe_AddRef(a);
   VmdbPipe_AddRef(b);

   const std::string big(3u << 20, 'x');
   ASSERT_EQ(VMDB_S_OK, VmdbPipe_WriteStr(a, "hello"));
   ASSERT_EQ(VMDB_S_OK, VmdbPipe_WriteStr(a, big.c_str()));
   ASSERT_GE(VmdbPipe_Send(a, 0), 0);
   HANDLE events[2] = {PipeEvent(a), PipeEvent(b)};
   /* Each round waits for either socket; 60 rounds of a second without a
    * byte moving fail the test. */
   for (int idle = 0; (VmdbPipe_GetState(b) & VMDB_PIPE_READABLE) == 0 ||
                      (VmdbPipe_GetState(a) & VMDB_PIPE_WRITABLE) == 0;) {
      ASSERT_LT(idle, 60) << "the message stopped moving";
      WaitForMultipleObjects(2, events, FALSE, 1000);
      VmdbResult pa = VmdbPipe_Pump(a), pb = VmdbPipe_Pump(b);
      ASSERT_GE(pa, 0);
      ASSERT_GE(pb, 0);
      idle = pa == 0 || pb == 0 ? 0 : idle + 1;
   }
   char small[16];
   EXPECT_EQ(0, VmdbPipe_ReadStr(b, small, sizeof small));
   EXPECT_STREQ("hello", small);
   char *got = nullptr;
   EXPECT_EQ(1, VmdbPipe_AllocReadStr(b, NULL, &got));
   ASSERT_NE(nullptr, got);
   EXPECT_EQ(big.size(), strlen(got));
   EXPECT_EQ(big, std::string(got));
   free(got);

   ASSERT_EQ(VMDB_S_OK, VmdbPipe_WriteStr(b, "back"));
   ASSERT_GE(VmdbPipe_Send(b, 0), 0);
   ASSERT_EQ(VMDB_S_OK, VmdbPipe_WaitTimeout(a, VMDB_PIPE_WAIT_READABLE, 60000));
   EXPECT_EQ(1, VmdbPipe_ReadStr(a, small, sizeof small));
   EXPECT_STREQ("back", small);

   VmdbPipe_Release(a);   // closes its socket
   EXPECT_LT(VmdbPipe_WaitTimeout(b, VMDB_PIPE_WAIT_READABLE, 60000), 0);
   EXPECT_TRUE(VmdbPipe_GetState(b) & VMDB_PIPE_ERROR);
   VmdbPipe_Release(b);
}

/*
 * A subscriber connection over TCP to the stand-in peer on Linux: the
 * version exchange, a mount of its host tree, a value read through the
 * mount, and a commit on the mounted path that the peer answers by
 * changing another node, which comes back into the mount.
 */
TEST_F(VmdbWin32Test, MountFromThePeer)
{
   char node[VMDB_PATH_SIZE];
   ASSERT_NO_FATAL_FAILURE(ConnectPeer(node));
   ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(owner, node, "/host2/", "/mnt/h2/", 60000));
   EXPECT_EQ("host2.example", Get(owner, "/mnt/h2/name"));

   Commit(owner, "/mnt/h2/in", "ping");
   EXPECT_TRUE(RunUntilValue("/mnt/h2/out", "ping")) << Get(owner, "/mnt/h2/out");
}

/*
 * Commits of another context wake the owner through the poll adapter, and
 * its callback runs on the loop with the changes under its registration;
 * a commit inside the callback is delivered on a later pass, not lost.
 */
TEST_F(VmdbWin32Test, CommitRunsCallbacksOnThePollLoop)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(owner, poll));
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, 7));
   Commit(writer, "/a/s", "one");
   ASSERT_TRUE(RunUntilCalls(1));
   EXPECT_EQ(std::vector<std::string>{"/a/s/=one"}, rec.changes);

   rec.changes.clear();
   Commit(writer, "/a/b/c", "two");
   Commit(writer, "/a/s", "three");
   ASSERT_TRUE(RunUntilCalls(2));
   EXPECT_EQ((std::vector<std::string>{"/a/b/c/=two", "/a/s/=three"}), rec.changes);

   /* Nothing else is pending: further passes run nothing. */
   for (int i = 0; i < 3; i++) {
      OnePass();
   }
   EXPECT_EQ(2, rec.calls);
}

/*
 * The poll adapter registers every watch as a periodic read of its handle;
 * a class that already waits on all the handles it can refuses the next
 * one with -1, and a context then cannot register (-7, nothing left
 * behind) until a slot is free again.
 */
TEST_F(VmdbWin32Test, FullPollClass)
{
   std::vector<HANDLE> events;
   int taken = 0;
   for (int i = 0; i < POLL_MAX_HANDLES + 1; i++) {
      HANDLE ev = CreateEventA(NULL, FALSE, FALSE, NULL);
      events.push_back(ev);
      VmdbResult r = VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Counter::Bump, events.back(),
                                       (int)(intptr_t)ev);
      if (r != VMDB_S_OK) {
         EXPECT_EQ(VMDB_E_FAIL, r) << "watch " << i;
         EXPECT_EQ(POLL_MAX_HANDLES, i);
         break;
      }
      taken++;
   }
   EXPECT_EQ(POLL_MAX_HANDLES, taken);
   EXPECT_EQ(VMDB_E_MEMORY, Vmdb_PollRegister(owner, poll));

   VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Counter::Bump, events[0]);
   ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(owner, poll));
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/", VMDB_CB_RECURSIVE, 1));
   Commit(writer, "/a/s", "x");
   EXPECT_TRUE(RunUntilCalls(1));

   Vmdb_PollUnregister(owner);
   for (size_t i = 1; i < (size_t)taken; i++) {
      VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Counter::Bump, events[i]);
   }
   for (HANDLE ev : events) {
      CloseHandle(ev);
   }
}

/*
 * Watches sharing one handle (a socket's read and write watches name its
 * one event): the adapter registers the handle once and each signal runs
 * every watch on it; removing one keeps the other, a callback may remove
 * the other watch (which then does not run) or its own, and the handle can
 * be watched again once its last watch went.  Releasing the adapter drops
 * the watches still there.
 */
TEST_F(VmdbWin32Test, WatchesSharingAHandle)
{
   HANDLE ev = CreateEventA(NULL, FALSE, FALSE, NULL);
   int fd = (int)(intptr_t)ev;
   Counter r, w;
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Counter::Bump, &r, fd));
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_WRITE, Counter::Bump, &w, fd));
   SetEvent(ev);
   OnePass();
   EXPECT_EQ(1, r.calls);
   EXPECT_EQ(1, w.calls);
   OnePass();   // the signal was taken: nothing runs again
   EXPECT_EQ(1, r.calls);
   EXPECT_EQ(1, w.calls);

   VmdbPoll_RemoveWatch(poll, VMDB_POLL_WRITE, Counter::Bump, &w);
   SetEvent(ev);
   OnePass();
   EXPECT_EQ(2, r.calls);
   EXPECT_EQ(1, w.calls);

   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_WRITE, Counter::Bump, &w, fd));
   VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Counter::Bump, &r);
   SetEvent(ev);
   OnePass();
   EXPECT_EQ(2, r.calls);
   EXPECT_EQ(2, w.calls);
   VmdbPoll_RemoveWatch(poll, VMDB_POLL_WRITE, Counter::Bump, &w);

   /* Each of two watches removes the other when it runs: one runs. */
   struct Remover {
      VmdbPoll *poll;
      int condition;
      Remover *other;
      int calls;
      bool removeSelf;
      static void Run(void *data)
      {
         Remover *m = (Remover *)data;
         m->calls++;
         Remover *gone = m->removeSelf ? m : m->other;
         VmdbPoll_RemoveWatch(m->poll, gone->condition, Run, gone);
      }
   };
   Remover a = {poll, VMDB_POLL_READ, nullptr, 0, false};
   Remover b = {poll, VMDB_POLL_WRITE, &a, 0, false};
   a.other = &b;
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Remover::Run, &a, fd));
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_WRITE, Remover::Run, &b, fd));
   SetEvent(ev);
   OnePass();
   EXPECT_EQ(1, a.calls + b.calls);
   Remover *left = a.calls == 1 ? &a : &b;

   /* The one left removes itself, the last watch on the handle. */
   left->removeSelf = true;
   SetEvent(ev);
   OnePass();
   EXPECT_EQ(2, a.calls + b.calls);
   SetEvent(ev);
   OnePass();
   EXPECT_EQ(2, a.calls + b.calls);

   /* Watched again afresh. */
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Counter::Bump, &r, fd));
   SetEvent(ev);
   OnePass();
   EXPECT_EQ(3, r.calls);
   VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Counter::Bump, &r);

   /* An adapter released with watches left takes them with it. */
   VmdbPoll *other = VmdbPoll_AllocOnPoll(POLL_CLASS_MAIN);
   ASSERT_NE(nullptr, other);
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(other, VMDB_POLL_READ, Counter::Bump, &r, fd));
   ASSERT_EQ(VMDB_S_OK, VmdbPoll_AddWatch(other, VMDB_POLL_WRITE, Counter::Bump, &w, fd));
   EXPECT_EQ(0, VmdbPoll_Release(other));
   SetEvent(ev);
   OnePass();
   EXPECT_EQ(3, r.calls);
   EXPECT_EQ(2, w.calls);
   CloseHandle(ev);
}

/*
 * What a connection does when the peer stops taking its output while it
 * reads: a pipe on a loopback socket with its read watch armed is written
 * until the write would block, arming the write watch on the same socket
 * event.  As the peer drains, the write watch runs until the output is
 * through; the read watch stays and runs when the peer closes.
 */
TEST_F(VmdbWin32Test, PipeFilledWhileItReads)
{
   SOCKET sa, sb;
   ASSERT_TRUE(SocketPair(&sa, &sb));
   u_long nonBlocking = 1;
   ASSERT_EQ(0, ioctlsocket(sb, FIONBIO, &nonBlocking));
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams((void *)(intptr_t)sa, false);
   ASSERT_NE(nullptr, pipe);
   VmdbPipe_AddRef(pipe);
   VmdbPipe2 *p2 = VmdbPipe2_AllocOnPipe(pipe, poll);
   ASSERT_NE(nullptr, p2);
   VmdbPipe2_AddRef(p2);
   VmdbPipe_Release(pipe);   // the adapter keeps its own

   struct Side {
      VmdbPipe2 *p2;
      int which;
      int calls = 0;
      VmdbResult last = 1;
      bool done = false;
      static void Run(void *data)
      {
         Side *s = (Side *)data;
         s->calls++;
         s->last = VmdbPipe2_Check(s->p2, s->which);
         s->done = s->done || s->last != 1;
      }
   };
   Side reader{p2, VMDB_PIPE2_CHECK_READ};
   Side writer{p2, VMDB_PIPE2_CHECK_WRITE};
   ASSERT_EQ(1, VmdbPipe2_RecvAsync(p2, Side::Run, &reader));

   /* Messages of 1 MiB until one cannot leave at once. */
   const std::string piece(1u << 20, 'x');
   VmdbResult sent = 0;
   size_t pieces = 0;
   for (; pieces < 256 && sent == 0; pieces++) {
      ASSERT_EQ(VMDB_S_OK, VmdbPipe2_WriteStr(p2, piece.c_str()));
      sent = VmdbPipe2_SendAsync(p2, Side::Run, &writer);
   }
   ASSERT_EQ(1, sent) << "the connection never filled";
   uint32_t armed = VMDB_PIPE2_READ_ARMED | VMDB_PIPE2_WRITE_ARMED;
   ASSERT_EQ(armed, VmdbPipe2_GetState(p2) & armed);

   /*
    * The peer drains on every pass of the loop.  Each signal runs both
    * watches; whichever check finds the output through removes the write
    * watch, and then the other does not run.
    */
   struct Drain {
      SOCKET s;
      VmdbPipe2 *p2;
      size_t bytes = 0;
      bool flushed = false;
      static void Run(void *data)
      {
         static char buf[1 << 16];
         Drain *d = (Drain *)data;
         for (int n; (n = recv(d->s, buf, sizeof buf, 0)) > 0;) {
            d->bytes += (size_t)n;
         }
         d->flushed = (VmdbPipe2_GetState(d->p2) & VMDB_PIPE2_WRITE_ARMED) == 0;
      }
   } drain{sb, p2};
   Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, Drain::Run, &drain, POLL_MAIN_LOOP, 0,
                 NULL);
   ASSERT_TRUE(RunUntil(&drain.flushed));
   Poll_CallbackRemove(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, Drain::Run, &drain, POLL_MAIN_LOOP);
   /* All of it left: the rest is in the sockets' buffers (a minute's guard). */
   nonBlocking = 0;
   DWORD guardMs = 60000;
   ASSERT_EQ(0, ioctlsocket(sb, FIONBIO, &nonBlocking));
   ASSERT_EQ(0, setsockopt(sb, SOL_SOCKET, SO_RCVTIMEO, (const char *)&guardMs, sizeof guardMs));
   static char rest[1 << 16];
   for (int n = 1; n > 0 && drain.bytes < pieces * piece.size(); drain.bytes += (size_t)n) {
      n = recv(sb, rest, sizeof rest, 0);
      ASSERT_GT(n, 0) << "the output stopped after " << drain.bytes << " bytes";
   }
   EXPECT_GE(reader.calls + writer.calls, 1);
   EXPECT_NE(0u, VmdbPipe2_GetState(p2) & VMDB_PIPE_WRITABLE);
   EXPECT_EQ((uint32_t)VMDB_PIPE2_READ_ARMED, VmdbPipe2_GetState(p2) & armed);
   EXPECT_FALSE(reader.done);

   closesocket(sb);
   ASSERT_TRUE(RunUntil(&reader.done));
   EXPECT_LT(reader.last, 0);
   VmdbPipe2_Release(p2);
}

/*
 * An asynchronous commit far larger than the socket's buffers, on a
 * connection that is reading: its output waits for room with both watches
 * on the socket's event.  The connection goes on: a later commit is echoed
 * back into the mount by the peer.
 */
TEST_F(VmdbWin32Test, LargeCommitWhileTheConnectionReads)
{
   char node[VMDB_PATH_SIZE];
   ASSERT_NO_FATAL_FAILURE(ConnectPeer(node));
   ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(owner, node, "/host2/", "/mnt/h2/", 60000));
   VmdbDb_SetCommitFlags(db, 2);   // commits on a mount do not wait for the answer

   const std::string big(32u << 20, 'y');
   Commit(owner, "/mnt/h2/in", big.c_str());
   Commit(owner, "/mnt/h2/in", "ping");
   EXPECT_TRUE(RunUntilValue("/mnt/h2/out", "ping")) << Get(owner, "/mnt/h2/out");
   EXPECT_EQ("host2.example", Get(owner, "/mnt/h2/name"));
}

} // namespace
