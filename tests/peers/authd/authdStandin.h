/*
 * authdStandin.h --
 *
 *    A stand-in for the host's authentication service and its neighbours,
 *    built from our own modules, for tests and demonstrations: it never
 *    listens anywhere but 127.0.0.1 and never connects anywhere but the
 *    loopback address.
 *
 *      - ScriptedAuthd: plays fixed conversations (one script per accepted
 *        connection): send bytes (whole, split into pieces, or cut off
 *        mid-line), read a line, switch to TLS, drop TLS, echo, close.
 *        Every line it receives is recorded with its CR LF.
 *      - ServeAuthdConversation: the service itself: banner, optional TLS,
 *        USER / PASS / XPAS against a user table, GLOBAL, CONNECT,
 *        CONNECT_NOSTART, START, STARTDEBUG, CONNECT_ZPRA, PROXY, then the
 *        connection is handed to an echo service, except the display
 *        service ("CONNECT PATH duz"), which greets with "duz PATH" as the
 *        host publisher does and then holds it.  A session keeps the name
 *        it logged in with; the time before the login, and the number and
 *        pace of wrong passwords, are bounded.
 *      - HttpProxyStandin: answers CONNECT with a configured status and
 *        headers and, on 2xx, relays to the loopback target.
 *      - ServerdStandin: the server daemon's UNIX socket under a run
 *        directory: sends its process id, takes a passed descriptor and the
 *        connection record, and greets through the passed descriptor.
 *      - MakeTestCertificate: a CA and a server certificate for 127.0.0.1
 *        and localhost, made at run time.
 *      - HandToServerd: passes an accepted connection to the server daemon;
 *        ReceiveHandOver takes one on the receiving side.
 */
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authdVmProcess.h"

namespace authdstandin {

/* Banners. */
std::string Banner(const std::string &version, bool ssl, const std::string &extra = "");

/*
 * The client's own line limits, which every reply of a stand-in keeps: it
 * sends at most 1015 characters before the CR LF and takes at most 1023
 * bytes per line, CR LF included.
 */
const size_t kClientSendMax = 1015;
const size_t kClientLineMax = 1023;
/* `text` (no line break in it) as a reply line: cut to fit, CR LF added. */
std::string ReplyLine(const std::string &text);
/*
 * A received command line (with its line end) split at its first space.
 * False for a line the client never sends: a control character (a NUL, a
 * CR, an escape, ...) inside it, or more text than the client sends; the
 * stand-ins refuse such a line without echoing any of it (kRefusedLine).
 */
bool ParseCommand(const std::string &line, std::string *verb, std::string *arg);
extern const char kRefusedLine[];

struct Step {
   enum Kind { SEND, SEND_SPLIT, RECV, START_TLS, DROP_TLS, ECHO, CLOSE, RECV_FD } kind;
   std::string bytes;
   unsigned seed = 0;
};
inline Step Send(const std::string &bytes) { return {Step::SEND, bytes}; }
/* Sends in pieces cut at points drawn from `seed`. */
inline Step SendSplit(const std::string &bytes, unsigned seed) { return {Step::SEND_SPLIT, bytes, seed}; }
inline Step Recv() { return {Step::RECV, ""}; }
inline Step StartTls() { return {Step::START_TLS, ""}; }
/* Forgets the TLS session without a closing alert; the stream stays. */
inline Step DropTls() { return {Step::DROP_TLS, ""}; }
inline Step Echo() { return {Step::ECHO, ""}; }
inline Step Close() { return {Step::CLOSE, ""}; }
typedef std::vector<Step> Script;

/* Listens on 127.0.0.1 on an ephemeral port (or `port`). */
int ListenLoopback(int port, int *boundPort);

class ScriptedAuthd {
public:
   ScriptedAuthd();
   ~ScriptedAuthd();
   bool Listen();
   int Port() const { return mPort; }
   /* Plays the scripts, one per connection, on a thread. */
   void Start(std::vector<Script> scripts);
   /* Waits for the thread; false when it had to be stopped at the bound. */
   bool Join(int timeoutMs = 20000);
   std::vector<std::string> Lines();
   std::string Failure();

private:
   void Run();
   bool Play(int fd, const Script &script);
   int mListenFd = -1;
   int mPort = 0;
   std::vector<Script> mScripts;
   std::thread mThread;
   std::mutex mLock;
   std::vector<std::string> mLines;
   std::string mFailure;
};

struct AuthdConfig {
   std::string banner;                        // empty: version 1.10 with the offers as set
   /* The display protocols the banner offers (CNX_DISPLAY_* bits; 0: no offer). */
   int displayProtocols = 0;
   bool offerSsl = false;
   bool requireLogin = true;
   std::map<std::string, std::string> users;  // name -> password
   std::string recordFile;                    // every received line appended here
   std::string ticket;                        // when set, CONNECT answers "630 Ticket <ticket>"
   std::string usersFile;                     // a user file (standinUsers.h) checked too
   /*
    * When set, "GLOBAL server-vmdb" and "GLOBAL server" (after a login)
    * hand the connection to the server daemon's socket of that service
    * under this run directory instead of the echo service (the tree to the
    * full daemon, the legacy IPC side to the daemon's IPC form,
    * hostdIpcDaemon.h): the descriptor with the record's SSL flag and the
    * logged-in user's name as its extra text.
    */
   std::string serverdRunDir;
   /*
    * Given to the server daemon with every hand-over (as the record's
    * target text), so that it can tell the authentication service it was
    * started with from any other process of the same uid.
    */
   std::string handOverSecret;
   /*
    * When set with `vmProcess.program`, "CONNECT PATH control" or
    * "servercontrol" (after a login) is handed to the VM process of PATH
    * (authdVmProcess.h), which CONNECT starts when none runs, speaking the
    * legacy IPC of that interface version: "551" when there is none.
    */
   int ipcServerMajor = 0;
   int ipcServerMinor = 0;
   VmProcessStart vmProcess;
   /*
    * When set, "CONNECT PATH ruk-vmdb" (after a login) is handed to the
    * running machine process of PATH, on its socket "ruk-vmdb-fd" under
    * the run directory: that process publishes its database on it.  It is
    * never started here (the host services start machines): "551" when
    * none runs.
    */
   bool vmDatabases = false;
   /* The whole time before a login (TLS handshake included), in ms. */
   int loginTimeoutMs = 60000;
   /* The wait after the first wrong password (ms); each next one doubles. */
   int failDelayMs = 1000;
   /* Called once when the session has logged in (or needs no login). */
   std::function<void()> onLoggedIn;
};
/* Wrong passwords after which the connection closes. */
const int kMaxFailedLogins = 3;
/* Replies of the service that are not part of a client's normal flow. */
extern const char kAlreadyLoggedIn[];
extern const char kTooManyFailures[];
extern const char kLoginTimedOut[];
/*
 * Runs one conversation on `fd` (a socket, or standard input and output
 * when `outFd` differs) and hands the connection to the echo service (the
 * display service greets with "duz PATH" and holds it instead).
 * Returns when the client has gone, or when it did not log in in time.
 */
void ServeAuthdConversation(int fd, int outFd, const AuthdConfig &config);

class HttpProxyStandin {
public:
   ~HttpProxyStandin();
   bool Listen();
   int Port() const { return mPort; }
   /* Answers one CONNECT with `response` (status line and headers, each
    * ended by CR LF, without the final empty line). */
   void Start(const std::string &response);
   bool Join(int timeoutMs = 20000);
   std::string Request();

private:
   int mListenFd = -1;
   int mPort = 0;
   std::thread mThread;
   std::mutex mLock;
   std::string mRequest;
};

/*
 * Receives the one data byte of a passed descriptor from `sock` (recvmsg
 * with `flags` added): recvmsg's result, and the descriptor (close-on-exec)
 * in *fd, or -1 when none came whole.
 */
ssize_t RecvDescriptor(int sock, int flags, int *fd);

/* A passed-socket record: five texts, each ended by a zero byte. */
struct PassedRecord {
   std::string user, target, ssl, proxy, extra;
};
enum class RecordState { INCOMPLETE, COMPLETE, BAD };
const size_t kRecordMax = 1023;
/* The record in `bytes` (what has come so far): COMPLETE with *out filled,
 * INCOMPLETE while texts are missing, BAD for more than five texts or more
 * than kRecordMax bytes. */
RecordState ParseRecord(const std::string &bytes, PassedRecord *out);
/*
 * The receiving side of one hand-over on an accepted socket `sock`, each
 * step bounded: refuses a peer of another uid, sends this process's id,
 * then takes the descriptor (in *fd, close-on-exec) and its record.  False
 * (nothing kept open) when any of it fails.
 */
bool ReceiveHandOver(int sock, int *fd, PassedRecord *record);

class ServerdStandin {
public:
   ~ServerdStandin();
   /* Under runDir: a directory for the sockets, and the link named after
    * the escaped `cfgName` pointing at it; listens on `sockName` there. */
   bool Setup(const std::string &runDir, const std::string &cfgName,
              const std::string &sockName);
   /* Serves `count` connections on a thread. */
   void Start(int count = 1);
   bool Join(int timeoutMs = 20000);
   /* The connection records received, and whether a descriptor came with each. */
   std::vector<std::string> Records();
   int DescriptorsReceived();
   std::string SocketDir() const { return mSockDir; }

private:
   int mListenFd = -1;
   int mCount = 0;
   std::string mSockDir;
   std::thread mThread;
   std::mutex mLock;
   std::vector<std::string> mRecords;
   int mFds = 0;
};

/*
 * Passes `fd` to the server daemon's socket "<service>-fd" of
 * "tamric-serverd" (under the run directory the settings name) with the SSL
 * flag, `secret` as the record's target text and `user` as its extra text.
 * The caller keeps its own copy of `fd`.
 */
bool HandToServerd(int fd, bool ssl, const std::string &user, const std::string &secret,
                   const std::string &service = "server-vmdb");
/* Passes `fd` over `sock`, a daemon's or VM process's socket reached with
 * CnxUnix_ConnectServer, as HandToServerd does; `sock` stays open. */
bool PassConnection(int sock, int fd, bool ssl, const std::string &user,
                    const std::string &secret);
/*
 * The hand-over secret from the file at `path`: its first line, which must
 * hold 32 to 256 printable characters.  False with `error` set otherwise.
 */
bool ReadHandOverSecret(const std::string &path, std::string *secret, std::string *error);

struct TestCertificate {
   std::string caFile, certFile, keyFile;
};
bool MakeTestCertificate(const std::string &dir, TestCertificate *out);
/*
 * The certificate in `dir` made by MakeTestCertificate, when it is there
 * and still valid (it is made for a day); otherwise a new one is made.
 * False when neither works.
 */
bool ReuseOrMakeTestCertificate(const std::string &dir, TestCertificate *out);

} // namespace authdstandin
