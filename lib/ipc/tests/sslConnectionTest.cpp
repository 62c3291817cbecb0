/*
 * Connections through TLS: two peers of one process on the two ends of a
 * socketpair, one accepting and one connecting, with a certificate for
 * "localhost" made when the tests start and pinned for the client.  Failed
 * handshakes run in a child with a time bound, so a crash or a hang fails the
 * test instead of ending or stalling the program.
 */

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "certFingerprint.h"
#include "childProcess.h"
#include "ipcTestSupport.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

std::string gDir;
std::string gCertFile, gKeyFile, gFingerprint;

using testcert::FingerprintOf;

/* A self-signed certificate for "localhost", its key, and its fingerprint. */
void
MakeCertificate()
{
   EVP_PKEY *key = EVP_EC_gen("P-256");
   X509 *cert = X509_new();
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
   X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
   X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
   X509_set_pubkey(cert, key);
   X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                              (const unsigned char *)"localhost", -1, -1, 0);
   X509_set_issuer_name(cert, X509_get_subject_name(cert));
   X509V3_CTX ctx;
   X509V3_set_ctx(&ctx, cert, cert, NULL, NULL, 0);
   X509_EXTENSION *ext = X509V3_EXT_conf_nid(NULL, &ctx, NID_subject_alt_name, "DNS:localhost");
   X509_add_ext(cert, ext, -1);
   X509_EXTENSION_free(ext);
   X509_sign(cert, key, EVP_sha256());

   gCertFile = gDir + "/ipc.crt";
   gKeyFile = gDir + "/ipc.key";
   gFingerprint = FingerprintOf(cert);
   FILE *f = fopen(gCertFile.c_str(), "w");
   PEM_write_X509(f, cert);
   fclose(f);
   f = fopen(gKeyFile.c_str(), "w");
   PEM_write_PrivateKey(f, key, NULL, NULL, 0, NULL, NULL);
   fclose(f);
   X509_free(cert);
   EVP_PKEY_free(key);
}

std::atomic<int> gQuestions;

int
RefuseQuestion(const char *const *, int defaultIndex, const char *, va_list)
{
   gQuestions++;
   return defaultIndex;
}

struct Received {
   int calls = 0;
   std::string text;
   IPCThread *from = nullptr;
   int32_t blockLength = -1;
   std::string blockEnds;
};
Received gReceived;

void
TextHandler(DAZavoArgs *args)
{
   gReceived.calls++;
   gReceived.text = args->in[0].u.s ? args->in[0].u.s : "(none)";
   gReceived.from = IPC_CallerThread();
}

void
TextBlockHandler(DAZavoArgs *args)
{
   TextHandler(args);
   const char *data = static_cast<const char *>(args->in[1].u.block.data);
   gReceived.blockLength = args->in[1].u.block.length;
   gReceived.blockEnds = std::string(data, 4) + std::string(data + gReceived.blockLength - 4, 4);
}

void
NoteVanish(IPCThread *thread, void *data, bool)
{
   static_cast<std::vector<IPCThread *> *>(data)->push_back(thread);
}

class IpcSslTest : public IpcTest {
protected:
   static void SetUpTestSuite()
   {
      char tmpl[] = "/tmp/ipcSslTest-XXXXXX";
      gDir = mkdtemp(tmpl);
      MakeCertificate();
   }
   static void TearDownTestSuite()
   {
      std::string cmd = "rm -rf '" + gDir + "'";
      (void)system(cmd.c_str());
   }

   void SetUp() override
   {
      IpcTest::SetUp();
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = RefuseQuestion;
      RuntimeHooks_Install(&hooks);
      gQuestions = 0;
      gReceived = Received();
      DeclareOwn("CONTROL", IPC_MODULE_RUK, IPC_ROLE_RUK);
      DAZavo_RegisterHandler(139, 0, TextHandler);        /* ">s" */
      DAZavo_RegisterHandler(141, 0, TextBlockHandler);   /* ">s>b" */
      SSL_Init(NULL, NULL, NULL);
      SSL_SetCertificateFiles(gCertFile.c_str(), gKeyFile.c_str());
      pinFile_ = gDir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                 ".pins";
      Pin(gFingerprint);
      SSL_SetPinFile(pinFile_.c_str());
   }
   void TearDown() override
   {
      IpcTest::TearDown();
      SSL_Exit();
   }

   /*
    * Made where it is used: a copy of an end kept by the parent of a child
    * would keep the other end from ever seeing its peer leave.
    */
   void MakePair()
   {
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
   }

   void Pin(const std::string &fingerprint)
   {
      std::ofstream(pinFile_) << "localhost sha256 " << fingerprint << "\n";
   }

   IPCThread *Declare(const char *name, IPCConnection *conn)
   {
      IPCInitParams decl;
      IPC_InitParams(&decl, name, IPC_MODULE_UI, IPC_ROLE_QUILLAN, false);
      IPCThread *t = IPC_DeclareThread(&decl, conn);
      EXPECT_NE(nullptr, t) << name;
      if (t != nullptr) {
         IPC_SetVanishCallback(t, NoteVanish, &vanishedSeen_);
         EXPECT_EQ(0, IPC_ThreadStartPolling(t)) << name;
      }
      return t;
   }

   /*
    * Both handshakes at once: the client's on a second thread, the server's
    * here.  The server is declared and polled before the client is awaited,
    * so a server whose handshake failed ends its connection and lets the
    * client's handshake finish as well.
    */
   void ConnectBoth(const char *peerName = nullptr)
   {
      std::atomic<bool> clientDone{false};
      IPCConnection *clientConn = nullptr;
      std::thread client([&] {
         clientConn = peerName == nullptr
                         ? IPCConnection_New(IPC_CONN_SSL_CLIENT, fds_[1], false)
                         : IPCConnection_NewToPeer(IPC_CONN_SSL_CLIENT, fds_[1], false, peerName);
         clientDone = true;
      });
      server_ = Declare("SRV", IPCConnection_New(IPC_CONN_SSL_SERVER, fds_[0], false));
      bool finished = RunLoopUntil([&] { return clientDone.load(); });
      client.join();
      EXPECT_TRUE(finished);
      client_ = Declare("CLI", clientConn);
   }

   SSLVerifyResult ClientVerdict() const
   {
      return SSL_GetVerifyResult(client_->connection->sock->ssl);
   }

   std::string pinFile_;
   int fds_[2] = {-1, -1};
   IPCThread *server_ = nullptr;
   IPCThread *client_ = nullptr;
};

TEST_F(IpcSslTest, PeersSpeakBothWaysOverTheHandshakeAndCloseCleanly)
{
   MakePair();
   ConnectBoth();
   ASSERT_NE(nullptr, server_);
   ASSERT_NE(nullptr, client_);
   EXPECT_EQ(SSLVERIFY_PINNED, ClientVerdict());
   EXPECT_EQ(0, gQuestions.load());
   /* Every connection kind is stored as a socket. */
   EXPECT_EQ(IPC_CONN_SOCKET, server_->connection->ops->kind);
   EXPECT_EQ(IPC_CONN_SOCKET, client_->connection->ops->kind);
   EXPECT_EQ(fds_[0], IPC_GetThreadFd(server_));

   /* Sent to one end, the message comes in through the other. */
   DAZavo_SendMsg(139, server_, "to the client");
   ASSERT_TRUE(RunLoopUntil([] { return gReceived.calls == 1; }));
   EXPECT_EQ("to the client", gReceived.text);
   EXPECT_EQ(client_, gReceived.from);
   DAZavo_SendMsg(139, client_, "to the server");
   ASSERT_TRUE(RunLoopUntil([] { return gReceived.calls == 2; }));
   EXPECT_EQ("to the server", gReceived.text);
   EXPECT_EQ(server_, gReceived.from);

   /*
    * The largest message spans many TLS records and many would-block turns
    * on both ends of the one loop.
    */
   int32_t blockLength = (int32_t)(IPC_MAX_PAYLOAD - (4 + 4) - 4);
   std::string block(blockLength, 'x');
   memcpy(block.data(), "HEAD", 4);
   memcpy(block.data() + blockLength - 4, "TAIL", 4);
   DAZavo_SendMsg(141, client_, "big", block.data(), blockLength);
   ASSERT_TRUE(RunLoopUntil([] { return gReceived.calls == 3; }));
   EXPECT_EQ("big", gReceived.text);
   EXPECT_EQ(blockLength, gReceived.blockLength);
   EXPECT_EQ("HEADTAIL", gReceived.blockEnds);
   EXPECT_EQ(server_, gReceived.from);
   int packets, bytes;
   IPC_GetWriteQueueSize(client_, &packets, &bytes);
   EXPECT_EQ(0, packets);
   EXPECT_EQ(0, bytes);

   /* Closing one end closes its descriptor; the other end reads the end. */
   IPC_Disconnect(server_);
   ASSERT_TRUE(RunLoopUntil([&] { return Vanished(client_); }));
   EXPECT_TRUE(Vanished(server_));
   EXPECT_EQ(-1, fcntl(fds_[0], F_GETFD));
}

/*
 * Every way a handshake can fail, and a plain socket whose peer left: the
 * process goes on (no SIGPIPE), and each end vanishes at its first read or
 * write instead of hanging.
 */
TEST_F(IpcSslTest, FailedHandshakeOrLostPeerEndsThePeerWithoutCrashOrHang)
{
   enum Setup { PLAIN_PEER_GONE, GARBAGE_TO_SERVER, CLIENT_PEER_GONE, SERVER_PEER_GONE, PAIR };
   struct Case {
      const char *name;
      Setup setup;
      const char *pinned;       /* NULL: the certificate's own fingerprint */
      bool serverHasCert;
   } cases[] = {
      {"plain socket whose peer hung up", PLAIN_PEER_GONE, NULL, true},
      {"a plain request where a client hello belongs", GARBAGE_TO_SERVER, NULL, true},
      {"client whose peer hung up", CLIENT_PEER_GONE, NULL, true},
      {"server whose peer hung up", SERVER_PEER_GONE, NULL, true},
      {"client refuses a certificate that differs from its pin", PAIR,
       "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
       "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", true},
      {"server without a usable certificate", PAIR, NULL, false},
   };
   for (const Case &c : cases) {
      auto body = [&] {
         if (c.pinned != NULL) {
            Pin(c.pinned);
         }
         if (!c.serverHasCert) {
            std::string missing = gDir + "/missing.crt";
            SSL_SetCertificateFiles(missing.c_str(), missing.c_str());
         }
         MakePair();
         std::vector<IPCThread *> ends;
         switch (c.setup) {
         case PLAIN_PEER_GONE:
            close(fds_[1]);
            ends.push_back(Declare("PLN", IPCConnection_New(IPC_CONN_SOCKET, fds_[0], false)));
            break;
         case GARBAGE_TO_SERVER:
            EXPECT_TRUE(WriteAll(fds_[1], "GET / HTTP/1.0\r\n\r\n"));
            ends.push_back(Declare("SRV", IPCConnection_New(IPC_CONN_SSL_SERVER, fds_[0], false)));
            break;
         case CLIENT_PEER_GONE:
            close(fds_[0]);
            ends.push_back(Declare("CLI", IPCConnection_New(IPC_CONN_SSL_CLIENT, fds_[1], false)));
            break;
         case SERVER_PEER_GONE:
            close(fds_[1]);
            ends.push_back(Declare("SRV", IPCConnection_New(IPC_CONN_SSL_SERVER, fds_[0], false)));
            break;
         case PAIR:
            ConnectBoth();
            EXPECT_NE(SSLVERIFY_PINNED, ClientVerdict());
            ends = {server_, client_};
            break;
         }
         /* Whoever is still there is written to: no byte may pass. */
         for (IPCThread *t : ends) {
            if (t != nullptr && !Vanished(t)) {
               DAZavo_SendMsg(139, t, "must not arrive");
            }
         }
         EXPECT_TRUE(RunLoopUntil([&] {
            for (IPCThread *t : ends) {
               if (!Vanished(t)) {
                  return false;
               }
            }
            return true;
         }));
         EXPECT_EQ(0, gReceived.calls);
         EXPECT_EQ(0, gQuestions.load());
         fflush(stdout);
         _exit(::testing::Test::HasFailure() ? 1 : 0);
      };
      ChildResult r = RunInChild(body, 30000);
      EXPECT_FALSE(r.timedOut) << c.name;
      EXPECT_TRUE(r.exited) << c.name << ": signal " << r.signal;
      EXPECT_EQ(0, r.status) << c.name << "\n" << r.out;
   }
}

/*
 * A client that names its peer checks the certificate against that name: a
 * certificate for "localhost", pinned for "localhost" or even signed by a
 * trusted authority, does not pass for another host.
 */
TEST_F(IpcSslTest, ClientChecksTheCertificateAgainstThePeersName)
{
   struct Case {
      const char *name;
      const char *peerName;
      bool trustAsAuthority;
      SSLVerifyResult verdict;
      int questions;   /* the unknown certificate offered to the user (who declines) */
   } cases[] = {
      {"the pinned name", "localhost", false, SSLVERIFY_PINNED, 0},
      {"the name an authority vouches for", "localhost", true, SSLVERIFY_CA_TRUSTED, 0},
      {"another name than the pinned one", "host2.example", false, SSLVERIFY_DECLINED, 1},
      {"another name than the authority's", "host2.example", true, SSLVERIFY_DECLINED, 1},
   };
   for (const Case &c : cases) {
      auto body = [&] {
         if (c.trustAsAuthority) {
            EXPECT_TRUE(SSL_AddTrustedCAFile(gCertFile.c_str()));
         }
         MakePair();
         ConnectBoth(c.peerName);
         EXPECT_EQ(c.verdict, ClientVerdict());
         EXPECT_EQ(c.questions, gQuestions.load());
         if (c.verdict == SSLVERIFY_DECLINED) {
            /* Nothing passes, and both ends end. */
            DAZavo_SendMsg(139, server_, "must not arrive");
            EXPECT_TRUE(RunLoopUntil([&] { return Vanished(server_) && Vanished(client_); }));
            EXPECT_EQ(0, gReceived.calls);
         } else {
            DAZavo_SendMsg(139, server_, "to the client");
            EXPECT_TRUE(RunLoopUntil([] { return gReceived.calls == 1; }));
            EXPECT_EQ(client_, gReceived.from);
         }
         fflush(stdout);
         _exit(::testing::Test::HasFailure() ? 1 : 0);
      };
      ChildResult r = RunInChild(body, 30000);
      EXPECT_FALSE(r.timedOut) << c.name;
      EXPECT_TRUE(r.exited) << c.name << ": signal " << r.signal;
      EXPECT_EQ(0, r.status) << c.name << "\n" << r.out;
   }
}

} // namespace
