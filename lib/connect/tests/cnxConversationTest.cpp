/*
 * Whole conversations with the stand-in service over loopback: the exact
 * lines the client sends, the replies' mapping to errors, SSL, tickets and
 * the HTTP proxy.
 */

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cnxTestSupport.h"

using namespace authdstandin;
using cnxtest::CnxTest;

namespace {

// Has no "SSL Required" part, so to the client this is a service without SSL. Tests using it set
// authd.allowClearTextLogin, except the one that checks the login is held back.
const std::string kPlainBanner = "220 Tamric Authentication Daemon Version 1.10\r\n";
// The "SSL Required" part makes the client start a TLS handshake right after the banner, so a
// script sending this has to go on with StartTls(). The VNC offer is what Cnx_GetDisplayProtocols
// reports later.
const std::string kSslBanner =
   "220 Tamric Authentication Daemon Version 1.10 DUZDisplayProtocol:VNC , SSL Required\r\n";

// Builds the password line the client is expected to send, using the client library's own scramble
// and the key in effect at the time of the call. A comparison with it therefore checks the place
// and framing of the line; the scramble itself is checked against fixed values in the Scramble
// test.
std::string
Xpas(const char *password)
{
   // One byte more than the key for the terminating NUL.
   char key[CNX_SCRAMBLE_KEY_LEN + 1];
   Cnx_GetScrambleKey(key);
   char *text = Cnx_ScramblePassword(password, key);
   std::string line = std::string("XPAS ") + text + "\r\n";
   free(text);
   return line;
}

class ConversationTest : public CnxTest {};

// The login runs inside a first TLS session. That session is dropped after the 200 reply, and
// Cnx_ConnectSocket makes a second handshake on the same connection, whose SSLSock the caller gets
// for its own data.
TEST_F(ConversationTest, SslLoginThenASecondHandshakeCarriesTheData)
{
   ScriptedAuthd server;
   ASSERT_TRUE(server.Listen());
   // The three Recv() steps take USER, XPAS and GLOBAL in that order, the same three lines
   // compared at the end. DropTls() and the second StartTls() have to follow the 200 reply,
   // because that is where the client changes over; Echo() then returns the caller's bytes.
   server.Start({{Send(kSslBanner), StartTls(), Recv(), Send("331 Password required\r\n"),
                  Recv(), Send("230 User alice logged in.\r\n"), Recv(),
                  Send("200 Connect server-vmdb\r\n"), DropTls(), StartTls(), Echo()}});
   params = Cnx_CreateParams("127.0.0.1", server.Port(), "alice", "s3cret", NULL, NULL);
   SSLSock sock = NULL;
   ASSERT_EQ(0, Cnx_ConnectSocket(params, cnx, &sock)) << Error();
   EXPECT_TRUE(Cnx_UseSSL(cnx));
   EXPECT_EQ(CNX_DISPLAY_VNC, Cnx_GetDisplayProtocols(cnx));
   EXPECT_EQ(SSLVERIFY_CA_TRUSTED, SSL_GetVerifyResult(sock));

   const char ping[] = "ping through TLS";
   ASSERT_EQ((ssize_t)strlen(ping), SSL_Write(sock, ping, strlen(ping)));
   std::string got;
   char buf[64];
   // The echo may arrive in several pieces, so reading goes on until all 16 bytes of the text are
   // there.
   while (got.size() < strlen(ping)) {
      struct pollfd pfd = {SSL_GetFd(sock), POLLIN, 0};
      // SSL_Pending is asked first: bytes the TLS layer has already decrypted no longer make the
      // descriptor readable, and poll would wait its 10 seconds although data is at hand.
      if (SSL_Pending(sock) == 0 && poll(&pfd, 1, 10000) != 1) {
         break;
      }
      ssize_t n = SSL_Read(sock, buf, sizeof buf);
      // A readable socket may hold only part of a TLS record. EAGAIN then means trying again
      // through poll; other failures end the loop and show up in the comparison below.
      if (n <= 0 && errno != EAGAIN) {
         break;
      }
      if (n > 0) {
         got.append(buf, n);
      }
   }
   EXPECT_EQ(ping, got);
   SSL_Shutdown(sock);
   // The script is joined before Lines() is read, so the comparison sees the finished
   // conversation.
   EXPECT_TRUE(server.Join()) << server.Failure();
   EXPECT_EQ((std::vector<std::string>{"USER alice\r\n", Xpas("s3cret"),
                                       "GLOBAL server-vmdb\r\n"}),
             server.Lines());
}

// With the setting left alone, a banner without SSL ends the attempt before USER. The caller gets
// error 4 with its own text, and the socket is closed.
TEST_F(ConversationTest, NoLoginInClearTextUnlessAllowed)
{
   ScriptedAuthd server;
   ASSERT_TRUE(server.Listen());
   // The Recv() is there to catch a line, should the client send one in spite of the missing SSL
   // offer.
   server.Start({{Send(kPlainBanner), Recv()}});
   params = Cnx_CreateParams("127.0.0.1", server.Port(), "alice", "s3cret", NULL, NULL);
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   EXPECT_EQ(4, cnx->error);
   EXPECT_EQ("The server does not offer SSL: the login was not sent in clear text", Error());
   EXPECT_EQ(-1, cnx->cnxFd);
   // The result of Join() is not checked, since the script's Recv() gets no line here; what counts
   // is that Lines() stays empty.
   server.Join();
   EXPECT_TRUE(server.Lines().empty()) << "not even the user name was sent";
}

/* One conversation in clear text (allowed by the setting), checked line by line. */
struct Conversation {
   const char *name;
   // Takes the port as an argument because the port is known only once the row's server is
   // listening.
   std::function<CnxParams *(int port)> makeParams;
   Script script;
   bool ok;
   // Value of the connection's error field afterwards, 0 for a successful row.
   int error;
   // An empty string stands for "no text set", as a NULL errorText is turned into one before the
   // comparison.
   std::string errorText;
   // What the service must have received, with the CR LF of each line and the password in its
   // scrambled form.
   std::vector<std::string> lines;
};

TEST_F(ConversationTest, ScriptsCheckedByteForByte)
{
   // kPlainBanner offers no SSL, so without this setting the rows that log in would stop before
   // USER, as in NoLoginInClearTextUnlessAllowed.
   cnxtest::SetPref("authd.allowClearTextLogin", "TRUE");
   auto global = [](int port) {
      return Cnx_CreateParams("127.0.0.1", port, "alice", "pw", NULL, NULL);
   };
   // Returns a maker of parameters, not the parameters. The start flag is captured by value
   // because the outer call is over when the maker runs. It decides between CONNECT and
   // CONNECT_NOSTART, and the blank in the path shows that the path goes out unquoted.
   auto vm = [](bool start) {
      return [start](int port) {
         CnxParams *p = Cnx_CreateParams("127.0.0.1", port, "alice", "pw", "/vm/a b.ruk", NULL);
         p->start = start;
         return p;
      };
   };
   // Starts as a plain global request; Cnx_SetAgentParams turns it into CONNECT_ZPRA with the
   // given argument, still behind a login.
   auto agent = [](int port) {
      CnxParams *p = Cnx_CreateParams("127.0.0.1", port, "alice", "pw", NULL, NULL);
      Cnx_SetAgentParams(p, "agent-arg");
      return p;
   };
   // Has neither user nor password: the PROXY line is the first thing sent after the banner.
   auto proxyCmd = [](int port) {
      CnxParams *p = Cnx_CreateParams("127.0.0.1", port, NULL, NULL, NULL, NULL);
      Cnx_SetProxyCommandParams(p, "10.0.0.1 903");
      return p;
   };
   const std::string user = "USER alice\r\n";
   const std::string xpas = Xpas("pw");
   // Puts the usual login in front of a row's own steps: banner, USER, 331, XPAS, 230, and a
   // Recv() for the request. What a row passes in therefore begins with the reply to that request,
   // and its expected lines begin with user and xpas.
   auto login = [&](Script rest) {
      Script s = {Send(kPlainBanner), Recv(), Send("331 Password required\r\n"), Recv(),
                  Send("230 Logged in\r\n"), Recv()};
      s.insert(s.end(), rest.begin(), rest.end());
      return s;
   };
   // The same code can map differently by command. A failed GLOBAL, agent or proxy request keeps
   // the whole reply as its text, so "550 Access denied" stays as it is. A refused CONNECT has the
   // codes taken off each line, so "550-No access", "550 to this VM" becomes "No access\nto this
   // VM", while 552, 553 and 513 get fixed texts. A GLOBAL 200 counts only with the word Connect
   // after it; the proxy command is content with a bare 200. A 630 whose ticket cannot be used,
   // such as one with port 70000, ends as error 11.
   std::vector<Conversation> cases = {
      {"230 straight after USER", global,
       {Send(kPlainBanner), Recv(), Send("230 Logged in\r\n"), Recv(),
        Send("200 Connect server-vmdb\r\n")},
       true, 0, "", {user, "GLOBAL server-vmdb\r\n"}},
      {"530 after the password", global,
       {Send(kPlainBanner), Recv(), Send("331 Password required\r\n"), Recv(),
        Send("530 Login incorrect.\r\n")},
       false, 4, "Login (username/password) incorrect", {user, xpas}},
      {"unexpected reply to USER", global,
       {Send(kPlainBanner), Recv(), Send("421 Service not available\r\n")},
       false, 11, "421 Service not available", {user}},
      {"GLOBAL 200", global, login({Send("200 Connect server-vmdb\r\n")}), true, 0, "",
       {user, xpas, "GLOBAL server-vmdb\r\n"}},
      {"GLOBAL 550", global, login({Send("550 Access denied\r\n")}), false, 4,
       "550 Access denied", {user, xpas, "GLOBAL server-vmdb\r\n"}},
      {"GLOBAL 200 without Connect", global, login({Send("200 OK\r\n")}), false, 11, "200 OK",
       {user, xpas, "GLOBAL server-vmdb\r\n"}},
      {"CONNECT 200", vm(true), login({Send("200 Connect ruk-vmdb\r\n")}), true, 0, "",
       {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"CONNECT_NOSTART 200", vm(false), login({Send("200 Connect ruk-vmdb\r\n")}), true, 0,
       "", {user, xpas, "CONNECT_NOSTART /vm/a b.ruk ruk-vmdb\r\n"}},
      {"CONNECT 550", vm(true), login({Send("550-No access\r\n550 to this VM\r\n")}), false, 4,
       "No access\nto this VM", {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"CONNECT 551", vm(true), login({Send("551 Bad config\r\n")}), false, 9, "Bad config",
       {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"CONNECT 511", vm(true), login({Send("511 Refused\r\n")}), false, 11, "Refused",
       {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"CONNECT 552", vm(true), login({Send("552 In use\r\n")}), false, 13,
       "Check to see if it is running in a Local Console.",
       {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"CONNECT 553", vm(true), login({Send("553 Missing\r\n")}), false, 9,
       "Virtual machine config file does not exist.",
       {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"CONNECT 513", vm(true), login({Send("513 No ticket\r\n")}), false, 6,
       "Error creating ticket.", {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"CONNECT other", vm(true), login({Send("499 Odd\r\n")}), false, 11, "Odd",
       {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"630 without commas", vm(true), login({Send("630 Ticket abc\r\n")}), false, 11,
       "630 Ticket abc", {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"630 with port out of range", vm(true),
       login({Send("630 Ticket abc,127.0.0.1,70000\r\n")}), false, 11,
       "630 Ticket abc,127.0.0.1,70000", {user, xpas, "CONNECT /vm/a b.ruk ruk-vmdb\r\n"}},
      {"agent 200", agent, login({Send("200 Connect agent\r\n")}), true, 0, "",
       {user, xpas, "CONNECT_ZPRA agent-arg\r\n"}},
      {"agent 500", agent, login({Send("500 No agent\r\n")}), false, 6, "500 No agent",
       {user, xpas, "CONNECT_ZPRA agent-arg\r\n"}},
      {"agent 550", agent, login({Send("550 Denied\r\n")}), false, 4, "550 Denied",
       {user, xpas, "CONNECT_ZPRA agent-arg\r\n"}},
      {"proxy command needs no login", proxyCmd,
       {Send(kPlainBanner), Recv(), Send("200 \r\n")}, true, 0, "",
       {"PROXY 10.0.0.1 903\r\n"}},
      {"proxy command refused", proxyCmd, {Send(kPlainBanner), Recv(), Send("400 No\r\n")},
       false, 11, "400 No", {"PROXY 10.0.0.1 903\r\n"}},
      {"banner refused", global,
       {Send("220 Tamric Authentication Daemon Version 2.0\r\n"), Close()}, false, 6,
       "tamric-authd version (2.0) does not match that of client (1.10)", {}},
   };
   // Each row gets its own server, parameters and connection, so neither an error nor a received
   // line can carry over to the next.
   for (Conversation &c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedAuthd server;
      ASSERT_TRUE(server.Listen());
      server.Start({c.script});
      CnxParams *p = c.makeParams(server.Port());
      CnxConnection *conn = Cnx_NewConnection();
      EXPECT_EQ(c.ok, Cnx_Connect(p, conn));
      EXPECT_EQ(c.error, conn->error);
      EXPECT_EQ(c.errorText, conn->errorText != NULL ? conn->errorText : "");
      // On success the socket is found in fd for the caller to use; on failure fd stays at -1.
      if (c.ok) {
         EXPECT_GE(conn->fd, 0);
         EXPECT_STREQ("127.0.0.1", conn->host);
      } else {
         EXPECT_EQ(-1, conn->fd);
      }
      // cnxFd belongs to the conversation itself and is -1 in both outcomes: handed over to fd, or
      // closed.
      EXPECT_EQ(-1, conn->cnxFd);
      Cnx_FreeConnection(conn);
      Cnx_FreeParams(p);
      server.Join();
      EXPECT_EQ(c.lines, server.Lines());
   }
}

// A line break inside a caller's text would reach the service as a further command, and an
// overlong one would not fit its line. The client refuses the request with error 3 instead of
// cutting or escaping it.
TEST_F(ConversationTest, CallerTextsNeverAddOrCutLines)
{
   cnxtest::SetPref("authd.allowClearTextLogin", "TRUE");
   struct Case {
      const char *name;
      const char *user;
      // NULL selects longPath below. The first row also leaves it NULL, but there the user name is
      // refused before the path matters.
      const char *cfg;
      // Lines sent before the refusal. A bad user name stops the USER line itself, so nothing
      // arrives; a bad path is noticed only when the request is built, after USER has gone out.
      std::vector<std::string> lines;
      const char *error;
   } cases[] = {
      {"line feed in the user", "alice\r\nGLOBAL x", NULL, {},
       "Invalid character (line break) in connection parameters"},
      {"line feed in the path", "alice", "/vm/a.ruk\nSTART /x", {"USER alice\r\n"},
       "Invalid character (line break) in connection parameters"},
      {"path too long", "alice", NULL, {"USER alice\r\n"},
       "Request too long for the authentication service"},
   };
   // 1101 characters, more than a request line takes even before the command word is added.
   const std::string longPath = "/" + std::string(1100, 'p');
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedAuthd server;
      ASSERT_TRUE(server.Listen());
      // The 230 comes straight after USER, which skips the password, so the second Recv() would
      // catch the CONNECT request if it were sent.
      server.Start({{Send(kPlainBanner), Recv(), Send("230 Logged in\r\n"), Recv()}});
      const char *cfg = c.cfg != NULL ? c.cfg : longPath.c_str();
      CnxParams *p = Cnx_CreateParams("127.0.0.1", server.Port(), c.user, "pw", cfg, NULL);
      CnxConnection *conn = Cnx_NewConnection();
      EXPECT_FALSE(Cnx_Connect(p, conn));
      EXPECT_EQ(3, conn->error);
      EXPECT_STREQ(c.error, conn->errorText);
      Cnx_FreeConnection(conn);
      Cnx_FreeParams(p);
      server.Join();
      EXPECT_EQ(c.lines, server.Lines());
   }
}

// No server is started: error 3 has to come from looking at the parameters. A missing user name is
// reported through the connection like other errors and does not end the program.
TEST_F(ConversationTest, MissingUserIsAnErrorNotAStop)
{
   params = Cnx_CreateParams("127.0.0.1", 1, NULL, NULL, NULL, NULL);
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   EXPECT_EQ(3, cnx->error);
   EXPECT_EQ("Must specify username and password", Error());
}

// Script for one connection: TLS, a login with password, and one request answered with reply. The
// last Recv() takes the request, so reply can be either the final 200 or a 630 that sends the
// client elsewhere.
Script
TicketScript(const std::string &user, const std::string &password, const std::string &reply)
{
   return {Send(kSslBanner), StartTls(), Recv(), Send("331 Password required\r\n"), Recv(),
           Send("230 Logged in\r\n"), Recv(), Send(reply)};
}

// A 630 reply names a ticket, a host and a port. The client closes the first conversation,
// connects to that address, logs in there and repeats the same request.
TEST_F(ConversationTest, TicketIsFollowedToTheSecondListener)
{
   // The second listener is set up first because its port has to be written into the first one's
   // 630 reply.
   ScriptedAuthd second;
   ASSERT_TRUE(second.Listen());
   second.Start({TicketScript("tk-42", "tk-42", "200 Connect ruk-vmdb\r\n")});
   ScriptedAuthd first;
   ASSERT_TRUE(first.Listen());
   first.Start({TicketScript("alice", "pw", "630 Ticket tk-42,127.0.0.1," +
                                               std::to_string(second.Port()) + "\r\n")});
   params = Cnx_CreateParams("127.0.0.1", first.Port(), "alice", "pw", "/vm/a.ruk", NULL);
   ASSERT_TRUE(Cnx_Connect(params, cnx)) << Error();
   EXPECT_GE(cnx->fd, 0);
   // Cleared once the ticket has been used, so the finished connection does not look as if another
   // reconnect were due.
   EXPECT_FALSE(cnx->hasTicket);
   EXPECT_NE(std::string::npos, cnxtest::LogText().find("Connection has ticket.  Reconnecting\n"));
   first.Join();
   second.Join();
   EXPECT_EQ((std::vector<std::string>{"USER alice\r\n", Xpas("pw"),
                                       "CONNECT /vm/a.ruk ruk-vmdb\r\n"}),
             first.Lines());
   // The ticket serves as user name and as password, while the CONNECT line is the one the first
   // listener got.
   EXPECT_EQ((std::vector<std::string>{"USER tk-42\r\n", Xpas("tk-42"),
                                       "CONNECT /vm/a.ruk ruk-vmdb\r\n"}),
             second.Lines());
}

// The server's ticket points back to the server itself, so without a limit the client would go
// round forever.
TEST_F(ConversationTest, TicketRedirectsAreCapped)
{
   ScriptedAuthd server;
   ASSERT_TRUE(server.Listen());
   std::string ticket = "630 Ticket again,127.0.0.1," + std::to_string(server.Port()) + "\r\n";
   std::vector<Script> scripts;
   // The <= is intended: with a limit of 3 it makes four scripts, one for the first connection and
   // one for each of the three redirections allowed. The ticket in the fourth reply is the one
   // that is refused.
   for (int i = 0; i <= CNX_MAX_TICKETS; i++) {
      scripts.push_back(TicketScript("u", "p", ticket));
   }
   server.Start(scripts);
   params = Cnx_CreateParams("127.0.0.1", server.Port(), "alice", "pw", "/vm/a.ruk", NULL);
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   EXPECT_EQ(11, cnx->error);
   EXPECT_EQ("Too many ticket redirections (more than 3)", Error());
   EXPECT_EQ(-1, cnx->cnxFd);
   EXPECT_TRUE(server.Join()) << server.Failure();
}

// The client first asks the proxy for a tunnel, then holds the usual conversation through it,
// banner and TLS included. Because 230 follows USER directly, no XPAS line is expected.
TEST_F(ConversationTest, ThroughTheHttpProxy)
{
   ScriptedAuthd server;
   ASSERT_TRUE(server.Listen());
   server.Start({{Send(kSslBanner), StartTls(), Recv(), Send("230 Logged in\r\n"), Recv(),
                  Send("200 Connect server-vmdb\r\n")}});
   HttpProxyStandin proxy;
   ASSERT_TRUE(proxy.Listen());
   proxy.Start("HTTP/1.1 200 Connection established\r\nProxy-Agent: stand-in\r\n");
   params = Cnx_CreateParams("127.0.0.1", server.Port(), "alice", "pw", NULL, NULL);
   Cnx_SetHttpProxy(params, "127.0.0.1", proxy.Port(), "nothing.example");
   ASSERT_TRUE(Cnx_Connect(params, cnx)) << Error();
   server.Join();
   // The client's end goes away before the proxy is joined, and cnx is set to NULL so that the
   // freed connection is not used again.
   Cnx_FreeConnection(cnx);
   cnx = NULL;
   proxy.Join();
   std::string port = std::to_string(server.Port());
   // The request line carries host and port, the Host header the host alone, and an empty line
   // ends the request.
   EXPECT_EQ("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             proxy.Request());
   EXPECT_EQ((std::vector<std::string>{"USER alice\r\n", "GLOBAL server-vmdb\r\n"}),
             server.Lines());
   EXPECT_NE(std::string::npos,
             cnxtest::LogText().find("Proxy response: 'HTTP/1.1 200 Connection established' "
                                     "code: 200 reason: 'Connection established'\n"));
}

// A status other than success from the proxy gives error 14, with the code and reason of its
// status line in the text. The target, port 9, appears only in the request.
TEST_F(ConversationTest, ProxyRefusal)
{
   HttpProxyStandin proxy;
   ASSERT_TRUE(proxy.Listen());
   proxy.Start("HTTP/1.1 407 Proxy Authentication Required\r\n"
               "Proxy-Authenticate: Basic realm=\"x\"\r\n");
   params = Cnx_CreateParams("127.0.0.1", 9, "alice", "pw", NULL, NULL);
   Cnx_SetHttpProxy(params, "127.0.0.1", proxy.Port(), NULL);
   EXPECT_FALSE(Cnx_Connect(params, cnx));
   EXPECT_EQ(14, cnx->error);
   EXPECT_EQ("Failed to connect to proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                ".  Error 407: Proxy Authentication Required.",
             Error());
   EXPECT_EQ(-1, cnx->cnxFd);
   proxy.Join();
   EXPECT_EQ("CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", proxy.Request());

   // The old record is released before the pointer is reused. The second attempt gives the proxy
   // port 0, which is refused with a text of its own, on a fresh connection because cnx still
   // carries the 407 error.
   Cnx_FreeParams(params);
   params = Cnx_CreateParams("127.0.0.1", 9, "alice", "pw", NULL, NULL);
   Cnx_SetHttpProxy(params, "127.0.0.1", 0, NULL);
   CnxConnection *conn = Cnx_NewConnection();
   EXPECT_FALSE(Cnx_Connect(params, conn));
   EXPECT_STREQ("Proxy port not specified.", conn->errorText);
   Cnx_FreeConnection(conn);
}

// Parameters with a host name describe a remote service, and Cnx_StartVM turns them down with
// error 4. Nothing needs to listen on port 9.
TEST_F(ConversationTest, StartOnRemoteParametersIsRefused)
{
   params = Cnx_CreateParams("127.0.0.1", 9, "alice", "pw", "/vm/a.ruk", NULL);
   EXPECT_FALSE(Cnx_StartVM(params, true, cnx));
   EXPECT_EQ(4, cnx->error);
   EXPECT_EQ("Starting a VM on remote machine is not supported", Error());
}

} // namespace

/* The stand-in service never answers with a line the client could not take. */
TEST_F(ConversationTest, StandinRepliesKeepTheClientsLineLimits)
{
   // Chosen to make the reply too long: "331 Password required for " has 26 characters, so with
   // 1010 more it reaches 1036 and must be cut to 1021, which is 1023 with CR LF.
   const std::string longUser(1010, 'u');
   const std::string longVerb(1015, 'V');
   struct Case {
      const char *name;
      bool login;
      std::string line;
      std::string reply;      // the whole reply line
   } cases[] = {
      {"long user name", true, "USER " + longUser + "\r\n",
       ("331 Password required for " + longUser).substr(0, 1021) + "\r\n"},
      {"long unknown command", false, longVerb + "\r\n",
       ("500 Unknown command " + longVerb).substr(0, 1021) + "\r\n"},
      {"carriage return inside the line", true, "USER al\rice\r\n", kRefusedLine},
      {"more text than the client sends", true, "USER " + std::string(1011, 'u') + "\r\n",
       kRefusedLine},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A socket pair replaces the loopback listener: the service thread reads and writes on
      // fds[1] while the test plays the client on fds[0] and can send lines the real client would
      // refuse.
      int fds[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
      AuthdConfig config;
      config.requireLogin = c.login;
      std::thread service([&] { ServeAuthdConversation(fds[1], fds[1], config); });
      // The banner has to be read off first, otherwise the reply read below would begin with it.
      std::string banner = Banner("1.10", false);
      EXPECT_EQ(banner, cnxtest::ReadFor(fds[0], banner.size()));
      ASSERT_EQ((ssize_t)c.line.size(), write(fds[0], c.line.data(), c.line.size()));
      std::string reply = cnxtest::ReadFor(fds[0], c.reply.size());
      EXPECT_EQ(c.reply, reply);
      EXPECT_GE(1023u, reply.size());
      // Ends the service's input so that its conversation returns; without it join() would wait
      // for a next line. Both descriptors are closed only after the join, as the thread uses
      // fds[1] until then.
      shutdown(fds[0], SHUT_WR);
      service.join();
      close(fds[0]);
      close(fds[1]);
   }
}
