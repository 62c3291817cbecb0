/*
 * Drives the dispatcher over loopback connections and socket pairs and checks what its handlers
 * hear: data, Closed and Detach. The answer from OnData steers a stream: a positive count asks for
 * up to that many bytes, 0 brings another call without reading, and a negative one leaves the
 * stream unarmed until RequestRead. The loop runs beside the test, so shared counters are atomic
 * and the tests wait with WaitUntil before they compare. Bodies that alter signals, limits or
 * descriptor 0 are wrapped in ZEL_IN_OWN_PROCESS.
 */
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/resource.h>

#include "classlib/IO/acceptorImpl.h"
#include "classlib/IO/ioExceptions.h"
#include "classlib/IO/streamImpl.h"
#include "socketTestUtil.h"

using namespace classlibtest;
using zel::IO::DispatcherImpl;
using zel::IO::IOException;
using zel::IO::SocketStream;
using zel::IO::StreamImpl;

namespace {

/* Writes every received chunk back on the stream it came from. */
class EchoService : public zel::IO::AcceptHandler, public zel::IO::StreamHandler
{
public:
   void Detach() override {}
   bool OnAccept(SocketStream *stream, const struct sockaddr *, int32_t,
                 zel::IO::StreamHandler **handlerOut, int32_t *readCountOut) override
   {
      // Stored before the handler is handed out below, so OnData finds a stream from its first
      // call. There is one slot, so a second connection would take the place of the first.
      mStream.store(stream);
      *handlerOut = this;
      *readCountOut = 4096;
      return true;
   }
   int32_t OnData(const char *buffer, int32_t length) override
   {
      mStream.load()->Write(buffer, length, 5000);
      return 4096;
   }
   void Closed() override { closed++; }

   std::atomic<SocketStream *> mStream{nullptr};
   std::atomic<int> closed{0};
};

int
CountOf(const std::string &text, const std::string &needle)
{
   int count = 0;
   // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      count++;
   }
   return count;
}

/* Sockets on ten consecutive ports, or none when no such run was free. */
std::vector<int>
HoldTenPorts(int *base)
{
   // One free port says nothing about its neighbours: with first at 40000, all of 40000 to 40009
   // must be held, or the attempt is given up and another start is tried. On success the caller
   // owns the ten descriptors and closes them.
   for (int attempt = 0; attempt < 50; attempt++) {
      int first = FreePort();
      std::vector<int> held;
      for (int port = first; port < first + 10; port++) {
         int fd = HoldPort(port);
         if (fd < 0) {
            break;
         }
         held.push_back(fd);
      }
      if (held.size() == 10) {
         *base = first;
         return held;
      }
      // A partial run is given back, or it would leak and block ports for the next attempt.
      for (int fd : held) {
         close(fd);
      }
   }
   return {};
}

bool
IsOpen(int fd)
{
   // This tells only that the number is in use, not by which file; a reused number counts as open.
   return fcntl(fd, F_GETFD) != -1;
}

} // namespace

class ClasslibDispatcher : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // In this style gtest starts the test program anew for a death test instead of going on in a
      // bare fork, which would copy only the calling thread and could leave locks held by the
      // others.
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      StartTimers();
   }
};

TEST_F(ClasslibDispatcher, EchoesThroughAcceptedAndConnectedStreams)
{
   ZEL_IN_OWN_PROCESS({
      CapturedLog log;
      RunningDispatcher dispatcher;
      EchoService echo;
      int port = FreePort();
      zel::IO::Acceptor *acceptor = dispatcher->Listen(port, &echo);

      RecordingHandler client;
      SocketStream *stream = dispatcher->Connect("127.0.0.1", port, &client);
      ASSERT_NE(stream, nullptr);
      ASSERT_TRUE(stream->RequestRead(4096));
      std::string message(10000, 'x');
      for (size_t i = 0; i < message.size(); i++) {
         // 4096 % 26 is 14, so a second full chunk starts at 'o' and not at 'a': chunks that were
         // swapped or repeated would change the text.
         message[i] = (char)('a' + i % 26);
      }
      EXPECT_EQ(stream->Write(message.data(), (int32_t)message.size(), 5000), 10000);
      EXPECT_TRUE(WaitUntil([&] { return client.Received().size() >= message.size(); }));
      EXPECT_EQ(client.Received(), message);
      for (const std::string &call : client.Calls()) {
         // The requested count is a ceiling for each call, so 10000 bytes need at least three, for
         // example 4096, 4096 and 1808.
         EXPECT_LE(call.size(), 4096u);
      }

      stream->Close();
      EXPECT_TRUE(WaitUntil([&] { return echo.closed.load() == 1; }));
      acceptor->Close();
      dispatcher.Stop();
      EXPECT_NE(log.Text().find("Bound to port " + std::to_string(port)), std::string::npos);
      EXPECT_EQ(client.detached.load(), 1);
   });
}

TEST_F(ClasslibDispatcher, WantedCountIsCappedAndZeroCallsAgainWithoutReading)
{
   // Two sent bytes give three calls. The 1 answered to the empty call fetches "b", and the -1
   // answered to "b" leaves the stream unarmed. The later RequestRead(10000) shows the ceiling:
   // the wanted count becomes 4096.
   ZEL_IN_OWN_PROCESS({
      RunningDispatcher dispatcher;
      /* "a" is answered with 0: the next readable moment calls again with
       * length 0 and leaves "b" unread until the handler asks for it. */
      RecordingHandler handler({0, 1, -1});
      RecordingAcceptor acceptor(&handler, 10000);
      int port = FreePort();
      zel::IO::Acceptor *listening = dispatcher->Listen(port, &acceptor);
      int client = ConnectLoopback(port);
      ASSERT_GE(client, 0);
      ASSERT_TRUE(WaitUntil([&] { return acceptor.accepted.load() != nullptr; }));
      auto *stream = dynamic_cast<StreamImpl *>(acceptor.accepted.load());
      ASSERT_NE(stream, nullptr);

      ASSERT_EQ(send(client, "a", 1, 0), 1);
      ASSERT_TRUE(WaitUntil([&] { return handler.calls.load() == 1; }));
      ASSERT_EQ(send(client, "b", 1, 0), 1);
      ASSERT_TRUE(WaitUntil([&] { return handler.calls.load() == 3; }));
      EXPECT_EQ(handler.Calls(), (std::vector<std::string>{"a", "", "b"}));

      stream->RequestRead(10000);
      EXPECT_EQ(stream->GetWanted(), 4096);
      stream->Close();
      listening->Close();
      close(client);
   });
}

TEST_F(ClasslibDispatcher, NegativeAnswerLeavesStreamRegisteredButUnarmed)
{
   ZEL_IN_OWN_PROCESS({
      RunningDispatcher dispatcher;
      RecordingHandler handler({-1, -1});
      RecordingAcceptor acceptor(&handler, 16);
      int port = FreePort();
      zel::IO::Acceptor *listening = dispatcher->Listen(port, &acceptor);
      int client = ConnectLoopback(port);
      ASSERT_TRUE(WaitUntil([&] { return acceptor.accepted.load() != nullptr; }));
      auto *stream = dynamic_cast<StreamImpl *>(acceptor.accepted.load());

      ASSERT_EQ(send(client, "a", 1, 0), 1);
      ASSERT_TRUE(WaitUntil([&] {
         // The handler counts its call before the dispatcher has acted on the answer. Waiting for
         // the count alone could read the state too early, so the dispatch must be over as well.
         DispatcherImpl::HandlerState state = dispatcher->StateOf(stream);
         return handler.calls.load() == 1 && !state.dispatching;
      }));
      DispatcherImpl::HandlerState state = dispatcher->StateOf(stream);
      EXPECT_TRUE(state.registered);
      EXPECT_FALSE(state.armed);

      /* Armed again, it delivers what waited meanwhile. */
      ASSERT_EQ(send(client, "b", 1, 0), 1);
      stream->RequestRead(16);
      ASSERT_TRUE(WaitUntil([&] { return handler.calls.load() == 2; }));
      EXPECT_EQ(handler.Calls()[1], "b");
      stream->Close();
      listening->Close();
      close(client);
   });
}

/* A recording handler that closes its stream during the given call (0: never). */
class ClosingHandler : public RecordingHandler
{
public:
   // A closeAt of 0 never matches, because the count is at least 1 by the time it is compared.
   explicit ClosingHandler(int closeAt) : RecordingHandler({4}), mCloseAt(closeAt) {}
   int32_t OnData(const char *buffer, int32_t length) override
   {
      // The base class goes first, so the chunk is recorded and the count includes this call: with
      // closeAt 2 the stream closes during "bbbb", and "cccc" must not arrive.
      int32_t answer = RecordingHandler::OnData(buffer, length);
      if (calls.load() == mCloseAt) {
         stream.load()->Close();
      }
      return answer;
   }
   std::atomic<SocketStream *> stream{nullptr};

private:
   int mCloseAt;
};

void
CheckWaitingBytes()
{
   struct Case {
      int closeAtCall;
      std::vector<std::string> calls;
   } cases[] = {
      {0, {"aaaa", "bbbb", "cccc", "dddd", "ee"}},
      {2, {"aaaa", "bbbb"}},
   };
   RunningDispatcher dispatcher;
   for (const Case &c : cases) {
      ClosingHandler handler(c.closeAtCall);
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      // All 18 bytes wait before the stream is attached, so its first readable moment finds them
      // together. Counts of 4 split them into four full calls and a last one of 2, "ee".
      ASSERT_EQ(write(pair[1], "aaaabbbbccccddddee", 18), 18);
      SocketStream *stream = dispatcher->Attach(pair[0], &handler);
      // The stream must be stored before RequestRead arms it, as OnData may run at once and closes
      // through this pointer.
      handler.stream.store(stream);
      stream->RequestRead(4);
      // In the other case the handler has closed the stream itself, and the test must not touch it
      // again.
      if (c.closeAtCall == 0) {
         ASSERT_TRUE(WaitUntil([&] { return handler.calls.load() == 5; }));
         stream->Close();
      }
      /* Released once no dispatch holds it any more. */
      ASSERT_TRUE(WaitUntil([&] { return handler.detached.load() == 1; }));
      EXPECT_EQ(handler.Calls(), c.calls) << c.closeAtCall;
      // The other end went to the stream with Attach and was closed by it.
      close(pair[1]);
   }
}

/*
 * Bytes that wait when a stream becomes readable reach the handler in one
 * call per wanted count, in order, whether they are read in one dispatch
 * or several; a handler that closes its stream hears nothing more although
 * bytes still wait.
 */
TEST_F(ClasslibDispatcher, WaitingBytesComeInWantedCountsUntilTheStreamCloses)
{
   ZEL_IN_OWN_PROCESS({ CheckWaitingBytes(); });
}

TEST_F(ClasslibDispatcher, PeerCloseGivesOneEofAndOneClosed)
{
   // Close is called on a stream that the end of file has already taken out of the loop. The
   // counts are read after Stop, when no late call can add to them, and must still be one each.
   ZEL_IN_OWN_PROCESS({
      CapturedLog log(zel::SystemEventLib::LevelVerbose);
      RunningDispatcher dispatcher;
      RecordingHandler handler;
      RecordingAcceptor acceptor(&handler, 4096);
      int port = FreePort();
      zel::IO::Acceptor *listening = dispatcher->Listen(port, &acceptor);
      int client = ConnectLoopback(port);
      ASSERT_TRUE(WaitUntil([&] { return acceptor.accepted.load() != nullptr; }));
      close(client);
      ASSERT_TRUE(WaitUntil([&] { return handler.closed.load() >= 1; }));
      /* The handler hears Closed before the loop drops the stream. */
      auto *stream = dynamic_cast<StreamImpl *>(acceptor.accepted.load());
      EXPECT_TRUE(WaitUntil([&] { return !dispatcher->StateOf(stream).registered; }));
      acceptor.accepted.load()->Close();
      listening->Close();
      dispatcher.Stop();
      EXPECT_EQ(handler.closed.load(), 1);
      EXPECT_EQ(handler.detached.load(), 1);
      EXPECT_EQ(CountOf(log.Text(), "EOF on socket"), 1);
      EXPECT_EQ(acceptor.addressLength.load(), 16);
   });
}

TEST_F(ClasslibDispatcher, AcceptHandlerRefusesConnectionsOrStopsTheAcceptor)
{
   // The first acceptor gives no handler: that connection is dropped, but the acceptor hears no
   // Closed. The second, built with false, hears Closed after a single accept. In both cases recv
   // blocks until the other side closes and then returns 0, so it needs no separate wait.
   ZEL_IN_OWN_PROCESS({
      CapturedLog log;
      RunningDispatcher dispatcher;

      RecordingAcceptor refusing(nullptr, 0);
      int port = FreePort();
      zel::IO::Acceptor *first = dispatcher->Listen(port, &refusing);
      int client = ConnectLoopback(port);
      ASSERT_GE(client, 0);
      char byte;
      EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the refused connection is closed";
      close(client);
      EXPECT_EQ(refusing.closed.load(), 0);

      RecordingAcceptor stopping(nullptr, 0, false);
      int otherPort = FreePort();
      zel::IO::Acceptor *second = dispatcher->Listen(otherPort, &stopping);
      client = ConnectLoopback(otherPort);
      ASSERT_TRUE(WaitUntil([&] { return stopping.closed.load() == 1; }));
      EXPECT_EQ(recv(client, &byte, 1, 0), 0);
      /* The handler hears Closed before the loop drops the acceptor. */
      EXPECT_TRUE(WaitUntil([&] {
         return !dispatcher->StateOf(dynamic_cast<zel::IO::AcceptorImpl *>(second)).registered;
      }));
      close(client);

      first->Close();
      second->Close();
      dispatcher.Stop();
      EXPECT_EQ(CountOf(log.Text(), "Refused accepted socket."), 1);
      EXPECT_EQ(refusing.detached.load(), 1);
      EXPECT_EQ(stopping.detached.load(), 1);
      EXPECT_EQ(stopping.accepts.load(), 1);
   });
}

TEST_F(ClasslibDispatcher, ListenMovesPastBusyPortsAndFailsWhenAllTenAreBusy)
{
   CapturedLog log;
   std::unique_ptr<zel::IO::Dispatcher> dispatcher(zel::IO::CreateDispatcher());
   RecordingAcceptor acceptor(nullptr, 0);

   int base = 0;
   std::vector<int> held = HoldTenPorts(&base);
   ASSERT_EQ(held.size(), 10u) << "no run of ten free ports";
   // Listen tries base to base + 9, all held here, and the exception carries the system's text for
   // the failure.
   EXPECT_EQ(MessageOf<IOException>([&] { dispatcher->Listen(base, &acceptor); }),
             strerror(EADDRINUSE));
   EXPECT_EQ(log.Text().find("Bound to port"), std::string::npos);

   /* Freeing the last one: Listen reaches it and says so. */
   close(held.back());
   // Taken off the list because its number is free again and may now belong to the listening
   // socket, which the closing loop at the end would otherwise close.
   held.pop_back();
   zel::IO::Acceptor *listening = dispatcher->Listen(base, &acceptor);
   EXPECT_NE(log.Text().find("Bound to port " + std::to_string(base + 9)), std::string::npos);
   // No loop runs here. The system completes the connection from the listen queue, so connecting
   // works without an accept.
   int client = ConnectLoopback(base + 9);
   EXPECT_GE(client, 0);
   close(client);
   listening->Close();
   for (int fd : held) {
      close(fd);
   }
}

TEST_F(ClasslibDispatcher, ReadPastItsTimeOutThrows)
{
   std::unique_ptr<zel::IO::Dispatcher> dispatcher(zel::IO::CreateDispatcher());
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
   RecordingHandler handler;
   SocketStream *stream = dispatcher->Attach(pair[0], &handler);
   char buffer[8];
   // Read waits by itself, with no loop running; nothing was sent, so the 20 ms pass.
   EXPECT_EQ(MessageOf<zel::IO::TimeoutException>([&] { stream->Read(buffer, 8, 20); }),
             "Read/Write");
   ASSERT_EQ(write(pair[1], "hi", 2), 2);
   // Two of the eight bytes are enough: Read returns what is there and does not wait for a full
   // buffer.
   EXPECT_EQ(stream->Read(buffer, 8, 5000), 2);
   EXPECT_EQ(stream->Write("", 0, 10), 0);
   stream->Close();
   EXPECT_FALSE(IsOpen(pair[0]));
   // With no dispatch holding the stream, Detach has already come when Close returns, so there is
   // nothing to wait for.
   EXPECT_EQ(handler.detached.load(), 1);
   close(pair[1]);
}

// Writing to a socket whose peer is gone normally raises SIGPIPE, and its default action ends the
// process. The checks after the write run only if the write keeps that signal away and reports
// EPIPE instead.
TEST_F(ClasslibDispatcher, WriteToClosedPeerFailsWithoutEndingTheProcess)
{
   /* The transport alone, with the broken-pipe signal at its default. */
   ZEL_IN_OWN_PROCESS({
      signal(SIGPIPE, SIG_DFL);
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      close(pair[1]);
      zel::IO::StandardSocketWorker worker(pair[0], true);
      int32_t count = -1;
      EXPECT_EQ(worker.Write("x", 1, &count), zel::IO::SocketFailed);
      EXPECT_EQ(errno, EPIPE);
      worker.Close();
      EXPECT_EQ(worker.GetFd(), -1);
   });
   // The same failure through a stream arrives as an IOException that names the operation. The
   // stream has no handler, which Attach accepts.
   ZEL_IN_OWN_PROCESS({
      std::unique_ptr<zel::IO::Dispatcher> dispatcher(zel::IO::CreateDispatcher());
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      close(pair[1]);
      SocketStream *stream = dispatcher->Attach(pair[0], nullptr);
      EXPECT_EQ(MessageOf<IOException>([&] { stream->Write("x", 1, 100); }), "Write");
      stream->Close();
   });
}

TEST_F(ClasslibDispatcher, DescriptorsBeyondTheSelectSetAreRefused)
{
   // select can watch only numbers below FD_SETSIZE, which is 1024 here, so dup2 puts the socket
   // at 1100. The soft limit has to be raised first, or dup2 itself would fail.
   ZEL_IN_OWN_PROCESS({
      struct rlimit limit;
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
      if (limit.rlim_max < 1200) {
         GTEST_SKIP() << "descriptor limit too low";
      }
      limit.rlim_cur = 1200;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      ASSERT_EQ(dup2(pair[0], 1100), 1100);
      std::unique_ptr<zel::IO::Dispatcher> dispatcher(zel::IO::CreateDispatcher());
      RecordingHandler handler;
      EXPECT_NE(MessageOf<IOException>([&] { dispatcher->Attach(1100, &handler); }), "-");
      EXPECT_TRUE(IsOpen(1100)) << "a refused descriptor stays the caller's";
      EXPECT_EQ(handler.detached.load(), 0);
      close(1100);
      close(pair[0]);
      close(pair[1]);
   });
}

TEST_F(ClasslibDispatcher, ShutdownClosesArmedDescriptorsAboveTwoOnlyOnce)
{
   // Three streams show three outcomes of Stop: the armed one above 2 is closed, the armed one on
   // descriptor 0 stays open, and so does the unarmed one until its own Close. open returns the
   // lowest free number, so /dev/null gets the one just closed; if the stream still held that
   // number, its Close would shut the wrong file. One handler serves all three, hence three Detach
   // calls.
   ZEL_IN_OWN_PROCESS({
      int pair[2];
      int stdinPair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, stdinPair), 0);
      ASSERT_EQ(dup2(stdinPair[0], 0), 0);
      SocketStream *onZero;
      SocketStream *armed;
      SocketStream *unarmed;
      int unarmedPair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, unarmedPair), 0);
      RecordingHandler handler;
      {
         RunningDispatcher dispatcher;
         onZero = dispatcher->Attach(0, &handler);
         armed = dispatcher->Attach(pair[0], &handler);
         unarmed = dispatcher->Attach(unarmedPair[0], &handler);
         onZero->RequestRead(16);
         armed->RequestRead(16);
         dispatcher.Stop();
         EXPECT_TRUE(IsOpen(0));
         EXPECT_FALSE(IsOpen(pair[0]));
         EXPECT_TRUE(IsOpen(unarmedPair[0]));

         /* The number comes back for another file; the stream's own close
          * must leave that file alone. */
         int reused = open("/dev/null", O_RDONLY);
         ASSERT_EQ(reused, pair[0]);
         armed->Close();
         EXPECT_TRUE(IsOpen(reused));
         close(reused);
         unarmed->Close();
         EXPECT_FALSE(IsOpen(unarmedPair[0]));
         onZero->Close();
      }
      EXPECT_EQ(handler.detached.load(), 3);
   });
}

TEST_F(ClasslibDispatcher, InterruptSignalStopsTheLoop)
{
   ZEL_IN_OWN_PROCESS({
      std::unique_ptr<zel::IO::Dispatcher> dispatcher(zel::IO::CreateDispatcher());
      std::atomic<bool> finished{false};
      std::thread loop([&] {
         dispatcher->Run();
         // Set only after Run has returned, so the test can wait for the end with a time limit
         // before it joins.
         finished.store(true);
      });
      raise(SIGINT);
      EXPECT_TRUE(WaitUntil([&] { return finished.load(); }, 15000));
      loop.join();
   });
}

TEST(ClasslibResolveHostName, LooksNamesUpForwardAndAddressesInReverse)
{
   zel::String result;
   EXPECT_TRUE(zel::IO::ResolveHostName("localhost", result, false));
   EXPECT_FALSE(Text(result).empty());

   EXPECT_TRUE(zel::IO::ResolveHostName("127.0.0.1", result, true));
   EXPECT_NE(Text(result), "127.0.0.1");
   EXPECT_FALSE(Text(result).empty());

   // A forward lookup of an address fails, and the result holds the input instead of the name left
   // there by the call before.
   EXPECT_FALSE(zel::IO::ResolveHostName("127.0.0.1", result, false));
   EXPECT_EQ(Text(result), "127.0.0.1");

   CapturedLog log;
   // Three parts do not make a full address: the reverse lookup gives the input back and logs the
   // failure.
   EXPECT_FALSE(zel::IO::ResolveHostName("1.2.3", result, true));
   EXPECT_EQ(Text(result), "1.2.3");
   EXPECT_NE(log.Text().find("Unable to resolve host IP: 1.2.3"), std::string::npos);
}
