/*
 * hostdLoginTest.cpp --
 *
 *    The stand-in host's login as an attacker on the same machine tries it:
 *    over real loopback sockets against the real authentication service and
 *    daemon, each attack followed by a legitimate login that must still
 *    succeed.  Deadlines the attacks need to see fire are set short through
 *    the programs' options; the bounds the tests wait with are far longer.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <pwd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

#include "authdStandin.h"
#include "cnx.h"
#include "hostdServerd.h"
#include "hostdTestEnv.h"

namespace {

using namespace hostdtest;

const char kBob[] = "bob";
const char kBobPassword[] = "bob-test-pass";

/*
 * One conversation with the authentication service as a client program
 * would hold it, byte by byte, with a bare OpenSSL client so that a test
 * picks the protocol version.  Every read is bounded.
 */
class Conversation {
public:
   ~Conversation() { Close(); }

   /* Connects and reads the banner. */
   bool Open(int port)
   {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons((uint16_t)port);
      struct timeval tv = {kWaitMs / 1000, 0};
      if (smallBuffers) {
         int size = 4096;
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
         setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      }
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0 && ReadLine(&banner);
   }
   /* A TLS session of exactly `version` (0: 1.2 or 1.3); the suite agreed on. */
   bool StartTls(int version = 0)
   {
      ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
      if (version != 0) {
         SSL_CTX_set_min_proto_version(ctx, version);
         SSL_CTX_set_max_proto_version(ctx, version);
      }
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      bool ok = SSL_connect(ssl) == 1;
      if (ok) {
         suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
      }
      ERR_clear_error();
      return ok;
   }
   /* Forgets the session without a word, as a client does after "200 Connect". */
   void DropTls()
   {
      SSL_free(ssl);
      ssl = nullptr;
      SSL_CTX_free(ctx);
      ctx = nullptr;
   }
   bool Send(const std::string &bytes)
   {
      return ssl != nullptr ? SSL_write(ssl, bytes.data(), (int)bytes.size()) == (int)bytes.size()
                            : send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                 (ssize_t)bytes.size();
   }
   /* One line without its CR LF; false at end of stream or past the bound. */
   bool ReadLine(std::string *line)
   {
      line->clear();
      while (line->size() < 4096) {
         char c;
         int n = ssl != nullptr ? SSL_read(ssl, &c, 1) : (int)read(fd, &c, 1);
         if (n <= 0) {
            ERR_clear_error();
            return false;
         }
         if (c == '\n') {
            if (!line->empty() && line->back() == '\r') {
               line->pop_back();
            }
            return true;
         }
         line->push_back(c);
      }
      return false;
   }
   /* Sends `command` and reads one reply line ("" when none came). */
   std::string Ask(const std::string &command)
   {
      std::string reply;
      if (!Send(command + "\r\n") || !ReadLine(&reply)) {
         return "";
      }
      return reply;
   }
   /* True when the service ends the connection (whatever it sends first). */
   bool Ends()
   {
      std::string line;
      while (ReadLine(&line)) {
      }
      return PeerCloses(fd, 1);
   }
   bool LogIn(const char *user = kUser, const char *password = kPassword)
   {
      return Ask(std::string("USER ") + user).compare(0, 4, "331 ") == 0 &&
             Ask(std::string("PASS ") + password).compare(0, 4, "230 ") == 0;
   }
   void Close()
   {
      DropTls();
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }

   int fd = -1;
   bool smallBuffers = false;   // set before Open: little room on this side
   SSL_CTX *ctx = nullptr;
   SSL *ssl = nullptr;
   std::string banner, suite;
};

class HostdLogin : public vmhstest::HomeTest {
protected:
   StandinHost host;

   void SetUp() override
   {
      vmhstest::HomeTest::SetUp();
      // The service closes on attackers that are still writing.
      signal(SIGPIPE, SIG_IGN);
      gLoop = VmdbPollPlain_Alloc();
      host.AddMachine("first");
      std::string error;
      ASSERT_TRUE(host.Prepare());
      ASSERT_TRUE(standinusers::AddUser(host.Path("users"), kBob, kBobPassword, &error));
      SSL_Init(nullptr, nullptr, nullptr);
   }
   void TearDown() override
   {
      host.authd.Kill(SIGTERM);
      host.daemon.Kill(SIGTERM);
      VmdbPoll_Release(gLoop);
      gLoop = nullptr;
      vmhstest::HomeTest::TearDown();
   }
   void Start(std::vector<std::string> daemonOptions = {},
              std::vector<std::string> authdOptions = {})
   {
      host.daemonOptions = std::move(daemonOptions);
      host.authdOptions = std::move(authdOptions);
      ASSERT_TRUE(host.Start());
      SSL_AddTrustedCAFile(host.CaFile().c_str());
   }
   /* A console's whole login and first look at the host: the error, or "". */
   std::string ConsoleLogin(const char *user = kUser, const char *password = kPassword)
   {
      Console c;
      if (!c.Create()) {
         return "no client";
      }
      if (c.Connect(host, password, user) != VMDB_S_OK) {
         return "login failed: " + c.Error();
      }
      return c.HostPath().empty() ? "no host" : "";
   }
   /* Waits (bounded) until the service has no process serving a session. */
   bool WaitNoSessions()
   {
      int64_t deadline = MonotonicMs() + kWaitMs;
      for (;;) {
         int sessions = 0;
         DIR *proc = opendir("/proc");
         for (struct dirent *e; proc != nullptr && (e = readdir(proc)) != nullptr;) {
            std::string stat = ReadFileText(std::string("/proc/") + e->d_name + "/stat");
            size_t paren = stat.rfind(')');
            int ppid = 0;
            char state = 0;
            if (paren != std::string::npos &&
                sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 &&
                ppid == host.authd.Pid() && state != 'Z') {
               sessions++;
            }
         }
         if (proc != nullptr) {
            closedir(proc);
         }
         if (sessions == 0 || MonotonicMs() >= deadline) {
            return sessions == 0;
         }
         struct timespec ts = {0, 20 * 1000000};
         nanosleep(&ts, nullptr);
      }
   }
   std::string SocketPath() { return host.Path("run/sockets-tamric%2Dserverd/server-vmdb-fd"); }
   /* How many times the daemon's log says it serves `who`. */
   int Served(const std::string &who)
   {
      std::string log = ReadFileText(host.Path("hostd.log"));
      std::string mark = "hostd: serving " + who + " (";
      int count = 0;
      for (size_t at = 0; (at = log.find(mark, at)) != std::string::npos; at += mark.size()) {
         count++;
      }
      return count;
   }
   /* Waits (bounded) until the daemon's log says it serves `who` `count` times. */
   bool WaitServed(const std::string &who, int count)
   {
      int64_t deadline = MonotonicMs() + kWaitMs;
      while (Served(who) < count && MonotonicMs() < deadline) {
         struct timespec ts = {0, 20 * 1000000};
         nanosleep(&ts, nullptr);
      }
      return Served(who) >= count;
   }
   /* A conversation logged in as `user` whose connection went to the daemon
    * ("GLOBAL ... server-vmdb" answered), with no TLS to the daemon yet. */
   std::unique_ptr<Conversation> HandedOver(const char *user = kUser,
                                            const char *password = kPassword, int version = 0)
   {
      auto c = std::make_unique<Conversation>();
      bool ok = c->Open(host.port) && c->StartTls(version) && c->LogIn(user, password) &&
                c->Ask("GLOBAL localhost server-vmdb").compare(0, 12, "200 Connect ") == 0;
      c->DropTls();
      EXPECT_TRUE(ok) << user;
      return c;
   }
};

/*
 * A session keeps the name that logged in, and the daemon takes the name
 * of a logged-in user only from the authentication service started with it.
 */
TEST_F(HostdLogin, ASessionKeepsTheNameThatLoggedIn)
{
   Start();
   /* The name changed after the login: refused, and the connection goes
    * to the daemon, over a TLS session of its own, as alice. */
   Conversation again;
   ASSERT_TRUE(again.Open(host.port) && again.StartTls() && again.LogIn());
   EXPECT_EQ(0u, again.Ask("USER root").find("503 "));
   EXPECT_EQ(0u, again.Ask("PASS anything").find("503 "));
   EXPECT_EQ(0u, again.Ask("GLOBAL localhost server-vmdb").find("200 Connect "));
   again.DropTls();
   ASSERT_TRUE(again.StartTls());
   EXPECT_TRUE(WaitServed(kUser, 1));

   const struct {
      const char *name;
      std::vector<std::pair<std::string, std::string>> exchange;   // command, reply's start
   } attacks[] = {
      {"a name in no user file",
       {{"USER mallory", "331 "}, {"PASS mallory", "530 "},
        {"GLOBAL localhost server-vmdb", "530 "}}},
      {"a password without a name",
       {{std::string("PASS ") + kPassword, "530 "}, {"GLOBAL localhost server-vmdb", "530 "}}},
   };
   for (const auto &attack : attacks) {
      SCOPED_TRACE(attack.name);
      Conversation c;
      ASSERT_TRUE(c.Open(host.port));
      ASSERT_TRUE(c.StartTls());
      for (const auto &[command, reply] : attack.exchange) {
         std::string got = c.Ask(command);
         EXPECT_EQ(reply, got.substr(0, reply.size())) << command << ": " << got;
      }
   }
   EXPECT_EQ(0, Served("root"));
   EXPECT_EQ(0, Served("mallory"));

   /* Another process of the daemon's own uid passing a connection that
    * names a user: refused without the start's secret, and for a user the
    * daemon does not know even with it. */
   std::string secret = ReadFileText(host.SecretFile());
   secret = secret.substr(0, secret.find('\n'));
   const std::string s0("\0", 1);
   {
   AsHost asHost;   // the daemon hears out only its own uid, and its own user first
   const struct passwd *pw = getpwuid(HostUid());
   ASSERT_NE(nullptr, pw);
   const std::string me = pw->pw_name;
   const struct {
      const char *name;
      std::string record;
      bool served;
   } forged[] = {
      {"no secret", me + s0 + "local" + s0 + s0 + s0 + "root" + s0, false},
      {"a wrong secret", me + s0 + std::string(secret.size(), 'a') + s0 + s0 + s0 + "alice" + s0,
       false},
      {"a short secret", me + s0 + secret.substr(1) + s0 + s0 + s0 + "alice" + s0, false},
      {"the secret, for a user of no file", me + s0 + secret + s0 + s0 + s0 + "mallory" + s0,
       false},
      {"the secret, for bob", me + s0 + secret + s0 + s0 + s0 + "bob" + s0, true},
   };
   for (const auto &f : forged) {
      SCOPED_TRACE(f.name);
      int sock = ConnectDaemonSocket(SocketPath());
      ASSERT_LE(0, sock);
      int pair[2];
      ASSERT_TRUE(CnxUnix_SocketPairCloexec(&pair[0], &pair[1]));
      ASSERT_TRUE(SendDescriptor(sock, pair[1]));
      close(pair[1]);
      ASSERT_EQ((ssize_t)f.record.size(), send(sock, f.record.data(), f.record.size(), MSG_NOSIGNAL));
      if (f.served) {
         EXPECT_TRUE(WaitServed(kBob, 1));
      } else {
         EXPECT_TRUE(PeerCloses(pair[0]));   // the daemon dropped the connection
      }
      close(pair[0]);
      close(sock);
   }
   }
   EXPECT_EQ(0, Served("root"));
   EXPECT_EQ(0, Served("mallory"));
   EXPECT_EQ("", ConsoleLogin());
}

/*
 * Connections that never log in: past the cap the service says so and
 * closes; each is closed when its time to log in has passed, however it
 * paces its bytes; a freed place takes a real login again.
 */
TEST_F(HostdLogin, WorkBeforeTheLoginIsBounded)
{
   const int kCap = 5;
   Start({}, {"--max-unauthenticated", std::to_string(kCap), "--login-timeout-ms", "8000"});
   std::vector<std::unique_ptr<Conversation>> idle;
   for (int i = 0; i < kCap; i++) {
      idle.push_back(std::make_unique<Conversation>());
      ASSERT_TRUE(idle.back()->Open(host.port)) << i;   // its banner: it holds a place
   }
   Conversation refused;
   ASSERT_TRUE(refused.Open(host.port));
   EXPECT_EQ(0u, refused.banner.find("421 ")) << refused.banner;
   EXPECT_TRUE(refused.Ends());
   /* A console turned away says why. */
   std::string busy = ConsoleLogin();
   EXPECT_NE(std::string::npos, busy.find("Too many connections waiting to log in")) << busy;

   /* A place given back: a console logs in through it. */
   auto GiveBack = [&] {
      shutdown(idle.back()->fd, SHUT_WR);
      EXPECT_TRUE(PeerCloses(idle.back()->fd));
      idle.pop_back();
   };
   GiveBack();
   EXPECT_EQ("", ConsoleLogin());

   /* Slow clients in the places: one silent before the handshake (left
    * over from above), one silent after it, one that sends a byte at a time
    * and never ends its line, one that stops in the middle of a TLS record,
    * and one that sends commands and never reads the replies. */
   while (idle.size() > 1) {
      GiveBack();
   }
   Conversation afterTls, dribbler, cutRecord, deaf;
   ASSERT_TRUE(afterTls.Open(host.port) && afterTls.StartTls());
   ASSERT_TRUE(cutRecord.Open(host.port) && cutRecord.StartTls());
   const char header[] = "\x17\x03\x03\x00\x40partial";
   ASSERT_EQ((ssize_t)sizeof header - 1, send(cutRecord.fd, header, sizeof header - 1, 0));

   deaf.smallBuffers = true;
   ASSERT_TRUE(deaf.Open(host.port) && deaf.StartTls());
   fcntl(deaf.fd, F_SETFL, fcntl(deaf.fd, F_GETFL) | O_NONBLOCK);
   std::string lines;
   for (int i = 0; i < 1000; i++) {
      lines += "NOOP\r\n";
   }
   for (int64_t end = MonotonicMs() + kWaitMs; MonotonicMs() < end;) {
      if (SSL_write(deaf.ssl, lines.data(), (int)lines.size()) <= 0) {
         break;   // both ways full: the service waits to write
      }
   }
   ERR_clear_error();

   ASSERT_TRUE(dribbler.Open(host.port) && dribbler.StartTls());
   ASSERT_TRUE(dribbler.Send("USER alice\r\n"));
   std::string line;
   ASSERT_TRUE(dribbler.ReadLine(&line));
   for (int64_t end = MonotonicMs() + 60000; MonotonicMs() < end;) {
      struct pollfd pfd = {dribbler.fd, POLLIN, 0};
      if (!dribbler.Send("P") || poll(&pfd, 1, 100) == 1) {
         break;   // the service answers or closes
      }
   }
   EXPECT_TRUE(dribbler.Ends());
   EXPECT_TRUE(afterTls.Ends());
   EXPECT_TRUE(cutRecord.Ends());
   for (auto &c : idle) {
      EXPECT_TRUE(PeerCloses(c->fd));
   }
   /* The one that never reads cannot see the end of its connection while
    * its window is full; the service's process for it has ended, though. */
   EXPECT_TRUE(WaitNoSessions());
   fcntl(deaf.fd, F_SETFL, fcntl(deaf.fd, F_GETFL) & ~O_NONBLOCK);
   EXPECT_TRUE(deaf.Ends());
   EXPECT_EQ("", ConsoleLogin());
}

/* Wrong passwords: each waits longer than the one before, the third closes. */
TEST_F(HostdLogin, WrongPasswordsSlowDownThenClose)
{
   const int kDelayMs = 200;
   Start({}, {"--fail-delay-ms", std::to_string(kDelayMs)});
   Conversation c;
   ASSERT_TRUE(c.Open(host.port) && c.StartTls());
   ASSERT_EQ(0u, c.Ask("USER alice").find("331 "));
   for (int i = 0; i < authdstandin::kMaxFailedLogins; i++) {
      int64_t before = MonotonicMs();
      EXPECT_EQ(0u, c.Ask("PASS guess" + std::to_string(i)).find("530 ")) << i;
      // Only the least wait is checked: a loaded machine may take longer.
      EXPECT_GE(MonotonicMs() - before, (int64_t)kDelayMs << i) << i;
   }
   EXPECT_TRUE(c.Ends());
   EXPECT_EQ("", ConsoleLogin());
}

/*
 * Logins that never start the daemon's TLS handshake: one user holds at
 * most a few of the daemon's handshake places, so another logs in at once,
 * and the places come back when their time has passed.
 */
TEST_F(HostdLogin, StalledHandshakesHoldOnlyTheirUsersPlacesAndOnlyForAWhile)
{
   Start({"--handshake-ms", "5000"});
   std::vector<std::unique_ptr<Conversation>> stalled;
   for (size_t i = 0; i < hostdstandin::HandshakeSlots::kMax; i++) {
      stalled.push_back(HandedOver());
   }
   EXPECT_EQ("", ConsoleLogin(kBob, kBobPassword));
   for (auto &c : stalled) {
      EXPECT_TRUE(PeerCloses(c->fd));   // refused at once, or at its deadline
   }
   EXPECT_EQ("", ConsoleLogin());
}

/* TLS 1.2 and 1.3 to the service and on to the daemon; nothing older, and
 * no login in the clear where the banner requires TLS. */
TEST_F(HostdLogin, TlsVersionsAndPlainText)
{
   Start();
   int served = 0;
   for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(version);
      auto c = HandedOver(kUser, kPassword, version);
      ASSERT_TRUE(c->StartTls(version));
      EXPECT_TRUE(WaitServed(kUser, ++served));
      if (version == TLS1_2_VERSION) {
         EXPECT_EQ(0u, c->suite.find("ECDHE-")) << c->suite;
         EXPECT_TRUE(c->suite.find("-GCM-") != std::string::npos ||
                     c->suite.find("-CHACHA20-POLY1305") != std::string::npos)
            << c->suite;
      }
   }
   Conversation old;
   ASSERT_TRUE(old.Open(host.port));
   EXPECT_FALSE(old.StartTls(TLS1_1_VERSION));

   Conversation plain;
   ASSERT_TRUE(plain.Open(host.port));
   EXPECT_NE(std::string::npos, plain.banner.find("SSL Required")) << plain.banner;
   ASSERT_TRUE(plain.Send("USER alice\r\n"));
   std::string line;
   plain.ReadLine(&line);
   EXPECT_EQ(std::string::npos, line.find("331")) << line;
   EXPECT_TRUE(plain.Ends());
   EXPECT_EQ("", ConsoleLogin());
}

/*
 * The display service, as the host publisher answers it: over the data's
 * own TLS session, the greeting with the machine's path, and then nothing:
 * what the client sends is not echoed, and the service goes when it does.
 */
TEST_F(HostdLogin, TheDisplayServiceGreetsWithTheMachinesPathAndThenHolds)
{
   Start();
   const std::string cfg = host.Machine("first");
   Conversation c;
   ASSERT_TRUE(c.Open(host.port) && c.StartTls() && c.LogIn());
   EXPECT_EQ("200 Connect " + cfg + " duz", c.Ask("CONNECT " + cfg + " duz"));
   c.DropTls();
   ASSERT_TRUE(c.StartTls());
   std::string greeting;
   ASSERT_TRUE(c.ReadLine(&greeting));
   EXPECT_EQ("duz " + cfg, greeting);
   ASSERT_TRUE(c.Send("ping\r\n"));
   SSL_shutdown(c.ssl);
   shutdown(c.fd, SHUT_WR);
   std::string line;
   EXPECT_FALSE(c.ReadLine(&line)) << "echoed: " << line;
   EXPECT_TRUE(PeerCloses(c.fd));
}

/* QUIT before the login, and lines with control characters. */
TEST_F(HostdLogin, QuitAndControlCharacters)
{
   Start();
   Conversation quit;
   ASSERT_TRUE(quit.Open(host.port) && quit.StartTls());
   EXPECT_EQ(0u, quit.Ask("QUIT").find("221 "));
   EXPECT_TRUE(quit.Ends());

   Conversation c;
   ASSERT_TRUE(c.Open(host.port) && c.StartTls());
   const std::string s0("\0", 1);
   const struct {
      const char *name;
      std::string command;
      std::string secret;   // what must never come back
   } lines[] = {
      {"NUL in USER", "USER root" + s0 + "alice", "root"},
      {"escape in USER", "USER \x1b[2Jbob", "\x1b"},
      {"bell in PASS", "PASS x\x07y", "\x07"},
      {"tab in GLOBAL", "GLOBAL a\tb server-vmdb", "\t"},
      {"DEL in an unknown command", "FOO\x7f", "FOO"},
   };
   for (const auto &l : lines) {
      std::string reply = c.Ask(l.command);
      EXPECT_EQ(0u, reply.find("500 ")) << l.name << ": " << reply;
      EXPECT_EQ(std::string::npos, reply.find(l.secret)) << l.name << ": " << reply;
   }
   /* The conversation goes on, and the refused name was never taken. */
   EXPECT_EQ(0u, c.Ask(std::string("PASS ") + kPassword).find("530 "));
   EXPECT_TRUE(c.LogIn());
   EXPECT_EQ(0u, c.Ask("QUIT").find("221 "));
}

} // namespace
