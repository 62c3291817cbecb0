/*
 * Timed descriptor I/O over real socket pairs.
 */

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "asyncio.h"

namespace {

// Checks the AsyncIO calls on connected socket pairs, where a test controls both ends: it writes
// to, closes or ignores side 1 and reads or writes on side 0. Pair owns the two descriptors and
// closes them when the test ends; CloseSide marks its side -1 so that the destructor does not
// close it twice.
struct Pair {
   int fd[2] = {-1, -1};
   Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
   ~Pair()
   {
      for (int f : fd) {
         if (f >= 0) {
            close(f);
         }
      }
   }
   void CloseSide(int i)
   {
      close(fd[i]);
      fd[i] = -1;
   }
};

TEST(AsyncIO, NegativeTimeOutFailsWithoutTouchingTheDescriptor)
{
   Pair p;
   ASSERT_EQ(3, write(p.fd[1], "abc", 3));
   char buf[8];
   // The stale 99 shows that the call stores 0 in count even when it fails at once.
   size_t count = 99;
   EXPECT_FALSE(AsyncIO_ReadTimeout(p.fd[0], buf, 3, &count, -1));
   EXPECT_EQ(0u, count);
   EXPECT_FALSE(AsyncIO_WaitReadable(p.fd[0], -1));
   EXPECT_FALSE(AsyncIO_WriteTimeout(p.fd[0], "x", 1, &count, -1));
   // The bytes are all still there.
   EXPECT_TRUE(AsyncIO_ReadTimeout(p.fd[0], buf, 3, &count, 1000));
   EXPECT_EQ(std::string("abc"), std::string(buf, 3));
}

TEST(AsyncIO, ZeroTimeOutStillPollsOnce)
{
   Pair p;
   EXPECT_FALSE(AsyncIO_WaitReadable(p.fd[0], 0));
   EXPECT_TRUE(AsyncIO_WaitWritable(p.fd[0], 0));
   ASSERT_EQ(2, write(p.fd[1], "hi", 2));
   char buf[4];
   ssize_t n = 0;
   EXPECT_TRUE(AsyncIO_ReadOnce(p.fd[0], buf, sizeof buf, &n, 0));
   EXPECT_EQ(2, n);
   size_t count;
   // A length of zero is done before any wait, so even a negative time-out succeeds.
   EXPECT_TRUE(AsyncIO_ReadTimeout(p.fd[0], buf, 0, &count, -5)) << "nothing to read succeeds";
   EXPECT_EQ(0u, count);
}

TEST(AsyncIO, ClosedPeerEndsTheReadWithWhatArrived)
{
   Pair p;
   ASSERT_EQ(4, write(p.fd[1], "pid!", 4));
   p.CloseSide(1);
   char buf[16];
   size_t count = 0;
   // Eight bytes are wanted but four arrive before the end of the stream, so the call fails and
   // count still tells how many are in buf.
   EXPECT_FALSE(AsyncIO_ReadTimeout(p.fd[0], buf, 8, &count, 5000));
   EXPECT_EQ(4u, count);
   EXPECT_TRUE(AsyncIO_WaitReadable(p.fd[0], 1000)) << "hang-up counts as readable";
   ssize_t n = 7;
   EXPECT_FALSE(AsyncIO_ReadOnce(p.fd[0], buf, 8, &n, 1000));
   EXPECT_EQ(0, n);
}

TEST(AsyncIO, WriteIntoAFullPipeStopsAtTheDeadlineWithItsCount)
{
   Pair p;
   int size = 4096;
   setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
   // Nobody reads side 1, so the 1048576 bytes cannot all fit and the write has to stop partway.
   std::string big(1 << 20, 'z');
   size_t count = 0;
   EXPECT_FALSE(AsyncIO_WriteTimeout(p.fd[0], big.data(), big.size(), &count, 50));
   EXPECT_GT(count, 0u);
   EXPECT_LT(count, big.size());
}

// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt poll().
void
NoteSignal(int)
{
}

TEST(AsyncIO, SignalsDoNotEndTheWait)
{
   struct sigaction sa = {};
   sa.sa_handler = NoteSignal;   // no SA_RESTART: poll() sees EINTR
   struct sigaction old;
   sigaction(SIGUSR1, &sa, &old);

   Pair p;
   pthread_t reader = pthread_self();
   std::atomic<bool> done{false};
   std::thread writer([&] {
      for (int i = 0; i < 5; i++) {
         pthread_kill(reader, SIGUSR1);
      }
      ASSERT_EQ(2, write(p.fd[1], "ab", 2));
      for (int i = 0; i < 5 && !done; i++) {
         pthread_kill(reader, SIGUSR1);
      }
      ASSERT_EQ(2, write(p.fd[1], "cd", 2));
   });
   char buf[4];
   size_t count = 0;
   bool ok = AsyncIO_ReadTimeout(p.fd[0], buf, 4, &count, 10000);
   done = true;
   writer.join();
   // The old action comes back only after the join, since a late SIGUSR1 would otherwise meet it.
   sigaction(SIGUSR1, &old, NULL);
   EXPECT_TRUE(ok);
   EXPECT_EQ(std::string("abcd"), std::string(buf, count));
}

TEST(AsyncIO, SetNonBlocking)
{
   Pair p;
   EXPECT_TRUE(AsyncIO_SetNonBlocking(p.fd[0]));
   char c;
   EXPECT_EQ(-1, read(p.fd[0], &c, 1));
   EXPECT_EQ(EAGAIN, errno);
   EXPECT_FALSE(AsyncIO_SetNonBlocking(-1));
}

} // namespace
