/*
 * lanxEditable.h --
 *
 *    The model behind the virtual-network editor: up to ten virtual
 *    networks of a host and its physical adapters.  Each network may carry
 *    one host virtual adapter, one NAT service, one bridge to physical
 *    adapters and one DHCP server; the records derive the addresses that
 *    follow from the network's address and keep the rules of which services
 *    share a network.
 *
 *    Addresses and netmasks are IPv4 values in host order (the first number
 *    of the dotted form is the most significant byte).  The model lives in
 *    memory only: the editor fills it with the sample configuration and
 *    edits it; nothing is read from or written to a host.
 *
 *    Refusals the editor expects (a service that may not join a network, an
 *    eleventh network, an index of a removal or selection outside its list)
 *    are results.  Input no editor should produce (a full list, an index
 *    outside the list it edits, a reorder that is not a permutation) throws
 *    cui::Error and leaves the model as it was.
 */
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace cui {

/* The host's virtual adapter on a network. */
class LanxVA
{
public:
   LanxVA(uint32_t address, uint32_t netmask, const std::string &name);
   virtual ~LanxVA() = default;

   bool Update(uint32_t address, uint32_t netmask, const std::string &name);
   bool SetEnabled(bool enabled);

   bool IsEnabled() const { return mEnabled; }
   uint32_t GetNetmask() const { return mNetmask; }
   /* The host's own address on the network: the one after the network's. */
   uint32_t GetIPAddress() const { return mAddress + 1; }
   std::string GetName() const;

private:
   bool mEnabled = true;
   uint32_t mAddress;
   uint32_t mNetmask;
   std::string mName;
};

class LanxDHCP
{
public:
   LanxDHCP() = default;
   /* The pool is the upper half of the network, short of its last two
    * addresses. */
   LanxDHCP(uint32_t address, uint32_t netmask, const std::string &name);
   virtual ~LanxDHCP() = default;

   struct Lease {
      int days = 0;
      int hours = 0;
      int minutes = 0;
   };

   /* The pool stays as it is. */
   bool Update(uint32_t address, uint32_t netmask, const std::string &name);
   bool SetEnabled(bool enabled);
   bool SetRangeStart(uint32_t address);
   bool SetRangeEnd(uint32_t address);
   bool SetDefaultLease(int days, int hours, int minutes);
   bool SetMaxLease(int days, int hours, int minutes);

   bool IsEnabled() const { return mEnabled; }
   uint32_t GetAddress() const { return mAddress; }
   uint32_t GetNetmask() const { return mNetmask; }
   const std::string &GetName() const { return mName; }
   uint32_t GetRangeStart() const { return mRangeStart; }
   uint32_t GetRangeEnd() const { return mRangeEnd; }
   const Lease &GetDefaultLease() const { return mDefaultLease; }
   const Lease &GetMaxLease() const { return mMaxLease; }
   /* The address below the network's broadcast address. */
   uint32_t GetLastHostAddress() const;
   /* 2^n - 2 for the lowest run of n zero bits of the netmask.  An
    * all-zero netmask (2^32 - 2 hosts) answers INT32_MAX, the most an int
    * counts. */
   int32_t GetHostCount() const;

private:
   bool mEnabled = true;
   uint32_t mAddress = 0;
   uint32_t mNetmask = 0;
   std::string mName;
   uint32_t mRangeStart = 0;
   uint32_t mRangeEnd = 0;
   Lease mDefaultLease;
   Lease mMaxLease;
};

class LanxBridge
{
public:
   static const int MAX_ADAPTERS = 10;

   struct Adapter {
      std::string name;
      bool included = false; // takes part in automatic bridging
   };

   LanxBridge() = default;
   virtual ~LanxBridge() = default;

   bool SetEnabled(bool enabled);
   bool SetAutomatic(bool automatic);
   /* False, and nothing changes, for an index outside the adapter list. */
   bool SelectAdapter(int index);
   bool AddAdapter(const Adapter &adapter);
   bool SetAdapterIncluded(int index, bool included);
   /* order[i] is the index of the adapter that moves to position i.  The
    * selected adapter's index is not adjusted. */
   bool ReorderAdapters(const std::vector<int> &order);

   bool IsEnabled() const { return mEnabled; }
   bool IsAutomatic() const { return mAutomatic; }
   int GetSelectedAdapter() const { return mSelected; }
   const std::vector<Adapter> &GetAdapters() const { return mAdapters; }

private:
   bool mEnabled = true;
   bool mAutomatic = true;
   int mSelected = -1;
   std::vector<Adapter> mAdapters;
};

class LanxNAT
{
public:
   static const int MAX_PORT_FORWARDS = 64; // per kind
   static const int MAX_NAME_SERVERS = 3;

   struct PortForward {
      uint32_t ipAddress = 0; // the guest's
      std::string description;
      uint32_t hostPort = 0;
      uint32_t guestPort = 0;
   };
   struct NameServer {
      uint32_t ipAddress = 0;
      std::string description;
   };

   LanxNAT(uint32_t address, uint32_t netmask, const std::string &name);
   virtual ~LanxNAT() = default;
   LanxNAT(const LanxNAT &) = default;
   LanxNAT &operator=(const LanxNAT &) = default;

   bool Update(uint32_t address, uint32_t netmask, const std::string &name);
   bool SetEnabled(bool enabled);
   bool SetConfigPort(uint32_t port);
   bool SetUdpTimeout(uint32_t timeout);
   bool SetActiveFTP(bool active);
   bool SetAllowAnyOUI(bool allow);
   bool SetNbnsTimeout(uint32_t timeout);
   bool SetNbnsRetries(uint32_t retries);
   bool SetNbdsTimeout(uint32_t timeout);
   bool SetDnsPolicy(uint32_t policy);
   bool SetDnsTimeout(uint32_t timeout);
   bool SetDnsRetries(uint32_t retries);
   bool SetDnsAutodetect(bool autodetect);

   /* The NAT gateway: the second address of the network. */
   uint32_t GetGatewayIP() const { return mAddress + 2; }

   /* Kind 1 and kind 0 are the two protocol lists; the result is the new
    * count, or -1 for any other kind. */
   int AddPortForward(int kind, const PortForward &entry);
   /* Kind 1 selects the kind-1 list, any other the kind-0 list; returns
    * the new count. */
   int RemovePortForward(int kind, int index);
   int AddNameServer(const NameServer &entry);
   int RemoveNameServer(int index);
   /* order[i] is the index of the name server that moves to position i. */
   bool ReorderNameServers(const std::vector<int> &order);

   const std::vector<PortForward> &GetPortForwards(int kind) const;
   const std::vector<NameServer> &GetNameServers() const { return mNameServers; }
   bool IsEnabled() const { return mEnabled; }
   uint32_t GetConfigPort() const { return mConfigPort; }
   uint32_t GetUdpTimeout() const { return mUdpTimeout; }
   bool GetActiveFTP() const { return mActiveFTP; }
   bool GetAllowAnyOUI() const { return mAllowAnyOUI; }
   uint32_t GetDnsPolicy() const { return mDnsPolicy; }
   uint32_t GetDnsTimeout() const { return mDnsTimeout; }
   uint32_t GetDnsRetries() const { return mDnsRetries; }
   bool GetDnsAutodetect() const { return mDnsAutodetect; }
   uint32_t GetNbnsTimeout() const { return mNbnsTimeout; }
   uint32_t GetNbnsRetries() const { return mNbnsRetries; }
   uint32_t GetNbdsTimeout() const { return mNbdsTimeout; }
   uint32_t GetAddress() const { return mAddress; }
   uint32_t GetNetmask() const { return mNetmask; }
   const std::string &GetName() const { return mName; }

private:
   std::vector<PortForward> &PortForwardList(int kind);

   bool mEnabled = true;
   uint32_t mConfigPort = 8080;
   uint32_t mUdpTimeout = 30;
   bool mActiveFTP = true;
   bool mAllowAnyOUI = false;
   std::vector<PortForward> mPortForwards1; // kind 1
   std::vector<PortForward> mPortForwards0; // kind 0
   uint32_t mDnsPolicy = 0;
   uint32_t mDnsTimeout = 2;
   uint32_t mDnsRetries = 3;
   bool mDnsAutodetect = true;
   std::vector<NameServer> mNameServers;
   uint32_t mNbnsTimeout = 2;
   uint32_t mNbnsRetries = 3;
   uint32_t mNbdsTimeout = 3;
   uint32_t mAddress;
   uint32_t mNetmask;
   std::string mName;
};

/*
 * One virtual network.  At most one record of each kind; a bridge shares
 * the network with neither a NAT service, a host adapter nor a DHCP
 * server.  The add operations answer null when the rules refuse.
 */
class LanxNetwork
{
public:
   LanxNetwork() = default;
   LanxNetwork(uint32_t address, uint32_t netmask, const std::string &name);
   virtual ~LanxNetwork();
   LanxNetwork(const LanxNetwork &) = delete;
   LanxNetwork &operator=(const LanxNetwork &) = delete;

   LanxDHCP *AddDHCP();
   LanxNAT *AddNAT();
   LanxBridge *AddBridge();
   LanxVA *AddVA();
   bool RemoveDHCP();
   bool RemoveNAT();
   bool RemoveBridge();
   bool RemoveVA();

   /* The setters hand the network's address, netmask and name on to its
    * DHCP server, NAT service and host adapter. */
   bool SetName(const std::string &name);
   bool SetAddress(uint32_t address);
   bool SetNetmask(uint32_t netmask);
   bool SetEnabled(bool enabled);

   bool IsIsolated() const;
   bool IsHostOnly() const;
   bool ConnectsHost() const;
   bool ConnectsExternal() const;
   bool IsBridged() const;

   const std::string &GetName() const { return mName; }
   bool IsEnabled() const { return mEnabled; }
   uint32_t GetNetmask() const { return mNetmask; }
   uint32_t GetAddress() const { return mAddress; }
   LanxDHCP *GetDHCP() const { return mDHCP.get(); }
   LanxNAT *GetNAT() const { return mNAT.get(); }
   LanxBridge *GetBridge() const { return mBridge.get(); }
   LanxVA *GetVA() const { return mVA.get(); }

private:
   void UpdateRecords();

   std::string mName;
   bool mEnabled = true;
   uint32_t mNetmask = 0;
   uint32_t mAddress = 0;
   std::unique_ptr<LanxDHCP> mDHCP;
   std::unique_ptr<LanxNAT> mNAT;
   std::unique_ptr<LanxBridge> mBridge;
   std::unique_ptr<LanxVA> mVA;
};

class LanxEditable
{
public:
   static const int MAX_NETWORKS = 10;
   static const int MAX_HOST_ADAPTERS = 20;

   struct HostAdapter {
      std::string name;
      bool flag = false;
   };

   LanxEditable() = default;
   virtual ~LanxEditable() = default;
   LanxEditable(const LanxEditable &) = delete;
   LanxEditable &operator=(const LanxEditable &) = delete;

   /* The editor's built-in configuration; only on an empty model. */
   void FillSampleData();

   /* Null with ten networks present; otherwise the new network, at
    * 146.150.22.20/255.255.254.0. */
   LanxNetwork *AddNetwork(const std::string &name);
   /* False for an index outside the list; the later networks move down. */
   bool RemoveNetwork(int index);
   void AddHostAdapter(const HostAdapter &adapter);

   int GetNetworkCount() const { return int(mNetworks.size()); }
   LanxNetwork *GetNetwork(int index) const;
   const std::vector<HostAdapter> &GetHostAdapters() const { return mHostAdapters; }

private:
   std::vector<std::unique_ptr<LanxNetwork>> mNetworks;
   std::vector<HostAdapter> mHostAdapters;
};

} // namespace cui
