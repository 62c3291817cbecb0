/*
 * Queries asked of another process's database: the test subscribes to the
 * publisher's /db/info under /rmtDb/#1/info, issues each query as a command
 * element there, and the publisher's command module answers it across the
 * pipe.
 */

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmdb.h"
#include "vmdbCmdMod.h"
#include "vmdbPubProcess.h"

namespace {

const char kRemote[] = "/rmtDb/#1/info/";

std::string
Hex(int i)
{
   char b[16];
   snprintf(b, sizeof b, "%x", i);
   return b;
}

/* Twelve elements /item/#1 .. #c with type ("vm" on the odd ones) and n,
 * served by a command module on the publisher's loop. */
bool
BuildItems(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *poll)
{
   const struct {
      const char *path;
      uintptr_t type;
   } decls[] = {
      {"item", VMDB_TYPE_NONE},
      {"item/#", VMDB_TYPE_NONE},
      {"item/#/type", VMDB_TYPE_STR},
      {"item/#/n", VMDB_TYPE_INT},
   };
   for (const auto &d : decls) {
      if (VmdbSchema_DeclareNode(db, "/", d.path, 7, 0, 0, d.type, nullptr) < 0) {
         return false;
      }
   }
   if (Vmdb_BeginTransaction(ctx) < 0) {
      return false;
   }
   for (int i = 1; i <= 12; i++) {
      std::string e = "/item/#" + Hex(i) + "/";
      if (Vmdb_Set(ctx, (e + "type").c_str(), i % 2 ? "vm" : "team") < 0 ||
          Vmdb_SetInt(ctx, (e + "n").c_str(), i) < 0) {
         return false;
      }
   }
   VmdbCmdMod *mod;
   return Vmdb_EndTransaction(ctx, true) >= 0 && VmdbCmdMod_Attach(ctx, poll, &mod) >= 0;
}

class VmdbCmdModRemoteTest : public ::testing::Test {
protected:
   pubproc::Publisher pub;
   pubproc::Subscriber sub;

   void SetUp() override
   {
      int fd = pub.Start(BuildItems);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sub.Init());
      ASSERT_EQ(VMDB_S_OK, sub.Connect(fd));
      ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(sub.ctx, sub.node.c_str(), "/db/info/", kRemote,
                                         pubproc::kWaitMs));
   }

   /* Creates a command element under the mounted area, writes the query in
    * one commit and waits for the publisher's status to come back. */
   std::string Issue(const char *op, const char *filter)
   {
      char rel[VMDB_PATH_SIZE];
      EXPECT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(sub.ctx, "/"));
      EXPECT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(sub.ctx, "rmtDb/#1/info/cmd/##", rel));
      std::string inst = "/" + std::string(rel);
      EXPECT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(sub.ctx));
      EXPECT_EQ(VMDB_S_OK, Vmdb_Set(sub.ctx, (inst + "op").c_str(), op));
      if (strcmp(op, "query") == 0) {
         EXPECT_EQ(VMDB_S_OK,
                   Vmdb_Set(sub.ctx, (inst + "op/query/in/searchPath").c_str(), "item/#"));
         EXPECT_EQ(VMDB_S_OK, Vmdb_Set(sub.ctx, (inst + "op/query/in/filter").c_str(), filter));
         EXPECT_EQ(VMDB_S_OK,
                   Vmdb_Set(sub.ctx, (inst + "op/query/in/tuplePath/#1").c_str(), "type"));
      }
      EXPECT_EQ(VMDB_S_OK, Vmdb_EndTransaction(sub.ctx, true));
      std::string status = inst + "status";
      EXPECT_TRUE(pubproc::RunUntil(sub.poll, [&] {
         return Vmdb_IsSet(sub.ctx, status.c_str()) == VMDB_S_OK;
      })) << inst << " got no status";
      return inst;
   }

   /* "status[ errCode]" then " #n=path[type]" per match, as the subscriber sees it. */
   std::string Answer(const std::string &inst)
   {
      std::string s = sub.Get(inst + "status");
      if (s == "error") {
         s += " " + sub.Get(inst + "status/error/errCode");
      }
      std::string out = inst + "op/query/out/match/";
      for (int n = 1; n <= 16 && Vmdb_IsSet(sub.ctx, (out + "#" + Hex(n) + "/path").c_str()) ==
                                     VMDB_S_OK;
           n++) {
         std::string m = out + "#" + Hex(n) + "/";
         s += " #" + Hex(n) + "=" + sub.Get(m + "path") + "[" + sub.Get(m + "tupleValue/#1") +
              "]";
      }
      return s;
   }
};

TEST_F(VmdbCmdModRemoteTest, QueriesIssuedThroughTheMountAreAnswered)
{
   const struct {
      const char *name;
      const char *op;
      const char *filter;
      std::string answer;
   } cases[] = {
      {"matches with tuple values", "query", "$n > 9",
       "done #1=/item/#a/[team] #2=/item/#b/[vm] #3=/item/#c/[team]"},
      {"no match", "query", "$n > 100", "done"},
      {"filter syntax", "query", "$n <", "error -1"},
      {"operation other than query", "", nullptr, "error -6"},
   };
   for (const auto &c : cases) {
      std::string inst = Issue(c.op, c.filter);
      EXPECT_EQ(c.answer, Answer(inst)) << c.name;
   }
}

/* The answer belongs to the publisher: a subscriber that writes a status
 * or a match along with its command has the whole commit refused. */
TEST_F(VmdbCmdModRemoteTest, SubscriberCannotWriteTheAnswer)
{
   const struct {
      const char *path;
      const char *value;
   } kAnswers[] = {{"status", "done"}, {"op/query/out/match/#1/path", "/item/#4/"}};
   for (const auto &a : kAnswers) {
      const char *answer = a.path;
      char rel[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(sub.ctx, "/"));
      ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(sub.ctx, "rmtDb/#1/info/cmd/##", rel));
      std::string inst = "/" + std::string(rel);
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(sub.ctx));
      EXPECT_EQ(VMDB_S_OK, Vmdb_Set(sub.ctx, (inst + "op").c_str(), "query"));
      EXPECT_EQ(VMDB_S_OK,
                Vmdb_Set(sub.ctx, (inst + "op/query/in/searchPath").c_str(), "item/#"));
      EXPECT_EQ(VMDB_S_OK, Vmdb_Set(sub.ctx, (inst + answer).c_str(), a.value));
      EXPECT_EQ(VMDB_E_ACCESS, Vmdb_EndTransaction(sub.ctx, true)) << answer;
      EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(sub.ctx, (inst + answer).c_str())) << answer;
   }
   /* And the connection still serves the next command. */
   std::string inst = Issue("query", "$type = vm AND $n > 9");
   EXPECT_EQ("done #1=/item/#b/[vm]", Answer(inst));
}

}  // namespace
