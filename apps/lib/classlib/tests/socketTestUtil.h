/*
 * socketTestUtil.h --
 *
 *    Helpers of the socket tests: a dispatcher whose loop runs on a thread
 *    of the test, free loopback ports, bounded blocking clients, and a body
 *    run in a process of its own (the dispatcher's stop flag, once set,
 *    stays set for the life of the process).
 */
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "classlib/IO/dispatcherImpl.h"
#include "classlib/IO/socketStream.h"
#include "classlibTestUtil.h"

namespace classlibtest {

/* Exits 1 after copying every failure in `results` to stderr: a death-test
 * child reports nothing else, and stderr is what the parent shows. */
[[noreturn]] inline void
ExitWithFailures(const ::testing::TestPartResultArray &results)
{
   bool failed = false;
   for (int i = 0; i < results.size(); i++) {
      const ::testing::TestPartResult &result = results.GetTestPartResult(i);
      if (result.failed()) {
         fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
         failed = true;
      }
   }
   std::_Exit(failed ? 1 : 0);
}

/* Runs the test's body in a child; its assertions decide the exit code. */
#define ZEL_IN_OWN_PROCESS(body)                                              \
   EXPECT_EXIT(                                                               \
      {                                                                       \
         ::testing::TestPartResultArray childResults;                         \
         {                                                                    \
            ::testing::ScopedFakeTestPartResultReporter reporter(             \
               ::testing::ScopedFakeTestPartResultReporter::                  \
                  INTERCEPT_ALL_THREADS,                                      \
               &childResults);                                                \
            [&] { body; }();                                                  \
         }                                                                    \
         ::classlibtest::ExitWithFailures(childResults);                      \
      },                                                                      \
      ::testing::ExitedWithCode(0), "")

class RunningDispatcher
{
public:
   RunningDispatcher()
      : mDispatcher(static_cast<zel::IO::DispatcherImpl *>(zel::IO::CreateDispatcher()))
   {
      mThread = std::thread([this] {
         mDispatcher->Run();
         mFinished.store(true);
      });
   }
   ~RunningDispatcher()
   {
      Stop();
      delete mDispatcher;
   }
   /* Stops the loop and waits (bounded) for Run to return. */
   void Stop()
   {
      if (!mThread.joinable()) {
         return;
      }
      mDispatcher->Shutdown();
      EXPECT_TRUE(WaitUntil([this] { return mFinished.load(); }, 15000));
      mThread.join();
   }
   zel::IO::DispatcherImpl *operator->() { return mDispatcher; }
   zel::IO::DispatcherImpl *Get() { return mDispatcher; }

private:
   zel::IO::DispatcherImpl *mDispatcher;
   std::atomic<bool> mFinished{false};
   std::thread mThread;
};

/* A socket listening on `port` of the any-address, or -1. */
inline int
HoldPort(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons((uint16_t)port);
   if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/*
 * A port free at the time of the call, below the kernel's ephemeral range:
 * a port the kernel hands out for port 0 can be taken as the local port of
 * another process's outgoing connection between this probe and the test's
 * own listen, which then lands on the next port while the test dials this
 * one.
 */
inline int
FreePort()
{
   /* Seeded per call with the process id: the tests fork a child each. */
   static unsigned calls = 0;
   std::mt19937 random((unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr) ^ (++calls << 20));
   for (int attempt = 0; attempt < 500; attempt++) {
      int port = 20000 + (int)(random() % 12000);
      int fd = HoldPort(port);
      if (fd >= 0) {
         close(fd);
         return port;
      }
   }
   return -1;
}

/* A blocking client on 127.0.0.1 whose reads give up after ten seconds. */
inline int
ConnectLoopback(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   struct timeval limit = {10, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons((uint16_t)port);
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/* Reads until `count` bytes, the end or the ten-second limit. */
inline std::string
ReadSome(int fd, size_t count)
{
   std::string got;
   char buffer[4096];
   while (got.size() < count) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
         break;
      }
      got.append(buffer, (size_t)n);
   }
   return got;
}

/* A stream handler that records what it is told; `answers` gives OnData's
 * results in turn (the last one repeats). */
class RecordingHandler : public zel::IO::StreamHandler
{
public:
   explicit RecordingHandler(std::vector<int32_t> answers = {4096}) : mAnswers(answers) {}
   void Detach() override { detached++; }
   int32_t OnData(const char *buffer, int32_t length) override
   {
      std::lock_guard<std::mutex> lock(mMutex);
      mCalls.emplace_back(buffer, (size_t)length);
      size_t index = mCalls.size() - 1;
      int32_t answer = mAnswers[index < mAnswers.size() ? index : mAnswers.size() - 1];
      calls.store((int)mCalls.size());
      return answer;
   }
   void Closed() override { closed++; }
   std::vector<std::string> Calls()
   {
      std::lock_guard<std::mutex> lock(mMutex);
      return mCalls;
   }
   std::string Received()
   {
      std::string all;
      for (const std::string &call : Calls()) {
         all += call;
      }
      return all;
   }

   std::atomic<int> calls{0};
   std::atomic<int> closed{0};
   std::atomic<int> detached{0};

private:
   std::mutex mMutex;
   std::vector<int32_t> mAnswers;
   std::vector<std::string> mCalls;
};

/* An accept handler that gives each accepted stream `handler` (which may
 * be null) and wants `readCount` bytes, or refuses with `accept` false. */
class RecordingAcceptor : public zel::IO::AcceptHandler
{
public:
   RecordingAcceptor(zel::IO::StreamHandler *handler, int32_t readCount, bool accept = true)
      : mHandler(handler), mReadCount(readCount), mAccept(accept)
   {
   }
   void Detach() override { detached++; }
   bool OnAccept(zel::IO::SocketStream *stream, const struct sockaddr *, int32_t length,
                 zel::IO::StreamHandler **handlerOut, int32_t *readCountOut) override
   {
      addressLength.store(length);
      *handlerOut = mHandler;
      *readCountOut = mReadCount;
      if (mAccept && mHandler != nullptr) {
         accepted.store(stream);
      }
      accepts++;
      return mAccept;
   }
   void Closed() override { closed++; }

   std::atomic<zel::IO::SocketStream *> accepted{nullptr};
   std::atomic<int> accepts{0};
   std::atomic<int> closed{0};
   std::atomic<int> detached{0};
   std::atomic<int32_t> addressLength{0};

private:
   zel::IO::StreamHandler *mHandler;
   int32_t mReadCount;
   bool mAccept;
};

} // namespace classlibtest
