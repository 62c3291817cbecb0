/*
 * uriTextTest.cpp --
 *
 *    The text and URI helpers that need no display: menu-label escaping,
 *    dropped URI lists and the local paths of file URIs, times and the
 *    library directory.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include "lui/libDir.h"
#include "lui/textUtil.h"
#include "lui/uriUtil.h"
#include "runtimeHooks.h"

namespace {

TEST(TextUtil, EscapeMnemonics)
{
   // Each underscore is doubled on its own, so two become four. An existing pair is not taken as
   // already escaped, because the input is plain text such as a machine's name.
   struct {
      const char *in, *out;
   } cases[] = {
      {"", ""},
      {"host1", "host1"},
      {"my_vm", "my__vm"},
      {"a__b", "a____b"},
      {"_é_", "__é__"},   // character by character over UTF-8
   };
   for (const auto &c : cases) {
      EXPECT_EQ(lui::EscapeMnemonics(c.in), c.out) << c.in;
   }
}

TEST(UriUtil, ParseUriListWithCrLfAndComments)
{
   // Results are appended, so "earlier" stays in front. A comment is known by '#' in the first
   // column, before blanks are trimmed: "  #not a comment" is therefore kept, without its blanks.
   // Lines of blanks alone add nothing, and %20 is not decoded here.
   std::list<std::string> list = {"earlier"};
   lui::ParseUriList("file:///tmp/a%20b\r\n# a comment\r\n\r\n  #not a comment\r\n"
                     "file:///c\r\n   \r\n",
                     list);
   EXPECT_EQ(list, (std::list<std::string>{"earlier", "file:///tmp/a%20b", "#not a comment",
                                           "file:///c"}));
   std::list<std::string> empty;
   lui::ParseUriList("", empty);
   lui::ParseUriList("# only\n\n", empty);
   EXPECT_TRUE(empty.empty());
}

TEST(UriUtil, UriToPath)
{
   // This machine's own name in a URI counts as local, just as "localhost" does in any case of
   // letters.
   const std::string here = g_get_host_name();
   struct {
      std::string uri, path;
   } cases[] = {
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file:/x", "/x"},
      {"file:////x", "/x"},
      {"file://localhost/etc/x", "/etc/x"},
      {"file://LOCALHOST/etc/x", "/etc/x"},
      {"file://" + here + "/etc/x", "/etc/x"},
      {"file://host2.example/dir", ""},   // not on this machine
      {"file://host2.example", ""},
      {"file:x", ""},
      {"file:%2Fetc", ""},
      {"/etc/x", "/etc/x"},
      {"etc/x", ""},
      {"http://host1/x", ""},
      {"", ""},
      {"file:///50%zz", "/50%zz"},          // a broken escape stays as text
   };
   for (const auto &c : cases) {
      EXPECT_EQ(lui::UriToPath(c.uri), c.path) << c.uri;
   }
}

// Answers the one preference the test is about and gives the default for others. The result is a
// fresh strdup() copy in both cases.
char *
PrefLibDir(const char *defaultValue, const char *name)
{
   return g_strcmp0(name, "libdir") == 0 ? strdup("/opt/tamric/lib") : strdup(defaultValue);
}

TEST(LibDir, PreferenceOrDefault)
{
   // Without this, hooks left by an earlier test could answer in place of the default; the reset
   // at the end does the same for later ones.
   RuntimeHooks_Reset();
   EXPECT_EQ(lui::GetLibDir(), "/usr/lib/tamric-server-console");
   RuntimeHooks hooks = {};
   hooks.prefGetString = PrefLibDir;
   RuntimeHooks_Install(&hooks);
   EXPECT_EQ(lui::GetLibDir(), "/opt/tamric/lib");
   RuntimeHooks_Reset();
}

TEST(TextUtil, FormatTime)
{
   // struct tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
   struct tm t = {};
   t.tm_year = 2026 - 1900;
   t.tm_mon = 11;
   t.tm_mday = 18;
   t.tm_hour = 7;
   t.tm_min = 5;
   EXPECT_EQ(lui::FormatTime("%Y-%m-%d %H:%M", t), "2026-12-18 07:05");
}

} // namespace
