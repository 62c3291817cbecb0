/*
 * The host's virtual-network state: documented nodes with their defaults,
 * the values the enumerations accept, read-only committed state, and the
 * two request blocks (the whole state, one adapter's connection state).
 */

#include "schemaRows.h"
#include "vmdbSchemaDeclHost.h"

namespace {

// One-letter aliases keep each table row on one line. N marks a pure container, which carries no
// default.
const VmdbSchemaType N = VMDB_TYPE_NONE, S = VMDB_TYPE_STR, I = VMDB_TYPE_INT,
                     B = VMDB_TYPE_BOOL, E = VMDB_TYPE_ENUM;

// Paths are relative, with no leading or trailing slash, because the same table is checked under
// two parents: `val` at protection 1 and the request copy `req/#/val` at 7. A node added to the
// state therefore needs just one new row here.
const std::vector<Row> kNetworkRows = {
   {"lanx", N, nullptr},
   {"lanx/#", N, nullptr},
   {"lanx/#/present", B, "0"},
   {"lanx/#/vnet", I, "-1"},
   {"lanx/#/name", S, nullptr},
   {"lanx/#/ipSubnetAddress", S, nullptr},
   {"lanx/#/ipSubnetMask", S, nullptr},
   {"lanx/#/bridged", B, "0"},
   {"lanx/#/adapter", N, nullptr},
   {"lanx/#/adapter/present", B, "0"},
   {"lanx/#/adapter/ipAddress", S, nullptr},
   {"lanx/#/nat", N, nullptr},
   {"lanx/#/nat/present", B, "0"},
   {"lanx/#/nat/ipGatewayAddress", S, nullptr},
   {"lanx/#/nat/configPort", I, "0"},
   {"lanx/#/nat/activeFTP", B, "1"},
   {"lanx/#/nat/allowAnyOUI", B, "0"},
   {"lanx/#/nat/UDPTimeOut", I, "30"},
   {"lanx/#/nat/DNSPolicy", E, "order"},
   {"lanx/#/nat/DNSTimeout", I, "2"},
   {"lanx/#/nat/DNSRetries", I, "3"},
   {"lanx/#/nat/DNSAutodetect", B, "1"},
   {"lanx/#/nat/NBNSTimeout", I, "2"},
   {"lanx/#/nat/NBNSRetries", I, "3"},
   {"lanx/#/nat/NBDSTimeout", I, "3"},
   {"lanx/#/nat/portForward", N, nullptr},
   {"lanx/#/nat/portForward/#", N, nullptr},
   {"lanx/#/nat/portForward/#/present", B, "0"},
   {"lanx/#/nat/portForward/#/type", E, "tcp"},
   {"lanx/#/nat/portForward/#/description", S, nullptr},
   {"lanx/#/nat/portForward/#/hostPort", I, "0"},
   {"lanx/#/nat/portForward/#/guestPort", I, "0"},
   {"lanx/#/nat/portForward/#/ipAddress", S, nullptr},
   {"lanx/#/nat/dnsNameServer", N, nullptr},
   {"lanx/#/nat/dnsNameServer/#", N, nullptr},
   {"lanx/#/nat/dnsNameServer/#/present", B, "0"},
   {"lanx/#/nat/dnsNameServer/#/description", S, nullptr},
   {"lanx/#/nat/dnsNameServer/#/name", S, nullptr},
   {"lanx/#/nat/dnsNameServer/#/ipAddress", S, nullptr},
   {"lanx/#/dhcp", N, nullptr},
   {"lanx/#/dhcp/present", B, "0"},
   {"lanx/#/dhcp/leaseBeginIP", S, nullptr},
   {"lanx/#/dhcp/leaseEndIP", S, nullptr},
   {"lanx/#/dhcp/unlimitedLease", B, "1"},
   {"lanx/#/dhcp/defaultLeaseDuration", I, "1800"},
   {"lanx/#/dhcp/maxLeaseDuration", I, "7200"},
   {"defaultVNet", I, "0"},
   {"services", N, nullptr},
   {"services/dhcp", E, "none"},
   {"services/nat", E, "none"},
   {"services/userif", E, "none"},
   {"nic", N, nullptr},
   {"nic/#", N, nullptr},
   {"nic/#/present", B, "0"},
   {"nic/#/id", I, "-1"},
   {"nic/#/name", S, nullptr},
   {"nic/#/printName", S, nullptr},
   {"nic/#/vnet", I, "-1"},
   {"nic/#/macAddress", S, nullptr},
   {"nic/#/type", E, "physical"},
   {"nic/#/active", B, "0"},
   {"nic/#/connectState", N, nullptr},
   {"nic/#/connectState/val", E, "disconnected"},
};

class LanxTest : public RowTest {
protected:
   void SetUp() override
   {
      RowTest::SetUp();
      Container("/host2/#/", 1);
      // The parent container has to exist before the routine runs, since the routine declares
      // `lanxState` relative to the path and protection given here.
      StartAt("/host2/#/", 1);
      VmdbSchemaDeclLanxState(&decl);
      // A fatal failure in SetUp keeps the test body from running, so no test reports follow-on
      // errors from a half-declared schema.
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      // The routine must hand the cursor back where it found it: same path, no level left entered,
      // base protection still 1. Otherwise a routine run after it on the same cursor would declare
      // its nodes in the wrong place.
      EXPECT_STREQ("/host2/#/", decl.path);
      EXPECT_EQ(0, decl.depth);
      EXPECT_EQ(1u, decl.protection[0]);
   }
};

TEST_F(LanxTest, CommittedStateIsReadOnlyAndEveryRequestCopyIsWritable)
{
   const std::string base = "/host2/#/lanxState/";
   // Comparing whole sets makes an extra child fail as well as a missing one, whatever the order
   // of declaration.
   EXPECT_EQ((std::set<std::string>{"new", "req", "supported", "val"}), Children(base));
   SchemaNode supported = Node(base + "supported/");
   EXPECT_EQ(B, supported.type);
   EXPECT_EQ("0", supported.def);
   EXPECT_EQ(1u, supported.protection);

   /* The adapters' own request blocks lie inside `val`, at 7. */
   ExpectExactly(base + "val/", kNetworkRows, 1, {},
                 {"nic/#/connectState/req/", "nic/#/connectState/new/"});
   EXPECT_EQ(VMDB_TYPE_XREF, Node(base + "val/nic/#/connectState/new/").type);
   // These nodes stay writable although the `val` around them is at 1, so one adapter can be asked
   // to connect without write access to the committed state.
   EXPECT_EQ(7u, Node(base + "val/nic/#/connectState/new/").protection);
   EXPECT_EQ(7u, Node(base + "val/nic/#/connectState/req/#/val/").protection);
   EXPECT_EQ(E, Node(base + "val/nic/#/connectState/req/#/val/").type);

   /* The whole-state copy mirrors `val`, the nested adapter requests too. */
   ExpectExactly(base + "req/#/val/", kNetworkRows, 7, {},
                 {"nic/#/connectState/req/", "nic/#/connectState/new/"});
   // This walk takes its paths from the schema, not from the table, so it also reaches the adapter
   // request nodes that the check above leaves out.
   for (const std::string &p : SchemaPaths(base + "val/")) {
      // Swaps the parent and keeps the tail: `val/nic/#/name/` is looked up as
      // `req/#/val/nic/#/name/`.
      std::string copy = base + "req/#/val/" + p.substr((base + "val/").size());
      EXPECT_TRUE(Node(copy).found) << copy;
      EXPECT_EQ(7u, Node(copy).protection) << copy;
   }
}

TEST_F(LanxTest, EnumerationsAndDefaults)
{
   const std::string val = "/host2/#/lanxState/val/";
   for (const char *svc : {"dhcp", "nat", "userif"}) {
      ExpectEnum(val + "services/" + svc + "/", {"none", "start", "stop", "restart"});
   }
   ExpectEnum(val + "lanx/#/nat/DNSPolicy/", {"order", "rotate", "burst"});
   ExpectEnum(val + "lanx/#/nat/portForward/#/type/", {"tcp", "udp"});
   ExpectEnum(val + "nic/#/type/", {"physical", "virtual"});
   ExpectEnum(val + "nic/#/connectState/val/", {"disconnected", "connected"});

   // Schema checks use the bare `#`, while values are read and written at a numbered element such
   // as `#1`.
   const std::string v1 = "/host2/#1/lanxState/val/";
   ASSERT_GE(Set(v1 + "lanx/#1/present", "1"), 0);
   ASSERT_GE(Set(v1 + "nic/#1/present", "1"), 0);
   // None of the nodes read here has been written, so the reads show the declared defaults. An
   // unassigned vnet reads -1, which stays distinct from 0, the value `defaultVNet` starts with.
   EXPECT_EQ("-1", Get(v1 + "lanx/#1/vnet"));
   EXPECT_EQ("-1", Get(v1 + "nic/#1/id"));
   EXPECT_EQ("-1", Get(v1 + "nic/#1/vnet"));
   EXPECT_EQ("0", Get(v1 + "defaultVNet"));
   EXPECT_EQ("none", Get(v1 + "services/userif"));
   EXPECT_EQ("disconnected", Get(v1 + "nic/#1/connectState/val"));
   // Each of these values is outside what its node accepts: `reload` is not among none, start,
   // stop and restart, and `eight` is a word where an integer is needed.
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(v1 + "services/nat", "reload"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(v1 + "lanx/#1/nat/portForward/#1/type", "icmp"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(v1 + "nic/#1/connectState/val", "up"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(v1 + "lanx/#1/vnet", "eight"));
}

TEST_F(LanxTest, RequestsCarryTheWholeStateOrOneConnectionState)
{
   const std::string h = "/host2/#1/lanxState/";
   // This goes into the committed state before the request exists, so that the request can be seen
   // to carry it further down.
   ASSERT_GE(Set(h + "val/nic/#1/name", "eth0"), 0);
   ASSERT_GE(Set(h + "req/#1/val/lanx/#1/name", "vmnet8"), 0);
   ASSERT_GE(Set(h + "req/#1/val/lanx/#1/nat/portForward/#1/hostPort", "8080"), 0);
   ASSERT_GE(Set(h + "req/#1/val/services/nat", "restart"), 0);
   // The request never wrote an adapter name, yet it reads `eth0` from the committed state. A
   // requester therefore sets just what it wants changed and still presents a whole state.
   EXPECT_EQ("eth0", Get(h + "req/#1/val/nic/#1/name"));
   ASSERT_GE(Set(h + "new", "/host2/#1/lanxState/req/#1"), 0);
   // Pointing `new` at a request does not apply it. The committed service still reads `none`
   // although the request says `restart`; carrying it out is a separate step.
   EXPECT_EQ("none", Get(h + "val/services/nat"));

   const std::string cs = h + "val/nic/#1/connectState/";
   ASSERT_GE(Set(cs + "req/#1/val", "connected"), 0);
   ASSERT_GE(Set(cs + "new", "/host2/#1/lanxState/val/nic/#1/connectState/req/#1"), 0);
   // The adapter's own block follows the same rule: after `new` is set, the wish stays in the
   // request and the committed state keeps its default.
   EXPECT_EQ("disconnected", Get(cs + "val"));
   EXPECT_EQ("connected", Get(cs + "req/#1/val"));
}

}  // namespace
