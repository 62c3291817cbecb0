/*
 * Asynchronous sockets on a real, headless GLib main loop over loopback TCP,
 * socket pairs and UDP, with a TLS session (certificate made at start) for
 * the bytes a record holds back.  Every wait is bounded by a guard timer on
 * the loop or a poll(2) time-out.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <glib.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "glibLoop.h"
#include "asyncsocket.h"
#include "childProcess.h"
#include "panic.h"
#include "poll.h"
#include "ssl.h"

namespace {

const uint32_t kLoopback = 0x7f000001;

using glibtest::RunUntil;

/* Runs every source that is ready now, without waiting. */
void
RunReady()
{
   // Ten rounds, because one source may make another ready, as when an accept follows a connect.
   // Passing FALSE keeps an idle loop from blocking.
   for (int i = 0; i < 10; i++) {
      g_main_context_iteration(NULL, FALSE);
   }
}

// The tests bind to port 0 so that they cannot collide with a port in use, and ask here which one
// the system chose.
unsigned
PortOf(AsyncSocket *s)
{
   struct sockaddr_in addr;
   socklen_t len = sizeof addr;
   getsockname(AsyncSocket_GetFd(s), (struct sockaddr *)&addr, &len);
   return ntohs(addr.sin_port);
}

// Record of what the callbacks reported, passed to them as client data. Tests wait on its vectors
// through RunUntil and then compare the contents.
struct Events {
   std::vector<AsyncSocket *> connected;
   std::vector<std::string> received;
   std::vector<std::pair<int, int>> sent;   // (tag, length reported)
   std::vector<int> errors;
   // Optional step run inside the receive callback, used to close or re-arm the socket from there.
   std::function<void(AsyncSocket *)> onRecv;
};

void
OnConnect(AsyncSocket *s, void *data)
{
   static_cast<Events *>(data)->connected.push_back(s);
}

void
OnRecv(void *buf, int len, AsyncSocket *s, void *data)
{
   Events *ev = static_cast<Events *>(data);
   // Copied, since the buffer belongs to the test and may be used for the next receive.
   ev->received.push_back(std::string((char *)buf, len));
   if (ev->onRecv) {
      ev->onRecv(s);
   }
}

void
OnError(int error, AsyncSocket *, void *data)
{
   static_cast<Events *>(data)->errors.push_back(error);
}

// Client data of one send, so that the order of completions can be told apart.
struct SendTag {
   Events *ev;
   int tag;
};

void
OnSent(void *, int len, AsyncSocket *, void *data)
{
   SendTag *t = static_cast<SendTag *>(data);
   t->ev->sent.push_back({t->tag, len});
}

// Each test starts and ends the poll layer on the GLib main loop and has its own Events. Sockets
// must be closed by the test itself before TearDown takes the poll layer away.
class AsyncSocketTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (CommonState_Get() == NULL) {
         CommonState_Init();
      }
      Poll_InitGtk(NULL);
      ASSERT_EQ(0, AsyncSocket_Init());
      signal(SIGPIPE, SIG_IGN);   // a peer gone mid-write is an error, not an end
   }
   void TearDown() override { Poll_ExitGtk(); }

   /* One end attached, the other returned plain. */
   AsyncSocket *Pair(int *peer)
   {
      // A socket pair is connected from the start, so tests of reading and writing need no
      // listener. The caller has to close the plain end.
      int sv[2];
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
      *peer = sv[1];
      int err = 0;
      AsyncSocket *s = AsyncSocket_AttachToFd(sv[0], NULL, &err);
      EXPECT_NE(nullptr, s);
      return s;
   }

   Events ev;
};

TEST_F(AsyncSocketTest, ConnectReportsFromTheLoopAndListenerAccepts)
{
   Events server;
   AsyncSocket *listener = AsyncSocket_Listen(0, OnConnect, &server, NULL, NULL);
   ASSERT_NE(nullptr, listener);
   EXPECT_EQ(ASYNCSOCKET_STATE_LISTENING, AsyncSocket_GetState(listener));
   unsigned port = PortOf(listener);

   AsyncSocket *client = AsyncSocket_ConnectIP(kLoopback, port, OnConnect, &ev, NULL, NULL);
   ASSERT_NE(nullptr, client);
   EXPECT_EQ(ASYNCSOCKET_STATE_CONNECTING, AsyncSocket_GetState(client));
   EXPECT_TRUE(ev.connected.empty());   // never from inside the call
   // The two ends report separately and in no fixed order, so the wait covers both.
   ASSERT_TRUE(RunUntil([&] { return !ev.connected.empty() && !server.connected.empty(); }));
   EXPECT_EQ(client, ev.connected[0]);
   EXPECT_EQ(ASYNCSOCKET_STATE_CONNECTED, AsyncSocket_GetState(client));
   EXPECT_NE(AsyncSocket_GetID(client), AsyncSocket_GetID(server.connected[0]));

   // Closed before the loop ran: no callback is left behind.
   Events late;
   AsyncSocket *closed = AsyncSocket_Connect("localhost", port, OnConnect, &late, NULL, NULL);
   ASSERT_NE(nullptr, closed);
   EXPECT_EQ(0, AsyncSocket_Close(closed));
   RunReady();
   EXPECT_TRUE(late.connected.empty());

   EXPECT_EQ(0, AsyncSocket_Close(client));
   RunReady();   // the listener may have accepted the second connection too
   // Accepted sockets belong to the receiver of the callback and are not closed along with the
   // listener.
   for (AsyncSocket *accepted : server.connected) {
      AsyncSocket_Close(accepted);
   }
   AsyncSocket_Close(listener);
}

TEST_F(AsyncSocketTest, RefusedConnectGoesToTheErrorHandler)
{
   // A port that was just free: nothing listens on it.
   AsyncSocket *probe = AsyncSocket_Listen(0, OnConnect, &ev, NULL, NULL);
   ASSERT_NE(nullptr, probe);
   unsigned port = PortOf(probe);
   AsyncSocket_Close(probe);

   AsyncSocket *s = AsyncSocket_ConnectIP(kLoopback, port, OnConnect, &ev, NULL, NULL);
   ASSERT_NE(nullptr, s);
   // Setting the handler after the call is early enough, because a failing connection is reported
   // from the loop and not from ConnectIP.
   AsyncSocket_SetErrorFn(s, OnError, &ev);
   ASSERT_TRUE(RunUntil([&] { return !ev.errors.empty(); }));
   EXPECT_EQ(ECONNREFUSED, ev.errors[0]);
   EXPECT_TRUE(ev.connected.empty());
   AsyncSocket_Close(s);

   int err = 0;
   // The .invalid domain is reserved and does not resolve, so the lookup itself fails and the
   // error comes back through the last argument instead of the handler.
   EXPECT_EQ(nullptr, AsyncSocket_Connect("host.invalid", port, OnConnect, &ev, NULL, &err));
   EXPECT_NE(0, err);
   EXPECT_EQ(nullptr, AsyncSocket_Listen(0, NULL, NULL, NULL, &err));
   EXPECT_EQ(EINVAL, err);
}

TEST_F(AsyncSocketTest, ListenerAddressReuseFollowsThePort)
{
   AsyncSocket *any = AsyncSocket_Listen(0, OnConnect, &ev, NULL, NULL);
   ASSERT_NE(nullptr, any);
   unsigned port = PortOf(any);
   AsyncSocket_Close(any);
   AsyncSocket *fixed = AsyncSocket_Listen(port, OnConnect, &ev, NULL, NULL);
   ASSERT_NE(nullptr, fixed);
   any = AsyncSocket_Listen(0, OnConnect, &ev, NULL, NULL);
   ASSERT_NE(nullptr, any);
   // Port 0 must leave SO_REUSEADDR off and a fixed port must turn it on. The option is compared
   // as zero or non-zero, since systems may return other values than 1.
   for (auto [s, expected] : {std::pair{any, 0}, std::pair{fixed, 1}}) {
      int reuse = -1;
      socklen_t len = sizeof reuse;
      getsockopt(AsyncSocket_GetFd(s), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
      EXPECT_EQ(expected, reuse != 0);
      AsyncSocket_Close(s);
   }
}

TEST_F(AsyncSocketTest, ReceiveWaitsForExactlyTheLengthAcrossFragments)
{
   int peer;
   AsyncSocket *s = Pair(&peer);
   char buf[10];
   ASSERT_EQ(0, AsyncSocket_Recv(s, buf, sizeof buf, (void *)OnRecv, &ev));
   // The request is for 10 bytes. After 3 and then 3 + 4 = 7 nothing may be delivered; the last
   // part brings the total to 13, of which 10 complete the request and 3 stay behind.
   for (const char *part : {"abc", "defg", "hijXYZ"}) {
      ASSERT_EQ((ssize_t)strlen(part), write(peer, part, strlen(part)));
      if (strlen(part) < 6) {
         RunReady();
         EXPECT_TRUE(ev.received.empty()) << part;
      }
   }
   ASSERT_TRUE(RunUntil([&] { return !ev.received.empty(); }));
   EXPECT_EQ(std::vector<std::string>{"abcdefghij"}, ev.received);

   // The rest waits for the next request, which finds it.
   char more[3];
   // The read registration was removed when the first request ended without a new one. This call
   // registers again, and the waiting bytes make the descriptor readable at once.
   ASSERT_EQ(0, AsyncSocket_Recv(s, more, sizeof more, (void *)OnRecv, &ev));
   ASSERT_TRUE(RunUntil([&] { return ev.received.size() == 2; }));
   EXPECT_EQ("XYZ", ev.received[1]);
   AsyncSocket_Close(s);
   close(peer);
}

TEST_F(AsyncSocketTest, PeerClosingMidBufferReachesTheErrorHandler)
{
   int peer;
   AsyncSocket *s = Pair(&peer);
   AsyncSocket_SetErrorFn(s, OnError, &ev);
   char buf[10];
   ASSERT_EQ(0, AsyncSocket_Recv(s, buf, sizeof buf, (void *)OnRecv, &ev));
   // Four of the ten bytes asked for: the partial data must not be delivered as if it were
   // complete.
   ASSERT_EQ(4, write(peer, "half", 4));
   close(peer);
   ASSERT_TRUE(RunUntil([&] { return !ev.errors.empty(); }));
   EXPECT_TRUE(ev.received.empty());
   EXPECT_EQ(0, ev.errors[0]);   // the peer ended the stream: no system error
   AsyncSocket_Close(s);

   // Without an error handler the socket closes itself (and its descriptor).
   s = Pair(&peer);
   int fd = AsyncSocket_GetFd(s);
   ASSERT_EQ(0, AsyncSocket_Recv(s, buf, sizeof buf, (void *)OnRecv, &ev));
   close(peer);
   // fcntl fails once the descriptor is closed. The socket has been freed by then, so it is
   // watched through the saved number and s is not touched.
   EXPECT_TRUE(RunUntil([&] { return fcntl(fd, F_GETFD) < 0; }));
}

TEST_F(AsyncSocketTest, ACallbackMayCloseItsOwnSocket)
{
   int peer;
   AsyncSocket *s = Pair(&peer);
   AsyncSocket_SetErrorFn(s, OnError, &ev);
   ev.onRecv = [&](AsyncSocket *sock) {
      EXPECT_EQ(0, AsyncSocket_Close(sock));
      EXPECT_EQ(ASOCKERR_CLOSED, AsyncSocket_Close(sock));   // alive until the callback returns
   };
   char buf[4];
   ASSERT_EQ(0, AsyncSocket_Recv(s, buf, sizeof buf, (void *)OnRecv, &ev));
   // Twice the buffer size, so unread data is still there when the callback closes the socket. It
   // must not lead to a second delivery.
   ASSERT_EQ(8, write(peer, "abcdefgh", 8));
   ASSERT_TRUE(RunUntil([&] { return !ev.received.empty(); }));
   RunReady();
   EXPECT_EQ(1u, ev.received.size());
   EXPECT_TRUE(ev.errors.empty());   // closing is not a failure to report
   close(peer);
}

TEST_F(AsyncSocketTest, SendsCompleteInOrder)
{
   int peer;
   AsyncSocket *s = Pair(&peer);
   SendTag tags[3] = {{&ev, 1}, {&ev, 2}, {&ev, 3}};
   char a[] = "one,", b[] = "two,", c[] = "three";
   ASSERT_EQ(0, AsyncSocket_Send(s, a, 4, OnSent, &tags[0]));
   ASSERT_EQ(0, AsyncSocket_Send(s, b, 4, OnSent, &tags[1]));
   ASSERT_EQ(0, AsyncSocket_Send(s, c, 5, OnSent, &tags[2]));
   EXPECT_TRUE(ev.sent.empty());   // from the loop only
   ASSERT_TRUE(RunUntil([&] { return ev.sent.size() == 3; }));
   EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 5}}), ev.sent);
   char got[32] = {};
   // All three buffers arrive back to back: 4 + 4 + 5 = 13 bytes.
   ASSERT_EQ(13, read(peer, got, sizeof got));
   EXPECT_STREQ("one,two,three", got);
   AsyncSocket_Close(s);
   close(peer);
}

TEST_F(AsyncSocketTest, FlushAndCloseWithQueuedSends)
{
   int peer;
   AsyncSocket *s = Pair(&peer);
   // A small send buffer makes sure that the megabyte queued below cannot be taken in one go.
   int small = 4096;
   setsockopt(AsyncSocket_GetFd(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
   char tiny[] = "x";
   SendTag t0{&ev, 0};
   ASSERT_EQ(0, AsyncSocket_Send(s, tiny, 1, OnSent, &t0));
   EXPECT_EQ(0, AsyncSocket_Flush(s, 0));   // fits at once
   EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}}), ev.sent);

   std::vector<char> big(1 << 20, 'b');
   char second[] = "second";
   SendTag t1{&ev, 1}, t2{&ev, 2};
   ASSERT_EQ(0, AsyncSocket_Send(s, big.data(), (int)big.size(), OnSent, &t1));
   ASSERT_EQ(0, AsyncSocket_Send(s, second, 6, OnSent, &t2));
   // One pass fills the socket buffer and leaves the first entry partly written, so neither of the
   // two new callbacks may have run yet.
   EXPECT_EQ(ASOCKERR_TIMEOUT, AsyncSocket_Flush(s, 0));   // the peer reads nothing
   EXPECT_EQ(1u, ev.sent.size());

   EXPECT_EQ(0, AsyncSocket_Close(s));
   // One completion from the flush and two from Close, which returns every queued buffer.
   ASSERT_EQ(3u, ev.sent.size());
   EXPECT_EQ(1, ev.sent[1].first);
   EXPECT_GT(ev.sent[1].second, 0);                      // what went out of it
   EXPECT_LT(ev.sent[1].second, (int)big.size());
   // Nothing of the second buffer was written while the first was unfinished, so it comes back
   // with length 0.
   EXPECT_EQ((std::pair<int, int>{2, 0}), ev.sent[2]);
   RunReady();   // nothing registered is left to fire on the freed socket
   close(peer);
}

TEST_F(AsyncSocketTest, BlockingReceive)
{
   int peer;
   AsyncSocket *s = Pair(&peer);
   char buf[8];
   int got = -1;

   ASSERT_EQ(3, write(peer, "abc", 3));
   // Three of eight bytes are there. The call gives up after 50 ms but still reports what it has
   // stored.
   EXPECT_EQ(ASOCKERR_TIMEOUT, AsyncSocket_RecvBlocking(s, buf, 8, &got, 50));
   EXPECT_EQ(3, got);

   // The write comes from another thread because the unbounded receive below blocks this one.
   std::thread writer([&] {
      struct pollfd p = {peer, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      (void)!write(peer, "12345678", 8);
   });
   EXPECT_EQ(0, AsyncSocket_RecvBlocking(s, buf, 8, &got, -1));   // no bound
   writer.join();
   EXPECT_EQ(0, memcmp(buf, "12345678", 8));

   ASSERT_EQ(2, write(peer, "zz", 2));
   EXPECT_EQ(0, AsyncSocket_RecvBlocking(s, buf, 2, NULL, 1000));
   close(peer);
   // The two bytes were consumed above, so this read meets the end of the stream.
   EXPECT_EQ(ASOCKERR_CLOSED, AsyncSocket_RecvBlocking(s, buf, 2, &got, 1000));
   AsyncSocket_Close(s);
}

TEST_F(AsyncSocketTest, DatagramsBothWays)
{
   AsyncSocket *a = AsyncSocket_BindDatagram(0, &ev, NULL, NULL);
   Events bEv;
   AsyncSocket *b = AsyncSocket_BindDatagram(0, &bEv, NULL, NULL);
   ASSERT_NE(nullptr, a);
   ASSERT_NE(nullptr, b);
   EXPECT_EQ(ASYNCSOCKET_STATE_CONNECTED, AsyncSocket_GetState(b));

   struct From {
      std::vector<std::string> data;
      std::vector<unsigned> ports;
   } from;
   // It captures nothing, which allows the unary plus below to turn it into a plain function
   // pointer that can be passed as void *.
   auto onFrom = [](void *buf, int len, AsyncSocket *, void *cd, struct sockaddr *addr, int) {
      From *f = static_cast<From *>(cd);
      f->data.push_back(std::string((char *)buf, len));
      f->ports.push_back(ntohs(((struct sockaddr_in *)addr)->sin_port));
   };
   char buf[64];
   // Armed once for three datagrams: the request stays in place after each delivery, and the
   // callback copies the data before the buffer is reused.
   ASSERT_EQ(0, AsyncSocket_Recv(b, buf, sizeof buf, (void *)+onFrom, &from));

   uint32_t ip = kLoopback;
   char one[] = "first", two[] = "second", three[] = "third";
   // The three sends cover the three address kinds, all naming the same receiver.
   EXPECT_EQ(0, AsyncSocket_SendTo(a, one, 5, ASYNCSOCKET_ADDR_IPV4, &ip, (int)PortOf(b)));
   EXPECT_EQ(0, AsyncSocket_SendTo(a, two, 6, ASYNCSOCKET_ADDR_HOSTNAME, "localhost",
                                   (int)PortOf(b)));
   struct sockaddr_in to = {};
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = htonl(kLoopback);
   to.sin_port = htons((uint16_t)PortOf(b));
   EXPECT_EQ(0, AsyncSocket_SendTo(a, three, 5, ASYNCSOCKET_ADDR_SOCKADDR, &to, sizeof to));
   ASSERT_TRUE(RunUntil([&] { return from.data.size() == 3; }));
   EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), from.data);
   // The source port seen by the receiver is the one the sender was bound to.
   EXPECT_EQ(PortOf(a), from.ports[0]);
   AsyncSocket_Close(a);
   AsyncSocket_Close(b);
}

TEST_F(AsyncSocketTest, MisuseStopsTheProcess)
{
   struct Case {
      const char *name;
      std::function<void(AsyncSocket *)> call;
   } cases[] = {
      {"recv of nothing", [](AsyncSocket *s) { char b; AsyncSocket_Recv(s, &b, 0, (void *)OnRecv, NULL); }},
      {"recv without callback", [](AsyncSocket *s) { char b; AsyncSocket_Recv(s, &b, 1, NULL, NULL); }},
      {"send of nothing", [](AsyncSocket *s) { char b; AsyncSocket_Send(s, &b, 0, NULL, NULL); }},
      {"flush without socket", [](AsyncSocket *) { AsyncSocket_Flush(NULL, 0); }},
      {"error function without socket", [](AsyncSocket *) { AsyncSocket_SetErrorFn(NULL, NULL, NULL); }},
   };
   for (const Case &c : cases) {
      // A child process takes each call, since NOT_REACHED ends the process it happens in.
      ChildResult r = RunInChild([&] {
         int peer;
         AsyncSocket *s = Pair(&peer);
         c.call(s);
         // Reached only if the misuse was let through. The parent therefore treats a normal exit
         // with status 0 as the failure.
         _exit(0);
      });
      EXPECT_FALSE(r.exited && r.status == 0) << c.name;
      EXPECT_NE(std::string::npos, r.err.find("NOT_REACHED")) << c.name << ": " << r.err;
   }
   // These calls accept NULL and answer with a value instead of stopping.
   EXPECT_EQ(-1, AsyncSocket_GetState(NULL));
   EXPECT_EQ(-1, AsyncSocket_GetID(NULL));
   EXPECT_EQ(EINVAL, AsyncSocket_GetError(NULL));
   EXPECT_EQ(ASOCKERR_GENERIC, AsyncSocket_Close(NULL));
}

/* TLS: a certificate for the accepting side, made once. */
std::string gCert, gKey;

void
MakeCertificate()
{
   // The paths are kept in globals, so the second TLS test reuses the files of the first.
   if (!gCert.empty()) {
      return;
   }
   char tmpl[] = "/tmp/asockTestXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   gCert = std::string(tmpl) + "/server.crt";
   gKey = std::string(tmpl) + "/server.key";
   EVP_PKEY *key = EVP_EC_gen("P-256");
   X509 *cert = X509_new();
   // The field counts from zero, so 2 stands for X.509 version 3.
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
   // Valid from an hour ago until a day from now, which tolerates small clock differences.
   X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
   X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
   X509_set_pubkey(cert, key);
   X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                              (const unsigned char *)"localhost", -1, -1, 0);
   // Issuer and subject are the same and the certificate is signed with its own key: it is
   // self-signed.
   X509_set_issuer_name(cert, X509_get_subject_name(cert));
   X509_sign(cert, key, EVP_sha256());
   FILE *f = fopen(gCert.c_str(), "w");
   PEM_write_X509(f, cert);
   fclose(f);
   f = fopen(gKey.c_str(), "w");
   PEM_write_PrivateKey(f, key, NULL, NULL, 0, NULL, NULL);
   fclose(f);
   X509_free(cert);
   EVP_PKEY_free(key);
}

TEST_F(AsyncSocketTest, ReceiveRearmedInItsCallbackTakesBytesHeldByTls)
{
   MakeCertificate();
   SSL_Init(NULL, NULL, NULL);
   SSL_SetCertificateFiles(gCert.c_str(), gKey.c_str());
   int sv[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
   // Both ends give up a blocking read after five seconds, so a handshake that goes wrong cannot
   // hang the test.
   struct timeval tv = {5, 0};
   setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

   // A bare client: one TLS record carries both messages.
   bool clientOk = false;
   // The handshake needs both sides to act in turn, so the client runs on its own thread while
   // this one accepts.
   std::thread client([&] {
      SSL_CTX *ctx = ::SSL_CTX_new(TLS_client_method());
      ::SSL *ssl = ::SSL_new(ctx);
      ::SSL_set_fd(ssl, sv[1]);
      if (::SSL_connect(ssl) == 1 && ::SSL_write(ssl, "0123456789ABCDEFGHIJ", 20) == 20) {
         char c;
         clientOk = true;
         ::SSL_read(ssl, &c, 1);   // until the server goes away
      }
      ::SSL_free(ssl);
      ::SSL_CTX_free(ctx);
   });
   SSLSock server = SSL_New(sv[0], true);
   // Done before attaching, while the descriptor is still blocking, so the handshake completes
   // within this one call.
   ASSERT_TRUE(SSL_Accept(server));
   AsyncSocket *s = AsyncSocket_AttachToSSLSock(server, NULL, NULL);
   ASSERT_NE(nullptr, s);

   char first[10], second[10];
   ev.onRecv = [&](AsyncSocket *sock) {
      if (ev.received.size() == 1) {
         // Re-arms only after the first message. The bytes of the second have left the descriptor
         // already, so RecvCallback has to find them in its own loop.
         ASSERT_EQ(0, AsyncSocket_Recv(sock, second, sizeof second, (void *)OnRecv, &ev));
      }
   };
   ASSERT_EQ(0, AsyncSocket_Recv(s, first, sizeof first, (void *)OnRecv, &ev));
   ASSERT_TRUE(RunUntil([&] { return ev.received.size() == 2; }));
   EXPECT_EQ((std::vector<std::string>{"0123456789", "ABCDEFGHIJ"}), ev.received);

   ev.onRecv = nullptr;
   // Has to come before the join: the client sits in its read until this end goes away.
   AsyncSocket_Close(s);
   client.join();
   EXPECT_TRUE(clientOk);
}

TEST_F(AsyncSocketTest, ReceiveArmedLaterStillFindsBytesHeldByTls)
{
   MakeCertificate();
   SSL_Init(NULL, NULL, NULL);
   SSL_SetCertificateFiles(gCert.c_str(), gKey.c_str());
   int sv[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
   std::thread client([&] {
      SSL_CTX *ctx = ::SSL_CTX_new(TLS_client_method());
      ::SSL *ssl = ::SSL_new(ctx);
      ::SSL_set_fd(ssl, sv[1]);
      if (::SSL_connect(ssl) == 1 && ::SSL_write(ssl, "0123456789ABCDEFGHIJ", 20) == 20) {
         char c;
         ::SSL_read(ssl, &c, 1);
      }
      ::SSL_free(ssl);
      ::SSL_CTX_free(ctx);
   });
   SSLSock server = SSL_New(sv[0], true);
   ASSERT_TRUE(SSL_Accept(server));
   AsyncSocket *s = AsyncSocket_AttachToSSLSock(server, NULL, NULL);
   ASSERT_NE(nullptr, s);
   char first[10], second[10];
   ASSERT_EQ(0, AsyncSocket_Recv(s, first, sizeof first, (void *)OnRecv, &ev));
   ASSERT_TRUE(RunUntil([&] { return ev.received.size() == 1; }));
   // Made outside the callback, when the loop of RecvCallback has ended and its registration is
   // gone. The descriptor stays silent, so delivery depends on the one-shot callback that
   // AsyncSocket_Recv schedules for held bytes.
   ASSERT_EQ(0, AsyncSocket_Recv(s, second, sizeof second, (void *)OnRecv, &ev));
   ASSERT_TRUE(RunUntil([&] { return ev.received.size() == 2; }));
   EXPECT_EQ("ABCDEFGHIJ", ev.received[1]);
   AsyncSocket_Close(s);
   client.join();
}

}  // namespace
