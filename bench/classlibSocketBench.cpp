/*
 * The class library's dispatcher over loopback TCP: the round trip of a
 * 1-byte ping-pong and the throughput of 64 KiB writes, each beside its
 * baseline, a plain blocking loop over the same transport (a loopback TCP
 * connection, an echo or sink thread doing read and write itself).  The
 * same blocking loops over a Unix socket pair are kept as the figure of a
 * cheaper transport.  The dispatcher runs for the whole program: its stop
 * flag is process-wide and never cleared.
 */

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "classlib/IO/dispatcher.h"
#include "classlib/IO/socketStream.h"
#include "classlib/TimeLib/timerService.h"

namespace {

// The benchmark thread writes and then blocks on a Counter until the receiving side has raised it
// far enough, or in the blocking ping-pong reads the echo itself. Both ends of a dispatcher
// connection belong to one process-wide dispatcher, started on its own thread by the first
// benchmark that needs it. Each dispatcher benchmark keeps its server, client and stream in
// statics, because the library may call the function several times while it settles on an
// iteration count. Their counters therefore carry over from call to call, while the blocking
// variants build a new pair and thread each time.
const int kChunk = 64 * 1024;

/* A count that one side raises and the other waits for. */
class Counter
{
public:
   void Add(int64_t n)
   {
      std::lock_guard<std::mutex> lock(mMutex);
      mValue += n;
      mChanged.notify_all();
   }
   void WaitFor(int64_t value)
   {
      std::unique_lock<std::mutex> lock(mMutex);
      // Tests for at least the value, so a wait for a count already reached or passed returns at
      // once.
      mChanged.wait(lock, [&] { return mValue >= value; });
   }
   int64_t Get()
   {
      std::lock_guard<std::mutex> lock(mMutex);
      return mValue;
   }

private:
   std::mutex mMutex;
   std::condition_variable mChanged;
   int64_t mValue = 0;
};

/* Server side: echoes (ping-pong) or counts (streaming) what arrives. */
class Server : public zel::IO::AcceptHandler, public zel::IO::StreamHandler
{
public:
   explicit Server(bool echo) : mEcho(echo) {}
   void Detach() override {}
   bool OnAccept(zel::IO::SocketStream *stream, const struct sockaddr *, int32_t,
                 zel::IO::StreamHandler **handlerOut, int32_t *readCountOut) override
   {
      // Kept for OnData, which echoes through it. One Server serves one connection, since a second
      // accept would replace the stream.
      mStream = stream;
      *handlerOut = this;
      *readCountOut = 4096;
      return true;
   }
   int32_t OnData(const char *buffer, int32_t length) override
   {
      if (mEcho) {
         mStream->Write(buffer, length, 10000);
      } else {
         // Counts bytes and not calls, because one 64 KiB write can arrive in several pieces.
         received.Add(length);
      }
      return 4096;
   }
   void Closed() override {}

   Counter received;

private:
   bool mEcho;
   zel::IO::SocketStream *mStream = nullptr;
};

/* Client side: counts the echoes. */
class Client : public zel::IO::StreamHandler
{
public:
   void Detach() override {}
   int32_t OnData(const char *, int32_t length) override
   {
      received.Add(length);
      return 4096;
   }
   void Closed() override {}

   Counter received;
};

struct Loop {
   zel::IO::Dispatcher *dispatcher;
   std::thread thread;
};

// The thread is never joined. main leaves through std::_Exit, which runs no static destructors;
// destroying a joinable std::thread would end the program through std::terminate.
Loop &
TheLoop()
{
   static Loop loop = [] {
      zel::TimeLib::StartTimerService(nullptr);
      Loop made;
      made.dispatcher = zel::IO::CreateDispatcher();
      // Captures the dispatcher pointer by value, since `made` is a local that does not outlive
      // this initialiser.
      made.thread = std::thread([d = made.dispatcher] { d->Run(); });
      return made;
   }();
   return loop;
}

// Gets a port number from the kernel: the address is left zeroed, so bind sees port 0 and picks a
// free one, and getsockname reads back which. The probe is closed before the dispatcher is told to
// listen on that number.
int
ListenSomewhere(zel::IO::AcceptHandler *handler)
{
   int probe = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   bind(probe, (struct sockaddr *)&address, sizeof address);
   socklen_t length = sizeof address;
   getsockname(probe, (struct sockaddr *)&address, &length);
   close(probe);
   // The port is held in network byte order: the bytes 0x1F 0x90 become 8080.
   int port = ntohs(address.sin_port);
   TheLoop().dispatcher->Listen(port, handler);
   return port;
}

void
BM_DispatcherPingPong(benchmark::State &state)
{
   static Server server(true);
   static Client client;
   static zel::IO::SocketStream *stream = [] {
      int port = ListenSomewhere(&server);
      zel::IO::SocketStream *made = TheLoop().dispatcher->Connect("127.0.0.1", port, &client);
      // The client asks for its first read before anything is sent. The streaming benchmark has no
      // such call, as its server sends nothing back.
      made->RequestRead(4096);
      return made;
   }();
   // Starts from the bytes already echoed: after an earlier call of 100 iterations the first wait
   // is for 101, where a start from 0 would return without waiting.
   int64_t expected = client.received.Get();
   for (auto _ : state) {
      stream->Write("p", 1, 10000);
      client.received.WaitFor(++expected);
   }
}
BENCHMARK(BM_DispatcherPingPong)->UseRealTime();

/* A connected loopback TCP pair, as the dispatcher's Listen and Connect make. */
bool
TcpPair(int pair[2])
{
   int listener = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   // The port is left at 0 for the kernel to choose, and getsockname fills in the real one that
   // the connect below needs. The chain stops at the first step that fails.
   bool ok = listener >= 0 && bind(listener, (struct sockaddr *)&address, sizeof address) == 0 &&
             listen(listener, 1) == 0 &&
             getsockname(listener, (struct sockaddr *)&address, &length) == 0;
   pair[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
   // One thread can do both ends in turn, because the kernel completes the connection into the
   // listen backlog before accept is called.
   ok = ok && pair[0] >= 0 && connect(pair[0], (struct sockaddr *)&address, sizeof address) == 0;
   pair[1] = ok ? accept(listener, nullptr, nullptr) : -1;
   if (listener >= 0) {
      close(listener);
   }
   return ok && pair[1] >= 0;
}

/* A connected pair over the transport the benchmark names. */
bool
MakePair(bool tcp, int pair[2])
{
   return tcp ? TcpPair(pair) : socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
}

void
BlockingPingPong(benchmark::State &state, bool tcp)
{
   int pair[2];
   if (!MakePair(tcp, pair)) {
      state.SkipWithError("no connection");
      return;
   }
   std::thread echo([fd = pair[1]] {
      char byte;
      // All the work is in the condition. The loop ends when read returns 0 at end of stream or
      // either call fails.
      while (read(fd, &byte, 1) == 1 && write(fd, &byte, 1) == 1) {
      }
   });
   char byte = 'p';
   for (auto _ : state) {
      benchmark::DoNotOptimize(write(pair[0], &byte, 1));
      benchmark::DoNotOptimize(read(pair[0], &byte, 1));
   }
   // The shutdown makes the echo thread's blocked read return, without which the join would hang.
   // The descriptors are closed only after the join, so the thread never uses a closed one.
   shutdown(pair[0], SHUT_RDWR);
   echo.join();
   close(pair[0]);
   close(pair[1]);
}

void
BM_BlockingPingPong(benchmark::State &state)
{
   BlockingPingPong(state, true);
}
BENCHMARK(BM_BlockingPingPong)->UseRealTime();

void
BM_SocketPairPingPong(benchmark::State &state)
{
   BlockingPingPong(state, false);
}
BENCHMARK(BM_SocketPairPingPong)->UseRealTime();

void
BM_DispatcherStream64K(benchmark::State &state)
{
   static Server server(false);
   static Client client;
   static zel::IO::SocketStream *stream = [] {
      int port = ListenSomewhere(&server);
      return TheLoop().dispatcher->Connect("127.0.0.1", port, &client);
   }();
   std::vector<char> chunk(kChunk, 'x');
   int64_t expected = server.received.Get();
   for (auto _ : state) {
      stream->Write(chunk.data(), kChunk, 10000);
      expected += kChunk;
      // Waits for the whole chunk before the next write, so at most 64 KiB is on its way and the
      // figure includes one wake-up per chunk.
      server.received.WaitFor(expected);
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_DispatcherStream64K)->UseRealTime();

void
BlockingStream64K(benchmark::State &state, bool tcp)
{
   int pair[2];
   if (!MakePair(tcp, pair)) {
      state.SkipWithError("no connection");
      return;
   }
   Counter received;
   std::thread sink([fd = pair[1], &received] {
      // The same 4096 as the Server's read count, so a 65536-byte chunk takes at least 16 reads.
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
         received.Add(n);
      }
   });
   std::vector<char> chunk(kChunk, 'x');
   int64_t expected = 0;
   for (auto _ : state) {
      // A blocking write may still take only part of the chunk: if it takes 40000 bytes, the next
      // pass offers the remaining 25536.
      for (int done = 0; done < kChunk;) {
         ssize_t n = write(pair[0], chunk.data() + done, (size_t)(kChunk - done));
         done += n > 0 ? (int)n : 0;
      }
      expected += kChunk;
      received.WaitFor(expected);
   }
   state.SetBytesProcessed(state.iterations() * kChunk);
   shutdown(pair[0], SHUT_RDWR);
   sink.join();
   close(pair[0]);
   close(pair[1]);
}

void
BM_BlockingStream64K(benchmark::State &state)
{
   BlockingStream64K(state, true);
}
BENCHMARK(BM_BlockingStream64K)->UseRealTime();

void
BM_SocketPairStream64K(benchmark::State &state)
{
   BlockingStream64K(state, false);
}
BENCHMARK(BM_SocketPairStream64K)->UseRealTime();

} // namespace

int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   /* The loop and its connections live until the process ends. */
   std::_Exit(0);
}
