/*
 * authdStandin.cpp --
 *
 *    The stand-in authentication service, HTTP proxy and server daemon.
 *    Every wait is bounded (kIoMs per operation) so a test that goes wrong
 *    ends instead of hanging.
 */

#include "authdStandin.h"
#include "authdVmProcess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <random>

#include "asyncio.h"
#include "standinUsers.h"
#include "cnx.h"
#include "ssl.h"
#include "unixSocket.h"
#include "url.h"

namespace authdstandin {

namespace {

const int kIoMs = 10000;
const size_t kSecretMin = 32;
const size_t kSecretMax = 256;

// The monotonic clock keeps deadlines in place when the system's date is changed.
int64_t
NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the descriptor is ready or the deadline passes. A hang-up or error also counts as
// ready, so that the read or write that follows reports it.
bool
WaitFor(int fd, short events, int64_t deadline)
{
   for (;;) {
      // The time left is worked out again on each turn, so repeated signals cannot stretch the
      // wait beyond the deadline.
      int64_t left = deadline - NowMs();
      if (left <= 0) {
         return false;
      }
      struct pollfd pfd = {fd, events, 0};
      int n = poll(&pfd, 1, (int)left);
      if (n > 0) {
         return true;
      }
      if (n < 0 && errno != EINTR) {
         return false;
      }
   }
}

bool
WaitIn(int fd, int64_t deadline)
{
   return WaitFor(fd, POLLIN, deadline);
}

/*
 * A stream that may be plain or TLS.  Its descriptors may be non-blocking
 * (a peer that stops halfway through a TLS record or stops reading must
 * not hold a read or a write past the deadline): a read or write that
 * would block waits for the descriptor, within the bound.
 */
struct Stream {
   // The same socket twice for a network client; two descriptors when the conversation runs over
   // separate input and output.
   int in, out;
   SSLSock ssl = nullptr;   // over `in` (a socket) when TLS is on
   int64_t deadline = 0;    // when set, no read or write waits past it

   /* The end of a wait that starts now. */
   int64_t Bound() const
   {
      // With kIoMs at 10000, a deadline 3 s away gives a bound 3 s away, and one 60 s away gives
      // 10 s. Zero means no deadline, so the operation bound alone holds.
      int64_t bound = NowMs() + kIoMs;
      return deadline != 0 && deadline < bound ? deadline : bound;
   }

   // Sends the whole string, going on after partial writes; false means that some of it may
   // already have gone out.
   bool Write(const std::string &bytes)
   {
      size_t done = 0;
      while (done < bytes.size()) {
         ssize_t n = ssl != nullptr ? SSL_Write(ssl, bytes.data() + done, bytes.size() - done)
                                    : send(out, bytes.data() + done, bytes.size() - done,
                                           MSG_NOSIGNAL);
         // send works on sockets alone. When `out` is a pipe or a file it fails with ENOTSOCK, and
         // the same bytes go through write instead.
         if (n < 0 && errno == ENOTSOCK) {
            n = write(out, bytes.data() + done, bytes.size() - done);
         }
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n < 0 && errno == EAGAIN && WaitFor(out, POLLOUT, Bound())) {
            continue;
         }
         // A count of zero is treated as a failure too, or the loop would spin without progress.
         if (n <= 0) {
            return false;
         }
         done += n;
      }
      return true;
   }

   /* Some bytes (false at end of stream, error or time-out). */
   bool ReadSome(std::string *data)
   {
      char buf[4096];
      // Bytes the TLS layer has already decrypted do not show up in poll, so they are asked for
      // first; waiting on the descriptor could stall although data is at hand.
      if ((ssl == nullptr || SSL_Pending(ssl) == 0) && !WaitIn(in, NowMs() + kIoMs)) {
         return false;
      }
      ssize_t n = ssl != nullptr ? SSL_Read(ssl, buf, sizeof buf) : read(in, buf, sizeof buf);
      if (n <= 0) {
         return false;
      }
      data->assign(buf, n);
      return true;
   }

   /* One line with its line end (CR LF or bare LF), byte by byte so nothing
    * after it is taken from the stream. */
   bool ReadLine(std::string *line)
   {
      line->clear();
      int64_t deadline = Bound();
      // A line that reaches 65536 bytes without a line end fails, which bounds the memory a peer
      // can make this use. On failure `line` holds what had come so far.
      while (line->size() < 65536) {
         // Bytes already buffered count against the bound too: a client
         // that never stops sending never gets past it either.
         if (NowMs() >= deadline ||
             ((ssl == nullptr || SSL_Pending(ssl) == 0) && !WaitIn(in, deadline))) {
            return false;
         }
         char c;
         ssize_t n = ssl != nullptr ? SSL_Read(ssl, &c, 1) : read(in, &c, 1);
         if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;   // a TLS record not whole yet
         }
         if (n <= 0) {
            return false;
         }
         line->push_back(c);
         if (c == '\n') {
            return true;
         }
      }
      return false;
   }
};

// Removes every CR and LF at the end, however many, while ParseCommand takes off a single line
// end.
std::string
Chomp(std::string line)
{
   while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
   }
   return line;
}

// Sends back what comes until the stream ends, a read waits out its bound, or a write fails.
void
Echo(Stream *s)
{
   std::string data;
   while (s->ReadSome(&data)) {
      if (!s->Write(data)) {
         break;
      }
   }
}

/* A service that never speaks after its greeting: what comes is read and
 * dropped until the client goes (or stays silent past the bound). */
void
Hold(Stream *s)
{
   std::string data;
   while (s->ReadSome(&data)) {
   }
}

// Gives -1 both for a time-out and for a failed accept. The new descriptor is close-on-exec, so
// programs started later do not inherit it.
int
AcceptWithin(int listenFd, int timeoutMs)
{
   if (!WaitIn(listenFd, NowMs() + timeoutMs)) {
      return -1;
   }
   return accept4(listenFd, NULL, NULL, SOCK_CLOEXEC);
}

// Adds one line to the record file. An empty name turns recording off, and errors are ignored so
// that recording cannot disturb the conversation.
void
AppendRecord(const std::string &file, const std::string &line)
{
   if (file.empty()) {
      return;
   }
   // O_APPEND puts each write at the current end of the file, so several processes can add to one
   // record without overwriting each other.
   int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
   if (fd >= 0) {
      std::string text = line + "\n";
      ssize_t n = write(fd, text.data(), text.size());
      (void)n;
      close(fd);
   }
}

} // namespace

// Banner("1.10", true, "X") gives "220 Tamric Authentication Daemon Version 1.10, SSL Required X"
// and CR LF.
std::string
Banner(const std::string &version, bool ssl, const std::string &extra)
{
   std::string text = "220 Tamric Authentication Daemon Version " + version;
   if (ssl) {
      text += ", SSL Required";
   }
   if (!extra.empty()) {
      text += " " + extra;
   }
   return text + "\r\n";
}

const char kRefusedLine[] = "500 Syntax error, command unrecognized\r\n";
const char kAlreadyLoggedIn[] = "503 Already logged in.\r\n";
const char kTooManyFailures[] = "421 Too many failed logins; closing the connection.\r\n";
const char kLoginTimedOut[] = "421 No login in time; closing the connection.\r\n";

std::string
ReplyLine(const std::string &text)
{
   // Room for CR LF is kept back, so a long name echoed in a reply is cut and the whole line stays
   // within kClientLineMax.
   return text.substr(0, kClientLineMax - 2) + "\r\n";
}

// Splits a line into verb and argument: "USER bob" gives "USER" and "bob", "QUIT" gives an empty
// argument. On refusal `verb` and `arg` are left untouched.
bool
ParseCommand(const std::string &line, std::string *verb, std::string *arg)
{
   std::string text = line;
   if (!text.empty() && text.back() == '\n') {
      // One line end comes off before the length check, so it does not count against
      // kClientSendMax. A second CR stays in the text and is refused below as a control character.
      text.pop_back();
      if (!text.empty() && text.back() == '\r') {
         text.pop_back();
      }
   }
   if (text.size() > kClientSendMax) {
      return false;
   }
   // The char is unsigned so that bytes from 0x80 up, as in UTF-8 names, pass; as signed values
   // they would be negative and fall under 0x20.
   for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) {
         return false;
      }
   }
   // The split is at the first space, so the argument keeps its later spaces, as a path may need.
   // Without a space, npos makes the verb the whole line.
   size_t space = text.find(' ');
   *verb = text.substr(0, space);
   *arg = space == std::string::npos ? "" : text.substr(space + 1);
   return true;
}

// Listens on the loopback address alone. Port 0 lets the system choose a free one, which
// getsockname then reads back for `boundPort`; that pointer may be NULL.
int
ListenLoopback(int port, int *boundPort)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   int one = 1;
   // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
   setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   addr.sin_port = htons((uint16_t)port);
   socklen_t len = sizeof addr;
   if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 16) != 0 ||
       getsockname(fd, (struct sockaddr *)&addr, &len) != 0) {
      close(fd);
      return -1;
   }
   if (boundPort != NULL) {
      *boundPort = ntohs(addr.sin_port);
   }
   return fd;
}

/* Scripted service. */

ScriptedAuthd::ScriptedAuthd() {}

ScriptedAuthd::~ScriptedAuthd()
{
   // The thread still uses mListenFd, so it must end before the descriptor is closed; destroying a
   // std::thread not yet joined would also end the program.
   Join();
   if (mListenFd >= 0) {
      close(mListenFd);
   }
}

// Comes before Start. Once it returns, a client can connect already: the connection waits in the
// backlog until the thread accepts it.
bool
ScriptedAuthd::Listen()
{
   mListenFd = ListenLoopback(0, &mPort);
   return mListenFd >= 0;
}

void
ScriptedAuthd::Start(std::vector<Script> scripts)
{
   // Set before the thread exists, which then reads the scripts without the lock. A second Start
   // needs a Join first, since assigning to a running std::thread ends the program.
   mScripts = std::move(scripts);
   mThread = std::thread([this] { Run(); });
}

// Plays one script per connection, in order. The first failure ends the run, and the scripts after
// it get no connection.
void
ScriptedAuthd::Run()
{
   for (const Script &script : mScripts) {
      int fd = AcceptWithin(mListenFd, kIoMs);
      if (fd < 0) {
         std::lock_guard<std::mutex> guard(mLock);
         mFailure = "no connection came";
         return;
      }
      int one = 1;
      // Without this, Nagle's algorithm could gather the small pieces of SEND_SPLIT into one
      // segment.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool ok = Play(fd, script);
      close(fd);
      if (!ok) {
         return;
      }
   }
}

// Runs the steps on one connection, stopping at a failed step or at CLOSE. CLOSE leaves the result
// true, so Run goes on to the next script.
bool
ScriptedAuthd::Play(int fd, const Script &script)
{
   Stream s{fd, fd};
   bool ok = true;
   for (const Step &step : script) {
      switch (step.kind) {
      case Step::SEND:
         ok = s.Write(step.bytes);
         break;
      case Step::SEND_SPLIT: {
         // The same seed cuts the bytes at the same places, so a failing split can be repeated.
         std::mt19937 rng(step.seed);
         size_t pos = 0;
         while (ok && pos < step.bytes.size()) {
            // Pieces are 1 to 7 bytes long; substr shortens the last one when fewer bytes remain.
            size_t piece = 1 + rng() % 7;
            ok = s.Write(step.bytes.substr(pos, piece));
            pos += piece;
         }
         break;
      }
      case Step::RECV: {
         std::string line;
         ok = s.ReadLine(&line);
         if (ok) {
            // The test's thread may call Lines while the script runs, so the list is changed under
            // the lock.
            std::lock_guard<std::mutex> guard(mLock);
            mLines.push_back(line);
         }
         break;
      }
      case Step::START_TLS:
         s.ssl = SSL_New(fd, false);
         ok = SSL_Accept(s.ssl);
         break;
      case Step::DROP_TLS:
         if (s.ssl != nullptr) {
            SSL_Shutdown(s.ssl);
            // Later steps then speak plainly on the same descriptor, and the cleanup after the
            // loop does not shut the session down twice.
            s.ssl = nullptr;
         }
         break;
      case Step::ECHO:
         Echo(&s);
         break;
      case Step::CLOSE:
      case Step::RECV_FD:
         break;
      }
      if (!ok) {
         std::lock_guard<std::mutex> guard(mLock);
         // The index comes from the step's place in the vector and counts from 0: the third step
         // is reported as "step 2 failed".
         mFailure = "step " + std::to_string(&step - &script[0]) + " failed";
         break;
      }
      // The break inside the switch leaves just the switch, so CLOSE needs this second test to
      // leave the loop.
      if (step.kind == Step::CLOSE) {
         break;
      }
   }
   if (s.ssl != nullptr) {
      SSL_Shutdown(s.ssl);
   }
   return ok;
}

bool
ScriptedAuthd::Join(int timeoutMs)
{
   // The joinable test lets the destructor call this again after a test has already joined.
   if (mThread.joinable()) {
      mThread.join();
   }
   std::lock_guard<std::mutex> guard(mLock);
   return mFailure.empty();
}

std::vector<std::string>
ScriptedAuthd::Lines()
{
   // Returns a copy made under the lock, so the caller may go through it while the thread adds
   // lines.
   std::lock_guard<std::mutex> guard(mLock);
   return mLines;
}

std::string
ScriptedAuthd::Failure()
{
   std::lock_guard<std::mutex> guard(mLock);
   return mFailure;
}

/* The service's own conversation. */

namespace {

/* Sleeps `ms`, but never past `deadline`; false when the deadline cut it. */
bool
WaitUntilAtMost(int64_t ms, int64_t deadline)
{
   // With `ms` 400 and a deadline 150 ms away it sleeps 150 ms and returns false.
   int64_t end = NowMs() + ms;
   bool cut = end > deadline;
   if (cut) {
      end = deadline;
   }
   // A signal ends nanosleep early, so the rest is worked out again from the clock until the end
   // is reached.
   for (int64_t left; (left = end - NowMs()) > 0;) {
      struct timespec ts = {(time_t)(left / 1000), (long)(left % 1000) * 1000000};
      nanosleep(&ts, NULL);
   }
   return !cut;
}

/* Makes a socket non-blocking for a while; its own mode comes back. */
class NonBlocking {
public:
   // For descriptor -1 fcntl fails and mFlags stays -1, which makes the whole object do nothing.
   explicit NonBlocking(int fd) : mFd(fd), mFlags(fcntl(fd, F_GETFL))
   {
      if (mFlags >= 0) {
         fcntl(mFd, F_SETFL, mFlags | O_NONBLOCK);
      }
   }
   ~NonBlocking() { End(); }
   void End()
   {
      // The -1 marks the mode as restored, so the destructor after an explicit End changes
      // nothing.
      if (mFlags >= 0) {
         // The mode belongs to the open file description, which a passed descriptor shares. It has
         // to be restored before a hand-over, or the receiving process would get a non-blocking
         // socket.
         fcntl(mFd, F_SETFL, mFlags);
         mFlags = -1;
      }
   }

private:
   int mFd;
   int mFlags;
};

} // namespace

// Holds one conversation: banner, TLS when offered, login, then commands until QUIT, an error or a
// hand-over. A hand-over ends the loop, so no command follows it. The descriptors are not closed
// here; that is left to the caller.
void
ServeAuthdConversation(int fd, int outFd, const AuthdConfig &config)
{
   Stream s{fd, outFd};
   // Nothing before the login may take longer than this, however the
   // client paces its bytes, and whether or not it reads what it is sent.
   // (Standard input and output are shared with whoever started us; they
   // keep their mode.)
   s.deadline = NowMs() + config.loginTimeoutMs;
   NonBlocking nonBlocking(fd == outFd ? fd : -1);
   std::string offer;
   if (config.displayProtocols != 0) {
      char text[64];
      Cnx_FormatDisplayProtocols(config.displayProtocols, text, sizeof text);
      offer = text;
   }
   // A configured banner replaces the text alone; offerSsl still decides whether TLS follows.
   std::string banner =
      config.banner.empty() ? Banner("1.10", config.offerSsl, offer) : config.banner;
   if (!s.Write(banner)) {
      return;
   }
   if (config.offerSsl) {
      s.ssl = SSL_New(fd, false);
      // A handshake that succeeds too late is turned away as well, hence the second test.
      if (!SSL_Accept(s.ssl) || NowMs() >= s.deadline) {
         SSL_Shutdown(s.ssl);
         return;
      }
   }
   // One key serves the whole conversation, for the passwords that XPAS sends scrambled.
   char key[CNX_SCRAMBLE_KEY_LEN + 1];
   Cnx_GetScrambleKey(key);

   bool loggedIn = false;
   // Ends the limits of the login phase: no overall deadline any more, and the socket's own mode
   // back. From here each wait is bounded by kIoMs alone.
   auto LogIn = [&] {
      loggedIn = true;
      s.deadline = 0;
      nonBlocking.End();
      if (config.onLoggedIn) {
         config.onLoggedIn();
      }
   };
   if (!config.requireLogin) {
      LogIn();
   }
   std::string user;       // the name USER gave, waiting for its password
   std::string loggedUser; // the name that passed authentication
   int failures = 0;
   std::string line;
   for (;;) {
      if (!s.ReadLine(&line)) {
         // Tells a login that ran out of time from a client that hung up or failed earlier; the
         // latter gets no message. The deadline has passed, so this write does not wait if the
         // socket is full.
         if (!loggedIn && s.deadline != 0 && NowMs() >= s.deadline) {
            AppendRecord(config.recordFile, "(no login in time)");
            s.Write(kLoginTimedOut);
         }
         break;
      }
      std::string verb, arg;
      if (!ParseCommand(line, &verb, &arg)) {
         AppendRecord(config.recordFile, "(refused line)");
         if (!s.Write(kRefusedLine)) {
            break;
         }
         continue;
      }
      // The password is masked before the line reaches the record file; a refused line was
      // recorded above without its text.
      AppendRecord(config.recordFile,
                   verb == "PASS" || verb == "XPAS" ? verb + " ***" : Chomp(line));
      std::string reply;
      bool handOver = false;
      bool toServerd = false;
      int vmSock = -1;   // the VM process "control" goes to
      std::string service;
      std::string greeting;   // a service that greets first and then holds
      bool close = false;
      if (verb == "QUIT") {
         s.Write("221 Goodbye\r\n");
         break;
      } else if ((verb == "USER" || verb == "PASS" || verb == "XPAS") && loggedIn) {
         // A session keeps the name it logged in with.
         reply = kAlreadyLoggedIn;
      } else if (verb == "USER") {
         // The name is taken unchecked, so an unknown user gets the same reply as a known one. A
         // second USER replaces the first.
         user = arg;
         reply = ReplyLine("331 Password required for " + user + ".");
      } else if (verb == "PASS" || verb == "XPAS") {
         std::string password = arg;
         if (verb == "XPAS") {
            char *plain = Cnx_UnscramblePassword(arg.c_str(), key);
            // A password that cannot be unscrambled becomes a control character, which PASS could
            // not deliver since ParseCommand refuses it. The attempt then goes through the
            // ordinary check, with its count and delay.
            password = plain != NULL ? plain : "\x01";
            free(plain);
         }
         auto it = config.users.find(user);
         // PASS without a USER before it fails here on the empty name. Otherwise a match in either
         // the configured users or the users file is enough.
         bool good = !user.empty() &&
                     ((it != config.users.end() && it->second == password) ||
                      (!config.usersFile.empty() &&
                       standinusers::CheckPassword(config.usersFile, user, password)));
         if (good) {
            loggedUser = user;
            LogIn();
            reply = ReplyLine("230 User " + loggedUser + " logged in.");
         } else {
            // Each wrong password waits longer than the one before; the
            // last one allowed closes the connection.
            failures++;
            // The delay doubles with each failure: a failDelayMs of 100 gives 100, 200, then 400
            // ms.
            int64_t delay = (int64_t)config.failDelayMs << (failures - 1);
            if (!WaitUntilAtMost(delay, s.deadline)) {
               AppendRecord(config.recordFile, "(no login in time)");
               s.Write(kLoginTimedOut);
               break;
            }
            // The last failure sends both lines in one reply, 530 and then 421, and `close` ends
            // the loop once they are written.
            close = failures >= kMaxFailedLogins;
            reply = close ? std::string("530 Login incorrect.\r\n") + kTooManyFailures
                          : "530 Login incorrect.\r\n";
         }
      } else if (!loggedIn) {
         // Comes before the commands below, so without a login even an unknown verb gets this
         // answer.
         reply = "530 Please login with USER and PASS.\r\n";
      } else if (verb == "GLOBAL") {
         reply = ReplyLine("200 Connect " + arg);
         handOver = true;
         // The daemon's tree and its legacy IPC side ("server").
         service = arg.substr(arg.rfind(' ') + 1);
         toServerd = !config.serverdRunDir.empty() &&
                     (service == "server-vmdb" || service == "server");
      } else if (verb == "CONNECT" || verb == "CONNECT_NOSTART") {
         // The service is the last word, so the path before it may hold spaces: "/vm/my vm.cfg
         // control" gives "/vm/my vm.cfg" and "control". Without a space rfind gives npos, and
         // npos + 1 is 0, so the whole argument is the service.
         service = arg.substr(arg.rfind(' ') + 1);
         // A ticket reply leaves handOver false: the connection stays in the conversation and the
         // next command is read.
         if (!config.ticket.empty()) {
            reply = ReplyLine("630 Ticket " + config.ticket);
         } else if (config.vmDatabases && service == "ruk-vmdb") {
            vmSock = ReachVMProcess(arg.substr(0, arg.rfind(' ')), service, nullptr);
            reply = vmSock >= 0 ? ReplyLine("200 Connect " + arg)
                                : "551 The virtual machine's process is not running.\r\n";
            // When the process was not reached, the client gets the 551 line and may go on with
            // other commands.
            handOver = vmSock >= 0;
         } else if (config.ipcServerMajor != 0 && !config.vmProcess.program.empty() &&
                    (service == "control" || service == "servercontrol")) {
            // The VM process of that path serves it: reached, or started
            // when the client lets the service start the machine.
            vmSock = ReachVMProcess(arg.substr(0, arg.rfind(' ')), service,
                                    verb == "CONNECT" ? &config.vmProcess : nullptr);
            reply = vmSock >= 0 ? ReplyLine("200 Connect " + arg)
                  : verb == "CONNECT" ? "551 The virtual machine's process did not start.\r\n"
                                      : "551 The virtual machine's process is not running.\r\n";
            handOver = vmSock >= 0;
         } else {
            reply = ReplyLine("200 Connect " + arg);
            handOver = true;
            // The display service greets with the machine's path, as the
            // host publisher does, and then holds the connection.
            if (service == "duz") {
               greeting = "duz " + arg.substr(0, arg.rfind(' ')) + "\n";
            }
         }
      } else if (verb == "CONNECT_ZPRA") {
         reply = ReplyLine("200 Connect " + arg);
         handOver = true;
      } else if (verb == "PROXY") {
         reply = "200 \r\n";
         handOver = true;
      } else if (verb == "START" || verb == "STARTDEBUG") {
         reply = ReplyLine("200 Start " + arg);
      } else {
         reply = ReplyLine("500 Unknown command " + verb);
      }
      // The reply goes out before any TLS session is dropped, because the client reads it inside
      // the old one. When the loop ends here, a VM process socket already opened must be closed
      // too.
      if (!s.Write(reply) || close) {
         if (vmSock >= 0) {
            ::close(vmSock);
         }
         break;
      }
      if (handOver && vmSock >= 0) {
         // The VM process answers the client's fresh TLS session itself.
         bool ssl = s.ssl != nullptr;
         if (ssl) {
            // Just the conversation's TLS session ends here; the descriptor is still needed for
            // the passing below. Clearing s.ssl keeps the final cleanup from shutting it down
            // again.
            SSL_Shutdown(s.ssl);
            s.ssl = nullptr;
         }
         AppendRecord(config.recordFile,
                      PassConnection(vmSock, fd, ssl, loggedUser, config.handOverSecret)
                         ? "(handed to the VM process)"
                         : "(the VM process refused)");
         ::close(vmSock);
         break;
      }
      if (handOver && toServerd) {
         // The daemon answers the client's fresh TLS session itself.
         bool ssl = s.ssl != nullptr;
         if (ssl) {
            SSL_Shutdown(s.ssl);
            s.ssl = nullptr;
         }
         // The client has had its 200 reply by now, so a refusal shows in the record file and to
         // the client as a lost connection.
         AppendRecord(config.recordFile,
                      HandToServerd(fd, ssl, loggedUser, config.handOverSecret, service)
                         ? "(handed to serverd)"
                         : "(serverd refused)");
         break;
      }
      if (handOver) {
         // The client drops its conversation session and, when the banner
         // offered SSL, opens a fresh one for the data.
         if (s.ssl != nullptr) {
            SSL_Shutdown(s.ssl);
            s.ssl = SSL_New(fd, false);
            if (!SSL_Accept(s.ssl)) {
               // The failed session stays in s.ssl, and the cleanup after the loop shuts it down.
               break;
            }
         }
         if (greeting.empty()) {
            Echo(&s);
         } else if (s.Write(greeting)) {
            Hold(&s);
         }
         break;
      }
   }
   if (s.ssl != nullptr) {
      SSL_Shutdown(s.ssl);
   }
}

/* HTTP proxy. */

HttpProxyStandin::~HttpProxyStandin()
{
   Join();
   if (mListenFd >= 0) {
      close(mListenFd);
   }
}

bool
HttpProxyStandin::Listen()
{
   mListenFd = ListenLoopback(0, &mPort);
   return mListenFd >= 0;
}

// Serves a single connection: reads the request, answers it, and on a 2xx response carries bytes
// to the target. The response is captured by copy because the thread outlives this call.
void
HttpProxyStandin::Start(const std::string &response)
{
   mThread = std::thread([this, response] {
      int fd = AcceptWithin(mListenFd, kIoMs);
      if (fd < 0) {
         return;
      }
      Stream s{fd, fd};
      std::string request, line;
      while (s.ReadLine(&line)) {
         request += line;
         // The empty line ends the request's header. The size limit stops a client that keeps
         // sending header lines.
         if (line == "\r\n" || request.size() > 8192) {
            break;
         }
      }
      {
         std::lock_guard<std::mutex> guard(mLock);
         mRequest = request;
      }
      // Adds the empty line that ends the header, so `response` must bring the line end of its own
      // last line.
      s.Write(response + "\r\n");
      int target = -1;
      // Character 9 is the first digit of the status: "HTTP/1.1 200" opens the tunnel, "HTTP/1.1
      // 407" does not.
      if (response.compare(0, 9, "HTTP/1.1 ") == 0 && response[9] == '2') {
         // Only ever the loopback address, whatever the request names.
         unsigned port = 0;
         char host[256] = "";
         // "CONNECT localhost:902 HTTP/1.1" gives "localhost" and 902. The width 255 leaves room
         // for the terminator in host[256].
         if (sscanf(request.c_str(), "CONNECT %255[^:]:%u ", host, &port) == 2 &&
             (strcmp(host, "127.0.0.1") == 0 || strcmp(host, "localhost") == 0)) {
            target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons((uint16_t)port);
            if (connect(target, (struct sockaddr *)&addr, sizeof addr) != 0) {
               close(target);
               target = -1;
            }
         }
      }
      if (target >= 0) {
         struct pollfd fds[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
         char buf[4096];
         bool open = true;
         // The tunnel ends when neither side has sent anything for kIoMs.
         while (open && poll(fds, 2, kIoMs) > 0) {
            for (int i = 0; i < 2 && open; i++) {
               // Hang-ups and errors are read as well: the read then returns 0 or fails, which
               // ends the tunnel.
               if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                  ssize_t n = read(fds[i].fd, buf, sizeof buf);
                  // What one side sends goes to the other, 1 - i. End of file from either side
                  // closes both directions.
                  open = n > 0 && AsyncIO_WriteTimeout(fds[1 - i].fd, buf, n, NULL, kIoMs);
               }
            }
         }
         close(target);
      }
      close(fd);
   });
}

bool
HttpProxyStandin::Join(int timeoutMs)
{
   if (mThread.joinable()) {
      mThread.join();
   }
   return true;
}

std::string
HttpProxyStandin::Request()
{
   // The text stays empty until the thread has finished reading the request; after Join it is
   // final.
   std::lock_guard<std::mutex> guard(mLock);
   return mRequest;
}

/* Server daemon. */

ssize_t
RecvDescriptor(int sock, int flags, int *fd)
{
   *fd = -1;
   // A stream socket needs at least one byte of ordinary data to carry a descriptor, so one byte
   // is read along with it.
   char data;
   struct iovec iov = {&data, 1};
   // The union gives the buffer the alignment a cmsghdr needs, which a plain char array does not
   // promise.
   union {
      struct cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
   } control;
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   // The descriptor arrives close-on-exec in the same step, leaving no moment in which a program
   // started by another thread could inherit it.
   ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | flags);
   struct cmsghdr *cmsg = n == 1 ? CMSG_FIRSTHDR(&msg) : NULL;
   if (cmsg != NULL && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
       cmsg->cmsg_len == CMSG_LEN(sizeof(int))) {
      memcpy(fd, CMSG_DATA(cmsg), sizeof *fd);
      // The control data did not fit, so the message is treated as one without a descriptor and
      // the one received is closed.
      if ((msg.msg_flags & MSG_CTRUNC) != 0) {
         close(*fd);
         *fd = -1;
      }
   }
   return n;
}

ServerdStandin::~ServerdStandin()
{
   // As in the scripted service, the thread must end before its listening descriptor is closed.
   Join();
   if (mListenFd >= 0) {
      close(mListenFd);
   }
}

// Makes the folder "sockets-NAME" with the socket in it, and a link "NAME" to that folder, NAME
// being the escaped configuration name. Must succeed before Start.
bool
ServerdStandin::Setup(const std::string &runDir, const std::string &cfgName,
                      const std::string &sockName)
{
   char escaped[4096];
   URL_Escape(cfgName.c_str(), escaped, sizeof escaped);
   mSockDir = runDir + "/sockets-" + escaped;
   // A folder left by an earlier run is used again; the old link and socket file are removed
   // below, since symlink and bind both fail on an existing name.
   if (mkdir(mSockDir.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
   }
   std::string link = runDir + "/" + escaped;
   unlink(link.c_str());
   if (symlink(mSockDir.c_str(), link.c_str()) != 0) {
      return false;
   }
   // Left where the run directory puts it, however deep: the clients'
   // way to a long path is what the tests of this layout try.
   mListenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   std::string path = mSockDir + "/" + sockName;
   unlink(path.c_str());
   return UnixSocket_Bind(mListenFd, path.c_str()) == 0 && listen(mListenFd, 4) == 0;
}

// Takes `count` hand-overs one after the other on a thread; a wait for a connection that times out
// ends it early.
void
ServerdStandin::Start(int count)
{
   mCount = count;
   mThread = std::thread([this] {
      for (int i = 0; i < mCount; i++) {
         int fd = AcceptWithin(mListenFd, kIoMs);
         if (fd < 0) {
            return;
         }
         // The process id goes out before anything is read, the same opening that ReceiveHandOver
         // uses.
         int32_t pid = getpid();
         AsyncIO_WriteTimeout(fd, &pid, sizeof pid, NULL, kIoMs);

         int passed = -1;
         if (WaitIn(fd, NowMs() + kIoMs)) {
            RecvDescriptor(fd, 0, &passed);
         }
         // The record: five texts, each ended by a zero byte.
         std::string record;
         int zeros = 0;
         char c;
         // Reading byte by byte stops exactly at the fifth zero and takes nothing beyond it.
         while (zeros < 5 && WaitIn(fd, NowMs() + kIoMs) && read(fd, &c, 1) == 1) {
            record.push_back(c);
            zeros += c == '\0';
         }
         {
            std::lock_guard<std::mutex> guard(mLock);
            // A record is kept even when it is cut short or no descriptor came, so Records and
            // DescriptorsReceived can differ in count.
            mRecords.push_back(record);
            mFds += passed >= 0;
         }
         if (passed >= 0) {
            static const char hello[] = "hello from serverd\n";
            // Written to the passed connection itself, so the client at its far end can see who
            // holds it now; the size leaves out the terminator.
            AsyncIO_WriteTimeout(passed, hello, sizeof hello - 1, NULL, kIoMs);
            close(passed);
         }
         close(fd);
      }
   });
}

bool
ServerdStandin::Join(int timeoutMs)
{
   if (mThread.joinable()) {
      mThread.join();
   }
   return true;
}

std::vector<std::string>
ServerdStandin::Records()
{
   std::lock_guard<std::mutex> guard(mLock);
   return mRecords;
}

int
ServerdStandin::DescriptorsReceived()
{
   std::lock_guard<std::mutex> guard(mLock);
   return mFds;
}

RecordState
ParseRecord(const std::string &bytes, PassedRecord *out)
{
   // The order of the texts on the wire. A user "bob", then an empty text, "SSL" and two empty
   // texts make 11 bytes with their five zeros.
   std::string *fields[] = {&out->user, &out->target, &out->ssl, &out->proxy, &out->extra};
   size_t pos = 0;
   for (std::string *field : fields) {
      size_t zero = bytes.find('\0', pos);
      if (zero == std::string::npos) {
         // Too few zeros means more bytes may come, until the size passes kRecordMax; that limit
         // ends the growth of the caller's buffer. The fields found so far are already filled in,
         // so `out` counts only on COMPLETE.
         return bytes.size() > kRecordMax ? RecordState::BAD : RecordState::INCOMPLETE;
      }
      field->assign(bytes, pos, zero - pos);
      pos = zero + 1;
   }
   // Nothing may follow: the passing side sends the record and then waits.
   return pos > kRecordMax || pos != bytes.size() ? RecordState::BAD : RecordState::COMPLETE;
}

// Takes one connection in a fixed order: check the peer's uid, send this process id, receive the
// descriptor, read the record. On success the caller owns `fd`; on failure it is -1 and nothing is
// left open except `sock`.
bool
ReceiveHandOver(int sock, int *fd, PassedRecord *record)
{
   *fd = -1;
   struct ucred cred;
   socklen_t len = sizeof cred;
   // The kernel supplies these credentials, not the peer's own words. A peer of another uid is
   // turned away before it is sent anything.
   if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      return false;
   }
   int32_t pid = getpid();
   if (!AsyncIO_WriteTimeout(sock, &pid, sizeof pid, NULL, kIoMs)) {
      return false;
   }
   // One deadline covers the descriptor and the whole record, so a peer sending a byte at a time
   // does not win more time.
   int64_t deadline = NowMs() + kIoMs;
   if (!WaitIn(sock, deadline) || RecvDescriptor(sock, MSG_DONTWAIT, fd) != 1 || *fd < 0) {
      if (*fd >= 0) {
         close(*fd);
         *fd = -1;
      }
      return false;
   }
   std::string bytes;
   RecordState state = RecordState::INCOMPLETE;
   while (state == RecordState::INCOMPLETE && WaitIn(sock, deadline)) {
      char buf[256];
      ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      bytes.append(buf, n);
      // The collected bytes are parsed again from the start after each read, so it does not matter
      // where the reads cut the record.
      state = ParseRecord(bytes, record);
   }
   // A time-out or an early end leaves INCOMPLETE, which is refused just like BAD.
   if (state != RecordState::COMPLETE) {
      close(*fd);
      *fd = -1;
      return false;
   }
   return true;
}

bool
PassConnection(int sock, int fd, bool ssl, const std::string &user, const std::string &secret)
{
   // An empty secret goes on as NULL, that is, as no secret rather than an empty text.
   return CnxUnix_PassFd(sock, fd, secret.empty() ? NULL : secret.c_str(), ssl, false,
                         user.c_str()) == 0;
}

bool
HandToServerd(int fd, bool ssl, const std::string &user, const std::string &secret,
              const std::string &service)
{
   // Service "server" is reached at the socket "server-fd". The time-out is converted from
   // milliseconds, 10000 / 1000, to 10.
   int sock = CnxUnix_ConnectServer("tamric-serverd", (service + "-fd").c_str(), kIoMs / 1000);
   if (sock < 0) {
      return false;
   }
   bool ok = PassConnection(sock, fd, ssl, user, secret);
   close(sock);
   return ok;
}

bool
ReadHandOverSecret(const std::string &path, std::string *secret, std::string *error)
{
   // O_NOFOLLOW refuses a symbolic link as the last part of the path, and fstat looks at the
   // opened file, so the file that is checked is the one that is read.
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   struct stat st;
   if (fd < 0 || fstat(fd, &st) != 0) {
      *error = "cannot read the hand-over secret " + path + ": " + strerror(errno);
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   // Whoever else could read it could pass connections as anyone.
   if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      close(fd);
      *error = "the hand-over secret " + path + " must be a file of this user's, mode 0600";
      return false;
   }
   // Two bytes more than the longest secret: room for its newline, and for noticing a line that is
   // too long. A line of 300 characters reads as 258 and is refused instead of being cut to fit.
   char buf[kSecretMax + 2];
   ssize_t n = read(fd, buf, sizeof buf);
   close(fd);
   std::string text(buf, n > 0 ? (size_t)n : 0);
   // Only the first line counts; without a newline find gives npos and the whole text is kept.
   text = text.substr(0, text.find('\n'));
   bool printable = true;
   for (unsigned char c : text) {
      // Spaces and control characters are refused, and so is the CR of a file with CR LF line
      // ends.
      printable = printable && c > 0x20 && c < 0x7f;
   }
   if (text.size() < kSecretMin || text.size() > kSecretMax || !printable) {
      *error = "the hand-over secret " + path + " must hold " + std::to_string(kSecretMin) +
               " to " + std::to_string(kSecretMax) + " printable characters on one line";
      return false;
   }
   *secret = text;
   return true;
}

/* Certificates. */

namespace {

bool
AddExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
   X509V3_CTX ctx;
   X509V3_set_ctx(&ctx, issuer, cert, NULL, NULL, 0);
   X509_EXTENSION *ext = X509V3_EXT_conf_nid(NULL, &ctx, nid, value);
   if (ext == NULL) {
      return false;
   }
   // X509_add_ext stores a copy, so this function still owns the extension and frees it.
   X509_add_ext(cert, ext, -1);
   X509_EXTENSION_free(ext);
   return true;
}

// Makes an authority signed by its own key when `issuer` is NULL, otherwise a server certificate
// signed by issuerKey. The caller frees the result.
X509 *
MakeCert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, int serial)
{
   X509 *cert = X509_new();
   // The field counts from zero: 2 means X.509 version 3, which extensions require.
   X509_set_version(cert, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
   // Valid from an hour ago, so that a clock slightly behind still accepts it, until a day from
   // now.
   X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
   X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
   X509_set_pubkey(cert, key);
   X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                              (const unsigned char *)cn, -1, -1, 0);
   X509_set_issuer_name(cert, X509_get_subject_name(issuer != NULL ? issuer : cert));
   if (issuer == NULL) {
      AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
   } else {
      AddExt(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
   }
   // The signature covers all the fields above, so signing comes last; a later change would make
   // it invalid.
   X509_sign(cert, issuerKey != NULL ? issuerKey : key, EVP_sha256());
   return cert;
}

// Writes one object per call: the certificate if given, otherwise the key.
bool
WritePem(const std::string &path, X509 *cert, EVP_PKEY *key)
{
   /* A private key is never readable by others, not even for a moment. */
   mode_t mode = key != NULL ? 0600 : 0644;
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
   if (fd < 0) {
      return false;
   }
   // The mode given to open applies just to a new file and is narrowed by the umask; fchmod sets
   // it on an existing file too, before any key bytes are written.
   FILE *f = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : NULL;
   if (f == NULL) {
      close(fd);
      return false;
   }
   bool ok = cert != NULL ? PEM_write_X509(f, cert) == 1
                          : PEM_write_PrivateKey(f, key, NULL, NULL, 0, NULL, NULL) == 1;
   // fclose comes first in the test so that the file is closed even after a failed write, and so
   // that an error while flushing counts as a failure.
   return fclose(f) == 0 && ok;
}

} // namespace

// Makes an authority and a server certificate signed by it, and writes three files to `dir`. The
// authority's key is not saved, so no further certificate can be signed under it later.
bool
MakeTestCertificate(const std::string &dir, TestCertificate *out)
{
   EVP_PKEY *caKey = EVP_EC_gen("P-256");
   EVP_PKEY *key = EVP_EC_gen("P-256");
   // A name of its own, so that authorities made by earlier runs never mix;
   // random, for a common name holds 64 characters and a folder's path may
   // not fit in them.
   unsigned char id[8];
   // Sixteen hex digits for the eight bytes, and the terminator.
   char hex[2 * sizeof id + 1] = "";
   if (RAND_bytes(id, sizeof id) != 1) {
      return false;
   }
   for (size_t i = 0; i < sizeof id; i++) {
      // The size 3 is two digits and a terminator, which the next turn overwrites.
      snprintf(hex + 2 * i, 3, "%02x", id[i]);
   }
   std::string caName = std::string("Stand-in CA ") + hex;
   X509 *ca = MakeCert(caName.c_str(), caKey, NULL, NULL, 1);
   X509 *leaf = MakeCert("127.0.0.1", key, ca, caKey, 2);
   out->caFile = dir + "/standin-ca.crt";
   out->certFile = dir + "/standin.crt";
   out->keyFile = dir + "/standin.key";
   bool ok = WritePem(out->caFile, ca, NULL) && WritePem(out->certFile, leaf, NULL) &&
             WritePem(out->keyFile, NULL, key);
   X509_free(ca);
   X509_free(leaf);
   EVP_PKEY_free(caKey);
   EVP_PKEY_free(key);
   return ok;
}

// Fills in the same three paths as MakeTestCertificate, and calls it when the files cannot be used
// again.
bool
ReuseOrMakeTestCertificate(const std::string &dir, TestCertificate *out)
{
   out->caFile = dir + "/standin-ca.crt";
   out->certFile = dir + "/standin.crt";
   out->keyFile = dir + "/standin.key";
   bool valid = false;
   FILE *f = fopen(out->certFile.c_str(), "r");
   if (f != NULL) {
      X509 *cert = PEM_read_X509(f, NULL, NULL, NULL);
      fclose(f);
      // The certificate must parse and expire in the future, and the other two files must be
      // readable. X509_cmp_current_time gives 0 on an error, which counts as not valid.
      valid = cert != NULL && access(out->keyFile.c_str(), R_OK) == 0 &&
              access(out->caFile.c_str(), R_OK) == 0 &&
              X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
      X509_free(cert);
   }
   return valid || MakeTestCertificate(dir, out);
}

} // namespace authdstandin
