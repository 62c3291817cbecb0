/*
 * vmDeviceNIC.cpp --
 *
 *    Network adapters: connection, adapter kind and connected state.
 */

#include "cui/vmDeviceNIC.h"

#include "cui/cfgValue.h"
#include "cui/cui.h"
#include "cui/cuiAssert.h"
#include "cui/vmDeviceClass.h"
#include "cui/vmEditable.h"
#include "log.h"
#include "vmdbxx/pathGuard.h"
#include "vmdbxx/childIter.h"

namespace cui {
namespace vmdevice {

namespace {

// Translates a network adapter between stored words and enum numbers, using tables in which a
// word's position is its number. Read looks the words up and applies the results through setters
// that emit changed only on a real difference. GetExecState() of 0 selects the live device list as
// the source of the connected state in Read, and makes Write send that state along with the
// configuration. A word found in no table is kept beside its field so that Write can put it back.
const char kUnit[] = CUI_UNIT("vmDeviceNIC");

/* By connection type; "hostonly" is also read as host-only. */
const char *const kConnections[] = {"bridged",     "nat",       "hostOnly", "custom",
                                    "monitor_dev", "zorkernel", "pvn"};
// Taken from the table, so the lookup in Read and the assertion in Write follow its length. The
// order must match ConnectionType: "pvn" at position 6 is CONNECTION_PVN.
const int kConnectionCount = sizeof kConnections / sizeof kConnections[0];
// Positions must match Emulation in the same way: "e1000" at 1 is EMULATION_E1000.
const char *const kEmulations[] = {"vlance", "e1000", "ruknet"};
const int kEmulationCount = sizeof kEmulations / sizeof kEmulations[0];

} // namespace

NIC::NIC(VMEditable *owner)
   : Device(owner),
     RemovableDevice(owner)
{
   SetStartConnected(true);
   // The base class starts with both flags true, so this call is the one that changes something: a
   // new adapter connects at power-on but is not connected yet.
   SetConnected(false);
}

NIC::~NIC() = default;

void
NIC::UpdateDisplayName()
{
   SetDisplayName(Format("Ethernet %d", GetIndex() + 1));
}

bool
NIC::ReadLiveConnected(vmdb::Ref<vmdb::Context> ctx)
{
   const std::string key = GetKey();
   // Paths are relative to ctx, so it has to stand two levels up for the lookup. Read goes on
   // using node-relative paths afterwards and relies on the guard to put ctx back.
   vmdb::PathGuard move(ctx, "../../");
   bool connected = false;
   for (vmdb::ChildIter it = ctx["remDev/#"].Children(); it; ++it) {
      if (ctx[*it + "key/"] == key) {
         /* The last element with the key decides. */
         connected = ctx[*it + "connectState/val/"] == "connected";
      }
   }
   // Stays false when no element carries this adapter's key.
   return connected;
}

void
NIC::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   // The present index is the fallback, because a list limited to one device stores none.
   SetIndex(ReadCfgValue(ctx[classPath + "ix/"], GetIndex()));
   bool startConnected =
      ReadCfgValue(ctx[GetNodePath() + "media/removable/startConnected/"], false);
   // Both flags stay in locals until the end, since the connection type found below can still
   // override them.
   bool connected = GetOwner()->GetExecState() != 0 ? startConnected : ReadLiveConnected(ctx);

   const std::string hostif = ctx[classPath + "hostif/"];
   int type = CONNECTION_UNKNOWN;
   for (int i = 0; i < kConnectionCount; i++) {
      if (hostif == kConnections[i]) {
         type = i;
      }
   }
   if (hostif == "hostonly") {
      // The alias is lost on writing: "hostonly" reads as 2 and goes back as "hostOnly".
      type = CONNECTION_HOST_ONLY;
   }
   if (type == CONNECTION_CUSTOM) {
      SetCustomNetwork(ctx[classPath + "hostif/custom/lanx/"]);
   } else if (type == CONNECTION_PVN) {
      SetPvnID(ctx[classPath + "hostif/pvn/pvnID/"]);
   } else if (type == CONNECTION_MONITOR_DEV || type == CONNECTION_ZORKERNEL) {
      // These two types force both flags off whatever was stored, so the next Write stores
      // startConnected as false.
      connected = startConnected = false;
   } else if (type == CONNECTION_UNKNOWN) {
      Log("NIC: connection \"%s\" of %s is kept as stored\n", hostif.c_str(), classPath.c_str());
      storedConnectionType = hostif;
   }
   SetConnectionType(type);

   const std::string word = ctx[classPath + "emulation/"];
   int kind = EMULATION_UNKNOWN;
   for (int i = 0; i < kEmulationCount; i++) {
      if (word == kEmulations[i]) {
         kind = i;
      }
   }
   if (kind == EMULATION_UNKNOWN) {
      Log("NIC: adapter kind \"%s\" of %s is kept as stored\n", word.c_str(), classPath.c_str());
      storedEmulation = word;
   }
   SetEmulation(kind);
   SetConnected(connected);
   SetStartConnected(startConnected);
}

void
NIC::WriteLiveConnected(vmdb::Ref<vmdb::Context> ctx)
{
   const std::string key = GetKey();
   vmdb::PathGuard move(ctx, "../");
   // The element is created on the first write only; later writes by this object reuse its path
   // instead of adding a second element for the same key.
   if (requestEntryPath.empty()) {
      std::string entry = ctx->NewArrayIndex("remDev/#");
      if (!entry.empty() && entry.back() != '/') {
         entry += "/";
      }
      requestEntryPath = entry;
   }
   ctx[requestEntryPath + "key/"] = vmdb::Value(key);
   ctx[requestEntryPath + "connected/"] = vmdb::Value(IsConnected());
}

void
NIC::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   // Both numbers index the word tables below, where -1 is handled apart; for connections the
   // valid range is -1 to 6.
   CUI_ASSERT(kUnit, connectionType >= CONNECTION_UNKNOWN && connectionType < kConnectionCount);
   CUI_ASSERT(kUnit, emulation >= EMULATION_UNKNOWN && emulation < kEmulationCount);
   if (GetOwner()->GetExecState() == 0) {
      WriteLiveConnected(ctx);
   }
   ctx[GetNodePath() + "media/"] = vmdb::Value("removable");
   ctx[GetNodePath() + "media/removable/startConnected/"] = vmdb::Value(GetStartConnected());
   ctx[classPath + "hostif/"] = vmdb::Value(connectionType == CONNECTION_UNKNOWN
                                               ? storedConnectionType
                                               : std::string(kConnections[connectionType]));
   // Only the chosen type's detail is written, so a name stored for another type stays in the
   // configuration.
   if (connectionType == CONNECTION_CUSTOM) {
      ctx[classPath + "hostif/custom/lanx/"] = vmdb::Value(customNetwork);
   } else if (connectionType == CONNECTION_PVN) {
      ctx[classPath + "hostif/pvn/pvnID/"] = vmdb::Value(pvnID);
   }
   ctx[classPath + "emulation/"] = vmdb::Value(
      emulation == EMULATION_UNKNOWN ? storedEmulation : std::string(kEmulations[emulation]));
}

int
NIC::GetDeviceClass()
{
   return DEVICE_NIC;
}

void
NIC::SetConnectionType(int value)
{
   if (value != connectionType) {
      connectionType = value;
      changed.emit();
   }
}

void
NIC::SetCustomNetwork(const std::string &value)
{
   if (value != customNetwork) {
      customNetwork = value;
      changed.emit();
   }
}

void
NIC::SetPvnID(const std::string &value)
{
   if (value != pvnID) {
      pvnID = value;
      changed.emit();
   }
}

void
NIC::SetEmulation(int value)
{
   if (value != emulation) {
      emulation = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
