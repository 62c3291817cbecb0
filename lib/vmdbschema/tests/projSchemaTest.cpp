/*
 * Projects and policies: the policy value sources per member, the machine
 * policy set with its policy nodes, the project subtree's protections
 * (read-only state, writable requests and commands, the recovery key's
 * password never readable), request copies of nested states, and how often
 * each routine runs where the installation places it.
 */

#include "schemaRows.h"
#include "vmdbSchemaDeclHost.h"

namespace {

// Passed as the source name for the steps this file runs itself. It differs from the name of the
// file with the policy routines, so a warning shows which of the two declared the failing node.
const char kFile[] = "tests/proj.cpp";

const VmdbSchemaType N = VMDB_TYPE_NONE, S = VMDB_TYPE_STR, I = VMDB_TYPE_INT,
                     B = VMDB_TYPE_BOOL, E = VMDB_TYPE_ENUM, O = VMDB_TYPE_ONEOF,
                     X = VMDB_TYPE_XREF, BIN = VMDB_TYPE_BINARY;

/* The members' four value nodes: type and defaults. */
struct Member {
   // Also used as the node name under `/p/`, so the integer member is tested at `/p/int/`.
   const char *name;
   VmdbSchemaDeclFn fn;
   VmdbSchemaType type;
   // Null means the node has no default and reads back as an empty string, as it does for all four
   // values of the text member.
   const char *explicitValue;
   const char *scriptDefault;
   const char *httpValue;
   const char *ldapValue;
};

// The defaults are not uniform: the integer's script default is -1 where its other three are 0,
// and the boolean's explicit value is 1 where its other three are 0.
const Member kInt = {"int", VmdbSchemaDeclPolicyIntSource, I, "0", "-1", "0", "0"};
const Member kBool = {"bool", VmdbSchemaDeclPolicyBoolSource, B, "1", "0", "0", "0"};
const Member kStr = {"str", VmdbSchemaDeclPolicyStrSource, S, nullptr, nullptr, nullptr,
                     nullptr};
const Member kMembers[] = {kInt, kBool, kStr};

std::vector<Row>
SourceRows(const Member &m)
{
   // Four of these rows take the member's type: `explicit/value`, `script/default`, `http/value`
   // and `ldap/value`. The rest are the same for every member. A fourth field of 7 overrides the
   // protection the caller expects, so the cached value and its time stay writable inside a
   // read-only policy.
   return {
      {"explicit", N, nullptr},
      {"explicit/value", m.type, m.explicitValue},
      {"script", N, nullptr},
      {"script/prefix", S, nullptr},
      {"script/path", S, nullptr},
      {"script/suffix", S, nullptr},
      {"script/hash", BIN, nullptr},
      {"script/timeout", I, "10"},
      {"script/default", m.type, m.scriptDefault},
      {"http", N, nullptr},
      {"http/value", m.type, m.httpValue},
      {"http/url", S, nullptr},
      {"http/timeout", I, "0"},
      {"http/cache", B, "0"},
      {"http/cacheSecure", B, "0"},
      {"http/cacheValue", S, nullptr, 7},
      {"http/cacheTime", I, "0", 7},
      {"ldap", N, nullptr},
      {"ldap/value", m.type, m.ldapValue},
      {"ldap/server", S, nullptr},
      {"ldap/domain", S, nullptr},
      {"ldap/port", I, "0"},
      {"ldap/ssl", B, "0"},
      {"ldap/user", S, nullptr},
      {"ldap/password", S, nullptr},
      {"ldap/timeout", I, "0"},
      {"ldap/readers", S, nullptr},
      {"ldap/writers", S, nullptr},
      {"ldap/cache", B, "0"},
      {"ldap/cacheSecure", B, "0"},
      {"ldap/cacheValue", S, nullptr, 7},
      {"ldap/cacheTime", I, "0", 7},
   };
}

/* A policy node with its sources. */
void
AddPolicy(std::vector<Row> &rows, const std::string &path, const Member &m)
{
   // The policy node itself holds the name of the chosen source, hence ONEOF. For
   // `uiExpose/container` this adds that node and then `uiExpose/container/explicit`,
   // `uiExpose/container/explicit/value` and so on.
   rows.push_back({path, O, nullptr});
   Append(rows, Prefixed(path + "/", SourceRows(m)));
}

std::vector<Row>
QuarantineRows()
{
   // The rows are relative because a quarantine occurs twice in a policy set, once at the top and
   // once in each guest zone.
   std::vector<Row> rows;
   AddPolicy(rows, "configurationBlock", kStr);
   Append(rows, {
      {"networkSettings", S, nullptr},
      {"webFile", S, nullptr},
      {"needsDeploy", B, "0"},
      {"showUpdatesAvailMsg", B, "1"},
      {"networkType", N, nullptr},
      {"networkType/present", B, "0"},
      {"networkType/defaultNetwork", S, nullptr},
      {"networkType/disconnectTime", I, "-1"},
      {"descriptor", N, nullptr},
      {"descriptor/type", S, nullptr},
      {"descriptor/custom", N, nullptr},
   });
   // This policy node is itself called `script`, so its script source sits one level deeper, with
   // paths such as `descriptor/custom/script/script/path`.
   AddPolicy(rows, "descriptor/custom/script", kStr);
   return rows;
}

std::vector<Row>
VMPolicyRows()
{
   // The table holds the plain nodes and the containers. The policy nodes are added below it, and
   // their containers, such as `uiExpose` and `config`, must have rows here because AddPolicy adds
   // none for the levels above a policy.
   std::vector<Row> rows = {
      {"support", N, nullptr},
      {"support/projid", S, nullptr},
      {"support/projName", S, nullptr},
      {"support/mvmid", S, nullptr},
      {"support/version", I, "1"},
      {"support/versionName", S, nullptr},
      {"support/genId", S, nullptr},
      {"support/bound", B, "0"},
      {"clientVersion", N, nullptr},
      {"clientVersion/ferrowQuaver", S, nullptr},
      {"scripts", N, nullptr},
      {"scripts/envVars", N, nullptr},
      {"scripts/envVars/#", N, nullptr},
      {"scripts/envVars/#/source", E, "vmPolicy"},
      {"scripts/envVars/#/type", E, "string"},
      {"scripts/envVars/#/name", S, nullptr},
      {"scripts/envVars/#/path", S, nullptr},
      {"authentication", N, nullptr},
      {"authentication/allow", S, nullptr},
      {"authentication/passwordPolicy", N, nullptr},
      {"encryption", N, nullptr},
      {"encryption/encrypted", B, "0"},
      {"encryption/useRecovery", B, "0"},
      {"encryption/configProtected", B, "1"},
      {"admissibility", N, nullptr},
      {"uiExpose", N, nullptr},
      {"config", N, nullptr},
      {"quarantine", N, nullptr},
      {"webFile", S, nullptr},
      {"httpRoot", S, nullptr},
      {"showUpdatesAvailMsg", B, "1"},
      {"guest", N, nullptr},
      {"guest/useZones", B, "0"},
      {"guest/zonePolicyOnError", E, "current"},
      {"guest/customErrorZone", I, "-1"},
      {"guest/zone", N, nullptr},
      {"guest/zone/#", N, nullptr},
      {"guest/zone/#/present", B, "0"},
      {"guest/zone/#/key", S, nullptr},
      {"guest/zone/#/descriptionName", S, nullptr},
      {"guest/zone/#/quarantine", N, nullptr},
      {"devices", N, nullptr},
      {"upgrade", N, nullptr},
      {"upgrade/policyFileUpgrade", B, "0"},
   };
   AddPolicy(rows, "authentication/authenticate", kBool);
   AddPolicy(rows, "authentication/keyLocator", kStr);
   AddPolicy(rows, "authentication/passwordPolicy/minLength", kInt);
   // These five are booleans, while `minLength` beside them is an integer. The kind decides which
   // value types the sources are expected to have.
   for (const char *p : {"complexity", "requireUpperAZ", "requireLoweraz", "require09",
                         "requireSymbols"}) {
      AddPolicy(rows, std::string("authentication/passwordPolicy/") + p, kBool);
   }
   AddPolicy(rows, "admissibility/onlyProjApp", kBool);
   for (const char *p : {"snapshots", "sharedFolders", "dragNDrop", "clipboard", "screenshot"}) {
      AddPolicy(rows, std::string("uiExpose/") + p, kBool);
   }
   AddPolicy(rows, "uiExpose/container", kInt);
   for (const char *p : {"connect", "editor", "addremove", "changeHardware", "changeNetworks"}) {
      AddPolicy(rows, std::string("config/") + p, kBool);
   }
   Append(rows, Prefixed("quarantine/", QuarantineRows()));
   // The zone's `quarantine` container already has its row in the table, so just the contents are
   // added under it.
   Append(rows, Prefixed("guest/zone/#/quarantine/", QuarantineRows()));
   // Each device kind has its own array, and each element has one boolean policy. The six kinds
   // thus account for six of the set's boolean policy nodes.
   for (const char *kind : {"cdrom", "floppy", "serial", "parallel", "genscsi", "usb"}) {
      std::string d = std::string("devices/") + kind;
      Append(rows, {
         {d, N, nullptr},
         {d + "/#", N, nullptr},
         {d + "/#/name", S, nullptr},
         {d + "/#/key", S, nullptr},
         {d + "/#/devIndex", S, nullptr},
         {d + "/#/present", B, "0"},
      });
      AddPolicy(rows, d + "/#/allowChange", kBool);
   }
   return rows;
}

std::vector<Row>
ProjMvmRows()
{
   // The state's `req` and `new` nodes have no rows here, so callers must pass them as prefixes to
   // skip.
   std::vector<Row> rows = {
      {"cfgPath", S, nullptr},
      {"displayName", S, nullptr},
      {"present", B, "0"},
      {"policyFile", S, nullptr},
      {"customPolicies", B, "1"},
      {"ldapDirty", B, "0"},
      {"policyState", N, nullptr},
      {"policyState/val", N, nullptr},
      {"vmPath", S, nullptr},
   };
   Append(rows, Prefixed("policyState/val/", VMPolicyRows()));
   return rows;
}

// A package refers to its machines by `cfgPath` alone, unlike the project's own `mvm/#`, which
// holds the complete machine rows.
const std::vector<Row> kPackageRows = {
   {"name", S, nullptr},
   {"outputDir", S, nullptr},
   {"createTime", I, "0"},
   {"creationTime", S, nullptr},
   {"notes", S, nullptr},
   {"app", I, "0"},
   {"mvm", N, nullptr},
   {"mvm/#", N, nullptr},
   {"mvm/#/cfgPath", S, nullptr},
   {"compress", B, "1"},
   {"mediaType", I, "0"},
   {"mediaSize", I, "0"},
   {"diskLabel", S, nullptr},
};

// Shared by the default zone and every numbered zone, so both are held to the same restrictions
// and the same defaults.
const std::vector<Row> kHostZoneRows = {
   {"blockIPv4", B, "0"},
   {"exceptions", N, nullptr},
   {"exceptions/IPv4", S, nullptr},
   {"restrictARP", B, "0"},
   {"restrictDHCP", B, "0"},
   {"restrictDNS", B, "0"},
   {"restrictICMP", B, "0"},
};

std::vector<Row>
AppPolicyRows()
{
   std::vector<Row> rows = {
      {"uiExpose", N, nullptr},
      {"uiExpose/general", N, nullptr},
      {"uiExpose/general/enableResetPowerOff", B, "1"},
      {"uiExpose/general/alwaysMaximize", B, "0"},
      {"uiExpose/general/enableReimage", B, "0"},
      {"uiExpose/printer", N, nullptr},
      {"uiExpose/printer/enableAddPrinter", B, "0"},
      {"uiExpose/pref", N, nullptr},
      {"uiExpose/pref/editExit", B, "1"},
      {"uiExpose/keys", N, nullptr},
      {"uiExpose/keys/recoveryKey", S, nullptr},
      {"uiExpose/keys/configProtectKey", S, nullptr},
      {"uiExpose/support", N, nullptr},
      {"uiExpose/support/projid", S, nullptr},
      {"adminOverride", N, nullptr},
      {"adminOverride/enabled", B, "0"},
      {"adminOverride/key", S, nullptr},
      {"adminOverride/salt", S, nullptr},
      {"zoneDescription", N, nullptr},
      {"zoneDescription/#", N, nullptr},
      {"zoneDescription/#/present", B, "0"},
      {"zoneDescription/#/key", S, nullptr},
      {"zoneDescription/#/name", S, nullptr},
      {"zoneDescription/#/subnets", S, nullptr},
      {"zoneDescription/#/domainName", S, nullptr},
      {"zoneDescription/#/domainNameExactMatch", B, "0"},
      {"zoneDescription/#/dhcpServers", S, nullptr},
      {"zoneDescription/#/gateways", S, nullptr},
      {"zoneDescription/#/dnsServers", S, nullptr},
      {"zoneDescription/#/minDnsServersToMatch", I, "1"},
      {"zoneDescription/#/winsServers", S, nullptr},
      {"zoneDescription/#/minWinsServersToMatch", I, "1"},
      {"host", N, nullptr},
      {"host/useZones", B, "0"},
      {"host/logLevel", E, "normal"},
      {"host/zonePolicyOnError", E, "current"},
      {"host/customErrorZone", I, "-1"},
      {"host/default", N, nullptr},
      {"host/zone", N, nullptr},
      {"host/zone/#", N, nullptr},
      {"host/zone/#/present", B, "0"},
      {"host/zone/#/key", S, nullptr},
      {"host/zone/#/descriptionName", S, nullptr},
   };
   // The parents `host/default` and `host/zone/#` are listed above; this adds, for instance,
   // `host/default/blockIPv4` and `host/zone/#/blockIPv4`.
   Append(rows, Prefixed("host/default/", kHostZoneRows));
   Append(rows, Prefixed("host/zone/#/", kHostZoneRows));
   return rows;
}

/* The project value's own nodes; the preferences and host settings below
 * it are checked where those routines are. */
const std::vector<Row> kProjValRows = {
   {"displayName", S, nullptr},
   {"notes", S, nullptr},
   {"app", I, "0"},
   {"app/notes", S, nullptr},
   {"app/policyFile", S, nullptr},
   {"app/policyState", N, nullptr},
   {"app/policyState/val", N, nullptr},
   {"app/prefFile", S, nullptr},
   {"app/prefState", N, nullptr},
   {"app/prefState/val", N, nullptr},
   {"defaultMVM", N, nullptr},
   {"defaultMVM/policyState", N, nullptr},
   {"defaultMVM/policyState/val", N, nullptr},
   {"defaultMVM/policyState/val/cache", B, "0"},
   {"mvm", N, nullptr},
   {"mvm/#", N, nullptr},
   {"pkg", N, nullptr},
   {"pkg/#", N, nullptr},
   {"activeDirectory", N, nullptr},
   {"activeDirectory/server", S, nullptr},
   {"activeDirectory/domain", S, nullptr},
   {"activeDirectory/port", I, "0"},
   {"activeDirectory/ssl", B, "0"},
   {"activeDirectory/username", S, nullptr},
   {"activeDirectory/password", S, nullptr},
   {"host", N, nullptr},
   {"host/settingsFile", S, nullptr},
   {"host/settingsState", N, nullptr},
   {"host/settingsState/val", N, nullptr},
   {"projid", S, nullptr},
   {"recoveryKeyPath", S, nullptr},
};

std::vector<Row>
ProjValRows()
{
   // Starts from the project's own nodes and hangs each shared list under a parent that already
   // has a row. The policy set goes in twice, for the default machine and, through ProjMvmRows,
   // for each machine.
   std::vector<Row> rows = kProjValRows;
   Append(rows, Prefixed("app/policyState/val/", AppPolicyRows()));
   Append(rows, Prefixed("defaultMVM/policyState/val/", VMPolicyRows()));
   Append(rows, Prefixed("mvm/#/", ProjMvmRows()));
   Append(rows, Prefixed("pkg/#/", kPackageRows));
   return rows;
}

/* Relative prefixes not listed in the project value rows: request blocks,
 * and the value subtrees declared by the user and host routines. */
const std::vector<std::string> kProjValSkip = {
   "app/policyState/req/", "app/policyState/new/", "app/prefState/req/", "app/prefState/new/",
   "app/prefState/val/", "defaultMVM/policyState/req/", "defaultMVM/policyState/new/",
   "mvm/#/policyState/req/", "mvm/#/policyState/new/", "host/settingsState/req/",
   "host/settingsState/new/", "host/settingsState/val/",
};

class PolicyTest : public RowTest {
protected:
   /* A policy node `/p/<name>/` declared ONEOF at `protection`, entered, and
    * `fn` run there. */
   void PolicyAt(const char *name, VmdbSchemaDeclFn fn, uint32_t protection)
   {
      // Entering the node first makes the routine's relative names land beneath it; leaving it
      // brings the cursor back to `/p/`. The member routines declare just the sources, so the
      // ONEOF node has to come from here.
      const VmdbSchemaDeclStep steps[] = {
         SD_ONEOF(name), SD_ENTER,
            SD_BLOCK(fn),
         SD_LEAVE,
      };
      // Each call starts again from `/p/`, which lets one test declare several policies, or the
      // same one again.
      StartAt("/p/", protection);
      VMDB_SCHEMA_DECL_RUN(&decl, kFile, steps);
   }

   void SetUp() override
   {
      RowTest::SetUp();
      // The container stays at 1 even for policies declared at 7, so their protection comes from
      // StartAt and not from the parent's.
      Container("/p/", 1);
   }
};

TEST_F(PolicyTest, EachMemberDeclaresTheFourSourcesWithItsValueTypes)
{
   for (const Member &m : kMembers) {
      // The checks below are shared by all three members; the trace puts the member's name into
      // each failure message.
      SCOPED_TRACE(m.name);
      std::string node = std::string("/p/") + m.name + "/";
      PolicyAt(m.name, m.fn, 1);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      EXPECT_STREQ("/p/", decl.path);
      EXPECT_EQ(1u, decl.protection[0]);
      ExpectExactly(node, SourceRows(m), 1);

      /* In a command input every node is 7, the caches as well. */
      std::string at7 = std::string(m.name) + "7";
      PolicyAt(at7.c_str(), m.fn, 7);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      ExpectExactly("/p/" + at7 + "/", SourceRows(m), 7);

      /* Before anything is set the policy names no source; each source,
       * once named, reads its defaults. */
      EXPECT_EQ("", Get(node));
      ASSERT_GE(Set(node, "explicit"), 0);
      EXPECT_EQ(m.explicitValue ? m.explicitValue : "", Get(node + "explicit/value"));
      // The choice moves from source to source, and each default is read while its own source is
      // the chosen one.
      ASSERT_GE(Set(node, "script"), 0);
      EXPECT_EQ(m.scriptDefault ? m.scriptDefault : "", Get(node + "script/default"));
      EXPECT_EQ("10", Get(node + "script/timeout"));
      ASSERT_GE(Set(node, "http"), 0);
      EXPECT_EQ("0", Get(node + "http/timeout"));
      EXPECT_EQ("0", Get(node + "http/cacheTime"));
      ASSERT_GE(Set(node, "ldap"), 0);
      for (const char *zero : {"ldap/timeout", "ldap/port", "ldap/cacheTime"}) {
         EXPECT_EQ("0", Get(node + zero)) << zero;
      }
      // The policy names `ldap` at this point, so a write below `explicit` is refused. The value
      // is valid for the member's type, `0` for integer and boolean and `x` for text, which leaves
      // the choice of source as the reason.
      EXPECT_EQ(VMDB_E_ONE_OF, Set(node + "explicit/value", m.explicitValue ? "0" : "x"));

      /* The policy names one of its sources and nothing else. */
      for (const char *src : {"explicit", "script", "http", "ldap"}) {
         EXPECT_GE(Set(node, src), 0) << src;
         EXPECT_EQ(src, Get(node));
      }
      // Names must match exactly, including case, and must be direct children of the policy.
      // `none` is refused too, so it cannot be used to clear the choice.
      for (const char *bad : {"Explicit", "value", "explicit/value", "cache", "none"}) {
         EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(node, bad)) << bad;
      }
      // The script source must be chosen before its hash is written; otherwise the write would
      // fail for the source and not for the content. The binary node takes base64 text, which
      // cannot contain an exclamation mark.
      ASSERT_GE(Set(node, "script"), 0);
      EXPECT_GE(Set(node + "script/hash", "q83vASNFZ4k="), 0);
      EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(node + "script/hash", "not base64!"));
      ASSERT_GE(Set(node, "ldap"), 0);
      EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(node + "ldap/ssl", "yes"));
      // Leaves every member on `explicit`, because the checks after the loop write to
      // `explicit/value`.
      ASSERT_GE(Set(node, "explicit"), 0);
   }
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set("/p/bool/explicit/value", "TRUE"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set("/p/int/explicit/value", "1x"));
   // The text that the boolean refuses is fine for the string member, so the refusal comes from
   // the node's type.
   EXPECT_GE(Set("/p/str/explicit/value", "TRUE"), 0);
}

TEST_F(PolicyTest, TwoMembersAtOneNodeClashAtTheExplicitValue)
{
   PolicyAt("pol", VmdbSchemaDeclPolicyIntSource, 1);
   ASSERT_EQ(0, decl.status);
   // Snapshot of the paths after the first declaration, compared at the end to show that the
   // failed one added nothing.
   std::vector<std::string> before = SchemaPaths("/p/pol/");

   /* The same member again: nothing new, nothing logged. */
   gSchemaWarnings.clear();
   PolicyAt("pol", VmdbSchemaDeclPolicyIntSource, 1);
   // Repeating a declaration needs a non-negative status, not exactly 0 as on the first run.
   EXPECT_GE(decl.status, 0);
   EXPECT_EQ("", gSchemaWarnings);

   /* The boolean member: `explicit` matches, `explicit/value` does not. */
   PolicyAt("pol", VmdbSchemaDeclPolicyBoolSource, 1);
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, decl.status);
   // The two members also differ at `script/default`, `http/value` and `ldap/value`. A single
   // error shows that the run stops at the first clash.
   EXPECT_EQ(1u, CountOccurrences(gSchemaWarnings, "Schema declaration error"));
   EXPECT_EQ(1u, CountOccurrences(gSchemaWarnings, "VmdbAddSchema failed: path: /p/pol/explicit/value/"))
      << gSchemaWarnings;
   // The warning must name the file whose step failed, not the one passed in by PolicyAt.
   EXPECT_NE(std::string::npos, gSchemaWarnings.find("lib/vmdbschema/projSchema.cpp:"));
   EXPECT_EQ(before, SchemaPaths("/p/pol/"));
   // The first declaration wins: the node keeps its integer type.
   EXPECT_EQ(I, Node("/p/pol/explicit/value/").type);
}

TEST_F(PolicyTest, APolicySetHoldsItsPolicyNodesAndQuarantines)
{
   Container("/p/set/", 1);
   StartAt("/p/set/", 1);
   // The counters are shared by all tests in the process, so they are cleared right before the run
   // that is measured.
   VmdbSchemaDecl_ResetProjRunCounts();
   VmdbSchemaDeclVMPolicy(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   EXPECT_STREQ("/p/set/", decl.path);
   ExpectExactly("/p/set/", VMPolicyRows(), 1);

   /* 23 boolean, 2 integer and 5 text policy nodes, two quarantines. */
   EXPECT_EQ(23u, VmdbSchemaDecl_ProjRunCount(VMDB_PROJ_RUN_POLICY_BOOL_SOURCE));
   EXPECT_EQ(2u, VmdbSchemaDecl_ProjRunCount(VMDB_PROJ_RUN_POLICY_INT_SOURCE));
   EXPECT_EQ(5u, VmdbSchemaDecl_ProjRunCount(VMDB_PROJ_RUN_POLICY_STR_SOURCE));
   EXPECT_EQ(2u, VmdbSchemaDecl_ProjRunCount(VMDB_PROJ_RUN_QUARANTINE));
   EXPECT_EQ(1u, VmdbSchemaDecl_ProjRunCount(VMDB_PROJ_RUN_GUEST_ZONE_POLICY));

   ExpectEnum("/p/set/scripts/envVars/#/source/", {"vmPolicy", "vmdbVM"});
   ExpectEnum("/p/set/scripts/envVars/#/type/", {"string", "int32", "int64", "boolean"});
   ExpectEnum("/p/set/guest/zonePolicyOnError/", {"current", "default", "custom"});

   /* Each guest zone has its own quarantine. */
   const std::string s = "/p/set/";
   // Written in the top-level quarantine only; the zone's copy must still read its default of 0.
   ASSERT_GE(Set(s + "quarantine/needsDeploy", "1"), 0);
   ASSERT_GE(Set(s + "guest/zone/#1/present", "1"), 0);
   EXPECT_EQ("0", Get(s + "guest/zone/#1/quarantine/needsDeploy"));
   EXPECT_EQ("-1", Get(s + "guest/zone/#1/quarantine/networkType/disconnectTime"));
   // Element `#2` was never written, yet its default can be read.
   EXPECT_EQ("vmPolicy", Get(s + "scripts/envVars/#2/source"));
   // A policy has no default source, so it reads empty until one is named.
   EXPECT_EQ("", Get(s + "uiExpose/snapshots"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(s + "scripts/envVars/#1/type", "float"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(s + "scripts/envVars/#1/source", "file"));

   /* Declared again: nothing changes, nothing fails. */
   std::vector<std::string> before = SchemaPaths("/p/set/");
   gSchemaWarnings.clear();
   StartAt("/p/set/", 1);
   VmdbSchemaDeclVMPolicy(&decl);
   EXPECT_GE(decl.status, 0);
   EXPECT_EQ("", gSchemaWarnings);
   EXPECT_EQ(before, SchemaPaths("/p/set/"));
}

class ProjTest : public RowTest {
protected:
   void SetUp() override
   {
      RowTest::SetUp();
      Container("/host2/#/", 1);
      // Clears the counters for each test, so Runs() reports just what that test declared.
      VmdbSchemaDecl_ResetProjRunCounts();
   }

   void DeclareProj()
   {
      StartAt("/", 1);
      VmdbSchemaDeclProj(&decl);
      // A fatal failure here leaves this helper but not the test that called it, so later checks
      // in that test may still run and fail as well.
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      EXPECT_STREQ("/", decl.path);
      EXPECT_EQ(0, decl.depth);
      EXPECT_EQ(1u, decl.protection[0]);
   }

   /* The project value as the host's project command takes it as input. */
   void DeclareCreateProjInput()
   {
      static const char kInput[] = "/host2/#/util/proj/cmd/##/op/createProj/in/projVal/";
      Container(kInput, 7);
      // Everything is expected at 7 because the routine takes its protection from the starting
      // point; the same routine gives 1 inside the committed project state.
      StartAt(kInput, 7);
      VmdbSchemaDeclProjVal(&decl);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   }

   std::vector<uint32_t> Runs()
   {
      std::vector<uint32_t> out;
      // The position in the result is the routine's enumeration value, so the expected lists must
      // follow the enumeration's order.
      for (int r = 0; r < VMDB_PROJ_RUN_COUNT; r++) {
         out.push_back(VmdbSchemaDecl_ProjRunCount((VmdbSchemaDeclProjRoutine)r));
      }
      return out;
   }
};

TEST_F(ProjTest, ProjectStateIsReadOnlyAndCommandsAreWritableButTheKeyPasswordIsNeverRead)
{
   DeclareProj();
   struct Case {
      const char *path;
      VmdbSchemaType type;
      uint32_t protection;
   };
   // Protection is a bit mask: 1 allows reading only, and 7 also allows changes. The password's 6
   // is 7 without the read bit, while the key name and directory beside it stay at 7.
   const Case cases[] = {
      {"/proj/", N, 1},
      {"/proj/#/", N, 1},
      {"/proj/#/host/", X, 1},
      {"/proj/#/lastModified/", S, 1},
      {"/proj/#/projPath/", S, 1},
      {"/proj/#/projState/", N, 1},
      {"/proj/#/projState/val/", N, 1},
      {"/proj/#/projState/new/", X, 7},
      {"/proj/#/present/", B, 1},
      {"/proj/#/cmd/", N, 1},
      {"/proj/#/cmd/##/", N, 7},
      {"/proj/#/cmd/##/op/", O, 7},
      {"/proj/#/cmd/##/op/addMVM/in/mvm/#/dirName/", S, 7},
      {"/proj/#/cmd/##/op/addMVM/in/mvm/#/val/", N, 7},
      {"/proj/#/cmd/##/op/createRecoveryKey/in/keyName/", S, 7},
      {"/proj/#/cmd/##/op/createRecoveryKey/in/keyDir/", S, 7},
      {"/proj/#/cmd/##/op/createRecoveryKey/in/password/", S, 6},
      {"/proj/#/cmd/##/op/createRecoveryKey/out/publicKey/", S, 7},
      {"/proj/#/cmd/##/cancel/", B, 7},
      {"/proj/#/cmd/##/status/", O, 1},
      {"/proj/#/cmd/##/allowCancel/", B, 1},
   };
   for (const Case &c : cases) {
      SchemaNode n = Node(c.path);
      // Stops at a missing path, so that type and protection are not compared on a node that was
      // not found.
      ASSERT_TRUE(n.found) << c.path;
      EXPECT_EQ(c.type, n.type) << c.path;
      EXPECT_EQ(c.protection, n.protection) << c.path;
   }
   EXPECT_EQ((std::set<std::string>{"addMVM", "createRecoveryKey"}),
             Children("/proj/#/cmd/##/op/"));

   /* The project value: documented rows at 1, caches at 7. */
   ExpectExactly("/proj/#/projState/val/", ProjValRows(), 1, {}, kProjValSkip);
   /* A machine being added is handed in whole by the requester: its
    * passwords (the directory source's among them) can be set and unset
    * but never read back. */
   std::vector<std::pair<std::string, uint32_t>> handedIn;
   // Collects the exceptions from the rows themselves by their last path component.
   // `policyState/val/config/editor/ldap/password` gives `password`; a path without a slash is
   // taken whole. A new policy node is thus covered without editing this list.
   for (const Row &r : ProjMvmRows()) {
      size_t slash = r.path.rfind('/');
      std::string last = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
      if (r.type == S && (last == "password" || last == "lockoutPassword")) {
         handedIn.emplace_back(r.path, VMDB_SCHEMA_PROT_SECRET);
      }
   }
   // Guards against a loop that matches nothing. The policy set has 30 policy nodes (23, 2 and 5),
   // each with one directory password.
   EXPECT_GT(handedIn.size(), 10u);
   ExpectExactly("/proj/#/cmd/##/op/addMVM/in/mvm/#/val/", ProjMvmRows(), 7, handedIn,
                 {"policyState/req/", "policyState/new/"});

   /* Nothing under the committed project value is writable by a peer
    * except the policy caches; the password is nowhere readable. */
   for (const std::string &p : SchemaPaths("/proj/#/projState/val/")) {
      std::string rel = p.substr(strlen("/proj/#/projState/val/"));
      bool inReq = rel.find("/req/") != std::string::npos || rel.find("/new/") != std::string::npos
                   || rel.compare(0, 4, "req/") == 0;
      // Matches the end of the path: `cacheValue/` has 11 characters and `cacheTime/` has 10. The
      // size test keeps the subtraction from wrapping around. Paths ending in `cache/` or
      // `cacheSecure/` do not match and must stay at 1.
      bool cache = p.size() > 11 && (p.compare(p.size() - 11, 11, "cacheValue/") == 0 ||
                                     p.compare(p.size() - 10, 10, "cacheTime/") == 0);
      uint32_t want = inReq || cache ? 7 : 1;
      EXPECT_EQ(want, Node(p).protection) << p;
   }
   // Searches the whole schema, not just the known path, so a copy of the command elsewhere would
   // be held to the same rule.
   for (const std::string &p : SchemaPaths("/")) {
      if (p.find("createRecoveryKey/in/password/") != std::string::npos) {
         EXPECT_EQ(0u, Node(p).protection & VMDB_PROT_READ) << p;
      }
   }

   /* Defaults and accepted values. */
   ASSERT_GE(Set("/proj/#1/projPath", "/p/a.proj"), 0);
   EXPECT_EQ("0", Get("/proj/#1/present"));
   // The reference must point at a host. A project path is refused, while `/host2/#1` is accepted.
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set("/proj/#1/host", "/proj/#1"));
   EXPECT_GE(Set("/proj/#1/host", "/host2/#1"), 0);
   const std::string v = "/proj/#1/projState/val/";
   EXPECT_EQ("normal", Get(v + "app/policyState/val/host/logLevel"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(v + "app/policyState/val/host/logLevel", "debug"));
   // `app` holds an integer and has children as well, so it is checked as a value in its own
   // right.
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(v + "app", "one"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(v + "activeDirectory/port", "389a"));
   EXPECT_GE(Set(v + "app", "2"), 0);
   ExpectEnum("/proj/#/projState/val/app/policyState/val/host/logLevel/",
              {"mute", "terse", "normal", "verbose"});
   ASSERT_GE(Set(v + "mvm/#1/cfgPath", "/vm/a.cfg"), 0);
   EXPECT_EQ("1", Get(v + "mvm/#1/customPolicies"));
   // The `cache` flag belongs to the default machine's policy state alone. It is declared beside
   // the shared policy set, so it must not turn up under the individual machines.
   EXPECT_FALSE(Node("/proj/#/projState/val/mvm/#/policyState/val/cache/").found);
   EXPECT_TRUE(Node("/proj/#/projState/val/defaultMVM/policyState/val/cache/").found);
}

TEST_F(ProjTest, TheProjectRequestCopyCarriesEveryNestedRequest)
{
   DeclareProj();
   const std::string val = "/proj/#/projState/val/";
   const std::string copy = "/proj/#/projState/req/#/val/";
   size_t nested = 0;
   for (const std::string &p : SchemaPaths(val)) {
      // The tail is the same in both places, so `mvm/#/cfgPath/` is looked up directly under the
      // request's `val`.
      std::string rel = p.substr(val.size());
      SchemaNode c = Node(copy + rel);
      ASSERT_TRUE(c.found) << rel;
      EXPECT_EQ(7u, c.protection) << rel;
      EXPECT_EQ(Node(p).type, c.type) << rel;
      // Counts the paths that lie inside a nested request, such as
      // `app/policyState/req/#/val/host/logLevel/`. The outer project request does not count,
      // because the tail starts below `projState/val/`.
      nested += rel.find("State/req/#/val/") != std::string::npos;
   }
   // Without this check the loop would pass even if no nested request had been declared at all.
   EXPECT_GT(nested, 0u);
   for (const char *state : {"app/policyState/", "app/prefState/", "defaultMVM/policyState/",
                             "mvm/#/policyState/", "host/settingsState/"}) {
      EXPECT_TRUE(Node(copy + state + "req/#/val/").found) << state;
      EXPECT_EQ(X, Node(copy + state + "new/").type) << state;
   }

   /* A request for the whole project can carry a machine's policy request. */
   const std::string r = "/proj/#1/projState/req/#1/val/";
   // The source has to be named before its value is written, inside a request just as in the
   // committed state.
   ASSERT_GE(Set(r + "mvm/#1/policyState/req/#1/val/uiExpose/snapshots", "explicit"), 0);
   ASSERT_GE(Set(r + "mvm/#1/policyState/req/#1/val/uiExpose/snapshots/explicit/value", "0"),
             0);
   EXPECT_EQ("0",
             Get(r + "mvm/#1/policyState/req/#1/val/uiExpose/snapshots/explicit/value"));
}

TEST_F(ProjTest, RoutinesRunAsOftenAsTheInstallationPlacesThem)
{
   /* Order: proj, projVal, projMvm, package, appPolicy, zoneDescription,
    * hostZonePolicy, vmPolicy, guestZonePolicy, quarantine, int, bool, str. */
   DeclareProj();
   DeclareCreateProjInput();
   // A project value holds one machine and two policy sets, the default machine's and the
   // machine's. Two project values plus the `addMVM` input give 2 + 1 = 3 machines and 4 + 1 = 5
   // policy sets, hence 5 x 2 = 10 quarantines, 5 x 23 = 115 boolean and 5 x 5 = 25 text sources.
   // Request copies do not add to the counts.
   EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 2, 2, 2, 4, 5, 5, 10, 10, 115, 25}), Runs());

   /* Projects disabled: only the host's project command input. */
   VmdbSchemaDecl_ResetProjRunCounts();
   // Running the fixture by hand gives the second half an empty schema; without it the nodes
   // declared above would still be there and `/proj/` would be found.
   TearDown();
   SetUp();
   DeclareCreateProjInput();
   // One project value alone: two policy sets, so 2 x 2 = 4 quarantines, 2 x 23 = 46 boolean and 2
   // x 5 = 10 text sources. The first entry is 0 because the project routine itself did not run.
   EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 1, 1, 1, 2, 2, 2, 4, 4, 46, 10}), Runs());
   EXPECT_FALSE(Node("/proj/").found);
   // The command input must be complete without the project subtree, so nothing in it may depend
   // on `/proj/` having been declared first.
   ExpectExactly("/host2/#/util/proj/cmd/##/op/createProj/in/projVal/", ProjValRows(), 7, {},
                 kProjValSkip);
}

TEST_F(ProjTest, DeclaringTheProjectsTwiceChangesNothing)
{
   DeclareProj();
   std::vector<std::string> before = SchemaPaths("/");
   // Drops what the first run may have logged, so any text found afterwards comes from the second.
   gSchemaWarnings.clear();
   StartAt("/", 1);
   VmdbSchemaDeclProj(&decl);
   EXPECT_GE(decl.status, 0);
   EXPECT_EQ("", gSchemaWarnings);
   // Equal path lists show that the second run neither added nor lost a node, nested requests and
   // commands included.
   EXPECT_EQ(before, SchemaPaths("/"));
}

}  // namespace
