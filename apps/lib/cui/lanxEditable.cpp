/*
 * lanxEditable.cpp --
 *
 *    The virtual-network editor's model.
 */
#include "cui/lanxEditable.h"

#include <limits>

#include "cui/cui.h"
#include "cui/error.h"

namespace cui {

namespace {

/* Dotted IPv4 address in host order. */
constexpr uint32_t
Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
   // Ip(192, 168, 0, 64) gives 0xC0A80040. Each part must lie in 0 to 255, since a larger one
   // would spill into its neighbour's bits.
   return a << 24 | b << 16 | c << 8 | d;
}

// Call it before inserting: with a capacity of 10, a size of 9 passes and 10 throws, so the list
// never grows past its limit and stays unchanged on failure.
void
CheckRoom(size_t size, int capacity, const char *list)
{
   if (size >= size_t(capacity)) {
      throw Error(Format("The list of %s is full (%d entries).", list, capacity));
   }
}

void
CheckIndex(int index, size_t size, const char *list)
{
   // The negative test comes first, because a negative index turned into size_t would become a
   // huge number. An empty list rejects every index.
   if (index < 0 || size_t(index) >= size) {
      throw Error(Format("There is no entry %d in the list of %s.", index, list));
   }
}

/* The list rebuilt so that position i holds the old entry order[i]; the
 * order must name every entry once. */
template <typename T>
void
Reorder(std::vector<T> &list, const std::vector<int> &order, const char *what)
{
   // Equal length, indices in range and no repeats together prove that each entry is named once.
   // For three entries {2, 0, 1} passes, while {0, 0, 1} stops at its second element.
   bool ok = order.size() == list.size();
   std::vector<bool> seen(list.size(), false);
   for (size_t i = 0; ok && i < order.size(); i++) {
      int from = order[i];
      // The range tests must precede the lookup in seen, which would otherwise be read out of
      // bounds.
      ok = from >= 0 && size_t(from) < list.size() && !seen[size_t(from)];
      if (ok) {
         seen[size_t(from)] = true;
      }
   }
   // Nothing has been moved yet, so a rejected order leaves the list as it was.
   if (!ok) {
      throw Error(Format("The new order of %s does not name each entry once.", what));
   }
   // Reads come from a copy because the loop overwrites entries that later positions may still
   // need. Order {2, 0, 1} turns A, B, C into C, A, B.
   const std::vector<T> old = list;
   for (size_t i = 0; i < order.size(); i++) {
      list[i] = old[size_t(order[i])];
   }
}

} // namespace

/* LanxVA */

LanxVA::LanxVA(uint32_t address, uint32_t netmask, const std::string &name)
   : mAddress(address), mNetmask(netmask), mName(name)
{
}

bool
LanxVA::Update(uint32_t address, uint32_t netmask, const std::string &name)
{
   mAddress = address;
   mNetmask = netmask;
   mName = name;
   return true;
}

bool
LanxVA::SetEnabled(bool enabled)
{
   mEnabled = enabled;
   return true;
}

// The prefix is added on reading, so mName stays the plain network name that Update replaces.
std::string
LanxVA::GetName() const
{
   return "Virtual Adapter for " + mName;
}

/* LanxDHCP */

LanxDHCP::LanxDHCP(uint32_t address, uint32_t netmask, const std::string &name)
   : mAddress(address), mNetmask(netmask), mName(name)
{
   const uint32_t hostPart = ~netmask;
   // Half of the host part, divided as a signed value: an all-zero netmask
   // (host part -1) puts the pool's start right after the network address.
   mRangeStart = (uint32_t(int32_t(hostPart) / 2) + 1) | address;
   mRangeEnd = (hostPart | address) - 2;
}

// Only the identity changes. The pool limits and leases keep the values given by the constructor
// or their setters, so a later address change does not move the pool.
bool
LanxDHCP::Update(uint32_t address, uint32_t netmask, const std::string &name)
{
   mAddress = address;
   mNetmask = netmask;
   mName = name;
   return true;
}

bool
LanxDHCP::SetEnabled(bool enabled)
{
   mEnabled = enabled;
   return true;
}

bool
LanxDHCP::SetRangeStart(uint32_t address)
{
   mRangeStart = address;
   return true;
}

bool
LanxDHCP::SetRangeEnd(uint32_t address)
{
   mRangeEnd = address;
   return true;
}

bool
LanxDHCP::SetDefaultLease(int days, int hours, int minutes)
{
   // The parts are stored as given, without carrying: 90 minutes stay 90 minutes and do not become
   // an hour and a half.
   mDefaultLease = Lease{days, hours, minutes};
   return true;
}

bool
LanxDHCP::SetMaxLease(int days, int hours, int minutes)
{
   mMaxLease = Lease{days, hours, minutes};
   return true;
}

uint32_t
LanxDHCP::GetLastHostAddress() const
{
   return (mAddress | ~mNetmask) - 1;
}

int32_t
LanxDHCP::GetHostCount() const
{
   // An all-zero netmask has no set bit for the loop below to stop at, so it is answered first,
   // with the largest value the return type holds.
   if (mNetmask == 0) {
      return std::numeric_limits<int32_t>::max();
   }
   int zeros = 0;
   while ((mNetmask >> zeros & 1) == 0) {
      zeros++;
   }
   // The shift is done in 64 bits because 31 zeros make 2^31, which does not fit int32_t until the
   // 2 is taken off.
   return int32_t((int64_t(1) << zeros) - 2);
}

/* LanxBridge */

bool
LanxBridge::SetEnabled(bool enabled)
{
   mEnabled = enabled;
   return true;
}

bool
LanxBridge::SetAutomatic(bool automatic)
{
   mAutomatic = automatic;
   return true;
}

bool
LanxBridge::SelectAdapter(int index)
{
   // A bad index is answered with false and keeps the present selection, whereas
   // SetAdapterIncluded throws for one.
   if (index < 0 || size_t(index) >= mAdapters.size()) {
      return false;
   }
   mSelected = index;
   return true;
}

bool
LanxBridge::AddAdapter(const Adapter &adapter)
{
   CheckRoom(mAdapters.size(), MAX_ADAPTERS, "bridged adapters");
   mAdapters.push_back(adapter);
   return true;
}

bool
LanxBridge::SetAdapterIncluded(int index, bool included)
{
   CheckIndex(index, mAdapters.size(), "bridged adapters");
   mAdapters[size_t(index)].included = included;
   return true;
}

bool
LanxBridge::ReorderAdapters(const std::vector<int> &order)
{
   Reorder(mAdapters, order, "bridged adapters");
   return true;
}

/* LanxNAT */

LanxNAT::LanxNAT(uint32_t address, uint32_t netmask, const std::string &name)
   : mAddress(address), mNetmask(netmask), mName(name)
{
}

bool
LanxNAT::Update(uint32_t address, uint32_t netmask, const std::string &name)
{
   mAddress = address;
   mNetmask = netmask;
   mName = name;
   return true;
}

bool LanxNAT::SetEnabled(bool v) { mEnabled = v; return true; }
bool LanxNAT::SetConfigPort(uint32_t v) { mConfigPort = v; return true; }
bool LanxNAT::SetUdpTimeout(uint32_t v) { mUdpTimeout = v; return true; }
bool LanxNAT::SetActiveFTP(bool v) { mActiveFTP = v; return true; }
bool LanxNAT::SetAllowAnyOUI(bool v) { mAllowAnyOUI = v; return true; }
bool LanxNAT::SetNbnsTimeout(uint32_t v) { mNbnsTimeout = v; return true; }
bool LanxNAT::SetNbnsRetries(uint32_t v) { mNbnsRetries = v; return true; }
bool LanxNAT::SetNbdsTimeout(uint32_t v) { mNbdsTimeout = v; return true; }
bool LanxNAT::SetDnsPolicy(uint32_t v) { mDnsPolicy = v; return true; }
bool LanxNAT::SetDnsTimeout(uint32_t v) { mDnsTimeout = v; return true; }
bool LanxNAT::SetDnsRetries(uint32_t v) { mDnsRetries = v; return true; }
bool LanxNAT::SetDnsAutodetect(bool v) { mDnsAutodetect = v; return true; }

// Kind 1 names one list and every other value the other, so a caller that must refuse unknown
// kinds has to test first, as AddPortForward does.
std::vector<LanxNAT::PortForward> &
LanxNAT::PortForwardList(int kind)
{
   return kind == 1 ? mPortForwards1 : mPortForwards0;
}

const std::vector<LanxNAT::PortForward> &
LanxNAT::GetPortForwards(int kind) const
{
   return kind == 1 ? mPortForwards1 : mPortForwards0;
}

// Returns the new length, so the first entry gives 1; an unknown kind gives -1 and a full list
// throws.
int
LanxNAT::AddPortForward(int kind, const PortForward &entry)
{
   if (kind != 1 && kind != 0) {
      return -1;
   }
   std::vector<PortForward> &list = PortForwardList(kind);
   CheckRoom(list.size(), MAX_PORT_FORWARDS, "port forwards");
   list.push_back(entry);
   return int(list.size());
}

int
LanxNAT::RemovePortForward(int kind, int index)
{
   std::vector<PortForward> &list = PortForwardList(kind);
   // Must precede erase, whose behaviour is undefined for a position outside the list. Entries
   // behind the removed one move down by one, so indices held by callers shift.
   CheckIndex(index, list.size(), "port forwards");
   list.erase(list.begin() + index);
   return int(list.size());
}

int
LanxNAT::AddNameServer(const NameServer &entry)
{
   CheckRoom(mNameServers.size(), MAX_NAME_SERVERS, "name servers");
   mNameServers.push_back(entry);
   return int(mNameServers.size());
}

int
LanxNAT::RemoveNameServer(int index)
{
   CheckIndex(index, mNameServers.size(), "name servers");
   mNameServers.erase(mNameServers.begin() + index);
   return int(mNameServers.size());
}

bool
LanxNAT::ReorderNameServers(const std::vector<int> &order)
{
   Reorder(mNameServers, order, "name servers");
   return true;
}

/* LanxNetwork */

LanxNetwork::LanxNetwork(uint32_t address, uint32_t netmask, const std::string &name)
   : mName(name), mNetmask(netmask), mAddress(address)
{
}

// The explicit resets fix the order in which the records go, whatever order the members are
// declared in.
LanxNetwork::~LanxNetwork()
{
   mDHCP.reset();
   mNAT.reset();
   mBridge.reset();
   mVA.reset();
}

// Returns null when there is a DHCP record already or the network is bridged. The network owns the
// record; the pointer is good until RemoveDHCP or the end of the network. The pool is computed
// from the address and netmask held at this moment.
LanxDHCP *
LanxNetwork::AddDHCP()
{
   if (mDHCP || mBridge) {
      return nullptr;
   }
   mDHCP = std::make_unique<LanxDHCP>(mAddress, mNetmask, mName);
   return mDHCP.get();
}

LanxNAT *
LanxNetwork::AddNAT()
{
   if (mNAT || mBridge) {
      return nullptr;
   }
   mNAT = std::make_unique<LanxNAT>(mAddress, mNetmask, mName);
   return mNAT.get();
}

LanxBridge *
LanxNetwork::AddBridge()
{
   if (mBridge || mDHCP) {
      return nullptr;
   }
   // The bridge takes no address, netmask or name, which is why UpdateRecords passes it over.
   mBridge = std::make_unique<LanxBridge>();
   return mBridge.get();
}

LanxVA *
LanxNetwork::AddVA()
{
   if (mVA || mBridge) {
      return nullptr;
   }
   mVA = std::make_unique<LanxVA>(mAddress, mNetmask, mName);
   return mVA.get();
}

/* Deletes the record when there is one. */
template <typename T>
static bool
RemoveRecord(std::unique_ptr<T> &record)
{
   if (!record) {
      return false;
   }
   record.reset();
   return true;
}

bool LanxNetwork::RemoveDHCP() { return RemoveRecord(mDHCP); }
bool LanxNetwork::RemoveNAT() { return RemoveRecord(mNAT); }
bool LanxNetwork::RemoveBridge() { return RemoveRecord(mBridge); }
bool LanxNetwork::RemoveVA() { return RemoveRecord(mVA); }

// Records hold their own copies of the identity, so each setter that changes it must store the new
// value first and then call this.
void
LanxNetwork::UpdateRecords()
{
   if (mDHCP) {
      mDHCP->Update(mAddress, mNetmask, mName);
   }
   if (mNAT) {
      mNAT->Update(mAddress, mNetmask, mName);
   }
   if (mVA) {
      mVA->Update(mAddress, mNetmask, mName);
   }
}

bool
LanxNetwork::SetName(const std::string &name)
{
   mName = name;
   UpdateRecords();
   return true;
}

bool
LanxNetwork::SetAddress(uint32_t address)
{
   mAddress = address;
   UpdateRecords();
   return true;
}

bool
LanxNetwork::SetNetmask(uint32_t netmask)
{
   mNetmask = netmask;
   UpdateRecords();
   return true;
}

bool
LanxNetwork::SetEnabled(bool enabled)
{
   // The flag stays with the network; the records keep their own enabled flags.
   mEnabled = enabled;
   return true;
}

// Judges by which records exist, not by whether they are enabled. A DHCP record does not count: a
// network with nothing else is still isolated.
bool
LanxNetwork::IsIsolated() const
{
   return !mBridge && !mNAT && !mVA;
}

bool
LanxNetwork::IsHostOnly() const
{
   return mVA && !mBridge && !mNAT;
}

bool
LanxNetwork::IsBridged() const
{
   return mBridge && mBridge->IsEnabled();
}

// Here the records' enabled flags matter, unlike in IsHostOnly: a host-only network whose adapter
// is disabled does not connect the host. The network's own flag is not consulted.
bool
LanxNetwork::ConnectsHost() const
{
   return IsBridged() || (mVA && mVA->IsEnabled());
}

bool
LanxNetwork::ConnectsExternal() const
{
   return IsBridged() || (mNAT && mNAT->IsEnabled());
}

/* LanxEditable */

LanxNetwork *
LanxEditable::AddNetwork(const std::string &name)
{
   // A full model is reported by a null pointer, not by the exception CheckRoom would throw.
   if (mNetworks.size() >= size_t(MAX_NETWORKS)) {
      return nullptr;
   }
   // The networks live on the heap, so pointers handed out earlier stay valid when the vector
   // grows.
   mNetworks.push_back(
      std::make_unique<LanxNetwork>(Ip(146, 150, 22, 20), Ip(255, 255, 254, 0), name));
   return mNetworks.back().get();
}

bool
LanxEditable::RemoveNetwork(int index)
{
   if (index < 0 || size_t(index) >= mNetworks.size()) {
      return false;
   }
   // Destroys the network with its records, ending any pointers to them, and moves the later
   // networks down by one index.
   mNetworks.erase(mNetworks.begin() + index);
   return true;
}

void
LanxEditable::AddHostAdapter(const HostAdapter &adapter)
{
   CheckRoom(mHostAdapters.size(), MAX_HOST_ADAPTERS, "host adapters");
   mHostAdapters.push_back(adapter);
}

LanxNetwork *
LanxEditable::GetNetwork(int index) const
{
   CheckIndex(index, mNetworks.size(), "networks");
   return mNetworks[size_t(index)].get();
}

/* A network's identity, set before its records are added so that each
 * record carries it and each DHCP pool is computed from it. */
static void
SetUpSampleNetwork(LanxNetwork &net, uint32_t address, uint32_t netmask, const char *name)
{
   net.SetAddress(address);
   net.SetNetmask(netmask);
   net.SetName(name);
   net.SetEnabled(true);
}

static void
SetSampleLeases(LanxDHCP &dhcp)
{
   dhcp.SetDefaultLease(0, 0, 30);
   dhcp.SetMaxLease(0, 2, 0);
}

void
LanxEditable::FillSampleData()
{
   // Tested before anything is added. It also guarantees that indices 0 to 3 below are the
   // networks created here.
   if (!mNetworks.empty() || !mHostAdapters.empty()) {
      throw Error("The sample networks go only into an empty model.");
   }
   AddHostAdapter({"MY NIC 1", true});
   AddHostAdapter({"MY NIC 2", false});
   for (int i = 0; i < 4; i++) {
      mNetworks.push_back(std::make_unique<LanxNetwork>());
   }
   const uint32_t mask24 = Ip(255, 255, 255, 0);

   LanxNetwork &zero = *mNetworks[0];
   SetUpSampleNetwork(zero, Ip(192, 168, 0, 0), mask24, "Crazy Zero Network");
   LanxBridge *bridge = zero.AddBridge();
   bridge->AddAdapter({"Bridge NIC 1", true});
   bridge->AddAdapter({"Other Bridge NIC", false});
   bridge->AddAdapter({"Third NIC", true});
   // Has to follow the three additions: index 2 is refused while fewer adapters exist.
   bridge->SelectAdapter(2);
   bridge->SetAutomatic(false);

   LanxNetwork &one = *mNetworks[1];
   SetUpSampleNetwork(one, Ip(192, 168, 0, 64), Ip(255, 255, 255, 192), "Crazy One Network");
   LanxNAT *nat = one.AddNAT();
   one.AddVA();
   LanxDHCP *dhcp = one.AddDHCP();
   SetSampleLeases(*dhcp);
   dhcp->SetEnabled(false);
   const LanxNAT::PortForward a{Ip(123, 123, 1, 32), "Crazy One", 40, 45};
   const LanxNAT::PortForward b{Ip(1, 22, 255, 0), "Port port", 20, 8080};
   const LanxNAT::PortForward c{Ip(255, 133, 241, 233), "More Ports", 600, 20};
   for (const LanxNAT::PortForward *pf : {&a, &b, &c}) {
      nat->AddPortForward(1, *pf);
   }
   // The same entry goes in twice, as the lists accept duplicates; kind 0 ends with four entries
   // and kind 1 with three.
   for (const LanxNAT::PortForward *pf : {&b, &c, &a, &a}) {
      nat->AddPortForward(0, *pf);
   }
   nat->AddNameServer({Ip(255, 133, 241, 233), "first"});
   nat->AddNameServer({Ip(111, 1, 12, 7), "second"});

   LanxNetwork &two = *mNetworks[2];
   SetUpSampleNetwork(two, Ip(192, 168, 35, 0), mask24, "Crazy Two Network");
   two.AddVA();
   // The result can be dereferenced directly because a new network has neither a DHCP record nor a
   // bridge, the two cases that give null.
   SetSampleLeases(*two.AddDHCP());

   LanxNetwork &three = *mNetworks[3];
   SetUpSampleNetwork(three, Ip(192, 168, 112, 0), mask24, "Crazy Three Network");
   // With DHCP as its only record, this network is the sample for IsIsolated, while the one
   // before, with an adapter too, is host-only.
   SetSampleLeases(*three.AddDHCP());
}

} // namespace cui
