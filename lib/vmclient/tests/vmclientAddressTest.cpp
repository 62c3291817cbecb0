/*
 * Host specifications, URLs, host identifiers and the texts that go into
 * the helper programs' option strings.
 */

#include <stdlib.h>
#include <string.h>

#include <set>

#include "vmclientTestEnv.h"

namespace {

struct SpecCase {
   const char *address;
   const char *scheme, *host;
   int port;
   const char *path;
};

static std::string
Str(char *s)
{
   std::string out = s != nullptr ? s : "<none>";
   free(s);
   return out;
}

TEST(VMClientSpec, ParseSplitsOnly)
{
   const SpecCase cases[] = {
      {"esx", nullptr, "esx", 0, nullptr},
      {"esx:903", nullptr, "esx", 903, nullptr},
      {"vmcnx://esx", "vmcnx", "esx", 0, nullptr},
      {"http://esx:80/a/b", "http", "esx", 80, "a/b"},
      {"esx/", nullptr, "esx", 0, nullptr},
      {"esx:/p", nullptr, "esx", 0, "p"},
      {"esx:notaport", nullptr, "esx", 0, nullptr},
      {"esx:70000", nullptr, "esx", 0, nullptr},
      {"vmcnx://", "vmcnx", nullptr, 0, nullptr},
      {":902", nullptr, nullptr, 902, nullptr},
      {"", nullptr, nullptr, 0, nullptr},
   };
   for (const SpecCase &c : cases) {
      char *scheme, *host, *path;
      int port = -1;
      VMClient_ParseHostSpec(c.address, &scheme, &host, &port, &path);
      EXPECT_EQ(Str(scheme), c.scheme ? c.scheme : "<none>") << c.address;
      EXPECT_EQ(Str(host), c.host ? c.host : "<none>") << c.address;
      EXPECT_EQ(port, c.port) << c.address;
      EXPECT_EQ(Str(path), c.path ? c.path : "<none>") << c.address;
   }
   // Every output is optional.
   VMClient_ParseHostSpec("vmcnx://esx:1/p", nullptr, nullptr, nullptr, nullptr);
   int port = -1;
   VMClient_ParseHostSpec(nullptr, nullptr, nullptr, &port, nullptr);
   EXPECT_EQ(port, 0);
}

TEST(VMClientSpec, NormalizeGivesDefaultsAndRefusesOtherSchemes)
{
   struct {
      const char *address;
      VmdbResult res;
      const char *url;
      int port;
   } cases[] = {
      {"esx", 0, "vmcnx://esx:902/", 902},
      {"vmcnx://esx:903/dc", 0, "vmcnx://esx:903/dc", 903},
      {"ESX:0", 0, "vmcnx://ESX:902/", 902},
      {"http://esx", VMDB_E_MESSAGE, "", 0},
      {"vmcnx://:902", VMDB_E_INVALID_ARG, "", 0},
   };
   for (auto &c : cases) {
      std::string url, host;
      int port = 0;
      EXPECT_EQ(VMClientNormalizeAddress(nullptr, c.address, &url, &host, &port), c.res) << c.address;
      EXPECT_EQ(url, c.url) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
   }
}

/* Golden values: SHA-1 of the URL worked out apart from this code, the
 * first eight digest bytes read little-endian. */
TEST(VMClientSpec, HostIdIsTheDigestPrefixLittleEndian)
{
   char id[17];
   VMClientHostId("vmcnx://esx.example.com:902/", id);
   EXPECT_STREQ(id, "f6d93945a3076905");
   VMClientHostId("vmcnx://127.0.0.1:4433/", id);
   EXPECT_STREQ(id, "e9593df777d06bba");
}

TEST(VMClientSpec, OptionValuesCannotAddKeys)
{
   const char *good[] = {"esx.example.com", "10.0.0.1", "a1", "host-name_2", ""};
   const char *bad[] = {"esx; vm=other", "a=b", "x\ny", "x\ry", "tab\there"};
   for (const char *v : good) {
      EXPECT_TRUE(VMClientOptionValueOk(v)) << v;
   }
   for (const char *v : bad) {
      EXPECT_FALSE(VMClientOptionValueOk(v)) << v;
   }
}

TEST(VMClientSpec, OwnerTokensNameTheProcessAndNeverRepeat)
{
   char pid[16];
   snprintf(pid, sizeof pid, "%x.", (unsigned)getpid());
   std::set<std::string> seen;
   for (int i = 0; i < 100; i++) {
      std::string t = VMClientNewOwnerToken();
      EXPECT_EQ(t.rfind(pid, 0), 0u) << t;
      EXPECT_TRUE(seen.insert(t).second) << t;
   }
}

} // namespace
