/*
 * vmDeviceNIC.h --
 *
 *    cui::vmdevice::NIC: a network adapter: how it is attached to the
 *    host's networking ("hostif/", with the custom network's name or the
 *    private network's identifier where the type needs one), which adapter
 *    the guest sees ("emulation/"), and whether it is connected at
 *    power-on and now.
 *
 *    For a powered-on machine the adapter is connected as the machine's
 *    live list of removable devices ("remDev/#/" two levels above the
 *    configuration values read) says, and a write hands its connected
 *    state to the configuration request's own "remDev/#/" list, one level
 *    above the values written; one adapter object keeps using the one
 *    element it created there.
 *
 *    A stored connection type or emulation the model does not know reads
 *    as CONNECTION_UNKNOWN or EMULATION_UNKNOWN and is written back as
 *    stored until the user chooses another.
 */
#pragma once

#include "cui/vmDeviceRemovable.h"

namespace cui {
namespace vmdevice {

class NIC : public RemovableDevice
{
public:
   enum ConnectionType {
      CONNECTION_UNKNOWN = -1,
      CONNECTION_BRIDGED = 0,
      CONNECTION_NAT = 1,
      CONNECTION_HOST_ONLY = 2,
      CONNECTION_CUSTOM = 3,
      CONNECTION_MONITOR_DEV = 4,
      CONNECTION_ZORKERNEL = 5,
      CONNECTION_PVN = 6,
   };
   enum Emulation {
      EMULATION_UNKNOWN = -1,
      EMULATION_VLANCE = 0,
      EMULATION_E1000 = 1,
      EMULATION_RUKNET = 2,
   };

   explicit NIC(VMEditable *owner);
   ~NIC() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   std::string GetTypeKey() override { return "nic"; }

   int GetConnectionType() const { return connectionType; }
   void SetConnectionType(int value);
   const std::string &GetCustomNetwork() const { return customNetwork; }
   void SetCustomNetwork(const std::string &value);
   const std::string &GetPvnID() const { return pvnID; }
   void SetPvnID(const std::string &value);
   int GetEmulation() const { return emulation; }
   void SetEmulation(int value);

private:
   bool ReadLiveConnected(vmdb::Ref<vmdb::Context> ctx);
   void WriteLiveConnected(vmdb::Ref<vmdb::Context> ctx);

   int connectionType = CONNECTION_BRIDGED;
   std::string customNetwork;
   std::string pvnID;
   int emulation = EMULATION_VLANCE;
   std::string requestEntryPath;
   /* The stored words while a field is unknown. */
   std::string storedConnectionType;
   std::string storedEmulation;
};

} // namespace vmdevice
} // namespace cui
