/*
 * The text steps of a fetch: splitting URLs, choosing the connection
 * target with and without a proxy, the status line, the redirect header.
 */

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "httpInt.h"
#include "logCapture.h"

namespace {

// Takes over a malloc'd string: it is copied, freed and returned as a std::string, so the checks
// compare contents and leak nothing. A null becomes "<null>", which lets a row expect "no string"
// in the same way as a text.
std::string
Take(char *s)
{
   std::string out = s != nullptr ? s : "<null>";
   free(s);
   return out;
}

TEST(HttpText, ParseURLSplitsOrRefuses)
{
   // Rows that expect a refusal leave the fields after ok zeroed, and the loop reads them only
   // after a successful parse. Ports are read with C prefixes: 0x50 is 5 * 16 = 80 and 010 is 8.
   // 65536 is one above the largest TCP port.
   const struct {
      const char *url;
      bool ok;
      const char *scheme, *host;
      int port;
      const char *path;
   } cases[] = {
      {"http://host1/info?id=181", true, "http", "host1", 80, "/info?id=181"},
      {"host2.example/a/b", true, "http", "host2.example", 80, "/a/b"},   // no "://"
      {"http://host1", true, "http", "host1", 80, "/"},                   // empty path
      {"http://host1:8080", true, "http", "host1", 8080, "/"},
      {"http://host1:0x50/x", true, "http", "host1", 80, "/x"},
      {"http://host1:010/", true, "http", "host1", 8, "/"},               // octal
      {"ftp://host1:21/f", true, "ftp", "host1", 21, "/f"},               // another scheme, a port
      {"ftp://host1/f", false},                                           // ... without one
      {"HTTP://host1/", false},                                           // case matters
      {"http://host1:80ab/", false},
      {"http://host1:0/", false},
      {"http://host1:65536/", false},
      {"http://host1:-1/", false},
      {"http://host1:/x", false},
      {"http://", false},
      {"", false},
   };
   for (const auto &c : cases) {
      char *scheme = nullptr, *host = nullptr, *path = nullptr;
      // No row expects -1, so a parse that succeeds without storing a port fails the comparison.
      int port = -1;
      bool ok = HttpParseURL(c.url, &scheme, &host, &port, &path);
      // This has to be an ASSERT: going on after an unexpected success would compare against the
      // null strings of a refused row.
      ASSERT_EQ(c.ok, ok) << c.url;
      if (ok) {
         EXPECT_EQ(c.scheme, Take(scheme)) << c.url;
         EXPECT_EQ(c.host, Take(host)) << c.url;
         EXPECT_EQ(c.port, port) << c.url;
         EXPECT_EQ(c.path, Take(path)) << c.url;
      }
   }
   /* Parts not asked for are freed (the leak checker watches). */
   EXPECT_TRUE(HttpParseURL("http://host1:81/p", nullptr, nullptr, nullptr, nullptr));
}

TEST(HttpText, BuildRequestChoosesTargetAndKeepsTheWholeURL)
{
   LogCapture logs;
   const char *url = "http://host1/info?id=181";
   // A proxy may be a bare host, which gets port 80, or end in one slash, but it may carry no path
   // and no other scheme. A bad URL is reported as the URL's error even when the proxy is fine.
   const struct {
      const char *proxy;   // nullptr: no proxy
      const char *url;
      HttpResult result;
      const char *host;
      int port;
   } cases[] = {
      {nullptr, url, HTTP_OK, "host1", 80},
      {nullptr, "host1/x", HTTP_OK, "host1", 80},
      {nullptr, "ftp://host1:21/x", HTTP_ERR_BAD_URL},
      {nullptr, "http://host1/a b", HTTP_ERR_BAD_URL},          // a blank
      {nullptr, "http://host1/a\r\nX: y", HTTP_ERR_BAD_URL},    // a line of its own
      {nullptr, "http://host1/\x7f", HTTP_ERR_BAD_URL},
      {"http://host2.example:3128", url, HTTP_OK, "host2.example", 3128},
      {"http://host2.example:3128/", url, HTTP_OK, "host2.example", 3128},
      {"host2.example", url, HTTP_OK, "host2.example", 80},
      {"http://host2.example:3128/proxy", url, HTTP_ERR_BAD_PROXY},
      {"http://host2.example:3128/\t", url, HTTP_ERR_BAD_PROXY},
      {"https://host2.example:3128/", url, HTTP_ERR_BAD_PROXY},
      {"http://host2.example:3128", "ftp://host1:21/x", HTTP_ERR_BAD_URL},
   };
   for (const auto &c : cases) {
      std::string what = std::string(c.proxy ? c.proxy : "-") + " " + c.url;
      // The variable belongs to the process, so a row without a proxy has to remove what an
      // earlier row set.
      if (c.proxy != nullptr) {
         setenv("http_proxy", c.proxy, 1);
      } else {
         unsetenv("http_proxy");
      }
      char *host = nullptr, *request = nullptr;
      int port = 0;
      // Emptied per row, so that the "Unrecognized" looked for below comes from this call and not
      // from an earlier refusal.
      logs.Clear();
      ASSERT_EQ(c.result, HttpBuildRequest(c.url, &host, &port, &request)) << what;
      if (c.result == HTTP_OK) {
         EXPECT_EQ(c.host, Take(host)) << what;
         EXPECT_EQ(c.port, port) << what;
         // The request carries the URL as the caller wrote it, with or without a proxy: "host1/x"
         // gives "GET host1/x HTTP/1.0" and a blank line.
         EXPECT_EQ("GET " + std::string(c.url) + " HTTP/1.0\r\n\r\n", Take(request)) << what;
      } else {
         // After a refusal both pointers are still null, so the caller has nothing to free.
         EXPECT_EQ(nullptr, host) << what;
         EXPECT_EQ(nullptr, request) << what;
         EXPECT_NE(std::string::npos, LogCapture::Log().find("Unrecognized")) << what;
      }
   }
   unsetenv("http_proxy");
}

TEST(HttpText, StatusLine)
{
   LogCapture logs;
   // An error status still counts as parsed: the 404 row expects HTTP_ERR_STATUS together with
   // 404, while a malformed line yields status 0.
   const struct {
      const char *headers;
      HttpResult result;
      int status;
   } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", HTTP_OK, 200},
      {"HTTP/1.1 302 Found\r\nLocation: x\r\n", HTTP_OK, 302},
      {"HTTP/1.0 204\r\nServer: a b\r\n", HTTP_OK, 204},   // no reason phrase
      {"HTTP/1.0 404 Not Found\r\n", HTTP_ERR_STATUS, 404},
      {"HTTP/1.0 503 Busy\r\n", HTTP_ERR_STATUS, 503},
      {"HTTP/1.0\r\n200 OK", HTTP_ERR_BAD_RESPONSE, 0},   // the blank is on a later line
      {"HTTP/1.0 20 OK\r\n", HTTP_ERR_BAD_RESPONSE, 0},
      {"HTTP/1.0 2000 OK\r\n", HTTP_ERR_BAD_RESPONSE, 0},
      {"HTTP/1.0 099 OK\r\n", HTTP_ERR_BAD_RESPONSE, 0},
      {"HTTP/1.0 2x0 OK\r\n", HTTP_ERR_BAD_RESPONSE, 0},
      {"HTTP/1.0 200OK\r\n", HTTP_ERR_BAD_RESPONSE, 0},
      {"", HTTP_ERR_BAD_RESPONSE, 0},
   };
   for (const auto &c : cases) {
      // No row expects -1, so the comparison also proves that the status is written on failure.
      int status = -1;
      EXPECT_EQ(c.result, HttpParseResponse(c.headers, &status)) << c.headers;
      EXPECT_EQ(c.status, status) << c.headers;
   }
   // The 404 row of the loop has already logged its warning; without this the check below could
   // pass on that old text.
   logs.Clear();
   int status;
   HttpParseResponse("HTTP/1.0 404 Not Found\r\n", &status);
   EXPECT_NE(std::string::npos, LogCapture::Warnings().find("client error: 404"));
}

TEST(HttpText, LocationInAnyCaseWithItsBlank)
{
   // The name has to open a line and be followed by a colon and a blank. X-Location is therefore
   // passed over and the line after it found. A value ends at the line end or at the end of the
   // block.
   const struct {
      const char *headers;
      const char *location;
   } cases[] = {
      {"HTTP/1.0 302 x\r\nLocation: http://host1/a\r\nX: y", "http://host1/a"},
      {"HTTP/1.0 302 x\r\nlOCATION: http://host1/b", "http://host1/b"},
      {"HTTP/1.0 302 x\r\nX-Location: http://host1/c\r\nlocation: /d", "/d"},
      {"HTTP/1.0 302 x\r\nLocation:http://host1/a", "<null>"},   // no blank
      {"HTTP/1.0 302 Location: http://host1/a", "<null>"},      // not a line start
      {"HTTP/1.0 302 x\r\nLocation", "<null>"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.location, Take(HttpFindLocation(c.headers, strlen(c.headers)))) << c.headers;
   }
   /* Nothing past the end of the header block is looked at. */
   const char block[] = "HTTP/1.0 302 x\r\nX: y\r\n\r\nLocation: http://host1/body";
   // The length passed stops before the blank line: 14 + 2 + 4 = 20 characters, so the Location in
   // the body lies outside it.
   EXPECT_EQ("<null>", Take(HttpFindLocation(block, strstr(block, "\r\n\r\n") - block)));
}

TEST(HttpText, ResultTexts)
{
   // Relies on the codes running without gaps from HTTP_OK to HTTP_ERR_WRITE; a code added after
   // the last one needs a new bound here.
   for (int r = HTTP_OK; r <= HTTP_ERR_WRITE; r++) {
      EXPECT_STRNE("unknown HTTP result", Http_ResultToString((HttpResult)r)) << r;
   }
}

} // namespace
