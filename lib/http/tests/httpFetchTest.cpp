/*
 * Whole fetches against a loopback server: the body lands in the stream
 * rewound to its start, redirects are followed up to the bound, a proxy
 * gets the full URL, and what a server controls (silence, header and body
 * sizes, error statuses) ends in a result, never a stall.
 */

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "http.h"
#include "httpStandin.h"
#include "logCapture.h"

namespace {

using httptest::Answer;
using httptest::Reply;

class HttpFetch : public ::testing::Test {
protected:
   FILE *out = nullptr;
   HttpLimits limits;
   LogCapture logs;

   void SetUp() override
   {
      unsetenv("http_proxy");
      out = tmpfile();
      ASSERT_NE(nullptr, out);
      Http_GetLimits(&limits);
   }
   void TearDown() override
   {
      fclose(out);
      unsetenv("http_proxy");
   }

   HttpResult Fetch(const std::string &url, int *received = nullptr)
   {
      return Http_Fetch(url.c_str(), out, &limits, received);
   }

   /* What the stream holds from where it stands. */
   std::string Rest()
   {
      std::string s;
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, out)) > 0) {
         s.append(buf, n);
      }
      return s;
   }
};

TEST_F(HttpFetch, BodyLandsAfterWhatTheStreamHeldAndTheStreamIsRewound)
{
   httptest::Server server([](const std::string &) { return Reply(200, "update = \"1\"\n"); });
   fputs("before\n", out);
   int received = 7;
   ASSERT_EQ(HTTP_OK, Fetch(server.Url("/info?id=181"), &received));
   EXPECT_EQ(7, received) << "untouched on success";
   EXPECT_EQ("before\nupdate = \"1\"\n", Rest());
   ASSERT_EQ(1u, server.Requests().size());
   EXPECT_EQ("GET " + server.Url("/info?id=181") + " HTTP/1.0\r\n\r\n", server.Requests()[0]);

   /* The plain entry takes the settings' limits. */
   rewind(out);
   EXPECT_TRUE(Http_GetData(server.Url().c_str(), out, nullptr));
}

TEST_F(HttpFetch, BinaryBodyIsCopiedWhole)
{
   const std::string body("a\0b\r\n\r\nc", 8);
   httptest::Server server([&](const std::string &) { return Reply(200, body); });
   ASSERT_EQ(HTTP_OK, Fetch(server.Url()));
   EXPECT_EQ(body, Rest());
}

TEST_F(HttpFetch, ThroughAProxyTheRequestLineCarriesTheTarget)
{
   httptest::Server proxy([](const std::string &) { return Reply(200, "via proxy"); });
   const std::string target = "http://host2.example/info?id=181";
   for (const char *suffix : {"", "/"}) {
      setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port()) + suffix).c_str(), 1);
      rewind(out);
      ASSERT_EQ(HTTP_OK, Fetch(target)) << suffix;
      EXPECT_EQ("via proxy", Rest().substr(0, 9));
      EXPECT_EQ("GET " + target + " HTTP/1.0\r\n\r\n", proxy.Requests().back());
   }
   setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port()) + "/p").c_str(), 1);
   int received = 9;
   EXPECT_EQ(HTTP_ERR_BAD_PROXY, Fetch(target, &received));
   EXPECT_EQ(0, received);
   EXPECT_EQ(2u, proxy.Requests().size());
}

TEST_F(HttpFetch, RedirectsAreFollowedInAnyLetterCase)
{
   httptest::ClosedPort closed;
   httptest::Server server([&](const std::string &request) {
      if (request.find("/start ") != std::string::npos) {
         return Reply(302, "moved", "lOcAtIoN: " + server.Url("/next") + "\r\n");
      }
      if (request.find("/next ") != std::string::npos) {
         return Reply(301, "", "location: " + server.Url("/last") + "\r\nLocation: " +
                                  closed.Url() + "\r\n");
      }
      return Reply(200, "arrived");
   });
   ASSERT_EQ(HTTP_OK, Fetch(server.Url("/start")));
   EXPECT_EQ("arrived", Rest()) << "no redirect's body is kept";
   EXPECT_EQ(3u, server.Requests().size());

   /* A redirect to where nobody listens fails like a first hop would. */
   httptest::Server toClosed([&](const std::string &) {
      return Reply(302, "", "Location: " + closed.Url() + "\r\n");
   });
   int received = 5;
   EXPECT_EQ(HTTP_ERR_CONNECT, Fetch(toClosed.Url(), &received));
   EXPECT_EQ(0, received);
}

TEST_F(HttpFetch, ALocationWithoutItsBlankIsNotFollowed)
{
   httptest::Server server([](const std::string &) {
      return Reply(302, "the 302 body", "Location:http://127.0.0.1:1/\r\n");
   });
   ASSERT_EQ(HTTP_OK, Fetch(server.Url()));
   EXPECT_EQ("the 302 body", Rest());
   EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(HttpFetch, ARedirectLoopStopsAtTheBound)
{
   httptest::Server server([&](const std::string &) {
      return Reply(302, "", "Location: " + server.Url("/again") + "\r\n");
   });
   int received = 0;
   EXPECT_EQ(HTTP_ERR_TOO_MANY_REDIRECTS, Fetch(server.Url(), &received));
   EXPECT_EQ(1, received);
   EXPECT_EQ(1u + HTTP_MAX_REDIRECTS, server.Requests().size());
   EXPECT_EQ("", Rest());
}

TEST_F(HttpFetch, WhatTheServerControlsEndsInAResult)
{
   const std::string bigHeader = "X-Filler: " + std::string(HTTP_MAX_HEADER_BYTES, 'h') + "\r\n";
   const struct {
      const char *name;
      Answer answer;
      HttpResult result;
      int received;
   } cases[] = {
      {"404", Reply(404, "not here"), HTTP_ERR_STATUS, 1},
      {"500", Reply(500, "broken"), HTTP_ERR_STATUS, 1},
      {"closed at once", Answer{""}, HTTP_ERR_BAD_RESPONSE, 1},
      {"garbage", Answer{"hello there\r\n\r\n"}, HTTP_ERR_BAD_RESPONSE, 1},
      {"no header end", Answer{"HTTP/1.0 200 OK\r\nX: y\r\n"}, HTTP_ERR_NO_HEADER_END, 1},
      {"no line end", Answer{"HTTP/1.0 200 OK"}, HTTP_ERR_NO_HEADER_END, 1},
      {"oversized headers", Reply(200, "", bigHeader), HTTP_ERR_HEADERS_TOO_LARGE, 1},
      {"oversized body", Reply(200, std::string(HTTP_MAX_BODY_BYTES + 1, 'b')),
       HTTP_ERR_BODY_TOO_LARGE, 1},
   };
   for (const auto &c : cases) {
      httptest::Server server([&](const std::string &) { return c.answer; });
      int received = -1;
      EXPECT_EQ(c.result, Fetch(server.Url(), &received)) << c.name;
      EXPECT_EQ(c.received, received) << c.name;
      EXPECT_NE(std::string::npos, LogCapture::Warnings().find("HTTP: failed to get data"))
         << c.name;
   }

   /* The largest body allowed still comes through whole. */
   httptest::Server server([](const std::string &) {
      return Reply(200, std::string(HTTP_MAX_BODY_BYTES, 'b'));
   });
   rewind(out);
   ASSERT_EQ(HTTP_OK, Fetch(server.Url()));
   EXPECT_EQ(HTTP_MAX_BODY_BYTES, Rest().size());
}

TEST_F(HttpFetch, ASilentServerTimesOut)
{
   /* The server never answers, so the read time-out is bound to fire
    * however slow the machine; it is short only to keep the test short. */
   limits.readTimeoutMs = 50;
   httptest::Server server([](const std::string &) { return httptest::Silent(); });
   int received = -1;
   EXPECT_EQ(HTTP_ERR_TIMEOUT, Fetch(server.Url(), &received));
   EXPECT_EQ(0, received) << "a server that said nothing was never reached";

   /* Silence after part of the headers, or in the body: the answer had
    * begun.  The wait for the first part must not fire, so it is long;
    * the wait after it fires because nothing more ever comes. */
   limits.readTimeoutMs = 1000;
   for (const char *start : {"HTTP/1.0 200 OK\r\n", "HTTP/1.0 200 OK\r\n\r\nsome"}) {
      httptest::Server halfway([&](const std::string &) { return Answer{start, true}; });
      received = -1;
      EXPECT_EQ(HTTP_ERR_TIMEOUT, Fetch(halfway.Url(), &received)) << start;
      EXPECT_EQ(1, received) << start;
   }
}

TEST_F(HttpFetch, TheWholeFetchHasABound)
{
   /* Each wait alone would be allowed a minute; the whole fetch is not.
    * The server never answers, so the bound is certain to fire. */
   limits.readTimeoutMs = 60000;
   limits.totalTimeoutMs = 50;
   httptest::Server server([](const std::string &) {
      return httptest::Answer{"HTTP/1.0 200 OK\r\n\r\npart", true};
   });
   /* A machine slow enough to spend the bound before the connection is
    * made ends in the connect step instead: bounded all the same. */
   HttpResult r = Fetch(server.Url());
   EXPECT_TRUE(r == HTTP_ERR_TIMEOUT || r == HTTP_ERR_CONNECT) << Http_ResultToString(r);
}

TEST_F(HttpFetch, UnreachableServersFailBeforeAnyAnswer)
{
   httptest::ClosedPort closed;
   const struct {
      const char *name;
      std::string url;
      HttpResult result;
   } cases[] = {
      {"refused", closed.Url(), HTTP_ERR_CONNECT},
      {"not a URL", "http://", HTTP_ERR_BAD_URL},
      {"empty", "", HTTP_ERR_BAD_URL},
      {"control character", closed.Url("/a\nb"), HTTP_ERR_BAD_URL},
   };
   for (const auto &c : cases) {
      int received = -1;
      EXPECT_EQ(c.result, Fetch(c.url, &received)) << c.name;
      EXPECT_EQ(0, received) << c.name;
   }
}

} // namespace
