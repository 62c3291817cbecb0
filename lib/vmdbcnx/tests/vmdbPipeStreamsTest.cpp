/*
 * Stream pipes over real non-blocking socketpairs: messages in pieces and
 * in bulk, writes that block halfway, peers that close or say nothing, and
 * the asynchronous adapter's watches on a fake and on a real poll loop.
 */

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "ssl.h"
#include "vmdbMsg.h"
#include "vmdbPipe2.h"
#include "vmdbPipeTestUtil.h"

namespace {

// Runs the stream pipe and its asynchronous adapter in one thread, so a test plays both peers and
// has to move the bytes itself by pumping, waiting or checking. PipePair joins two pipes for the
// message tests, while tests that need raw bytes or a bare peer wrap just one end and use the
// other descriptor directly. AdapterPair puts an adapter on each pipe and registers watches with a
// fake poll, whose list the tests inspect before calling Check by hand; the last test lets a real
// loop make that call. LogCapture redirects the log hooks into a global list for as long as it
// lives.
#define BYTES(lit) std::string(lit, sizeof(lit) - 1)

using pipetest::FakePoll;

// Both ends must be non-blocking, or a read or write in this single thread could hang the program.
// A sendBuf of 0 keeps the system's buffer sizes; a small one makes a large message stop partway.
// A failed ASSERT returns from this helper only, not from the test.
void
SocketPair(int fds[2], int sendBuf = 0)
{
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   for (int i = 0; i < 2; i++) {
      ASSERT_EQ(0, fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK));
      if (sendBuf != 0) {
         setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof sendBuf);
         setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &sendBuf, sizeof sendBuf);
      }
   }
}

/* Two stream pipes joined by a socketpair; each holds one reference. */
struct PipePair {
   VmdbPipe *a = nullptr;
   VmdbPipe *b = nullptr;
   explicit PipePair(int sendBuf = 0)
   {
      int fds[2];
      SocketPair(fds, sendBuf);
      // A new pipe starts with a count of zero, so AddRef takes the first reference and the
      // matching Release frees the pipe and closes its descriptor.
      a = VmdbPipe_AddRef(VmdbPipe_AllocOnFd(fds[0]));
      b = VmdbPipe_AddRef(VmdbPipe_AllocOnFd(fds[1]));
   }
   ~PipePair()
   {
      // A test that releases a pipe early must set the pointer to null, or it would be released a
      // second time here.
      if (a != nullptr) {
         VmdbPipe_Release(a);
      }
      if (b != nullptr) {
         VmdbPipe_Release(b);
      }
   }
};

std::vector<std::string> gLogLines;

// The hook gets no context pointer, which is why the lines go to a global. Lines longer than 511
// characters are cut.
void
CaptureLine(const char *fmt, va_list args)
{
   char line[512];
   vsnprintf(line, sizeof line, fmt, args);
   gLogLines.push_back(line);
}

struct LogCapture {
   LogCapture()
   {
      gLogLines.clear();
      RuntimeHooks hooks = {};
      hooks.logV = CaptureLine;
      hooks.warningV = CaptureLine;
      RuntimeHooks_Install(&hooks);
   }
   ~LogCapture() { RuntimeHooks_Reset(); }
};

// Collects strings until a read returns something other than 0: 1 marks the last string, and a
// negative result is reported and ends the loop too. A null string is stored as "", so the result
// does not tell null from empty. The cap of 1000 stops a pipe that keeps returning 0.
std::vector<std::string>
ReadMessage(VmdbPipe *p)
{
   std::vector<std::string> strs;
   for (;;) {
      char *s = nullptr;
      VmdbResult r = VmdbPipe_AllocReadStr(p, nullptr, &s);
      EXPECT_GE(r, 0);
      strs.push_back(s ? s : "");
      free(s);
      if (r != 0 || strs.size() > 1000) {
         return strs;
      }
      /* 0 may also mean the next message is complete; the callers here
       * send one message at a time, so a 0 always means "more strings". */
   }
}

TEST(VmdbPipeStreams, MessageRoundTrip)
{
   PipePair pp;
   EXPECT_EQ((uint32_t)VMDB_PIPE_WRITABLE, VmdbPipe_GetState(pp.a));
   ASSERT_EQ(0, VmdbPipe_WriteStr(pp.a, "SUBSCRIBE"));
   ASSERT_EQ(0, VmdbPipe_WriteStr(pp.a, nullptr));
   ASSERT_EQ(0, VmdbPipe_WriteStr(pp.a, "\n"));
   ASSERT_EQ(0, VmdbPipe_Send(pp.a, 1));
   // Reading does no I/O of its own: until a pump or wait on this side has fetched a whole
   // message, the pipe is not readable, even if the bytes already sit in the socket.
   EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, VmdbPipe_ReadStr(pp.b, nullptr, 0));
   ASSERT_EQ(0, VmdbPipe_WaitTimeout(pp.b, VMDB_PIPE_WAIT_READABLE, 5000));
   EXPECT_EQ((std::vector<std::string>{"SUBSCRIBE", "", "\n"}), ReadMessage(pp.b));
   EXPECT_EQ(0u, VmdbPipe_GetState(pp.b) & VMDB_PIPE_READABLE);
}

TEST(VmdbPipeStreams, SendWithNothingWrittenSendsNothing)
{
   int fds[2];
   SocketPair(fds);
   VmdbPipe *a = VmdbPipe_AddRef(VmdbPipe_AllocOnFd(fds[0]));
   // Send returns before it adds the end byte when the writer is empty, so the peer's raw read
   // must find nothing at all.
   EXPECT_EQ(0, VmdbPipe_Send(a, 0));
   char c;
   EXPECT_EQ(-1, read(fds[1], &c, 1));
   EXPECT_EQ(EAGAIN, errno);
   VmdbPipe_Release(a);
   EXPECT_EQ(0, read(fds[1], &c, 1));   // the pipe closed its end
   close(fds[1]);
}

TEST(VmdbPipeStreams, LargeMessageThroughSmallSocketBuffers)
{
   PipePair pp(16384);
   std::string big(1 << 20, 'x');
   // Every 997th byte gets a letter that depends on its offset (0 gives 'a', 997 gives 'j', 1994
   // gives 's'), so a lost, repeated or swapped block changes the comparison below, which a plain
   // run of 'x' would hide.
   for (size_t i = 0; i < big.size(); i += 997) {
      big[i] = (char)('a' + i % 26);
   }
   ASSERT_EQ(0, VmdbPipe_WriteStr(pp.a, big.c_str()));
   ASSERT_EQ(0, VmdbPipe_Send(pp.a, 0));
   /* The socket cannot take 1 MiB at once: the rest waits for Pump. */
   EXPECT_EQ(0u, VmdbPipe_GetState(pp.a) & VMDB_PIPE_WRITABLE);
   // New strings are refused while the old message is still leaving, because the writer's buffer
   // holds the unsent bytes.
   EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, VmdbPipe_WriteStr(pp.a, "more"));
   EXPECT_EQ(VMDB_E_PIPE_WOULD_BLOCK, VmdbPipe_Send(pp.a, 0));

   int rounds = 0;
   // Each side must be pumped in turn: the sender can go on only after the receiver has drained
   // the socket. The cap turns a stall into a failure instead of an endless loop.
   while (!(VmdbPipe_GetState(pp.b) & VMDB_PIPE_READABLE)) {
      ASSERT_LT(++rounds, 100000);
      ASSERT_GE(VmdbPipe_Pump(pp.a), 0);
      ASSERT_GE(VmdbPipe_Pump(pp.b), 0);
   }
   /* Readable only once the end byte arrived, i.e. everything was sent. */
   EXPECT_NE(0u, VmdbPipe_GetState(pp.a) & VMDB_PIPE_WRITABLE);
   EXPECT_GT(rounds, 1);
   std::vector<std::string> got = ReadMessage(pp.b);
   ASSERT_EQ(1u, got.size());
   EXPECT_TRUE(got[0] == big);
}

TEST(VmdbPipeStreams, TwoMessagesInOneRead)
{
   int fds[2];
   SocketPair(fds);
   VmdbPipe *b = VmdbPipe_AddRef(VmdbPipe_AllocOnFd(fds[1]));
   // The escape \000 takes exactly three octal digits, so the 1 after it is text. The wire holds
   // "1 a", "1 b", NUL, then "1 c", NUL: each string follows its length and a space, and NUL ends
   // a message. BYTES keeps these NULs, where a plain std::string conversion would stop at the
   // first.
   std::string wire = BYTES("1 a1 b\0001 c\0");
   ASSERT_EQ((ssize_t)wire.size(), write(fds[0], wire.data(), wire.size()));
   ASSERT_EQ(0, VmdbPipe_WaitTimeout(b, VMDB_PIPE_WAIT_READABLE, 5000));
   char s[8];
   EXPECT_EQ(0, VmdbPipe_ReadStr(b, s, sizeof s));
   EXPECT_EQ(0, VmdbPipe_ReadStr(b, s, sizeof s));   // the second message is complete
   EXPECT_STREQ("b", s);
   EXPECT_NE(0u, VmdbPipe_GetState(b) & VMDB_PIPE_READABLE);
   EXPECT_EQ(1, VmdbPipe_ReadStr(b, s, sizeof s));
   EXPECT_STREQ("c", s);
   EXPECT_EQ(0u, VmdbPipe_GetState(b) & VMDB_PIPE_READABLE);
   VmdbPipe_Release(b);
   close(fds[0]);
}

TEST(VmdbPipeStreams, PeerCloseFailsThePipeForGood)
{
   LogCapture log;
   PipePair pp;
   VmdbPipe_Release(pp.a);
   pp.a = nullptr;
   EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, VmdbPipe_Pump(pp.b));
   // End of stream has its own log text, with the status name in it; other stream failures are
   // worded differently and go out as warnings.
   EXPECT_EQ(std::vector<std::string>{"vmdbPipe_Streams Couldn't read: OVL_STATUS_EOF\n"},
             gLogLines);
   EXPECT_NE(0u, VmdbPipe_GetState(pp.b) & VMDB_PIPE_ERROR);
   EXPECT_EQ(VMDB_E_PIPE, VmdbPipe_Pump(pp.b));
   // The wait pumps before it polls, so a failed pipe answers at once instead of using up the 1000
   // ms.
   EXPECT_EQ(VMDB_E_PIPE, VmdbPipe_WaitTimeout(pp.b, VMDB_PIPE_WAIT_READABLE, 1000));
}

/*
 * A message to a peer that has gone fails the pipe, over a socket, over a
 * pipe and through a plain SSL record alike; SIGPIPE, left at its default
 * here, would end the test program instead.
 */
TEST(VmdbPipeStreams, SendToAGonePeerFailsThePipeNotTheProcess)
{
   signal(SIGPIPE, SIG_DFL);
   const struct Case {
      const char *what;
      bool socket;
      bool ssl;
   } cases[] = {
      {"socket", true, false},
      {"pipe", false, false},
      {"SSL record on a socket", true, true},
   };
   for (const Case &c : cases) {
      LogCapture log;
      int fds[2];
      if (c.socket) {
         SocketPair(fds);
      } else {
         ASSERT_EQ(0, pipe(fds));
         // pipe() gives the read end first; the swap lets every case write at fds[0] and close the
         // reader at fds[1]. A pipe is a case of its own because send flags such as MSG_NOSIGNAL
         // work on sockets only.
         std::swap(fds[0], fds[1]);   // written at fds[0]
         ASSERT_EQ(0, fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK));
      }
      close(fds[1]);
      VmdbPipe *p = VmdbPipe_AddRef(
         c.ssl ? VmdbPipe_AllocOnStreams(SSL_New(fds[0], true), true) : VmdbPipe_AllocOnFd(fds[0]));
      ASSERT_NE(nullptr, p) << c.what;
      ASSERT_EQ(0, VmdbPipe_WriteStr(p, "SUBSCRIBE")) << c.what;
      EXPECT_LT(VmdbPipe_Send(p, 1), 0) << c.what;
      EXPECT_NE(0u, VmdbPipe_GetState(p) & VMDB_PIPE_ERROR) << c.what;
      VmdbPipe_Release(p);
   }
   // A SIGPIPE that was blocked during the write and never consumed would not have ended the
   // program, but it would still show up here.
   sigset_t pending;
   sigpending(&pending);
   EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
}

TEST(VmdbPipeStreams, SilentPeerTimesOut)
{
   PipePair pp;
   // The limit is counted in idle steps of 100 ms: 200 allows two polls, and the third step
   // returns the time-out.
   EXPECT_EQ(VMDB_E_TIMEOUT, VmdbPipe_WaitTimeout(pp.b, VMDB_PIPE_WAIT_READABLE, 200));
   EXPECT_EQ(0, VmdbPipe_WaitTimeout(pp.b, VMDB_PIPE_WAIT_NONE, 0));
   /* A time-out leaves the pipe usable. */
   ASSERT_EQ(0, VmdbPipe_WriteStr(pp.a, "late"));
   ASSERT_EQ(0, VmdbPipe_Send(pp.a, 0));
   EXPECT_EQ(0, VmdbPipe_WaitTimeout(pp.b, VMDB_PIPE_WAIT_READABLE, 5000));
}

TEST(VmdbPipeStreams, GarbageFromPeerFailsThePipe)
{
   LogCapture log;
   int fds[2];
   SocketPair(fds);
   VmdbPipe *b = VmdbPipe_AddRef(VmdbPipe_AllocOnFd(fds[1]));
   // The NUL completes a message, so the wait succeeds; the missing length is noticed only when
   // the string is read, and that read fails the pipe.
   std::string wire = BYTES("zz top\0");
   ASSERT_EQ((ssize_t)wire.size(), write(fds[0], wire.data(), wire.size()));
   ASSERT_EQ(0, VmdbPipe_WaitTimeout(b, VMDB_PIPE_WAIT_READABLE, 5000));
   char s[8];
   EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, VmdbPipe_ReadStr(b, s, sizeof s));
   EXPECT_EQ(VMDB_E_PIPE, VmdbPipe_Pump(b));
   VmdbPipe_Release(b);
   close(fds[0]);
}

TEST(VmdbPipeStreams, TooSmallBufferKeepsPipeUsable)
{
   PipePair pp;
   ASSERT_EQ(0, VmdbPipe_WriteStr(pp.a, "0123456789abcdef"));
   ASSERT_EQ(0, VmdbPipe_Send(pp.a, 0));
   ASSERT_EQ(0, VmdbPipe_WaitTimeout(pp.b, VMDB_PIPE_WAIT_READABLE, 5000));
   char s[17];
   // The 16 characters need 17 bytes with the terminator. VMDB_E_BUFFER is the one read error that
   // does not fail the pipe, and the string stays in place for the retry.
   EXPECT_EQ(VMDB_E_BUFFER, VmdbPipe_ReadStr(pp.b, s, 16));
   EXPECT_EQ(0u, VmdbPipe_GetState(pp.b) & VMDB_PIPE_ERROR);
   EXPECT_EQ(1, VmdbPipe_ReadStr(pp.b, s, 17));
   EXPECT_STREQ("0123456789abcdef", s);
}

/* ---------------------------------------------------------------------
 * The asynchronous adapter.
 */

struct AdapterPair {
   PipePair pp;
   FakePoll poll;
   VmdbPipe2 *a;
   VmdbPipe2 *b;
   explicit AdapterPair(int sendBuf = 0) : pp(sendBuf)
   {
      a = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(pp.a, poll.poll()));
      b = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(pp.b, poll.poll()));
   }
   // The adapters are released in the body, while the fake poll and the pipes they use still
   // exist; members are destroyed only afterwards.
   ~AdapterPair()
   {
      if (a != nullptr) {
         VmdbPipe2_Release(a);
      }
      if (b != nullptr) {
         VmdbPipe2_Release(b);
      }
   }
};

// The adapter rejects a null callback, so tests that call Check themselves pass this one.
void
Nop(void *)
{
}

void
Nop2(void *)
{
}

TEST(VmdbPipe2, SendAsyncOnQuietSocketArmsNothing)
{
   AdapterPair ap;
   ASSERT_EQ(0, VmdbPipe2_WriteStr(ap.a, "x"));
   EXPECT_NE(0u, VmdbPipe2_GetState(ap.a) & VMDB_PIPE2_UNSENT);
   // A result of 0 means the whole message left at once; 1 would mean that a watch was armed for
   // the rest.
   EXPECT_EQ(0, VmdbPipe2_SendAsync(ap.a, Nop, nullptr));
   EXPECT_EQ(0u, VmdbPipe2_GetState(ap.a) & (VMDB_PIPE2_UNSENT | VMDB_PIPE2_WRITE_ARMED));
   EXPECT_TRUE(ap.poll.watches.empty());
   EXPECT_EQ(0, VmdbPipe2_Flush(ap.a, 1000));   // nothing armed
   EXPECT_EQ(0, VmdbPipe2_WaitMessage(ap.b, 5000));
   char s[4];
   EXPECT_EQ(1, VmdbPipe2_ReadStr(ap.b, s, sizeof s));
   EXPECT_STREQ("x", s);
}

TEST(VmdbPipe2, ArgumentAndStateErrors)
{
   AdapterPair ap;
   EXPECT_EQ(VMDB_E_INVALID_ARG, VmdbPipe2_SendAsync(ap.a, nullptr, nullptr));
   EXPECT_EQ(VMDB_E_INVALID_ARG, VmdbPipe2_RecvAsync(ap.a, nullptr, nullptr));
   // Check is valid only for a direction that has been armed.
   EXPECT_EQ(VMDB_E_BAD_STATE, VmdbPipe2_Check(ap.a, VMDB_PIPE2_CHECK_READ));
   EXPECT_EQ(VMDB_E_BAD_STATE, VmdbPipe2_Check(ap.a, VMDB_PIPE2_CHECK_WRITE));
   EXPECT_EQ(VMDB_E_TIMEOUT, VmdbPipe2_WaitMessage(ap.b, 200));
}

TEST(VmdbPipe2, WatchesArmCheckAndClear)
{
   AdapterPair ap(16384);
   int tag = 0;
   EXPECT_EQ(1, VmdbPipe2_RecvAsync(ap.b, Nop, &tag));
   EXPECT_EQ(VMDB_E_IN_PROGRESS, VmdbPipe2_RecvAsync(ap.b, Nop, &tag));
   ASSERT_EQ(1u, ap.poll.watches.size());
   EXPECT_EQ(VMDB_POLL_READ, ap.poll.watches[0].condition);
   EXPECT_EQ(VmdbPipe_GetFd(ap.pp.b, false), ap.poll.watches[0].fd);
   EXPECT_EQ(1, VmdbPipe2_Check(ap.b, VMDB_PIPE2_CHECK_READ));   // nothing yet

   std::string big(1 << 20, 'y');
   ASSERT_EQ(0, VmdbPipe2_WriteStr(ap.a, big.c_str()));
   EXPECT_EQ(1, VmdbPipe2_SendAsync(ap.a, Nop2, &tag));
   EXPECT_EQ(VMDB_E_IN_PROGRESS, VmdbPipe2_SendAsync(ap.a, Nop2, &tag));
   EXPECT_NE(0u, VmdbPipe2_GetState(ap.a) & VMDB_PIPE2_WRITE_ARMED);
   ASSERT_EQ(2u, ap.poll.watches.size());
   EXPECT_EQ(VMDB_POLL_WRITE, ap.poll.watches[1].condition);

   /* What the poll loop would do: each callback checks its direction. */
   int rounds = 0;
   VmdbResult rr = 1, wr = 1;
   // A direction that has finished must not be checked again, since its watch is gone and Check
   // would return VMDB_E_BAD_STATE. Both take turns because the writer needs the reader to make
   // room.
   while (rr == 1 || wr == 1) {
      ASSERT_LT(++rounds, 100000);
      if (wr == 1) {
         wr = VmdbPipe2_Check(ap.a, VMDB_PIPE2_CHECK_WRITE);
      }
      if (rr == 1) {
         rr = VmdbPipe2_Check(ap.b, VMDB_PIPE2_CHECK_READ);
      }
   }
   EXPECT_EQ(0, wr);
   EXPECT_EQ(0, rr);
   EXPECT_TRUE(ap.poll.watches.empty());
   EXPECT_EQ(0u, VmdbPipe2_GetState(ap.a) & VMDB_PIPE2_WRITE_ARMED);
   EXPECT_EQ(0u, VmdbPipe2_GetState(ap.b) & VMDB_PIPE2_READ_ARMED);
   char *s = nullptr;
   EXPECT_EQ(1, VmdbPipe2_AllocReadStr(ap.b, nullptr, &s));
   ASSERT_NE(nullptr, s);
   EXPECT_EQ(big.size(), strlen(s));
   free(s);
}

TEST(VmdbPipe2, ReleaseRemovesBothWatches)
{
   AdapterPair ap(16384);
   std::string big(1 << 20, 'z');
   ASSERT_EQ(0, VmdbPipe2_WriteStr(ap.a, big.c_str()));
   ASSERT_EQ(1, VmdbPipe2_SendAsync(ap.a, Nop, nullptr));
   ASSERT_EQ(1, VmdbPipe2_RecvAsync(ap.a, Nop, nullptr));
   ASSERT_EQ(2u, ap.poll.watches.size());
   VmdbPipe2_Release(ap.a);
   ap.a = nullptr;
   EXPECT_TRUE(ap.poll.watches.empty());
   VmdbPipe2_Release(ap.b);
   ap.b = nullptr;
   EXPECT_EQ(1, ap.poll.refs);   // both adapters gave their reference back
}

TEST(VmdbPipe2, PeerCloseSurfacesThroughCheck)
{
   LogCapture log;
   AdapterPair ap;
   ASSERT_EQ(1, VmdbPipe2_RecvAsync(ap.b, Nop, nullptr));
   VmdbPipe2_Release(ap.a);
   ap.a = nullptr;
   // PipePair still holds its own reference after the adapter is gone, so the peer sees the close
   // only now.
   VmdbPipe_Release(ap.pp.a);   // the pipe's last reference closes the socket
   ap.pp.a = nullptr;
   EXPECT_EQ(VMDB_E_PIPE_READ_FAILED, VmdbPipe2_Check(ap.b, VMDB_PIPE2_CHECK_READ));
   EXPECT_EQ(VMDB_E_PIPE, VmdbPipe2_Check(ap.b, VMDB_PIPE2_CHECK_READ));
   EXPECT_NE(0u, VmdbPipe2_GetState(ap.b) & VMDB_PIPE_ERROR);
}

/* A real poll loop: the read watch fires and the callback finishes the
 * receive, the way a connection does it. */
struct LoopState {
   VmdbPipe2 *p2;
   VmdbResult checked = 1;
   bool done = false;
};

// A result of 1 means the message is still incomplete and the loop must keep running. Anything
// else, errors included, sets done, so a failure ends the loop at once and shows in checked.
void
OnReadable(void *data)
{
   LoopState *st = static_cast<LoopState *>(data);
   st->checked = VmdbPipe2_Check(st->p2, VMDB_PIPE2_CHECK_READ);
   st->done = st->checked != 1;
}

TEST(VmdbPipe2, ReadWatchOnPlainPollLoop)
{
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   ASSERT_NE(nullptr, poll);
   {
      // This scope destroys the pipes, after the adapters are released, before the poll loop
      // itself is given up.
      PipePair pp;
      VmdbPipe2 *a = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(pp.a, poll));
      VmdbPipe2 *b = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(pp.b, poll));
      LoopState st{b};
      ASSERT_EQ(1, VmdbPipe2_RecvAsync(b, OnReadable, &st));
      EXPECT_EQ(1, VmdbPollPlain_WatchCount(poll));
      ASSERT_EQ(0, VmdbMsg_WriteStatus(a, 0));
      // The short status message leaves at once, so this callback is never armed and only the read
      // watch can set done.
      ASSERT_EQ(0, VmdbPipe2_SendAsync(a, OnReadable, &st));
      ASSERT_TRUE(VmdbPollPlain_RunUntil(poll, &st.done, 5000));
      EXPECT_EQ(0, st.checked);
      EXPECT_EQ(0, VmdbPollPlain_WatchCount(poll));
      VmdbPipe2_Release(a);
      VmdbPipe2_Release(b);
   }
   VmdbPoll_Release(poll);
}

}  // namespace
