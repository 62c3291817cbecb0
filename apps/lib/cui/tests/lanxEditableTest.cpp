/*
 * The virtual-network editor's model: the sample configuration, the
 * addresses it derives, which services share a network, and the refusals
 * of its fixed lists.
 */

#include <gtest/gtest.h>

#include <stdint.h>

#include <limits>
#include <string>
#include <vector>

#include "cui/error.h"
#include "cui/lanxEditable.h"

namespace {

// Packs four octets into one integer with the first in the top byte, so host arithmetic is plain
// addition: Ip(192, 168, 0, 64) + 1 is 192.168.0.65. The parameters are unsigned, so shifting 192
// by 24 stays well defined. Each octet must be at most 255, or it spills into its neighbour.
constexpr uint32_t
Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
   return a << 24 | b << 16 | c << 8 | d;
}

// Keeps list order and repeats, so a comparison against the result checks the position of each
// entry as well as its presence. The kind picks one of two separate lists.
std::vector<std::string>
PortForwardNames(const cui::LanxNAT &nat, int kind)
{
   std::vector<std::string> names;
   for (const auto &pf : nat.GetPortForwards(kind)) {
      names.push_back(pf.description);
   }
   return names;
}

std::vector<std::string>
NameServerNames(const cui::LanxNAT &nat)
{
   std::vector<std::string> names;
   for (const auto &ns : nat.GetNameServers()) {
      names.push_back(ns.description);
   }
   return names;
}

std::vector<std::string>
AdapterNames(const cui::LanxBridge &bridge)
{
   std::vector<std::string> names;
   for (const auto &a : bridge.GetAdapters()) {
      names.push_back(a.name);
   }
   return names;
}

TEST(LanxEditable, SampleData)
{
   cui::LanxEditable model;
   model.FillSampleData();

   // The sizes are asserted, not just expected, because the lines after them index into the list.
   ASSERT_EQ(2u, model.GetHostAdapters().size());
   EXPECT_EQ("MY NIC 1", model.GetHostAdapters()[0].name);
   EXPECT_TRUE(model.GetHostAdapters()[0].flag);
   EXPECT_EQ("MY NIC 2", model.GetHostAdapters()[1].name);
   EXPECT_FALSE(model.GetHostAdapters()[1].flag);

   // Rows stand in network order, since the loop below pairs row i with GetNetwork(i). The four
   // flags say which services must exist on that network, not whether they are switched on.
   const struct {
      const char *name;
      uint32_t address, netmask;
      bool bridge, nat, va, dhcp;
   } nets[] = {
      {"Crazy Zero Network", Ip(192, 168, 0, 0), Ip(255, 255, 255, 0), true, false, false, false},
      {"Crazy One Network", Ip(192, 168, 0, 64), Ip(255, 255, 255, 192), false, true, true, true},
      {"Crazy Two Network", Ip(192, 168, 35, 0), Ip(255, 255, 255, 0), false, false, true, true},
      {"Crazy Three Network", Ip(192, 168, 112, 0), Ip(255, 255, 255, 0), false, false, false,
       true},
   };
   ASSERT_EQ(4, model.GetNetworkCount());
   for (int i = 0; i < 4; i++) {
      const auto &want = nets[i];
      const cui::LanxNetwork *net = model.GetNetwork(i);
      EXPECT_EQ(want.name, net->GetName());
      EXPECT_TRUE(net->IsEnabled());
      EXPECT_EQ(want.address, net->GetAddress()) << want.name;
      EXPECT_EQ(want.netmask, net->GetNetmask()) << want.name;
      EXPECT_EQ(want.bridge, net->GetBridge() != nullptr) << want.name;
      EXPECT_EQ(want.nat, net->GetNAT() != nullptr) << want.name;
      EXPECT_EQ(want.va, net->GetVA() != nullptr) << want.name;
      EXPECT_EQ(want.dhcp, net->GetDHCP() != nullptr) << want.name;
      if (const cui::LanxDHCP *dhcp = net->GetDHCP()) {
         // Every pool comes from the network's own identity.
         EXPECT_EQ(want.name, dhcp->GetName());
         EXPECT_EQ(want.address, dhcp->GetAddress());
         // Hours and minutes of a lease are separate parts, so both are checked: the longest lease
         // reads as 2 hours and 0 minutes, not as 120 minutes.
         EXPECT_EQ(30, dhcp->GetDefaultLease().minutes);
         EXPECT_EQ(0, dhcp->GetDefaultLease().hours);
         EXPECT_EQ(2, dhcp->GetMaxLease().hours);
         EXPECT_EQ(0, dhcp->GetMaxLease().minutes);
         // Only the network at index 1 has its DHCP server present but switched off, which is why
         // presence and the enabled state are tested apart.
         EXPECT_EQ(i != 1, dhcp->IsEnabled()) << want.name;
      }
      if (const cui::LanxVA *va = net->GetVA()) {
         EXPECT_EQ(std::string("Virtual Adapter for ") + want.name, va->GetName());
         EXPECT_EQ(want.address + 1, va->GetIPAddress());
      }
   }

   const cui::LanxBridge *bridge = model.GetNetwork(0)->GetBridge();
   EXPECT_EQ((std::vector<std::string>{"Bridge NIC 1", "Other Bridge NIC", "Third NIC"}),
             AdapterNames(*bridge));
   EXPECT_TRUE(bridge->GetAdapters()[0].included);
   EXPECT_FALSE(bridge->GetAdapters()[1].included);
   EXPECT_TRUE(bridge->GetAdapters()[2].included);
   // The selection is a zero-based position, here "Third NIC", and is independent of the included
   // flags.
   EXPECT_EQ(2, bridge->GetSelectedAdapter());
   EXPECT_FALSE(bridge->IsAutomatic());

   const cui::LanxNAT *nat = model.GetNetwork(1)->GetNAT();
   EXPECT_EQ((std::vector<std::string>{"Crazy One", "Port port", "More Ports"}),
             PortForwardNames(*nat, 1));
   // "Crazy One" appears twice on purpose: a description is not a key, and entries sharing one are
   // kept side by side.
   EXPECT_EQ((std::vector<std::string>{"Port port", "More Ports", "Crazy One", "Crazy One"}),
             PortForwardNames(*nat, 0));
   const auto &a = nat->GetPortForwards(1)[0];
   EXPECT_EQ(Ip(123, 123, 1, 32), a.ipAddress);
   EXPECT_EQ(40u, a.hostPort);
   EXPECT_EQ(45u, a.guestPort);
   EXPECT_EQ((std::vector<std::string>{"first", "second"}), NameServerNames(*nat));
   EXPECT_EQ(Ip(111, 1, 12, 7), nat->GetNameServers()[1].ipAddress);
   EXPECT_EQ(Ip(192, 168, 0, 66), nat->GetGatewayIP());

   // The sample goes only into an empty model.
   EXPECT_THROW(model.FillSampleData(), cui::Error);
   // The refused second fill must leave the four networks as they were, neither doubled nor
   // cleared.
   EXPECT_EQ(4, model.GetNetworkCount());
}

TEST(LanxDHCP, DerivedAddressesAndHostCounts)
{
   const int32_t intMax = std::numeric_limits<int32_t>::max();
   const struct {
      uint32_t address, netmask;
      uint32_t start, end, last;
      int32_t hosts;
   } cases[] = {
      {Ip(192, 168, 0, 0), Ip(255, 255, 255, 0), Ip(192, 168, 0, 128), Ip(192, 168, 0, 253),
       Ip(192, 168, 0, 254), 254},
      {Ip(192, 168, 0, 64), Ip(255, 255, 255, 192), Ip(192, 168, 0, 96), Ip(192, 168, 0, 125),
       Ip(192, 168, 0, 126), 62},
      {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 128, 0, 0), Ip(10, 255, 255, 253),
       Ip(10, 255, 255, 254), 16777214},
      {Ip(10, 0, 0, 4), Ip(255, 255, 255, 254), Ip(10, 0, 0, 5), Ip(10, 0, 0, 3),
       Ip(10, 0, 0, 4), 0},
      {Ip(10, 0, 0, 4), Ip(255, 255, 255, 255), Ip(10, 0, 0, 5), Ip(10, 0, 0, 2),
       Ip(10, 0, 0, 3), -1},
      // A netmask with holes: only its lowest run of zero bits counts.
      {Ip(10, 0, 0, 0), Ip(255, 0, 255, 0), Ip(10, 127, 128, 128), Ip(10, 255, 0, 253),
       Ip(10, 255, 0, 254), 254},
      // All zero: 2^32 - 2 hosts do not fit an int; the count saturates.
      {0, 0, 1, Ip(255, 255, 255, 253), Ip(255, 255, 255, 254), intMax},
   };
   for (const auto &c : cases) {
      cui::LanxDHCP dhcp(c.address, c.netmask, "net");
      EXPECT_EQ(c.start, dhcp.GetRangeStart()) << std::hex << c.netmask;
      EXPECT_EQ(c.end, dhcp.GetRangeEnd()) << std::hex << c.netmask;
      EXPECT_EQ(c.last, dhcp.GetLastHostAddress()) << std::hex << c.netmask;
      // The count is 2^n - 2 for n trailing zero bits in the netmask: n = 6 gives 62, n = 1 gives
      // 0 and n = 0 gives -1. Callers must therefore expect a negative count. The range checks
      // above use the whole inverted mask instead, which is why the mask with holes spans far more
      // than its 254 hosts.
      EXPECT_EQ(c.hosts, dhcp.GetHostCount()) << std::hex << c.netmask;
   }
}

TEST(LanxNetwork, CoexistenceRules)
{
   // A bridge excludes NAT, a virtual adapter and DHCP on the same network. A refused Add answers
   // null and does not throw, and asking for a second bridge is refused the same way.
   cui::LanxNetwork bridged(Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), "b");
   ASSERT_NE(nullptr, bridged.AddBridge());
   EXPECT_EQ(nullptr, bridged.AddBridge());
   EXPECT_EQ(nullptr, bridged.AddNAT());
   EXPECT_EQ(nullptr, bridged.AddVA());
   EXPECT_EQ(nullptr, bridged.AddDHCP());
   EXPECT_TRUE(bridged.IsBridged());
   EXPECT_TRUE(bridged.ConnectsHost());
   EXPECT_TRUE(bridged.ConnectsExternal());
   EXPECT_FALSE(bridged.IsIsolated());
   // Switching a service off leaves it in place but stops it from counting as a connection, so
   // these answers depend on the enabled state and not on presence alone.
   bridged.GetBridge()->SetEnabled(false);
   EXPECT_FALSE(bridged.IsBridged());
   EXPECT_FALSE(bridged.ConnectsHost());

   cui::LanxNetwork served(Ip(192, 168, 2, 0), Ip(255, 255, 255, 0), "s");
   EXPECT_TRUE(served.IsIsolated());
   ASSERT_NE(nullptr, served.AddDHCP());
   EXPECT_EQ(nullptr, served.AddDHCP());
   // Here the DHCP server is the only service present, so it is enough by itself to keep a bridge
   // out.
   EXPECT_EQ(nullptr, served.AddBridge());
   EXPECT_TRUE(served.IsIsolated()); // a DHCP server alone connects nothing
   ASSERT_NE(nullptr, served.AddVA());
   // Host-only means the adapter reaches the host while nothing reaches outside; adding NAT below
   // ends that state.
   EXPECT_TRUE(served.IsHostOnly());
   EXPECT_FALSE(served.ConnectsExternal());
   ASSERT_NE(nullptr, served.AddNAT());
   EXPECT_FALSE(served.IsHostOnly());
   EXPECT_TRUE(served.ConnectsExternal());
   served.GetNAT()->SetEnabled(false);
   EXPECT_FALSE(served.ConnectsExternal());

   // Removing the DHCP server lets a bridge in; removing twice is refused.
   EXPECT_TRUE(served.RemoveDHCP());
   EXPECT_FALSE(served.RemoveDHCP());
   // The virtual adapter and the switched-off NAT were added above and are not removed here, yet
   // the bridge is accepted. The exclusion is thus not symmetric: a bridge keeps those two out,
   // but they do not keep a bridge out.
   EXPECT_NE(nullptr, served.AddBridge());
}

TEST(LanxNetwork, IdentityReachesRecordsButNotThePool)
{
   cui::LanxNetwork net(Ip(192, 168, 0, 0), Ip(255, 255, 255, 0), "old");
   // These three pointers are read again after the setters run, so a change of identity has to
   // update the existing records in place and not replace them.
   cui::LanxDHCP *dhcp = net.AddDHCP();
   cui::LanxNAT *nat = net.AddNAT();
   cui::LanxVA *va = net.AddVA();
   net.SetAddress(Ip(10, 1, 2, 0));
   net.SetNetmask(Ip(255, 255, 0, 0));
   net.SetName("new");
   EXPECT_EQ(Ip(10, 1, 2, 0), dhcp->GetAddress());
   EXPECT_EQ(Ip(255, 255, 0, 0), dhcp->GetNetmask());
   EXPECT_EQ("new", dhcp->GetName());
   EXPECT_EQ(Ip(192, 168, 0, 128), dhcp->GetRangeStart()); // not recomputed
   EXPECT_EQ(Ip(10, 1, 2, 2), nat->GetGatewayIP());
   EXPECT_EQ("new", nat->GetName());
   EXPECT_EQ(Ip(10, 1, 2, 1), va->GetIPAddress());
   EXPECT_EQ("Virtual Adapter for new", va->GetName());
}

TEST(LanxEditable, NetworksAddAndRemove)
{
   cui::LanxEditable model;
   for (int i = 0; i < cui::LanxEditable::MAX_NETWORKS; i++) {
      cui::LanxNetwork *net = model.AddNetwork("net" + std::to_string(i));
      ASSERT_NE(nullptr, net);
      // Each new network starts from the same address and netmask, so addresses are not unique
      // until someone sets them.
      EXPECT_EQ(Ip(146, 150, 22, 20), net->GetAddress());
      EXPECT_EQ(Ip(255, 255, 254, 0), net->GetNetmask());
   }
   // A full model answers null here, unlike the fixed lists tested further down, which throw.
   EXPECT_EQ(nullptr, model.AddNetwork("one too many"));
   EXPECT_EQ(10, model.GetNetworkCount());

   // Index 10 equals the count, the first value past the end. RemoveNetwork answers false for a
   // bad index, while GetNetwork throws.
   for (int bad : {-1, 10}) {
      EXPECT_FALSE(model.RemoveNetwork(bad));
   }
   EXPECT_TRUE(model.RemoveNetwork(3));
   EXPECT_EQ(9, model.GetNetworkCount());
   // Removal closes the gap: "net4" moves from index 4 to 3 and "net9" from 9 to 8, so any index
   // held from before may now name another network.
   EXPECT_EQ("net4", model.GetNetwork(3)->GetName());
   EXPECT_EQ("net9", model.GetNetwork(8)->GetName());
   EXPECT_THROW(model.GetNetwork(9), cui::Error);
}

TEST(LanxEditable, FullListsRefuseAndKeepTheModel)
{
   cui::LanxNAT nat(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), "n");
   cui::LanxNAT::PortForward pf{Ip(10, 0, 0, 9), "pf", 80, 8080};
   for (int i = 1; i <= cui::LanxNAT::MAX_PORT_FORWARDS; i++) {
      // A successful add returns the new length of that kind's list, hence 1 for the first entry.
      // The same record goes in 64 times, so duplicates are accepted.
      ASSERT_EQ(i, nat.AddPortForward(1, pf));
   }
   EXPECT_THROW(nat.AddPortForward(1, pf), cui::Error);
   EXPECT_EQ(64u, nat.GetPortForwards(1).size());
   EXPECT_EQ(1, nat.AddPortForward(0, pf)); // the other kind has its own room
   // An unknown kind gets -1 and no exception, and the size check below shows that the entry did
   // not land in the kind-0 list.
   EXPECT_EQ(-1, nat.AddPortForward(2, pf));
   EXPECT_EQ(1u, nat.GetPortForwards(0).size());

   for (int i = 1; i <= cui::LanxNAT::MAX_NAME_SERVERS; i++) {
      ASSERT_EQ(i, nat.AddNameServer({Ip(10, 0, 0, 53), "dns"}));
   }
   EXPECT_THROW(nat.AddNameServer({Ip(10, 0, 0, 53), "dns"}), cui::Error);
   EXPECT_EQ(3u, nat.GetNameServers().size());

   cui::LanxBridge bridge;
   for (int i = 0; i < cui::LanxBridge::MAX_ADAPTERS; i++) {
      ASSERT_TRUE(bridge.AddAdapter({"eth" + std::to_string(i), true}));
   }
   EXPECT_THROW(bridge.AddAdapter({"eth10", true}), cui::Error);
   // The size after each refusal shows that the extra entry was neither stored nor swapped for an
   // older one.
   EXPECT_EQ(10u, bridge.GetAdapters().size());

   cui::LanxEditable model;
   for (int i = 0; i < cui::LanxEditable::MAX_HOST_ADAPTERS; i++) {
      model.AddHostAdapter({"nic" + std::to_string(i), false});
   }
   EXPECT_THROW(model.AddHostAdapter({"nic20", false}), cui::Error);
   EXPECT_EQ(20u, model.GetHostAdapters().size());
}

TEST(LanxEditable, IndexesOutsideTheirListAreRefused)
{
   cui::LanxNAT nat(0, 0, "n");
   nat.AddPortForward(1, {1, "a", 1, 1});
   nat.AddPortForward(1, {2, "b", 2, 2});
   nat.AddPortForward(0, {3, "c", 3, 3});
   nat.AddNameServer({4, "d"});
   // The value 2 is just past the two port forwards, and 64 equals their capacity. Bounds must
   // come from the current length, since a check against capacity alone would let 2 through.
   for (int bad : {-1, 2, 64, 1000}) {
      EXPECT_THROW(nat.RemovePortForward(1, bad), cui::Error) << bad;
      EXPECT_THROW(nat.RemoveNameServer(bad), cui::Error) << bad;
   }
   // Index 1 is valid for kind 1 but not for kind 0, which holds one entry, so each kind is
   // checked against its own length.
   EXPECT_THROW(nat.RemovePortForward(0, 1), cui::Error);
   EXPECT_EQ((std::vector<std::string>{"a", "b"}), PortForwardNames(nat, 1));
   // Removal returns how many entries remain in the list, not the index removed.
   EXPECT_EQ(1, nat.RemovePortForward(1, 0));
   EXPECT_EQ((std::vector<std::string>{"b"}), PortForwardNames(nat, 1));
   EXPECT_EQ(0, nat.RemovePortForward(7, 0)); // any kind but 1 is the kind-0 list
   EXPECT_EQ(0, nat.RemoveNameServer(0));

   cui::LanxBridge bridge;
   bridge.AddAdapter({"eth0", false});
   for (int bad : {-1, 1, 10}) {
      EXPECT_THROW(bridge.SetAdapterIncluded(bad, true), cui::Error) << bad;
      // A bad selection answers false where a bad inclusion throws. Neither disturbs the
      // selection, which still reads -1 for none afterwards.
      EXPECT_FALSE(bridge.SelectAdapter(bad)) << bad;
   }
   EXPECT_EQ(-1, bridge.GetSelectedAdapter());
   EXPECT_TRUE(bridge.SetAdapterIncluded(0, true));
   EXPECT_TRUE(bridge.GetAdapters()[0].included);
   EXPECT_TRUE(bridge.SelectAdapter(0));
   EXPECT_EQ(0, bridge.GetSelectedAdapter());
}

TEST(LanxEditable, ReorderTakesOnlyPermutations)
{
   cui::LanxNAT nat(0, 0, "n");
   for (const char *d : {"x", "y", "z"}) {
      nat.AddNameServer({0, d});
   }
   // Each number names the old position of the entry that goes there: {2, 0, 1} on x, y, z takes z
   // first, then x, then y. Reading it the other way round would give y, z, x.
   EXPECT_TRUE(nat.ReorderNameServers({2, 0, 1}));
   EXPECT_EQ((std::vector<std::string>{"z", "x", "y"}), NameServerNames(nat));

   cui::LanxBridge bridge;
   for (const char *n : {"a", "b", "c"}) {
      bridge.AddAdapter({n, true});
   }
   bridge.SelectAdapter(1);
   EXPECT_TRUE(bridge.ReorderAdapters({1, 2, 0}));
   EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), AdapterNames(bridge));
   // Position 1 held "b" before the reordering and holds "c" now, so a caller wanting to keep the
   // same adapter selected must select it again.
   EXPECT_EQ(1, bridge.GetSelectedAdapter()); // the selection is by position

   // In turn: empty, too short, too long, a repeated index, an index past the end and a negative
   // one. The three of the right length show that checking the length is not enough.
   const std::vector<std::vector<int>> bad = {{}, {0, 1}, {0, 1, 2, 3}, {0, 0, 1}, {0, 1, 3},
                                              {-1, 0, 1}};
   for (const auto &order : bad) {
      EXPECT_THROW(nat.ReorderNameServers(order), cui::Error) << order.size();
      EXPECT_THROW(bridge.ReorderAdapters(order), cui::Error) << order.size();
   }
   // The order must be validated before anything moves, because a refused one has to leave both
   // lists as they were.
   EXPECT_EQ((std::vector<std::string>{"z", "x", "y"}), NameServerNames(nat));
   EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), AdapterNames(bridge));
}

TEST(LanxNAT, CopiesEveryField)
{
   cui::LanxNAT nat(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), "n");
   EXPECT_EQ(8080u, nat.GetConfigPort());
   EXPECT_EQ(30u, nat.GetUdpTimeout());
   EXPECT_EQ(2u, nat.GetDnsTimeout());
   EXPECT_EQ(3u, nat.GetDnsRetries());
   EXPECT_EQ(3u, nat.GetNbdsTimeout());
   nat.SetConfigPort(9000);
   nat.SetDnsPolicy(2);
   nat.SetAllowAnyOUI(true);
   nat.AddPortForward(0, {1, "p", 2, 3});
   nat.AddNameServer({5, "s"});
   // The target starts with a different name and addresses, so the name check below proves that
   // assignment replaces the identity too.
   cui::LanxNAT copy(0, 0, "other");
   copy = nat;
   // Changing the source after the assignment shows that the copy has its own values and its own
   // name server list, not a shared one.
   nat.SetConfigPort(1);
   nat.RemoveNameServer(0);
   EXPECT_EQ(9000u, copy.GetConfigPort());
   EXPECT_EQ(2u, copy.GetDnsPolicy());
   EXPECT_TRUE(copy.GetAllowAnyOUI());
   EXPECT_EQ("n", copy.GetName());
   EXPECT_EQ((std::vector<std::string>{"p"}), PortForwardNames(copy, 0));
   EXPECT_EQ((std::vector<std::string>{"s"}), NameServerNames(copy));
}

} // namespace
