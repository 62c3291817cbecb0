/*
 * projSchema.cpp --
 *
 *    The project subtree of the managed-desktop edition: projects with
 *    their managed machines, packages, application policies and zones,
 *    the machine policy sets with quarantines and guest zones, and the
 *    four value sources below every policy node.
 *
 *    A policy node is a ONEOF whose children are the sources; its value
 *    names the source in force.  Nothing here changes protection except
 *    the command area (7 below `cmd`), the caches of the http and ldap
 *    sources (always 7: the policy engine writes them) and the passwords
 *    handed in through a command (set and unset, never read).
 */

#include <atomic>

#include "vmdbSchemaDeclHost.h"

namespace {

const char kFile[] = "lib/vmdbschema/projSchema.cpp";

std::atomic<uint32_t> gRuns[VMDB_PROJ_RUN_COUNT];

void
Counted(VmdbSchemaDeclProjRoutine routine)
{
   gRuns[routine].fetch_add(1, std::memory_order_relaxed);
}

const char *const kEnvVarSource[] = {"vmPolicy", "vmdbVM", NULL};
const char *const kEnvVarType[] = {"string", "int32", "int64", "boolean", NULL};
const char *const kZonePolicyOnError[] = {"current", "default", "custom", NULL};
const char *const kLogLevel[] = {"mute", "terse", "normal", "verbose", NULL};

/*
 * The three members differ only in the four value nodes: the explicit and
 * the script's default value, and the value the http and ldap sources
 * hold.  Every row of a member carries the line of its table below.
 */
#define SD_POLICY_CACHE                 \
   SD_BOOL("cache", "0"),               \
   SD_BOOL("cacheSecure", "0"),         \
   SD_BEGIN_PROTECTION(7),              \
      SD_STR("cacheValue"),             \
      SD_INT("cacheTime", "0"),         \
   SD_END_PROTECTION
#define SD_POLICY_SOURCE(explicitValue, scriptDefault, fetchedValue) \
   SD_NODE("explicit"), SD_ENTER,       \
      explicitValue,                    \
   SD_LEAVE,                            \
   SD_NODE("script"), SD_ENTER,         \
      SD_STR("prefix"),                 \
      SD_STR("path"),                   \
      SD_STR("suffix"),                 \
      SD_BIN("hash"),                   \
      SD_INT("timeout", "10"),          \
      scriptDefault,                    \
   SD_LEAVE,                            \
   SD_NODE("http"), SD_ENTER,           \
      fetchedValue,                     \
      SD_STR("url"),                    \
      SD_INT("timeout", "0"),           \
      SD_POLICY_CACHE,                  \
   SD_LEAVE,                            \
   SD_NODE("ldap"), SD_ENTER,           \
      fetchedValue,                     \
      SD_STR("server"),                 \
      SD_STR("domain"),                 \
      SD_INT("port", "0"),              \
      SD_BOOL("ssl", "0"),              \
      SD_STR("user"),                   \
      SD_STR("password"),               \
      SD_INT("timeout", "0"),           \
      SD_STR("readers"),                \
      SD_STR("writers"),                \
      SD_POLICY_CACHE,                  \
   SD_LEAVE

const VmdbSchemaDeclStep kPolicyIntSource[] = {
   SD_POLICY_SOURCE(SD_INT("value", "0"), SD_INT("default", "-1"), SD_INT("value", "0")),
};

const VmdbSchemaDeclStep kPolicyBoolSource[] = {
   SD_POLICY_SOURCE(SD_BOOL("value", "1"), SD_BOOL("default", "0"), SD_BOOL("value", "0")),
};

const VmdbSchemaDeclStep kPolicyStrSource[] = {
   SD_POLICY_SOURCE(SD_STR("value"), SD_STR("default"), SD_STR("value")),
};

#define SD_POLICY(name, source) SD_ONEOF(name), SD_ENTER, SD_BLOCK(source), SD_LEAVE
#define SD_BOOL_POLICY(name) SD_POLICY(name, VmdbSchemaDeclPolicyBoolSource)
#define SD_INT_POLICY(name) SD_POLICY(name, VmdbSchemaDeclPolicyIntSource)
#define SD_STR_POLICY(name) SD_POLICY(name, VmdbSchemaDeclPolicyStrSource)

const VmdbSchemaDeclStep kVMPolicy[] = {
   SD_NODE("support"), SD_ENTER,
      SD_STR("projid"),
      SD_STR("projName"),
      SD_STR("mvmid"),
      SD_INT("version", "1"),
      SD_STR("versionName"),
      SD_STR("genId"),
      SD_BOOL("bound", "0"),
   SD_LEAVE,
   SD_NODE("clientVersion"), SD_ENTER,
      SD_STR("ferrowQuaver"),
   SD_LEAVE,
   SD_NODE("scripts"), SD_ENTER,
      SD_NODE("envVars"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_ENUM("source", kEnvVarSource, "vmPolicy"),
            SD_ENUM("type", kEnvVarType, "string"),
            SD_STR("name"),
            SD_STR("path"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("authentication"), SD_ENTER,
      SD_BOOL_POLICY("authenticate"),
      SD_STR_POLICY("keyLocator"),
      SD_STR("allow"),
      SD_NODE("passwordPolicy"), SD_ENTER,
         SD_INT_POLICY("minLength"),
         SD_BOOL_POLICY("complexity"),
         SD_BOOL_POLICY("requireUpperAZ"),
         SD_BOOL_POLICY("requireLoweraz"),
         SD_BOOL_POLICY("require09"),
         SD_BOOL_POLICY("requireSymbols"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("encryption"), SD_ENTER,
      SD_BOOL("encrypted", "0"),
      SD_BOOL("useRecovery", "0"),
      SD_BOOL("configProtected", "1"),
   SD_LEAVE,
   SD_NODE("admissibility"), SD_ENTER,
      SD_BOOL_POLICY("onlyProjApp"),
   SD_LEAVE,
   SD_NODE("uiExpose"), SD_ENTER,
      SD_BOOL_POLICY("snapshots"),
      SD_BOOL_POLICY("sharedFolders"),
      SD_BOOL_POLICY("dragNDrop"),
      SD_BOOL_POLICY("clipboard"),
      SD_BOOL_POLICY("screenshot"),
      SD_INT_POLICY("container"),
   SD_LEAVE,
   SD_NODE("config"), SD_ENTER,
      SD_BOOL_POLICY("connect"),
      SD_BOOL_POLICY("editor"),
      SD_BOOL_POLICY("addremove"),
      SD_BOOL_POLICY("changeHardware"),
      SD_BOOL_POLICY("changeNetworks"),
   SD_LEAVE,
   SD_NODE("quarantine"), SD_ENTER,
      SD_BLOCK(VmdbSchemaDeclQuarantine),
   SD_LEAVE,
   SD_STR("webFile"),
   SD_STR("httpRoot"),
   SD_BOOL("showUpdatesAvailMsg", "1"),
   SD_NODE("guest"), SD_ENTER,
      SD_BOOL("useZones", "0"),
      SD_ENUM("zonePolicyOnError", kZonePolicyOnError, "current"),
      SD_INT("customErrorZone", "-1"),
      SD_NODE("zone"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclGuestZonePolicy),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("devices"), SD_ENTER,
      SD_NODE("cdrom"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("name"),
            SD_STR("key"),
            SD_STR("devIndex"),
            SD_BOOL("present", "0"),
            SD_BOOL_POLICY("allowChange"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("floppy"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("name"),
            SD_STR("key"),
            SD_STR("devIndex"),
            SD_BOOL("present", "0"),
            SD_BOOL_POLICY("allowChange"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("serial"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("name"),
            SD_STR("key"),
            SD_STR("devIndex"),
            SD_BOOL("present", "0"),
            SD_BOOL_POLICY("allowChange"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("parallel"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("name"),
            SD_STR("key"),
            SD_STR("devIndex"),
            SD_BOOL("present", "0"),
            SD_BOOL_POLICY("allowChange"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("genscsi"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("name"),
            SD_STR("key"),
            SD_STR("devIndex"),
            SD_BOOL("present", "0"),
            SD_BOOL_POLICY("allowChange"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("usb"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_STR("name"),
            SD_STR("key"),
            SD_STR("devIndex"),
            SD_BOOL("present", "0"),
            SD_BOOL_POLICY("allowChange"),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("upgrade"), SD_ENTER,
      SD_BOOL("policyFileUpgrade", "0"),
   SD_LEAVE,
};

const VmdbSchemaDeclStep kGuestZonePolicy[] = {
   SD_BOOL("present", "0"),
   SD_STR("key"),
   SD_STR("descriptionName"),
   SD_NODE("quarantine"), SD_ENTER,
      SD_BLOCK(VmdbSchemaDeclQuarantine),
   SD_LEAVE,
};

const VmdbSchemaDeclStep kQuarantine[] = {
   SD_STR_POLICY("configurationBlock"),
   SD_STR("networkSettings"),
   SD_STR("webFile"),
   SD_BOOL("needsDeploy", "0"),
   SD_BOOL("showUpdatesAvailMsg", "1"),
   SD_NODE("networkType"), SD_ENTER,
      SD_BOOL("present", "0"),
      SD_STR("defaultNetwork"),
      SD_INT("disconnectTime", "-1"),
   SD_LEAVE,
   SD_NODE("descriptor"), SD_ENTER,
      SD_STR("type"),
      SD_NODE("custom"), SD_ENTER,
         SD_STR_POLICY("script"),
      SD_LEAVE,
   SD_LEAVE,
};

/*
 * Projects.  Everything outside `cmd` keeps the root's read-only word;
 * below `cmd` peers write the command elements.  The recovery key's
 * password and the passwords in a machine being added (its directory
 * settings) are handed in and never read back by any peer.
 */
const VmdbSchemaDeclStep kProj[] = {
   SD_NODE("proj"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_XREF("host", "/host2/#"),
         SD_STR("lastModified"),
         SD_STR("projPath"),
         SD_NODE("projState"), SD_ENTER,
            SD_NODE("val"), SD_ENTER,
               SD_BLOCK(VmdbSchemaDeclProjVal),
            SD_LEAVE,
            SD_BLOCK(VmdbSchemaDeclReq),
         SD_LEAVE,
         SD_BOOL("present", "0"),
         SD_NODE("cmd"), SD_ENTER,
            SD_PROTECTION(7),
            SD_NODE("##"), SD_ENTER,
               SD_ONEOF("op"), SD_ENTER,
                  SD_NODE("addMVM"), SD_ENTER,
                     SD_NODE("in"), SD_ENTER,
                        SD_NODE("mvm"), SD_ENTER,
                           SD_NODE("#"), SD_ENTER,
                              SD_STR("dirName"),
                              SD_NODE("val"), SD_ENTER,
                                 SD_BLOCK(VmdbSchemaDeclProjMvm),
                                 SD_BLOCK(VmdbSchemaDeclSecretInputs),
                              SD_LEAVE,
                           SD_LEAVE,
                        SD_LEAVE,
                     SD_LEAVE,
                  SD_LEAVE,
                  SD_NODE("createRecoveryKey"), SD_ENTER,
                     SD_NODE("in"), SD_ENTER,
                        SD_STR("keyName"),
                        SD_STR("keyDir"),
                        SD_BEGIN_PROTECTION(VMDB_SCHEMA_PROT_SECRET),
                           SD_STR("password"),
                        SD_END_PROTECTION,
                     SD_LEAVE,
                     SD_NODE("out"), SD_ENTER,
                        SD_STR("publicKey"),
                     SD_LEAVE,
                  SD_LEAVE,
               SD_LEAVE,
               SD_BLOCK(VmdbSchemaDeclCmdStatus),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

/* Each state's `val` is complete before its request block, and the nested
 * states before the enclosing one's, so every request copy carries the
 * nested request shapes too. */
const VmdbSchemaDeclStep kProjVal[] = {
   SD_STR("displayName"),
   SD_STR("notes"),
   SD_INT("app", "0"), SD_ENTER,
      SD_STR("notes"),
      SD_STR("policyFile"),
      SD_NODE("policyState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclAppPolicy),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
      SD_STR("prefFile"),
      SD_NODE("prefState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclUserPrefs),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("defaultMVM"), SD_ENTER,
      SD_NODE("policyState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_BOOL("cache", "0"),
            SD_BLOCK(VmdbSchemaDeclVMPolicy),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("mvm"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclProjMvm),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("pkg"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclPackage),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("activeDirectory"), SD_ENTER,
      SD_STR("server"),
      SD_STR("domain"),
      SD_INT("port", "0"),
      SD_BOOL("ssl", "0"),
      SD_STR("username"),
      SD_STR("password"),
   SD_LEAVE,
   SD_NODE("host"), SD_ENTER,
      SD_STR("settingsFile"),
      SD_NODE("settingsState"), SD_ENTER,
         SD_NODE("val"), SD_ENTER,
            SD_BLOCK(VmdbSchemaDeclHostSettings),
         SD_LEAVE,
         SD_BLOCK(VmdbSchemaDeclReq),
      SD_LEAVE,
   SD_LEAVE,
   SD_STR("projid"),
   SD_STR("recoveryKeyPath"),
};

const VmdbSchemaDeclStep kProjMvm[] = {
   SD_STR("cfgPath"),
   SD_STR("displayName"),
   SD_BOOL("present", "0"),
   SD_STR("policyFile"),
   SD_BOOL("customPolicies", "1"),
   SD_BOOL("ldapDirty", "0"),
   SD_NODE("policyState"), SD_ENTER,
      SD_NODE("val"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclVMPolicy),
      SD_LEAVE,
      SD_BLOCK(VmdbSchemaDeclReq),
   SD_LEAVE,
   SD_STR("vmPath"),
};

const VmdbSchemaDeclStep kPackage[] = {
   SD_STR("name"),
   SD_STR("outputDir"),
   SD_INT("createTime", "0"),
   SD_STR("creationTime"),
   SD_STR("notes"),
   SD_INT("app", "0"),
   SD_NODE("mvm"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_STR("cfgPath"),
      SD_LEAVE,
   SD_LEAVE,
   SD_BOOL("compress", "1"),
   SD_INT("mediaType", "0"),
   SD_INT("mediaSize", "0"),
   SD_STR("diskLabel"),
};

const VmdbSchemaDeclStep kAppPolicy[] = {
   SD_NODE("uiExpose"), SD_ENTER,
      SD_NODE("general"), SD_ENTER,
         SD_BOOL("enableResetPowerOff", "1"),
         SD_BOOL("alwaysMaximize", "0"),
         SD_BOOL("enableReimage", "0"),
      SD_LEAVE,
      SD_NODE("printer"), SD_ENTER,
         SD_BOOL("enableAddPrinter", "0"),
      SD_LEAVE,
      SD_NODE("pref"), SD_ENTER,
         SD_BOOL("editExit", "1"),
      SD_LEAVE,
      SD_NODE("keys"), SD_ENTER,
         SD_STR("recoveryKey"),
         SD_STR("configProtectKey"),
      SD_LEAVE,
      SD_NODE("support"), SD_ENTER,
         SD_STR("projid"),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("adminOverride"), SD_ENTER,
      SD_BOOL("enabled", "0"),
      SD_STR("key"),
      SD_STR("salt"),
   SD_LEAVE,
   SD_NODE("zoneDescription"), SD_ENTER,
      SD_NODE("#"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclZoneDescription),
      SD_LEAVE,
   SD_LEAVE,
   SD_NODE("host"), SD_ENTER,
      SD_BOOL("useZones", "0"),
      SD_ENUM("logLevel", kLogLevel, "normal"),
      SD_ENUM("zonePolicyOnError", kZonePolicyOnError, "current"),
      SD_INT("customErrorZone", "-1"),
      SD_NODE("default"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclHostZonePolicy),
      SD_LEAVE,
      SD_NODE("zone"), SD_ENTER,
         SD_NODE("#"), SD_ENTER,
            SD_BOOL("present", "0"),
            SD_STR("key"),
            SD_STR("descriptionName"),
            SD_BLOCK(VmdbSchemaDeclHostZonePolicy),
         SD_LEAVE,
      SD_LEAVE,
   SD_LEAVE,
};

const VmdbSchemaDeclStep kZoneDescription[] = {
   SD_BOOL("present", "0"),
   SD_STR("key"),
   SD_STR("name"),
   SD_STR("subnets"),
   SD_STR("domainName"),
   SD_BOOL("domainNameExactMatch", "0"),
   SD_STR("dhcpServers"),
   SD_STR("gateways"),
   SD_STR("dnsServers"),
   SD_INT("minDnsServersToMatch", "1"),
   SD_STR("winsServers"),
   SD_INT("minWinsServersToMatch", "1"),
};

const VmdbSchemaDeclStep kHostZonePolicy[] = {
   SD_BOOL("blockIPv4", "0"),
   SD_NODE("exceptions"), SD_ENTER,
      SD_STR("IPv4"),
   SD_LEAVE,
   SD_BOOL("restrictARP", "0"),
   SD_BOOL("restrictDHCP", "0"),
   SD_BOOL("restrictDNS", "0"),
   SD_BOOL("restrictICMP", "0"),
};

}  // namespace

uint32_t
VmdbSchemaDecl_ProjRunCount(VmdbSchemaDeclProjRoutine routine)
{
   return routine >= 0 && routine < VMDB_PROJ_RUN_COUNT
             ? gRuns[routine].load(std::memory_order_relaxed) : 0;
}

void
VmdbSchemaDecl_ResetProjRunCounts(void)
{
   for (std::atomic<uint32_t> &n : gRuns) {
      n.store(0, std::memory_order_relaxed);
   }
}

void
VmdbSchemaDeclPolicyIntSource(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_POLICY_INT_SOURCE);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kPolicyIntSource);
}

void
VmdbSchemaDeclPolicyBoolSource(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_POLICY_BOOL_SOURCE);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kPolicyBoolSource);
}

void
VmdbSchemaDeclPolicyStrSource(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_POLICY_STR_SOURCE);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kPolicyStrSource);
}

void
VmdbSchemaDeclVMPolicy(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_VM_POLICY);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kVMPolicy);
}

void
VmdbSchemaDeclGuestZonePolicy(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_GUEST_ZONE_POLICY);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kGuestZonePolicy);
}

void
VmdbSchemaDeclQuarantine(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_QUARANTINE);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kQuarantine);
}

void
VmdbSchemaDeclProj(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_PROJ);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kProj);
}

void
VmdbSchemaDeclProjVal(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_PROJ_VAL);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kProjVal);
}

void
VmdbSchemaDeclProjMvm(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_PROJ_MVM);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kProjMvm);
}

void
VmdbSchemaDeclPackage(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_PACKAGE);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kPackage);
}

void
VmdbSchemaDeclAppPolicy(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_APP_POLICY);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kAppPolicy);
}

void
VmdbSchemaDeclZoneDescription(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_ZONE_DESCRIPTION);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kZoneDescription);
}

void
VmdbSchemaDeclHostZonePolicy(VmdbSchemaDeclCtx *ctx)
{
   Counted(VMDB_PROJ_RUN_HOST_ZONE_POLICY);
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, kHostZonePolicy);
}
