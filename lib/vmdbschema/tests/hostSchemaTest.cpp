/*
 * The whole schema as the host services install it, and the host element
 * in it: a second installation is a no-op; the rules every part of the
 * schema keeps (command elements, request copies, hidden and secret
 * values), checked by a walk over every record; each utility area's
 * operations; defaults, refused values and cross-references; what a peer
 * may read and write; versions; the installation without projects.
 */

#include <string.h>

#include <algorithm>
#include <map>
#include <set>

#include "schemaTestSupport.h"
#include "vmSchema.h"
#include "vmdbSchemaDeclHost.h"
#include "vmdbSchemaInstall.h"

namespace {

// Schema path of the host element, where `#` stands for whatever key a real host has. It ends with
// a slash because the tests append areas to it and cut it off again by its length. Live data in
// the tests sits under `/host2/#h/` instead.
const char kHost[] = "/host2/#/";

std::string
LastComponent(const std::string &schemaPath)   // "/a/b/" -> "b"
{
   // The path must end with a slash. For "/a/b/", `end` is 4, the search backwards from 3 finds
   // the slash at 2, and so `start` is 3 and one character is taken. For "/" the result is empty.
   size_t end = schemaPath.size() - 1;
   size_t start = schemaPath.rfind('/', end - 1) + 1;
   return schemaPath.substr(start, end - start);
}

std::string
Parent(const std::string &schemaPath)          // "/a/b/" -> "/a/"
{
   // The search starts at the second last character to step over the trailing slash. For "/a/b/"
   // it starts at 3, finds the slash at 2 and keeps three characters, "/a/". The root comes out as
   // its own parent.
   return schemaPath.substr(0, schemaPath.rfind('/', schemaPath.size() - 2) + 1);
}

// Two kinds of path run through these helpers. Schema paths write keys as `#`, or `##` for command
// elements, and end with a slash; `Children` and `PeerMay` take these. Instance paths name a key,
// as in `#h` or `##1`, and have no trailing slash; `Select` takes these. Mixing them up makes a
// lookup miss its node.
class HostSchemaTest : public SchemaTest {
protected:
   // Installs everything and insists on a silent run, so a declaration that merely warns fails
   // too. An ASSERT in here returns from this helper only; the calling test goes on to its own
   // checks.
   void InstallAll(bool projects = true)
   {
      // The option is the inverse of the parameter: it is set when projects are to be left out.
      VmdbSchemaInstallOptions options = {!projects};
      ASSERT_EQ(VMDB_S_OK, VmdbSchemaDecl_InstallAll(db, &options)) << gSchemaWarnings;
      ASSERT_EQ("", gSchemaWarnings);
   }

   std::vector<std::string> Children(const std::string &schemaPath)
   {
      std::vector<std::string> out;
      for (const std::string &p : SchemaPaths(schemaPath)) {
         // The first test drops the start node itself, which the root would otherwise pass as its
         // own child. The second keeps direct children only, so "/a/b/c/" is not listed for "/a/".
         if (p != schemaPath && Parent(p) == schemaPath) {
            out.push_back(LastComponent(p));
         }
      }
      return out;
   }

   bool PeerMay(const std::string &schemaPath, uint32_t bit)
   {
      // Any result other than success reads as "may not", also for a path that does not exist. A
      // caller expecting a refusal therefore has to make sure first that the node is there.
      return VmdbDb_CheckProtection(db, schemaPath.c_str(), bit) == VMDB_S_OK;
   }

   /* Chooses, on the way down to `path`, each one-of alternative it names. */
   void Select(const std::string &path)
   {
      // Starts behind the leading slash, so the first prefix is a whole component. The last
      // component has no slash after it and is never treated as a prefix: the leaf is left for the
      // caller to read or set. Going left to right chooses an outer alternative before one nested
      // inside it.
      size_t at = 1;
      for (size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
         std::string prefix = path.substr(0, slash);
         char sp[VMDB_PATH_SIZE];
         // Turns the keys of the instance path into their schema form, since the node type is
         // looked up by schema path.
         ASSERT_EQ(VMDB_S_OK, VmdbPath_ToSchemaPath((prefix + "/").c_str(), sp)) << prefix;
         if (Node(sp).type == VMDB_TYPE_ONEOF) {
            // The alternative is the component right after the one-of, up to the next slash or the
            // end of the path. In "/host2/#h/dev/#2/class/ideDev/subclass" the one-of is `class`,
            // so it is set to "ideDev"; `subclass` is the leaf and stays untouched.
            size_t end = path.find('/', slash + 1);
            std::string alt = path.substr(slash + 1, end == std::string::npos
                                                        ? std::string::npos : end - slash - 1);
            ASSERT_EQ(VMDB_S_OK, Set(prefix, alt)) << prefix << " = " << alt;
         }
      }
   }

   std::vector<uint32_t> SourceRuns()
   {
      // The order int, bool, str is the order in which the expected counts are written in the
      // project test; the vectors are compared position by position.
      return {VmdbSchemaDecl_ProjRunCount(VMDB_PROJ_RUN_POLICY_INT_SOURCE),
              VmdbSchemaDecl_ProjRunCount(VMDB_PROJ_RUN_POLICY_BOOL_SOURCE),
              VmdbSchemaDecl_ProjRunCount(VMDB_PROJ_RUN_POLICY_STR_SOURCE)};
   }
};

TEST_F(HostSchemaTest, TheWholeInstallationRunsTwiceWithoutError)
{
   InstallAll();
   // Taken after the first installation; both later passes must end with this same number, so
   // neither may add a record.
   size_t records = SchemaPaths("/").size();
   // Letter case in these paths matters to the reader: `singleUser` is looked up under `VMHS`,
   // while the copies of `vm` and `access` are looked up under `vmhs`.
   for (const char *p : {"/user/", "/host2/#/lanxState/", "/access/", "/vm/#/ruk/", "/proj/",
                         "/appdata/Tamric/VMHS/singleUser/", "/appdata/Tamric/vmhs/vm/#/ruk/",
                         "/appdata/Tamric/vmhs/access/"}) {
      EXPECT_TRUE(Node(p).found) << p;
   }
   InstallAll();
   EXPECT_EQ(records, SchemaPaths("/").size());

   /* The host-services root alone leaves path, depth and its level as found. */
   StartAt("/", 1);
   // A declaring function shares its cursor with its caller. If it returned with another path,
   // depth or protection level, whatever the caller declares next would land in the wrong place or
   // with the wrong access.
   VmdbSchemaDeclHostServices(&decl);
   EXPECT_GE(decl.status, 0) << gSchemaWarnings;
   EXPECT_STREQ("/", decl.path);
   EXPECT_EQ(0, decl.depth);
   EXPECT_EQ(1u, decl.protection[0]);
   EXPECT_EQ(records, SchemaPaths("/").size());
}

TEST_F(HostSchemaTest, AConflictingRecordStopsTheRestOfTheInstallation)
{
   /* `uuid` stands as an INT: the host element fails there, and neither the
    * machine root nor the staging copy is declared afterwards. */
   Container("/host2/#/", 1);
   // Must come before the installation, which then meets a record of the same name but another
   // type.
   ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/host2/#/", "uuid", 1, 0, 0,
                                               VMDB_TYPE_INT, "0"));
   // Called directly because the fixture's helper asserts success and an empty warning text. No
   // options are passed here.
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, VmdbSchemaDecl_InstallAll(db, nullptr));
   // Exactly one message: the declarations skipped after the failure must not each report it
   // again.
   EXPECT_EQ(1u, CountOccurrences(gSchemaWarnings, "Schema declaration error: -13"))
      << gSchemaWarnings;
   // What was declared before the host element stays in place; the failure does not undo it.
   EXPECT_TRUE(Node("/user/prefState/").found);
   EXPECT_FALSE(Node("/host2/#/settingsState/").found);
   EXPECT_FALSE(Node("/vm/").found);
   EXPECT_FALSE(Node("/appdata/Tamric/vmhs/").found);
}

/*
 * Rules that hold over every record of the schema, whoever declared it:
 * a command element ends with the command status block (the requester's
 * `cancel` and `user` at 7, the serving side's `allowCancel` and `status`
 * at 1); a request copy has a committed twin of the same type and default;
 * no copy makes a value readable that its source hides.  And a password
 * or secret handed in through any command is never readable by peers.  The database's own subtrees (present before any declaration)
 * are not the schema's.
 */
TEST_F(HostSchemaTest, EveryRecordKeepsTheSchemaWideRules)
{
   // This snapshot has to be taken before installing. Taken later it would hold the whole schema,
   // and the walk would have nothing left to check.
   const std::vector<std::string> builtIn = SchemaPaths("/");
   InstallAll();
   std::vector<std::string> all;
   for (const std::string &p : SchemaPaths("/")) {
      if (std::find(builtIn.begin(), builtIn.end(), p) == builtIn.end()) {
         all.push_back(p);
      }
   }
   // Names are matched exactly, including case. A new secret input under another name escapes the
   // check below until its name is added here.
   const std::set<std::string> kSecretNames = {"password", "passwd", "pass", "oldPwd",
                                               "newPwd", "recKeyPwd", "clientSecret",
                                               "serverSecret", "lockoutPassword"};
   // Counted so that the test cannot pass by matching nothing, for instance after a renamed path
   // component makes one of the conditions below never true.
   size_t commands = 0, requestCopies = 0, copies = 0, hiddenCopies = 0, secrets = 0;

   for (const std::string &p : all) {
      SchemaNode n = Node(p);
      ASSERT_TRUE(n.found) << p;
      std::string name = LastComponent(p);

      // Only command elements are named `##`; elements of ordinary collections have a single `#`
      // and are not expected to carry the status block.
      if (name == "##") {
         commands++;
         struct Want {
            const char *name;
            VmdbSchemaType type;
            uint32_t protection;
         };
         for (const Want &w : {Want{"cancel", VMDB_TYPE_BOOL, 7}, Want{"user", VMDB_TYPE_STR, 7},
                               Want{"allowCancel", VMDB_TYPE_BOOL, 1},
                               Want{"status", VMDB_TYPE_ONEOF, 1}}) {
            SchemaNode c = Node(p + w.name + "/");
            EXPECT_TRUE(c.found && c.type == w.type && c.protection == w.protection)
               << p << w.name << " protection " << c.protection;
         }
         // The whole status subtree is held at 1, which lets peers read it but not write it, so a
         // requester can follow the outcome of its command but not make one up.
         for (const std::string &s : SchemaPaths(p + "status/")) {
            EXPECT_EQ(1u, Node(s).protection) << s;
         }
      }

      size_t at = p.rfind("/req/#/val/");
      // The size test leaves out the `val` node itself and keeps what lies below it. Cutting out
      // `/req/#` gives the twin: "/host2/#/settingsState/req/#/val/defaultVMPath/" is compared
      // with "/host2/#/settingsState/val/defaultVMPath/".
      if (at != std::string::npos && p.size() > at + strlen("/req/#/val/")) {
         requestCopies++;
         std::string twin = p.substr(0, at) + "/val/" + p.substr(at + strlen("/req/#/val/"));
         SchemaNode t = Node(twin);
         EXPECT_TRUE(t.found) << p;
         EXPECT_EQ(t.type, n.type) << p;
         EXPECT_EQ(t.hasDefault, n.hasDefault) << p;
         EXPECT_EQ(t.def, n.def) << p;
         EXPECT_EQ(t.values, n.values) << p;
      }

      // A source link marks a record that stands in for another one. The two links together
      // translate this record's path into the path of its source, which must itself be declared.
      if (!n.srcLink.empty()) {
         copies++;
         char src[VMDB_PATH_SIZE];
         ASSERT_EQ(VMDB_S_OK, VmdbPath_MapToTemplate(n.srcLink.c_str(), n.copyLink.c_str(),
                                                     p.c_str(), src)) << p;
         SchemaNode s = Node(src);
         ASSERT_TRUE(s.found) << p << " copies " << src;
         // The rule runs one way only. A hidden source needs a hidden copy, since an unset copy
         // reads through to its source. A readable source may well have a hidden copy: the
         // committed `lockoutPassword` has protection 1, its copy in the settings command is
         // secret.
         if ((s.protection & VMDB_PROT_READ) == 0) {
            hiddenCopies++;
            EXPECT_EQ(0u, n.protection & VMDB_PROT_READ) << p << " copies hidden " << src;
         }
      }

      // The type is checked as well as the name, so a container or number that happens to bear
      // such a name is not held to this rule.
      if (kSecretNames.count(name) != 0 && n.type == VMDB_TYPE_STR &&
          p.find("/cmd/##/") != std::string::npos) {
         secrets++;
         EXPECT_EQ(0u, n.protection & VMDB_PROT_READ) << p;
         // Write-only, not closed: the requester still has to hand the secret in and take it away
         // again. This asks the database itself instead of reading the bits of the word.
         EXPECT_TRUE(PeerMay(p, VMDB_PROT_SET) && PeerMay(p, VMDB_PROT_UNSET)) << p;
      }
   }
   /* The walk saw each kind (at both machine roots, the host, the projects). */
   EXPECT_GE(commands, 30u);
   // These are lower bounds, so that declaring more records does not break the test; only a kind
   // that largely vanishes does.
   EXPECT_GT(requestCopies, 1000u);
   EXPECT_GE(copies, requestCopies);
   EXPECT_GT(hiddenCopies, 0u);
   EXPECT_GT(secrets, 10u);
}

// Each area is checked twice: by the children declared under its `op` node, and by trying each
// known operation on live data. An area that gains an operation needs its row extended, or both
// checks fail.
TEST_F(HostSchemaTest, EachUtilityAreaOffersExactlyItsOperations)
{
   InstallAll();
   struct Case {
      const char *area;   // below the host element
      std::vector<std::string> ops;
   };
   // The last row has an empty area: it is the `cmd` of the host element itself.
   const Case kCases[] = {
      {"util/proj/", {"createProj"}},
      {"util/package/", {"createPackage", "queryPackage"}},
      {"util/file/", {"getWritablePath", "ls", "mkdir", "mv", "stat", "parse"}},
      {"util/disk/",
       {"getDiskInfo", "createDisk", "getDiskPartitions", "defragmentDisk", "reparentDisk"}},
      {"util/floppy/", {"createFloppy"}},
      {"util/cdrom/", {"getRawSupport"}},
      {"util/vm/",
       {"checkVmFileAvailability", "createVMCfg", "createVM", "deleteVM", "deployVM"}},
      {"util/tip/", {"getNextTip"}},
      {"util/access/", {"getVmAccess", "setVmAccess", "hasAdminPriv"}},
      {"util/memory/", {"getVmMaxMb"}},
      {"util/printer/", {"enumPrinters", "getDefaultPrinter", "sharePrinter"}},
      {"setup/sslSettings/", {"setSSLEnabled"}},
      {"vms/", {"register", "registerBatch", "unregister"}},
      {"", {"setHostSettings"}},
   };
   std::set<std::string> everyOp;
   for (const Case &c : kCases) {
      everyOp.insert(c.ops.begin(), c.ops.end());
   }
   // One letter short of `getVmAccess` and in no row, so every area has to refuse it, including
   // the one that offers the full name.
   everyOp.insert("getVmAcces");

   std::vector<std::string> areas = Children(std::string(kHost) + "util/");
   EXPECT_EQ((std::set<std::string>{"proj", "package", "file", "disk", "floppy", "cdrom", "vm",
                                    "tip", "access", "memory", "printer"}),
             std::set<std::string>(areas.begin(), areas.end()));

   int element = 0;
   for (const Case &c : kCases) {
      std::string schemaOp = std::string(kHost) + c.area + "cmd/##/op/";
      std::set<std::string> declared;
      for (const std::string &child : Children(schemaOp)) {
         declared.insert(child);
      }
      EXPECT_EQ(std::set<std::string>(c.ops.begin(), c.ops.end()), declared) << c.area;
      EXPECT_EQ(VMDB_TYPE_ONEOF, Node(schemaOp).type) << c.area;
      EXPECT_EQ(1u, Node(std::string(kHost) + c.area + "cmd/").protection) << c.area;

      for (const std::string &op : everyOp) {
         // Each attempt gets a command element of its own, so an operation chosen earlier cannot
         // affect the next one. The first is "/host2/#h/util/proj/cmd/##1/op".
         std::string p = "/host2/#h/" + std::string(c.area) + "cmd/##" +
                         std::to_string(++element) + "/op";
         bool offered = std::find(c.ops.begin(), c.ops.end(), op) != c.ops.end();
         // An operation of another area is as unknown as a misspelt one: `mkdir` is accepted under
         // `util/file` and is a type mismatch under `util/disk`.
         EXPECT_EQ(offered ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH, Set(p, op))
            << c.area << " op '" << op << "'";
      }
   }
}

/*
 * The settings command copies the committed settings: every node of
 * `settingsState/val` stands under `in/val` with its type and default,
 * settable by peers, and an unset copy reads the committed value.
 */
TEST_F(HostSchemaTest, SetHostSettingsCarriesTheCommittedSettings)
{
   InstallAll();
   const std::string val = std::string(kHost) + "settingsState/val/";
   const std::string in = std::string(kHost) + "cmd/##/op/setHostSettings/in/val/";
   std::vector<std::string> committed = SchemaPaths(val);
   std::vector<std::string> copy = SchemaPaths(in);
   // Equal counts, plus each committed node being found in the copy below, show that the copy has
   // no extra nodes either.
   ASSERT_EQ(committed.size(), copy.size());
   for (const std::string &p : committed) {
      std::string rel = p.substr(val.size());
      SchemaNode c = Node(in + rel);
      SchemaNode s = Node(p);
      ASSERT_TRUE(c.found) << rel;
      EXPECT_EQ(s.type, c.type) << rel;
      EXPECT_EQ(s.def, c.def) << rel;
      EXPECT_EQ(s.values, c.values) << rel;
      EXPECT_EQ(1u, s.protection) << rel;
      // The committed side is 1 throughout, `lockoutPassword` included. In the command the
      // requester may write everything, and only the password changes to the secret protection.
      EXPECT_EQ(rel == "lockoutPassword/" ? VMDB_SCHEMA_PROT_SECRET : 7u, c.protection) << rel;
   }

   const std::string h = "/host2/#h/";
   // The test's own `Set` is not held back by the protection words: it succeeds here although a
   // peer may not set this node.
   ASSERT_EQ(VMDB_S_OK, Set(h + "settingsState/val/defaultVMPath", "/srv/vms"));
   ASSERT_EQ(VMDB_S_OK, Set(h + "settingsState/val/ruk/priority/grabbed", "high"));
   ASSERT_EQ(VMDB_S_OK, Set(h + "settingsState/val/allVMMemoryLimit", "sizeMb"));
   const std::string cmdIn = h + "cmd/##1/op/setHostSettings/in/val/";
   // Only the operation is chosen and nothing is set below `in`, so the reads that follow have to
   // come from the committed side.
   ASSERT_EQ(VMDB_S_OK, Set(h + "cmd/##1/op", "setHostSettings"));
   EXPECT_EQ("/srv/vms", Get(cmdIn + "defaultVMPath"));
   EXPECT_EQ("high", Get(cmdIn + "ruk/priority/grabbed"));
   // Nobody set this value on either side, so the committed default shows through.
   EXPECT_EQ("normal", Get(cmdIn + "ruk/priority/ungrabbed"));
   EXPECT_EQ("sizeMb", Get(cmdIn + "allVMMemoryLimit"));

   /* Once set, the copy holds its own value and keeps the committed types. */
   ASSERT_EQ(VMDB_S_OK, Set(cmdIn + "defaultVMPath", "/data"));
   EXPECT_EQ("/data", Get(cmdIn + "defaultVMPath"));
   // Writing to the copy must not reach back into the committed settings.
   EXPECT_EQ("/srv/vms", Get(h + "settingsState/val/defaultVMPath"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(cmdIn + "ruk/priority/grabbed", "highest"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(cmdIn + "minVmMemPct", "ten"));
}

/* What a peer may do, by the protection the database checks for its
 * operations; ask one bit at a time. */
TEST_F(HostSchemaTest, PeerAccessFollowsTheProtectionWords)
{
   InstallAll();
   const uint32_t R = VMDB_PROT_READ, S = VMDB_PROT_SET, U = VMDB_PROT_UNSET;
   struct Case {
      const char *path;   // below the host element unless absolute
      uint32_t bit;
      bool allowed;
   };
   // The rows follow a pattern. Peers may add and remove command elements but not touch the `cmd`
   // container; they fill `in`, read `out` and may cancel, but not change the status. Settings are
   // changed through a request or a command, never in `val`. The `key` output of `createDisk` is
   // closed to them even for reading.
   const Case kCases[] = {
      {"util/disk/cmd/##/op/createDisk/out/key", R, false},
      {"util/disk/cmd/##/op/createDisk/out/key", S, false},
      {"util/disk/cmd/##/op/createDisk/in/file", S, true},
      {"util/disk/cmd/##/op/getDiskInfo/out/capacity", R, true},
      {"util/disk/cmd/##/op/getDiskPartitions/out/partition/#/start", R, true},
      {"util/disk/cmd/##/cancel", S, true},
      {"util/disk/cmd/##/status", S, false},
      {"util/disk/cmd/##/status", R, true},
      {"util/disk/cmd/##/allowCancel", S, false},
      {"util/file/cmd/##", S, true},
      {"util/file/cmd/##", U, true},
      {"util/file/cmd", S, false},
      {"util/vm/cmd/##/op/createVMCfg/in/account/user/name", R, true},
      {"util/vm/cmd/##/op/createVMCfg/in/account/user/pass", R, false},
      {"util/vm/cmd/##/op/createVMCfg/in/account/user/pass", S, true},
      {"util/vm/cmd/##/op/createVMCfg/in/cfgVal/name", S, true},
      {"util/vm/cmd/##/op/createVM/in/password", R, false},
      {"util/vm/cmd/##/op/deployVM/in/nfcParams/clientSecret", R, false},
      {"util/vm/cmd/##/op/deployVM/in/nfcParams/serverSecret", U, true},
      {"util/vm/cmd/##/op/deployVM/out/nfcParams/portnum", R, true},
      {"util/proj/cmd/##/op/createProj/in/projVal/projid", S, true},
      {"util/proj/cmd/##/op/createProj/in/projVal/host/settingsState/val/lockoutPassword", R,
       false},
      {"cmd/##/op/setHostSettings/in/val/defaultVMPath", S, true},
      {"cmd/##/op/setHostSettings/in/val/defaultVMPath", U, true},
      {"cmd/##/op/setHostSettings/in/val/lockoutPassword", R, false},
      {"cmd/##/op/setHostSettings/in/val/lockoutPassword", S, true},
      {"cmd/##/cancel", S, true},
      {"cmd/##/status", S, false},
      {"settingsState/val/defaultVMPath", R, true},
      {"settingsState/val/defaultVMPath", S, false},
      {"settingsState/req/#/val/defaultVMPath", S, true},
      {"settingsState/new", S, true},
      {"vms/cmd/##/op/register/in/cfgPath", S, true},
      {"vms/cmd/##/op/registerBatch/out/#/vmerr", R, true},
      {"vms/cmd/##/status", S, false},
      {"vms/list/#/name", R, true},
      {"vms/list/#/name", S, false},
      {"vms/registeredvms/#", S, false},
      {"vms/runningvms/#/vm", U, false},
      {"dev/#/class", S, false},
      {"remoteCaps/newVM", R, true},
      {"remoteCaps/newVM", S, false},
      {"cfgLimits/dev/nic/max", S, false},
      {"info/hostname", R, true},
      {"info/hostname", S, false},
      {"config/datastore/#/name", S, false},
      {"setup/product/uiVersion", S, false},
      {"setup/sslSettings/authd/enabled", S, false},
      {"setup/sslSettings/cmd/##/op/setSSLEnabled/in/enabled", S, true},
      {"/appdata/Tamric/VMHS/singleUser", S, false},
   };
   for (const Case &c : kCases) {
      std::string p = (c.path[0] == '/' ? c.path : std::string(kHost) + c.path) + "/";
      // Without this check a mistyped path in a row that expects a refusal would pass, because a
      // failed lookup also counts as not allowed.
      ASSERT_TRUE(Node(p).found) << p;
      EXPECT_EQ(c.allowed, PeerMay(p, c.bit)) << p << " bit " << c.bit;
   }
}

TEST_F(HostSchemaTest, ANewHostReadsItsDefaults)
{
   InstallAll();
   struct Case {
      const char *path;   // below /host2/#h/ unless absolute
      const char *value;
   };
   // Values are compared as text, numbers and booleans included. The quotation marks around
   // Unknown are part of the stored default, which is thus nine characters long. No row sets the
   // value it reads.
   const Case kCases[] = {
      {"/appdata/Tamric/VMHS/singleUser", "0"},
      {"/appdata/Tamric/VMHS/rukRestrictedMode", "0"},
      {"uuid", ""},
      {"cfgLimits/allVMMemoryLimit/minMb", "0"},
      {"cfgLimits/allVMMemoryLimit/maxMb", "0"},
      {"cfgLimits/allVMMemoryLimit/defaultMb", "0"},
      {"cfgLimits/allVMMemoryLimit/overheadMb", "0"},
      {"cfgLimits/allVMMemoryLimit/hostLimitMb", "-1"},
      {"cfgLimits/perVMMemoryLimit/vmLimitMb", "-1"},
      {"cfgLimits/dev/audio/max", "1"},
      {"cfgLimits/dev/floppy/max", "2"},
      {"cfgLimits/dev/ideDev/maxCtlr", "2"},
      {"cfgLimits/dev/ideDev/maxPerCtlr", "2"},
      {"cfgLimits/dev/nic/max", "3"},
      {"cfgLimits/dev/parallel/max", "3"},
      {"cfgLimits/dev/scsiDev/maxCtlr", "1"},
      {"cfgLimits/dev/scsiDev/maxPerCtlr", "7"},
      {"cfgLimits/dev/serial/max", "4"},
      {"cfgLimits/dev/usbCtlr/max", "1"},
      {"cfgLimits/guest/#0001/memory/warning", "0"},
      {"cfgLimits/gosinfos/#8/families/#0/guests/#0000/is64Bit", "0"},
      {"cfgLimits/gosinfos/#8/families/#0/guests/#0000/rawKey", ""},
      {"info/os/type", "unknown"},
      {"info/cpuNum", "0"},
      {"info/logCpuNum", "-1"},
      {"info/physCpuNum", "-1"},
      {"info/system/vendor", "\"Unknown\""},
      {"info/system/model", "\"Unknown\""},
      {"info/supports64Bit", "0"},
      {"remoteCaps/editSettings", "0"},
      {"remoteCaps/networkName", "0"},
      {"vms/list/#a/execState", "poweredOff"},
      {"vms/cmd/##1/op/register/in/inVmList", "1"},
      {"vms/cmd/##1/op/unregister/in/inVmList", "1"},
      {"vms/cmd/##1/op/registerBatch/out/#1/vmerr", "0"},
      {"setup/useSELinux", "0"},
      {"setup/product/buildNum", "0"},
      {"setup/product/uiVersion", "0"},
      {"setup/product/type", ""},
      {"setup/help/url/#1/id", "0"},
      {"setup/sslSettings/authd/enabled", "1"},
      {"setup/sslSettings/webui/enabled", "1"},
      {"setup/sslSettings/cmd/##1/op/setSSLEnabled/in/component", "authd"},
      {"util/file/cmd/##1/op/getWritablePath/out/writable", "0"},
      {"util/file/cmd/##1/op/ls/in/listDirs", "1"},
      {"util/file/cmd/##1/op/ls/in/listFiles", "1"},
      {"util/file/cmd/##1/op/ls/out/bytesFree", "0"},
      {"util/file/cmd/##1/op/stat/out/mtime", "0"},
      {"util/file/cmd/##1/op/stat/out/isSock", "0"},
      {"util/disk/cmd/##1/op/getDiskInfo/out/hwVersion", "-1"},
      {"util/disk/cmd/##1/op/getDiskInfo/out/ctlrType", "other"},
      {"util/disk/cmd/##1/op/getDiskInfo/out/capacity", "0"},
      {"util/disk/cmd/##1/op/getDiskInfo/out/toolsVersion", "0"},
      {"util/disk/cmd/##1/op/defragmentDisk/in/progress", "0"},
      {"util/disk/cmd/##1/op/defragmentDisk/in/threshold", "0"},
      {"util/cdrom/cmd/##1/op/getRawSupport/out/rawSupport", "1"},
      {"util/proj/cmd/##1/op/createProj/in/createDir", "1"},
      {"util/proj/cmd/##1/op/createProj/in/createContentsDir", "1"},
      {"util/vm/cmd/##1/op/createVMCfg/in/access/private", "1"},
      {"util/vm/cmd/##1/op/deployVM/out/nfcParams/portnum", "-1"},
      {"util/vm/cmd/##1/op/deployVM/in/files/#1/type", "unknown"},
      {"util/package/cmd/##1/op/createPackage/in/compress", "1"},
      {"util/disk/cmd/##1/allowCancel", "0"},
      {"util/disk/cmd/##1/cancel", "0"},
   };
   for (const Case &c : kCases) {
      std::string p = c.path[0] == '/' ? c.path : std::string("/host2/#h/") + c.path;
      // Several rows use the same command element with different operations, such as `ls` and then
      // `stat` on `##1` of `util/file`. Choosing the alternatives again for each row switches the
      // element over before the read.
      Select(p);
      EXPECT_EQ(c.value, Get(p)) << p;
   }
}

TEST_F(HostSchemaTest, ValuesAcceptedAndRefused)
{
   InstallAll();
   struct Case {
      const char *path;   // below /host2/#h/
      const char *value;
      bool ok;
   };
   // The rows run in order on one database. References are judged by the kind of node they point
   // to: a `/vm/#...` target is accepted although the test never creates it, with or without a
   // trailing slash, while a path to another kind of node is refused. The same word may be valid
   // in one place only: `generic` is a subclass under `scsiDev`, not under `ideDev`.
   const Case kCases[] = {
      {"info/os/type", "linux", true},
      {"info/os/type", "win32", true},
      {"info/os/type", "darwin", false},
      {"info/cpu/#00000000/vendor", "amd", true},
      {"info/cpu/#00000000/vendor", "via", false},
      {"cfgLimits/allVMMemoryLimit/hostLimitMb", "-1", true},
      {"cfgLimits/perVMMemoryLimit/vmLimitMb", "-1", true},
      {"cfgLimits/dev/nic/max", "four", false},
      {"dev/#1/class", "nic", true},
      {"dev/#1/class", "audio", true},
      {"dev/#1/class", "usb", false},
      {"dev/#2/class/ideDev/subclass", "cdrom", true},
      {"dev/#2/class/ideDev/subclass", "generic", false},
      {"dev/#3/class/scsiDev/subclass", "generic", true},
      {"vms/list/#a/execState", "suspended", true},
      {"vms/list/#a/execState", "paused", false},
      {"vms/list/#a/vm", "/vm/#0123456789abcdef", true},
      {"vms/list/#a/vm", "/host2/#h", false},
      {"vms/runningvms/#r/vm", "/vm/#abc/", true},
      {"vms/runningvms/#r/vm", "/vms/#abc", false},
      {"vms/registeredvms/#a", "/host2/#h/vms/list/#a", true},
      {"vms/registeredvms/#a", "/host2/#h/vms/runningvms/#r", false},
      {"vms/list/#a/registeredvm", "/host2/#h/vms/registeredvms/#a", true},
      {"vms/list/#a/registeredvm", "/host2/#h/vms/list/#a", false},
      {"config/networkSwitch/#s/adapters", "/zorkernel/config/net/bond/#b/slaves", true},
      {"config/networkSwitch/#s/adapters", "/zorkernel/config/net/bond/#b", false},
      {"util/disk/cmd/##1/op/getDiskInfo/out/ctlrType", "scsi", true},
      {"util/disk/cmd/##1/op/getDiskInfo/out/ctlrType", "sata", false},
      {"util/disk/cmd/##2/op/getDiskInfo/out/hostif", "other", true},
      {"util/disk/cmd/##2/op/getDiskInfo/out/hostif", "network", false},
      {"util/disk/cmd/##3/op/getDiskInfo/out/hostif/device/accessType", "partition", true},
      {"util/disk/cmd/##3/op/getDiskInfo/out/hostif/device/accessType", "disk", false},
      {"util/file/cmd/##1/op/ls/out/item/#00000000/type", "dir", true},
      {"util/file/cmd/##1/op/ls/out/item/#80000000/type", "file", true},
      {"util/file/cmd/##1/op/ls/out/item/#80000000/type", "link", false},
      {"setup/sslSettings/cmd/##1/op/setSSLEnabled/in/component", "webui", true},
      {"setup/sslSettings/cmd/##1/op/setSSLEnabled/in/component", "vmdb", false},
      {"setup/sslSettings/cmd/##1/op/setSSLEnabled/in/enabled", "true", false},
      {"util/vm/cmd/##1/op/deployVM/in/files/#1/type", "rkdk", true},
      {"util/vm/cmd/##1/op/deployVM/in/files/#1/type", "binary", false},
      {"util/vm/cmd/##2/op/createVMCfg/in/account", "user", true},
      {"util/vm/cmd/##2/op/createVMCfg/in/account", "root", false},
      {"util/vm/cmd/##2/op/createVMCfg/in/cfgVal/autostart", "true", false},
   };
   for (const Case &c : kCases) {
      std::string p = std::string("/host2/#h/") + c.path;
      Select(p);
      VmdbResult r = Set(p, c.value);
      // A refusal must be exactly a type mismatch, so a row whose path is wrong does not pass for
      // a refused value.
      EXPECT_EQ(c.ok ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH, r) << p << " = '" << c.value << "'";
   }
}

/* Peers of version 1.2 are passed no change of a node introduced in 1.3:
 * of the host element's own nodes (outside the value shapes and creation
 * inputs that shared blocks declare) only three inputs are that new. */
TEST_F(HostSchemaTest, OnlyThreeDiskInputsAreNewerThanTheBase)
{
   InstallAll();
   // Each prefix is relative to the host element and ends with a slash, so it covers that node and
   // everything below it, but not a sibling whose name merely begins the same.
   const char *const kSharedShapes[] = {
      "settingsState/", "cmd/##/op/setHostSettings/in/val/", "lanxState/",
      "util/disk/cmd/##/op/createDisk/in/", "util/vm/cmd/##/op/createVM/in/",
      "util/vm/cmd/##/op/createVMCfg/in/cfgVal/", "util/proj/cmd/##/op/createProj/in/projVal/",
   };
   std::set<std::string> newer;
   for (const std::string &p : SchemaPaths(kHost)) {
      bool shared = false;
      for (const char *prefix : kSharedShapes) {
         // The comparison starts at offset 9, the length of "/host2/#/". Every path in this loop
         // begins with it, so the offset never lies beyond the end of the string.
         shared = shared || p.compare(strlen(kHost), strlen(prefix), prefix) == 0;
      }
      if (shared) {
         continue;
      }
      SchemaNode n = Node(p);
      // Version 0.0 is what a node has when no version was given for it.
      if (n.major != 0 || n.minor != 0) {
         EXPECT_TRUE(n.major == 1 && n.minor == 3) << p;
         newer.insert(p.substr(strlen(kHost)));
      }
   }
   EXPECT_EQ((std::set<std::string>{"util/disk/cmd/##/op/getDiskInfo/in/vmPath/",
                                    "util/disk/cmd/##/op/defragmentDisk/in/vmPath/",
                                    "util/disk/cmd/##/op/defragmentDisk/in/threshold/"}),
             newer);
   // `progress` sits beside `vmPath` and `threshold`, which are 1.3. The version given to those
   // two must not spill over to it.
   EXPECT_EQ(0u, Node(std::string(kHost) + "util/disk/cmd/##/op/defragmentDisk/in/progress/")
                    .major);
}

/*
 * Projects disabled: no `/proj`, but the project command's input holds
 * the whole project value all the same; the policy value sources then run
 * only for that input.
 */
TEST_F(HostSchemaTest, WithoutProjectsTheProjectCommandInputIsStillComplete)
{
   struct Case {
      bool projects;
      std::vector<uint32_t> sourceRuns;   // int, bool, str
   };
   // Without projects the runs left are those for the command input: 4, 46 and 10. The difference,
   // 6, 69 and 15, is what the rest of the installation adds when projects are on.
   const Case kCases[] = {{true, {10, 115, 25}}, {false, {4, 46, 10}}};

   /* The project value declared alone, relative to its start node. */
   std::map<std::string, SchemaNode> alone;
   {
      // Level 7 is also what a requester's inputs get, so these protections can be compared
      // directly with those found under the command.
      Container("/x/", 7);
      StartAt("/x/", 7);
      VmdbSchemaDeclProjVal(&decl);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      for (const std::string &p : SchemaPaths("/x/")) {
         // Keyed by the path relative to the start node, and holding copies of the nodes, because
         // the database they came from is thrown away below.
         alone[p.substr(strlen("/x/"))] = Node(p);
      }
   }

   for (const Case &c : kCases) {
      // Each case needs an empty database: otherwise `/proj` from the first round would still be
      // there in the second. The framework's own teardown then pairs with the last `SetUp` here.
      TearDown();
      SetUp();
      // The counts keep adding up, also over the stand-alone declaration above, so they are
      // cleared right before the installation they measure.
      VmdbSchemaDecl_ResetProjRunCounts();
      InstallAll(c.projects);
      EXPECT_EQ(c.projects, Node("/proj/").found);
      EXPECT_EQ(c.sourceRuns, SourceRuns()) << "projects " << c.projects;

      const std::string in = std::string(kHost) + "util/proj/cmd/##/op/createProj/in/projVal/";
      std::vector<std::string> paths = SchemaPaths(in);
      // Same number of nodes here and each one found below means that the two trees match in both
      // directions.
      EXPECT_EQ(alone.size(), paths.size());
      for (const std::string &p : paths) {
         std::string rel = p.substr(in.size());
         auto it = alone.find(rel);
         // Has to stop the test: the iterator is dereferenced right after.
         ASSERT_NE(alone.end(), it) << rel;
         SchemaNode n = Node(p);
         EXPECT_EQ(it->second.type, n.type) << rel;
         EXPECT_EQ(it->second.def, n.def) << rel;
         EXPECT_EQ(it->second.values, n.values) << rel;
         /* The requester fills it all, passwords without reading them back. */
         std::string name = LastComponent(p);
         // Only string nodes with one of these names count as passwords; anything else keeps the
         // protection it had when declared alone.
         bool secret = (name == "password" || name == "lockoutPassword") &&
                    n.type == VMDB_TYPE_STR;
         // A node that peers could not read when declared alone keeps its word unchanged. Of the
         // readable ones, passwords become secret in the command and all others stay as they were.
         uint32_t want = (it->second.protection & VMDB_PROT_READ) == 0 ? it->second.protection
                         : secret ? VMDB_SCHEMA_PROT_SECRET : it->second.protection;
         EXPECT_EQ(want, n.protection) << rel;
      }
   }
}

}  // namespace
