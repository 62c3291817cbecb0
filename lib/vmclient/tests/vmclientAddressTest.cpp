/*
 * Host specifications, URLs, host identifiers and the texts that go into
 * the helper programs' option strings.
 */

#include <stdlib.h>
#include <string.h>

#include <set>

#include "vmclientTestEnv.h"

namespace {

// Checks the text handling around host addresses with tables of inputs and expected outputs,
// without connecting to a host. Parsing only splits an address into its parts, while normalizing
// also fills in defaults and refuses what can't be used. The later tests cover the identifier
// derived from a URL, the values allowed in option strings and the tokens that mark an owner. In
// the parsing table a null pointer stands for a part that is absent.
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
      {"host1", nullptr, "host1", 0, nullptr},
      {"host1:903", nullptr, "host1", 903, nullptr},
      {"vmcnx://host1", "vmcnx", "host1", 0, nullptr},
      {"http://host1:80/a/b", "http", "host1", 80, "a/b"},
      {"host1/", nullptr, "host1", 0, nullptr},
      {"host1:/p", nullptr, "host1", 0, "p"},
      {"host1:notaport", nullptr, "host1", 0, nullptr},
      {"host1:70000", nullptr, "host1", 0, nullptr},
      {"vmcnx://", "vmcnx", nullptr, 0, nullptr},
      {":902", nullptr, nullptr, 902, nullptr},
      {"", nullptr, nullptr, 0, nullptr},
   };
   for (const SpecCase &c : cases) {
      char *scheme, *host, *path;
      // Starts at -1 so that an expected 0 proves the parser wrote the port. A port that is no
      // number or too large, such as 70000, also comes back as 0.
      int port = -1;
      VMClient_ParseHostSpec(c.address, &scheme, &host, &port, &path);
      EXPECT_EQ(Str(scheme), c.scheme ? c.scheme : "<none>") << c.address;
      EXPECT_EQ(Str(host), c.host ? c.host : "<none>") << c.address;
      EXPECT_EQ(port, c.port) << c.address;
      EXPECT_EQ(Str(path), c.path ? c.path : "<none>") << c.address;
   }
   // Every output is optional.
   VMClient_ParseHostSpec("vmcnx://host1:1/p", nullptr, nullptr, nullptr, nullptr);
   int port = -1;
   VMClient_ParseHostSpec(nullptr, nullptr, nullptr, &port, nullptr);
   EXPECT_EQ(port, 0);
}

TEST(VMClientSpec, NormalizeGivesDefaultsAndRefusesOtherSchemes)
{
   // Port 0 counts as not given and becomes 902, and the host keeps its case. Failures must leave
   // the URL empty.
   struct {
      const char *address;
      VmdbResult res;
      const char *url;
      int port;
   } cases[] = {
      {"host1", 0, "vmcnx://host1:902/", 902},
      {"vmcnx://host1:903/dc", 0, "vmcnx://host1:903/dc", 903},
      {"HOST1:0", 0, "vmcnx://HOST1:902/", 902},
      {"http://host1", VMDB_E_MESSAGE, "", 0},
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
   // Sixteen hex digits and the terminator. The first value ends in 5a because the digest's first
   // byte is the lowest one.
   char id[17];
   VMClientHostId("vmcnx://host2.example:902/", id);
   EXPECT_STREQ(id, "d7fa384fa1941c5a");
   VMClientHostId("vmcnx://127.0.0.1:4433/", id);
   EXPECT_STREQ(id, "e9593df777d06bba");
}

TEST(VMClientSpec, OptionValuesCannotAddKeys)
{
   const char *good[] = {"host2.example", "10.0.0.1", "a1", "host-name_2", ""};
   // A semicolon starts a new key and an equals sign ends its name, so either could smuggle in a
   // setting; control characters are refused too.
   const char *bad[] = {"host1; vm=other", "a=b", "x\ny", "x\ry", "tab\there"};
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
   // Process 4660 would give the prefix "1234.", in hex and with the dot, so that a longer number
   // can't match.
   snprintf(pid, sizeof pid, "%x.", (unsigned)getpid());
   std::set<std::string> seen;
   for (int i = 0; i < 100; i++) {
      std::string t = VMClientNewOwnerToken();
      EXPECT_EQ(t.rfind(pid, 0), 0u) << t;
      EXPECT_TRUE(seen.insert(t).second) << t;
   }
}

} // namespace
