/*
 * The SSL layer over real loopback TCP connections, with certificates made
 * when the tests start.  The server side is either this layer's own accept
 * or a bare OpenSSL server that plays an older or different host.  Every
 * socket has send and receive time-outs, so a stuck handshake fails the test
 * instead of hanging it.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "certFingerprint.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

std::string gDir;

struct CertFiles {
   std::string cert, key, fingerprint;
};

CertFiles gSelfA, gSelfB, gLeaf, gEc;
std::string gCaFile;

void
AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
   X509V3_CTX ctx;
   X509V3_set_ctx(&ctx, issuer, cert, NULL, NULL, 0);
   X509_EXTENSION *ext = X509V3_EXT_conf_nid(NULL, &ctx, nid, value);
   ASSERT_NE(nullptr, ext);
   X509_add_ext(cert, ext, -1);
   X509_EXTENSION_free(ext);
}

using testcert::FingerprintOf;

/* A certificate for "localhost", self-signed or signed by issuer. */
X509 *
MakeCert(const std::string &name, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, bool ca,
         int serial, CertFiles *out)
{
   X509 *cert = X509_new();
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
   X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
   X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
   X509_set_pubkey(cert, key);
   X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                              (const unsigned char *)(ca ? "Test CA" : "localhost"), -1, -1, 0);
   X509_set_issuer_name(cert, X509_get_subject_name(issuer != NULL ? issuer : cert));
   if (ca) {
      AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
   } else {
      AddExt(cert, issuer != NULL ? issuer : cert, NID_subject_alt_name, "DNS:localhost");
   }
   X509_sign(cert, issuerKey != NULL ? issuerKey : key, EVP_sha256());

   out->cert = gDir + "/" + name + ".crt";
   out->key = gDir + "/" + name + ".key";
   out->fingerprint = FingerprintOf(cert);
   FILE *f = fopen(out->cert.c_str(), "w");
   PEM_write_X509(f, cert);
   fclose(f);
   f = fopen(out->key.c_str(), "w");
   PEM_write_PrivateKey(f, key, NULL, NULL, 0, NULL, NULL);
   fclose(f);
   return cert;
}

/* What the user answers to the first-use question, and what was asked. */
int gAnswer = 1;
int gQuestions = 0;
std::string gQuestionText;
std::string gPending;

int
AnswerQuestion(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, Msg_StripMSGID(fmt), args);
   gQuestions++;
   gQuestionText = buf;
   return gAnswer;
}

void
RecordAppend(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, Msg_StripMSGID(fmt), args);
   gPending += buf;
}

void
Quiet(const char *fmt, va_list args)
{
}

void
SetTimeouts(int fd)
{
   struct timeval tv = {10, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/* A loopback listener and a client socket connected to it. */
struct Loopback {
   int listener = -1, client = -1, server = -1;

   Loopback()
   {
      listener = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listener, (struct sockaddr *)&addr, sizeof addr);
      socklen_t len = sizeof addr;
      getsockname(listener, (struct sockaddr *)&addr, &len);
      listen(listener, 1);
      client = socket(AF_INET, SOCK_STREAM, 0);
      SetTimeouts(client);
      EXPECT_EQ(0, connect(client, (struct sockaddr *)&addr, sizeof addr));
      server = accept(listener, NULL, NULL);
      SetTimeouts(server);
   }
   ~Loopback()
   {
      close(listener);
      if (server >= 0) {
         close(server);
      }
   }
};

/* Every TLS 1.2 suite OpenSSL has, old ones included. */
const char kAnySuite[] = "ALL:@SECLEVEL=0";
/* The two AES suites that old hosts speak, without forward secrecy. */
const char kOldSuites[] = "AES256-SHA:AES128-SHA:@SECLEVEL=0";

/* A bare OpenSSL server: one handshake, then echo what it reads once. */
void
BareServer(int fd, const CertFiles &files, int minVersion, int maxVersion, const char *suites)
{
   SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
   SSL_CTX_set_security_level(ctx, 0);
   SSL_CTX_set_cipher_list(ctx, suites);
   SSL_CTX_set_min_proto_version(ctx, minVersion);
   SSL_CTX_set_max_proto_version(ctx, maxVersion);
   SSL_CTX_use_certificate_file(ctx, files.cert.c_str(), SSL_FILETYPE_PEM);
   SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM);
   SSL *ssl = SSL_new(ctx);
   SSL_set_fd(ssl, fd);
   if (SSL_accept(ssl) == 1) {
      char buf[64];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
         SSL_write(ssl, buf, n);
      }
   }
   SSL_free(ssl);
   SSL_CTX_free(ctx);
   ERR_clear_error();
}

class SSLTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // A peer that refuses a certificate closes while the other side may
      // still be writing; the console ignores SIGPIPE the same way.
      signal(SIGPIPE, SIG_IGN);
      char tmpl[] = "/tmp/sslTest-XXXXXX";
      gDir = mkdtemp(tmpl);
      EVP_PKEY *keyA = EVP_RSA_gen(2048);
      EVP_PKEY *keyB = EVP_RSA_gen(2048);
      // Key generation is the slow part: the authority reuses key A.
      EVP_PKEY *caKey = keyA;
      X509_free(MakeCert("a", keyA, NULL, NULL, false, 1, &gSelfA));
      X509_free(MakeCert("b", keyB, NULL, NULL, false, 2, &gSelfB));
      CertFiles ca;
      X509 *caCert = MakeCert("ca", caKey, NULL, NULL, true, 3, &ca);
      gCaFile = ca.cert;
      X509_free(MakeCert("leaf", keyB, caCert, caKey, false, 4, &gLeaf));
      X509_free(caCert);
      // The stand-in host's kind of key.
      EVP_PKEY *ecKey = EVP_EC_gen("P-256");
      X509_free(MakeCert("ec", ecKey, NULL, NULL, false, 5, &gEc));
      EVP_PKEY_free(ecKey);
      EVP_PKEY_free(keyA);
      EVP_PKEY_free(keyB);
   }
   static void TearDownTestSuite()
   {
      std::string cmd = "rm -rf '" + gDir + "'";
      (void)system(cmd.c_str());
   }

   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = AnswerQuestion;
      hooks.msgAppendV = RecordAppend;
      hooks.warningV = Quiet;
      hooks.logV = Quiet;
      RuntimeHooks_Install(&hooks);
      gAnswer = 1;
      gQuestions = 0;
      gQuestionText.clear();
      gPending.clear();
      SSL_Init(NULL, NULL, NULL);
      pinFile = gDir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                "/pins";
      SSL_SetPinFile(pinFile.c_str());
   }
   void TearDown() override
   {
      SSL_Exit();
      RuntimeHooks_Reset();
   }

   std::string ReadPinFile()
   {
      std::ifstream in(pinFile);
      std::stringstream all;
      all << in.rdbuf();
      return all.str();
   }
   void WritePinFile(const std::string &text)
   {
      std::string dir = pinFile.substr(0, pinFile.rfind('/'));
      mkdir(dir.c_str(), 0700);
      std::ofstream(pinFile) << text;
   }

   /* Connects a client record to `server` running on the other end. */
   bool Connect(const char *peer, const std::function<void(int)> &server,
                SSLVerifyResult *verify, std::string *echoed = nullptr)
   {
      Loopback lo;
      std::thread serverThread(server, lo.server);
      SSLSock sock = SSL_New(lo.client, true);
      SSL_SetPeerName(sock, peer);
      bool ok = SSL_Connect(sock);
      *verify = SSL_GetVerifyResult(sock);
      if (ok && echoed != nullptr) {
         EXPECT_EQ(4, SSL_Write(sock, "ping", 4));
         char buf[16] = {};
         ssize_t n = SSL_Read(sock, buf, sizeof buf);
         if (n > 0) {
            echoed->assign(buf, (size_t)n);
         }
      }
      SSL_Shutdown(sock);
      serverThread.join();
      return ok;
   }

   std::string pinFile;
};

std::function<void(int)>
Bare(const CertFiles &files, int minVersion = TLS1_VERSION, int maxVersion = TLS1_3_VERSION,
     const char *suites = kOldSuites)
{
   return [&files, minVersion, maxVersion, suites](int fd) {
      BareServer(fd, files, minVersion, maxVersion, suites);
   };
}

/*
 * A bare OpenSSL client of one protocol version offering `suites` (TLS 1.2
 * and older): the suite agreed on, or "" when the handshake failed.
 */
std::string
BareClient(int fd, int version, const char *suites)
{
   SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_security_level(ctx, 0);
   SSL_CTX_set_min_proto_version(ctx, version);
   SSL_CTX_set_max_proto_version(ctx, version);
   SSL_CTX_set_cipher_list(ctx, suites);
   SSL *ssl = SSL_new(ctx);
   SSL_set_fd(ssl, fd);
   std::string agreed;
   if (SSL_connect(ssl) == 1) {
      agreed = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
   }
   SSL_free(ssl);
   SSL_CTX_free(ctx);
   ERR_clear_error();
   return agreed;
}

} // namespace

TEST_F(SSLTest, HandshakeAndDataBothWaysThenEndOfStream)
{
   // Our own accept on the server side, with certificate A.
   SSL_SetCertificateFiles(gSelfA.cert.c_str(), gSelfA.key.c_str());
   gAnswer = 0;  // the user accepts the unknown certificate once

   Loopback lo;
   std::string serverGot;
   bool accepted = false;
   std::thread server([&] {
      SSLSock s = SSL_New(lo.server, false);
      accepted = SSL_Accept(s);
      char buf[16] = {};
      ssize_t n = accepted ? SSL_Read(s, buf, sizeof buf) : -1;
      if (n > 0) {
         serverGot.assign(buf, (size_t)n);
         SSL_Write(s, "pong!", 5);
      }
      SSL_Shutdown(s);   // quiet: no close_notify is sent
      shutdown(lo.server, SHUT_RDWR);
   });

   SSLSock sock = SSL_New(lo.client, true);
   SSL_SetPeerName(sock, "localhost");
   ASSERT_TRUE(SSL_Connect(sock)) << gPending;
   EXPECT_EQ(SSLVERIFY_NEWLY_PINNED, SSL_GetVerifyResult(sock));
   EXPECT_EQ(1, gQuestions);
   EXPECT_NE(std::string::npos, gQuestionText.find(gSelfA.fingerprint)) << gQuestionText;
   EXPECT_EQ(4, SSL_Write(sock, "ping", 4));
   char buf[16] = {};
   ASSERT_EQ(5, SSL_Read(sock, buf, sizeof buf));
   EXPECT_EQ(std::string("pong!"), buf);
   // The server left without close_notify: that reads as end of stream.
   EXPECT_EQ(0, SSL_Read(sock, buf, sizeof buf));
   EXPECT_EQ(0, SSL_Pending(sock));
   EXPECT_EQ(0, SSL_Shutdown(sock));
   server.join();
   EXPECT_TRUE(accepted);
   EXPECT_EQ("ping", serverGot);
   EXPECT_EQ("localhost sha256 " + gSelfA.fingerprint + "\n", ReadPinFile());

   // The same certificate again: pinned, nobody is asked.
   SSLVerifyResult verify;
   std::string echoed;
   EXPECT_TRUE(Connect("localhost", Bare(gSelfA), &verify, &echoed));
   EXPECT_EQ(SSLVERIFY_PINNED, verify);
   EXPECT_EQ("ping", echoed);
   EXPECT_EQ(1, gQuestions);
}

/*
 * A session whose stream can no longer be written: the write fails and the
 * process goes on.  The suite ignores SIGPIPE for the peers it runs in
 * threads; here it is at its default while the record is written.
 */
TEST_F(SSLTest, WriteToAClosedStreamFailsWithoutEndingTheProcess)
{
   SSL_SetCertificateFiles(gSelfA.cert.c_str(), gSelfA.key.c_str());
   gAnswer = 0;
   Loopback lo;
   std::thread server([&] {
      SSLSock s = SSL_New(lo.server, false);
      if (SSL_Accept(s)) {
         char buf[16];
         while (SSL_Read(s, buf, sizeof buf) > 0) {
         }
      }
      SSL_Shutdown(s);
   });
   SSLSock sock = SSL_New(lo.client, true);
   SSL_SetPeerName(sock, "localhost");
   ASSERT_TRUE(SSL_Connect(sock)) << gPending;
   ASSERT_EQ(0, shutdown(lo.client, SHUT_WR));

   signal(SIGPIPE, SIG_DFL);
   EXPECT_EQ(-1, SSL_Write(sock, "ping", 4));
   sigset_t pending;
   sigpending(&pending);
   EXPECT_FALSE(sigismember(&pending, SIGPIPE));
   signal(SIGPIPE, SIG_IGN);

   SSL_Shutdown(sock);
   server.join();
}

TEST_F(SSLTest, ChangedCertificateIsRefusedWithoutAsking)
{
   const std::string pins = "# accepted earlier\nlocalhost sha256 " + gSelfA.fingerprint +
                            "\nother.example sha256 " + gSelfB.fingerprint + "\n";
   WritePinFile(pins);
   gAnswer = 0;  // even a user who would say yes is not asked

   Loopback lo;
   std::thread server(BareServer, lo.server, std::cref(gSelfB), TLS1_2_VERSION, TLS1_3_VERSION,
                      kOldSuites);
   SSLSock sock = SSL_New(lo.client, true);
   SSL_SetPeerName(sock, "localhost");
   EXPECT_FALSE(SSL_Connect(sock));
   EXPECT_EQ(SSLVERIFY_CHANGED, SSL_GetVerifyResult(sock));
   EXPECT_EQ(0, gQuestions);
   EXPECT_NE(std::string::npos, gPending.find("has changed")) << gPending;
   EXPECT_NE(std::string::npos, gPending.find(gSelfB.fingerprint)) << gPending;

   // A refused record never carries data, and leaves the descriptor alone.
   char buf[4];
   errno = 0;
   EXPECT_EQ(-1, SSL_Read(sock, buf, sizeof buf));
   EXPECT_EQ(EPERM, errno);
   errno = 0;
   EXPECT_EQ(-1, SSL_Write(sock, "x", 1));
   EXPECT_EQ(EPERM, errno);
   SSL_Shutdown(sock);
   server.join();
   EXPECT_EQ(pins, ReadPinFile());
}

TEST_F(SSLTest, UnverifiableCertificateNeedsThePeerNameAndTheUsersYes)
{
   struct Case {
      const char *name;
      const char *peer;
      int answer;
      bool connects;
      SSLVerifyResult verify;
      int questions;
   } cases[] = {
      {"declined (the default answer)", "localhost", 1, false, SSLVERIFY_DECLINED, 1},
      {"no peer name", NULL, 0, false, SSLVERIFY_NO_PEER_NAME, 0},
      {"peer name that cannot key a pin", "bad host", 0, false, SSLVERIFY_NO_PEER_NAME, 0},
      {"accepted by an address", "127.0.0.1", 0, true, SSLVERIFY_NEWLY_PINNED, 1},
   };
   for (const Case &c : cases) {
      gAnswer = c.answer;
      gQuestions = 0;
      SSLVerifyResult verify;
      EXPECT_EQ(c.connects, Connect(c.peer, Bare(gSelfA), &verify)) << c.name;
      EXPECT_EQ(c.verify, verify) << c.name;
      EXPECT_EQ(c.questions, gQuestions) << c.name;
   }
   // Only the accepted one is pinned.
   EXPECT_EQ("127.0.0.1 sha256 " + gSelfA.fingerprint + "\n", ReadPinFile());
}

TEST_F(SSLTest, CertificateFromATrustedAuthorityIsCheckedAgainstThePeerName)
{
   ASSERT_TRUE(SSL_AddTrustedCAFile(gCaFile.c_str()));
   struct Case {
      const char *peer;
      SSLVerifyResult verify;
      int questions;
   } cases[] = {
      {"localhost", SSLVERIFY_CA_TRUSTED, 0},
      // Signed by the authority, but for another name: treated as unknown.
      {"wrong.example", SSLVERIFY_DECLINED, 1},
   };
   for (const Case &c : cases) {
      gQuestions = 0;
      SSLVerifyResult verify;
      Connect(c.peer, Bare(gLeaf), &verify);
      EXPECT_EQ(c.verify, verify) << c.peer;
      EXPECT_EQ(c.questions, gQuestions) << c.peer;
   }
}

TEST_F(SSLTest, ProtocolVersions)
{
   WritePinFile("localhost sha256 " + gSelfA.fingerprint + "\n");
   struct Case {
      const char *name;
      int serverMin, serverMax;
      bool allowTls10;
      bool connects;
      const char *serverSuites;
   } cases[] = {
      {"TLS 1.3", TLS1_VERSION, TLS1_3_VERSION, false, true, kOldSuites},
      {"TLS 1.2 with forward secrecy", TLS1_2_VERSION, TLS1_2_VERSION, false, true, kAnySuite},
      {"TLS 1.2 with only the old AES suites, refused by default", TLS1_2_VERSION,
       TLS1_2_VERSION, false, false, kOldSuites},
      {"TLS 1.0 only, refused by default", TLS1_VERSION, TLS1_VERSION, false, false, kOldSuites},
      {"TLS 1.1 only, refused by default", TLS1_1_VERSION, TLS1_1_VERSION, false, false,
       kOldSuites},
      {"TLS 1.0 only, allowed by the setting", TLS1_VERSION, TLS1_VERSION, true, true,
       kOldSuites},
   };
   for (const Case &c : cases) {
      SSL_SetAllowTls10(c.allowTls10);
      SSLVerifyResult verify;
      std::string echoed;
      EXPECT_EQ(c.connects, Connect("localhost", Bare(gSelfA, c.serverMin, c.serverMax,
                                                      c.serverSuites),
                                    &verify, &echoed))
         << c.name << ": " << gPending;
      EXPECT_EQ(c.connects ? SSLVERIFY_PINNED : SSLVERIFY_NOT_DONE, verify) << c.name;
      EXPECT_EQ(c.connects ? "ping" : "", echoed) << c.name;
   }
}

/*
 * Our own accept, against clients that offer one protocol version and a
 * set of TLS 1.2 suites: with an RSA key and with a P-256 key, TLS 1.2
 * agrees only on ECDHE with AES-GCM or ChaCha20-Poly1305.
 */
TEST_F(SSLTest, AcceptOffersTls12OnlyWithForwardSecrecyAndAead)
{
   struct Case {
      const char *name;
      const CertFiles *files;
      int version;
      const char *clientSuites;
      bool connects;
   } cases[] = {
      {"RSA, TLS 1.2, every suite", &gSelfA, TLS1_2_VERSION, kAnySuite, true},
      {"P-256, TLS 1.2, every suite", &gEc, TLS1_2_VERSION, kAnySuite, true},
      {"P-256, TLS 1.2, ChaCha20 only", &gEc, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305",
       true},
      {"P-256, TLS 1.3", &gEc, TLS1_3_VERSION, kAnySuite, true},
      {"RSA, TLS 1.2, the old AES suites only", &gSelfA, TLS1_2_VERSION, kOldSuites, false},
      {"RSA, TLS 1.2, ECDHE with CBC only", &gSelfA, TLS1_2_VERSION,
       "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256", false},
      {"P-256, TLS 1.2, ECDHE with CBC only", &gEc, TLS1_2_VERSION,
       "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256", false},
      {"RSA, TLS 1.1", &gSelfA, TLS1_1_VERSION, kAnySuite, false},
   };
   for (const Case &c : cases) {
      SSL_SetCertificateFiles(c.files->cert.c_str(), c.files->key.c_str());
      Loopback lo;
      bool accepted = false;
      std::thread server([&] {
         SSLSock s = SSL_New(lo.server, false);
         accepted = SSL_Accept(s);
         SSL_Shutdown(s);
         shutdown(lo.server, SHUT_RDWR);
      });
      std::string agreed = BareClient(lo.client, c.version, c.clientSuites);
      server.join();
      close(lo.client);
      EXPECT_EQ(c.connects, accepted) << c.name;
      EXPECT_EQ(c.connects, !agreed.empty()) << c.name << ": " << agreed;
      if (c.version == TLS1_2_VERSION && !agreed.empty()) {
         EXPECT_EQ(0u, agreed.find("ECDHE-")) << c.name << ": " << agreed;
         EXPECT_TRUE(agreed.find("-GCM-") != std::string::npos ||
                     agreed.find("-CHACHA20-POLY1305") != std::string::npos)
            << c.name << ": " << agreed;
      }
   }
}

/*
 * A peer that connects and then says nothing cannot hold a handshake past
 * its bound, in either role, even on a descriptor that blocks; the
 * descriptor's own mode is given back.  A watchdog far beyond the bound
 * turns a handshake that would wait for ever into a failure.
 */
TEST_F(SSLTest, HandshakeWithASilentPeerEndsAtItsBound)
{
   SSL_SetCertificateFiles(gSelfA.cert.c_str(), gSelfA.key.c_str());
   SSL_SetHandshakeTimeout(300);
   for (bool accept : {true, false}) {
      SCOPED_TRACE(accept ? "accept" : "connect");
      int fds[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      int ended[2];
      ASSERT_EQ(0, pipe(ended));
      bool ok = true;
      std::thread side([&] {
         SSLSock s = SSL_New(fds[0], false);
         SSL_SetPeerName(s, "localhost");
         ok = accept ? SSL_Accept(s) : SSL_Connect(s);
         SSL_Shutdown(s);
         close(ended[1]);
      });
      // The peer on fds[1] answers nothing; what the client sends fits in
      // the socket's buffer.
      struct pollfd pfd = {ended[0], POLLIN, 0};
      bool endedAlone = poll(&pfd, 1, 30000) == 1;
      if (!endedAlone) {
         shutdown(fds[0], SHUT_RDWR);   // the watchdog
      }
      side.join();
      close(ended[0]);
      EXPECT_TRUE(endedAlone);
      EXPECT_FALSE(ok);
      EXPECT_EQ(0, fcntl(fds[0], F_GETFL) & O_NONBLOCK);
      close(fds[0]);
      close(fds[1]);
   }
}

TEST_F(SSLTest, ServerWithoutUsableCertificateFailsAndTriesAgainLater)
{
   SSL_SetCertificateFiles((gDir + "/missing.crt").c_str(), gSelfA.key.c_str());
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   SSLSock s = SSL_New(fds[0], true);
   EXPECT_FALSE(SSL_Accept(s));
   errno = 0;
   EXPECT_EQ(-1, SSL_Read(s, NULL, 0));
   EXPECT_EQ(EPERM, errno);
   SSL_Shutdown(s);

   // A key that does not belong to the certificate is refused too.
   SSL_SetCertificateFiles(gSelfA.cert.c_str(), gSelfB.key.c_str());
   s = SSL_New(fds[1], true);
   EXPECT_FALSE(SSL_Accept(s));
   SSL_Shutdown(s);
}

TEST_F(SSLTest, PlainRecordPassesBytesThrough)
{
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   SSLSock a = SSL_New(fds[0], true);
   SSLSock b = SSL_New(fds[1], false);
   EXPECT_EQ(fds[1], SSL_GetFd(b));
   EXPECT_EQ(3, SSL_Write(a, "abc", 3));
   char buf[8] = {};
   EXPECT_EQ(3, SSL_Read(b, buf, sizeof buf));
   EXPECT_STREQ("abc", buf);
   EXPECT_EQ(0, SSL_Pending(b));
   EXPECT_EQ(0, SSL_Shutdown(a));
   EXPECT_EQ(0, SSL_Shutdown(b));
   // The record did not own fds[1]: it is still open.
   EXPECT_EQ(0, close(fds[1]));
}

TEST_F(SSLTest, MalformedPinLinesAreNeverTrusted)
{
   // A line for localhost whose fingerprint field is cut must not match,
   // nor make a changed certificate look pinned: it is skipped, and the user
   // is asked as for a host never seen.
   WritePinFile("localhost sha256 " + gSelfA.fingerprint.substr(0, 20) + "\n" +
                "localhost md5 " + gSelfA.fingerprint + "\n" +
                "garbage\n");
   SSLVerifyResult verify;
   EXPECT_FALSE(Connect("localhost", Bare(gSelfA), &verify));
   EXPECT_EQ(SSLVERIFY_DECLINED, verify);
   EXPECT_EQ(1, gQuestions);
}
