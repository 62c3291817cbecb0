/*
 * The database command module and the command area it serves: queries
 * issued as command elements and answered on a real poll loop.
 */

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbCmdMod.h"
#include "vmdbPoll.h"
#include "vmdbQuery.h"

namespace {

/* A peer may create a query command and write its inputs, never its answer. */
TEST(VmdbCmdArea, PeerMayWriteInputsOnly)
{
   VmdbDb *db;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
   // Inputs, the operation and the command element itself can be read, set and unset; the answer,
   // the user and the status can only be read. The last rows expect the same split for the area
   // mounted under /rmtDb.
   const uint32_t rsu = VMDB_PROT_READ | VMDB_PROT_SET | VMDB_PROT_UNSET;
   const struct {
      const char *path;
      uint32_t bits;
   } cases[] = {
      {"/db/info/cmdEnabled/", VMDB_PROT_READ},
      {"/db/info/cmd/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/", rsu},
      {"/db/info/cmd/##1/op/", rsu},
      {"/db/info/cmd/##1/op/query/in/searchPath/", rsu},
      {"/db/info/cmd/##1/op/query/in/filter/", rsu},
      {"/db/info/cmd/##1/op/query/in/tuplePath/#3/", rsu},
      {"/db/info/cmd/##1/op/query/out/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/op/query/out/match/#2/path/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/op/query/out/match/#2/tupleValue/#1/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/user/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/status/", VMDB_PROT_READ},
      {"/db/info/cmd/##1/status/error/errCode/", VMDB_PROT_READ},
      {"/rmtDb/#1/info/cmd/##1/op/query/in/filter/", rsu},
      {"/rmtDb/#1/info/cmd/##1/status/", VMDB_PROT_READ},
      {"/db/connection/#1/user/", VMDB_PROT_READ},
   };
   // The table gives whole paths with real indexes, such as #3, so the lookup also has to match
   // them to the schema's array nodes. The info is released on each pass.
   for (const auto &c : cases) {
      VmdbSchemaInfo info;
      ASSERT_EQ(VMDB_S_OK, Vmdb_GetSchema(db, c.path, &info)) << c.path;
      EXPECT_EQ(c.bits, info.protection) << c.path;
      VmdbDb_FreeSchemaInfo(db, &info);
   }
   VmdbDb_Release(db);
}

// Warning text collected since SetUp or the last clear(); tests search it for a phrase.
std::string gWarnings;

// Appends rather than replaces, so several warnings can be searched together. A message of 2048
// bytes or more is cut to fit the buffer.
void
CaptureWarning(const char *fmt, va_list args)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, args);
   gWarnings += buf;
}

/*
 * A security policy for the tests: refuses reads of paths containing
 * `denyGet` to the user `denyGetUser` (nullptr: to everyone), and sets of
 * paths containing `denySet`.
 */
struct TestPolicy {
   // Must stay the first member: the policy functions are handed a pointer to it and cast that
   // back to TestPolicy.
   VmdbSecPolicy base;
   // Only counted, never acted on: the policy is a member of the fixture and is not freed when the
   // count drops to 0.
   int refs = 0;
   std::string denyGet;
   const char *denyGetUser = nullptr;
   std::vector<std::string> denySet;
};

int
PolicyAddRef(VmdbSecPolicy *p)
{
   return ++reinterpret_cast<TestPolicy *>(p)->refs;
}

int
PolicyRelease(VmdbSecPolicy *p)
{
   return --reinterpret_cast<TestPolicy *>(p)->refs;
}

// Nothing to lock: the test body changes the policy's fields itself, between runs of the loop.
void
PolicyLock(VmdbSecPolicy *, bool)
{
}

VmdbResult
PolicyCheck(VmdbSecPolicy *sp, const char *user, const char *path, VmdbAction action,
            const char *, uint64_t *, uint64_t *)
{
   // The match is by substring, so "/hidden/" refuses /item/#2/hidden/ and the same leaf of every
   // other element. An empty denyGet has to be ruled out first, because strstr finds an empty
   // string in any path. When denyGetUser is set, a NULL user is let through.
   TestPolicy *p = reinterpret_cast<TestPolicy *>(sp);
   if (action == VMDB_ACTION_GET && !p->denyGet.empty() &&
       strstr(path, p->denyGet.c_str()) != nullptr &&
       (p->denyGetUser == nullptr || (user != nullptr && strcmp(user, p->denyGetUser) == 0))) {
      return VMDB_E_ACCESS;
   }
   // One matching entry is enough to refuse the set. Actions other than get and set are allowed.
   if (action == VMDB_ACTION_SET) {
      for (const std::string &d : p->denySet) {
         if (strstr(path, d.c_str()) != nullptr) {
            return VMDB_E_ACCESS;
         }
      }
   }
   return VMDB_S_OK;
}

const VmdbSecPolicyOps kPolicyOps = {PolicyAddRef, PolicyRelease, PolicyLock, PolicyCheck,
                                     nullptr};

// Array indexes are written in lower-case hex without padding, so element 12 is "#c".
std::string
Hex(int i)
{
   char b[16];
   snprintf(b, sizeof b, "%x", i);
   return b;
}

/*
 * Twelve elements /item/#1 .. /item/#c with type ("vm" on the odd ones),
 * n (1..12), note (unset), kind (one-of a|b: "b" on #c), kind/a/x and
 * hidden; served by a command module on a plain poll loop.
 */
class VmdbCmdModTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCmdMod *mod = nullptr;
   TestPolicy policy;

   // The order matters: the warning hook goes in before the database exists, the schema is
   // declared before values are set, and the module is attached last, when the items are already
   // committed.
   void SetUp() override
   {
      RuntimeHooks hooks = {};
      hooks.warningV = CaptureWarning;
      RuntimeHooks_Install(&hooks);
      gWarnings.clear();
      policy.base.ops = &kPolicyOps;
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      const struct {
         const char *path;
         uintptr_t type;
      } decls[] = {
         {"item", VMDB_TYPE_NONE},           {"item/#", VMDB_TYPE_NONE},
         {"item/#/type", VMDB_TYPE_STR},     {"item/#/n", VMDB_TYPE_INT},
         {"item/#/note", VMDB_TYPE_STR},     {"item/#/hidden", VMDB_TYPE_STR},
         {"item/#/kind", VMDB_TYPE_ONEOF},   {"item/#/kind/a", VMDB_TYPE_NONE},
         {"item/#/kind/a/x", VMDB_TYPE_STR}, {"item/#/kind/b", VMDB_TYPE_NONE},
      };
      // A parent is declared before its children, so the order of the table above counts.
      for (const auto &d : decls) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/", d.path, 7, 0, 0, d.type, nullptr))
            << d.path;
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
      for (int i = 1; i <= 12; i++) {
         std::string e = "/item/#" + Hex(i) + "/";
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (e + "type").c_str(), i % 2 ? "vm" : "team"));
         ASSERT_EQ(VMDB_S_OK, Vmdb_SetInt(ctx, (e + "n").c_str(), i));
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (e + "hidden").c_str(), "1"));
         // The choice is set before anything below it, because kind/a/x lies in branch a. Element
         // #c picks branch b and so has no kind/a/x at all, which the missing-path cases of
         // AnswersQueries rely on.
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (e + "kind").c_str(), i == 12 ? "b" : "a"));
         if (i != 12) {
            ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (e + "kind/a/x").c_str(), ("x" + Hex(i)).c_str()));
         }
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
      poll = VmdbPollPlain_Alloc();
      ASSERT_NE(nullptr, poll);
      ASSERT_EQ(VMDB_S_OK, VmdbCmdMod_Attach(ctx, poll, &mod));
   }

   // Undoes SetUp from the module outwards: the module goes before the context and poll loop it
   // was attached with. The policy is cleared while the database still exists, and only if a test
   // set one. The hooks are reset last, so warnings raised during the teardown are still captured.
   void TearDown() override
   {
      VmdbCmdMod_Detach(mod);
      Vmdb_FreeCtx(ctx);
      if (VmdbDb_GetSecPolicy(db) != nullptr) {
         VmdbDb_ClearSecPolicy(db);
      }
      VmdbDb_Release(db);
      if (poll != nullptr) {
         VmdbPoll_Release(poll);
      }
      RuntimeHooks_Reset();
   }

   // One command as a test states it. With an op other than "query" the remaining fields are
   // ignored by Write.
   struct Command {
      const char *searchPath;
      const char *filter;   // nullptr: no value
      std::vector<const char *> tuplePaths;
      const char *op;
   };

   /*
    * Writes the command into `inst` (absolute, ending in "/") in one commit.
    * The inputs lie below the operation's branch, so "op" comes first.
    */
   void Write(const std::string &inst, const Command &c)
   {
      std::string in = inst + "op/query/in/";
      // One transaction makes the command appear whole, so the module does not see an operation
      // whose inputs are still to come.
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
      EXPECT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (inst + "op").c_str(), c.op));
      // The inputs exist only under the query branch; with another op there is no place to write
      // them.
      if (strcmp(c.op, "query") == 0) {
         EXPECT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (in + "searchPath").c_str(), c.searchPath));
         if (c.filter != nullptr) {
            EXPECT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (in + "filter").c_str(), c.filter));
         }
         // Tuple paths are numbered from #1 in the order given, and the answer's tupleValue
         // elements are expected under the same numbers.
         int k = 1;
         for (const char *t : c.tuplePaths) {
            EXPECT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (in + "tuplePath/#" + Hex(k++)).c_str(), t));
         }
      }
      EXPECT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   }

   /* Runs the loop until pred() holds; false after 10 s. */
   bool RunUntil(const std::function<bool()> &pred)
   {
      // The condition is tested before the clock, so one that already holds succeeds without
      // running the loop. The deadline is looked at only between passes.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!pred()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         VmdbPollPlain_RunOnce(poll, 100);
      }
      return true;
   }

   /* Issues a command from this database and waits for its status. */
   std::string Issue(const Command &c)
   {
      char rel[VMDB_PATH_SIZE];
      // The new index comes back as a path relative to the current one. Starting from "/" makes it
      // absolute once a slash is put in front, and it already ends in "/", so names can be
      // appended directly.
      EXPECT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(ctx, "/"));
      EXPECT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(ctx, "db/info/cmd/##", rel));
      std::string inst = "/" + std::string(rel);
      Write(inst, c);
      std::string status = inst + "status";
      // The status marks the end of a command, whether it worked or failed, so this wait covers
      // both.
      EXPECT_TRUE(RunUntil([&] { return Vmdb_IsSet(ctx, status.c_str()) == VMDB_S_OK; }))
         << inst << " got no status";
      return inst;
   }

   std::string Get(const std::string &path)
   {
      // The result of the get is not checked; a buffer left untouched shows up as "<fail>" in the
      // compared string.
      char buf[VMDB_PATH_SIZE] = "<fail>";
      Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
      return buf;
   }

   /* "status[ errCode]" then, per match, " #n=path" and "[k:value,...]". */
   std::string Answer(const std::string &inst)
   {
      // Matches are listed after an error too, so an expected "error -19" with nothing behind it
      // also proves that no partial answer was left in the tree.
      std::string s = Get(inst + "status");
      if (s == "error") {
         s += " " + Get(inst + "status/error/errCode");
      }
      std::string out = inst + "op/query/out/match/";
      // Elements moves the context's current path, which does no harm here because every path used
      // below is absolute.
      std::vector<std::string> matches = Elements(out);
      for (const std::string &m : matches) {
         s += " " + m + "=" + Get(out + m + "/path");
         std::string values;
         for (const std::string &k : Elements(out + m + "/tupleValue/")) {
            values += (values.empty() ? "" : ",") + k + ":" + Get(out + m + "/tupleValue/" + k);
         }
         if (!values.empty()) {
            s += "[" + values + "]";
         }
      }
      return s;
   }

   /* The element names ("#1") of the array at `array` (absolute, ending in "/"). */
   std::vector<std::string> Elements(const std::string &array)
   {
      std::vector<std::string> names;
      // A bare "#" asks for the first element; after that each name found is the starting point
      // for the next.
      char cur[VMDB_PATH_SIZE] = "#";
      char next[VMDB_PATH_SIZE];
      // An array that cannot be entered counts as empty, which is how a query without matches ends
      // up as plain "done".
      if (Vmdb_SetCurrentPath(ctx, array.c_str()) < 0) {
         return names;
      }
      while (Vmdb_GetNextSibling(ctx, cur, next) == VMDB_S_OK) {
         strcpy(cur, next);
         // Names come back with a trailing slash, so "#1/" is stored as "#1".
         names.emplace_back(cur, strlen(cur) - 1);
      }
      // Later calls may use relative paths, so the context is put back at the root.
      Vmdb_SetCurrentPath(ctx, "/");
      return names;
   }
};

// Builds the match part of an expected answer. The first number counts matches and the second is
// the item, both in hex: {1, 0xb} gives " #1=/item/#1/ #2=/item/#b/".
std::string
Items(std::initializer_list<int> which)
{
   std::string s;
   int n = 1;
   for (int i : which) {
      s += " #" + Hex(n++) + "=/item/#" + Hex(i) + "/";
   }
   return s;
}

TEST_F(VmdbCmdModTest, AnswersQueries)
{
   // The cases separate an unset value from a missing path. The note leaf is declared but never
   // set and yields an empty value, while kind/a/x does not exist in #c and fails the whole query.
   // For "$n > 10" the matches are #b and #c, and #c alone is enough to turn the answer into an
   // error.
   const struct {
      const char *name;
      Command cmd;
      std::string answer;
   } cases[] = {
      {"filter", {"item/#", "$type = vm", {}, "query"}, "done" + Items({1, 3, 5, 7, 9, 0xb})},
      {"no match", {"item/#", "$n > 100", {}, "query"}, "done"},
      {"twelve matches, no filter", {"item/#", nullptr, {}, "query"},
       "done" + Items({1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb, 0xc})},
      {"tuple values", {"item/#", "$n < 3", {"type", "note", "kind/a/x"}, "query"},
       "done #1=/item/#1/[#1:vm,#2:,#3:x1] #2=/item/#2/[#1:team,#2:,#3:x2]"},
      {"operation other than query", {"item/#", "$n < 3", {}, ""}, "error -6"},
      {"filter syntax", {"item/#", "$n <", {}, "query"}, "error -1"},
      {"variable missing in one element", {"item/#", "$kind/a/x = x1", {}, "query"}, "error -19"},
      {"tuple path missing in one match", {"item/#", "$n > 10", {"kind/a/x"}, "query"},
       "error -19"},
      {"search path not in the tree", {"nowhere/#", "$a = 1", {}, "query"}, "error -2"},
   };
   for (const auto &c : cases) {
      std::string inst = Issue(c.cmd);
      EXPECT_EQ(c.answer, Answer(inst)) << c.name;
   }
   // A bad query is the requester's error: it is reported in the command's status and must not
   // reach the log.
   EXPECT_EQ(std::string::npos, gWarnings.find("VmdbCmdMod:")) << gWarnings;
}

// Lowers only the step limit, so that the costly case stops quickly; every other preference keeps
// its default.
int32_t
SmallQueryBudget(int32_t def, const char *name)
{
   return strcmp(name, VMDB_QUERY_MAX_STEPS_KEY) == 0 ? 20000 : def;
}

/* What a peer's filter may cost is bounded, and the requester is told which bound it hit. */
TEST_F(VmdbCmdModTest, FiltersAreBounded)
{
   RuntimeHooks hooks = {};
   hooks.prefGetLong = SmallQueryBudget;
   RuntimeHooks_Install(&hooks);
   // The text around the run of v's adds 21 bytes, so with the cap of 4096 the filter is 4117
   // bytes long.
   std::string tooLong = "$n = 1 AND $type = \"" + std::string(VMDB_CMDMOD_MAX_FILTER, 'v') + "\"";
   // The parentheses are never closed, so the expected message also shows that the depth limit is
   // hit before the missing ends are noticed.
   std::string deep = std::string(200, '(');
   std::string nested;
   // Each level walks all twelve siblings, so eight levels could take 12^8, about 430 million,
   // innermost tests. No item has the type "none", so no EXISTS can stop early on a match.
   for (int i = 0; i < 8; i++) {
      nested += "EXISTS $../# WHERE ";
   }
   nested += "$type = none";
   const struct {
      const char *name;
      std::string filter;
      const char *answer;
      const char *errMsg;
   } cases[] = {
      {"longer than the cap", tooLong, "error -6", "Filter longer than 4096 bytes"},
      {"nested too deep", deep, "error -1", "Condition nested more than 64 levels deep"},
      {"out of work budget", nested, "error -41",
       "Query stopped after 20000 steps of work (vmdb.query.maxSteps)"},
      {"ordinary filter", "(EXISTS $../# WHERE $n = 12) AND $n < 2", "done #1=/item/#1/", ""},
   };
   for (const auto &c : cases) {
      std::string inst = Issue({"item/#", c.filter.c_str(), {}, "query"});
      EXPECT_EQ(c.answer, Answer(inst)) << c.name;
      // An empty errMsg means there is none to look up; both sides are then empty and the check
      // passes without reading the tree.
      EXPECT_EQ(c.errMsg, std::string(c.errMsg).empty() ? std::string()
                                                          : Get(inst + "status/error/errMsg"))
         << c.name;
   }
}

TEST_F(VmdbCmdModTest, SecondAttachIsRefused)
{
   VmdbCtx *other;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &other));
   // Starts as a non-null value, so the check below proves that a refused attach sets the pointer
   // to NULL.
   VmdbCmdMod *second = reinterpret_cast<VmdbCmdMod *>(1);
   EXPECT_EQ(VMDB_E_EXISTS, VmdbCmdMod_Attach(other, poll, &second));
   EXPECT_EQ(nullptr, second);
   /* The first one still serves, once per command. */
   std::string inst = Issue({"item/#", "$n = 4", {}, "query"});
   EXPECT_EQ("done" + Items({4}), Answer(inst));
   /* The flag outlives the module. */
   VmdbCmdMod_Detach(mod);
   // Keeps TearDown from detaching the same module again.
   mod = nullptr;
   EXPECT_EQ(VMDB_E_EXISTS, VmdbCmdMod_Attach(other, poll, &second));
   Vmdb_FreeCtx(other);
   VmdbCmdMod_Detach(nullptr);
}

/*
 * Every read of a query goes through the security policy: the filter's
 * variables and the tuple values.  A command that names a connection this
 * database does not know is refused, and dropped once answered.
 */
TEST_F(VmdbCmdModTest, ReadsGoThroughThePolicy)
{
   // denyGetUser stays unset, so the refusal applies to every user, including the one the module
   // reads for.
   policy.denyGet = "/hidden/";
   VmdbDb_SetSecPolicy(db, &policy.base);
   std::string inst = Issue({"item/#", "$hidden = 1", {}, "query"});
   EXPECT_EQ("error -37", Answer(inst));
   inst = Issue({"item/#", "$n = 2", {"type", "hidden"}, "query"});
   EXPECT_EQ("error -37", Answer(inst));
   // The same policy is still in force; a query that does not touch the refused leaf is answered
   // as usual.
   inst = Issue({"item/#", "$n = 2", {"type"}, "query"});
   EXPECT_EQ("done #1=/item/#2/[#1:team]", Answer(inst));

   // The refused command disappears once answered, so its status cannot be read afterwards. A
   // second context on the same loop records each change as it is reported instead.
   VmdbCtx *watch;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &watch));
   std::map<std::string, std::string> seen;
   // The lambda captures nothing, because it has to convert to a plain function pointer; the map
   // reaches it through the callback context. A change without a value is recorded as an empty
   // string.
   auto record = [](uintptr_t data, uintptr_t, VmdbTuple *changes) {
      auto *m = reinterpret_cast<std::map<std::string, std::string> *>(data);
      for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
         (*m)[t->path] = t->value != nullptr ? t->value : "";
      }
   };
   ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(watch, poll));
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_FN,
                                         (uintptr_t)(VmdbCallbackFn)record));
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_CTX, (uintptr_t)&seen));
   ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(watch, "/db/info/cmd/##/",
                                              VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, 0));
   // The element is named by hand to point at an unknown connection. Issue would pick an index of
   // this database's own and then wait for a status that is soon gone.
   inst = "/db/info/cmd/##7_1/";
   Write(inst, {"item/#", "$n = 2", {}, "query"});
   EXPECT_TRUE(RunUntil([&] { return seen.count(inst + "status/") != 0; })) << inst;
   EXPECT_EQ("error", seen[inst + "status/"]);
   EXPECT_EQ("-37", seen[inst + "status/error/errCode/"]);
   EXPECT_EQ(0u, seen.count(inst + "op/query/out/match/#1/path/"));
   // The value 1 means that the path is not there.
   EXPECT_EQ(1, Vmdb_PathExists(ctx, inst.c_str())) << inst << " not dropped";
   // Freed before the test returns, because its callback writes to the local map.
   Vmdb_FreeCtx(watch);
}

/* Peers drive the module: when its answer cannot be committed it marks the
 * command failed, and when not even that works it goes on. */
TEST_F(VmdbCmdModTest, FailedCommitMarksTheCommandFailed)
{
   // Covers the matches but not the status or the inputs. The filter has to match an item, so that
   // there is a result to refuse.
   policy.denySet = {"/out/"};
   VmdbDb_SetSecPolicy(db, &policy.base);
   std::string inst = Issue({"item/#", "$n = 1", {}, "query"});
   EXPECT_EQ("error -37", Answer(inst));
   EXPECT_NE(std::string::npos, gWarnings.find("cannot write the result")) << gWarnings;

   /* Status refused as well: no status, the process goes on. */
   policy.denySet = {"/out/", "/status/"};
   char rel[VMDB_PATH_SIZE];
   Vmdb_SetCurrentPath(ctx, "/");
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(ctx, "db/info/cmd/##", rel));
   // Issue cannot be used here, since it waits for a status that will never be set.
   std::string stuck = "/" + std::string(rel);
   // Drops the warnings of the first command, so that the wait below can end only on text from
   // this one.
   gWarnings.clear();
   Write(stuck, {"item/#", "$n = 1", {}, "query"});
   EXPECT_TRUE(RunUntil([&] { return gWarnings.find("cannot write the status") !=
                                     std::string::npos; })) << gWarnings;
   // The value 1 means no value is set, as against VMDB_S_OK for a set one.
   EXPECT_EQ(1, Vmdb_IsSet(ctx, (stuck + "status").c_str()));

   /* And the next command is served. */
   policy.denySet.clear();
   inst = Issue({"item/#", "$n = 5", {}, "query"});
   EXPECT_EQ("done" + Items({5}), Answer(inst));
}

}  // namespace
