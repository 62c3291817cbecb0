/*
 * vmdbVmCfgUtilTest.cpp --
 *
 *    Typed conversions between entries and nodes, and the schema-driven
 *    mapping of whole files, on a small schema of their own.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dictionary.h"
#include "logCapture.h"
#include "vmdbSchema.h"
#include "vmdbVmCfgTestEnv.h"

using cfgtest::ReadAll;
using cfgtest::WriteAll;

namespace {

/*
 * /t/ str, num (default 0), flag, mode
 *     list/#/item/#/name, list/#/count
 *     type (one-of: vm/name, host/addr)
 *     mvm/#/name, mvm/#/policyState/level
 */
static void
DeclareTestSchema(VmdbDb *db)
{
   // The cursor of the declarations: each node is declared under p, and Enter and ChangePath move
   // it, so the order of the calls below decides where a node lands.
   char p[VMDB_PATH_SIZE] = "/";
   // ASSERT_GE returns from this lambda only. After a failed declaration the test is marked as
   // failed, but the declarations that follow still run.
   auto node = [&](const char *name, uintptr_t type, const char *def = nullptr) {
      ASSERT_GE(VmdbSchema_DeclareNode(db, p, name, 7, 0, 0, type, def), 0) << p << name;
   };
   node("t", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "t");
   node("str", VMDB_TYPE_STR);
   node("num", VMDB_TYPE_INT, "0");
   node("flag", VMDB_TYPE_BOOL, "0");
   node("mode", VMDB_TYPE_STR);
   node("list", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "list");
   node("#", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "#");
   node("count", VMDB_TYPE_INT, "0");
   node("item", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "item");
   node("#", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "#");
   node("name", VMDB_TYPE_STR);
   // Leaves list/#/item/# in one step by naming the absolute path, since the next nodes belong
   // directly under /t/.
   VmdbSchema_ChangePath(p, "/t/");
   node("type", VMDB_TYPE_ONEOF);
   VmdbSchema_Enter(p, "type");
   node("vm", VMDB_TYPE_NONE);
   node("host", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "vm");
   node("name", VMDB_TYPE_STR);
   VmdbSchema_ChangePath(p, "/t/type/host/");
   node("addr", VMDB_TYPE_STR);
   VmdbSchema_ChangePath(p, "/t/");
   node("mvm", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "mvm");
   node("#", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "#");
   node("name", VMDB_TYPE_STR);
   node("policyState", VMDB_TYPE_NONE);
   VmdbSchema_Enter(p, "policyState");
   node("level", VMDB_TYPE_STR);
}

/* The text of an entry the file or the program set, "<none>" without one. */
static std::string
EntryText(Dictionary *dict, const char *name)
{
   // The callback below captures nothing, so that it can be passed as a plain function pointer.
   // The name sought and the text found travel through its data argument.
   struct Find {
      const char *name;
      std::string text;
   } find = {name, "<none>"};
   Dictionary_Iterate(
      dict,
      [](const char *n, const char *v, int, void *data) {
         Find *f = static_cast<Find *>(data);
         if (strcasecmp(n, f->name) == 0) {
            f->text = v != nullptr ? v : "<null>";
         }
      },
      &find, false);
   return find.text;
}

class VmdbVmCfgUtil : public cfgtest::Env {
protected:
   Dictionary *dict = nullptr;
   VmdbVmCfgDictOps ops;
   void SetUp() override
   {
      // The base has to run first, because it allocates the database and context that the schema
      // and the path below need.
      cfgtest::Env::SetUp();
      DeclareTestSchema(db);
      dict = Dictionary_Create();
      // The operations work on this dictionary, so it is created before them and freed only in
      // TearDown.
      VmdbVmCfgDictOps_Init(&ops, dict);
      // Lets the tests name nodes relative to /t/, such as "mode" or "num".
      Vmdb_SetCurrentPath(ctx, "/t/");
   }
   void TearDown() override
   {
      Dictionary_Free(dict);
      cfgtest::Env::TearDown();
   }
   void Load(const char *text) { ASSERT_TRUE(Dictionary_LoadFromBuffer(dict, text, 0, false)); }
   std::string Entry(const char *name) { return EntryText(dict, name); }
};

// Left is the text in the file, right the text in the node. Several rows may share a node text;
// writing then takes the first, so "true" and "resume" both come back as "poweron". The row with a
// null file text ends the table and holds the fallback node text.
const VmdbVmCfgEnumPair kAutostart[] = {
   {"poweron", "poweron"}, {"true", "poweron"}, {"resume", "poweron"},
   {"none", "none"},       {nullptr, "none"},
};

TEST_F(VmdbVmCfgUtil, EnumReadsWithoutCaseAndWritesTheFirstRow)
{
   struct Case {
      const char *file;      // entry text, or nullptr for absent
      const char *node;      // node after reading
      const char *written;   // entry after writing the node back
   } cases[] = {
      {"TRUE", "poweron", "poweron"},
      {"resume", "poweron", "poweron"},
      {"bogus", "none", "none"},   // through the default string
      {nullptr, "none", "<none>"},
   };
   // Traced for "TRUE": it matches the "true" row despite its case, the node becomes "poweron",
   // and the first row with that node text turns the entry into "poweron". An absent entry also
   // gives the node its default, but writing that back creates no entry.
   for (const Case &c : cases) {
      Dictionary_Clear(dict);
      if (c.file != nullptr) {
         Dict_SetAny(dict, c.file, "autostart");
      }
      ASSERT_EQ(VmdbVmCfgUtil_ReadEnum(ctx, "mode", &ops, "autostart", "none", kAutostart), 0);
      EXPECT_EQ(Get("mode"), c.node) << (c.file ? c.file : "absent");
      bool changed = false;
      ASSERT_EQ(VmdbVmCfgUtil_WriteEnum(ctx, "mode", &ops, "autostart", nullptr, kAutostart,
                                        &changed),
                0);
      EXPECT_EQ(Entry("autostart"), c.written) << (c.file ? c.file : "absent");
   }
   /* Without a default an unknown text takes the fallback, which writes nothing. */
   Dictionary_Clear(dict);
   Dict_SetAny(dict, "bogus", "autostart");
   // "bogus" matches no row and there is no default string, so the node takes "unknown" from the
   // last row. That row has no file text to write, so the entry keeps what the user had.
   const VmdbVmCfgEnumPair kOnlyA[] = {{"a", "alpha"}, {nullptr, "unknown"}};
   ASSERT_EQ(VmdbVmCfgUtil_ReadEnum(ctx, "mode", &ops, "autostart", nullptr, kOnlyA), 0);
   EXPECT_EQ(Get("mode"), "unknown");
   bool kept = false;
   ASSERT_EQ(VmdbVmCfgUtil_WriteEnum(ctx, "mode", &ops, "autostart", nullptr, kOnlyA, &kept),
             0);
   EXPECT_FALSE(kept);
   EXPECT_EQ(Entry("autostart"), "bogus");

   // A node text found in no row, not even the fallback, is an error and not something to write.
   Vmdb_Set(ctx, "mode", "no such row");
   bool changed = false;
   EXPECT_EQ(VmdbVmCfgUtil_WriteEnum(ctx, "mode", &ops, "autostart", nullptr, kAutostart,
                                     &changed),
             VMDB_E_NOT_FOUND);
}

TEST_F(VmdbVmCfgUtil, AbsentStringsStayAbsent)
{
   ASSERT_EQ(VmdbVmCfgUtil_ReadString(ctx, "str", &ops, "s", nullptr), 0);
   // 1 is the answer for a node that holds nothing: an absent entry without a default must not
   // turn into an empty string.
   EXPECT_EQ(Vmdb_IsSet(ctx, "str"), 1);
   bool changed = false;
   ASSERT_EQ(VmdbVmCfgUtil_WriteString(ctx, "str", &ops, "s", nullptr, &changed), 0);
   EXPECT_FALSE(changed);
   // A dictionary may know a name only through a default. That is allowed here; an entry that was
   // really set is not.
   EXPECT_FALSE(Dictionary_IsDefined(dict, "s") && !Dictionary_IsDefault(dict, "s"));
}

TEST_F(VmdbVmCfgUtil, DefaultsAreNotWrittenUntilTheEntryExists)
{
   bool changed = false;
   ASSERT_EQ(Vmdb_SetInt(ctx, "num", 5), 0);
   ASSERT_EQ(VmdbVmCfgUtil_WriteInt(ctx, "num", &ops, "n", 5, &changed), 0);
   EXPECT_FALSE(changed);
   ASSERT_EQ(Vmdb_SetInt(ctx, "num", 6), 0);
   ASSERT_EQ(VmdbVmCfgUtil_WriteInt(ctx, "num", &ops, "n", 5, &changed), 0);
   EXPECT_TRUE(changed);
   changed = false;
   // The entry now holds 6, so skipping the default would leave the old 6 in the file. That is why
   // 5 is written this time although the first write of 5 was not.
   ASSERT_EQ(Vmdb_SetInt(ctx, "num", 5), 0);   // back to the default: written
   ASSERT_EQ(VmdbVmCfgUtil_WriteInt(ctx, "num", &ops, "n", 5, &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Entry("n"), "5");
}

TEST_F(VmdbVmCfgUtil, UnchangedReadSetsNoNode)
{
   Load("s = \"x\"\nf = \"TRUE\"\nn = \"3\"\n");
   auto readAll = [&] {
      ASSERT_EQ(VmdbVmCfgUtil_ReadString(ctx, "str", &ops, "s", nullptr), 0);
      ASSERT_EQ(VmdbVmCfgUtil_ReadBool(ctx, "flag", &ops, "f", false), 0);
      ASSERT_EQ(VmdbVmCfgUtil_ReadInt(ctx, "num", &ops, "n", 0), 0);
   };
   readAll();
   // The three nodes in a row: "x", then TRUE stored as 1, then 3.
   EXPECT_EQ(Get("str") + Get("flag") + Get("num"), "x13");
   // Installed only after the first read, so the count covers just the repeated ones.
   cfgtest::CountingPolicy policy = {{&cfgtest::kCountingOps}, 0};
   VmdbDb_SetSecPolicy(db, &policy.base);
   readAll();
   EXPECT_EQ(policy.sets, 0);
   // Only n differs from its node now, 4 against 3, so the next pass may add one set and no more.
   Dict_SetLong(dict, 4, "n");
   readAll();
   EXPECT_EQ(policy.sets, 1);
   // The policy is a local of this test, so the database must let go of it before it leaves scope.
   VmdbDb_ClearSecPolicy(db);
}

TEST_F(VmdbVmCfgUtil, SchemaDrivenRoundTripWithTwoArrayLevels)
{
   const std::string file = Path("proj.cfg");
   // The parts a, b and c stand where the schema has "#" and become the array keys #a, #b and #c.
   // The last entry fits no schema node and must be skipped with a warning, without failing the
   // read.
   WriteAll(file, "str = \"a\"\nlist.a.item.b.name = \"disk.rkdk\"\nlist.a.count = \"2\"\n"
                  "type.vm.name = \"alice\"\nmvm.c.name = \"m1\"\n"
                  "mvm.c.policyState.level = \"high\"\nno.such.node = \"x\"\n");
   LogCapture log;
   ASSERT_EQ(VmdbVmCfgUtil_ReadFile(ctx, "/t/", file.c_str(), nullptr, nullptr, true), 0);
   EXPECT_NE(LogCapture::Warnings().find("No schema for \"no.such.node\". Skipped."),
             std::string::npos);
   EXPECT_EQ(Get("/t/list/#a/item/#b/name"), "disk.rkdk");
   EXPECT_EQ(Get("/t/list/#a/count"), "2");
   // No entry sets the one-of itself; its value follows from the entry below its vm branch.
   EXPECT_EQ(Get("/t/type"), "vm");
   EXPECT_EQ(Get("/t/type/vm/name"), "alice");
   EXPECT_EQ(Get("/t/mvm/#c/policyState/level"), "high");

   // A null-ended list of schema paths in which "#" stands for whatever key is there. It drops
   // mvm.c.policyState.level and leaves mvm.c.name alone.
   const char *exclude[] = {"mvm/#/policyState/", nullptr};
   const std::string out = Path("out.cfg");
   ASSERT_EQ(VmdbVmCfgUtil_WriteFile(ctx, "/t/", out.c_str(), false, nullptr, nullptr, true,
                                     exclude),
             0);
   // The output is loaded back and compared by entry, so the test does not depend on the order or
   // layout of the lines.
   Dictionary *back = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(back, out.c_str(), 0));
   auto entry = [&](const char *name) { return EntryText(back, name); };
   EXPECT_EQ(entry("list.a.item.b.name"), "disk.rkdk");
   EXPECT_EQ(entry("type.vm.name"), "alice");
   EXPECT_EQ(entry("mvm.c.name"), "m1");
   EXPECT_EQ(entry("mvm.c.policyState.level"), "<none>");
   Dictionary_Free(back);
}

TEST_F(VmdbVmCfgUtil, SchemaDrivenErrorsChangeNoFile)
{
   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx, "/t/", Path("none.cfg").c_str(), nullptr, nullptr,
                                    false),
             VMDB_E_FILE_NOT_FOUND);
   // The empty root is refused before the missing file is noticed, hence a different error from
   // the call above.
   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx, "", Path("none.cfg").c_str(), nullptr, nullptr, false),
             VMDB_E_INVALID_ARG);
   // Here the file must already exist (the true after the name), so the write fails and must not
   // create it.
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx, "/t/", Path("none.cfg").c_str(), true, nullptr,
                                     nullptr, false, nullptr),
             VMDB_E_FILE_NOT_FOUND);
   EXPECT_FALSE(File_Exists(Path("none.cfg").c_str()));

   // Naming an entry twice makes the load fail. Writing anyway would lose one of the two lines, so
   // the file has to stay byte for byte the same.
   const std::string broken = "str = \"a\"\nstr = \"b\"\n";
   WriteAll(Path("dup.cfg"), broken);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx, "/t/", Path("dup.cfg").c_str(), false, nullptr,
                                     nullptr, false, nullptr),
             VMDB_E_MESSAGE);
   EXPECT_EQ(ReadAll(Path("dup.cfg")), broken);
}

}  // namespace
