/*
 * ssl.h --
 *
 *    The socket abstraction every byte stream to a host goes through: a
 *    descriptor read and written plainly or through a TLS session, so that
 *    callers never need to know whether a connection is encrypted.
 *
 *    One process-wide TLS context (OpenSSL, linked) serves the client role
 *    (connections to hosts) and the server role (the few places that accept).
 *    Protocol: TLS 1.2 or later; TLS 1.2 offers only ECDHE key exchange with
 *    AES-GCM or ChaCha20-Poly1305 (ECDSA or RSA keys), TLS 1.3 its default
 *    suites.  TLS 1.0 and 1.1 are refused unless the setting
 *    "ssl.allowTLS10" (or SSL_SetAllowTls10) allows them for old hosts,
 *    which then also get the suites "AES256-SHA" and "AES128-SHA"; SSL 3
 *    does not exist.
 *
 *    Every handshake (either role) is bounded in time, 119 seconds unless
 *    SSL_SetHandshakeTimeout says otherwise, whether the descriptor blocks
 *    or not.
 *
 *    The client always checks the server.  A certificate that the system's
 *    CA store (and any file given to SSL_AddTrustedCAFile) verifies for the
 *    peer name is accepted.  Any other certificate is accepted only when its
 *    SHA-256 fingerprint is the one pinned for that host in the pin file, or
 *    when there is no pin yet and the user agrees through the message layer
 *    (Msg_Question, default answer: refuse); the agreed fingerprint is then
 *    pinned.  A fingerprint that differs from the pinned one is refused.
 *
 *    Pin file (default "~/.tamric/sslPinnedHosts", mode 0600), one line per
 *    host, fields separated by one blank:
 *        <host name> sha256 <32 bytes as upper-case hex pairs joined by ":">
 *    Lines starting with "#" and empty lines are ignored; a malformed line is
 *    logged and ignored.  The file is rewritten whole through a temporary
 *    file and a rename.
 *
 *    A record is used by one thread at a time; the context is set up once by
 *    SSL_Init.  Failures are logged with the prefix "SSL" and, for refused
 *    certificates, appended to the pending message.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

typedef struct SSLSockRec *SSLSock;

/* What the client's check of the server's certificate concluded. */
typedef enum SSLVerifyResult {
   SSLVERIFY_NOT_DONE = 0,       /* no client handshake yet */
   SSLVERIFY_CA_TRUSTED,         /* the CA store verified it for the peer name */
   SSLVERIFY_PINNED,             /* its fingerprint is the pinned one */
   SSLVERIFY_NEWLY_PINNED,       /* the user accepted it; now pinned */
   SSLVERIFY_NO_PEER_NAME,       /* refused: no (usable) peer name to check */
   SSLVERIFY_NO_CERTIFICATE,     /* refused: the server sent none */
   SSLVERIFY_CHANGED,            /* refused: differs from the pinned one */
   SSLVERIFY_DECLINED,           /* refused: the user did not accept it */
} SSLVerifyResult;

const char *SSL_VerifyResultText(SSLVerifyResult result);

/*
 * Sets the layer up.  The library-directory function and its arguments are
 * kept for callers of the run-time loading form; OpenSSL is linked, so they
 * are not used.  The first call creates the context; every call restores the
 * default certificate and key file names.
 */
typedef char *(*SSLLibFn)(const char *arg1, const char *arg2);
void SSL_Init(SSLLibFn getLibFn, const char *arg1, const char *arg2);
void SSL_Exit(void);
/* The server certificate and key files (PEM); the layer must be set up. */
void SSL_SetCertificateFiles(const char *certFile, const char *keyFile);
/* Allows TLS 1.0 and 1.1 for hosts that speak nothing newer (off by default). */
void SSL_SetAllowTls10(bool allow);
/* Adds a PEM file of trusted CA certificates to the system's store. */
bool SSL_AddTrustedCAFile(const char *path);
/* Bounds every later handshake to `ms` milliseconds (0 or less: 119 s). */
void SSL_SetHandshakeTimeout(int ms);
/* Replaces the pin file (NULL: the default in the home directory). */
void SSL_SetPinFile(const char *path);

/* A plain record on `fd`; SSL_Shutdown closes fd when `closeFd` is set. */
SSLSock SSL_New(int fd, bool closeFd);
/* The host name (or address) the server's certificate must be good for. */
void SSL_SetPeerName(SSLSock sock, const char *hostName);
/* Client handshake and certificate check; true when both passed. */
bool SSL_Connect(SSLSock sock);
/* Server handshake; true when it completed. */
bool SSL_Accept(SSLSock sock);
SSLVerifyResult SSL_GetVerifyResult(SSLSock sock);

/* A byte count (0 at end of stream), or -1 with errno set (EAGAIN when the
 * session would block, EPERM on a record whose handshake failed). */
ssize_t SSL_Read(SSLSock sock, char *buf, size_t num);
ssize_t SSL_Write(SSLSock sock, const char *buf, size_t num);
/* Bytes buffered inside the session (0 when not encrypted). */
int SSL_Pending(SSLSock sock);
/* Frees the record; 0, or close()'s result when the record owns the fd. */
int SSL_Shutdown(SSLSock sock);
int SSL_GetFd(SSLSock sock);
