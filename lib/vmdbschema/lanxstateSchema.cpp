/*
 * lanxstateSchema.cpp --
 *
 *    The host's virtual-network state: its virtual networks with their
 *    NAT and DHCP services, the requested actions on the network services,
 *    and the host's network adapters with their connection state.
 */

#include "vmdbSchemaDeclHost.h"

namespace {

const char kFile[] = "lib/vmdbschema/lanxstateSchema.cpp";

const char *const kDnsPolicy[] = {"order", "rotate", "burst", NULL};
const char *const kForwardType[] = {"tcp", "udp", NULL};
const char *const kServiceAction[] = {"none", "start", "stop", "restart", NULL};
const char *const kNicType[] = {"physical", "virtual", NULL};
const char *const kConnectState[] = {"disconnected", "connected", NULL};

/* The whole `val` is complete before its request block copies it, the
 * adapters' own connection-state requests included. */
const VmdbSchemaDeclStep kLanxState[] = {
   SD_NODE("lanxState"), SD_ENTER,
      SD_BOOL("supported", "0"),
      SD_NODE("val"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclLanxNetworks),
         SD_BLOCK(VmdbSchemaDeclHostNics),
      SD_LEAVE,
      SD_BLOCK(VmdbSchemaDeclReq),
   SD_LEAVE,
};

const VmdbSchemaDeclStep kLanxNetworks[] = {
   SD_NODE("lanx"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_BOOL("present", "0"),
         SD_INT("vnet", "-1"),
         SD_STR("name"),
         SD_STR("ipSubnetAddress"),
         SD_STR("ipSubnetMask"),
         SD_BOOL("bridged", "0"),
         SD_NODE("adapter"), SD_ENTER,
            SD_BOOL("present", "0"),
            SD_STR("ipAddress"),
         SD_LEAVE,
         SD_NODE("nat"), SD_ENTER,
            SD_BOOL("present", "0"),
            SD_STR("ipGatewayAddress"),
            SD_INT("configPort", "0"),
            SD_BOOL("activeFTP", "1"),
            SD_BOOL("allowAnyOUI", "0"),
            SD_INT("UDPTimeOut", "30"),
            SD_ENUM("DNSPolicy", kDnsPolicy, "order"),
            SD_INT("DNSTimeout", "2"),
            SD_INT("DNSRetries", "3"),
            SD_BOOL("DNSAutodetect", "1"),
            SD_INT("NBNSTimeout", "2"),
            SD_INT("NBNSRetries", "3"),
            SD_INT("NBDSTimeout", "3"),
            SD_NODE("portForward"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_BOOL("present", "0"),
                  SD_ENUM("type", kForwardType, "tcp"),
                  SD_STR("description"),
                  SD_INT("hostPort", "0"),
                  SD_INT("guestPort", "0"),
                  SD_STR("ipAddress"),
               SD_LEAVE,
            SD_LEAVE,
            SD_NODE("dnsNameServer"), SD_ENTER,
               SD_NODE("#"), SD_ENTER,
                  SD_BOOL("present", "0"),
                  SD_STR("description"),
                  SD_STR("name"),
                  SD_STR("ipAddress"),
               SD_LEAVE,
            SD_LEAVE,
         SD_LEAVE,
         SD_NODE("dhcp"), SD_ENTER,
            SD_BOOL("present", "0"),
            SD_STR("leaseBeginIP"),
            SD_STR("leaseEndIP"),
            SD_BOOL("unlimitedLease", "1"),
            SD_INT("defaultLeaseDuration", "1800"),
            SD_INT("maxLeaseDuration", "7200"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_INT("defaultVNet", "0"),
   SD_NODE("services"), SD_ENTER,
      SD_ENUM("dhcp", kServiceAction, "none"),
      SD_ENUM("nat", kServiceAction, "none"),
      SD_ENUM("userif", kServiceAction, "none"),
   SD_LEAVE,
};

const VmdbSchemaDeclStep kHostNics[] = {
   SD_NODE("nic"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_BOOL("present", "0"),
         SD_INT("id", "-1"),
         SD_STR("name"),
         SD_STR("printName"),
         SD_INT("vnet", "-1"),
         SD_STR("macAddress"),
         SD_ENUM("type", kNicType, "physical"),
         SD_BOOL("active", "0"),
         SD_NODE("connectState"), SD_ENTER,
            SD_ENUM("val", kConnectState, "disconnected"),
            SD_BLOCK(VmdbSchemaDeclReq),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

}  // namespace

void
VmdbSchemaDeclLanxState(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kLanxState);
}

void
VmdbSchemaDeclLanxNetworks(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kLanxNetworks);
}

void
VmdbSchemaDeclHostNics(VmdbSchemaDeclCtx *ctx)
{
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kHostNics);
}
