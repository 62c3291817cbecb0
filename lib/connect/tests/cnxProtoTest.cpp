/*
 * The line protocol's pieces: the reply reader against the stand-in over
 * loopback, the banner check, the scramble, the offers, the proxy's status
 * line and bypass list.
 */

#include <poll.h>

#include "cnxTestSupport.h"

using namespace authdstandin;
using cnxtest::CnxTest;

namespace {

class ReplyTest : public CnxTest {};

// Sends the same bytes cut at different places for each seed and expects the same result, so that
// the reader cannot depend on how TCP happens to deliver a line.
TEST_F(ReplyTest, ReaderOverBytesSplitAnywhere)
{
   // Exactly at the limit: 4 characters of code, 1017 letters and CR LF make 1023 bytes. One
   // letter more, in line1024, is an overrun.
   const std::string line1023 = "200 " + std::string(1017, 'a') + "\r\n";
   const std::string line1024 = "200 " + std::string(1018, 'a') + "\r\n";
   struct Case {
      const char *name;
      std::string bytes;
      // Size of the caller's buffer. With 12 bytes only whole lines that fit are kept: "200-one\n"
      // takes 8, a second line would need 16, so it is dropped while the code 200 is still
      // returned.
      size_t bufSize;
      int code;              // 0: failure
      // In an assembled reply each CR LF between lines has become a single line feed, and the last
      // line has no line end.
      std::string text;      // the assembled reply, or the error text
      int error;
   } cases[] = {
      {"multi-line 220 with continuation",
       "220-Tamric Authentication Daemon\r\n    continued here\r\n220 end\r\n", 1024, 220,
       "220-Tamric Authentication Daemon\n    continued here\n220 end", 0},
      {"code mismatch", "550-first\r\n551 second\r\n", 1024, 0,
       "Error code mismatch in multi-line tamric-authd response. First line error code 550, "
       "next line 551.", 12},
      {"line of three characters", "220\r\n", 1024, 0,
       "Badly formed response from tamric-authd: '220'", 12},
      {"no separator after the code", "220x banner\r\n", 1024, 0,
       "Badly formed response from tamric-authd: '220x banner'", 12},
      {"no code", "hello there\r\n", 1024, 0,
       "Badly formed response from tamric-authd: 'hello there'", 12},
      {"code below 100", "099 low\r\n", 1024, 0,
       "Badly formed response from tamric-authd: '099 low'", 12},
      {"1023 bytes with CR LF", line1023, 1024, 200, line1023.substr(0, 1021), 0},
      {"1024 bytes with CR LF", line1024, 1024, 0,
       "Buffer overrun while reading from network connection", 12},
      {"bare line feed", "200 fine\n", 1024, 0, "Malformed response from server", 12},
      {"closed mid-line", "220 Tamric Auth", 1024, 0, "Connection terminated by server", 10},
      {"reply larger than the buffer", "200-one\r\n200-two\r\n200 three\r\n", 12, 200,
       "200-one\n", 0},
   };
   for (const Case &c : cases) {
      for (unsigned seed : {1u, 7u, 42u}) {
         SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
         ScriptedAuthd server;
         ASSERT_TRUE(server.Listen());
         server.Start({{SendSplit(c.bytes, seed), Close()}});
         CnxConnection *conn = Cnx_NewConnection();
         // The reader is tried on its own: connect and wrap the socket, then read, with no banner
         // check or login in between.
         ASSERT_TRUE(CnxAuthdConnectTCP(conn, "127.0.0.1", server.Port()));
         ASSERT_TRUE(CnxAuthdWrapSocket(conn));
         std::vector<char> buf(c.bufSize);
         int code = CnxAuthdReadReply(conn, buf.data(), buf.size());
         EXPECT_EQ(c.code, code);
         if (c.code != 0) {
            // The assembled reply is a NUL-terminated string, so it can be compared without a
            // length.
            EXPECT_EQ(c.text, std::string(buf.data()));
            EXPECT_EQ(0, conn->error);
         } else {
            EXPECT_EQ(c.error, conn->error);
            EXPECT_EQ(c.text, conn->errorText != NULL ? conn->errorText : "");
            EXPECT_EQ(-1, conn->cnxFd) << "a failed read leaves the connection closed";
            EXPECT_EQ(nullptr, conn->ssl);
         }
         Cnx_FreeConnection(conn);
         server.Join();
      }
   }
}

// A service that goes silent in the middle of a reply is given up after the read limit, with the
// same error 10 and text as one that closes the connection.
TEST_F(ReplyTest, QuietServiceEndsTheReadAfterTheLimit)
{
   // Shorter limits keep the test from waiting out the usual ones.
   CnxSetReadLimitsForTest(300, 100);
   ScriptedAuthd server;
   ASSERT_TRUE(server.Listen());
   // The hyphen after 220 announces another line. The script then sits in Recv() and sends
   // nothing, leaving the connection open.
   server.Start({{Send("220-more to come\r\n"), Recv()}});
   ASSERT_TRUE(CnxAuthdConnectTCP(cnx, "127.0.0.1", server.Port()));
   ASSERT_TRUE(CnxAuthdWrapSocket(cnx));
   char buf[1024];
   EXPECT_EQ(0, CnxAuthdReadReply(cnx, buf, sizeof buf));
   EXPECT_EQ(10, cnx->error);
   EXPECT_EQ("Connection terminated by server", Error());
   EXPECT_NE(std::string::npos,
             cnxtest::LogText().find("CnxAuthdReadStringCRLF: Have not been able to read a "
                                     "single character for the last"));
   server.Join();
}

/* Answers that go on and on, or come a byte at a time, end within bounds. */
TEST_F(ReplyTest, AnswersThatNeverEndAreCutOff)
{
   // One second for a complete answer, the figure that appears in the timedOut message below.
   cnxtest::SetPref("authd.connectTimeout", "1");
   std::string manyLines = "220-banner\r\n";
   // The limit is 256 lines: the banner and 255 of these. Of the 64-byte buffer the banner takes
   // 11 and each continuation 9, so five fit. The other 250, at 8 characters each without line
   // ends, give the 2000 bytes in the log.
   for (int i = 0; i < 300; i++) {
      manyLines += "    more\r\n";
   }
   std::string manyBytes;
   // Each line has 1000 characters before CR LF. None fits the 64-byte buffer, so 65 are
   // discarded, and the 66th takes the total over 65536 bytes.
   for (int i = 0; i < 70; i++) {
      manyBytes += "220-" + std::string(996, 'a') + "\r\n";
   }
   std::string manyHeaders = "HTTP/1.1 200 Connection established\r\n";
   // More header lines than the client accepts from a proxy; the status line before them is a good
   // one, so only their number can cause the failure.
   for (int i = 0; i < 150; i++) {
      manyHeaders += "X-Filler: " + std::to_string(i) + "\r\n";
   }
   const char *timedOut = "CnxAuthdReadStringCRLF: No complete answer within 1 seconds";
   struct Case {
      const char *name;
      std::string bytes;     // then the peer sends nothing more and keeps the line open
      // Chooses the reader under test: the one for a proxy's answer or the one for the service's
      // replies.
      bool proxy;
      int error;
      std::string text;
      const char *logged;
   } cases[] = {
      {"endless continuation lines", manyLines, false, 12,
       "Response from tamric-authd too long: more than 256 lines.", "discarded: 250 lines, 2000 bytes"},
      {"endless long lines", manyBytes, false, 12,
       "Response from tamric-authd too long: more than 65536 bytes.", "discarded: 65 lines"},
      {"reply that stops mid-line", "220-start\r\n220-", false, 10,
       "Timed out reading a response from the server", timedOut},
      {"endless proxy headers", manyHeaders, true, 14, "Too many header lines from proxy.",
       "Proxy response: 'HTTP/1.1 200 Connection established'"},
      {"proxy headers that stop", "HTTP/1.1 200 OK\r\nX-Filler", true, 14,
       "Tunnel connection was closed unexpectedly.", timedOut},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      {
         // The log is shared by the rows, and both the search and the count below must see only
         // this row's lines. gLock guards it while it is cleared.
         std::lock_guard<std::mutex> guard(cnxtest::gLock);
         cnxtest::gLog.clear();
      }
      ScriptedAuthd server;
      ASSERT_TRUE(server.Listen());
      server.Start({{Send(c.bytes), Recv()}});
      CnxConnection *conn = Cnx_NewConnection();
      ASSERT_TRUE(CnxAuthdConnectTCP(conn, "127.0.0.1", server.Port()));
      ASSERT_TRUE(CnxAuthdWrapSocket(conn));
      if (c.proxy) {
         // These parameters only tell the reader which proxy is meant; no connection to port 9 is
         // made.
         CnxParams *p = Cnx_CreateParams("127.0.0.1", 9, "alice", "pw", NULL, NULL);
         Cnx_SetHttpProxy(p, "127.0.0.1", server.Port(), NULL);
         EXPECT_FALSE(CnxAuthdReadProxyAnswer(p, conn));
         Cnx_FreeParams(p);
      } else {
         char buf[64];
         EXPECT_EQ(0, CnxAuthdReadReply(conn, buf, sizeof buf));
      }
      EXPECT_EQ(c.error, conn->error);
      EXPECT_EQ(c.text, conn->errorText != NULL ? conn->errorText : "");
      EXPECT_EQ(-1, conn->cnxFd);
      std::string log = cnxtest::LogText();
      EXPECT_NE(std::string::npos, log.find(c.logged)) << log.substr(0, 2000);
      size_t summaries = 0;
      // Counts the summaries. One line per dropped line would let a long answer fill the log, so
      // at most one is allowed.
      for (size_t at = log.find("discarded:"); at != std::string::npos;
           at = log.find("discarded:", at + 1)) {
         summaries++;
      }
      EXPECT_GE(1u, summaries) << "what is dropped is summed up in one line";
      Cnx_FreeConnection(conn);
      server.Join();
   }
}

// cnx has not been connected here. Reading and sending both fail with error 5, and no text is set.
TEST_F(ReplyTest, ClosedConnectionSetsErrorFiveWithoutText)
{
   char buf[64];
   EXPECT_EQ(0, CnxAuthdReadReply(cnx, buf, sizeof buf));
   EXPECT_EQ(5, cnx->error);
   EXPECT_EQ(nullptr, cnx->errorText);
   EXPECT_FALSE(CnxAuthdSendLine(cnx, "USER %s", "x"));
   EXPECT_EQ(5, cnx->error);
}

// The first number of the version must equal the client's and the second must not be higher, so
// 1.0 is accepted by a 1.10 client while 1.11, 2.0 and 0.9 are not. Another daemon name fails with
// the version text even when the versions agree. A reply other than 220 is quoted as a refusal.
// The failures share error 6.
TEST_F(CnxTest, BannerCheck)
{
   struct Case {
      const char *banner;
      bool ok;
      const char *error;
   } cases[] = {
      {"220 Tamric Authentication Daemon Version 1.10", true, ""},
      {"220 Tamric Authentication Daemon Version 1.0, SSL Required", true, ""},
      {"220 Tamric Authentication Daemon Version 1.11", false,
       "tamric-authd version (1.11) does not match that of client (1.10)"},
      {"220 Tamric Authentication Daemon Version 2.0", false,
       "tamric-authd version (2.0) does not match that of client (1.10)"},
      {"220 Tamric Authentication Daemon Version 0.9", false,
       "tamric-authd version (0.9) does not match that of client (1.10)"},
      {"220 Other Authentication Daemon Version 1.10", false,
       "tamric-authd version (1.10) does not match that of client (1.10)"},
      {"220 Tamric Authentication Daemon", false,
       "tamric-authd version () does not match that of client (1.10)"},
      {"220 Tamric Authentication Daemon Version x.y", false,
       "tamric-authd version (x.y) does not match that of client (1.10)"},
      {"421 Too many connections waiting to log in; try again later.", false,
       "tamric-authd refused the connection: 421 Too many connections waiting to log in; try "
       "again later."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.banner);
      CnxConnection *conn = Cnx_NewConnection();
      EXPECT_EQ(c.ok, CnxAuthdCheckBanner(conn, c.banner));
      EXPECT_EQ(c.ok ? 0 : 6, conn->error);
      EXPECT_EQ(c.error, std::string(conn->errorText != NULL ? conn->errorText : ""));
      Cnx_FreeConnection(conn);
   }
}

TEST_F(CnxTest, BannerOffers)
{
   struct Case {
      const char *banner;
      // A set of bits: 1 for IPC, 2 for VNC, 3 for both. A banner without the label counts as IPC,
      // and a word standing before the label is ignored.
      int display;
      bool soap;
   } cases[] = {
      {"220 Tamric Authentication Daemon Version 1.10", 1, false},
      {"220 ... DUZDisplayProtocol:VNC", 2, false},
      {"220 ... DUZDisplayProtocol:IPC VNC , ServerDaemonProtocol:SOAP", 3, true},
      {"220 ... VNC before DUZDisplayProtocol: only", 1, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.banner);
      EXPECT_EQ(c.display, Cnx_ParseDisplayProtocols(c.banner));
      EXPECT_EQ(c.soap, Cnx_HasSoapProtocol(c.banner));
   }
   char buf[64];
   Cnx_FormatDisplayProtocols(3, buf, sizeof buf);
   EXPECT_STREQ("DUZDisplayProtocol:IPC VNC ", buf);
   Cnx_FormatDisplayProtocols(2, buf, sizeof buf);
   EXPECT_STREQ("DUZDisplayProtocol:VNC ", buf);
   // 24 bytes hold "DUZDisplayProtocol:IPC " with its 23 characters and the NUL, leaving no room
   // for "VNC ".
   Cnx_FormatDisplayProtocols(3, buf, 24);
   EXPECT_STREQ("DUZDisplayProtocol:IPC ", buf) << "bounded by the buffer";
}

TEST_F(CnxTest, Scramble)
{
   const char *key = "T4mr!cKy";
   // Worked by hand: 'a' ^ ('T' + 128), 0 ^ ('4' + 128), 0 ^ ('m' + 128)
   // = B5 B4 ED, which is "tbTt" in Base64.
   struct Case {
      // The password is filled up with NULs to a multiple of three, so the Base64 text needs no
      // "=". Three letters give four characters, and "abcd" becomes six bytes and eight
      // characters; its second half begins with 'd' against the fourth character of the key. The
      // empty password stays empty.
      const char *password;
      const char *scrambled;
   } cases[] = {{"", ""}, {"a", "tbTt"}, {"abc", "tdaO"}, {"abcd", "tdaOlqHj"}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.password);
      char *text = Cnx_ScramblePassword(c.password, key);
      ASSERT_NE(nullptr, text);
      EXPECT_STREQ(c.scrambled, text);
      // The way back drops the filling, because the result ends at its first NUL.
      char *back = Cnx_UnscramblePassword(text, key);
      ASSERT_NE(nullptr, back);
      EXPECT_STREQ(c.password, back);
      free(text);
      free(back);
   }
   // Refused with NULL: 3 and 5 characters are not multiples of four, and "=" and "*" are not
   // among the characters the scramble produces.
   for (const char *bad : {"abc", "tbT=", "tb*t", "tbTtt"}) {
      EXPECT_EQ(nullptr, Cnx_UnscramblePassword(bad, key)) << bad;
   }
}

TEST_F(CnxTest, ScrambleKeyComesFromTheSettingWhenUsable)
{
   char key[CNX_SCRAMBLE_KEY_LEN + 1];
   Cnx_GetScrambleKey(key);
   EXPECT_EQ(8u, strlen(key));
   // The key without a setting is remembered, not spelled out, to recognise the fallback below.
   std::string builtIn = key;

   cnxtest::SetPref("authd.scrambleKey", "abcdefgh");
   Cnx_GetScrambleKey(key);
   EXPECT_STREQ("abcdefgh", key);

   // A setting that cannot be used leaves the built-in key in force instead of being cut or filled
   // up; the first two have 5 and 9 characters where 8 are needed.
   for (const char *bad : {"short", "ninechars", "tab\there!"}) {
      cnxtest::SetPref("authd.scrambleKey", bad);
      Cnx_GetScrambleKey(key);
      EXPECT_EQ(builtIn, key) << bad;
   }
}

TEST_F(CnxTest, StripCodes)
{
   // An array and not a pointer to a literal, because the codes are removed in place. A line too
   // short to hold a code, such as "ab", is left as it is.
   char text[] = "551-The file\n551 is locked\nab\n550 x";
   CnxAuthdStripCodes(text);
   EXPECT_STREQ("The file\nis locked\nab\nx", text);
}

// Failures return 11 with an error text. The blank after the code is required even when no reason
// follows: "HTTP/1.1 200 " gives an empty reason, "HTTP/1.1 200" counts as cut short.
TEST_F(CnxTest, HttpStatusLine)
{
   struct Case {
      const char *line;
      int result;
      int code;
      const char *reason;     // or the error text
   } cases[] = {
      {"HTTP/1.1 200 Connection established", 0, 200, "Connection established"},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n", 0, 407,
       "Proxy Authentication Required"},
      {"HTTP/1.1 200 ", 0, 200, ""},
      {"HTTX/1.1 200 OK", 11, 0, "Response status line did not begin with 'HTTP/'."},
      {"HTTP/1.1", 11, 0, "Premature end of status line while getting version number."},
      {"HTTP/1.1 200", 11, 0, "Premature end of status line while getting status code."},
      {"HTTP/1.1 200OK", 11, 0, "Invalid data read while getting status code."},
      {"HTTP/1.1 2x0 OK", 11, 0, "Invalid data read while getting status code."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      // Start as NULL so that the checks below can tell what was set: version and reason on
      // success, err on failure. The caller owns and frees them, and free accepts those still
      // NULL.
      char *version = NULL, *reason = NULL, *err = NULL;
      int code = 0;
      EXPECT_EQ(c.result, CnxParseHttpStatusLine(c.line, &version, &code, &reason, &err));
      if (c.result == 0) {
         EXPECT_EQ(c.code, code);
         EXPECT_STREQ(c.reason, reason);
         EXPECT_EQ(nullptr, err);
      } else {
         EXPECT_STREQ(c.reason, err);
         EXPECT_EQ(nullptr, version);
         EXPECT_EQ(nullptr, reason);
      }
      free(version);
      free(reason);
      free(err);
   }
}

// A bypass entry matches the host itself or a name ending in it after a dot, without regard to
// case. So a.example.com goes direct, while evilexample.com still goes through the proxy.
TEST_F(CnxTest, ProxyBypassMatchesWholeLabels)
{
   params = Cnx_CreateParams("x", 0, "u", "p", NULL, NULL);
   // The blanks around the names and the empty entries at the end are part of the test: the first
   // are trimmed, the others skipped.
   Cnx_SetHttpProxy(params, "127.0.0.1", 3128, " example.com , short,,");
   struct Case {
      const char *host;
      bool proxy;
   } cases[] = {
      {"a.example.com", false}, {"EXAMPLE.com", false}, {"deep.A.Example.COM", false},
      {"evilexample.com", true}, {"example.com.evil.org", true}, {"short", false},
      {"notshort", true},        {"other.org", true},
   };
   for (const Case &c : cases) {
      free(params->host);
      // The record owns its host and frees it with free, so the replacement has to be allocated as
      // well.
      params->host = strdup(c.host);
      EXPECT_EQ(c.proxy, CnxUseProxyForHost(params)) << c.host;
   }
   free(params->bypassList);
   // Taken as a suffix, an empty token would match any host and switch the proxy off altogether.
   params->bypassList = strdup(",,");
   EXPECT_TRUE(CnxUseProxyForHost(params)) << "empty tokens bypass nothing";
   params->useProxy = 0;
   EXPECT_FALSE(CnxUseProxyForHost(params));

   const char *next;
   // Returns an allocated copy of the first token without outer blanks and sets next behind the
   // separator. With nothing left both become NULL, which ends a loop over the list.
   char *token = EnumStrings("  a b  ,c", ',', &next);
   EXPECT_STREQ("a b", token);
   EXPECT_STREQ("c", next);
   free(token);
   EXPECT_EQ(nullptr, EnumStrings("", ',', &next));
   EXPECT_EQ(nullptr, next);
}

// Checks the defaults the creating functions fill in. A host makes the method remote and its
// absence local; a configuration path selects the machine command, otherwise the global one. Port
// 0 becomes 902, or 905 for raw parameters, and a missing password becomes an empty string.
TEST_F(CnxTest, ParameterRecords)
{
   params = Cnx_CreateParams("host.example", 0, "alice", NULL, "/vm/a.ruk", NULL);
   EXPECT_EQ(CNX_METHOD_REMOTE, params->method);
   EXPECT_EQ(902, params->port);
   EXPECT_EQ(CNX_CRED_USER, params->credKind);
   EXPECT_STREQ("", params->password);
   EXPECT_EQ(1, params->scramble);
   EXPECT_EQ(CNX_CMD_VM, params->command);
   EXPECT_STREQ("ruk-vmdb", params->service);
   EXPECT_EQ(1, params->start);
   EXPECT_EQ(0, params->debug);
   // Each record is released before params is used for the next; the last one is left in params.
   Cnx_FreeParams(params);

   params = Cnx_CreateParams(NULL, 0, NULL, NULL, NULL, NULL);
   EXPECT_EQ(CNX_METHOD_LOCAL, params->method);
   EXPECT_EQ(CNX_CRED_NONE, params->credKind);
   EXPECT_EQ(-1, params->localFd);
   EXPECT_EQ(CNX_CMD_GLOBAL, params->command);
   EXPECT_STREQ("server-vmdb", params->service);
   Cnx_FreeParams(params);

   params = Cnx_CreateRawParams("h", 0);
   EXPECT_EQ(905, params->port);
   EXPECT_EQ(CNX_CMD_RAW, params->command);
   Cnx_FreeParams(params);

   params = Cnx_CreateServerdParams("server-vmdb");
   EXPECT_EQ(CNX_METHOD_SERVERD, params->method);
   EXPECT_EQ(CNX_CRED_UNSET, params->credKind);
   EXPECT_EQ(CNX_CMD_GLOBAL, params->command);

   EXPECT_STREQ("NULL connection handle", Cnx_GetLastError(NULL));
   EXPECT_EQ(-1, Cnx_GetFd(cnx, true));
   // A copy of standard input stands in for a connected socket, so that closing it leaves the
   // original open.
   cnx->fd = dup(0);
   // With true the descriptor passes to the caller, who has to close it. The connection forgets
   // it, so a second call gives -1.
   int fd = Cnx_GetFd(cnx, true);
   EXPECT_GE(fd, 0);
   EXPECT_EQ(-1, Cnx_GetFd(cnx, true)) << "taken once";
   close(fd);
}

} // namespace
