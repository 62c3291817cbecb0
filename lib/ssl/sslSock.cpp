/*
 * sslSock.cpp --
 *
 *    SSL socket records over one process-wide TLS context.
 *
 *    The client's handshake runs with OpenSSL's verification recording, not
 *    aborting: once the handshake is through, the server's certificate is
 *    judged here (CA store and peer name, else the user's pin) before the
 *    record is marked encrypted.  A refused record is marked failed, so no
 *    byte of application data ever goes to or comes from an unchecked peer.
 *
 *    Every call that may write to the socket (handshakes, reads that answer
 *    with an alert, writes, the closing alert) runs with SIGPIPE held back:
 *    a peer that has hung up fails the call and never ends the process.
 */

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <errno.h>
#include <limits.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "id.h"
#include "netSocket.h"
#include "panic.h"
#include "ssl.h"
#include "sslInt.h"
#include "util.h"

struct SSLSockRec {
   SSL *ssl;
   int fd;
   bool encrypted;
   bool closeFd;
   bool failed;
   char *peerName;
   SSLVerifyResult verify;
};

namespace {

const char kDefaultCertFile[] = "/etc/tamric-server-console/ssl/rui.crt";
const char kDefaultKeyFile[] = "/etc/tamric-server-console/ssl/rui.key";
// TLS 1.2 offers only suites with forward secrecy and authenticated
// encryption, for ECDSA keys (the stand-in host's P-256 one) and RSA keys
// alike; TLS 1.3 keeps its own default suites, which are all of that kind.
#define TLS12_SUITES                                                                     \
   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"                           \
   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"                           \
   "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"
const char kCipherList[] = TLS12_SUITES;
// Old hosts that speak only TLS 1.0 or 1.1 know nothing but the two AES
// suites, signed with MD5 and SHA-1, which OpenSSL 3 allows only at security
// level 0.  Opted into by a setting; the modern suites still come first.
const char kLegacyCipherList[] = TLS12_SUITES ":AES256-SHA:AES128-SHA:@SECLEVEL=0";
#undef TLS12_SUITES
const int kDefaultHandshakeMs = 119 * 1000;

struct SSLState {
   std::mutex lock;       // guards the fields below after SSL_Init
   SSL_CTX *ctx = nullptr;
   bool initialized = false;
   char *certFile = nullptr;
   char *keyFile = nullptr;
   bool serverCertLoaded = false;
   bool allowTls10 = false;
   char *pinFile = nullptr;
   int handshakeMs = kDefaultHandshakeMs;
};

SSLState gSSL;

void
SetString(char **slot, const char *value)
{
   free(*slot);
   *slot = value == NULL ? NULL : UTIL_STRDUP(value);
}

void
LogErrorQueue(void)
{
   unsigned long code;
   while ((code = ERR_get_error()) != 0) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      Warning("SSL Error: %s\n", text);
   }
}

/* Sets errno for a failed read, write or handshake step, and logs why. */
void
HandleError(SSL *ssl, int result)
{
   int savedErrno = errno;
   int err = SSL_get_error(ssl, result);
   switch (err) {
   case SSL_ERROR_SSL:
      Warning("SSL: Unknown SSL Error\n");
      savedErrno = EIO;
      break;
   case SSL_ERROR_WANT_READ:
   case SSL_ERROR_WANT_WRITE:
      savedErrno = EAGAIN;
      break;
   case SSL_ERROR_SYSCALL:
      if (savedErrno == 0) {
         savedErrno = EIO;
      }
      break;
   default:
      savedErrno = EIO;
      break;
   }
   LogErrorQueue();
   errno = savedErrno;
}

void
ApplyProtocolRange(SSL_CTX *ctx, bool allowTls10)
{
   SSL_CTX_set_min_proto_version(ctx, allowTls10 ? TLS1_VERSION : TLS1_2_VERSION);
   SSL_CTX_set_cipher_list(ctx, allowTls10 ? kLegacyCipherList : kCipherList);
}

int64_t
NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int
HandshakeMs(void)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   return gSSL.handshakeMs;
}

/* Handshake steps until done, failed, or past the bound. */
bool
RunHandshakeSteps(SSLSock sock, int (*step)(SSL *))
{
   int64_t deadline = NowMs() + HandshakeMs();
   for (;;) {
      ERR_clear_error();
      int result = step(sock->ssl);
      if (result == 1) {
         return true;
      }
      int err = SSL_get_error(sock->ssl, result);
      int64_t left = deadline - NowMs();
      if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && left > 0) {
         NetSocket_Wait(sock->fd, err == SSL_ERROR_WANT_WRITE, (int)(left < 100 ? left : 100));
         continue;
      }
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
         Warning("SSL: the handshake did not finish within %d ms\n", HandshakeMs());
         errno = ETIMEDOUT;
         return false;
      }
      HandleError(sock->ssl, result);
      return false;
   }
}

/*
 * Runs a handshake step until it completes, fails, or the time bound
 * passes.  The descriptor is non-blocking for the duration, whatever the
 * caller made it, so that a peer that sends nothing can never hold the
 * handshake past its bound; its own mode is restored afterwards.
 */
bool
RunHandshake(SSLSock sock, int (*step)(SSL *))
{
   bool wasBlocking = !NetSocket_IsNonBlocking(sock->fd);
   if (wasBlocking && !NetSocket_SetNonBlocking(sock->fd, true)) {
      Warning("SSL: cannot bound the handshake in time: %s\n", strerror(errno));
      return false;
   }
   NetSocketSigpipeHold hold;
   NetSocket_HoldSigpipe(&hold);
   bool ok = RunHandshakeSteps(sock, step);
   NetSocket_ReleaseSigpipe(&hold);
   if (wasBlocking) {
      int saved = errno;
      NetSocket_SetNonBlocking(sock->fd, false);
      errno = saved;
   }
   return ok;
}

bool
IsAddress(const char *name)
{
   unsigned char buf[sizeof(struct in6_addr)];
   return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

std::string
Fingerprint(X509 *cert)
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int len = 0;
   if (!X509_digest(cert, EVP_sha256(), md, &len)) {
      return "";
   }
   static const char hex[] = "0123456789ABCDEF";
   std::string text;
   for (unsigned int i = 0; i < len; i++) {
      if (i > 0) {
         text += ':';
      }
      text += hex[md[i] >> 4];
      text += hex[md[i] & 0xf];
   }
   return text;
}

char *
CurrentPinFile(void)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   return gSSL.pinFile != nullptr ? UTIL_STRDUP(gSSL.pinFile) : SSLPinDefaultFile();
}

/* Asks the user whether to trust a certificate that nothing vouches for. */
bool
UserAcceptsCertificate(const char *host, const std::string &fingerprint)
{
   static const char *const buttons[] = {
      "@&!*@*@(button.connect)Connect",
      "@&!*@*@(button.cancel)Cancel",
      NULL,
   };
   int answer = Msg_Question(buttons, 1,
                             "@&!*@*@(msg.ssl.unknownCertificate)The identity of host \"%s\" "
                             "cannot be verified.\nIts certificate has the SHA-256 "
                             "fingerprint\n%s\n\nConnect anyway, and trust this certificate "
                             "for this host from now on?\n",
                             host, fingerprint.c_str());
   return answer == 0;
}

/* Judges the server's certificate once the client handshake is through. */
SSLVerifyResult
CheckServer(SSLSock sock)
{
   const char *host = sock->peerName;
   X509 *cert = SSL_get1_peer_certificate(sock->ssl);
   if (cert == NULL) {
      Msg_Append("@&!*@*@(msg.ssl.noCertificate)The server \"%s\" did not present a "
                 "certificate.\n", host);
      return SSLVERIFY_NO_CERTIFICATE;
   }
   long verified = SSL_get_verify_result(sock->ssl);
   if (verified == X509_V_OK) {
      X509_free(cert);
      return SSLVERIFY_CA_TRUSTED;
   }
   std::string fingerprint = Fingerprint(cert);
   X509_free(cert);
   Log("SSL: certificate of %s not verified (%s); fingerprint %s\n", host,
       X509_verify_cert_error_string(verified), fingerprint.c_str());
   if (fingerprint.empty()) {
      return SSLVERIFY_NO_CERTIFICATE;
   }

   char *pinFile = CurrentPinFile();
   char *pinned = pinFile == NULL ? NULL : SSLPinLookup(pinFile, host);
   SSLVerifyResult result;
   if (pinned != NULL && fingerprint == pinned) {
      result = SSLVERIFY_PINNED;
   } else if (pinned != NULL) {
      Warning("SSL: certificate of host %s has changed: pinned %s, presented %s\n", host,
              pinned, fingerprint.c_str());
      Msg_Append("@&!*@*@(msg.ssl.certificateChanged)The certificate of host \"%s\" has "
                 "changed since it was accepted.\nAccepted fingerprint: %s\nPresented "
                 "fingerprint: %s\nThe connection was refused.  If the host's certificate "
                 "was replaced on purpose, remove the host's line from \"%s\" and connect "
                 "again.\n",
                 host, pinned, fingerprint.c_str(), pinFile);
      result = SSLVERIFY_CHANGED;
   } else if (UserAcceptsCertificate(host, fingerprint)) {
      if (pinFile == NULL || !SSLPinStore(pinFile, host, fingerprint.c_str())) {
         // The user said yes for this connection; next time we ask again.
         Warning("SSL: could not remember the certificate of host %s\n", host);
      }
      result = SSLVERIFY_NEWLY_PINNED;
   } else {
      Msg_Append("@&!*@*@(msg.ssl.declined)The certificate of host \"%s\" was not "
                 "accepted.\n", host);
      result = SSLVERIFY_DECLINED;
   }
   free(pinned);
   free(pinFile);
   return result;
}

} // namespace

const char *
SSL_VerifyResultText(SSLVerifyResult result)
{
   switch (result) {
   case SSLVERIFY_NOT_DONE: return "not checked";
   case SSLVERIFY_CA_TRUSTED: return "verified by a trusted authority";
   case SSLVERIFY_PINNED: return "matches the accepted certificate";
   case SSLVERIFY_NEWLY_PINNED: return "accepted by the user";
   case SSLVERIFY_NO_PEER_NAME: return "no host name to check the certificate against";
   case SSLVERIFY_NO_CERTIFICATE: return "the server presented no certificate";
   case SSLVERIFY_CHANGED: return "the certificate differs from the accepted one";
   case SSLVERIFY_DECLINED: return "the user did not accept the certificate";
   }
   return "unknown";
}

void
SSL_Init(SSLLibFn getLibFn, const char *arg1, const char *arg2)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   if (!gSSL.initialized) {
#ifdef _WIN32
      // On Windows the layer lives in DLLs that a host may unload: OpenSSL
      // must leave no exit handler behind pointing into the unloaded code.
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, NULL);
#endif
      gSSL.allowTls10 = Preference_GetBool(false, "ssl.allowTLS10");
      SSL_CTX *ctx = SSL_CTX_new(TLS_method());
      if (ctx == NULL) {
         LogErrorQueue();
         Panic("Error Starting Up SSL context\n");
      }
      SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_quiet_shutdown(ctx, 1);
      // A peer that closes without close_notify reads as end of stream.
      SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
      if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
         LogErrorQueue();
         Log("SSL: the system's CA store could not be loaded\n");
      }
      ApplyProtocolRange(ctx, gSSL.allowTls10);
      gSSL.ctx = ctx;
      gSSL.initialized = true;
   }
   SetString(&gSSL.certFile, kDefaultCertFile);
   SetString(&gSSL.keyFile, kDefaultKeyFile);
   gSSL.serverCertLoaded = false;
}

void
SSL_Exit(void)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   if (gSSL.initialized) {
      SSL_CTX_free(gSSL.ctx);
      gSSL.ctx = nullptr;
      SetString(&gSSL.certFile, NULL);
      SetString(&gSSL.keyFile, NULL);
      SetString(&gSSL.pinFile, NULL);
      gSSL.serverCertLoaded = false;
      gSSL.handshakeMs = kDefaultHandshakeMs;
      gSSL.initialized = false;
   }
}

void
SSL_SetCertificateFiles(const char *certFile, const char *keyFile)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   ASSERT(gSSL.initialized);
   SetString(&gSSL.certFile, certFile);
   SetString(&gSSL.keyFile, keyFile);
   // The next accept loads the new pair.
   gSSL.serverCertLoaded = false;
}

void
SSL_SetAllowTls10(bool allow)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   ASSERT(gSSL.initialized);
   gSSL.allowTls10 = allow;
   ApplyProtocolRange(gSSL.ctx, allow);
}

bool
SSL_AddTrustedCAFile(const char *path)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   ASSERT(gSSL.initialized);
   if (SSL_CTX_load_verify_locations(gSSL.ctx, path, NULL) != 1) {
      LogErrorQueue();
      Warning("SSL: cannot load trusted certificates from %s\n", path);
      return false;
   }
   return true;
}

void
SSL_SetHandshakeTimeout(int ms)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   gSSL.handshakeMs = ms > 0 ? ms : kDefaultHandshakeMs;
}

void
SSL_SetPinFile(const char *path)
{
   std::lock_guard<std::mutex> guard(gSSL.lock);
   SetString(&gSSL.pinFile, path);
}

SSLSock
SSL_New(int fd, bool closeFd)
{
   SSLSock sock = static_cast<SSLSock>(Util_SafeCalloc(1, sizeof *sock));
   sock->fd = fd;
   sock->closeFd = closeFd;
   sock->verify = SSLVERIFY_NOT_DONE;
   return sock;
}

void
SSL_SetPeerName(SSLSock sock, const char *hostName)
{
   SetString(&sock->peerName, hostName);
}

SSLVerifyResult
SSL_GetVerifyResult(SSLSock sock)
{
   return sock->verify;
}

bool
SSL_Connect(SSLSock sock)
{
   ASSERT(gSSL.initialized);
   ASSERT(sock->ssl == NULL);

   if (!SSLPinIsUsableHost(sock->peerName)) {
      Warning("SSL: no host name to check the server's certificate against\n");
      Msg_Append("@&!*@*@(msg.ssl.noPeerName)Cannot check the identity of the server: no "
                 "host name was given.\n");
      sock->verify = SSLVERIFY_NO_PEER_NAME;
      sock->failed = true;
      return false;
   }

   sock->ssl = SSL_new(gSSL.ctx);
   if (sock->ssl == NULL) {
      LogErrorQueue();
      Warning("Error creating sslCnx from ssl_ctx\n");
      sock->failed = true;
      return false;
   }
   SSL_set_connect_state(sock->ssl);
   if (!SSL_set_fd(sock->ssl, sock->fd)) {
      Warning("Error setting fd for SSL connection\n");
      sock->failed = true;
      return false;
   }
   if (IsAddress(sock->peerName)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(sock->ssl), sock->peerName);
   } else {
      SSL_set1_host(sock->ssl, sock->peerName);
      SSL_set_tlsext_host_name(sock->ssl, sock->peerName);
   }

   if (!RunHandshake(sock, SSL_connect)) {
      Warning("SSL: connect failed\n");
      sock->failed = true;
      return false;
   }

   sock->verify = CheckServer(sock);
   if (sock->verify != SSLVERIFY_CA_TRUSTED && sock->verify != SSLVERIFY_PINNED &&
       sock->verify != SSLVERIFY_NEWLY_PINNED) {
      Warning("SSL: refused the certificate of %s: %s\n", sock->peerName,
              SSL_VerifyResultText(sock->verify));
      sock->failed = true;
      return false;
   }

   const SSL_CIPHER *cipher = SSL_get_current_cipher(sock->ssl);
   int bits = 0;
   SSL_CIPHER_get_bits(cipher, &bits);
   Log("SSL: connected to %s with %s, %s (%d bits)\n", sock->peerName,
       SSL_get_version(sock->ssl), SSL_CIPHER_get_name(cipher), bits);
   sock->encrypted = true;
   return true;
}

bool
SSL_Accept(SSLSock sock)
{
   ASSERT(gSSL.initialized);
   ASSERT(sock->ssl == NULL);

   {
      std::lock_guard<std::mutex> guard(gSSL.lock);
      if (!gSSL.serverCertLoaded) {
#ifndef _WIN32
         bool wasSuperUser = Id_BeginSuperUser();
#endif
         bool ok = true;
         if (SSL_CTX_use_certificate_file(gSSL.ctx, gSSL.certFile, SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_use_PrivateKey_file(gSSL.ctx, gSSL.keyFile, SSL_FILETYPE_PEM) != 1) {
            LogErrorQueue();
            Warning("Error loading server certificate\n");
            ok = false;
         } else if (SSL_CTX_check_private_key(gSSL.ctx) != 1) {
            LogErrorQueue();
            Warning("Error verifying server certificate\n");
            ok = false;
         }
#ifndef _WIN32
         Id_EndSuperUser(wasSuperUser);
#endif
         if (!ok) {
            sock->failed = true;
            return false;
         }
         gSSL.serverCertLoaded = true;
      }
   }

   sock->ssl = SSL_new(gSSL.ctx);
   if (sock->ssl == NULL) {
      LogErrorQueue();
      Warning("Error Creating SSL connection structure\n");
      sock->failed = true;
      return false;
   }
   SSL_set_accept_state(sock->ssl);
   if (!SSL_set_fd(sock->ssl, sock->fd)) {
      Warning("Error setting fd for SSL connection\n");
      sock->failed = true;
      return false;
   }
   if (!RunHandshake(sock, SSL_accept)) {
      Warning("SSL: accept failed\n");
      sock->failed = true;
      return false;
   }
   sock->encrypted = true;
   return true;
}

ssize_t
SSL_Read(SSLSock sock, char *buf, size_t num)
{
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (!sock->encrypted) {
      return NetSocket_Recv(sock->fd, buf, num);
   }
   NetSocketSigpipeHold hold;
   NetSocket_HoldSigpipe(&hold);
   int result = SSL_read(sock->ssl, buf, num > INT_MAX ? INT_MAX : (int)num);
   NetSocket_ReleaseSigpipe(&hold);
   if (result > 0) {
      return result;
   }
   if (SSL_get_error(sock->ssl, result) == SSL_ERROR_ZERO_RETURN) {
      return 0;
   }
   HandleError(sock->ssl, result);
   return -1;
}

ssize_t
SSL_Write(SSLSock sock, const char *buf, size_t num)
{
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (!sock->encrypted) {
      return NetSocket_Send(sock->fd, buf, num);
   }
   NetSocketSigpipeHold hold;
   NetSocket_HoldSigpipe(&hold);
   int result = SSL_write(sock->ssl, buf, num > INT_MAX ? INT_MAX : (int)num);
   NetSocket_ReleaseSigpipe(&hold);
   if (result > 0) {
      return result;
   }
   HandleError(sock->ssl, result);
   return -1;
}

int
SSL_Pending(SSLSock sock)
{
   return sock->encrypted ? SSL_pending(sock->ssl) : 0;
}

int
SSL_Shutdown(SSLSock sock)
{
   int result = 0;
   if (sock->ssl != NULL) {
      if (sock->encrypted) {
         NetSocketSigpipeHold hold;
         NetSocket_HoldSigpipe(&hold);
         SSL_shutdown(sock->ssl);
         NetSocket_ReleaseSigpipe(&hold);
      }
      // A handshake that failed leaves a session to free as well.
      SSL_free(sock->ssl);
   }
   if (sock->closeFd) {
      result = NetSocket_Close(sock->fd);
   }
   free(sock->peerName);
   free(sock);
   return result;
}

int
SSL_GetFd(SSLSock sock)
{
   return sock->fd;
}
