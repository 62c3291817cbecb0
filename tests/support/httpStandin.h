/*
 * httpStandin.h --
 *
 *    A small HTTP server on loopback for tests of the HTTP client and the
 *    update check; it answers proxy requests the same way (the request
 *    line is all it looks at).  Each connection's request is read to its
 *    blank line and recorded; the test's handler then chooses the answer:
 *    bytes to send before the server closes the connection, or silence
 *    (the connection stays open, unanswered, until the server is
 *    destroyed or Release() is called).
 *
 *    Connections are served one after another on the server's own thread;
 *    the recorded requests are read under a lock.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

struct Answer {
   std::string bytes;
   bool silent = false;   // then say nothing more, keeping the connection open
};

inline Answer
Silent()
{
   Answer a;
   a.silent = true;
   return a;
}

inline Answer
Reply(int status, const std::string &body, const std::string &headers = "")
{
   return {"HTTP/1.0 " + std::to_string(status) + " Status\r\n" + headers + "\r\n" + body};
}

class Server {
public:
   typedef std::function<Answer(const std::string &request)> Handler;

   explicit Server(Handler handler) : mHandler(std::move(handler))
   {
      mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (mListen < 0 || bind(mListen, (struct sockaddr *)&addr, len) != 0 ||
          listen(mListen, 16) != 0 || getsockname(mListen, (struct sockaddr *)&addr, &len) != 0) {
         abort();
      }
      mPort = ntohs(addr.sin_port);
      if (pipe(mStop) != 0) {
         abort();
      }
      mThread = std::thread([this] { Serve(); });
   }

   ~Server()
   {
      Release();
      char c = 0;
      (void)!write(mStop[1], &c, 1);
      mThread.join();
      close(mListen);
      close(mStop[0]);
      close(mStop[1]);
   }

   int Port() const { return mPort; }
   std::string Url(const std::string &path = "/") const
   {
      return "http://127.0.0.1:" + std::to_string(mPort) + path;
   }

   std::vector<std::string> Requests()
   {
      std::lock_guard<std::mutex> lock(mLock);
      return mRequests;
   }

   /* Closes the connections held silent. */
   void Release()
   {
      std::lock_guard<std::mutex> lock(mLock);
      for (int fd : mSilent) {
         close(fd);
      }
      mSilent.clear();
   }

private:
   void Serve()
   {
      for (;;) {
         struct pollfd p[2] = {{mListen, POLLIN, 0}, {mStop[0], POLLIN, 0}};
         if (poll(p, 2, -1) < 0) {
            continue;
         }
         if (p[1].revents != 0) {
            return;
         }
         int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) {
            continue;
         }
         std::string request = ReadRequest(fd);
         {
            std::lock_guard<std::mutex> lock(mLock);
            mRequests.push_back(request);
         }
         Answer answer = mHandler(request);
         size_t off = 0;
         while (off < answer.bytes.size()) {
            ssize_t n = send(fd, answer.bytes.data() + off, answer.bytes.size() - off,
                             MSG_NOSIGNAL);
            if (n <= 0) {
               break;   // the client stopped reading: what it got is the answer
            }
            off += (size_t)n;
         }
         if (answer.silent) {
            std::lock_guard<std::mutex> lock(mLock);
            mSilent.push_back(fd);
            continue;
         }
         close(fd);
      }
   }

   static std::string ReadRequest(int fd)
   {
      std::string request;
      char buf[512];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
         ssize_t n = read(fd, buf, sizeof buf);
         if (n <= 0) {
            break;
         }
         request.append(buf, n);
      }
      return request;
   }

   Handler mHandler;
   int mListen = -1;
   int mPort = 0;
   int mStop[2] = {-1, -1};
   std::thread mThread;
   std::mutex mLock;
   std::vector<std::string> mRequests;
   std::vector<int> mSilent;
};

/* A loopback port on which nothing listens (bound, never listening). */
class ClosedPort {
public:
   ClosedPort()
   {
      mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (bind(mFd, (struct sockaddr *)&addr, len) != 0 ||
          getsockname(mFd, (struct sockaddr *)&addr, &len) != 0) {
         abort();
      }
      mPort = ntohs(addr.sin_port);
   }
   ~ClosedPort() { close(mFd); }
   int Port() const { return mPort; }
   std::string Url(const std::string &path = "/") const
   {
      return "http://127.0.0.1:" + std::to_string(mPort) + path;
   }

private:
   int mFd = -1;
   int mPort = 0;
};

} // namespace httptest
