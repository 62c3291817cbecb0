/*
 * The machine root as the host services install it: at "/" and again at
 * the staging copy `/appdata/Tamric/vmhs/`.  Every documented node with
 * its type, default, values, protection and version at both places, and
 * nothing undocumented; the command names, cross-references and values
 * the nodes accept; the `ruk` state nodes with their request copies and
 * parameters; what a peer may do with the nodes; secrets out of peers'
 * reach; failures that stop the rest.
 */

#include <map>
#include <set>

#include "schemaTestSupport.h"
#include "vmTreeRows.h"

namespace {

// The trailing slash matters: the tests form paths as plain `base + "vm/"`, and `Abs` adds a slash
// only at the end. The same path is also spelled out as a literal in several tables and counts
// below, so a change here has to be made there too.
const char kStaging[] = "/appdata/Tamric/vmhs/";

/* Passwords that go in through commands: peers may set and unset them but
 * never read them (the documented 7 would hand them to every peer). */
const char *const kSecretInputs[] = {
   "access/vmuser/cmd/##/op/createSession/in/passwd",
   "vm/#/cmd/##/op/encryptVM/in/password",
   "vm/#/cmd/##/op/changePwd/in/oldPwd",
   "vm/#/cmd/##/op/changePwd/in/newPwd",
   "vm/#/cmd/##/op/resetPwd/in/recKeyPwd",
   "vm/#/cmd/##/op/resetPwd/in/newPwd",
   /* The display cookie the console hands to the side serving the display. */
   "vm/#/duz/view/auth/#/data",
};

/* The inputs and outputs that the host services' snapshot handlers use,
 * declared in addition, at 1.3 with the snapshot tree they serve. */
const TreeRow kAddedRows[] = {
   {"vm/#/cmd/##/op/createSnapshot/in", VMDB_TYPE_NONE, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/createSnapshot/in/displayName", VMDB_TYPE_STR, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/createSnapshot/in/description", VMDB_TYPE_STR, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/createSnapshot/in/saveDeviceState", VMDB_TYPE_BOOL, "0", nullptr, 7, 13},
   {"vm/#/cmd/##/op/createSnapshot/out", VMDB_TYPE_NONE, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/createSnapshot/out/snapshotUID", VMDB_TYPE_INT, "0", nullptr, 7, 13},
   {"vm/#/cmd/##/op/revertToSnapshot/in", VMDB_TYPE_NONE, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/revertToSnapshot/in/snapshotUID", VMDB_TYPE_INT, "0", nullptr, 7, 13},
   {"vm/#/cmd/##/op/revertToSnapshot/in/suppressPowerOn", VMDB_TYPE_BOOL, "0", nullptr, 7, 13},
   {"vm/#/cmd/##/op/revertToSnapshot/out", VMDB_TYPE_NONE, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/revertToSnapshot/out/snapshotType", VMDB_TYPE_STR, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/removeSnapshot/in", VMDB_TYPE_NONE, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/removeSnapshot/in/list", VMDB_TYPE_NONE, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/removeSnapshot/in/list/#", VMDB_TYPE_NONE, nullptr, nullptr, 7, 13},
   {"vm/#/cmd/##/op/removeSnapshot/in/list/#/snapshotUID", VMDB_TYPE_INT, "0", nullptr, 7, 13},
   {"vm/#/cmd/##/op/removeSnapshot/in/removeChildren", VMDB_TYPE_BOOL, "0", nullptr, 7, 13},
};

// Turns the comma-separated `values` column of an enum row into the list that `Node` reports.
// "R,W,N" has commas at 1 and 3, so pieces start at 0, 2 and 4. Nothing is trimmed or dropped: an
// empty list gives one empty string, and a trailing comma gives an empty last piece. `list` must
// not be null, so it is called for enum rows alone.
std::vector<std::string>
Split(const char *list)
{
   std::vector<std::string> out;
   std::string s(list);
   size_t start = 0;
   // `comma` is declared in the loop header, outside the condition that assigns it, so that the
   // step `start = comma + 1` can still use it after the body has run.
   for (size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1) {
      out.push_back(s.substr(start, comma - start));
   }
   // The piece after the last comma has no comma to end it, so the loop never pushes it. With no
   // comma at all this is the whole string.
   out.push_back(s.substr(start));
   return out;
}

// `compare` cuts the range at the end of `s`, so a string shorter than the prefix compares unequal
// instead of reading past its end: "ab" does not start with "abc".
bool
StartsWith(const std::string &s, const std::string &prefix)
{
   return s.compare(0, prefix.size(), prefix) == 0;
}

// Fixture for the machine root. `Install` is not part of the automatic set-up: each test that
// wants both copies calls it first, because others need a database with the root alone, with `ruk`
// at a place of its own, or with a conflicting node already there. The remaining helpers build
// expected paths and rows, or prepare values so that a nested node can be set.
class VmTreeTest : public SchemaTest {
protected:
   /*
    * The installation's share of this subtree: a stand-in host element for
    * the cross-reference, the machine root at "/", the staging containers,
    * the machine root again under them.
    */
   void Install()
   {
      // The root also declares without this element, as ScratchDatabaseRunsTheRootAlone checks. It
      // stands here because the `host` nodes of both copies refer to `/host2/#`, an absolute
      // target that the staging copy shares.
      Container("/host2/#/", 1);
      StartAt("/", 1);
      VmdbSchemaDeclVMRoot(&decl);
      // A fatal assertion returns from the function it stands in, which is why `Install` returns
      // void. The helpers below that return a value have to use EXPECT instead. The collected
      // warnings are printed because the status alone does not tell which declaration failed.
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      ExpectBackAtStart("/");
      Container(kStaging, 1);
      // The context is set up again for the second place, since path, level and version all belong
      // to the start node. The containers above it come first, because the root declares only what
      // lies below its start.
      StartAt(kStaging, 1);
      VmdbSchemaDeclVMRoot(&decl);
      ASSERT_EQ(0, decl.status) << gSchemaWarnings;
      ExpectBackAtStart(kStaging);
   }

   // A declaration routine has to leave the context as it found it, so that the caller can run the
   // next routine on it. A level entered and not left shows as a depth above 0 or a longer path.
   // The expected protection of 1 and version 0.0 match a start made with `StartAt(start, 1)`, so
   // this check suits only such starts.
   void ExpectBackAtStart(const char *start)
   {
      EXPECT_EQ(0, decl.depth);
      EXPECT_STREQ(start, decl.path);
      EXPECT_EQ(1u, decl.protection[0]);
      EXPECT_EQ(0u, decl.version[0].major);
      EXPECT_EQ(0u, decl.version[0].minor);
   }

   /* Relative paths ("a/b/") that a block declares below its start path,
    * found by running it alone at a scratch place of its own database. */
   std::set<std::string> BlockShape(VmdbSchemaDeclFn block)
   {
      // A separate database keeps the block's nodes out of `db`, where they would count as
      // declared and spoil the comparison they are meant to serve.
      VmdbDb *scratch;
      EXPECT_EQ(VMDB_S_OK, Vmdb_AllocDb(&scratch));
      // The block declares below its start path and not the start itself, so the start node is
      // made by hand first.
      VmdbSchema_DeclareNode(scratch, "/", "x", 1, 0, 0, VMDB_TYPE_NONE, nullptr);
      VmdbSchemaDeclCtx c;
      VmdbSchemaDecl_InitCtx(&c, scratch, "/x/");
      block(&c);
      EXPECT_EQ(0, c.status);
      std::set<std::string> out;
      // The callback is a plain function pointer, so the lambda may capture nothing. The result
      // set travels through the `void *` argument and is cast back inside.
      VmdbDb_WalkRange(scratch, "/x/", true,
                       [](void *data, const char *, const char *nodePath, const void *) {
                          std::string p(nodePath);
                          // The walk reports its start node as well, which belongs to the caller
                          // and not to the block. For the others the three characters "/x/" are
                          // cut off: "/x/a/b/" becomes "a/b/", ready to be appended to any place
                          // that ends in a slash.
                          if (p != "/x/") {
                             ((std::set<std::string> *)data)->insert(p.substr(3));
                          }
                          return 0;
                       },
                       &out);
      // The set holds its own string copies, so it stays valid once the database that supplied the
      // paths is released.
      VmdbDb_Release(scratch);
      return out;
   }

   // Builds the rows to test against in three steps: the documented table without repeats, the
   // protection of secret inputs replaced, then the added snapshot rows. The rows are copies, so
   // `kTreeRows` itself stays as documented.
   std::vector<TreeRow> ExpectedRows()
   {
      std::vector<TreeRow> rows;
      std::set<std::string> seen;
      for (const TreeRow &r : kTreeRows) {
         // `insert` reports false in `second` for a path it already holds, so a later record of
         // the same path is dropped even when its type or protection differs.
         if (seen.insert(r.path).second) {   // a repeated node keeps its first record
            rows.push_back(r);
         }
      }
      for (TreeRow &r : rows) {
         // The match is on the exact text, so an entry in `kSecretInputs` must be spelled as in
         // the table, relative and without a trailing slash. One that matches no row changes
         // nothing here, but HiddenNodesAreExactlyTheKeysAndTheSecretInputs would then report it.
         for (const char *secret : kSecretInputs) {
            if (std::string(r.path) == secret) {
               r.protection = VMDB_SCHEMA_PROT_SECRET;
            }
         }
      }
      // Appended after the two passes, so these rows are neither checked for repeats nor given the
      // secret protection. A path that stood in the table as well would be checked against both
      // records.
      rows.insert(rows.end(), std::begin(kAddedRows), std::end(kAddedRows));
      return rows;
   }

   // Schema paths end in a slash while the table rows do not. "/" with "vm/#" gives "/vm/#/", a
   // row already ending in a slash is left alone, and an empty row gives the base itself. `base`
   // must bring its own slash.
   std::string Abs(const std::string &base, const std::string &rel)
   {
      return base + rel + (rel.empty() || rel.back() == '/' ? "" : "/");
   }

   /* Chooses, on the way down to `path`, each one-of alternative it names. */
   void Select(const std::string &path)
   {
      // Starts behind the leading slash, so the first prefix is a real component. For
      // "/vm/#a/status/busy/progress" the prefixes are "/vm", "/vm/#a", "/vm/#a/status" and
      // "/vm/#a/status/busy". The last component is never a prefix, so the node under test is not
      // set here.
      size_t at = 1;
      for (size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
         std::string prefix = path.substr(0, slash);
         char sp[VMDB_PATH_SIZE];
         // Node types are recorded in the schema, where array elements have no names:
         // "/vm/#a/status/" has to become "/vm/#/status/" before `Node` can look it up. The choice
         // itself is then set on the instance path.
         ASSERT_EQ(VMDB_S_OK, VmdbPath_ToSchemaPath((prefix + "/").c_str(), sp)) << prefix;
         if (Node(sp).type == VMDB_TYPE_ONEOF) {
            // The alternative is the component right after the one-of node. When it is also the
            // last one there is no further slash, and `npos` as the length takes the rest of the
            // string.
            size_t end = path.find('/', slash + 1);
            std::string alt = path.substr(slash + 1, end == std::string::npos
                                                        ? std::string::npos : end - slash - 1);
            // Going from the top down matters for nested one-ofs: an inner choice lies below the
            // outer alternative, which has to be chosen first.
            ASSERT_EQ(VMDB_S_OK, Set(prefix, alt)) << prefix << " = " << alt;
         }
      }
   }
};

// Running the root again over its own nodes must succeed, add nothing and alter nothing. The test
// records each node after the first run and compares it after the second; enum values and
// cross-reference targets are not part of this record.
TEST_F(VmTreeTest, DeclaresAtRootAndStagingAndASecondRunIsANoOp)
{
   Install();
   EXPECT_EQ(std::string::npos, gSchemaWarnings.find("Schema declaration error"));

   std::map<std::string, std::tuple<uint32_t, uint32_t, uint32_t, int, std::string>> before;
   for (const std::string &p : SchemaPaths("/")) {
      SchemaNode n = Node(p);
      before[p] = {n.protection, n.major, n.minor, n.type, n.def};
   }
   // Both places are run again on the same database, so each declaration in the root now meets a
   // node that already exists.
   for (const char *start : {"/", kStaging}) {
      StartAt(start, 1);
      VmdbSchemaDeclVMRoot(&decl);
      EXPECT_EQ(0, decl.status) << start;
      ExpectBackAtStart(start);
   }
   std::vector<std::string> after = SchemaPaths("/");
   // Equal sizes, together with the check that each later path was there before, make the two sets
   // the same. The loop alone would miss a node that had vanished.
   EXPECT_EQ(before.size(), after.size());
   for (const std::string &p : after) {
      SchemaNode n = Node(p);
      // This must come before `before[p]`, because `operator[]` on a missing key would insert an
      // empty record, and the message would then show a wrong protection instead of a new node.
      ASSERT_EQ(1u, before.count(p)) << "new node on the second run: " << p;
      EXPECT_EQ(before[p], std::make_tuple(n.protection, n.major, n.minor, (int)n.type, n.def))
         << p;
   }
   EXPECT_EQ(std::string::npos, gSchemaWarnings.find("Schema declaration error"));

   /* The staging copy has the same shape as the original. */
   EXPECT_EQ(VmdbDb_CountRange(db, "/vm/", true),
             VmdbDb_CountRange(db, "/appdata/Tamric/vmhs/vm/", true));
   // Only the numbers are compared here. Names and properties at both places are checked node by
   // node in the tests that follow.
   EXPECT_EQ(VmdbDb_CountRange(db, "/access/", true),
             VmdbDb_CountRange(db, "/appdata/Tamric/vmhs/access/", true));
}

/* The host services' scratch databases run the root alone, with no host
 * element declared, and read one configuration into `/vm/#1`. */
TEST_F(VmTreeTest, ScratchDatabaseRunsTheRootAlone)
{
   // `Install` is left out on purpose: the root has to work with neither the host element nor the
   // staging containers in place.
   StartAt("/", 1);
   VmdbSchemaDeclVMRoot(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   ExpectBackAtStart("/");
   EXPECT_EQ(VMDB_S_OK, Set("/vm/#1/cfgPath", "/vms/a/a.cfg"));
   EXPECT_EQ(VMDB_S_OK, Set("/vm/#1/ruk/cfgState/val/name", "a"));
   EXPECT_EQ(VMDB_S_OK, Set("/vm/#1/ruk/rawCfgState/val/all/#1/key", "displayName"));
   EXPECT_EQ("a", Get("/vm/#1/ruk/cfgState/val/name"));
   // The root declares only below the start it is given, so the staging tree exists only when an
   // installer makes it.
   EXPECT_FALSE(Node("/appdata/").found);
}

// Looks up each expected row at both places and compares the stored record field by field. The
// `values` column has two meanings: the comma-separated names for an enum and the target path for
// a cross-reference.
TEST_F(VmTreeTest, EveryDocumentedNodeHoldsAtBothPlaces)
{
   Install();
   for (const char *base : {"/", kStaging}) {
      for (const TreeRow &r : ExpectedRows()) {
         std::string p = Abs(base, r.path);
         SchemaNode n = Node(p);
         ASSERT_TRUE(n.found) << p;
         EXPECT_EQ(r.type, n.type) << p;
         // A null default in the row means that the node must have none at all, which is not the
         // same as having an empty one. The text is compared only when there is one.
         EXPECT_EQ(r.def != nullptr, n.hasDefault) << p;
         if (r.def != nullptr) {
            EXPECT_EQ(r.def, n.def) << p;
         }
         EXPECT_EQ(r.protection, n.protection) << p;
         // A row marked 13 must carry version 1.3; any other mark must be stored as 0.0, the
         // version the context starts with, and not as 1.0.
         EXPECT_EQ(r.since == 13 ? 1u : 0u, n.major) << p;
         EXPECT_EQ(r.since == 13 ? 3u : 0u, n.minor) << p;
         if (r.type == VMDB_TYPE_ENUM) {
            // The lists are compared as vectors, so the order of the enum names counts as well as
            // the names.
            EXPECT_EQ(Split(r.values), n.values) << p;
         }
         if (r.type == VMDB_TYPE_XREF) {
            /* Relative targets resolve from the node; absolute ones stay. */
            char wantAbs[VMDB_PATH_SIZE];
            char gotAbs[VMDB_PATH_SIZE];
            // Both the documented and the stored target are joined to the node's path, so two
            // spellings of the same place compare equal. A relative target of the staging copy
            // thereby leads into the staging copy, while an absolute one is the same from both
            // places.
            ASSERT_NE(nullptr, VmdbPath_Join(p.c_str(), r.values, wantAbs)) << p;
            ASSERT_NE(nullptr, VmdbPath_Join(p.c_str(), n.xref.c_str(), gotAbs)) << p;
            EXPECT_STREQ(wantAbs, gotAbs) << p;
         }
      }
   }
}

/*
 * What stands under `access` and `vm` is exactly the documented nodes plus
 * what the documented blocks declare where they run: no node missing, none
 * extra.
 */
TEST_F(VmTreeTest, NothingUndocumentedIsDeclared)
{
   Install();
   std::map<VmdbSchemaDeclFn, std::set<std::string>> shapes;
   for (VmdbSchemaDeclFn b : {VmdbSchemaDeclCmdStatus, VmdbSchemaDeclMsgEvents,
                              VmdbSchemaDeclReqStatus, VmdbSchemaDeclCfg, VmdbSchemaDeclRawCfg,
                              VmdbSchemaDeclSnapshotCmds, VmdbSchemaDeclUserCmds,
                              VmdbSchemaDeclClones}) {
      // A block declares the same relative paths wherever it runs, so each shape is taken once and
      // then added at every place listed in `kTreeBlocks`.
      shapes[b] = BlockShape(b);
   }

   for (const char *start : {"/", kStaging}) {
      const std::string base(start);
      std::set<std::string> want;
      for (const TreeRow &r : ExpectedRows()) {
         want.insert(Abs(base, r.path));
      }
      // `VmdbSchemaDeclReq` has a branch of its own because what it declares depends on the `val`
      // node beside it, which a scratch database would not have. A block that is in neither branch
      // adds nothing, so its nodes must come from the rows.
      for (const TreeBlock &b : kTreeBlocks) {
         std::string at = base + b.path;
         if (b.block == VmdbSchemaDeclReq) {
            /* The request element mirrors the committed value beside it. */
            want.insert(at + "req/");
            want.insert(at + "req/#/");
            want.insert(at + "new/");
            // Cutting off the length of `at` leaves "val/...", which is put below the request
            // element: "/vm/#/ruk/execState/val/" becomes "/vm/#/ruk/execState/req/#/val/". The
            // source is the declared tree, so a node missing from `val` itself is caught through
            // the rows or a block's shape.
            for (const std::string &src : SchemaPaths(at + "val/")) {
               want.insert(at + "req/#/" + src.substr(at.size()));
            }
            for (const std::string &rel : shapes[VmdbSchemaDeclReqStatus]) {
               want.insert(at + "req/#/" + rel);
            }
         } else if (shapes.count(b.block) != 0) {
            for (const std::string &rel : shapes[b.block]) {
               want.insert(at + rel);
            }
         }
      }
      std::set<std::string> have;
      // Only these two subtrees are collected, so containers outside them, such as `/host2/` and
      // those above the staging copy, do not count as undocumented.
      for (const char *top : {"access/", "vm/"}) {
         for (const std::string &p : SchemaPaths(base + top)) {
            have.insert(p);
         }
      }
      // The sets are compared in both directions one path at a time, so that a failure names each
      // extra or missing node instead of printing two very long sets.
      for (const std::string &p : have) {
         EXPECT_EQ(1u, want.count(p)) << "undocumented node " << p;
      }
      for (const std::string &p : want) {
         EXPECT_EQ(1u, have.count(p)) << "missing node " << p;
      }
   }
}

/*
 * Nodes without the read bit: keys and the key-locator cache at 0, secret
 * inputs at 6, and copies of them keep their word.  Nothing else.
 */
TEST_F(VmTreeTest, HiddenNodesAreExactlyTheKeysAndTheSecretInputs)
{
   Install();
   // Relative to a configuration root. A new key that is added here is expected in each of the
   // three places below, since the same configuration stands in all of them.
   const std::set<std::string> kKeys = {
      "dev/#/class/ideDev/subclass/disk/key/",
      "dev/#/class/scsiDev/subclass/disk/key/",
      "ancillaryFilesKey/",
   };
   const std::vector<std::string> kCfgPlaces = {
      "vm/#/ruk/cfgState/val/",
      "vm/#/ruk/cfgState/req/#/val/",
      "vm/#/cmd/##/op/setCfgState/in/val/",
   };
   // For each start the expected map has 18 entries: 3 keys in 3 places make 9 at 0, the
   // key-locator cache is the tenth, and the 7 entries of `kSecretInputs` and the `user` password
   // follow with the secret word.
   for (const char *start : {"/", kStaging}) {
      const std::string base(start);
      std::map<std::string, uint32_t> want;
      for (const std::string &place : kCfgPlaces) {
         for (const std::string &key : kKeys) {
            want[base + place + key] = 0;
         }
      }
      want[base + "vm/#/keyLocatorCache/"] = 0;
      for (const char *secret : kSecretInputs) {
         want[Abs(base, secret)] = VMDB_SCHEMA_PROT_SECRET;
      }
      // Listed by hand because `kSecretInputs` does not hold it: that list serves to correct rows
      // of the documented table.
      want[base + "vm/#/user/cmd/##/op/set/in/password/"] = VMDB_SCHEMA_PROT_SECRET;

      std::map<std::string, uint32_t> have;
      for (const char *top : {"access/", "vm/"}) {
         for (const std::string &p : SchemaPaths(base + top)) {
            SchemaNode n = Node(p);
            if ((n.protection & VMDB_PROT_READ) == 0) {
               have[p] = n.protection;
            }
         }
      }
      // Comparing maps checks the path and the exact word together. A node that lost its read bit
      // by mistake appears only in `have`; one that became readable is left only in `want`.
      EXPECT_EQ(want, have) << base;
   }
}

// Each area is tested twice: by setting the `op` node to accepted and refused names, and by
// comparing the schema's alternatives with the list. The second part finds an operation that was
// added to the schema and not to the table.
TEST_F(VmTreeTest, CommandAreasOfferExactlyTheirOperations)
{
   Install();
   struct Area {
      const char *op;   // the `op` node, below the machine element
      std::vector<std::string> names;
      std::vector<std::string> refused;
   };
   // The refused names are near misses: other letter case, a sibling node such as `status`, an
   // operation of another area, or a path like "powerOn/in" instead of a bare name.
   const Area kAreas[] = {
      {"cmd/##1/op",
       {"powerOn", "powerOff", "reset", "suspend", "resume", "setCfgState", "reloadCfgState",
        "answerMsg", "beginCreateSnapshot", "createSnapshot", "revertToSnapshot",
        "removeSnapshot", "cancelCreateSnapshot", "snapshotSetInfo", "getScreenshot",
        "checkMissingFiles", "supplyMissingFile", "snapshotClone", "snapshotFork",
        "snapshotConsolidate", "snapshotSetMRU", "poweredOffConsolidate", "setRawCfgState",
        "decryptVM", "encryptVM", "changePwd", "resetPwd"},
       {"poweron", "PowerOn", "status", "cancel", "take", "powerOn/in"}},
      {"ruk/testAutomation/cmd/##1/op",
       {"RunProgram", "GetFeatureInfo", "InsertKeyEvents", "ReadRegistryInteger",
        "ReadRegistryString", "WriteRegistryInteger", "WriteRegistryString",
        "CopyFileFromHostToGuest", "CopyFileFromGuestToHost", "DeleteGuestFile",
        "GuestFileExists", "CreateSnapshot", "SetAutoSnapshotState", "GetAutoSnapshotState",
        "RegistryKeyExists"},
       {"OpenUrl", "runProgram"}},
      {"ruk/dnd/hg/cmd/##1/op", {"dragStart", "drop", "sendFiles", "cancelDnD"},
       {"acceptDrag", "cancel"}},
      {"ruk/dnd/gh/cmd/##1/op", {"acceptDrag", "getData", "finish", "cancel"}, {"drop"}},
      {"ruk/migrateState/cmd/##1/op", {"to", "from", "start"}, {"stop"}},
      {"ruk/testOnly/cmd/##1/op", {"hotAdd", "hotRemove"}, {"hotPlug"}},
      {"duz/cmd/##1/op",
       {"beginRecording", "endRecording", "setScale", "startWatermark", "readFrameBuffer"},
       {"reconnect"}},
      {"duz/remote/cmd/##1/op", {"reconnect"}, {"readFrameBuffer"}},
      {"access/vmuser/cmd/##1/op", {"createSession", "destroySession"}, {"login"}},
   };
   for (const Area &a : kAreas) {
      std::string op = StartsWith(a.op, "access/") ? std::string("/") + a.op
                                                   : std::string("/vm/#a/") + a.op;
      // The sets go to the same node one after another, so each choice replaces the one before it.
      for (const std::string &name : a.names) {
         EXPECT_EQ(VMDB_S_OK, Set(op, name)) << op << " = " << name;
      }
      for (const std::string &name : a.refused) {
         EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set(op, name)) << op << " = " << name;
      }

      /* The schema's alternatives are these names and no more. */
      std::string schemaOp = op;
      // Takes the element names out again to get the schema path: "/vm/#a/cmd/##1/op" becomes
      // "/vm/#/cmd/##/op". Each erase removes the one character that made the pattern match, so
      // the loops end. They know only the names `a` and `1` used in this test.
      for (size_t at; (at = schemaOp.find("#a")) != std::string::npos;) {
         schemaOp.erase(at + 1, 1);
      }
      for (size_t at; (at = schemaOp.find("##1")) != std::string::npos;) {
         schemaOp.erase(at + 2, 1);
      }
      schemaOp += "/";
      std::set<std::string> children;
      for (const std::string &p : SchemaPaths(schemaOp)) {
         std::string rel = p.substr(schemaOp.size());
         // Keeps direct children only, whose first slash is also their last character. In
         // "powerOn/" it is at 7 of 8 characters and passes; in "powerOn/in/" it is at 7 of 11 and
         // does not. The empty string is the `op` node itself.
         if (!rel.empty() && rel.find('/') == rel.size() - 1) {
            children.insert(rel.substr(0, rel.size() - 1));
         }
      }
      EXPECT_EQ(std::set<std::string>(a.names.begin(), a.names.end()), children) << schemaOp;
   }
}

// A cross-reference accepts a path of the right shape in the right tree. The targets are never
// created here, so acceptance does not depend on their existence.
TEST_F(VmTreeTest, CrossReferencesStayWhereTheyPoint)
{
   Install();
   struct Case {
      const char *node;
      const char *value;
      VmdbResult want;
   };
   // `host` takes an element of `/host2`, with or without the closing slash, but not the array.
   // Snapshot references are bound to their own surroundings: `#a` may not point into `#b`, nor
   // the staging copy into the tree at "/", although the rest of the path is the same.
   const Case kCases[] = {
      {"/vm/#a/host", "/host2/#x", VMDB_S_OK},
      {"/vm/#a/host", "/host2/#x/", VMDB_S_OK},
      {"/vm/#a/host", "/vm/#a", VMDB_E_TYPE_MISMATCH},
      {"/vm/#a/host", "/host2", VMDB_E_TYPE_MISMATCH},
      {"/appdata/Tamric/vmhs/vm/#a/host", "/host2/#x", VMDB_S_OK},
      {"/vm/#a/snapshot/tree/#2/parent", "/vm/#a/snapshot/tree/#1", VMDB_S_OK},
      {"/vm/#a/snapshot/tree/#2/sibling", "/vm/#a/snapshot/tree/#3", VMDB_S_OK},
      {"/vm/#a/snapshot/tree/#2/firstChild", "/vm/#a/snapshot/tree/#4", VMDB_S_OK},
      {"/vm/#a/snapshot/current", "/vm/#a/snapshot/tree/#1", VMDB_S_OK},
      {"/vm/#a/snapshot/top", "/vm/#a/snapshot/tree/#1", VMDB_S_OK},
      {"/vm/#a/snapshot/tree/#2/parent", "/vm/#a/snapshot/mru/item/#1", VMDB_E_TYPE_MISMATCH},
      {"/vm/#a/snapshot/current", "/vm/#a/snapshot/cloneOf/#1", VMDB_E_TYPE_MISMATCH},
      {"/vm/#a/snapshot/tree/#2/parent", "/vm/#b/snapshot/tree/#1", VMDB_E_TYPE_MISMATCH},
      {"/vm/#a/snapshot/current", "/vm/#b/snapshot/tree/#1", VMDB_E_TYPE_MISMATCH},
      {"/appdata/Tamric/vmhs/vm/#a/snapshot/tree/#2/parent",
       "/appdata/Tamric/vmhs/vm/#a/snapshot/tree/#1", VMDB_S_OK},
      {"/appdata/Tamric/vmhs/vm/#a/snapshot/tree/#2/parent", "/vm/#a/snapshot/tree/#1",
       VMDB_E_TYPE_MISMATCH},
   };
   for (const Case &c : kCases) {
      EXPECT_EQ(c.want, Set(c.node, c.value)) << c.node << " = " << c.value;
   }
}

// Tries accepted and refused values on nodes of limited types. The rows share one database and run
// in order, so a row may find a choice made by an earlier one; `Select` makes the choice its own
// path needs.
TEST_F(VmTreeTest, ValuesAcceptedAndRefused)
{
   Install();
   struct Case {
      const char *path;   // below /vm/#a/ unless absolute
      const char *value;
      bool ok;
   };
   const Case kCases[] = {
      {"/access/rules/#g/#h/access", "R", true},
      {"/access/rules/#g/#h/access", "W", true},
      {"/access/rules/#g/#h/access", "N", true},
      {"/access/rules/#g/#h/access", "r", false},
      {"/access/rules/#g/#h/access", "X", false},
      {"status", "busy", true},
      {"status", "waitingForInput", true},
      {"status", "paused", false},
      {"cfgStatus", "policyBlocked", true},
      {"cfgStatus", "busy", false},
      {"cfgStatus/policyBlocked/error/#1/type", "encFailure", true},
      {"cfgStatus/policyBlocked/error/#1/type", "denied", false},
      {"cmd/##1/op/powerOn/in/softOption", "soft", true},
      {"cmd/##1/op/powerOn/in/softOption", "gentle", false},
      {"cmd/##1/op/checkMissingFiles/out/fileType", "disk", true},
      {"cmd/##1/op/checkMissingFiles/out/fileType", "image", false},
      {"cmd/##1/op/getScreenshot/in/type", "suspend", true},
      {"cmd/##1/op/getScreenshot/in/type", "snapshot", true},
      {"cmd/##1/op/getScreenshot/in/type", "poweredOff", false},
      {"cmd/##1/op/getScreenshot/out/data", "aGVsbG8=", true},
      {"cmd/##1/op/getScreenshot/out/data", "not base64!", false},
      {"ruk/execState/val", "suspended", true},
      {"ruk/execState/val", "paused", false},
      {"ruk/execState/req/#1/val", "poweredOn", true},
      {"ruk/execState/req/#1/val", "on", false},
      {"ruk/type", "dunmore", true},
      {"ruk/type", "other", false},
      {"ruk/chkptState/req/#1/param/revertToChkptIx", "12", true},
      {"ruk/chkptState/req/#1/param/revertToChkptIx", "x12", false},
      {"ruk/usbDev/#1/connectState/val", "connected", true},
      {"ruk/usbDev/#1/connectState/val", "port", false},
      {"ruk/usbDev/#1/connectState/req/#1/val", "disconnected", true},
      {"ruk/usbDev/#1/connectState/req/#1/val", "plugged", false},
      {"ruk/remDev/#1/connectState/val", "connected", true},
      {"ruk/remDev/#1/connectState/val", "1", false},
      {"ruk/guestTools/installState/val", "initiated", true},
      {"ruk/guestTools/installState/val", "running", false},
      {"ruk/plm/#1/#1/values/valarray", "AAEC", true},
      {"ruk/plm/#1/#1/values/valarray", "*", false},
      {"ruk/migrateState/cancel", "2", true},
      {"ruk/migrateState/cancel", "yes", false},
      {"ruk/migrateState/status", "from", true},
      {"ruk/migrateState/status", "none", false},
      {"ruk/migrateState/lastStatus/type", "to", true},
      {"ruk/migrateState/lastStatus/type", "both", false},
      {"ruk/dnd/hg/feedback", "link", true},
      {"ruk/dnd/hg/feedback", "share", false},
      {"ruk/dnd/hg/cmd/##1/op/drop/out/dropEffect", "move", true},
      {"ruk/dnd/hg/cmd/##1/op/drop/out/dropEffect", "none ", false},
      {"duz/grabState/val", "grabbedMotion", true},
      {"duz/grabState/val", "grabbed2", false},
      {"duz/windowState/val", "fullScreen", true},
      {"duz/windowState/val", "fullscreen", false},
      {"duz/cmd/##1/op/setScale/in/mode", "scaleFactor", true},
      {"duz/cmd/##1/op/setScale/in/mode", "fit", false},
      {"led/dev/#1/state", "disconnected", true},
      {"led/dev/#1/state", "blink", false},
      {"led/dev/#1/type", "ssl", true},
      {"led/dev/#1/type", "sound", false},
   };
   for (const Case &c : kCases) {
      std::string p = c.path[0] == '/' ? c.path : std::string("/vm/#a/") + c.path;
      // Without the choice the node below a one-of may not be reachable, and the set would fail
      // because of the path rather than the value.
      Select(p);
      VmdbResult r = Set(p, c.value);
      if (c.ok) {
         EXPECT_EQ(VMDB_S_OK, r) << p << " = '" << c.value << "'";
      } else {
         // The exact code matters: a mistyped path that gives `VMDB_E_NOT_FOUND` fails the test
         // instead of passing as a refused value.
         EXPECT_EQ(VMDB_E_TYPE_MISMATCH, r) << p << " = '" << c.value << "'";
      }
   }
}

// None of the listed nodes is set before it is read, so `Get` has to answer from the schema.
// `Select` sets only the one-of nodes above them.
TEST_F(VmTreeTest, NewElementsReadTheirDefaults)
{
   Install();
   struct Case {
      const char *path;
      const char *value;
   };
   const Case kCases[] = {
      {"/access/rules/#g/#h/access", "N"},
      {"/access/legacyPosix/#1/uid", "-1"},
      {"/access/vmuser/user/#1/hostRights", "-1"},
      {"/access/vmuser/user/#1/isLocalUser", "1"},
      {"/access/vmuser/user/#1/vmList/#1/getsAdmin", "0"},
      {"status/busy/progress", "0"},
      {"cfgStatus/locked/reason", "unknown"},
      {"snapshot/mru/maxItems", "4"},
      {"snapshot/tree/#1/type", "undefined"},
      {"rukMounted", "0"},
      {"cmd/##1/op/reset/in/softOption", "default"},
      {"cmd/##1/op/snapshotClone/in/createDir", "1"},
      {"cmd/##1/op/supplyMissingFile/in/fileType", "unknown"},
      {"cmd/##1/op/reloadCfgState/in/cmdRet", "0"},
      {"ruk/cfgVersion", "1"},
      {"ruk/execState/val", "poweredOff"},
      {"ruk/execState/req/#1/val", "poweredOff"},
      {"ruk/execState/req/#1/param/softOption", "default"},
      {"ruk/chkptState/req/#1/param/revertToChkptIx", "-1"},
      {"ruk/chkptState/req/#1/val/item/#1/ix", "-1"},
      {"ruk/cfgState/req/#1/param/remDev/#1/connected", "0"},
      {"ruk/remDev/#1/status", "present"},
      {"ruk/guestTools/versionStatus", "noTools"},
      {"ruk/migrateState/status/to/percentDone", "-1"},
      {"ruk/dnd/cap/dndEnable", "1"},
      {"ruk/dnd/hg/mousePos/x", "-1"},
      {"ruk/dnd/gh/cmd/##1/op/finish/in/effect", "-1"},
      {"ruk/testAutomation/cmd/##1/op/InsertKeyEvents/in/vScanCodeList/#1/down", "1"},
      {"ruk/backgroundJob/#1/progress", "-1"},
      {"duz/cmd/##1/op/setScale/in/mode/scaleFactor/value", "\"1.0\""},
      {"duz/allowKeyboardUngrab", "1"},
      {"guest/caps/shfsServerDaemon", "1"},
   };
   // The value expected for `scaleFactor/value` is five characters long: the quotation marks are
   // part of the default.
   for (const Case &c : kCases) {
      std::string p = c.path[0] == '/' ? c.path : std::string("/vm/#a/") + c.path;
      Select(p);
      EXPECT_EQ(c.value, Get(p)) << p;
   }

   /* An unset request value reads the committed one. */
   ASSERT_EQ(VMDB_S_OK, Set("/vm/#a/ruk/cfgState/val/name", "committed"));
   // Setting a parameter brings the request element `#1` into being while its `val/name` stays
   // unset, which is the state the next line reads.
   ASSERT_EQ(VMDB_S_OK, Set("/vm/#a/ruk/cfgState/req/#1/param/cmdPath", "/vm/#a/cmd/##1"));
   EXPECT_EQ("committed", Get("/vm/#a/ruk/cfgState/req/#1/val/name"));
}

/*
 * Each state node's committed value is read-only for peers and its request
 * copy open to them, node for node; what peers cannot read keeps its word.
 * Parameters stand only in the request elements of their own state node.
 */
TEST_F(VmTreeTest, RukStateNodesAndTheirRequests)
{
   Install();
   const char *const kStates[] = {
      "/vm/#/ruk/chkptState/",
      "/vm/#/ruk/rawCfgState/",
      "/vm/#/ruk/cfgState/",
      "/vm/#/ruk/execState/",
      "/vm/#/ruk/remDev/#/connectState/",
      "/vm/#/ruk/usbDev/#/connectState/",
      "/vm/#/ruk/guestTools/installState/",
      "/appdata/Tamric/vmhs/vm/#/ruk/cfgState/",
   };
   for (const char *s : kStates) {
      const std::string state(s);
      EXPECT_EQ(1u, Node(state).protection) << state;
      std::vector<std::string> val = SchemaPaths(state + "val/");
      // An empty list would let the loop below pass without comparing anything, so it ends the
      // test.
      ASSERT_FALSE(val.empty()) << state;
      size_t mirrored = 0;
      for (const std::string &src : val) {
         // The 4 is the length of "val/". For `cfgState` the source ".../val/name/" gives "name/",
         // and `val` itself gives an empty string, which compares the two roots.
         std::string rel = src.substr(state.size() + 4);
         // This `s` hides the loop's path pointer of the same name; from here on the path is in
         // `state`.
         SchemaNode s = Node(src);
         SchemaNode c = Node(state + "req/#/val/" + rel);
         ASSERT_TRUE(c.found) << state << rel;
         EXPECT_EQ(s.type, c.type) << state << rel;
         EXPECT_EQ(s.def, c.def) << state << rel;
         EXPECT_EQ(s.major, c.major) << state << rel;
         EXPECT_EQ(s.minor, c.minor) << state << rel;
         // A readable node becomes 7 in the request copy whatever its committed word is, so 1
         // turns into 7. A node without the read bit keeps its word: a disk key at 0 stays at 0
         // and is not opened by being copied.
         EXPECT_EQ((s.protection & VMDB_PROT_READ) != 0 ? 7u : s.protection, c.protection)
            << state << rel;
         mirrored++;
      }
      EXPECT_EQ(val.size(), mirrored);
      // Each source has a copy by now, so equal counts mean that the request holds no node beyond
      // them.
      EXPECT_EQ(val.size(), SchemaPaths(state + "req/#/val/").size()) << state;
   }
   /* The committed configuration is 1 apart from its fixed groups. */
   EXPECT_EQ(1u, Node("/vm/#/ruk/cfgState/val/").protection);
   EXPECT_EQ(1u, Node("/vm/#/ruk/cfgState/val/name/").protection);
   EXPECT_EQ(1u, Node("/vm/#/ruk/cfgState/val/dev/#/class/memory/sizeMb/").protection);
   EXPECT_EQ(1u, Node("/vm/#/ruk/execState/val/").protection);
   // The count includes the `val` node itself, which the subtraction removes. A node added to or
   // removed from the configuration changes this number here and in the next line alike.
   EXPECT_EQ(299u, VmdbDb_CountRange(db, "/vm/#/ruk/cfgState/val/", true) - 1);
   EXPECT_EQ(299u, VmdbDb_CountRange(db, "/vm/#/ruk/cfgState/req/#/val/", true) - 1);

   struct Param {
      const char *path;   // below /vm/#a/ruk/
      bool declared;
   };
   const Param kParams[] = {
      {"chkptState/req/#1/param/revertToChkptIx", true},
      {"chkptState/req/#1/param/cmdPath", true},
      {"chkptState/req/#1/param/softOption", false},
      {"chkptState/req/#1/param/updateChkpt", false},
      {"rawCfgState/req/#1/param/updateChkpt", true},
      {"rawCfgState/req/#1/param/remDev/#1/key", false},
      {"cfgState/req/#1/param/remDev/#1/key", true},
      {"cfgState/req/#1/param/updateChkpt", true},
      {"cfgState/req/#1/param/reset", false},
      {"execState/req/#1/param/lockOut", true},
      {"execState/req/#1/param/updateChkpt", false},
      {"execState/req/#1/param/revertToChkptIx", false},
      {"remDev/#1/connectState/req/#1/param/cmdPath", false},
   };
   for (const Param &p : kParams) {
      std::string path = std::string("/vm/#a/ruk/") + p.path;
      // `rfind` isolates the last component, so "revertToChkptIx" is given an index and the other
      // parameters "1".
      const char *value = StartsWith(path.substr(path.rfind('/') + 1), "revert") ? "3" : "1";
      VmdbResult r = Set(path, value);
      if (p.declared) {
         EXPECT_EQ(VMDB_S_OK, r) << path;
         // Asked one bit at a time, because a check with several bits passes as soon as one of
         // them is granted.
         for (uint32_t bit : {VMDB_PROT_READ, VMDB_PROT_SET, VMDB_PROT_UNSET}) {
            EXPECT_EQ(VMDB_S_OK, VmdbDb_CheckProtection(db, (path + "/").c_str(), bit))
               << path;
         }
      } else {
         // An undeclared parameter must be unknown to the schema, not merely refuse the value, so
         // the code is checked exactly.
         EXPECT_EQ(VMDB_E_NOT_FOUND, r) << path;
      }
   }
}

// Runs `ruk` alone from a start at 7 to tell nodes that take the caller's level from those that
// set their own. `cfgVersion` is 7 here, yet a peer may not set it under the machine root, as
// PeerAccessFollowsTheProtectionWords checks.
TEST_F(VmTreeTest, RukRunAtAnOpenLevelStillClosesTheStateNodes)
{
   Container("/r/", 7);
   StartAt("/r/", 7);
   VmdbSchemaDeclRuk(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   EXPECT_EQ(0, decl.depth);
   EXPECT_STREQ("/r/", decl.path);
   // The start was made at 7, so the routine itself has lowered the level of its start and leaves
   // it lowered. A caller that declares more on this context goes on at 1.
   EXPECT_EQ(1u, decl.protection[0]);
   for (const char *open : {"cfgVersion/", "readOnlyCfg/", "type/", "caps/hasSuspendedDisk/",
                            "connections/#/username/"}) {
      EXPECT_EQ(7u, Node(std::string("/r/") + open).protection) << open;
   }
   for (const char *closed : {"chkptState/", "execState/val/", "remDev/#/key/", "id/",
                              "migrateState/cancel/", "dnd/cap/dndEnable/"}) {
      EXPECT_EQ(1u, Node(std::string("/r/") + closed).protection) << closed;
   }
}

/*
 * What a peer may do, by the protection the database checks for operations
 * that arrive over a connection on which it publishes.
 */
TEST_F(VmTreeTest, PeerAccessFollowsTheProtectionWords)
{
   Install();
   struct Case {
      const char *path;   // schema path below /vm/#/ unless absolute
      uint32_t bits;
      bool allowed;
   };
   const uint32_t R = VMDB_PROT_READ, S = VMDB_PROT_SET, U = VMDB_PROT_UNSET;
   const Case kCases[] = {
      {"status/busy/cancel", S, true},
      {"status/busy/progress", S, false},
      {"status/busy/progress", R, true},
      {"keyLocatorCache", R, false},
      {"keyLocatorCache", S, false},
      {"cmd/##", S | U, true},
      {"cmd/##/op", S, true},
      {"cmd/##/op/powerOn/in/softOption", S, true},
      {"cmd/##/cancel", S, true},
      {"cmd/##/status", S, false},
      {"cmd/##/allowCancel", S, false},
      {"cmd/##/status/error/errCode", S, false},
      {"cmd/##/op/encryptVM/in/password", S | U, true},
      {"cmd/##/op/encryptVM/in/password", R, false},
      {"cmd/##/op/getScreenshot/out/data", R, true},
      {"/access/vmuser/cmd/##/op/createSession/in/username", S, true},
      {"/access/vmuser/cmd/##/op/createSession/in/passwd", S, true},
      {"/access/vmuser/cmd/##/op/createSession/in/passwd", R, false},
      {"/access/vmuser/user/#/vmList/#/vmRights", R, true},
      {"/access/vmuser/user/#/vmList/#/vmRights", S, false},
      {"/access/rules/#/#/access", S, false},
      {"ruk/localDuzOwner", S | U, true},
      {"ruk/autodetect/#/hostdev", S | U, true},
      {"ruk/cfgVersion", S, false},
      {"ruk/caps/forceAutoRevert", S, false},
      {"ruk/cfgState/val/name", S, false},
      {"ruk/cfgState/req/#/val/name", S | U, true},
      {"ruk/cfgState/req/#/val/dev/#/class/scsiDev/subclass/disk/key", R, false},
      {"ruk/cfgState/new", S, true},
      {"ruk/execState/val", S, false},
      {"ruk/execState/req/#/param/softOption", S, true},
      {"ruk/upgradeJob/#/run", S, true},
      {"ruk/migrateState/cancel", S, false},
      {"ruk/migrateState/lastStatus/cancel", S, false},
      {"ruk/migrateState/cmd/##/op/to/in/dstIp", S, true},
      {"ruk/snapshot/powerOffActionEnabled", S, true},
      {"ruk/snapshot/cmd/##/status", S, false},
      {"ruk/testAutomation/cmd", U, true},
      {"ruk/dnd/hg/cmd", U, false},
      {"ruk/dnd/hg/mousePos/x", S, true},
      {"ruk/dnd/hg/feedback", S, false},
      {"ruk/dnd/cap/dndEnable", S, false},
      {"duz/view/val", S, true},
      {"duz/view/auth/#/data", S | U, true},
      {"duz/view/auth/#/data", R, false},
      {"duz/present", S, false},
      {"duz/colormap", S, false},
      {"duz/uiHookedKeys/keylist", S, true},
      {"duz/uiHookedKeys/pressed", S, false},
      {"duz/windowState/val", S, false},
      {"duz/windowState/req/#/val", S, true},
      {"duz/ctrlAltDelEvent", S, true},
      {"guest/resolutionSetJob/#/run", S, true},
      {"guest/caps/resolutionSet", S, false},
      {"led/dev/#/state", S, false},
   };
   for (const Case &c : kCases) {
      std::string p = (c.path[0] == '/' ? c.path : std::string("/vm/#/") + c.path) + "/";
      // This combined result serves only to tell a missing node from a refusal; whether access is
      // allowed is decided by the loop.
      VmdbResult r = VmdbDb_CheckProtection(db, p.c_str(), c.bits);
      /* The check passes when any asked bit is there: ask one at a time. */
      bool all = true;
      // Every asked bit has to be granted on its own. For `S | U` on a node that allowed only the
      // set, the combined check would pass, while this loop finds the missing unset bit and clears
      // `all`.
      for (uint32_t bit : {R, S, U}) {
         if ((c.bits & bit) != 0 && VmdbDb_CheckProtection(db, p.c_str(), bit) != VMDB_S_OK) {
            all = false;
         }
      }
      // A mistyped path would fail each check and so look like a correct refusal in the rows that
      // expect `false`. This assertion keeps such a row from passing.
      ASSERT_NE(VMDB_E_NOT_FOUND, r) << p;
      EXPECT_EQ(c.allowed, all) << p << " bits " << c.bits;
   }
}

/*
 * Peers of version 1.2 are passed no change of a node introduced in 1.3;
 * the record's version is what the database compares.
 */
TEST_F(VmTreeTest, NewerNodesCarryTheirVersion)
{
   // The version belongs to the single node and is not taken from its parent: `snapshot` is a 1.3
   // node while `snapshot/cmd/##/op` below it is a base node, and `ruk/remDev/#` is a base node
   // with the newer `status` below it.
   Install();
   const char *const kNewer[] = {
      "status/busy/allowCancel", "vmhsBusy/#/cmdName", "cfgStatus", "snapshot",
      "snapshot/tree/#/displayName", "rukMounted", "keyLocatorCache",
      "cmd/##/op/getScreenshot/out/data", "cmd/##/op/snapshotFork/in/clones/#/cfgFile",
      "ruk/allowHeadless", "ruk/autodetect/#/hostdev", "ruk/remDev/#/status", "ruk/plm",
      "ruk/snapshot/cmd/##/op", "ruk/snapshot/cmd/##/status", "ruk/testOnly/cmd/##/cancel",
      "ruk/backgroundJob/#/text", "ruk/cfgState/val/cfgVersion",
      "ruk/cfgState/req/#/val/cfgVersion", "duz/windowSize", "duz/remote/cmd/##/status",
      "duz/cmd/##/op/setScale/in/mode", "led/dev/#/typeEx", "guest/caps/openUrl",
   };
   const char *const kBase[] = {
      "status/busy/op", "status/busy/progress", "status/busy/text", "cmd/##/op/powerOn/in",
      "cmd/##/op/setCfgState/in/updateChkpt", "snapshot/cmd/##/op", "ruk/cfgState/val/name",
      "ruk/remDev/#", "ruk/testAutomation/cmd/##/op/RunProgram", "ruk/dnd/hg/mousePos/x",
      "duz/cmd/##/op/readFrameBuffer", "guest/guestInfo/diskInfo/#/diskFreeSpace",
      "guest/caps/resolutionSet",
   };
   for (const char *p : kNewer) {
      SchemaNode n = Node(std::string("/vm/#/") + p + "/");
      EXPECT_TRUE(n.major == 1 && n.minor == 3) << p;
   }
   for (const char *p : kBase) {
      // `found` is asked for as well, because 0.0 is also what an empty record could show, and a
      // misspelled base path might then pass.
      SchemaNode n = Node(std::string("/vm/#/") + p + "/");
      EXPECT_TRUE(n.found && n.major == 0 && n.minor == 0) << p;
   }
}

TEST_F(VmTreeTest, AFailureInsideRukStopsEverythingAfterIt)
{
   /* `testAutomation` already stands as a text: its declaration fails. */
   Container("/vm/#/ruk/", 1);
   // The containers above are made as the root would make them, so the run passes over them and
   // the first conflict is the type of this node.
   ASSERT_GE(VmdbSchema_DeclareNode(db, "/vm/#/ruk/", "testAutomation", 1, 0, 0,
                                    VMDB_TYPE_STR, nullptr), 0);
   // Drops whatever the preparation logged, so that the count of exactly one error below belongs
   // to the run under test.
   gSchemaWarnings.clear();
   StartAt("/", 1);
   VmdbSchemaDeclVMRoot(&decl);
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, decl.status);
   // One message and no more: the declarations after the failed one return silently instead of
   // each reporting a consequence of it.
   EXPECT_EQ(1u, CountOccurrences(gSchemaWarnings, "Schema declaration error"));
   EXPECT_NE(std::string::npos, gSchemaWarnings.find("vmSchemaRuk.cpp:")) << gSchemaWarnings;
   EXPECT_NE(std::string::npos, gSchemaWarnings.find("-13, Schema mismatch"));
   // After a failure the context is not wound back. Depth and path stay where the conflict arose,
   // so a context in this state cannot be reused without being set up again.
   EXPECT_GT(decl.depth, 0);   // broke off below the start
   EXPECT_STREQ("/vm/#/ruk/", decl.path);

   // These checks fix the order of declaration. `cfgState` and `testOnly` come before
   // `testAutomation` and exist; `backgroundJob` and `dnd` come after it, and `msg` and `cmd`
   // follow the whole `ruk` block, so none of these four does.
   EXPECT_FALSE(Node("/vm/#/ruk/backgroundJob/").found);
   EXPECT_FALSE(Node("/vm/#/ruk/dnd/").found);
   EXPECT_TRUE(Node("/vm/#/ruk/cfgState/req/#/param/cmdPath/").found);
   EXPECT_TRUE(Node("/vm/#/ruk/testOnly/cmd/##/op/hotAdd/").found);
   EXPECT_FALSE(Node("/vm/#/msg/").found);
   EXPECT_FALSE(Node("/vm/#/cmd/").found);

   /* A later routine on the same context declares nothing. */
   size_t count = SchemaPaths("/").size();
   // The status stays set until the context is prepared anew, so a caller may run several routines
   // in a row and look at the status once at the end.
   VmdbSchemaDeclDuz(&decl);
   VmdbSchemaDeclVMRoot(&decl);
   EXPECT_EQ(count, SchemaPaths("/").size());
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, decl.status);
}

// Here the context has failed before the first declaration. The root must return without touching
// the database, the path or the depth, must log nothing, and must keep the original code, so that
// the caller sees the first cause.
TEST_F(VmTreeTest, AFailedContextDeclaresNothing)
{
   StartAt("/", 1);
   decl.status = VMDB_E_NOT_FOUND;
   size_t count = SchemaPaths("/").size();
   VmdbSchemaDeclVMRoot(&decl);
   EXPECT_EQ(count, SchemaPaths("/").size());
   EXPECT_EQ(VMDB_E_NOT_FOUND, decl.status);
   EXPECT_EQ(0, decl.depth);
   EXPECT_STREQ("/", decl.path);
   EXPECT_EQ(std::string::npos, gSchemaWarnings.find("Schema declaration error"));
}

}  // namespace
