/*
 * sslWin32Test.cpp --
 *
 *    The SSL layer on Winsock: both roles of the layer over a loopback TCP
 *    connection in one process (the server on a thread of its own), with
 *    certificates made when the tests start.  The record reads and writes
 *    Winsock sockets, bounds its handshake on a non-blocking socket, and
 *    keeps its pin file under the user's profile or where it is told.
 */

#include <winsock2.h>
#include <ws2tcpip.h>

#include <errno.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "certFingerprint.h"
#include "netSocket.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

std::string gDir;
std::string gCaFile;
std::string gFingerprint;

using testcert::FingerprintOf;

void
WritePem(const std::string &path, X509 *cert, EVP_PKEY *key)
{
   FILE *f = fopen(path.c_str(), "wb");
   ASSERT_NE(nullptr, f);
   if (cert != NULL) {
      PEM_write_X509(f, cert);
   } else {
      PEM_write_PrivateKey(f, key, NULL, NULL, 0, NULL, NULL);
   }
   fclose(f);
}

/* A test authority and a "localhost" certificate it signed. */
void
MakeCertificates(void)
{
   EVP_PKEY *key = EVP_EC_gen("P-256");
   X509 *ca = X509_new();
   X509 *leaf = X509_new();
   for (X509 *cert : {ca, leaf}) {
      X509_set_version(cert, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(cert), cert == ca ? 1 : 2);
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
      X509_set_pubkey(cert, key);
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                 (const unsigned char *)(cert == ca ? "Test CA" : "localhost"),
                                 -1, -1, 0);
      X509_set_issuer_name(cert, X509_get_subject_name(ca));
      X509V3_CTX ctx;
      X509V3_set_ctx(&ctx, ca, cert, NULL, NULL, 0);
      X509_EXTENSION *ext =
         cert == ca ? X509V3_EXT_conf_nid(NULL, &ctx, NID_basic_constraints, "critical,CA:TRUE")
                    : X509V3_EXT_conf_nid(NULL, &ctx, NID_subject_alt_name, "DNS:localhost");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
      X509_sign(cert, key, EVP_sha256());
   }
   gCaFile = gDir + "\\ca.crt";
   WritePem(gCaFile, ca, NULL);
   WritePem(gDir + "\\leaf.crt", leaf, NULL);
   WritePem(gDir + "\\leaf.key", NULL, key);
   gFingerprint = FingerprintOf(leaf);
   X509_free(ca);
   X509_free(leaf);
   EVP_PKEY_free(key);
}

int gAnswer = 1;
int gQuestions = 0;

int
AnswerQuestion(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   gQuestions++;
   return gAnswer;
}

void
Quiet(const char *fmt, va_list args)
{
}

/* A loopback listener and a client socket connected to it. */
struct Loopback {
   SOCKET listener = INVALID_SOCKET;
   int client = -1, server = -1;

   Loopback()
   {
      listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listener, (sockaddr *)&addr, sizeof addr);
      int len = sizeof addr;
      getsockname(listener, (sockaddr *)&addr, &len);
      listen(listener, 1);
      client = (int)socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      EXPECT_EQ(0, connect((SOCKET)client, (sockaddr *)&addr, sizeof addr));
      server = (int)accept(listener, NULL, NULL);
   }
   ~Loopback() { closesocket(listener); }
};

class SSLWin32Test : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      ASSERT_TRUE(NetSocket_Init());
      char base[MAX_PATH];
      GetTempPathA(sizeof base, base);
      gDir = std::string(base) + "sslWin32Test-" + std::to_string(GetCurrentProcessId());
      CreateDirectoryA(gDir.c_str(), NULL);
      MakeCertificates();
   }
   static void TearDownTestSuite()
   {
      for (const char *name : {"ca.crt", "leaf.crt", "leaf.key", "pins"}) {
         DeleteFileA((gDir + "\\" + name).c_str());
      }
      RemoveDirectoryA(gDir.c_str());
   }

   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = AnswerQuestion;
      hooks.msgAppendV = Quiet;
      hooks.warningV = Quiet;
      hooks.logV = Quiet;
      RuntimeHooks_Install(&hooks);
      gAnswer = 1;
      gQuestions = 0;
      SSL_Init(NULL, NULL, NULL);
      SSL_SetCertificateFiles((gDir + "\\leaf.crt").c_str(), (gDir + "\\leaf.key").c_str());
      pinFile = gDir + "\\pins";
      DeleteFileA(pinFile.c_str());
      SSL_SetPinFile(pinFile.c_str());
   }
   void TearDown() override
   {
      SSL_Exit();
      RuntimeHooks_Reset();
   }

   /*
    * A client record against this layer's server on the other end, which
    * echoes one read; what came back in *echoed.
    */
   bool Connect(const char *peer, SSLVerifyResult *verify, std::string *echoed)
   {
      Loopback lo;
      std::thread server([&lo] {
         SSLSock sock = SSL_New(lo.server, true);
         if (SSL_Accept(sock)) {
            char buf[64];
            ssize_t n = SSL_Read(sock, buf, sizeof buf);
            if (n > 0) {
               SSL_Write(sock, buf, (size_t)n);
            }
         }
         SSL_Shutdown(sock);
      });
      SSLSock sock = SSL_New(lo.client, true);
      SSL_SetPeerName(sock, peer);
      bool ok = SSL_Connect(sock);
      *verify = SSL_GetVerifyResult(sock);
      if (ok) {
         EXPECT_EQ(4, SSL_Write(sock, "ping", 4));
         char buf[16] = {};
         ssize_t n = SSL_Read(sock, buf, sizeof buf);
         if (n > 0) {
            echoed->assign(buf, (size_t)n);
         }
         // The server closed after its echo: end of stream, not an error.
         EXPECT_EQ(0, SSL_Read(sock, buf, sizeof buf));
      }
      EXPECT_EQ(0, SSL_Shutdown(sock));
      server.join();
      return ok;
   }

   std::string ReadPinFile()
   {
      std::ifstream in(pinFile);
      std::stringstream all;
      all << in.rdbuf();
      return all.str();
   }

   std::string pinFile;
};

TEST_F(SSLWin32Test, TrustedAuthorityHandshakeCarriesDataBothWays)
{
   ASSERT_TRUE(SSL_AddTrustedCAFile(gCaFile.c_str()));
   SSLVerifyResult verify;
   std::string echoed;
   ASSERT_TRUE(Connect("localhost", &verify, &echoed));
   EXPECT_EQ(SSLVERIFY_CA_TRUSTED, verify);
   EXPECT_EQ("ping", echoed);
   EXPECT_EQ(0, gQuestions);
}

// The authority vouches for "localhost" only: the address is judged by the
// pin file and the user, and a refusal pins nothing.
TEST_F(SSLWin32Test, UnvouchedNameIsAskedAboutOnceThenPinned)
{
   SSLVerifyResult verify;
   std::string echoed;
   gAnswer = 1;
   EXPECT_FALSE(Connect("127.0.0.1", &verify, &echoed));
   EXPECT_EQ(SSLVERIFY_DECLINED, verify);
   EXPECT_EQ("", ReadPinFile());

   gAnswer = 0;
   ASSERT_TRUE(Connect("127.0.0.1", &verify, &echoed));
   EXPECT_EQ(SSLVERIFY_NEWLY_PINNED, verify);
   EXPECT_EQ("127.0.0.1 sha256 " + gFingerprint + "\n", ReadPinFile());

   gQuestions = 0;
   ASSERT_TRUE(Connect("127.0.0.1", &verify, &echoed));
   EXPECT_EQ(SSLVERIFY_PINNED, verify);
   EXPECT_EQ(0, gQuestions);
   EXPECT_EQ("ping", echoed);

   // A pin of another certificate refuses without asking.
   std::string other(gFingerprint);
   other[0] = other[0] == 'A' ? 'B' : 'A';
   std::ofstream(pinFile) << "127.0.0.1 sha256 " << other << "\n";
   EXPECT_FALSE(Connect("127.0.0.1", &verify, &echoed));
   EXPECT_EQ(SSLVERIFY_CHANGED, verify);
}

// A peer that never answers the handshake: the bound ends it even though
// the socket blocks, and the socket blocks again afterwards.
TEST_F(SSLWin32Test, HandshakeWithASilentPeerEndsAtItsBound)
{
   SSL_SetHandshakeTimeout(200);
   Loopback lo;
   SSLSock sock = SSL_New(lo.client, false);
   SSL_SetPeerName(sock, "localhost");
   EXPECT_FALSE(SSL_Connect(sock));
   EXPECT_FALSE(NetSocket_IsNonBlocking(lo.client));
   char c;
   EXPECT_EQ(-1, SSL_Read(sock, &c, 1));
   EXPECT_EQ(EPERM, errno);
   SSL_Shutdown(sock);
   NetSocket_Close(lo.client);
   NetSocket_Close(lo.server);
   SSL_SetHandshakeTimeout(0);
}

TEST_F(SSLWin32Test, PlainRecordPassesBytesThroughAndSeesTheEnd)
{
   Loopback lo;
   SSLSock a = SSL_New(lo.client, true);
   SSLSock b = SSL_New(lo.server, true);
   EXPECT_EQ(5, SSL_Write(a, "hello", 5));
   char buf[8] = {};
   EXPECT_EQ(5, SSL_Read(b, buf, sizeof buf));
   EXPECT_STREQ("hello", buf);
   ASSERT_TRUE(NetSocket_SetNonBlocking(lo.server, true));
   EXPECT_EQ(-1, SSL_Read(b, buf, sizeof buf));
   EXPECT_EQ(EAGAIN, errno);
   EXPECT_EQ(0, SSL_Shutdown(a));
   ASSERT_EQ(1, NetSocket_Wait(lo.server, false, -1));
   EXPECT_EQ(0, SSL_Read(b, buf, sizeof buf));
   EXPECT_EQ(0, SSL_Shutdown(b));
   EXPECT_FALSE(NetSocket_IsNonBlocking(lo.server));
}

} // namespace
